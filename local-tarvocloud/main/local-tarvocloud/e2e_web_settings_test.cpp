// The built program under different settings, from outside: which route groups exist, the
// second factor, blocked accounts and the mail provider's hook. One program serves each
// suite (the back end's port is fixed, so the suites run one after the other); the cases of
// a suite share its settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "testing/cloudsite/site.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/netns/netns.h"
#include "testing/rawhttp/rawhttp.h"
#include "testing/require/require.h"

namespace {

using tctest::cloudsite::At;
using tctest::cloudsite::Bearer;
using tctest::cloudsite::Headers;
using tctest::cloudsite::Key;
using tctest::cloudsite::Num;
using tctest::cloudsite::Obj;
using tctest::cloudsite::Reply;
using tctest::cloudsite::Result;
using tctest::cloudsite::Site;
using tctest::cloudsite::Str;

// The engine's answer for a path it does not route.
const std::string kNotRouted = "404 page not found";

std::string Unique(const std::string& name) { return name + "-" + core::NewUUID().substr(0, 8) + "@settings.test"; }

// Settings every suite shares: mail templates with the links the tests follow, limits that
// do not get in the way.
std::map<std::string, std::string> Common() {
  return {{"TARVOCLOUD_EMAIL_TEMPLATE_EN_EMAIL_CONFIRM", "en/confirm.html"},
          {"TARVOCLOUD_EMAIL_TEMPLATE_EN_RECOVERY_CONFIRM", "en/recovery.html"},
          {"TARVOCLOUD_EMAIL_TEMPLATE_EN_USER_REACTIVATION", "en/reactivation.html"},
          {"TARVOCLOUD_EMAIL_TEMPLATE_EN_SEND_OTP", "en/otp.html"},
          {"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
          {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"}};
}

// One program per suite, stopped when the suite ends.
class Settings : public ::testing::Test {
 protected:
  static void StartWith(std::map<std::string, std::string> env) {
    for (auto& [k, v] : Common()) env.emplace(k, v);
    auto s = Site::Start({.program = TC_PROGRAM,
                          .nginx_dir = TC_NGINX_DIR,
                          .env = std::move(env),
                          .templates = {{"en/confirm.html", "<p><a href=\"{{.ConfirmLink}}\">Confirm</a></p>"},
                                        {"en/recovery.html", "<p><a href=\"{{.ConfirmLink}}\">New password</a></p>"},
                                        {"en/reactivation.html", "<p><a href=\"{{.ConfirmLink}}\">Back in</a></p>"},
                                        {"en/otp.html", "<p>Code: {{.OTP}} .</p>"}}});
    if (s.ok())
      site_ = std::move(*s).release();
    else
      start_error_ = s.error().Message();
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
    start_error_.clear();
  }
  void SetUp() override {
    for (const char* server : {"TC_PG_URL", "TC_REDIS_ADDR", "TC_NATS_URL", "TC_STAN_CLUSTER"})
      TC_REQUIRE(!tctest::require::Env(server).empty(), std::string(server) + " not set");
    ASSERT_NE(site_, nullptr) << start_error_;
  }
  Site& S() { return *site_; }

  Reply Api(const std::string& method, const std::string& path, const std::string& body = "", const Headers& h = {}) {
    return S().Front(method, "/api/v1" + path, body, h);
  }
  Reply V3(const std::string& method, const std::string& path, const std::string& body = "", const Headers& h = {}) {
    return S().Front(method, "/api/v3/tvc-backend" + path, body, h);
  }

  // The word that follows marker in a mail to recipient; waits up to 15 s for such a mail.
  std::string Mailed(const std::string& recipient, const std::string& marker) {
    for (int i = 0; i < 150; i++) {
      for (const auto& m : S().MailsTo(recipient, core::Duration(0)))
        if (std::string w = tctest::cloudsite::WordAfter(m.data, marker); !w.empty()) return w;
      ::usleep(100000);
    }
    return "";
  }

  struct Account {
    int64_t id = 0;
    std::string email, password, access, refresh;
  };
  // Signs up by mail and confirms with the mailed link; the confirmation's tokens kept.
  Account SignUp(const std::string& name) {
    Account a{.email = Unique(name), .password = "Abcdef-12345"};
    Reply s = Api("POST", "/users", Obj({{"email", a.email}, {"password", a.password}, {"clientId", "web"}}));
    EXPECT_EQ(s.status, 201) << s.body;
    std::string token = Mailed(a.email, "emailConfirmation?token=");
    EXPECT_FALSE(token.empty()) << "no confirmation mail to " << a.email;
    Reply c = Api("POST", "/users/emailConfirmation", Obj({{"confirmToken", token}, {"clientId", "web"}}));
    EXPECT_EQ(c.status, 200) << c.body;
    a.access = Str(Result(c), "accessToken");
    a.refresh = Str(Result(c), "refreshToken");
    Reply who = Api("POST", "/auth/introspect", Obj({{"token", a.access}}));
    EXPECT_EQ(who.status, 200) << who.body;
    const json::Value uid = At(Result(who), "UserID");
    a.id = uid.IsNumber() ? uid.AsInt() : 0;
    return a;
  }
  Reply Login(const std::string& email, const std::string& password) {
    return Api("POST", "/users/login", Obj({{"email", email}, {"password", password}, {"clientId", "web"}}));
  }
  // A recovery by mail up to its confirmation with a new password.
  Reply Recover(const std::string& email, const std::string& new_password) {
    Reply asked = Api("POST", "/users/passwordRecovery", Obj({{"email", email}}));
    EXPECT_EQ(asked.status, 201) << asked.body;
    std::string token = Mailed(email, "recoveryConfirmation?token=");
    EXPECT_FALSE(token.empty()) << "no recovery mail to " << email;
    return Api("POST", "/users/recoveryConfirmation",
               Obj({{"confirmToken", token}, {"newPassword", new_password}, {"clientId", "web"}}));
  }

  // The same route spelt the ways the routers clean: doubled, dot and parent segments (also
  // escaped), a trailing slash, a doubled slash before the group, a mixed-case method.
  static std::vector<std::pair<std::string, std::string>> Spellings(const std::string& method, const std::string& group,
                                                                    const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    const std::string query = target.size() > path.size() ? target.substr(path.size()) : "";
    std::string mixed = method;
    for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(mixed[i]));
    std::string inner = group;
    inner.insert(group.find('/', 1) == std::string::npos ? 0 : group.find('/', 1), "/");
    std::vector<std::pair<std::string, std::string>> out = {{method, group + "/" + path},
                                                            {method, group + "/./" + path.substr(1)},
                                                            {method, group + "/x/.." + path},
                                                            {method, group + "/x/%2e%2e" + path},
                                                            {method, group + "/x/%2E%2E" + path},
                                                            {method, group + "/x/.%2e" + path},
                                                            {method, group + path + "/"},
                                                            {method, group + "/%2e" + path},
                                                            {method, inner + path},
                                                            {method, "/x/.." + group + path},
                                                            {mixed, group + path}};
    for (auto& [m, t] : out) t += query;
    return out;
  }
  struct Guarded {
    std::string port, method, group, target;
    int status;  // of the route as it is spelt
  };
  // From a host outside, straight to the listener: every spelling of each route is refused
  // as the route itself is (the engine's redirect of a trailing slash to the route itself
  // serves nothing either).
  static void ExpectRefusedUnderEverySpelling(const tctest::netns::Peer& from, const std::vector<Guarded>& routes) {
    const std::string body = "Content-Type: application/json\r\nContent-Length: 0\r\n";
    for (const auto& r : routes) {
      const std::string at = from.HostEnd("127.0.0.1:" + r.port);
      auto plain = tctest::rawhttp::Send(at, r.method, r.group + r.target, from.Dial(), body);
      ASSERT_TRUE(plain.ok()) << plain.error().Message();
      EXPECT_EQ(plain->status, r.status) << r.method << " " << r.group << r.target << ": " << plain->whole;
      for (const auto& [method, target] : Spellings(r.method, r.group, r.target)) {
        auto got = tctest::rawhttp::Send(at, method, target, from.Dial(), body);
        ASSERT_TRUE(got.ok()) << got.error().Message();
        const bool to_route = (got->status == 301 || got->status == 307) &&
                              got->whole.find("\r\nLocation: " + r.group + r.target + "\r\n") != std::string::npos;
        if (!to_route) {
          EXPECT_EQ(got->status, r.status) << method << " " << target << ": " << got->whole;
        }
      }
    }
  }

  // Whether a route exists: the engine's own 404 says it does not.
  static bool Routed(const Reply& r) { return !(r.status == 404 && r.body == kNotRouted); }

  struct Route {
    std::string method, path;
    bool routed;
    int status = 0;  // when set, the reply's status too
  };
  void ExpectRoutes(const std::vector<Route>& routes) {
    for (const auto& c : routes) {
      Reply r = S().Front(c.method, c.path, c.method == "GET" ? "" : "{}");
      EXPECT_NE(r.status, 0) << c.method << " " << c.path << ": " << r.body;
      EXPECT_EQ(Routed(r), c.routed) << c.method << " " << c.path << ": " << r.status << " " << r.body;
      if (c.status) {
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
      }
    }
  }

  static Site* site_;
  static std::string start_error_;
};
Site* Settings::site_ = nullptr;
std::string Settings::start_error_;

// ---- the defaults, with the second factor for administrators ----

// No profiling, the mode spelt otherwise than the test mode, not VSaaS; the second factor
// covers administrators only; the mail provider's hook has its credentials.
class Defaults : public Settings {
 protected:
  static void SetUpTestSuite() {
    StartWith({{"APP_MODE", "Test"},
               {"TARVOCLOUD_AUTH_ENABLE_2FA", "true"},
               {"TARVOCLOUD_AUTH_2FA_COVERAGE", "admins"},
               {"TARVOCLOUD_EMAIL_MAILJET_HOOK_USER", "hook"},
               {"TARVOCLOUD_EMAIL_MAILJET_HOOK_PASSWORD", "s3cret"}});
  }
  Headers Hook() { return {{"Authorization", "Basic " + crypto::Base64Encode("hook:s3cret")}}; }
};

TEST_F(Defaults, GroupsAndRoutes) {
  ExpectRoutes({
      {"GET", "/debug/pprof/", false},
      {"GET", "/debug/pprof/heap", false},
      {"POST", "/debug/pprof/heap", false},
      {"GET", "/api/v1/trusted/tokens", false},
      {"POST", "/api/v1/users/loginBySAML", false},
      {"POST", "/api/v1/users", true},
      {"POST", "/api/v1/users/passwordRecovery", true},
      {"POST", "/tvn/api/v2/domains", true},
      {"POST", "/tvn/api/v2/domainsJwt", true},
      {"PATCH", "/api/v1/domains/1", true},
      {"POST", "/api/v1/mailjetEvents", true},
      {"GET", "/api/v1/download/files/1", true},
      {"GET", "/api/v1/about", true},
      {"POST", "/api/v3/tvc-backend/users/login", true},
  });
  // The shared-file route answers its own not-found, which is not the engine's.
  Reply r = S().Front("GET", "/api/v1/download/files/abc");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not found");
  // A domain may be made through the backend API with an add code; this one is unknown.
  Reply made = V3("POST", "/domains", R"({"name":"Shop","systemType":"vms","userCode":"abc"})");
  EXPECT_EQ(made.status, 400) << made.body;
  EXPECT_EQ(Str(made.JSON(), "key"), "not.found.user.token") << made.body;
}

TEST_F(Defaults, SecondFactorCoversOnlyAdministrators) {
  // The start-up administrator is covered: the client API's sign-in gives him no tokens; a
  // wrong password is still told apart.
  Reply admin = Login("admin1", S().Setting("TARVOCLOUD_ADMIN1_PASSWORD"));
  EXPECT_EQ(admin.status, 403) << admin.body;
  EXPECT_EQ(Key(admin), "error.otp.check.required") << admin.body;
  EXPECT_EQ(Str(Result(admin), "accessToken"), "") << admin.body;
  Reply wrong = Login("admin1", "not-the-password");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_EQ(Key(wrong), "error.wrong.password");

  // A plain user is not: he signs in and recovers his password with tokens.
  Account carol = SignUp("carol");
  ASSERT_GT(carol.id, 0);
  Reply in = Login(carol.email, carol.password);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_FALSE(Str(Result(in), "accessToken").empty()) << in.body;
  Reply recovered = Recover(carol.email, "Recovered-4321");
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  const std::string access = Str(Result(recovered), "accessToken");
  ASSERT_FALSE(access.empty()) << recovered.body;
  EXPECT_EQ(Api("GET", "/users/" + Num(carol.id), "", Bearer(access)).status, 200);
  EXPECT_EQ(Login(carol.email, "Recovered-4321").status, 200);
  EXPECT_EQ(Key(Login(carol.email, carol.password)), "error.wrong.password");
}

// No route blocks an account: the flag is set where the periodic inactivity check sets it.
// The account's tokens stay valid, yet nothing behind them lets it in until it is
// reactivated through the mailed link.
TEST_F(Defaults, ABlockedUserIsRefusedUntilReactivated) {
  Account dave = SignUp("dave");
  ASSERT_GT(dave.id, 0);
  ASSERT_EQ(Api("GET", "/users/" + Num(dave.id), "", Bearer(dave.access)).status, 200);
  auto pool = db::Pool::Open(S().DatabaseURL());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto blocked = (*pool)->Exec("UPDATE users SET is_blocked = true WHERE id = $1", dave.id);
  ASSERT_TRUE(blocked.ok()) << blocked.error().Message();

  struct Case {
    std::string name, method, path;
    Headers headers;
  } cases[] = {
      {"own record", "GET", "/api/v1/users/" + Num(dave.id), Bearer(dave.access)},
      {"domains", "GET", "/api/v1/domains", Bearer(dave.access)},
      {"token in the query", "GET", "/api/v1/domains?authToken=" + dave.access, {}},
      {"token renewal", "POST", "/api/v1/auth/tokens", Bearer(dave.refresh)},
      {"on-site domain list", "GET", "/api/v1/tvr/domains", Bearer(dave.access)},
      {"browser domain add", "GET", "/domain/add?domainName=x&uuid=u1&A=AAAA&B=AAAA", {{"Authorization", dave.access}}},
      {"browser domain drop", "GET", "/domain/1/drop", {{"Authorization", dave.access}}},
  };
  for (const auto& c : cases) {
    Reply r = S().Front(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(Key(r), "error.user.blocked") << c.name << ": " << r.body;
  }
  Reply v3 = V3("GET", "/users/" + Num(dave.id), "", Bearer(dave.access));
  EXPECT_EQ(v3.status, 403) << v3.body;
  EXPECT_EQ(Str(v3.JSON(), "message"), "error.user.blocked") << v3.body;
  Reply login = Login(dave.email, dave.password);
  EXPECT_EQ(login.status, 403) << login.body;
  EXPECT_EQ(Key(login), "error.user.blocked");
  // Someone else's token still works: only the account is refused.
  Account erin = SignUp("erin");
  EXPECT_EQ(Api("GET", "/users/" + Num(erin.id), "", Bearer(erin.access)).status, 200);

  // The backend API's sign-in mails a reactivation link; following it lets him in again.
  Reply asked =
      V3("POST", "/users/login", Obj({{"email", dave.email}, {"password", dave.password}, {"clientID", "web"}}));
  EXPECT_EQ(asked.status, 403) << asked.body;
  EXPECT_EQ(Str(asked.JSON(), "key"), "error.user.blocked") << asked.body;
  const std::string token = Mailed(dave.email, "reactivationConfirmation?token=");
  ASSERT_FALSE(token.empty()) << "no reactivation mail";
  Reply wrong = V3("POST", "/users/reactivationConfirmation",
                   Obj({{"confirmToken", token}, {"password", "wrong-one"}, {"clientID", "web"}}));
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  EXPECT_EQ(Api("GET", "/users/" + Num(dave.id), "", Bearer(dave.access)).status, 403) << "a wrong password unblocks";
  Reply back = V3("POST", "/users/reactivationConfirmation",
                  Obj({{"confirmToken", token}, {"password", dave.password}, {"clientID", "web"}}));
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_FALSE(Str(back.JSON(), "accessToken").empty()) << back.body;
  EXPECT_EQ(Api("GET", "/users/" + Num(dave.id), "", Bearer(dave.access)).status, 200);
  EXPECT_EQ(Login(dave.email, dave.password).status, 200);
}

// The provider's events that stop mail to an address: an address it reports so gets no more
// mail from the cloud (here: no sign-up confirmation), others still do.
TEST_F(Defaults, MailHookBlocksAddressesByEvent) {
  struct Case {
    std::string name, event;  // event "-": the field is absent
    bool blocks;
    std::string address = "";
  } cases[] = {
      {"bounce", "bounce", true}, {"blocked", "blocked", true},    {"spam", "spam", true},
      {"unsub", "unsub", true},   {"open", "open", false},         {"sent", "sent", false},
      {"click", "click", false},  {"upper case", "BOUNCE", false}, {"no event", "-", true},
  };
  std::string events;
  for (auto& c : cases) {
    c.address = core::strings::ToLower(Unique("hook-" + c.event));
    // The provider may spell the address otherwise than the sign-up does.
    const std::string email = c.name == "bounce" ? "  " + core::strings::ToUpper(c.address) + " " : c.address;
    events += (events.empty() ? "" : ",") +
              (c.event == "-" ? Obj({{"email", email}}) : Obj({{"event", c.event}, {"email", email}}));
  }
  Reply hook = Api("POST", "/mailjetEvents", "[" + events + "]", Hook());
  ASSERT_EQ(hook.status, 200) << hook.body;
  EXPECT_EQ(hook.body, "");
  // Refused credentials change nothing: the address they name still gets mail.
  const std::string spared = Unique("spared");
  Reply refused = Api("POST", "/mailjetEvents", R"([{"event":"spam","email":")" + spared + R"("}])",
                      {{"Authorization", "Basic " + crypto::Base64Encode("hook:wrong")}});
  EXPECT_EQ(refused.status, 403) << refused.body;

  for (const auto& c : cases) {
    Reply s = Api("POST", "/users", Obj({{"email", c.address}, {"password", "Abcdef-12345"}, {"clientId", "web"}}));
    EXPECT_EQ(s.status, 201) << c.name << ": " << s.body;
  }
  EXPECT_EQ(Api("POST", "/users", Obj({{"email", spared}, {"password", "Abcdef-12345"}, {"clientId", "web"}})).status,
            201);
  // The mails that do go out arrive first; those to blocked addresses would have by then.
  EXPECT_FALSE(S().MailsTo(spared).empty()) << "refused credentials blocked " << spared;
  for (const auto& c : cases)
    if (!c.blocks) {
      EXPECT_FALSE(S().MailsTo(c.address).empty()) << c.name << ": no mail to " << c.address;
    }
  ::usleep(1000000);
  for (const auto& c : cases)
    if (c.blocks) {
      EXPECT_TRUE(S().MailsTo(c.address, core::Duration(0)).empty()) << c.name << ": mailed " << c.address;
    }
}

// An account whose address the provider reports later gets no more of its own mail: the
// recovery is accepted, its link is not sent; an address reported only as opened still
// gets one.
TEST_F(Defaults, AReportedAccountGetsNoRecoveryMail) {
  Account hank = SignUp("hank"), ivy = SignUp("ivy");
  ASSERT_GT(hank.id, 0);
  ASSERT_GT(ivy.id, 0);
  const std::string events = "[" + Obj({{"event", "spam"}, {"email", hank.email}}) + "," +
                             Obj({{"event", "open"}, {"email", ivy.email}}) + "]";
  ASSERT_EQ(Api("POST", "/mailjetEvents", events, Hook()).status, 200);
  for (const Account* a : {&hank, &ivy}) {
    Reply asked = Api("POST", "/users/passwordRecovery", Obj({{"email", a->email}}));
    EXPECT_EQ(asked.status, 201) << a->email << ": " << asked.body;
  }
  EXPECT_FALSE(Mailed(ivy.email, "recoveryConfirmation?token=").empty());
  ::usleep(1000000);
  for (const auto& m : S().MailsTo(hank.email, core::Duration(0)))
    EXPECT_EQ(m.data.find("recoveryConfirmation"), std::string::npos) << "recovery mailed to " << hank.email;
}

// ---- the test mode with profiling and the second factor for everybody ----

class TestMode : public Settings {
 protected:
  static void SetUpTestSuite() {
    StartWith({{"APP_MODE", "test"},
               {"APP_PROFILING_ROUTES", "true"},
               {"TARVOCLOUD_INTERNAL_NETWORKS", "127.0.0.0/8,::1/128,10.20.0.0/16"},
               {"TARVOCLOUD_AUTH_ENABLE_2FA", "true"},
               {"TARVOCLOUD_AUTH_2FA_COVERAGE", "all"}});
  }
};

TEST_F(TestMode, GroupsAndRoutes) {
  ExpectRoutes({
      {"GET", "/api/v1/trusted/tokens", true},
      {"POST", "/api/v1/users/loginBySAML", true},
      {"POST", "/api/v1/users", true},
      {"POST", "/tvn/api/v2/domains", true},
      {"PATCH", "/api/v1/domains/1", true},
  });
}

TEST_F(TestMode, ProfilingRefusesEverySpellingFromElsewhere) {
  TC_OUTSIDE_PEER(from);
  const std::string back = S().BackendURL().substr(S().BackendURL().rfind(':') + 1);
  ExpectRefusedUnderEverySpelling(from, {
                                            {back, "GET", "/debug/pprof", "/heap", 403},
                                            {back, "POST", "/debug/pprof", "/cmdline", 403},
                                        });
}

// The profiles answer every method, but only callers inside: through the front web server a
// client it names from outside is refused without a body, as is one the back end is told of.
TEST_F(TestMode, ProfilingOnlyFromInside) {
  struct Case {
    std::string name, method, path;
    bool front;
    Headers headers;
    int status;
  } cases[] = {
      {"index", "GET", "/debug/pprof/", true, {}, 200},
      {"heap by GET", "GET", "/debug/pprof/heap", true, {}, 200},
      {"heap by POST", "POST", "/debug/pprof/heap", true, {}, 200},
      {"heap by DELETE", "DELETE", "/debug/pprof/heap", true, {}, 200},
      {"command line", "GET", "/debug/pprof/cmdline", true, {}, 200},
      {"tasks", "GET", "/debug/pprof/goroutine", true, {}, 200},
      {"inside forwarded", "GET", "/debug/pprof/heap", true, {{"X-Forwarded-For", "127.0.0.9"}}, 200},
      {"internal network", "GET", "/debug/pprof/heap", true, {{"X-Forwarded-For", "10.20.3.4"}}, 200},
      {"next to it", "GET", "/debug/pprof/heap", true, {{"X-Forwarded-For", "10.21.3.4"}}, 403},
      {"outside forwarded", "GET", "/debug/pprof/heap", true, {{"X-Forwarded-For", "203.0.113.9"}}, 403},
      {"outside index", "GET", "/debug/pprof/", true, {{"X-Forwarded-For", "198.51.100.4"}}, 403},
      {"outside by POST", "POST", "/debug/pprof/heap", true, {{"X-Forwarded-For", "203.0.113.9"}}, 403},
      {"real address outside", "GET", "/debug/pprof/heap", false, {{"X-Real-Ip", "203.0.113.9"}}, 403},
      {"later hop outside", "GET", "/debug/pprof/heap", false, {{"X-Forwarded-For", "127.0.0.1, 203.0.113.9"}}, 403},
  };
  for (const auto& c : cases) {
    Reply r = c.front ? S().Front(c.method, c.path, "", c.headers) : S().Back(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 200);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.name;
    } else {
      EXPECT_FALSE(r.body.empty()) << c.name;
    }
  }
  // Every method the back end is asked with gets the snapshot (the front web server lets
  // only the common ones through).
  for (std::string m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "TRACE"}) {
    Reply r = S().Back(m, "/debug/pprof/heap");
    EXPECT_EQ(r.status, 200) << m << ": " << r.body.substr(0, 200);
    if (m != "HEAD") {
      EXPECT_NE(r.body.find("Vm"), std::string::npos) << m << ": " << r.body.substr(0, 200);
    }
  }
  // The program's own command line.
  EXPECT_NE(S().Front("GET", "/debug/pprof/cmdline").body.find("local-tarvocloud"), std::string::npos);
}

// The trusted group exists here and, like the profiles, serves inside callers only; an
// outside one gets 401 without a body.
TEST_F(TestMode, TrustedGroupOnlyFromInside) {
  Reply inside = S().Front("GET", "/api/v1/trusted/tokens");
  EXPECT_TRUE(Routed(inside)) << inside.body;
  EXPECT_NE(inside.status, 0);
  EXPECT_FALSE(inside.body.empty()) << inside.status;
  Reply outside = S().Front("GET", "/api/v1/trusted/tokens", "", {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(outside.status, 401) << outside.body;
  EXPECT_EQ(outside.body, "");
}

// Everybody is covered: neither the sign-in nor the recovery's confirmation gives tokens,
// and the new password the recovery set stays.
TEST_F(TestMode, SecondFactorRefusesTokensAndKeepsTheNewPassword) {
  Account frank = SignUp("frank");
  ASSERT_GT(frank.id, 0);
  Reply in = Login(frank.email, frank.password);
  EXPECT_EQ(in.status, 403) << in.body;
  EXPECT_EQ(Key(in), "error.otp.check.required");
  EXPECT_EQ(Str(Result(in), "accessToken"), "") << in.body;

  Reply recovered = Recover(frank.email, "Changed-9876");
  EXPECT_EQ(recovered.status, 403) << recovered.body;
  EXPECT_EQ(Key(recovered), "error.otp.check.required");
  EXPECT_EQ(Str(Result(recovered), "accessToken"), "") << recovered.body;
  Reply old_password = Login(frank.email, frank.password);
  EXPECT_EQ(old_password.status, 401) << old_password.body;
  EXPECT_EQ(Key(old_password), "error.wrong.password");
  Reply new_password = Login(frank.email, "Changed-9876");
  EXPECT_EQ(new_password.status, 403) << new_password.body;
  EXPECT_EQ(Key(new_password), "error.otp.check.required");
  // The password change closed his sessions.
  EXPECT_EQ(Api("GET", "/users/" + Num(frank.id), "", Bearer(frank.access)).status, 401);

  // The one-time code is the way in: the backend API mails it and takes it back.
  Reply asked =
      V3("POST", "/users/login", Obj({{"email", frank.email}, {"password", "Changed-9876"}, {"clientID", "web"}}));
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(asked.JSON().Find("needOTPCheck") ? asked.JSON().Find("needOTPCheck")->AsBool() : false, true)
      << asked.body;
  EXPECT_EQ(Str(asked.JSON(), "accessToken"), "") << asked.body;
  const std::string code = Mailed(frank.email, "Code: ");
  ASSERT_FALSE(code.empty()) << "no code mailed";
  Reply guessed =
      V3("POST", "/users/otp/verify",
         Obj({{"email", frank.email}, {"otp", code == "000000" ? "111111" : "000000"}, {"clientID", "web"}}));
  EXPECT_EQ(guessed.status, 403) << guessed.body;
  EXPECT_EQ(Str(guessed.JSON(), "accessToken"), "") << guessed.body;
  Reply verified = V3("POST", "/users/otp/verify", Obj({{"email", frank.email}, {"otp", code}, {"clientID", "web"}}));
  ASSERT_EQ(verified.status, 200) << verified.body;
  const std::string access = Str(verified.JSON(), "accessToken");
  ASSERT_FALSE(access.empty()) << verified.body;
  EXPECT_EQ(Api("GET", "/users/" + Num(frank.id), "", Bearer(access)).status, 200);
}

// ---- VSaaS mode ----

class Vsaas : public Settings {
 protected:
  // A coverage other than the two known words covers nobody.
  static void SetUpTestSuite() {
    StartWith(
        {{"VSAAS_MODE", "true"}, {"TARVOCLOUD_AUTH_ENABLE_2FA", "true"}, {"TARVOCLOUD_AUTH_2FA_COVERAGE", "All"}});
  }
};

// The customer objects come from the system's own services: no sign-up, no on-site server
// connecting by itself, no domain edits by clients, no mail hook; the trusted group and the
// identity provider's sign-in exist.
TEST_F(Vsaas, GroupsAndRoutes) {
  ExpectRoutes({
      {"GET", "/api/v1/trusted/tokens", true},
      {"POST", "/api/v1/users/loginBySAML", true},
      {"POST", "/api/v1/users/login", true},
      {"GET", "/api/v1/about", true},
      {"GET", "/api/v1/domains", true},
      {"GET", "/api/v1/tvr/domains", true},
      {"GET", "/api/v1/faceLists", true},
      {"GET", "/tvn/api/v2/authToken", true},
      {"GET", "/tvn/api/v2/sync", true},
      {"DELETE", "/tvn/api/v2/domains", true},
      {"GET", "/tvc/v1/heartbeat/backend?hostname=node-web", true, 200},
      {"GET", "/debug/pprof/heap", false},
      {"POST", "/api/v1/users", false},
      {"POST", "/api/v1/users/emailConfirmation", false},
      {"POST", "/api/v1/users/passwordRecovery", false},
      {"POST", "/api/v1/users/recoveryConfirmation", false},
      {"POST", "/api/v1/users/vkLogin", false},
      {"POST", "/tvn/api/v2/domains", false},
      {"POST", "/tvn/api/v2/domainsJwt", false},
      {"PATCH", "/api/v1/domains/1", false},
      {"DELETE", "/api/v1/domains/1", false},
      {"POST", "/api/v1/mailjetEvents", false},
      {"POST", "/api/v1/domainAddTokens", false},
      {"GET", "/api/v1/download/files/1", false},
      // Domains come from the customer objects only.
      {"POST", "/api/v3/tvc-backend/domains", true, 405},
  });
}

TEST_F(Vsaas, GuardedRoutesRefuseEverySpellingFromElsewhere) {
  const std::string sync = S().Setting("CONFIG_SYNC_PORT");
  const std::string back = S().BackendURL().substr(S().BackendURL().rfind(':') + 1);
  ASSERT_FALSE(sync.empty());
  TC_OUTSIDE_PEER(from);
  // What the on-site drop route answers a caller without a token.
  auto drop = tctest::rawhttp::Send(from.HostEnd("127.0.0.1:" + back), "GET", "/domain/17/drop", from.Dial());
  ASSERT_TRUE(drop.ok()) << drop.error().Message();
  EXPECT_NE(drop->status, 404) << drop->whole;
  ExpectRefusedUnderEverySpelling(
      from, {
                // The synchronizer's routes without a token answer only peers of the internal networks.
                {sync, "GET", "/api/v1/configsync", "/camerasInternal?domainId=1", 403},
                {sync, "GET", "/api/v1/configsync", "/cameras/common?filter%5BdisplayId%5D=1", 403},
                {sync, "GET", "/api/v1/configsync", "/objectsamount?domainIds=1&include=cameras", 403},
                {sync, "GET", "/api/v1/configsync", "/cameras/uid?deviceId=1", 403},
                // Domains come from the customer objects only.
                {back, "POST", "/api/v3/tvc-backend", "/domains", 405},
                // The on-site browser route, whatever the spelling.
                {back, "GET", "/domain", "/17/drop", drop->status},
            });
}

// A caller that names another client in the forwarding headers is itself the client of its
// session; the front web server's report of its client is believed.
TEST_F(Vsaas, SessionsRecordTheClientOnlyAProxyInsideNames) {
  TC_OUTSIDE_PEER(from);
  const std::string back = from.HostEnd(S().BackendURL().substr(S().BackendURL().rfind('/') + 1));
  auto pool = db::Pool::Open(S().DatabaseURL());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  auto ip_of = [&](const std::string& client) {
    std::string ip;
    auto q = (*pool)->Query("SELECT ip FROM user_session WHERE client_id = $1", client);
    if (q.ok() && q->Next()) {
      EXPECT_FALSE(q->Scan(ip));
    }
    return ip;
  };
  const std::string login =
      Obj({{"email", "admin1"}, {"password", S().Setting("TARVOCLOUD_ADMIN1_PASSWORD")}, {"clientId", "forged"}});
  auto forged =
      tctest::rawhttp::Send(back, "POST", "/api/v1/users/login", from.Dial(),
                            "Content-Type: application/json\r\nContent-Length: " + std::to_string(login.size()) +
                                "\r\nX-Real-Ip: 10.9.8.7\r\nX-Forwarded-For: 10.9.8.6\r\n",
                            login);
  ASSERT_TRUE(forged.ok()) << forged.error().Message();
  EXPECT_EQ(forged->status, 200) << forged->whole;
  EXPECT_EQ(ip_of("forged"), from.Address());
  // Through the front web server, which reports the caller it saw.
  const std::string front = from.HostEnd(S().FrontURL().substr(S().FrontURL().rfind('/') + 1));
  const std::string again =
      Obj({{"email", "admin1"}, {"password", S().Setting("TARVOCLOUD_ADMIN1_PASSWORD")}, {"clientId", "fronted"}});
  auto fronted = tctest::rawhttp::Send(
      front, "POST", "/api/v1/users/login", from.Dial(),
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(again.size()) + "\r\n", again);
  ASSERT_TRUE(fronted.ok()) << fronted.error().Message();
  EXPECT_EQ(fronted->status, 200) << fronted->whole;
  EXPECT_EQ(ip_of("fronted"), from.Address());
}

TEST_F(Vsaas, AnUnknownCoverageAsksNobody) {
  Reply admin = Login("admin1", S().Setting("TARVOCLOUD_ADMIN1_PASSWORD"));
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_FALSE(Str(Result(admin), "accessToken").empty()) << admin.body;
}

// ---- the second factor switched off ----

class SecondFactorOff : public Settings {
 protected:
  static void SetUpTestSuite() {
    StartWith({{"TARVOCLOUD_AUTH_2FA_COVERAGE", "all"}, {"APP_MODE", "production"}, {"APP_PROFILING_ROUTES", "false"}});
  }
};

// Whatever the coverage says, nobody is asked for a code while the switch is off.
TEST_F(SecondFactorOff, EverybodySignsIn) {
  Reply admin = Login("admin1", S().Setting("TARVOCLOUD_ADMIN1_PASSWORD"));
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_FALSE(Str(Result(admin), "accessToken").empty()) << admin.body;
  Account gina = SignUp("gina");
  EXPECT_EQ(Login(gina.email, gina.password).status, 200);
  Reply recovered = Recover(gina.email, "Recovered-2468");
  EXPECT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_FALSE(Str(Result(recovered), "accessToken").empty()) << recovered.body;
  ExpectRoutes({{"GET", "/debug/pprof/heap", false}, {"GET", "/api/v1/trusted/tokens", false}});
}

// ---- blocked accounts, Google's token check played by a stand-in ----

class BlockedAccounts : public Settings {
 protected:
  static void SetUpTestSuite() {
    google_ = new tctest::fakehttp::Server();
    StartWith(
        {{"TARVOCLOUD_AUTH_GOOGLE_BASE_URL", google_->URL()}, {"TARVOCLOUD_AUTH_GOOGLE_IOS_CLIENT_ID", "ios-app"}});
  }
  static void TearDownTestSuite() {
    Settings::TearDownTestSuite();
    delete google_;
    google_ = nullptr;
  }
  // Google vouches for the address.
  static void GoogleKnows(const std::string& email) {
    google_->Answer(
        {.body = json::Marshal(json::Value(json::Value::Object{
             {"audience", "ios-app"}, {"email", email}, {"user_id", "g-" + email}, {"verified_email", true}}))});
  }
  // The key of a refusal in either API's form.
  static std::string RefusalKey(const Reply& r) { return Key(r).empty() ? Str(r.JSON(), "key") : Key(r); }
  // A recovery link mailed after the first seen ones.
  std::string NewRecoveryToken(const std::string& email, size_t seen) {
    for (int i = 0; i < 150; i++) {
      std::vector<std::string> tokens;
      for (const auto& m : S().MailsTo(email, core::Duration(0)))
        if (std::string w = tctest::cloudsite::WordAfter(m.data, "recoveryConfirmation?token="); !w.empty())
          tokens.push_back(w);
      if (tokens.size() > seen) return tokens.back();
      ::usleep(100000);
    }
    return "";
  }
  static tctest::fakehttp::Server* google_;
};
tctest::fakehttp::Server* BlockedAccounts::google_ = nullptr;

// The tokens a blocked account holds speak for it nowhere, and no way in gives it new ones:
// introspection, renewal through either API, an outside identity through either API, and a
// recovery confirmed through either API (its new password stays, its sessions are ended).
TEST_F(BlockedAccounts, NoWayInGivesABlockedAccountNewTokens) {
  Account dave = SignUp("blocked");
  ASSERT_GT(dave.id, 0);
  GoogleKnows(dave.email);
  auto pool = db::Pool::Open(S().DatabaseURL());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  ASSERT_TRUE((*pool)->Exec("UPDATE users SET is_blocked = true WHERE id = $1", dave.id).ok());

  const std::string google = Obj({{"idToken", "id-of-dave"}, {"clientId", "app"}, {"locale", "en"}});
  const std::string google_v3 = Obj({{"idToken", "id-of-dave"}, {"clientID", "app"}, {"locale", "en"}});
  struct Case {
    std::string name;
    std::function<Reply()> call;
  } cases[] = {
      {"introspection of the access token",
       [&] {
         return Api("POST", "/auth/introspect", Obj({{"token", dave.access}}));
       }},
      {"introspection of the refresh token",
       [&] {
         return Api("POST", "/auth/introspect", Obj({{"token", dave.refresh}}));
       }},
      {"client API renewal", [&] { return Api("POST", "/auth/tokens", "", Bearer(dave.refresh)); }},
      {"backend API renewal", [&] { return V3("POST", "/auth/tokens", "", Bearer(dave.refresh)); }},
      {"client API Google sign-in", [&] { return Api("POST", "/users/googleLogin", google); }},
      {"backend API Google sign-in", [&] { return V3("POST", "/user/googleLoginMobile", google_v3); }},
  };
  for (const auto& c : cases) {
    Reply r = c.call();
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(RefusalKey(r), "error.user.blocked") << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find("eyJ"), std::string::npos) << c.name << ": no token in " << r.body;
  }
  EXPECT_GE(google_->Count(), 2u) << "the sign-ins reached the identity check";

  Reply web = Recover(dave.email, "Recovered-1357");
  EXPECT_EQ(web.status, 403) << web.body;
  EXPECT_EQ(RefusalKey(web), "error.user.blocked") << web.body;
  Reply asked = Api("POST", "/users/passwordRecovery", Obj({{"email", dave.email}}));
  ASSERT_EQ(asked.status, 201) << asked.body;
  const std::string token = NewRecoveryToken(dave.email, 1);
  ASSERT_FALSE(token.empty()) << "no second recovery mail";
  Reply v3 = V3("POST", "/users/recoveryConfirmation",
                Obj({{"confirmToken", token}, {"newPassword", "Recovered-2468"}, {"clientID", "web"}}));
  EXPECT_EQ(v3.status, 403) << v3.body;
  EXPECT_EQ(RefusalKey(v3), "error.user.blocked") << v3.body;
  int64_t sessions = -1;
  auto q = (*pool)->Query("SELECT count(*) FROM user_session WHERE user_id = $1 AND expires_at > now()", dave.id);
  ASSERT_TRUE(q.ok() && q->Next());
  EXPECT_FALSE(q->Scan(sessions));
  EXPECT_EQ(sessions, 0) << "a recovery ends the sessions and opens none";
}

}  // namespace
