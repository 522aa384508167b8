// The cloud's view of the synchronizer against the synchronizer itself: its REST API served on a
// loopback port over its PostgreSQL mirror, as the back end reaches it.
#include <gtest/gtest.h>

#include <thread>

#include "local-tarvocloud/configsync/handlers/handlers.h"
#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "local-tarvocloud/configsync/rest/restapi/server.h"
#include "local-tarvocloud/configsync/service/clients/backend.h"
#include "local-tarvocloud/configsync/service/clients/store.h"
#include "local-tarvocloud/configsync/service/service.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/configsync/configsync.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/faketvr/faketvr.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::configsync {
namespace {

namespace cs = ::local_tarvocloud::configsync;
namespace api = cs::rest::restapi;

// The synchronizer's queue is not what these tests look at.
class QuietQueue final : public cs::service::QueueService {
 public:
  // Handlers are dropped and publishing reports success, so no event comes in through the queue
  // and no call fails because of it.
  core::Error OnDeleteNodeEvent(NodeHandler) override { return nullptr; }
  core::Error OnDomainWentOnline(DomainHandler) override { return nullptr; }
  core::Error PublishDomainCameraConfigChanged(const ctx::Context&, int64_t) override { return nullptr; }
  core::Error PublishDomainGroupConfigChanged(const ctx::Context&, int64_t) override { return nullptr; }
};

// Runs the whole chain in one process: cloud_ sends HTTP to server_, whose handlers call the
// synchronizer's service over store_. The tests write cameras and units straight into the store
// and read them back through cloud_, so each expectation covers the query, the REST encoding and
// the conversion to the cloud's types.
class Synchronizer : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto store = cs::service::clients::NewStore(DB().URL(), logging::Logger(), 1);
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = *store;
    cs::config::Config cfg;
    cfg.Hostname = "HostA";
    // The back end and TVR addresses belong to loopback fakes. They let the service be built
    // whole; the tests set up no answers on them.
    auto svc = std::make_shared<cs::service::Service>(
        cfg, logging::Logger(), std::make_shared<QuietQueue>(),
        std::make_shared<cs::service::clients::HTTPBackendClient>(
            backend_.Addr(), ::local_tarvocloud::util::memoize::NewMemoizer(core::Second, core::Millisecond)),
        cs::service::NewTVRClient(tvr_.Addr(), logging::Logger()), store_);
    auto bound = std::make_shared<api::ConfigurationSynchronizerAPI>(std::string(api::SwaggerJSON()));
    // Handlers are bound before the server takes the API over and starts serving.
    cs::handlers::bindApi(*bound, svc);
    server_ = std::make_unique<api::Server>(bound);
    server_->Host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The address
    // really taken comes from HTTPListener.
    server_->Port = 0;
    server_->ConfigureAPI({*cs::config::ParseNetworks(cs::config::kDefaultInternalNetworks)});
    // The address is fetched before the serving thread starts, because cloud_ is built from it.
    auto addr = server_->HTTPListener();
    ASSERT_TRUE(addr.ok()) << addr.error().Message();
    addr_ = *addr;
    // Serve blocks until the server is shut down, hence its own thread. Expecting no error means
    // that a requested stop has to count as a normal end.
    serving_ = std::thread([this] { EXPECT_FALSE(server_->Serve()); });
    cloud_ = NewService(addr_);
  }
  // The serving thread has to be joined before the members are destroyed: a std::thread that is
  // still joinable in its destructor ends the whole program.
  void TearDown() override {
    StopSynchronizer();
    tctest::pg::DatabaseTest::TearDown();
  }
  void StopSynchronizer() {
    // Makes a second call harmless, as when a test stops the server itself and TearDown follows.
    // It also covers a set-up that failed before the thread was started.
    if (!serving_.joinable()) return;
    (void)server_->Shutdown();
    // The join comes after Shutdown; the other way round it would wait for a Serve that nobody has
    // told to stop.
    serving_.join();
  }

  // Puts one camera into the mirror as the outcome of a finished run. DisplayID is "1" for each
  // camera, so a lookup that finds device 7 must get the number from the unit id or the access
  // point built on it.
  void AddCamera(int64_t domain, const std::string& node, const std::string& uid) {
    cs::model::CFCamera c{.ID = core::NewUUID(),
                          .VmsUid = uid,
                          .NodeName = node,
                          .DomainID = domain,
                          .AccessPoint = uid + "/SourceEndpoint.video:0:0",
                          .DisplayID = "1",
                          .Model = "M",
                          .Vendor = "V"};
    ASSERT_FALSE(store_->ApplyCameraChanges(
        {.ID = core::NewUUID(), .DomainID = domain, .Started = core::Now(), .Finished = core::Now()}, {c}, {}, {}));
  }
  // Gives the node one archive of size 12 and two detectors. The detectors share Type and differ
  // in DetectorType, which is the name the amounts are grouped by.
  void AddUnits(int64_t domain, const std::string& node) {
    cs::model::CFUnit archive, face, lpr;
    // Each unit has just one of its members filled, either the archive or the detector.
    archive.archive = cs::model::CFArchive{
        .ID = core::NewUUID(), .DomainID = domain, .VmsUid = "a-" + node, .NodeName = node, .Size = 12};
    face.detector = cs::model::CFDetector{.ID = core::NewUUID(),
                                          .DomainID = domain,
                                          .VmsUid = "f-" + node,
                                          .NodeName = node,
                                          .Type = "AVDetector",
                                          .DetectorType = "face"};
    lpr.detector = cs::model::CFDetector{.ID = core::NewUUID(),
                                         .DomainID = domain,
                                         .VmsUid = "l-" + node,
                                         .NodeName = node,
                                         .Type = "AVDetector",
                                         .DetectorType = "lpr"};
    ASSERT_FALSE(store_->ApplyUnitChanges({archive, face, lpr}, {}, {}));
  }

  // The fakes are declared ahead of the store and the server, so they are destroyed after them.
  tctest::fakehttp::Server backend_;
  tctest::faketvr::Server tvr_;
  std::shared_ptr<cs::service::clients::PGStore> store_;
  std::unique_ptr<api::Server> server_;
  std::string addr_;
  std::thread serving_;
  std::shared_ptr<model::ConfigSyncService> cloud_;
};

