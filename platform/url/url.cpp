/*
 * Splits URL text into decoded fields, builds text back from them, and encodes and decodes the
 * parts and query pairs. Both parse entries run through DoParseInto, which peels off scheme,
 * query, authority and path in that order; Parse cuts the fragment off beforehand. Separators are
 * found in the encoded text and the pieces decoded afterwards, so an escaped separator stays data.
 * Escape and Unescape do the byte work under a Mode, and raw_path remembers a path spelling that
 * re-encoding would lose.
 */
#include "platform/url/url.h"

#include <algorithm>
#include <array>

#include "platform/core/strings.h"

namespace url {
namespace {

// The part of a URL a text belongs to. It decides which bytes Escape leaves alone; for Unescape it
// only decides whether '+' means a space.
enum Mode { kPath, kPathSegment, kQueryComponent, kFragment, kHost, kUserPassword };

// ASCII only, as URLs are, whatever the process's locale.
constexpr bool Alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool Unreserved(unsigned char c) {
  return Alpha(c) || Digit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Unreserved bytes pass first, then the host's extra set, then the reserved bytes by mode. What no
// rule lets through is escaped, which covers '%', the space and bytes from 0x80 up.
constexpr bool ShouldEscape(unsigned char c, Mode mode) {
  if (Unreserved(c)) return false;
  if (mode == kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case kPath:
          // A bare '?' would start the query, so "/a?b" as a path is written "/a%3Fb". The slash
          // stays, as it separates segments here.
          return c == '?';
        case kPathSegment:
          // Within one segment a slash is data and has to be escaped.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case kQueryComponent:
          return true;
        case kFragment:
          return false;
        default:
          break;
      }
  }
  if (mode == kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Whether a path's byte needs escaping, by byte: the paths of every request are scanned for it.
constexpr std::array<bool, 256> kPathEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) {
    auto u = static_cast<unsigned char>(c);
    t[c] = !(Unreserved(u) || u == '/') && ShouldEscape(u, kPath);
  }
  return t;
}();
bool PathShouldEscape(unsigned char c) { return kPathEscape[c]; }

// Works byte by byte, so a multi-byte UTF-8 character becomes one escape per byte.
std::string Escape(std::string_view s, Mode mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      // High half first: 0x2F gives hex[2] and hex[15], written "%2F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Returns -1 for a byte that is no hex digit; Unescape tests for it before shifting.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one level: "%252F" becomes "%2F", not "/". The first broken escape fails the whole text.
core::Result<std::string> Unescape(std::string_view s, Mode mode) {
  // Most text has nothing to decode (every relayed request's path goes through here a few
  // times): one search, one copy.
  if (s.find('%') == std::string_view::npos && (mode != kQueryComponent || s.find('+') == std::string_view::npos))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // The length test must come first, as it guards the two reads after it. For "%4", i + 2 is 2
      // and the size is 2, so it fails there.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return core::Errorf("invalid URL escape %q", bad);
      }
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      // The loop's own step adds one more, passing all three bytes of the escape.
      i += 2;
    } else if (c == '+' && mode == kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bytes an encoded path may carry as they are, by byte: the path's own, the sub-delims
// and '%'. A table, as the check runs over the path several times for every relayed request.
constexpr std::array<bool, 256> kEncodedOK = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = !ShouldEscape(static_cast<unsigned char>(c), kPath);
  // '%' is admitted without looking at the digits after it; Unescape does that check.
  for (char c : std::string_view("!$&'()*+,;=:@[]%")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool ValidEncoded(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return kEncodedOK[static_cast<unsigned char>(c)]; });
}

bool HasCTL(std::string_view s) {
  // The cast keeps bytes from 0x80 up from counting as negative, and so as below 0x20, where char
  // is signed.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

core::Error ParseError(std::string_view raw, const core::Error& err) { return core::Errorf("parse %q: %w", raw, err); }

// Parses into u, a URL as made (empty).
core::Error DoParseInto(std::string_view raw, bool via_request, URL& u) {
  if (HasCTL(raw)) return ParseError(raw, core::errors::New("net/url: invalid control character in URL"));
  if (raw.empty() && via_request) return ParseError(raw, core::errors::New("empty url"));
  // The lone asterisk is a whole target by itself and skips the path rules below.
  if (raw == "*") {
    u.path = "*";
    return nullptr;
  }
  std::string_view rest = raw;
  // Scheme.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (Alpha(static_cast<unsigned char>(c))) continue;
    if (Digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A scheme can't begin with a digit or sign: for "1a:b" the loop ends with the scheme still
      // empty and the colon in place.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, core::errors::New("missing protocol scheme"));
      u.scheme = core::strings::ToLower(rest.substr(0, i));
      // Shifts rest under the index i, so the loop has to end right after it.
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (rest.size() > 0 && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // A scheme with no slash after it leaves the remainder undecoded: "mailto:x" gives opaque
      // "x". The query has already been cut off.
      u.opaque = std::string(rest);
      return nullptr;
    }
    if (via_request) return ParseError(raw, core::errors::New("invalid URI for request"));
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // "a/b:c" passes because its slash comes first; "1a:b" is refused, as it could be taken for a
    // scheme.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return ParseError(raw, core::errors::New("first path segment in URL cannot contain colon"));
  }
  // A request target without a scheme keeps its slashes: "//x/y" is all path for ParseRequestURI,
  // while Parse reads host "x" and path "/y".
  if ((!u.scheme.empty() || !via_request) && rest.substr(0, 2) == "//" && !(via_request && u.scheme.empty())) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' divides, so earlier ones belong to the user part.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      auto ui = Unescape(authority.substr(0, at), kUserPassword);
      if (!ui.ok()) return ParseError(raw, ui.error());
      u.user = *ui;
      u.has_user = true;
      authority.remove_prefix(at + 1);
    }
    auto host = Unescape(authority, kHost);
    if (!host.ok()) return ParseError(raw, host.error());
    u.host = *host;
  }
  // Most paths have nothing escaped and nothing to escape: the path is the text as it came, and
  // it is its own encoding.
  if (std::none_of(rest.begin(), rest.end(),
                   [](char c) { return c == '%' || PathShouldEscape(static_cast<unsigned char>(c)); })) {
    // raw_path stays empty here, which tells EscapedPathView to encode path itself.
    u.path = std::string(rest);
    return nullptr;
  }
  auto path = Unescape(rest, kPath);
  if (!path.ok()) return ParseError(raw, path.error());
  u.path = *path;
  // "/p%2Fq" decodes to "/p/q", which encodes back to "/p/q", so the raw form is kept. "/a%20b"
  // encodes back to itself and needs no copy.
  if (Escape(u.path, kPath) != rest && ValidEncoded(rest)) u.raw_path = std::string(rest);
  return nullptr;
}

core::Result<URL> DoParse(std::string_view raw, bool via_request) {
  URL u;
  if (auto e = DoParseInto(raw, via_request, u)) return e;
  return u;
}

}  // namespace

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  return it == m_.end() || it->second.empty() ? "" : it->second[0];
}

