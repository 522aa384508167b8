// The caller authentication against a fake back office on loopback: the request it makes,
// the claims, refusals and failures it answers, and how long it keeps them.
#include "tarvodata/internal/pkg/auth/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/go.h"
#include "platform/http/httptest/httptest.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_dashboards.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_private.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_reports.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_users.h"
#include "tarvodata/internal/pkg/client/rest/tvdbackend/client/client_widgets.h"
#include "testing/clock/fake_clock.h"

namespace tarvodata::internal::pkg::auth {
namespace {

namespace backend = ::tarvodata::internal::pkg::client::rest::tvdbackend::client;

// One canned reply. The body is written as it stands, so it may be empty or no JSON at all, while
// the Content-Type sent with it stays application/json.
struct Answer {
  int code = 200;
  std::string body;
};

// Answers GET /api/v1/tvd-backend/secured/auth/tarvonet from a table by raw query, and
// records every request it saw.
class FakeBackOffice {
 public:
  // The handler runs on the server's side while the test thread calls Set, Delay and Take, so what
  // they share is read and written under m_.
  FakeBackOffice()
      : srv_([this](http::ResponseWriter& w, http::Request& r) {
          // Without a '?' the search gives npos, and substr(0, npos) is then the whole URI, which
          // leaves query empty.
          auto q = r.request_uri.find('?');
          std::string path = r.request_uri.substr(0, q);
          std::string query = q == std::string::npos ? "" : r.request_uri.substr(q + 1);
          // A path or query the table does not hold is answered 404 with an empty body, so a test
          // that forgets Set gets an error and not stray claims.
          Answer a{404, ""};
          core::Duration delay{};
          {
            std::lock_guard l(m_);
            // One line per request, such as "GET /path?token=t", with " +auth" added when an
            // Authorization header came along. An exact comparison with a line that lacks the
            // suffix therefore proves that no such header was sent.
            requests_.push_back(r.method + " " + path + (query.empty() ? "" : "?" + query) +
                                (r.header.Has("Authorization") ? " +auth" : ""));
            // The look-up uses the query as it was on the wire, still escaped: the token "Bearer
            // abc" is found under "token=Bearer+abc".
            if (path == "/api/v1/tvd-backend/secured/auth/tarvonet" && answers_.count(query)) a = answers_[query];
            delay = delay_;
          }
          // The delay was copied under the lock and is slept after its release, so a slow answer
          // does not block Set, Take or another request.
          if (delay.Nanoseconds() > 0) core::SleepFor(delay);
          w.Header().Set("Content-Type", "application/json");
          // The header has to be set before this call, which sends it off together with the
          // status.
          w.WriteHeader(a.code);
          (void)w.Write(a.body);
        }) {}

  // Replaces an earlier answer for the same query. Only a request that reaches the server sees the
  // change, and that is how the tests tell a kept answer from a fresh one.
  void Set(const std::string& query, Answer a) {
    std::lock_guard l(m_);
    answers_[query] = std::move(a);
  }
  void Delay(core::Duration d) {
    std::lock_guard l(m_);
    delay_ = d;
  }
  // Hands over the lines and leaves the list empty, so a count after Take covers only the requests
  // made since the previous Take.
  std::vector<std::string> Take() {
    std::lock_guard l(m_);
    return std::exchange(requests_, {});
  }
  std::string URL() const { return srv_.URL() + "/api/v1/tvd-backend"; }

 private:
  std::mutex m_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  core::Duration delay_{};
  // Declared last on purpose: it is built after the mutex, table and list its handler uses, and is
  // destroyed before them.
  httptest::Server srv_;
};

// Each of the eight claims has a value other than its zero value, and the numbers differ, so a
// field that is dropped or swapped shows up in the test.
const char* kClaims = R"({"userId":"u-1","userCloudId":11,"canViewFullAudit":true,"teamId":"t-1","teamName":"Team",)"
                      R"("teamCloudId":22,"domainId":33,"domains":[4,5]})";

using Strings = std::vector<std::string>;

// A fresh clock, back office and authenticator for each test, so no memo entry passes from one
// test to another. Time moves only by clock.Advance.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest() {
    auto a = NewTarvoDataAuthenticator(fake.URL(), clock);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    authn = *a;
  }

