#pragma once
// A broken invariant. The only exception the code base throws on purpose; request
// handling answers it with 500.
#include <stdexcept>
#include <string>
#include <vector>

namespace core {

class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Return addresses of the stack where Panic was called, innermost first (empty when
  // the error was made elsewhere); recovery handlers print them.
  std::vector<void*> frames;
};

[[noreturn]] void Panic(const std::string& what);

}  // namespace core
