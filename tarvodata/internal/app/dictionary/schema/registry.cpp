/*
 * Keeps the column catalogue in PostgreSQL and the columns of the events storage in step.
 * PostgresRepository reads and writes the catalogue, FieldService adds context to errors of the
 * field queries, and Schema changes both sides. No transaction spans the two, so AddColumns and
 * DropColumns work column by column, catalogue first and storage second, and undo their own
 * changes by hand after an error. RestoreColumns goes one way, from the catalogue to the storage.
 */
#include "tarvodata/internal/app/dictionary/schema/registry.h"

#include "platform/core/fmt.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/dictionary/schema/store.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::dictionary::schema {

// AddColumns returns this value unwrapped, so callers can compare against it directly.
const core::Error ErrColumnExists = core::errors::New("column exists");

// Works on a copy, so one column definition can be reused for several tables.
Column Column::WithTable(std::string table) const {
  Column c = *this;
  c.TableName = std::move(table);
  return c;
}

Column Column::WithEventField(schema::EventField field, std::vector<EventFieldLocale> locales) const {
  Column c = *this;
  c.EventField = std::move(field);
  c.EventFieldLocales = std::move(locales);
  return c;
}

// Text for log lines. The field appears with its id and name only and the titles as a count, which
// keeps a line short.
std::string ColumnText(const Column& c) {
  std::string field = c.EventField ? core::Sprintf("{ID:%s Name:%s}", c.EventField->ID, c.EventField->Name) : "<nil>";
  return core::Sprintf("{Name:%s Type:%s IsNullable:%t TableName:%s EventField:%s EventFieldLocales:%d}", c.Name,
                       c.Type, c.IsNullable, c.TableName, field, c.EventFieldLocales.size());
}

// Flattens the columns into three argument lists, with 4 values per column, 3 per field and 3 per
// title, and inserts them in one transaction. Two columns, one of them with a field and two
// titles, give 8, 3 and 6 values.
core::Error PostgresRepository::CreateColumn(const ctx::Context& c, const std::vector<Column>& columns) {
  std::vector<db::Arg> cols, fields, locales;
  for (const auto& col : columns) {
    cols.insert(cols.end(), {db::Arg(col.Name), db::Arg(col.Type), db::Arg(col.IsNullable), db::Arg(col.TableName)});
    // A column without a field, or whose field has no descriptor, adds no field row.
    if (col.EventField && col.EventField->Descriptor) {
      auto text = json::TryMarshal(*col.EventField->Descriptor);
      if (!text.ok()) return text.error();
      // Descriptors are checked while the lists are built, so a bad one ends the call before the
      // transaction starts.
      if (!json::Valid(*text)) return core::errors::New("descriptor is not valid JSON");
      fields.insert(fields.end(), {db::Arg(col.EventField->ID), db::Arg(col.EventField->Name), db::Arg(*text)});
    }
    for (const auto& l : col.EventFieldLocales)
      locales.insert(locales.end(), {db::Arg(l.EventFieldID), db::Arg(l.Lang), db::Arg(l.Title)});
  }
  // One transaction for the three inserts, so a column is not left without its field or titles.
  // Titles refer to a field by its id, so the fields go in before them.
  return db_->RunTransaction(c, [&](db::Queryer& q) -> core::Error {
    TC_CHECK(store::insertColumns(q, cols));
    TC_CHECK(store::insertEventFields(q, fields));
    return store::insertEventFieldLocales(q, locales);
  });
}

core::Error PostgresRepository::DeleteColumn(const ctx::Context& c, const Column& column) {
  // The context is looked at once, before the statement; it is not passed on, so a later
  // cancellation does not interrupt the query. The read methods below do the same.
  TC_CHECK(c.Err());
  return store::deleteColumn(db_->GetConnection(), column);
}

// An empty optional means that the catalogue has no such column, which AddColumns takes as a new
// one; an error means the lookup itself failed.
core::Result<std::optional<Column>> PostgresRepository::GetColumn(const ctx::Context& c, const Column& column) {
  TC_CHECK(c.Err());
  return store::getColumn(db_->GetConnection(), column);
}

core::Result<std::vector<Column>> PostgresRepository::GetColumns(const ctx::Context& c) {
  TC_CHECK(c.Err());
  return store::getColumns(db_->GetConnection());
}

core::Result<std::vector<EventField>> PostgresRepository::GetEventsFields(const ctx::Context& c) {
  TC_CHECK(c.Err());
  return store::getEventsFields(db_->GetConnection());
}

core::Result<std::vector<EventField>> PostgresRepository::GetEventsFieldsForLang(const ctx::Context& c,
                                                                                 std::string_view lang,
                                                                                 std::string_view fallback) {
  TC_CHECK(c.Err());
  return store::getEventsFieldsForLang(db_->GetConnection(), lang, fallback);
}