// Null when the key is absent. The pointer leads into the map, so it must not be used after Del of
// that key or after the Values is gone.
const std::vector<std::string>* Values::Find(std::string_view key) const {
  auto it = m_.find(std::string(key));
  return it == m_.end() ? nullptr : &it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = QueryEscape(k);
    for (const auto& v : vs) {
      // Each pair writes at least "=", so out is empty only before the first one.
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// Goes on past bad pairs and keeps the first error, so the caller can get both values and an
// error.
std::pair<Values, core::Error> ParseQuery(std::string_view query) {
  Values v;
  core::Error first;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looks at the raw pair: "a=1;b=2" is dropped whole, while an escaped "%3B" passes and decodes
    // to a semicolon.
    if (kv.find(';') != std::string_view::npos) {
      if (!first) first = core::errors::New("invalid semicolon separator in query");
      continue;
    }
    if (kv.empty()) continue;
    auto [key, value, found] = core::strings::Cut(kv, "=");
    auto k = Unescape(key, kQueryComponent);
    if (!k.ok()) {
      if (!first) first = k.error();
      continue;
    }
    auto val = Unescape(value, kQueryComponent);
    if (!val.ok()) {
      if (!first) first = val.error();
      continue;
    }
    v.Add(std::move(*k), std::move(*val));
  }
  return {std::move(v), first};
}

std::string QueryEscape(std::string_view s) { return Escape(s, kQueryComponent); }
core::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, kQueryComponent); }
// For a single segment: "a b/c" gives "a%20b%2Fc", with the space as "%20" rather than '+'.
std::string PathEscape(std::string_view s) { return Escape(s, kPathSegment); }
core::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, kPathSegment); }

