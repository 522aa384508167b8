/*
 * Holds the SQL for reports, their role bindings and their filters, run on a db::Queryer supplied
 * by the caller; no transaction is opened here. One reports table serves two kinds of row: a
 * preset has a NULL team_id, while a team's copy has a team_id and points to its preset through
 * preset_id. Reports and bindings are deleted softly by setting deleted_at, so lookups must ask
 * for deleted_at IS NULL. Reads pass their rows to a few scan helpers, whose field order has to
 * match the column lists in store_columns.h.
 */
#include "tarvodata/internal/app/backend/report/store.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/report/store_columns.h"

namespace tarvodata::internal::app::backend::report::store {

namespace {

// The group of a report r and its names in the asked language (tl) and the default one (td).
constexpr const char* kGroupJoins =
    " LEFT JOIN reports_groups g ON g.id = r.group_id AND g.deleted_at IS NULL"
    " LEFT JOIN reports_groups_translations tl ON tl.group_id = g.id AND tl.lang = $%d AND tl.deleted_at IS NULL"
    " LEFT JOIN reports_groups_translations td ON td.group_id = g.id AND td.lang = $%d AND td.deleted_at IS NULL";
// Left join, so a report without a preset stays in the result with NULL in the p columns. The
// team_id test makes sure that p is really a preset and not another team's report.
constexpr const char* kPresetJoin = " LEFT JOIN reports p ON p.id = r.preset_id AND p.team_id IS NULL";

// Turns a query result into zero or one report. A failed query and a failed scan are errors, while
// no row is an empty optional, which the service turns into "report not found". The Scan order is
// tied to columns::kReport: a column moved there must move here too.
core::Result<std::optional<Report>> OneReport(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) return std::optional<Report>{};
  Report r;
  std::string content;
  if (auto e = rows->Scan(r.ID, r.Name, content, r.Template, r.TeamID, r.PresetID, r.Version, r.GroupID)) return e;
  r.Content = json::Value(json::RawMessage(std::move(content)));
  return std::optional<Report>(std::move(r));
}

// Reads list rows, which leave out content and template. The flag must agree with the column list
// of the query: eight columns with flags for a team's reports, four without for presets.
core::Result<std::vector<Report>> Summaries(core::Result<db::Rows> rows, bool with_flags) {
  if (!rows.ok()) return rows.error();
  std::vector<Report> out;
  while (rows->Next()) {
    Report r;
    // The joins to groups and translations are left joins, so the name can be NULL; it is scanned
    // as an optional and becomes an empty string.
    std::optional<std::string> group_name;
    core::Error e = with_flags ? rows->Scan(r.ID, r.Name, r.CanBeUpdated, r.CanBeDeleted, r.NeedUpdate, r.PresetID,
                                            r.GroupID, group_name)
                               : rows->Scan(r.ID, r.Name, r.GroupID, group_name);
    if (e) return e;
    r.GroupName = group_name.value_or("");
    out.push_back(std::move(r));
  }
  return out;
}

// Same contract as OneReport, for filters: the four scanned fields follow the order of
// columns::kFilter.
core::Result<std::optional<Filter>> OneFilter(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) return std::optional<Filter>{};
  Filter f;
  std::string value;
  if (auto e = rows->Scan(f.ID, value, f.UserID, f.PresetID)) return e;
  f.Filter = json::Value(json::RawMessage(std::move(value)));
  return std::optional<Filter>(std::move(f));
}

// The role ids as one uuid[] parameter; an empty list matches nothing.
db::Arg RoleArray(const std::vector<std::string>& ids) { return db::Arg(ids); }

}  // namespace

// Finds presets and team reports alike, since team_id is not tested; telling them apart is up to
// the caller.
core::Result<std::optional<Report>> getReportByID(db::Queryer& q, const std::string& id) {
  return OneReport(
      q.Query(core::Sprintf("SELECT %s FROM reports WHERE id = $1::uuid AND deleted_at IS NULL ORDER BY id LIMIT 1",
                            columns::kReport),
              id));
}

// Finds the copy a team made of a preset. If there are several live copies, ordering by id makes
// the choice repeatable.
core::Result<std::optional<Report>> getReportFromPresetForTeam(db::Queryer& q, const std::string& preset_id,
                                                               const std::string& team_id) {
  return OneReport(q.Query(
      core::Sprintf("SELECT %s FROM reports WHERE preset_id = $1::uuid AND team_id = $2::uuid AND deleted_at IS NULL "
                    "ORDER BY id LIMIT 1",
                    columns::kReport),
      preset_id, team_id));
}

