#pragma once
#include <string>

#include "platform/core/result.h"

namespace crypto {
// Bytes from the system's cryptographically secure source.
core::Result<std::string> RandomBytes(size_t n);
}  // namespace crypto
