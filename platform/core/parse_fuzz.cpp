// Duration and time parsing, trims, splits, path cleaning and integer parsing take outside
// input (settings, query parameters, headers, paths).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/path.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/core/time.h"

namespace {

void Check(bool ok) {
  // A trap stops the process in every build type, where assert would vanish under NDEBUG.
  if (!ok) __builtin_trap();
}

void Strings(std::string_view s) {
  namespace strings = core::strings;
  std::string_view t = strings::TrimSpace(s);
  Check(strings::TrimSpace(t) == t);
  for (std::string_view f : strings::Fields(s)) Check(!f.empty() && strings::TrimSpace(f) == f);
  // An empty sep splits into UTF-8 sequences, with invalid bytes as pieces of their own, and
  // joining them must restore s byte for byte.
  for (std::string_view sep : {",", "", "ab"}) Check(strings::Join(strings::Split(s, sep), sep) == s);
  Check(strings::ReplaceAll(s, ",", ";").find(',') == std::string::npos);
  Check(strings::ToLower(s).size() == s.size() && strings::EqualFold(strings::ToUpper(s), s));
  auto [before, after, found] = strings::Cut(s, "=");
  // Only the first "=" is cut, so after may hold more of them.
  Check(found ? std::string(before) + "=" + std::string(after) == s : before == s);
}

void Paths(std::string_view s) {
  std::string c = core::path::Clean(s);
  Check(core::path::Clean(c) == c);
  // Clean gives "." for an empty name, so c has at least one character for back() and c[0].
  Check(c.find("//") == std::string::npos && (c == "/" || c.back() != '/'));
  Check((c[0] == '/') == (!s.empty() && s[0] == '/'));
}

void Integers(std::string_view s) {
  for (int base : {0, 10, 16}) {
    auto v = core::strconv::ParseInt(s, base, 64);
    // The decimal text of a parsed value must read back as the same value, whatever base it came
    // from.
    if (v.ok()) Check(*core::strconv::ParseInt(std::to_string(*v), 10, 64) == *v);
    auto u = core::strconv::ParseUint(s, base, 32);
    if (u.ok()) Check(*u <= UINT32_MAX);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = core::Duration::Parse(s); d.ok()) (void)d->String();
  if (auto t = core::Time::ParseRFC3339(s); t.ok()) {
    // An accepted time must survive formatting and a second parse.
    auto back = core::Time::ParseRFC3339(t->FormatRFC3339Nano());
    if (!back.ok() || !back->Equal(*t)) __builtin_trap();
  }
  Strings(s);
  Paths(s);
  Integers(s);
  return 0;
}
