#pragma once
// The statements on the catalogue's tables: "columns" (the events store's columns),
// "events_fields", "events_fields_locales" (a field's titles) and "translations" (the texts
// of stored values). The look-up of one column gives none, and no error, when no row matches;
// a list that finds nothing is empty. The inserts take many rows in one statement, each row's
// values in the order of its list in store_columns.h, and skip rows whose key is present.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/db/db.h"
#include "tarvodata/internal/app/dictionary/schema/registry.h"

namespace tarvodata::internal::app::dictionary::schema::store {

core::Error insertColumns(db::Queryer& q, const std::vector<db::Arg>& rows);
// A descriptor goes as JSON text, stored as jsonb.
core::Error insertEventFields(db::Queryer& q, const std::vector<db::Arg>& rows);
core::Error insertEventFieldLocales(db::Queryer& q, const std::vector<db::Arg>& rows);
core::Error insertTranslations(db::Queryer& q, const std::vector<db::Arg>& rows);

core::Error deleteColumn(db::Queryer& q, const Column& column);
// The row of the column's name and table.
core::Result<std::optional<Column>> getColumn(db::Queryer& q, const Column& column);
core::Result<std::vector<Column>> getColumns(db::Queryer& q);
core::Result<std::vector<EventField>> getEventsFields(db::Queryer& q);
// Every field with a title in lang, else in fallback, with that title.
core::Result<std::vector<EventField>> getEventsFieldsForLang(db::Queryer& q, std::string_view lang,
                                                             std::string_view fallback);
core::Result<std::vector<Translation>> getEventsFieldsValuesTranslations(db::Queryer& q);

}  // namespace tarvodata::internal::app::dictionary::schema::store
