// The built program against the local servers: start, profiling routes, the nginx child,
// SIGTERM and the exit status, and the documented messages of failed starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <vector>

#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "tarvodata/cmd/tarvodata/testhttp_test.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "tarvodata/internal/pkg/profiler/profiler.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/edge/edge.h"
#include "testing/edge/idle_expect.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/netns/netns.h"
#include "testing/pg/pg.h"
#include "testing/stan/server.h"
#include "testing/subprocess/subprocess.h"

namespace tarvodata::cmd::tarvodata {
namespace {

namespace fs = std::filesystem;

using tctest::subprocess::FreePort;

// The built program in dir (a hard link, else a copy) beside a copy of its nginx folder; its
// path, empty when it could not be laid out.
std::string Deploy(const std::string& dir) {
  const fs::path built = tctest::subprocess::BuiltProgram("tarvodata/cmd/tarvodata/tarvodata");
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string bin = dir + "/tarvodata";
  fs::create_hard_link(built, bin, ec);
  if (ec) fs::copy_file(built, bin, ec);
  if (ec) return "";
  fs::copy(built.parent_path() / "nginx", dir + "/nginx", fs::copy_options::recursive, ec);
  return ec ? "" : bin;
}

// The apps' port settings, by app name.
const std::map<std::string, std::string> kPortSettings = {
    {"dictionary", "TARVODATA_DICTIONARY_PORT"}, {"writer", "TARVODATA_WRITER_PORT"},
    {"supplier", "TARVODATA_SUPPLIER_PORT"},     {"query", "TARVODATA_QUERY_PORT"},
    {"backend", "TARVODATA_BACKEND_PORT"},       {"scheduler", "TARVODATA_SCHEDULER_PORT"}};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::path(::testing::TempDir()) / ("tarvodata-e2e-" + core::NewUUID())).string();
    fs::create_directories(dir_);
    ::setenv("ALLUSERSPROFILE", dir_.c_str(), 1);
    ::setenv("TARVODATA_LOG_DIR", "logs", 1);
    ::setenv("TARVODATA_LOG_LEVEL", "info", 1);
    // The dictionary's events store on the program's own PostgreSQL database.
    ::setenv("TARVODATA_EVENTS_STORAGE_TYPE", "postgres", 1);
    std::vector<std::unique_ptr<net::Listener>> held;
    nginx_port_ = FreePort(&held);
    ::setenv("NGINX_PORT", std::to_string(nginx_port_).c_str(), 1);
    profiler_ = "127.0.0.1:" + std::to_string(FreePort(&held));
    ::setenv("TARVODATA_PROFILER_ADDRESS", profiler_.c_str(), 1);
    // Every app on a port picked free, and the apps that call each other told of it.
    for (const auto& [app, setting] : kPortSettings) {
      ports_[app] = FreePort(&held);
      ::setenv(setting.c_str(), std::to_string(ports_[app]).c_str(), 1);
    }
    ::setenv("TARVODATA_DICTIONARY_URL", ("http://" + At("dictionary") + "/api/v1/tvd-dictionary").c_str(), 1);
    ::setenv("TARVODATA_QUERY_URL", ("http://" + At("query") + "/api/v2/tvd-query").c_str(), 1);
    ::unsetenv("INVOCATION_ID");
    if (const char* n = std::getenv("TC_NATS_URL")) ::setenv("TARVODATA_NATS_URL", n, 1);
    // A streaming cluster of the test's own on the shared NATS server: other tests' messages
    // on the same subjects never reach the program's consumers.
    if (const char* n = std::getenv("TC_NATS_URL")) {
      tctest::stan::Options o;
      o.nats_url = n;
      o.cluster_id = cluster_ = "e2e-" + core::NewUUID();
      auto s = tctest::stan::Start(o);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      stan_ = std::move(*s);
      ::setenv("TARVODATA_NATS_CLUSTER_ID", cluster_.c_str(), 1);
    }
  }
  void TearDown() override {
    for (const char* v : {"ALLUSERSPROFILE", "TARVODATA_LOG_DIR", "TARVODATA_LOG_LEVEL", "NGINX_PORT",
                          "TARVODATA_DB_URL", "TARVODATA_NATS_URL", "TARVODATA_NATS_CLUSTER_ID", "TARVODATA_LOCAL_MODE",
                          "TARVODATA_PROFILER_ADDRESS", "TARVODATA_EVENTS_STORAGE_TYPE"})
      ::unsetenv(v);
    for (const auto& [app, setting] : kPortSettings) ::unsetenv(setting.c_str());
    ::unsetenv("TARVODATA_DICTIONARY_URL");
    ::unsetenv("TARVODATA_QUERY_URL");
    fs::remove_all(dir_);
    if (stan_) stan_->Shutdown();
  }
  // An app's host:port.
  std::string At(const std::string& app) const { return "127.0.0.1:" + std::to_string(ports_.at(app)); }
  // The built program laid out in the test's own folder with a copy of its nginx folder, which
  // the program's nginx rewrites at start: runs side by side never share it.
  std::string Binary() {
    if (deployed_.empty()) {
      deployed_ = Deploy(dir_ + "/app");
      EXPECT_FALSE(deployed_.empty()) << "the program could not be laid out in " << dir_;
    }
    return deployed_;
  }
  std::string ReadLog() const {
    std::ifstream f(dir_ + "/logs/data.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Lines of stdout until one holds `what` (or the time is up).
  std::string ReadUntil(tctest::subprocess::Child& c, const std::string& what,
                        core::Duration limit = 10 * core::Second) {
    std::string all;
    core::Time end = core::Now().Add(limit);
    while (core::Now().Before(end)) {
      auto line = c.ReadLine(end.Sub(core::Now()));
      if (!line) break;
      all += *line + "\n";
      if (line->find(what) != std::string::npos) break;
    }
    return all;
  }
  std::string dir_;
  std::string cluster_;
  std::unique_ptr<tctest::stan::Server> stan_;
  int nginx_port_ = 0;
  std::string profiler_;
  std::map<std::string, int> ports_;
  std::string deployed_;
};

TEST_F(Program, StartsServesAndStopsInOrderOnSigterm) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  std::vector<std::string> catalogues;
  const bool nats = std::getenv("TC_NATS_URL") != nullptr;
  auto publish = [this](int id) {
    auto pub = internal::pkg::nats::NewNatsStreamingClient(cluster_, "tarvodata-e2e-" + core::NewUUID(),
                                                           std::getenv("TC_NATS_URL"), "tarvodata.vsaas", "", false);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    ASSERT_FALSE((*pub)->Publish(core::Sprintf(
        R"({"type":"tvdEventCreateCustomer","userID":%d,"userName":"E2E","orgID":%d,"orgName":"E2E"})", id, id)));
  };
  auto waitTeam = [&](int id) {
    int64_t teams = 0;
    for (int i = 0; i < 200 && teams == 0; i++) {
      auto q = (*d)->Pool().Query("SELECT count(*) FROM teams WHERE cloud_id = $1", int64_t{id});
      if (!q.ok() || !q->Next() || q->Scan(teams)) return int64_t{-1};
      if (teams == 0) core::SleepFor(50 * core::Millisecond);
    }
    return teams;
  };
  for (int round = 0; round < 2; round++) {
    auto c = tctest::subprocess::Child::Start({Binary()});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    std::string out = ReadUntil(**c, "starting debug and profiler web-server");
    ASSERT_NE(out.find("starting debug and profiler web-server"), std::string::npos) << out;
    // Its own schema set: the primitives, integration and annotation files and the older
    // events revision, ten files (the program ends at start when any other file is in).
    EXPECT_NE(out.find("{\"files\":10,\"level\":\"info\",\"msg\":\"video server schema registered\""),
              std::string::npos)
        << out;
    std::string index;
    for (int i = 0; i < 50 && index.find("200 OK") == std::string::npos; i++) {
      index = testhttp::Get(profiler_, "/secured/debug/pprof/");
      if (index.find("200 OK") == std::string::npos) core::SleepFor(20 * core::Millisecond);
    }
    EXPECT_NE(index.find("200 OK"), std::string::npos) << index;
    EXPECT_NE(testhttp::Get(profiler_, "/secured/debug/pprof/cmdline").find("tarvodata"), std::string::npos);
    // The dictionary answers once its migrations ran; every answer closes its connection.
    std::string beat;
    for (int i = 0; i < 100 && beat.find("200 OK") == std::string::npos; i++) {
      beat = testhttp::Get(At("dictionary"), "/api/v1/tvd-dictionary/heartbeat");
      if (beat.find("200 OK") == std::string::npos) core::SleepFor(20 * core::Millisecond);
    }
    EXPECT_NE(beat.find("200 OK"), std::string::npos) << beat;
    EXPECT_NE(beat.find("Connection: close"), std::string::npos) << beat;
    {
      // A second start changes no row and no id of the catalogues.
      std::string rows;
      auto q = (*d)->Pool().Query(
          "SELECT (SELECT string_agg(name, ',' ORDER BY name) FROM events_tables) || '|' || "
          "(SELECT string_agg(id::text || type || serial_number, ',' ORDER BY id) FROM time_periods)");
      ASSERT_TRUE(q.ok()) << q.error().Message();
      ASSERT_TRUE(q->Next());
      EXPECT_FALSE(q->Scan(rows));
      catalogues.push_back(rows);
      EXPECT_TRUE(rows.starts_with("alerts,audit_events,counter_events,events,pos_events|")) << rows;
    }
    {
      // The widget and dashboard steps are tracked once and the predefined widget is made once.
      std::string rows;
      auto q = (*d)->Pool().Query(
          "SELECT (SELECT string_agg(id, ',' ORDER BY id) FROM widgets_migrations WHERE id <> 'SCHEMA_INIT') || '|' || "
          "(SELECT string_agg(id, ',' ORDER BY id) FROM dashboard_migrations WHERE id <> 'SCHEMA_INIT') || '|' || "
          "(SELECT string_agg(id::text || ' ' || type, ',') FROM widgets WHERE user_id IS NULL)");
      ASSERT_TRUE(q.ok()) << q.error().Message();
      ASSERT_TRUE(q->Next());
      EXPECT_FALSE(q->Scan(rows));
      EXPECT_EQ(rows,
                "initial,predefined widgets|dashboards fts,dashboards style,initial|"
                "e33b611c-6215-46bf-a05f-add788c4ebef visitors_now");
    }
    std::string front;
    for (int i = 0; i < 100 && front.find("200 OK") == std::string::npos; i++) {
      front = testhttp::Get("127.0.0.1:" + std::to_string(nginx_port_), "/nginx-health");
      if (front.find("200 OK") == std::string::npos) core::SleepFor(20 * core::Millisecond);
    }
    EXPECT_NE(front.find("200 OK"), std::string::npos) << front;
    // Through the front server the dictionary answers, its secured routes do not.
    const std::string nginx = "127.0.0.1:" + std::to_string(nginx_port_);
    EXPECT_NE(testhttp::Get(nginx, "/api/v1/tvd-dictionary/heartbeat").find("200 OK"), std::string::npos);
    EXPECT_NE(testhttp::Get(nginx, "/api/v1/tvd-dictionary/secured/events/tables").find(" 404 "), std::string::npos);
    EXPECT_NE(testhttp::Get(At("dictionary"), "/api/v1/tvd-dictionary/secured/events/tables").find("200 OK"),
              std::string::npos);
    std::string writer = testhttp::Get(At("writer"), "/api/v1/tvd-writer/heartbeat");
    EXPECT_NE(writer.find("200 OK"), std::string::npos) << writer;
    // The supplier answers on its port.
    EXPECT_NE(testhttp::Get(At("supplier"), "/api/v1/data/heartbeat").find("200 OK"), std::string::npos);
    // Its recovery routes are bound (a caller without a token is refused, not "not implemented")
    // and their table was made once, under its own bookkeeping table.
    std::string recoveries = testhttp::Get(At("supplier"), "/api/v1/data/recovery/uncompleted?server_id=s");
    EXPECT_NE(recoveries.find(" 401 "), std::string::npos) << recoveries;
    {
      int64_t n = 0;
      auto q = (*d)->Pool().Query(
          "SELECT (SELECT count(*) FROM recoveries_migrations WHERE id = 'initial') + "
          "(SELECT count(*) FROM information_schema.tables WHERE table_name = 'recoveries')");
      ASSERT_TRUE(q.ok()) << q.error().Message();
      ASSERT_TRUE(q->Next());
      EXPECT_FALSE(q->Scan(n));
      EXPECT_EQ(n, 2);
    }
    // The scheduler: its four common routes and nothing else, its runner holding no job.
    std::string scheduler = testhttp::Get(At("scheduler"), "/api/v1/tvd-scheduler/metrics");
    EXPECT_NE(scheduler.find("scheduler_scheduled_jobs 0"), std::string::npos) << scheduler;
    EXPECT_NE(testhttp::Get(At("scheduler"), "/api/v1/tvd-scheduler/tasks").find(" 404 "), std::string::npos);
    std::string counters = testhttp::Get(At("backend"), "/api/v1/tvd-backend/metrics");
    EXPECT_NE(counters.find("backend_vsaas_queue_connection_losses_total 0"), std::string::npos) << counters;
    EXPECT_NE(counters.find("backend_ack_errors_total 0"), std::string::npos) << counters;
    if (nats) {
      // Customer events reach the consumer's queue group: one published while the program
      // runs, and (second round) one published while it was down.
      if (round == 0) publish(9301);
      EXPECT_EQ(waitTeam(round == 0 ? 9301 : 9302), 1) << ReadLog();
      if (round == 0) {
        // A push on the events subject reaches its table through the writer.
        auto pub = internal::pkg::nats::NewNatsStreamingClient(
            cluster_, "tarvodata-e2e-" + core::NewUUID(), std::getenv("TC_NATS_URL"), "tarvodata.events", "", false);
        ASSERT_TRUE(pub.ok()) << pub.error().Message();
        ASSERT_FALSE(
            (*pub)->Publish(R"({"team":"6f1c2a44-2f6e-4f7e-9b0a-3d5c7e9a1b2c","team_cloud_id":1,"domain_id":17,)"
                            R"("events":[{"type":"detector","detector_type":"e2e-writer"}],"account_number":""})"));
        int64_t rows = 0;
        for (int i = 0; i < 200 && rows == 0; i++) {
          auto q =
              (*d)->Pool().Query("SELECT count(*) FROM events WHERE detector_type = 'e2e-writer' AND domain__id = 17");
          ASSERT_TRUE(q.ok()) << q.error().Message();
          ASSERT_TRUE(q->Next());
          EXPECT_FALSE(q->Scan(rows));
          if (rows == 0) core::SleepFor(50 * core::Millisecond);
        }
        EXPECT_EQ(rows, 1) << ReadLog();
      }
    }
    // The back office on its port, one reply a connection; its secured routes not through the front.
    std::string office = testhttp::Get(At("backend"), "/api/v1/tvd-backend/heartbeat");
    EXPECT_NE(office.find("200 OK"), std::string::npos) << office;
    EXPECT_NE(office.find("Connection: close"), std::string::npos) << office;
    EXPECT_NE(testhttp::Get(nginx, "/api/v1/tvd-backend/heartbeat").find("200 OK"), std::string::npos);
    EXPECT_NE(testhttp::Get(nginx, "/api/v1/tvd-backend/secured/auth/tarvonet?userId=42").find(" 404 "),
              std::string::npos);
    // The query app on its port; its secured routes not through the front.
    std::string query = testhttp::Get(At("query"), "/api/v2/tvd-query/heartbeat");
    EXPECT_NE(query.find("200 OK"), std::string::npos) << query;
    EXPECT_NE(testhttp::Get(nginx, "/api/v2/tvd-query/heartbeat").find("200 OK"), std::string::npos);
    EXPECT_NE(testhttp::Get(nginx, "/api/v2/tvd-query/secured/teams").find(" 404 "), std::string::npos);
    EXPECT_NE(testhttp::Get(At("query"), "/api/v2/tvd-query/secured/teams").find("200 OK"), std::string::npos);
    // The front server reaches the other apps at the ports their settings named.
    for (const char* target :
         {"/api/v1/tvd-writer/heartbeat", "/api/v1/data/heartbeat", "/api/v1/tvd-scheduler/metrics"})
      EXPECT_NE(testhttp::Get(nginx, target).find("200 OK"), std::string::npos) << target;
    (*c)->Kill(SIGTERM);
    auto status = (*c)->Wait(30 * core::Second);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    if (nats && round == 0) publish(9302);
    std::string err = (*c)->Stderr();
    size_t serving = err.find(" Serving tarvo data backend at http://");
    EXPECT_NE(serving, std::string::npos) << err;
    EXPECT_NE(err.find(":" + std::to_string(ports_["backend"]) + "\n", serving), std::string::npos) << err;
    EXPECT_NE(err.find(" Stopped serving tarvo data backend at http://"), std::string::npos) << err;
    EXPECT_NE(err.find(" Stopped serving tarvo data scheduler at http://"), std::string::npos) << err;
    size_t starting = err.find("[info] Starting TarvoData...");
    size_t killing = err.find("[info] killing nginx process: ");
    size_t stopped = err.find("[info] stop nginx successfully");
    size_t watcher = err.find("[info] nginx call failed with error signal: killed");
    EXPECT_NE(starting, std::string::npos) << err;
    EXPECT_NE(killing, std::string::npos) << err;
    EXPECT_LT(killing, stopped) << err;
    EXPECT_NE(watcher, std::string::npos) << err;
    std::string log = ReadLog();
    size_t down = log.find("msg=\"Shutting down TarvoData server\"");
    size_t last = log.find("msg=\"debug and profiler web-server stopped\"");
    EXPECT_NE(down, std::string::npos) << log;
    EXPECT_LT(down, last) << log;
    // The front web server went with its process group.
    EXPECT_NE(testhttp::Get("127.0.0.1:" + std::to_string(nginx_port_), "/nginx-health").rfind("<", 0),
              std::string::npos);
  }
  ASSERT_EQ(catalogues.size(), 2u);
  EXPECT_EQ(catalogues[0], catalogues[1]);
}

