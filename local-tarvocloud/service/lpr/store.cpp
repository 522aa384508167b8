#include "local-tarvocloud/service/lpr/store.h"

#include "local-tarvocloud/model/file_lists_fields.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::lpr::store {
namespace {

using model::LPRList;
using model::LPRNumber;

// The user's own lists and those shared to them; $1 the user, $2 the shared ids.
const std::string kMine = "(l.owner_id = $1 OR l.id = ANY($2))";

}  // namespace

core::Result<std::optional<LPRList>> getActiveList(db::Queryer& q, int64_t id) {
  return db::Find<LPRList>(q, "SELECT * FROM lpr_list WHERE id = $1 AND history_time IS NULL", id);
}

core::Result<std::optional<LPRList>> getListOfNumber(db::Queryer& q, int64_t number_id) {
  return db::Find<LPRList>(q,
                           "SELECT l.* FROM lpr_list l JOIN lpr_number n ON n.lpr_list_id = l.id "
                           "WHERE n.id = $1 AND n.history_time IS NULL AND l.history_time IS NULL",
                           number_id);
}

core::Result<std::vector<LPRList>> listActiveListsByIDs(db::Queryer& q, const std::vector<int64_t>& ids) {
  return db::Select<LPRList>(q, "SELECT * FROM lpr_list WHERE id = ANY($1) AND history_time IS NULL", ids);
}

core::Result<std::vector<LPRList>> listListsOfNumbers(db::Queryer& q, const std::vector<int64_t>& number_ids) {
  return db::Select<LPRList>(q,
                             "SELECT * FROM lpr_list WHERE history_time IS NULL AND id IN "
                             "(SELECT lpr_list_id FROM lpr_number WHERE id = ANY($1) "
                             "AND history_time IS NULL)",
                             number_ids);
}

core::Result<std::vector<model::LPRListWithRole>> listListsWithRole(db::Queryer& q, int64_t user_id, int64_t limit,
                                                                    int64_t offset) {
  return db::Select<model::LPRListWithRole>(
      q,
      "SELECT l.*, s.role, u.email FROM lpr_list l "
      "JOIN lpr_list_share s ON s.lpr_list_id = l.id AND s.user_id = $1 "
      "AND s.to_user_id IS NULL AND s.to_time IS NULL "
      "JOIN users u ON u.id = s.from_user_id WHERE l.history_time IS NULL "
      "UNION ALL "
      "SELECT l.*, NULL, NULL FROM lpr_list l WHERE l.owner_id = $1 AND l.history_time IS NULL "
      "ORDER BY name LIMIT $2 OFFSET $3",
      user_id, limit, offset);
}

core::Result<std::vector<std::string>> listVMSIDsByOwner(db::Queryer& q, int64_t user_id) {
  return db::SelectColumn<std::string>(q, "SELECT vms_id FROM lpr_list WHERE owner_id = $1 AND history_time IS NULL",
                                       user_id);
}

core::Error createList(db::Queryer& q, LPRList& l) {
  return q
      .QueryRow("INSERT INTO lpr_list (name, description, score, owner_id) VALUES ($1, $2, $3, $4) RETURNING id",
                l.Name, l.Description, l.Score, l.OwnerID)
      .Scan(l.ID);
}

core::Error updateList(db::Queryer& q, const LPRList& l) {
  return q
      .Exec(
          "UPDATE lpr_list SET name = $2, description = $3, score = $4, owner_id = $5, change_time = $6 WHERE id = $1",
          l.ID, l.Name, l.Description, l.Score, l.OwnerID, l.ChangeTime)
      .error();
}

core::Error markListNumbersDeleted(db::Queryer& q, int64_t list_id, core::Time now) {
  return q.Exec("UPDATE lpr_number SET history_time = $2 WHERE lpr_list_id = $1 AND history_time IS NULL", list_id, now)
      .error();
}

core::Error markListDeleted(db::Queryer& q, int64_t list_id, core::Time now) {
  return q.Exec("UPDATE lpr_list SET history_time = $2 WHERE id = $1", list_id, now).error();
}

core::Error markListsChanged(db::Queryer& q, const std::vector<int64_t>& ids, core::Time now) {
  TC_TRY(q.Exec("UPDATE lpr_list SET change_time = $2 WHERE id = ANY($1)", ids, now));
  TC_TRY(q.Exec("UPDATE lpr_number SET change_time = $2 WHERE lpr_list_id = ANY($1)", ids, now));
  return nullptr;
}

