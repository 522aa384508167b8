#include "platform/openapi/params.h"

#include <charconv>
#include <cstdlib>

#include "platform/openapi/errors.h"

namespace openapi {

core::Result<int64_t> ReadInt64(std::string_view name, std::string_view in, std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return InvalidType(name, in, "int64", text);
  // Accumulate negatively so INT64_MIN reads.
  int64_t v = 0;
  for (char c : digits) {
    int d = c - '0';
    if (v < (INT64_MIN + d) / 10) return InvalidType(name, in, "int64", text);
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return InvalidType(name, in, "int64", text);
    v = -v;
  }
  return v;
}

core::Result<bool> ReadBool(std::string_view name, std::string_view in, std::string_view text) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return InvalidType(name, in, "bool", text);
}

core::Result<double> ReadFloat64(std::string_view name, std::string_view in, std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return InvalidType(name, in, "float64", text);
  return v;
}

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() &&
           (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\n' || piece.front() == '\r'))
      piece.remove_prefix(1);
    while (!piece.empty() &&
           (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\n' || piece.back() == '\r'))
      piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

const std::string* LastValue(const std::vector<std::string>& values) {
  return values.empty() ? nullptr : &values.back();
}

core::Result<DateTime> ReadDateTime(std::string_view name, std::string_view in, std::string_view text) {
  if (!text.empty()) {
    auto t = DateTime::Parse(text);
    if (t.ok()) return *t;
    auto utc = core::Time::ParseRFC3339(std::string(text) + "Z");
    if (utc.ok()) return DateTime(*utc);
  }
  return InvalidType(name, in, "date-time", text);
}

}  // namespace openapi
