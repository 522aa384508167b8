/*
 * Turns a builder's statement into rows of the events store. Prepare has the builder write a text
 * with "?" marks and a list of arguments; Exec gives the text the store's own placeholders, runs
 * it and scans the result with the function taken from the store. When the store reports an error
 * that the dialect has a message for, Exec asks GetQueryPreview for a text with the values put in,
 * which travels in the error and is not run.
 */
#include "tarvodata/internal/pkg/engine/query_engine.h"

#include "sharedutil/json/object.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::pkg::engine {

namespace {

using sharedutil::cast::Kind;

// Quotes set text and times apart from numbers. "%f" writes six decimals, so 0.5 reads 0.500000.
std::string PreviewValue(const Value& v) {
  switch (v.kind()) {
    case Kind::kFloat32:
    case Kind::kFloat64:
      return core::Sprintf("%f", v.AsDouble());
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return std::to_string(v.AsInt());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return std::to_string(v.AsUint());
    case Kind::kString:
    case Kind::kBytes:
      return "'" + v.AsText() + "'";
    case Kind::kTime: {
      core::Civil c = v.AsTime().Fields();
      return core::Sprintf("'%04d-%02d-%02d %02d:%02d:%02d'", c.year, c.month, c.day, c.hour, c.minute, c.second);
    }
    default:
      return v.GoString();
  }
}

}  // namespace

// A "?" inside an argument is not taken for a mark: "a=? AND b=?" with "x?" and 5 gives "a='x?'
// AND b=5". Marks left over when the arguments run out stay as they are.
std::string PreviewText(std::string_view sql, const std::vector<Value>& args) {
  std::string out;
  out.reserve(sql.size());
  size_t next = 0;
  for (char c : sql) {
    if (c == '?' && next < args.size())
      out += PreviewValue(args[next++]);
    else
      out += c;
  }
  return out;
}

core::Result<ClauseSQL> QueryEngine::Prepare(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                             const SQLStatementBuilder& b) const {
  return b.ToSQL(queryBuilder_, tables, descriptors);
}

core::Result<QueryPreview> QueryEngine::GetQueryPreview(const EventsTables& tables,
                                                        const EventsFieldsDescriptors& descriptors,
                                                        const SQLStatementBuilder& b) const {
  ClauseSQL s = TC_TRY(Prepare(tables, descriptors, b));
  // Braced initializers are evaluated in order, so the text is built before s.args is moved from.
  return QueryPreview{PreviewText(s.text, s.args), std::move(s.args)};
}

core::Result<std::vector<Object>> QueryEngine::Exec(const EventsTables& tables,
                                                    const EventsFieldsDescriptors& descriptors,
                                                    const SQLStatementBuilder& b, storage::ResultBudget* budget) const {
  ClauseSQL s = TC_TRY(Prepare(tables, descriptors, b));
  std::string text = storageClient_.SetVarsPlaceholders(s.text, static_cast<int>(s.args.size()));
  auto log = logger::Log();
  // The arguments are marshalled just for this log entry, so the work is skipped at other levels.
  if (log.Enabled(logging::Level::kDebug)) {
    auto m = ::json::TryMarshal(s.args);
    std::string values = m.ok() ? *m : "null";
    log.WithFields({{"text", text}, {"values", logging::RawJSON{values}}}).Debug("trying to execute query");
  }
  // PostgreSQL hands over a result whole: it is asked for no more rows than a reply may carry
  // and one more, which tells a result that is too large.
  if (queryBuilder_.GetDialect() == DialectPostgres)
    text = "SELECT * FROM (" + text + ") AS bounded LIMIT " + std::to_string(storage::kMaxResultRows + 1);
  auto& conn = storageClient_.GetConnection();
  auto rs = budget ? conn.QueryWithin(text, s.args, *budget) : conn.Query(text, s.args);
  if (!rs.ok()) {
    std::string msg = queryBuilder_.GetErrorMessage(rs.error());
    // Without a message from the dialect the error goes on unchanged.
    if (msg.empty()) return rs.error();
    // By now `text` has the store's placeholders and perhaps the outer LIMIT, so the preview
    // starts again from the builder.
    QueryPreview p = TC_TRY(GetQueryPreview(tables, descriptors, b));
    return core::MakeError<QueryError>(std::move(p.text), std::move(msg));
  }
  std::vector<Object> rows = TC_TRY(scanRowsFunc_(*rs));
  return rows;
}

}  // namespace tarvodata::internal::pkg::engine
