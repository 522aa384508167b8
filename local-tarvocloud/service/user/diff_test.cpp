// The security changeset of a domain against hand-written histories.
#include <gtest/gtest.h>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/confirm/seal.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/json/json.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::user {
namespace {

// The fixture seals user 4's password with this key and hands the same sealer to the service,
// which is how the expected text can hold that password in plain form.
const std::string kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Fills domain 1 with rows dated on both sides of S, which is 2023-01-10 in the tests, and domain
// 2 with a role and a user that must stay out of the result.
class Changeset : public tctest::pg::DatabaseTest {
 protected:
  // The pool goes into s_ first because Exec runs its statements through s_.db. The same sealer_
  // is given to the service and used below for user 4.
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
    auto sealer = confirm::PasswordSealer::New(kKey);
    ASSERT_TRUE(sealer.ok());
    sealer_ = std::make_shared<const confirm::PasswordSealer>(std::move(*sealer));
    users_ = std::make_shared<Service>(s_, nullptr, nullptr, std::vector<std::string>{}, clock_, sealer_);
    // The owner has no row in user_role and appears in none of the expected lists.
    Exec(
        "INSERT INTO users (id, title, password, salt, email, tvn_password, locale) VALUES (900, 'o', 'h', 's', "
        "'owner@example.com', '', 'en')");
    Exec(
        "INSERT INTO domain (id, create_user_id, create_time, name, mm_size, type, secret) VALUES (1, 900, now(), "
        "'d', 0, 'vms/on-site', 'x'), (2, 900, now(), 'other', 0, 'vms/on-site', 'y')");
    // Against S, role A is older and left out, B is newer and listed as active. C was last changed
    // before S but deleted on 14 January, so its delete_time alone brings it in as inactive. X is
    // as new as B but belongs to domain 2.
    Exec(
        "INSERT INTO role (id, name, domain_id, create_time, tvn_change_time, delete_time) VALUES "
        "(11, 'A', 1, '2023-01-01Z', '2023-01-01Z', NULL), (12, 'B', 1, '2023-01-11Z', '2023-01-11Z', NULL), "
        "(13, 'C', 1, '2023-01-01Z', '2023-01-01Z', '2023-01-14Z'), (21, 'X', 2, '2023-01-11Z', '2023-01-11Z', NULL)");
    // Just user 4 gets a sealed password; the others keep plain text such as 'p2' or an empty one.
    // The expected lists show both kinds in readable form, so the fixture covers both ways a
    // password can be stored.
    std::string sealed = *sealer_->Seal("changed pw");
    // 1 moved A to B after S; 2 lost A after S; 3 gained B after S; 4 changed password
    // after S; 5 deleted after S; 6 deleted before S; 7 only in the other domain.
    Exec(
        "INSERT INTO users (id, title, password, salt, email, tvn_password, locale, tvn_change_time, history_time) "
        "VALUES (1, 't', 'h', 's', 'one@example.com', 'p1', 'en', '2023-01-01Z', NULL), "
        "(2, 't', 'h', 's', 'two@example.com', 'p2', 'en', '2023-01-01Z', NULL), "
        "(3, 't', 'h', 's', 'three@example.com', '', 'en', '2023-01-01Z', NULL), "
        "(4, 't', 'h', 's', 'four@example.com', '" +
        sealed +
        "', 'en', '2023-01-11Z', NULL), "
        "(5, 't', 'h', 's', 'five@example.com', 'p5', 'en', '2023-01-11Z', '2023-01-13Z'), "
        "(6, 't', 'h', 's', 'six@example.com', 'p6', 'en', '2023-01-01Z', '2023-01-05Z'), "
        "(7, 't', 'h', 's', 'seven@example.com', 'p7', 'en', '2023-01-11Z', NULL)");
    // A NULL to_time marks a role still held. User 1's role A ends at the very instant B begins,
    // so the move must come out as one entry with role 12. Users 5 and 6 keep open rows although
    // they are deleted, and the expected entries still give them a null role.
    Exec(
        "INSERT INTO user_role (user_id, role_id, from_time, to_time) VALUES "
        "(1, 11, '2023-01-01Z', '2023-01-15Z'), (1, 12, '2023-01-15Z', NULL), "
        "(2, 11, '2023-01-01Z', '2023-01-12Z'), (3, 12, '2023-01-12Z', NULL), (4, 11, '2023-01-01Z', NULL), "
        "(5, 11, '2023-01-01Z', NULL), (6, 11, '2023-01-01Z', NULL), (7, 21, '2023-01-01Z', NULL)");
  }
  // A failed ASSERT leaves this helper but not its caller, so later statements still run; the SQL
  // is printed to tell which one failed first.
  void Exec(const std::string& sql) {
    core::Error err = s_.db->Exec(sql).error();
    ASSERT_FALSE(err) << err.Message() << "\n" << sql;
  }
  // Returns the changeset of domain 1 as JSON. A failure comes back as text starting with "error:
  // ", so a plain string comparison in a test also reports it.
  std::string Diff(core::Time since) {
    std::string out;
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      model::Domain d;
      d.ID = 1;
      out = json::Marshal(TC_TRY(users_->GenerateDiff(c, d, since)));
      return nullptr;
    });
    return err ? "error: " + err.Message() : out;
  }

  // The half second is there to show in the result: 03:04:05.5 is written as "20240102T030405.5".
  tctest::clock::FakeClock clock_{core::Time::Date(2024, 1, 2, 3, 4, 5, 500000000)};
  helper::testsupport::FakeServices s_;
  std::shared_ptr<const confirm::PasswordSealer> sealer_;
  std::shared_ptr<Service> users_;
};