// Same choice of row as getReportFromPresetForTeam, but it reads only the id, so content and
// template are not fetched.
core::Result<std::optional<std::string>> getCopyIDFromPresetForTeam(db::Queryer& q, const std::string& preset_id,
                                                                    const std::string& team_id) {
  auto rows = TC_TRY(
      q.Query("SELECT id::text FROM reports WHERE preset_id = $1::uuid AND team_id = $2::uuid AND deleted_at IS NULL "
              "ORDER BY id LIMIT 1",
              preset_id, team_id));
  if (!rows.Next()) return std::optional<std::string>();
  std::string id;
  TC_CHECK(rows.Scan(id));
  return std::optional<std::string>(std::move(id));
}

// Returns the id the row really got. An empty r.ID becomes NULL through NULLIF and coalesce then
// generates a UUID, while a given ID is kept. The content arrives already converted to text,
// unlike in updateReport, which converts it itself.
core::Result<std::string> insertReport(db::Queryer& q, const Report& r, const std::optional<std::string>& content) {
  auto rows = TC_TRY(q.Query(
      core::Sprintf("INSERT INTO reports (%s) VALUES (now(), now(), coalesce(NULLIF($1::text, '')::uuid, "
                    "uuid_generate_v4()), $2, $3::jsonb, $4, $5::uuid, $6::uuid, $7, $8::uuid) RETURNING id::text",
                    columns::kReportInsert),
      r.ID, r.Name, content, r.Template, r.TeamID, r.PresetID, r.Version, r.GroupID));
  if (!rows.Next()) return core::errors::New("no id returned");
  std::string id;
  TC_CHECK(rows.Scan(id));
  return id;
}

// A partial update in which an empty value means "keep what is stored". With Name "" and Version
// 3, the name stays and the version becomes 3; with Version 0, NULLIF gives NULL and the old
// version stays. It follows that a text field cannot be blanked, nor an id set back to NULL,
// through this function. A missing or deleted report matches no row, and only the error of Exec is
// returned, so that case is not reported.
core::Error updateReport(db::Queryer& q, const Report& r) {
  auto content = ConvertToJSONB(r.Content);
  if (!content.ok()) return content.error();
  return q
      .Exec(
          "UPDATE reports SET updated_at = now(), name = coalesce(NULLIF($2::text, ''), name), "
          "template = coalesce(NULLIF($3::text, ''), template), content = coalesce($4::jsonb, content), "
          "team_id = coalesce($5::uuid, team_id), preset_id = coalesce($6::uuid, preset_id), "
          "group_id = coalesce($7::uuid, group_id), version = coalesce(NULLIF($8::bigint, 0), version) "
          "WHERE id = $1::uuid AND deleted_at IS NULL",
          r.ID, r.Name, r.Template, *content, r.TeamID, r.PresetID, r.GroupID, r.Version)
      .error();
}

// The row stays in the table. A second call matches nothing, so the first deletion time is kept.
core::Error markReportDeleted(db::Queryer& q, const std::string& report_id) {
  return q.Exec("UPDATE reports SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL", report_id).error();
}

// The group joins are part of the format string because they contain two %d of their own. The
// arguments 1 and 2 turn them into $1 for the asked language and $2 for the default one, matching
// the order of the bound values. Presets whose group name is NULL come last.
core::Result<std::vector<Report>> getPredefinedReports(db::Queryer& q, const std::string& lang,
                                                       const std::string& default_lang) {
  return Summaries(q.Query(core::Sprintf("SELECT %s FROM reports r" + std::string(kGroupJoins) +
                                             " WHERE r.team_id IS NULL AND r.deleted_at IS NULL "
                                             "ORDER BY group_name ASC NULLS LAST, r.name ASC",
                                         columns::kPresetSummary, 1, 2),
                           lang, default_lang),
                   false);
}

// Lists a team's reports that at least one of the given roles may read. Here $1 is the team, so
// the group joins get 2 and 3 for the languages, and the roles follow as $4. Adding a parameter
// means renumbering all of these together.
core::Result<std::vector<Report>> getReportsForUser(db::Queryer& q, const std::string& team_id, const std::string& lang,
                                                    const std::string& default_lang,
                                                    const std::vector<std::string>& role_ids) {
  // Without roles nothing can match, so the database is not asked.
  if (role_ids.empty()) return std::vector<Report>{};
  return Summaries(q.Query(core::Sprintf("SELECT %s FROM reports r "
                                         "JOIN reports_roles rr ON rr.report_id = r.id AND rr.deleted_at IS NULL AND "
                                         "rr.\"read\" AND rr.role_id = ANY($4::uuid[])" +
                                             std::string(kPresetJoin) + std::string(kGroupJoins) +
                                             " WHERE r.team_id = $1::uuid AND r.deleted_at IS NULL "
                                             "ORDER BY group_name ASC NULLS LAST, r.name ASC",
                                         columns::kUserSummary, 2, 3),
                           team_id, lang, default_lang, RoleArray(role_ids)),
                   true);
}

