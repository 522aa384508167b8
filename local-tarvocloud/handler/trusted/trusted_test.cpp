// The trusted-token API under "/api/v1/trusted" of the real engine, in the test mode.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/doubles.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/panic.h"

namespace local_tarvocloud::handler::trusted {
namespace {

using cloud::testing::EngineOptions;

// Both kinds of request below, refused and served, run through the whole engine, so routing and
// the caller check take part in each result. The doubles replace a service slot only.
class Trusted : public cloud::testing::WebTest {
  EngineOptions WebOptions() override { return {.env = {{"APP_MODE", "test"}}}; }
};

TEST_F(Trusted, RefusalsOfTheRuntimeAndTheHandler) {
  struct Case {
    std::string method, path;
    cloud::testing::Headers headers;
    int status;
    std::string key;  // of the HTTPError body; empty: no body check
  } cases[] = {
      {"GET", "/api/v1/trusted/tokens", {}, 404, "customer_id not found"},
      {"GET", "/api/v1/trusted/tokens?customer_id=", {}, 404, "customer_id not found"},
      {"POST", "/api/v1/trusted/tokens?customer_id=c1", {}, 405, ""},
      {"GET", "/api/v1/trusted/other", {}, 404, ""},
  };
  // A present but empty customer_id gets the same 404 and key as an absent one. The POST row gets
  // 405, because the path is known and only the method is not; rows with an empty key compare the
  // status alone.
  for (const auto& c : cases) {
    auto r = Raw(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.key.empty()) {
      json::Value v = r.JSON();
      ASSERT_TRUE(v.IsObject()) << r.body;
      EXPECT_EQ(v.Find("key")->AsString(), c.key) << r.body;
      EXPECT_EQ(v.Find("description")->AsString(), c.key) << r.body;
      // The name inner has to be in the object and hold null. A reply that left it out would stop
      // here, before the pointer is used.
      ASSERT_NE(v.Find("inner"), nullptr) << r.body;
      EXPECT_TRUE(v.Find("inner")->IsNull()) << r.body;
    }
  }
}

// An identity service that refuses the customer.
class Refusing : public v3::testing::AuthServiceOver {
 public:
  using AuthServiceOver::AuthServiceOver;
  // The wrapped service stays reachable for the other calls; this one answers with a status and
  // key of its own, which the reply must carry through unchanged.
  core::Result<model::AuthUserInfo> GetUserInfoByCustomerID(const std::string&) override {
    return util::AsError(std::make_shared<util::Error>("customer.refused", "customer is refused", 400));
  }
};

TEST_F(Trusted, ARefusalOfTheServiceWritesInnerAsNull) {
  auto undo =
      E().Replace(&model::ServiceSlots::AuthService,
                  std::shared_ptr<model::AuthService>(std::make_shared<Refusing>(E().Services().AuthService())));
  auto r = Raw("GET", "/api/v1/trusted/tokens?customer_id=c1");
  // The slot is restored as soon as the reply is held; the checks below need only r.
  undo();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, R"({"description":"customer is refused","key":"customer.refused","inner":null})"
                    "\n");
}

TEST_F(Trusted, OnlyInternalCallers) {
  int64_t before = 0;
  // Counted before and after, as the table may already hold users of the setup.
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM users").Scan(before));
  // The second value has a loopback entry ahead of an outside one, so a chain that merely starts
  // with an internal entry must still be refused.
  for (std::string forwarded : {"203.0.113.7", "127.0.0.1, 198.51.100.2"}) {
    auto r = Raw("GET", "/api/v1/trusted/tokens?customer_id=c1", "", {{"X-Forwarded-For", forwarded}});
    EXPECT_EQ(r.status, 401) << forwarded;
    EXPECT_EQ(r.body, "") << forwarded;
  }
  int64_t after = 0;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM users").Scan(after));
  EXPECT_EQ(after, before) << "a refused caller creates nothing";
}

// An identity service that breaks while asked.
class Breaking : public v3::testing::AuthServiceOver {
 public:
  using AuthServiceOver::AuthServiceOver;
  core::Result<model::AuthUserInfo> GetUserInfoByCustomerID(const std::string&) override {
    // A panic, unlike a returned error, reaches the engine's own recovery, so the reply is not
    // built by the handler.
    core::Panic("customer store broke");
  }
};

TEST_F(Trusted, AFaultIsAnsweredWithoutItsText) {
  auto undo =
      E().Replace(&model::ServiceSlots::AuthService,
                  std::shared_ptr<model::AuthService>(std::make_shared<Breaking>(E().Services().AuthService())));
  auto r = Raw("GET", "/api/v1/trusted/tokens?customer_id=c1");
  EXPECT_EQ(r.status, 500);
  // The whole body is compared, which shows that the panic's text is not in it.
  EXPECT_EQ(r.body, R"({"Message":"internal server error"})");
  EXPECT_EQ(r.header.Get("Location"), "");
  // The next request names no customer, so it is the handler's own 404 that shows it still
  // running.
  undo();
  // The server goes on.
  EXPECT_EQ(Raw("GET", "/api/v1/trusted/tokens").status, 404);
}

}  // namespace
}  // namespace local_tarvocloud::handler::trusted
