// The VMS manager client against a stand-in manager: paths, escaping, conversions, the cache.
#include "tarvodata/internal/pkg/client/vmsmanager/vmsmanager.h"

#include <gtest/gtest.h>

#include "platform/openapi/client.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/fakehttp.h"

namespace tarvodata::internal::pkg::client::vmsmanager {
namespace {

class VmsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL has a path of its own, so the paths expected below also show that "/vms" stays
    // in front of the API's path.
    auto c = NewRestClient(fake.URL() + "/vms", clock);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }
  tctest::fakehttp::Server fake;
  tctest::clock::FakeClock clock;
  std::shared_ptr<RestClient> client;
};

TEST_F(VmsManagerTest, SitesOfACustomer) {
  // Three elements give two sites: the null is dropped, the unlisted key is ignored, and the
  // missing name of "s2" reads as empty text.
  fake.Answer({.body = R"([{"id":"s1","name":"North","dode_site_id":"d"},null,{"id":"s2"}])"});
  auto r = client->GetVsaasSites("c/1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]->ID, "s1");
  EXPECT_EQ((*r)[0]->Name, "North");
  EXPECT_EQ((*r)[1]->Name, "");
  auto s = fake.Last();
  EXPECT_EQ(s.method, "GET");
  // The id is one escaped path segment.
  EXPECT_EQ(s.path, "/vms/s2s/api/v1/customer/c/1/sites");
  EXPECT_EQ(s.header.Get("Accept"), "application/json");
}

TEST_F(VmsManagerTest, CamerasOfASiteAndTheirOwnKeys) {
  fake.Answer({.body = R"(["cam1","cam2"])"});
  auto r = client->GetVsaasSiteCamerasIDs("1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(**r, (std::vector<std::string>{"cam1", "cam2"}));
  EXPECT_EQ(fake.Last().path, "/vms/s2s/api/v1/site/1/camerauids");
  // A customer of the same id is another key.
  fake.Answer({.body = "[]"});
  auto sites = client->GetVsaasSites("1");
  ASSERT_TRUE(sites.ok()) << sites.error().Message();
  EXPECT_TRUE(sites->empty());
  EXPECT_EQ(fake.Count(), 2u);
  // Both lists are now answered from the cache, so the count stays at 2.
  EXPECT_TRUE(client->GetVsaasSiteCamerasIDs("1").ok());
  EXPECT_TRUE(client->GetVsaasSites("1").ok());
  EXPECT_EQ(fake.Count(), 2u);
  // One second past the 300 second lifetime. Only the sites are asked for again, which makes the
  // third request.
  clock.Advance(301 * core::Second);
  EXPECT_TRUE(client->GetVsaasSites("1").ok());
  EXPECT_EQ(fake.Count(), 3u);
}

TEST_F(VmsManagerTest, EmptyAnswersAndBadReplies) {
  for (std::string body : {"", "null", "[]"}) {
    SCOPED_TRACE(body);
    fake.Answer({.body = body});
    // The body is part of the id so that each round has its own cache key; with one shared id the
    // later rounds would get the first round's kept answer.
    auto r = client->GetVsaasSiteCamerasIDs("site" + body);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE((*r)->empty());
  }
  // An object where an array is expected is an error for both methods, unlike the empty bodies
  // above.
  fake.Answer({.body = R"({"ids":[]})"});
  EXPECT_FALSE(client->GetVsaasSiteCamerasIDs("object").ok());
  EXPECT_FALSE(client->GetVsaasSites("object").ok());
}

TEST_F(VmsManagerTest, StatusesAreErrorsKeptFiveSeconds) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    // The count starts again for each status, so the second round can expect 1 and 2 as well.
    fake.Clear();
    fake.Answer({.status = status, .body = "{}"});
    const std::string customer = "c" + std::to_string(status);
    auto r = client->GetVsaasSites(customer);
    ASSERT_FALSE(r.ok());
    const auto* api = core::errors::As<openapi::ClientAPIError>(r.error());
    ASSERT_NE(api, nullptr) << r.error().Message();
    EXPECT_EQ(api->Code(), status);
    // The server would now succeed, yet the next call still fails with the count at 1: the failure
    // itself was kept. Six seconds later it has expired and the request goes out.
    fake.Answer({.body = "[]"});
    EXPECT_FALSE(client->GetVsaasSites(customer).ok());
    EXPECT_EQ(fake.Count(), 1u);
    clock.Advance(6 * core::Second);
    EXPECT_TRUE(client->GetVsaasSites(customer).ok());
    EXPECT_EQ(fake.Count(), 2u);
  }
}

}  // namespace
}  // namespace tarvodata::internal::pkg::client::vmsmanager
