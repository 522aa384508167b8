// The worker end to end: its database, its queue connection on the stand-in, an e-mail
// published by the back end's envelope reaching the mail sink, an SMS reaching the portal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "local-tarvocloud/main/jobrunner/sender/email.h"
#include "local-tarvocloud/main/jobrunner/sender/sms.h"
#include "local-tarvocloud/main/jobrunner/service/service.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "testing/smtp/smtp.h"

namespace local_tarvocloud::main::jobrunner::service {
namespace {

using tctest::require::Env;
using ::testing::HasSubstr;

TEST(Worker, DeliversPublishedMailAndSMS) {
  if (Env("TC_NATS_URL").empty() || Env("TC_STAN_CLUSTER").empty())
    GTEST_FAIL() << "TC_NATS_URL and TC_STAN_CLUSTER must name the servers of scripts/services";
  TC_REQUIRE(!tctest::pg::ServerURL().empty(), "TC_PG_URL not set");
  auto db = tctest::pg::Database::Empty();
  ASSERT_TRUE(db.ok());
  auto sink = tctest::smtp::Server::Start({});
  ASSERT_TRUE(sink.ok()) << sink.error().Message();
  tctest::fakehttp::Server portal;
  portal.Answer({200, "text/plain", "OK"});
  char tmpl[] = "/tmp/tc-worker-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::mkdir((dir + "/en").c_str(), 0755);
  std::ofstream(dir + "/en/otp.html") << "<p>{{.OTP}}</p>";

  auto cfg = config::ReadConfigFrom(::config::MapEnv({
      {"TARVOCLOUD_DB_URL", (*db)->URL()},
      {"TARVOCLOUD_QUEUE_URL", Env("TC_NATS_URL")},
      {"TARVOCLOUD_STAN_CLUSTER_ID", Env("TC_STAN_CLUSTER")},
      {"HOSTNAME", "h-" + core::NewUUID().substr(0, 8)},
      {"TARVOCLOUD_EMAIL_TYPE", "smtp"},
      {"TARVOCLOUD_EMAIL_FROM", "noreply@cloud.test"},
      {"TARVOCLOUD_SMTP_SERVER", "127.0.0.1"},
      {"TARVOCLOUD_SMTP_PORT", std::to_string((*sink)->Port())},
      {"TARVOCLOUD_SMTP_USERNAME", "user"},
      {"TARVOCLOUD_SMTP_PASSWORD", "secret"},
      {"TARVOCLOUD_SMTP_TLS_SKIP_VERIFY", "true"},
      {"TARVOCLOUD_EMAIL_TEMPLATE_PATH", dir},
      {"TARVOCLOUD_SMS_PORTAL_TYPE", "quorvel"},
      {"TARVOCLOUD_SMS_PORTAL_BASE_URL", portal.URL()},
      {"TARVOCLOUD_SMS_PORTAL_FROM", "Tarvo"},
      {"TARVOCLOUD_NOTIFICATIONS_SEND_QUEUE_CONSUMERS", "2"},
  }));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // A queue group of this test's own, so no other worker takes its messages.
  cfg->App.AppName = "jobrunner-" + core::NewUUID().substr(0, 8);
  util::LogMap logs;
  auto w = InitJobrunnerServices(*cfg, logs);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto reg = sender::NewRegistry();
  ASSERT_TRUE(reg.ok());
  auto emails = sender::NewEmailProcessor(**w, *reg);
  ASSERT_TRUE(emails.ok()) << emails.error().Message();
  auto sms = sender::NewSMSProcessor(**w, *reg);
  ASSERT_TRUE(sms.ok()) << sms.error().Message();

  const std::string to = "u-" + core::NewUUID().substr(0, 8) + "@x.test";
  model::Email e;
  e.Subject = "Code";
  e.Recipient = to;
  e.TemplateID = "en/otp.html";
  e.VarsPayload = R"({"otp":"4711"})";
  auto& q = (*w)->QueueService().GetQueue();
  auto c = ctx::Context::Background().WithValue(logging::kRequestIDKey, std::string("r-1"));
  ASSERT_FALSE(q.PublishEventExt(c, "cloud.notification.email", e));
  ASSERT_FALSE(q.PublishEventExt(c, "cloud.notification.sms",
                                 ::local_tarvocloud::model::SMS{"hi", std::vector<std::string>{"1"}}));
  auto conns = (*sink)->Connections(1);
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_EQ(conns[0].messages.size(), 1u);
  EXPECT_EQ(conns[0].messages[0].rcpt_tos, std::vector<std::string>{to});
  EXPECT_THAT(conns[0].messages[0].data, HasSubstr("<p>4711</p>"));
  for (int i = 0; i < 100 && portal.Count() == 0; i++) core::SleepFor(50 * core::Millisecond);
  ASSERT_EQ(portal.Count(), 1u);
  EXPECT_THAT(portal.Last().raw_query, HasSubstr("text=hi"));
  (void)std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace local_tarvocloud::main::jobrunner::service
