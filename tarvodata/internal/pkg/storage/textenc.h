#pragma once
// Numbers and UTC times appended as text without a temporary string each: the bulk paths of
// both stores write millions of them.
#include <cstdint>
#include <string>

#include "platform/core/strconv.h"
#include "platform/core/time.h"

namespace tarvodata::internal::pkg::storage {

using core::strconv::AppendInt;
using core::strconv::AppendUint;
// Shortest text that reads back as the same number; finite numbers only.
void AppendFloat(std::string& out, double v, bool single);
// "YYYY-MM-DD", then " hh:mm:ss" unless date_only, then ".fffffffff" (trailing zeros
// dropped) when fraction and the time has one; in UTC.
void AppendUTC(std::string& out, const core::Time& t, bool date_only, bool fraction);

}  // namespace tarvodata::internal::pkg::storage
