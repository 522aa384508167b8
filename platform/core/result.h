#pragma once
#include <utility>
#include <variant>

#include "platform/core/error.h"
#include "platform/core/panic.h"

namespace core {

// A value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, std::nullptr_t>) Result(U&& v)
      : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  // A nil error here would make a result that is neither a value nor a failure; callers
  // would read it as failed with no cause, so it stops the request in every build type.
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {
    if (!std::get<1>(v_)) Panic("core::Result made from a nil error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // The error, nil when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace core

// Propagates the error of a Result-returning expression, else yields its value.
#define TC_TRY(expr)                               \
  ({                                               \
    auto&& tc_try_r_ = (expr);                     \
    if (!tc_try_r_.ok()) return tc_try_r_.error(); \
    std::move(tc_try_r_).value();                  \
  })

// Propagates a non-nil Error.
#define TC_CHECK(expr)                                          \
  do {                                                          \
    if (::core::Error tc_check_e_ = (expr)) return tc_check_e_; \
  } while (0)
