#include "local-tarvocloud/service/auth/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/auth/jwt.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/user/session.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/jws.h"
#include "local-tarvocloud/util/keys.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "platform/crypto/keys.h"
#include "platform/json/json.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"

namespace local_tarvocloud::service::auth {
namespace {

const core::Time kStart = core::Time::Date(2026, 3, 1, 10, 0, 0);

std::shared_ptr<util::config::Config> TestConfig() {
  auto c = util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access-secret"},
                                                      {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "refresh-secret"},
                                                      {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "device-secret"},
                                                      {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "domain-secret"}}));
  if (!c.ok()) ADD_FAILURE() << c.error().Message();
  return c.ok() ? *c : nullptr;
}

std::shared_ptr<Service> NewService(const core::Clock& clock) {
  auto s = Service::New(*TestConfig(), clock);
  if (!s.ok()) ADD_FAILURE() << s.error().Message();
  return s.ok() ? *s : nullptr;
}

// A token made by hand: any header algorithm, signed by the algorithm's own rule.
std::string HandMade(std::string_view alg, const model::TarvoCloudClaims& claims, const std::string& secret) {
  std::string input = util::Base64URLEncode(std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})");
  input += "." + util::Base64URLEncode(json::Marshal(claims));
  std::string sig;
  if (alg == "HS256" || alg == "HS384" || alg == "HS512") {
    auto h = alg == "HS256" ? crypto::Hash::kSHA256 : alg == "HS384" ? crypto::Hash::kSHA384 : crypto::Hash::kSHA512;
    sig = *crypto::HMAC(h, secret, input);
  } else if (alg == "RS256") {
    static const crypto::PrivateKey key = *crypto::GenerateRSAKey(2048);
    sig = *key.SignPKCS1v15(crypto::Hash::kSHA256, *crypto::Digest(crypto::Hash::kSHA256, input));
  }
  return input + "." + util::Base64URLEncode(sig);
}

struct Kind {
  std::string name, type, secret;
  std::function<core::Result<model::TarvoCloudClaims>(Service&, const std::string&)> parse;
  std::string wrong_type_text;
};

TEST(ParseTokens, EveryKindAlgorithmTimeAndTypeCombination) {
  tctest::clock::FakeClock clock(kStart);
  auto s = NewService(clock);
  ASSERT_TRUE(s);
  const std::vector<Kind> kinds = {
      {"access", "accessToken", "access-secret", [](Service& s, const std::string& t) { return s.ParseAccessToken(t); },
       "bad type for access token"},
      {"refresh", "refreshToken", "refresh-secret",
       [](Service& s, const std::string& t) { return s.ParseRefreshToken(t); }, "bad type for refresh token"},
      {"domain", "domainToken", "domain-secret", [](Service& s, const std::string& t) { return s.ParseDomainToken(t); },
       "bad type for domain token"},
  };
  struct Times {
    std::string name;
    int64_t exp, iat, nbf;
    std::string error;  // empty: valid
  };
  const int64_t now = kStart.Unix();
  const std::vector<Times> times = {
      {"valid", now + 60, now - 60, now - 60, ""},
      {"expiring this second", now, now, now, ""},
      {"no time claims", 0, 0, 0, ""},
      {"expired a second ago", now - 1, now - 60, 0, "token is expired by 1s"},
      {"issued in the future", now + 60, now + 1, 0, "token used before issued"},
      {"not yet valid", now + 60, now - 60, now + 1, "token is not valid yet"},
  };
  const std::vector<std::string> algs = {"HS256", "HS384", "HS512", "none", "RS256"};
  for (const auto& kind : kinds) {
    for (const std::string& type :
         std::vector<std::string>{kind.type, std::string("accessToken"), std::string("refreshToken"),
                                  std::string("domainToken"), std::string("device"), std::string()}) {
      for (const auto& alg : algs) {
        for (const auto& t : times) {
          SCOPED_TRACE(kind.name + " type=" + type + " alg=" + alg + " " + t.name);
          model::TarvoCloudClaims claims;
          claims.UserID = 7;
          claims.ClientID = "web";
          claims.Type = type;
          claims.Registered.ExpiresAt = t.exp;
          claims.Registered.IssuedAt = t.iat;
          claims.Registered.NotBefore = t.nbf;
          auto r = kind.parse(*s, HandMade(alg, claims, kind.secret));
          std::string want;
          if (alg == "none") {
            want = "'none' signature type is not allowed";
          } else if (alg == "RS256") {
            want = "signing method RS256 is not accepted: key is of invalid type";
          } else if (!t.error.empty()) {
            want = t.error;
          } else if (type != kind.type && !(kind.name == "domain" && type.empty())) {
            want = kind.wrong_type_text;
          }
          if (want.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().Message();
            EXPECT_EQ(r->UserID, 7);
            EXPECT_EQ(r->Type, type);
          } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().Message(), want);
          }
        }
      }
    }
  }
}