core::Result<std::vector<Translation>> PostgresRepository::GetEventsFieldsValuesTranslations(const ctx::Context& c) {
  TC_CHECK(c.Err());
  return store::getEventsFieldsValuesTranslations(db_->GetConnection());
}

core::Result<std::vector<EventField>> FieldService::GetEventsFields(const ctx::Context& c, std::string_view lang,
                                                                    std::string_view fallback) {
  // Without a language the plain field list is read and fallback is not used.
  auto r = lang.empty() ? repo_.GetEventsFields(c) : repo_.GetEventsFieldsForLang(c, lang, fallback);
  if (!r.ok()) return core::Errorf("failed to fetch events fields from the database: %w", r.error());
  return r;
}

core::Result<std::vector<Translation>> FieldService::GetEventsFieldsValuesTranslations(const ctx::Context& c) {
  auto r = repo_.GetEventsFieldsValuesTranslations(c);
  if (!r.ok()) return core::Errorf("failed to get translations from the database: %w", r.error());
  return r;
}

core::Result<std::vector<Column>> Schema::GetColumns(const ctx::Context& c) {
  auto r = repo_.GetColumns(c);
  if (!r.ok()) return core::Errorf("failed to fetch columns from the database: %w", r.error());
  return r;
}

// Adds each column to the catalogue and then to the storage, stopping at the first error. A column
// already held with the same type is accepted, and its storage column is still added if absent, so
// a repeated call completes an earlier one. After an error only what this call created is taken
// back.
core::Error Schema::AddColumns(const std::vector<Column>& columns) {
  ctx::Context bg = ctx::Context::Background();
  auto log = pkg::logger::Log();
  std::vector<const Column*> created;  // catalogue rows this call made
  std::vector<std::string> undo;       // storage columns this call made
  core::Error result;
  for (const auto& col : columns) {
    auto l = log.With("column", ColumnText(col));
    l.Debug("trying to add column to schema");
    auto held = repo_.GetColumn(bg, col);
    if (!held.ok()) {
      l.WithError(held.error()).Error("failed to check column exists at schema");
      result = core::Errorf("failed to check column exists at schema: %w", held.error());
      // Leaves the loop instead of the function, as the other failures here do, so that the undo
      // after the loop runs.
      break;
    }
    // Only the type is compared; a difference in nullability does not count as a conflict.
    if (*held && (*held)->Type != col.Type) {
      l.WithError(ErrColumnExists).Error("column already exists at schema");
      result = ErrColumnExists;
      break;
    }
    // Also runs for a column that is already held, so its field and titles are written too; the
    // inserts therefore have to accept rows that exist.
    if (core::Error err = repo_.CreateColumn(bg, {col})) {
      l.WithError(err).Error("failed to add column to dictionary");
      result = core::Errorf("failed to add column to dictionary: %w", err);
      break;
    }
    bool fresh = !*held;
    // Noted before the storage is touched, so that a failure there takes the new catalogue row
    // back. A row that was held before is never noted.
    if (fresh) created.push_back(&col);
    auto stmt = ddl_.AddColumnStatement(col.Type, col.Name, col.TableName, col.IsNullable);
    if (!stmt.ok()) {
      l.WithError(stmt.error()).Error("failed to create column at storage");
      result = core::Errorf("failed to create column at storage: %w", stmt.error());
      break;
    }
    // Only a storage column that this call adds may be dropped again: an undo never takes
    // away a column, and its values, that was there before.
    bool existed = false;
    // The lookup is needed in two cases: for a new catalogue row, to decide whether an undo may
    // drop the column, and for a store that cannot skip existing columns itself. Otherwise existed
    // stays false, which is harmless because the undo also asks for fresh.
    if (fresh || ddl_.CheckThenAlter()) {
      auto e = ddl_.ColumnExists(storage_, col.TableName, col.Name);
      if (!e.ok()) {
        l.With("stmt", *stmt).WithError(e.error()).Error("failed to create column at storage");
        result = core::Errorf("failed to create column at storage: %w", e.error());
        break;
      }
      existed = *e;
    }
    // Without IF NOT EXISTS the add runs only for a column that is missing.
    if (existed && ddl_.CheckThenAlter()) continue;
    if (auto r = storage_.Exec(*stmt); !r.ok()) {
      l.With("stmt", *stmt).WithError(r.error()).Error("failed to create column at storage");
      result = core::Errorf("failed to create column at storage: %w", r.error());
      break;
    }
    // With a new catalogue row over a column the storage already had, an undo removes the row but
    // keeps the column and its values.
    if (fresh && !existed) {
      auto drop = ddl_.DropColumnStatement(col.Name, col.TableName);
      if (drop.ok()) undo.push_back(*drop);
    }
  }
  if (!result) return nullptr;
  // A failed undo step is logged and the rest still run; the caller gets the error that stopped
  // the loop, not one from the undo.
  for (const Column* col : created) {
    if (core::Error err = repo_.DeleteColumn(bg, *col))
      log.With("column", ColumnText(*col)).WithError(err).Error("failed to rollback column creation at dictionary");
  }
  for (const auto& stmt : undo) {
    if (auto r = storage_.Exec(stmt); !r.ok())
      log.With("stmt", stmt).WithError(r.error()).Error("failed to rollback column creation at storage");
  }
  return result;
}

