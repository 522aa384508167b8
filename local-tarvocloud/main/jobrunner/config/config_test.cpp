/*
 * Runs ReadConfigFrom on small in-memory environments, so the real process environment plays no
 * part. The cases cover defaults, which of two variable names wins, the derived connection host,
 * number formats and the wording of errors.
 */
#include "local-tarvocloud/main/jobrunner/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace local_tarvocloud::main::jobrunner::config {
namespace {

using ::testing::HasSubstr;

core::Result<Config> Read(std::map<std::string, std::string> env) { return ReadConfigFrom(::config::MapEnv(env)); }

TEST(WorkerConfig, DefaultsAndSectionNames) {
  auto c = Read({{"TARVOCLOUD_BASE_PATH", "https://cloud.example"}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Email.Type, "nothing");
  EXPECT_EQ(c->SMS.PortalType, "nothing");
  EXPECT_EQ(c->Notifications.SendQueueConsumers, 5);
  EXPECT_EQ(c->DB.MaxIdleConns, 4);
  EXPECT_EQ(c->DB.MaxOpenConns, 16);
  EXPECT_EQ(c->App.TvrConnectionHost, "cloud.example:443");

  // The longer name is the section prefix TARVOCLOUD_EMAIL, an underscore and the full variable
  // name; the one below it is the variable alone.
  auto q = Read({{"TARVOCLOUD_EMAIL_TARVOCLOUD_EMAIL_TYPE", "smtp"},
                 {"TARVOCLOUD_EMAIL_TYPE", "mailjet"},
                 {"TARVOCLOUD_EMAIL_TEMPLATE_EN_SEND_OTP", "en/otp.html"},
                 {"TARVOCLOUD_APP_APPNAME", "x"},
                 {"TARVOCLOUD_SMS_PORTAL_FROM", ""},
                 {"TARVOCLOUD_BASE_PATH", "https://cloud.example:8443/web"}});
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->Email.Type, "smtp") << "the section-qualified name wins";
  EXPECT_EQ(q->Email.En.SendOTP, "en/otp.html");
  // AppName is declared with an empty variable name and is found here under its section and its
  // upper-cased field name.
  EXPECT_EQ(q->App.AppName, "x");
  EXPECT_EQ(q->App.TvrConnectionHost, "cloud.example:8443");
  auto t = Read({{"TARVOCLOUD_TVR_CONNECTION_HOST", "tvr.example"}});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->App.TvrConnectionHost, "tvr.example:443");
}

TEST(WorkerConfig, Numbers) {
  // The prefix sets the base: 0x19 is 16 + 9, 031 is 3 * 8 + 1 and 0b11001 is 16 + 8 + 1. An empty
  // value counts as set, so it fails instead of taking the default "0".
  struct Case {
    std::string port;
    long long want;  // -1: fails
  } cases[] = {{"0x19", 25}, {"031", 25}, {"25", 25}, {"0b11001", 25}, {"2_5", 25}, {"", -1}, {"twenty", -1}};
  for (const auto& cs : cases) {
    auto c = Read({{"TARVOCLOUD_SMTP_PORT", cs.port}});
    if (cs.want < 0) {
      ASSERT_FALSE(c.ok()) << cs.port;
      EXPECT_THAT(c.error().Message(), HasSubstr("failed to read environment")) << cs.port;
      EXPECT_THAT(c.error().Message(), HasSubstr("SMTP_PORT")) << cs.port;
    } else {
      ASSERT_TRUE(c.ok()) << cs.port << ": " << c.error().Message();
      EXPECT_EQ(c->Email.SmtpPort, cs.want) << cs.port;
    }
  }
  // The bracket is never closed, so filling succeeds and the error comes from deriving the host.
  auto bad = Read({{"TARVOCLOUD_BASE_PATH", "http://[::1"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("invalid base path url http://[::1"));
}

}  // namespace
}  // namespace local_tarvocloud::main::jobrunner::config
