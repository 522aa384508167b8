#include "platform/http/canonical.h"

#include "platform/http/request.h"

namespace http {

namespace {

// "." or "..", also with any of the dots spelt "%2e" or "%2E"; 0 when neither.
int DotSegment(std::string_view seg) {
  int dots = 0;
  for (size_t i = 0; i < seg.size();) {
    if (seg[i] == '.') {
      ++i;
    } else if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
      i += 3;
    } else {
      return 0;
    }
    if (++dots > 2) return 0;
  }
  return dots;
}

// Whether path is its own canonical form: it begins with "/" and has no empty segment (but a
// last one, a trailing "/") and no dot segment. Most paths are, and need no copy taken apart.
bool Clean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j == i ? j != path.size() : DotSegment(path.substr(i, j - i)) != 0) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CanonicalPath(std::string_view path) {
  if (path == "*") return "*";
  if (Clean(path)) return std::string(path);
  std::vector<std::string_view> out;
  bool trailing = false;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    const bool last = j == path.size();
    switch (DotSegment(seg)) {
      case 2:
        if (!out.empty()) out.pop_back();
        trailing = last;
        break;
      case 1:
        trailing = last;
        break;
      default:
        if (!seg.empty()) {
          out.push_back(seg);
          trailing = false;
        } else if (last) {
          trailing = true;
        }
    }
    i = j + 1;
  }
  std::string r;
  r.reserve(path.size() + 1);
  for (auto seg : out) {
    r += '/';
    r += seg;
  }
  if (r.empty() || trailing) r += '/';
  return r;
}

std::string CanonicalMethod(std::string_view method) {
  std::string m(method);
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return m;
}

std::vector<std::string_view> CanonicalSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool PathParamAllowed(std::string_view decoded) {
  return decoded.find('/') == std::string_view::npos && decoded.find("..") == std::string_view::npos;
}

std::string_view CanonicalTarget::Route() const {
  std::string_view p = path;
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool CanonicalTarget::Under(std::string_view prefix) const {
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  std::string_view p = Route();
  if (prefix == "/") return true;
  if (!p.starts_with(prefix)) return false;
  return p.size() == prefix.size() || p[prefix.size()] == '/';
}

namespace {

// A path of letters, digits, "-._~" and slashes only: its escaped form is itself.
bool PlainPath(std::string_view p) {
  for (unsigned char c : p)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
          c == '.' || c == '_' || c == '~'))
      return false;
  return true;
}

}  // namespace

CanonicalTarget Canonical(const Request& r) {
  // Most requests' paths are plain: canonical from the path itself, not from a copy in escaped form.
  if (r.url.raw_path.empty() && PlainPath(r.url.path)) return {CanonicalMethod(r.method), CanonicalPath(r.url.path)};
  return {CanonicalMethod(r.method), CanonicalPath(r.url.EscapedPath())};
}

}  // namespace http
