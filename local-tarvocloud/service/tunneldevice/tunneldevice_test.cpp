#include "local-tarvocloud/service/tunneldevice/tunneldevice.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "local-tarvocloud/service/domain/testing/testsupport.h"

namespace local_tarvocloud::service::tunneldevice {
namespace {

class FixedRegistry : public model::DeviceRegistryService {
 public:
  // The token of each look-up in order of arrival; still empty after a refusal, it shows that the
  // registry was not reached.
  std::vector<std::string> tokens;
  // When set, each look-up waits here for the others: the callers have all passed the
  // "already attached" check before any of them goes on.
  std::latch* together = nullptr;
  // Guards tokens, as the test of two simultaneous requests calls in from two threads.
  std::mutex m;
  core::Result<model::TunnelDevice> GetTunnelDevice(int64_t domain_id, const model::User& u) override {
    // The wait has to come before the lock. A caller waiting with the mutex held would keep the
    // second one from going on after the latch, and nothing here needs the lock until tokens is
    // written.
    if (together) together->arrive_and_wait();
    std::lock_guard l(m);
    tokens.push_back(u.GetToken());
    model::TunnelDevice d;
    d.DeviceID = "reg-" + std::to_string(domain_id);
    d.DisplayName = "from registry";
    return d;
  }
};

class Devices : public domain::testsupport::DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    s_.slots.DeviceRegistryService = registry_;
    InsertDomain(10, "Site", user_);
    InsertDomain(11, "Other site", user_);
    InsertDomain(20, "Gate camera", user_, "device/tunnel");
    stranger_ = AddUser("stranger@example.com");
  }
  // With by left at 0 the request comes from user_, who owns both installations. Each call makes
  // its own context, so two threads can call this at once.
  std::string Create(int64_t installation, int64_t device, int64_t by = 0) {
    model::CreateDeviceParams p;
    p.DomainID = installation;
    p.DeviceDomainID = device;
    p.User = User(by ? by : user_);
    p.User->SetToken("access-token");
    auto c = s_.CreateContext();
    auto r = svc_t_.CreateDevice(*c, p);
    return r.ok() ? *r : Text(r.error());
  }
  std::string Remove(int64_t installation, int64_t device) {
    model::RemoveDeviceParams p;
    p.DomainID = installation;
    p.DeviceDomainID = device;
    auto c = s_.CreateContext();
    return Text(svc_t_.RemoveDevice(*c, p));
  }
  int64_t Links() { return Count("SELECT count(*) FROM domain_tunnels"); }
  Service svc_t_;
  std::shared_ptr<FixedRegistry> registry_ = std::make_shared<FixedRegistry>();
  int64_t stranger_ = 0;
};

TEST_F(Devices, AttachingCreatesTheCameraAndTheLinkOnce) {
  EXPECT_EQ(Create(10, 20, stranger_).substr(0, 4), "403 ");
  // The stranger was turned away by the role check, ahead of the registry look-up.
  EXPECT_TRUE(registry_->tokens.empty());
  EXPECT_EQ(Create(10, 20), "cam-uid-1");
  // Installation 10, the name of the device's domain and the registry's id for domain 20, which
  // shows where each part of the request came from.
  EXPECT_EQ(tvr_->created, std::vector<std::string>{"10:Gate camera:reg-20"});
  EXPECT_EQ(registry_->tokens, std::vector<std::string>{"access-token"});
  EXPECT_EQ(Count("SELECT count(*) FROM domain_tunnels WHERE domain_id = 10 AND device_domain_id = 20 AND "
                  "device_uid = 'cam-uid-1'"),
            1);
  // The same installation and another one are refused alike: a device has one link at most.
  for (int64_t installation : {10, 11})
    EXPECT_EQ(Create(installation, 20),
              "400 tunnel.device.connected.domain.already tunnel device is connected with domain already");
  EXPECT_EQ(Links(), 1);
  EXPECT_EQ(Create(11, 99), "404 domain.not.found domain with id [99] not found");
  tvr_->next_uid = "";
  // A fresh device is needed, since device 20 would be refused as attached before the empty uid
  // came into play.
  InsertDomain(21, "Door camera", user_, "device/tunnel");
  EXPECT_EQ(Create(10, 21), "empty device UUID");
  EXPECT_EQ(Links(), 1);
}

// Two requests attach one device at once, both past the check before either saves: one
// link is made, the other request is refused and its camera removed again.
TEST_F(Devices, AttachingAtOnceLinksTheDeviceOnce) {
  // Two arrivals open it, one from each thread. It serves once, so the registry lets go of it
  // before the test goes on.
  std::latch together(2);
  registry_->together = &together;
  std::string a, b;
  {
    // The threads join at the closing brace, so a and b are complete when they are read below.
    std::jthread first([&] { a = Create(10, 20); });
    std::jthread second([&] { b = Create(11, 20); });
  }
  registry_->together = nullptr;
  const std::string refused =
      "400 tunnel.device.connected.domain.already tunnel device is connected with domain already";
  // Either thread may win, so both outcomes are accepted, but not two successes or two refusals.
  EXPECT_TRUE((a == "cam-uid-1" && b == refused) || (a == refused && b == "cam-uid-1")) << a << " / " << b;
  EXPECT_EQ(Links(), 1);
  ASSERT_EQ(tvr_->created.size(), 2u);
  ASSERT_EQ(tvr_->removed.size(), 1u) << "the refused request's camera goes again";
  int64_t linked = Count("SELECT domain_id FROM domain_tunnels");
  // Both cameras have the uid cam-uid-1, so only the installation tells them apart: with the link
  // on 10, the removed one has to be 11:cam-uid-1.
  EXPECT_NE(tvr_->removed[0], std::to_string(linked) + ":cam-uid-1");
}

