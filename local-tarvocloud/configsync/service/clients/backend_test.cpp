// The token check against a loopback back end: what is sent, what is kept and for how long.
#include "local-tarvocloud/configsync/service/clients/backend.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/util/errors.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::configsync::service::clients {
namespace {

using tctest::fakehttp::Reply;

// Wires a client to a fake back end and a memoizer on a fake clock, so lifetimes are tested by
// moving the clock instead of waiting. Each test gets its own set, and so starts with nothing
// remembered.
class Introspection : public ::testing::Test {
 protected:
  Introspection()
      : client(backend.Addr(), ::local_tarvocloud::util::memoize::NewMemoizer(kIntrospectionLifetime,
                                                                              kIntrospectionFailureLifetime, clock)) {}

  // Wraps the text as the resultObject, so "null" gives {"resultObject":null}. The answer stands
  // for later requests until it is replaced.
  void Answer(const std::string& result) { backend.Answer(Reply{.body = R"({"resultObject":)" + result + "}"}); }

  // Null when the error is of another kind, which is how the tests tell a failure from a refusal.
  // The pointer belongs to the error and is valid only while that lives.
  static const ::local_tarvocloud::util::HTTPError* Refusal(const core::Error& e) {
    return dynamic_cast<const ::local_tarvocloud::util::HTTPError*>(e.get());
  }

  // The order of these three matters: members are initialised as declared, and the client is built
  // from the clock and the address of the back end.
  tctest::clock::FakeClock clock;
  tctest::fakehttp::Server backend;
  HTTPBackendClient client;
};

TEST_F(Introspection, SendsTheTokenWithoutTheExactBearerPrefix) {
  Answer(R"({"active":true,"DomainID":7})");
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer abc", R"({"token":"abc"})"}, {"bearer abc", R"({"token":"bearer abc"})"},
      {"Bearer  x", R"({"token":" x"})"},   {"Bearer", R"({"token":"Bearer"})"},
      {"plain", R"({"token":"plain"})"},
  };
  // The tokens all differ, so each one misses the memoizer and reaches the back end. A repeated
  // token would leave the previous request in Last.
  for (const auto& [token, body] : cases) {
    SCOPED_TRACE(token);
    auto r = client.AuthDomain(token);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->DomainID, 7);
    auto seen = backend.Last();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/v1/auth/introspect");
    EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(seen.body, body);
  }
}

// Each case asks both kinds of check about one token, so the outcome of the first must not leak
// into the second.
TEST_F(Introspection, RefusalsPerKindOfCheck) {
  struct Case {
    const char* result;
    bool domain_ok, user_ok;
  };
  const Case cases[] = {
      {R"({"active":true,"DomainID":7,"UserID":0})", true, false},
      {R"({"active":true,"DomainID":0,"UserID":3})", false, true},
      {R"({"active":false,"DomainID":7,"UserID":3})", false, false},
      {"null", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    Answer(c.result);
    // A new token for each case, t0 to t3: the clock stands still here, so a reused one would get
    // the remembered outcome of the case before.
    std::string token = "t" + std::to_string(n++);
    auto d = client.AuthDomain(token);
    auto u = client.AuthUser(token);
    EXPECT_EQ(d.ok(), c.domain_ok);
    EXPECT_EQ(u.ok(), c.user_ok);
    if (!d.ok()) {
      const auto* h = Refusal(d.error());
      ASSERT_NE(h, nullptr) << d.error().Message();
      EXPECT_EQ(h->Code, 401);
      EXPECT_EQ(h->Key, "not.unauthorised");
      EXPECT_EQ(h->Description, "can not validate domain");
    }
    if (!u.ok()) {
      const auto* h = Refusal(u.error());
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->Description, "can not validate user");
    }
  }
}

TEST_F(Introspection, AnswersLiveSixtySecondsAndFailuresOne) {
  Answer(R"({"active":true,"DomainID":7,"UserID":3})");
  ASSERT_TRUE(client.AuthDomain("Bearer k").ok());
  // Answered from memory, which the count of one request below confirms.
  ASSERT_TRUE(client.AuthDomain("Bearer k").ok());
  EXPECT_EQ(backend.Count(), 1u);
  // The same token under the other kind, or written without the prefix, is asked anew.
  ASSERT_TRUE(client.AuthUser("Bearer k").ok());
  ASSERT_TRUE(client.AuthDomain("k").ok());
  EXPECT_EQ(backend.Count(), 3u);
  // Revoked meanwhile: still accepted until the minute is over.
  Answer(R"({"active":false})");
  // At 59 seconds the entry is within its 60, so the new answer of the back end is not yet seen.
  clock.Advance(59 * core::Second);
  EXPECT_TRUE(client.AuthDomain("Bearer k").ok());
  EXPECT_EQ(backend.Count(), 3u);
  // Now 61 seconds old, the entry has lapsed and the fourth request brings the refusal.
  clock.Advance(2 * core::Second);
  EXPECT_FALSE(client.AuthDomain("Bearer k").ok());
  EXPECT_EQ(backend.Count(), 4u);
  // A refusal is kept a second.
  Answer(R"({"active":true,"DomainID":7})");
  // The back end would accept again, but the refusal just stored still answers and the count stays
  // at 4.
  EXPECT_FALSE(client.AuthDomain("Bearer k").ok());
  EXPECT_EQ(backend.Count(), 4u);
  // One millisecond past the failure lifetime, so the check is asked anew and succeeds.
  clock.Advance(core::Second + core::Millisecond);
  EXPECT_TRUE(client.AuthDomain("Bearer k").ok());
  EXPECT_EQ(backend.Count(), 5u);
}

// A back end that answers 500 or cannot be reached must give an ordinary error; an HTTPError here
// would look like a rejected token.
TEST_F(Introspection, FailingBackEndIsNoRefusal) {
  backend.Answer(Reply{.status = 500, .body = "{}"});
  auto r = client.AuthDomain("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Refusal(r.error()), nullptr);
  EXPECT_NE(r.error().Message().find("status: 500"), std::string::npos) << r.error().Message();

  // Nothing is expected to listen on this port, so the connection itself fails.
  HTTPBackendClient gone("127.0.0.1:1", ::local_tarvocloud::util::memoize::NewMemoizer(
                                            kIntrospectionLifetime, kIntrospectionFailureLifetime, clock));
  auto g = gone.AuthUser("x");
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(Refusal(g.error()), nullptr);
}

}  // namespace
}  // namespace local_tarvocloud::configsync::service::clients
