// The client as the cloud binds it: host, scheme and base path of every call.
#include "local-tarvocloud/configsync/configsync.h"

#include <gtest/gtest.h>

#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::configsync {
namespace {

using tctest::fakehttp::Reply;

// Makes a real call through the client and checks what arrived at the server, then swaps the
// transport and checks that calls follow it.
TEST(NewClient, CallsGoToTheHostUnderTheBasePath) {
  tctest::fakehttp::Server fake;
  fake.Answer(Reply{.body = R"([{"domainId":3,"nodes":[{"name":"N","amount":{"cameras":2}}]}])"});
  auto c = NewClient(fake.Addr());
  auto r = c.Amount->GetObjectsAmount(
      rest::client::amount::NewGetObjectsAmountParams().WithDomainIds({3, 7}).WithInclude({"cameras", "archives"}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ((*r)->Payload.size(), 1u);
  EXPECT_EQ((*r)->Payload[0]->DomainID, 3);
  auto seen = fake.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/v1/configsync/objectsamount");
  // Each list travels as one parameter joined by commas, which are escaped: {3, 7} becomes 3%2C7.
  EXPECT_EQ(seen.raw_query, "domainIds=3%2C7&include=cameras%2Carchives");
  EXPECT_EQ(seen.header.Get("Authorization"), "");

  // Another transport replaces the one of every group.
  tctest::fakehttp::Server other;
  other.Answer(Reply{.body = R"({"uid":"hosts/N/DeviceIpint.7"})"});
  http::Client hc;
  // Only raw pointers to t and hc are handed on, so both must live until the last call.
  auto t = ::openapi::httpapi::NewTransport(
      {.host = other.Addr(), .base_path = std::string(rest::client::DefaultBasePath), .schemes = {"http"}}, &hc);
  c.SetTransport(t.get());
  auto uid =
      c.Cameras->GetCameraUIDByDeviceID(rest::client::cameras::NewGetCameraUIDByDeviceIDParams().WithDeviceID("7"));
  ASSERT_TRUE(uid.ok()) << uid.error().Message();
  // The second call reached only the new server; the first one's count stays at 1, so nothing went
  // there after the swap.
  EXPECT_EQ(other.Count(), 1u);
  EXPECT_EQ(fake.Count(), 1u);
}

}  // namespace
}  // namespace local_tarvocloud::configsync
