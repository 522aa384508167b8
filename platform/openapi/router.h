#pragma once
// The route table of an API: method and path pattern ("/domains/{domainId}/users") to a route
// index. A path that no route has is 404; a path that only other methods have is 405 with the
// methods that would have matched (the "Allow" header). Paths are matched in their canonical
// form (http::CanonicalPath: no dot segments, however spelt, no doubled or trailing slash), by
// one walk down a tree of segments, literal segments tried before parameters, never by a scan
// of all routes. A parameter that would decode to a value holding "/" or ".." matches nothing.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace openapi {

struct RouteMatch {
  int route = -1;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters, unescaped
  // The value of a path parameter, empty when the route has none of that name.
  std::string Param(std::string_view name) const;
};

class Router {
 public:
  // Returns the route's index (the order of adding).
  int Add(std::string_view method, std::string_view pattern);
  // path is relative to the base path (an empty one, or one not beginning with "/", lies
  // outside it and is 404); full_escaped is the request's percent-escaped URL path as the
  // failure texts show it. Literal segments win over parameters, from the left.
  core::Result<RouteMatch> Match(std::string_view method, std::string_view path, std::string_view full_escaped) const;
  size_t size() const { return routes_.size(); }

  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for parameters
  };
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
    std::unique_ptr<Node> param;
    std::map<std::string, int, std::less<>> methods;  // routes ending here, by method
  };
  std::vector<Route> routes_;
  std::unique_ptr<Node> root_;
};

// Percent-decoding of one path segment; malformed escapes stay as they are.
std::string UnescapePathSegment(std::string_view s);

}  // namespace openapi
