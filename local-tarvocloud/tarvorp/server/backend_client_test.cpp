#include "local-tarvocloud/tarvorp/server/backend_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/core/scope_exit.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

std::shared_ptr<BackendClient> Client(const tctest::fakehttp::Server& s) {
  return *NewBackendClient(s.Addr(), "access-secret", "device-secret", false);
}

model::DomainInfoMsg Info(std::string sign, std::string auth) {
  model::DomainInfoMsg m;
  m.DomainID = "17";
  m.Version = "1.0.0";
  m.SignToken = std::move(sign);
  m.AuthToken = std::move(auth);
  return m;
}

TEST(BackendClient, ValidationRequestShapes) {
  tctest::fakehttp::Server s;
  s.Answer({.body = R"({"resultObject":{"key":"k1","auth_error":""}})"});
  auto c = Client(s);
  struct Case {
    const char* name;
    model::DomainInfoMsg info;
    bool with_node;
    const char* body;
  } cases[] = {
      {"sign token wins", Info("st", "at"), true, R"({"signToken":"st","isJWT":false,"nodeName":"NODE1"})"},
      {"auth token is a JWT", Info("", "at"), true, R"({"signToken":"at","isJWT":true,"nodeName":"NODE1"})"},
      {"no server information", Info("st", ""), false, R"({"signToken":"st","isJWT":false,"nodeName":""})"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.with_node) {
      k.info.VMSInfo.emplace();
      k.info.VMSInfo->CurrentNode.Name = "NODE1";
    }
    auto r = c->ValidateSignTokenOnDomainConnect(ctx::Context{}, "conn-id-1", k.info);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Key, "k1");
    auto seen = s.Last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/tvc/v1/tvr/domainLocations");
    EXPECT_EQ(seen.header.Get("X-TarvoCloud-DomainId"), "17");
    EXPECT_EQ(seen.header.Get("X-Request-Id"), "conn-id-1");
    EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, k.body);
  }
}

// A check that the back end does not answer ends once its context is canceled, without
// waiting for the back end or the client's own limit.
TEST(BackendClient, ACanceledContextEndsTheCheck) {
  std::atomic<bool> released = false;
  std::atomic<int> asked = 0;
  tctest::fakehttp::Server s;
  s.AnswerWith([&](const tctest::fakehttp::Seen&) -> tctest::fakehttp::Reply {
    asked++;
    for (int i = 0; i < 3000 && !released; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {.body = R"({"resultObject":{"key":"k1","auth_error":""}})"};
  });
  // Before the fake back end goes, its answer is let go.
  core::ScopeExit release([&] { released = true; });
  auto c = Client(s);
  auto [cx, cancel] = ctx::Context{}.WithCancel();
  std::thread canceler([&, cancel = cancel] {
    for (int i = 0; i < 1000 && asked == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto r = c->ValidateSignTokenOnDomainConnect(cx, "id", Info("st", ""));
  canceler.join();
  EXPECT_EQ(asked.load(), 1);
  ASSERT_FALSE(r.ok()) << "the check waited for the back end's answer";
  EXPECT_NE(r.error().Message().find("context canceled"), std::string::npos) << r.error().Message();
}

TEST(BackendClient, ValidationOutcomes) {
  tctest::fakehttp::Server s;
  auto c = Client(s);
  struct Case {
    const char* name;
    tctest::fakehttp::Reply reply;
    const char* key;   // null: an error
    const char* text;  // the refusal, or the error text
  } cases[] = {
      {"refusal is a result",
       {.body = R"({"resultObject":{"key":"k1","auth_error":"domain.in.history"}})"},
       "k1",
       "domain.in.history"},
      {"no key", {.body = R"({"resultObject":{}})"}, nullptr, "empty.connection.key"},
      {"status 401",
       {.status = 401, .body = R"({"message":"no"})"},
       nullptr,
       R"(error: '', status: 401. errorBody: '{"message":"no"}')"},
      {"not JSON", {.body = "<html>"}, nullptr, nullptr},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    s.Answer(k.reply);
    auto r = c->ValidateSignTokenOnDomainConnect(ctx::Context{}, "id", Info("st", ""));
    if (k.key) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->Key, k.key);
      EXPECT_EQ(r->AuthError, k.text);
    } else {
      ASSERT_FALSE(r.ok());
      if (k.text) {
        EXPECT_EQ(r.error().Message(), k.text);
      }
    }
  }
  s.Clear();
  auto none = c->ValidateSignTokenOnDomainConnect(ctx::Context{}, "id", Info("", ""));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "token wasn't set");
  EXPECT_EQ(s.Count(), 0u);
}

TEST(BackendClient, DomainCalls) {
  tctest::fakehttp::Server s;
  s.Answer({.body = R"({"domains":[{"id":17,"token":"t17","name":"x"}],"login":"a@b","password":"pw","more":1})"});
  auto c = Client(s);
  auto u = c->SendUserDomainsRequest("user-token");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  ASSERT_EQ(u->Domains.size(), 1u);
  EXPECT_EQ(u->Domains[0].ID, 17);
  EXPECT_EQ(u->Domains[0].Token, "t17");
  EXPECT_EQ(u->Login, "a@b");
  EXPECT_EQ(u->Password, "pw");
  auto seen = s.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/tvc/v1/tvr/domains");
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer user-token");
  auto t = c->SendTokenizeDomainRequest("17");
  ASSERT_TRUE(t.ok());
  seen = s.Last();
  EXPECT_EQ(seen.path, "/tvc/v1/tvr/domain/17");
  EXPECT_FALSE(seen.header.Has("Authorization"));
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  s.Answer({.status = 500, .body = "down"});
  auto f = c->SendTokenizeDomainRequest("17");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "error: '', status: 500. errorBody: 'down'");
}

