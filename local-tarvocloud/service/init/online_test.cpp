// A domain going online, end to end: the tunnel's message on the streaming server reaches the
// handler the built container subscribed, which brings the installation's security, faces and
// plates up to date through the tunnel and pushes "connection established" to the domain's
// phones, read back as a push sender would read them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/service/init/init.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/core/uuid.h"
#include "platform/json/json.h"
#include "testing/faketvr/faketvr.h"
#include "testing/pg/pg.h"
#include "testing/pushrecorder/pushrecorder.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::init {
namespace {

std::string DSAKeyFile() {
  char path[] = "/tmp/tc-online-dsa-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  std::string cmd = std::string("/usr/bin/openssl dsaparam -genkey -noout 1024 2>/dev/null | /usr/bin/openssl pkey ") +
                    "-traditional -out " + path + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

TEST(DomainWentOnline, ThroughTheQueueTheInstallationIsSyncedAndThePhonesAreTold) {
  std::string url = tctest::require::Env("TC_NATS_URL"), cluster = tctest::require::Env("TC_STAN_CLUSTER");
  TC_REQUIRE(!url.empty() && !cluster.empty(), "TC_NATS_URL and TC_STAN_CLUSTER not set");
  TC_REQUIRE(!tctest::pg::ServerURL().empty(), "TC_PG_URL not set");
  auto db = tctest::pg::Database::Empty();
  ASSERT_TRUE(db.ok()) << db.error().Message();
  tctest::faketvr::Server tvr;
  // A queue group of this run only, so no other process subscribed to the subject takes the message.
  std::string tag = core::NewUUID().substr(0, 8);
  auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                        {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                        {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                        {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                                                        {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", std::string(64, '7')},
                                                        {"TARVOCLOUD_DB_URL", (*db)->URL()},
                                                        {"TARVOCLOUD_QUEUE_URL", url},
                                                        {"TARVOCLOUD_STAN_CLUSTER_ID", cluster},
                                                        {"HOSTNAME", "online-" + tag},
                                                        {"BASE_PATH", "https://web.example"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  (*cfg)->App().AppName = "online-test-" + tag;
  (*cfg)->App().TVRServerAddr = tvr.Addr();
  std::string key = DSAKeyFile();
  ::setenv("TARVOCLOUD_DSA_KEY_FILE", key.c_str(), 1);
  util::LogMap logs;
  StartupError failed;
  auto built = InitServices(*cfg, logs, &failed);
  ::unsetenv("TARVOCLOUD_DSA_KEY_FILE");
  std::remove(key.c_str());
  ASSERT_TRUE(built) << failed.label << " " << failed.err.Message();
  built->tracker.request_stop();

  auto& pool = (*db)->Pool();
  for (const std::string& sql : std::vector<std::string>{
           "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
           "VALUES (1, 'a', 'a@x.test', 'ru', 'p', 's', now(), 'x', now())",
           "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
           "(7, 'd7', 'k7', 'vms/on-site', now(), 1, 0), (8, 'd8', 'k8', 'vms/on-site', now(), 1, 0)",
           "INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time, server_name, locale, "
           "mobile_app_server_id, sandbox, bundle_id) VALUES (1, 7, 'apple_push', 'ru-" +
               tag + "', now(), 'N1', 'ru', '42', 1, 'com.example.app'), (1, 8, 'apple_push', 'other-" + tag +
               "', now(), 'N1', 'ru', '42', 1, 'com.example.app')",
       }) {
    auto r = pool.Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  tvr.Connect(7, {});

  auto recorder = tctest::pushrecorder::Recorder::Start(url, cluster);
  ASSERT_TRUE(recorder.ok()) << recorder.error().Message();
  auto tunnel = util::queue::ConnectQueue(logging::Logger(), "tvrserver", "online-" + tag, url, cluster);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error().Message();
  model::DomainWentOnline e;
  e.DomainID = 7;
  e.VMSVersionInfo.Version = "3.1.0";
  e.Started = core::Time::Date(2024, 5, 1, 10, 20, 30);
  e.ServerName = "N1";
  ASSERT_FALSE((*tunnel)->PublishEventExt(ctx::Context::Background(), "cloud.domain.wentonline", e));

  auto pushes = (*recorder)->WaitFor(1, 30 * core::Second, [&](const auto& p) { return p.token.ends_with(tag); });
  ASSERT_EQ(pushes.size(), 1u) << "one push for the domain's phone";
  EXPECT_EQ(pushes[0].token, "ru-" + tag) << "the other domain's phone is not told";
  json::Value payload;
  ASSERT_FALSE(json::Unmarshal(pushes[0].payload, payload)) << pushes[0].payload;
  EXPECT_EQ(payload["aps"]["alert"]["subtitle"].AsString(), "N1: соединение установлено");

  // Before the push the installation got the security state, then the face and plate pokes.
  // Other tests publish face and plate syncs on the same queue server, which this program's
  // subscriptions take too (each poke connected installations): only the order of this event's
  // calls is this test's.
  std::vector<std::string> reached;
  for (const auto& c : tvr.Calls()) reached.push_back(c.path + " " + c.conn_key);
  const std::vector<std::string> want = {"/api/v1/cc/domain/security 7_0", "/api/v1/cc/faces/sync 7_0",
                                         "/api/v1/cc/lpr/sync 7_0"};
  auto at = reached.begin();
  for (const auto& w : want) {
    at = std::find(at, reached.end(), w);
    ASSERT_NE(at, reached.end()) << w << " in order, of " << ::testing::PrintToString(reached);
    ++at;
  }
  EXPECT_EQ(std::count(reached.begin(), reached.end(), want[0]), 1) << ::testing::PrintToString(reached);
  std::string version;
  ASSERT_FALSE(pool.QueryRow("SELECT vms_version::json->>'version' FROM domain WHERE id = 7").Scan(version));
  EXPECT_EQ(version, "3.1.0");
  (void)(*tunnel)->Disconnect();
}

}  // namespace
}  // namespace local_tarvocloud::service::init
