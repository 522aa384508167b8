// The client backup routes on the wire over the real backup and file services, with the
// upload service replaced by a recording double: the upload's checks, the list, deletion,
// and the command orders of a node.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::Headers;
using cloud::testing::MessageKey;
using cloud::testing::Reply;

// A reference into v, so that it may be indexed further; null when absent.
const json::Value& At(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f ? *f : none;
}

constexpr int64_t kRawLimit = 4096;  // the raw-body cap of these tests

// Keeps what was stored, byte for byte.
class StoringUploader : public v3::testing::UploaderDouble {
 public:
  core::Result<model::FileID> UploadFile(const model::UploadFileParams& p) override {
    auto body = io::ReadAll(*p.Body);
    if (!body.ok()) return body.error();
    std::lock_guard l(mu);
    stored.push_back({p.Name, p.MimeType, *body});
    model::FileID id{static_cast<int64_t>(stored.size()), "key" + std::to_string(stored.size())};
    return id;
  }
  struct Stored {
    std::string name, mime, data;
  };
  std::mutex mu;
  std::vector<Stored> stored;
};

class Backups : public cloud::testing::WebTest {
 protected:
  // Far more requests a second than a test sends: the group's limits stay out of the way.
  cloud::testing::EngineOptions WebOptions() override {
    return {.vsaas = VsaasMode(),
            .env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
                    {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"},
                    {"VSAAS_MODE", VsaasMode() ? "true" : "false"},
                    {"TARVOCLOUD_MAX_UPLOAD_BODY_SIZE", std::to_string(kRawLimit)}}};
  }
  virtual bool VsaasMode() { return false; }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    if (!engine_) return;
    E().Services().slots.UploaderService = uploader_;
    owner_ = E().CreateUser();
    domain_ = E().CreateDomain(owner_);
    ASSERT_FALSE(E().DB()
                     .QueryRow("INSERT INTO domain_node (domain_id, name, status) VALUES ($1, 'n1', 'online') "
                               "RETURNING id",
                               domain_.ID)
                     .Scan(node_));
  }
  Reply Upload(const std::string& query, const std::string& body, const std::string& type = "application/tar") {
    Headers h = Auth(owner_);
    h["Content-Type"] = type;  // empty: none at all
    return Api("POST", "/domains/" + std::to_string(domain_.ID) + "/backups/files" + query, body, h);
  }
  std::string Files() { return "/domains/" + std::to_string(domain_.ID) + "/backups/files"; }
  std::string Commands() { return "/nodes/" + std::to_string(node_) + "/backups/commands"; }
  std::shared_ptr<StoringUploader> uploader_ = std::make_shared<StoringUploader>();
  model::User owner_;
  model::Domain domain_;
  int64_t node_ = 0;
};

TEST_F(Backups, UploadChecksItsParametersInOrder) {
  struct Case {
    std::string query, type;
    int status;
    std::string key;
  } cases[] = {
      {"?name=a&local=1&shared=0&tickets=0", "", 400, "Content-Type.Content-Type.Header not found"},
      {"?name=a&local=1&shared=0&tickets=0", "application/x-tar", 400, "unsupported mime-type"},
      {"?name=a&local=1&shared=0&tickets=0", "application/tar; charset=binary", 400, "unsupported mime-type"},
      {"?local=1&shared=0&tickets=0", "application/tar", 400, "name.name.Post param not found"},
      {"?name=a&local=1&shared=0", "application/tar", 400, "tickets.tickets.Post param not found"},
      {"?name=a&local=yes&shared=0&tickets=0", "application/tar", 400, "local.local.Unable to parse bool: yes"},
      {"?name=a&local=false&shared=F&tickets=0", "application/tar", 400, "empty backup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.type);
    auto r = Upload(c.query, "tar bytes", c.type);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(MessageKey(r), c.key);
  }
  // Past the raw-body cap: refused before anything is stored.
  auto big = Upload("?name=big&local=1&shared=1&tickets=1", std::string(kRawLimit + 1, 't'));
  EXPECT_EQ(big.status, 413) << big.body;
  EXPECT_EQ(MessageKey(big), "request.body.too.large");
  EXPECT_TRUE(uploader_->stored.empty());
  ASSERT_EQ(Upload("?name=fits&local=1&shared=1&tickets=1", std::string(kRawLimit, 't')).status, 200);
  ASSERT_EQ(uploader_->stored.size(), 1u);
  uploader_->stored.clear();

  std::string archive("ustar\0\x01\x02", 8);
  auto ok = Upload("?name=conf.tar&local=true&shared=0&tickets=False", archive);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"result":"Ok","statusCode":200})");
  ASSERT_EQ(uploader_->stored.size(), 1u);
  EXPECT_EQ(uploader_->stored[0].data, archive);
  EXPECT_EQ(uploader_->stored[0].name, "conf.tar");

  auto list = Api("GET", Files(), "", Auth(owner_));
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value page = At(list.JSON(), "resultObject");
  EXPECT_EQ(At(page, "Count").AsInt(), 2);
  EXPECT_EQ(At(page, "Total").AsInt(), 2);
  const auto& b = At(page, "Backups")[0];  // the newest first
  EXPECT_TRUE(At(b, "local").AsBool());
  EXPECT_FALSE(At(b, "shared").AsBool());
  EXPECT_EQ(At(b, "name").AsString(), "conf.tar");
  EXPECT_EQ(At(b, "size").AsInt(), 8);
  EXPECT_EQ(At(b, "mimeType").AsString(), "application/tar");
  EXPECT_EQ(At(b, "domainId").AsInt(), domain_.ID);
  EXPECT_EQ(At(b, "ownerID").AsInt(), owner_.ID);
  EXPECT_TRUE(At(b, "createUserId").IsNull());
  for (const char* hidden : {"key", "salt", "previewLink", "downloadLink", "change_time"})
    EXPECT_EQ(b.Find(hidden), nullptr) << hidden;
}

