/*
 * Builds and runs the SQL on the catalogue's tables over the Queryer the caller passes in, opening
 * no transaction of its own. Inserts go through InsertRows, which takes the values of all rows as
 * one flat list and skips rows already present. Field and column reads go through ReadFields and
 * ReadColumns, which scan by position, so the column lists of store_columns.h and the Scan calls
 * must change together. Descriptors are decoded during the scan by the codec for DescriptorCell.
 */
#include "tarvodata/internal/app/dictionary/schema/store.h"

#include "platform/core/fmt.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/dictionary/schema/store_columns.h"

namespace tarvodata::internal::app::dictionary::schema::store {

namespace {

// A descriptor decoded straight from the row's text, without a copy of the stored JSON.
struct DescriptorCell {
  // Refers to the optional of the field being read, so a cell is made anew for each row and must
  // not outlive it.
  std::optional<pkg::engine::FieldDescriptor>& out;
  core::Error err;  // the document's own error, reported as it is rather than as a scan error
};

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::schema::store

// Stands between the two namespace blocks because the specialization must be declared before
// ReadFields scans into a DescriptorCell. A bad document still returns nullptr here and leaves its
// error in d.err, so whoever scans must check that as well.
template <>
struct db::Codec<tarvodata::internal::app::dictionary::schema::store::DescriptorCell> {
  static core::Error Decode(const Cell& c, tarvodata::internal::app::dictionary::schema::store::DescriptorCell& d) {
    // SQL NULL gives an empty optional, while a stored '{}' gives a descriptor that is present.
    if (c.null) {
      d.out.reset();
      return nullptr;
    }
    // The server has checked json and jsonb text already: it is decoded in one pass.
    if (c.type == oid::kJSONB || c.type == oid::kJSON) {
      d.err = json::UnmarshalValid(c.text, d.out.emplace());
      return nullptr;
    }
    std::string bytes;
    std::string_view text = c.text;
    // A bytea value has to be turned back into raw bytes first. The view then points into the
    // local buffer, which must live until the decoding below is done.
    if (c.type == oid::kBytea) {
      TC_CHECK(detail::DecodeString(c, bytes));
      text = bytes;
    }
    d.err = json::Unmarshal(text, d.out.emplace());
    return nullptr;
  }
};

namespace tarvodata::internal::app::dictionary::schema::store {
namespace {

// titled must match the query: three columns with a title, two without. ID is not read and stays
// empty.
core::Result<std::vector<EventField>> ReadFields(db::Rows rows, bool titled) {
  std::vector<EventField> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  while (rows.Next()) {
    EventField& f = out.emplace_back();
    DescriptorCell desc{f.Descriptor, nullptr};
    if (titled)
      TC_CHECK(rows.Scan(f.Name, desc, f.Title));
    else
      TC_CHECK(rows.Scan(f.Name, desc));
    // Checked after the scan, which succeeds even on a bad document. One undecodable descriptor
    // fails the whole read.
    TC_CHECK(desc.err);
  }
  return out;
}

core::Result<std::vector<Column>> ReadColumns(db::Rows rows) {
  // The records are large (a column may carry its field): grown once, never moved.
  std::vector<Column> out;
  out.reserve(static_cast<size_t>(rows.Count()));
  while (rows.Next()) {
    Column c;
    // The flag may be NULL in the table; it is read as an optional and counts as not nullable.
    std::optional<bool> nullable;
    TC_CHECK(rows.Scan(c.Name, c.Type, nullable, c.TableName));
    c.IsNullable = nullable.value_or(false);
    out.push_back(std::move(c));
  }
  return out;
}

// One INSERT of all rows into the table's listed columns, each row of as many values as the
// list has columns, skipping rows that are present.
core::Error InsertRows(db::Queryer& q, std::string_view table, std::string_view list, size_t width,
                       const std::vector<db::Arg>& args, std::string_view cast_last = "") {
  // VALUES without a row is not valid SQL, so an empty list sends nothing and succeeds.
  if (args.empty()) return nullptr;
  std::string sql = core::Sprintf("INSERT INTO %s (%s)", table, list);
  sql += " VALUES ";
  // The argument count must be a multiple of width. Six arguments at width 3 give
  // ($1,$2,$3),($4,$5,$6). PostgreSQL takes at most 65535 parameters in a statement, which at
  // width 5 means 13107 rows.
  for (size_t r = 0; r < args.size() / width; r++) {
    sql += r ? ",(" : "(";
    for (size_t i = 0; i < width; i++) {
      if (i) sql += ',';
      sql += "$" + std::to_string(r * width + i + 1);
      // Only the last column can be cast, so a JSON column has to stand last in the list.
      if (i + 1 == width) sql += cast_last;
    }
    sql += ')';
  }
  // Names no key, so a clash with any unique key skips the row, also between two rows of this
  // statement. Other failures, such as a broken foreign key, are still returned.
  sql += " ON CONFLICT DO NOTHING";
  return q.ExecArgs(sql, args).error();
}

}  // namespace

// The width is the number of names in the list, here in the order ReadColumns scans: name, type,
// is_nullable, table_name.
core::Error insertColumns(db::Queryer& q, const std::vector<db::Arg>& rows) {
  return InsertRows(q, "columns", columns::kColumn, 4, rows);
}

core::Error insertEventFields(db::Queryer& q, const std::vector<db::Arg>& rows) {
  return InsertRows(q, "events_fields", columns::kFieldInsert, 3, rows, "::jsonb");
}

core::Error insertEventFieldLocales(db::Queryer& q, const std::vector<db::Arg>& rows) {
  return InsertRows(q, "events_fields_locales", columns::kFieldLocaleInsert, 3, rows);
}

core::Error insertTranslations(db::Queryer& q, const std::vector<db::Arg>& rows) {
  return InsertRows(q, "translations", columns::kTranslationInsert, 5, rows);
}

// Removes the column's row alone; its field and titles stay. Deleting a row that is not there is
// no error.
core::Error deleteColumn(db::Queryer& q, const Column& column) {
  return q.Exec("DELETE FROM columns WHERE name = $1 AND table_name = $2", column.Name, column.TableName).error();
}

// Only the name and table of the argument are used. The row found may have another type, which the
// caller can compare.
core::Result<std::optional<Column>> getColumn(db::Queryer& q, const Column& column) {
  auto rows =
      TC_TRY(q.Query(core::Sprintf("SELECT %s FROM columns WHERE name = $1 AND table_name = $2", columns::kColumn),
                     column.Name, column.TableName));
  auto list = TC_TRY(ReadColumns(std::move(rows)));
  if (list.empty()) return std::optional<Column>();
  return std::optional<Column>(std::move(list.front()));
}

// No ORDER BY, so callers cannot rely on the order of the columns.
core::Result<std::vector<Column>> getColumns(db::Queryer& q) {
  auto rows = TC_TRY(q.Query(core::Sprintf("SELECT %s FROM columns", columns::kColumn)));
  return ReadColumns(std::move(rows));
}

core::Result<std::vector<EventField>> getEventsFields(db::Queryer& q) {
  auto rows = TC_TRY(q.Query(core::Sprintf("SELECT %s FROM events_fields", columns::kField)));
  return ReadFields(std::move(rows), false);
}

// The first part takes titles in lang, the second adds fallback titles for names the first lacks:
// with ru and en, "camera" comes in Russian and "vsaas.site" in English. UNION compares whole
// rows, which works for jsonb but not for plain json.
core::Result<std::vector<EventField>> getEventsFieldsForLang(db::Queryer& q, std::string_view lang,
                                                             std::string_view fallback) {
  auto rows = TC_TRY(
      q.Query(core::Sprintf("WITH specified_locale AS (SELECT %s "
                            "FROM events_fields INNER JOIN events_fields_locales ON "
                            "events_fields_locales.event_field_id=events_fields.id "
                            "WHERE events_fields_locales.lang=$1), "
                            "default_locale AS (SELECT %s "
                            "FROM events_fields INNER JOIN events_fields_locales ON "
                            "events_fields_locales.event_field_id=events_fields.id "
                            "WHERE events_fields_locales.lang=$2 AND events_fields.name NOT IN (SELECT name FROM "
                            "specified_locale)) "
                            "SELECT * FROM specified_locale UNION SELECT * FROM default_locale",
                            columns::kTitledField, columns::kTitledField),
              std::string(lang), std::string(fallback)));
  return ReadFields(std::move(rows), true);
}

// The join swaps the field's id for its name; a translation whose field does not exist is left
// out.
core::Result<std::vector<Translation>> getEventsFieldsValuesTranslations(db::Queryer& q) {
  auto rows = TC_TRY(q.Query(core::Sprintf(
      "SELECT %s FROM translations INNER JOIN events_fields ON events_fields.id=translations.event_field_id",
      columns::kTranslation)));
  std::vector<Translation> out;
  while (rows.Next()) {
    Translation t;
    TC_CHECK(rows.Scan(t.Name, t.Lang, t.Value, t.Vendor, t.Text));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tarvodata::internal::app::dictionary::schema::store
