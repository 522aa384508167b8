// Administration, look-ups, user data and domain-add codes on the cloud's schema.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/io/io.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::user {
namespace {

const core::Time kStart = core::Time::Date(2026, 3, 1, 10, 0, 0);

std::string Text(const core::Error& err) {
  if (!err) return "ok";
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  if (const auto* h = core::errors::As<util::HTTPError>(err)) return std::to_string(h->Code) + " " + h->Key;
  return err.Message();
}

class UsersDomains : public model::testsupport::DomainServiceStub {
 public:
  std::vector<model::Domain> domains;
  core::Result<std::vector<model::Domain>> ListDomainsByUser(model::DBContext&, const model::User&) override {
    return domains;
  }
};

class MarkedDomains : public model::testsupport::SynchronizationServiceStub {
 public:
  std::vector<int64_t> marked;
  core::Error MarkDomainSecurityConfigurationChanged(model::DBContext&, const model::Domain& d) override {
    marked.push_back(d.ID);
    return nullptr;
  }
};

class FinishedSessions : public model::testsupport::SessionServiceStub {
 public:
  std::vector<int64_t> finished;
  core::Error FinishAllSessions(model::DBContext&, const model::User& u) override {
    finished.push_back(u.ID);
    return nullptr;
  }
};

class Users : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    auto cfg = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    s_.config = *cfg;
    s_.slots.DomainService = domains_;
    s_.slots.SynchronizationService = sync_;
    s_.slots.SessionService = sessions_;
    users_ = std::make_shared<Service>(s_, nullptr, nullptr, std::vector<std::string>{}, clock_);
    s_.slots.UserService = users_;
  }
  int64_t Add(const std::string& email, std::optional<std::string> phone = std::nullopt, int age_minutes = 0) {
    int64_t id = 0;
    EXPECT_FALSE(s_.db
                     ->QueryRow("INSERT INTO users (title, password, salt, email, tvn_password, locale, phone_number, "
                                "create_time) VALUES ('T', 'h', 's', $1, '', 'en', $2, now() - make_interval(mins => "
                                "$3)) RETURNING id",
                                email, phone, age_minutes)
                     .Scan(id));
    return id;
  }
  template <class F>
  core::Error Run(F&& f) {
    return s_.DoInNewContext([&](model::TVCContext& c) -> core::Error { return f(c); });
  }
  // For the operations that open their own scope.
  template <class F>
  core::Error Own(F&& f) {
    auto c = s_.CreateContext();
    return f(*c);
  }
  model::User U(int64_t id) {
    model::User u;
    u.ID = id;
    return u;
  }

  tctest::clock::FakeClock clock_{kStart};
  helper::testsupport::FakeServices s_;
  std::shared_ptr<UsersDomains> domains_ = std::make_shared<UsersDomains>();
  std::shared_ptr<MarkedDomains> sync_ = std::make_shared<MarkedDomains>();
  std::shared_ptr<FinishedSessions> sessions_ = std::make_shared<FinishedSessions>();
  std::shared_ptr<Service> users_;
};

TEST_F(Users, TheAdministratorsListPagesAndFilters) {
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO users (title, password, salt, email, tvn_password, locale, create_time) "
                         "SELECT 'T', 'h', 's', 'bulk' || g || '@example.com', '', 'en', now() - make_interval(days "
                         "=> 1, secs => g) FROM generate_series(1, 10010) g")
                  .ok());
  int64_t newest = Add("Newest.Mixed_Case@Example.com");
  int64_t gone = Add("gone-abc@example.com");
  ASSERT_TRUE(s_.db->Exec("UPDATE users SET history_time = now() WHERE id = $1", gone).ok());
  Add("a_b@example.com", std::nullopt, 1);
  Add("axb@example.com", std::nullopt, 2);
  Add("zz-left-mid-right@example.com", std::nullopt, 3);

  auto list = [&](model::UsersQuery q) {
    std::vector<model::User> out;
    EXPECT_FALSE(Own([&](model::TVCContext& c) -> core::Error {
      out = TC_TRY(users_->GetAllUsers(c, q));
      return nullptr;
    }));
    return out;
  };
  auto emails = [](const std::vector<model::User>& us) {
    std::vector<std::string> e;
    for (const auto& u : us) e.push_back(u.Email);
    return e;
  };
  auto first = list({});
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first[0].ID, newest);
  EXPECT_EQ(first[1].Email, "a_b@example.com");
  EXPECT_EQ(first[4].Email, "bulk1@example.com");
  EXPECT_EQ(list({std::nullopt, 50000, std::nullopt}).size(), 10000u);
  EXPECT_EQ(emails(list({std::nullopt, 2, 3})),
            (std::vector<std::string>{"zz-left-mid-right@example.com", "bulk1@example.com"}));
  EXPECT_EQ(emails(list({"MIXED_CASE", std::nullopt, std::nullopt})),
            std::vector<std::string>{"Newest.Mixed_Case@Example.com"});
  // The filter is a pattern: "_" stands for any one character, "%" for any run.
  EXPECT_EQ(emails(list({"A_B", std::nullopt, std::nullopt})),
            (std::vector<std::string>{"a_b@example.com", "axb@example.com"}));
  EXPECT_EQ(emails(list({"LEFT%RIGHT", std::nullopt, std::nullopt})),
            std::vector<std::string>{"zz-left-mid-right@example.com"});
  EXPECT_TRUE(list({"gone-abc", std::nullopt, std::nullopt}).empty());
}

