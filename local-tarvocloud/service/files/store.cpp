/*
 * Holds the SQL for the rows of stored files and exported media files. Each function runs on the
 * Queryer it is given, so the caller decides on the transaction and how long locks last. An export
 * is read as a join of its own row with its file_info row, and the lookups differ only in their
 * conditions: ready, not marked deleted, in a given domain, locked. A lookup that matches nothing
 * returns an empty optional, not an error.
 */
#include "local-tarvocloud/service/files/store.h"

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/file_time_fields.h"
#include "local-tarvocloud/model/files_fields.h"
#include "platform/db/db.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::files::store {
namespace {

using model::FileInfo;
using model::MmExportFile;

// The 14 columns of a row, in the order of FileInfoColumns.
std::vector<db::Arg> RowArgs(const FileInfo& f) {
  // Insert and update pair these with the column names by position alone, so a change of order
  // here or in the list would put values into the wrong columns.
  return {f.Key,           f.CreationTime, f.CreateUserID, f.OwnerID,  f.Size,         f.HistoryTime, f.HistoryUserID,
          f.HistoryReason, f.DomainID,     f.Salt,         f.MimeType, f.OriginalName, f.PartIndex,   f.Ready};
}

template <size_t N>
std::string ColumnList(const std::string_view (&columns)[N]) {
  std::string out;
  for (std::string_view c : columns) out += (out.empty() ? "" : ", ") + std::string(c);
  return out;
}

// Ends at WHERE so that each lookup adds only its conditions. The text is built on first use and
// then shared.
const std::string& Joined() {
  static const std::string sql = "SELECT mm.*,\n" + model::FileInfoColumnsText() +
                                 "\nFROM mm_export_file mm JOIN file_info f ON mm.file_info_id = f.id\nWHERE ";
  return sql;
}

// Returns the first matching row, if there is one. The where text becomes part of the SQL, so
// values go through args, in the order of their $ numbers.
core::Result<std::optional<MmExportFile>> One(db::Queryer& q, const std::string& where, std::vector<db::Arg> args) {
  auto rows = TC_TRY(q.QueryArgs(Joined() + where, args));
  if (!rows.Next()) return std::optional<MmExportFile>();
  MmExportFile f;
  TC_CHECK(rows.ScanStruct(f));
  return std::optional<MmExportFile>(std::move(f));
}

}  // namespace

core::Result<int64_t> insertFileInfo(db::Queryer& q, const FileInfo& f) {
  auto args = RowArgs(f);
  std::string marks;
  // Writes one mark for each argument: $1, $2 and so on up to $14.
  for (size_t i = 1; i <= args.size(); i++) marks += (i > 1 ? ", $" : "$") + std::to_string(i);
  auto rows = TC_TRY(q.QueryArgs(
      "INSERT INTO file_info (" + ColumnList(model::FileInfoColumns) + ") VALUES (" + marks + ") RETURNING id", args));
  if (!rows.Next()) return db::ErrNoRows;
  int64_t id = 0;
  TC_CHECK(rows.Scan(id));
  return id;
}

core::Error updateFileInfo(db::Queryer& q, const FileInfo& f) {
  auto args = RowArgs(f);
  std::string sets;
  // $1 is taken by the ID in the WHERE clause, so the 14 columns use $2 to $15.
  size_t i = 2;
  for (std::string_view col : model::FileInfoColumns)
    sets += (sets.empty() ? "" : ", ") + std::string(col) + " = $" + std::to_string(i++);
  // Put in front to match: this moves each column value one place on, to the number given to it
  // above.
  args.insert(args.begin(), db::Arg(f.ID));
  return q.ExecArgs("UPDATE file_info SET " + sets + " WHERE id = $1", args).error();
}

// One statement for all the IDs, passed as a single array. now() is the start of the transaction,
// so they share one time.
core::Error markFileInfosDeleted(db::Queryer& q, const std::vector<int64_t>& ids, const std::string& reason) {
  return q.Exec("UPDATE file_info SET history_reason = $1, history_time = now() WHERE id = ANY($2)", reason, ids)
      .error();
}

core::Result<std::optional<FileInfo>> findReadyFileInfo(db::Queryer& q, int64_t id) {
  return db::Find<FileInfo>(
      q, "SELECT * FROM file_info f WHERE f.id = $1 AND f.history_time IS NULL AND f.ready = true", id);
}

// Ready and unmarked files only; open uploads are left out.
core::Result<std::optional<MmExportFile>> findExport(db::Queryer& q, int64_t id) {
  return One(q, "mm.id = $1 AND f.ready = true AND f.history_time IS NULL", {id});
}

// The arguments are bound as id, then domain_id, the reverse of the parameter list.
core::Result<std::optional<MmExportFile>> findDomainExport(db::Queryer& q, int64_t domain_id, int64_t id) {
  return One(q, "mm.id = $1 AND f.domain_id = $2 AND f.ready = true AND f.history_time IS NULL", {id, domain_id});
}

