#include "local-tarvocloud/main/local-tarvocloud/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/role/role.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "testing/pg/pg.h"

namespace lt = local_tarvocloud::main::local_tarvocloud;
namespace cloudcfg = local_tarvocloud::util::config;

namespace {

// An environment held in a map.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  lt::Environment env() {
    return {[this](const std::string& k) -> std::optional<std::string> {
              auto it = vars.find(k);
              if (it == vars.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& k, const std::string& v) -> core::Error {
              vars[k] = v;
              return nullptr;
            }};
  }
};

std::shared_ptr<cloudcfg::Config> Cfg(const std::string& log_dir) {
  std::map<std::string, std::string> m = {{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "b"},
                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "c"},
                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "d"},
                                          {"TARVOCLOUD_LOG_DIR", log_dir}};
  auto c = cloudcfg::ReadConfig([m](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

TEST(LogDirs, ResolvedAgainstTheAllUsersProfile) {
  struct Case {
    std::string log_dir, uploader;  // "-": unset
    std::string want_log, want_uploader;
  };
  const Case cases[] = {
      {"", "-", "/srv/all", "/srv/all"},
      {"logs", "up", "/srv/all/logs", "/srv/all/up"},
      {"/var/log/cloud", "/var/log/up", "/var/log/cloud", "/var/log/up"},
      {"a/../b/", "./x//y", "/srv/all/b", "/srv/all/x/y"},
  };
  for (const auto& c : cases) {
    FakeEnv e;
    e.vars = {{"ALLUSERSPROFILE", "/srv/all"}, {"HOME", "/root"}};
    if (c.uploader != "-") e.vars["UPLOADER_LOG_DIR"] = c.uploader;
    auto cfg = Cfg(c.log_dir);
    EXPECT_FALSE(lt::setActualLogDirs(*cfg, e.env()).has_value());
    EXPECT_EQ(cfg->Logs().LogDir, c.want_log) << c.log_dir;
    EXPECT_EQ(e.vars["UPLOADER_LOG_DIR"], c.want_uploader) << c.uploader;
  }
}

TEST(LogDirs, TheTunnelServersDirectoryAndLogger) {
  char tmpl[] = "/tmp/tvr-logdirs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  struct Case {
    std::string dir, want;
  } cases[] = {{"", base}, {"tvr", base + "/tvr"}, {base + "/abs", base + "/abs"}};
  for (const auto& c : cases) {
    FakeEnv e;
    e.vars = {{"ALLUSERSPROFILE", base}, {"HOME", "/root"}};
    auto cfg = Cfg("logs");
    local_tarvocloud::tarvorp::server::Config tvr;
    tvr.LogDir = c.dir;
    tvr.LogLevel = "debug";
    EXPECT_FALSE(lt::setActualLogDirs(*cfg, e.env(), &tvr).has_value());
    EXPECT_EQ(tvr.LogDir, c.want) << c.dir;
    // Rebuilt for the changed directory; one left as it was keeps its logger.
    bool rebuilt = c.dir.empty() || c.dir[0] != '/';
    EXPECT_EQ(tvr.Log.GetLevel() == logging::Level::kDebug, rebuilt) << c.dir;
  }
  std::filesystem::remove_all(base);
}

TEST(LogDirs, WithoutAllUsersProfileTheUserConfigurationFolder) {
  FakeEnv e;
  e.vars = {{"HOME", "/home/op"}};
  auto cfg = Cfg("logs");
  EXPECT_FALSE(lt::setActualLogDirs(*cfg, e.env()).has_value());
  EXPECT_EQ(cfg->Logs().LogDir, "/home/op/.config/logs");
  e.vars = {{"AppData", "/data/app"}, {"HOME", "/home/op"}};
  cfg = Cfg("logs");
  EXPECT_FALSE(lt::setActualLogDirs(*cfg, e.env()).has_value());
  EXPECT_EQ(cfg->Logs().LogDir, "/data/app/logs");
}

TEST(LogDirs, NoUserConfigurationFolderStopsTheStart) {
  FakeEnv e;
  e.vars = {{"ALLUSERSPROFILE", "/srv/all"}};
  auto cfg = Cfg("logs");
  auto err = lt::setActualLogDirs(*cfg, e.env());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "failed to fetch dir path for logs");
}

TEST(StartupAccounts, EmptyPasswordNamesItsSetting) {
  auto ok = lt::StartupAccounts({"p1", "p2"});
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].login, "Admin1");
  EXPECT_EQ((*ok)[1].login, "Admin2");
  auto e1 = lt::StartupAccounts({"", "p2"});
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.error().Message(), "TARVOCLOUD_ADMIN1_PASSWORD can`t be empty");
  auto e2 = lt::StartupAccounts({"p1", ""});
  ASSERT_FALSE(e2.ok());
  EXPECT_EQ(e2.error().Message(), "TARVOCLOUD_ADMIN2_PASSWORD can`t be empty");
}

