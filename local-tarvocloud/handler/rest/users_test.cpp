// The client account routes on the wire over the real identity services: sign-up and its
// confirmation, recovery with and without the second factor, the own record, locale and
// sessions, the domain-add code, a domain's members, user data and the reports switch.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::Headers;
using cloud::testing::MessageKey;
using cloud::testing::Recorder;
using cloud::testing::Reply;

// A reference into v, so that it may be indexed further; null when absent.
const json::Value& At(const json::Value& v, std::string_view key) {
  // The fallback is static so that the returned reference stays valid after the call. Otherwise
  // the result points into v, so v must outlive any reference kept from it.
  static const json::Value none;
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f ? *f : none;
}

// Each value becomes a JSON string, so a body with numbers, booleans or broken syntax has to be
// written as a literal instead. A key given twice keeps its last value.
std::string Body(std::initializer_list<std::pair<const char*, std::string>> kv) {
  json::Value::Object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return json::Marshal(json::Value(o));
}

constexpr int64_t kRawLimit = 1500000;  // above the user-data allowance, below what one test sends

class Users : public cloud::testing::WebTest {
 protected:
  // The recorder subscribes before the base class sets up the database, so no mail queued from
  // then on is missed. If the subscription fails, ASSERT_NE returns here and the base setup is not
  // run.
  void SetUpDatabase() override {
    mail_ = Recorder::Subscribe("cloud.notification.email");
    ASSERT_NE(mail_, nullptr);
    WebTest::SetUpDatabase();
  }
  // The rate limits are set high so that ordinary tests do not run into the limiter. Extra() is
  // merged last and wins key by key: a subclass that names only the two rate limits still keeps
  // the upload size set here.
  cloud::testing::EngineOptions WebOptions() override {
    cloud::testing::EngineOptions o;
    o.env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
             {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"},
             {"TARVOCLOUD_MAX_UPLOAD_BODY_SIZE", std::to_string(kRawLimit)}};
    for (const auto& [k, v] : Extra().env) o.env[k] = v;
    return o;
  }
  // Subclasses override this rather than WebOptions, so that they state only what differs from the
  // common environment.
  virtual cloud::testing::EngineOptions Extra() { return {}; }

  // The word right after marker in the last queued mail naming recipient.
  std::string FromMail(const std::string& recipient, const std::string& marker) {
    // The recipient is searched for in the raw message text, so it must be spelled as it was when
    // the mail was queued.
    auto got = mail_->WaitFor([&](const std::string& m) { return m.find(recipient) != std::string::npos; });
    if (got.empty()) {
      ADD_FAILURE() << "no mail to " << recipient;
      return "";
    }
    const std::string& m = got.back();
    size_t at = m.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << marker << " not in " << m;
      return "";
    }
    // Both positions move to the first character after the marker: with the 24 characters of
    // "emailConfirmation?token=" found at 40, at and end become 64.
    size_t end = at += marker.size();
    // A token is taken to be letters, digits, '-' and '_', so the scan ends at a quote, a space or
    // the end of the message. The cast matters because isalnum is undefined for negative char
    // values. If nothing follows the marker the result is empty, which callers check for before
    // they use the token.
    while (end < m.size() && (std::isalnum(static_cast<unsigned char>(m[end])) || m[end] == '-' || m[end] == '_'))
      ++end;
    return m.substr(at, end - at);
  }
  // Reads the stored column directly, so that a test can compare it before and after a recovery.
  // Scan gives back an error that is true on failure, hence EXPECT_FALSE for a row that was read.
  std::string PasswordHash(int64_t id) {
    std::string h;
    EXPECT_FALSE(E().DB().QueryRow("SELECT password FROM users WHERE id = $1", id).Scan(h));
    return h;
  }
  std::unique_ptr<Recorder> mail_;
};

