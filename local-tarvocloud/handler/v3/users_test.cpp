// User administration and a domain's users through the mounted API, on the real user
// service; roles come from a recording double. Also the permissions a user record shows.
#include <gtest/gtest.h>

#include <mutex>

#include "local-tarvocloud/handler/backend/models/models.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/role_double.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::RecordingRoles;

// Gives "" for a missing key as well as for a value that is no string, so a wrong reply fails a
// comparison instead of crashing the test.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->IsString() ? f->AsString() : "";
}
// The number counterpart: -1 stands for missing or not a number, a value that none of the ids
// compared here has.
int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->IsNumber() ? f->AsInt() : -1;
}

// Which user each classifier event was about.
class Classifier : public model::testsupport::ClassifierServiceStub {
 public:
  // The three overrides share one recorder, so the events of different kinds keep the order in
  // which the handlers sent them.
  void SendCreateUser(model::TVCContext&, const model::User& u) override { Record("create", u); }
  void SendUpdateUser(model::TVCContext&, const model::User& u) override { Record("update", u); }
  void SendDeleteUser(model::TVCContext&, const model::User& u) override { Record("delete", u); }
  // Returns a copy taken under the lock, so a test can compare it while the double stays usable
  // for further requests.
  std::vector<std::pair<std::string, int64_t>> Events() {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  // Keeps just the kind and the user's id, which is all the tests compare.
  void Record(const std::string& what, const model::User& u) {
    std::lock_guard l(mu_);
    events_.emplace_back(what, u.ID);
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, int64_t>> events_;
};

// Runs requests through the engine with roles and classifier replaced by doubles, while accounts
// go through the real user service and the database. Each replacement leaves an undo function that
// the tear-down runs.
class Users : public testing::EngineTest {
 protected:
  void SetUpDatabase() override {
    // The base goes first, because it is what sets up the engine that the rest of this method
    // uses.
    testing::EngineTest::SetUpDatabase();
    // The base may leave no engine behind. Then nothing is replaced, the undo list stays empty and
    // the tear-down loop has nothing to run.
    if (!engine_) return;
    // The pointer is cast to the service's base type to match the type of the slot, while the
    // fixture keeps the derived pointer to steer and read the double.
    undo_.push_back(
        E().Replace(&model::ServiceSlots::RoleService, std::static_pointer_cast<model::RoleService>(roles_)));
    undo_.push_back(E().Replace(&model::ServiceSlots::ClassifierService,
                                std::static_pointer_cast<model::ClassifierService>(classifier_)));
    // Unlike the other two this is the real service, built over the engine's own services.
    auto sync = std::make_shared<service::synchronization::Service>(E().Services());
    undo_.push_back(E().Replace(&model::ServiceSlots::SynchronizationService,
                                std::static_pointer_cast<model::SynchronizationService>(sync)));
    // The administrator behind most requests. The account and its token are made once per test and
    // reused by As().
    admin_ = E().CreateAdmin();
    token_ = E().AccessToken(admin_);
  }
  void TearDown() override {
    // Undone in reverse, so a slot replaced twice would end with its first service again. This
    // precedes the base tear-down, since the undo functions work on the engine.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    testing::EngineTest::TearDown();
  }
  // Sends the request as the administrator. Tests that need another caller go to the engine
  // directly with their own token.
  testing::Reply As(const std::string& method, const std::string& path, const std::string& body = "") {
    return E().Do(method, path, body, {{"Authorization", token_}});
  }
  // Reads one column of one row as text, which is why queries on numbers and flags cast with
  // ::text. A failed read is reported with its SQL, and the test goes on with whatever the string
  // holds.
  std::string Column(const std::string& sql, int64_t id) {
    std::string v;
    core::Error err = E().DB().QueryRow(sql, id).Scan(v);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return v;
  }

  // GoogleTest builds a new fixture for each test, so calls and events recorded in one test do not
  // show up in the next.
  std::shared_ptr<RecordingRoles> roles_ = std::make_shared<RecordingRoles>();
  std::shared_ptr<Classifier> classifier_ = std::make_shared<Classifier>();
  std::vector<std::function<void()>> undo_;
  model::User admin_;
  std::string token_;
};

TEST_F(Users, CreateUserStoresTheLoginAsAddressAndTitle) {
  // A unique address keeps accounts made by other tests from causing the "already exist" refusal
  // expected only further down.
  std::string login = testing::Engine::UniqueEmail("made");
  auto r = As("POST", "/users",
              core::Sprintf(R"({"login":%q,"password":"Secret-pass1","phoneNumber":"+7 900 100-20-30",)"
                            R"("isAdmin":true,"indicesLimit":5})",
                            login));
  ASSERT_EQ(r.status, 200) << r.body;
  int64_t id = Int(r.JSON(), "id");
  // Compares the whole body, with its closing line break, so any further field in the reply would
  // fail here.
  EXPECT_EQ(r.body, core::Sprintf("{\"id\":%d}\n", id));
  EXPECT_EQ(Column("SELECT email FROM users WHERE id = $1", id), login);
  // The request has no title of its own; the handler hands the login over for both columns.
  EXPECT_EQ(Column("SELECT title FROM users WHERE id = $1", id), login);
  EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", id), "+7 900 100-20-30");
  EXPECT_EQ(Column("SELECT indices_limit::text FROM users WHERE id = $1", id), "5");
  EXPECT_EQ(Column("SELECT is_admin::text FROM users WHERE id = $1", id), "true");

  // The same login again is refused, and the classifier hears only of the first.
  r = As("POST", "/users", core::Sprintf(R"({"login":%q,"password":"Secret-pass1"})", login));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "user with set login already exist");
  // Two requests, one event: the refused one returns before the classifier is told.
  EXPECT_EQ(classifier_->Events(), (std::vector<std::pair<std::string, int64_t>>{{"create", id}}));

  // Records come oldest first here: the success at index 0, the refusal at index 1.
  auto audit = E().AuditOf(admin_.Email, 2);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(Str(audit[0], "event_type"), "audit.user.create.success");
  // For a creation the record's user is the administrator who asked, not the new account.
  EXPECT_EQ(Int(audit[0], "user_id"), admin_.ID);
  EXPECT_EQ(Str(audit[1], "event_type"), "audit.user.create.failed");
  EXPECT_EQ(Str(audit[1], "error"), "user with set login already exist");
}

// The number is checked as it is stored, trimmed: a taken one with blanks after it (all the
// description lets through) is refused as taken.
TEST_F(Users, CreateUserChecksThePhoneNumberAsItIsStored) {
  // Takes the number first; the first two cases below are this one with blanks, or a tab and a
  // blank, after it.
  auto holder = E().CreateUser({.phone = "+7 333 444"});
  struct Case {
    std::string phone;
    int status;
    // A case uses one of the two: the error key when refused, the stored number when accepted.
    std::string key, stored;
  } cases[] = {
      {"+7 333 444 ", 400, "error.phone.number.already.exist", ""},
      {"+7 333 444\t ", 400, "error.phone.number.already.exist", ""},
      {"+7 555 ", 200, "", "+7 555"},
  };
  for (const auto& c : cases) {
    // Written as JSON so that blanks and tabs at the end can be seen in a failure message.
    SCOPED_TRACE(json::Marshal(c.phone));
    // A fresh login per case leaves the phone number as the one thing that can be refused.
    std::string login = testing::Engine::UniqueEmail("phone");
    auto r = As("POST", "/users",
                json::Marshal(json::Value(
                    json::Value::Object{{"login", login}, {"password", "Secret-pass1"}, {"phoneNumber", c.phone}})));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Str(r.JSON(), "key"), c.key) << r.body;
      // A refused request has no id to look up, so the check of the stored value is skipped.
      continue;
    }
    EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", Int(r.JSON(), "id")), c.stored);
  }
  // The refused attempts left the holder's own row as it was.
  EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", holder.ID), "+7 333 444");
}

