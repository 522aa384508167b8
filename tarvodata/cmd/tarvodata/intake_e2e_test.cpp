// Event intake end to end, on each events store: customers made through "tarvodata.vsaas",
// callers signed in at a stand-in of the cloud, pushes to the supplier enriched from a
// stand-in synchronizer, written by the writer, and read back through the query API within
// each caller's team; a cloud audit message reaches a caller with the full-audit right.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "testing/clickhouse/clickhouse.h"
#include "testing/fakehttp/configsync.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"
#include "testing/stan/server.h"
#include "testing/subprocess/subprocess.h"

namespace tarvodata::cmd::tarvodata {
namespace {

namespace fs = std::filesystem;

using tctest::subprocess::FreePort;

// The apps' port settings, by app name.
const std::map<std::string, std::string> kPortSettings = {
    {"dictionary", "TARVODATA_DICTIONARY_PORT"}, {"writer", "TARVODATA_WRITER_PORT"},
    {"supplier", "TARVODATA_SUPPLIER_PORT"},     {"query", "TARVODATA_QUERY_PORT"},
    {"backend", "TARVODATA_BACKEND_PORT"},       {"scheduler", "TARVODATA_SCHEDULER_PORT"}};

struct Answer {
  int code = 0;
  std::string body;
};

// Cloud users of the test: the token each signs in with, its cloud id (also its team's),
// its domain and whether it may read every team's audit events.
struct CloudUser {
  std::string token;
  int64_t id, domain;
  bool full_audit;
};
const CloudUser kOwner{"owner-token", 9401, 41, false};
const CloudUser kStranger{"stranger-token", 9402, 42, false};
const CloudUser kAuditor{"auditor-token", 9403, 43, true};

class Intake : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = (fs::path(::testing::TempDir()) / ("tarvodata-intake-" + core::NewUUID())).string();
    fs::create_directories(dir_);
    ::setenv("ALLUSERSPROFILE", dir_.c_str(), 1);
    ::setenv("TARVODATA_LOG_DIR", "logs", 1);
    ::setenv("TARVODATA_LOG_LEVEL", "info", 1);
    std::vector<std::unique_ptr<net::Listener>> held;
    ::setenv("NGINX_PORT", std::to_string(FreePort(&held)).c_str(), 1);
    ::setenv("TARVODATA_PROFILER_ADDRESS", ("127.0.0.1:" + std::to_string(FreePort(&held))).c_str(), 1);
    // Every app on a port picked free, and the apps that call each other told of it.
    for (const auto& [app, setting] : kPortSettings) {
      ports_[app] = FreePort(&held);
      ::setenv(setting.c_str(), std::to_string(ports_[app]).c_str(), 1);
    }
    ::setenv("TARVODATA_DICTIONARY_URL", (URL("dictionary") + "/api/v1/tvd-dictionary").c_str(), 1);
    ::setenv("TARVODATA_QUERY_URL", (URL("query") + "/api/v2/tvd-query").c_str(), 1);
    ::unsetenv("INVOCATION_ID");
    const char* nats = std::getenv("TC_NATS_URL");
    if (!nats) GTEST_FAIL() << "TC_NATS_URL must name the NATS server of scripts/services";
    nats_ = nats;
    ::setenv("TARVODATA_NATS_URL", nats, 1);
    // A streaming cluster of the test's own: no other test's messages reach the program.
    tctest::stan::Options o;
    o.nats_url = nats;
    o.cluster_id = cluster_ = "intake-" + core::NewUUID();
    auto s = tctest::stan::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    stan_ = std::move(*s);
    ::setenv("TARVODATA_NATS_CLUSTER_ID", cluster_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"ALLUSERSPROFILE", "TARVODATA_LOG_DIR", "TARVODATA_LOG_LEVEL", "NGINX_PORT",
                          "TARVODATA_DB_URL", "TARVODATA_NATS_URL", "TARVODATA_NATS_CLUSTER_ID",
                          "TARVODATA_PROFILER_ADDRESS", "TARVODATA_EVENTS_STORAGE_TYPE", "TARVODATA_CLICKHOUSE_URL",
                          "TARVODATA_CLOUD_URL", "TARVODATA_BACKEND_URL", "TARVODATA_CONFIGSYNC_ADDRESS"})
      ::unsetenv(v);
    for (const auto& [app, setting] : kPortSettings) ::unsetenv(setting.c_str());
    ::unsetenv("TARVODATA_DICTIONARY_URL");
    ::unsetenv("TARVODATA_QUERY_URL");
    fs::remove_all(dir_);
    if (stan_) stan_->Shutdown();
  }
  // An app's base URL.
  std::string URL(const std::string& app) const { return "http://127.0.0.1:" + std::to_string(ports_.at(app)); }
  std::string ReadLog() const {
    std::ifstream f(dir_ + "/logs/data.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  void Publish(const std::string& subject, const std::string& payload) {
    auto pub = internal::pkg::nats::NewNatsStreamingClient(cluster_, "tarvodata-intake-" + core::NewUUID(), nats_,
                                                           subject, "", false);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    ASSERT_FALSE((*pub)->Publish(payload));
  }
  Answer Call(const std::string& method, const std::string& url, const std::string& token, const std::string& body) {
    auto req = http::Request::New(method, url, body);
    if (!req.ok()) return {0, req.error().Message()};
    if (!token.empty()) req->header.Set("Authorization", token);
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    auto resp = client_.Do(*req);
    if (!resp.ok()) return {0, resp.error().Message()};
    return {(*resp)->status_code, io::ReadAll(*(*resp)->body).value_or("")};
  }
  // The rows of one query by the caller, once there are at least n of them (or the time is up).
  std::vector<json::Value> Rows(const CloudUser& u, const std::string& query, size_t n) {
    std::vector<json::Value> rows;
    for (int i = 0; i < 300; i++) {
      Answer a = Call("POST", URL("query") + "/api/v2/tvd-query/query", u.token, query);
      EXPECT_EQ(a.code, 200) << a.body;
      json::Value v;
      if (a.code != 200 || json::Unmarshal(a.body, v)) return {};
      rows.clear();
      if (const json::Value* r = v.Find("result"); r && r->IsArray()) rows = r->AsArray();
      if (rows.size() >= n) break;
      core::SleepFor(50 * core::Millisecond);
    }
    return rows;
  }
  static std::string Text(const json::Value& row, std::string_view key) {
    const json::Value* v = row.Find(key);
    return v && v->IsString() ? v->AsString() : (v ? json::Marshal(*v) : "<none>");
  }

  // The program's stores, the stand-ins of the cloud and the synchronizer, and the settings
  // that name them.
  void Prepare() {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    db_ = std::move(*d);
    ::setenv("TARVODATA_DB_URL", db_->URL().c_str(), 1);
    if (GetParam() == "clickhouse") {
      TC_REQUIRE_CLICKHOUSE();
      auto e = tctest::clickhouse::Database::New();
      ASSERT_TRUE(e.ok()) << e.error().Message();
      events_ = std::move(*e);
      ::setenv("TARVODATA_EVENTS_STORAGE_TYPE", "clickhouse", 1);
      ::setenv("TARVODATA_CLICKHOUSE_URL", events_->URL().c_str(), 1);
    } else {
      ::setenv("TARVODATA_EVENTS_STORAGE_TYPE", "postgres", 1);
    }
    // The cloud introspects the three tokens; any other is inactive.
    cloud_ = std::make_unique<tctest::fakehttp::Server>();
    cloud_->AnswerWith([](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      if (s.path != "/api/v1/auth/introspect") return {.status = 404, .body = "{}"};
      for (const CloudUser* u : {&kOwner, &kStranger, &kAuditor})
        if (s.body.find("\"" + u->token + "\"") != std::string::npos)
          return {.body = core::Sprintf(R"({"result":"Ok","statusCode":200,"resultObject":{"active":true,)"
                                        R"("UserID":%d,"OrganizationID":%d,"DomainID":%d,"CanViewFullAudit":%t}})",
                                        u->id, u->id, u->domain, u->full_audit)};
      return {.body = R"({"result":"Ok","statusCode":200,"resultObject":{"active":false}})"};
    });
    sync_ = std::make_unique<tctest::fakehttp::ConfigSync>();
    sync_->SetCameras(kOwner.token,
                      R"({"cameras":[{"accessPoint":"hosts/cam-7","displayId":"7","displayName":"Gate"}]})");
    ::setenv("TARVODATA_CLOUD_URL", cloud_->URL().c_str(), 1);
    ::setenv("TARVODATA_BACKEND_URL", (URL("backend") + "/api/v1/tvd-backend").c_str(), 1);
    ::setenv("TARVODATA_CONFIGSYNC_ADDRESS", sync_->URL().c_str(), 1);
  }

  // The program in the test's own folder beside a copy of its nginx folder, which its nginx
  // rewrites at start: runs side by side never share it. Returns once its supplier and query
  // app answer.
  std::unique_ptr<tctest::subprocess::Child> Launch() {
    const fs::path built = tctest::subprocess::BuiltProgram("tarvodata/cmd/tarvodata/tarvodata");
    const std::string bin = dir_ + "/app/tarvodata";
    if (!fs::exists(bin)) {
      fs::create_directories(dir_ + "/app");
      std::error_code ec;
      fs::create_hard_link(built, bin, ec);
      if (ec) fs::copy_file(built, bin);
      fs::copy(built.parent_path() / "nginx", dir_ + "/app/nginx", fs::copy_options::recursive);
    }
    auto c = tctest::subprocess::Child::Start({bin});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    Answer beat;
    // The storage migrations take a while on ClickHouse 18.16.
    for (int i = 0; i < 1500 && beat.code != 200; i++) {
      beat = Call("GET", URL("query") + "/api/v2/tvd-query/heartbeat", "", "");
      if (beat.code == 200) beat = Call("GET", URL("supplier") + "/api/v1/data/heartbeat", "", "");
      if (beat.code != 200) core::SleepFor(40 * core::Millisecond);
    }
    EXPECT_EQ(beat.code, 200) << ReadLog() << (*c)->Stderr();
    if (beat.code != 200) return nullptr;
    return std::move(*c);
  }

  // The customers of the three cloud users, made through "tarvodata.vsaas"; the owner's team.
  std::string MakeCustomers() {
    for (const CloudUser* u : {&kOwner, &kStranger, &kAuditor})
      Publish(
          "tarvodata.vsaas",
          core::Sprintf(R"({"type":"tvdEventCreateCustomer","userID":%d,"userName":"U%d","orgID":%d,"orgName":"O%d"})",
                        u->id, u->id, u->id, u->id));
    for (int i = 0; i < 300; i++) {
      auto q = db_->Pool().Query(
          "SELECT count(*), max(CASE WHEN cloud_id = $1 THEN id::text END) FROM teams WHERE "
          "cloud_id IN ($1, $2, $3)",
          kOwner.id, kStranger.id, kAuditor.id);
      EXPECT_TRUE(q.ok()) << q.error().Message();
      if (!q.ok() || !q->Next()) return "";
      int64_t n = 0;
      std::optional<std::string> owner;
      EXPECT_FALSE(q->Scan(n, owner));
      if (n == 3 && owner) return *owner;
      core::SleepFor(50 * core::Millisecond);
    }
    return "";
  }

  std::string dir_, cluster_, nats_;
  std::map<std::string, int> ports_;
  std::unique_ptr<tctest::stan::Server> stan_;
  std::unique_ptr<tctest::pg::Database> db_;
  std::unique_ptr<tctest::clickhouse::Database> events_;
  std::unique_ptr<tctest::fakehttp::Server> cloud_;
  std::unique_ptr<tctest::fakehttp::ConfigSync> sync_;
  http::Client client_;
};

