#include "local-tarvocloud/tarvorp/speedt/speedt.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"

namespace local_tarvocloud::tarvorp::speedt {
namespace {

TEST(SpeedTest, FormatSpeed) {
  struct Case {
    uint64_t size;
    core::Duration d;
    const char* want;
  } cases[] = {
      {512, core::Second, "512.000000 b/s"},
      {2048, core::Second, "2.000000 Kib/s"},
      {3 * 1048576, 2 * core::Second, "1.500000 Mib/s"},
      {uint64_t{5} << 30, core::Second, "5.000000 Gib/s"},
      {1000, 500 * core::Millisecond, "1.953125 Kib/s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatSpeed(c.size, c.d), c.want);
}

TEST(SpeedTest, Downloads) {
  struct Report {
    uint64_t size = 0;
    int calls = 0;
  } report;
  httptest::Server srv(GetHandlerFunc([&](core::Duration, uint64_t size, const std::string& speed) {
    report.size = size;
    report.calls++;
    EXPECT_NE(speed.find("/s"), std::string::npos);
  }));
  http::Client client;
  struct Case {
    const char* query;
    int status;
    size_t bytes;
  } cases[] = {
      {"", 200, 10485760}, {"?size=1", 200, 1},  {"?size=abc", 200, 10485760}, {"?size=%2070000%20", 200, 70000},
      {"?size=0", 500, 0}, {"?size=-5", 500, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    report = {};
    auto r = client.Get(srv.URL() + "/debug/download" + c.query);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, c.status);
    EXPECT_EQ((*r)->header.Get("Content-Type"), "text/plain");
    auto body = io::ReadAll(*(*r)->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), c.bytes);
    EXPECT_EQ(report.calls, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(report.size, c.bytes);
    }
  }
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::speedt
