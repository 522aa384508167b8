#pragma once
// The route table of an API: method and path pattern ("/domains/{domainId}/users") to a route
// index. A path that no route has is 404; a path that only other methods have is 405 with the
// methods that would have matched (the "Allow" header).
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
  // path is relative to the base path; full_escaped is the request's percent-escaped URL path
  // as the failure texts show it. Literal segments win over parameters, from the left.
  core::Result<RouteMatch> Match(std::string_view method, std::string_view path, std::string_view full_escaped) const;
  size_t size() const { return routes_.size(); }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for parameters
  };
  std::vector<Route> routes_;
};

// Percent-decoding of one path segment; malformed escapes stay as they are.
std::string UnescapePathSegment(std::string_view s);

}  // namespace openapi
