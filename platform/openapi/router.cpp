/*
 * Stores routes in a tree of path segments and resolves a method and path to a route index with
 * its decoded parameters. Add walks the tree, creating the nodes it lacks, and records the index
 * at the last node. Match walks the same tree by the canonical path's segments, then reads
 * parameter names from the stored route, so the tree and routes_ must grow together.
 */
#include "platform/openapi/router.h"

#include <algorithm>

#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/http/canonical.h"
#include "platform/openapi/errors.h"

namespace openapi {

namespace {

// The segments after the leading slash; "/" has none.
std::vector<std::string_view> Split(std::string_view path) {
  path = core::strings::TrimPrefix(path, "/");
  if (path.empty()) return {};
  return core::strings::Split(path, "/");
}

// The braces must enclose the whole segment; "a{id}" is a literal.
bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in one pass, so "%2541" becomes "%41" and is not decoded again. "%4" at the end and
// "%zz" are copied as they are.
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

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
// Moving takes the root node along, so a moved-from router must be assigned to before Add or Match
// is called on it.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

int Router::Add(std::string_view method, std::string_view pattern) {
  Route r;
  r.method = http::CanonicalMethod(method);
  for (auto seg : Split(pattern)) r.segments.emplace_back(seg);
  Node* n = root_.get();
  for (const auto& seg : r.segments) {
    // Points at the owning slot in the parent, so a missing child can be created in place.
    // Parameters share one slot whatever their names, so "/a/{x}" and "/a/{y}" end at the same
    // node.
    std::unique_ptr<Node>* next;
    if (IsParam(seg)) {
      next = &n->param;
    } else {
      auto it = n->literal.find(seg);
      if (it == n->literal.end()) it = n->literal.emplace(seg, nullptr).first;
      next = &it->second;
    }
    if (!*next) *next = std::make_unique<Node>();
    n = next->get();
  }
  int index = static_cast<int>(routes_.size());
  // A duplicate still enters routes_ and gets its own index, which keeps indexes equal to the
  // order of adding, but Match does not return it.
  n->methods.emplace(r.method, index);  // the first route of a method and path keeps it
  routes_.push_back(std::move(r));
  return index;
}

core::Result<RouteMatch> Router::Match(std::string_view method, std::string_view path,
                                       std::string_view full_escaped) const {
  // A path relative to the base begins with "/"; anything else lies outside the API.
  if (path.empty() || path.front() != '/')
    return NewAPIError(404, core::Sprintf("path %s was not found", full_escaped));
  const std::string m = http::CanonicalMethod(method);
  // Kept in a named local because the segments below are views into it.
  const std::string canonical = http::CanonicalPath(path);
  const auto segs = http::CanonicalSegments(canonical);
  // Depth first, literal before parameter: the first end that has the method wins; the
  // methods of every end the path reaches make the "Allow" list.
  int best = -1;
  std::vector<std::string> allowed;
  auto walk = [&](auto& self, const Node* n, size_t k) -> void {
    if (best >= 0) return;
    if (k == segs.size()) {
      auto it = n->methods.find(m);
      if (it != n->methods.end()) {
        best = it->second;
        return;
      }
      // Reached when the path ends here without the wanted method. The walk then goes back and
      // tries parameter branches, so these methods matter only if no branch matches.
      for (const auto& [meth, _] : n->methods)
        if (std::find(allowed.begin(), allowed.end(), meth) == allowed.end()) allowed.push_back(meth);
      return;
    }
    if (auto it = n->literal.find(segs[k]); it != n->literal.end()) self(self, it->second.get(), k + 1);
    // The check runs on the decoded value, so an escaped slash is caught as well as a plain one.
    if (n->param && best < 0 && http::PathParamAllowed(UnescapePathSegment(segs[k]))) self(self, n->param.get(), k + 1);
  };
  walk(walk, root_.get(), 0);
  if (best < 0) {
    // No methods were collected, so no route ends at this path, even if longer routes pass through
    // it.
    if (allowed.empty()) return NewAPIError(404, core::Sprintf("path %s was not found", full_escaped));
    std::sort(allowed.begin(), allowed.end());
    std::string joined;
    for (const auto& a : allowed) joined += (joined.empty() ? "" : ",") + a;
    return NewAPIError(405, core::Sprintf("method %s is not allowed, but [%s] are", m, joined), allowed);
  }
  RouteMatch out;
  out.route = best;
  const Route& r = routes_[static_cast<size_t>(best)];
  // Each step of the walk consumed one segment, so the route and the path have the same number and
  // line up by position.
  for (size_t k = 0; k < segs.size(); ++k)
    if (IsParam(r.segments[k]))
      out.params.emplace_back(r.segments[k].substr(1, r.segments[k].size() - 2), UnescapePathSegment(segs[k]));
  return out;
}

}  // namespace openapi
