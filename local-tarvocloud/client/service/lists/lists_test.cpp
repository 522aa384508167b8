// The picture downloader against loopback servers.
#include <gtest/gtest.h>

#include <atomic>

#include "local-tarvocloud/client/service/lists/downloader.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::client::service::lists {
namespace {

using tctest::fakehttp::Reply;

// Gives each test its own loopback server and a logger that writes JSON lines to memory. Most
// tests build their downloader with New, whose short pauses and limits keep failing cases quick
// while leaving room to measure them.
class DownloaderTest : public ::testing::Test {
 protected:
  DownloaderTest() {
    sink = std::make_shared<logging::MemorySink>();
    logging::Options o;
    // Successful fetches are logged at debug level, so a higher threshold would hide the entry
    // EachFetchIsLogged looks for.
    o.level = logging::Level::kDebug;
    o.outputs.push_back({.sink = sink, .formatter = logging::NewJSONFormatter()});
    log = logging::Logger(o);
  }
  // The timings here are the base of the durations the tests expect: up to 3 tries, 100 ms between
  // them, 300 ms for each.
  std::shared_ptr<ImageDownloader> New(int workers = 3) {
    return NewSimpleImageDownloader(
        workers, log, {.tries = 3, .pause = 100 * core::Millisecond, .try_limit = 300 * core::Millisecond});
  }
  std::string U(const std::string& path) { return fake.URL() + path; }

