/*
 * Runs the statements on the widgets table through a Queryer that the caller passes in, so the
 * caller decides what shares a transaction. Rows without a user are the predefined widgets, which
 * users' widgets are compared with and refreshed from by type. Reads share one scanner, whose two
 * layouts must match the column lists in store_columns.h. Written properties go through
 * ConvertToJSONB first, and a failure there stops the write before any statement is sent.
 */
#include "tarvodata/internal/app/backend/widget/store.h"

#include "platform/core/fmt.h"
#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/widget/store_columns.h"

namespace tarvodata::internal::app::backend::widget::store {

namespace {

// Columns are read by position: the owner layout has the type fifth and ends with the version, the
// other has the type second and ends with the update flag. A change to a column list or its order
// must be made here too. A failed query is passed on as its error.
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

// An empty text cannot be cast to uuid, so it is sent as null.
std::optional<std::string> NonEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

core::Error createWidget(db::Queryer& q, Widget& w) {
  auto props = ConvertToJSONB(w.Properties);
  if (!props.ok()) return props.error();
  std::optional<std::string> id = w.ID.empty() ? std::nullopt : std::optional<std::string>(w.ID);
  auto rows = q.Query(core::Sprintf("INSERT INTO widgets (%s) "
                                    "VALUES (now(), now(), coalesce($1::uuid, uuid_generate_v4()), $2::uuid, $3, $4, "
                                    "$5, $6::jsonb, $7) RETURNING id::text",
                                    columns::kInsert),
                      id, NonEmpty(w.UserID), w.Name, w.Description, w.Type, *props, w.Version);
  if (!rows.ok()) return rows.error();
  if (!rows->Next()) return core::errors::New("widget insert returned no id");
  // The id may have been generated by the database, so it is read back into w for the caller.
  return rows->Scan(w.ID);
}

core::Error deleteWidget(db::Queryer& q, const std::string& id) {
  // The check for live rows keeps the first deletion time when a widget is deleted twice.
  auto r = q.Exec("UPDATE widgets SET deleted_at = now() WHERE id = $1::uuid AND deleted_at IS NULL", id);
  return r.ok() ? nullptr : r.error();
}

core::Result<std::vector<Widget>> getPredefinedWidgets(db::Queryer& q) {
  return Scan(
      q.Query(core::Sprintf("SELECT %s FROM widgets WHERE user_id IS NULL AND deleted_at IS NULL", columns::kWidget)),
      true);
}

core::Result<std::vector<Widget>> getUserWidgets(db::Queryer& q, const std::string& user_id) {
  // One predefined row per type is assumed: a second one makes the version look-up fail.
  return Scan(q.Query(core::Sprintf("WITH presets AS (SELECT type, version FROM widgets WHERE user_id IS NULL) "
                                    "SELECT %s, "
                                    "coalesce(coalesce(w.version, 0) < (SELECT p.version FROM presets p WHERE p.type "
                                    "= w.type), false) "
                                    "FROM widgets w WHERE w.user_id = $1::uuid AND w.deleted_at IS NULL",
                                    columns::kUserWidget),
                      user_id),
              false);
}

core::Result<std::optional<Widget>> getWidgetByID(db::Queryer& q, const std::string& id) {
  auto all = Scan(q.Query(core::Sprintf("SELECT %s FROM widgets WHERE id = $1::uuid AND deleted_at IS NULL "
                                        "ORDER BY id LIMIT 1",
                                        columns::kWidget),
                          id),
                  true);
  if (!all.ok()) return all.error();
  if (all->empty()) return std::optional<Widget>{};
  return std::optional<Widget>(std::move(all->front()));
}

core::Error updateWidget(db::Queryer& q, const Widget& w) {
  // Left unset when w has no properties; the null then makes coalesce keep the stored ones.
  std::optional<std::string> props;
  if (!w.Properties.IsNull()) {
    auto p = ConvertToJSONB(w.Properties);
    if (!p.ok()) return p.error();
    props = *p;
  }
  // Because empty and zero mean unchanged, this statement cannot clear a name or description,
  // remove the owner, or set a version back to 0.
  auto r = q.Exec(
      "UPDATE widgets SET updated_at = now(), user_id = coalesce($2::uuid, user_id), "
      "name = CASE WHEN $3 = '' THEN name ELSE $3 END, "
      "description = CASE WHEN $4 = '' THEN description ELSE $4 END, "
      "type = CASE WHEN $5 = '' THEN type ELSE $5 END, properties = coalesce($6::jsonb, properties), "
      "version = CASE WHEN $7::bigint = 0 THEN version ELSE $7::bigint END "
      "WHERE id = $1::uuid AND deleted_at IS NULL",
      w.ID, NonEmpty(w.UserID), w.Name, w.Description, w.Type, props, w.Version);
  return r.ok() ? nullptr : r.error();
}

// Afterwards the matched widgets have the version of their predefined one, so getUserWidgets no
// longer marks them. Widgets of a type with no predefined row stay as they are, and updated_at is
// not touched.
core::Error updateWidgetsFromPresets(db::Queryer& q, const std::string& user_id) {
  // Deleted rows on both sides take part, as the presets step keeps them all current.
  auto r = q.Exec(
      "UPDATE widgets w SET name = p.name, description = p.description, properties = p.properties, "
      "version = p.version FROM (SELECT type, name, description, properties, version FROM widgets "
      "WHERE user_id IS NULL) p WHERE w.user_id = $1::uuid AND w.type = p.type",
      user_id);
  return r.ok() ? nullptr : r.error();
}

}  // namespace tarvodata::internal::app::backend::widget::store