// The login is looked up as it is stored, trimmed and lower-cased: a taken one with blanks
// around it is refused as taken, never left to the address index.
TEST_F(Users, CreateUserLooksTheLoginUpAsItIsStored) {
  // Its address is the taken one: the cases try it with a blank behind it, and in upper case with
  // a tab before it.
  auto holder = E().CreateUser();
  // The counterpart that must succeed: the same kind of padding around an address nobody has,
  // stored without it.
  const std::string fresh = testing::Engine::UniqueEmail("login");
  struct Case {
    std::string login;
    int status;
    std::string key, stored;
  } cases[] = {
      {holder.Email + " ", 400, "user with set login already exist", ""},
      {"\t" + core::strings::ToUpper(holder.Email), 400, "user with set login already exist", ""},
      {" " + fresh + " ", 200, "", fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::Marshal(c.login));
    // No phone number is sent, so the login alone decides between 200 and 400.
    auto r = As("POST", "/users",
                json::Marshal(json::Value(json::Value::Object{{"login", c.login}, {"password", "Secret-pass1"}})));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Str(r.JSON(), "key"), c.key) << r.body;
      continue;
    }
    // Compared with the bare address, which shows the blanks went before the row was written.
    EXPECT_EQ(Column("SELECT email FROM users WHERE id = $1", Int(r.JSON(), "id")), c.stored);
  }
  // Starts at a value that count(*) cannot give, so an unread result cannot pass for a count.
  int64_t n = -1;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM users WHERE email = $1", holder.Email).Scan(n));
  // One row is the holder's own; a second would mean that a padded or upper-case form had got
  // through.
  EXPECT_EQ(n, 1);
}