// The same route spelt the ways the routers clean: doubled, dot and parent segments (also
// escaped), a trailing slash, a doubled slash inside the base path, a mixed-case method.
std::vector<std::pair<std::string, std::string>> Spellings(const std::string& method, const std::string& base,
                                                           const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  const std::string query = target.size() > path.size() ? target.substr(path.size()) : "";
  std::string mixed = method;
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::tolower(mixed[i]));
  std::string inner = base;
  inner.insert(base.find('/', 1), "/");
  std::vector<std::pair<std::string, std::string>> out = {{method, base + "/" + path},
                                                          {method, base + "/./" + path.substr(1)},
                                                          {method, base + "/x/.." + path},
                                                          {method, base + "/x/%2e%2e" + path},
                                                          {method, base + "/x/%2E%2E" + path},
                                                          {method, base + "/x/.%2e" + path},
                                                          {method, base + path + "/"},
                                                          {method, base + "/%2e" + path},
                                                          {method, inner + path},
                                                          {method, "/x/.." + base + path},
                                                          {mixed, base + path}};
  for (auto& [m, t] : out) t += query;
  return out;
}

// From a host outside, every secured route of the dictionary, the back office and the query
// app is refused under every spelling, as the route itself is; a path outside an API's base
// names none of its routes.
TEST_F(Program, SecuredRoutesRefuseEverySpellingFromElsewhere) {
  TC_REQUIRE_PG();
  TC_OUTSIDE_PEER(from);
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  auto c = tctest::subprocess::Child::Start({Binary()});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  for (const auto& [app, beat] :
       std::vector<std::pair<std::string, std::string>>{{"dictionary", "/api/v1/tvd-dictionary/heartbeat"},
                                                        {"backend", "/api/v1/tvd-backend/heartbeat"},
                                                        {"query", "/api/v2/tvd-query/heartbeat"}}) {
    std::string got;
    for (int i = 0; i < 500 && got.find("200 OK") == std::string::npos; i++) {
      got = testhttp::Get(At(app), beat);
      if (got.find("200 OK") == std::string::npos) core::SleepFor(20 * core::Millisecond);
    }
    ASSERT_NE(got.find("200 OK"), std::string::npos) << app << ": " << got << "\n" << ReadLog();
  }
  struct Route {
    std::string app, method, base, path;
  } routes[] = {
      {"dictionary", "GET", "/api/v1/tvd-dictionary", "/secured/events/fields"},
      {"dictionary", "GET", "/api/v1/tvd-dictionary", "/secured/events/tables"},
      {"dictionary", "GET", "/api/v1/tvd-dictionary", "/secured/schema/columns"},
      {"dictionary", "GET", "/api/v1/tvd-dictionary", "/secured/translations"},
      {"backend", "GET", "/api/v1/tvd-backend", "/secured/auth/tarvonet?token=t&userId=1"},
      {"backend", "POST", "/api/v1/tvd-backend", "/secured/teams/1/users/1/reports"},
      {"backend", "GET", "/api/v1/tvd-backend", "/secured/users/1/reports/1/filters"},
      {"backend", "GET", "/api/v1/tvd-backend", "/secured/users/1/reports/1/template"},
      {"query", "GET", "/api/v2/tvd-query", "/secured/teams"},
      {"query", "POST", "/api/v2/tvd-query", "/secured/teams/1/field/t/n"},
      {"query", "POST", "/api/v2/tvd-query", "/secured/teams/1/users/1/reports/1"},
  };
  const std::string body = "Content-Type: application/json\r\nContent-Length: 0\r\n";
  for (const auto& r : routes) {
    const std::string at = from.HostEnd(At(r.app));
    auto plain = tctest::rawhttp::Send(at, r.method, r.base + r.path, from.Dial(), body);
    ASSERT_TRUE(plain.ok()) << plain.error().Message();
    EXPECT_EQ(plain->status, 401) << r.method << " " << r.base << r.path << ": " << plain->whole;
    for (const auto& [method, target] : Spellings(r.method, r.base, r.path)) {
      auto got = tctest::rawhttp::Send(at, method, target, from.Dial(), body);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->status, plain->status) << method << " " << target << ": " << got->whole;
    }
    // Without the base path the route is not there at all.
    auto bare = tctest::rawhttp::Send(at, r.method, r.path, from.Dial(), body);
    ASSERT_TRUE(bare.ok()) << bare.error().Message();
    EXPECT_EQ(bare->status, 404) << r.method << " " << r.path << ": " << bare->whole;
  }
  // The guard, not the router, refused: the program's own callers are served.
  auto own = tctest::rawhttp::Send(At("dictionary"), "GET", "/api/v1/tvd-dictionary//secured/events/tables");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->status, 200) << own->whole;
  (*c)->Kill(SIGTERM);
  EXPECT_TRUE((*c)->Wait(30 * core::Second).has_value());
}

