#include "local-tarvocloud/service/backup/backup.h"

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/io/io.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::backup {

namespace {

constexpr std::string_view kExpect = "expect";
constexpr std::string_view kCommandColumns =
    "c.id, c.node_id, c.command, c.status, c.backup_file_id, c.local, c.shared, c.tickets, c.change_time";

core::Error Refusal(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}
core::Error Forbidden(std::string key) { return Refusal(std::move(key), "client activity is forbidden", 403); }

std::string BackupSelect() {
  return "SELECT b.id, b.file_info_id, b.change_time, b.local, b.shared, b.tickets, " + model::FileInfoColumnsText() +
         " FROM backup b JOIN file_info f ON b.file_info_id = f.id";
}

core::Result<std::optional<model::BackupDescription>> getBackupDescription(db::Queryer& q, int64_t domain_id,
                                                                           int64_t backup_id) {
  auto rows = TC_TRY(db::Select<model::BackupDescription>(
      q, BackupSelect() + " WHERE b.id = $1 AND f.domain_id = $2 AND f.history_time IS NULL", backup_id, domain_id));
  if (rows.empty()) return std::optional<model::BackupDescription>();
  return std::optional<model::BackupDescription>(rows.front());
}

core::Error insertBackupCommand(db::Queryer& q, const model::BackupCommand& c) {
  TC_TRY(q.Exec(
      "INSERT INTO tvn_sync_backup (node_id, command, status, backup_file_id, local, shared, tickets) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
      c.NodeID, c.Command, c.Status, c.BackupFileIDToRestore, c.LocalConfiguration, c.SharedConfiguration, c.Tickets));
  return nullptr;
}

// The file row service's view of a backup.
class BackupFile : public model::WithFileInfo {
 public:
  explicit BackupFile(model::BackupDescription& b) : b_(b) {}
  model::FileInfo GetFileInfo() const override { return b_.FileInfo; }
  void SetFileInfo(const model::FileInfo& f) override { b_.SetFileInfo(f); }

 private:
  model::BackupDescription& b_;
};

}  // namespace

Service::Service(model::Services& services, std::shared_ptr<model::FileInfoService> files, const core::Clock& clock)
    : services_(services), files_(std::move(files)), clock_(clock) {}

core::Error Service::CheckCommandAvailableForNode(model::DBContext& c, int64_t node_id, const std::string& command) {
  int64_t n = 0;
  core::Error err =
      c.GetTx()
          .QueryRow("SELECT count(*) FROM tvn_sync_backup WHERE node_id = $1 AND command = $2 AND status = $3", node_id,
                    command, std::string(kExpect))
          .Scan(n);
  if (err) return util::NewServerError(err);
  if (n > 0) return Refusal("active.command.already.exists", "active command already exists", 400);
  return nullptr;
}

core::Error Service::MakeBackup(model::DBContext& c, const model::DomainNode& n, const model::BackupMetadata& m) {
  TC_CHECK(CheckCommandAvailableForNode(c, n.ID, "backup"));
  model::BackupCommand cmd;
  cmd.NodeID = n.ID;
  cmd.Command = "backup";
  cmd.Status = std::string(kExpect);
  cmd.LocalConfiguration = m.LocalConfiguration;
  cmd.SharedConfiguration = m.SharedConfiguration;
  cmd.Tickets = m.Tickets;
  return insertBackupCommand(c.GetTx(), cmd);
}

core::Error Service::RestoreBackup(model::DBContext& c, const model::DomainNode& n, const model::Domain& d,
                                   int64_t backup_id, const model::BackupMetadata& m) {
  TC_CHECK(CheckCommandAvailableForNode(c, n.ID, "restore"));
  auto b = getBackupDescription(c.GetTx(), d.ID, backup_id);
  if (!b.ok()) return util::NewServerError(b.error());
  if (!*b) return Forbidden("backup.not.belong.node");
  model::BackupCommand cmd;
  cmd.NodeID = n.ID;
  cmd.Command = "restore";
  cmd.Status = std::string(kExpect);
  cmd.BackupFileIDToRestore = (*b)->FileInfoID;
  cmd.LocalConfiguration = m.LocalConfiguration;
  cmd.SharedConfiguration = m.SharedConfiguration;
  cmd.Tickets = m.Tickets;
  return insertBackupCommand(c.GetTx(), cmd);
}

core::Error Service::CancelCommand(model::DBContext& c, const model::DomainNode& n, int64_t command_id) {
  auto& tx = c.GetTx();
  auto r = tx.Exec(
      "UPDATE tvn_sync_backup SET status = 'cancelled', change_time = $3 WHERE id = $1 AND node_id = $2 AND status "
      "= $4",
      command_id, n.ID, clock_.Now(), std::string(kExpect));
  if (!r.ok()) return util::NewServerError(r.error());
  if (r->RowsAffected() > 0) return nullptr;
  int64_t found = 0;
  if (core::Error err =
          tx.QueryRow("SELECT count(*) FROM tvn_sync_backup WHERE id = $1 AND node_id = $2", command_id, n.ID)
              .Scan(found))
    return util::NewServerError(err);
  if (found == 0) return Forbidden("command.not.belong.node");
  return nullptr;
}

core::Error Service::UpdateBackupCommandStatus(model::DBContext& c, const model::BackupCommand& cmd) {
  auto r = TC_TRY(c.GetTx().Exec(
      "UPDATE tvn_sync_backup SET status = $3, change_time = $4 WHERE id = (SELECT id FROM tvn_sync_backup WHERE "
      "node_id = $1 AND command = $2 ORDER BY change_time DESC, id DESC LIMIT 1)",
      cmd.NodeID, cmd.Command, cmd.Status, clock_.Now()));
  if (r.RowsAffected() == 0) return core::errors::New("can't find command to update");
  return nullptr;
}

core::Result<std::vector<model::BackupCommand>> Service::ListExpectedBackupCommands(model::DBContext& c,
                                                                                    const model::Domain& d) {
  return db::Select<model::BackupCommand>(
      c.GetTx(),
      "SELECT " + std::string(kCommandColumns) +
          " FROM tvn_sync_backup c JOIN domain_node n ON n.domain_id = $1 AND n.id = c.node_id AND c.status = $2 "
          "ORDER BY c.id",
      d.ID, std::string(kExpect));
}

core::Result<model::BackupCommand> Service::GetLastBackupCommandOnNode(model::DBContext& c,
                                                                       const model::DomainNode& n) {
  auto rows = TC_TRY(db::Select<model::BackupCommand>(c.GetTx(),
                                                      "SELECT " + std::string(kCommandColumns) +
                                                          " FROM tvn_sync_backup c WHERE c.node_id = $1 ORDER BY "
                                                          "c.change_time DESC, c.id DESC LIMIT 1",
                                                      n.ID));
  if (rows.empty()) return model::BackupCommand{};
  return rows.front();
}

core::Result<std::vector<model::BackupCommand>> Service::ListLastBackupCommands(model::DBContext& c,
                                                                                const model::Domain& d) {
  auto nodes = services_.DomainService()->ListDomainNodes(c, d);
  if (!nodes.ok()) return util::NewServerError(nodes.error());
  std::vector<model::BackupCommand> out;
  for (const auto& n : *nodes) {
    auto last = GetLastBackupCommandOnNode(c, n);
    if (!last.ok()) return util::NewServerError(last.error());
    if (last->ID != 0) out.push_back(std::move(*last));
  }
  return out;
}

core::Result<model::BackupDescriptionPage> Service::ListBackups(model::DBContext& c, const model::Domain& d,
                                                                const util::ListPageParams& page) {
  model::BackupDescriptionPage out;
  int64_t total = 0;
  TC_CHECK(dao::PageQuery(
      c.GetTx(),
      "SELECT {SELECT_COLUMNS} FROM (" + BackupSelect() + " WHERE f.domain_id = $1 AND f.history_time IS NULL) sub",
      "ORDER BY \"file_info.create_time\" DESC", page, total, out.Backups, {db::Arg(d.ID)}));
  out.Count = static_cast<long long>(out.Backups.size());
  out.Total = total;
  return out;
}

core::Error Service::DeleteBackup(model::DBContext& c, const model::Domain& d, int64_t backup_id) {
  auto b = TC_TRY(getBackupDescription(c.GetTx(), d.ID, backup_id));
  if (!b) return Forbidden("backup.not.belong.domain");
  return files_->DeleteFileInfo(c, "", {b->FileInfo});
}

core::Result<model::BackupDescription> Service::CreateBackupDescription(model::DBContext& c,
                                                                        const model::BackupDescription& in) {
  model::BackupDescription b = in;
  BackupFile file(b);
  TC_CHECK(files_->CreateFileInfo(c, file));
  b.ChangeTime = clock_.Now();
  TC_CHECK(c.GetTx()
               .QueryRow("INSERT INTO backup (file_info_id, change_time, local, shared, tickets) VALUES ($1, $2, $3, "
                         "$4, $5) RETURNING id",
                         b.FileInfoID, b.ChangeTime, b.BackupMetadata.LocalConfiguration,
                         b.BackupMetadata.SharedConfiguration, b.BackupMetadata.Tickets)
               .Scan(b.ID));
  return b;
}

core::Error Service::UploadBackup(model::TVCContext& c, const model::BackupDescription& in, const std::string& data) {
  auto uploader = services_.UploaderService();
  model::StorageQuota quota = TC_TRY(uploader->GetQuotaForDomain(c, in.FileInfo.DomainID.value_or(0)));
  io::StringReader body(data);
  model::UploadFileParams p;
  p.Name = in.FileInfo.OriginalName;
  p.FileType = "backup";
  p.MimeType = in.FileInfo.MimeType;
  p.Size = in.FileInfo.Size;
  p.Body = &body;
  p.Quota = quota;
  model::FileID stored = TC_TRY(uploader->UploadFile(p));
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    model::BackupDescription b = in;
    b.FileInfo.Key = stored.Key;
    return CreateBackupDescription(c, b).error();
  });
  if (err) {
    // Nothing records the file: it goes again.
    if (core::Error rm = uploader->DeleteFile(stored.Key))
      c.Log().WithError(err).Error(
          core::Sprintf("rollback UploadFile with key %s failed with error %s", stored.Key, rm.Message()));
  }
  return err;
}

}  // namespace local_tarvocloud::service::backup
