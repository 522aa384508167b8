#include "local-tarvocloud/service/init/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/crypto/dh.h"
#include "platform/crypto/hash.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::init {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string TempFile(const std::string& text) {
  char path[] = "/tmp/tc-key-XXXXXX";
  int fd = ::mkstemp(path);
  ::close(fd);
  std::ofstream(path) << text;
  return path;
}

std::string DSAKeyFile() {
  std::string path = TempFile("");
  std::string cmd =
      "/usr/bin/openssl dsaparam -genkey -noout 1024 2>/dev/null | /usr/bin/openssl pkey -traditional -out " + path +
      " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

TEST(KeyMaterial, DhAssetAndDsaFile) {
  auto dh = ReadDhParams();
  ASSERT_TRUE(dh.ok()) << dh.error().Message();
  EXPECT_EQ(dh->G, "5");
  EXPECT_GE(dh->P.size(), 150u) << "a 512-bit prime";

  std::string key = DSAKeyFile();
  auto dsa = ReadDsaParams(key);
  ASSERT_TRUE(dsa.ok()) << dsa.error().Message();
  EXPECT_EQ(dsa->Alg, "0");
  EXPECT_FALSE(dsa->Priv.empty());
  std::remove(key.c_str());

  auto missing = ReadDsaParams("/nonexistent/dsa.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), StartsWith("Unable to read /nonexistent/dsa.pem, err: "));
  std::string bad = TempFile("-----BEGIN DSA PRIVATE KEY-----\n" + crypto::Base64Encode("\x04\x01x") +
                             "\n-----END DSA PRIVATE KEY-----\n");
  auto broken = ReadDsaParams(bad);
  ASSERT_FALSE(broken.ok());
  EXPECT_THAT(broken.error().Message(), StartsWith("Unable to unmarshal asn.1, err: "));
  std::string two = TempFile("-----BEGIN DSA PRIVATE KEY-----\n" +
                             crypto::Base64Encode(std::string("\x30\x06\x02\x01\x00\x02\x01\x05", 8)) +
                             "\n-----END DSA PRIVATE KEY-----\n");
  EXPECT_THAT(ReadDsaParams(two).error().Message(), StartsWith("Unable to unmarshal asn.1, err: "));
  std::remove(bad.c_str());
  std::remove(two.c_str());
}

// Users in memory, with the calls made.
class Users : public model::testsupport::UserServiceStub {
 public:
  std::map<std::string, model::User> users;
  std::vector<std::string> calls;
  bool fail_create = false;
  core::Result<std::optional<model::User>> GetUserByEmail(model::DBContext& c, const std::string& e) override {
    (void)c.GetTx();
    calls.push_back("get " + e);
    auto it = users.find(e);
    if (it == users.end()) return std::optional<model::User>();
    return std::optional<model::User>(it->second);
  }
  core::Result<model::User> CreateAdminUserByEmail(model::DBContext&, const std::string& e, const std::string& name,
                                                   const std::string& pw, const std::string& locale) override {
    calls.push_back("create " + e + " " + name + " " + pw + " '" + locale + "'");
    if (fail_create) return core::errors::New("boom");
    model::User u;
    u.Email = e;
    u.IsAdmin = true;
    users[e] = u;
    return u;
  }
  core::Error UpdateAdminStatus(model::DBContext&, const model::User& u) override {
    calls.push_back("admin " + u.Email + " " + (u.IsAdmin ? "true" : "false"));
    users[u.Email].IsAdmin = u.IsAdmin;
    return nullptr;
  }
};

class StartupUsers : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = DB().NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    s_.slots.UserService = users_;
  }
  helper::testsupport::FakeServices s_;
  std::shared_ptr<Users> users_ = std::make_shared<Users>();
};

TEST_F(StartupUsers, CreatesPromotesAndLeavesAdministrators) {
  model::User plain;
  plain.Email = "Admin2";
  users_->users["Admin2"] = plain;
  std::vector<StartupAccount> accounts{{"Admin1", "p1"}, {"Admin2", "p2"}};
  ASSERT_FALSE(CreateStartupUsers(s_, accounts));
  EXPECT_EQ(users_->calls,
            (std::vector<std::string>{"get Admin1", "create Admin1 Admin1 p1 ''", "get Admin2", "admin Admin2 true"}));
  users_->calls.clear();
  ASSERT_FALSE(CreateStartupUsers(s_, accounts));
  EXPECT_EQ(users_->calls, (std::vector<std::string>{"get Admin1", "get Admin2"})) << "a restart adds nothing";

  users_->users.clear();
  users_->fail_create = true;
  core::Error err = CreateStartupUsers(s_, accounts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "boom");
}

