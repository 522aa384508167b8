#pragma once
#include <string>

namespace core {
// A random (version 4) UUID in its canonical lower-case text.
std::string NewUUID();
// Cryptographically strong random bytes.
std::string RandomBytes(size_t n);
}  // namespace core
