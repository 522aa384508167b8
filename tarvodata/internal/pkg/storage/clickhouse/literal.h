#pragma once
// The one way values enter ClickHouse SQL text: as literals. 18.16 has no server-side
// parameters, so "?" arguments and insert rows are written here.
#include <span>
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "sharedutil/cast/cast.h"

namespace tarvodata::internal::pkg::storage::clickhouse {

// The value as a ClickHouse literal: NULL; 1 or 0; integers and finite numbers in plain
// decimal (NaN and infinities refused); texts quoted with \, ' and control characters
// escaped; times in UTC, as 'YYYY-MM-DD' for a Date column (column_type, Nullable or not)
// and 'YYYY-MM-DD hh:mm:ss' otherwise; lists and maps as their JSON text.
core::Result<std::string> Literal(const sharedutil::cast::Value& v, std::string_view column_type = "");

// A quoted string literal of the text.
std::string QuoteString(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// Literal, appended to out; date_column: the value goes to a Date column.
core::Error AppendLiteral(std::string& out, const sharedutil::cast::Value& v, bool date_column);

// The statement with each "?" outside quotes, identifiers and comments replaced by the next
// argument's literal; a count that does not match is an error.
core::Result<std::string> Bind(std::string_view sql, std::span<const sharedutil::cast::Value> args);

}  // namespace tarvodata::internal::pkg::storage::clickhouse
