#pragma once
// Reads a two-column XLSX workbook (licence-plate lists) into a map.
#include <map>
#include <string>

#include "platform/core/core.h"
#include "platform/io/io.h"

namespace local_tarvocloud::util {

// For every sheet in workbook order and every row whose first cell is not empty: the
// first cell's text maps to the second's (a later row replaces an earlier one). A
// sheet is read until its last row or 100 rows in a row with an empty first cell.
core::Result<std::map<std::string, std::string>> ParseExcel(io::Reader& r);

}  // namespace local_tarvocloud::util
