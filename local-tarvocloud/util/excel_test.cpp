#include "local-tarvocloud/util/excel.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <fstream>
#include <functional>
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
std::string Archive(const std::string& head, const std::string& filler, size_t times, const std::string& tail,
                    bool shared_strings = false, int level = 1) {
  char path[] = "/tmp/tc-xlsx-bomb-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  zipFile z = zipOpen64(path, APPEND_STATUS_CREATE);
  EXPECT_NE(z, nullptr);
  auto add = [&](const char* name, const std::vector<std::pair<const std::string*, size_t>>& pieces) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip64(z, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level, 1), ZIP_OK);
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
  if (shared_strings) {
    // The filler makes the shared strings; the sheet is empty.
    const std::string sheet = "<worksheet><sheetData/></worksheet>";
    add("xl/sharedStrings.xml", {{&head, 1}, {&filler, times}, {&tail, 1}});
    add("xl/worksheets/sheet1.xml", {{&sheet, 1}});
  } else {
    add("xl/worksheets/sheet1.xml", {{&head, 1}, {&filler, times}, {&tail, 1}});
  }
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

// How far the resident memory of a child running `fn` rises above what it shares with
// this process at the fork, in KiB; what earlier tests of this process touched is not counted.
long ChildPeakGrowthKiB(const std::function<bool()>& fn) {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  long at_fork = resident * (sysconf(_SC_PAGESIZE) / 1024);
  pid_t pid = fork();
  if (pid == 0) _exit(fn() ? 0 : 1);
  int status = 0;
  rusage u{};
  EXPECT_EQ(wait4(pid, &status, 0, &u), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's check failed";
  return u.ru_maxrss - at_fork;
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

// Millions of empty cells cost a few bytes each on the wire and tens of bytes each in a
// tree: they are counted first, and the workbook is refused before any tree is built.
TEST(ParseExcel, RefusesMillionsOfEmptyCellsWithMemoryFlat) {
  std::string cells, typed;
  for (int i = 0; i < 1000; i++) cells += "<c/>";
  for (int i = 0; i < 100; i++) typed += R"(<c t="s"/>)";
  struct Case {
    std::string name, head, filler, tail, error;
  } cases[] = {
      {"cells", kSheetHead + "<row>", cells, "</row>" + kSheetTail, "xlsx: workbook has more than 1000000 cells"},
      {"cells with attributes", kSheetHead + "<row>", typed, "</row>" + kSheetTail,
       "xlsx: workbook has more than 1000000 cells"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t times = c.filler == cells ? 3000 : 12000;
    std::string book = Archive(c.head, c.filler, times, c.tail);
    ASSERT_LT(book.size(), 256u << 10);
    long growth = ChildPeakGrowthKiB([&] {
      io::StringReader in(book);
      auto m = u::ParseExcel(in);
      return !m.ok() && m.error().Message() == c.error && core::errors::Is(m.error(), u::ErrExcelTooLarge);
    });
    // The inflated part (12 MiB) is all it holds; the tree of 3 million cells was 200 MiB and more.
    EXPECT_LT(growth, 40 << 10);
  }
  // At the bound a workbook is still read.
  u::ExcelLimits small;
  small.MaxCells = 2;
  io::StringReader two(Archive(kSheetHead, R"(<row><c t="inlineStr"><is><t>P</t></is></c><c/></row>)", 1, kSheetTail));
  EXPECT_TRUE(u::ParseExcel(two, small).ok());
  io::StringReader three(
      Archive(kSheetHead, R"(<row><c t="inlineStr"><is><t>P</t></is></c><c/><c/></row>)", 1, kSheetTail));
  auto m = u::ParseExcel(three, small);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "xlsx: workbook has more than 2 cells");
}

TEST(ParseExcel, RefusesMillionsOfSharedStrings) {
  std::string strings;
  for (int i = 0; i < 1000; i++) strings += "<si/>";
  // The shared strings are their own part beside the sheet.
  std::string book = Archive("<sst>", strings, 1100, "</sst>", true);
  long growth = ChildPeakGrowthKiB([&] {
    io::StringReader in(book);
    auto m = u::ParseExcel(in);
    return !m.ok() && m.error().Message() == "xlsx: workbook has more than 1000000 shared strings";
  });
  EXPECT_LT(growth, 40 << 10);
}

// Workbooks that are small on the wire and become millions of nodes once parsed, under the
// bounds the plate-list import reads them with (10 MiB sent, 64 MiB a part inflated, four
// parts' worth in all): each is refused while it inflates, before any tree is built.
TEST(ParseExcel, RefusesPartsOfMillionsOfNodesWithMemoryFlat) {
  u::ExcelLimits service;
  service.MaxBodyBytes = 10 << 20;
  service.MaxPartBytes = 64 << 20;
  service.MaxTotalBytes = 4 * service.MaxPartBytes;
  auto times = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += piece;
    return out;
  };
  const std::string sheet = R"(xlsx: part "xl/worksheets/sheet1.xml" has more than 2000000 elements and attributes)";
  struct Case {
    std::string name, head, filler;
    size_t times;  // the filler's
    std::string tail;
    bool shared_strings;
    std::string error;
  } cases[] = {
      // 11 million rows in 63 MiB, the part's bound nearly.
      {"empty rows", kSheetHead, times("<row/>", 1000), 11000, kSheetTail, false, sheet},
      {"many attributes", kSheetHead + "<row", times(R"( a="")", 1000), 13000, "/>" + kSheetTail, false, sheet},
      {"deep nesting", kSheetHead, times("<a>", 1000), 21000, "", false, sheet},
      {"text between elements", kSheetHead + "<row>", times("<b/>x", 1000), 13000, "</row>" + kSheetTail, false, sheet},
      {"CDATA sections", kSheetHead + "<row><c><v>", times("<![CDATA[]]>", 1000), 5300, "</v></c></row>" + kSheetTail,
       false, sheet},
      {"many shared strings", "<sst>", times("<si><t>x</t></si>", 1000), 3500, "</sst>", true,
       R"(xlsx: part "xl/sharedStrings.xml" has more than 2000000 elements and attributes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string book = Archive(c.head, c.filler, c.times, c.tail, c.shared_strings, 9);
    ASSERT_LT(book.size(), 256u << 10);
    ASSERT_LT(c.head.size() + c.filler.size() * c.times + c.tail.size(), service.MaxPartBytes);
    long growth = ChildPeakGrowthKiB([&] {
      io::StringReader in(book);
      auto m = u::ParseExcel(in, service);
      if (m.ok()) return false;
      if (m.error().Message() != c.error) std::fprintf(stderr, "%s\n", m.error().Message().c_str());
      return m.error().Message() == c.error && core::errors::Is(m.error(), u::ErrExcelTooLarge);
    });
    // Counting stops the inflating at the bound: what is held is the part read so far (4 to
    // 24 MiB here), less than a part may hold anyway, and never a tree.
    EXPECT_LT(growth, 64 << 10) << book.size() << " bytes sent";
  }
}

// Every part counts its own nodes; the bound itself still reads.
TEST(ParseExcel, NodesAtTheBoundAreRead) {
  // worksheet, sheetData, row, c, is, t, the attribute t, the text: eight nodes; the workbook
  // part has seven, the relationships four.
  const std::string book = Archive(kSheetHead, R"(<row><c t="inlineStr"><is><t>P1</t></is></c></row>)", 1, kSheetTail);
  u::ExcelLimits at, under;
  at.MaxNodes = 8;
  under.MaxNodes = 7;
  io::StringReader a(book), b(book);
  auto m = u::ParseExcel(a, at);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->count("P1"), 1u);
  auto refused = u::ParseExcel(b, under);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            R"(xlsx: part "xl/worksheets/sheet1.xml" has more than 7 elements and attributes)");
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
