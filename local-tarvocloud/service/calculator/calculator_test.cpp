// The calculator service against the stand-in calculator on loopback.
#include "local-tarvocloud/service/calculator/calculator.h"

#include <gtest/gtest.h>

#include "testing/calcfake/calcfake.h"

namespace local_tarvocloud::service::calculator {
namespace {

using tctest::calcfake::Script;

class CalculatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<model::CalculatorService> Make(std::vector<std::string> benchmarks = {"P1", "P2"},
                                                 core::Duration limit = 120 * core::Second) {
    return NewCalculatorService(
        Options{.addr = fake.Addr(), .scheme = "http", .cpu_benchmarks = std::move(benchmarks), .call_limit = limit});
  }
  tctest::calcfake::Calculator fake;
  ctx::Context c;
};

model::Site TwoGroups() {
  model::Site s;
  s.ArchiveDepth = 14;
  model::SiteCameraGroupStream a{.Resolution = "1920x1080", .FPS = 25, .Codec = "H264", .Bitrate = 2.5};
  a.Detectors = std::vector<std::string>{"detector.facial.recognition"};
  model::SiteCameraGroupStream b{.Resolution = "640x480", .FPS = 12, .Codec = "MJPEG", .Bitrate = 1.1};
  model::SiteCameraGroup g1{.CamerasCount = 3, .PercentRecordsPerDay = 0};
  g1.Streams = std::vector<model::SiteCameraGroupStream>{a, b};
  model::SiteCameraGroup g2{.CamerasCount = 0, .PercentRecordsPerDay = 50};
  s.CameraGroups = std::vector<model::SiteCameraGroup>{g1, g2};
  return s;
}

TEST_F(CalculatorTest, RequestOnTheWire) {
  auto calc = Make({});
  ASSERT_TRUE(calc->CalculateResources(c, model::Site{}).ok());
  auto seen = fake.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/calc/api/v1/calc");
  EXPECT_EQ(seen.body, R"({"platformRequest":{"cameraRequests":[],"cpuBenchmarks":null,"maxCpuLoadPerServer":70,)"
                       R"("product":"TARVO_NEXT"}})");

  calc = Make({"P1"});
  ASSERT_TRUE(calc->CalculateResources(c, TwoGroups()).ok());
  EXPECT_EQ(fake.Last().body,
            R"({"platformRequest":{"archiveDays":14,"cameraRequests":[)"
            R"({"cameraCount":3,"percentRecordsPerDay":0,"streams":[)"
            R"({"bitrate":2.5,"codecName":"H264","detectors":["detector.facial.recognition"],"fps":25,)"
            R"("resolution":"1920x1080"},)"
            R"({"bitrate":1.1,"codecName":"MJPEG","detectors":null,"fps":12,"resolution":"640x480"}]},)"
            R"({"percentRecordsPerDay":50,"streams":[]}],)"
            R"("cpuBenchmarks":["P1"],"maxCpuLoadPerServer":70,"product":"TARVO_NEXT"}})");
  EXPECT_EQ(fake.CalcBodies().size(), 2u);
}

TEST_F(CalculatorTest, Replies) {
  struct Case {
    const char* name;
    const char* reply;
    int64_t cpu = 0, memory = 0, archive = 0;
    bool refused = false;
  } cases[] = {
      {"at the limit after truncation", R"({"platforms":[{"platform":"P1","cpuLoadPerServer":70.9,"nServers":1}]})",
       70},
      {"over the limit on one server", R"({"platforms":[{"platform":"P1","cpuLoadPerServer":71.0,"nServers":1}]})", 0,
       0, 0, true},
      {"over the limit on two servers", R"({"platforms":[{"platform":"P2","cpuLoadPerServer":95,"nServers":2}]})", 95},
      {"last counted wins",
       R"({"platforms":[{"platform":"P1","cpuLoadPerServer":40,"nServers":1},)"
       R"({"platform":"X","cpuLoadPerServer":10,"nServers":1},{"platform":"P2","cpuLoadPerServer":60,"nServers":1}]})",
       60},
      {"a refusal stops at once",
       R"({"platforms":[{"platform":"P1","cpuLoadPerServer":90,"nServers":1},)"
       R"({"platform":"P2","cpuLoadPerServer":10,"nServers":1}]})",
       0, 0, 0, true},
      {"names are case-sensitive", R"({"platforms":[{"platform":"p1","cpuLoadPerServer":99,"nServers":1}]})", 0},
      {"gigabytes", R"({"serverMemory":{"memorySize":1.5,"memoryUnit":"GIGABYTE"}})", 0, 1536},
      {"terabytes", R"({"serverMemory":{"memorySize":2,"memoryUnit":"TERABYTE"}})", 0, 2097152},
      {"megabytes as they are", R"({"serverMemory":{"memorySize":512.7,"memoryUnit":"MEGABYTE"}})", 0, 512},
      {"unit names exact", R"({"serverMemory":{"memorySize":3,"memoryUnit":"gigabyte"}})", 0, 3},
      {"archive cut toward zero", R"({"archiveGigabytes":12.9})", 0, 0, 12},
      {"nothing", R"({})", 0, 0, 0},
      {"all at once",
       R"({"platforms":[{"platform":"P1","cpuLoadPerServer":33.3,"nServers":1}],"archiveGigabytes":700.2,)"
       R"("serverMemory":{"memorySize":4,"memoryUnit":"GIGABYTE"},"clientMemory":{"memorySize":1,"memoryUnit":"GIGABYTE"}})",
       33, 4096, 700},
  };
  auto calc = Make();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fake.Calc(Script{.body = k.reply});
    auto r = calc->CalculateResources(c, TwoGroups());
    if (k.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error() == ErrMaxCPULoadExceeded);
      EXPECT_EQ(r.error().Message(), "max CPU load per server exceeded");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->CPUPercent, k.cpu);
    EXPECT_EQ(r->MemorySize, k.memory);
    EXPECT_EQ(r->ArchiveSize, k.archive);
    EXPECT_EQ(r->CPUMHZ, 0);
    EXPECT_EQ(r->PortSpan, 0);
  }
}