// The relay asks the cloud's introspection whether a user's token still speaks for its user:
// any answer is yes, any refusal no.
TEST(BackendClient, TokenIntrospection) {
  tctest::fakehttp::Server s;
  s.Answer({.body = R"({"result":"Ok","resultObject":{"active":true}})"});
  auto c = Client(s);
  EXPECT_FALSE(c->CheckTokenActive("user-token"));
  auto seen = s.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v1/auth/introspect");
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.body, R"({"token":"user-token"})");
  for (int status : {401, 403, 500}) {
    s.Answer({.status = status, .body = R"({"result":"Error"})"});
    EXPECT_TRUE(c->CheckTokenActive("user-token")) << status;
  }
}

std::string Token(std::string_view alg, std::string_view secret, std::string_view claims) {
  auto head = local_tarvocloud::util::Base64URLEncode(core::Sprintf(R"({"alg":"%s","typ":"JWT"})", alg));
  auto body = local_tarvocloud::util::Base64URLEncode(claims);
  auto input = head + "." + body;
  crypto::Hash h = alg == "HS384"   ? crypto::Hash::kSHA384
                   : alg == "HS512" ? crypto::Hash::kSHA512
                                    : crypto::Hash::kSHA256;
  return input + "." + local_tarvocloud::util::Base64URLEncode(*crypto::HMAC(h, secret, input));
}

TEST(BackendClient, AccessTokenTable) {
  tctest::fakehttp::Server s;
  auto c = Client(s);
  int64_t now = core::Now().Unix();
  std::string good = core::Sprintf(R"({"UserID":7,"UserName":"U","DomainID":42,"Type":"access","exp":%d})", now + 600);
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  } cases[] = {
      {"HS256", Token("HS256", "access-secret", good), true},
      {"HS384", Token("HS384", "access-secret", good), true},
      {"HS512", Token("HS512", "access-secret", good), true},
      {"device secret on the second try", Token("HS256", "device-secret", good), true},
      {"other secret", Token("HS256", "guess", good), false},
      {"expired", Token("HS256", "access-secret", core::Sprintf(R"({"UserID":7,"exp":%d})", now - 60)), false},
      {"issued in the future", Token("HS256", "access-secret", core::Sprintf(R"({"UserID":7,"iat":%d})", now + 600)),
       false},
      {"not valid yet", Token("HS256", "access-secret", core::Sprintf(R"({"UserID":7,"nbf":%d})", now + 600)), false},
      {"none",
       local_tarvocloud::util::Base64URLEncode(R"({"alg":"none"})") + "." +
           local_tarvocloud::util::Base64URLEncode(good) + ".",
       false},
      {"RS256 header over an HMAC", Token("RS256", "access-secret", good), false},
      {"two segments", "a.b", false},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c->IsAccessTokenValid(k.token);
    EXPECT_EQ(r.ok(), k.ok) << (r.ok() ? "" : r.error().Message());
    if (r.ok()) {
      EXPECT_EQ(r->UserID, 7);
      EXPECT_EQ(r->DomainID, 42);
    }
  }
  auto empty = c->IsAccessTokenValid("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "auth.token.is.empty");
  EXPECT_EQ(s.Count(), 0u);
  // With no device secret, a token signed with an empty key is not taken for genuine.
  auto noDevice = *NewBackendClient(s.Addr(), "access-secret", "", false);
  EXPECT_FALSE(noDevice->IsAccessTokenValid(Token("HS256", "", good)).ok());
}

TEST(BackendClient, AGenuineTokenSeenBeforeStillExpires) {
  tctest::fakehttp::Server s;
  auto c = Client(s);
  int64_t exp = core::Now().Unix() + 1;
  auto token =
      Token("HS256", "device-secret", core::Sprintf(R"({"UserID":7,"DomainID":42,"Type":"device","exp":%d})", exp));
  for (int i = 0; i < 2; i++) {
    auto r = c->IsAccessTokenValid(token);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->DomainID, 42);
    EXPECT_EQ(r->Type, "device");
  }
  // A token that differs in its signature alone is no token seen before.
  auto forged = token;
  char& ch = forged[forged.size() - 10];
  ch = ch == 'A' ? 'B' : 'A';
  EXPECT_FALSE(c->IsAccessTokenValid(forged).ok());
  while (core::Now().Unix() <= exp) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto late = c->IsAccessTokenValid(token);
  ASSERT_FALSE(late.ok());
  // The refusal of the second secret, as for a token never seen.
  EXPECT_EQ(late.error().Message(), ParseCloudToken(token, "device-secret", core::Now()).error().Message());
}

TEST(BackendClient, UnsecuredOnlyWithTheSetting) {
  auto refused = NewBackendClient("", "", "", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "cloud addr and jwtsecret not specified");
  auto c = *NewBackendClient("", "", "", true);
  auto r = c->ValidateSignTokenOnDomainConnect(ctx::Context{}, "id", Info("", ""));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Key, "conn17");
  EXPECT_EQ(r->AuthError, "");
  EXPECT_TRUE(c->IsAccessTokenValid("anything").ok());
  EXPECT_EQ(c->SendUserDomainsRequest("t").error().Message(), "implement me");
  // An address or a secret alone gives the HTTP client.
  auto withSecret = *NewBackendClient("", "s", "", false);
  EXPECT_FALSE(withSecret->ValidateSignTokenOnDomainConnect(ctx::Context{}, "id", Info("st", "")).ok());
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
