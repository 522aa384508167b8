/*
 * Builds text, wrapping and joined errors and answers what a chain holds. An error offers what it
 * wraps through Unwrap or UnwrapAll, and Is goes through both by detail::Walk.
 */
#include "platform/core/error.h"

namespace core {

Error ErrorBase::Unwrap() const { return {}; }
std::vector<Error> ErrorBase::UnwrapAll() const { return {}; }
bool ErrorBase::Is(const Error&) const { return false; }

// One wrapped error is given here, several only by UnwrapAll.
Error WrapError::Unwrap() const { return wrapped_.size() == 1 ? wrapped_[0] : Error(); }
std::vector<Error> WrapError::UnwrapAll() const {
  if (wrapped_.size() > 1) return wrapped_;
  return {};
}

namespace {
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string m) : m_(std::move(m)) {}
  std::string Message() const override { return m_; }

 private:
  std::string m_;
};

class JoinError : public ErrorBase {
 public:
  explicit JoinError(std::vector<Error> e) : errs_(std::move(e)) {}
  std::string Message() const override {
    std::string s;
    for (size_t i = 0; i < errs_.size(); ++i) {
      if (i) s += '\n';
      s += errs_[i].Message();
    }
    return s;
  }
  std::vector<Error> UnwrapAll() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};
}  // namespace

namespace errors {

Error New(std::string message) { return MakeError<TextError>(std::move(message)); }

bool Is(const Error& err, const Error& target) {
  // Walk is false for a nil err, so a nil target is settled first: it matches only nil.
  if (!target) return !err;
  return detail::Walk(err, [&](const Error& e) { return e == target || e.get()->Is(target); });
}

Error Unwrap(const Error& err) { return err ? err.get()->Unwrap() : Error(); }

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const auto& e : errs)
    if (e) kept.push_back(e);
  // Keeps a JoinError from being empty: with nothing but nil errors the result is nil, which
  // callers test as success.
  if (kept.empty()) return {};
  return MakeError<JoinError>(std::move(kept));
}

}  // namespace errors
}  // namespace core
