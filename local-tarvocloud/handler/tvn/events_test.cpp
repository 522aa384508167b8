// What a connected on-site server pushes and pulls: events, the security and face
// differences and its configuration backups.
#include <gtest/gtest.h>

#include <random>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/service/helper/context.h"

namespace local_tarvocloud::handler::tvn {
namespace {

using cloud::testing::Headers;
using cloud::testing::MessageKey;
using cloud::testing::Reply;

class Traffic : public cloud::testing::WebTest {
 protected:
  cloud::testing::EngineOptions WebOptions() override {
    cloud::testing::EngineOptions o;
    o.uploader = Uploader();
    o.env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "10000"}, {"TARVOCLOUD_RATE_LIMIT_BURST", "100000"}};
    return o;
  }
  virtual bool Uploader() { return false; }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    if (HasFatalFailure()) return;
    std::random_device rd;
    int64_t start = 1'000'000 + static_cast<int64_t>(rd() % 1'000'000'000u) * 1000;
    ASSERT_FALSE(E().DB().Exec("SELECT setval('domain_id_seq', $1)", start).error());
    owner_ = E().CreateUser();
    domain_ = E().CreateDomain(owner_);
    // Room in the domain's storage quota.
    ASSERT_FALSE(E().DB().Exec("UPDATE domain SET mm_size = $2 WHERE id = $1", domain_.ID, int64_t{1} << 30).error());
    auth_ = {{"Authorization", E().DomainToken(domain_)}};
  }
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return E().Services().DoInNewContext(fn); }

  model::User owner_;
  model::Domain domain_;
  Headers auth_;
};

