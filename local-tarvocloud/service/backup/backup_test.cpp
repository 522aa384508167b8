#include "local-tarvocloud/service/backup/backup.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/util/params.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::backup {
namespace {

// Writes file rows as the file-row service does.
class SQLFileInfos : public model::testsupport::FileInfoServiceStub {
 public:
  core::Result<model::FileInfo> CreateFileInfo(model::DBContext& c, const model::WithFileInfo& rec,
                                               bool ready) override {
    // The row is built from a copy, and Scan puts the generated id into that copy. The service
    // needs this id to link the backup row to the file row.
    model::FileInfo f = rec.GetFileInfo();
    TC_CHECK(c.GetTx()
                 .QueryRow("INSERT INTO file_info (key, size, create_time, domain_id, owner_id, original_name, "
                           "ready, salt) VALUES ($1, $2, $3, $4, $5, $6, $7, 'salt') RETURNING id",
                           f.Key, f.Size, f.CreationTime, f.DomainID, f.OwnerID, f.OriginalName, ready)
                 .Scan(f.ID));
    return f;
  }
  core::Error DeleteFileInfo(model::DBContext& c, const std::string&,
                             const std::vector<model::FileInfo>& files) override {
    // Deleting means setting the history time. The row stays, and the store's queries then leave
    // its backup out.
    for (const auto& f : files) TC_TRY(c.GetTx().Exec("UPDATE file_info SET history_time = now() WHERE id = $1", f.ID));
    return nullptr;
  }
};

// Keeps no data, only a log of what was uploaded and deleted. Keys are numbered from the count
// after the push, so the first upload gets "key-1" and the second "key-2".
class StoringUploader : public model::testsupport::UploaderStub {
 public:
  std::vector<std::string> stored, deleted;
  core::Result<model::StorageQuota> GetQuotaForDomain(model::TVCContext&, int64_t) override {
    return model::StorageQuota{};
  }
  core::Result<model::FileID> UploadFile(const model::UploadFileParams& p) override {
    stored.push_back(p.FileType + ":" + p.Name);
    return model::FileID{0, "key-" + std::to_string(stored.size())};
  }
  core::Error DeleteFile(const std::string& key) override {
    deleted.push_back(key);
    return nullptr;
  }
};

class Backups : public domain::testsupport::DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    s_.slots.UploaderService = uploader_;
    svc_b_ = std::make_shared<Service>(s_, files_, clock_);
    InsertDomain(3, "Three", user_);
    InsertDomain(4, "Four", user_);
    // File ids apart from backup ids, so a mix-up of the two shows.
    ASSERT_FALSE(s_.db->Exec("SELECT setval(pg_get_serial_sequence('file_info', 'id'), 500)").error());
    // Both nodes belong to domain 3. Domain 4 has none and serves as the foreign domain.
    for (const char* n : {"srv-1", "srv-2"}) {
      int64_t id = 0;
      ASSERT_FALSE(s_.db
                       ->QueryRow("INSERT INTO domain_node (domain_id, name, status) VALUES (3, $1, 'ok') RETURNING id",
                                  std::string(n))
                       .Scan(id));
      nodes_.push_back(N(id));
    }
  }
  // Gives just the ids the service reads, without loading the row. The domain is fixed to 3, like
  // that of the inserted nodes.
  model::DomainNode N(int64_t id) {
    model::DomainNode n;
    n.ID = id;
    n.DomainID = 3;
    return n;
  }
  model::Domain D(int64_t id) {
    model::Domain d;
    d.ID = id;
    return d;
  }
  // A backup of the domain, through the upload path.
  int64_t Upload(int64_t domain, const std::string& name) {
    model::BackupDescription b;
    b.FileInfo.OriginalName = name;
    b.FileInfo.DomainID = domain;
    b.FileInfo.OwnerID = user_;
    // Matches the four bytes of "data" that are uploaded below.
    b.FileInfo.Size = 4;
    b.FileInfo.CreationTime = clock_.Now();
    // Moves on after the creation time is taken, so the next upload is a minute younger. Lists
    // sort by that time, and equal times would leave their order open.
    clock_.Advance(core::Minute);
    b.BackupMetadata.LocalConfiguration = true;
    auto c = s_.CreateContext();
    EXPECT_EQ(Text(svc_b_->UploadBackup(*c, b, "data")), "ok");
    // Ids grow with each insert, so the highest one belongs to the backup just recorded.
    return Count("SELECT max(id) FROM backup");
  }
  // Runs the call in a transaction and turns its outcome into text. Refusals read like "403
  // backup.not.belong.node"; an error without key and status reads as its bare message.
  std::string Run(const std::function<core::Error(model::TVCContext&)>& fn) { return Text(Tx(fn)); }
  std::shared_ptr<SQLFileInfos> files_ = std::make_shared<SQLFileInfos>();
  std::shared_ptr<StoringUploader> uploader_ = std::make_shared<StoringUploader>();
  std::shared_ptr<Service> svc_b_;
  std::vector<model::DomainNode> nodes_;
};

