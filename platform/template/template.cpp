/*
 * Turns a template text into a flat list of literal and field pieces, then joins them with values
 * from a map. Parse scans left to right, one action per round of its loop, and stops at the first
 * error, so a Template comes back only from a text that was read to its end. Execute then walks
 * the pieces and has no failure of its own to report. The free Execute chains the two and parses
 * again on each call.
 */
#include "platform/template/template.h"

#include "platform/core/strings.h"

namespace tmpl {

namespace {

// The template language's white space.
constexpr std::string_view kSpaces = " \t\r\n";
bool Space(char c) { return kSpaces.find(c) != std::string_view::npos; }

// The casts matter: isalpha and isdigit are undefined for negative values, which a plain char can
// hold. A digit may follow but not lead, so "a1" is a name and "1a" is not.
bool IdentChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

}  // namespace

core::Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Template t;
  t.name_ = std::string(name);
  size_t pos = 0;
  int line = 1;
  // Captures line by reference, so a message carries the count reached when it is called.
  auto fail = [&](std::string_view what) { return core::Errorf("template: %s:%d: %s", name, line, what); };
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string lit(text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    if (open == std::string_view::npos) {
      t.pieces_.push_back({false, lit});
      break;
    }
    size_t inner = open + 2;
    // The dash is a marker only with white space after it; "{{-a}}" keeps it in the body and fails
    // with unexpected "-".
    bool trim_left = inner + 1 < text.size() && text[inner] == '-' && Space(text[inner + 1]);
    if (trim_left) {
      lit = core::strings::TrimRight(std::move(lit), kSpaces);
      inner += 2;
    }
    // Counted over the raw text, as trimming may already have taken newlines out of lit.
    for (char c : text.substr(pos, open - pos))
      if (c == '\n') line++;
    if (!lit.empty()) t.pieces_.push_back({false, lit});
    size_t close = text.find("}}", inner);
    // A comment may hold "}}"; it ends at "*/}}" (or "*/ -}}").
    std::string_view body;
    size_t after;
    size_t ws = inner;
    while (ws < text.size() && Space(text[ws])) ws++;
    if (text.substr(ws, 2) == "/*") {
      size_t end = text.find("*/", ws + 2);
      if (end == std::string_view::npos) return fail("unclosed comment");
      size_t c2 = end + 2;
      while (c2 < text.size() && Space(text[c2])) c2++;
      bool trim_right = false;
      if (text.substr(c2, 3) == "-}}") {
        trim_right = true;
        // Steps over the dash, so one check for "}}" serves both endings.
        c2 += 1;
      }
      if (text.substr(c2, 2) != "}}") return fail("comment ends before closing delimiter");
      for (char c : text.substr(open, c2 - open))
        if (c == '\n') line++;
      after = c2 + 2;
      if (trim_right)
        while (after < text.size() && Space(text[after])) after++;
      pos = after;
      continue;
    }
    if (close == std::string_view::npos) return fail("unclosed action");
    body = text.substr(inner, close - inner);
    after = close + 2;
    // In "{{.a-}}" no space precedes the dash, so it stays and the operand is refused.
    bool trim_right = body.size() >= 2 && body.back() == '-' && Space(body[body.size() - 2]);
    if (trim_right) body.remove_suffix(2);
    body = core::strings::Trim(body, kSpaces);
    for (char c : body)
      if (c == '\n') line++;
    if (body.empty()) return fail("missing value for command");
    if (body[0] == '.') {
      std::string_view field = body.substr(1);
      // One name only: "." and ".a.b" both fail here.
      bool ok = !field.empty() && IdentChar(field[0], true);
      for (size_t i = 1; ok && i < field.size(); i++) ok = IdentChar(field[i], false);
      if (!ok) return fail(core::Sprintf("unexpected %q in operand", std::string(body)));
      t.pieces_.push_back({true, std::string(field)});
    } else {
      // Both ways out are errors; the leading name only picks the message. "foo bar" reports
      // function "foo", "1" reports unexpected "1".
      size_t n = 0;
      while (n < body.size() && IdentChar(body[n], n == 0)) n++;
      if (n == 0) return fail(core::Sprintf("unexpected %q in command", std::string(body.substr(0, 1))));
      return fail(core::Sprintf("function %q not defined", std::string(body.substr(0, n))));
    }
    if (trim_right)
      while (after < text.size() && Space(text[after])) after++;
    pos = after;
  }
  return t;
}

std::string Template::Execute(const Data& data) const {
  std::string out;
  for (const auto& p : pieces_) {
    if (!p.field) {
      out += p.text;
      continue;
    }
    auto it = data.find(p.text);
    // A name mapped to an empty text prints nothing, unlike a missing one. Values go in as they
    // are and are not parsed again.
    out += it == data.end() ? "<no value>" : it->second;
  }
  return out;
}

core::Result<std::string> Execute(std::string_view name, std::string_view text, const Data& data) {
  auto t = Template::Parse(name, text);
  if (!t.ok()) return t.error();
  return t->Execute(data);
}

}  // namespace tmpl
