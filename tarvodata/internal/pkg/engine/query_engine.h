#pragma once
// Runs one statement on the events store and returns its rows, or the server's message with
// a readable preview of the statement.
#include <string>
#include <vector>

#include "tarvodata/internal/pkg/engine/query.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::pkg::engine {

using Object = storage::Object;

// A statement the store's server refused.
class QueryError : public core::ErrorBase {
 public:
  QueryError(std::string preview, std::string message)
      : QueryPreview(std::move(preview)), ErrorMessage(std::move(message)) {}
  std::string QueryPreview;
  std::string ErrorMessage;
  std::string Message() const override { return ErrorMessage; }
};

struct QueryPreview {
  std::string text;
  std::vector<Value> args;
};

// The statement with each "?" replaced, in one pass by position, by its argument's text.
std::string PreviewText(std::string_view sql, const std::vector<Value>& args);

class QueryEngine {
 public:
  // The store must outlive the engine; the dialect is the store's own kind.
  QueryEngine(storage::EventsStorageClient& store, const DialectQueryBuilder& dialect)
      : storageClient_(store), queryBuilder_(dialect), scanRowsFunc_(store.GetRowsScanFunc()) {}

  core::Result<ClauseSQL> Prepare(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                  const SQLStatementBuilder& b) const;
  // The rows (empty when none match); a refused statement is a QueryError. With a budget the
  // rows are read within what is left of it (storage::ErrResultTooLarge past it).
  core::Result<std::vector<Object>> Exec(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                         const SQLStatementBuilder& b, storage::ResultBudget* budget = nullptr) const;
  core::Result<QueryPreview> GetQueryPreview(const EventsTables& tables, const EventsFieldsDescriptors& descriptors,
                                             const SQLStatementBuilder& b) const;
  std::string ColumnForDialect(std::string_view name) const { return queryBuilder_.ColumnForDialect(name); }

 private:
  storage::EventsStorageClient& storageClient_;
  const DialectQueryBuilder& queryBuilder_;
  storage::RowsScanFunc scanRowsFunc_;
};

}  // namespace tarvodata::internal::pkg::engine