// The login becomes the address that mail headers and SMTP commands carry: one with a line
// break (anywhere, also where trimming would drop it) or that is no address is refused, and
// no account is made.
TEST_F(Users, CreateUserRefusesALoginThatIsNoAddress) {
  // A valid address by itself, so in the four logins built on it the added characters are what
  // must cause the refusal.
  std::string base = testing::Engine::UniqueEmail("crlf");
  // A break in the middle, one at the end, one at the start, a NUL byte followed by "x", and plain
  // words. The two with a break at an edge would be valid after trimming, so they show that the
  // check looks at the login as sent. The explicit length 2 is needed because a string built from
  // the bare literal would stop at the NUL.
  for (const std::string& login : {base + "\r\nBcc: all@example.com", base + "\r\n", std::string("\r\n") + base,
                                   base + std::string("\0x", 2), std::string("not an address")}) {
    auto r = As("POST", "/users",
                json::Marshal(json::Value(json::Value::Object{{"login", login}, {"password", "Secret-pass1"}})));
    EXPECT_EQ(r.status, 400) << json::Marshal(login) << " " << r.body;
    EXPECT_EQ(Str(r.JSON(), "key"), "email.invalid.email") << r.body;
  }
  int64_t n = -1;
  // LIKE with a % on both sides also finds a row that holds the address with something before or
  // after it, which a plain comparison would miss.
  EXPECT_FALSE(E().DB().QueryRow("SELECT count(*) FROM users WHERE email LIKE $1", "%" + base + "%").Scan(n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(classifier_->Events().empty());
  auto audit = E().AuditOf(admin_.Email, 5);
  // Five logins, five records: a refusal by the address check is audited like any other failure.
  ASSERT_EQ(audit.size(), 5u);
  for (const auto& a : audit) EXPECT_EQ(Str(a, "event_type"), "audit.user.create.failed");
}

TEST_F(Users, AllUsersFilteredByAddressNewestFirst) {
  // Eight characters of a new UUID go into both addresses, so the filter picks these two users out
  // of whatever else the table holds.
  std::string mark = "mark" + core::NewUUID().substr(0, 8);
  // The pair differs in each column the reply shows: this one has a phone, the other the
  // administrator flag, and the limit of 3 is set just below.
  auto older = E().CreateUser({.email = "a-" + mark + "@example.com", .phone = "+100"});
  auto newer = E().CreateUser({.email = "b-" + mark + "@example.com", .admin = true});
  // Moves the first user an hour back. The two were created moments apart, and the order expected
  // below should not hang on that small difference.
  ASSERT_FALSE(
      E().DB()
          .Exec("UPDATE users SET create_time = now() - interval '1 hour', indices_limit = 3 WHERE id = $1", older.ID)
          .error());
  // The addresses hold the mark in its original case, so a match on the upper-case form shows that
  // the filter ignores case.
  std::string upper = mark;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  auto r = As("GET", "/users?filter[any]=" + upper);
  ASSERT_EQ(r.status, 200) << r.body;
  // Newest first, so the administrator leads. The missing limit is written as 0, while the missing
  // phone has no key at all.
  EXPECT_EQ(r.body, core::Sprintf(R"([{"id":%d,"indicesLimit":0,"isAdmin":true,"login":%q},)"
                                  R"({"id":%d,"indicesLimit":3,"isAdmin":false,"login":%q,"phoneNumber":"+100"}])",
                                  newer.ID, newer.Email, older.ID, older.Email) +
                        "\n");
  // An offset of 1 skips the newer user and the limit of 1 takes the next, so the older one must
  // be the whole page.
  r = As("GET", "/users?filter[any]=" + mark + "&page[limit]=1&page[offset]=1");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.JSON().size(), 1u) << r.body;
  // Held in a variable so that the array outlives the reference front() returns.
  const json::Value one = r.JSON();
  EXPECT_EQ(Int(one.AsArray().front(), "id"), older.ID);
  // A negative page is the default one: both users, and nothing of the database in the reply.
  for (const char* page : {"&page[limit]=-1", "&page[offset]=-1", "&page[limit]=-20&page[offset]=-5"}) {
    SCOPED_TRACE(page);
    r = As("GET", "/users?filter[any]=" + mark + page);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON().size(), 2u) << r.body;
  }
  r = As("GET", "/users?filter[any]=nobody-" + mark);
  EXPECT_EQ(r.status, 200);
  // No match is an empty list with status 200, not null and not an error.
  EXPECT_EQ(r.body, "[]\n");
  // A deleted user is not listed.
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET history_time = now() WHERE id = $1", newer.ID).error());
  // Setting history_time is how this test marks a user as deleted; of the two, the older one is
  // left.
  r = As("GET", "/users?filter[any]=" + mark);
  ASSERT_EQ(r.JSON().size(), 1u) << r.body;
}

