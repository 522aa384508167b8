// The supplier's API over loopback HTTP with the real event service over a recording queue:
// the push route's refusals and replies, and numbers passed on as they were sent.
#include "tarvodata/internal/app/supplier/rest/rest.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/supplier/event/event.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::internal::app::supplier::rest {
namespace {

// Keeps a copy of each payload in the order published, as the view passed in need not outlive the
// call.
class Pub final : public event::QueuePublisher {
 public:
  core::Error Publish(std::string_view p) override {
    sent.emplace_back(p);
    return nullptr;
  }
  std::vector<std::string> sent;
};
// Accepts a subscription and drops the handler: the service needs a subscriber to be built, but no
// message comes in during this test.
class NoSub final : public pkg::queue::QueueSubscriber {
 public:
  core::Error Subscribe(int, pkg::queue::MessageHandler) override { return nullptr; }
  core::Error Unsubscribe() override { return nullptr; }
};
// Claims come from the token check in the test, so a look-up by user ID is not expected and gets
// an error, not an invented team.
class NoTeams final : public event::Authenticator {
 public:
  core::Result<pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t) override {
    return core::errors::New("unused");
  }
};
class NoCounters final : public event::MetricsRegisterer {
 public:
  void RegisterError() override {}
  void RegisterEvents(int64_t) override {}
  void RegisterEventsDTO() override {}
  void RegisterMessageAckError() override {}
};

// Keeps the headers as well, because a successful push is checked for having no Content-Type.
struct Got {
  int code = 0;
  std::string body;
  http::Header header;
};

TEST(SupplierAPI, PushRoute) {
  auto registry = std::make_shared<::metrics::Registry>();
  auto requests = pkg::prometheus::NewMetricsRegistry(registry, "supplier");
  ASSERT_TRUE(requests.ok());
  auto pub = std::make_shared<Pub>();
  auto svc = std::make_shared<event::Service>(pub, std::make_shared<NoSub>(), std::make_shared<NoTeams>(),
                                              std::make_shared<NoCounters>());
  auto api = std::make_shared<restapi::TarvoDataSupplierAPI>(std::string(Description()));
  event::bindApi(*api, svc);
  api->AuthTokenAuth = [](std::string_view token) {
    openapi::AuthResult<std::any> r;
    r.applied = true;
    if (token == "good") {
      auto c = std::make_shared<pkg::auth::claims::TarvoDataClaims>();
      // The three values differ, so each can be told apart in the published message.
      c->TeamID = "team";
      c->DomainID = 17;
      c->TeamCloudID = 5;
      r.principal = std::any(pkg::auth::claims::Principal(c));
    }
    return r;
  };
  auto handler = NewHandler(*requests, (*requests)->Handler(), api);
  httptest::Server server(handler);
  http::Client client;
  // No body at all and the body "null" are different cases: the first is sent without a
  // Content-Type and gets 422, the second is read as an empty list and gets 400. An empty token
  // leaves the Authorization header out.
  auto push = [&](std::optional<std::string> body, std::string token = "good",
                  std::string type = "application/json") -> Got {
    auto req = http::Request::New("POST", server.URL() + std::string(kBasePath) + "/any/push", body.value_or(""));
    EXPECT_TRUE(req.ok());
    if (!token.empty()) req->header.Set("Authorization", token);
    if (body) req->header.Set("Content-Type", type);
    auto resp = client.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    return {(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
  };
  // The broken body "{" without a token gets 401, so the token is checked before the body is
  // parsed. A list with one bad event is refused whole, even when the event before it is good.
  // Replies are searched for a part only, since the parser's own words follow in one of them.
  struct Case {
    std::optional<std::string> body;
    std::string token, type;
    int code;
    std::string has;
  } cases[] = {
      {"[]", "good", "application/json", 400, R"({"message":"at least one event should be specified"})"},
      {"null", "good", "application/json", 400, R"({"message":"at least one event should be specified"})"},
      {R"([{"a":1},5])", "good", "application/json", 400, R"({"message":"event at invalid format supplied"})"},
      {R"([{"a":1},{"type":"audit"}])", "good", "application/json", 400,
       R"({"message":"events of type audit cannot be pushed"})"},
      {R"({"a":1})", "good", "application/json", 400, R"("parsing events body from \"\" failed, because )"},
      {std::nullopt, "good", "application/json", 422, R"({"code":602,"message":"events in body is required"})"},
      {"{", "", "application/json", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {R"([{"a":1}])", "good", "text/plain", 415, R"("unsupported media type \"text/plain\")"},
  };
  for (const auto& c : cases) {
    auto g = push(c.body, c.token, c.type);
    EXPECT_EQ(g.code, c.code) << c.body.value_or("<none>");
    EXPECT_NE(g.body.find(c.has), std::string::npos) << g.body;
  }
  EXPECT_TRUE(pub->sent.empty());  // no refused push reached the queue

  // The first number is above the largest signed 64-bit integer and has more digits than a double
  // keeps, and 1.50 would come back as 1.5 from a parsed number, so both show that the sent text
  // is passed on. The header also shows that letter case and a charset do not matter in the media
  // type.
  auto ok = push(R"([{"big":12345678901234567890,"price":1.50}])", "good", "Application/JSON; charset=utf-8");
  EXPECT_EQ(ok.code, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(ok.header.Get("Content-Type"), "");
  // ASSERT, since the next line indexes the first message. One push makes one message, with the
  // team's claims placed around the events.
  ASSERT_EQ(pub->sent.size(), 1u);
  EXPECT_EQ(pub->sent[0], R"({"team":"team","team_cloud_id":5,"domain_id":17,"events":[{"big":12345678901234567890,)"
                          R"("price":1.50}],"account_number":""})");
}

}  // namespace
}  // namespace tarvodata::internal::app::supplier::rest
