#pragma once
// What parsing one request's body may build, every parser together: form pairs, multipart
// parts and their header lines, XML nodes and attributes. Parsers take from it as they make
// each one, so a body crafted to expand (a megabyte of "a=&" or of empty elements) is
// refused before what it builds is whole, however few bytes each piece costs.
#include <cstdint>

#include "platform/core/error.h"

namespace http {

// "http: request body has too many parts"; answered 413 where a route binds the body.
extern const core::Error& ErrTooManyParts;

class ParseCap {
 public:
  // A form, a multipart body or an XML document a client sends holds a few dozen pieces;
  // this bounds what one request can make the process build to a few MiB.
  static constexpr int64_t kDefaultLimit = 10'000;

  explicit ParseCap(int64_t limit = kDefaultLimit) : left_(limit) {}

  // Takes n pieces; false (and nothing taken) when fewer are left.
  bool Take(int64_t n = 1) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }
  int64_t Left() const { return left_; }

 private:
  int64_t left_;
};

}  // namespace http