TEST_F(Users, UpdateUserByAdministrator) {
  // The target of the successful change to another user and, later, of the refused phone number.
  auto other = E().CreateUser();
  // Exists just to own "+7 111", the number the last case tries to give to someone else.
  auto holder = E().CreateUser({.phone = "+7 111"});
  struct Case {
    std::string name;
    int64_t id;
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {"admin flag of oneself", admin_.ID, R"({"admin":false})", 400, "cant.update.admin.param.yourself"},
      {"own phone only", admin_.ID, R"({"phoneNumber":"+7 222"})", 200, ""},
      {"another user", other.ID, R"({"admin":true,"indicesLimit":9})", 200, ""},
      {"nobody", 999999, R"({"indicesLimit":1})", 400, "user for update with id: 999999 not found"},
      {"phone of another user", other.ID, R"({"phoneNumber":"+7 111"})", 400, "error.phone.number.already.exist"},
  };
  // The cases run in order on the same rows, and the columns, events and audit records checked
  // after the loop are the sum of all five.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = As("PATCH", "/users/" + std::to_string(k.id), k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 200)
      EXPECT_EQ(r.body, "");
    else
      EXPECT_EQ(Str(r.JSON(), "key"), k.key) << r.body;
  }
  // The administrator may change their own phone; only the body with their own "admin" flag was
  // refused.
  EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", admin_.ID), "+7 222");
  // Joins both columns into one text: true and 9 give "true9". The later refused change to the
  // same user did not disturb them.
  EXPECT_EQ(Column("SELECT is_admin::text || indices_limit::text FROM users WHERE id = $1", other.ID), "true9");
  EXPECT_EQ(Column("SELECT phone_number FROM users WHERE id = $1", holder.ID), "+7 111");
  // Two of the five cases succeed, so there are two events, in the order of the cases.
  EXPECT_EQ(classifier_->Events(),
            (std::vector<std::pair<std::string, int64_t>>{{"update", admin_.ID}, {"update", other.ID}}));
  // The changed user is the record's user; the administrator its name.
  auto audit = E().AuditOf(admin_.Email, 5);
  ASSERT_EQ(audit.size(), 5u);
  // One entry per case, in step with the outcomes below. 999999 is there although no such user
  // exists, because the id is taken from the request path.
  const int64_t ids[] = {admin_.ID, admin_.ID, other.ID, 999999, other.ID};
  const char* outcome[] = {"failed", "success", "success", "failed", "failed"};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(Int(audit[i], "user_id"), ids[i]) << i;
    EXPECT_EQ(Str(audit[i], "event_type"), std::string("audit.user.update.") + outcome[i]) << i;
  }
}