TEST_F(Program, ServiceModeWritesTheShellMessagesToSyslog) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
  auto c = tctest::subprocess::Child::Start({Binary()});
  ::unsetenv("INVOCATION_ID");
  ASSERT_TRUE(c.ok());
  std::string out = ReadUntil(**c, "starting debug and profiler web-server");
  ASSERT_NE(out.find("starting debug and profiler web-server"), std::string::npos) << out;
  std::string front;
  for (int i = 0; i < 100 && front.find("200 OK") == std::string::npos; i++) {
    front = testhttp::Get("127.0.0.1:" + std::to_string(nginx_port_), "/nginx-health");
    if (front.find("200 OK") == std::string::npos) core::SleepFor(20 * core::Millisecond);
  }
  (*c)->Kill(SIGHUP);
  auto status = (*c)->Wait(30 * core::Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ((*c)->Stderr().find("[info]"), std::string::npos) << (*c)->Stderr();
}

TEST_F(Program, FailedDatabaseConnection) {
  ::setenv("TARVODATA_DB_URL", "postgres://u:p@127.0.0.1:1/none?sslmode=disable&connect_timeout=2", 1);
  auto c = tctest::subprocess::Child::Start({Binary()});
  ASSERT_TRUE(c.ok());
  auto status = (*c)->Wait(30 * core::Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string out = ReadUntil(**c, "database connection failed: ");
  EXPECT_NE(out.find("\"level\":\"fatal\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"msg\":\"database connection failed: "), std::string::npos) << out;
  EXPECT_NE(ReadLog().find("level=fatal msg=\"database connection failed: "), std::string::npos);
}

TEST_F(Program, ConfigurationAndCommandLineFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string env;
    int status;
    std::string stderr_has;
  } cases[] = {
      {{"-env-file", "/nonexistent/x.env"},
       "",
       1,
       "Failed to set environment variables from provided file:  open /nonexistent/x.env"},
      {{},
       "maybe",
       1,
       "Failed to load configuration:  variable TARVODATA_TARVODATA_LOCAL_MODE (field LocalMode, read from "
       "TARVODATA_LOCAL_MODE)"},
      {{"-h"}, "", 0, "Path to file with env values"},
      {{"-bogus"}, "", 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& tc : cases) {
    if (tc.env.empty())
      ::unsetenv("TARVODATA_LOCAL_MODE");
    else
      ::setenv("TARVODATA_LOCAL_MODE", tc.env.c_str(), 1);
    std::vector<std::string> argv{Binary()};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    auto c = tctest::subprocess::Child::Start(argv);
    ASSERT_TRUE(c.ok());
    auto status = (*c)->Wait(10 * core::Second);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, tc.status) << tc.stderr_has;
    std::string err = (*c)->Stderr();
    EXPECT_NE(err.find(tc.stderr_has), std::string::npos) << err;
  }
}