// Loads the team's readable reports with template and content. A missing id list and an empty one
// both mean "no restriction", not "no reports".
core::Result<std::vector<Report>> getFullReportsForUser(db::Queryer& q, const std::string& team_id,
                                                        const std::vector<std::string>& role_ids,
                                                        const std::optional<std::vector<std::string>>& report_ids) {
  if (role_ids.empty()) return std::vector<Report>{};
  // This one flag decides both the SQL text and the number of bound values, because $3 may be
  // bound only when the statement mentions it.
  bool by_id = report_ids && !report_ids->empty();
  // The preset join has no placeholders, so it can go in through %s; the group joins could not, as
  // their %d would stay unfilled.
  std::string sql = core::Sprintf(
      "SELECT %s FROM reports r "
      "JOIN reports_roles rr ON rr.report_id = r.id AND rr.deleted_at IS NULL AND rr.\"read\" "
      "AND rr.role_id = ANY($2::uuid[])%s WHERE r.team_id = $1::uuid AND r.deleted_at IS NULL%s ORDER BY r.name ASC",
      columns::kUserFull, kPresetJoin, by_id ? " AND r.id = ANY($3::uuid[])" : "");
  auto rows = by_id ? q.Query(sql, team_id, RoleArray(role_ids), db::Arg(*report_ids))
                    : q.Query(sql, team_id, RoleArray(role_ids));
  if (!rows.ok()) return rows.error();
  std::vector<Report> out;
  while (rows->Next()) {
    Report r;
    std::string content;
    if (auto e =
            rows->Scan(r.ID, r.Template, content, r.Name, r.CanBeUpdated, r.CanBeDeleted, r.NeedUpdate, r.PresetID))
      return e;
    r.Content = json::Value(json::RawMessage(std::move(content)));
    out.push_back(std::move(r));
  }
  return out;
}

// Makes sure a role has a live binding to a report. The two counts are live rows and all rows: 1
// and 1 means already bound, 0 and 1 means unbound earlier and revived, 0 and 0 means a new row.
// The permissions in p are written only in the last case.
core::Error bindRoleToReport(db::Queryer& q, const std::string& role_id, const std::string& report_id,
                             const Permissions& p) {
  auto rows = q.Query(
      "SELECT count(*) FILTER (WHERE deleted_at IS NULL), count(*) FROM reports_roles "
      "WHERE role_id = $1::uuid AND report_id = $2::uuid",
      role_id, report_id);
  if (!rows.ok()) return rows.error();
  int64_t live = 0, all = 0;
  if (rows->Next())
    if (auto e = rows->Scan(live, all)) return e;
  if (live > 0) return nullptr;
  // A binding unbound before comes back with its old flags.
  if (all > 0)
    return q
        .Exec("UPDATE reports_roles SET deleted_at = NULL WHERE role_id = $1::uuid AND report_id = $2::uuid", role_id,
              report_id)
        .error();
  return q
      .Exec(core::Sprintf("INSERT INTO reports_roles (%s) VALUES (now(), now(), $1::uuid, $2::uuid, $3, $4, $5)",
                          columns::kBindingInsert),
            role_id, report_id, p.Read, p.Update, p.Delete)
      .error();
}

// The row and its flags remain, which is what lets bindRoleToReport revive it later.
core::Error unbindRoleFromReport(db::Queryer& q, const std::string& role_id, const std::string& report_id) {
  return q
      .Exec(
          "UPDATE reports_roles SET deleted_at = now() WHERE role_id = $1::uuid AND report_id = $2::uuid AND "
          "deleted_at IS NULL",
          role_id, report_id)
      .error();
}

// Hides the report from all roles at once; the row in reports is not touched.
core::Error unbindRolesFromReport(db::Queryer& q, const std::string& report_id) {
  return q
      .Exec("UPDATE reports_roles SET deleted_at = now() WHERE report_id = $1::uuid AND deleted_at IS NULL", report_id)
      .error();
}

