#include <gtest/gtest.h>

#include <algorithm>

#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "platform/json/json.h"
#include "testing/faketvr/faketvr.h"

namespace local_tarvocloud::service::synchronization {
namespace {

// Keeps the commands of the backup table in memory; a command of node 0 fails its update.
class RecordingBackups : public model::testsupport::BackupServiceStub {
 public:
  std::vector<model::BackupCommand> updated;
  std::vector<model::BackupCommand> expected;
  core::Error UpdateBackupCommandStatus(model::DBContext& c, const model::BackupCommand& cmd) override {
    // Writes something, so a refused entry's work must be undone by its savepoint.
    TC_TRY(c.GetTx().Exec("UPDATE domain SET description = 'touched by ' || $1 WHERE id = 3", cmd.Command));
    if (cmd.Command == "broken") return core::errors::New("can't find command to update");
    updated.push_back(cmd);
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [&](const model::BackupCommand& e) {
                                    return e.NodeID == cmd.NodeID && e.Command == cmd.Command;
                                  }),
                   expected.end());
    return nullptr;
  }
  core::Result<std::vector<model::BackupCommand>> ListExpectedBackupCommands(model::DBContext&,
                                                                             const model::Domain&) override {
    return expected;
  }
};

class Status : public domain::testsupport::DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    sync_ = std::make_shared<Service>(s_, clock_);
    s_.slots.SynchronizationService = sync_;
    s_.slots.BackupService = backups_;
    InsertDomain(3, "Three", user_);
    InsertDomain(4, "Camera", user_, "device/tunnel");
  }
  model::Domain D(int64_t id) {
    model::Domain d;
    d.ID = id;
    return d;
  }
  core::Result<model::DomainSynchronizationStatus> Report(const std::string& body) {
    model::DomainSynchronizationStatus r;
    if (core::Error err = json::Unmarshal(body, r)) return err;
    core::Result<model::DomainSynchronizationStatus> out = core::errors::New("not run");
    core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
      c.GetTx();
      out = sync_->SyncDomainStatus(c, r, D(3));
      return out.error();
    });
    if (err) return err;
    return out;
  }
  int64_t NodeID(const std::string& name) {
    return Count("SELECT id FROM domain_node WHERE history_time IS NULL AND name = '" + name + "'");
  }
  std::shared_ptr<Service> sync_;
  std::shared_ptr<RecordingBackups> backups_ = std::make_shared<RecordingBackups>();
};

TEST_F(Status, AReportWithoutArmedPeriodsAndNodes) {
  ASSERT_FALSE(s_.db->Exec("INSERT INTO tvn_sync_security VALUES (3, '20260301T090000', '20260301T100000')").error());
  auto reply = Report(R"({"security":{"version":"20260301T093000"},"backup":[],"arm":{"armed_mode":false}})");
  ASSERT_TRUE(reply.ok()) << Text(reply.error());
  EXPECT_EQ(json::Marshal(*reply),
            R"({"security":{"version":"20260301T100000"},"backup":[],"arm":{"armed_mode":false,"userId":0}})");
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_security WHERE domain_version = '20260301T093000'"), 1);
  // No "nodes": the nodes stay; "nodes": [] marks them all.
  ASSERT_FALSE(Report(R"({"nodes":[{"name":"srv","status":"ok"}]})").error());
  ASSERT_FALSE(Report(R"({})").error());
  EXPECT_EQ(Count("SELECT count(*) FROM domain_node WHERE history_time IS NULL"), 1);
  ASSERT_FALSE(Report(R"({"nodes":[]})").error());
  EXPECT_EQ(Count("SELECT count(*) FROM domain_node WHERE history_time IS NULL"), 0);
}

