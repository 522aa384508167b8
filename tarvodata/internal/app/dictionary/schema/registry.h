#pragma once
// The schema registry: the catalogue of the events store's columns and of the dictionary's
// fields, titles and value translations in the program's PostgreSQL database, and the
// keeping in step of the column catalogue with the store's tables.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/pkg/engine/descriptor.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"
#include "tarvodata/internal/pkg/storage/datatype/datatype.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::app::dictionary::schema {

// "column exists": a column the catalogue holds with another type.
extern const core::Error ErrColumnExists;

struct EventField {
  std::string ID;
  std::string Name;
  std::string Title;
  std::optional<pkg::engine::FieldDescriptor> Descriptor;
};

struct EventFieldLocale {
  std::string EventFieldID;
  std::string Lang;
  std::string Title;
};

// One display text of a stored value; Text is the catalogue's "translation".
struct Translation {
  std::string Name;
  std::string Lang;
  std::string Value;
  std::string Vendor;
  std::string Text;
};

struct Column {
  std::string Name;
  pkg::storage::datatype::ColumnType Type;
  bool IsNullable = false;
  std::string TableName;
  // Which field and titles enter the catalogue with the column, when it is created.
  std::optional<schema::EventField> EventField;
  std::vector<EventFieldLocale> EventFieldLocales;

  Column WithTable(std::string table) const;
  Column WithEventField(schema::EventField field, std::vector<EventFieldLocale> locales) const;
};

// The column as a log field shows it.
std::string ColumnText(const Column& c);

class Repository {
 public:
  virtual ~Repository() = default;
  // The catalogue rows of the columns (with their fields and titles) in one transaction;
  // rows already present are kept as they are.
  virtual core::Error CreateColumn(const ctx::Context& c, const std::vector<Column>& columns) = 0;
  virtual core::Error DeleteColumn(const ctx::Context& c, const Column& column) = 0;
  // The row of the column's name and table, or nothing.
  virtual core::Result<std::optional<Column>> GetColumn(const ctx::Context& c, const Column& column) = 0;
  virtual core::Result<std::vector<Column>> GetColumns(const ctx::Context& c) = 0;
};

class FieldRepository {
 public:
  virtual ~FieldRepository() = default;
  virtual core::Result<std::vector<EventField>> GetEventsFields(const ctx::Context& c) = 0;
  // Every field with a title in lang, else in fallback, with that title.
  virtual core::Result<std::vector<EventField>> GetEventsFieldsForLang(const ctx::Context& c, std::string_view lang,
                                                                       std::string_view fallback) = 0;
  virtual core::Result<std::vector<Translation>> GetEventsFieldsValuesTranslations(const ctx::Context& c) = 0;
};

// The store's statements (store.h) on the program's pool; a column's catalogue rows are made in
// one transaction.
class PostgresRepository final : public Repository, public FieldRepository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}

  // The catalogue's entity migrations, tracked in "schema_entities_migrations".
  core::Error Migrate();

  core::Error CreateColumn(const ctx::Context& c, const std::vector<Column>& columns) override;
  core::Error DeleteColumn(const ctx::Context& c, const Column& column) override;
  core::Result<std::optional<Column>> GetColumn(const ctx::Context& c, const Column& column) override;
  core::Result<std::vector<Column>> GetColumns(const ctx::Context& c) override;

  core::Result<std::vector<EventField>> GetEventsFields(const ctx::Context& c) override;
  core::Result<std::vector<EventField>> GetEventsFieldsForLang(const ctx::Context& c, std::string_view lang,
                                                               std::string_view fallback) override;
  core::Result<std::vector<Translation>> GetEventsFieldsValuesTranslations(const ctx::Context& c) override;

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

class FieldService {
 public:
  explicit FieldService(FieldRepository& repo) : repo_(repo) {}
  // Without a language: every field, no titles.
  core::Result<std::vector<EventField>> GetEventsFields(const ctx::Context& c, std::string_view lang,
                                                        std::string_view fallback);
  core::Result<std::vector<Translation>> GetEventsFieldsValuesTranslations(const ctx::Context& c);

 private:
  FieldRepository& repo_;
};

// Every column change passes here: the catalogue row first, then the store's table, and on a
// failure this call's own changes undone.
class Schema {
 public:
  Schema(Repository& repo, pkg::storage::Connection& storage, const pkg::storage::StatementBuilder& ddl)
      : repo_(repo), storage_(storage), ddl_(ddl) {}

  core::Result<std::vector<Column>> GetColumns(const ctx::Context& c);
  core::Error AddColumns(const std::vector<Column>& columns);
  core::Error DropColumns(const std::vector<Column>& columns);

  // Adds to the store's table every column the catalogue lists for it that it lacks (a
  // table made anew after the old one was moved aside).
  core::Error RestoreColumns(std::string_view table);

  Repository& Repo() { return repo_; }

 private:
  Repository& repo_;
  pkg::storage::Connection& storage_;
  const pkg::storage::StatementBuilder& ddl_;
};

}  // namespace tarvodata::internal::app::dictionary::schema