TEST_P(Intake, PushedAndAuditedEventsAreReadOnlyWithinTheirTeam) {
  Prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  auto c = Launch();
  ASSERT_TRUE(c);
  std::string team = MakeCustomers();
  ASSERT_FALSE(team.empty()) << ReadLog();

  // One event of the V2 layout and one "People" event of the older nested layout.
  Answer pushed = Call("POST", URL("supplier") + "/api/v1/data/any/push", kOwner.token,
                       R"([{"type":"detector","detector_type":"People","detector_name":"v2 door","camera_id":"cam-7",)"
                       R"("datetime":"2024-01-02T03:04:05"},)"
                       R"({"type":"detector","source":{"server":{"id":"srv","name":"Server"},"video":{"id":"cam-7"},)"
                       R"("detector":{"id":"d1","name":"old door"}},"time":{"datetime":"2024-01-02T03:04:06"},)"
                       R"("event":{"detector":{"type":{"id":"People","name":"gone"},"People":{"state":"in"}}}}])");
  ASSERT_EQ(pushed.code, 200) << pushed.body;

  const std::string kEvents =
      R"({"table":"events","fields":[{"field":"@detector_name"},{"field":"@detector_type"},{"field":"@team__id"},)"
      R"({"field":"@camera_display_id"}],"orderBy":[{"field":"@detector_name"}],"filter":{"period":{"type":"forever"}}})";
  auto rows = Rows(kOwner, kEvents, 2);
  ASSERT_EQ(rows.size(), 2u) << ReadLog();
  EXPECT_EQ(Text(rows[0], "detector_name"), "old door");
  EXPECT_EQ(Text(rows[1], "detector_name"), "v2 door");
  for (const auto& r : rows) {
    EXPECT_EQ(Text(r, "detector_type"), "People");
    EXPECT_EQ(Text(r, "team__id"), team);
    EXPECT_EQ(Text(r, "camera_display_id"), "7");
  }

  // The cloud's audit of the owner's action, read by a caller of another team who may read
  // every team's audit events.
  Publish("tarvodata.cloud.audit",
          core::Sprintf(R"({"user_id":%d,"user_name":"owner","event_type":"intake.e2e","timestamp":)"
                        R"("2024-05-01T10:20:30.5+03:00","domain_id":%d})",
                        kOwner.id, kOwner.domain));
  const std::string kAudit =
      R"({"table":"audit_events","fields":[{"field":"@event_type"},{"field":"@team__id"},{"field":"@user_name"}],)"
      R"("filter":{"period":{"type":"forever"}}})";
  auto audit = Rows(kAuditor, kAudit, 1);
  ASSERT_EQ(audit.size(), 1u) << ReadLog();
  EXPECT_EQ(Text(audit[0], "event_type"), "intake.e2e");
  EXPECT_EQ(Text(audit[0], "team__id"), team);
  EXPECT_EQ(Text(audit[0], "user_name"), "owner");

  // Everything is stored by now; another team reads none of it.
  EXPECT_TRUE(Rows(kStranger, kEvents, 0).empty());
  EXPECT_TRUE(Rows(kStranger, kAudit, 0).empty());

  c->Kill(SIGTERM);
  auto status = c->Wait(30 * core::Second);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << c->Stderr();
}