// Node N1 is in both domains with different numbers of cameras, 2 in domain 7 and 1 in domain 8,
// so counts mixed across domains would show.
TEST_F(Synchronizer, AmountsPerDomainAndNodeFromItsMirror) {
  AddCamera(7, "N1", "hosts/N1/DeviceIpint.1");
  AddCamera(7, "N1", "hosts/N1/DeviceIpint.2");
  AddCamera(7, "N2", "hosts/N2/DeviceIpint.3");
  AddCamera(8, "N1", "hosts/N1/DeviceIpint.4");
  AddUnits(7, "N2");

  auto r = cloud_->GetVMSObjectsAmount(ctx::Context::Background(), {7, 8, 11}, {"cameras", "archives", "detectors"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Nothing is stored for domain 11, and it gets no key at all.
  EXPECT_FALSE(r->count(11));
  ASSERT_TRUE(r->count(7) && r->count(8));
  ASSERT_EQ(r->at(7).size(), 2u);
  EXPECT_EQ(r->at(7).at("N1").Cameras, 2);
  // N1 has cameras but no archive, which reads as 0.
  EXPECT_EQ(r->at(7).at("N1").Archives, 0);
  const auto& n2 = r->at(7).at("N2");
  EXPECT_EQ(n2.Cameras, 1);
  // The single archive has size 12, so this amount follows the size and not the number of
  // archives.
  EXPECT_EQ(n2.Archives, 12);
  ASSERT_TRUE(n2.Detectors);
  EXPECT_EQ(n2.Detectors->Total, 2);
  std::vector<std::string> types;
  // The types are turned into text and sorted, so the test does not depend on the order in which
  // the synchronizer lists them.
  for (const auto& t : n2.Detectors->Types) types.push_back(t.DetectorType + "=" + std::to_string(t.Amount));
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"face=1", "lpr=1"}));
  EXPECT_EQ(r->at(8).at("N1").Cameras, 1);

  // Only what was asked for is counted.
  auto cams = cloud_->GetVMSObjectsAmount(ctx::Context::Background(), {7}, {"cameras"});
  ASSERT_TRUE(cams.ok()) << cams.error().Message();
  // N2 has an archive and detectors in the mirror, yet here they read as 0 and unset, the same as
  // for a node without them. A caller has to remember what it asked for.
  EXPECT_EQ(cams->at(7).at("N2").Archives, 0);
  EXPECT_FALSE(cams->at(7).at("N2").Detectors);

  // The synchronizer refuses an unknown kind; the refusal comes back as an error.
  EXPECT_FALSE(cloud_->GetVMSObjectsAmount(ctx::Context::Background(), {7}, {"Cameras"}).ok());
}

// The lookup takes a device id without a domain, so it works only while a single camera in the
// whole mirror has that id.
TEST_F(Synchronizer, CameraUnitByDeviceIDAndWhenTheSynchronizerIsGone) {
  AddCamera(7, "N1", "hosts/N1/DeviceIpint.7");
  AddCamera(8, "N1", "hosts/N1/DeviceIpint.9");
  AddCamera(9, "N2", "hosts/N2/DeviceIpint.9");
  helper::testsupport::FakeServices services;
  auto c = helper::TVCContext::NewServiceContext(ctx::Context(), services);
  // The id is matched as written: "7" finds the camera, while "00000007" below finds none.
  auto uid = cloud_->GetCameraUIDByDeviceID(*c, "7");
  ASSERT_TRUE(uid.ok()) << uid.error().Message();
  EXPECT_EQ(*uid, "hosts/N1/DeviceIpint.7");
  // No camera and two cameras with that device id are both failures.
  EXPECT_FALSE(cloud_->GetCameraUIDByDeviceID(*c, "00000007").ok());
  // Domains 8 and 9 each have a camera ending in DeviceIpint.9, and nothing in the request could
  // choose between them.
  EXPECT_FALSE(cloud_->GetCameraUIDByDeviceID(*c, "9").ok());

  // With the server gone both calls have to fail, since an empty uid or an empty map would pass
  // for a real answer.
  StopSynchronizer();
  EXPECT_FALSE(cloud_->GetCameraUIDByDeviceID(*c, "7").ok());
  EXPECT_FALSE(cloud_->GetVMSObjectsAmount(ctx::Context::Background(), {7}, {"cameras"}).ok());
}

}  // namespace
}  // namespace local_tarvocloud::service::configsync
