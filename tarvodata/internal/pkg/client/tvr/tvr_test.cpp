// The tunnel client against a stand-in tunnel server: the GET with its JSON body, which entry
// of the reply is taken, how statuses read, and the two web-client addresses.
#include "tarvodata/internal/pkg/client/tvr/tvr.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/openapi/client.h"
#include "testing/fakehttp/fakehttp.h"

namespace tarvodata::internal::pkg::client::tvr {
namespace {

class TvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = NewRestClient(fake.URL() + "/internal");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }
  tctest::fakehttp::Server fake;
  std::shared_ptr<RestClient> client;
};

TEST_F(TvrTest, SendsTheDomainAsAGetBody) {
  fake.Answer({.body = R"({"domain_connections":[]})"});
  auto r = client->GetDomainConnections(7);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto s = fake.Last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/internal/tvr/api/v1/tvrDomainConnections");
  EXPECT_EQ(*json::Compact(s.body), R"({"domain_ids":[7]})");
  EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.header.Get("Accept"), "application/json");
  EXPECT_FALSE(s.header.Has("Authorization"));
}

TEST_F(TvrTest, TakesTheFirstEntryOfTheDomain) {
  fake.Answer({.body = R"({"domain_connections":[
      {"domain_id":"70","connections":[{"conn_key":"other"}]},
      null,
      {"domain_id":"7","connections":[
        {"tvr_instance_address":"tvr1:80","tvr_instance_s2s_address":"tvr1:8889","conn_key":"k1","domain_id":"7",
         "private_url_prefixes":["webclient"],"publicAddr":"relay/k1"},
        null,
        {"conn_key":"k2"}]},
      {"domain_id":"7","connections":[{"conn_key":"second entry"}]}]})"});
  auto r = client->GetDomainConnections(7);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const auto& a = *(*r)[0];
  EXPECT_EQ(a.ConnKey, "k1");
  EXPECT_EQ(a.TVRInstanceAddress, "tvr1:80");
  EXPECT_EQ(a.TVRInstanceS2SAddress, "tvr1:8889");
  EXPECT_EQ(a.PublicAddr, "relay/k1");
  EXPECT_EQ(a.DomainID, "7");
  const auto& b = *(*r)[1];
  EXPECT_EQ(b.ConnKey, "k2");
  EXPECT_EQ(b.DomainID, "");
  EXPECT_EQ(b.TVRInstanceAddress, "");
}

TEST_F(TvrTest, NoEntryOrNoBodyIsNoConnection) {
  for (std::string body : {"", R"({"domain_connections":[{"domain_id":"8","connections":[{}]}]})", "{}"}) {
    SCOPED_TRACE(body);
    fake.Answer({.body = body});
    auto r = client->GetDomainConnections(7);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(TvrTest, StatusesAndBadReplies) {
  fake.Answer({.status = 500, .body = "oops"});
  auto r = client->GetDomainConnections(7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "[GET /tvr/api/v1/tvrDomainConnections][500] getTvrConnectionsInternalServerError ");

  fake.Answer({.status = 404, .body = "{}"});
  r = client->GetDomainConnections(7);
  ASSERT_FALSE(r.ok());
  const auto* api = core::errors::As<openapi::ClientAPIError>(r.error());
  ASSERT_NE(api, nullptr) << r.error().Message();
  EXPECT_EQ(api->Code(), 404);

  fake.Answer({.body = "[not json"});
  EXPECT_FALSE(client->GetDomainConnections(7).ok());
}

TEST(DomainConnection, WebClientURLs) {
  struct Case {
    std::vector<std::string> prefixes;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{{"webclient", "failover"}, "//relay.example:8888/k/webclient"},
                                         {{"failover"}, ""},
                                         {{}, "//relay.example:8888/k"},
                                         {{"WebClient"}, ""}}) {
    DomainConnection d{.ConnKey = "K", .PrivateURLPrefixes = c.prefixes, .PublicAddr = "relay.example:8888/k"};
    EXPECT_EQ(d.GetWebClientURL(), c.want);
  }
  DomainConnection d{.ConnKey = "K", .TVRInstanceS2SAddress = "H:8889"};
  EXPECT_EQ(d.GetInternalWebClientURL(), "http://H:8889/tvrserver/K/webclient");
}

TEST(TvrURL, ABadURLMakesNoClient) { EXPECT_FALSE(NewRestClient("http://host/%zz").ok()); }

}  // namespace
}  // namespace tarvodata::internal::pkg::client::tvr
