#include "tarvodata/internal/app/backend/dashboard/dashboard.h"

#include <limits>

#include "platform/core/fmt.h"
#include "platform/db/db.h"

namespace tarvodata::internal::app::backend::dashboard {

const core::Error ErrDashboardNotFound = core::errors::New("dashboard not found");
const core::Error ErrDashboardAccessDenied = core::errors::New("dashboard access denied");
const core::Error ErrUpdateNotAllowed = core::errors::New("dashboard update not allowed");
const core::Error ErrInstallOwnDashboard = core::errors::New("failed to install own dashboard");

namespace {

using pkg::postgres::Migration;
using pkg::postgres::TableModel;

// The tables as the first release made them.
const TableModel kDashboards{
    "dashboards",
    "CREATE TABLE dashboards (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
    "id uuid DEFAULT uuid_generate_v4(), title varchar(1024) NOT NULL, description varchar(4096) NOT NULL, "
    "tags text, lang varchar(16) NOT NULL, fork_id uuid, version bigint DEFAULT 0, revision text NOT NULL, "
    "user_id uuid DEFAULT NULL, public boolean DEFAULT false, widgets jsonb, layout jsonb, style jsonb, "
    "common_filter boolean, fork_revision text, downloads bigint, trend bigint, owner text, rows_count bigint, "
    "PRIMARY KEY (id))"};
const TableModel kDownloads{"dashboards_downloads",
                            "CREATE TABLE dashboards_downloads (created_at timestamptz, updated_at timestamptz, "
                            "deleted_at timestamptz, id uuid DEFAULT uuid_generate_v4(), dashboard_id uuid, "
                            "user_id uuid DEFAULT NULL, date timestamptz, PRIMARY KEY (id))"};
const TableModel kLinks{
    "users_dashboards",
    "CREATE TABLE users_dashboards (created_at timestamptz, updated_at timestamptz, "
    "deleted_at timestamptz, user_id uuid, dashboard_id uuid, PRIMARY KEY (user_id, dashboard_id))"};

core::Error Run(db::Queryer& q, std::initializer_list<const char*> steps) {
  for (const char* step : steps)
    if (auto r = q.Exec(step); !r.ok()) return r.error();
  return nullptr;
}

core::Error Done(const core::Result<db::ExecResult>& r) { return r.ok() ? nullptr : r.error(); }

constexpr const char* kColumns =
    "d.id::text, d.title, d.description, coalesce(d.tags, ''), d.lang, d.fork_id::text, coalesce(d.version, 0), "
    "d.revision, d.user_id::text, coalesce(d.public, false), d.widgets::text, d.layout::text, d.style::text, "
    "coalesce(d.common_filter, false)";

json::Value Stored(std::optional<std::string> text) { return json::RawMessage(text ? std::move(*text) : "null"); }

// A value of the content as jsonb text, NULL when absent.
core::Result<std::optional<std::string>> JSONB(const json::Value& v) {
  if (v.IsNull()) return std::optional<std::string>{};
  auto s = json::TryMarshal(v);
  if (!s.ok()) return s.error();
  return std::optional<std::string>(std::move(*s));
}

core::Result<std::vector<Dashboard>> Full(core::Result<db::Rows> rows, bool with_fork_revision) {
  if (!rows.ok()) return rows.error();
  std::vector<Dashboard> out;
  while (rows->Next()) {
    Dashboard d;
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
  if (__builtin_mul_overflow(rows_per_page, page - 1, &off)) return std::numeric_limits<int64_t>::max();
  return off;
}

core::Result<Page> Catalogue(core::Result<db::Rows> rows) {
  if (!rows.ok()) return rows.error();
  Page p;
  while (rows->Next()) {
    Dashboard d;
    if (auto e = rows->Scan(d.ID, d.UserID, d.Title, d.Description, d.Lang, d.Tags, d.Revision, d.Downloads, d.Trend,
                            d.RowsCount))
      return e;
    if (d.UserID) p.owners.push_back(*d.UserID);
    p.dashboards.push_back(std::move(d));
  }
  return p;
}

// The catalogue statement around an optional search condition and its order.
std::string CatalogueSQL(std::string_view condition, std::string_view order) {
  return core::Sprintf(
      "WITH dl AS (SELECT dashboard_id, count(*) AS downloads, "
      "count(*) FILTER (WHERE date > CURRENT_TIMESTAMP - INTERVAL '30 days') AS trend "
      "FROM dashboards_downloads GROUP BY dashboard_id) "
      "SELECT d.id::text, d.user_id::text, d.title, d.description, d.lang, coalesce(d.tags, ''), d.revision, "
      "coalesce(dl.downloads, 0), coalesce(dl.trend, 0), count(*) OVER () AS rows_count "
      "FROM dashboards d LEFT JOIN dl ON dl.dashboard_id = d.id "
      "WHERE d.deleted_at IS NULL AND (d.user_id IS NULL OR d.public)%s ORDER BY %s LIMIT $1 OFFSET $2",
      condition, order);
}

constexpr const char* kVector =
    "setweight(to_tsvector($2::regconfig, title), 'A') || setweight(to_tsvector($2::regconfig, description), 'B')";

core::Error SetVector(db::Queryer& q, const Dashboard& d) {
  if (d.Lang.empty()) return nullptr;
  return Done(q.Exec(core::Sprintf("UPDATE dashboards SET fts_vector = %s WHERE id = $1::uuid", kVector), d.ID,
                     SearchConfiguration(d.Lang)));
}

// Inserts the row, its search vector and the owner's link, inside the caller's transaction.
core::Error Insert(db::Queryer& q, Dashboard& d, const std::optional<std::string>& linked_user) {
  auto widgets = JSONB(d.Widgets), layout = JSONB(d.Layout), style = JSONB(d.Style);
  for (auto* r : {&widgets, &layout, &style})
    if (!r->ok()) return r->error();
  auto rows = q.Query(
      "INSERT INTO dashboards (created_at, updated_at, title, description, tags, lang, fork_id, version, revision, "
      "user_id, public, widgets, layout, style, common_filter) VALUES (now(), now(), $1, $2, $3, $4, $5::uuid, $6, "
      "$7, $8::uuid, $9, $10::jsonb, $11::jsonb, $12::jsonb, $13) RETURNING id::text",
      d.Title, d.Description, d.Tags, d.Lang, d.ForkID, d.Version, d.Revision, d.UserID, d.Public, *widgets, *layout,
      *style, d.CommonFilter);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) return core::errors::New("dashboard insert returned no id");
  TC_CHECK(rows->Scan(d.ID));
  TC_CHECK(SetVector(q, d));
  if (!linked_user) return nullptr;
  return Done(
      q.Exec("INSERT INTO users_dashboards (created_at, updated_at, user_id, dashboard_id) "
             "VALUES (now(), now(), $1::uuid, $2::uuid)",
             *linked_user, d.ID));
}

core::Error Download(db::Queryer& q, const std::string& dashboard_id, const std::string& user_id) {
  return Done(
      q.Exec("INSERT INTO dashboards_downloads (created_at, updated_at, dashboard_id, user_id, date) "
             "VALUES (now(), now(), $1::uuid, $2::uuid, now())",
             dashboard_id, user_id));
}

bool Readable(const Dashboard& d, const std::string& user_id) { return !d.UserID || *d.UserID == user_id || d.Public; }

}  // namespace

std::string SearchConfiguration(const std::string& lang) { return lang == "ru" ? "russian" : "english"; }

core::Error PostgresRepository::Migrate() {
  return db_->Migrate(
      "dashboard_migrations",
      {Migration{"initial",
                 [](db::Queryer& q) -> core::Error {
                   TC_CHECK(Run(q, {R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"}));
                   TC_CHECK(pkg::postgres::CreateTableIfNotExists(q, {kDashboards, kDownloads, kLinks}));
                   return Run(q,
                              {"CREATE INDEX IF NOT EXISTS idx_dashboards_fork_id ON dashboards (fork_id)",
                               "CREATE INDEX IF NOT EXISTS idx_dashboards_user_id ON dashboards (user_id)",
                               "CREATE INDEX IF NOT EXISTS idx_dashboards_downloads_dashboard_id ON "
                               "dashboards_downloads (dashboard_id)",
                               "CREATE INDEX IF NOT EXISTS idx_dashboards_downloads_user_id ON "
                               "dashboards_downloads (user_id)",
                               "ALTER TABLE dashboards DROP CONSTRAINT IF EXISTS dashboards_user_id_fkey",
                               "ALTER TABLE users_dashboards DROP CONSTRAINT IF EXISTS users_dashboards_user_id_fkey",
                               "ALTER TABLE dashboards_downloads DROP CONSTRAINT IF EXISTS "
                               "dashboards_downloads_user_id_fkey"});
                 }},
       Migration{"dashboards fts",
                 [](db::Queryer& q) -> core::Error {
                   return Run(q,
                              {"ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS fts_vector tsvector",
                               "CREATE INDEX IF NOT EXISTS fts_dashboards_idx ON dashboards USING GIN (fts_vector)"});
                 }},
       Migration{"dashboards style", [](db::Queryer& q) -> core::Error {
                   return Run(q, {"ALTER TABLE dashboards ADD COLUMN IF NOT EXISTS style jsonb"});
                 }}});
}

core::Result<std::optional<Dashboard>> PostgresRepository::GetDashboardByID(const ctx::Context&,
                                                                            const std::string& id) {
  auto all = Full(
      db_->GetConnection().Query(
          core::Sprintf("SELECT %s FROM dashboards d WHERE d.id = $1::uuid AND d.deleted_at IS NULL LIMIT 1", kColumns),
          id),
      false);
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<Dashboard>{};
  return std::optional<Dashboard>(std::move(all->front()));
}

core::Result<Page> PostgresRepository::GetPredefinedDashboards(const ctx::Context&, int64_t page,
                                                               int64_t rows_per_page) {
  return Catalogue(
      db_->GetConnection().Query(CatalogueSQL("", "d.created_at DESC"), rows_per_page, Offset(page, rows_per_page)));
}

core::Result<Page> PostgresRepository::FindPublicDashboards(const ctx::Context&, const std::string& q,
                                                            const std::string& lang, int64_t page,
                                                            int64_t rows_per_page) {
  return Catalogue(db_->GetConnection().Query(
      CatalogueSQL(" AND d.fts_vector @@ plainto_tsquery($3::regconfig, $4)",
                   "ts_rank(d.fts_vector, plainto_tsquery($3::regconfig, $4)) DESC, d.created_at DESC"),
      rows_per_page, Offset(page, rows_per_page), SearchConfiguration(lang), q));
}

core::Result<std::vector<Dashboard>> PostgresRepository::GetDashboardsForUser(const ctx::Context&,
                                                                              const std::string& user_id) {
  return Full(db_->GetConnection().Query(
                  core::Sprintf("WITH sources AS (SELECT s.id, s.revision FROM dashboards s WHERE s.id IN "
                                "(SELECT o.fork_id FROM dashboards o WHERE o.user_id = $1::uuid AND "
                                "o.deleted_at IS NULL AND o.fork_id IS NOT NULL)) "
                                "SELECT %s, src.revision FROM dashboards d "
                                "JOIN users_dashboards ud ON ud.dashboard_id = d.id "
                                "LEFT JOIN sources src ON src.id = d.fork_id "
                                "WHERE ud.user_id = $1::uuid AND d.deleted_at IS NULL AND ud.deleted_at IS NULL",
                                kColumns),
                  user_id),
              true);
}

core::Error PostgresRepository::CreateDashboard(const ctx::Context& c, Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) { return Insert(q, d, d.UserID); });
}

core::Error PostgresRepository::CreateDashboardFork(const ctx::Context& c, const std::string& source_id,
                                                    const std::string& user_id, Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    TC_CHECK(Insert(q, d, user_id));
    return Download(q, source_id, user_id);
  });
}