TEST(ParseTokens, AnotherKindsSecretOrATamperedTokenFails) {
  tctest::clock::FakeClock clock(kStart);
  auto s = NewService(clock);
  model::User u;
  u.ID = 3;
  auto pair = s->NewOAuthTokens(u, "web", core::Hour, core::Hour);
  auto r = s->ParseAccessToken(pair.RefreshToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "signature is invalid");
  // The same signature over claims that say another user.
  std::string t = pair.AccessToken;
  size_t a = t.find('.'), b = t.rfind('.');
  model::TarvoCloudClaims forged = *s->ParseAccessToken(t);
  forged.UserID = 4;
  std::string tampered = t.substr(0, a + 1) + util::Base64URLEncode(json::Marshal(forged)) + t.substr(b);
  EXPECT_FALSE(s->ParseAccessToken(tampered).ok());
  for (const std::string& bad : std::vector<std::string>{"", "a.b", "a.b.c.d", "!!.e30.", t.substr(0, b)}) {
    EXPECT_FALSE(s->ParseAccessToken(bad).ok()) << bad;
  }
}

std::string Payload(const std::string& token) {
  size_t a = token.find('.'), b = token.rfind('.');
  return *util::Base64URLDecode(token.substr(a + 1, b - a - 1));
}

TEST(NewOAuthTokens, GoldenClaimsOfAPair) {
  tctest::clock::FakeClock clock(kStart);
  auto s = NewService(clock);
  model::User u;
  u.ID = 42;
  u.Title = "Ann";
  auto pair = s->NewOAuthTokens(u, "web", s->GetAccessTokenTTL(), core::Duration(30 * 24 * core::Hour.Nanoseconds()));
  const int64_t iat = kStart.Unix();
  EXPECT_EQ(Payload(pair.AccessToken),
            R"({"UserID":42,"UserName":"Ann","ClientID":"web","Type":"accessToken","Version":"v2",)"
            R"("CreatedAt":"2026-03-01T10:00:00Z","exp":)" +
                std::to_string(iat + 86400) + R"(,"iat":)" + std::to_string(iat) + R"(,"iss":"Cloud"})");
  EXPECT_EQ(Payload(pair.RefreshToken),
            R"({"UserID":42,"UserName":"Ann","ClientID":"web","Type":"refreshToken","Version":"v2",)"
            R"("CreatedAt":"2026-03-01T10:00:00Z","exp":)" +
                std::to_string(iat + 2592000) + R"(,"iat":)" + std::to_string(iat) + R"(,"iss":"Cloud"})");
  EXPECT_EQ(pair.AccessToken.substr(0, pair.AccessToken.find('.')),
            util::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})"));
}

TEST(Service, OneMonthOfRefreshLifetimeIsThirtyDays) {
  tctest::clock::FakeClock clock(kStart);
  auto s = NewService(clock);
  model::User u;
  u.ID = 1;
  auto claims =
      s->ParseRefreshToken(s->NewOAuthTokens(u, "web", core::Hour, *util::ParseISO8601Duration("P1M")).RefreshToken);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->Registered.ExpiresAt - claims->Registered.IssuedAt, 30 * 86400);
}