  // Records a failure if the call gave an error, and gives nullptr when there is no principal, so
  // callers assert on the pointer before they read through it.
  const claims::TarvoDataClaims* Principal(const openapi::AuthResult<std::any>& r) {
    EXPECT_FALSE(r.err) << r.err.Message();
    if (!r.principal) return nullptr;
    return claims::FromPrincipal(*r.principal);
  }

  // The clock and the fake come before authn because they must outlive the authenticator that was
  // made with them.
  tctest::clock::FakeClock clock;
  FakeBackOffice fake;
  std::shared_ptr<TarvoDataAuthenticator> authn;
};

// The token goes out with its "Bearer " prefix intact, and the space in it is written as '+' in
// the query.
TEST_F(AuthTest, TokenBecomesTheClaims) {
  fake.Set("token=Bearer+abc", {200, kClaims});
  auto r = authn->AuthByToken("Bearer abc");
  const auto* c = Principal(r);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->UserID, "u-1");
  EXPECT_EQ(c->UserCloudID, 11);
  EXPECT_TRUE(c->CanViewFullAudit);
  EXPECT_EQ(c->TeamID, "t-1");
  EXPECT_EQ(c->TeamName, "Team");
  EXPECT_EQ(c->TeamCloudID, 22);
  EXPECT_EQ(c->DomainID, 33);
  EXPECT_EQ(c->Domains, (std::vector<int64_t>{4, 5}));
  // The token travels as the query parameter only; the request carries no credential header.
  EXPECT_EQ(fake.Take(), (Strings{"GET /api/v1/tvd-backend/secured/auth/tarvonet?token=Bearer+abc"}));
  // Every call gets a record of its own.
  auto again = authn->AuthByToken("Bearer abc");
  // Both results are still held here, so different addresses mean two separate records; the next
  // line shows that they hold the same domains.
  EXPECT_NE(Principal(again), c);
  EXPECT_EQ(Principal(again)->Domains, c->Domains);
}

