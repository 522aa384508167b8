#pragma once
// A broken invariant. The only exception the code base throws on purpose; request
// handling answers it with 500.
#include <stdexcept>
#include <string>

namespace core {

class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Panic(const std::string& what);

}  // namespace core