TEST_F(Program, MissingNginxFolderFailsTheStart) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  std::string bin = dir_ + "/bin/tarvodata";
  fs::create_directories(dir_ + "/bin");
  fs::copy_file(Binary(), bin);
  fs::permissions(bin, fs::perms::owner_all);
  auto c = tctest::subprocess::Child::Start({bin});
  ASSERT_TRUE(c.ok());
  auto status = (*c)->Wait(30 * core::Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string out = ReadUntil(**c, "TarvoData server start failed");
  EXPECT_NE(out.find("\"msg\":\"TarvoData server start failed\""), std::string::npos) << out;
  std::string err = (*c)->Stderr();
  EXPECT_NE(err.find("[error] invoke " + dir_ + "/bin/nginx/nginx for TarvoData service with working dir " + dir_ +
                     "/bin/nginx failed with error fork/exec"),
            std::string::npos)
      << err;
}

TEST_F(Program, AFailingStorageMigrationPrintsItsLineAndStaysUnrecorded) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  // A view where the events table belongs: the table's indexes cannot be made on it.
  ASSERT_TRUE((*d)->Pool().Exec("CREATE VIEW events AS SELECT 1 AS x").ok());
  auto c = tctest::subprocess::Child::Start({Binary()});
  ASSERT_TRUE(c.ok());
  auto status = (*c)->Wait(60 * core::Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string err = (*c)->Stderr();
  size_t at = err.find(" Schema update error:  ");
  ASSERT_NE(at, std::string::npos) << err;
  // One line: the date and time, the text "Schema update error: ", a space and the error.
  size_t from = err.rfind('\n', at);
  from = from == std::string::npos ? 0 : from + 1;
  std::string line = err.substr(from, err.find('\n', at) - from);
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Schema update error:  \S.*"events".*)")))
      << line;
  auto q = (*d)->Pool().Query("SELECT count(*) FROM schema_migrations");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  ASSERT_TRUE(q->Next());
  int64_t n = -1;
  EXPECT_FALSE(q->Scan(n));
  EXPECT_EQ(n, 0);
}

TEST_F(Program, AnExporterURLThatDoesNotParseStopsTheStart) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  ::setenv("TARVODATA_EXPORTER_URL", "://nowhere", 1);
  auto c = tctest::subprocess::Child::Start({Binary()});
  ::unsetenv("TARVODATA_EXPORTER_URL");
  ASSERT_TRUE(c.ok());
  auto status = (*c)->Wait(60 * core::Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(ReadLog().find("level=fatal msg=\"failed to create exporter client: "), std::string::npos) << ReadLog();
}

// An outside service's address that does not parse stops the start at the app that needs it,
// with that app's fatal line; the cloud's address is the supplier's first.
TEST_F(Program, AnOutsideServiceAddressThatDoesNotParseStopsTheStart) {
  TC_REQUIRE_PG();
  struct Case {
    const char* setting;
    const char* line;
  } cases[] = {
      {"TARVODATA_CLOUD_URL", "TarvoNet client creation failed: "},
      {"TARVODATA_VMSMANAGER_URL", "failed to create vms manager rest client: "},
      {"TARVODATA_TVR_SERVER_ADDRESS", "failed to create tvr server rest client: "},
      {"TARVODATA_TVR_SERVER_PUBLIC_ADDRESS", "failed to parse tvr server public url: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setting);
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok());
    ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
    ::setenv(tc.setting, "://nowhere", 1);
    auto c = tctest::subprocess::Child::Start({Binary()});
    ::unsetenv(tc.setting);
    ASSERT_TRUE(c.ok());
    auto status = (*c)->Wait(60 * core::Second);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(ReadLog().find(std::string("level=fatal msg=\"") + tc.line), std::string::npos) << ReadLog();
  }
}

// The dictionary of the running program, on either events store, asked as its callers ask.
class DictionaryProgram : public Program, public ::testing::WithParamInterface<std::string> {};

struct Answer {
  int code = 0;
  std::string body;
  http::Header header;
};

// host: the dictionary's host:port.
Answer Ask(http::Client& client, const std::string& host, const std::string& method, const std::string& target,
           const std::string& token = "") {
  auto req = http::Request::New(method, "http://" + host + "/api/v1/tvd-dictionary" + target);
  if (!req.ok()) return {};
  if (!token.empty()) req->header.Set("Authorization", token);
  auto resp = client.Do(*req);
  if (!resp.ok()) return {0, resp.error().Message(), {}};
  return {(*resp)->status_code, io::ReadAll(*(*resp)->body).value_or(""), (*resp)->header};
}

json::Value Parse(const std::string& body) {
  json::Value v;
  EXPECT_FALSE(json::Unmarshal(body, v)) << body;
  return v;
}