// Follows one account from sign-up through the mailed token to a signed-in request, then uses the
// same address and the spent token for the refusals. The order matters: the cases at the end need
// an account that exists and a token already used.
TEST_F(Users, SignUpConfirmAndTheExistingAccount) {
  std::string email = E().UniqueEmail("signup");
  auto s = Api("POST", "/users", Body({{"email", email}, {"password", "Abcdef-12345"}, {"clientId", "web"}}));
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_EQ(s.body, R"({"result":"Ok","statusCode":201,"resultObject":"confirm.email.required"})");
  std::string token = FromMail(email, "emailConfirmation?token=");
  ASSERT_FALSE(token.empty());
  auto confirm = Api("POST", "/users/emailConfirmation", Body({{"confirmToken", token}, {"clientId", "web"}}));
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  // Kept as a copy, because the parsed reply it comes from is not held in a variable of its own.
  const json::Value pair = At(confirm.JSON(), "resultObject");
  EXPECT_FALSE(At(pair, "accessToken").AsString().empty()) << confirm.body;
  // The issued token is a working one.
  auto me = Api("GET", "/domains", "", {{"Authorization", "Bearer " + At(pair, "accessToken").AsString()}});
  EXPECT_EQ(me.status, 200) << me.body;

  // The whole address in capitals must still hit the account made above, which shows that the
  // address is compared without regard to case.
  std::string upper = email;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // An empty key means that only the status is compared. The last two rows send a body without
  // confirmToken and a body that is not complete JSON; both must give 400.
  struct Case {
    std::string path, body;
    int status;
    std::string key;
  } cases[] = {
      {"/users", Body({{"email", upper}, {"password", "Abcdef-12345"}}), 400, "error.register.user.already.exists"},
      {"/users/emailConfirmation", Body({{"confirmToken", token}}), 400, "error.confirm.token.already.used"},
      {"/users/emailConfirmation", Body({{"clientId", "web"}}), 400, ""},
      {"/users", "{", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Api("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
  }
}

// An address without an account is refused openly, while a known one gets a mailed token. That
// token is then sent twice, first without a new password and then with one.
TEST_F(Users, RecoveryChangesThePasswordAndSignsIn) {
  auto u = E().CreateUser();
  auto unknown = Api("POST", "/users/passwordRecovery", Body({{"email", E().UniqueEmail("nobody")}}));
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(MessageKey(unknown), "error.recovery.email.not.exists");
  auto r = Api("POST", "/users/passwordRecovery", Body({{"email", u.Email}}));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(At(r.JSON(), "resultObject").AsString(), "confirm.recovery.required");
  std::string token = FromMail(u.Email, "recoveryConfirmation?token=");
  ASSERT_FALSE(token.empty());
  std::string before = PasswordHash(u.ID);
  // This refused attempt must not use up the token, since the next request confirms with the same
  // one.
  auto missing = Api("POST", "/users/recoveryConfirmation", Body({{"confirmToken", token}}));
  EXPECT_EQ(missing.status, 400) << "newPassword is required: " << missing.body;
  auto confirm = Api("POST", "/users/recoveryConfirmation",
                     Body({{"confirmToken", token}, {"newPassword", "Other-pass22"}, {"clientId", "web"}}));
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_FALSE(At(At(confirm.JSON(), "resultObject"), "accessToken").AsString().empty());
  // Only a change of the stored value is checked, as the tokens in the reply alone would not prove
  // that the password was replaced.
  EXPECT_NE(PasswordHash(u.ID), before);
}

// Runs with the second factor switched on for all users; the rate limits and the upload size come
// from Users unchanged.
class SecondFactorUsers : public Users {
 protected:
  cloud::testing::EngineOptions Extra() override {
    return {.env = {{"TARVOCLOUD_AUTH_ENABLE_2FA", "true"}, {"TARVOCLOUD_AUTH_2FA_COVERAGE", "all"}}};
  }
};

// The confirmation does half its work here: the password is replaced, but the reply is 403 and
// carries no token pair. A change that rolls everything back on that 403 would break the hash
// comparison below.
TEST_F(SecondFactorUsers, RecoveryKeepsTheNewPasswordButGivesNoTokens) {
  auto u = E().CreateUser();
  ASSERT_EQ(Api("POST", "/users/passwordRecovery", Body({{"email", u.Email}})).status, 201);
  std::string token = FromMail(u.Email, "recoveryConfirmation?token=");
  std::string before = PasswordHash(u.ID);
  auto confirm = Api("POST", "/users/recoveryConfirmation",
                     Body({{"confirmToken", token}, {"newPassword", "Other-pass22"}, {"clientId", "web"}}));
  EXPECT_EQ(confirm.status, 403) << confirm.body;
  EXPECT_EQ(MessageKey(confirm), "error.otp.check.required");
  EXPECT_TRUE(At(confirm.JSON(), "resultObject").IsNull());
  EXPECT_NE(PasswordHash(u.ID), before) << "the new password stays";
  // Starts at -1 so that a count that was never read cannot pass for the expected 0.
  int64_t sessions = -1;
  ASSERT_FALSE(E().DB().QueryRow("SELECT count(*) FROM user_session WHERE user_id = $1", u.ID).Scan(sessions));
  EXPECT_EQ(sessions, 0) << "no session was opened";
}

// Replaces the generous limits of Users with a burst of one that refills at 0.001, so slowly that
// no allowance comes back while the test runs.
class TightLimits : public Users {
 protected:
  cloud::testing::EngineOptions Extra() override {
    return {.env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "0.001"}, {"TARVOCLOUD_RATE_LIMIT_BURST", "1"}}};
  }
};

