#include "local-tarvocloud/util/excel.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/resource.h>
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

// A one-sheet workbook archive written part by part: the sheet is `head`, then `filler`
// repeated `times` times, then `tail`, so a sheet of hundreds of megabytes costs no memory
// to make.
std::string Archive(const std::string& head, const std::string& filler, size_t times, const std::string& tail) {
  char path[] = "/tmp/tc-xlsx-bomb-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  zipFile z = zipOpen64(path, APPEND_STATUS_CREATE);
  EXPECT_NE(z, nullptr);
  auto add = [&](const char* name, const std::vector<std::pair<const std::string*, size_t>>& pieces) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(z, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1), ZIP_OK);
    for (const auto& [text, n] : pieces)
      for (size_t i = 0; i < n; i++)
        EXPECT_EQ(zipWriteInFileInZip(z, text->data(), static_cast<unsigned>(text->size())), ZIP_OK);
    EXPECT_EQ(zipCloseFileInZip(z), ZIP_OK);
  };
  const std::string workbook =
      R"(<workbook xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)";
  const std::string rels = R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>)";
  add("xl/workbook.xml", {{&workbook, 1}});
  add("xl/_rels/workbook.xml.rels", {{&rels, 1}});
  add("xl/worksheets/sheet1.xml", {{&head, 1}, {&filler, times}, {&tail, 1}});
  EXPECT_EQ(zipClose(z, nullptr), ZIP_OK);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return ss.str();
}

long MaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

const std::string kSheetHead = "<worksheet><sheetData>";
const std::string kSheetTail = "</sheetData></worksheet>";

}  // namespace

TEST(ParseExcel, ReadsAHandMadeArchive) {
  io::StringReader in(Archive(kSheetHead, R"(<row><c t="inlineStr"><is><t>P1</t></is></c></row>)", 1, kSheetTail));
  auto m = u::ParseExcel(in);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->size(), 1u);
  EXPECT_EQ(m->count("P1"), 1u);
}

TEST(ParseExcel, RefusesAZipBombWithoutInflatingIt) {
  // 128 MiB of blanks inside the sheet, well under a megabyte compressed.
  std::string blanks(1 << 20, ' ');
  std::string bomb = Archive(kSheetHead, blanks, 128, kSheetTail);
  ASSERT_LT(bomb.size(), 4u << 20);
  long before = MaxRSSKiB();
  io::StringReader in(bomb);
  auto m = u::ParseExcel(in);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), R"(xlsx: part "xl/worksheets/sheet1.xml" is larger than 16777216 bytes decompressed)");
  EXPECT_TRUE(core::errors::Is(m.error(), u::ErrExcelTooLarge));
  // The reader keeps at most one part's bound in memory, far from what the sheet inflates to.
  EXPECT_LT(MaxRSSKiB() - before, 64 << 10);
}

TEST(ParseExcel, BoundsTheWorkbookAndTheRows) {
  struct Case {
    const char* name;
    u::ExcelLimits limits;
    size_t rows;
    std::string error;  // empty: read
  };
  const std::string row = R"(<row><c t="inlineStr"><is><t>P</t></is></c></row>)";
  std::vector<Case> cases = {
      {"rows at the bound", {.MaxRows = 50}, 50, ""},
      {"the workbook as sent", {.MaxBodyBytes = 100}, 1, "xlsx: workbook is larger than 100 bytes"},
      {"a row over the bound", {.MaxRows = 50}, 51, "xlsx: workbook has more than 50 rows"},
      {"all parts together",
       {.MaxPartBytes = 1 << 20, .MaxTotalBytes = 4096},
       100,
       "xlsx: workbook is larger than 4096 bytes decompressed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader in(Archive(kSheetHead, row, c.rows, kSheetTail));
    auto m = u::ParseExcel(in, c.limits);
    if (c.error.empty()) {
      ASSERT_TRUE(m.ok()) << m.error().Message();
      EXPECT_EQ(m->size(), 1u);
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().Message(), c.error);
      EXPECT_TRUE(core::errors::Is(m.error(), u::ErrExcelTooLarge));
    }
  }
}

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

TEST(ParseExcel, DeclaredEntitiesAreNeverExpanded) {
  // A sheet that declares an entity (and one that would read a file) gets its reference as
  // text: nothing of the declaration takes effect.
  const std::string head =
      R"(<!DOCTYPE worksheet [<!ENTITY big "EXPANDED"><!ENTITY file SYSTEM "file:///etc/hostname">]>)"
      "<worksheet><sheetData>";
  io::StringReader in(
      Archive(head, R"(<row><c t="inlineStr"><is><t>A&amp;B&big;&file;</t></is></c></row>)", 1, kSheetTail));
  auto m = u::ParseExcel(in);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->begin()->first.find("EXPANDED"), std::string::npos);
  EXPECT_TRUE(m->begin()->first.starts_with("A&B")) << m->begin()->first;
}
