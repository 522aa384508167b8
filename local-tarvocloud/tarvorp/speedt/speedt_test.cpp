/*
 * Drives the download handler through a test HTTP server and a client, and checks FormatSpeed
 * directly. What a download did is seen from two sides: the response the client reads, and the
 * Done callback the handler calls as it ends. The limit tests depend on a reader that stalls or
 * leaves, so they hold or drop response objects to steer how long a handler keeps running. Where
 * the server's progress can't be seen in a response, they wait or poll with a bound.
 */
#include "local-tarvocloud/tarvorp/speedt/speedt.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <vector>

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
  // The last case keeps the fraction of a second: 1000 bytes in 0.5 s is 2000 b/s, and 2000 / 1024
  // is 1.953125.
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
  // The %20 case decodes to spaces, which are trimmed before parsing. Its 70000 bytes also exceed
  // one 64 KiB piece, so they go out as 65536 and then 4464.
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
    // Cleared for each case, so that calls counts this request alone.
    report = {};
    auto r = client.Get(srv.URL() + "/debug/download" + c.query);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, c.status);
    EXPECT_EQ((*r)->header.Get("Content-Type"), "text/plain");
    auto body = io::ReadAll(*(*r)->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), c.bytes);
    // Sizes of 0 or less return before the callback is reached, so they are not reported.
    EXPECT_EQ(report.calls, c.status == 200 ? 1 : 0);
    if (c.status == 200) {
      EXPECT_EQ(report.size, c.bytes);
    }
  }
}

// A count beyond 1 GiB is served as 1 GiB; the caller reads a little and goes, and the
// report names the size that was served.
TEST(SpeedTest, AtMostOneGibibyte) {
  // Guards sizes, which the handler's callback fills while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> sizes;
  httptest::Server srv(GetHandlerFunc([&](core::Duration, uint64_t size, const std::string&) {
    std::lock_guard l(mu);
    sizes.push_back(size);
    cv.notify_all();
  }));
  // 2^40, the largest int64 and 2^30 + 1, the first count above the limit.
  for (const char* q : {"?size=1099511627776", "?size=9223372036854775807", "?size=1073741825"}) {
    SCOPED_TRACE(q);
    http::Client client;
    auto r = client.Get(srv.URL() + "/debug/download" + q);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    char buf[4096];
    ASSERT_TRUE((*r)->body->Read(buf, sizeof buf).ok());
    // Dropping the response makes a later server write fail, which ends the send loop; the
    // callback still runs, with the capped size rather than the bytes sent.
    r->reset();  // gone early
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !sizes.empty(); }));
    EXPECT_EQ(sizes.back(), uint64_t{1} << 30);
    // Otherwise the next round would take this report for its own.
    sizes.clear();
  }
}

// Four downloads run at once; the next is refused until one of them ends.
TEST(SpeedTest, AtMostFourAtOnce) {
  httptest::Server srv(GetHandlerFunc(nullptr));
  // A response left unread stalls its handler, so a download this large keeps its slot for as long
  // as the caller holds the result. EXPECT is used because ASSERT can't return from a lambda with
  // a return value.
  auto start = [&](int want_status) -> std::unique_ptr<http::Response> {
    http::Client client;
    auto r = client.Get(srv.URL() + "/debug/download?size=1073741824");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return nullptr;
    EXPECT_EQ((*r)->status_code, want_status);
    return std::move(*r);
  };
  std::vector<std::unique_ptr<http::Response>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(start(200));
    ASSERT_TRUE(held.back());
    char buf[4096];
    ASSERT_TRUE(held.back()->body->Read(buf, sizeof buf).ok());
  }
  auto refused = start(503);
  ASSERT_TRUE(refused);
  EXPECT_EQ(io::ReadAll(*refused->body).value_or(""), "Service Unavailable\n");
  // One goes; its slot is free once the server sees it gone.
  held.front().reset();
  int status = 0;
  // The slot is freed only when the handler's write fails, so this asks again, with up to 10 s of
  // sleeps in total. One byte lets a successful try end quickly.
  for (int i = 0; i < 200 && status != 200; i++) {
    http::Client client;
    auto r = client.Get(srv.URL() + "/debug/download?size=1");
    ASSERT_TRUE(r.ok());
    status = (*r)->status_code;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

// A random source that fails is the download's error, logged with what it gave and what was
// asked, and never a whole-looking empty download; the next download asks the source again.
TEST(SpeedTest, AFailedRandomSourceIsTheDownloadsError) {
  std::atomic<int> asked{0};
  int reports = 0;
  httptest::Server srv(GetHandlerFunc([&](core::Duration, uint64_t, const std::string&) { reports++; },
                                      [&](size_t n) -> core::Result<std::string> {
                                        // A successful result that is too short: 524288 of 1048576
                                        // bytes. The pool stays unset, so the next download asks
                                        // again.
                                        if (asked++ == 0) return std::string(n / 2, 'r');  // short
                                        return std::string(n, 'r');
                                      }));
  http::Client client;
  testing::internal::CaptureStderr();
  auto r = client.Get(srv.URL() + "/debug/download?size=100");
  // The line is logged before the 500 is sent, so it is already captured here.
  std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 500);
  EXPECT_EQ(io::ReadAll(*(*r)->body).value_or("?"), "");
  // The amount asked for is the whole pool, whatever size the request names.
  EXPECT_NE(logged.find("read size 524288 not equal to toReadSize 1048576"), std::string::npos) << logged;
  auto again = client.Get(srv.URL() + "/debug/download?size=100");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->status_code, 200);
  EXPECT_EQ(io::ReadAll(*(*again)->body).value_or(""), std::string(100, 'r'));
  EXPECT_EQ(asked.load(), 2);
  // Unlike a refused size, a failed source is reported through the callback too.
  EXPECT_EQ(reports, 2);
}

// The bytes come from the random pool, not a constant.
TEST(SpeedTest, BytesAreNotAllAlike) {
  httptest::Server srv(GetHandlerFunc(nullptr));
  http::Client client;
  // Spans the 1048576-byte pool twice and 902848 bytes of a third pass, so repeats are covered as
  // well.
  auto r = client.Get(srv.URL() + "/debug/download?size=3000000");
  ASSERT_TRUE(r.ok());
  auto body = io::ReadAll(*(*r)->body);
  ASSERT_TRUE(body.ok());
  ASSERT_EQ(body->size(), 3000000u);
  std::array<int, 256> counts{};
  // Unsigned, so that bytes of 128 and up don't become negative indexes.
  for (unsigned char ch : *body) counts[ch]++;
  // An even spread gives about 11718 of each value; half of that, 5859, leaves ample room for
  // chance.
  for (int c : counts) EXPECT_GT(c, 3000000 / 256 / 2);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::speedt