struct UserRow {
  int64_t id = 0;
  std::string email, title, password, salt;
  bool is_admin = false;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &UserRow::id, 0, "id"), dyn::F("", &UserRow::email, 0, "email"),
                           dyn::F("", &UserRow::title, 0, "title"), dyn::F("", &UserRow::password, 0, "password"),
                           dyn::F("", &UserRow::salt, 0, "salt"), dyn::F("", &UserRow::is_admin, 0, "is_admin"));
  }
};

// The user service as the container builds it, over the test's database.
class CreateUsers : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto pool = db_->NewPool();
    ASSERT_TRUE(pool.ok());
    s_->db = *pool;
    auto cfg = cloudcfg::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                      {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                      {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                      {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_->config = *cfg;
    real_ = std::make_shared<local_tarvocloud::service::user::Service>(*s_, nullptr, nullptr);
    s_->slots.UserService = real_;
    s_->slots.RoleService = std::make_shared<local_tarvocloud::service::role::Service>();
    b_.pool = s_->db;
    b_.services = s_;
    b_.startup_accounts = {{"Admin1", "first secret"}, {"Admin2", "second secret"}};
  }
  std::vector<UserRow> Users() {
    auto rows =
        ::db::Select<UserRow>(*b_.pool, "SELECT id, email, title, password, salt, is_admin FROM users ORDER BY id");
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? *rows : std::vector<UserRow>{};
  }
  static bool Opens(const UserRow& u, const std::string& password) {
    return u.password == local_tarvocloud::service::user::HashPasswordWithSalt(password, u.salt);
  }
  std::shared_ptr<local_tarvocloud::service::helper::testsupport::FakeServices> s_ =
      std::make_shared<local_tarvocloud::service::helper::testsupport::FakeServices>();
  std::shared_ptr<local_tarvocloud::service::user::Service> real_;
  lt::backend b_;
};

TEST_F(CreateUsers, BothCreatedAsAdministratorsThroughTheUserService) {
  {
    core::Error e = b_.createUsers();
    ASSERT_FALSE(e) << e.Message();
  }
  auto users = Users();
  ASSERT_EQ(users.size(), 2u);
  const char* secrets[] = {"first secret", "second secret"};
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(users[i].email, i == 0 ? "admin1" : "admin2");  // the login, lower-cased
    EXPECT_EQ(users[i].title, i == 0 ? "Admin1" : "Admin2");
    EXPECT_TRUE(users[i].is_admin);
    EXPECT_TRUE(Opens(users[i], secrets[i])) << i;
  }
  EXPECT_NE(users[0].salt, users[1].salt);
}

TEST_F(CreateUsers, ARestartAddsNothingAndKeepsThePasswords) {
  {
    core::Error e = b_.createUsers();
    ASSERT_FALSE(e) << e.Message();
  }
  auto before = Users();
  b_.startup_accounts = {{"Admin1", "changed"}, {"Admin2", "changed"}};
  {
    core::Error e = b_.createUsers();
    ASSERT_FALSE(e) << e.Message();
  }
  auto after = Users();
  ASSERT_EQ(after.size(), 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(after[i].password, before[i].password);
    EXPECT_FALSE(Opens(after[i], "changed"));
  }
}

TEST_F(CreateUsers, NonAdministratorIsPromotedNotRecreated) {
  auto r = b_.pool->Exec(
      "INSERT INTO users (title, password, email, salt, tvn_password, locale, is_admin) "
      "VALUES ('x', 'h', 'admin1', 's', '', 'en', false)");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  {
    core::Error e = b_.createUsers();
    ASSERT_FALSE(e) << e.Message();
  }
  auto users = Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[0].is_admin);
  EXPECT_EQ(users[0].password, "h");
  EXPECT_EQ(users[0].title, "x");
  EXPECT_EQ(users[1].email, "admin2");
  EXPECT_TRUE(users[1].is_admin);
}

// The real service, refusing to create the second account.
class FailingSecond : public local_tarvocloud::model::testsupport::UserServiceStub {
 public:
  explicit FailingSecond(std::shared_ptr<local_tarvocloud::model::UserService> inner) : inner_(std::move(inner)) {}
  core::Result<std::optional<local_tarvocloud::model::User>> GetUserByEmail(local_tarvocloud::model::DBContext& c,
                                                                            const std::string& e) override {
    return inner_->GetUserByEmail(c, e);
  }
  core::Result<local_tarvocloud::model::User> CreateAdminUserByEmail(local_tarvocloud::model::DBContext& c,
                                                                     const std::string& e, const std::string& n,
                                                                     const std::string& p,
                                                                     const std::string& l) override {
    if (e == "Admin2") return core::errors::New("insert refused");
    return inner_->CreateAdminUserByEmail(c, e, n, p, l);
  }
  core::Error UpdateAdminStatus(local_tarvocloud::model::DBContext& c,
                                const local_tarvocloud::model::User& u) override {
    return inner_->UpdateAdminStatus(c, u);
  }

 private:
  std::shared_ptr<local_tarvocloud::model::UserService> inner_;
};

TEST_F(CreateUsers, AnyErrorRollsBothBack) {
  s_->slots.UserService = std::make_shared<FailingSecond>(real_);
  core::Error err = b_.createUsers();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "insert refused");
  EXPECT_TRUE(Users().empty());
}

}  // namespace