TEST_P(DictionaryProgram, ServesItsCataloguesAndDrainsOnSigterm) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  std::unique_ptr<tctest::clickhouse::Database> events;
  if (GetParam() == "clickhouse") {
    TC_REQUIRE_CLICKHOUSE();
    auto e = tctest::clickhouse::Database::New();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    events = std::move(*e);
    ::setenv("TARVODATA_EVENTS_STORAGE_TYPE", "clickhouse", 1);
    ::setenv("TARVODATA_CLICKHOUSE_URL", events->URL().c_str(), 1);
  }
  auto backoffice = std::make_unique<tctest::fakehttp::Server>();
  backoffice->AnswerWith([](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
    if (s.raw_query == "token=good")
      return {
          .body =
              R"({"userId":"u-1","userCloudId":11,"teamId":"9b2f5c1e-3d4a-4e6b-8c7d-1a2b3c4d5e6f","teamName":"T","domainId":3})"};
    if (s.raw_query == "token=refused") return {.status = 401};
    return {.status = 500, .body = R"({"message":"boom"})"};
  });
  ::setenv("TARVODATA_BACKEND_URL", (backoffice->URL() + "/api/v1/tvd-backend").c_str(), 1);
  auto c = tctest::subprocess::Child::Start({Binary()});
  ::unsetenv("TARVODATA_BACKEND_URL");
  ::unsetenv("TARVODATA_CLICKHOUSE_URL");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  http::Client client;
  Answer beat;
  // The storage migrations take a while on ClickHouse 18.16 (each column checked, then altered).
  for (int i = 0; i < 1500 && beat.code != 200; i++) {
    beat = Ask(client, At("dictionary"), "GET", "/heartbeat");
    if (beat.code != 200) core::SleepFor(40 * core::Millisecond);
  }
  ASSERT_EQ(beat.code, 200) << beat.body << "\n" << ReadLog() << (*c)->Stderr();
  EXPECT_EQ(beat.body, "");
  EXPECT_EQ(beat.header.Get("Connection"), "close");

  auto version = Ask(client, At("dictionary"), "GET", "");
  EXPECT_EQ(version.code, 200);
  for (const char* key : {"branch", "build", "planKey", "revision"})
    EXPECT_NE(Parse(version.body).Find(key), nullptr) << key << " in " << version.body;

  // The token routes: the back office decides, the catalogue answers in the asked language.
  struct TokenCase {
    std::string target, token;
    int code;
    std::string body_has;
  } token_cases[] = {
      {"/timeperiods", "", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"/timeperiods", "refused", 401, R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"/timeperiods", "failing", 500, ""},
      {"/timeperiods?lang=zh", "good", 200, R"({"translation":"自定义","type":"userdefined"})"},
      {"/timeperiods?lang=de", "good", 200, R"({"translation":"All the time","type":"forever"})"},
      {"/timeperiods?lang=ru&lang=en", "good", 200, R"({"translation":"User defined","type":"userdefined"})"},
      {"/events/tables?lang=RU", "good", 200, "События детекторов"},
  };
  for (const auto& tc : token_cases) {
    SCOPED_TRACE(tc.target + " " + tc.token);
    auto a = Ask(client, At("dictionary"), "GET", tc.target, tc.token);
    EXPECT_EQ(a.code, tc.code) << a.body;
    EXPECT_NE(json::Compact(a.body).value_or(a.body).find(tc.body_has), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(tc.token.empty() ? "\x01" : tc.token), std::string::npos) << a.body;
  }
  auto zh = Parse(Ask(client, At("dictionary"), "GET", "/timeperiods?lang=zh", "good").body);
  ASSERT_EQ(zh.size(), 25u);
  EXPECT_EQ(json::Marshal(zh.AsArray()[24]), R"({"translation":"永远","type":"forever"})");

  // A recovery through the supplier's port with the back office's claims: made, listed,
  // completed, gone from the list.
  auto supplier = [&](const std::string& method, const std::string& target, const std::string& body = "") {
    auto req = http::Request::New(method, "http://" + At("supplier") + "/api/v1/data" + target, body);
    if (!req.ok()) return Answer{};
    req->header.Set("Authorization", "good");
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    auto resp = client.Do(*req);
    if (!resp.ok()) return Answer{0, resp.error().Message(), {}};
    return Answer{(*resp)->status_code, io::ReadAll(*(*resp)->body).value_or(""), (*resp)->header};
  };
  for (int i = 0; i < 250 && supplier("GET", "/heartbeat").code != 200; i++) core::SleepFor(40 * core::Millisecond);
  auto made =
      supplier("POST", "/recovery", R"({"from":"20210101T000000","to":"20210102T000000","count":3,"serverID":"e2e"})");
  ASSERT_EQ(made.code, 200) << made.body << ReadLog();
  std::string recovery_id = Parse(made.body)["id"].AsString();
  auto open_list = supplier("GET", "/recovery/uncompleted?server_id=e2e");
  EXPECT_EQ(open_list.code, 200);
  EXPECT_NE(open_list.body.find(recovery_id), std::string::npos) << open_list.body;
  EXPECT_EQ(supplier("PUT", "/recovery/" + recovery_id + "/events/3").code, 204);
  EXPECT_EQ(json::Compact(supplier("GET", "/recovery/uncompleted?server_id=e2e").body).value_or(""), "[]");

  // The routes of the program's own services.
  auto names = Parse(Ask(client, At("dictionary"), "GET", "/secured/events/tables").body);
  std::vector<std::string> got;
  for (const auto& n : names.AsArray()) got.push_back(n.AsString());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"alerts", "audit_events", "counter_events", "events", "pos_events"}));
  auto fields = Ask(client, At("dictionary"), "GET", "/secured/events/fields");
  ASSERT_EQ(fields.code, 200);
  auto field_list = Parse(fields.body);
  for (const auto& f : field_list.AsArray()) {
    const json::Value* t = f.Find("translation");
    ASSERT_NE(t, nullptr) << fields.body.substr(0, 2000);
    EXPECT_EQ(json::Marshal(*t), "\"\"");
  }
  EXPECT_NE(fields.body.find(R"("childs":null)"), std::string::npos);
  auto translations = Ask(client, At("dictionary"), "GET", "/secured/translations");
  EXPECT_EQ(translations.code, 200);
  EXPECT_TRUE(Parse(translations.body).IsObject());
  // The storage migrations filled the column catalogue from the store's own tables.
  auto columns = Ask(client, At("dictionary"), "GET", "/secured/schema/columns");
  ASSERT_EQ(columns.code, 200);
  EXPECT_TRUE(Parse(columns.body).IsArray());
  EXPECT_NE(columns.body.find(R"({"name":"time_utc","tableName":"events","type":")"), std::string::npos)
      << columns.body.substr(0, 2000);

  auto post = Ask(client, At("dictionary"), "POST", "/events/tables", "good");
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.header.Get("Allow"), "GET");
  EXPECT_EQ(Ask(client, At("dictionary"), "GET", "/no/such/route").code, 404);
  auto spec = Ask(client, At("dictionary"), "GET", "/openapi-spec");
  EXPECT_EQ(spec.code, 200);
  EXPECT_EQ(spec.body.find('\n'), spec.body.size() - 1);
  auto metrics = Ask(client, At("dictionary"), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("dictionary_http_requests_total{status=\"200\"}"), std::string::npos) << metrics.body;

  // The catalogues gone: each route answers 500 and tells nothing of the cause.
  for (const char* t : {"events_tables_locales", "time_periods_locales", "events_fields_locales", "translations",
                        "columns", "events_fields", "events_tables"})
    ASSERT_TRUE((*d)->Pool().Exec(core::Sprintf("ALTER TABLE %s RENAME TO gone_%s", t, t)).ok()) << t;
  for (const char* route : {"/events/fields", "/events/tables", "/timeperiods", "/secured/events/fields",
                            "/secured/events/tables", "/secured/translations", "/secured/schema/columns"}) {
    SCOPED_TRACE(route);
    auto a = Ask(client, At("dictionary"), "GET", route, "good");
    EXPECT_EQ(a.code, 500);
    EXPECT_EQ(json::Compact(a.body).value_or(a.body), R"({"message":"internal server error"})");
  }
  // The back office gone: a token it was never asked about is a 500.
  backoffice.reset();
  EXPECT_EQ(Ask(client, At("dictionary"), "GET", "/timeperiods", "never-seen").code, 500);

  (*c)->Kill(SIGTERM);
  auto status = (*c)->Wait(30 * core::Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  std::string err = (*c)->Stderr();
  // The server's own lines go to the standard error, date and time first.
  size_t serving = err.find(" Serving tarvo data dictionary at http://");
  size_t stopped = err.find(" Stopped serving tarvo data dictionary at http://");
  EXPECT_NE(serving, std::string::npos) << err;
  EXPECT_NE(err.find(":" + std::to_string(ports_["dictionary"]) + "\n", serving), std::string::npos) << err;
  EXPECT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(serving, stopped) << err;
  EXPECT_EQ(ReadLog().find("Serving tarvo data dictionary"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Stores, DictionaryProgram, ::testing::Values("postgres", "clickhouse"),
                         [](const auto& info) { return info.param; });

// Every app's listener held by idle connections that sent half a head: each app answers its
// heartbeat in time all along and serves after. Then the program can start no thread:
// it answers 503, stays up and recovers. And a body without end to an operation that needs no
// token is refused at the cap with the program's memory within bounds.
TEST_F(Program, IdleConnectionsNoThreadsAndEndlessBodiesLeaveItServing) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  tctest::edge::RaiseDescriptorLimit();
  auto runner = tctest::edge::Unprivileged();
  std::string bin = Binary();
  ASSERT_FALSE(tctest::edge::GiveTo(runner, dir_));
  std::vector<std::string> argv = runner.prefix;
  argv.push_back(bin);
  auto c = tctest::subprocess::Child::Start(argv);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const std::map<std::string, std::string> heartbeats = {{"dictionary", "/api/v1/tvd-dictionary/heartbeat"},
                                                         {"writer", "/api/v1/tvd-writer/heartbeat"},
                                                         {"supplier", "/api/v1/data/heartbeat"},
                                                         {"query", "/api/v2/tvd-query/heartbeat"},
                                                         {"backend", "/api/v1/tvd-backend/heartbeat"},
                                                         {"scheduler", "/api/v1/tvd-scheduler/heartbeat"}};
  std::vector<tctest::edge::Probe> probes;
  std::vector<tctest::edge::Target> targets;
  for (const auto& [app, target] : heartbeats) {
    probes.push_back({At(app), target, 200});
    targets.push_back({At(app)});
    int status = 0;
    for (int i = 0; i < 300 && status != 200; i++) {
      status = tctest::edge::Ask(At(app), target).status;
      if (status != 200) core::SleepFor(50 * core::Millisecond);
    }
    ASSERT_EQ(status, 200) << app << ": " << (*c)->Stderr();
  }
  pid_t pid = (*c)->pid();
  auto alive = [&] { return ::kill(pid, 0) == 0 && !(*c)->Wait(core::Duration(1)); };
  {
    auto idle = tctest::edge::Held::Open(targets, 2000, {tctest::edge::HalfHead()});
    ASSERT_EQ(idle->Now().failed, 0) << idle->Now().String();
    auto failures = tctest::edge::ProbeFor(probes, tctest::edge::HoldTime(), alive);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  }
  auto after = tctest::edge::ProbeFor(probes, core::Duration(), alive);
  EXPECT_TRUE(after.empty()) << after.front();

  if (auto e = tctest::edge::Squeeze(pid, runner.uid, runner.gid)) FAIL() << e.Message();
  std::map<std::string, int> refused;
  for (int i = 0; i < 3; i++)
    for (const auto& p : probes)
      if (tctest::edge::Ask(p.address, p.target).status == 503) refused[p.address]++;
  if (auto e = tctest::edge::Release(pid, runner.uid, runner.gid)) FAIL() << e.Message();
  EXPECT_EQ(refused.size(), probes.size());
  auto recovered = tctest::edge::ProbeFor(probes, core::Duration(), alive);
  EXPECT_TRUE(recovered.empty()) << recovered.front();

  auto f = tctest::edge::Flood(
      {At("query"), pid},
      tctest::edge::EndlessChunks("POST /api/v2/tvd-query/secured/teams/1/field/camera/name HTTP/1.1\r\nHost: edge\r\n"
                                  "Content-Type: application/json"));
  EXPECT_TRUE(f.status() == 413 || (f.status() == 0 && f.ended > 0)) << f.String();
  EXPECT_LT(f.Growth(), int64_t{100} << 20);
  EXPECT_LT(f.sent, int64_t{512} << 20);
  EXPECT_TRUE(alive());
  (*c)->Kill(SIGTERM);
  (*c)->Wait(20 * core::Second);
}

// Each analytics app by name, and the base path of its API.
const std::map<std::string, std::string>& AppBases() {
  static const std::map<std::string, std::string> bases = {{"dictionary", "/api/v1/tvd-dictionary"},
                                                           {"writer", "/api/v1/tvd-writer"},
                                                           {"supplier", "/api/v1/data"},
                                                           {"query", "/api/v2/tvd-query"},
                                                           {"backend", "/api/v1/tvd-backend"},
                                                           {"scheduler", "/api/v1/tvd-scheduler"}};
  return bases;
}

// A request whose body is cut short: its head and what of its body `sent` holds, never the
// rest, over a connection of dial (net::Dial when empty); the reply read until the server
// closes. A reply that waits on the rest never comes: the server's floor on a body's rate
// answers such a body 408 after its window, well within the reads' limit.
tctest::rawhttp::Reply CutShort(const std::string& address, const std::string& head, const std::string& sent,
                                const tctest::netns::Dialer& dial = {}) {
  tctest::rawhttp::Reply r;
  auto c = dial ? dial(address, 10 * core::Second) : net::Dial(address, 10 * core::Second);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return r;
  EXPECT_FALSE((*c)->SetReadTimeout(30 * core::Second));
  EXPECT_FALSE((*c)->SetWriteTimeout(30 * core::Second));
  // A server that answered before the body's end may close before all of it went: its reply
  // is read all the same.
  (void)(*c)->Write(head + sent);
  char buf[4096];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    r.whole.append(buf, *n);
  }
  if (r.whole.starts_with("HTTP/1.") && r.whole.size() >= 12) r.status = std::atoi(r.whole.c_str() + 9);
  return r;
}

