/*
 * Answers the dictionary look-ups in process by reading the schema and table catalogues through
 * their own repositories and services. Each method runs one read, returns its error if it fails,
 * and otherwise reshapes the rows into a fresh map or set. No result is kept between calls, so a
 * catalogue change shows up in the next one.
 */
#include "tarvodata/internal/pkg/test/client/client.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/dictionary/schema/registry.h"
#include "tarvodata/internal/app/dictionary/table/table.h"

namespace tarvodata::internal::pkg::test::client {

namespace {

namespace schema = app::dictionary::schema;
namespace table = app::dictionary::table;

class dictionaryClient final : public DictionaryClient {
 public:
  // fields_ is built from repo_, and members are initialised in declaration order, so repo_ must
  // stay declared before fields_.
  explicit dictionaryClient(std::shared_ptr<postgres::Postgres> db)
      : repo_(db), fields_(repo_), tables_(std::make_shared<table::PostgresRepository>(db)) {}

  core::Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() override {
    // Only the catalogue read of the schema is needed here, so no events-store connection.
    auto cols = repo_.GetColumns(ctx::Context::Background());
    if (!cols.ok()) return core::Errorf("failed to fetch columns from the database: %w", cols.error());
    storage::datatype::StorageColumnsTypes out;
    out.reserve(cols->size());
    // The writer asks for every message it prepares: keys are built without formatting.
    for (auto& c : *cols) {
      // A column "camera" of table "events" becomes "events.camera"; the reserve counts both names
      // and the dot, so the key is allocated at most once.
      std::string key;
      key.reserve(c.TableName.size() + 1 + c.Name.size());
      key.append(c.TableName).append(1, '.').append(c.Name);
      // The key is complete before Type is moved out; if a key repeats, the later row wins.
      out.insert_or_assign(std::move(key), std::move(c.Type));
    }
    return out;
  }

  core::Result<engine::EventsFieldsDescriptors> GetFieldsDescriptors() override {
    auto fields = fields_.GetEventsFields(ctx::Context::Background(), "", "");
    if (!fields.ok()) return fields.error();
    engine::EventsFieldsDescriptors out;
    out.reserve(fields->size());
    // A field without a descriptor still gets an entry, with a default one, so a look-up can tell
    // it from an unknown field.
    for (auto& f : *fields)
      out.insert_or_assign(std::move(f.Name), f.Descriptor ? std::move(*f.Descriptor) : engine::FieldDescriptor{});
    return out;
  }

  core::Result<pkg::client::dictionary::FieldsValuesTranslations> GetFieldsValuesTranslations() override {
    auto rows = fields_.GetEventsFieldsValuesTranslations(ctx::Context::Background());
    if (!rows.ok()) return rows.error();
    pkg::client::dictionary::FieldsValuesTranslations out;
    for (const auto& t : *rows) {
      // Name, language, value and vendor together form the key, so one value may have a different
      // text per vendor; a repeated key keeps the last text.
      out[pkg::client::dictionary::FieldsValuesTranslations::Key(t.Name, t.Lang, t.Value, t.Vendor)] = t.Text;
    }
    return out;
  }

  core::Result<engine::EventsTables> GetEventsTables() override {
    auto tables = tables_.GetTablesForLang(ctx::Context::Background(), "", "");
    if (!tables.ok()) return tables.error();
    engine::EventsTables out;
    // Only the names are kept, and a repeated name collapses into one.
    for (const auto& t : *tables) out.insert(t.Name);
    return out;
  }

 private:
  schema::PostgresRepository repo_;
  schema::FieldService fields_;
  table::Service tables_;
};

}  // namespace

std::shared_ptr<DictionaryClient> NewDictionaryClient(std::shared_ptr<postgres::Postgres> db) {
  return std::make_shared<dictionaryClient>(std::move(db));
}

}  // namespace tarvodata::internal::pkg::test::client
