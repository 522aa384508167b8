#include "local-tarvocloud/util/excel.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <fstream>
#include <sstream>

namespace u = local_tarvocloud::util;

namespace {

// Writes a workbook with libxlsxwriter; cells are (sheet, row, col, text).
std::string Workbook(int sheets, const std::vector<std::tuple<int, int, int, std::string>>& cells) {
  char path[] = "/tmp/tc-xlsx-test-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  std::string file = std::string(path) + ".xlsx";
  lxw_workbook* wb = workbook_new(file.c_str());
  std::vector<lxw_worksheet*> ws;
  for (int i = 0; i < sheets; i++) ws.push_back(workbook_add_worksheet(wb, nullptr));
  for (const auto& [s, r, c, text] : cells) worksheet_write_string(ws[s], r, c, text.c_str(), nullptr);
  workbook_close(wb);
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(file.c_str());
  unlink(path);
  return ss.str();
}

}  // namespace

TEST(ParseExcel, TwoColumnsAcrossSheets) {
  std::vector<std::tuple<int, int, int, std::string>> cells;
  for (int r = 0; r < 5; r++) {
    cells.push_back({0, r, 0, "A" + std::to_string(r)});
    if (r != 2) cells.push_back({0, r, 1, "comment " + std::to_string(r)});
  }
  io::StringReader in(Workbook(2, cells));
  auto m = u::ParseExcel(in);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->size(), 5u);
  EXPECT_EQ(m->at("A0"), "comment 0");
  EXPECT_EQ(m->at("A2"), "");
}

TEST(ParseExcel, StopsAfterAHundredEmptyRowsAndLaterRowsWin) {
  io::StringReader in(Workbook(2, {{0, 0, 0, "X1"},
                                   {0, 0, 1, "first"},
                                   {0, 50, 1, "no plate here"},
                                   {0, 99, 0, "X2"},   // 98 empty rows before it: still read
                                   {0, 200, 0, "X3"},  // 100 empty rows before it: not read
                                   {1, 0, 0, "X1"},
                                   {1, 0, 1, "second"}}));
  auto m = u::ParseExcel(in);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("X1"), "second");
  EXPECT_TRUE(m->count("X2"));
  EXPECT_FALSE(m->count("X3"));
}

TEST(ParseExcel, RefusesWhatIsNoWorkbook) {
  io::StringReader in("not a zip");
  EXPECT_FALSE(u::ParseExcel(in).ok());
}
