#pragma once
// Go's strconv number and flag parsing, with its error texts
// ("strconv.ParseInt: parsing \"x\": invalid syntax").
#include <cstdint>
#include <string_view>

#include "platform/core/result.h"

namespace core::strconv {

// ParseInt / ParseUint with base 0: prefixes 0x 0o 0b, a leading 0 for octal, underscores
// between digits; bits bounds the range (8, 16, 32, 64).
core::Result<int64_t> ParseInt(std::string_view s, int bits);
core::Result<uint64_t> ParseUint(std::string_view s, int bits);
// ParseFloat: out holds the infinity when the error is a range error.
core::Error ParseFloat(std::string_view s, int bits, double& out);
// "1 t T TRUE true True" and "0 f F FALSE false False".
core::Result<bool> ParseBool(std::string_view s);
// Decimal only, 64 bits.
core::Result<int64_t> Atoi(std::string_view s);

}  // namespace core::strconv