TEST(Service, StartUpRefusesBadLifetimesAndEmptySecrets) {
  auto cfg = TestConfig();
  cfg->Auth().RefreshTokenTTL = "30 days";
  EXPECT_FALSE(Service::New(*cfg).ok());
  cfg = TestConfig();
  cfg->Auth().DomainTokenSecret = "";
  EXPECT_FALSE(Service::New(*cfg).ok());
}

TEST(GenerateDomainToken, NeverExpiresAndNamesTheDomain) {
  tctest::clock::FakeClock clock(kStart);
  auto s = NewService(clock);
  model::Domain d;
  d.ID = 77;
  std::string token = s->GenerateDomainToken(d);
  EXPECT_EQ(Payload(token).find("\"exp\""), std::string::npos);
  clock.Advance(core::Duration(20LL * 365 * 24 * core::Hour.Nanoseconds()));
  auto claims = s->ParseDomainToken(token);
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->DomainID, 77);
  EXPECT_EQ(claims->Type, "domainToken");
  EXPECT_EQ(util::GetDomainIDFromToken(token), "77");
  EXPECT_FALSE(s->ParseAccessToken(token).ok());
}

TEST(ClientIP, HostOfTheRemoteAddress) {
  EXPECT_EQ(ClientIP(" 10.0.0.1:5555 "), "10.0.0.1");
  EXPECT_EQ(ClientIP("[::1]:80"), "::1");
  EXPECT_EQ(ClientIP("10.0.0.1"), "");
}

// ---- with sessions on the database ----

// The shared cache over the memoizer, on the test's clock.
class MemoCache : public model::CacheService {
 public:
  explicit MemoCache(const core::Clock& clock)
      : m_(util::memoize::NewMemoizer(60 * core::Second, 5 * core::Second, clock)) {}
  void Delete(const std::string& key) override { m_->Delete(key); }
  util::memoize::Outcome Memoize(const std::string& key, const std::function<util::memoize::Outcome()>& load) override {
    loads_key = key;
    return m_->Memoize(key, load);
  }
  std::string loads_key;
  std::shared_ptr<util::memoize::Memoizer> m_;
};

class SQLUsers : public model::testsupport::UserServiceStub {
 public:
  core::Result<std::optional<model::User>> GetUserByID(model::DBContext& c, int64_t id) override {
    auto r = TC_TRY(db::Select<model::User>(c.GetTx(), "SELECT * FROM users WHERE id = $1", id));
    if (r.empty()) return std::optional<model::User>();
    return std::optional<model::User>(r.front());
  }
};

class TokenSessions : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    auth_ = NewService(clock_);
    s_.slots.AuthService = auth_;
    s_.slots.SessionService = std::make_shared<user::SessionService>(clock_);
    s_.slots.CacheService = cache_;
    s_.slots.UserService = std::make_shared<SQLUsers>();
  }
  int64_t AddUser(const std::string& email) {
    int64_t id = 0;
    EXPECT_FALSE(s_.db
                     ->QueryRow("INSERT INTO users (title, password, email, tvn_password, locale, salt) "
                                "VALUES ('T', 'x', $1, '', 'en', '') RETURNING id",
                                email)
                     .Scan(id));
    return id;
  }
  model::User U(int64_t id) {
    model::User u;
    u.ID = id;
    u.Title = "T";
    return u;
  }
  // Signs in inside one scope of a fresh context.
  core::Error SignIn(int64_t user, const std::string& client, model::OAuthTokens& out) {
    core::Error warning;
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      auto issued = TC_TRY(auth_->GenerateTokens(c, U(user), client, "10.1.1.1"));
      out = issued.Tokens;
      warning = issued.Warning;
      return nullptr;
    });
    return err ? err : warning;
  }
  core::Result<model::User> ByAccess(const std::string& token) {
    core::Result<model::User> r = core::errors::New("not run");
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      r = auth_->GetUserByAccessToken(c, token);
      return nullptr;
    });
    if (err) return err;
    return r;
  }
  core::Result<model::OAuthTokens> Renew(const std::string& refresh) {
    core::Result<model::OAuthTokens> r = core::errors::New("not run");
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      r = auth_->RenewTokenByRefreshToken(c, refresh, model::TokenRefreshRequest{" 10.2.2.2:5555 ", std::nullopt});
      return r.ok() ? nullptr : r.error();
    });
    if (err) return err;
    return r;
  }
  int64_t Rows(int64_t user) {
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow("SELECT count(*) FROM user_session WHERE user_id = $1", user).Scan(n));
    return n;
  }
  static std::string Description(const core::Error& err) {
    if (const auto* h = core::errors::As<util::HTTPError>(err))
      return std::to_string(h->Code) + " " + h->Key + " " + h->Description;
    if (const auto* e = util::AsAppError(err))
      return std::to_string(e->HTTPStatus) + " " + e->ErrorStr + " " + e->Description;
    return err ? err.Message() : "";
  }

  tctest::clock::FakeClock clock_{kStart};
  std::shared_ptr<MemoCache> cache_ = std::make_shared<MemoCache>(clock_);
  helper::testsupport::FakeServices s_;
  std::shared_ptr<Service> auth_;
};

