// Password sign-in, one-time codes, sign-up, confirmation, recovery, reactivation, sign-out,
// password and phone changes and token renewal, against the real identity services.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "local-tarvocloud/handler/v3/testing/doubles.h"
#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/main/jobrunner/config/config.h"
#include "local-tarvocloud/main/jobrunner/model/model.h"
#include "local-tarvocloud/main/jobrunner/sender/email.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/core/strings.h"
#include "platform/core/uuid.h"
#include "testing/smtp/smtp.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::Engine;
using testing::EngineTest;
using ::testing::HasSubstr;
using testing::Recorder;
using H = std::map<std::string, std::string>;

// Gives the string member of that name, or "" when the value is no object, lacks the key or holds
// something else there. A comparison with "" therefore can't tell a missing key from an empty one;
// where absence itself matters, the tests compare Find with nullptr.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f && f->IsString() ? f->AsString() : "";
}

// Builds the text of a JSON object whose values are strings. The recovery request takes a bare
// JSON string instead, so its callers put the quotes round the address by hand.
std::string Body(std::initializer_list<std::pair<const char*, std::string>> kv) {
  json::Value::Object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return json::Marshal(json::Value(o));
}

// A client address of this test alone: the records of a sign-in without a user carry only it.
std::string UniqueIP() {
  uint32_t n = 0;
  for (char ch : core::NewUUID()) n = n * 31 + static_cast<unsigned char>(ch);
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

// Roles are not part of these flows; a new account simply keeps none.
class NoDemoRoles : public model::testsupport::RoleServiceStub {
 public:
  // Hands back the user it was given, so a sign-up or sign-in goes on without a role lookup or
  // assignment.
  core::Result<model::User> AssignDemoRoleIfNeeded(model::DBContext&, const model::User& u) override { return u; }
};

// The fixture of these tests: the real services run behind E(), except for the role service, while
// mail_ and sms_ collect the messages the back end queues. Codes and tokens are read from there,
// as a recipient would read them.
class Auth : public EngineTest {
 protected:
  void SetUpDatabase() override {
    // The recorders subscribe before the base set-up runs, so that whatever is published from then
    // on can be seen by them. ASSERT_NE leaves the function on failure, and the rest of the set-up
    // is then skipped.
    mail_ = Recorder::Subscribe("cloud.notification.email");
    sms_ = Recorder::Subscribe("cloud.notification.sms");
    ASSERT_NE(mail_, nullptr);
    ASSERT_NE(sms_, nullptr);
    EngineTest::SetUpDatabase();
    // The slot is replaced after the base set-up, which has to come before E() is used.
    E().Replace(&model::ServiceSlots::RoleService,
                std::shared_ptr<model::RoleService>(std::make_shared<NoDemoRoles>()));
  }
  // Hands out the member, so a derived fixture can either fill options_ before it calls
  // Auth::SetUpDatabase, as SignUpByMail does, or override this method.
  testing::EngineOptions Options() override { return options_; }

  // The word right after marker in the last message naming recipient.
  std::string FromMessage(Recorder& r, const std::string& recipient, const std::string& marker) {
    // The recipient is looked for in the whole text of a message, so it has to be unique to the
    // test: a fresh e-mail address or phone number.
    auto got = r.WaitFor([&](const std::string& m) { return m.find(recipient) != std::string::npos; });
    if (got.empty()) {
      // ADD_FAILURE marks the test as failed but doesn't stop it. The caller gets "" and must
      // assert that it isn't empty if the next steps would make no sense without the word.
      ADD_FAILURE() << "no message to " << recipient;
      return "";
    }
    // The last match counts, because one address can get several messages, as when a one-time code
    // is sent again.
    const std::string& m = got.back();
    size_t at = m.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << marker << " not in " << m;
      return "";
    }
    // Moves at past the marker and starts end at the same place, so the marker itself isn't part
    // of the result.
    size_t end = at += marker.size();
    // Takes letters, digits, '-' and '_' and stops at the first other character or at the end of
    // the text. With the marker "token=" the text token=ab-1_x" gives ab-1_x. The cast is needed
    // because isalnum is undefined for negative char values.
    while (end < m.size() && (std::isalnum(static_cast<unsigned char>(m[end])) || m[end] == '-' || m[end] == '_'))
      ++end;
    return m.substr(at, end - at);
  }

  // Signs in with a password from the given client address. That address is what the audit checks
  // filter by, so a test that counts records passes one of its own and keeps it for all the
  // requests it wants counted.
  testing::Reply Login(const std::string& email, const std::string& password, const std::string& ip,
                       const std::string& client = "web-1") {
    return E().Do("POST", "/users/login", Body({{"clientID", client}, {"email", email}, {"password", password}}),
                  {{"X-Real-Ip", ip}});
  }

  testing::EngineOptions options_;
  std::unique_ptr<Recorder> mail_, sms_;
};

// The password that accounts made by CreateUser and CreateBlockedUser sign in with.
const std::string kPassword = "Secret-pass1";

// Writes the records one per line, for the message of a failed count: the number alone wouldn't
// show which record is missing or extra.
std::string Dump(const std::vector<json::Value>& recs) {
  std::string out;
  for (const auto& r : recs) out += json::Marshal(r) + "\n";
  return out;
}

// The error key of a reply, or "" if there is none, as in a success.
std::string Key(const testing::Reply& r) { return Str(r.JSON(), "key"); }

// The records of one account or address, the sign-ins left out.
std::function<bool(const json::Value&)> NotLogin(const std::string& email, const std::string& ip = "-") {
  // Captures by value, since the returned function outlives the parameters, which are references.
  return [=](const json::Value& v) {
    // The default "-" equals no real address, so the user name alone decides then. An empty
    // default wouldn't do: Str gives "" for a record without an ip, and all of those would match.
    // The rfind at position 0 is a prefix test: it drops "audit.user.login.success" and keeps
    // "audit.user.logout.success".
    return (Str(v, "user_name") == email || Str(v, "ip") == ip) &&
           Str(v, "event_type").rfind("audit.user.login", 0) != 0;
  };
}

