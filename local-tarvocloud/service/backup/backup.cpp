/*
 * Queues backup and restore commands for a domain's nodes and keeps the records of the backup
 * files they deal with. A command is inserted in the waiting state kSyncExpect, listed for the
 * installation, and leaves that state through a status report or a cancel. Uploaded data goes to
 * the upload service first, and then a file row and a backup row record it. Database work runs on
 * the transaction of the caller's context, except in UploadBackup, which runs its recording step
 * through DoInCurrentContext. Callers can tell refusals apart by their key and a 400 or 403
 * status.
 */
#include "local-tarvocloud/service/backup/backup.h"

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/backup/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/db/db.h"
#include "platform/io/io.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::backup {

namespace {

core::Error Refusal(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}
core::Error Forbidden(std::string key) { return Refusal(std::move(key), "client activity is forbidden", 403); }

}  // namespace

Service::Service(model::Services& services, std::shared_ptr<model::FileInfoService> files, const core::Clock& clock)
    : services_(services), files_(std::move(files)), clock_(clock) {}

// Counts only waiting commands of this same kind, so a waiting backup blocks a second backup on
// the node but not a restore. Finished and cancelled commands don't count. It has to run before
// the insert, or the new command would block itself.
core::Error Service::CheckCommandAvailableForNode(model::DBContext& c, int64_t node_id, const std::string& command) {
  auto n = store::countExpectedCommands(c.GetTx(), node_id, command);
  if (!n.ok()) return util::NewServerError(n.error());
  if (*n > 0) return Refusal("active.command.already.exists", "active command already exists", 400);
  return nullptr;
}

core::Error Service::MakeBackup(model::DBContext& c, const model::DomainNode& n, const model::BackupMetadata& m) {
  TC_CHECK(CheckCommandAvailableForNode(c, n.ID, "backup"));
  model::BackupCommand cmd;
  cmd.NodeID = n.ID;
  cmd.Command = "backup";
  cmd.Status = std::string(model::kSyncExpect);
  cmd.LocalConfiguration = m.LocalConfiguration;
  cmd.SharedConfiguration = m.SharedConfiguration;
  cmd.Tickets = m.Tickets;
  return store::insertCommand(c.GetTx(), cmd);
}

core::Error Service::RestoreBackup(model::DBContext& c, const model::DomainNode& n, const model::Domain& d,
                                   int64_t backup_id, const model::BackupMetadata& m) {
  TC_CHECK(CheckCommandAvailableForNode(c, n.ID, "restore"));
  // The look-up goes by domain and skips deleted backups, so an unknown id, another domain's
  // backup and a deleted one all end in the same 403.
  auto b = store::getBackup(c.GetTx(), d.ID, backup_id);
  if (!b.ok()) return util::NewServerError(b.error());
  if (!*b) return Forbidden("backup.not.belong.node");
  model::BackupCommand cmd;
  cmd.NodeID = n.ID;
  cmd.Command = "restore";
  cmd.Status = std::string(model::kSyncExpect);
  // The command carries the id of the file row, not the backup id the caller passed. If backup 1
  // has file row 501, the command stores 501.
  cmd.BackupFileIDToRestore = (*b)->FileInfoID;
  cmd.LocalConfiguration = m.LocalConfiguration;
  cmd.SharedConfiguration = m.SharedConfiguration;
  cmd.Tickets = m.Tickets;
  return store::insertCommand(c.GetTx(), cmd);
}

core::Error Service::CancelCommand(model::DBContext& c, const model::DomainNode& n, int64_t command_id) {
  auto& tx = c.GetTx();
  // The update is tried first and touches only a waiting command of this node. When it changes
  // nothing, the second query finds out why: a command that exists but is no longer waiting counts
  // as success, while an id the node doesn't have is refused with 403.
  auto cancelled = store::cancelExpectedCommand(tx, n.ID, command_id, clock_.Now());
  if (!cancelled.ok()) return util::NewServerError(cancelled.error());
  if (*cancelled) return nullptr;
  auto found = store::commandOfNodeExists(tx, n.ID, command_id);
  if (!found.ok()) return util::NewServerError(found.error());
  if (!*found) return Forbidden("command.not.belong.node");
  return nullptr;
}