// Checks that the limit of one waiting command holds per node and per kind: a second backup on the
// first node is refused, while a backup on the second node and a restore on the first are
// accepted.
TEST_F(Backups, OneWaitingCommandOfEachKindPerNode) {
  int64_t mine = Upload(3, "a.bak"), theirs = Upload(4, "b.bak");
  EXPECT_EQ(uploader_->stored, (std::vector<std::string>{"backup:a.bak", "backup:b.bak"}));
  model::BackupMetadata m;
  m.SharedConfiguration = true;
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->MakeBackup(c, nodes_[0], m); }), "ok");
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->MakeBackup(c, nodes_[0], m); }), "400 active.command.already.exists");
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->MakeBackup(c, nodes_[1], m); }), "ok");
  // No restore is waiting yet, so the command check passes and the refusal comes from the backup
  // look-up: this backup belongs to domain 4. Nothing is inserted, which is why the restore after
  // it still goes through.
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->RestoreBackup(c, nodes_[0], D(3), theirs, m); }),
            "403 backup.not.belong.node");
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->RestoreBackup(c, nodes_[0], D(3), mine, m); }), "ok");
  int64_t file = Count("SELECT file_info_id FROM backup WHERE id = " + std::to_string(mine));
  // The next check proves something only if the two ids differ; with equal ids a stored backup id
  // would pass as a file id.
  EXPECT_NE(file, mine);
  EXPECT_EQ(Count("SELECT backup_file_id FROM tvn_sync_backup WHERE command = 'restore'"), file);
  ASSERT_EQ("ok", Run([&](auto& c) -> core::Error {
              auto waiting = TC_TRY(svc_b_->ListExpectedBackupCommands(c, D(3)));
              // Two backups and one restore are waiting; the two refused calls left no row. The
              // list is ordered by id, so the restore, inserted last, is at the back.
              EXPECT_EQ(waiting.size(), 3u);
              EXPECT_EQ(
                  json::Marshal(waiting.back()).find("\"backupFileId\":" + std::to_string(file)) != std::string::npos,
                  true);
              return nullptr;
            }));
}

