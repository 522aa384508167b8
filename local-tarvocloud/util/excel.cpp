#include "local-tarvocloud/util/excel.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pugixml.hpp>

namespace local_tarvocloud::util {

const core::Error ErrExcelTooLarge = core::errors::New("xlsx: workbook over the limits");

namespace {

// The limit's own text, wrapping the value callers test for.
core::Error TooLarge(std::string text) {
  return core::Error(
      std::make_shared<const core::WrapError>(std::move(text), std::vector<core::Error>{ErrExcelTooLarge}));
}

constexpr int kMaxEmptyRows = 100;
// The big parts are read in place and a cell's text is kept in its element: about 200
// bytes a row while a sheet is read, where a copy and a text node each would add a third.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_embed_pcdata;

// Counts, as a part inflates, what the parser would make a node of: an element (a '<' before
// a name), an attribute (its '='), a CDATA section, text after a tag. Each is counted
// wherever it stands, in comments and values too, so no spelling of the part holds more
// nodes than counted; a workbook's text has few '=' to count in vain. Elements named `tag`
// (cells, shared strings) are counted apart as well.
class NodeCounter {
 public:
  explicit NodeCounter(std::string_view tag) : tag_(tag) {}
  // Counts the text of `data` not yet seen; a piece that may go on in the next chunk waits
  // for it (or for the end).
  void Count(std::string_view data, bool end) {
    static constexpr std::string_view kCDATA = "<![CDATA[";
    size_t ahead = std::max(kCDATA.size(), tag_.size() + 2);
    size_t stop = end ? data.size() : (data.size() > ahead ? data.size() - ahead : 0);
    for (; pos_ < stop; pos_++) {
      unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (after_tag_) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        after_tag_ = false;
        if (c != '<') nodes_++;
      }
      if (c == '<') {
        std::string_view rest = data.substr(pos_ + 1);
        unsigned char next = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
        if (((next | 0x20) >= 'a' && (next | 0x20) <= 'z') || next == '_' || next == ':' || next >= 0x80) {
          nodes_++;
          if (!tag_.empty() && rest.starts_with(tag_) &&
              (rest.size() == tag_.size() ||
               std::string_view(" \t\r\n/>").find(rest[tag_.size()]) != std::string_view::npos))
            tagged_++;
        } else if (data.substr(pos_).starts_with(kCDATA)) {
          nodes_++;
        }
      } else if (c == '=') {
        nodes_++;
      } else if (c == '>') {
        after_tag_ = true;
      }
    }
  }
  size_t nodes() const { return nodes_; }
  size_t tagged() const { return tagged_; }