// The command is found by node and kind. An ID set in cmd is ignored, and of its other fields only
// the status is written.
core::Error Service::UpdateBackupCommandStatus(model::DBContext& c, const model::BackupCommand& cmd) {
  bool updated = TC_TRY(store::updateLatestCommandStatus(c.GetTx(), cmd.NodeID, cmd.Command, cmd.Status, clock_.Now()));
  if (!updated) return core::errors::New("can't find command to update");
  return nullptr;
}

core::Result<std::vector<model::BackupCommand>> Service::ListExpectedBackupCommands(model::DBContext& c,
                                                                                    const model::Domain& d) {
  return store::listExpectedCommands(c.GetTx(), d.ID);
}

core::Result<std::optional<model::BackupCommand>> Service::GetLastBackupCommandOnNode(model::DBContext& c,
                                                                                      const model::DomainNode& n) {
  return store::getLastCommandOnNode(c.GetTx(), n.ID);
}

// Runs one query per node, in the order the domain service lists them. Nodes without commands are
// left out, so the result can be shorter than the node list and positions don't match; use NodeID
// to pair them.
core::Result<std::vector<model::BackupCommand>> Service::ListLastBackupCommands(model::DBContext& c,
                                                                                const model::Domain& d) {
  auto nodes = services_.DomainService()->ListDomainNodes(c, d);
  if (!nodes.ok()) return util::NewServerError(nodes.error());
  std::vector<model::BackupCommand> out;
  for (const auto& n : *nodes) {
    auto last = GetLastBackupCommandOnNode(c, n);
    if (!last.ok()) return util::NewServerError(last.error());
    if (*last) out.push_back(std::move(**last));
  }
  return out;
}

core::Result<model::BackupDescriptionPage> Service::ListBackups(model::DBContext& c, const model::Domain& d,
                                                                const util::ListPageParams& page) {
  return store::listBackups(c.GetTx(), d.ID, page);
}

core::Error Service::DeleteBackup(model::DBContext& c, const model::Domain& d, int64_t backup_id) {
  auto b = TC_TRY(store::getBackup(c.GetTx(), d.ID, backup_id));
  if (!b) return Forbidden("backup.not.belong.domain");
  // Only the file row is handed over; the backup row isn't touched here. Look-ups and lists skip a
  // backup once its file row has a history time, so a repeated delete then gets the 403 above.
  return files_->DeleteFileInfo(c, "", {b->FileInfo});
}

core::Result<model::BackupDescription> Service::CreateBackupDescription(model::DBContext& c,
                                                                        const model::BackupDescription& in) {
  model::BackupDescription b = in;
  // The file row must exist before the backup row, because insertBackup stores its id as
  // file_info_id.
  b.SetFileInfo(TC_TRY(files_->CreateFileInfo(c, model::FileRowOf<model::BackupDescription>(b))));
  b.ChangeTime = clock_.Now();
  b.ID = TC_TRY(store::insertBackup(c.GetTx(), b));
  return b;
}

core::Error Service::UploadBackup(model::TVCContext& c, const model::BackupDescription& in, const std::string& data) {
  auto uploader = services_.UploaderService();
  model::StorageQuota quota = TC_TRY(uploader->GetQuotaForDomain(c, in.FileInfo.DomainID.value_or(0)));
  // UploadFile reads through the raw pointer p.Body, so body must stay alive until that call
  // returns.
  io::StringReader body(data);
  model::UploadFileParams p;
  p.Name = in.FileInfo.OriginalName;
  p.FileType = "backup";
  p.MimeType = in.FileInfo.MimeType;
  p.Size = in.FileInfo.Size;
  p.Body = &body;
  p.Quota = quota;
  // A failure up to here returns at once, since no stored file has to be removed yet.
  model::FileID stored = TC_TRY(uploader->UploadFile(p));
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    model::BackupDescription b = in;
    // The key exists only after the upload. It replaces whatever key the caller's description had,
    // so that the file row points at the stored data.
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
