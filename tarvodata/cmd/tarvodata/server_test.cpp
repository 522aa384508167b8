// Run and Shutdown in-process with a table of stand-in apps: the order of building and of
// stopping, the shared connection with tracked migrations, and the grace given to requests
// in flight.
#include "tarvodata/cmd/tarvodata/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>

#include "platform/http/request.h"
#include "tarvodata/cmd/tarvodata/testhttp_test.h"
#include "tarvodata/internal/app/writer/event/event.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "tarvodata/internal/pkg/restapi/restapi.h"
#include "tarvodata/internal/pkg/storage/factory/factory.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "testing/stan/server.h"
#include "testing/subprocess/subprocess.h"

namespace tarvodata::cmd::tarvodata {
namespace {

namespace fs = std::filesystem;
using internal::pkg::postgres::Migration;

using tctest::subprocess::FreePort;

struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

// A server that notes its Shutdown in the journal.
class NotingServer final : public webServer {
 public:
  // The journal is held by reference and must outlive the server. The inner server is a real
  // ApiServer, so listening and draining are the real thing and only the note is added.
  NotingServer(std::string name, Journal& j, std::shared_ptr<ApiServer> inner) : name_(name), j_(j), inner_(inner) {}
  core::Error Serve() override { return inner_->Serve(); }
  core::Error Shutdown() override {
    // Noted before the inner call, so the entry marks when the stop was asked for and not when it
    // was done.
    j_.Add(name_ + " server shutdown");
    return inner_->Shutdown();
  }
  void WaitStopped() override { inner_->WaitStopped(); }

 private:
  std::string name_;
  Journal& j_;
  std::shared_ptr<ApiServer> inner_;
};

struct Harness {
  Journal journal;
  std::unique_ptr<tctest::pg::Database> database;
  Config cfg;
  RunOptions opts;
  std::map<std::string, int> ports;
  std::string dir;
  // Counts down from one, so a test may ask for /slow once per Harness; a second request would
  // take the latch below zero, which std::latch does not allow.
  std::latch slowStarted{1};
  std::atomic<bool> slowFinished{false};

  Harness() {
    // A new UUID in the path gives each harness a log folder of its own, so the log text read
    // later holds lines of this harness only.
    dir = (fs::path(::testing::TempDir()) / ("tarvodata-run-" + core::NewUUID())).string();
    ::setenv("ALLUSERSPROFILE", dir.c_str(), 1);
    auto d = tctest::pg::Database::Empty();
    EXPECT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto c = internal::config::LoadConfig(::config::MapEnv({}));
    cfg = *c;
    cfg.DbURL = database->URL();
    cfg.LogLevel = "info";
    cfg.LogDir = "logs";
    opts.debugAddress = "127.0.0.1:" + std::to_string(FreePort());
    // Turns an app's port into a loopback address, so nothing listens on outside interfaces. A
    // port missing from the table gives port 0, with which the system picks a free one.
    opts.appAddress = [this](int port) {
      for (const auto& [name, p] : ports)
        if (p == port) return "127.0.0.1:" + std::to_string(p);
      return std::string("127.0.0.1:0");
    };
    opts.apps = Apps();
    for (auto& spec : opts.apps) {
      spec.port = FreePort();
      ports[spec.name] = spec.port;
      // The order of the others is what these tests check; the dictionary's, the writer's and
      // the back office's own starts have their tests with the program.
      if (spec.name == "dictionary" || spec.name == "writer" || spec.name == "backend") spec.start = nullptr;
      // These three keep an empty start, so the table also covers rows with nothing to build; the
      // expected journal has no entry for them.
      if (spec.name == "dictionary" || spec.name == "writer" || spec.name == "backend") continue;
      std::string name = spec.name;
      spec.start = [this, name](const Shared& s, std::shared_ptr<metrics::Registry> reg, const std::string& address) {
        journal.Add(name + " built");
        auto err =
            s.db->Migrate("account_migrations", {Migration{"initial", [this, name](db::Queryer& q) -> core::Error {
                                                             journal.Add(name + " migrated");
                                                             return q.Exec("CREATE TABLE accounts (id int)").error();
                                                           }}});
        EXPECT_FALSE(err) << err.Message();
        auto requests = internal::pkg::prometheus::NewMetricsRegistry(reg, name);
        EXPECT_TRUE(requests.ok());
        auto router = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
          if (r.url.path == "/slow") {
            // Signalled before the sleep, so that a test can begin its shutdown while this request
            // is certainly still being handled.
            slowStarted.count_down();
            core::SleepFor(500 * core::Millisecond);
            // Set only after the half second, which lets a test tell a shutdown that waited for
            // the handler from one that did not.
            slowFinished = true;
          }
          (void)w.Write("done");
        });
        auto api = std::make_shared<ApiServer>(name, internal::pkg::middleware::Wrap(router, *requests), address);
        StartedApp started;
        started.server = std::make_shared<NotingServer>(name, journal, api);
        // The query app gets no service stop, which covers an app that consists of a server alone.
        if (name != "query")
          started.stopService = [this, name]() -> core::Error {
            journal.Add(name + " service stop");
            // The supplier's stop fails on purpose: the failure has to show up in the log, and the
            // apps after it must still be stopped.
            return name == "supplier" ? core::errors::New("unsubscribe failed") : nullptr;
          };
        return started;
      };
    }
  }
  ~Harness() {
    ::unsetenv("ALLUSERSPROFILE");
    fs::remove_all(dir);
  }
};

