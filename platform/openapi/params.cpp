/*
 * Turns the text of request parameters into typed values. The name and location passed in serve
 * only the failure text: each typed reader reports unreadable input through InvalidType with the
 * text as received, while SplitCSV and LastValue cannot fail.
 */
#include "platform/openapi/params.h"

#include <charconv>
#include <cstdlib>

#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/openapi/errors.h"

namespace openapi {

core::Result<int64_t> ReadInt64(std::string_view name, std::string_view in, std::string_view text) {
  auto v = core::strconv::ParseInt(text, 10, 64);
  if (!v.ok()) return InvalidType(name, in, "int64", text);
  return *v;
}

core::Result<bool> ReadBool(std::string_view name, std::string_view in, std::string_view text) {
  auto v = core::strconv::ParseBool(text);
  if (!v.ok()) return InvalidType(name, in, "bool", text);
  return *v;
}

core::Result<double> ReadFloat64(std::string_view name, std::string_view in, std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer must reach the end of the text, or "1.5x" would read as 1.5. from_chars skips
  // no blanks and takes no leading plus, so " 1" and "+1" fail.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size())
    return InvalidType(name, in, "float64", text);
  return v;
}

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : core::strings::Split(text, ",")) {
    piece = core::strings::Trim(piece, " \t\n\r");
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// The pointer refers into the caller's vector and lasts only while that vector lives unchanged.
const std::string* LastValue(const std::vector<std::string>& values) {
  return values.empty() ? nullptr : &values.back();
}

core::Result<DateTime> ReadDateTime(std::string_view name, std::string_view in, std::string_view text) {
  if (!text.empty()) {
    auto t = DateTime::Parse(text);
    if (t.ok()) return *t;
    // A text such as "2024-01-02T03:04:05" fails the first parse and succeeds here with "Z"
    // appended.
    auto utc = core::Time::ParseRFC3339(std::string(text) + "Z");
    if (utc.ok()) return DateTime(*utc);
  }
  return InvalidType(name, in, "date-time", text);
}

}  // namespace openapi