core::Result<std::optional<LPRNumber>> getActiveNumber(db::Queryer& q, int64_t id) {
  return db::Find<LPRNumber>(q, "SELECT * FROM lpr_number WHERE id = $1 AND history_time IS NULL", id);
}

core::Result<std::vector<LPRNumber>> listNumbersIn(db::Queryer& q, int64_t list_id,
                                                   const std::vector<std::string>& numbers) {
  return db::Select<LPRNumber>(q,
                               "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL "
                               "AND upper(number) = ANY($2::text[])",
                               list_id, numbers);
}

core::Result<std::vector<LPRNumber>> listNumbersEqual(db::Queryer& q, int64_t list_id, const std::string& number) {
  return db::Select<LPRNumber>(
      q, "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND number = $2 AND history_time IS NULL", list_id, number);
}

core::Result<std::vector<LPRNumber>> listNumbersByList(db::Queryer& q, int64_t list_id) {
  return db::Select<LPRNumber>(q, "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL", list_id);
}

core::Result<std::vector<LPRNumber>> listNumbersPage(db::Queryer& q, int64_t list_id, const std::string& filter,
                                                     int64_t limit, int64_t offset) {
  return db::Select<LPRNumber>(q,
                               "SELECT * FROM lpr_number WHERE lpr_list_id = $1 "
                               "AND history_time IS NULL "
                               "AND ($2 = '' OR upper(number) LIKE '%' || $2 || '%') "
                               "ORDER BY id LIMIT $3 OFFSET $4",
                               list_id, filter, limit, offset);
}

core::Result<int64_t> countNumbers(db::Queryer& q, int64_t list_id) {
  int64_t n = 0;
  TC_CHECK(
      q.QueryRow("SELECT count(*) FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL", list_id).Scan(n));
  return n;
}

// Arrays travel as two parameters, where VALUES would stop at the protocol's 65,535.
core::Result<std::vector<LPRNumber>> insertNumbers(db::Queryer& q, const LPRList& l,
                                                   const std::vector<std::string>& numbers,
                                                   const std::vector<std::optional<std::string>>& comments) {
  if (numbers.empty()) return std::vector<LPRNumber>();
  return db::Select<LPRNumber>(q,
                               "INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, comment) "
                               "SELECT t.n, $3, $4, t.c FROM unnest($1::text[], $2::text[]) "
                               "WITH ORDINALITY AS t(n, c, i) ORDER BY t.i "
                               "RETURNING id, number, comment",
                               numbers, comments, l.ID, l.VmsID);
}

core::Error updateNumber(db::Queryer& q, int64_t id, core::Time now, const std::optional<std::string>& number,
                         const std::optional<std::string>& comment) {
  return q
      .Exec(
          "UPDATE lpr_number SET change_time = $2, number = COALESCE($3, number), "
          "comment = CASE WHEN $5 THEN $4 ELSE comment END WHERE id = $1",
          id, now, number, comment, comment.has_value())
      .error();
}

core::Error markNumbersDeleted(db::Queryer& q, const std::vector<int64_t>& ids, core::Time now) {
  return q.Exec("UPDATE lpr_number SET history_time = $2 WHERE id = ANY($1) AND history_time IS NULL", ids, now)
      .error();
}

core::Result<std::optional<model::LPRListShare>> getActiveShare(db::Queryer& q, int64_t list_id, int64_t from_user_id,
                                                                int64_t user_id) {
  return db::Find<model::LPRListShare>(q,
                                       "SELECT * FROM lpr_list_share WHERE lpr_list_id = $1 "
                                       "AND from_user_id = $2 AND user_id = $3 "
                                       "AND to_user_id IS NULL AND to_time IS NULL",
                                       list_id, from_user_id, user_id);
}

core::Result<std::vector<model::LPRListShareWithEmail>> listActiveSharesWithEmail(db::Queryer& q, int64_t list_id) {
  return db::Select<model::LPRListShareWithEmail>(
      q,
      "SELECT s.*, u.email, f.email AS from_email FROM lpr_list_share s "
      "JOIN users u ON u.id = s.user_id JOIN users f ON f.id = s.from_user_id "
      "WHERE s.lpr_list_id = $1 AND s.to_user_id IS NULL AND s.to_time IS NULL",
      list_id);
}

