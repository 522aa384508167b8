// Every value the literal routine writes reads back, by ClickHouse's quoting rules, as one
// literal equal to the value.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarvodata/internal/pkg/storage/clickhouse/literal.h"

namespace {

namespace ch = tarvodata::internal::pkg::storage::clickhouse;

// Reads one quoted literal from the start of s; the unescaped text, and where it ended.
bool ReadQuoted(const std::string& s, std::string& out, size_t& end) {
  if (s.empty() || s[0] != '\'') return false;
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == '\'') {
      end = i + 1;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        if (i + 2 >= s.size()) return false;
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto lit = ch::Literal(sharedutil::cast::Value(text));
  if (!lit.ok()) std::abort();
  std::string back;
  size_t end = 0;
  if (!ReadQuoted(*lit, back, end) || end != lit->size() || back != text) std::abort();
  // Bound into a statement, the literal is the only thing the mark became.
  std::vector<sharedutil::cast::Value> args = {sharedutil::cast::Value(text)};
  auto bound = ch::Bind("SELECT ?", args);
  if (!bound.ok() || *bound != "SELECT " + *lit) std::abort();
  return 0;
}