TEST_F(TightLimits, SignUpAndRecoveryAreLimitedPerAddressAsLookedUp) {
  std::string email = E().UniqueEmail("limited");
  std::string upper = email;
  // Only the first letter changes, which is enough to make a different string of the same mailbox.
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  auto body = [](const std::string& e) { return Body({{"email", e}, {"password", "Abcdef-12345"}}); };
  // The allowance (a burst of one in a window of 1000 s) runs out within three requests.
  auto until_limited = [&](const std::string& path, const std::string& b) {
    Reply last;
    // Stops at the first 429 or after three requests. The test thus does not depend on which
    // request is the first to be refused, and a limiter that never refuses ends in a failed
    // expectation rather than an endless loop.
    for (int i = 0; i < 3 && last.status != 429; ++i) last = Api("POST", path, b);
    return last;
  };
  auto again = until_limited("/users", body(email));
  EXPECT_EQ(again.status, 429) << again.body;
  EXPECT_EQ(MessageKey(again), "rate.limit.exceeded");
  // Each of these spellings is sent for the first time. Were the limiter keyed on the raw text,
  // they would have a fresh allowance and get some other status, so 429 shows that case and
  // surrounding blanks are dropped before the limiter is asked.
  EXPECT_EQ(Api("POST", "/users", body(upper)).status, 429) << "another spelling shares the allowance";
  EXPECT_EQ(Api("POST", "/users", body(" " + email)).status, 429) << "another spelling shares the allowance";
  // A new user brings an address that the sign-up requests have not touched, so the recovery route
  // has to reach its limit by itself.
  auto u = E().CreateUser();
  auto limited = until_limited("/users/passwordRecovery", Body({{"email", u.Email}}));
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(MessageKey(limited), "rate.limit.exceeded");
  std::string other = u.Email;
  for (char& ch : other) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(Api("POST", "/users/passwordRecovery", Body({{"email", other}})).status, 429) << "the same address";
}

