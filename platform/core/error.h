#pragma once
// Failures are values. `Error` is nullable and compares by identity, so package-level
// sentinels (`static const Error ErrNotFound = errors::New(...)`) work as in Go.
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace core {

class Error;

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped error, if any.
  virtual Error Unwrap() const;
  // Errors that wrap several (errors.Join, Errorf with several %w).
  virtual std::vector<Error> UnwrapAll() const;
  // Lets an error declare itself equal to a target (Go's Is method).
  virtual bool Is(const Error& target) const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  bool IsNil() const { return p_ == nullptr; }
  // The error text; "<nil>" for no error.
  std::string Message() const { return p_ ? p_->Message() : "<nil>"; }
  const ErrorBase* get() const { return p_.get(); }
  const std::shared_ptr<const ErrorBase>& shared() const { return p_; }

  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

template <class E, class... A>
Error MakeError(A&&... a) {
  return Error(std::make_shared<const E>(std::forward<A>(a)...));
}

namespace errors {

// errors.New: a plain error with a text.
Error New(std::string message);
// A New error made once for the process and never destroyed: a sentinel that code compares with
// and returns from threads that outlive the statics (the reactor's, where exchanges still end as
// the process exits), which would otherwise copy it once its destructor ran. Its name is bound
// at constant initialization, so it is a nil error, never a dangling one, before it is made:
//   namespace { const core::errors::Sentinel kClosed("..."); }
//   constinit const core::Error& ErrClosed = kClosed.error;
class Sentinel {
 public:
  explicit Sentinel(std::string message) : error(New(std::move(message))) {}
  // One of an error type of its own (one that declares itself another error, say).
  explicit Sentinel(Error made) : error(std::move(made)) {}
  ~Sentinel() {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  union {
    Error error;
  };
};
// Whether err or anything it wraps is target (identity) or declares itself so.
bool Is(const Error& err, const Error& target);
Error Unwrap(const Error& err);
// The first error in the chain of dynamic type T, or nullptr.
template <class T>
const T* As(const Error& err);
// errors.Join: nil when every error is nil.
Error Join(const std::vector<Error>& errs);

namespace detail {
template <class F>
bool Walk(const Error& err, const F& f) {
  if (!err) return false;
  if (f(err)) return true;
  auto all = err.get()->UnwrapAll();
  if (!all.empty()) {
    for (const auto& e : all)
      if (Walk(e, f)) return true;
    return false;
  }
  return Walk(err.get()->Unwrap(), f);
}
}  // namespace detail

template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  detail::Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.get());
    return found != nullptr;
  });
  return found;
}

}  // namespace errors

// An error with a text that wraps others (what Errorf builds for %w).
class WrapError : public ErrorBase {
 public:
  WrapError(std::string msg, std::vector<Error> wrapped) : msg_(std::move(msg)), wrapped_(std::move(wrapped)) {}
  std::string Message() const override { return msg_; }
  Error Unwrap() const override;
  std::vector<Error> UnwrapAll() const override;

 private:
  std::string msg_;
  std::vector<Error> wrapped_;
};

}  // namespace core