// One good sign-in and two bad ones from the same address, then their three records in the order
// of the requests.
TEST_F(Auth, PasswordSignInAndItsRecords) {
  auto u = E().CreateUser();
  std::string ip = UniqueIP();
  auto ok = Login(u.Email, kPassword, ip);
  ASSERT_EQ(ok.status, 200) << ok.body;
  json::Value pair = ok.JSON();
  EXPECT_FALSE(Str(pair, "accessToken").empty());
  EXPECT_FALSE(Str(pair, "refreshToken").empty());
  EXPECT_EQ(pair.Find("needOTPCheck"), nullptr) << "false is left out";
  // Changing the phone number serves as a probe that needs a valid access token. The probes of the
  // other tests use other numbers, because a number held by another account is refused with 400,
  // which would hide the answer about the token.
  auto me = E().Do("PATCH", "/users/phoneNumber", Body({{"phoneNumber", "+79990001122"}}),
                   {{"Authorization", "Bearer " + Str(pair, "accessToken")}});
  EXPECT_EQ(me.status, 200) << "the issued token passes: " << me.body;

  // Both failures have status 401 and differ in the key alone, so the key is what tells a wrong
  // password from an unknown address.
  struct Case {
    std::string email, password;
    int status;
    std::string key;
  } cases[] = {{u.Email, "wrong", 401, "error.wrong.password"},
               {Engine::UniqueEmail("nobody"), kPassword, 401, "error.user.not.found.by.email"}};
  for (const auto& c : cases) {
    auto r = Login(c.email, c.password, ip);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Key(r), c.key);
  }
  // Filtered by address, because the failed sign-ins carry no user name to search for.
  auto recs = E().AuditWhere([&](const json::Value& v) { return Str(v, "ip") == ip; }, 3);
  ASSERT_EQ(recs.size(), 3u) << Dump(recs);
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.user.login.success");
  EXPECT_EQ(Str(recs[0], "user_name"), u.Email);
  // Record 0 is the success, so record i belongs to cases[i - 1]: record 1 to the wrong password,
  // record 2 to the unknown address.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(Str(recs[i], "event_type"), "audit.user.login.failed");
    EXPECT_EQ(Str(recs[i], "error"), cases[i - 1].key);
    EXPECT_EQ(recs[i].Find("user_name"), nullptr) << "a failed sign-in carries the address only";
    EXPECT_EQ(recs[i].Find("user_id"), nullptr);
  }
}

// The same fixture with audit mode switched off.
class AuthOff : public Auth {
 protected:
  testing::EngineOptions Options() override { return {.audit_mode = false}; }
};

TEST_F(AuthOff, NoRecordsWithoutAuditMode) {
  auto u = E().CreateUser();
  std::string ip = UniqueIP();
  EXPECT_EQ(Login(u.Email, kPassword, ip).status, 200);
  EXPECT_EQ(Login(u.Email, "wrong", ip).status, 401);
  // A success and a failure like those recorded in PasswordSignInAndItsRecords must leave nothing
  // here. As no record is expected, the call names a time of one second itself.
  EXPECT_TRUE(E().AuditWhere([&](const json::Value& v) { return Str(v, "ip") == ip; }, 1, core::Second).empty());
}

// Switches on the second factor for all sign-ins, so a correct password is answered with
// needOTPCheck and the pair comes from /users/otp/verify.
class SecondFactor : public Auth {
 protected:
  testing::EngineOptions Options() override {
    return {.env = {{"TARVOCLOUD_AUTH_ENABLE_2FA", "true"}, {"TARVOCLOUD_AUTH_2FA_COVERAGE", "all"}}};
  }
  // The marker is a raw string, so its backslashes are real characters: the code sits in JSON text
  // that is itself quoted inside the JSON of the message, where each quote is written as \".
  std::string Code(const std::string& email) { return FromMessage(*mail_, email, R"(\"otp\":\")"); }
};

// Follows a sign-in through both steps: password, code by mail, code sent again, a wrong code, the
// right one.
TEST_F(SecondFactor, CodeThenPair) {
  auto u = E().CreateUser();
  std::string ip = UniqueIP();
  auto first = Login(u.Email, kPassword, ip);
  ASSERT_EQ(first.status, 200) << first.body;
  // Comparing the whole body also proves that the first step hands out no tokens.
  EXPECT_EQ(first.body, "{\"needOTPCheck\":true}\n");
  std::string code = Code(u.Email);
  ASSERT_FALSE(code.empty());

  auto resend = E().Do("POST", "/users/otp/send", Body({{"email", u.Email}}));
  EXPECT_EQ(resend.status, 200) << resend.body;
  EXPECT_EQ(resend.body, "");
  EXPECT_EQ(resend.header.Get("Content-Type"), "") << "no body, no content type";
  auto nobody = E().Do("POST", "/users/otp/send", Body({{"email", Engine::UniqueEmail("nobody")}}));
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(Key(nobody), "error.user.not.found.by.email");
  code = Code(u.Email);  // the code sent again (or a fresh one)
  // Sends the client address of the first step too, so that the records of both steps can be found
  // with one filter.
  auto verify = [&](const std::string& otp) {
    return E().Do("POST", "/users/otp/verify", Body({{"clientID", "web-1"}, {"email", u.Email}, {"otp", otp}}),
                  {{"X-Real-Ip", ip}});
  };
  // Picks a wrong code that can't be the real one by chance: if the mailed code is "000000",
  // "111111" is sent instead.
  auto wrong = verify(code == "000000" ? "111111" : "000000");
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_EQ(Key(wrong), "error.otp.wrong");
  // The wrong attempt before this didn't use up the code; the same one still gives the pair.
  auto right = verify(code);
  ASSERT_EQ(right.status, 200) << right.body;
  EXPECT_FALSE(Str(right.JSON(), "accessToken").empty());
  EXPECT_FALSE(Str(right.JSON(), "refreshToken").empty());

  // The first step was sent from this address as well, so a count of two shows that it left no
  // record. The two /users/otp/send requests carry no X-Real-Ip and don't come into it.
  auto recs = E().AuditWhere([&](const json::Value& v) { return Str(v, "ip") == ip; }, 2);
  ASSERT_EQ(recs.size(), 2u) << "no record for the first step";
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.otp.verify.failed");
  // Unlike a failed password, a failed code is recorded with the user's name and id.
  EXPECT_EQ(Str(recs[0], "user_name"), u.Email);
  EXPECT_EQ(recs[0]["user_id"].AsInt(), u.ID);
  EXPECT_EQ(Str(recs[1], "event_type"), "audit.user.login.success");
  EXPECT_EQ(recs[1]["user_id"].AsInt(), u.ID);
}