// With no roles or no live binding, the result is a default-built Permissions and not an error, so
// the caller has to test the flags themselves.
core::Result<Permissions> getUserReportPermissions(db::Queryer& q, const std::string& report_id,
                                                   const std::vector<std::string>& role_ids) {
  Permissions p;
  if (role_ids.empty()) return p;
  auto rows = q.Query(core::Sprintf("SELECT %s FROM reports_roles "
                                    "WHERE report_id = $1::uuid AND role_id = ANY($2::uuid[]) AND deleted_at IS NULL "
                                    "LIMIT 1",
                                    columns::kPermissions),
                      report_id, RoleArray(role_ids));
  if (!rows.ok()) return rows.error();
  if (rows->Next())
    if (auto e = rows->Scan(p.Read, p.Update, p.Delete)) return e;
  return p;
}

// Overwrites name, content, template and version of the team's copies with those of their presets,
// so local edits to these four are lost. Other columns, such as the group, keep the copy's own
// values. Reports without a preset do not join and stay as they are.
core::Error updateReportsFromPresets(db::Queryer& q, const std::string& team_id) {
  return q
      .Exec(
          "UPDATE reports r SET name = p.name, content = p.content, template = p.template, version = p.version "
          "FROM reports p WHERE p.id = r.preset_id AND p.team_id IS NULL AND r.team_id = $1::uuid",
          team_id)
      .error();
}

// Updates the filter if its ID is known and inserts it otherwise, leaving the final id in f.ID.
core::Error saveReportFilter(db::Queryer& q, Filter& f) {
  auto value = ConvertToJSONB(f.Filter);
  if (!value.ok()) return value.error();
  std::string id;
  // Both statements end in RETURNING id, so id stays empty exactly when no row was written. The
  // lambda reports only real errors and leaves that test to the code after it.
  auto one = [&](core::Result<db::Rows> rows) -> core::Error {
    if (!rows.ok()) return rows.error();
    if (rows->Next()) return rows->Scan(id);
    return nullptr;
  };
  if (!f.ID.empty()) {
    if (auto e = one(q.Query("UPDATE reports_filters SET filter = $2::jsonb, user_id = $3::uuid, preset_id = $4::uuid "
                             "WHERE id = $1::uuid RETURNING id::text",
                             f.ID, *value, f.UserID, f.PresetID)))
      return e;
    // An empty id means the UPDATE found no such row. Control then falls through to the INSERT,
    // which reuses f.ID: a filter with ID X that is not in the table is created under X, while an
    // empty ID gets a generated one.
    if (!id.empty()) {
      f.ID = id;
      return nullptr;
    }
  }
  if (auto e = one(q.Query(core::Sprintf("INSERT INTO reports_filters (%s) VALUES "
                                         "(coalesce(NULLIF($1::text, '')::uuid, uuid_generate_v4()), $2::jsonb, "
                                         "$3::uuid, $4::uuid) RETURNING id::text",
                                         columns::kFilterInsert),
                           f.ID, *value, f.UserID, f.PresetID)))
    return e;
  f.ID = id;
  return nullptr;
}

// A predefined filter has a NULL user_id, and in SQL an equality test with NULL does not hold, so
// this query cannot return one by accident.
core::Result<std::optional<Filter>> getReportFilter(db::Queryer& q, const std::string& preset_id,
                                                    const std::string& user_id) {
  return OneFilter(q.Query(core::Sprintf("SELECT %s FROM reports_filters "
                                         "WHERE preset_id = $1::uuid AND user_id = $2::uuid ORDER BY id LIMIT 1",
                                         columns::kFilter),
                           preset_id, user_id));
}

// The counterpart of getReportFilter: the row that belongs to no user, used when a user has no
// filter of their own.
core::Result<std::optional<Filter>> getPredefinedReportFilter(db::Queryer& q, const std::string& preset_id) {
  return OneFilter(q.Query(core::Sprintf("SELECT %s FROM reports_filters "
                                         "WHERE preset_id = $1::uuid AND user_id IS NULL ORDER BY id LIMIT 1",
                                         columns::kFilter),
                           preset_id));
}

// Reads presets only; the id of a team's report finds nothing. A preset with a NULL template and a
// preset that does not exist both give an empty string, so the caller cannot tell them apart.
core::Result<std::string> getReportTemplate(db::Queryer& q, const std::string& preset_id) {
  auto rows = q.Query(
      "SELECT coalesce(template, '') FROM reports WHERE id = $1::uuid AND team_id IS NULL AND deleted_at IS NULL "
      "LIMIT 1",
      preset_id);
  if (!rows.ok()) return rows.error();
  std::string t;
  if (rows->Next())
    if (auto e = rows->Scan(t)) return e;
  return t;
}

}  // namespace tarvodata::internal::app::backend::report::store