TEST_F(Backups, OnlyTheDomainsAdministratorReachesThem) {
  auto bob = E().CreateUser();
  ASSERT_FALSE(E().DB().Exec("INSERT INTO role (name, domain_id) VALUES ('operator', $1); ", domain_.ID).error());
  ASSERT_FALSE(E().DB()
                   .Exec("INSERT INTO user_role (user_id, role_id, from_time) SELECT $1, id, now() FROM role WHERE "
                         "domain_id = $2 AND name = 'operator'",
                         bob.ID, domain_.ID)
                   .error());
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", Files()},
           {"GET", "/domains/" + std::to_string(domain_.ID) + "/backups/commands"},
           {"GET", "/nodes/" + std::to_string(node_) + "/backups/command"},
           {"POST", Commands()},
           {"GET", "/nodes/abc/backups/command"},
           {"GET", "/nodes/999999/backups/command"}}) {
    auto r = Api(method, path, R"({"command":"backup"})", Auth(bob));
    EXPECT_EQ(r.status, 403) << method << " " << path << r.body;
    EXPECT_EQ(MessageKey(r), "not.authenticated");
  }
}

TEST_F(Backups, ListDeleteAndRestore) {
  auto empty = Api("GET", Files(), "", Auth(owner_));
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_NE(empty.body.find(R"("resultObject":{"Count":0,"Total":0,"Backups":null})"), std::string::npos) << empty.body;
  for (const char* name : {"one", "two", "three"})
    ASSERT_EQ(Upload(std::string("?name=") + name + "&local=1&shared=1&tickets=1", "x").status, 200);
  auto page = Api("GET", Files() + "?page[limit]=2", "", Auth(owner_));
  const json::Value p = At(page.JSON(), "resultObject");
  EXPECT_EQ(At(p, "Count").AsInt(), 2);
  EXPECT_EQ(At(p, "Total").AsInt(), 3);
  EXPECT_EQ(At(At(p, "Backups")[0], "name").AsString(), "three") << "newest first";
  int64_t backup = At(At(p, "Backups")[0], "id").AsInt();
  int64_t file_info = At(At(p, "Backups")[0], "fileInfoId").AsInt();

  auto restore =
      Api("POST", Commands(), R"({"command":"restore","backupFileId":)" + std::to_string(backup) + R"(,"local":true})",
          Auth(owner_));
  ASSERT_EQ(restore.status, 200) << restore.body;
  auto last = Api("GET", "/nodes/" + std::to_string(node_) + "/backups/command", "", Auth(owner_));
  const json::Value cmd = At(last.JSON(), "resultObject");
  EXPECT_EQ(At(cmd, "command").AsString(), "restore");
  EXPECT_EQ(At(cmd, "status").AsString(), "expect");
  EXPECT_EQ(At(cmd, "backupFileId").AsInt(), file_info);
  EXPECT_EQ(At(cmd, "nodeId").AsInt(), node_);
  EXPECT_TRUE(At(cmd, "local").AsBool());

  EXPECT_EQ(Api("DELETE", Files() + "/abc", "", Auth(owner_)).status, 500);
  auto foreign = Api("DELETE", Files() + "/999999", "", Auth(owner_));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(MessageKey(foreign), "backup.not.belong.domain");
  auto del = Api("DELETE", Files() + "/" + std::to_string(backup), "", Auth(owner_));
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(At(At(Api("GET", Files(), "", Auth(owner_)).JSON(), "resultObject"), "Total").AsInt(), 2);
  // A deleted backup can no longer be restored (a waiting restore is cancelled first).
  int64_t waiting = At(cmd, "id").AsInt();
  ASSERT_EQ(Api("DELETE", Commands() + "/" + std::to_string(waiting), "", Auth(owner_)).status, 200);
  auto gone =
      Api("POST", Commands(), R"({"command":"restore","backupFileId":)" + std::to_string(backup) + "}", Auth(owner_));
  EXPECT_EQ(gone.status, 403) << gone.body;
  EXPECT_EQ(MessageKey(gone), "backup.not.belong.node");
}