TEST_F(Traffic, Events) {
  const std::string generic = R"({"Body":{"result":"Error","error":"internal.server.error"}})";
  struct Case {
    std::string name, body;
    int status;
    std::string want_body, key;
  };
  const Case cases[] = {
      {"no timestamp", R"({"type":"alert","data":{"type":"motion"}})", 400, generic, ""},
      {"no JSON", "{", 400, generic, ""},
      {"timestamp not compact", R"({"type":"alert","data":{"timestamp":"yesterday"}})", 400, "", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Raw("POST", "/tvn/api/v2/events", c.body, auth_);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
    if (!c.key.empty()) {
      EXPECT_FALSE(MessageKey(r).empty()) << r.body;
    }
  }
  // An alert for a domain without devices: recorded in the reply, pushed to nobody.
  Reply ok = Raw(
      "POST", "/tvn/api/v2/events",
      R"({"type":"alert","data":{"timestamp":"20240304T050607.5","type":"motion","videoSourceId":"cam-1","state":""}})",
      auth_);
  ASSERT_EQ(ok.status, 201) << ok.body;
  json::Value v = ok.JSON();
  EXPECT_EQ(v["result"].AsString(), "Ok");
  EXPECT_EQ(v["statusCode"].AsInt(), 201);
  json::Value e = v["resultObject"];
  EXPECT_EQ(e["id"].AsInt(), 0);
  EXPECT_EQ(e["domainId"].AsInt(), domain_.ID);
  EXPECT_EQ(e["type"].AsString(), "alert");
  EXPECT_EQ(e["detectorType"].AsString(), "motion");
  EXPECT_EQ(e["video_source_id"].AsString(), "cam-1");
  EXPECT_TRUE(e["deviceState"].IsNull()) << ok.body;
  EXPECT_TRUE(e["listName"].IsNull()) << ok.body;
}

TEST_F(Traffic, AlertsArePushedToTheDomainsDevices) {
  auto pushes = cloud::testing::Recorder::Subscribe("cloud.notification.push");
  ASSERT_NE(pushes, nullptr);
  const std::string alert = R"({"type":"alert","data":{"timestamp":"20240304T050607","type":"motion"}})";
  // No device yet: nothing to push.
  ASSERT_EQ(Raw("POST", "/tvn/api/v2/events", alert, auth_).status, 201);
  std::string token = "push-" + std::to_string(domain_.ID);
  Reply dev = Raw("POST", "/tvn/api/v2/deviceTokens",
                  R"({"os":"iOS","deviceId":")" + token + R"(","serverId":7,"servername":"Shop"})", auth_);
  ASSERT_EQ(dev.status, 200) << dev.body;
  // A plain event pushes nothing either; an alert reaches the device.
  ASSERT_EQ(
      Raw("POST", "/tvn/api/v2/events", R"({"type":"info","data":{"timestamp":"20240304T050607"}})", auth_).status,
      201);
  ASSERT_EQ(Raw("POST", "/tvn/api/v2/events", alert, auth_).status, 201);
  auto mine = [&](const std::string& m) { return m.find(token) != std::string::npos; };
  EXPECT_EQ(pushes->WaitFor(mine).size(), 1u);
  // The messages of one publisher arrive in order: had the earlier events pushed, they
  // would be here before the alert's.
  size_t n = 0;
  for (const std::string& m : pushes->Messages()) n += m.find(std::to_string(domain_.ID)) != std::string::npos;
  EXPECT_EQ(n, 1u);
}

TEST_F(Traffic, SecurityDifference) {
  Reply full = Raw("GET", "/tvn/api/v2/sync", "", auth_);
  ASSERT_EQ(full.status, 200) << full.body;
  json::Value diff = full.JSON()["resultObject"];
  bool owner_listed = false;
  for (json::Value u : diff["diffs"]["users"].AsArray())
    if (u["id"].AsInt() == owner_.ID) owner_listed = u["login"].AsString() == owner_.Email && u["isActive"].AsBool();
  EXPECT_TRUE(owner_listed) << full.body;
  ASSERT_EQ(diff["diffs"]["roles"].size(), 1u) << full.body;
  EXPECT_EQ(diff["diffs"]["roles"].MutableArray()[0]["name"].AsString(), "admin");
  std::string stamp = diff["timestamp"].AsString();
  ASSERT_FALSE(stamp.empty());

  // Nothing changed since: empty lists, and the stamp comes back as sent.
  Reply none = Raw("GET", "/tvn/api/v2/sync?since=" + stamp, "", auth_);
  ASSERT_EQ(none.status, 200) << none.body;
  json::Value nd = none.JSON()["resultObject"];
  EXPECT_EQ(nd["timestamp"].AsString(), stamp) << none.body;
  EXPECT_EQ(nd["diffs"]["users"].size(), 0u) << none.body;
  // Given twice, or unreadable, "since" counts as absent.
  for (const std::string& q : {"?since=" + stamp + "&since=" + stamp, std::string("?since=yesterday")}) {
    Reply r = Raw("GET", "/tvn/api/v2/sync" + q, "", auth_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.JSON()["resultObject"]["diffs"]["roles"].size(), 1u) << q;
  }
  // Passwords never reach the log.
  for (const json::Value& line : LogEntries("GetUserRolesSyncData finished")) {
    const json::Value* found = line.Find("diff");
    ASSERT_NE(found, nullptr);
    json::Value d = *found;
    for (json::Value u : d["diffs"]["users"].AsArray()) EXPECT_EQ(u["password"].AsString(), "");
  }
}

TEST_F(Traffic, FaceStatus) {
  Reply r = Raw("POST", "/tvn/api/v2/face/sync?version=20240101T000000", "", auth_);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON()["resultObject"];
  EXPECT_FALSE(v["version"].AsString().empty()) << r.body;
  EXPECT_NE(v["faces"].Find("changed"), nullptr) << r.body;
  EXPECT_NE(v["faceLists"].Find("removed"), nullptr) << r.body;
}

TEST_F(Traffic, BackupParameters) {
  const std::string base = "/tvn/api/v2/backup?";
  struct Case {
    std::string name, query;
    Headers headers;
    std::string key;
  };
  const Case cases[] = {
      {"no type",
       "name=b.tar&local=1&shared=1&tickets=1",
       {{"Content-Type", ""}},
       "Content-Type.Content-Type.Header not found"},
      {"type with a parameter",
       "name=b.tar&local=1&shared=1&tickets=1",
       {{"Content-Type", "application/tar; charset=binary"}},
       "unsupported mime-type"},
      {"no name",
       "local=1&shared=1&tickets=1",
       {{"Content-Type", "application/tar"}},
       "name.name.Post param not found"},
      {"flag no boolean",
       "name=b.tar&local=yes&shared=1&tickets=1",
       {{"Content-Type", "application/tar"}},
       "local.local.Unable to parse bool: yes"},
      {"flag missing",
       "name=b.tar&local=1&tickets=1",
       {{"Content-Type", "application/tar"}},
       "shared.shared.Post param not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h = auth_;
    for (const auto& [k, v] : c.headers) h[k] = v;
    Reply r = Raw("POST", base + c.query, "tar bytes", h);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(MessageKey(r), c.key) << r.body;
  }
}

class Backups : public Traffic {
 protected:
  bool Uploader() override { return true; }
};

TEST_F(Backups, UploadCommandAndStatusReport) {
  // The installation reports its node, then uploads a backup of it.
  Reply report =
      Raw("POST", "/tvn/api/v2/syncDomainStatus", R"({"nodes":[{"id":1,"name":"node-1","status":"ok"}]})", auth_);
  ASSERT_EQ(report.status, 200) << report.body;
  std::string tar(10240, '\0');
  tar.replace(0, 9, "conf.json");
  Reply up = Raw("POST", "/tvn/api/v2/backup?name=node-1.tar&local=1&shared=0&tickets=true", tar,
                 {{"Authorization", auth_["Authorization"]}, {"Content-Type", "application/tar"}});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, R"({"result":"Ok","statusCode":200})");
  int64_t size = 0;
  std::string type, name;
  bool local = false, shared = true, tickets = false;
  ASSERT_FALSE(E().DB()
                   .QueryRow("SELECT f.size, f.mime_type, f.original_name, b.local, b.shared, b.tickets FROM backup b "
                             "JOIN file_info f ON f.id = b.file_info_id WHERE f.domain_id = $1",
                             domain_.ID)
                   .Scan(size, type, name, local, shared, tickets));
  EXPECT_EQ(size, 10240);
  EXPECT_EQ(type, "application/tar");
  EXPECT_EQ(name, "node-1.tar");
  EXPECT_TRUE(local);
  EXPECT_FALSE(shared);
  EXPECT_TRUE(tickets);

  // A backup command for the node, once: a second while it is active is refused.
  model::DomainNode node;
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    auto nodes = TC_TRY(c.Services().DomainService()->ListDomainNodes(c, domain_));
    if (nodes.size() != 1) return core::Errorf("%d nodes", nodes.size());
    node = nodes.front();
    return nullptr;
  }));
  model::BackupMetadata m{.LocalConfiguration = true, .SharedConfiguration = false, .Tickets = true};
  auto make = [&] {
    core::Error err = Tx([&](model::TVCContext& c) { return c.Services().BackupService()->MakeBackup(c, node, m); });
    return err ? err.Message() : "ok";
  };
  EXPECT_EQ(make(), "ok");
  EXPECT_EQ(make(), "active.command.already.exists");

  // The next report hands the command to the node.
  Reply next = Raw("POST", "/tvn/api/v2/syncDomainStatus", R"({"backup":[]})", auth_);
  ASSERT_EQ(next.status, 200) << next.body;
  json::Value backup = next.JSON()["resultObject"]["backup"];
  ASSERT_EQ(backup.size(), 1u) << next.body;
  EXPECT_EQ(backup.MutableArray()[0]["nodeName"].AsString(), "node-1");
  EXPECT_EQ(backup.MutableArray()[0]["command"].AsString(), "backup");
  EXPECT_TRUE(backup.MutableArray()[0]["local"].AsBool());
  EXPECT_TRUE(backup.MutableArray()[0]["tickets"].AsBool());
}

}  // namespace
}  // namespace local_tarvocloud::handler::tvn