// n bytes of data in chunks of 64 KiB, without the last chunk.
std::string Chunks(int64_t n) {
  const std::string chunk = "10000\r\n" + std::string(64 << 10, 'x') + "\r\n";
  std::string out;
  for (int64_t i = 0; i < n / (64 << 10); i++) out += chunk;
  return out;
}

// An operation of an app, and what it answers a body past its cap: 413, or a refusal it makes of
// the head first (401 without a token, 415 for a body of no type).
struct CapRow {
  std::string app, method, target;
  int status = 0;
};

// Every app's operations cap their bodies at 16 MiB (read bodies; gen.json states no other). A
// body declared past that is answered from its head, none of it sent; a chunked one once it
// has run past it, its end never sent. A server that did not hear the cap would wait for the
// whole body (writing it to disk) and answer neither.
void ExpectCapsHeard(const std::vector<CapRow>& rows, const std::function<std::string(const std::string&)>& at) {
  constexpr int64_t kCap = int64_t{16} << 20;
  const std::string past = Chunks(kCap + (int64_t{1} << 20));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.app + ": " + r.method + " " + r.target);
    const std::string head = r.method + " " + r.target + " HTTP/1.1\r\nHost: caps\r\nConnection: close\r\n" +
                             (r.method == "GET" ? "" : "Content-Type: application/json\r\n");
    auto declared = CutShort(at(r.app), head + "Content-Length: " + std::to_string(kCap + 1) + "\r\n\r\n", "");
    EXPECT_EQ(declared.status, r.status) << declared.whole.substr(0, 300);
    auto chunked = CutShort(at(r.app), head + "Transfer-Encoding: chunked\r\n\r\n", past);
    EXPECT_EQ(chunked.status, r.status) << chunked.whole.substr(0, 300);
  }
}

// Starts the program and waits for each app's heartbeat.
std::unique_ptr<tctest::subprocess::Child> StartApps(const std::string& bin, const std::vector<std::string>& apps,
                                                     const std::function<std::string(const std::string&)>& at) {
  auto c = tctest::subprocess::Child::Start({bin});
  EXPECT_TRUE(c.ok()) << c.error().Message();
  if (!c.ok()) return nullptr;
  for (const auto& app : apps) {
    const std::string beat = AppBases().at(app) + "/heartbeat";
    std::string got;
    for (int i = 0; i < 500 && got.find("200 OK") == std::string::npos; i++) {
      got = testhttp::Get(at(app), beat);
      if (got.find("200 OK") == std::string::npos) core::SleepFor(20 * core::Millisecond);
    }
    EXPECT_NE(got.find("200 OK"), std::string::npos) << app << ": " << got;
  }
  return std::move(*c);
}

