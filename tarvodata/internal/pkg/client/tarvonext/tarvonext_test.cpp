// The video-server client against a stand-in relay and video server: snapshot addresses, the
// three calls of a heat map, their failures and what is kept for how long.
#include "tarvodata/internal/pkg/client/tarvonext/tarvonext.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/json/json.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/fakehttp.h"

namespace tarvodata::internal::pkg::client::tarvonext {
namespace {

using tctest::fakehttp::Reply;
using tctest::fakehttp::Seen;

class FakeTvr : public TvrClient {
 public:
  core::Result<std::vector<std::shared_ptr<tvr::DomainConnection>>> GetDomainConnections(int64_t domain_id) override {
    ++calls;
    if (fail) return fail;
    if (domain_id != 7) return std::vector<std::shared_ptr<tvr::DomainConnection>>{};
    return std::vector<std::shared_ptr<tvr::DomainConnection>>{std::make_shared<tvr::DomainConnection>(conn),
                                                               std::make_shared<tvr::DomainConnection>()};
  }
  tvr::DomainConnection conn{.DomainID = "7",
                             .ConnKey = "K",
                             .PrivateURLPrefixes = {"webclient"},
                             .PublicAddr = "relay.example:8888/k1",
                             .TVRInstanceS2SAddress = "tvr1:8889"};
  core::Error fail;
  std::atomic<int> calls{0};
};

class TarvoNextTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto c = NewClient(tvr, fake.URL() + "/ignored/path", clock);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
    fake.AnswerWith([this](const Seen& s) -> Reply {
      if (s.path.find("/detectors/") != std::string::npos) return detectors;
      if (s.path.ends_with("/grpc")) return heatmap;
      return snapshot;
    });
  }
  std::shared_ptr<FakeTvr> tvr = std::make_shared<FakeTvr>();
  tctest::fakehttp::Server fake;
  tctest::clock::FakeClock clock;
  std::shared_ptr<Client> client;
  engine::TimePeriod period{.Type = "forever"};
  Reply detectors{.body = R"({"detectors":[
      {"name":"hosts/N/AVDetector.1/EventSupplier","type":"SceneDescription2"},
      {"name":"hosts/N/AVDetector.2","type":"SceneDescription"},
      {"name":"hosts/N/AVDetector.3/EventSupplier","type":"scenedescription"},
      {"NAME":"hosts/N/AVDetector.4/EventSupplier","TYPE":"SceneDescription"},
      {"name":"hosts/N/AVDetector.5/EventSupplier","type":"SceneDescription"}]})"};
  Reply heatmap{.body = R"({"result":false,"heatmap":{},"image_data":"HEAT"})"};
  Reply snapshot{.content_type = "image/jpeg", .body = std::string("\xff\xd8jpeg", 6)};
};

TEST_F(TarvoNextTest, SnapshotURLs) {
  struct Case {
    std::string token;
    bool roi;
    std::vector<std::string> prefixes;
    std::string want, want_plain;
  };
  const std::string path = "/archive/media/hosts/N/Cam.0/SourceEndpoint.video:0:0/20210302T123005.123456";
  std::vector<Case> cases = {
      {"t/k=",
       true,
       {"webclient"},
       "//relay.example:8888/k1/webclient" + path +
           "?threshold=1000&crop_x=0.100000&crop_y=0.200000&crop_width=0.300000&crop_height=0.400000&authToken=t%2Fk%"
           "3D",
       "//relay.example:8888/k1/webclient" + path + "?threshold=1000&authToken=t%2Fk%3D"},
      {"",
       false,
       {"webclient"},
       "http://tvr1:8889/tvrserver/K/webclient" + path + "?threshold=1000",
       "http://tvr1:8889/tvrserver/K/webclient" + path + "?threshold=1000"},
      {"jwt.a-b_c",
       false,
       {"failover"},
       path + "?threshold=1000&authToken=jwt.a-b_c",
       path + "?threshold=1000&authToken=jwt.a-b_c"},
  };
  core::Time at = core::Time::Date(2021, 3, 2, 12, 30, 5, 123456789);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    tvr->conn.PrivateURLPrefixes = c.prefixes;
    ROI roi{0.1, 0.2, 0.3, 0.4};
    auto r = client->GetEventSnapshotURL(c.token, 7, "hosts/N//Cam.0/./SourceEndpoint.video:0:0", at,
                                         c.roi ? &roi : nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->first, c.want);
    EXPECT_EQ(r->second, c.want_plain);
  }
  EXPECT_EQ(fake.Count(), 0u);
  auto whole = SnapshotPathAndQuery("c", "20210302T123005.000000", "", nullptr);
  EXPECT_EQ(whole.first, "/archive/media/c/20210302T123005.000000");
}

