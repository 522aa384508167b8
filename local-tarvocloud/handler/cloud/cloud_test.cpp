#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"

namespace local_tarvocloud::handler::cloud::testing {
namespace {

class Engine : public WebTest {};

TEST_F(Engine, ServesEveryGroupBehindTheGlobalChain) {
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/api/v1/about", 200},
      {"GET", "/tvc/v1/heartbeat/backend", 200},
      {"GET", "/nothing", 404},
      {"GET", "/api/v3/tvc-backend/users/1", 401},
  };
  for (const auto& c : cases) {
    auto r = Raw(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::cloud::testing
