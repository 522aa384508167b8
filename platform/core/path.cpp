/*
 * Cleans slash-separated names by text alone: Clean rewrites p element by element into out, and
 * Join and Dir build a name and pass it through Clean.
 */
#include "platform/core/path.h"

namespace core::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where out may be backed up to by ".."
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Drops the last element of out: "a/b" backs up to "a". With out no longer than dotdot there
      // is nothing to drop, and a rooted name ignores the "..".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        // A kept ".." must not be undone by a later one: "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Dir(std::string_view p) {
  size_t i = p.rfind('/');
  return Clean(p.substr(0, i == std::string_view::npos ? 0 : i + 1));
}

}  // namespace core::path