TEST(InitServices, BuildsTheContainerAndNamesFailedSteps) {
  TC_REQUIRE(!tctest::pg::ServerURL().empty(), "TC_PG_URL not set");
  if (tctest::require::Env("TC_NATS_URL").empty()) GTEST_FAIL() << "TC_NATS_URL must name the stand-in";
  auto db = tctest::pg::Database::Empty();
  ASSERT_TRUE(db.ok());
  auto cfg = util::config::ReadConfig(
      ::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                        {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                        {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                        {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                        {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", std::string(64, '7')},
                        {"TARVOCLOUD_DB_URL", (*db)->URL()},
                        {"TARVOCLOUD_QUEUE_URL", tctest::require::Env("TC_NATS_URL")},
                        {"TARVOCLOUD_STAN_CLUSTER_ID", tctest::require::Env("TC_STAN_CLUSTER")},
                        {"HOSTNAME", "init-" + core::NewUUID().substr(0, 8)},
                        {"BASE_PATH", "https://web.example"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  (*cfg)->App().AppName = "local-cloud-test";
  util::LogMap logs;

  ::setenv("TARVOCLOUD_DSA_KEY_FILE", "/nonexistent/dsa.pem", 1);
  StartupError failed;
  EXPECT_FALSE(InitServices(*cfg, logs, &failed));
  EXPECT_EQ(failed.label, "Unable to read dsaParams");
  EXPECT_THAT(failed.err.Message(), StartsWith("Unable to read /nonexistent/dsa.pem, err: "));

  std::string key = DSAKeyFile();
  ::setenv("TARVOCLOUD_DSA_KEY_FILE", key.c_str(), 1);
  auto built = InitServices(*cfg, logs, &failed);
  ASSERT_TRUE(built) << failed.label << " " << failed.err.Message();
  auto& s = *built->services;
  EXPECT_EQ(s.RedisPool(), nullptr) << "no Redis address, no pool";
  // Every slot is filled but the roles', which their own initialiser adds.
  std::vector<std::string> empty;
#define TC_SERVICE(accessor, interface) \
  if (!s.accessor()) empty.push_back(#accessor);
#include "local-tarvocloud/model/services.def"
  EXPECT_THAT(empty, ::testing::IsSubsetOf({"RoleService"}));
  auto uid = s.ConfigSyncService()->GetCameraUIDByDeviceID(*s.CreateContext(), "d1");
  ASSERT_FALSE(uid.ok());
  EXPECT_EQ(uid.error(), ErrConfigSyncUnavailable);
  EXPECT_THAT(built->metrics->Registry()->Expose(), HasSubstr("domains_total{status=\"active\"} 0"));
  int64_t service_domains = -1;
  ASSERT_FALSE((*db)->Pool().QueryRow("SELECT count(*) FROM domain WHERE is_service").Scan(service_domains));
  EXPECT_EQ(service_domains, 0) << "no service domain while its switch is off";
  EXPECT_EQ(s.URLMap().BasePath, "https://web.example");
  EXPECT_EQ(s.DhParams().G, "5");
  EXPECT_EQ(built->dsa.Alg, "0");
  int64_t migrations = 0;
  ASSERT_FALSE((*db)->Pool().QueryRow("SELECT count(*) FROM gorp_migrations").Scan(migrations));
  EXPECT_GT(migrations, 100);

  (*cfg)->App().ServiceDomainEnable = true;
  (*cfg)->App().HostName = "init-" + core::NewUUID().substr(0, 8);
  auto with_service_domain = InitServices(*cfg, logs, &failed);
  if (!with_service_domain) {
    EXPECT_EQ(failed.label, "") << "the service domain's step has no label";
  } else {
    int64_t made = 0;
    ASSERT_FALSE((*db)->Pool().QueryRow("SELECT count(*) FROM domain WHERE is_service").Scan(made));
    EXPECT_EQ(made, 1);
  }
  (*cfg)->App().ServiceDomainEnable = false;

  (*cfg)->App().SecuritySyncSubsCount = 0;
  (*cfg)->App().HostName = "init-" + core::NewUUID().substr(0, 8);
  EXPECT_FALSE(InitServices(*cfg, logs, &failed));
  EXPECT_EQ(failed.label, "OnDomainWentOnline handler");
  EXPECT_EQ(failed.err.Message(), "parallelCount must be >= 1");
  std::remove(key.c_str());
  ::unsetenv("TARVOCLOUD_DSA_KEY_FILE");
}

TEST(Container, EncodedPublicValuesAreFreshGroupElements) {
  container::ServicesContainer s;
  s.dh = *ReadDhParams();
  auto a = s.CreateEncodedPublicA();
  auto b = s.CreateEncodedPublicA();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  auto group = crypto::DHGroup::FromDecimal(s.dh.P, s.dh.G);
  ASSERT_TRUE(group.ok());
  auto mine = group->GenerateKey();
  ASSERT_TRUE(mine.ok());
  for (const auto& text : {*a, *b}) {
    auto bytes = crypto::Base64URLDecode(text);
    ASSERT_TRUE(bytes.ok()) << text;
    EXPECT_NE(bytes->front(), '\0') << "no leading zero byte";
    EXPECT_TRUE(mine->Agree(*bytes).ok()) << "a value inside the group, below p";
  }
}

}  // namespace
}  // namespace local_tarvocloud::service::init