// With the second factor on, the confirmation of a recovery or a reactivation is answered with 403
// in place of a pair, yet its effect on the account stays. A 403 here must not be read as "nothing
// happened".
TEST_F(SecondFactor, RecoveryAndReactivationKeepTheirStepButGiveNoPair) {
  auto u = E().CreateUser();
  auto r = E().Do("POST", "/users/passwordRecovery", "\"" + u.Email + "\"");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string token = FromMessage(*mail_, u.Email, "recoveryConfirmation?token=");
  auto confirm = E().Do("POST", "/users/recoveryConfirmation",
                        Body({{"clientID", "web-1"}, {"confirmToken", token}, {"newPassword", "Other-pass22"}}));
  EXPECT_EQ(confirm.status, 403) << confirm.body;
  EXPECT_EQ(Key(confirm), "error.otp.check.required");
  EXPECT_EQ(Str(confirm.JSON(), "accessToken"), "");
  // Signing in with the new password gets as far as the code step, which a rejected password would
  // not.
  auto with_new = Login(u.Email, "Other-pass22", UniqueIP());
  EXPECT_EQ(with_new.body, "{\"needOTPCheck\":true}\n") << "the new password was kept";

  auto blocked = E().CreateBlockedUser();
  // The refused sign-in with the right password is what makes the back end send the reactivation
  // mail, so it has to come before the mail is read.
  auto refused = Login(blocked.Email, kPassword, UniqueIP());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Key(refused), "error.user.blocked");
  std::string rt = FromMessage(*mail_, blocked.Email, "reactivationConfirmation?token=");
  auto re = E().Do("POST", "/users/reactivationConfirmation",
                   Body({{"clientID", "web-1"}, {"confirmToken", rt}, {"password", kPassword}}));
  EXPECT_EQ(re.status, 403) << re.body;
  EXPECT_EQ(Key(re), "error.otp.check.required");
  // Starts as true, so the check below passes only if the query really wrote false.
  bool still_blocked = true;
  // Scan returns an error that is true when something failed, hence ASSERT_FALSE for success. The
  // other database checks here work the same way.
  ASSERT_FALSE(E().DB().QueryRow("SELECT is_blocked FROM users WHERE id = $1", blocked.ID).Scan(still_blocked));
  EXPECT_FALSE(still_blocked) << "the block was lifted";
}

// The counterpart without a second factor: here both confirmations answer with a pair straight
// away.
TEST_F(Auth, RecoveryAndReactivationSignIn) {
  auto u = E().CreateUser();
  std::string ip = UniqueIP();
  auto r = E().Do("POST", "/users/passwordRecovery", "\"" + u.Email + "\"");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.body, "{\"description\":\"confirm.recovery.required\"}\n");
  std::string token = FromMessage(*mail_, u.Email, "recoveryConfirmation?token=");
  auto confirm = E().Do("POST", "/users/recoveryConfirmation",
                        Body({{"clientID", "web-1"}, {"confirmToken", token}, {"newPassword", "Other-pass22"}}),
                        {{"X-Real-Ip", ip}});
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_FALSE(Str(confirm.JSON(), "accessToken").empty());
  // A recovery token works once. The second try has another new password and is still refused
  // because of the token.
  auto again = E().Do("POST", "/users/recoveryConfirmation",
                      Body({{"clientID", "web-1"}, {"confirmToken", token}, {"newPassword", "Third-pass33"}}));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Key(again), "error.confirm.token.already.used");
  auto unknown = E().Do("POST", "/users/passwordRecovery", "\"" + Engine::UniqueEmail("nobody") + "\"");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Key(unknown), "error.recovery.email.not.exists");
  // Two records are expected for this account, the request and its confirmation, in that order.
  // The confirmation also shows the address it was sent from.
  auto recs = E().AuditOf(u.Email, 2);
  ASSERT_EQ(recs.size(), 2u) << Dump(recs);
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.auth.password.recovery.success");
  EXPECT_EQ(Str(recs[1], "event_type"), "audit.auth.confirm.recovery.success");
  EXPECT_EQ(Str(recs[1], "ip"), ip);

  auto blocked = E().CreateBlockedUser();
  EXPECT_EQ(Login(blocked.Email, kPassword, UniqueIP()).status, 403);
  std::string rt = FromMessage(*mail_, blocked.Email, "reactivationConfirmation?token=");
  // A wrong password doesn't use up the reactivation token: the next request sends the same token
  // with the right password and succeeds.
  auto wrong = E().Do("POST", "/users/reactivationConfirmation",
                      Body({{"clientID", "web-1"}, {"confirmToken", rt}, {"password", "wrong"}}));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Key(wrong), "error.wrong.password");
  auto re = E().Do("POST", "/users/reactivationConfirmation",
                   Body({{"clientID", "web-1"}, {"confirmToken", rt}, {"password", kPassword}}));
  ASSERT_EQ(re.status, 200) << re.body;
  EXPECT_FALSE(Str(re.JSON(), "refreshToken").empty());
  // The sign-in that was refused with 403 before the reactivation now passes, so the block is
  // gone.
  EXPECT_EQ(Login(blocked.Email, kPassword, UniqueIP()).status, 200);
}