std::string URL::EscapedPath() const {
  std::string scratch;
  std::string_view p = EscapedPathView(scratch);
  // Equal addresses mean the text was built in scratch, so the local string is returned without
  // another copy.
  if (p.data() == scratch.data()) return scratch;
  return std::string(p);
}

std::string_view URL::EscapedPathView(std::string& scratch) const {
  // The fields are public and path may change after parsing, so raw_path counts only while it
  // still decodes to path.
  if (!raw_path.empty()) {
    // One pass tells both: whether the raw form may stand, and whether it has an escape.
    bool valid = true, escaped = false;
    for (char c : raw_path) {
      valid &= kEncodedOK[static_cast<unsigned char>(c)];
      escaped |= c == '%';
    }
    // Without an escape the raw form decodes to itself: nothing to decode to compare.
    if (valid && !escaped) {
      if (raw_path == path) return raw_path;
    } else if (valid) {
      auto p = Unescape(raw_path, kPath);
      if (p.ok() && *p == path) return raw_path;
    }
  }
  // Ordinary path encoding would turn the asterisk into "%2A". The view is of a literal, so it
  // needs neither the URL nor scratch.
  if (path == "*") return "*";
  // Most paths have nothing to escape: they are their own escaped form.
  if (std::none_of(path.begin(), path.end(), [](char c) { return PathShouldEscape(static_cast<unsigned char>(c)); }))
    return path;
  scratch = Escape(path, kPath);
  return scratch;
}

std::string URL::RequestURI() const {
  std::string r = opaque;
  if (r.empty()) {
    r = EscapedPath();
    if (r.empty()) r = "/";
  } else if (r.substr(0, 2) == "//") {
    r = scheme + ":" + r;
  }
  if (force_query || !raw_query.empty()) r += "?" + raw_query;
  return r;
}

std::string URL::Hostname() const {
  auto r = host;
  if (!r.empty() && r[0] == '[') {
    auto end = r.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 give "::1".
    return end == std::string::npos ? r.substr(1) : r.substr(1, end - 1);
  }
  auto colon = r.rfind(':');
  return colon == std::string::npos ? r : r.substr(0, colon);
}

std::string URL::Port() const {
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  // A colon before the closing bracket belongs to the address: "[::1]" has no port.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return "";
  return host.substr(colon + 1);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) out += Escape(user, kUserPassword) + "@";
      out += Escape(host, kHost);
    }
    std::string p = EscapedPath();
    // Keeps host and path apart: host "h" with path "a" prints "h/a", not "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + Escape(fragment, kFragment);
  return out;
}

core::Result<URL> Parse(std::string_view raw) {
  // Cut before anything else, so a '?' after the '#' is part of the fragment: "/a#b?c" has no
  // query.
  auto hash = raw.find('#');
  auto u = DoParse(raw.substr(0, hash), false);
  if (!u.ok()) return u.error();
  if (hash != std::string_view::npos) {
    auto f = Unescape(raw.substr(hash + 1), kFragment);
    if (!f.ok()) return ParseError(raw, f.error());
    u->fragment = *f;
  }
  return u;
}

// Does not split off a fragment: in "/a#b" the '#' stays in the path and is encoded as "%23".
core::Result<URL> ParseRequestURI(std::string_view raw) { return DoParse(raw, true); }
core::Error ParseRequestURI(std::string_view raw, URL& into) { return DoParseInto(raw, true, into); }

}  // namespace url