TEST_F(TokenSessions, SignInOpensTheSessionTheAccessTokenNeeds) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens t;
  ASSERT_FALSE(SignIn(id, "web", t));
  auto u = ByAccess(t.AccessToken);
  ASSERT_TRUE(u.ok()) << Description(u.error());
  EXPECT_EQ(u->ID, id);
  EXPECT_EQ(cache_->loads_key, std::to_string(id) + ":web");
  std::string ip;
  ASSERT_FALSE(s_.db->QueryRow("SELECT ip FROM user_session WHERE user_id = $1", id).Scan(ip));
  EXPECT_EQ(ip, "10.1.1.1");
}

TEST_F(TokenSessions, RefusalsOfAccessTokensSayWhy) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens t;
  ASSERT_FALSE(SignIn(id, "web", t));
  auto r = ByAccess(t.RefreshToken);
  EXPECT_EQ(Description(r.error()), "401 error.not.authenticated signature is invalid");

  model::TarvoCloudClaims wrong = *auth_->ParseAccessToken(t.AccessToken);
  wrong.Type = "refreshToken";
  r = ByAccess(SignJWT(wrong, "access-secret"));
  EXPECT_EQ(Description(r.error()), "401 error.not.authenticated bad type for access token");

  clock_.Advance(24 * core::Hour + core::Second);
  r = ByAccess(t.AccessToken);
  EXPECT_EQ(Description(r.error()), "401 error.not.authenticated token is expired by 1s");

  // A live session whose user row is gone.
  int64_t gone = AddUser("b@example.com");
  ASSERT_FALSE(SignIn(gone, "web", t));
  ASSERT_TRUE(s_.db->Exec("DELETE FROM user_session WHERE user_id = $1", gone).ok());
  ASSERT_TRUE(s_.db->Exec("DELETE FROM users WHERE id = $1", gone).ok());
  ASSERT_TRUE(s_.db->Exec("ALTER TABLE user_session DROP CONSTRAINT IF EXISTS user_session_user_id_fkey").ok());
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO user_session (client_id, refresh_token, ip, expires_at, user_id) "
                         "VALUES ('web', 'r', '', $2, $1)",
                         gone, clock_.Now().Add(core::Hour))
                  .ok());
  r = ByAccess(t.AccessToken);
  EXPECT_EQ(Description(r.error()), "401 error.not.authenticated user not found");
}

TEST_F(TokenSessions, ARefreshTokenRenewsOnce) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens first;
  ASSERT_FALSE(SignIn(id, "web", first));
  clock_.Advance(core::Second);
  auto second = Renew(first.RefreshToken);
  ASSERT_TRUE(second.ok()) << Description(second.error());
  EXPECT_NE(second->RefreshToken, first.RefreshToken);
  auto again = Renew(first.RefreshToken);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(Description(again.error()), "401 not.authenticated ");
  // The new pair works and renews in turn.
  EXPECT_TRUE(ByAccess(second->AccessToken).ok());
  EXPECT_TRUE(Renew(second->RefreshToken).ok());
  EXPECT_EQ(Rows(id), 1);
  // A session keeps the address of its sign-in through renewals.
  std::string ip;
  EXPECT_FALSE(s_.db->QueryRow("SELECT ip FROM user_session WHERE user_id = $1", id).Scan(ip));
  EXPECT_EQ(ip, "10.1.1.1");
}