// The confirmation mail as the worker sends it: the message the back end queued, through the
// worker's SMTP sender, read back from the mail sink.
class SignUpByMail : public Auth {
 protected:
  // Creates the template and names it in options_ before the set-up of Auth, since that is where
  // the engine is prepared; a setting added afterwards could come too late.
  void SetUpDatabase() override {
    // mkdtemp writes the chosen name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/v3-templates-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    templates_ = dir;
    ::mkdir((templates_ + "/en").c_str(), 0755);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    // The page holds nothing but the link, which the sender fills in for ConfirmLink.
    std::ofstream(templates_ + "/en/confirm.html") << "<p><a href=\"{{.ConfirmLink}}\">Confirm</a></p>";
    // The path is relative to templates_, which FromMailServer hands to the sender as
    // EmailTemplatePath.
    options_.env["TARVOCLOUD_EMAIL_TEMPLATE_EN_EMAIL_CONFIRM"] = "en/confirm.html";
    Auth::SetUpDatabase();
  }
  // The directory is removed last, after the base fixture has been taken down.
  void TearDown() override {
    Auth::TearDown();
    (void)std::system(("rm -rf " + templates_).c_str());
  }
  // The word after marker in the mail the sink received for recipient.
  std::string FromMailServer(const std::string& recipient, const std::string& marker) {
    // Takes the message the back end queued for this recipient, the last one if there are several.
    auto queued = mail_->WaitFor([&](const std::string& m) { return m.find(recipient) != std::string::npos; });
    if (queued.empty()) return "";
    json::Value envelope;
    EXPECT_FALSE(json::Unmarshal(queued.back(), envelope));
    main::jobrunner::model::Email e;
    // The payload is turned back into text and parsed again, this time into the worker's own Email
    // type, so the test also fails if the two sides disagree about the form of the message.
    EXPECT_FALSE(json::Unmarshal(json::Marshal(envelope["payload"]), e)) << queued.back();
    // The sink lives until the function returns, so it is there for the whole sending. It has to
    // run before env is filled, because its port is known only then.
    auto sink = tctest::smtp::Server::Start({});
    if (!sink.ok()) {
      ADD_FAILURE() << "mail sink: " << sink.error().Message();
      return "";
    }
    main::jobrunner::config::EmailEnv env;
    env.From = "noreply@cloud.test";
    env.FromName = "Cloud";
    env.SmtpServer = "127.0.0.1";
    env.SmtpPort = (*sink)->Port();
    env.SmtpUserName = "user";
    env.SmtpPassword = "secret";
    env.SmtpTLSSkipVerify = true;
    env.EmailTemplatePath = templates_;
    auto sender = main::jobrunner::sender::NewSMTPSender(env);
    if (!sender.ok()) {
      ADD_FAILURE() << sender.error().Message();
      return "";
    }
    // The error is true on failure; sending is done with the worker's sender and the template on
    // disk.
    if (core::Error err = (*sender)->send(e)) {
      ADD_FAILURE() << "sending: " << err.Message();
      return "";
    }
    auto conns = (*sink)->Connections(1);
    if (conns.empty() || conns[0].messages.empty()) {
      ADD_FAILURE() << "the sink received nothing";
      return "";
    }
    // A reference into conns, which stays alive to the end of the function; substr returns a copy.
    const std::string& data = conns[0].messages[0].data;
    // Checks the recipient given in the SMTP dialogue, which is separate from whatever address the
    // text of the mail shows.
    EXPECT_THAT(conns[0].messages[0].rcpt_tos, ::testing::Contains(recipient));
    size_t at = data.find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << marker << " not in " << data;
      return "";
    }
    // Cuts the word out as FromMessage does, with letters, digits and '-' as its characters.
    size_t end = at += marker.size();
    while (end < data.size() && (std::isalnum(static_cast<unsigned char>(data[end])) || data[end] == '-')) ++end;
    return data.substr(at, end - at);
  }
  std::string templates_;
};

// The token comes from the rendered mail and not from the queued message, so the template, the
// link and the sending are covered too. The locale "en" goes with the template set up above.
TEST_F(SignUpByMail, TheMailedTokenCreatesTheAccount) {
  std::string email = Engine::UniqueEmail("mailed");
  auto s = E().Do("POST", "/users/signup",
                  Body({{"clientID", "web"}, {"email", email}, {"password", "Abcdef-12345"}, {"locale", "en"}}));
  ASSERT_EQ(s.status, 201) << s.body;
  std::string token = FromMailServer(email, "emailConfirmation?token=");
  ASSERT_FALSE(token.empty());
  auto confirm = E().Do("POST", "/users/emailConfirmation", Body({{"clientID", "web"}, {"confirmToken", token}}));
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_FALSE(Str(confirm.JSON(), "accessToken").empty());
  EXPECT_EQ(Login(email, "Abcdef-12345", UniqueIP()).status, 200);
}

