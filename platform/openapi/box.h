#pragma once
// An optional value held on the heap, so a record may hold its own kind (a query inside a
// query). It reads like std::optional and copies deeply: two copies never share the value.
#include <memory>
#include <optional>
#include <utility>

#include "platform/core/fmt.h"
#include "platform/json/json.h"

namespace openapi {

template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullopt_t) {}
  Box(const T& v) : p_(std::make_unique<T>(v)) {}
  Box(T&& v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  ~Box() = default;

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  template <class... A>
  T& emplace(A&&... a) {
    p_ = std::make_unique<T>(std::forward<A>(a)...);
    return *p_;
  }
  void reset() { p_.reset(); }
  bool operator==(const Box& o) const { return p_ ? (o.p_ && *p_ == *o.p_) : !o.p_; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace openapi

// The JSON codec and the %v text take a box as they take an optional.
namespace core::fmt_detail {
template <class T>
struct IsOptional<::openapi::Box<T>> : std::true_type {};
}  // namespace core::fmt_detail
namespace json::detail {
template <class T>
struct IsOptional<::openapi::Box<T>> : std::true_type {
  using Elem = T;
};
}  // namespace json::detail