  tctest::fakehttp::Server fake;
  std::shared_ptr<logging::MemorySink> sink;
  logging::Logger log;
};

// No URL means no worker, no request and an empty map, not an error.
TEST_F(DownloaderTest, EmptyListAsksNothing) {
  auto r = New()->Download({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(fake.Count(), 0u);
}

// Counts the requests the server is handling at the same moment and keeps the highest count, which
// must not pass the number of workers.
TEST_F(DownloaderTest, ParallelBatchBoundedByWorkers) {
  std::atomic<int> now{0}, peak{0};
  fake.AnswerWith([&](const tctest::fakehttp::Seen& s) {
    int n = ++now;
    // Raises peak to n unless it is already as high. A failed exchange reloads p with the current
    // peak, so two handlers racing here cannot lower it.
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    // Keeps each request open long enough for the others to overlap with it; instant replies could
    // leave the peak at 1 even with parallel workers.
    core::SleepFor(100 * core::Millisecond);
    --now;
    return Reply{.content_type = "image/jpeg", .body = "img" + s.path};
  });
  std::vector<std::string> urls;
  for (int i = 0; i < 7; ++i) urls.push_back(U("/p" + std::to_string(i)));
  urls.push_back(urls[0]);  // the same URL twice: fetched twice, one entry
  auto r = New(3)->Download(urls);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r->at(urls[i]), "img/p" + std::to_string(i));
  // Seven distinct URLs and one repeat make eight requests, though the map holds seven entries.
  EXPECT_EQ(fake.Count(), 8u);
  EXPECT_LE(peak.load(), 3);
  // Two at once already proves the batch is parallel; asking for exactly three would depend on how
  // the threads are scheduled.
  EXPECT_GE(peak.load(), 2);
}

TEST_F(DownloaderTest, OneFailureFailsTheBatch) {
  fake.AnswerWith([](const tctest::fakehttp::Seen& s) {
    if (s.path == "/bad") return Reply{.status = 404, .content_type = "text/html", .body = "<h1>no</h1>"};
    return Reply{.body = "ok", .delay = 50 * core::Millisecond};
  });
  // With three workers all three URLs are under way together, and the two good ones cannot save
  // the batch.
  auto r = New()->Download({U("/a"), U("/bad"), U("/b")});
  ASSERT_FALSE(r.ok());
  // Only a 2xx reply is a picture; an error page is a failed try.
  EXPECT_EQ(r.error().Message().rfind("download face failed 3 times: ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find("404"), std::string::npos);
  // Taken after Download has returned, so a worker still alive would raise the count during the
  // sleep.
  size_t after = fake.Count();
  core::SleepFor(300 * core::Millisecond);
  EXPECT_EQ(fake.Count(), after);  // every worker had stopped
}

// Shows that a failure interrupts fetches already waiting for a reply, rather than letting them
// finish.
TEST_F(DownloaderTest, FirstFailureCancelsRunningFetches) {
  fake.AnswerWith([](const tctest::fakehttp::Seen& s) {
    if (s.path == "/refused") return Reply{.status = 500};
    return Reply{.body = "slow", .delay = 2 * core::Second};
  });
  // Four workers let all three URLs start at once, and a single try makes the 500 final
  // immediately. The 10 s limit is far above the 2 s delay, so only cancellation can explain a
  // return within 1.5 s.
  auto d =
      NewSimpleImageDownloader(4, log, {.tries = 1, .pause = 10 * core::Millisecond, .try_limit = 10 * core::Second});
  core::Time start = core::Now();
  auto r = d->Download({U("/slow1"), U("/refused"), U("/slow2")});
  ASSERT_FALSE(r.ok());
  EXPECT_LT(core::Now().Sub(start), 1500 * core::Millisecond);
}

TEST_F(DownloaderTest, RedirectIsFollowed) {
  fake.AnswerWith([this](const tctest::fakehttp::Seen& s) {
    if (s.path == "/old") return Reply{.status = 302, .location = U("/new")};
    return Reply{.content_type = "image/png", .body = "png" + s.path};
  });
  auto r = New()->Download({U("/old")});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The entry is keyed by the URL that was asked for, while the body comes from the redirect's
  // target.
  EXPECT_EQ(r->at(U("/old")), "png/new");
}

// A redirect loop counts as a failed try like any other, so it is repeated until the tries run
// out.
TEST_F(DownloaderTest, EndlessRedirectsFail) {
  fake.AnswerWith([this](const tctest::fakehttp::Seen&) { return Reply{.status = 302, .location = U("/loop")}; });
  auto r = New()->SimpleDownloadImage(U("/loop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("download face failed 3 times", 0), 0u) << r.error().Message();
}

TEST_F(DownloaderTest, SlowServerFailsEveryTry) {
  // The reply comes after 500 ms, past the 300 ms limit, so each try times out before the body
  // arrives.
  fake.Answer(Reply{.body = "late", .delay = 500 * core::Millisecond});
  core::Time start = core::Now();
  auto r = New()->Download({U("/late")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("download face failed 3 times: ", 0), 0u) << r.error().Message();
  // Three tries of 300 ms with two pauses of 100 ms.
  EXPECT_GE(core::Now().Sub(start), 1000 * core::Millisecond);
  // Every try reached the server, so the time went on real requests and not just on pauses.
  EXPECT_EQ(fake.Count(), 3u);
}

// A failed status is not final: two 503 replies are followed by a good one on the third and last
// try.
TEST_F(DownloaderTest, SimpleDownloadRetriesUntilSuccess) {
  std::atomic<int> calls{0};
  fake.AnswerWith([&](const tctest::fakehttp::Seen&) {
    if (++calls <= 2) return Reply{.status = 503};
    return Reply{.body = "third"};
  });
  core::Time start = core::Now();
  auto r = New()->SimpleDownloadImage(U("/x"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "third");
  EXPECT_GE(core::Now().Sub(start), 200 * core::Millisecond);  // two pauses
  EXPECT_EQ(calls.load(), 3);
}

// Tells apart URLs that fail at once from those that use up their tries.
TEST_F(DownloaderTest, RefusedURLs) {
  struct {
    std::string url;
    bool tries_again;
  } cases[] = {
      {"::not a url", false},          // no request can be made: no retry
      {"file:///etc/hostname", true},  // only http and https are fetched
      {"ftp://127.0.0.1:1/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = New()->SimpleDownloadImage(c.url);
    ASSERT_FALSE(r.ok());
    // The wait helper's prefix appears only when the tries ran out; a URL that makes no request
    // reports its own error without it.
    bool retried = r.error().Message().rfind("download face failed", 0) == 0;
    EXPECT_EQ(retried, c.tries_again) << r.error().Message();
  }
  // A batch with a URL that makes no request fails as a whole.
  fake.Answer(Reply{.body = "x"});
  auto r = New()->Download({U("/fine"), "::not a url"});
  EXPECT_FALSE(r.ok());
}

TEST_F(DownloaderTest, BodyIsBounded) {
  // The same 4096-byte body is refused under a limit of 1000 and accepted under a limit of 4096,
  // which shows that the limit itself is still allowed.
  fake.Answer(Reply{.body = std::string(4096, 'x')});
  auto d = NewSimpleImageDownloader(1, log, {.tries = 1, .max_bytes = 1000});
  auto r = d->SimpleDownloadImage(U("/big"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("larger than 1000 bytes"), std::string::npos);
  d = NewSimpleImageDownloader(1, log, {.tries = 1, .max_bytes = 4096});
  EXPECT_TRUE(d->SimpleDownloadImage(U("/big")).ok());
}

// One entry per fetch, not per try: the failing URL is tried three times and still leaves a single
// line.
TEST_F(DownloaderTest, EachFetchIsLogged) {
  fake.AnswerWith(
      [](const tctest::fakehttp::Seen& s) { return s.path == "/ok" ? Reply{.body = "1"} : Reply{.status = 500}; });
  auto d = New();
  ASSERT_TRUE(d->SimpleDownloadImage(U("/ok")).ok());
  ASSERT_FALSE(d->SimpleDownloadImage(U("/no")).ok());
  std::vector<std::string> entries;
  // Other lines may reach the same sink, so only those with the downloader's message are counted.
  for (const auto& l : sink->Lines())
    if (l.find("\"msg\":\"download image\"") != std::string::npos) entries.push_back(l);
  ASSERT_EQ(entries.size(), 2u) << sink->Text();
  EXPECT_NE(entries[0].find("\"level\":\"debug\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("\"url\":\"" + U("/ok") + "\""), std::string::npos);
  EXPECT_NE(entries[0].find("\"duration\""), std::string::npos);
  EXPECT_NE(entries[1].find("\"level\":\"error\""), std::string::npos) << entries[1];
  EXPECT_NE(entries[1].find("\"error\""), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::client::service::lists
