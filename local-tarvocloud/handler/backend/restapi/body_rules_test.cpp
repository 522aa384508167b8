// What the served backend API tells the server of a request's body from its head alone: the
// cap of the operation the route table matches (the one the operation checks), through the
// middleware in front of it, whatever the spelling of the path; nothing for a path no
// operation has.
#include <gtest/gtest.h>

#include <string>

#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "platform/http/request.h"

namespace local_tarvocloud::handler::backend::restapi {
namespace {

http::Request Head(const std::string& method, const std::string& target) {
  auto r = http::Request::New(method, "http://h" + target);
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

TEST(BodyRules, TheMatchedOperationsCapReachesTheServer) {
  BackendAPI api{std::string(DescriptionJSON)};
  auto h = configureAPI(api);
  struct Case {
    std::string method, target;
    int64_t cap;
  } cases[] = {
      // A decoded body of an operation anyone may call (gen.json's open cap), and of a
      // secured one.
      {"POST", "/api/v3/tvc-backend/domains", int64_t{64} << 10},
      {"post", "//api/v3/tvc-backend/./domains/", int64_t{64} << 10},
      {"POST", "/api/v3/tvc-backend/devices", int64_t{16} << 20},
      // A byte stream.
      {"POST", "/api/v3/tvc-backend/users/7/avatar", int64_t{64} << 20},
      // No operation there: the route says nothing.
      {"POST", "/api/v3/tvc-backend/no-such-route", 0},
      {"POST", "/elsewhere/domains", 0},
  };
  for (const auto& c : cases) {
    http::BodyRoute route = h->RouteBody(Head(c.method, c.target));
    EXPECT_EQ(route.cap, c.cap) << c.method << " " << c.target;
    EXPECT_FALSE(route.streams) << c.target;
  }
  EXPECT_EQ(api.BodyRuleFor("POST", "/domains").limit, int64_t{64} << 10);
  EXPECT_EQ(api.BodyRuleFor("GET", "/nothing").limit, 0);
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::restapi