 private:
  std::string_view tag_;
  size_t pos_ = 0, nodes_ = 0, tagged_ = 0;
  bool after_tag_ = false;
};

// Elements of one name counted across parts against a cap (cells over all sheets, shared
// strings), with the name the refusal gives them.
struct Tally {
  std::string_view tag;
  const char* what;
  size_t max;
  size_t seen = 0;
};

class Zip {
 public:
  Zip(unzFile f, const ExcelLimits& limits) : f_(f), limits_(limits) {}
  ~Zip() {
    if (f_) unzClose(f_);
  }
  // The part inflated, refused once it passes a bound: its bytes, the workbook's, its nodes,
  // or the tally's elements.
  core::Result<std::string> Read(const std::string& name, Tally* tally = nullptr) {
    if (unzLocateFile(f_, name.c_str(), 0) != UNZ_OK) return core::Errorf("zip: file %q not found", name);
    if (unzOpenCurrentFile(f_) != UNZ_OK) return core::Errorf("zip: cannot open %q", name);
    // The sizes in the archive's directory are the writer's word only: count what inflates.
    std::string out;
    NodeCounter count(tally ? tally->tag : std::string_view());
    char buf[16384];
    int n;
    auto refuse = [&](std::string text) {
      unzCloseCurrentFile(f_);
      return TooLarge(std::move(text));
    };
    auto over = [&]() -> std::optional<std::string> {
      if (tally && tally->seen + count.tagged() > tally->max)
        return core::Sprintf("xlsx: workbook has more than %d %s", static_cast<long long>(tally->max), tally->what);
      if (count.nodes() > limits_.MaxNodes)
        return core::Sprintf("xlsx: part %q has more than %d elements and attributes", name,
                             static_cast<long long>(limits_.MaxNodes));
      return std::nullopt;
    };
    while ((n = unzReadCurrentFile(f_, buf, sizeof buf)) > 0) {
      size_t got = static_cast<size_t>(n);
      if (out.size() + got > limits_.MaxPartBytes)
        return refuse(core::Sprintf("xlsx: part %q is larger than %d bytes decompressed", name,
                                    static_cast<long long>(limits_.MaxPartBytes)));
      if (total_ + got > limits_.MaxTotalBytes)
        return refuse(core::Sprintf("xlsx: workbook is larger than %d bytes decompressed",
                                    static_cast<long long>(limits_.MaxTotalBytes)));
      total_ += got;
      out.append(buf, got);
      count.Count(out, false);
      if (auto text = over()) return refuse(std::move(*text));
    }
    count.Count(out, true);
    if (auto text = over()) return refuse(std::move(*text));
    unzCloseCurrentFile(f_);
    if (n < 0) return core::Errorf("zip: %q is corrupt", name);
    if (tally) tally->seen += count.tagged();
    return out;
  }
  bool Has(const std::string& name) { return unzLocateFile(f_, name.c_str(), 0) == UNZ_OK; }

 private:
  unzFile f_;
  ExcelLimits limits_;
  size_t total_ = 0;
};

// The archive in memory, for minizip's file functions.
struct MemoryFile {
  const std::string* data;
  size_t pos;
};

zlib_filefunc64_def MemoryFuncs(MemoryFile* f) {
  zlib_filefunc64_def d{};
  d.opaque = f;
  d.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
  d.zread_file = [](voidpf, voidpf stream, void* buf, uLong size) -> uLong {
    auto* m = static_cast<MemoryFile*>(stream);
    size_t n = std::min<size_t>(size, m->data->size() - std::min(m->pos, m->data->size()));
    std::memcpy(buf, m->data->data() + m->pos, n);
    m->pos += n;
    return static_cast<uLong>(n);
  };
  d.zwrite_file = [](voidpf, voidpf, const void*, uLong) -> uLong { return 0; };
  d.ztell64_file = [](voidpf, voidpf stream) -> ZPOS64_T { return static_cast<MemoryFile*>(stream)->pos; };
  d.zseek64_file = [](voidpf, voidpf stream, ZPOS64_T offset, int origin) -> long {
    auto* m = static_cast<MemoryFile*>(stream);
    uint64_t base = origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : origin == ZLIB_FILEFUNC_SEEK_END ? m->data->size() : 0;
    if (base + offset > m->data->size()) return -1;
    m->pos = static_cast<size_t>(base + offset);
    return 0;
  };
  d.zclose_file = [](voidpf, voidpf) -> int { return 0; };
  d.zerror_file = [](voidpf, voidpf) -> int { return 0; };
  return d;
}

std::string Text(const pugi::xml_node& si) {
  // A plain <t>, or rich-text runs <r><t>..</t></r>.
  std::string out;
  for (auto n : si.children()) {
    if (std::string_view(n.name()) == "t")
      out += n.text().get();
    else if (std::string_view(n.name()) == "r")
      out += n.child("t").text().get();
  }
  return out;
}

// "B12" -> 1 (zero-based column), -1 when there is no column.
int Column(std::string_view ref) {
  int col = 0;
  size_t i = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])))
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i++])) - 'A' + 1);
  return col - 1;
}

std::string JoinPath(const std::string& target) {
  if (!target.empty() && target[0] == '/') return target.substr(1);
  return "xl/" + target;
}

}  // namespace

