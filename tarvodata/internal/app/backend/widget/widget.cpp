#include "tarvodata/internal/app/backend/widget/widget.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"

namespace tarvodata::internal::app::backend::widget {

const core::Error ErrWidgetNotFound = core::errors::New("widget not found");
const core::Error ErrWidgetOperationNotAllowed = core::errors::New("widget operation not allowed");

namespace {

using pkg::postgres::Migration;

constexpr const char* kCreateTable =
    "CREATE TABLE widgets (created_at timestamptz, updated_at timestamptz, deleted_at timestamptz, "
    "id uuid DEFAULT uuid_generate_v4(), user_id uuid DEFAULT NULL, name varchar(1024) NOT NULL, "
    "description varchar(1024), type varchar(128) NOT NULL, properties jsonb NOT NULL, version bigint DEFAULT 0, "
    "need_update boolean, PRIMARY KEY (id))";

core::Error Run(db::Queryer& q, std::initializer_list<const char*> steps) {
  for (const char* step : steps)
    if (auto r = q.Exec(step); !r.ok()) return r.error();
  return nullptr;
}

constexpr const char* kColumns =
    "id::text, user_id::text, name, coalesce(description, ''), type, properties::text, coalesce(version, 0)";

core::Result<std::vector<Widget>> Scan(core::Result<db::Rows> rows, bool with_owner) {
  if (!rows.ok()) return rows.error();
  std::vector<Widget> out;
  while (rows->Next()) {
    Widget w;
    std::string props;
    core::Error e;
    if (with_owner)
      e = rows->Scan(w.ID, w.UserID, w.Name, w.Description, w.Type, props, w.Version);
    else
      e = rows->Scan(w.ID, w.Type, w.Name, w.Description, props, w.NeedUpdate);
    if (e) return e;
    w.Properties = json::RawMessage(std::move(props));
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<std::string> NonEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

core::Result<std::string> ConvertToJSONB(const json::Value& v) { return json::TryMarshal(v); }

core::Error PostgresRepository::Migrate() {
  return db_->Migrate(
      "widgets_migrations",
      {Migration{"initial",
                 [](db::Queryer& q) -> core::Error {
                   TC_CHECK(Run(q, {R"(CREATE EXTENSION IF NOT EXISTS "uuid-ossp")"}));
                   TC_CHECK(pkg::postgres::CreateTableIfNotExists(q, {{"widgets", kCreateTable}}));
                   return Run(q, {"CREATE INDEX IF NOT EXISTS idx_widgets_user_id ON widgets (user_id)",
                                  "ALTER TABLE widgets DROP CONSTRAINT IF EXISTS widgets_user_id_fkey"});
                 }},
       Migration{"predefined widgets", [](db::Queryer& q) -> core::Error {
                   // Deleted rows count: a predefined widget once removed stays removed.
                   auto r = q.Exec(
                       "INSERT INTO widgets (id, type, name, description, properties) "
                       "SELECT $1::uuid, 'visitors_now', 'visitors_now', '', '{}'::jsonb WHERE NOT EXISTS "
                       "(SELECT 1 FROM widgets WHERE type = 'visitors_now' AND user_id IS NULL)",
                       kVisitorsNowID);
                   return r.ok() ? nullptr : r.error();
                 }}});
}

core::Error PostgresRepository::CreateWidget(const ctx::Context&, Widget& w) {
  auto props = ConvertToJSONB(w.Properties);
  if (!props.ok()) return props.error();
  std::optional<std::string> id = w.ID.empty() ? std::nullopt : std::optional<std::string>(w.ID);
  auto rows = db_->GetConnection().Query(
      "INSERT INTO widgets (created_at, updated_at, id, user_id, name, description, type, properties, version) "
      "VALUES (now(), now(), coalesce($1::uuid, uuid_generate_v4()), $2::uuid, $3, $4, $5, $6::jsonb, $7) "
      "RETURNING id::text",
      id, NonEmpty(w.UserID), w.Name, w.Description, w.Type, *props, w.Version);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) return core::errors::New("widget insert returned no id");
  return rows->Scan(w.ID);
}

core::Error PostgresRepository::DeleteWidget(const ctx::Context&, const std::string& id) {
  auto r =
      db_->GetConnection().Exec("UPDATE widgets SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL", id);
  return r.ok() ? nullptr : r.error();
}

core::Result<std::vector<Widget>> PostgresRepository::GetPredefinedWidgets(const ctx::Context&) {
  return Scan(db_->GetConnection().Query(
                  core::Sprintf("SELECT %s FROM widgets WHERE user_id IS NULL AND deleted_at IS NULL", kColumns)),
              true);
}

core::Result<std::vector<Widget>> PostgresRepository::GetUserWidgets(const ctx::Context&, const std::string& user_id) {
  // One predefined row per type is assumed: a second one makes the version look-up fail.
  return Scan(db_->GetConnection().Query(
                  "WITH presets AS (SELECT type, version FROM widgets WHERE user_id IS NULL) "
                  "SELECT w.id::text, w.type, w.name, coalesce(w.description, ''), w.properties::text, "
                  "coalesce(coalesce(w.version, 0) < (SELECT p.version FROM presets p WHERE p.type = w.type), false) "
                  "FROM widgets w WHERE w.user_id = $1::uuid AND w.deleted_at IS NULL",
                  user_id),
              false);
}

core::Result<std::optional<Widget>> PostgresRepository::GetWidgetByID(const ctx::Context&, const std::string& id) {
  auto all =
      Scan(db_->GetConnection().Query(core::Sprintf("SELECT %s FROM widgets WHERE id = $1::uuid AND deleted_at IS NULL "
                                                    "ORDER BY id LIMIT 1",
                                                    kColumns),
                                      id),
           true);
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<Widget>{};
  return std::optional<Widget>(std::move(all->front()));
}

core::Error PostgresRepository::UpdateWidget(const ctx::Context&, const Widget& w) {
  std::optional<std::string> props;
  if (!w.Properties.IsNull()) {
    auto p = ConvertToJSONB(w.Properties);
    if (!p.ok()) return p.error();
    props = *p;
  }
  auto r = db_->GetConnection().Exec(
      "UPDATE widgets SET updated_at = now(), user_id = coalesce($2::uuid, user_id), "
      "name = CASE WHEN $3 = '' THEN name ELSE $3 END, "
      "description = CASE WHEN $4 = '' THEN description ELSE $4 END, "
      "type = CASE WHEN $5 = '' THEN type ELSE $5 END, properties = coalesce($6::jsonb, properties), "
      "version = CASE WHEN $7::bigint = 0 THEN version ELSE $7::bigint END "
      "WHERE id = $1::uuid AND deleted_at IS NULL",
      w.ID, NonEmpty(w.UserID), w.Name, w.Description, w.Type, props, w.Version);
  return r.ok() ? nullptr : r.error();
}

core::Error PostgresRepository::UpdateWidgetsFromPresets(const ctx::Context&, const std::string& user_id) {
  // Deleted rows on both sides take part, as the presets step keeps them all current.
  auto r = db_->GetConnection().Exec(
      "UPDATE widgets w SET name = p.name, description = p.description, properties = p.properties, "
      "version = p.version FROM (SELECT type, name, description, properties, version FROM widgets "
      "WHERE user_id IS NULL) p WHERE w.user_id = $1::uuid AND w.type = p.type",
      user_id);
  return r.ok() ? nullptr : r.error();
}

core::Result<Widget> Service::CreateWidget(const ctx::Context& c, Widget w) {
  if (auto e = repo_->CreateWidget(c, w)) return core::Errorf("failed to create widget: %w", e);
  return w;
}

core::Error Service::checkOwner(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                const char* predefined_format) {
  auto stored = repo_->GetWidgetByID(c, id);
  if (!stored.ok()) return core::Errorf("failed to fetch widget: %w", stored.error());
  if (!*stored) return ErrWidgetNotFound;
  if (!(*stored)->UserID) return core::Errorf(predefined_format, ErrWidgetOperationNotAllowed);
  if (*(*stored)->UserID != user_id)
    return core::Errorf("widget not belongs to user: %w", ErrWidgetOperationNotAllowed);
  return nullptr;
}

core::Error Service::UpdateWidget(const ctx::Context& c, const Widget& w) {
  TC_CHECK(checkOwner(c, w.ID, w.UserID.value_or(""), "update failed, widget if predefined: %w"));
  if (auto e = repo_->UpdateWidget(c, w)) return core::Errorf("failed to update widget: %w", e);
  return nullptr;
}

core::Error Service::DeleteWidget(const ctx::Context& c, const std::string& id, const std::string& user_id) {
  TC_CHECK(checkOwner(c, id, user_id, "delete failed, widget if predefined: %w"));
  if (auto e = repo_->DeleteWidget(c, id)) return core::Errorf("failed to delete widget: %w", e);
  return nullptr;
}

core::Result<std::vector<Widget>> Service::GetPredefinedWidgets(const ctx::Context& c) {
  auto l = repo_->GetPredefinedWidgets(c);
  if (!l.ok()) return core::Errorf("failed to fetch predefined widgets list: %w", l.error());
  return l;
}

core::Result<std::vector<Widget>> Service::GetUserWidgets(const ctx::Context& c, const std::string& user_id) {
  auto l = repo_->GetUserWidgets(c, user_id);
  if (!l.ok()) return core::Errorf("failed to fetch user widgets list: %w", l.error());
  return l;
}

core::Error Service::UpdateWidgetsFromPresets(const ctx::Context& c, const std::string& user_id) {
  if (auto e = repo_->UpdateWidgetsFromPresets(c, user_id))
    return core::Errorf("failed to update widgets from presets: %w", e);
  return nullptr;
}

}  // namespace tarvodata::internal::app::backend::widget
