#include "tarvodata/internal/pkg/engine/query.h"

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "sharedutil/json/object.h"

namespace tarvodata::internal::pkg::engine {

namespace {

core::Error RefuseAlias(std::string_view at_alias) { return core::Errorf("invalid alias: %s", at_alias); }

// A join or subquery alias that spells a storage table would let a qualified condition name
// rows of another source. The one spelling allowed is a subquery's alias naming the table
// that subquery itself reads (scoped there), where the level does not read that table too. The
// stores differ in letter case, so the comparison ignores it.
core::Result<std::string> SourceAlias(std::string_view at_alias, const EventsTables& tables, std::string_view reads,
                                      std::string_view own) {
  std::string a = TC_TRY(sanitizeAlias(at_alias));
  for (const auto& t : tables) {
    if (!core::strings::EqualFold(t, a)) continue;
    if (reads.empty() || !core::strings::EqualFold(reads, a) || core::strings::EqualFold(own, a))
      return RefuseAlias(at_alias);
  }
  return a;
}

void Append(std::vector<Value>& to, const std::vector<Value>& from) { to.insert(to.end(), from.begin(), from.end()); }

core::Error UnknownTable(std::string_view table) {
  return core::MakeError<RefusedQuery>(core::Sprintf("unknown table %s", table));
}

// A join condition compares two columns. A word operator would put a bare name where the
// servers read a set or a table ("x IN t.y" is a whole table on ClickHouse), so none is taken.
core::Result<std::string> JoinOperator(std::string_view op) {
  std::string sym = TC_TRY(OperationToSQL(op));
  if (sym.find_first_not_of("=<>") != std::string::npos)
    return core::MakeError<RefusedQuery>(
        core::Sprintf("join condition operation %s is not one of eq, neq, gt, gte, lt, lte", op));
  return sym;
}

// A table as a source named `name`: a derived table of the same rows within the conditions,
// which are met before any alias of the reading level exists; the bare table when there are
// none. The conditions are qualified by the table itself, which both stores resolve inside.
void AppendSource(std::string& out, std::vector<Value>& args, const std::string& table, std::string_view name,
                  ClauseSQL cond) {
  if (cond.text.empty()) {
    out += table;
    if (name != table) out.append(" ").append(name);
    return;
  }
  out.append("(SELECT * FROM ").append(table).append(" WHERE ").append(cond.text).append(") AS ").append(name);
  args.insert(args.end(), std::make_move_iterator(cond.args.begin()), std::make_move_iterator(cond.args.end()));
}

// The scope a table is read within, or the refusal of an unscoped read.
core::Result<ClauseSQL> ScopeOf(const DialectQueryBuilder& d, const Filter* f, const std::string& table,
                                bool all_teams) {
  if (f && f->Scoped()) return f->ScopeSQL(d, table);
  if (all_teams || (f && f->MayReadUnscoped(table))) return ClauseSQL{};
  return ErrUnscoped;
}

}  // namespace

const core::Error ErrUnscoped = core::errors::New("unscoped read of an events table");

core::Result<std::string> MathOperatorToSQL(std::string_view op) {
  if (op == "add") return std::string("+");
  if (op == "subtract") return std::string("-");
  if (op == "multiply") return std::string("*");
  if (op == "divide") return std::string("/");
  return core::errors::New("invalid math operator");
}

core::Result<std::string> QueryFieldExpression::ToSQL(const DialectQueryBuilder& d,
                                                      const EventsFieldsDescriptors& descriptors) const {
  std::string sym = TC_TRY(MathOperatorToSQL(Operator));
  std::string l = TC_TRY(Left.ToSQL(d, descriptors));
  std::string r = TC_TRY(Right.ToSQL(d, descriptors));
  std::string out = l + sym + r;
  if (!Alias.empty()) out += " AS " + TC_TRY(sanitizeAlias(Alias));
  return out;
}

core::Result<std::string> QueryField::ToSQL(const DialectQueryBuilder& d,
                                            const EventsFieldsDescriptors& descriptors) const {
  if (Expression) {
    std::string text = TC_TRY(Expression->ToSQL(d, descriptors));
    if (BuiltinFunc.empty()) return text;
    return d.BuiltinFuncToColumn(BuiltinFunc, {text});
  }
  std::string col;
  if (BuiltinFunc.empty() || !Field.empty() || !Alias.empty()) {
    col = TC_TRY(sanitizeField(Field, d, descriptors, {isValidTypeForQuery}));
    auto it = descriptors.find(Field);
    if (it != descriptors.end() && it->second.Type == kFieldComposite) return col;
    if (!Prefix.empty()) col = d.ColumnForDialect(TC_TRY(sanitizePrefix(Prefix))) + "." + col;
    if (!BuiltinFunc.empty()) {
      std::string fn = BuiltinFunc;
      if (fn.starts_with("$")) fn = TC_TRY(sanitizeBuiltinFunction(fn));
      // The qualifier goes inside the call, where SQL accepts it.
      col = TC_TRY(d.BuiltinFuncToColumn(fn, {col}));
    }
  } else {
    std::string fn = TC_TRY(sanitizeBuiltinFunction(BuiltinFunc));
    col = TC_TRY(d.BuiltinFuncToColumn(fn, {}));
  }
  if (!AggregationFunc.empty()) col = TC_TRY(d.ApplyAggregationFuncToColumn(AggregationFunc, col));
  if (!Alias.empty()) col += " AS " + TC_TRY(sanitizeAlias(Alias));
  return col;
}

core::Error Query::appendFields(std::string& out, const DialectQueryBuilder& d,
                                const EventsFieldsDescriptors& descriptors) const {
  if (!rawFields_.empty()) {
    out += rawFields_;
    return nullptr;
  }
  if (!fields_ || fields_->empty()) {
    out += "*";
    return nullptr;
  }
  for (size_t i = 0; i < fields_->size(); i++) {
    std::string f = TC_TRY((*fields_)[i].ToSQL(d, descriptors));
    if (i) out += ",";
    out += f;
  }
  return nullptr;
}

core::Error Query::appendTable(std::string& out, std::vector<Value>& args, const DialectQueryBuilder& d,
                               const EventsTables& tables) const {
  if (!tables.contains(table_)) return UnknownTable(table_);
  const Filter* f = filter_ ? &*filter_ : nullptr;
  ClauseSQL cond = TC_TRY(ScopeOf(d, f, table_, allTeams_));
  if (f) AppendAnd(cond, TC_TRY(f->PeriodSQL(d, table_)));
  AppendSource(out, args, table_, table_, std::move(cond));
  return nullptr;
}

namespace {

// The prefixed columns of a select item, its expression's operands included.
core::Error CollectColumns(const QueryField& f, std::string_view name, const DialectQueryBuilder& d,
                           const EventsFieldsDescriptors& descriptors, std::vector<std::string>& out) {
  if (f.Expression) {
    TC_CHECK(CollectColumns(f.Expression->Left, name, d, descriptors, out));
    return CollectColumns(f.Expression->Right, name, d, descriptors, out);
  }
  if (f.Prefix != name || f.Field.empty()) return nullptr;
  auto it = descriptors.find(f.Field);
  if (it != descriptors.end() && it->second.Type == kFieldComposite) return nullptr;
  out.push_back(TC_TRY(sanitizeField(f.Field, d, descriptors, {isValidTypeForQuery})));
  return nullptr;
}

}  // namespace

core::Result<std::vector<std::string>> Query::columnsOf(std::string_view name, const DialectQueryBuilder& d,
                                                        const EventsFieldsDescriptors& descriptors) const {
  std::vector<std::string> out;
  if (fields_)
    for (const auto& f : *fields_) TC_CHECK(CollectColumns(f, name, d, descriptors, out));
  if (having_) TC_CHECK(CollectColumns(having_->Field, name, d, descriptors, out));
  if (filter_)
    for (const auto& c : filter_->Clauses)
      if (c.Prefix == name) out.push_back(TC_TRY(sanitizeField(c.Field, d, descriptors, {isValidTypeForFilter})));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

core::Error Query::appendJoin(std::string& from, size_t start, std::vector<Value>& args, const DialectQueryBuilder& d,
                              const EventsTables& tables, const EventsFieldsDescriptors& descriptors) const {
  if (!joins_) return nullptr;
  std::string before;  // the source name of the join before this one
  for (const auto& j : *joins_) {
    if (j.Table.empty() && !j.Query) return core::errors::New("table or query for join should be specified");
    std::string kw = TC_TRY(d.Join(j.Type));
    std::string left = table_;
    if (left.empty()) left = TC_TRY(sanitizeAlias(subqueryAlias_));
    if (!before.empty() && d.OneJoinPerSelect()) {
      // The joins so far become the left source under the level's own name. Their right
      // sides' columns that clash with the left's come out named "name.column"; the level's
      // references to the others are given those names too, so that every one resolves.
      std::string exposed;
      for (const auto& c : TC_TRY(columnsOf(before, d, descriptors)))
        exposed += "," + before + "." + c + " AS " + d.ColumnForDialect(before + "." + c);
      from.insert(start, "(SELECT *" + exposed + " FROM ");
      from.append(") AS ").append(left);
    }
    std::string right;
    if (j.Query) {
      if (j.Alias.empty()) return core::errors::New("subquery alias should be specified");
      right = TC_TRY(SourceAlias(j.Alias, tables, j.Query->table_, table_));
      ClauseSQL nested = TC_TRY(j.Query->ToSQL(d, tables, descriptors));
      from += " " + kw + " (" + nested.text + ") AS " + right;
      Append(args, nested.args);
    } else {
      if (!tables.contains(j.Table)) return UnknownTable(j.Table);
      right = j.Table;
      if (!j.Alias.empty()) right = TC_TRY(SourceAlias(j.Alias, tables, "", table_));
      // The joined rows are scoped before they meet the query's own: a condition in ON
      // would still let a RIGHT JOIN bring in every row of the other table.
      const Filter* scoped = j.Scope ? &*j.Scope : filter_ ? &*filter_ : nullptr;
      ClauseSQL scope = TC_TRY(ScopeOf(d, scoped, j.Table, allTeams_ && !j.Scope));
      from += " " + kw + " ";
      AppendSource(from, args, j.Table, right, std::move(scope));
    }
    std::vector<std::string> conds;
    for (const auto& c : j.Conditions) {
      std::string op = TC_TRY(JoinOperator(c.Condition));
      std::string l = TC_TRY(sanitizeField(c.Left, d, descriptors, {isValidTypeForQuery}));
      std::string r = TC_TRY(sanitizeField(c.Right, d, descriptors, {isValidTypeForQuery}));
      conds.push_back(d.ColumnForDialect(left) + "." + l + op + d.ColumnForDialect(right) + "." + r);
    }
    from += " ON " + core::strings::Join(conds, " AND ");
    before = right;
  }
  return nullptr;
}

core::Error Query::appendWhere(std::string& out, std::vector<Value>& args, const DialectQueryBuilder& d,
                               const EventsTables& tables, const EventsFieldsDescriptors& descriptors) const {
  if (!rawWhereClauses_.empty()) {
    out += " " + rawWhereClauses_;
    if (rawWhereArgs_) Append(args, *rawWhereArgs_);
    return nullptr;
  }
  bool where = false;
  if (filter_) {
    // A level's own table met its scope and period where it was read; a level over a subquery
    // reads rows scoped there, so only its period and clauses apply here.
    ClauseSQL f;
    if (subquery_) f = TC_TRY(filter_->PeriodSQL(d, ""));
    AppendAnd(f, TC_TRY(filter_->ClausesSQL(d, descriptors, table_)));
    if (!f.text.empty()) {
      out += " WHERE " + f.text;
      Append(args, f.args);
      where = true;
    }
  }
  if (!relationsToSets_ || relationsToSets_->empty()) return nullptr;
  std::vector<std::string> conds;
  for (const auto& r : *relationsToSets_) {
    if (!r.Set || r.Fields.empty()) return core::errors::New("subquery and field should be specified");
    ClauseSQL nested = TC_TRY(r.Set->ToSQL(d, tables, descriptors));
    std::string rel;
    if (r.Relation == "IN")
      rel = "IN";
    else if (r.Relation == "EQUAL")
      rel = "=";
    else if (r.Relation == "NOT IN")
      rel = "NOT IN";
    else
      return core::errors::New("unknown set relation operator");
    std::vector<std::string> cols;
    for (const auto& f : r.Fields) cols.push_back(TC_TRY(sanitizeField(f, d, descriptors, {isValidTypeForQuery})));
    std::string c = core::strings::Join(cols, ",");
    if (cols.size() > 1) c = "(" + c + ")";
    conds.push_back(c + " " + rel + " (" + nested.text + ")");
    Append(args, nested.args);
  }
  out += where ? " AND " : " WHERE ";
  out += core::strings::Join(conds, " AND ");
  return nullptr;
}

core::Result<ClauseSQL> Query::ToSQL(const DialectQueryBuilder& d, const EventsTables& tables,
                                     const EventsFieldsDescriptors& descriptors) const {
  if (table_.empty() && !subquery_) return core::errors::New("table or subquery should be specified");
  std::string out = "SELECT ";
  std::vector<Value> args;
  if (distinct_) out += "DISTINCT ";
  TC_CHECK(appendFields(out, d, descriptors));
  out += " FROM ";
  const size_t from = out.size();
  if (subquery_) {
    ClauseSQL nested = TC_TRY(subquery_->ToSQL(d, tables, descriptors));
    out.append("(").append(nested.text).append(")");
    if (!subqueryAlias_.empty()) out += " AS " + TC_TRY(SourceAlias(subqueryAlias_, tables, subquery_->table_, ""));
    args = std::move(nested.args);
  } else {
    TC_CHECK(appendTable(out, args, d, tables));
  }
  TC_CHECK(appendJoin(out, from, args, d, tables, descriptors));
  TC_CHECK(appendWhere(out, args, d, tables, descriptors));
  if (groupBy_ && !groupBy_->empty()) {
    std::vector<std::string> cols;
    for (const auto& g : *groupBy_) cols.push_back(TC_TRY(sanitizeField(g, d, descriptors, {isValidTypeForQuery})));
    out += " GROUP BY " + core::strings::Join(cols, ",");
  }
  if (having_) {
    std::string f = TC_TRY(having_->Field.ToSQL(d, descriptors));
    ClauseSQL h = TC_TRY(convertOperation(d, f, having_->Operation, having_->Prefix, "", having_->Value));
    if (!h.text.empty()) {
      out += " HAVING " + h.text;
      Append(args, h.args);
    }
  }
  if (orderBy_ && !orderBy_->empty()) {
    std::vector<std::string> items;
    for (const auto& s : *orderBy_) {
      std::string c = TC_TRY(sanitizeField(s.Field, d, descriptors, {isValidTypeForQuery}));
      items.push_back(c + (s.Desc ? " DESC" : " ASC"));
    }
    out += " ORDER BY " + core::strings::Join(items, ",");
  }
  ClauseSQL page = TC_TRY(d.LimitAndOffsetClause(limit_, offset_));
  out += page.text;
  Append(args, page.args);
  return ClauseSQL{std::move(out), std::move(args)};
}

namespace {

// Nested queries in their own log form; null when absent.
::json::RawMessage Nested(const std::shared_ptr<const Query>& q) {
  return q ? ::json::RawMessage(q->MarshalJSON()) : ::json::RawMessage();
}

struct JoinLog {
  std::string Type, Alias, Table;
  ::json::RawMessage Query;
  std::vector<JoinCondition> Conditions;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Type", &JoinLog::Type), dyn::F("Alias", &JoinLog::Alias),
                           dyn::F("Table", &JoinLog::Table), dyn::F("Query", &JoinLog::Query),
                           dyn::F("Conditions", &JoinLog::Conditions));
  }
};

struct RelationLog {
  std::vector<std::string> Fields;
  std::string Relation;
  ::json::RawMessage Set;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Fields", &RelationLog::Fields), dyn::F("Relation", &RelationLog::Relation),
                           dyn::F("Set", &RelationLog::Set));
  }
};