// The dictionary, the back office and the query app: the guard of their secured routes in
// front of the common steps (recovery, request id, metrics) and the router.
TEST_F(Program, GuardedAppsTellTheServerTheirOperationsCaps) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  auto at = [this](const std::string& app) { return At(app); };
  auto c = StartApps(Binary(), {"dictionary", "backend", "query"}, at);
  ASSERT_TRUE(c);
  ExpectCapsHeard({{"backend", "POST", "/api/v1/tvd-backend/secured/teams/1/users/1/reports", 413},
                   {"query", "POST", "/api/v2/tvd-query/secured/teams/1/field/camera/name", 413},
                   {"query", "POST", "/api/v2/tvd-query/query", 401},
                   {"backend", "POST", "/api/v1/tvd-backend/reports", 401},
                   {"dictionary", "GET", "/api/v1/tvd-dictionary/secured/events/tables", 415}},
                  at);
  c->Kill(SIGTERM);
  EXPECT_TRUE(c->Wait(30 * core::Second).has_value());
}

// From elsewhere the guard refuses a secured route from the head: its body, within the cap or
// past it, declared or chunked, is neither read nor waited for.
TEST_F(Program, TheGuardRefusesASecuredRoutesBodyFromElsewhereUnread) {
  TC_REQUIRE_PG();
  TC_OUTSIDE_PEER(from);
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  auto c = StartApps(Binary(), {"backend", "query"}, [this](const std::string& app) { return At(app); });
  ASSERT_TRUE(c);
  for (const auto& [app, target] : std::vector<std::pair<std::string, std::string>>{
           {"backend", "/api/v1/tvd-backend/secured/teams/1/users/1/reports"},
           {"query", "/api/v2/tvd-query/secured/teams/1/field/camera/name"}}) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: caps\r\nContent-Type: application/json\r\n";
    for (const auto& [what, rest] : std::vector<std::pair<std::string, std::string>>{
             {"declared within the cap", "Content-Length: 2097152\r\n\r\n"},
             {"declared past the cap", "Content-Length: 33554432\r\n\r\n"},
             {"chunked", "Transfer-Encoding: chunked\r\n\r\n" + Chunks(128 << 10)}}) {
      SCOPED_TRACE(target + ", " + what);
      auto got = CutShort(from.HostEnd(At(app)), head + rest, "", from.Dial());
      EXPECT_EQ(got.status, 401) << got.whole.substr(0, 300);
    }
  }
  c->Kill(SIGTERM);
  EXPECT_TRUE(c->Wait(30 * core::Second).has_value());
}

// The writer, the supplier and the scheduler: the common steps in front of the router alone.
TEST_F(Program, UnguardedAppsTellTheServerTheirOperationsCaps) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  auto at = [this](const std::string& app) { return At(app); };
  auto c = StartApps(Binary(), {"writer", "supplier", "scheduler"}, at);
  ASSERT_TRUE(c);
  ExpectCapsHeard({{"supplier", "POST", "/api/v1/data/any/push", 401},
                   {"supplier", "POST", "/api/v1/data/recovery", 401},
                   {"writer", "GET", "/api/v1/tvd-writer/heartbeat", 415},
                   {"scheduler", "GET", "/api/v1/tvd-scheduler/heartbeat", 415}},
                  at);
  c->Kill(SIGTERM);
  EXPECT_TRUE(c->Wait(30 * core::Second).has_value());
}

// Thousands of idle connections on every listener (each app's and the profiling one), from
// loopback (held to no share at accept), silent, with half a head, or kept alive after an
// answer: none holds a thread. The count stays flat, and every heartbeat and a query (a body)
// from another loopback address are answered within a second.
TEST_F(Program, ThousandsOfIdleConnectionsOnEveryListenerHoldNoThread) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  tctest::edge::RaiseDescriptorLimit();
  auto c = tctest::subprocess::Child::Start({Binary()});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::jthread drain = tctest::edge::Drain(**c);
  const std::map<std::string, std::string>& bases = AppBases();
  const std::string other = "127.0.0.2";
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: edge\r\n\r\n"; };
  std::vector<tctest::edge::Probe> probes;
  std::vector<tctest::edge::IdleAt> at;
  // A start on an empty database may take a while on a loaded machine.
  const core::Time ready_by = core::Now().Add(90 * core::Second);
  for (const auto& [app, base] : bases) {
    probes.push_back({At(app), base + "/heartbeat", 200, "", false, other});
    // The apps close every connection once they have answered (no keep-alive is set), so none
    // idles after an answer there; the profiling server keeps them.
    at.push_back({At(app), {tctest::edge::Opening(), tctest::edge::HalfHead()}});
    int status = 0;
    while (status != 200 && core::Now().Before(ready_by)) {
      status = tctest::edge::Ask(At(app), base + "/heartbeat").status;
      if (status != 200) core::SleepFor(50 * core::Millisecond);
    }
    ASSERT_EQ(status, 200) << app << ": " << (*c)->Stderr() << "\n" << ReadLog();
  }
  // A query without a token: refused after its body was read.
  probes.push_back({At("query"), bases.at("query") + "/query", 401, R"({"select":[]})", false, other});
  const std::string index = std::string(internal::pkg::profiler::kPrefix);
  ASSERT_EQ(tctest::edge::Ask(profiler_, index).status, 200);
  probes.push_back({profiler_, index, 200, "", false, other});
  at.push_back({profiler_, tctest::edge::IdleHTTP1(get(index))});
  const pid_t pid = (*c)->pid();
  auto alive = [&] { return ::kill(pid, 0) == 0 && !(*c)->Wait(core::Duration(1)); };
  constexpr int kPerListener = 2000;
  auto o = tctest::edge::IdleHold(at, kPerListener, pid, probes, alive);
  tctest::edge::ExpectIdleHeld(o, static_cast<int>(at.size()) * kPerListener);
  EXPECT_TRUE(alive());
  (*c)->Kill(SIGTERM);
  (*c)->Wait(20 * core::Second);
}

// The classes of hostile peer the apps take in a body, and slow ones: readers that take none of
// the replies they asked for, bodies that stop after their first byte.
enum class Hostile { kChunkSizeLine, kTrailer, kNestedQuery, kHeldBodies, kPipelinedSlowReaders, kTrickledBodies };

struct HostileRow {
  std::vector<std::string> apps;
  Hostile peer;
};

std::string RowName(const ::testing::TestParamInfo<HostileRow>& info);
void PrintTo(const HostileRow& row, std::ostream* os) { *os << RowName({row, 0}); }

std::string RowName(const ::testing::TestParamInfo<HostileRow>& info) {
  static const std::map<Hostile, std::string> names = {{Hostile::kChunkSizeLine, "EndlessChunkSizeLines"},
                                                       {Hostile::kTrailer, "EndlessTrailers"},
                                                       {Hostile::kNestedQuery, "NestedQueries"},
                                                       {Hostile::kHeldBodies, "HeldBodies"},
                                                       {Hostile::kPipelinedSlowReaders, "PipelinedSlowReaders"},
                                                       {Hostile::kTrickledBodies, "TrickledBodies"}};
  return names.at(info.param.peer) + "At_" + core::strings::Join(info.param.apps, "_");
}

class HostilePeers : public Program, public ::testing::WithParamInterface<HostileRow> {};

