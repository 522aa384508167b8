/*
 * Turns a list of numbers into the bytes of an XLSX workbook by way of a temporary file that is
 * gone when the call returns. The steps run in a fixed order: create, fill, close, read back. A
 * failure at any of them gives an error instead of partial content.
 */
#include <unistd.h>
#include <xlsxwriter.h>

#include "local-tarvocloud/service/lpr/lpr_internal.h"
#include "platform/core/core.h"
#include "platform/core/scope_exit.h"
#include "platform/io/io.h"

namespace local_tarvocloud::service::lpr::internal {

namespace {

core::Error WriteError(const std::string& what) {
  return core::errors::New("[reporter] error on writing xlsx: " + what);
}

}  // namespace

core::Result<std::string> WriteNumbersWorkbook(const std::vector<model::LPRNumber>& numbers) {
  // The writer wants a file name: a private temporary file, read back and unlinked.
  char path[] = "/tmp/tc-lpr-export-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return WriteError("cannot make a temporary file");
  ::close(fd);
  // Registered as soon as the file exists, so the error returns below remove it too.
  core::ScopeExit unlink_file([&] { ::unlink(path); });

  lxw_workbook* wb = workbook_new(path);
  if (!wb) return WriteError("cannot create the workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Sheet1");
  if (!ws) {
    // Closing also frees the workbook, so a path that gives up must still close it.
    workbook_close(wb);
    return WriteError("cannot add the sheet");
  }
  // There is no header: numbers[0] goes to row 0, and an absent comment is written as empty text.
  for (size_t i = 0; i < numbers.size(); i++) {
    auto row = static_cast<lxw_row_t>(i);
    const auto& n = numbers[i];
    lxw_error e = worksheet_set_row(ws, row, 14, nullptr);
    if (e == LXW_NO_ERROR) e = worksheet_write_string(ws, row, 0, n.Number.c_str(), nullptr);
    if (e == LXW_NO_ERROR) e = worksheet_write_string(ws, row, 1, n.Comment.value_or("").c_str(), nullptr);
    if (e != LXW_NO_ERROR) {
      workbook_close(wb);
      return WriteError(lxw_strerror(e));
    }
  }
  // The library writes the file out on closing, so this must succeed before anything is read back.
  if (lxw_error e = workbook_close(wb); e != LXW_NO_ERROR) return WriteError(lxw_strerror(e));

  FILE* f = std::fopen(path, "rb");
  if (!f) return WriteError("cannot read the workbook back");
  std::string out;
  char buf[32768];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, got);
  // fread gives 0 both at the end and on failure; ferror tells them apart and needs f still open.
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return WriteError("cannot read the workbook back");
  return out;
}

}  // namespace local_tarvocloud::service::lpr::internal