TEST_F(Status, BackupEntriesApplyOneByOneAndTheWaitingOnesAreAnswered) {
  ASSERT_FALSE(Report(R"({"nodes":[{"name":"srv-1","status":"ok"},{"name":"srv-2","status":"ok"}]})").error());
  int64_t one = NodeID("srv-1"), two = NodeID("srv-2");
  model::BackupCommand a, b, gone;
  a.NodeID = one;
  a.Command = "backup";
  a.Status = "expect";
  b.NodeID = two;
  b.Command = "restore";
  b.Status = "expect";
  b.BackupFileIDToRestore = 77;
  b.LocalConfiguration = true;
  gone.NodeID = 999999;
  gone.Command = "backup";
  backups_->expected = {a, b, gone};
  auto reply = Report(R"({"backup":[{"nodeName":"srv-1","command":"broken","status":"done"},)"
                      R"({"nodeName":"nowhere","command":"backup","status":"done"},)"
                      R"({"nodeName":"srv-1","command":"backup","status":"done"}]})");
  ASSERT_TRUE(reply.ok()) << Text(reply.error());
  ASSERT_EQ(backups_->updated.size(), 1u);
  EXPECT_EQ(backups_->updated[0].NodeID, one);
  EXPECT_EQ(backups_->updated[0].Status, "done");
  EXPECT_EQ(json::Marshal(reply->Backup),
            R"([{"nodeName":"srv-2","command":"restore","status":"expect","backupFileId":77,"local":true,)"
            R"("shared":false,"tickets":false}])");
  // The refused entry's write was undone; the later one's stayed.
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = 3 AND description = 'touched by backup'"), 1);
  std::string log = s_.sink->Text();
  EXPECT_NE(log.find("Can't find node for backup command"), std::string::npos);
  EXPECT_NE(log.find("Can't update backup command status"), std::string::npos);
  EXPECT_NE(log.find("node with ID 999999 not found"), std::string::npos);
}

TEST_F(Status, ADifferingArmedModeGoesPendingAndTheCloudsStateIsAnswered) {
  ASSERT_FALSE(s_.db
                   ->Exec("INSERT INTO tvn_sync_armed_mode (domain_id, turned_on_time, turned_on_user_id, "
                          "turned_on_status) VALUES (3, '2026-02-01 10:00:00+00', $1, 'done')",
                          user_)
                   .error());
  auto reply = Report(R"({"arm":{"armed_mode":false,"userId":0}})");
  ASSERT_TRUE(reply.ok()) << Text(reply.error());
  EXPECT_EQ(json::Marshal(reply->Arm), R"({"armed_mode":true,"userId":)" + std::to_string(user_) + "}");
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode WHERE turned_on_status = 'pending'"), 1);
  // The installation then reports the change done.
  reply = Report(R"({"arm":{"armed_mode":true,"userId":0,"status":"done"}})");
  ASSERT_TRUE(reply.ok()) << Text(reply.error());
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode WHERE turned_on_status = 'done' AND "
                  "turned_on_sync_time IS NOT NULL"),
            1);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_armed_mode"), 1);
}

// Going online and the pokes reach the installations through the real tunnel client and the
// tunnel stand-in.
TEST_F(Status, GoingOnlineSynchronizesAndPokesBoth) {
  UseTunnelStandIn();
  EXPECT_EQ(Text(sync_->DomainWentOnline(4)), "ok");  // a tunnel device: nothing
  EXPECT_EQ(Text(sync_->DomainWentOnline(77)), "domain with id 77 not exists");
  EXPECT_TRUE(faketvr_->Calls().empty());

  faketvr_->Connect(3, {});
  EXPECT_EQ(Text(sync_->DomainWentOnline(3)), "ok");
  std::vector<std::string> reached;
  for (const auto& c : faketvr_->Calls()) reached.push_back(c.method + " " + c.path + " " + c.conn_key);
  EXPECT_EQ(reached, (std::vector<std::string>{"POST /api/v1/cc/domain/security 3_0", "POST /api/v1/cc/faces/sync 3_0",
                                               "POST /api/v1/cc/lpr/sync 3_0"}));

  faketvr_->Disconnect(3);
  faketvr_->Clear();
  EXPECT_EQ(Text(sync_->DomainWentOnline(3)),
            "cannot synchronize faces for domain with error: domain with id 3 isn't connected to tvrserver");
  EXPECT_TRUE(faketvr_->Calls().empty());
}