// A failing look-up of the attached installation is the server's fault, not "not found".
TEST_F(Devices, AFailedLookUpIsNotNotFound) {
  ASSERT_EQ(Create(10, 20), "cam-uid-1");
  // With its table renamed the query itself fails, which is different from finding no row.
  ASSERT_FALSE(s_.db->Exec("ALTER TABLE domain_tunnels RENAME TO domain_tunnels_gone").error());
  auto c = s_.CreateContext();
  auto got = svc_t_.GetCameraEmbeddedStorage(*c, 20);
  // Renamed back before the result is checked, so that the look-up of device 21 below runs on a
  // working table and finds no link.
  ASSERT_FALSE(s_.db->Exec("ALTER TABLE domain_tunnels_gone RENAME TO domain_tunnels").error());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(util::ConvertErrorToResponse(nullptr, got.error())->Code, 500) << Text(got.error());
  EXPECT_EQ(Text(svc_t_.GetCameraEmbeddedStorage(*c, 21).error()), "404 not.found");
}

TEST_F(Devices, RemovingDeletesTheLinkFoundThroughTheDevice) {
  ASSERT_EQ(Create(10, 20), "cam-uid-1");
  EXPECT_EQ(Remove(11, 20), "ok");  // the caller names the wrong installation
  // The agent of installation 10 was called, although the request named 11.
  EXPECT_EQ(tvr_->removed, std::vector<std::string>{"10:cam-uid-1"});
  EXPECT_EQ(Links(), 0);
  EXPECT_EQ(Remove(10, 20), "404 not.found");
  ASSERT_EQ(Create(11, 20), "cam-uid-1");  // free to attach again
}

TEST_F(Devices, EmbeddedStorageThroughTheAttachedInstallation) {
  auto c = s_.CreateContext();
  EXPECT_EQ(Text(svc_t_.GetCameraEmbeddedStorage(*c, 20).error()), "404 not.found");
  ASSERT_EQ(Create(10, 20), "cam-uid-1");
  ASSERT_FALSE(svc_t_.UpdateCameraEmbeddedStorage(*c, 20, false));
  EXPECT_FALSE(*svc_t_.GetCameraEmbeddedStorage(*c, 20));
  // From here the agent's client fails, and the caller gets an error instead of the false stored
  // above.
  tvr_->down = true;
  auto failed = svc_t_.GetCameraEmbeddedStorage(*c, 20);
  EXPECT_FALSE(failed.ok());
}

TEST_F(Devices, BindingAndTheCameraLists) {
  AddCode(user_, "dev-code");
  model::TunnelDeviceDescription desc{"Acme", "C1", "2.1"};
  auto c = s_.CreateContext();
  auto bound = svc_->ConnectTunnelDevice(*c, "dev-code", "", desc);
  ASSERT_TRUE(bound.ok()) << Text(bound.error());
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE type = 'device/tunnel' AND name = 'Default' AND NOT "
                  "run_data_loader AND id = " +
                  std::to_string(bound->ID)),
            1);
  EXPECT_EQ(queue_->tunnel_devices, (std::vector<std::pair<int64_t, std::string>>{{bound->ID, "Acme"}}));
  EXPECT_EQ(Text(svc_->ConnectTunnelDevice(*c, "dev-code", "", desc).error()), "400 token.already.used");
  // The refused second use of the code queued nothing more.
  EXPECT_EQ(queue_->tunnel_devices.size(), 1u);

  ASSERT_EQ(Create(10, 20), "cam-uid-1");
  auto cams = svc_->GetDomainCameras(*c, 10, "device/tunnel");
  ASSERT_TRUE(cams.ok()) << Text(cams.error());
  ASSERT_EQ(cams->Cameras.size(), 1u);
  EXPECT_EQ(cams->Cameras[0].DeviceDomainID, 20);
  EXPECT_TRUE(svc_->GetDomainCameras(*c, 11, "device/tunnel")->Cameras.empty());
  EXPECT_TRUE(svc_->GetDomainCameras(*c, 10, "other")->Cameras.empty());
  EXPECT_EQ(*svc_->GetDomainByTunnelDevice(*c, 20), 10);

  util::ListPageParamsImpl p;
  p.SetLimit(20);
  auto page = svc_->ListDomainsByUserPagedNotTx(*c, {"device/tunnel"}, User(user_), p);
  ASSERT_TRUE(page.ok()) << Text(page.error());
  // Device 20 and the one just bound; the type filter keeps the two installations out.
  ASSERT_EQ(page->Domains.size(), 2u);
  for (const auto& d : page->Domains) {
    ASSERT_TRUE(d.CameraProperties.has_value());
    // The bound device was never attached, so the flag is true for device 20 alone.
    EXPECT_EQ(d.CameraProperties->IsConnected, d.DomainWithRole.Domain.ID == 20);
  }
}

}  // namespace
}  // namespace local_tarvocloud::service::tunneldevice