TEST_F(AuthTest, MissingKeysGiveZeroValues) {
  // The team has to be there: without it the call would fail with ErrNoTeam and not give zero
  // values for the missing keys.
  fake.Set("token=t", {200, R"({"teamId":"t-1"})"});
  const auto* c = Principal(authn->AuthByToken("t"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->TeamID, "t-1");
  EXPECT_EQ(c->TeamName, "");
  EXPECT_TRUE(c->Domains.empty());
  EXPECT_FALSE(c->CanViewFullAudit);
  EXPECT_EQ(c->UserCloudID, 0);
}

// The first entry is made at 0 s, still answers at 299 s, and is gone at 299 + 1.001 = 300.001 s,
// when the second request goes out.
TEST_F(AuthTest, AnswersAreKeptForTheLifetime) {
  fake.Set("token=t", {200, kClaims});
  ASSERT_NE(Principal(authn->AuthByToken("t")), nullptr);
  clock.Advance(299 * core::Second);
  ASSERT_NE(Principal(authn->AuthByToken("t")), nullptr);
  EXPECT_EQ(fake.Take().size(), 1u);
  clock.Advance(core::Second + core::Millisecond);
  ASSERT_NE(Principal(authn->AuthByToken("t")), nullptr);
  EXPECT_EQ(fake.Take().size(), 1u);
  // Hits do not extend the entry: it counts from the request that filled it.
  clock.Advance(200 * core::Second);
  // This hit comes 200 s after the refill. If it renewed the entry, the call at 200 + 100.001 =
  // 300.001 s would be a hit too and the last count would be 0, not 1.
  ASSERT_NE(Principal(authn->AuthByToken("t")), nullptr);
  clock.Advance(100 * core::Second + core::Millisecond);
  ASSERT_NE(Principal(authn->AuthByToken("t")), nullptr);
  EXPECT_EQ(fake.Take().size(), 1u);
}

// A refused token follows the long lifetime, not the five seconds of other failures: the 401 still
// answers at 299 s and is asked about anew at 301 s.
TEST_F(AuthTest, RefusalIsKeptEvenWhenTheTokenBecomesValid) {
  fake.Set("token=t", {401, "ignored"});
  auto r = authn->AuthByToken("t");
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(r.principal.has_value());
  EXPECT_EQ(r.err.Message(), "[GET /secured/auth/tarvonet][401] getAuthClaimsUnauthorized ");
  // The typed failure of the client comes through the authenticator, so a caller can tell a
  // refusal from a back office that fails without reading the text.
  EXPECT_NE(core::errors::As<backend::private_::GetAuthClaimsUnauthorized>(r.err), nullptr);
  fake.Set("token=t", {200, kClaims});
  clock.Advance(299 * core::Second);
  // The back office would answer 200 by now, so an unchanged message can only come from the memo.
  EXPECT_EQ(authn->AuthByToken("t").err.Message(), r.err.Message());
  EXPECT_EQ(fake.Take().size(), 1u);
  clock.Advance(2 * core::Second);
  EXPECT_NE(Principal(authn->AuthByToken("t")), nullptr);
  EXPECT_EQ(fake.Take().size(), 1u);
}

// Each case has a token of its own and so its own memo entry; one shared token would keep
// answering with the first case's failure.
TEST_F(AuthTest, FailuresAreTheErrorsOfTheCallAndKeptToo) {
  struct Case {
    const char* token;
    Answer answer;
    std::string text;
  };
  // 500 is a declared status and gives its typed failure, where an empty body prints the message
  // as <nil>. 403 is not declared for this call, so it becomes the unknown error with the raw body
  // in its text.
  const Case cases[] = {
      {"e500",
       {500, R"({"message":"db down"})"},
       "[GET /secured/auth/tarvonet][500] getAuthClaimsInternalServerError  {Message:db down}"},
      {"e500-empty", {500, ""}, "[GET /secured/auth/tarvonet][500] getAuthClaimsInternalServerError  {Message:<nil>}"},
      {"e403", {403, R"({"message":"no"})"}, R"(unknown error (status 403): {"message":"no"} )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    fake.Set(std::string("token=") + c.token, c.answer);
    auto r = authn->AuthByToken(c.token);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), c.text);
    EXPECT_EQ(authn->AuthByToken(c.token).err.Message(), c.text);
    EXPECT_EQ(fake.Take().size(), 1u);
  }
  // The clock has not moved, so this is the kept failure, still with its type and status. It adds
  // no request to the count at the end of the test.
  auto* unknown = core::errors::As<openapi::ClientAPIError>(authn->AuthByToken("e403").err);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Code(), 403);

  // A 200 whose body is not JSON is the decoding failure; an empty one names no team.
  fake.Set("token=html", {200, "<html>"});
  EXPECT_TRUE(authn->AuthByToken("html").err);
  fake.Set("token=empty", {200, ""});
  auto empty = authn->AuthByToken("empty");
  // An empty 200 body decodes to an empty record without an error of its own; the missing team is
  // what makes the call fail.
  ASSERT_TRUE(empty.err);
  EXPECT_FALSE(empty.principal.has_value());
  fake.Set("token=noteam", {200, R"({"userId":"u","teamId":null})"});
  EXPECT_TRUE(authn->AuthByToken("noteam").err);
  // Three requests: html, empty and noteam.
  EXPECT_EQ(fake.Take().size(), 3u);
}

// The failure made at 0 s still answers at 4.999 s; 2 ms later, at 5.001 s, the back office is
// asked again and the new claims come through.
TEST_F(AuthTest, AFailingBackOfficeIsAskedAgainAfterFiveSeconds) {
  fake.Set("token=flaky", {500, R"({"message":"db down"})"});
  EXPECT_TRUE(authn->AuthByToken("flaky").err);
  clock.Advance(kFailureLifetime - core::Millisecond);
  EXPECT_TRUE(authn->AuthByToken("flaky").err);
  EXPECT_EQ(fake.Take().size(), 1u);
  fake.Set("token=flaky", {200, R"({"userId":"u","teamId":"t"})"});
  clock.Advance(2 * core::Millisecond);
  auto r = authn->AuthByToken("flaky");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(fake.Take().size(), 1u);
}

