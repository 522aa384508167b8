/*
 * Builds and runs the PostgreSQL statements for dashboards, for the links between users and
 * dashboards, and for downloads. Reads put a column list from store_columns.h into a SELECT and
 * pass the result, failed or not, to one of two readers: Full for whole dashboards, Catalogue for
 * paged search rows. The readers scan by position, so a column list and its Scan call must change
 * together. Writes turn the JSON content into text before any SQL runs. The functions share no
 * state and open no transaction, so several statements are atomic only if the given Queryer makes
 * them so.
 */
#include "tarvodata/internal/app/backend/dashboard/store.h"

#include <limits>

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/dashboard/store_columns.h"

namespace tarvodata::internal::app::backend::dashboard::store {

namespace {

// Keeps only the error and drops the rest of the result, including how many rows were touched. An
// update or delete that matches no row therefore reports success.
core::Error Done(const core::Result<db::ExecResult>& r) { return r.ok() ? nullptr : r.error(); }

// A NULL column becomes the JSON text null, so the field holds valid JSON either way.
json::Value Stored(std::optional<std::string> text) { return json::RawMessage(text ? std::move(*text) : "null"); }

// A value of the content as jsonb text, NULL when absent.
core::Result<std::optional<std::string>> JSONB(const json::Value& v) {
  // An empty optional binds as SQL NULL. The text "null" would instead store a jsonb null, which
  // IS NULL does not match.
  if (v.IsNull()) return std::optional<std::string>{};
  auto s = json::TryMarshal(v);
  if (!s.ok()) return s.error();
  return std::optional<std::string>(std::move(*s));
}

// Takes the query's result as it comes, so callers can nest the call and a failed query passes
// straight through. The flag must agree with the SELECT: kDashboard gives 14 columns, and
// with_fork_revision expects the source's revision as a fifteenth.
core::Result<std::vector<Dashboard>> Full(core::Result<db::Rows> rows, bool with_fork_revision) {
  if (!rows.ok()) return rows.error();
  std::vector<Dashboard> out;
  while (rows->Next()) {
    Dashboard d;
    // These three columns may be NULL, so they are scanned as optional text first and turned into
    // JSON values after the scan.
    std::optional<std::string> widgets, layout, style;
    core::Error e;
    if (with_fork_revision)
      e = rows->Scan(d.ID, d.Title, d.Description, d.Tags, d.Lang, d.ForkID, d.Version, d.Revision, d.UserID, d.Public,
                     widgets, layout, style, d.CommonFilter, d.ForkRevision);
    else
      e = rows->Scan(d.ID, d.Title, d.Description, d.Tags, d.Lang, d.ForkID, d.Version, d.Revision, d.UserID, d.Public,
                     widgets, layout, style, d.CommonFilter);
    if (e) return e;
    d.Widgets = Stored(std::move(widgets));
    d.Layout = Stored(std::move(layout));
    d.Style = Stored(std::move(style));
    out.push_back(std::move(d));
  }
  return out;
}

// rowsPerPage × (page − 1), held at the largest offset instead of overflowing.
int64_t Offset(int64_t page, int64_t rows_per_page) {
  int64_t off = 0;
  // Pages count from 1: page 1 gives offset 0, and page 3 with 20 rows gives 20 × 2 = 40. An
  // offset held at the maximum just yields an empty page, where a wrapped one could turn negative
  // and be refused by the database.
  if (__builtin_mul_overflow(rows_per_page, page - 1, &off)) return std::numeric_limits<int64_t>::max();
  return off;
}

// Reads rows in kCatalogue order. RowsCount is a window count taken before LIMIT, so each row
// carries the total of the whole search: with 45 matches and 20 a page, page 3 has 5 rows that
// each say 45. A page past the end has no rows and so no total.
core::Result<Page> Catalogue(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  Page p;
  while (rows->Next()) {
    Dashboard d;
    if (auto e = rows->Scan(d.ID, d.UserID, d.Title, d.Description, d.Lang, d.Tags, d.Revision, d.Downloads, d.Trend,
                            d.RowsCount))
      return e;
    // Predefined dashboards have no user and are skipped, and a user with several rows appears
    // several times. The owners therefore do not line up with the dashboards by index.
    if (d.UserID) p.owners.push_back(*d.UserID);
    p.dashboards.push_back(std::move(d));
  }
  return p;
}

// The catalogue statement around an optional search condition and its order.
std::string CatalogueSQL(std::string_view condition, std::string_view order) {
  // $1 and $2 are taken by LIMIT and OFFSET, so a condition numbers its own parameters from $3 and
  // brings its leading " AND ". Only fixed SQL is formatted in here; values are bound. The LEFT
  // JOIN keeps dashboards that were never downloaded, whose counts kCatalogue turns into 0.
  return core::Sprintf(
      "WITH dl AS (SELECT dashboard_id, count(*) AS downloads, "
      "count(*) FILTER (WHERE date > CURRENT_TIMESTAMP - INTERVAL '30 days') AS trend "
      "FROM dashboards_downloads GROUP BY dashboard_id) "
      "SELECT %s "
      "FROM dashboards d LEFT JOIN dl ON dl.dashboard_id = d.id "
      "WHERE d.deleted_at IS NULL AND (d.user_id IS NULL OR d.public)%s ORDER BY %s LIMIT $1 OFFSET $2",
      columns::kCatalogue, condition, order);
}

// $2 is the text search configuration, which leaves $1 for the id in SetVector. With the default
// weights of ts_rank, a match in the title (A) counts for more than one in the description (B).
constexpr const char* kVector =
    "setweight(to_tsvector($2::regconfig, title), 'A') || setweight(to_tsvector($2::regconfig, description), 'B')";

// Computes the vector from the title and description already in the row, so it must run after they
// are written. An empty Lang leaves the stored vector as it stands.
core::Error SetVector(db::Queryer& q, const Dashboard& d) {
  if (d.Lang.empty()) return nullptr;
  return Done(q.Exec(core::Sprintf("UPDATE dashboards SET fts_vector = %s WHERE id = $1::uuid", kVector), d.ID,
                     SearchConfiguration(d.Lang)));
}

}  // namespace

// Uses the list reader for at most one row. An id that is not a valid uuid fails the cast and
// comes back as an error, not as an empty result.
core::Result<std::optional<Dashboard>> getDashboardByID(db::Queryer& q, const std::string& id) {
  auto all =
      Full(q.Query(core::Sprintf("SELECT %s FROM dashboards d WHERE d.id = $1::uuid AND d.deleted_at IS NULL LIMIT 1",
                                 columns::kDashboard),
                   id),
           false);
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<Dashboard>{};
  return std::optional<Dashboard>(std::move(all->front()));
}

core::Result<Page> getPredefinedDashboards(db::Queryer& q, int64_t page, int64_t rows_per_page) {
  return Catalogue(q.Query(CatalogueSQL("", "d.created_at DESC"), rows_per_page, Offset(page, rows_per_page)));
}

core::Result<Page> findPublicDashboards(db::Queryer& q, const std::string& query, const std::string& lang, int64_t page,
                                        int64_t rows_per_page) {
  // plainto_tsquery joins the words with AND and gives operators in the text no meaning, so user
  // input cannot break the query syntax. Text that is blank or holds only stop words matches
  // nothing. Equal ranks fall back to newest first.
  return Catalogue(q.Query(CatalogueSQL(" AND d.fts_vector @@ plainto_tsquery($3::regconfig, $4)",
                                        "ts_rank(d.fts_vector, plainto_tsquery($3::regconfig, $4)) DESC, "
                                        "d.created_at DESC"),
                           rows_per_page, Offset(page, rows_per_page), SearchConfiguration(lang), query));
}

core::Result<std::vector<Dashboard>> getDashboardsForUser(db::Queryer& q, const std::string& user_id) {
  // The LEFT JOIN keeps dashboards that are no fork; their source revision is NULL. The sources
  // are taken without a check of their delete time, so a deleted source still gives its revision.
  return Full(q.Query(core::Sprintf("WITH sources AS (SELECT s.id, s.revision FROM dashboards s WHERE s.id IN "
                                    "(SELECT o.fork_id FROM dashboards o WHERE o.user_id = $1::uuid AND "
                                    "o.deleted_at IS NULL AND o.fork_id IS NOT NULL)) "
                                    "SELECT %s, src.revision FROM dashboards d "
                                    "JOIN users_dashboards ud ON ud.dashboard_id = d.id "
                                    "LEFT JOIN sources src ON src.id = d.fork_id "
                                    "WHERE ud.user_id = $1::uuid AND d.deleted_at IS NULL AND ud.deleted_at IS NULL",
                                    columns::kDashboard),
                      user_id),
              true);
}

core::Error insertDashboard(db::Queryer& q, Dashboard& d, const std::optional<std::string>& linked_user) {
  // All three are converted before the INSERT, so content that cannot be marshalled leaves the
  // table untouched.
  auto widgets = JSONB(d.Widgets), layout = JSONB(d.Layout), style = JSONB(d.Style);
  for (auto* r : {&widgets, &layout, &style})
    if (!r->ok()) return r->error();
  // The two now() values and $1 to $13 fill the 15 columns of kInsert in order. The id is not
  // among them: the table generates it and RETURNING hands it back.
  auto rows = q.Query(core::Sprintf("INSERT INTO dashboards (%s) VALUES (now(), now(), $1, $2, $3, $4, $5::uuid, $6, "
                                    "$7, $8::uuid, $9, $10::jsonb, $11::jsonb, $12::jsonb, $13) RETURNING id::text",
                                    columns::kInsert),
                      d.Title, d.Description, d.Tags, d.Lang, d.ForkID, d.Version, d.Revision, d.UserID, d.Public,
                      *widgets, *layout, *style, d.CommonFilter);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) return core::errors::New("dashboard insert returned no id");
  // The new id has to be in d before the next two steps, since both the vector update and the link
  // find the dashboard by it.
  TC_CHECK(rows->Scan(d.ID));
  TC_CHECK(SetVector(q, d));
  if (!linked_user) return nullptr;
  return insertLink(q, *linked_user, d.ID);
}

