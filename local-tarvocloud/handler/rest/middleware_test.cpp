#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"

namespace local_tarvocloud::handler::rest {
namespace {

class Middleware : public cloud::testing::WebTest {};

TEST_F(Middleware, AboutAnswersTheVersionInTheEnvelope) {
  auto r = Api("GET", "/about");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  ASSERT_TRUE(v.IsObject()) << r.body;
  EXPECT_EQ(v.Find("result")->AsString(), "Ok");
  EXPECT_NE(v.Find("resultObject")->Find("planKey"), nullptr) << r.body;
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