TEST_F(AuthTest, UnreachableBackOfficeIsKeptAndNeverShowsTheToken) {
  auto dead = NewTarvoDataAuthenticator("http://127.0.0.1:1/api/v1/tvd-backend", clock);
  ASSERT_TRUE(dead.ok());
  // The part searched for below, "s3cr3t", has no character that escaping would change, so it
  // would be found whether the token leaked raw or as a query parameter.
  const std::string token = "Bearer s3cr3t-t0ken/+=";
  auto r = (*dead)->AuthByToken(token);
  ASSERT_TRUE(r.err);
  std::string text = r.err.Message();
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  // The client's error names the address without its query.
  EXPECT_NE(text.find("/secured/auth/tarvonet\""), std::string::npos) << text;
  // The formatted error is checked as well as Message(), since logs may print an error either way.
  EXPECT_EQ(core::Sprintf("%v", r.err).find("s3cr3t"), std::string::npos);
  // The same failure for the lifetime, without another attempt.
  EXPECT_EQ((*dead)->AuthByToken(token).err, r.err);
  // The look-up by user id fails with the same form of address, again without a query.
  auto u = (*dead)->AuthByTarvoNetUserID(7);
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().Message().find("/secured/auth/tarvonet\""), std::string::npos) << u.error().Message();
}

// The number 42 as a token and as a user id has the same text. If both shared one memo key, the
// token call would get the user's claims and the second request would never be sent.
TEST_F(AuthTest, UserIDAndTokenKeysNeverMeet) {
  fake.Set("userId=42", {200, R"({"teamId":"team-of-user-42","userCloudId":42})"});
  fake.Set("token=42", {401, ""});
  auto u = authn->AuthByTarvoNetUserID(42);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->TeamID, "team-of-user-42");
  auto t = authn->AuthByToken("42");
  EXPECT_TRUE(t.err);
  EXPECT_FALSE(t.principal.has_value());
  EXPECT_EQ(fake.Take(), (Strings{"GET /api/v1/tvd-backend/secured/auth/tarvonet?userId=42",
                                  "GET /api/v1/tvd-backend/secured/auth/tarvonet?token=42"}));
  // And user ids are kept like tokens.
  ASSERT_TRUE(authn->AuthByTarvoNetUserID(42).ok());
  EXPECT_TRUE(fake.Take().empty());
  // Zero is sent like any other user id, whereas an empty token is left out of the request.
  fake.Set("userId=0", {401, ""});
  EXPECT_FALSE(authn->AuthByTarvoNetUserID(0).ok());
  EXPECT_EQ(fake.Take(), (Strings{"GET /api/v1/tvd-backend/secured/auth/tarvonet?userId=0"}));
}

// A refused user id is kept 5 s and not the 300 s of a refused token: still refused at 4.999 s,
// asked again at 5.001 s.
TEST_F(AuthTest, AnUnknownUserIsAskedAgainAfterFiveSeconds) {
  // The user is created a moment after the first look-up: the refusal is not kept for minutes.
  fake.Set("userId=9", {401, ""});
  EXPECT_FALSE(authn->AuthByTarvoNetUserID(9).ok());
  fake.Set("userId=9", {200, R"({"teamId":"team-9","userCloudId":9})"});
  clock.Advance(kFailureLifetime - core::Millisecond);
  EXPECT_FALSE(authn->AuthByTarvoNetUserID(9).ok());
  EXPECT_EQ(fake.Take().size(), 1u);
  clock.Advance(2 * core::Millisecond);
  auto u = authn->AuthByTarvoNetUserID(9);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->TeamID, "team-9");
  EXPECT_EQ(fake.Take().size(), 1u);
}

// With no parameter the URI has no '?', so the fake finds its answer under the empty query.
TEST_F(AuthTest, EmptyTokenSendsNoParameter) {
  fake.Set("", {401, ""});
  EXPECT_TRUE(authn->AuthByToken("").err);
  EXPECT_EQ(fake.Take(), (Strings{"GET /api/v1/tvd-backend/secured/auth/tarvonet"}));
}

// The first request has to be still on its way while the other callers arrive, hence the delay of
// 200 ms. With an instant answer the later callers could be served from the filled memo, and
// sharing would not be tested.
TEST_F(AuthTest, ConcurrentCallersOfANewTokenShareOneRequest) {
  fake.Set("token=burst", {200, kClaims});
  fake.Delay(200 * core::Millisecond);
  constexpr int kCallers = 8;
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.push_back(core::Spawn("auth-caller", [&](std::stop_token) {
      auto r = authn->AuthByToken("burst");
      const auto* c = r.principal ? claims::FromPrincipal(*r.principal) : nullptr;
      if (!r.err && c != nullptr && c->TeamID == "t-1") ++good;
    }));
  // Destroying the jthreads joins them, so good is read only after the last caller has finished.
  threads.clear();
  EXPECT_EQ(good.load(), kCallers);
  EXPECT_EQ(fake.Take().size(), 1u);
}