TEST_F(TarvoNextTest, HeatMapWhole) {
  auto r = client->GetHeatMap("tok", 7, "N", "Cam 1", period);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Heatmap, "HEAT");
  EXPECT_EQ((*r)->Snapshot, "/9hqcGVn");
  auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/k1/webclient/detectors/N/Cam 1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].path, "/k1/webclient/grpc");
  EXPECT_EQ(*json::Compact(seen[1].body),
            *json::Compact(R"({"method":"tarvosoft.bl.heatmap.HeatMapService.BuildHeatmap",
                "result_type":"RESULT_TYPE_IMAGE","data":{"access_point":"hosts/N/HeatMapBuilder.0/HeatMapBuilder",
                "camera_ID":"hosts/N/AVDetector.4/SourceEndpoint.vmda","dt_posix_start_time":"past",
                "dt_posix_end_time":"future","mask_size":{"width":320,"height":240},
                "image_size":{"width":640,"height":480},"result_type":"RESULT_TYPE_IMAGE"}})"));
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, "/k1/webclient/live/media/snapshot/N/Cam 1/SourceEndpoint.video:0:0");
  EXPECT_EQ(seen[2].raw_query, "w=640&h=480");
  for (const auto& s : seen) EXPECT_EQ(s.header.Get("Authorization"), "Bearer tok");

  // Kept: a second heat map of the same inputs asks nobody but the tunnel.
  ASSERT_TRUE(client->GetHeatMap("tok", 7, "N", "Cam 1", period).ok());
  EXPECT_EQ(fake.Count(), 3u);
  // Another token is another key.
  ASSERT_TRUE(client->GetHeatMap("other", 7, "N", "Cam 1", period).ok());
  EXPECT_EQ(fake.Count(), 6u);
}

TEST_F(TarvoNextTest, RelayRootWithoutWebClient) {
  tvr->conn.PrivateURLPrefixes = {"failover"};
  ASSERT_TRUE(client->GetHeatMap("tok", 7, "N", "D", period).ok());
  EXPECT_EQ(fake.Requests()[1].path, "/grpc");
}

TEST_F(TarvoNextTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(TarvoNextTest&)> arrange;
    std::string text;
  };
  std::vector<Case> cases = {
      {"detectors status", [](TarvoNextTest& t) { t.detectors = {.status = 500}; },
       "failed to get camera detectors: server returned 500 error for camera detectors request. web-server error"},
      {"detectors not JSON", [](TarvoNextTest& t) { t.detectors = {.body = "<html>"}; },
       "failed to get camera detectors: failed to unmarshal camera detectors response: "},
      {"no detector", [](TarvoNextTest& t) { t.detectors = {.body = R"({"detectors":[]})"}; },
       "failed to get heat map detector: no heatmap detector"},
      {"heat map status", [](TarvoNextTest& t) { t.heatmap = {.status = 502}; },
       "failed to get heat map data: server returned 502 error for heat map request. web-server error"},
      {"period", [](TarvoNextTest& t) { t.period.Type = "bogus"; },
       "failed to get heat map data: failed to convert heatmap time period: invalid period type"},
      {"snapshot status", [](TarvoNextTest& t) { t.snapshot = {.status = 404}; },
       "failed to get snapshot: server returned 404 error for live snapshot request"},
      {"tunnel", [](TarvoNextTest& t) { t.tvr->fail = core::errors::New("down"); },
       "failed to get domain id=[7] connections from tvrserver. down"},
  };
  int n = 0;
  const Reply d0 = detectors, h0 = heatmap, s0 = snapshot;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    // A device of its own per case, so no case meets another's kept answer.
    auto r = client->GetHeatMap("tok", 7, "N", "D" + std::to_string(n++), period);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with(c.text)) << r.error().Message();
    tvr->fail = nullptr;
    period.Type = "forever";
    detectors = d0;
    heatmap = h0;
    snapshot = s0;
  }
}

TEST_F(TarvoNextTest, DomainNotConnected) {
  auto h = client->GetHeatMap("tok", 8, "N", "D", period);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "8. domain not connected");
  EXPECT_TRUE(core::errors::Is(h.error(), ErrDomainNotConnected));
  auto s = client->GetEventSnapshotURL("", 8, "c", core::Time::Unix(0), nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(core::errors::Is(s.error(), ErrDomainNotConnected));
}

TEST_F(TarvoNextTest, BadNamesFailBeforeAnyCall) {
  for (auto [node, device] : std::vector<std::pair<std::string, std::string>>{
           {"..", "x"}, {"N", "../x"}, {"a/b", "D"}, {"", "D"}, {"N", "."}, {"N", ""}}) {
    SCOPED_TRACE(node + " " + device);
    auto r = client->GetHeatMap("tok", 7, node, device, period);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "invalid node or device name");
  }
  EXPECT_EQ(tvr->calls.load(), 0);
  EXPECT_EQ(fake.Count(), 0u);
}

TEST_F(TarvoNextTest, FailuresAreKeptFiveSeconds) {
  snapshot = {.status = 404};
  ASSERT_FALSE(client->GetHeatMap("tok", 7, "N", "D", period).ok());
  EXPECT_EQ(fake.Count(), 3u);
  snapshot = {.body = "img"};
  ASSERT_FALSE(client->GetHeatMap("tok", 7, "N", "D", period).ok());
  EXPECT_EQ(fake.Count(), 3u);
  clock.Advance(6 * core::Second);
  auto r = client->GetHeatMap("tok", 7, "N", "D", period);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(fake.Count(), 4u);
  EXPECT_EQ((*r)->Snapshot, "aW1n");
}

}  // namespace
}  // namespace tarvodata::internal::pkg::client::tarvonext