// Builds the expected JSON of one user, with the e-mail repeated as name and login. The strings go
// in unescaped, so they must hold nothing that JSON would escape.
std::string User(int id, const std::string& email, const std::string& pw, bool active) {
  return core::Sprintf(R"({"id":%d,"name":"%s","login":"%s","email":"%s","password":"%s","isActive":%t})", id, email,
                       email, email, pw, active);
}

// The comparison is of whole strings, so the order of keys and entries counts too. Since S, user 1
// appears under userRoles but not under users, because moving from A to B keeps him in the domain;
// user 6, deleted on 5 January, appears just in the list since the zero time. With changes the
// timestamp is the clock's time, without them it is the given moment.
TEST_F(Changeset, GoldenFormsSinceAMoment) {
  struct Case {
    const char* name;
    core::Time since;
    std::string want;
  } cases[] = {
      {"since S: moved, lost, gained, changed, deleted", core::Time::Date(2023, 1, 10),
       "{\"diffs\":{\"users\":[" + User(4, "four@example.com", "changed pw", true) + "," +
           User(2, "two@example.com", "p2", false) + "," + User(5, "five@example.com", "p5", false) + "," +
           User(3, "three@example.com", "", true) +
           R"(],"roles":[{"id":12,"name":"B","isActive":true},{"id":13,"name":"C","isActive":false}],)"
           R"("userRoles":[{"userId":1,"roleId":12,"isActive":true},{"userId":2,"roleId":null,"isActive":false},)"
           R"({"userId":3,"roleId":12,"isActive":true},{"userId":5,"roleId":null,"isActive":false}]},)"
           R"("timestamp":"20240102T030405.5"})"},
      {"since the zero time: everything", core::Time(),
       "{\"diffs\":{\"users\":[" + User(1, "one@example.com", "p1", true) + "," +
           User(2, "two@example.com", "p2", true) + "," + User(3, "three@example.com", "", true) + "," +
           User(4, "four@example.com", "changed pw", true) + "," + User(5, "five@example.com", "p5", false) + "," +
           User(6, "six@example.com", "p6", false) +
           R"(],"roles":[{"id":11,"name":"A","isActive":true},{"id":12,"name":"B","isActive":true},)"
           R"({"id":13,"name":"C","isActive":false}],)"
           R"("userRoles":[{"userId":1,"roleId":12,"isActive":true},{"userId":3,"roleId":12,"isActive":true},)"
           R"({"userId":4,"roleId":11,"isActive":true},{"userId":5,"roleId":null,"isActive":false},)"
           R"({"userId":6,"roleId":null,"isActive":false}]},"timestamp":"20240102T030405.5"})"},
      {"no change: three empty lists and S", core::Time::Date(2023, 2, 1),
       R"({"diffs":{"users":[],"roles":[],"userRoles":[]},"timestamp":"20230201T000000"})"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
  for (const auto& k : cases) EXPECT_EQ(Diff(k.since), k.want) << k.name;
}

// User 2 now has two reasons to be listed after S: his own record changed on 11 January and he
// lost role A on the 12th. The active entry must come first, so that a reader applying the list in
// order ends with him inactive.
TEST_F(Changeset, ALostRoleOfAChangedUserListsTheUserTwice) {
  Exec("UPDATE users SET tvn_change_time = '2023-01-11Z' WHERE id = 2");
  std::string got = Diff(core::Time::Date(2023, 1, 10));
  std::string active = User(2, "two@example.com", "p2", true), inactive = User(2, "two@example.com", "p2", false);
  size_t a = got.find(active), b = got.find(inactive);
  // Both must be found before they are compared: npos is the largest size_t, so a missing inactive
  // entry would otherwise pass the a < b check.
  ASSERT_NE(a, std::string::npos) << got;
  ASSERT_NE(b, std::string::npos) << got;
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace local_tarvocloud::service::user