core::Error PostgresRepository::InstallDashboard(const ctx::Context& c, const std::string& user_id,
                                                 const Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    TC_CHECK(
        Done(q.Exec("INSERT INTO users_dashboards (created_at, updated_at, user_id, dashboard_id) "
                    "VALUES (now(), now(), $1::uuid, $2::uuid)",
                    user_id, d.ID)));
    return Download(q, d.ID, user_id);
  });
}

core::Error PostgresRepository::UpdateDashboard(const ctx::Context& c, const Dashboard& d) {
  auto widgets = JSONB(d.Widgets), layout = JSONB(d.Layout), style = JSONB(d.Style);
  for (auto* r : {&widgets, &layout, &style})
    if (!r->ok()) return r->error();
  // The row and its search vector change together.
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    TC_CHECK(
        Done(q.Exec("UPDATE dashboards SET title = $2, description = $3, tags = $4, lang = $5, "
                    "fork_id = $6::uuid, version = $7, revision = $8, user_id = $9::uuid, public = $10, "
                    "widgets = $11::jsonb, layout = $12::jsonb, style = $13::jsonb, common_filter = $14, "
                    "updated_at = now() WHERE id = $1::uuid",
                    d.ID, d.Title, d.Description, d.Tags, d.Lang, d.ForkID, d.Version, d.Revision, d.UserID, d.Public,
                    *widgets, *layout, *style, d.CommonFilter)));
    return SetVector(q, d);
  });
}