TEST_F(Users, AdministratorsChangeOthersButNotTheirOwnFlag) {
  int64_t admin = Add("admin@example.com", "+100");
  int64_t other = Add("other@example.com");
  Add("holder@example.com", "+200");
  auto upd = [](int64_t id, std::optional<bool> admin, std::optional<int64_t> limit, const char* phone) {
    model::UserAdminUpdate p;
    p.UserID = id;
    p.Admin = admin;
    p.IndicesLimit = limit;
    if (phone) p.PhoneNumber = std::string(phone);
    return p;
  };
  struct Case {
    model::UserAdminUpdate p;
    std::string want;
  };
  const std::vector<Case> cases = {
      {upd(admin, true, std::nullopt, nullptr), "400 cant.update.admin.param.yourself"},
      {upd(admin, std::nullopt, 5, nullptr), "ok"},
      {upd(admin, std::nullopt, std::nullopt, "+100"), "400 error.phone.number.already.exist"},
      {upd(other, std::nullopt, std::nullopt, "+200"), "400 error.phone.number.already.exist"},
      {upd(other, std::nullopt, std::nullopt, " +200"), "400 error.phone.number.already.exist"},
      {upd(other, std::nullopt, std::nullopt, "+200\t"), "400 error.phone.number.already.exist"},
      {upd(999999, false, std::nullopt, nullptr), "400 user for update with id: 999999 not found"},
      {upd(other, true, 40, "+300"), "ok"},
  };
  for (const auto& tc : cases) {
    core::Error err = Own([&](model::TVCContext& c) { return users_->UpdateUserByAdmin(c, tc.p, U(admin)).error(); });
    EXPECT_EQ(Text(err), tc.want) << tc.p.UserID;
  }
  bool is_admin = false;
  std::string phone;
  int64_t limit = 0;
  ASSERT_FALSE(s_.db->QueryRow("SELECT is_admin, phone_number, indices_limit FROM users WHERE id = $1", other)
                   .Scan(is_admin, phone, limit));
  EXPECT_TRUE(is_admin);
  EXPECT_EQ(phone, "+300");
  EXPECT_EQ(limit, 40);
}

TEST_F(Users, DeletionByAnAdministrator) {
  int64_t admin = Add("admin@example.com");
  int64_t other = Add("other@example.com");
  domains_->domains.resize(3);
  for (int i = 0; i < 3; i++) domains_->domains[i].ID = 10 + i;
  auto del = [&](int64_t id) {
    return Text(Own([&](model::TVCContext& c) { return users_->DeleteUserByAdmin(c, id, U(admin)).error(); }));
  };
  EXPECT_EQ(del(admin), "400 cant.delete.yourself");
  EXPECT_EQ(del(other), "ok");
  EXPECT_EQ(sessions_->finished, std::vector<int64_t>{other});
  EXPECT_EQ(sync_->marked, (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(del(other), "400 user for delete with id: " + std::to_string(other) + " not found");
  auto found = [&](int64_t id) {
    bool there = false;
    EXPECT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
      there = TC_TRY(users_->GetUserByID(c, id)).has_value();
      return nullptr;
    }));
    return there;
  };
  EXPECT_FALSE(found(other));
  ASSERT_FALSE(Run([&](model::TVCContext& c) { return users_->UnMarkUserAsDeleted(c, other); }));
  EXPECT_TRUE(found(other));
}