// Covers a whole life of the program: build, serve, stop with a request in flight, then a second
// start on the same database. The harness comes first because the servers use its journal and
// latch until they are gone.
TEST(Run, BuildsTheAppsThatExistAndStopsThemInOrder) {
  TC_REQUIRE_PG();
  Harness h;
  auto srv = tarvodata::Run(h.cfg, h.opts);
  ASSERT_TRUE(srv.ok());
  // Each app serves as soon as it is built; the profiling server answers on its own address.
  std::string reply;
  // Serving begins on another thread, so the first connections may come too early. Up to 50 tries
  // with 20 milliseconds between them allow about a second, and the loop ends at the first good
  // reply.
  for (int i = 0; i < 50 && reply.find("done") == std::string::npos; i++) {
    reply = testhttp::Get("127.0.0.1:" + std::to_string(h.ports["scheduler"]), "/x");
    if (reply.find("done") == std::string::npos) core::SleepFor(20 * core::Millisecond);
  }
  EXPECT_NE(reply.find("done"), std::string::npos) << reply;
  std::string index;
  for (int i = 0; i < 50 && index.find("200 OK") == std::string::npos; i++) {
    index = testhttp::Get(h.opts.debugAddress, "/secured/debug/pprof/");
    if (index.find("200 OK") == std::string::npos) core::SleepFor(20 * core::Millisecond);
  }
  EXPECT_NE(index.find("200 OK"), std::string::npos) << index;

  // A request in flight when the stop comes is answered before the process would end.
  std::string slow;
  // The request needs its own thread, because Get blocks until the reply is there while this
  // thread calls Shutdown.
  std::jthread client([&] { slow = testhttp::Get("127.0.0.1:" + std::to_string(h.ports["query"]), "/slow"); });
  // Without this wait the stop could come before the request reached the handler, and the drain
  // would not be tested.
  h.slowStarted.wait();
  (*srv)->Shutdown();
  // Checked before the join: Shutdown itself must have waited for the handler, not the client
  // thread.
  EXPECT_TRUE(h.slowFinished.load());
  // The client thread writes slow, so it must have ended before the string is read.
  client.join();
  EXPECT_NE(slow.find("done"), std::string::npos) << slow;

  // Apps are built and stopped in the same order, and within one app the server goes down before
  // its service, so no request meets a stopped service. The supplier's failing service stop does
  // not keep query and scheduler from being stopped.
  std::vector<std::string> want{"supplier built",        "supplier migrated",         "query built",
                                "scheduler built",       "supplier server shutdown",  "supplier service stop",
                                "query server shutdown", "scheduler server shutdown", "scheduler service stop"};
  EXPECT_EQ(h.journal.events, want);
  // Migrations went through the shared connection and were tracked once.
  int64_t n = 0;
  // Scan returns an error that is empty on success, hence the assertion on false.
  ASSERT_FALSE(h.database->Pool().QueryRow("SELECT count(*) FROM account_migrations").Scan(n));
  EXPECT_EQ(n, 1);
  // The stop log: the supplier's stop failure with the row's message, the profiling server last.
  std::ifstream f(h.dir + "/logs/data.log");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t down = text.find("msg=\"Shutting down TarvoData server\"");
  size_t supplier = text.find("msg=\"supplier service close error\" error=\"unsubscribe failed\"");
  size_t stopped = text.find("msg=\"debug and profiler web-server stopped\"");
  EXPECT_NE(down, std::string::npos) << text;
  EXPECT_NE(supplier, std::string::npos) << text;
  EXPECT_NE(stopped, std::string::npos) << text;
  // Positions in the text stand for the order of writing. A missing line is caught by the checks
  // above, since npos as the larger side would pass here.
  EXPECT_LT(down, supplier);
  EXPECT_LT(supplier, stopped);

  // A second start on the same database applies nothing.
  h.journal.events.clear();
  // The same options are used again, ports included, so this start also depends on the first one
  // having let go of its addresses.
  auto again = tarvodata::Run(h.cfg, h.opts);
  ASSERT_TRUE(again.ok());
  (*again)->Shutdown();
  // The start functions run again, but the tracked row keeps the migration body from being
  // entered.
  EXPECT_EQ(std::count(h.journal.events.begin(), h.journal.events.end(), "supplier migrated"), 0);
  ASSERT_FALSE(h.database->Pool().QueryRow("SELECT count(*) FROM account_migrations").Scan(n));
  EXPECT_EQ(n, 1);
}