TEST_F(TokenSessions, ASecondSignInOfTheClientKeepsOneRowAndWarns) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens first, second;
  ASSERT_FALSE(SignIn(id, "web", first));
  clock_.Advance(core::Second);
  core::Error warning = SignIn(id, "web", second);
  EXPECT_EQ(warning, helper::ErrSuspiciousActivityDetected);
  EXPECT_FALSE(second.AccessToken.empty());
  EXPECT_EQ(Rows(id), 1);
  EXPECT_FALSE(Renew(first.RefreshToken).ok());
  EXPECT_TRUE(Renew(second.RefreshToken).ok());
}

TEST_F(TokenSessions, FinishingAllSessionsEndsAccessAtOnceAndAFreshSignInWorksAtOnce) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens t;
  ASSERT_FALSE(SignIn(id, "web", t));
  ASSERT_TRUE(ByAccess(t.AccessToken).ok());  // the memo holds "active"
  ASSERT_FALSE(s_.DoInNewContext(
      [&](model::TVCContext& c) -> core::Error { return s_.SessionService()->FinishAllSessions(c, U(id)); }));
  auto r = ByAccess(t.AccessToken);
  EXPECT_EQ(Description(r.error()), "401 error.not.authenticated session is finished");
  EXPECT_FALSE(Renew(t.RefreshToken).ok());
  // The memo now holds "finished"; the new sign-in drops it.
  model::OAuthTokens fresh;
  EXPECT_EQ(SignIn(id, "web", fresh), helper::ErrSuspiciousActivityDetected);
  EXPECT_TRUE(ByAccess(fresh.AccessToken).ok());
}

TEST_F(TokenSessions, ARolledBackSignInLeavesTheMemoAlone) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens t;
  ASSERT_FALSE(SignIn(id, "web", t));
  ASSERT_TRUE(ByAccess(t.AccessToken).ok());
  cache_->loads_key.clear();
  core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    (void)auth_->GenerateTokens(c, U(id), "web", "");
    return core::errors::New("refused");
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(cache_->m_->Get(user::SessionMemoKey(id, "web")).value.has_value());
}

TEST_F(TokenSessions, ClientAndUserPairsThatPrintAlikeStayApart) {
  // Client id and user id run together would make "web1" + "900002" and "web" + "1900002"
  // one memo entry, and one user's sign-out would answer for the other.
  ASSERT_TRUE(s_.db
                  ->Exec("INSERT INTO users (id, title, password, email, tvn_password, locale, salt) VALUES "
                         "(900002, 'T', 'x', 'x2@example.com', '', 'en', ''), "
                         "(1900002, 'T', 'x', 'x12@example.com', '', 'en', '')")
                  .ok());
  model::OAuthTokens a, b;
  ASSERT_FALSE(SignIn(900002, "web1", a));
  ASSERT_FALSE(SignIn(1900002, "web", b));
  ASSERT_TRUE(ByAccess(a.AccessToken).ok());
  ASSERT_FALSE(s_.DoInNewContext(
      [&](model::TVCContext& c) -> core::Error { return s_.SessionService()->FinishSession(c, "web", 1900002); }));
  EXPECT_EQ(Description(ByAccess(b.AccessToken).error()), "401 error.not.authenticated session is finished");
  EXPECT_TRUE(ByAccess(a.AccessToken).ok());
  EXPECT_NE(user::SessionMemoKey(2, "web1"), user::SessionMemoKey(12, "web"));
}

