#include "platform/http/canonical.h"

#include <array>
#include <vector>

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

}  // namespace

std::string CanonicalPath(std::string_view path) {
  if (path == "*") return "*";
  // The segments kept, in place while they are few: the path is made for every request.
  std::array<std::string_view, 32> few;
  std::vector<std::string_view> many;
  size_t count = 0;
  struct segs {
    std::array<std::string_view, 32>& few;
    std::vector<std::string_view>& many;
    size_t& count;
    bool empty() const { return count == 0; }
    void pop_back() {
      --count;
      if (!many.empty()) many.pop_back();
    }
    void push_back(std::string_view s) {
      if (count < few.size() && many.empty()) {
        few[count++] = s;
        return;
      }
      if (many.empty()) many.assign(few.begin(), few.end());
      many.push_back(s);
      ++count;
    }
    std::string_view at(size_t k) const { return many.empty() ? few[k] : many[k]; }
  } out{few, many, count};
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
  size_t size = count == 0 || trailing ? 1 : 0;
  for (size_t k = 0; k < count; k++) size += out.at(k).size() + 1;
  std::string r;
  r.reserve(size);
  for (size_t k = 0; k < count; k++) {
    r += '/';
    r += out.at(k);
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

CanonicalTarget Canonical(const Request& r) { return {CanonicalMethod(r.method), CanonicalPath(r.url.EscapedPath())}; }

}  // namespace http