TEST_F(Users, UserDataStaysWithinItsLimitUnderConcurrentWriters) {
  int64_t id = Add("data@example.com");
  const std::vector<uint8_t> fifth(200 * 1024, 7);  // five fit in 1 MiB, six do not
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++)
    writers.emplace_back([&, i] {
      core::Error err =
          Run([&](model::TVCContext& c) { return users_->PutUserData(c, U(id), "key" + std::to_string(i), fifth); });
      if (!err)
        ok++;
      else if (Text(err) == "400 user.data.limit.exceeded")
        refused++;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(refused.load(), 3);
  int64_t total = 0;
  ASSERT_FALSE(s_.db->QueryRow("SELECT sum(length(value))::bigint FROM user_data WHERE user_id = $1", id).Scan(total));
  EXPECT_EQ(total, 5 * 200 * 1024);

  // Concurrent first writes of one key leave one row; a value replaces its own key's size.
  ASSERT_FALSE(s_.db->Exec("DELETE FROM user_data WHERE user_id = $1", id).error());
  writers.clear();
  for (int i = 0; i < 6; i++)
    writers.emplace_back([&, i] {
      (void)Run([&](model::TVCContext& c) {
        return users_->PutUserData(c, U(id), "same", std::vector<uint8_t>(1 << 20, uint8_t(i)));
      });
    });
  for (auto& w : writers) w.join();
  int64_t rows = 0;
  ASSERT_FALSE(s_.db->QueryRow("SELECT count(*) FROM user_data WHERE user_id = $1", id).Scan(rows));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) {
              return users_->PutUserData(c, U(id), "other", std::vector<uint8_t>(1, 1));
            })),
            "400 user.data.limit.exceeded");
  std::optional<model::UserData> got;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    got = TC_TRY(users_->GetUserData(c, U(id), "same"));
    return nullptr;
  }));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Value.size(), 1u << 20);
  ASSERT_FALSE(Run([&](model::TVCContext& c) { return users_->DeleteUserData(c, U(id), "same"); }));
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    got = TC_TRY(users_->GetUserData(c, U(id), "same"));
    return nullptr;
  }));
  EXPECT_FALSE(got);
}

TEST_F(Users, DomainAddCodes) {
  int64_t id = Add("codes@example.com");
  auto code = [&]() {
    std::string t;
    EXPECT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
      t = TC_TRY(users_->GetOrGenerateDomainAddToken(c, U(id)));
      return nullptr;
    }));
    return t;
  };
  auto redeem = [&](const std::string& t, std::optional<model::DomainAddToken>* out = nullptr) {
    return Text(Run([&](model::TVCContext& c) -> core::Error {
      auto r = TC_TRY(users_->GetDomainAddTokenByTokenAndMarkAsUsed(c, t));
      if (out) *out = r;
      return nullptr;
    }));
  };
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) { return users_->GetDomainAddToken(c, U(id)).error(); })),
            "400 user.have.no.token");
  std::string first = code();
  EXPECT_EQ(first.size(), 10u);
  EXPECT_EQ(first.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  EXPECT_EQ(code(), first);
  std::optional<model::DomainAddToken> got;
  EXPECT_EQ(redeem(first, &got), "ok");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UserID, id);
  EXPECT_EQ(got->UseTime, kStart);
  EXPECT_EQ(redeem(first), "400 token.already.used");
  got.reset();
  EXPECT_EQ(redeem("no-such-code", &got), "ok");
  EXPECT_FALSE(got);
  std::string second = code();
  EXPECT_NE(second, first);

  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; i++)
    ts.emplace_back([&] {
      std::string r = redeem(second);
      if (r == "ok")
        won++;
      else if (r == "400 token.already.used")
        lost++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 5);
}

class FakeUploader : public model::testsupport::UploaderStub {
 public:
  model::UploadFileParams seen;
  std::string body;
  int64_t quota_user = 0;
  bool answer_no_file = false;
  core::Result<model::StorageQuota> GetQuotaForUser(model::TVCContext&, int64_t user_id) override {
    quota_user = user_id;
    return model::StorageQuota{};
  }
  core::Result<model::FileID> UploadFile(const model::UploadFileParams& p) override {
    seen = p;
    body = *io::ReadAll(*p.Body);
    if (answer_no_file) return model::FileID{};
    return model::FileID{77, "avatars/k1"};
  }
  core::Result<model::FileLinks> CreateLinks(const model::FileID& f) override {
    return model::FileLinks{"https://files.example/" + f.Key, ""};
  }
};