TEST_F(Users, TheOwnRecordLocaleAndSessions) {
  auto u = E().CreateUser();
  auto other = E().CreateUser();
  Headers h = Auth(u);
  auto me = Api("GET", "/users/" + std::to_string(u.ID), "", h);
  ASSERT_EQ(me.status, 200) << me.body;
  const json::Value v = At(me.JSON(), "resultObject");
  EXPECT_EQ(At(v, "id").AsInt(), u.ID);
  EXPECT_EQ(At(v, "email").AsString(), u.Email);
  // An unset phone number goes out as an object with String and Valid, not as null or an empty
  // string; clients see this exact form.
  EXPECT_EQ(json::Marshal(At(v, "phone_number")), R"({"String":"","Valid":false})");
  EXPECT_TRUE(At(v, "domainBinding").AsBool());
  EXPECT_TRUE(At(v, "face").AsBool());
  EXPECT_TRUE(At(v, "canChangePassword").AsBool());
  EXPECT_FALSE(At(v, "canUseMiniconf").AsBool());
  // These names must be missing altogether, not merely empty. The password is looked for in two
  // spellings, so a field that went out under its capitalised name would be noticed too.
  for (const char* hidden : {"password", "salt", "tvnPassword", "isAdmin", "Password"})
    EXPECT_EQ(v.Find(hidden), nullptr) << hidden;

  // The caller is signed in as u throughout. Another user's id gives 403 on the record, the locale
  // and the sessions, while an id that is not a number gives 400.
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/users/" + std::to_string(other.ID), 403},
      {"GET", "/users/x", 400},
      {"GET", "/users/" + std::to_string(other.ID) + "/sessions", 403},
      {"DELETE", "/users/" + std::to_string(other.ID) + "/sessions", 403},
      {"PATCH", "/users/" + std::to_string(other.ID), 403},
  };
  for (const auto& c : cases) EXPECT_EQ(Api(c.method, c.path, R"({"locale":"ru"})", h).status, c.status) << c.path;

  // The locale is trimmed and lowercased before it is stored, so " RU " becomes "ru". One that is
  // blank after trimming falls back to "en".
  for (const auto& [sent, stored] : std::vector<std::pair<std::string, std::string>>{{" RU ", "ru"}, {"  ", "en"}}) {
    auto r = Api("PATCH", "/users/" + std::to_string(u.ID), Body({{"locale", sent}}), h);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(At(r.JSON(), "resultObject").AsString(), "OK");
    std::string locale;
    ASSERT_FALSE(E().DB().QueryRow("SELECT locale FROM users WHERE id = $1", u.ID).Scan(locale));
    EXPECT_EQ(locale, stored);
  }

  Auth(u);  // a second session
  auto sessions = Api("GET", "/users/" + std::to_string(u.ID) + "/sessions?page[limit]=1", "", h);
  ASSERT_EQ(sessions.status, 200) << sessions.body;
  const json::Value sv = sessions.JSON();
  // Two sessions exist, the one behind h and the one just opened. With a page limit of 1 the total
  // stays 2 while the page holds 1, so the total must be counted apart from the page.
  EXPECT_EQ(At(sv, "totalCount").AsInt(), 2);
  EXPECT_EQ(At(sv, "countInPage").AsInt(), 1);
  const auto& first = At(sv, "resultObject")[0];
  EXPECT_EQ(At(first, "ip").AsString(), "127.0.0.1");
  EXPECT_TRUE(At(first, "expires_at").IsString());
  // The refresh token would let its holder renew the session, so it must not appear in the list.
  EXPECT_EQ(first.Find("refresh_token"), nullptr);
  auto closed = Api("DELETE", "/users/" + std::to_string(u.ID) + "/sessions", "", h);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(At(closed.JSON(), "resultObject").AsString(), "OK");
  // Every session is gone, this request's own with it.
  EXPECT_EQ(Api("GET", "/users/" + std::to_string(u.ID) + "/sessions", "", h).status, 401);
  // Auth(u) opens a new session for this request. A total of 1 shows both that a new sign-in works
  // and that the closed sessions are no longer listed.
  auto fresh = Api("GET", "/users/" + std::to_string(u.ID) + "/sessions", "", Auth(u));
  EXPECT_EQ(At(fresh.JSON(), "totalCount").AsInt(), 1) << fresh.body;
}

// Each request signs in anew, so the equal codes show that the code belongs to the user and not to
// the session. A different user gets a different code.
TEST_F(Users, TheDomainAddCodeStaysUntilUsed) {
  auto u = E().CreateUser();
  auto a = Api("POST", "/domainAddTokens", "", Auth(u));
  ASSERT_EQ(a.status, 200) << a.body;
  std::string code = At(At(a.JSON(), "resultObject"), "token").AsString();
  EXPECT_EQ(code.size(), 10u);
  auto b = Api("POST", "/domainAddTokens", "", Auth(u));
  EXPECT_EQ(At(At(b.JSON(), "resultObject"), "token").AsString(), code);
  EXPECT_NE(
      At(At(Api("POST", "/domainAddTokens", "", Auth(E().CreateUser())).JSON(), "resultObject"), "token").AsString(),
      code);
}

