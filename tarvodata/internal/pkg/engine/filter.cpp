/*
 * Builds one SQL condition with ? placeholders and the list of arguments that fills them. ToSQL
 * joins three parts with AND: the team and domain scope, the period, then the field clauses, each
 * turned into SQL by convertOperation. Clause and scope values travel as arguments, while columns
 * and prefixes become part of the text and so are checked before they are used. A part without
 * text adds no condition, and the first error ends the build.
 */
#include "tarvodata/internal/pkg/engine/filter.h"

#include "platform/core/strings.h"

namespace tarvodata::internal::pkg::engine {

namespace {

struct OpSQL {
  std::string_view op, sql;
};
// An operation added here also needs a branch in convertOperation, or it falls through to the
// empty condition at its end.
constexpr OpSQL kOps[] = {{"gt", ">"},           {"lt", "<"},
                          {"gte", ">="},         {"lte", "<="},
                          {"eq", "="},           {"neq", "<>"},
                          {"in", "IN"},          {"nin", "NOT IN"},
                          {"isnull", "IS NULL"}, {"isnotnull", "IS NOT NULL"},
                          {"like", "LIKE"},      {"notlike", "NOT LIKE"}};

// Gives "?,?,?" for 3. Both callers rule out 0 first, so "IN ()" is never written.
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
  // One bound is enough for a user-defined period. The type name itself is not checked here.
  if (Period->Type == kUserDefined && !Period->From && !Period->To) return false;
  return true;
}

core::Result<std::string> appendPrefix(std::string_view prefix, std::string_view text) {
  if (prefix.empty()) return std::string(text);
  // A rejected prefix ends the call here, before it can reach the SQL text.
  TC_TRY(sanitizePrefix(prefix));
  return std::string(prefix) + "." + std::string(text);
}

core::Result<ClauseSQL> convertOperation(const DialectQueryBuilder& d, std::string_view column, std::string_view op,
                                         std::string_view prefix, std::string_view default_prefix, const Value& value) {
  std::string_view p = prefix.empty() ? default_prefix : prefix;
  std::string c(column);
  if (op == "gt" || op == "lt" || op == "gte" || op == "lte" || op == "eq" || op == "neq") {
    std::string sym = TC_TRY(OperationToSQL(op));
    // The prefix is put before the whole condition, which works because the column comes first:
    // "level" with "gte" and prefix "e" gives "e.level>=?".
    return ClauseSQL{TC_TRY(appendPrefix(p, c + sym + "?")), {value}};
  }
  if (op == "in" || op == "nin") {
    // The kind must be checked before AsList reads the value as a list.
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
    // The first %s of the dialect's pattern takes the column and later ones the match result. A
    // pattern "f(%s,?)=%s" with column "e.name" and result "1" would give "f(e.name,?)=1". One
    // argument is returned, so the pattern has to hold one placeholder.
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
    // The parentheses keep the OR together once AppendAnd adds further conditions, as AND binds
    // tighter. A team and two domains give "(team=? OR domain IN (?,?))", with the team first in
    // the arguments too.
    out.text = out.text.empty() ? dom : "(" + out.text + " OR " + dom + ")";
    out.args.insert(out.args.end(), Domains.begin(), Domains.end());
  }
  return out;
}

bool Filter::MayReadUnscoped(std::string_view table) const {
  return FullAudit && core::strings::EqualFold(table, "audit_events");
}

core::Result<ClauseSQL> Filter::PeriodSQL(const DialectQueryBuilder& d, std::string_view prefix) const {
  if (!Period) return ClauseSQL{};
  TC_TRY(sanitizePrefix(prefix));
  return d.TimePeriodClause(*Period, prefix);
}

// Text and arguments must grow in the same order, since each ? is matched by position. An empty
// part adds no " AND ".
void AppendAnd(ClauseSQL& to, ClauseSQL part) {
  if (!part.text.empty()) {
    if (!to.text.empty()) to.text += " AND ";
    to.text += part.text;
  }
  to.args.insert(to.args.end(), std::make_move_iterator(part.args.begin()), std::make_move_iterator(part.args.end()));
}

core::Result<ClauseSQL> Filter::ClausesSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors,
                                           std::string_view prefix) const {
  ClauseSQL out;
  for (const auto& c : Clauses) {
    // A column name cannot be bound as an argument, so the field is resolved and checked before it
    // enters the text.
    std::string col = TC_TRY(sanitizeField(c.Field, d, descriptors, {isValidTypeForFilter}));
    AppendAnd(out, TC_TRY(convertOperation(d, col, c.Operation, c.Prefix, prefix, c.Value)));
  }
  return out;
}

core::Result<ClauseSQL> Filter::ToSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors,
                                      std::string_view prefix) const {
  ClauseSQL out = TC_TRY(ScopeSQL(d, prefix));
  AppendAnd(out, TC_TRY(PeriodSQL(d, prefix)));
  AppendAnd(out, TC_TRY(ClausesSQL(d, descriptors, prefix)));
  return out;
}

}  // namespace tarvodata::internal::pkg::engine