TEST_F(Backups, CommandsOfANode) {
  ASSERT_EQ(Upload("?name=kept&local=1&shared=1&tickets=1", "x").status, 200);
  const json::Value stored = At(Api("GET", Files(), "", Auth(owner_)).JSON(), "resultObject");
  std::string kept = std::to_string(At(At(stored, "Backups")[0], "id").AsInt());
  auto none = Api("GET", "/nodes/" + std::to_string(node_) + "/backups/command", "", Auth(owner_));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_TRUE(At(none.JSON(), "resultObject").IsNull());
  auto listed = Api("GET", "/domains/" + std::to_string(domain_.ID) + "/backups/commands", "", Auth(owner_));
  EXPECT_EQ(json::Marshal(At(listed.JSON(), "resultObject")), "[]");

  struct Case {
    std::string body;
    int status;
    std::string key;
  } cases[] = {
      {R"({"command":"wipe"})", 400, "command.unsupported value wipe"},
      {R"({"command":)", 400, ""},
      {R"({"command":"backup","shared":true})", 200, ""},
      {R"({"command":"backup"})", 400, "active.command.already.exists"},
      {R"({"command":"restore","backupFileId":999999})", 403, "backup.not.belong.node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Api("POST", Commands(), c.body, Auth(owner_));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key);
    }
  }
  auto last = Api("GET", "/nodes/" + std::to_string(node_) + "/backups/command", "", Auth(owner_));
  const json::Value cmd = At(last.JSON(), "resultObject");
  EXPECT_EQ(At(cmd, "command").AsString(), "backup");
  EXPECT_TRUE(At(cmd, "backupFileId").IsNull());
  EXPECT_TRUE(At(cmd, "shared").AsBool());
  EXPECT_TRUE(At(cmd, "change_time").IsString());
  int64_t id = At(cmd, "id").AsInt();
  auto all = Api("GET", "/domains/" + std::to_string(domain_.ID) + "/backups/commands", "", Auth(owner_));
  ASSERT_EQ(At(all.JSON(), "resultObject").AsArray().size(), 1u) << all.body;
  // A restore may wait beside the backup; again one at a time.
  std::string restore = R"({"command":"restore","backupFileId":)" + kept + "}";
  EXPECT_EQ(Api("POST", Commands(), restore, Auth(owner_)).status, 200);
  auto second = Api("POST", Commands(), restore, Auth(owner_));
  EXPECT_EQ(second.status, 400) << second.body;
  EXPECT_EQ(MessageKey(second), "active.command.already.exists");

  EXPECT_EQ(Api("DELETE", Commands() + "/abc", "", Auth(owner_)).status, 500);
  auto foreign = Api("DELETE", Commands() + "/999999", "", Auth(owner_));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(MessageKey(foreign), "command.not.belong.node");
  auto status_of = [&](int64_t cmd_id) {
    std::string status;
    EXPECT_FALSE(E().DB().QueryRow("SELECT status FROM tvn_sync_backup WHERE id = $1", cmd_id).Scan(status));
    return status;
  };
  // A waiting command is cancelled, which frees the node for another of its kind.
  ASSERT_EQ(Api("DELETE", Commands() + "/" + std::to_string(id), "", Auth(owner_)).status, 200);
  EXPECT_EQ(status_of(id), "cancelled");
  ASSERT_EQ(Api("POST", Commands(), R"({"command":"backup"})", Auth(owner_)).status, 200);
  // What the installation already reported stays: cancelling it is no error and changes nothing.
  int64_t next = At(At(Api("GET", "/nodes/" + std::to_string(node_) + "/backups/command", "", Auth(owner_)).JSON(),
                       "resultObject"),
                    "id")
                     .AsInt();
  ASSERT_NE(next, id);
  ASSERT_FALSE(E().DB().Exec("UPDATE tvn_sync_backup SET status = 'done' WHERE id = $1", next).error());
  EXPECT_EQ(Api("DELETE", Commands() + "/" + std::to_string(next), "", Auth(owner_)).status, 200);
  EXPECT_EQ(status_of(next), "done");
}

class VsaasBackups : public Backups {
 protected:
  bool VsaasMode() override { return true; }
};

TEST_F(VsaasBackups, TheRoutesAreAbsent) {
  EXPECT_EQ(Api("GET", Files(), "", Auth(owner_)).status, 404);
  EXPECT_EQ(Api("POST", Commands(), R"({"command":"backup"})", Auth(owner_)).status, 404);
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