// Past the memory budget, one class of hostile peer from outside: while the peer goes on every
// app's heartbeat and another client's query answer within a second and the program holds
// fewer than 512 threads, it has grown by less than the budget, and it serves normally once
// the peer has gone.
TEST_P(HostilePeers, LeaveEveryHeartbeatAnsweringAndMemoryFlat) {
  TC_REQUIRE_PG();
  TC_OUTSIDE_PEER(from);
  const HostileRow& row = GetParam();
  auto d = tctest::pg::Database::Empty();
  ASSERT_TRUE(d.ok());
  ::setenv("TARVODATA_DB_URL", (*d)->URL().c_str(), 1);
  // The back office that vouches for the token "good".
  tctest::fakehttp::Server backoffice;
  backoffice.AnswerWith([](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
    if (s.raw_query == "token=good")
      return {
          .body =
              R"({"userId":"u-1","userCloudId":11,"teamId":"9b2f5c1e-3d4a-4e6b-8c7d-1a2b3c4d5e6f","teamName":"T","domainId":3})"};
    return {.status = 401};
  });
  ::setenv("TARVODATA_BACKEND_URL", (backoffice.URL() + "/api/v1/tvd-backend").c_str(), 1);
  // At the shipped budgets: the peer's address has its share of them, and no more.
  tctest::edge::RaiseDescriptorLimit();
  auto c = tctest::subprocess::Child::Start({Binary()});
  ::unsetenv("TARVODATA_BACKEND_URL");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::jthread drain = tctest::edge::Drain(**c);
  const std::map<std::string, std::string>& bases = AppBases();
  std::vector<tctest::edge::Probe> heartbeats;
  // A start on an empty database may take a while on a loaded machine.
  const core::Time ready_by = core::Now().Add(90 * core::Second);
  for (const auto& [app, base] : bases) {
    // From the outside link's host end, a client like any other: loopback is the system's own
    // caller, served outside the handler pool that a peer may fill.
    heartbeats.push_back({from.HostEnd(At(app)), base + "/heartbeat", 200});
    int status = 0;
    while (status != 200 && core::Now().Before(ready_by)) {
      status = tctest::edge::Ask(At(app), base + "/heartbeat").status;
      if (status != 200) core::SleepFor(50 * core::Millisecond);
    }
    ASSERT_EQ(status, 200) << app << ": " << (*c)->Stderr() << "\n" << ReadLog();
  }
  const pid_t pid = (*c)->pid();
  auto alive = [&] { return ::kill(pid, 0) == 0 && !(*c)->Wait(core::Duration(1)); };
  const std::string& app = row.apps.front();
  const tctest::edge::Target target{At(app), pid, &from};
  const std::string base = bases.at(app);
  // The query app reads the body of a query the back office vouches for. The other apps take no
  // body from outside: they answer 405 and close before reading one, so bodies without end
  // are no peer of theirs.
  const std::string post =
      "POST " + base + "/query HTTP/1.1\r\nHost: edge\r\nAuthorization: good\r\nContent-Type: application/json";
  tctest::edge::Row r{.name = RowName({row, 0})};
  // Past the listener's cap of 4,096 connections, from one address: its share refuses the rest
  // while the heartbeats and a query (a POST with a body) from another address are answered
  // within a second all along, on the program's threads.
  constexpr int kPastTheCap = 4500;
  auto probed = [&](core::Duration start) {
    r.probe_from = start;
    r.probes = {{from.HostEnd(At("query")), bases.at("query") + "/query", 0, R"({"select":[]})", true}};
    r.max_threads = 512;
  };
  switch (row.peer) {
    case Hostile::kChunkSizeLine:
      r.flood = [&] { return tctest::edge::Flood(target, tctest::edge::EndlessChunkSizeLine(post), 4, 64 << 20); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kTrailer:
      r.flood = [&] { return tctest::edge::Flood(target, tctest::edge::EndlessTrailer(post), 4, 64 << 20); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kHeldBodies:
      // Queries half sent, far past the process's budget for bodies.
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, 1000, {tctest::edge::HeldBody(post, 1000000, 512 << 10)});
      };
      probed(3 * core::Second);
      break;
    case Hostile::kPipelinedSlowReaders:
      // Replies the kernel queues whole for a peer that takes none: the reply's floor on its
      // rate ends them.
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open(
            {target}, kPastTheCap,
            {tctest::edge::SlowReader("GET " + base + "/heartbeat HTTP/1.1\r\nHost: edge\r\n\r\n", 3000)});
      };
      probed(8 * core::Second);
      break;
    case Hostile::kTrickledBodies:
      // Queries trickled a byte every few seconds, never idle for long: the body's floor on its
      // rate ends them.
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, kPastTheCap, {tctest::edge::TrickledBody(post, 64 << 10)});
      };
      probed(8 * core::Second);
      break;
    case Hostile::kNestedQuery: {
      // Within the JSON reader's depth limit of 10,000, so that the building of the query meets
      // every level too.
      const std::string query = tctest::edge::NestedQuery(9990);
      r.flood = [&, query] {
        return tctest::edge::Flood(
            target,
            {.opening = "POST " + base + "/query HTTP/1.1\r\nHost: edge\r\nAuthorization: good\r\n" +
                        "Content-Type: application/json\r\nContent-Length: " + std::to_string(query.size()) +
                        "\r\n\r\n" + query},
            4);
      };
      probed(100 * core::Millisecond);
      break;
    }
  }
  auto o = tctest::edge::Play(r, heartbeats, pid, alive);
  RecordProperty("outcome", o.String());
  EXPECT_EQ(o.Failed(static_cast<int>(row.apps.size()), r.hold != nullptr, tctest::edge::kGrowthBudget),
            std::vector<std::string>{})
      << r.name << ": " << o.String() << (o.alive ? "" : "\n" + ReadLog());
  switch (row.peer) {
    case Hostile::kChunkSizeLine:
    case Hostile::kTrailer:
      EXPECT_EQ(o.seen.ended, o.seen.opened) << r.name << ": " << o.String();
      break;
    case Hostile::kNestedQuery:
      EXPECT_EQ(o.seen.statuses, (std::map<int, int>{{400, o.seen.opened}})) << r.name << ": " << o.String();
      break;
    case Hostile::kHeldBodies:
      // Those that find the budget spent are refused before their body is read (how many depends
      // on how many were read meanwhile).
      EXPECT_GT(o.seen.statuses[503], 0) << r.name << ": " << o.String();
      break;
    case Hostile::kPipelinedSlowReaders:
      break;  // the probes during the peer and the threads are the row's own, checked above
    case Hostile::kTrickledBodies:
      // Ended by the body's floor on its rate, not kept until the peer goes.
      EXPECT_EQ(o.seen.ended, o.seen.opened) << r.name << ": " << o.String();
      // Small bodies are waited for on the event loops to their end or their floor: the peer's
      // connections hold no thread.
      EXPECT_LT(o.seen.peak_threads, o.seen.threads_before + 64) << r.name << ": " << o.String();
      break;
  }
  (*c)->Kill(SIGTERM);
  (*c)->Wait(20 * core::Second);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeers,
                         ::testing::Values(HostileRow{{"query"}, Hostile::kChunkSizeLine},
                                           HostileRow{{"query"}, Hostile::kTrailer},
                                           HostileRow{{"query"}, Hostile::kNestedQuery},
                                           HostileRow{{"query"}, Hostile::kHeldBodies},
                                           HostileRow{{"query"}, Hostile::kPipelinedSlowReaders},
                                           HostileRow{{"query"}, Hostile::kTrickledBodies},
                                           // Every app's listener has readers that take no reply.
                                           HostileRow{{"dictionary"}, Hostile::kPipelinedSlowReaders},
                                           HostileRow{{"writer"}, Hostile::kPipelinedSlowReaders},
                                           HostileRow{{"supplier"}, Hostile::kPipelinedSlowReaders},
                                           HostileRow{{"backend"}, Hostile::kPipelinedSlowReaders},
                                           HostileRow{{"scheduler"}, Hostile::kPipelinedSlowReaders}),
                         RowName);

}  // namespace
}  // namespace tarvodata::cmd::tarvodata