TEST_F(TokenSessions, ConcurrentFirstSignInsAllSucceedWithOneRow) {
  int64_t id = AddUser("a@example.com");
  constexpr int kN = 8;
  std::vector<core::Error> errs(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; i++) {
    threads.emplace_back([&, i] {
      model::OAuthTokens t;
      errs[i] = SignIn(id, "web", t);
      if (!errs[i] && t.AccessToken.empty()) errs[i] = core::errors::New("no tokens");
    });
  }
  for (auto& t : threads) t.join();
  int first = 0;
  for (auto& e : errs) {
    if (!e) {
      first++;
    } else {
      EXPECT_EQ(e, helper::ErrSuspiciousActivityDetected) << e.Message();
    }
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(Rows(id), 1);
}

// ---- introspection ----

class Introspection : public TokenSessions {
 protected:
  std::string Introspect(const std::string& token) {
    std::string out;
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      (void)c.GetTx();
      auto r = auth_->IntrospectJWT(c, token);
      out = r.ok() ? json::Marshal(*r) : "error: " + Description(r.error());
      return nullptr;
    });
    return err ? "scope: " + err.Message() : out;
  }
  int64_t AddDomain(int64_t owner, const std::string& name, const std::string& key, const std::string& version) {
    int64_t id = 0;
    core::Error err =
        s_.db
            ->QueryRow(
                "INSERT INTO domain (create_user_id, create_time, name, mm_size, type, secret, private_key, "
                "vms_version) VALUES ($1, now(), $2::text, 0, 'vms/on-site', convert_to($2::text, 'UTF8'), "
                "NULLIF($3, ''), $4) RETURNING id",
                owner, name, key, version.empty() ? std::string("{}") : version)
            .Scan(id);
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
};

TEST_F(Introspection, EachKindAnswersItsMembers) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens t;
  ASSERT_FALSE(SignIn(id, "web", t));
  std::string user = core::Sprintf(R"({"UserID":%d,"UserName":"T","CanViewFullAudit":%%t,"OrganizationID":%d,)"
                                   R"("OrganizationName":"T"})",
                                   id, id);
  EXPECT_EQ(Introspect(t.AccessToken), core::Sprintf(user, false));
  // The administrator flag is the user's now, whatever the token says.
  ASSERT_FALSE(s_.db->Exec("UPDATE users SET is_admin = true WHERE id = $1", id).error());
  EXPECT_EQ(Introspect(t.AccessToken), core::Sprintf(user, true));
  EXPECT_EQ(Introspect(t.RefreshToken), core::Sprintf(user, false));

  model::TarvoCloudClaims device;
  device.UserID = id;
  device.UserName = "phone";
  device.CanViewFullAudit = true;
  device.Type = "device";
  EXPECT_EQ(Introspect(SignJWT(device, "device-secret")),
            core::Sprintf(R"({"UserID":%d,"UserName":"phone","CanViewFullAudit":true,"OrganizationID":%d,)"
                          R"("OrganizationName":"phone"})",
                          id, id));

  int64_t creator = AddUser("creator@example.com");
  int64_t d = AddDomain(creator, "Shop", "", "");
  model::Domain dom;
  dom.ID = d;
  EXPECT_EQ(Introspect(auth_->GenerateDomainToken(dom)),
            core::Sprintf(R"({"DomainID":%d,"OrganizationID":%d,"OrganizationName":"Shop"})", d, creator));
}