// Tries each limit from both sides: a size of 2147483647 is taken and 2147483648 refused, a
// timeout of 4611686017 seconds is taken and 4611686018 refused. A size too far below zero is
// refused with the same text as one too large. The texts are compared whole, so they must name the
// setting, the given value and the limit.
TEST(Writer, BatchSettingsBeyondWhatTheServiceTakesStopTheStart) {
  struct Case {
    int64_t size, seconds;
    std::string error;  // empty: taken
  } cases[] = {
      {1000, 10, ""},
      {2147483647, 4611686017, ""},
      {2147483648, 10, "TARVODATA_EVENTS_STORAGE_BATCH_SIZE 2147483648 is beyond 2147483647"},
      {-2147483649LL, 10, "TARVODATA_EVENTS_STORAGE_BATCH_SIZE -2147483649 is beyond 2147483647"},
      {10, 4611686018, "TARVODATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC 4611686018 is beyond 4611686017 seconds"},
      {10, std::numeric_limits<int64_t>::max(),
       "TARVODATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC 9223372036854775807 is beyond 4611686017 seconds"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.EventsStorageBatchSize = c.size;
    cfg.EventsStorageBatchTimeoutSec = c.seconds;
    auto b = WriterBatchingOf(cfg);
    if (c.error.empty()) {
      ASSERT_TRUE(b.ok()) << b.error().Message();
      EXPECT_EQ(b->size, c.size);
      // The setting is a bare number of seconds and becomes a duration here, so 10 must come out
      // as ten seconds.
      EXPECT_EQ(b->period, c.seconds * core::Second);
    } else {
      ASSERT_FALSE(b.ok()) << c.size << " " << c.seconds;
      EXPECT_EQ(b.error().Message(), c.error);
    }
  }
}

// The writer's subscription waits for each acknowledgement as long as the writer computes a
// batch may wait and its flush may take, from its flush period and its store's insert limit,
// with one batch of messages in flight.
TEST(Writer, SubscribesWithTheAcknowledgementWaitItComputes) {
  TC_REQUIRE_PG();
  const std::string nats = tctest::require::Env("TC_NATS_URL");
  TC_REQUIRE(!nats.empty(), "TC_NATS_URL not set");
  tctest::stan::Options so;
  so.nats_url = nats;
  // A cluster name of its own keeps this run apart from others that use the same NATS server.
  so.cluster_id = "writer-ack-wait-" + core::NewUUID();
  auto stan = tctest::stan::Start(so);
  ASSERT_TRUE(stan.ok()) << stan.error().Message();
  auto database = tctest::pg::Database::Empty();
  ASSERT_TRUE(database.ok()) << database.error().Message();
  auto c = internal::config::LoadConfig(::config::MapEnv({}));
  ASSERT_TRUE(c.ok());
  Config cfg = *c;
  cfg.DbURL = (*database)->URL();
  cfg.EventsStorageType = "postgres";
  cfg.NatsURL = nats;
  cfg.NatsClusterID = so.cluster_id;
  // Seven messages and 40 seconds are picked up again below: 7 as the number in flight, 40 as the
  // flush period in the expected wait.
  cfg.EventsStorageBatchSize = 7;
  cfg.EventsStorageBatchTimeoutSec = 40;
  // This store is opened only to ask for its insert limit. The writer gets the same configuration,
  // so both sides should compute with the same limit.
  auto store = internal::pkg::storage::factory::NewForApp(internal::pkg::storage::factory::App::kWriter, cfg);
  ASSERT_TRUE(store.ok()) << store.error().Message();
  const core::Duration want =
      internal::app::writer::event::AckWait(40 * core::Second, store->Client().InsertTimeLimit());
  ASSERT_GT(want, 30 * core::Second) << "the queue's own default would pass";
  Shared shared;
  shared.cfg = &cfg;
  {
    // The inner scope ends the writer before the streaming server is shut down, so its
    // subscription never outlives the server.
    StartedApp writer =
        StartWriter(shared, std::make_shared<metrics::Registry>(), "127.0.0.1:" + std::to_string(FreePort()));
    int found = 0;
    for (const auto& sub : (*stan)->Subscriptions()) {
      if (sub.subject != "tarvodata.events") continue;
      found++;
      EXPECT_EQ(sub.queue_group, "tarvodata.events.writer");
      EXPECT_EQ(sub.durable, "tarvodata.events_durable");
      EXPECT_EQ(sub.max_in_flight, 7);
      EXPECT_EQ(sub.ack_wait, want) << sub.ack_wait.String();
    }
    // Catches both a missing subscription, where the loop would have checked nothing, and a
    // doubled one.
    EXPECT_EQ(found, 1);
    ASSERT_TRUE(writer.stopService);
    EXPECT_FALSE(writer.stopService());
  }
  (*stan)->Shutdown();
}

// Shutdown only signals and WaitStopped does the waiting. The handler takes 3 seconds and the
// drain may take 200 milliseconds, so the times measured show which of the two ended the wait.
TEST(ApiServer, ShutdownSignalsAndTheDrainIsBounded) {
  std::latch entered(1);
  auto blocked = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    entered.count_down();
    core::SleepFor(3 * core::Second);
    (void)w.Write("late");
  });
  int port = FreePort();
  auto s = std::make_shared<ApiServer>("t", blocked, "127.0.0.1:" + std::to_string(port), 200 * core::Millisecond);
  // Serve blocks until the server is stopped, so it runs on its own thread; a requested stop must
  // count as a normal end, without an error.
  std::jthread serve([&] { EXPECT_FALSE(s->Serve()); });
  std::string reply;
  std::jthread client([&] {
    for (int i = 0; i < 50; i++) {
      reply = testhttp::Get("127.0.0.1:" + std::to_string(port), "/");
      // A reply that begins with "<" is taken as no answer yet and tried again, since the server
      // may not be listening at the first attempt.
      if (reply.rfind("<", 0) != 0) break;
      core::SleepFor(20 * core::Millisecond);
    }
  });
  entered.wait();
  core::Time t0 = core::Now();
  EXPECT_FALSE(s->Shutdown());  // returns at once
  // The bound lies below the drain limit of 200 milliseconds, so a Shutdown that waited for the
  // drain would fail here.
  EXPECT_LT(core::Now().Sub(t0), 100 * core::Millisecond);
  s->WaitStopped();
  EXPECT_LT(core::Now().Sub(t0), 2 * core::Second);  // cut off at the limit, not after the handler
}

}  // namespace
}  // namespace tarvodata::cmd::tarvodata