TEST_F(CalculatorTest, NoBenchmarkCountsNoPlatform) {
  auto calc = Make({});
  fake.Calc(Script{.body = R"({"platforms":[{"platform":"P1","cpuLoadPerServer":99,"nServers":1}]})"});
  auto r = calc->CalculateResources(c, TwoGroups());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->CPUPercent, 0);
}

TEST_F(CalculatorTest, FailedCallsAreErrors) {
  for (int status : {401, 403, 404, 500}) {
    SCOPED_TRACE(status);
    auto calc = Make();
    fake.Calc(Script{.status = status, .body = "{}"});
    fake.Detectors(Script{.status = status, .body = "[]"});
    fake.Resolutions(Script{.status = status, .body = "[]"});
    EXPECT_FALSE(calc->CalculateResources(c, TwoGroups()).ok());
    EXPECT_FALSE(calc->GetDetectors(c).ok());
    EXPECT_FALSE(calc->GetResolutions(c).ok());
  }
  // A calculator that holds its reply past the call's limit.
  auto calc = Make({"P1"}, 200 * core::Millisecond);
  fake.Calc(Script{.body = "{}", .delay = 1500 * core::Millisecond});
  EXPECT_FALSE(calc->CalculateResources(c, TwoGroups()).ok());
  // A context already cancelled ends the call too.
  auto [cc, cancel] = c.WithCancel();
  cancel();
  fake.Calc(Script{.body = "{}"});
  EXPECT_FALSE(Make()->CalculateResources(cc, TwoGroups()).ok());
}

TEST_F(CalculatorTest, CataloguesInReplyOrder) {
  auto calc = Make();
  auto d = calc->GetDetectors(c);
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->empty());
  auto rs = calc->GetResolutions(c);
  ASSERT_TRUE(rs.ok());
  EXPECT_TRUE(rs->empty());

  fake.Detectors(Script{.body = R"([{"id":7,"definition":"b","experimental":true,"x64Available":true},)"
                                R"({"id":3,"definition":"a","noneDetector":true,"x32Available":true}])"});
  d = calc->GetDetectors(c);
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].ID, 7);
  EXPECT_EQ((*d)[0].Definition, "b");
  EXPECT_TRUE((*d)[0].Experimental);
  EXPECT_FALSE((*d)[0].NoneDetector);
  EXPECT_TRUE((*d)[0].X64Available);
  EXPECT_FALSE((*d)[0].X32Available);
  EXPECT_EQ((*d)[1].ID, 3);
  EXPECT_TRUE((*d)[1].NoneDetector);
  EXPECT_TRUE((*d)[1].X32Available);
  EXPECT_EQ(fake.Last().path, "/calc/api/v1/detectors");

  fake.Resolutions(Script{.body = R"([{"id":2,"definition":"HD","multiplication":1.5,"resolution":"1280x720",)"
                                  R"("width":1280,"height":720},{"id":1,"resolution":"640x480"}])"});
  rs = calc->GetResolutions(c);
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_EQ((*rs)[0].ID, 2);
  EXPECT_EQ((*rs)[0].Definition, "HD");
  EXPECT_DOUBLE_EQ((*rs)[0].Multiplication, 1.5);
  EXPECT_EQ((*rs)[0].Resolution, "1280x720");
  EXPECT_EQ((*rs)[0].Width, 1280);
  EXPECT_EQ((*rs)[0].Height, 720);
  EXPECT_EQ((*rs)[1].Resolution, "640x480");
  EXPECT_EQ(fake.Last().path, "/calc/api/v1/resolutions");
}

}  // namespace
}  // namespace local_tarvocloud::service::calculator