TEST_F(Introspection, Refusals) {
  int64_t id = AddUser("a@example.com");
  model::OAuthTokens t;
  ASSERT_FALSE(SignIn(id, "web", t));
  model::TarvoCloudClaims odd;
  odd.Type = "weird";
  model::Domain gone;
  gone.ID = 424242;
  struct Case {
    std::string token, want;
  } cases[] = {
      {"a.b.c.d", "error: too few token segments"},
      {"a.b", "error: too few token segments"},
      {SignJWT(odd, "access-secret"), "error: unrecognized token type"},
      {HandMade("HS256", odd, "x").substr(0, 10) + "x.!!.y", "error: illegal base64 data at input byte 0"},
      {auth_->GenerateDomainToken(gone), "error: 401 not.authenticated domain not found"},
  };
  for (const auto& k : cases) EXPECT_EQ(Introspect(k.token), k.want) << k.token;

  // A device token speaks for its user only while the account exists and is not blocked.
  model::TarvoCloudClaims device;
  device.Type = "device";
  device.UserID = 424243;
  EXPECT_EQ(Introspect(SignJWT(device, "device-secret")), "error: 401 not.authenticated user not found");
  device.UserID = id;
  std::string device_token = SignJWT(device, "device-secret");
  ASSERT_EQ(Introspect(device_token).rfind("{", 0), 0u) << Introspect(device_token);
  ASSERT_FALSE(s_.db->Exec("UPDATE users SET is_blocked = true WHERE id = $1", id).error());
  EXPECT_EQ(Introspect(device_token).rfind("error: 403 error.user.blocked", 0), 0u) << Introspect(device_token);
  ASSERT_FALSE(s_.db->Exec("UPDATE users SET is_blocked = false WHERE id = $1", id).error());

  // After sign-out neither token of the session speaks for the user.
  ASSERT_FALSE(s_.DoInNewContext(
      [&](model::TVCContext& c) -> core::Error { return s_.SessionService()->FinishAllSessions(c, U(id)); }));
  cache_->Delete(user::SessionMemoKey(id, "web"));
  EXPECT_EQ(Introspect(t.AccessToken), "error: 401 not.authenticated session is finished");
  EXPECT_EQ(Introspect(t.RefreshToken), "error: 401 not.authenticated session is finished");
}

TEST_F(Introspection, OnSiteTokensVerifyWithTheDomainsPublicKey) {
  TC_REQUIRE(access("/usr/bin/openssl", X_OK) == 0, "openssl not installed");
  auto keys = util::CreateRSAKeys();
  ASSERT_TRUE(keys.ok());
  int64_t owner = AddUser("owner@example.com");
  model::Domain fresh, old, broken, keyless;
  fresh.ID = AddDomain(owner, "fresh", keys->private_pem, "");
  fresh.PrivateKey = keys->private_pem;
  fresh.VMSVersion = model::VMSVersionInfo{"p", "4.5.0.0", "r"}.ToJSON();
  old = fresh;
  old.ID = fresh.ID + 1000;
  old.VMSVersion = model::VMSVersionInfo{"p", "4.4.9.9", "r"}.ToJSON();
  broken = fresh;
  broken.ID = fresh.ID + 2000;
  broken.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  keyless = fresh;
  keyless.ID = fresh.ID + 3000;
  keyless.PrivateKey.reset();
  model::User u;
  u.Email = "login@example.com";
  auto list = auth_->GenerateDomainTokensByUserForDomain(u, {fresh, old, broken, keyless}, 10 * core::Minute);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);  // the unreadable key is left out
  EXPECT_EQ((*list)[0].GetID(), fresh.ID);
  EXPECT_EQ((*list)[1].Token, "");
  EXPECT_EQ((*list)[2].Token, "");
  const std::string& token = (*list)[0].Token;
  size_t last = token.rfind('.');
  auto claims = util::Base64URLDecode(token.substr(token.find('.') + 1, last - token.find('.') - 1));
  ASSERT_TRUE(claims.ok());
  EXPECT_NE(claims->find(R"("Type":"vmssec")"), std::string::npos) << *claims;
  EXPECT_NE(claims->find(R"("lgn":"login@example.com")"), std::string::npos) << *claims;

  std::string dir = ::testing::TempDir() + "/vmssec_" + std::to_string(getpid());
  std::string pub = dir + ".pub", data = dir + ".data", sig = dir + ".sig";
  std::ofstream(pub) << keys->public_pem;
  std::ofstream(data) << token.substr(0, last);
  std::ofstream(sig, std::ios::binary) << *util::Base64URLDecode(token.substr(last + 1));
  std::string cmd = "openssl dgst -sha256 -verify " + pub + " -signature " + sig + " " + data + " 2>&1";
  // The PKCS #1 public key is read as such.
  std::string cmd1 = "openssl rsa -RSAPublicKey_in -in " + pub + " -pubout -out " + pub + ".spki 2>/dev/null && " +
                     "openssl dgst -sha256 -verify " + pub + ".spki -signature " + sig + " " + data + " 2>&1";
  FILE* p = popen(cmd1.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  std::string out;
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  EXPECT_EQ(out, "Verified OK\n") << cmd;
  // Repeated tokens reuse the parsed key and still sign.
  auto again = auth_->GenerateDomainTokensByUserForDomain(u, {fresh}, core::Minute);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->at(0).Token.empty());
}

