#pragma once
// The statements on the tables "tvn_sync_backup" (a node's backup and restore commands) and
// "backup" (the stored backups, each with its row of "file_info"). A backup is live while its
// file row has no history time. Single-row look-ups give no record and no error when nothing
// matches.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/files.h"

namespace db {
class Queryer;
}
namespace local_tarvocloud::util {
class ListPageParams;
}

namespace local_tarvocloud::service::backup::store {

// Commands of the node and kind still waiting for the installation.
core::Result<int64_t> countExpectedCommands(db::Queryer& q, int64_t node_id, const std::string& command);
core::Error insertCommand(db::Queryer& q, const model::BackupCommand& c);
// Whether a waiting command of the node was cancelled.
core::Result<bool> cancelExpectedCommand(db::Queryer& q, int64_t node_id, int64_t command_id, core::Time now);
// Whether the node has a command of that id, in any state.
core::Result<bool> commandOfNodeExists(db::Queryer& q, int64_t node_id, int64_t command_id);
// Sets the status of the node's newest command of the kind; false when it has none.
core::Result<bool> updateLatestCommandStatus(db::Queryer& q, int64_t node_id, const std::string& command,
                                             const std::string& status, core::Time now);
// The waiting commands of every node of the domain, oldest first.
core::Result<std::vector<model::BackupCommand>> listExpectedCommands(db::Queryer& q, int64_t domain_id);
core::Result<std::optional<model::BackupCommand>> getLastCommandOnNode(db::Queryer& q, int64_t node_id);

// The domain's live backup of that id.
core::Result<std::optional<model::BackupDescription>> getBackup(db::Queryer& q, int64_t domain_id, int64_t backup_id);
// The domain's live backups, newest file first.
core::Result<model::BackupDescriptionPage> listBackups(db::Queryer& q, int64_t domain_id,
                                                       const util::ListPageParams& page);
// The new row's id; the file row is stored already.
core::Result<int64_t> insertBackup(db::Queryer& q, const model::BackupDescription& b);

}  // namespace local_tarvocloud::service::backup::store