core::Result<std::map<std::string, std::string>> ParseExcel(io::Reader& r, const ExcelLimits& limits) {
  // Read in chunks and stopped at the bound; the archive is then opened where it lies.
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (data.size() + *n > limits.MaxBodyBytes)
      return TooLarge(
          core::Sprintf("xlsx: workbook is larger than %d bytes", static_cast<long long>(limits.MaxBodyBytes)));
    data.append(buf, *n);
  }
  MemoryFile mem{&data, 0};
  zlib_filefunc64_def funcs = MemoryFuncs(&mem);
  unzFile uf = unzOpen2_64("workbook", &funcs);
  if (!uf) return core::errors::New("zip: not a valid zip file");
  Zip zip(uf, limits);

  std::vector<std::string> shared;
  if (zip.Has("xl/sharedStrings.xml")) {
    Tally strings{"si", "shared strings", limits.MaxCells};
    auto ss = zip.Read("xl/sharedStrings.xml", &strings);
    if (!ss.ok()) return ss.error();
    pugi::xml_document doc;
    if (!doc.load_buffer_inplace(ss->data(), ss->size(), kParse))
      return core::errors::New("xlsx: unreadable shared strings");
    for (auto si : doc.child("sst").children("si")) shared.push_back(Text(si));
  }
  auto wb = zip.Read("xl/workbook.xml");
  if (!wb.ok()) return wb.error();
  auto rels = zip.Read("xl/_rels/workbook.xml.rels");
  if (!rels.ok()) return rels.error();
  pugi::xml_document wdoc, rdoc;
  if (!wdoc.load_buffer(wb->data(), wb->size()) || !rdoc.load_buffer(rels->data(), rels->size()))
    return core::errors::New("xlsx: unreadable workbook");
  std::map<std::string, std::string> targets;
  for (auto rel : rdoc.child("Relationships").children("Relationship"))
    targets[rel.attribute("Id").value()] = rel.attribute("Target").value();

  std::map<std::string, std::string> out;
  int rows = 0;
  Tally cells{"c", "cells", limits.MaxCells};
  for (auto sheet : wdoc.child("workbook").child("sheets").children("sheet")) {
    auto it = targets.find(sheet.attribute("r:id").value());
    if (it == targets.end()) return core::Errorf("xlsx: sheet %q has no part", sheet.attribute("name").value());
    auto xml = zip.Read(JoinPath(it->second), &cells);
    if (!xml.ok()) return xml.error();
    pugi::xml_document sdoc;
    if (!sdoc.load_buffer_inplace(xml->data(), xml->size(), kParse))
      return core::Errorf("xlsx: sheet %q is unreadable", sheet.attribute("name").value());
    int empty = 0;
    int expected_row = 1;
    for (auto row : sdoc.child("worksheet").child("sheetData").children("row")) {
      if (++rows > limits.MaxRows)
        return TooLarge(core::Sprintf("xlsx: workbook has more than %d rows", limits.MaxRows));
      int number = row.attribute("r").as_int(expected_row);
      // Rows missing from the file are empty rows.
      empty += std::max(0, number - expected_row);
      if (empty >= kMaxEmptyRows) break;
      expected_row = number + 1;
      std::string cells[2];
      int next_col = 0;
      for (auto c : row.children("c")) {
        int col = c.attribute("r") ? Column(c.attribute("r").value()) : next_col;
        next_col = col + 1;
        if (col < 0 || col > 1) continue;
        std::string_view type = c.attribute("t").value();
        std::string v = c.child("v").text().get();
        if (type == "s") {
          size_t idx = static_cast<size_t>(std::atoll(v.c_str()));
          if (idx >= shared.size()) return core::Errorf("xlsx: shared string %d out of range", static_cast<int>(idx));
          v = shared[idx];
        } else if (type == "inlineStr") {
          v = Text(c.child("is"));
        }
        cells[col] = v;
      }
      if (!cells[0].empty()) {
        out[cells[0]] = cells[1];
        empty = 0;
      } else if (++empty >= kMaxEmptyRows) {
        break;
      }
    }
  }
  return out;
}

}  // namespace local_tarvocloud::util