TEST_F(Users, DeleteUserEndsTheAccount) {
  auto victim = E().CreateUser();
  // Taken while the account still exists; the same token is tried again after the deletion.
  std::string victim_token = E().AccessToken(victim);
  // Any operation of a signed-in user tells whether the token still stands.
  auto signed_in = [&] { return E().Do("GET", "/roles?domainIds=1", "", {{"Authorization", victim_token}}); };
  // Without this first success the 401 at the end would prove nothing, since the token might not
  // have worked at all.
  ASSERT_EQ(signed_in().status, 200);

  // The victim appears twice: the first deletion succeeds, the second finds nobody and fails with
  // the same kind of message as an id that never existed.
  struct Case {
    int64_t id;
    int status;
    std::string key;
  } cases[] = {
      {admin_.ID, 400, "cant.delete.yourself"},
      {999999, 400, "user for delete with id: 999999 not found"},
      {victim.ID, 200, ""},
      {victim.ID, 400, core::Sprintf("user for delete with id: %d not found", victim.ID)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    auto r = As("DELETE", "/users/" + std::to_string(k.id));
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status != 200) {
      EXPECT_EQ(Str(r.JSON(), "key"), k.key) << r.body;
    }
  }
  // The same request with the same token as before the loop: deleting the account also ends the
  // tokens already given out.
  auto r = signed_in();
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "error.not.authenticated") << r.body;
  // The three refused deletions, one of them of the same user, sent no event.
  EXPECT_EQ(classifier_->Events(), (std::vector<std::pair<std::string, int64_t>>{{"delete", victim.ID}}));
  auto audit = E().AuditOf(admin_.Email, 4);
  ASSERT_EQ(audit.size(), 4u);
  // Index 2 is the third case, the successful one; the two refusals before it come first.
  EXPECT_EQ(Str(audit[2], "event_type"), "audit.user.delete.success");
  EXPECT_EQ(Int(audit[2], "user_id"), victim.ID);
  EXPECT_EQ(Str(audit[0], "event_type"), "audit.user.delete.failed");
}

// Builds one row as the role service would return it. Two kinds of "no subscription" can be made:
// not loaded leaves the relation out, while loaded with no type gives a subscription whose type is
// empty.
model::UserWithRelationships Member(int64_t id, const std::string& email, const std::string& phone,
                                    std::optional<std::string> subscription, bool loaded) {
  model::UserWithRelationships w;
  w.User.ID = id;
  w.User.Email = email;
  w.User.Title = "T" + std::to_string(id);
  if (!phone.empty()) w.User.PhoneNumber = model::NullString::Of(phone);
  model::Role r;
  // Derived from the user's id but different from it, so mixing the two up would show: user 1 has
  // role 51.
  r.ID = 50 + id;
  r.Name = "viewer";
  w.Role = r;
  if (loaded) {
    model::DomainSubscription s;
    s.Type = std::move(subscription);
    w.DomainSubscription = s;
  }
  return w;
}

