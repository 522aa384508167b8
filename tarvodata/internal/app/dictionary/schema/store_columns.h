#pragma once
// The column lists the catalogue's store reads and writes by position. Its tests check them
// against the migrated tables: a column added to a table and not here fails them.
#include <string_view>

namespace tarvodata::internal::app::dictionary::schema::store::columns {

// A column of the events store, in the order the reader scans them and the insert writes them.
inline constexpr std::string_view kColumn = "name, type, is_nullable, table_name";
// A field, in the order the reader scans them.
inline constexpr std::string_view kField = "name, descriptor";
// A field with its title (the language is the condition).
inline constexpr std::string_view kTitledField =
    "events_fields.name, events_fields.descriptor, events_fields_locales.title";
// A value text with the name of its field.
inline constexpr std::string_view kTranslation =
    "events_fields.name,translations.lang,translations.value,translations.vendor,translations.translation";

// What the inserts write, in the order of each row's values.
inline constexpr std::string_view kFieldInsert = "id, name, descriptor";
inline constexpr std::string_view kFieldLocaleInsert = "event_field_id, lang, title";
inline constexpr std::string_view kTranslationInsert = "event_field_id, lang, value, vendor, translation";

}  // namespace tarvodata::internal::app::dictionary::schema::store::columns
