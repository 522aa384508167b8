#pragma once
// Reads a two-column XLSX workbook (licence-plate lists) into a map.
#include <map>
#include <string>

#include "platform/core/core.h"
#include "platform/io/io.h"

namespace local_tarvocloud::util {

// What a workbook may hold: a small archive can inflate to gigabytes, and a sheet's rows
// are all held in memory while it is read.
struct ExcelLimits {
  size_t MaxBodyBytes = 10 << 20;   // the workbook as sent
  size_t MaxPartBytes = 16 << 20;   // one part (a sheet, the shared strings), decompressed
  size_t MaxTotalBytes = 32 << 20;  // all parts read, decompressed
  int MaxRows = 1 << 20;            // rows over all sheets, the empty ones included
  // Cells over all sheets, and shared strings: a few bytes each on the wire, tens of bytes
  // each once read, so they are counted before a part is read into its tree.
  size_t MaxCells = 1000000;
  // What becomes a node of one part's tree (its elements, attributes, text and CDATA, some
  // 64 bytes each), counted as the part inflates: a part past it is refused before it is
  // read further. With a part of 64 MiB a tree at the bound stays under 200 MiB in all.
  size_t MaxNodes = 2000000;
};

// For every sheet in workbook order and every row whose first cell is not empty: the
// first cell's text maps to the second's (a later row replaces an earlier one). A
// sheet is read until its last row or 100 rows in a row with an empty first cell. A
// workbook over the limits is refused with an error that names the limit.
// What a workbook over the limits wraps, so callers can answer it as too large.
extern const core::Error ErrExcelTooLarge;  // "xlsx: workbook over the limits"

core::Result<std::map<std::string, std::string>> ParseExcel(io::Reader& r, const ExcelLimits& limits = {});

}  // namespace local_tarvocloud::util