TEST_F(Users, ADomainsUsersWithTheirRoles) {
  // An ordinary user, not the cloud administrator. Whether they count as administrator of a domain
  // is decided by the flag in the roles double.
  auto caller = E().CreateUser();
  std::string token = E().AccessToken(caller);
  auto d = E().CreateDomain(caller);
  auto gone = E().CreateDomain(caller);
  // Marks the second domain as deleted; it is listed further down.
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", gone.ID).error());
  auto list = [&](int64_t domain, const std::string& query) {
    return E().Do("GET", "/domains/" + std::to_string(domain) + "/users" + query, "", {{"Authorization", token}});
  };

  // One member for each shape: subscription with phone, subscription without type or phone, and no
  // subscription loaded although there is a phone.
  roles_->page.Users = {Member(1, "one@example.com", "+1", "email", true), Member(2, "two@example.com", "", {}, true),
                        Member(3, "three@example.com", "+3", {}, false)};
  roles_->page.Count = 3;
  // Differs from the 3 users in the page, so the two counts in the reply cannot be confused.
  roles_->page.Total = 7;
  auto r = list(d.ID, "");
  ASSERT_EQ(r.status, 201) << r.body;
  // "sms" shows only for the first member, the second has no "actual", and the third has no
  // "subscription" at all despite its phone number.
  EXPECT_EQ(r.body, R"({"countInPage":3,"totalCount":7,"users":[)"
                    R"({"email":"one@example.com","name":"T1","role":{"name":"viewer","roleId":51},)"
                    R"("subscription":{"actual":"email","can":["email","sms"]},"userId":1},)"
                    R"({"email":"two@example.com","name":"T2","role":{"name":"viewer","roleId":52},)"
                    R"("subscription":{"can":["email"]},"userId":2},)"
                    R"({"email":"three@example.com","name":"T3","role":{"name":"viewer","roleId":53},"userId":3}]})"
                    "\n");
  // The latest recorded call shows what the handler passed on for a request without any
  // parameters: relation "roles", limit 20, offset 0.
  auto page = roles_->CallsOf("page").back();
  EXPECT_EQ(page.domains, std::vector<int64_t>{d.ID});
  EXPECT_EQ(page.relations, std::vector<std::string>{"roles"});
  EXPECT_EQ(page.limit, 20);
  EXPECT_EQ(page.offset, 0);

  r = list(d.ID, "?include=roles,subscriptions&page[limit]=5&page[offset]=10");
  EXPECT_EQ(r.status, 201) << r.body;
  page = roles_->CallsOf("page").back();
  // The names are split at the comma and keep the order of the request.
  EXPECT_EQ(page.relations, (std::vector<std::string>{"roles", "subscriptions"}));
  EXPECT_EQ(page.limit, 5);
  EXPECT_EQ(page.offset, 10);

  // A negative limit or offset is the default one.
  struct Paging {
    std::string query;
    int limit;
    int64_t offset;
  } pagings[] = {{"?page[limit]=-5", 20, 0},
                 {"?page[offset]=-3", 20, 0},
                 {"?page[limit]=-1&page[offset]=-1", 20, 0},
                 {"?page[limit]=7&page[offset]=-9", 7, 0}};
  // In the last case the valid limit of 7 survives beside the offset of -9: each value falls back
  // by itself.
  for (const auto& k : pagings) {
    SCOPED_TRACE(k.query);
    r = list(d.ID, k.query);
    EXPECT_EQ(r.status, 201) << r.body;
    page = roles_->CallsOf("page").back();
    EXPECT_EQ(page.limit, k.limit);
    EXPECT_EQ(page.offset, k.offset);
  }

  // A deleted domain is still its administrators' to list.
  r = list(gone.ID, "");
  EXPECT_EQ(r.status, 201) << r.body;
  // The page was asked for with the deleted domain's own id, so the request was not turned away at
  // the lookup.
  EXPECT_EQ(roles_->CallsOf("page").back().domains, std::vector<int64_t>{gone.ID});

  // Past the last user: nothing counted at all.
  roles_->page.Users.clear();
  // The double's total is still 7 from above; the 0 in the reply comes from the handler, which
  // drops the total of an empty page.
  r = list(d.ID, "?page[offset]=100");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"countInPage\":0,\"totalCount\":0,\"users\":[]}\n");

  // Taken before the refusals, so the check after the loop can tell how many of them reached the
  // page call.
  size_t pages = roles_->CallsOf("page").size();
  struct Refusal {
    std::string name;
    int64_t domain;
    bool admin;
    // An error for the roles double to return. With none set, the case is refused by the lookup or
    // by the role check.
    core::Error fail;
    int status;
    std::string key;
  } refusals[] = {
      {"no such domain", 999999, true, nullptr, 403, "not.authenticated"},
      {"no administrator", d.ID, false, nullptr, 403, "not.authenticated"},
      {"other first relation", d.ID, true,
       core::errors::New("argument error: relation load users for users isn't implemeted yet"), 500,
       "argument error: relation load users for users isn't implemeted yet"},
  };
  for (const auto& k : refusals) {
    SCOPED_TRACE(k.name);
    // Set anew in each case, since the double keeps its state between requests. The first case has
    // the role switched on, so the refusal there comes from the missing domain.
    roles_->admin = k.admin;
    roles_->fail = k.fail;
    r = list(k.domain, k.fail ? "?include=users" : "");
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(Str(r.JSON(), "key"), k.key) << r.body;
    if (k.status == 403) {
      EXPECT_EQ(Str(r.JSON(), "description"), "not.authenticated") << r.body;
    }
  }
  // Only the last refusal got as far as the page.
  EXPECT_EQ(roles_->CallsOf("page").size(), pages + 1);
}

// The avatar links the upload service would give.
class Links : public model::testsupport::UploaderStub {
 public:
  core::Result<model::FileLinks> CreateLinks(const model::FileID& f) override {
    // A key that makes the service fail, used to reach the branch where a record goes out without
    // its picture.
    if (f.Key == "broken") return core::errors::New("no link");
    return model::FileLinks{"https://files.example/" + f.Key, ""};
  }
};

