/*
 * Builds PostgreSQL statements and runs them through the db::Queryer the caller passes, turning
 * rows into model records; between calls it keeps only constant SQL fragments and a sort table.
 * Rows are not deleted here: ending one fills its end columns, and the reads either skip ended
 * rows or look for them. An on-site server's update starts with listSharedListIDs, whose ids go as
 * shared into the changed and removed queries, which compare stored times with since. Those
 * queries find only what the writers stamped, so a write that leaves out change_time or
 * history_time stays unseen by them.
 */
#include "local-tarvocloud/service/faces/store.h"

#include <map>

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/file_lists_fields.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/util/params.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::faces::store {
namespace {

using model::FaceDescription;
using model::FaceListDescription;

// The text ends in "WHERE ", so a caller must append at least one condition, using the names face
// and f (the file row). The inner join leaves out a face that has no file row. Built once, on
// first use.
const std::string& FaceSelect() {
  static const std::string sql = "SELECT face.*,\n" + model::FileInfoColumnsText() +
                                 "\nFROM face JOIN file_info f ON face.file_info_id = f.id\nWHERE ";
  return sql;
}

// The user's own lists and those shared to them; $1 the user, $2 the shared ids.
const std::string kMine = "(fl.owner_id = $1 OR fl.id = ANY($2))";

// Only the first key counts. It picks a fixed term from the table and is never itself put into the
// SQL, so a new sort key needs an entry here. "-name" gives "ORDER BY name DESC", "name" gives
// "ORDER BY name ASC".
std::string OrderBy(const std::vector<std::string>& keys) {
  // The terms name output columns of the subquery in listFacesPage. "file_info.create_time" is
  // quoted because the dot is part of one column name, not a table prefix. std::less<> lets find
  // take the string_view directly.
  static const std::map<std::string, std::string, std::less<>> terms = {{"uploadedTime", "\"file_info.create_time\""},
                                                                        {"name", "name"},
                                                                        {"comment", "comment"},
                                                                        {"additionalComment", "additional_comment"},
                                                                        {"surname", "surname"},
                                                                        {"title", "title"},
                                                                        {"department", "department"}};
  std::string fallback = "ORDER BY \"file_info.create_time\" DESC";
  if (keys.empty() || keys[0].empty()) return fallback;
  std::string_view k = keys[0];
  // front() needs a non-empty key, which the check above ensures. A lone "-" becomes an empty key,
  // misses the table and gets the fallback.
  bool desc = k.front() == '-';
  if (desc) k.remove_prefix(1);
  auto it = terms.find(k);
  if (it == terms.end()) return fallback;
  return "ORDER BY " + it->second + (desc ? " DESC" : " ASC");
}

}  // namespace

// Only the existence of a row matters, so a constant is selected and Next() is the answer. An
// ended list does not block its name from being used again.
core::Result<bool> listNameTaken(db::Queryer& q, const std::string& name, int64_t owner_id) {
  auto taken = TC_TRY(
      q.Query("SELECT '1' FROM face_list WHERE name = $1 AND owner_id = $2 AND history_time IS NULL", name, owner_id));
  return taken.Next();
}

// Columns not named here, change_time among them, take their table defaults.
core::Error createList(db::Queryer& q, FaceListDescription& l) {
  return q
      .QueryRow(
          "INSERT INTO face_list (name, description, score, owner_id, vms_id) VALUES ($1, $2, $3, $4, $5) "
          "RETURNING id",
          l.Name, l.Description, l.Score, l.OwnerID, l.VmsID)
      .Scan(l.ID);
}

core::Result<FaceListDescription> getActiveList(db::Queryer& q, int64_t id) {
  return db::Get<FaceListDescription>(q, "SELECT * FROM face_list WHERE id = $1 AND history_time IS NULL", id);
}

// Only the list's history is tested, so a face whose file row has ended still leads to its list.
core::Result<FaceListDescription> getActiveListOfFace(db::Queryer& q, int64_t face_id) {
  return db::Get<FaceListDescription>(q,
                                      "SELECT fl.* FROM face_list fl JOIN face f ON f.face_list_id = fl.id "
                                      "WHERE f.id = $1 AND fl.history_time IS NULL",
                                      face_id);
}

// DISTINCT gives a list once however many of its faces are asked for: faces 1 and 2 in list 7 and
// face 3 in list 9 give two rows. The result therefore does not line up with face_ids by position.
core::Result<std::vector<FaceListDescription>> listActiveListsOfFaces(db::Queryer& q,
                                                                      const std::vector<int64_t>& face_ids) {
  return db::Select<FaceListDescription>(q,
                                         "SELECT DISTINCT fl.* FROM face_list fl JOIN face f ON fl.id = f.face_list_id "
                                         "WHERE f.id = ANY($1) AND fl.history_time IS NULL",
                                         face_ids);
}

core::Result<std::vector<FaceListDescription>> listActiveListsByIDs(db::Queryer& q, const std::vector<int64_t>& ids) {
  return db::Select<FaceListDescription>(q, "SELECT * FROM face_list WHERE id = ANY($1) AND history_time IS NULL", ids);
}

core::Result<std::vector<std::string>> listVMSIDsByOwner(db::Queryer& q, int64_t user_id) {
  return db::SelectColumn<std::string>(q, "SELECT vms_id FROM face_list WHERE owner_id = $1 AND history_time IS NULL",
                                       user_id);
}

// Both halves must yield the same columns, so own lists get NULL for role and email. The ORDER BY
// covers the whole union, which mixes shared and own lists by name. UNION ALL removes no
// duplicates: a list with two active shares to the user comes twice, once per sharer.
core::Result<std::vector<model::FaceListsWithRoleForDB>> listListsWithRole(db::Queryer& q, int64_t user_id) {
  return db::Select<model::FaceListsWithRoleForDB>(
      q,
      "SELECT fl.*, s.role, u.email FROM face_list fl "
      "JOIN face_list_share s ON s.face_list_id = fl.id "
      "JOIN users u ON u.id = s.from_user_id "
      "WHERE s.user_id = $1 AND s.to_user_id IS NULL AND s.to_time IS NULL AND fl.history_time IS NULL "
      "UNION ALL "
      "SELECT fl.*, NULL, NULL FROM face_list fl WHERE fl.owner_id = $1 AND fl.history_time IS NULL "
      "ORDER BY name",
      user_id);
}

// All five columns are overwritten from l, history_time included, so l should hold the full
// current record and not just the fields to change.
core::Error updateList(db::Queryer& q, FaceListDescription& l) {
  return q
      .QueryRow(
          "UPDATE face_list SET name = $2, description = $3, score = $4, change_time = $5, "
          "history_time = $6 WHERE id = $1 RETURNING owner_id",
          l.ID, l.Name, l.Description, l.Score, l.ChangeTime, l.HistoryTime)
      .Scan(l.OwnerID);
}

// The caller sets l.HistoryTime first. Faces, shares and change_time stay as they are;
// listRemovedLists finds the list by the history time alone.
core::Error markListDeleted(db::Queryer& q, FaceListDescription& l) {
  return q.QueryRow("UPDATE face_list SET history_time = $2 WHERE id = $1 RETURNING owner_id", l.ID, l.HistoryTime)
      .Scan(l.OwnerID);
}

core::Error markListsChanged(db::Queryer& q, const std::vector<int64_t>& ids, core::Time now) {
  TC_TRY(q.Exec("UPDATE face_list SET change_time = $2 WHERE id = ANY($1)", ids, now));
  // listChangedFaces goes by the face's own change time, not the list's. With since 50, a face
  // last changed at 10 would be missed; stamped with now 60, it is sent.
  TC_TRY(q.Exec("UPDATE face SET change_time = $2 WHERE face_list_id = ANY($1)", ids, now));
  return nullptr;
}

// Whether a face is live is read from its file row only; the history of its list is not tested.
core::Result<std::optional<FaceDescription>> findActiveFace(db::Queryer& q, int64_t id) {
  return db::Find<FaceDescription>(q, FaceSelect() + "face.id = $1 AND f.history_time IS NULL", id);
}

core::Result<std::vector<FaceDescription>> listActiveFaces(db::Queryer& q, const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::vector<FaceDescription>();
  return db::Select<FaceDescription>(q, FaceSelect() + "face.id = ANY($1) AND f.history_time IS NULL", ids);
}

core::Result<std::vector<FaceDescription>> listActiveFacesOfList(db::Queryer& q, int64_t list_id) {
  return db::Select<FaceDescription>(q, FaceSelect() + "face.face_list_id = $1 AND f.history_time IS NULL", list_id);
}

// The faces are selected in a subquery so that the sort terms can refer to plain output names such
// as name, which would otherwise have to be told apart between the joined tables.
core::Error listFacesPage(db::Queryer& q, int64_t list_id, const std::string& filter,
                          const std::vector<std::string>& sort, const util::ListPageParams& paging, int64_t& total,
                          std::vector<FaceDescription>& out) {
  // The condition follows an AND, so without a filter it still needs to be something valid.
  std::string cond = "TRUE";
  if (!filter.empty()) {
    cond.clear();
    // The columns share one parameter, $2. The brackets are needed because AND binds tighter than
    // OR: without them a match on comment would let in faces of other lists and ended ones. A NULL
    // column does not stop another from matching.
    for (const char* col : {"name", "comment", "surname", "department", "additional_comment", "title"})
      cond += (cond.empty() ? "(" : " OR ") + std::string("face.") + col + " ILIKE '%' || $2 || '%'";
    cond += ")";
  }
  std::string sql = "SELECT\n{SELECT_COLUMNS}\nFROM (\nSELECT\nface.*,\n" + model::FileInfoColumnsText() +
                    "\nFROM\nface\nJOIN file_info f ON face.file_info_id = f.id\nWHERE\nface.face_list_id = $1 AND\n"
                    "f.history_time IS NULL AND\n" +
                    cond + "\n) sub";
  // The arguments must match the placeholders: $2 is in the text only when there is a filter.
  return dao::PageQuery(q, sql, OrderBy(sort), paging, total, out,
                        filter.empty() ? std::vector<db::Arg>{db::Arg(list_id)}
                                       : std::vector<db::Arg>{db::Arg(list_id), db::Arg(filter)});
}

// Here f is the face and file_info goes by its full name, the reverse of FaceSelect, so conditions
// cannot be copied between the two. Ids without a live face are simply absent from the result.
core::Result<std::vector<model::FacePreview>> listPreviews(db::Queryer& q, const std::vector<std::string>& vms_ids) {
  return db::Select<model::FacePreview>(
      q,
      "SELECT f.vms_id, file_info.key, f.name, f.surname, f.comment, f.additional_comment, f.age, f.gender, "
      "f.department, f.title FROM file_info JOIN face f ON f.file_info_id = file_info.id "
      "WHERE f.vms_id = ANY($1) AND file_info.history_time IS NULL",
      vms_ids);
}

// The caller sets f.ChangeTime, by which listChangedFaces later finds the new face. Meta is sent
// as text and cast, so text that is not valid JSON fails the insert.
core::Error insertFace(db::Queryer& q, FaceDescription& f) {
  return q
      .QueryRow(
          "INSERT INTO face (face_list_id, face_list_vms_id, vms_id, file_info_id, change_time, name, "
          "comment, surname, department, additional_comment, age, gender, title, meta) "
          "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14::json) RETURNING id",
          f.FaceListID, f.FaceListVmsID, f.VmsID, f.File.FileInfoID, f.ChangeTime, f.Name, f.Comment, f.Surname,
          f.Department, f.AdditionalComment, f.Age, f.Gender, f.Title, f.Meta)
      .Scan(f.ID);
}

// Builds the SET list from the attributes present. With name and age given it runs "UPDATE face
// SET name = $2, age = $3, change_time = $4 WHERE id = $1 RETURNING face_list_id" with the face
// id, name, age and now.
core::Result<bool> updateFaceMeta(db::Queryer& q, int64_t face_id, const model::FaceMetaParams& meta, core::Time now) {
  std::vector<std::pair<std::string, db::Arg>> sets;
  // Presence decides, not content: an attribute given as empty or zero is written, one not given
  // keeps its stored value. Column names are joined into the SQL as they are, so they must stay
  // literals.
  auto add = [&](const char* col, const auto& v) {
    if (v) sets.emplace_back(col, db::Arg(*v));
  };
  add("name", meta.Name);
  add("surname", meta.Surname);
  add("comment", meta.Comment);
  add("additional_comment", meta.AdditionalComment);
  add("department", meta.Department);
  add("title", meta.Title);
  add("age", meta.Age);
  add("gender", meta.Gender);
  // This has to come before change_time is added; after it sets is never empty, and a call with
  // nothing to write would still mark the face as changed.
  if (sets.empty()) return false;
  sets.emplace_back("change_time", db::Arg(now));
  std::string sql = "UPDATE face SET ";
  std::vector<db::Arg> args = {db::Arg(face_id)};
  // $1 is the face id, so entry i takes placeholder i + 2, and args grows in the same order.
  for (size_t i = 0; i < sets.size(); i++) {
    sql += (i ? ", " : "") + sets[i].first + " = $" + std::to_string(i + 2);
    args.push_back(sets[i].second);
  }
  auto rows = TC_TRY(q.QueryArgs(sql + " WHERE id = $1 RETURNING face_list_id", args));
  // RETURNING yields a row only if one was updated, which is how a missing face is noticed.
  if (!rows.Next()) return db::ErrNoRows;
  return true;
}

// unnest turns the keys into rows to test one by one. A key held only by ended file rows counts as
// an orphan, and a key passed twice can come back twice.
core::Result<std::vector<std::string>> listOrphanKeys(db::Queryer& q, const std::vector<std::string>& keys) {
  return db::SelectColumn<std::string>(q,
                                       "SELECT k FROM unnest($1::text[]) AS k WHERE NOT EXISTS "
                                       "(SELECT 1 FROM file_info WHERE key = k AND history_time IS NULL)",
                                       keys);
}

// The sharer comes before the receiver here, while createShare takes the receiver first. Both are
// int64_t, so the compiler will not notice a swap.
core::Result<std::optional<model::FaceListShare>> findActiveShare(db::Queryer& q, int64_t list_id, int64_t from,
                                                                  int64_t user) {
  return db::Find<model::FaceListShare>(q,
                                        "SELECT * FROM face_list_share WHERE face_list_id = $1 AND "
                                        "from_user_id = $2 AND user_id = $3 AND to_user_id IS NULL "
                                        "AND to_time IS NULL",
                                        list_id, from, user);
}

// users is joined twice: u is the receiver, f the sharer.
core::Result<std::vector<model::FaceListShareWithEmail>> listActiveSharesWithEmail(db::Queryer& q, int64_t list_id) {
  return db::Select<model::FaceListShareWithEmail>(
      q,
      "SELECT s.*, u.email, f.email AS from_email FROM face_list_share s "
      "JOIN users u ON u.id = s.user_id JOIN users f ON f.id = s.from_user_id "
      "WHERE s.face_list_id = $1 AND s.to_user_id IS NULL AND s.to_time IS NULL",
      list_id);
}

// The row count is not looked at, so an id that matches nothing gives no error.
core::Error updateShareRole(db::Queryer& q, int64_t id, const std::string& role) {
  return q.Exec("UPDATE face_list_share SET role = $2 WHERE id = $1", id, role).error();
}

// The end columns are not written and take their defaults; the share counts as active only while
// both are NULL.
core::Error createShare(db::Queryer& q, int64_t list_id, const std::string& role, int64_t user_id, int64_t from_user_id,
                        core::Time now) {
  return q
      .Exec(
          "INSERT INTO face_list_share (face_list_id, role, user_id, from_user_id, from_time) "
          "VALUES ($1, $2, $3, $4, $5)",
          list_id, role, user_id, from_user_id, now)
      .error();
}

// Only the active rows end: closed ones keep the end they had.
core::Error endShares(db::Queryer& q, const std::vector<int64_t>& list_ids, int64_t user_id, int64_t by,
                      core::Time now) {
  // Both end columns are set together. A row with just one of them filled would be neither active
  // nor ended to the queries here. The row stays in the table because listEndedShareUsers and
  // listUnsharedLists read it.
  return q
      .Exec(
          "UPDATE face_list_share SET to_user_id = $3, to_time = $4 WHERE face_list_id = ANY($1) AND user_id = $2 "
          "AND to_user_id IS NULL AND to_time IS NULL",
          list_ids, user_id, by, now)
      .error();
}

// One entry per share: a user who holds two of the lists appears twice.
core::Result<std::vector<int64_t>> listActiveShareUsers(db::Queryer& q, const std::vector<int64_t>& list_ids) {
  return db::SelectColumn<int64_t>(
      q, "SELECT user_id FROM face_list_share WHERE face_list_id = ANY($1) AND to_user_id IS NULL AND to_time IS NULL",
      list_ids);
}

// A user whose share ended and who was later given a new one is in this result and in that of
// listActiveShareUsers.
core::Result<std::vector<int64_t>> listEndedShareUsers(db::Queryer& q, const std::vector<int64_t>& list_ids) {
  return db::SelectColumn<int64_t>(
      q,
      "SELECT user_id FROM face_list_share WHERE face_list_id = ANY($1) AND to_user_id IS NOT NULL "
      "AND to_time IS NOT NULL",
      list_ids);
}

// The list's own history is not tested, so ids of ended lists can be among these; the queries that
// take them as shared do their own test.
core::Result<std::vector<int64_t>> listSharedListIDs(db::Queryer& q, int64_t user_id) {
  return db::SelectColumn<int64_t>(
      q, "SELECT face_list_id FROM face_list_share WHERE user_id = $1 AND to_user_id IS NULL AND to_time IS NULL",
      user_id);
}

// kMine takes up $1 and $2, so since has to be $3 and the arguments keep this order. The
// comparison is strict: with since 100, a change at 100 is left out and one at 101 is returned.
// With no shared ids, only the user's own lists match.
core::Result<std::vector<FaceListDescription>> listChangedLists(db::Queryer& q, int64_t user_id,
                                                                const std::vector<int64_t>& shared, core::Time since) {
  return db::Select<FaceListDescription>(
      q, "SELECT fl.* FROM face_list fl WHERE " + kMine + " AND fl.change_time > $3 AND fl.history_time IS NULL",
      user_id, shared, since);
}

// The time tested is the face's, so a change to the list row alone brings no faces;
// markListsChanged stamps both for that reason.
core::Result<std::vector<FaceDescription>> listChangedFaces(db::Queryer& q, int64_t user_id,
                                                            const std::vector<int64_t>& shared, core::Time since) {
  return db::Select<FaceDescription>(q,
                                     FaceSelect() +
                                         "f.history_time IS NULL AND face.change_time > $3 AND face.face_list_id IN "
                                         "(SELECT fl.id FROM face_list fl WHERE fl.history_time IS NULL AND " +
                                         kMine + ")",
                                     user_id, shared, since);
}

// A live list has a NULL history time, and NULL > $3 is not true, so no separate test is needed to
// leave it out.
core::Result<std::vector<FaceListDescription>> listRemovedLists(db::Queryer& q, int64_t user_id,
                                                                const std::vector<int64_t>& shared, core::Time since) {
  return db::Select<FaceListDescription>(
      q, "SELECT fl.* FROM face_list fl WHERE " + kMine + " AND fl.history_time > $3", user_id, shared, since);
}

// Goes by the end of the file row and takes faces of live and ended lists alike. Ending a list
// without its file rows brings no faces here, only the list in listRemovedLists.
core::Result<std::vector<FaceDescription>> listRemovedFaces(db::Queryer& q, int64_t user_id,
                                                            const std::vector<int64_t>& shared, core::Time since) {
  return db::Select<FaceDescription>(
      q,
      FaceSelect() + "f.history_time > $3 AND face.face_list_id IN (SELECT fl.id FROM face_list fl WHERE " + kMine +
          ")",
      user_id, shared, since);
}

// Works from the share rows and needs no shared ids, since an ended share is no longer among them.
// There is one row per ended share, so a list can come more than once.
core::Result<std::vector<FaceListDescription>> listUnsharedLists(db::Queryer& q, int64_t user_id, core::Time since) {
  return db::Select<FaceListDescription>(
      q,
      "SELECT fl.* FROM face_list fl JOIN face_list_share s ON s.face_list_id = fl.id "
      "WHERE s.user_id = $1 AND s.to_user_id IS NOT NULL AND s.to_time > $2",
      user_id, since);
}

}  // namespace local_tarvocloud::service::faces::store
