#pragma once
// The one form of a request's method and path that the routers match, and that every guard,
// limiter, skip list and route-group decision takes: a spelling the router cleans ("//",
// "/./", "/x/..", "%2e%2e", "post") can then never pass beside a decision made on the raw
// target.
//
//   http::CanonicalTarget t = http::Canonical(r);
//   if (t.Under("/api/v1/x/secured") && !trusted) refuse();
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Request;

// The escaped (percent-encoded, as sent) path with empty segments dropped and "." and ".."
// segments resolved, never above the root. A segment spelt with "%2e" or "%2E" in place of
// any of its dots is a dot segment like its plain spelling. The result begins with "/" and
// keeps one trailing "/" when the path ended in one (the engine redirects on it); "*" stays.
std::string CanonicalPath(std::string_view escaped_path);

// The method as the routers match it: upper-cased.
std::string CanonicalMethod(std::string_view method);

// The non-empty segments of a canonical path, still escaped.
std::vector<std::string_view> CanonicalSegments(std::string_view canonical_path);

// Whether a decoded path parameter may reach a handler: it holds no "/" and no "..", so a
// handler that pastes it into a path or a file name cannot be steered elsewhere.
bool PathParamAllowed(std::string_view decoded);

struct CanonicalTarget {
  std::string method;  // CanonicalMethod
  std::string path;    // CanonicalPath of the request's escaped path

  // The path without its trailing "/" ("/" stays): the form routers that ignore a trailing
  // slash (the API routers) match.
  std::string_view Route() const;
  // Whether the path is prefix or lies below it, on segment boundaries: "/a/b" and "/a/" are
  // under "/a" (or "/a/"), "/ab" is not.
  bool Under(std::string_view prefix) const;
};

// The request's method and path as the routers match them.
CanonicalTarget Canonical(const Request& r);

}  // namespace http
