#include "local-tarvocloud/service/identity/identity.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::identity {
namespace {

std::shared_ptr<util::config::Config> Config(std::string key) {
  auto cfg =
      util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                 {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                 {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                 {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                 {"TARVOCLOUD_AUTH_CAPTCHA_WHITE_LIST_CLIENT_IDS", "ios,android"},
                                                 {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", key}}));
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  return cfg.ok() ? *cfg : nullptr;
}

TEST(InitIdentityServices, RefusesAKeyThatIsNoAES256Key) {
  for (std::string key : {std::string(), std::string(63, 'a'), std::string(64, 'z')}) {
    helper::testsupport::FakeServices s;
    s.config = Config(key);
    core::Error err = InitIdentityServices(s, nullptr);
    ASSERT_TRUE(err) << key;
    EXPECT_NE(err.Message().find("TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY"), std::string::npos) << err.Message();
  }
  helper::testsupport::FakeServices s;
  s.config = Config(std::string(64, 'a'));
  s.config->Auth().AccessTokenTTL = "a day";
  EXPECT_TRUE(InitIdentityServices(s, nullptr));
}

class Wired : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    s_.config = Config(std::string(64, 'a'));
    ASSERT_FALSE(InitIdentityServices(s_, nullptr, clock_));
    s_.slots.RoleService = nullptr;  // roles are not built yet: no demo role to give
  }
  tctest::clock::FakeClock clock_{core::Time::Date(2026, 3, 1)};
  helper::testsupport::FakeServices s_;
};

// The wired services reach each other through the locator: a sign-in's access token opens
// the API, and finishing the sessions closes it at once.
TEST_F(Wired, TheServicesWorkTogether) {
  model::User u;
  ASSERT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    u = TC_TRY(s_.UserService()->CreateUserByEmail(c, "wired@example.com", "W", "pw", "en", std::nullopt));
    return nullptr;
  }));
  model::OAuthTokens t;
  ASSERT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    auto issued = TC_TRY(s_.AuthService()->GenerateTokens(c, u, "web", "1.2.3.4"));
    t = issued.Tokens;
    return issued.Warning;
  }));
  auto access = [&] {
    return s_.DoInNewContext(
        [&](model::TVCContext& c) { return s_.AuthService()->GetUserByAccessToken(c, t.AccessToken).error(); });
  };
  EXPECT_FALSE(access());
  ASSERT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) { return s_.SessionService()->FinishAllSessions(c, u); }));
  core::Error err = access();
  const auto* h = core::errors::As<util::HTTPError>(err);
  ASSERT_TRUE(h) << err.Message();
  EXPECT_EQ(h->Description, "session is finished");
}

}  // namespace
}  // namespace local_tarvocloud::service::identity
