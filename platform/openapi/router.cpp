#include "platform/openapi/router.h"

#include <algorithm>

#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/openapi/errors.h"

namespace openapi {

namespace {

// The segments after the leading slash; "/" has none.
std::vector<std::string_view> Split(std::string_view path) {
  path = core::strings::TrimPrefix(path, "/");
  if (path.empty()) return {};
  return core::strings::Split(path, "/");
}

bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UnescapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = Hex(s[i + 1]), lo = Hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string RouteMatch::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return "";
}

int Router::Add(std::string_view method, std::string_view pattern) {
  Route r;
  for (char c : method) r.method += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (auto seg : Split(pattern)) r.segments.emplace_back(seg);
  routes_.push_back(std::move(r));
  return static_cast<int>(routes_.size() - 1);
}

core::Result<RouteMatch> Router::Match(std::string_view method, std::string_view path,
                                       std::string_view full_escaped) const {
  std::string m;
  for (char c : method) m += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  auto segs = Split(path);
  int best = -1;
  std::vector<bool> best_rank;
  std::vector<std::string> allowed;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.segments.size() != segs.size()) continue;
    std::vector<bool> rank;  // literal segments, from the left
    bool ok = true;
    for (size_t k = 0; k < segs.size() && ok; ++k) {
      if (IsParam(r.segments[k])) {
        ok = !segs[k].empty();
        rank.push_back(false);
      } else {
        ok = r.segments[k] == segs[k];
        rank.push_back(true);
      }
    }
    if (!ok) continue;
    if (r.method != m) {
      if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
      continue;
    }
    if (best < 0 || rank > best_rank) {
      best = static_cast<int>(i);
      best_rank = rank;
    }
  }
  if (best < 0) {
    if (allowed.empty()) return NewAPIError(404, core::Sprintf("path %s was not found", full_escaped));
    std::sort(allowed.begin(), allowed.end());
    std::string joined;
    for (const auto& a : allowed) joined += (joined.empty() ? "" : ",") + a;
    return NewAPIError(405, core::Sprintf("method %s is not allowed, but [%s] are", m, joined), allowed);
  }
  RouteMatch out;
  out.route = best;
  const Route& r = routes_[best];
  for (size_t k = 0; k < segs.size(); ++k)
    if (IsParam(r.segments[k]))
      out.params.emplace_back(r.segments[k].substr(1, r.segments[k].size() - 2), UnescapePathSegment(segs[k]));
  return out;
}

}  // namespace openapi
