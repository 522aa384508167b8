// The cloud's view of the synchronizer against a loopback stand-in of its API.
#include "local-tarvocloud/service/configsync/configsync.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::service::configsync {
namespace {

using tctest::fakehttp::Reply;

// One answer holds the odd cases together: domain 3 lists node A twice, node B has archives only,
// domain 9 has an empty node list, and domain 11 is asked for but not answered.
TEST(ConfigSyncService, AmountsPerDomainAndNode) {
  tctest::fakehttp::Server api;
  api.Answer(Reply{.body = R"([{"domainId":3,"nodes":[{"name":"A","amount":{"cameras":2,"detectors":{"total":4,)"
                           R"("types":[{"detectorType":"face","amount":3},{"detectorType":"lpr","amount":1}]}}},)"
                           R"({"name":"B","amount":{"archives":7}},{"name":"A","amount":{"cameras":5}}]},)"
                           R"({"domainId":9,"nodes":[]}])"});
  auto s = NewService(api.Addr());
  auto r = s->GetVMSObjectsAmount(ctx::Context::Background(), {3, 9, 11}, {"cameras", "archives", "detectors"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Each list travels as a single parameter, its commas escaped as %2C.
  EXPECT_EQ(api.Last().raw_query, "domainIds=3%2C9%2C11&include=cameras%2Carchives%2Cdetectors");
  ASSERT_EQ(r->size(), 2u);
  // Domain 9 was answered and keeps its key with no nodes; 11 was not and has none.
  EXPECT_TRUE(r->at(9).empty());
  EXPECT_FALSE(r->count(11));
  const auto& a = r->at(3).at("A");  // the later entry of a node replaces the earlier
  EXPECT_EQ(a.Cameras, 5);
  // The first entry's detectors went with it: entries are replaced whole, not merged field by
  // field.
  EXPECT_FALSE(a.Detectors);
  const auto& b = r->at(3).at("B");
  EXPECT_EQ(b.Archives, 7);
  EXPECT_EQ(b.Cameras, 0);

  // The status alone makes this an error, although the body is valid JSON.
  api.Answer(Reply{.status = 500, .body = "{}"});
  EXPECT_FALSE(s->GetVMSObjectsAmount(ctx::Context::Background(), {3}, {"cameras"}).ok());

  // The caller's request has ended: the synchronizer is not waited for.
  api.Answer(Reply{.body = R"([{"domainId":3,"nodes":[]}])"});
  // The context is cancelled before the call and a good answer is ready, so only the context can
  // make the call fail. The same request with a live context then succeeds.
  auto [ended, cancel] = ctx::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(s->GetVMSObjectsAmount(ended, {3}, {"cameras"}).ok());
  EXPECT_TRUE(s->GetVMSObjectsAmount(ctx::Context::Background(), {3}, {"cameras"}).ok());
}

TEST(ConfigSyncService, CameraUIDByDeviceID) {
  tctest::fakehttp::Server api;
  helper::testsupport::FakeServices services;
  auto c = helper::TVCContext::NewServiceContext(ctx::Context(), services);
  auto s = NewService(api.Addr());
  api.Answer(Reply{.body = R"({"uid":"hosts/N/DeviceIpint.7"})"});
  auto uid = s->GetCameraUIDByDeviceID(*c, "7");
  ASSERT_TRUE(uid.ok()) << uid.error().Message();
  EXPECT_EQ(*uid, "hosts/N/DeviceIpint.7");
  EXPECT_EQ(api.Last().path, "/api/v1/configsync/cameras/uid");
  EXPECT_EQ(api.Last().raw_query, "deviceId=7");
  // A camera that is not found arrives as a 404 and ends as an error, not as an empty uid.
  api.Answer(Reply{.status = 404, .body = R"({"key":"sql: no rows in result set","description":""})"});
  EXPECT_FALSE(s->GetCameraUIDByDeviceID(*c, "8").ok());
}

}  // namespace
}  // namespace local_tarvocloud::service::configsync