TEST_F(Status, PokesReachEveryDomainOfTheUsersFiveAtATime) {
  UseTunnelStandIn();
  for (int64_t id = 10; id < 17; id++) {
    InsertDomain(id, "D" + std::to_string(id), user_);
    faketvr_->Connect(id, {});
  }
  ASSERT_FALSE(s_.db->Exec("UPDATE domain SET history_time = now() WHERE id IN (3, 4)").error());
  // Calls that overlap, so more than five at once would show.
  faketvr_->SetAgentDelay(50 * core::Millisecond);
  EXPECT_EQ(Text(sync_->SynchronizeFacesWithUser(ctx::Context::Background(), {user_})), "ok");
  auto keys = faketvr_->KeysOf("/api/v1/cc/faces/sync");
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"10_0", "11_0", "12_0", "13_0", "14_0", "15_0", "16_0"}));
  EXPECT_LE(faketvr_->MostConcurrentAgentCalls(), 5);
  EXPECT_GE(faketvr_->MostConcurrentAgentCalls(), 2);

  faketvr_->Disconnect(12);
  faketvr_->Disconnect(15);
  faketvr_->Clear();
  core::Error err = sync_->SynchronizeFacesWithUser(ctx::Context::Background(), {user_});
  EXPECT_EQ(Text(err).rfind("cannot synchronize faces for domain with error: domain with id 1", 0), 0u) << Text(err);
  EXPECT_EQ(faketvr_->KeysOf("/api/v1/cc/faces/sync").size(), 5u);
  faketvr_->Clear();
  EXPECT_EQ(Text(sync_->SynchronizeLPRWithUser(ctx::Context::Background(), {AddUser("none@example.com")})), "ok");
  EXPECT_TRUE(faketvr_->Calls().empty());
}

TEST_F(Status, FacesAndPlateVersionsPerServer) {
  InsertDomain(20, "Twenty", user_);
  InsertDomain(21, "TwentyOne", user_);
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              auto fresh = TC_TRY(sync_->GetFacesSyncStatus(c, D(20), "srv-a"));
              EXPECT_EQ(fresh.DomainVersion, "");
              EXPECT_EQ(fresh.SyncVersion, "20260301T100000");
              TC_CHECK(sync_->SaveFacesSyncStatus(c, D(20), "srv-a", "not a stamp"));
              TC_CHECK(sync_->SaveFacesSyncStatus(c, D(21), "srv-b", "20260301T090000"));
              auto lpr = TC_TRY(sync_->GetLPRSyncStatus(c, D(20), "srv-a"));
              EXPECT_TRUE(lpr.DomainVersion.Unix() < core::Time::Date(2, 1, 1).Unix());
              return nullptr;
            })));
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_faces WHERE domain_version = 'not a stamp'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_faces"), 2);
  EXPECT_NE(Text(Tx([&](model::TVCContext& c) {
              return sync_->SaveFacesSyncStatus(c, D(20), "srv-a", std::string(33, '1'));
            })),
            "ok");

  clock_.Advance(core::Hour);
  ASSERT_FALSE(Tx([&](model::TVCContext& c) { return sync_->MarkFacesConfigurationChangedForUsers(c, {user_}); }));
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_faces WHERE sync_version = '20260301T110000'"), 2);

  auto c = s_.CreateContext();
  ASSERT_FALSE(sync_->SaveLPRSyncStatus(*c, D(20), "srv-a", core::Time::Date(2026, 2, 2, 2, 2, 2)));
  ASSERT_FALSE(sync_->SaveLPRSyncStatus(*c, D(20), "srv-a", core::Time::Date(2026, 2, 3, 2, 2, 2)));
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_lpr WHERE domain_version = '2026-02-03 02:02:02+00'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_lpr"), 1);
}

}  // namespace
}  // namespace local_tarvocloud::service::synchronization