TEST_F(Backups, ReportsMoveOnlyTheNewestCommandAndCancelsOnlyWaitingOnes) {
  model::BackupMetadata m;
  ASSERT_EQ(Run([&](auto& c) { return svc_b_->MakeBackup(c, nodes_[0], m); }), "ok");
  // A report names node, kind and status but no command id. The service has to pick the command
  // itself.
  model::BackupCommand report;
  report.NodeID = nodes_[0].ID;
  report.Command = "backup";
  report.Status = "done";
  clock_.Advance(core::Minute);
  ASSERT_EQ(Run([&](auto& c) { return svc_b_->UpdateBackupCommandStatus(c, report); }), "ok");
  int64_t first = Count("SELECT min(id) FROM tvn_sync_backup");
  ASSERT_EQ(Run([&](auto& c) { return svc_b_->MakeBackup(c, nodes_[0], m); }), "ok");
  report.Status = "failed";
  clock_.Advance(core::Minute);
  ASSERT_EQ(Run([&](auto& c) { return svc_b_->UpdateBackupCommandStatus(c, report); }), "ok");
  // The second report must reach only the second command. The first keeps "done", and exactly one
  // row is "failed".
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_backup WHERE status = 'done' AND id = " + std::to_string(first)), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_backup WHERE status = 'failed'"), 1);
  // The second node has no command at all, so there is nothing to update and the call fails
  // instead of passing silently.
  report.NodeID = nodes_[1].ID;
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->UpdateBackupCommandStatus(c, report); }), "can't find command to update");

  // Cancelling: a finished command stays and the call succeeds; a foreign id is refused.
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->CancelCommand(c, nodes_[0], first); }), "ok");
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_backup WHERE status = 'cancelled'"), 0);
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->CancelCommand(c, nodes_[1], first); }), "403 command.not.belong.node");
  ASSERT_EQ(Run([&](auto& c) { return svc_b_->MakeBackup(c, nodes_[0], m); }), "ok");
  int64_t waiting = Count("SELECT max(id) FROM tvn_sync_backup");
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->CancelCommand(c, nodes_[0], waiting); }), "ok");
  EXPECT_EQ(Count("SELECT count(*) FROM tvn_sync_backup WHERE status = 'cancelled'"), 1);

  ASSERT_EQ("ok", Run([&](auto& c) -> core::Error {
              auto last = TC_TRY(svc_b_->ListLastBackupCommands(c, D(3)));
              EXPECT_EQ(last.size(), 1u);  // the second node has none
              // The last command is the one just cancelled, which shows that this list isn't
              // limited to waiting commands.
              EXPECT_EQ(last.front().ID, waiting);
              EXPECT_FALSE(TC_TRY(svc_b_->GetLastBackupCommandOnNode(c, nodes_[1])).has_value());
              return nullptr;
            }));
}

TEST_F(Backups, ListsAndDeletion) {
  ASSERT_EQ("ok", Run([&](auto& c) -> core::Error {
              util::ListPageParamsImpl p;
              p.SetLimit(10);
              // A domain without backups gives an empty page, not an error.
              auto page = TC_TRY(svc_b_->ListBackups(c, D(3), p));
              EXPECT_TRUE(page.Backups.empty());
              return nullptr;
            }));
  int64_t a = Upload(3, "a.bak");
  Upload(3, "b.bak");
  Upload(4, "c.bak");
  // Reads the names afresh on each call, so the same check can be used before and after the
  // deletion.
  auto names = [&] {
    std::vector<std::string> out;
    EXPECT_EQ("ok", Run([&](auto& c) -> core::Error {
                util::ListPageParamsImpl p;
                p.SetLimit(10);
                for (const auto& b : TC_TRY(svc_b_->ListBackups(c, D(3), p)).Backups)
                  out.push_back(b.FileInfo.OriginalName);
                return nullptr;
              }));
    return out;
  };
  // The file uploaded later comes first, and "c.bak" is missing because it belongs to domain 4.
  EXPECT_EQ(names(), (std::vector<std::string>{"b.bak", "a.bak"}));
  // The id is valid but asked for under the wrong domain. The backup must survive this, or the
  // delete after it would be refused too.
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->DeleteBackup(c, D(4), a); }), "403 backup.not.belong.domain");
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->DeleteBackup(c, D(3), a); }), "ok");
  EXPECT_EQ(names(), std::vector<std::string>{"b.bak"});
  model::BackupMetadata m;
  // A deleted backup can't be restored, although its row is still in the table.
  EXPECT_EQ(Run([&](auto& c) { return svc_b_->RestoreBackup(c, nodes_[0], D(3), a, m); }),
            "403 backup.not.belong.node");
  EXPECT_TRUE(uploader_->deleted.empty());  // the file stays in the upload service
}

TEST_F(Backups, AnUploadThatCannotBeRecordedIsRemovedAgain) {
  model::BackupDescription b;
  b.FileInfo.OriginalName = "x.bak";
  b.FileInfo.DomainID = 999;  // no such domain: the file row refuses it
  auto c = s_.CreateContext();
  EXPECT_NE(Text(svc_b_->UploadBackup(*c, b, "data")), "ok");
  // The upload itself succeeded as "key-1" and only the recording failed, so exactly that key must
  // be removed.
  EXPECT_EQ(uploader_->deleted, std::vector<std::string>{"key-1"});
  EXPECT_EQ(Count("SELECT count(*) FROM backup"), 0);
}

}  // namespace
}  // namespace local_tarvocloud::service::backup