core::Error PostgresRepository::DeleteDashboard(const ctx::Context& c, const std::string& user_id, const Dashboard& d) {
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    TC_CHECK(Done(
        q.Exec("DELETE FROM users_dashboards WHERE user_id = $1::uuid AND dashboard_id = $2::uuid", user_id, d.ID)));
    int64_t left = 0;
    TC_CHECK(q.QueryRow("SELECT count(*) FROM users_dashboards WHERE dashboard_id = $1::uuid", d.ID).Scan(left));
    // A predefined dashboard stays whoever lets it go.
    if (left > 0 || !d.UserID) return nullptr;
    return Done(q.Exec("UPDATE dashboards SET deleted_at = now() WHERE id = $1::uuid", d.ID));
  });
}

core::Result<std::vector<Dashboard>> Service::GetPredefinedDashboards(const ctx::Context& c, const std::string& q,
                                                                      const std::string& lang, int64_t page,
                                                                      int64_t rows_per_page) {
  auto p = q.empty() ? repo_->GetPredefinedDashboards(c, page, rows_per_page)
                     : repo_->FindPublicDashboards(c, q, lang, page, rows_per_page);
  if (!p.ok()) return core::Errorf("failed to get predefined dashboards list: %w", p.error());
  auto names = accountClient_->GetUsersNames(c, p->owners);
  if (!names.ok()) return names.error();
  for (auto& d : p->dashboards) {
    if (!d.UserID) continue;
    auto it = names->find(*d.UserID);
    if (it != names->end()) d.Owner = it->second;
  }
  return std::move(p->dashboards);
}