// Takes the user first and the dashboard second, the reverse of insertDownload. Both are plain
// strings, so the compiler does not notice a swap.
core::Error insertLink(db::Queryer& q, const std::string& user_id, const std::string& dashboard_id) {
  return Done(q.Exec(core::Sprintf("INSERT INTO users_dashboards (%s) VALUES (now(), now(), $1::uuid, $2::uuid)",
                                   columns::kLinkInsert),
                     user_id, dashboard_id));
}

// The last now() fills date, the column from which CatalogueSQL counts the downloads of the past
// 30 days.
core::Error insertDownload(db::Queryer& q, const std::string& dashboard_id, const std::string& user_id) {
  return Done(
      q.Exec(core::Sprintf("INSERT INTO dashboards_downloads (%s) VALUES (now(), now(), $1::uuid, $2::uuid, now())",
                           columns::kDownloadInsert),
             dashboard_id, user_id));
}

// Overwrites every listed column, so d must be a complete dashboard and not just the changed
// fields. The row is matched by id alone, deleted or not.
core::Error updateDashboard(db::Queryer& q, const Dashboard& d) {
  auto widgets = JSONB(d.Widgets), layout = JSONB(d.Layout), style = JSONB(d.Style);
  for (auto* r : {&widgets, &layout, &style})
    if (!r->ok()) return r->error();
  TC_CHECK(
      Done(q.Exec("UPDATE dashboards SET title = $2, description = $3, tags = $4, lang = $5, "
                  "fork_id = $6::uuid, version = $7, revision = $8, user_id = $9::uuid, public = $10, "
                  "widgets = $11::jsonb, layout = $12::jsonb, style = $13::jsonb, common_filter = $14, "
                  "updated_at = now() WHERE id = $1::uuid",
                  d.ID, d.Title, d.Description, d.Tags, d.Lang, d.ForkID, d.Version, d.Revision, d.UserID, d.Public,
                  *widgets, *layout, *style, d.CommonFilter)));
  return SetVector(q, d);
}

// Removes the row itself instead of setting a delete time, so countLinks no longer sees the link.
core::Error deleteLink(db::Queryer& q, const std::string& user_id, const std::string& dashboard_id) {
  return Done(q.Exec("DELETE FROM users_dashboards WHERE user_id = $1::uuid AND dashboard_id = $2::uuid", user_id,
                     dashboard_id));
}

// Counts link rows whatever their delete time. The aggregate gives one row even without links, so
// the result is then 0.
core::Result<int64_t> countLinks(db::Queryer& q, const std::string& dashboard_id) {
  int64_t left = 0;
  TC_CHECK(q.QueryRow("SELECT count(*) FROM users_dashboards WHERE dashboard_id = $1::uuid", dashboard_id).Scan(left));
  return left;
}

// Only sets the delete time: the row, its links and its downloads stay, and the reads above skip
// it. A second call moves the time forward.
core::Error markDashboardDeleted(db::Queryer& q, const std::string& id) {
  return Done(q.Exec("UPDATE dashboards SET deleted_at = now() WHERE id = $1::uuid", id));
}

}  // namespace tarvodata::internal::app::backend::dashboard::store