// The same token at the same time, yet two requests: one authenticator's entry is not seen by the
// other.
TEST_F(AuthTest, AuthenticatorsKeepTheirOwnMemo) {
  fake.Set("token=t", {200, kClaims});
  auto scheduler = NewTarvoDataAuthenticator(fake.URL(), clock);
  ASSERT_TRUE(scheduler.ok());
  ASSERT_NE(Principal(authn->AuthByToken("t")), nullptr);
  ASSERT_NE(Principal((*scheduler)->AuthByToken("t")), nullptr);
  EXPECT_EQ(fake.Take().size(), 2u);
}

TEST_F(AuthTest, PlugsIntoTheAPIKeyScheme) {
  fake.Set("token=Bearer+x", {200, kClaims});
  auto check = openapi::APIKeyAuthenticator<std::any>("Authorization", "header",
                                                      [this](std::string_view t) { return authn->AuthByToken(t); });
  // Gives "Bearer x" for whatever header is asked for; the fake's table shows that the scheme
  // passes the value on with its prefix.
  struct Source : openapi::CredentialSource {
    std::vector<std::string> Header(std::string_view) const override { return {"Bearer x"}; }
    std::vector<std::string> Query(std::string_view) const override { return {}; }
  } src;
  auto p = openapi::Authenticate<std::any>({check}, src);
  ASSERT_TRUE(p.ok());
  ASSERT_NE(claims::FromPrincipal(*p), nullptr);
  EXPECT_EQ(claims::FromPrincipal(*p)->TeamID, "t-1");
}

// Claims without a team, or with an empty one, are no caller: the check answers as for a
// refused token, and the claims of a user id fail the same way.
TEST_F(AuthTest, ClaimsWithoutATeamAreNoCaller) {
  auto check = NewTokenCheck(authn);
  for (const char* body : {R"({"userId":"u","teamId":""})", R"({"userId":"u","teamId":null})", R"({"userId":"u"})",
                           R"({"userId":"u","teamId":"","domains":[4]})"}) {
    SCOPED_TRACE(body);
    fake.Set("token=t", {200, body});
    fake.Set("userId=7", {200, body});
    // A new authenticator for each body: the clock stands still, so the old one would answer from
    // its memo with the previous body's result. The check is rebuilt because it holds the old
    // authenticator.
    authn = *NewTarvoDataAuthenticator(fake.URL(), clock);
    check = NewTokenCheck(authn);
    auto r = check("t");
    // Applied, with neither error nor principal, is the form of "no caller" (401); an error here
    // would be read as a failing back office (500).
    EXPECT_TRUE(r.applied);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_FALSE(r.principal.has_value());
    auto u = authn->AuthByTarvoNetUserID(7);
    ASSERT_FALSE(u.ok());
    // The look-up by user id has no such third state, so it reports the missing team as the error
    // ErrNoTeam.
    EXPECT_TRUE(core::errors::Is(u.error(), ErrNoTeam));
  }
  fake.Set("token=t", {200, kClaims});
  authn = *NewTarvoDataAuthenticator(fake.URL(), clock);
  auto ok = NewTokenCheck(authn)("t");
  ASSERT_TRUE(ok.principal.has_value());
  EXPECT_EQ(claims::FromPrincipal(*ok.principal)->TeamID, "t-1");
}

TEST(NewTarvoDataAuthenticator, URLs) {
  FakeBackOffice fake;
  fake.Set("token=t", {200, R"({"teamId":"x"})"});
  // The base path goes in its escaped form.
  auto a = NewTarvoDataAuthenticator(fake.URL());
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE((*a)->AuthByToken("t").err);
  // "%zz" is not a valid percent escape, and the URL on the next line starts with ':' and so has
  // no scheme; both fail when the authenticator is made, before any request.
  EXPECT_FALSE(NewTarvoDataAuthenticator("http://host/%zz").ok());
  EXPECT_FALSE(NewTarvoDataAuthenticator(":no-scheme").ok());
}

}  // namespace
}  // namespace tarvodata::internal::pkg::auth