// Sign-up, confirmation, the same confirmation again, and a second sign-up with the address that
// is now taken.
TEST_F(Auth, SignUpByEmail) {
  std::string email = Engine::UniqueEmail("signup");
  std::string ip = UniqueIP();
  auto s = E().Do("POST", "/users/signup", Body({{"clientID", "web"}, {"email", email}, {"password", "Abcdef-12345"}}));
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_EQ(s.body, "{\"description\":\"confirm.email.required\"}\n");
  std::string token = FromMessage(*mail_, email, "emailConfirmation?token=");
  ASSERT_FALSE(token.empty());
  // Sends the same token on each call: the first creates the account and signs in, the second must
  // be refused.
  auto confirm = [&] {
    return E().Do("POST", "/users/emailConfirmation", Body({{"clientID", "web"}, {"confirmToken", token}}),
                  {{"X-Real-Ip", ip}});
  };
  auto first = confirm();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(Str(first.JSON(), "accessToken").empty());
  auto second = confirm();
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(Key(second), "error.confirm.token.already.used");
  EXPECT_EQ(Login(email, "Abcdef-12345", UniqueIP()).status, 200);

  auto taken = E().Do("POST", "/users/signup", Body({{"clientID", "web"}, {"email", email}, {"password", "Abcdef-1"}}));
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(Key(taken), "error.register.user.already.exists");

  // Searches by name and by address, because the failed confirmation carries no user name and is
  // found through its ip alone. The two sign-ups were sent without X-Real-Ip and are found by
  // name.
  auto recs = E().AuditWhere(NotLogin(email, ip), 4);
  ASSERT_EQ(recs.size(), 4u) << Dump(recs);
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.auth.signup.success");
  EXPECT_EQ(Str(recs[1], "event_type"), "audit.auth.confirm.email.success");
  EXPECT_EQ(Str(recs[1], "ip"), ip);
  // The account came into being with the confirmation and the test doesn't know its id, so any
  // positive one will do.
  EXPECT_GT(recs[1]["user_id"].AsInt(), 0);
  EXPECT_EQ(Str(recs[2], "event_type"), "audit.auth.confirm.email.failed");
  EXPECT_EQ(recs[2].Find("user_name"), nullptr);
  EXPECT_EQ(Str(recs[3], "event_type"), "audit.auth.signup.failed");
}

// Sets the one-time-code mode to SMS without the settings of SecondFactor. Sign-up and phone
// changes then ask for a code sent to the number.
class SignUpBySMS : public Auth {
 protected:
  testing::EngineOptions Options() override { return {.env = {{"TARVOCLOUD_AUTH_2FA_MODE", "sms"}}}; }
};

// A number of this run: the recorder sees the codes of every test process.
std::string UniquePhone() {
  uint32_t n = 0;
  for (char ch : core::NewUUID()) n = n * 31 + static_cast<unsigned char>(ch);
  // The remainder lies between 0 and 8999998, so the last part lies between 1000000 and 9999998
  // and has seven digits each time: n = 9000000 gives "+79991000001".
  return "+7999" + std::to_string(1000000 + n % 8999999);
}

// The order is fixed: the code by SMS first, then the mail with the token, and the account exists
// after the mail is confirmed.
TEST_F(SignUpBySMS, CodeThenMailThenAccount) {
  std::string email = Engine::UniqueEmail("sms");
  std::string phone = UniquePhone();
  auto s = E().Do("POST", "/users/signup",
                  Body({{"clientID", "app"}, {"email", email}, {"password", "Abcdef-12345"}, {"phoneNumber", phone}}));
  ASSERT_EQ(s.status, 201) << s.body;
  EXPECT_EQ(s.body, "{\"needOTPCheck\":true}\n");
  std::string code = FromMessage(*sms_, phone, "verification code: ");
  ASSERT_FALSE(code.empty());
  // One digit more than the real code, so it can't match whatever the code is. The attempt doesn't
  // spoil the real code, which is accepted next.
  auto wrong = E().Do("POST", "/users/signup/otp/verify", Body({{"email", email}, {"otp", code + "9"}}));
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(Key(wrong), "error.otp.wrong");
  auto ok = E().Do("POST", "/users/signup/otp/verify", Body({{"email", email}, {"otp", code}}));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"description\":\"confirm.email.required\"}\n");
  std::string token = FromMessage(*mail_, email, "emailConfirmation?token=");
  auto confirm = E().Do("POST", "/users/emailConfirmation", Body({{"clientID", "app"}, {"confirmToken", token}}));
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  // The number given at sign-up has to survive both steps and end up in the stored account.
  std::string stored;
  ASSERT_FALSE(E().DB().QueryRow("SELECT phone_number FROM users WHERE email = $1", email).Scan(stored));
  EXPECT_EQ(stored, phone);
  // Once the account is confirmed the pending sign-up is gone, so there is nothing left to send a
  // code for.
  auto gone = E().Do("POST", "/users/signup/otp/send", Body({{"email", email}}));
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(Key(gone), "error.temp.user.not.found");
  // The first request, answered with needOTPCheck, leaves no record; the success of the sign-up is
  // recorded when the code is accepted. That is why the wrong code comes first in the list.
  auto recs = E().AuditWhere(NotLogin(email), 3);
  ASSERT_EQ(recs.size(), 3u) << Dump(recs);
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.auth.signup.failed");
  EXPECT_EQ(Str(recs[0], "error"), "error.otp.wrong");
  EXPECT_EQ(Str(recs[1], "event_type"), "audit.auth.signup.success");
  EXPECT_EQ(Str(recs[2], "event_type"), "audit.auth.confirm.email.success");
}

using PhoneChangeBySMS = SignUpBySMS;

