#include "tarvodata/internal/pkg/engine/query.h"

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "sharedutil/json/object.h"

namespace tarvodata::internal::pkg::engine {

namespace {

// Names that the scoping and period conditions read in WHERE: ClickHouse resolves them to a
// select-list alias first, so only the column itself may carry one of them as its alias.
constexpr std::string_view kGuarded[] = {"team__id", "domain__id", "time_utc", "datetime", "utc_offset"};

bool Guarded(std::string_view alias) {
  for (auto g : kGuarded)
    if (g == alias) return true;
  return false;
}

core::Error RefuseAlias(std::string_view at_alias) { return core::Errorf("invalid alias: %s", at_alias); }

// A join or subquery alias that spells a storage table would let a qualified scope condition
// name rows of another source. The one spelling allowed is a subquery's alias naming the table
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

}  // namespace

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
  if (!Alias.empty()) {
    std::string a = TC_TRY(sanitizeAlias(Alias));
    if (Guarded(a)) return RefuseAlias(Alias);
    out += " AS " + a;
  }
  return out;
}

core::Result<std::string> QueryField::ToSQL(const DialectQueryBuilder& d,
                                            const EventsFieldsDescriptors& descriptors) const {
  return ToSQL(d, descriptors, std::string_view());
}

core::Result<std::string> QueryField::ToSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors,
                                            std::string_view source) const {
  if (Expression) {
    std::string text = TC_TRY(Expression->ToSQL(d, descriptors));
    if (BuiltinFunc.empty()) return text;
    return d.BuiltinFuncToColumn(BuiltinFunc, {text});
  }
  std::string col;
  // Whether the item is one plain column, possibly qualified: only that may keep a guarded alias.
  bool plain = AggregationFunc.empty() && BuiltinFunc.empty();
  bool own = true;  // unqualified, or qualified by the level's own source
  std::string bare;
  if (BuiltinFunc.empty() || !Field.empty() || !Alias.empty()) {
    col = TC_TRY(sanitizeField(Field, d, descriptors, {isValidTypeForQuery}));
    bare = col;
    auto it = descriptors.find(Field);
    if (it != descriptors.end() && it->second.Type == kFieldComposite) return col;
    if (!Prefix.empty()) {
      std::string p = TC_TRY(sanitizePrefix(Prefix));
      own = !source.empty() && p == source;
      col = d.ColumnForDialect(p) + "." + col;
    }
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
  if (!Alias.empty()) {
    std::string a = TC_TRY(sanitizeAlias(Alias));
    if (Guarded(a) && !(plain && own && bare == d.ColumnForDialect(a))) return RefuseAlias(Alias);
    col += " AS " + a;
  }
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
  std::string source = TC_TRY(sourceName());
  for (size_t i = 0; i < fields_->size(); i++) {
    std::string f = TC_TRY((*fields_)[i].ToSQL(d, descriptors, source));
    if (i) out += ",";
    out += f;
  }
  return nullptr;
}

core::Result<std::string> Query::sourceName() const {
  if (!table_.empty()) return table_;
  if (subqueryAlias_.empty()) return std::string();
  return sanitizeAlias(subqueryAlias_);
}

core::Error Query::appendJoin(std::string& out, std::vector<Value>& args, const DialectQueryBuilder& d,
                              const EventsTables& tables, const EventsFieldsDescriptors& descriptors) const {
  if (!joins_) return nullptr;
  for (const auto& j : *joins_) {
    if (j.Table.empty() && !j.Query) return core::errors::New("table or query for join should be specified");
    std::string kw = TC_TRY(d.Join(j.Type));
    std::string left = table_;
    if (left.empty()) left = TC_TRY(sanitizeAlias(subqueryAlias_));
    std::string right;
    if (j.Query) {
      if (j.Alias.empty()) return core::errors::New("subquery alias should be specified");
      right = TC_TRY(SourceAlias(j.Alias, tables, j.Query->table_, table_));
      ClauseSQL nested = TC_TRY(j.Query->ToSQL(d, tables, descriptors));
      out += " " + kw + " (" + nested.text + ") AS " + right;
      Append(args, nested.args);
    } else {
      if (!tables.contains(j.Table)) return core::Errorf("unknown table %s", j.Table);
      right = j.Table;
      std::string alias;
      if (!j.Alias.empty()) right = alias = TC_TRY(SourceAlias(j.Alias, tables, "", table_));
      const Filter* scoped = j.Scope ? &*j.Scope : filter_ ? &*filter_ : nullptr;
      if (scoped && scoped->Scoped()) {
        // The joined rows are scoped before they meet the query's own: a condition in ON
        // would still let a RIGHT JOIN bring in every row of the other table.
        ClauseSQL scope = TC_TRY(scoped->ScopeSQL(d, j.Table));
        out += " " + kw + " (SELECT * FROM " + j.Table + " WHERE " + scope.text + ") AS " + right;
        Append(args, scope.args);
      } else {
        out += " " + kw + " " + j.Table;
        if (!alias.empty()) out += " " + alias;
      }
    }
    std::vector<std::string> conds;
    for (const auto& c : j.Conditions) {
      std::string op = TC_TRY(OperationToSQL(c.Condition));
      std::string l = TC_TRY(sanitizeField(c.Left, d, descriptors, {isValidTypeForQuery}));
      std::string r = TC_TRY(sanitizeField(c.Right, d, descriptors, {isValidTypeForQuery}));
      // Word operators need blanks around them; symbols are written tight.
      bool word = op[0] >= 'A' && op[0] <= 'Z';
      std::string sep = word ? " " + op + " " : op;
      conds.push_back(d.ColumnForDialect(left) + "." + l + sep + d.ColumnForDialect(right) + "." + r);
    }
    out += " ON " + core::strings::Join(conds, " AND ");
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
    ClauseSQL f = TC_TRY(filter_->ToSQL(d, descriptors, table_));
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
  if (subquery_) {
    ClauseSQL nested = TC_TRY(subquery_->ToSQL(d, tables, descriptors));
    out += "(" + nested.text + ")";
    if (!subqueryAlias_.empty()) out += " AS " + TC_TRY(SourceAlias(subqueryAlias_, tables, subquery_->table_, ""));
    args = std::move(nested.args);
  } else {
    if (!tables.contains(table_)) return core::Errorf("unknown table %s", table_);
    out += table_;
  }
  TC_CHECK(appendJoin(out, args, d, tables, descriptors));
  TC_CHECK(appendWhere(out, args, d, tables, descriptors));
  if (groupBy_ && !groupBy_->empty()) {
    std::vector<std::string> cols;
    for (const auto& g : *groupBy_) cols.push_back(TC_TRY(sanitizeField(g, d, descriptors, {isValidTypeForQuery})));
    out += " GROUP BY " + core::strings::Join(cols, ",");
  }
  if (having_) {
    std::string f = TC_TRY(having_->Field.ToSQL(d, descriptors, TC_TRY(sourceName())));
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
