#pragma once
// The query record the engine writes one SQL statement from, and its builder.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvodata/internal/pkg/engine/filter.h"

namespace tarvodata::internal::pkg::engine {

// "add", "subtract", "multiply", "divide".
using MathOperator = std::string;
// The SQL symbol, or "invalid math operator".
core::Result<std::string> MathOperatorToSQL(std::string_view op);

// "IN", "NOT IN", "EQUAL".
using SetRelationType = std::string;

struct QueryFieldExpression;

struct QueryField {
  std::string Field;
  std::string Alias;
  std::string Prefix;
  AggregationFunction AggregationFunc;
  BuiltinFunction BuiltinFunc;
  std::shared_ptr<QueryFieldExpression> Expression;

  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("Field", &QueryField::Field), dyn::F("Alias", &QueryField::Alias), dyn::F("Prefix", &QueryField::Prefix),
        dyn::F("AggregationFunc", &QueryField::AggregationFunc), dyn::F("BuiltinFunc", &QueryField::BuiltinFunc),
        dyn::F("Expression", &QueryField::Expression));
  }

  core::Result<std::string> ToSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors) const;
};

struct QueryFieldExpression {
  QueryField Left, Right;
  MathOperator Operator;
  std::string Alias;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Left", &QueryFieldExpression::Left), dyn::F("Right", &QueryFieldExpression::Right),
                           dyn::F("Operator", &QueryFieldExpression::Operator),
                           dyn::F("Alias", &QueryFieldExpression::Alias));
  }

  core::Result<std::string> ToSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors) const;
};

class Query;

struct JoinCondition {
  std::string Left, Right;
  engine::Operation Condition;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Left", &JoinCondition::Left), dyn::F("Right", &JoinCondition::Right),
                           dyn::F("Condition", &JoinCondition::Condition));
  }
};

struct Join {
  JoinType Type;
  std::string Alias;
  std::string Table;
  std::shared_ptr<const engine::Query> Query;
  std::vector<JoinCondition> Conditions;
  // The team and domain scope the joined table is read within. When absent, the scope of the
  // level's own filter holds. A join without a scope is refused, but for the audit table under
  // a full-audit scope.
  std::optional<Filter> Scope;
};

struct RelationToSet {
  std::vector<std::string> Fields;
  SetRelationType Relation;
  std::shared_ptr<const Query> Set;
};

struct Having {
  QueryField Field;
  engine::Operation Operation;
  std::string Prefix;
  engine::Value Value;
};

struct Sort {
  std::string Field;
  bool Desc = false;

  static constexpr auto fields() { return std::make_tuple(dyn::F("field", &Sort::Field), dyn::F("desc", &Sort::Desc)); }
};

// A level (or join) would read a table with neither team nor domain condition.
extern const core::Error ErrUnscoped;  // "unscoped read of an events table"

