#include "tarvodata/internal/pkg/engine/filter.h"

namespace tarvodata::internal::pkg::engine {

namespace {

struct OpSQL {
  std::string_view op, sql;
};
constexpr OpSQL kOps[] = {{"gt", ">"},           {"lt", "<"},
                          {"gte", ">="},         {"lte", "<="},
                          {"eq", "="},           {"neq", "<>"},
                          {"in", "IN"},          {"nin", "NOT IN"},
                          {"isnull", "IS NULL"}, {"isnotnull", "IS NOT NULL"},
                          {"like", "LIKE"},      {"notlike", "NOT LIKE"}};

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += i ? ",?" : "?";
  return out;
}

}  // namespace

core::Result<std::string> OperationToSQL(std::string_view op) {
  for (const auto& o : kOps)
    if (o.op == op) return std::string(o.sql);
  return ErrInvalidOperation;
}

bool Filter::IsValid() const {
  if (!Period) return false;
  if (Period->Type == kUserDefined && !Period->From && !Period->To) return false;
  return true;
}

core::Result<std::string> appendPrefix(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return std::string(text);
  TC_TRY(sanitizePrefix(prefix));
  return std::string(prefix) + "." + std::string(text);
}

core::Result<ClauseSQL> convertOperation(const DialectQueryBuilder& d, std::string_view column, std::string_view op,
                                         std::string_view prefix, std::string_view default_prefix, const Value& value) {
  std::string_view p = prefix.empty() ? default_prefix : prefix;
  std::string c(column);
  if (op == "gt" || op == "lt" || op == "gte" || op == "lte" || op == "eq" || op == "neq") {
    std::string sym = TC_TRY(OperationToSQL(op));
    return ClauseSQL{TC_TRY(appendPrefix(p, c + sym + "?")), {value}};
  }
  if (op == "in" || op == "nin") {
    if (value.kind() != sharedutil::cast::Kind::kList) return core::errors::New("failed to convert set values");
    const auto& list = value.AsList();
    if (list.empty()) return ClauseSQL{};
    std::string sym = TC_TRY(OperationToSQL(op));
    return ClauseSQL{TC_TRY(appendPrefix(p, c + " " + sym + " (" + Placeholders(list.size()) + ")")), list};
  }
  if (op == "like" || op == "notlike") {
    std::string sym = TC_TRY(OperationToSQL(op));
    return ClauseSQL{TC_TRY(appendPrefix(p, c + " " + sym + " ?")), {value}};
  }
  if (op == "isnull" || op == "isnotnull") {
    std::string sym = TC_TRY(OperationToSQL(op));
    return ClauseSQL{TC_TRY(appendPrefix(p, c + " " + sym)), {}};
  }
  if (op == "contains" || op == "notcontains") {
    std::string result = TC_TRY(d.MatchOperationToResult(op));
    std::string col = TC_TRY(appendPrefix(p, c));
    std::string_view f = d.RegexMatchFormat();
    std::string out;
    size_t slot = 0;
    for (size_t i = 0; i < f.size(); i++) {
      if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == 's') {
        out += slot++ == 0 ? col : result;
        i++;
      } else {
        out += f[i];
      }
    }
    return ClauseSQL{out, {value}};
  }
  // Unknown operations restrict nothing.
  return ClauseSQL{};
}

core::Result<ClauseSQL> Filter::ScopeSQL(const DialectQueryBuilder& d, std::string_view prefix) const {
  ClauseSQL out;
  if (TeamID && !TeamID->empty()) {
    out.text = TC_TRY(appendPrefix(prefix, d.ColumnForDialect("team__id") + "=?"));
    out.args.emplace_back(*TeamID);
  }
  if (!Domains.empty()) {
    std::string dom =
        TC_TRY(appendPrefix(prefix, d.ColumnForDialect("domain__id") + " IN (" + Placeholders(Domains.size()) + ")"));
    out.text = out.text.empty() ? dom : "(" + out.text + " OR " + dom + ")";
    out.args.insert(out.args.end(), Domains.begin(), Domains.end());
  }
  return out;
}

core::Result<ClauseSQL> Filter::ToSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors,
                                      std::string_view prefix) const {
  std::vector<std::string> conds;
  ClauseSQL scope = TC_TRY(ScopeSQL(d, prefix));
  std::vector<Value> args = std::move(scope.args);
  if (!scope.text.empty()) conds.push_back(std::move(scope.text));
  if (Period) {
    TC_TRY(sanitizePrefix(prefix));
    ClauseSQL p = TC_TRY(d.TimePeriodClause(*Period, prefix));
    if (!p.text.empty()) conds.push_back(std::move(p.text));
    args.insert(args.end(), p.args.begin(), p.args.end());
  }
  for (const auto& c : Clauses) {
    std::string col = TC_TRY(sanitizeField(c.Field, d, descriptors, {isValidTypeForFilter}));
    ClauseSQL cs = TC_TRY(convertOperation(d, col, c.Operation, c.Prefix, prefix, c.Value));
    if (!cs.text.empty()) conds.push_back(std::move(cs.text));
    args.insert(args.end(), cs.args.begin(), cs.args.end());
  }
  ClauseSQL out;
  for (size_t i = 0; i < conds.size(); i++) {
    if (i) out.text += " AND ";
    out.text += conds[i];
  }
  out.args = std::move(args);
  return out;
}

}  // namespace tarvodata::internal::pkg::engine