TEST_F(Users, ADomainsMembersWithTheirRoles) {
  auto owner = E().CreateUser();
  auto bob = E().CreateUser();
  auto d = E().CreateDomain(owner);
  // The owner needs no such request: creating the domain already made them its admin, as the list
  // below confirms.
  ASSERT_EQ(Api("POST", "/domains/" + std::to_string(d.ID) + "/users/" + std::to_string(bob.ID) + "/role",
                R"({"name":"operator"})", Auth(owner))
                .status,
            201);
  auto r = Api("GET", "/domains/" + std::to_string(d.ID) + "/users?include=roles", "", Auth(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = r.JSON();
  EXPECT_EQ(At(v, "totalCount").AsInt(), 2);
  // A reference into v, which therefore has to stay a named variable for as long as list is used.
  const auto& list = At(v, "resultObject");
  ASSERT_EQ(list.AsArray().size(), 2u);
  EXPECT_EQ(At(list[0], "id").AsInt(), owner.ID);
  EXPECT_EQ(At(At(list[0], "role"), "name").AsString(), "admin");
  EXPECT_EQ(At(list[1], "email").AsString(), bob.Email);
  EXPECT_EQ(At(At(list[1], "role"), "name").AsString(), "operator");
  // Skipping one of the two members leaves one on the page.
  auto paged = Api("GET", "/domains/" + std::to_string(d.ID) + "/users?include=roles&page[offset]=1", "", Auth(owner));
  EXPECT_EQ(At(paged.JSON(), "countInPage").AsInt(), 1) << paged.body;
  // The list is served only for include=roles. No include, an empty one and one that names
  // something more are all answered with 500 and the error nested under "Body", not with 400.
  for (const std::string q : {"", "?include=", "?include=subscriptions,roles"}) {
    auto bad = Api("GET", "/domains/" + std::to_string(d.ID) + "/users" + q, "", Auth(owner));
    EXPECT_EQ(bad.status, 500) << q << bad.body;
    EXPECT_EQ(bad.body, R"({"Body":{"result":"Error","error":"internal.server.error"}})");
  }
  // Bob is a member, yet the operator role is not enough to list the others.
  EXPECT_EQ(Api("GET", "/domains/" + std::to_string(d.ID) + "/users?include=roles", "", Auth(bob)).status, 403);
}

TEST_F(Users, UserDataKeepsExactBytesWithinTheAllowance) {
  auto u = E().CreateUser();
  Headers h = Auth(u);
  // The length is given because the first byte is zero and would otherwise end the string. It
  // counts 13 written bytes and the literal's closing zero, 14 in all, which is the 14 subtracted
  // from the allowance below.
  std::string bytes("\x00\x01{not json}\xff", 14);
  // The escaped path names the key "k 1", so this also covers the decoding of the key.
  ASSERT_EQ(Api("PUT", "/userData/k%201", bytes, h).status, 200);
  auto got = Api("GET", "/userData/k%201", "", h);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
  // A page put there is still handed out as bytes, never as a page.
  ASSERT_EQ(Api("PUT", "/userData/page", "<html><script>alert(1)</script></html>", h).status, 200);
  auto page = Api("GET", "/userData/page", "", h);
  EXPECT_EQ(page.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(page.header.Get("X-Content-Type-Options"), "nosniff");
  // The page has to go before the sums below, since its bytes would count against the allowance.
  ASSERT_EQ(Api("DELETE", "/userData/page", "", h).status, 200);
  auto missing = Api("GET", "/userData/none", "", h);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(MessageKey(missing), "not.found");
  EXPECT_EQ(Api("GET", "/userData/k%201", "", Auth(E().CreateUser())).status, 404) << "another user's key";

  // 1,048,576 bytes in all: the other keys and the new value count, the old value not.
  constexpr size_t kAllowance = 1048576;
  // With the 14 bytes under "k 1" this fills the allowance exactly: 14 + 1,048,562 = 1,048,576.
  // One byte more, in the next request, makes 1,048,577 and is refused.
  ASSERT_EQ(Api("PUT", "/userData/big", std::string(kAllowance - 14, 'a'), h).status, 200);
  auto over = Api("PUT", "/userData/big", std::string(kAllowance - 13, 'a'), h);
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_EQ(MessageKey(over), "user.data.limit.exceeded");
  EXPECT_EQ(Api("PUT", "/userData/big", std::string(kAllowance - 14, 'b'), h).status, 200) << "an overwrite";
  // One byte above the raw body limit, so the answer is 413 with the key for an oversized body
  // instead of the 400 for a spent allowance.
  auto huge = Api("PUT", "/userData/huge", std::string(kRawLimit + 1, 'c'), h);
  EXPECT_EQ(huge.status, 413) << huge.body;
  EXPECT_EQ(MessageKey(huge), "request.body.too.large");

  auto del = Api("DELETE", "/userData/big", "", h);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.body, R"({"result":"Ok","statusCode":200})");
  EXPECT_EQ(Api("GET", "/userData/big", "", h).status, 404);
  EXPECT_EQ(Api("DELETE", "/userData/big", "", h).status, 200) << "nothing to delete is no error";
}

TEST_F(Users, ReportsForEverybodyOnlyByACloudAdministrator) {
  auto u = E().CreateUser();
  EXPECT_EQ(Api("POST", "/users/enableReports", "", Auth(u)).status, 403);
  auto r = Api("POST", "/users/enableReports", "", Auth(E().CreateAdmin()));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  bool reports = false;
  // The row read is that of the ordinary user, not of the administrator who sent the request, so
  // the switch must have reached other accounts as well.
  ASSERT_FALSE(E().DB().QueryRow("SELECT reports FROM users WHERE id = $1", u.ID).Scan(reports));
  EXPECT_TRUE(reports);
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