core::Error updateShareRole(db::Queryer& q, int64_t id, const std::string& role) {
  return q.Exec("UPDATE lpr_list_share SET role = $2 WHERE id = $1", id, role).error();
}

core::Error createShare(db::Queryer& q, int64_t list_id, const std::string& role, int64_t user_id, int64_t from_user_id,
                        core::Time now) {
  return q
      .Exec(
          "INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) "
          "VALUES ($1, $2, $3, $4, $5)",
          list_id, role, user_id, from_user_id, now)
      .error();
}

// Only the active rows end: closed ones keep the end they had.
core::Error endShares(db::Queryer& q, const std::vector<int64_t>& list_ids, int64_t user_id, int64_t by,
                      core::Time now) {
  return q
      .Exec(
          "UPDATE lpr_list_share SET to_user_id = $3, to_time = $4 WHERE lpr_list_id = ANY($1) AND user_id = $2 "
          "AND to_user_id IS NULL AND to_time IS NULL",
          list_ids, user_id, by, now)
      .error();
}

core::Result<std::vector<int64_t>> listActiveShareUsers(db::Queryer& q, const std::vector<int64_t>& list_ids) {
  return db::SelectColumn<int64_t>(
      q, "SELECT user_id FROM lpr_list_share WHERE lpr_list_id = ANY($1) AND to_user_id IS NULL AND to_time IS NULL",
      list_ids);
}

core::Result<std::vector<int64_t>> listEndedShareUsers(db::Queryer& q, const std::vector<int64_t>& list_ids) {
  return db::SelectColumn<int64_t>(q,
                                   "SELECT user_id FROM lpr_list_share WHERE lpr_list_id = ANY($1) "
                                   "AND to_user_id IS NOT NULL AND to_time IS NOT NULL",
                                   list_ids);
}

core::Result<std::vector<int64_t>> listSharedListIDs(db::Queryer& q, int64_t user_id) {
  return db::SelectColumn<int64_t>(
      q, "SELECT lpr_list_id FROM lpr_list_share WHERE user_id = $1 AND to_user_id IS NULL AND to_time IS NULL",
      user_id);
}

core::Result<std::vector<LPRList>> listChangedLists(db::Queryer& q, int64_t user_id, const std::vector<int64_t>& shared,
                                                    core::Time version) {
  return db::Select<LPRList>(
      q, "SELECT l.* FROM lpr_list l WHERE " + kMine + " AND l.change_time > $3 AND l.history_time IS NULL", user_id,
      shared, version);
}

core::Result<std::vector<LPRNumber>> listChangedNumbers(db::Queryer& q, int64_t user_id,
                                                        const std::vector<int64_t>& shared, core::Time version) {
  return db::Select<LPRNumber>(q,
                               "SELECT n.* FROM lpr_number n JOIN lpr_list l ON l.id = n.lpr_list_id WHERE " + kMine +
                                   " AND n.history_time IS NULL AND n.change_time > $3 AND l.history_time IS NULL",
                               user_id, shared, version);
}

core::Result<std::vector<LPRList>> listRemovedLists(db::Queryer& q, int64_t user_id, const std::vector<int64_t>& shared,
                                                    core::Time version) {
  return db::Select<LPRList>(q, "SELECT l.* FROM lpr_list l WHERE " + kMine + " AND l.history_time > $3", user_id,
                             shared, version);
}

core::Result<std::vector<LPRNumber>> listRemovedNumbers(db::Queryer& q, int64_t user_id,
                                                        const std::vector<int64_t>& shared, core::Time version) {
  return db::Select<LPRNumber>(q,
                               "SELECT n.* FROM lpr_number n JOIN lpr_list l ON l.id = n.lpr_list_id WHERE " + kMine +
                                   " AND n.history_time > $3",
                               user_id, shared, version);
}

core::Result<std::vector<LPRList>> listUnsharedLists(db::Queryer& q, int64_t user_id, core::Time version) {
  return db::Select<LPRList>(q,
                             "SELECT l.* FROM lpr_list l WHERE EXISTS (SELECT 1 FROM lpr_list_share s "
                             "WHERE s.lpr_list_id = l.id AND s.user_id = $1 "
                             "AND s.to_user_id IS NOT NULL AND s.to_time > $2)",
                             user_id, version);
}

}  // namespace local_tarvocloud::service::lpr::store