TEST_F(Users, PermissionsFollowTheSettingsOnEveryCall) {
  // A reference to the live settings: what a case writes here is what the next conversion reads,
  // with no restart or reload between.
  auto& app = E().Services().Config().App();
  // Every setting off, so each case shows what its own setting turns on.
  auto reset = [&] {
    app.UserPermissionBindOnSite = app.UserPermissionBindChangePassword = app.UserPermissionFace =
        app.UserPermissionLPR = app.UserPermissionReports = app.UserPermissionDashboards =
            app.UserPermissionCamerasPage = app.UserPermissionClassifier = app.UserPermissionDiagnostics =
                app.UserPermissionPlatformCalculator = app.VSAASMode = app.VSAASModeMiniConfigurator =
                    app.VSAASModeDomainWithSingleNode = false;
    app.VSAASManagerSupervisorAddr.clear();
  };
  model::User plain = E().CreateUser();
  model::User admin = admin_;
  // A copy in memory with the demo flag added. The conversion works from the record it is given,
  // so nothing needs to be stored.
  model::User demo = plain;
  demo.DemoProfile = model::NullBool::Of(true);
  // Lists the names of the permissions that are on. It goes through JSON and back, so the cases
  // compare the names clients see and not the fields of the struct.
  auto flags = [&](const model::User& u) {
    auto got = json::Value();
    EXPECT_FALSE(json::Unmarshal(json::Marshal(convertUserWithPermissions(E().Services(), u, {})), got));
    std::vector<std::string> on;
    for (const auto& [k, v] : got["permission"].AsObject())
      if (v.AsBool()) on.push_back(k);
    return on;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<void()> set;
    // Points at the users above, which live until the end of the test.
    const model::User* user;
    V on;
  } cases[] = {
      {"nothing", [] {}, &plain, {}},
      {"administrator", [] {}, &admin, {"canAdmin"}},
      {"bind on site", [&] { app.UserPermissionBindOnSite = true; }, &plain, {"canBindOnSite"}},
      {"change password", [&] { app.UserPermissionBindChangePassword = true; }, &plain, {"canChangePassword"}},
      {"change password, demo", [&] { app.UserPermissionBindChangePassword = true; }, &demo, {}},
      {"faces", [&] { app.UserPermissionFace = true; }, &plain, {"canFace"}},
      {"plates", [&] { app.UserPermissionLPR = true; }, &plain, {"canLPR"}},
      {"mini configurator", [&] { app.VSAASModeMiniConfigurator = true; }, &plain, {"canUseMiniconf"}},
      {"managed, administrator",
       [&] {
         // Mode and supervisor are both set, and the user is an administrator: all three
         // conditions hold.
         app.VSAASMode = true;
         app.VSAASManagerSupervisorAddr = "sup:1";
       },
       &admin,
       {"canAdmin", "canRunManaged"}},
      {"managed, no administrator",
       [&] {
         // The same two settings as in the case before; only the user differs, and the permission
         // is gone.
         app.VSAASMode = true;
         app.VSAASManagerSupervisorAddr = "sup:1";
       },
       &plain,
       {}},
      {"managed, no supervisor", [&] { app.VSAASMode = true; }, &admin, {"canAdmin"}},
      {"single node", [&] { app.VSAASModeDomainWithSingleNode = true; }, &plain, {}},
      {"single node with supervisor",
       [&] {
         // VSAASMode stays off and the user is no administrator, yet the permission is given: the
         // single-node one depends on its own mode and the supervisor.
         app.VSAASModeDomainWithSingleNode = true;
         app.VSAASManagerSupervisorAddr = "sup:1";
       },
       &plain,
       {"canRunManagedWithNode"}},
      {"cameras page", [&] { app.UserPermissionCamerasPage = true; }, &plain, {"canUseCamerasPage"}},
      {"reports", [&] { app.UserPermissionReports = true; }, &plain, {"canReports"}},
      {"dashboards", [&] { app.UserPermissionDashboards = true; }, &plain, {"canDashboards"}},
      {"classifier", [&] { app.UserPermissionClassifier = true; }, &plain, {"canClassifier"}},
      {"diagnostics", [&] { app.UserPermissionDiagnostics = true; }, &plain, {"canDiagnostics"}},
      {"calculator", [&] { app.UserPermissionPlatformCalculator = true; }, &plain, {"canPlatformCalculator"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Has to come before the case's own settings; otherwise those of earlier cases would still be
    // on and add names to the list.
    reset();
    k.set();
    EXPECT_EQ(flags(*k.user), k.on);
  }
  // The last case left the calculator switched on, and the text below expects every permission to
  // be false.
  reset();
  // All fourteen are written, false or not.
  std::string text = json::Marshal(convertUserWithPermissions(E().Services(), plain, {}));
  // Looks for the whole permission object with its braces, so a missing, renamed or additional
  // permission breaks the match.
  EXPECT_NE(text.find(R"("permission":{"canAdmin":false,"canBindOnSite":false,"canChangePassword":false,)"
                      R"("canClassifier":false,"canDashboards":false,"canDiagnostics":false,"canFace":false,)"
                      R"("canLPR":false,"canPlatformCalculator":false,"canReports":false,"canRunManaged":false,)"
                      R"("canRunManagedWithNode":false,"canUseCamerasPage":false,"canUseMiniconf":false})"),
            std::string::npos)
      << text;
  // No fields were passed, and then the key is left out instead of holding an empty list.
  EXPECT_EQ(text.find("domainManagedFields"), std::string::npos) << text;
}

TEST_F(Users, UserRecordWithAvatarAndDomainFields) {
  // Replaced for this test alone, so its undo function is kept here and not in the fixture's list.
  auto undo = E().Replace(&model::ServiceSlots::UploaderService,
                          std::static_pointer_cast<model::Uploader>(std::make_shared<Links>()));
  // Filled by hand, without a row in the database; fixed values make the expected JSON exact, down
  // to the time.
  model::User u;
  u.ID = 12;
  u.Title = "Ann";
  u.Email = "ann@example.com";
  u.Locale = "en";
  u.Created = core::Time::Date(2026, 3, 1, 10, 0, 0);
  // Shows that a false flag is still written, while a missing phone or picture leaves no key.
  u.UserSpecifiedPassword = false;
  model::DomainField f;
  f.ID = 4;
  f.Name = "contract";
  f.Type = "string";
  f.EnumValues = std::vector<std::string>{"a", "b"};
  struct Case {
    std::string name;
    model::NullString avatar, phone;
    // The expected "user" object in full, keys in alphabetical order.
    std::string user;
  } cases[] = {
      {"no avatar, no phone",
       {},
       {},
       R"({"createdTime":"2026-03-01T10:00:00.000Z","email":"ann@example.com","locale":"en","title":"Ann",)"
       R"("userId":12,"userSpecifiedPassword":false})"},
      {"avatar and phone", model::NullString::Of("k1"), model::NullString::Of("+5"),
       R"({"avatarDownloadLink":"https://files.example/k1","createdTime":"2026-03-01T10:00:00.000Z",)"
       R"("email":"ann@example.com","locale":"en","phoneNumber":"+5","title":"Ann","userId":12,)"
       R"("userSpecifiedPassword":false})"},
      {"no link to be had",
       model::NullString::Of("broken"),
       {},
       R"({"createdTime":"2026-03-01T10:00:00.000Z","email":"ann@example.com","locale":"en","title":"Ann",)"
       R"("userId":12,"userSpecifiedPassword":false})"},
  };
  // The user is shared between the cases. Both varying fields are assigned each time, so nothing
  // of the previous case remains.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    u.AvatarKey = k.avatar;
    u.PhoneNumber = k.phone;
    std::string text = json::Marshal(convertUserWithPermissions(E().Services(), u, {f}));
    // The expected text ends with the closing brace, so the "broken" case also proves that no
    // avatarDownloadLink follows or precedes the other keys.
    EXPECT_NE(text.find(R"("user":)" + k.user), std::string::npos) << text;
    // "required" was not set on the field above and is still written, as false. The fields are the
    // same in each case, whatever happens to the picture.
    EXPECT_NE(text.find(R"("domainManagedFields":[{"enumValues":["a","b"],"id":4,"name":"contract",)"
                        R"("required":false,"type":"string"}])"),
              std::string::npos)
        << text;
  }
  // Puts the former upload service back. The loop uses EXPECT checks, which do not leave the test,
  // so this runs after a failed comparison too.
  undo();
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