// The number is checked as the confirmation will store it, trimmed: a taken one with blanks
// after it (all the description lets through) is refused when the change is asked for, and a
// free one is stored without them.
TEST_F(PhoneChangeBySMS, TheNumberIsCheckedAsItWillBeStored) {
  // The number the first three cases collide with, held by an account of its own.
  const std::string held = UniquePhone();
  auto holder = E().CreateUser({.phone = held});
  struct Case {
    std::string phone;
    int status;
    std::string key;
  } cases[] = {
      {held + " ", 400, "error.phone.number.already.exist"},
      {held + "\t ", 400, "error.phone.number.already.exist"},
      {held, 400, "error.phone.number.already.exist"},
      {UniquePhone() + "  ", 200, ""},
  };
  for (const auto& c : cases) {
    // Marshal puts the number in quotes and escapes a tab as \t, so the blanks can be seen in a
    // failure message.
    SCOPED_TRACE(json::Marshal(c.phone));
    // A new account for each case, so that no pending change or stored number carries over to the
    // next one.
    auto u = E().CreateUser();
    std::string token = E().AccessToken(u);
    auto r = E().Do("PATCH", "/users/phoneNumber", Body({{"phoneNumber", c.phone}}), {{"Authorization", token}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(Key(r), c.key) << r.body;
      continue;
    }
    EXPECT_EQ(r.body, "{\"needOTPCheck\":true}\n");
    // The message is looked for under the trimmed number, for instance "+79991234567" when
    // "+79991234567" with two blanks was sent, and the stored value is compared with the same
    // form.
    std::string trimmed(core::strings::TrimSpace(c.phone));
    std::string code = FromMessage(*sms_, trimmed, "verification code: ");
    ASSERT_FALSE(code.empty());
    auto v = E().Do("POST", "/users/phoneNumber/verify", Body({{"otp", code}}), {{"Authorization", token}});
    EXPECT_EQ(v.status, 200) << v.body;
    std::string stored;
    ASSERT_FALSE(E().DB().QueryRow("SELECT phone_number FROM users WHERE id = $1", u.ID).Scan(stored));
    EXPECT_EQ(stored, trimmed);
  }
  // The refused requests must not have taken the number away from its holder either.
  std::string kept;
  ASSERT_FALSE(E().DB().QueryRow("SELECT phone_number FROM users WHERE id = $1", holder.ID).Scan(kept));
  EXPECT_EQ(kept, held);
}

// A number taken between the request and its confirmation (or by a pending change saved
// before the request checked the stored form) is refused at the confirmation with the same
// key, and the account keeps its number.
TEST_F(PhoneChangeBySMS, ANumberTakenBeforeTheConfirmationIsRefused) {
  // The account starts with a number of its own, so the end of the test can show that the refusal
  // left it in place.
  const std::string own = UniquePhone(), wanted = UniquePhone();
  auto u = E().CreateUser({.phone = own});
  std::string token = E().AccessToken(u);
  auto r = E().Do("PATCH", "/users/phoneNumber", Body({{"phoneNumber", wanted}}), {{"Authorization", token}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string code = FromMessage(*sms_, wanted, "verification code: ");
  ASSERT_FALSE(code.empty());
  // Takes the wanted number directly, between the request, which found it free, and the
  // confirmation. The code is still the right one, so the refusal below is about the number.
  E().CreateUser({.phone = wanted});
  auto v = E().Do("POST", "/users/phoneNumber/verify", Body({{"otp", code}}), {{"Authorization", token}});
  EXPECT_EQ(v.status, 400) << v.body;
  EXPECT_EQ(Key(v), "error.phone.number.already.exist") << v.body;
  EXPECT_EQ(Str(v.JSON(), "description"), "error.phone.number.already.exist") << v.body;
  std::string stored;
  ASSERT_FALSE(E().DB().QueryRow("SELECT phone_number FROM users WHERE id = $1", u.ID).Scan(stored));
  EXPECT_EQ(stored, own);
}

// The same request is made before and after the sign-out with the same token, so the session is
// the one thing that changed between them.
TEST_F(Auth, LogoutEndsTheSessionAtOnce) {
  auto u = E().CreateUser();
  std::string token = E().AccessToken(u);
  auto probe = [&] {
    return E().Do("PATCH", "/users/phoneNumber", Body({{"phoneNumber", "+79990002233"}}), {{"Authorization", token}});
  };
  ASSERT_EQ(probe().status, 200) << "the memoized session check is warm now";
  auto out = E().Do("POST", "/users/logout", "", {{"Authorization", token}});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "");
  // A session check remembered from the first probe must not let this one through.
  auto after = probe();
  EXPECT_EQ(after.status, 401) << after.body;
  EXPECT_EQ(Key(after), "error.not.authenticated");
  EXPECT_EQ(Str(after.JSON(), "description"), "session is finished");

  auto none = E().Do("POST", "/users/logout");
  EXPECT_EQ(none.status, 500) << "an empty token does not parse: " << none.body;
  // One record is expected: the sign-out without a token belongs to no account.
  auto recs = E().AuditOf(u.Email, 1);
  ASSERT_EQ(recs.size(), 1u) << Dump(recs);
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.user.logout.success");
}

TEST_F(Auth, RefreshRenewsTheSessionUntilItEnds) {
  auto u = E().CreateUser();
  auto login = Login(u.Email, kPassword, UniqueIP(), "phone-7");
  ASSERT_EQ(login.status, 200);
  std::string refresh = Str(login.JSON(), "refreshToken"), access = Str(login.JSON(), "accessToken");
  ASSERT_NE(E().Registry(), nullptr);
  // Read after the sign-in, so the increase by one that is checked below comes from the renewal
  // alone.
  double sessions = E().Registry()->Backend().userSessionTotal->Value();
  auto renewed = E().Do("POST", "/auth/tokens", "", {{"Authorization", "Bearer " + refresh}});
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(E().Registry()->Backend().userSessionTotal->Value(), sessions + 1) << "a renewal is counted as a sign-in";
  std::string refresh2 = Str(renewed.JSON(), "refreshToken");
  EXPECT_FALSE(refresh2.empty());
  EXPECT_FALSE(Str(renewed.JSON(), "accessToken").empty());

  // The other way round from a renewal: a token that is valid for requests is not accepted for
  // getting a new pair.
  auto with_access = E().Do("POST", "/auth/tokens", "", {{"Authorization", access}});
  EXPECT_EQ(with_access.status, 500) << "an access token is no refresh token: " << with_access.body;

  // Signs out with the access token of the renewed pair. The refresh token from that pair was not
  // used yet, and it is refused below because its session has ended.
  ASSERT_EQ(
      E().Do("POST", "/users/logout", "", {{"Authorization", "Bearer " + Str(renewed.JSON(), "accessToken")}}).status,
      200);
  auto finished = E().Do("POST", "/auth/tokens", "", {{"Authorization", refresh2}});
  EXPECT_EQ(finished.status, 403) << finished.body;
  EXPECT_EQ(Key(finished), "session is finished");
}

// A blocked account keeps the pair it held; neither it nor a recovery gives it a new one.
TEST_F(Auth, ABlockedAccountRenewsNothingAndARecoveryGivesItNoPair) {
  auto u = E().CreateUser();
  auto login = Login(u.Email, kPassword, UniqueIP());
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string refresh = Str(login.JSON(), "refreshToken");
  // Blocks the account in the database and leaves its session alone, so the refresh token from the
  // sign-in is still there to be tried.
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET is_blocked = true WHERE id = $1", u.ID).error());

  auto renewed = E().Do("POST", "/auth/tokens", "", {{"Authorization", "Bearer " + refresh}});
  EXPECT_EQ(renewed.status, 403) << renewed.body;
  EXPECT_EQ(Key(renewed), "error.user.blocked");
  EXPECT_EQ(Str(renewed.JSON(), "accessToken"), "");

  // A recovery can be asked for while the account is blocked; the refusal comes at the
  // confirmation.
  auto asked = E().Do("POST", "/users/passwordRecovery", "\"" + u.Email + "\"");
  ASSERT_EQ(asked.status, 201) << asked.body;
  std::string token = FromMessage(*mail_, u.Email, "recoveryConfirmation?token=");
  auto confirm = E().Do("POST", "/users/recoveryConfirmation",
                        Body({{"clientID", "web-1"}, {"confirmToken", token}, {"newPassword", "Other-pass22"}}));
  EXPECT_EQ(confirm.status, 403) << confirm.body;
  EXPECT_EQ(Key(confirm), "error.user.blocked");
  EXPECT_EQ(Str(confirm.JSON(), "accessToken"), "");
  // Starts at -1, so a query that wrote nothing can't pass for zero sessions. The condition on
  // expires_at counts just those still running, as an ended session may keep its row.
  int64_t sessions = -1;
  ASSERT_FALSE(E().DB()
                   .QueryRow("SELECT count(*) FROM user_session WHERE user_id = $1 AND expires_at > now()", u.ID)
                   .Scan(sessions));
  EXPECT_EQ(sessions, 0) << "the recovery ended the old session and opened none";
}

// The one-time-code step's failures pass through the other conversion: a fault shows a fixed
// key, its text stays in the log.
TEST_F(SecondFactor, AFaultOfTheCodeStepShowsNoInternalText) {
  // Passes everything on to the service it wraps except GenerateTokens, which fails. The code
  // itself is thus checked by the real service, and the fault strikes where the pair would be
  // issued.
  class FailingSessions : public testing::AuthServiceOver {
   public:
    using AuthServiceOver::AuthServiceOver;
    core::Result<model::IssuedTokens> GenerateTokens(model::DBContext&, const model::User&, const std::string&,
                                                     const std::string&) override {
      // Made to look like the message of a database driver, with an address in it that can be
      // searched for in the reply.
      return util::NewServerError(core::errors::New("pq: could not connect to server at 10.0.0.5:5432"));
    }
  };
  auto u = E().CreateUser();
  ASSERT_EQ(Login(u.Email, kPassword, UniqueIP()).status, 200);
  std::string code = Code(u.Email);
  ASSERT_FALSE(code.empty());
  // The swap comes after the first step, which runs on the real service. The argument is evaluated
  // before Replace is called, so the wrapper receives the service in use until then and not
  // itself.
  E().Replace(&model::ServiceSlots::AuthService,
              std::shared_ptr<model::AuthService>(std::make_shared<FailingSessions>(E().Services().AuthService())));
  auto r = E().Do("POST", "/users/otp/verify", Body({{"clientID", "web-1"}, {"email", u.Email}, {"otp", code}}));
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(Key(r), "internal server error") << r.body;
  EXPECT_EQ(r.body.find("10.0.0.5"), std::string::npos) << r.body;
}

// Covers a change with the old password, the refusal for a demo account, and the first own
// password of an account that came from a social network.
TEST_F(Auth, PasswordChanges) {
  auto u = E().CreateUser();
  // Two clients of one user hold separate sessions, so the test can see what a change made by one
  // does to the other.
  std::string other = E().AccessToken(u, "other-client");
  std::string mine = E().AccessToken(u, "my-client");
  auto change = [&](const std::string& token, const std::string& old_pw, const std::string& new_pw) {
    return E().Do("POST", "/users/changePassword",
                  Body({{"clientId", "my-client"}, {"oldPassword", old_pw}, {"newPassword", new_pw}}),
                  {{"Authorization", token}});
  };
  auto wrong = change(mine, "not-it", "Brand-new-pass9");
  EXPECT_EQ(wrong.status, 403) << wrong.body;
  EXPECT_EQ(Key(wrong), "error.wrong.old.password");
  auto ok = change(mine, kPassword, "Brand-new-pass9");
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The change answers with a new pair, and the client has to go on with that one.
  std::string fresh = "Bearer " + Str(ok.JSON(), "accessToken");
  auto probe = [&](const std::string& token) {
    return E().Do("PATCH", "/users/phoneNumber", Body({{"phoneNumber", "+79990003344"}}), {{"Authorization", token}});
  };
  EXPECT_EQ(probe(fresh).status, 200);
  EXPECT_EQ(probe(other).status, 401) << "the other sessions are finished";
  EXPECT_EQ(Login(u.Email, "Brand-new-pass9", UniqueIP()).status, 200);

  auto demo = E().CreateUser();
  // The flag is set directly in the table; the account is otherwise like any other test account,
  // so the refusal comes from the flag.
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET is_demo = true WHERE id = $1", demo.ID).error());
  auto refused = change(E().AccessToken(demo), kPassword, "Brand-new-pass9");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Key(refused), "demo.user.cant.change.password");
  EXPECT_EQ(Login(demo.Email, kPassword, UniqueIP()).status, 200) << "nothing changed";

  // The test accounts chose their passwords.
  auto social = E().Do("POST", "/users/setPasswordSocialNetwork",
                       Body({{"clientId", "my-client"}, {"newPassword", "Social-pass77"}}), {{"Authorization", fresh}});
  EXPECT_EQ(social.status, 500);
  EXPECT_EQ(Key(social), "password.already.was.changed");
  auto social_user = E().CreateUser();
  // Makes the account look like one whose user hasn't chosen a password yet. With the flag left as
  // it was, the request ends as it did for the first account, with password.already.was.changed.
  ASSERT_FALSE(E().DB().Exec("UPDATE users SET user_specified_password = false WHERE id = $1", social_user.ID).error());
  auto set = E().Do("POST", "/users/setPasswordSocialNetwork",
                    Body({{"clientId", "my-client"}, {"newPassword", "Social-pass77"}}),
                    {{"Authorization", E().AccessToken(social_user)}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Login(social_user.Email, "Social-pass77", UniqueIP()).status, 200);

  // The first account's records in order: the wrong old password, the successful change, and the
  // refused social-network request. The demo and social accounts have other addresses, and
  // NotLogin leaves out the sign-ins.
  auto recs = E().AuditWhere(NotLogin(u.Email), 3);
  ASSERT_EQ(recs.size(), 3u) << Dump(recs);
  EXPECT_EQ(Str(recs[2], "event_type"), "audit.auth.change.password.failed");
  EXPECT_EQ(Str(recs[2], "error"), "password.already.was.changed");
  EXPECT_EQ(Str(recs[0], "event_type"), "audit.auth.change.password.failed");
  EXPECT_EQ(Str(recs[1], "event_type"), "audit.auth.change.password.success");
}

// In the default mode the number is stored by the request itself and no code is sent. The reply
// spells out needOTPCheck as false here, while a sign-in leaves it out.
TEST_F(Auth, PhoneNumberIsStoredAtOnceWithoutSMSMode) {
  auto u = E().CreateUser();
  auto r = E().Do("PATCH", "/users/phoneNumber", Body({{"phoneNumber", "+79995556677"}}),
                  {{"Authorization", E().AccessToken(u)}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"needOTPCheck\":false}\n");
  std::string stored;
  ASSERT_FALSE(E().DB().QueryRow("SELECT phone_number FROM users WHERE id = $1", u.ID).Scan(stored));
  EXPECT_EQ(stored, "+79995556677");
  // The check for a taken number applies in this mode as well.
  auto taken = E().Do("PATCH", "/users/phoneNumber", Body({{"phoneNumber", "+79995556677"}}),
                      {{"Authorization", E().AccessToken(E().CreateUser())}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(Key(taken), "error.phone.number.already.exist");
  // Nothing is pending after a direct change, so any code is refused for lack of a pending one and
  // not for being wrong.
  auto verify =
      E().Do("POST", "/users/phoneNumber/verify", Body({{"otp", "123456"}}), {{"Authorization", E().AccessToken(u)}});
  EXPECT_EQ(verify.status, 403);
  EXPECT_EQ(Key(verify), "error.temp.user.not.found");
}

// A user can read the account the token belongs to and no other.
TEST_F(Auth, CurrentUserIsTheCallerOnly) {
  auto u = E().CreateUser();
  auto other = E().CreateUser();
  std::string token = E().AccessToken(u);
  auto mine = E().Do("GET", "/users/" + std::to_string(u.ID), "", {{"Authorization", token}});
  ASSERT_EQ(mine.status, 200) << mine.body;
  json::Value v = mine.JSON();
  ASSERT_NE(v.Find("user"), nullptr) << mine.body;
  EXPECT_EQ(v["user"]["userId"].AsInt(), u.ID);
  EXPECT_EQ(Str(v["user"], "email"), u.Email);
  EXPECT_NE(v.Find("permission"), nullptr);
  // One id belongs to another account and one lies well past it. Both get the same status, key and
  // description, so the reply doesn't reveal whether an account exists.
  for (int64_t id : {other.ID, other.ID + 1000}) {
    auto r = E().Do("GET", "/users/" + std::to_string(id), "", {{"Authorization", token}});
    EXPECT_EQ(r.status, 401) << id << " " << r.body;
    EXPECT_EQ(Key(r), "not.authenticated");
    EXPECT_EQ(Str(r.JSON(), "description"), "not.authenticated");
  }
}

// A request without a body is turned away with 422 on each of these paths, unlike a sign-out,
// which is sent without one.
TEST_F(Auth, MissingBodiesNeverReachTheHandlers) {
  for (const char* path : {"/users/login", "/users/signup", "/users/otp/verify", "/users/otp/send",
                           "/users/signup/otp/verify", "/users/signup/otp/send"}) {
    auto r = E().Do("POST", path);
    EXPECT_EQ(r.status, 422) << path << " " << r.body;
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
