/*
 * Turns recoveries into rows of the table and back, on a connection the caller passes in. Both
 * reads go through Scan, which takes columns by position, so its arguments have to stay in the
 * order of columns::kRecovery. The writes bind their parameters by position too. A database error
 * is handed back to the caller as it came, and no statement here opens a transaction.
 */
#include "tarvodata/internal/app/supplier/recovery/store.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "tarvodata/internal/app/supplier/recovery/store_columns.h"

namespace tarvodata::internal::app::supplier::recovery::store {

namespace {

core::Result<std::vector<Recovery>> Scan(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  std::vector<Recovery> out;
  while (rows->Next()) {
    Recovery r;
    // These two columns can be null and have no coalesce in the column list, so a null is caught
    // here and becomes a default Time.
    std::optional<core::Time> from, to;
    if (auto e = rows->Scan(r.ID, r.TeamID, from, to, r.Count, r.EventsOffset, r.ServerID, r.EventType)) return e;
    r.From = from.value_or(core::Time{});
    r.To = to.value_or(core::Time{});
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

core::Error createRecovery(db::Queryer& q, const Recovery& r) {
  // Three fixed values and eight parameters fill the eleven columns of kInsert in order.
  auto res =
      q.Exec(core::Sprintf("INSERT INTO recoveries (%s) VALUES (now(), now(), NULL, $1, $2, $3, $4, $5, $6, $7, $8)",
                           columns::kInsert),
             r.ID, r.TeamID, r.From, r.To, r.Count, r.EventsOffset, r.ServerID, r.EventType);
  return res.ok() ? nullptr : res.error();
}

core::Result<std::optional<Recovery>> getRecoveryByIDAndTeamID(db::Queryer& q, const std::string& id,
                                                               const std::string& team_id) {
  auto all = Scan(
      q.Query(core::Sprintf("SELECT %s FROM recoveries WHERE id = $1 AND team_id = $2 AND deleted_at IS NULL LIMIT 1",
                            columns::kRecovery),
              id, team_id));
  if (!all.ok()) return all.error();
  // Another team's recovery ends here too, like an unknown id.
  if (all->empty()) return std::optional<Recovery>{};
  return std::optional<Recovery>(std::move(all->front()));
}

core::Result<std::vector<Recovery>> getUncompletedRecoveries(db::Queryer& q, const std::string& server_id,
                                                             const std::string& team_id,
                                                             const std::optional<std::string>& event_type) {
  // Inequality, not less-than: offset 9 of count 5 stays listed. A null on either side leaves the
  // row out.
  const std::string where = "deleted_at IS NULL AND team_id = $1 AND server_id = $2 AND events_offset <> count";
  if (!event_type)
    return Scan(
        q.Query(core::Sprintf("SELECT %s FROM recoveries WHERE %s", columns::kRecovery, where), team_id, server_id));
  return Scan(
      q.Query(core::Sprintf("SELECT %s FROM recoveries WHERE %s AND event_type = $3", columns::kRecovery, where),
              team_id, server_id, *event_type));
}

core::Error updateRecovery(db::Queryer& q, const Recovery& r) {
  // All fields are overwritten, so r should come from a full read. The team is set, not matched.
  auto res = q.Exec(
      R"(UPDATE recoveries SET team_id = $2, "from" = $3, "to" = $4, count = $5, events_offset = $6, server_id = $7,
           event_type = $8, updated_at = now() WHERE id = $1 AND deleted_at IS NULL)",
      r.ID, r.TeamID, r.From, r.To, r.Count, r.EventsOffset, r.ServerID, r.EventType);
  return res.ok() ? nullptr : res.error();
}

}  // namespace tarvodata::internal::app::supplier::recovery::store