TEST_F(Users, AnAvatarGoesToTheUploadServiceAndItsKeyToTheUser) {
  int64_t id = Add("avatar@example.com");
  auto up = std::make_shared<FakeUploader>();
  s_.slots.UploaderService = up;
  auto c = s_.CreateContext();
  auto link = users_->UploadAvatar(*c, "JPEG BYTES", U(id));
  ASSERT_TRUE(link.ok()) << Text(link.error());
  EXPECT_EQ(*link, "https://files.example/avatars/k1");
  EXPECT_EQ(up->quota_user, id);
  EXPECT_EQ(up->body, "JPEG BYTES");
  EXPECT_EQ(up->seen.FileType, "face");
  EXPECT_EQ(up->seen.MimeType, "image/jpeg");
  EXPECT_EQ(up->seen.Size, 10);
  EXPECT_EQ(up->seen.Convert, "image/jpeg");
  EXPECT_EQ(up->seen.ScaleTo, 512);
  EXPECT_EQ(up->seen.Name.size(), 36u);
  std::string key;
  ASSERT_FALSE(s_.db->QueryRow("SELECT avatar_key FROM users WHERE id = $1", id).Scan(key));
  EXPECT_EQ(key, "avatars/k1");
  up->answer_no_file = true;
  auto c2 = s_.CreateContext();
  EXPECT_EQ(Text(users_->UploadAvatar(*c2, "x", U(id)).error()), "avatar not uploaded");
}

TEST_F(Users, ADomainsUsersWithTheirRoleAndSubscription) {
  int64_t owner = Add("owner@example.com");
  int64_t a = Add("a@example.com"), b = Add("b@example.com"), ended = Add("ended@example.com");
  int64_t domain = 0, role = 0;
  ASSERT_FALSE(s_.db
                   ->QueryRow("INSERT INTO domain (name, secret, type, create_time, create_user_id, mm_size) VALUES "
                              "('d', 'k', 'vms/on-site', now(), $1, 0) RETURNING id",
                              owner)
                   .Scan(domain));
  ASSERT_FALSE(s_.db
                   ->QueryRow("INSERT INTO role (create_time, create_user_id, name, domain_id, tvn_change_time) "
                              "VALUES (now(), $2, 'viewer', $1, now()) RETURNING id",
                              domain, owner)
                   .Scan(role));
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO user_role (user_id, role_id, from_time, to_time) VALUES ($1, $4, now(), NULL), "
                         "($2, $4, now(), NULL), ($3, $4, now() - interval '1 day', now())",
                         a, b, ended, role)
                  .ok());
  ASSERT_TRUE(
      s_.db->Exec("INSERT INTO domain_subscriptions (user_id, domain_id, type) VALUES ($1, $2, 'sms')", b, domain)
          .ok());
  model::Domain d;
  d.ID = domain;
  util::ListPageParamsImpl page;
  page.LimitInternal = 10;
  model::UsersWithRelationshipsPage got;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    got = TC_TRY(users_->ListByDomain(c, d, page, {"roles"}));
    return nullptr;
  }));
  ASSERT_EQ(got.Users.size(), 2u);
  EXPECT_EQ(got.Count, 2);
  EXPECT_EQ(got.Total, 2);
  EXPECT_EQ(got.Users[0].User.ID, a);
  ASSERT_TRUE(got.Users[0].Role);
  EXPECT_EQ(got.Users[0].Role->Name, "viewer");
  EXPECT_EQ(got.Users[1].User.ID, b);
  ASSERT_TRUE(got.Users[1].DomainSubscription);
  EXPECT_EQ(got.Users[1].DomainSubscription->Type, "sms");
  // Past the last user the page is empty and still knows how many there are.
  page.OffsetInternal = 5;
  ASSERT_FALSE(Run([&](model::TVCContext& c) -> core::Error {
    got = TC_TRY(users_->ListByDomain(c, d, page, {"roles"}));
    return nullptr;
  }));
  EXPECT_TRUE(got.Users.empty());
  EXPECT_EQ(got.Count, 0);
  EXPECT_EQ(got.Total, 2);
  EXPECT_EQ(Text(Run([&](model::TVCContext& c) { return users_->ListByDomain(c, d, page, {"domains"}).error(); })),
            "argument error: relation load domains for users isn't implemeted yet");
}

}  // namespace
}  // namespace local_tarvocloud::service::user