core::Result<Dashboard> Service::CreateDashboard(const ctx::Context& c, Dashboard d) {
  if (auto e = repo_->CreateDashboard(c, d)) return core::Errorf("dashboard creation failed: %w", e);
  return d;
}

core::Result<Dashboard> Service::target(const ctx::Context& c, const std::string& id) {
  auto d = repo_->GetDashboardByID(c, id);
  if (!d.ok()) return core::Errorf("failed to fetch dashboard: %w", d.error());
  if (!*d) return ErrDashboardNotFound;
  return std::move(**d);
}

core::Error Service::UpdateDashboard(const ctx::Context& c, const Dashboard& d) {
  auto stored = target(c, d.ID);
  if (!stored.ok()) return stored.error();
  if (!stored->UserID || !d.UserID || *stored->UserID != *d.UserID) return ErrUpdateNotAllowed;
  if (auto e = repo_->UpdateDashboard(c, d)) return core::Errorf("failed to update dasgboard: %w", e);
  return nullptr;
}

core::Error Service::DeleteDashboard(const ctx::Context& c, const std::string& id, const std::string& user_id) {
  auto stored = target(c, id);
  if (!stored.ok()) return stored.error();
  if (auto e = repo_->DeleteDashboard(c, user_id, *stored)) return core::Errorf("failed to delete dashboard: %w", e);
  return nullptr;
}

core::Result<Dashboard> Service::GetDashboard(const ctx::Context& c, const std::string& id,
                                              const std::string& user_id) {
  auto d = target(c, id);
  if (!d.ok()) return d.error();
  if (!Readable(*d, user_id)) return ErrDashboardAccessDenied;
  return d;
}

core::Result<std::vector<Dashboard>> Service::GetUserDashboards(const ctx::Context& c, const std::string& user_id) {
  auto l = repo_->GetDashboardsForUser(c, user_id);
  if (!l.ok()) return core::Errorf("failed to fetch user dashboards: %w", l.error());
  return l;
}

core::Result<Dashboard> Service::copy(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                      bool fork) {
  auto src = target(c, id);
  if (!src.ok()) return src.error();
  if (!Readable(*src, user_id)) return ErrDashboardAccessDenied;
  Dashboard d = *src;
  d.ID.clear();
  d.UserID = user_id;
  d.Public = false;
  if (fork) {
    d.ForkID = src->ID;
    d.ForkRevision = src->Revision;
  } else {
    d.ForkRevision.reset();
  }
  if (auto e = repo_->CreateDashboardFork(c, src->ID, user_id, d))
    return core::Errorf("failed to create dashboard fork: %w", e);
  return d;
}

core::Result<Dashboard> Service::ForkDashboard(const ctx::Context& c, const std::string& id,
                                               const std::string& user_id) {
  return copy(c, id, user_id, true);
}

core::Result<Dashboard> Service::CloneDashboard(const ctx::Context& c, const std::string& id,
                                                const std::string& user_id) {
  return copy(c, id, user_id, false);
}

core::Result<Dashboard> Service::InstallDashboard(const ctx::Context& c, const std::string& id,
                                                  const std::string& user_id) {
  auto d = target(c, id);
  if (!d.ok()) return d.error();
  if (d->UserID && *d->UserID == user_id) return ErrInstallOwnDashboard;
  if (d->UserID && !d->Public) return ErrDashboardAccessDenied;
  if (auto e = repo_->InstallDashboard(c, user_id, *d)) return core::Errorf("failed to install dashboard: %w", e);
  return d;
}

}  // namespace tarvodata::internal::app::backend::dashboard
