/*
 * Holds the SQL behind the backup service, for node commands and for stored backups. The functions
 * keep no state and run on the Queryer they are given, so the caller decides which transaction
 * they belong to. Commands are matched by node, kind and status; backups are read joined with
 * their file row, which supplies the domain and the deletion mark. Database errors are passed up,
 * while updates that match nothing come back as false.
 */
#include "local-tarvocloud/service/backup/store.h"

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/sync.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::backup::store {
namespace {

// The names carry the prefix c, so a query that uses this list must give tvn_sync_backup the alias
// c.
constexpr std::string_view kCommandColumns =
    "c.id, c.node_id, c.command, c.status, c.backup_file_id, c.local, c.shared, c.tickets, c.change_time";

std::string Expect() { return std::string(model::kSyncExpect); }

// Stops before any WHERE, so callers add their own condition, with a leading space and the aliases
// b and f. The inner join leaves out a backup without a file row.
std::string BackupSelect() {
  return "SELECT b.id, b.file_info_id, b.change_time, b.local, b.shared, b.tickets, " + model::FileInfoColumnsText() +
         " FROM backup b JOIN file_info f ON b.file_info_id = f.id";
}

}  // namespace

core::Result<int64_t> countExpectedCommands(db::Queryer& q, int64_t node_id, const std::string& command) {
  int64_t n = 0;
  TC_CHECK(q.QueryRow("SELECT count(*) FROM tvn_sync_backup WHERE node_id = $1 AND command = $2 AND status = $3",
                      node_id, command, Expect())
               .Scan(n));
  return n;
}

// Names no change_time, so a new row starts with the column's default.
core::Error insertCommand(db::Queryer& q, const model::BackupCommand& c) {
  return q
      .Exec(
          "INSERT INTO tvn_sync_backup (node_id, command, status, backup_file_id, local, shared, tickets) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7)",
          c.NodeID, c.Command, c.Status, c.BackupFileIDToRestore, c.LocalConfiguration, c.SharedConfiguration,
          c.Tickets)
      .error();
}

core::Result<bool> cancelExpectedCommand(db::Queryer& q, int64_t node_id, int64_t command_id, core::Time now) {
  // The test for the waiting status is part of the UPDATE itself, so a command that has already
  // finished is never overwritten as cancelled. A wrong id, another node's command and a finished
  // one all change no row and give false.
  auto r = TC_TRY(q.Exec(
      "UPDATE tvn_sync_backup SET status = 'cancelled', change_time = $3 WHERE id = $1 AND node_id = $2 AND status "
      "= $4",
      command_id, node_id, now, Expect()));
  return r.RowsAffected() > 0;
}

core::Result<bool> commandOfNodeExists(db::Queryer& q, int64_t node_id, int64_t command_id) {
  int64_t found = 0;
  TC_CHECK(q.QueryRow("SELECT count(*) FROM tvn_sync_backup WHERE id = $1 AND node_id = $2", command_id, node_id)
               .Scan(found));
  return found > 0;
}

core::Result<bool> updateLatestCommandStatus(db::Queryer& q, int64_t node_id, const std::string& command,
                                             const std::string& status, core::Time now) {
  // The inner query picks one id, so at most one row changes. Newest means latest change_time, and
  // on equal times the higher id wins: of ids 5 and 6 with the same time, 6 is updated.
  auto r = TC_TRY(q.Exec(
      "UPDATE tvn_sync_backup SET status = $3, change_time = $4 WHERE id = (SELECT id FROM tvn_sync_backup WHERE "
      "node_id = $1 AND command = $2 ORDER BY change_time DESC, id DESC LIMIT 1)",
      node_id, command, status, now));
  return r.RowsAffected() > 0;
}

// A command row has no domain of its own, so the join with domain_node limits the list. The order
// is by id, that is by insertion, not by change_time.
core::Result<std::vector<model::BackupCommand>> listExpectedCommands(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::BackupCommand>(
      q,
      "SELECT " + std::string(kCommandColumns) +
          " FROM tvn_sync_backup c JOIN domain_node n ON n.domain_id = $1 AND n.id = c.node_id AND c.status = $2 "
          "ORDER BY c.id",
      domain_id, Expect());
}

// Looks at every kind and status, and sorts by the last change rather than by creation. If command
// 5 was reported at 10:05 and command 6 last changed at 10:00, command 5 is returned.
core::Result<std::optional<model::BackupCommand>> getLastCommandOnNode(db::Queryer& q, int64_t node_id) {
  return db::Find<model::BackupCommand>(q,
                                        "SELECT " + std::string(kCommandColumns) +
                                            " FROM tvn_sync_backup c WHERE c.node_id = $1 ORDER BY "
                                            "c.change_time DESC, c.id DESC LIMIT 1",
                                        node_id);
}

// The domain comes from the file row. A missing id, a foreign domain and a deleted backup all give
// an empty optional, so callers can't tell them apart.
core::Result<std::optional<model::BackupDescription>> getBackup(db::Queryer& q, int64_t domain_id, int64_t backup_id) {
  return db::Find<model::BackupDescription>(
      q, BackupSelect() + " WHERE b.id = $1 AND f.domain_id = $2 AND f.history_time IS NULL", backup_id, domain_id);
}

core::Result<model::BackupDescriptionPage> listBackups(db::Queryer& q, int64_t domain_id,
                                                       const util::ListPageParams& page) {
  model::BackupDescriptionPage out;
  int64_t total = 0;
  // The joined query is wrapped as sub, so its output columns can be addressed by name. The quotes
  // make "file_info.create_time" a single column name with a dot in it, not a table and a column.
  TC_CHECK(dao::PageQuery(
      q, "SELECT {SELECT_COLUMNS} FROM (" + BackupSelect() + " WHERE f.domain_id = $1 AND f.history_time IS NULL) sub",
      "ORDER BY \"file_info.create_time\" DESC", page, total, out.Backups, {db::Arg(domain_id)}));
  // Count is the number of rows on this page; Total is the figure PageQuery fills in.
  out.Count = static_cast<long long>(out.Backups.size());
  out.Total = total;
  return out;
}

// FileInfoID must already hold the id of the stored file row, since later reads join on it. The id
// in b is ignored; the database gives out the new one.
core::Result<int64_t> insertBackup(db::Queryer& q, const model::BackupDescription& b) {
  int64_t id = 0;
  TC_CHECK(q.QueryRow("INSERT INTO backup (file_info_id, change_time, local, shared, tickets) VALUES ($1, $2, $3, "
                      "$4, $5) RETURNING id",
                      b.FileInfoID, b.ChangeTime, b.BackupMetadata.LocalConfiguration,
                      b.BackupMetadata.SharedConfiguration, b.BackupMetadata.Tickets)
               .Scan(id));
  return id;
}

}  // namespace local_tarvocloud::service::backup::store