// Does not ask for ready, so an upload still open is found as well.
core::Result<std::optional<MmExportFile>> findLiveExport(db::Queryer& q, int64_t id) {
  return One(q, "mm.id = $1 AND f.history_time IS NULL", {id});
}

// FOR UPDATE locks the joined rows until the transaction ends. At PostgreSQL's read committed
// level a waiting call checks the conditions again once it gets the lock, so a file finished or
// aborted meanwhile is no longer returned.
core::Result<std::optional<MmExportFile>> lockPartialExport(db::Queryer& q, int64_t domain_id, int64_t id) {
  return One(q,
             "mm.id = $1 AND f.domain_id = $2 AND f.history_time IS NULL AND f.ready = false "
             "FOR UPDATE",
             {id, domain_id});
}

// Adds in the database, not from a value read earlier: size 4 and a part of 4 give 8, and the
// index goes up by one.
core::Error addExportPart(db::Queryer& q, int64_t file_info_id, int64_t part_size) {
  return q
      .Exec("UPDATE file_info SET part_index = part_index + 1, size = size + $1 WHERE id = $2", part_size, file_info_id)
      .error();
}

core::Result<int64_t> insertExport(db::Queryer& q, const MmExportFile& f) {
  static const std::string sql = [] {
    // The four marks are written out by hand and follow the order of MmExportFileColumns, so a new
    // column also needs a mark here and an argument below.
    return "INSERT INTO mm_export_file (" + ColumnList(model::MmExportFileColumns) +
           ") VALUES ($1, $2, $3, $4) RETURNING id";
  }();
  int64_t id = 0;
  TC_CHECK(q.QueryRow(sql, f.Reason, f.RecordingStart, f.RecordingEnd, f.File.FileInfoID).Scan(id));
  return id;
}

core::Result<model::MmExportFilePage> listExports(db::Queryer& q, const model::ListFilesParams& p) {
  // The join is wrapped as a subquery so that the sort terms can name its output columns, such as
  // "file_info.original_name".
  std::string sql = "SELECT\n{SELECT_COLUMNS}\nFROM (\nSELECT\nmm.*,\n" + model::FileInfoColumnsText() +
                    "\nFROM\nmm_export_file mm\nJOIN file_info f ON mm.file_info_id = f.id\nWHERE\nf.domain_id = $1\n"
                    "AND f.history_time IS NULL\nAND f.ready = true\n{FILE_TYPES_FILTER}\n{FILE_NAME_FILTER}\n"
                    "{CREATE_TIME_START_FILTER}\n{CREATE_TIME_END_FILTER}\n) sub";
  // The sort words a caller may use, each with its SQL. Only these fixed texts reach the ORDER BY,
  // not the caller's own words. The domain's ID is $1.
  auto b = dao::NewQueryBuilder(sql,
                                {{"name", "\"file_info.original_name\" ASC"},
                                 {"-name", "\"file_info.original_name\" DESC"},
                                 {"createTime", "\"file_info.create_time\" ASC"},
                                 {"-createTime", "\"file_info.create_time\" DESC"}},
                                {db::Arg(p.GetDomain().ID)});
  // The list is one array parameter: the row's type is any of it.
  b.ReplaceStringSliceFilterAnchor("{FILE_TYPES_FILTER}", "AND f.mime_type = ANY($" + b.ParameterIndexToString() + ") ",
                                   p.MimeTypesFilter());
  // The number is asked for anew at each filter because one left out takes none: with types, a
  // name and only an end time these are $2, $3 and $4.
  b.ReplaceStringFilterAnchor("{FILE_NAME_FILTER}",
                              "AND f.original_name ILIKE '%' || $" + b.ParameterIndexToString() + " || '%' ",
                              p.NameFilter());
  b.ReplaceTimeFilterAnchor("{CREATE_TIME_START_FILTER}", "AND f.create_time >= $" + b.ParameterIndexToString() + " ",
                            p.CreateTimeStart());
  b.ReplaceTimeFilterAnchor("{CREATE_TIME_END_FILTER}", "AND f.create_time <= $" + b.ParameterIndexToString() + " ",
                            p.CreateTimeEnd());
  // An unknown sort word ends the call here, before the database is asked.
  std::string order = TC_TRY(b.GenerateOrderBy(p.SortBy()));
  model::MmExportFilePage page;
  util::ListPageParamsImpl paging;
  paging.SetLimit(p.Limit());
  paging.SetOffset(p.Offset());
  // Total counts all matches and Files holds the one page: five matches with limit 2 give a total
  // of 5 and a Count of 2.
  TC_CHECK(dao::PageQuery(q, b.SQLStr(), order, paging, page.Total, page.Files, b.Parameters()));
  page.Count = static_cast<long long>(page.Files.size());
  return page;
}

}  // namespace local_tarvocloud::service::files::store