// The program killed outright while the writer holds a batch, then started again: every event
// whose push the supplier accepted is stored, counted by its own name.
TEST_P(Intake, EveryAcceptedEventSurvivesAKillMidBatch) {
  // Batches of 20 messages held up to 2 s: a kill always finds some in the writer's hands.
  ::setenv("TARVODATA_EVENTS_STORAGE_BATCH_SIZE", "20", 1);
  ::setenv("TARVODATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC", "2", 1);
  Prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  auto c = Launch();
  ASSERT_TRUE(c);
  ASSERT_FALSE(MakeCustomers().empty()) << ReadLog();

  std::mutex mu;
  std::vector<std::string> accepted;
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::thread loader([&] {
    http::Client client;
    while (!stop) {
      std::string body = "[", first;
      std::vector<std::string> names;
      for (int i = 0; i < 10; i++) {
        names.push_back("k-" + std::to_string(next++));
        body += std::string(i ? "," : "") + R"({"type":"detector","detector_type":"People","detector_name":")" +
                names.back() + R"(","camera_id":"cam-7","datetime":"2024-01-02T03:04:05"})";
      }
      body += "]";
      auto req = http::Request::New("POST", URL("supplier") + "/api/v1/data/any/push", body);
      if (!req.ok()) continue;
      req->header.Set("Authorization", kOwner.token);
      req->header.Set("Content-Type", "application/json");
      auto resp = client.Do(*req);
      if (resp.ok() && (*resp)->status_code == 200) {
        std::lock_guard l(mu);
        accepted.insert(accepted.end(), names.begin(), names.end());
      } else {
        core::SleepFor(20 * core::Millisecond);
      }
    }
  });
  auto acceptedCount = [&] {
    std::lock_guard l(mu);
    return accepted.size();
  };
  for (int i = 0; i < 1000 && acceptedCount() < 600; i++) core::SleepFor(10 * core::Millisecond);
  c->Kill(SIGKILL);
  ASSERT_TRUE(c->Wait(30 * core::Second).has_value());
  size_t beforeKill = acceptedCount();
  c = Launch();
  ASSERT_TRUE(c);
  for (int i = 0; i < 1000 && acceptedCount() < beforeKill + 300; i++) core::SleepFor(10 * core::Millisecond);
  stop = true;
  loader.join();
  ASSERT_GT(beforeKill, 0u);

  // Each accepted name, stored at least once, once the writer has caught up. A push cut off by
  // the kill may be stored without having been accepted, so the store can hold more names
  // than were accepted while some accepted ones are still on their way: count only those.
  std::set<std::string> want(accepted.begin(), accepted.end()), stored;
  auto missing = [&] {
    return std::count_if(want.begin(), want.end(), [&](const std::string& n) { return !stored.count(n); });
  };
  for (int i = 0; i < 600 && (i == 0 || missing() > 0); i++) {
    stored.clear();
    if (events_) {
      auto r = events_->Run("SELECT DISTINCT detector_name FROM " + events_->Name() +
                            ".events WHERE startsWith(detector_name, 'k-') FORMAT TabSeparated");
      ASSERT_TRUE(r.ok()) << r.error().Message();
      std::stringstream in(*r);
      for (std::string line; std::getline(in, line);)
        if (!line.empty()) stored.insert(line);
    } else {
      auto q = db_->Pool().Query("SELECT DISTINCT detector_name FROM events WHERE detector_name LIKE 'k-%'");
      ASSERT_TRUE(q.ok()) << q.error().Message();
      while (q->Next()) {
        std::string n;
        ASSERT_FALSE(q->Scan(n));
        stored.insert(n);
      }
    }
    if (missing() > 0) core::SleepFor(100 * core::Millisecond);
  }
  std::vector<std::string> lost;
  for (const auto& n : want)
    if (!stored.count(n)) lost.push_back(n);
  if (!lost.empty()) {
    // Where the lost ones stand in the order of acceptance, and what the program said.
    size_t at = std::find(accepted.begin(), accepted.end(), lost[0]) - accepted.begin();
    std::string said;
    std::stringstream log(ReadLog());
    for (std::string line; std::getline(log, line);)
      if (line.find("\"level\":\"info\"") == std::string::npos && line.find("level=info") == std::string::npos &&
          said.size() < 20000) said += line + "\n";
    ADD_FAILURE() << lost.size() << " of " << want.size() << " accepted events lost, e.g. " << lost[0] << ", accepted "
                  << at << " of " << accepted.size() << ", " << beforeKill << " before the kill\n"
                  << said;
  }
  c->Kill(SIGTERM);
  ASSERT_TRUE(c->Wait(30 * core::Second).has_value());
  ::unsetenv("TARVODATA_EVENTS_STORAGE_BATCH_SIZE");
  ::unsetenv("TARVODATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC");
}

INSTANTIATE_TEST_SUITE_P(Stores, Intake, ::testing::Values("postgres", "clickhouse"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvodata::cmd::tarvodata