// What the statement builder refuses in what a query names or asks: a table outside the
// table set, a join condition other than a comparison. The caller's to mend.
class RefusedQuery final : public core::ErrorBase {
 public:
  explicit RefusedQuery(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class SQLStatementBuilder {
 public:
  virtual ~SQLStatementBuilder() = default;
  virtual core::Result<ClauseSQL> ToSQL(const DialectQueryBuilder& d, const EventsTables& tables,
                                        const EventsFieldsDescriptors& descriptors) const = 0;
};

class Query final : public SQLStatementBuilder {
 public:
  Query& Distinct() {
    distinct_ = true;
    return *this;
  }
  Query& Select(std::vector<QueryField> f) {
    fields_ = std::move(f);
    return *this;
  }
  Query& SelectRaw(std::string s) {
    rawFields_ = std::move(s);
    return *this;
  }
  Query& FromTable(std::string t) {
    table_ = std::move(t);
    return *this;
  }
  Query& FromSubquery(Query q, std::string alias) {
    subquery_ = std::make_shared<const Query>(std::move(q));
    subqueryAlias_ = std::move(alias);
    return *this;
  }
  // A level that reads a table reads it through a derived table holding the filter's scope and
  // period, so nothing the level selects can reach them; without a team or domain in the
  // filter the read is refused (ErrUnscoped), but for the audit table under the full-audit
  // right. The clauses stay in the level's WHERE, where they may name joined sources.
  Query& Where(Filter f) {
    filter_ = std::move(f);
    return *this;
  }
  // This level reads every team's rows of its table and of the joined tables without a scope
  // of their own: the program's own listings only, never a query made from a caller's request.
  Query& AllTeams() {
    allTeams_ = true;
    return *this;
  }
  Query& WhereRaw(std::string text, std::vector<Value> args) {
    rawWhereClauses_ = std::move(text);
    rawWhereArgs_ = std::move(args);
    return *this;
  }
  Query& RelatesToSet(std::vector<RelationToSet> r) {
    relationsToSets_ = std::move(r);
    return *this;
  }
  Query& GroupBy(std::vector<std::string> g) {
    groupBy_ = std::move(g);
    return *this;
  }
  Query& Having(engine::Having h) {
    having_ = std::move(h);
    return *this;
  }
  Query& Limit(int64_t n) {
    limit_ = n;
    return *this;
  }
  Query& Offset(int64_t n) {
    offset_ = n;
    return *this;
  }
  Query& OrderBy(std::vector<Sort> s) {
    orderBy_ = std::move(s);
    return *this;
  }
  Query& Joins(std::vector<engine::Join> j) {
    joins_ = std::move(j);
    return *this;
  }
  // Replaces every join set before.
  Query& JoinTable(JoinType type, std::string table, std::vector<JoinCondition> conds,
                   std::optional<Filter> scope = std::nullopt) {
    joins_ =
        std::vector<engine::Join>{{std::move(type), "", std::move(table), nullptr, std::move(conds), std::move(scope)}};
    return *this;
  }
  Query& JoinSubquery(JoinType type, Query q, std::string alias, std::vector<JoinCondition> conds) {
    joins_ = std::vector<engine::Join>{
        {std::move(type), std::move(alias), "", std::make_shared<const Query>(std::move(q)), std::move(conds)}};
    return *this;
  }
  int64_t GetOffset() const { return offset_; }

  core::Result<ClauseSQL> ToSQL(const DialectQueryBuilder& d, const EventsTables& tables,
                                const EventsFieldsDescriptors& descriptors) const override;

  // The log form: every key present, lists never set as null, no having.
  std::string MarshalJSON() const;

 private:
  core::Error appendFields(std::string& out, const DialectQueryBuilder& d,
                           const EventsFieldsDescriptors& descriptors) const;
  // The level's own table within its scope and period.
  core::Error appendTable(std::string& out, std::vector<Value>& args, const DialectQueryBuilder& d,
                          const EventsTables& tables) const;
  // Appends the joins to the level's source, which begins at `start` of `from`.
  core::Error appendJoin(std::string& from, size_t start, std::vector<Value>& args, const DialectQueryBuilder& d,
                         const EventsTables& tables, const EventsFieldsDescriptors& descriptors) const;
  // The columns this level names through the source `name` (fields, clauses, having), each once.
  core::Result<std::vector<std::string>> columnsOf(std::string_view name, const DialectQueryBuilder& d,
                                                   const EventsFieldsDescriptors& descriptors) const;
  core::Error appendWhere(std::string& out, std::vector<Value>& args, const DialectQueryBuilder& d,
                          const EventsTables& tables, const EventsFieldsDescriptors& descriptors) const;

  bool distinct_ = false;
  bool allTeams_ = false;
  std::optional<std::vector<QueryField>> fields_;
  std::string rawFields_;
  std::string table_;
  std::shared_ptr<const Query> subquery_;
  std::string subqueryAlias_;
  std::optional<std::vector<engine::Join>> joins_;
  std::optional<Filter> filter_;
  std::string rawWhereClauses_;
  std::optional<std::vector<Value>> rawWhereArgs_;
  std::optional<std::vector<RelationToSet>> relationsToSets_;
  std::optional<std::vector<std::string>> groupBy_;
  std::optional<engine::Having> having_;
  std::optional<std::vector<Sort>> orderBy_;
  int64_t limit_ = 0;
  int64_t offset_ = 0;
  std::string rawText_;
  std::optional<std::vector<Value>> rawArgs_;
};

}  // namespace tarvodata::internal::pkg::engine
