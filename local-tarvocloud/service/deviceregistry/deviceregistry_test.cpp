// The registry look-up against a stand-in registry on loopback.
#include "local-tarvocloud/service/deviceregistry/deviceregistry.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/tunnel.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::service::deviceregistry {
namespace {

using tctest::fakehttp::Reply;
using tctest::fakehttp::Seen;

class Registry : public ::testing::Test {
 protected:
  // The devices answer for a domain, then the tunnel answer for a device.
  void Serve(std::string devices, std::string tunnel = R"({"brand":"Acme","model":"C1","firmware":"2.1"})") {
    fake.AnswerWith([devices, tunnel, this](const Seen& s) {
      seen.push_back(s);
      if (s.path == "/api/v1/deviceregistry/devices") return Reply{.body = devices};
      if (s.path.rfind("/api/v1/deviceregistry/devices/tunnel/", 0) == 0) return Reply{.body = tunnel};
      return Reply{.status = 404};
    });
  }
  core::Result<model::TunnelDevice> Get(int64_t id) {
    model::User u;
    u.ID = 1;
    u.SetToken("user-token");
    return svc->GetTunnelDevice(id, u);
  }
  tctest::fakehttp::Server fake;
  std::shared_ptr<model::DeviceRegistryService> svc = NewDeviceRegistryService(fake.Addr());
  std::vector<Seen> seen;
};

TEST_F(Registry, TheFirstDeviceOfTheFirstEntryWithItsTunnelDetails) {
  Serve(R"({"domainDevices":[{"domainId":9,"devices":[{"deviceId":"dev-1","deviceUrl":"rtsp://a"},)"
        R"({"deviceId":"dev-2"}]},{"domainId":9,"devices":[{"deviceId":"dev-3"}]}]})");
  auto d = Get(9);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->DeviceID, "dev-1");
  EXPECT_EQ(d->DeviceURL, "rtsp://a");
  EXPECT_EQ(d->Vendor, "Acme");
  EXPECT_EQ(d->Model, "C1");
  EXPECT_EQ(d->Firmware, "2.1");
  EXPECT_EQ(d->DisplayName, "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].raw_query, "domainIds=9&internal=false");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer user-token");
  EXPECT_EQ(seen[1].path, "/api/v1/deviceregistry/devices/tunnel/dev-1");
  EXPECT_EQ(seen[1].raw_query, "internal=false");
  EXPECT_EQ(seen[1].header.Get("Authorization"), "");  // the second call carries no token
}

TEST_F(Registry, MissingDevicesAndFailures) {
  struct Case {
    std::string devices, want;
  } cases[] = {
      {R"({"domainDevices":[]})", "no device found with domain id 9"},
      {R"({})", "no device found with domain id 9"},
      {R"({"domainDevices":[{"domainId":9,"devices":[]}]})", "no device info found"},
      {R"({"domainDevices":[{"domainId":9}]})", "no device info found"},
  };
  for (const auto& c : cases) {
    Serve(c.devices);
    auto d = Get(9);
    ASSERT_FALSE(d.ok()) << c.devices;
    EXPECT_EQ(d.error().Message(), c.want) << c.devices;
  }
  fake.Answer(Reply{.status = 500, .body = R"({"key":"k","description":"d"})"});
  EXPECT_FALSE(Get(9).ok());
}

}  // namespace
}  // namespace local_tarvocloud::service::deviceregistry