// Adds the catalogued columns that a table lacks in the storage, for instance after it was created
// with its base columns only. The catalogue is not changed. There is no undo: after an error the
// columns added so far stay, and a repeated call finds them and goes on.
core::Error Schema::RestoreColumns(std::string_view table) {
  auto cols = TC_TRY(GetColumns(ctx::Context::Background()));
  for (const auto& col : cols) {
    if (col.TableName != table) continue;
    auto exists = TC_TRY(ddl_.ColumnExists(storage_, col.TableName, col.Name));
    if (exists) continue;
    auto stmt = TC_TRY(ddl_.AddColumnStatement(col.Type, col.Name, col.TableName, col.IsNullable));
    if (auto r = storage_.Exec(stmt); !r.ok()) {
      pkg::logger::Log().With("stmt", stmt).WithError(r.error()).Error("failed to create column at storage");
      return core::Errorf("failed to create column at storage: %w", r.error());
    }
  }
  return nullptr;
}

// Removes each column from the catalogue and then from the storage, stopping at the first error
// and then putting back what this call removed. A storage column that is put back is empty, since
// the values went with the drop.
core::Error Schema::DropColumns(const std::vector<Column>& columns) {
  ctx::Context bg = ctx::Context::Background();
  auto log = pkg::logger::Log();
  std::vector<Column> deleted;
  std::vector<std::string> undo;
  core::Error result;
  for (const auto& col : columns) {
    auto l = log.With("column", ColumnText(col));
    l.Debug("trying to drop column from schema");
    if (core::Error err = repo_.DeleteColumn(bg, col)) {
      l.WithError(err).Error("failed to delete column from dictionary");
      result = core::Errorf("failed to delete column to dictionary: %w", err);
      break;
    }
    // Noted before the storage step, so that a failed drop puts the catalogue row back as well.
    deleted.push_back(col);
    auto stmt = ddl_.DropColumnStatement(col.Name, col.TableName);
    if (!stmt.ok()) {
      l.WithError(stmt.error()).Error("failed to drop column from storage");
      result = core::Errorf("failed to drop column from storage: %w", stmt.error());
      break;
    }
    if (ddl_.CheckThenAlter()) {
      auto e = ddl_.ColumnExists(storage_, col.TableName, col.Name);
      if (!e.ok()) {
        l.With("stmt", *stmt).WithError(e.error()).Error("failed to drop column from storage");
        result = core::Errorf("failed to drop column from storage: %w", e.error());
        break;
      }
      if (!*e) continue;  // nothing to drop, nothing to put back
    }
    if (auto r = storage_.Exec(*stmt); !r.ok()) {
      l.With("stmt", *stmt).WithError(r.error()).Error("failed to drop column from storage");
      result = core::Errorf("failed to drop column from storage: %w", r.error());
      break;
    }
    // The reverse statement is prepared only after the drop has succeeded, so the undo does not
    // add a column that was never removed.
    auto add = ddl_.AddColumnStatement(col.Type, col.Name, col.TableName, col.IsNullable);
    if (add.ok()) undo.push_back(*add);
  }
  if (!result) return nullptr;
  // The rows go back in one transaction, all or none, with the fields and titles the caller's
  // columns carry. If the very first deletion failed, the list is empty.
  if (core::Error err = repo_.CreateColumn(bg, deleted)) {
    std::string names;
    for (const auto& c : deleted) names += (names.empty() ? "" : " ") + ColumnText(c);
    log.With("columns", "[" + names + "]").WithError(err).Error("failed to rollback column deletion from dictionary");
  }
  // Runs even when restoring the catalogue rows failed; each failure is logged and the error that
  // stopped the loop is returned.
  for (const auto& stmt : undo) {
    if (auto r = storage_.Exec(stmt); !r.ok())
      log.With("stmt", stmt).WithError(r.error()).Error("failed to rollback column deletion from storage");
  }
  return result;
}

}  // namespace tarvodata::internal::app::dictionary::schema