TEST_F(Introspection, ParsedKeysAreKeptPerDomainAndTheLeastRecentlyUsedGoesFirst) {
  TC_REQUIRE(access("/usr/bin/openssl", X_OK) == 0, "openssl not installed");
  auto a = util::CreateRSAKeys(), b = util::CreateRSAKeys();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(kDomainKeysCached, 10'000u);
  auto undo = auth_->ReplaceDomainKeyCacheLimitWith(3);
  auto dom = [](int64_t id, const std::string& pem) {
    model::Domain d;
    d.ID = id;
    d.PrivateKey = pem;
    d.VMSVersion = model::VMSVersionInfo{"p", "4.5.0.0", "r"}.ToJSON();
    return d;
  };
  model::User u;
  u.Email = "login@example.com";
  auto sign = [&](const model::Domain& d) {
    auto list = auth_->GenerateDomainTokensByUserForDomain(u, {d}, core::Minute);
    EXPECT_TRUE(list.ok() && list->size() == 1u);
    return list.ok() && !list->empty() ? list->front().Token : "";
  };
  // One key text for every domain: still an entry per domain.
  for (int64_t id : {1, 2, 3}) EXPECT_FALSE(sign(dom(id, a->private_pem)).empty());
  EXPECT_EQ(auth_->DomainKeysCached(), 3u);
  std::string with_a = sign(dom(1, a->private_pem));  // 1 is the most recent now
  EXPECT_FALSE(sign(dom(4, a->private_pem)).empty());
  EXPECT_EQ(auth_->DomainKeysCached(), 3u);
  for (int64_t id : {1, 3, 4}) EXPECT_TRUE(auth_->DomainKeyCached(id)) << id;
  EXPECT_FALSE(auth_->DomainKeyCached(2));
  // A domain whose key changed signs with the new one.
  std::string with_b = sign(dom(1, b->private_pem));
  EXPECT_NE(with_b, with_a);
  EXPECT_EQ(with_b, sign(dom(5, b->private_pem)));
  EXPECT_EQ(auth_->DomainKeysCached(), 3u);
  undo();
}

TEST(TokenizedUserData, RoundTripAndAlgorithms) {
  tctest::clock::FakeClock clock(kStart);
  auto s = NewService(clock);
  ASSERT_TRUE(s);
  auto t = s->TokenizeUserData(7, 3);
  ASSERT_TRUE(t.ok());
  auto claims = util::Base64URLDecode(t->substr(t->find('.') + 1, t->rfind('.') - t->find('.') - 1));
  EXPECT_EQ(*claims, R"({"DomainID":3,"UserID":7})");
  auto back = s->ParseTokenizedUserData(*t);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->DomainID, 3);
  EXPECT_EQ(back->UserID, 7);
  model::TarvoCloudClaims c;
  c.DomainID = 9;
  c.UserID = 4;
  auto hs512 = s->ParseTokenizedUserData(HandMade("HS512", c, "domain-secret"));
  ASSERT_TRUE(hs512.ok()) << hs512.error().Message();
  EXPECT_EQ(hs512->DomainID, 9);
  EXPECT_EQ(s->ParseTokenizedUserData(HandMade("RS256", c, "domain-secret")).error().Message(),
            "unexpected signing method: RS256");
  EXPECT_FALSE(s->ParseTokenizedUserData(HandMade("HS256", c, "access-secret")).ok());
}

}  // namespace
}  // namespace local_tarvocloud::service::auth
