#pragma once
// Go's strconv number and flag parsing, with its error texts
// ("strconv.ParseInt: parsing \"x\": invalid syntax").
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace core::strconv {

// Go's ParseInt / ParseUint: base 2 to 36, or 0 to read the base from the prefix (0x 0o 0b,
// a leading 0 for octal) and allow underscores between digits; bits bounds the range
// (0 is 64). A bad base or bit size is an error with Go's text.
core::Result<int64_t> ParseInt(std::string_view s, int base, int bits);
core::Result<uint64_t> ParseUint(std::string_view s, int base, int bits);
// ParseFloat: out holds the infinity when the error is a range error.
core::Error ParseFloat(std::string_view s, int bits, double& out);
// "1 t T TRUE true True" and "0 f F FALSE false False".
core::Result<bool> ParseBool(std::string_view s);
// Decimal only, 64 bits.
core::Result<int64_t> Atoi(std::string_view s);

// Go's AppendInt / AppendUint in base 10: no temporary string on hot paths.
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

}  // namespace core::strconv
