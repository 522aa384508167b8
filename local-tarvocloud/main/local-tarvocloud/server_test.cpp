#include "local-tarvocloud/main/local-tarvocloud/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/tarvorp/server/server.h"
#include "platform/crypto/hash.h"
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

TEST(Password, SaltedSHA512HexOfSaltThenPassword) {
  // sha512("abc")
  EXPECT_EQ(lt::hashPasswordWithSalt("c", "ab"),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423"
            "643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(lt::hashPassword("abc"), lt::hashPasswordWithSalt("abc", ""));
}

struct UserRow {
  int64_t id = 0;
  std::string email, title, password, salt, tvn_password, locale;
  bool is_admin = false, user_specified_password = true;
  std::optional<std::vector<std::string>> old_passwords;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &UserRow::id, 0, "id"), dyn::F("", &UserRow::email, 0, "email"),
                           dyn::F("", &UserRow::title, 0, "title"), dyn::F("", &UserRow::password, 0, "password"),
                           dyn::F("", &UserRow::salt, 0, "salt"), dyn::F("", &UserRow::tvn_password, 0, "tvn_password"),
                           dyn::F("", &UserRow::locale, 0, "locale"), dyn::F("", &UserRow::is_admin, 0, "is_admin"),
                           dyn::F("", &UserRow::user_specified_password, 0, "user_specified_password"),
                           dyn::F("", &UserRow::old_passwords, 0, "old_passwords"));
  }
};

class CreateUsers : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto pool = db_->NewPool();
    ASSERT_TRUE(pool.ok());
    b_.pool = *pool;
    b_.accounts = lt::NewTableAdminAccounts();
    b_.startup_accounts = {{"Admin1", "first secret"}, {"Admin2", "second secret"}};
  }
  std::vector<UserRow> Users() {
    auto rows = ::db::Select<UserRow>(*b_.pool,
                                      "SELECT id, email, title, password, salt, tvn_password, locale, is_admin, "
                                      "user_specified_password, old_passwords FROM users ORDER BY id");
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? *rows : std::vector<UserRow>{};
  }
  lt::backend b_;
};

TEST_F(CreateUsers, BothCreatedAsAdministratorsWithSaltedHashes) {
  ASSERT_FALSE(b_.createUsers());
  auto users = Users();
  ASSERT_EQ(users.size(), 2u);
  const char* secrets[] = {"first secret", "second secret"};
  for (int i = 0; i < 2; i++) {
    const auto& u = users[i];
    EXPECT_EQ(u.email, i == 0 ? "admin1" : "admin2");  // the login, lower-cased
    EXPECT_EQ(u.title, i == 0 ? "Admin1" : "Admin2");
    EXPECT_TRUE(u.is_admin);
    EXPECT_FALSE(u.user_specified_password);
    EXPECT_EQ(u.locale, "en");
    EXPECT_EQ(u.salt.size(), 32u);
    EXPECT_EQ(u.password, lt::hashPasswordWithSalt(secrets[i], u.salt));
    EXPECT_EQ(u.tvn_password, "");  // no clear copy
    ASSERT_TRUE(u.old_passwords.has_value());
    ASSERT_EQ(u.old_passwords->size(), 8u);
    EXPECT_EQ((*u.old_passwords)[0], lt::hashPassword(secrets[i]));
  }
  EXPECT_NE(users[0].salt, users[1].salt);
}

TEST_F(CreateUsers, ExistingAdministratorsKeepTheirPasswords) {
  ASSERT_FALSE(b_.createUsers());
  auto before = Users();
  b_.startup_accounts = {{"Admin1", "changed"}, {"Admin2", "changed"}};
  ASSERT_FALSE(b_.createUsers());
  auto after = Users();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].password, before[0].password);
  EXPECT_EQ(after[1].password, before[1].password);
}

TEST_F(CreateUsers, NonAdministratorIsPromotedInTheSameTransaction) {
  auto r = b_.pool->Exec(
      "INSERT INTO users (title, password, email, salt, tvn_password, locale, is_admin) "
      "VALUES ('x', 'h', 'ADMIN1', 's', '', 'en', false)");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_FALSE(b_.createUsers());
  auto users = Users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users[0].is_admin);
  EXPECT_EQ(users[0].password, "h");  // promoted, not re-created
  EXPECT_EQ(users[1].email, "admin2");
}

// A failure on the second account rolls the first back too.
class FailingSecond : public lt::AdminAccounts {
 public:
  explicit FailingSecond(std::shared_ptr<lt::AdminAccounts> inner) : inner_(std::move(inner)) {}
  core::Result<std::optional<lt::AdminAccount>> GetUserByEmail(::db::Queryer& q, const std::string& e) override {
    return inner_->GetUserByEmail(q, e);
  }
  core::Error CreateAdminUserByEmail(::db::Queryer& q, const std::string& e, const std::string& t, const std::string& p,
                                     const std::string& l) override {
    if (e == "Admin2") return core::errors::New("insert refused");
    return inner_->CreateAdminUserByEmail(q, e, t, p, l);
  }
  core::Error UpdateAdminStatus(::db::Queryer& q, int64_t id, bool a) override {
    return inner_->UpdateAdminStatus(q, id, a);
  }

 private:
  std::shared_ptr<lt::AdminAccounts> inner_;
};

TEST_F(CreateUsers, AnyErrorRollsBothBack) {
  b_.accounts = std::make_shared<FailingSecond>(b_.accounts);
  core::Error err = b_.createUsers();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "insert refused");
  EXPECT_TRUE(Users().empty());
}

}  // namespace
