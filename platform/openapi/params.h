#pragma once
// Readers of path, query and header parameters for the generated binders.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/openapi/datetime.h"

namespace openapi {

// Decimal digits with an optional sign, within int64, nothing else; otherwise the
// invalid-type failure "%s in %s must be of type %s: %q" with "int64".
core::Result<int64_t> ReadInt64(std::string_view name, std::string_view in, std::string_view text);
// "true"/"false" and Go's other boolean spellings (1, t, T, TRUE, True, 0, f, ...).
core::Result<bool> ReadBool(std::string_view name, std::string_view in, std::string_view text);
core::Result<double> ReadFloat64(std::string_view name, std::string_view in, std::string_view text);
// A "date-time" (see DateTime::Parse); a date and time without an offset is taken as UTC.
// Otherwise the invalid-type failure with "date-time".
core::Result<DateTime> ReadDateTime(std::string_view name, std::string_view in, std::string_view text);
// A "csv" array: split at commas, pieces trimmed, empty pieces dropped.
std::vector<std::string> SplitCSV(std::string_view text);
// The last of several values (a repeated query name), or nothing.
const std::string* LastValue(const std::vector<std::string>& values);

}  // namespace openapi