// The log form of a query; the having condition is left out.
struct QueryLog {
  bool Distinct = false;
  std::optional<std::vector<QueryField>> Fields;
  std::string RawFields, Table;
  ::json::RawMessage Subquery;
  std::string SubqueryAlias;
  std::optional<std::vector<JoinLog>> Joins;
  std::optional<engine::Filter> Filter;
  std::string RawWhereClauses;
  std::optional<std::vector<Value>> RawWhereArgs;
  std::optional<std::vector<RelationLog>> RelationsToSets;
  std::optional<std::vector<std::string>> GroupBy;
  int64_t Limit = 0, Offset = 0;
  std::optional<std::vector<Sort>> OrderBy;
  std::string RawText;
  std::optional<std::vector<Value>> RawArgs;

  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("Distinct", &QueryLog::Distinct), dyn::F("Fields", &QueryLog::Fields),
        dyn::F("RawFields", &QueryLog::RawFields), dyn::F("Table", &QueryLog::Table),
        dyn::F("Subquery", &QueryLog::Subquery), dyn::F("SubqueryAlias", &QueryLog::SubqueryAlias),
        dyn::F("Joins", &QueryLog::Joins), dyn::F("Filter", &QueryLog::Filter),
        dyn::F("RawWhereClauses", &QueryLog::RawWhereClauses), dyn::F("RawWhereArgs", &QueryLog::RawWhereArgs),
        dyn::F("RelationsToSets", &QueryLog::RelationsToSets), dyn::F("GroupBy", &QueryLog::GroupBy),
        dyn::F("Limit", &QueryLog::Limit), dyn::F("Offset", &QueryLog::Offset), dyn::F("OrderBy", &QueryLog::OrderBy),
        dyn::F("RawText", &QueryLog::RawText), dyn::F("RawArgs", &QueryLog::RawArgs));
  }
};

}  // namespace

std::string Query::MarshalJSON() const {
  QueryLog l;
  l.Distinct = distinct_;
  l.Fields = fields_;
  l.RawFields = rawFields_;
  l.Table = table_;
  l.Subquery = Nested(subquery_);
  l.SubqueryAlias = subqueryAlias_;
  if (joins_) {
    l.Joins.emplace();
    for (const auto& j : *joins_) l.Joins->push_back({j.Type, j.Alias, j.Table, Nested(j.Query), j.Conditions});
  }
  l.Filter = filter_;
  l.RawWhereClauses = rawWhereClauses_;
  l.RawWhereArgs = rawWhereArgs_;
  if (relationsToSets_) {
    l.RelationsToSets.emplace();
    for (const auto& r : *relationsToSets_) l.RelationsToSets->push_back({r.Fields, r.Relation, Nested(r.Set)});
  }
  l.GroupBy = groupBy_;
  l.Limit = limit_;
  l.Offset = offset_;
  l.OrderBy = orderBy_;
  l.RawText = rawText_;
  l.RawArgs = rawArgs_;
  return ::json::Marshal(l);
}

}  // namespace tarvodata::internal::pkg::engine
