#pragma once
// Which rows of an events table a query may see: team and domain scoping, a period and a
// list of conditions on dictionary fields.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvodata/internal/pkg/engine/dialect.h"

namespace tarvodata::internal::pkg::engine {

struct Clause {
  std::string Field;
  engine::Operation Operation;
  std::string Prefix;
  engine::Value Value;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("field", &Clause::Field), dyn::F("operation", &Clause::Operation),
                           dyn::F("prefix", &Clause::Prefix), dyn::F("value", &Clause::Value));
  }
};

// The SQL operator of an operation; "invalid operation" for "contains", "notcontains" and
// anything unknown.
core::Result<std::string> OperationToSQL(std::string_view op);

struct Filter {
  int Version = 0;
  std::optional<TimePeriod> Period;
  std::vector<Clause> Clauses;
  std::optional<std::string> TeamID;
  std::vector<Value> Domains;
  // The caller may read every team's audit events: on "audit_events" (any letter case) a filter
  // without team and domains is then no refusal. Not part of the serialised form.
  bool FullAudit = false;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("version", &Filter::Version), dyn::F("period", &Filter::Period),
                           dyn::F("clauses", &Filter::Clauses), dyn::F("team_id", &Filter::TeamID),
                           dyn::F("Domains", &Filter::Domains));
  }

  bool IsValid() const;
  // The condition without "WHERE" (empty: none) and its arguments in placeholder order.
  core::Result<ClauseSQL> ToSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors,
                                std::string_view prefix = "") const;
  // Only the team and domain condition (empty when the filter carries neither).
  core::Result<ClauseSQL> ScopeSQL(const DialectQueryBuilder& d, std::string_view prefix) const;
  // Only the period condition (empty when none or "forever").
  core::Result<ClauseSQL> PeriodSQL(const DialectQueryBuilder& d, std::string_view prefix) const;
  // Only the clauses, each qualified by its own prefix or else by this one.
  core::Result<ClauseSQL> ClausesSQL(const DialectQueryBuilder& d, const EventsFieldsDescriptors& descriptors,
                                     std::string_view prefix) const;
  bool Scoped() const { return (TeamID && !TeamID->empty()) || !Domains.empty(); }
  // Whether a read of the table within this filter may go without a team or domain condition.
  bool MayReadUnscoped(std::string_view table) const;
};

// Adds a condition and its arguments to those before it, joined by " AND ".
void AppendAnd(ClauseSQL& to, ClauseSQL part);

// The text qualified by the prefix ("p.text"), or "invalid prefix: %s".
core::Result<std::string> appendPrefix(std::string_view prefix, std::string_view text);

// One condition on an already resolved column.
core::Result<ClauseSQL> convertOperation(const DialectQueryBuilder& d, std::string_view column, std::string_view op,
                                         std::string_view prefix, std::string_view default_prefix, const Value& value);

}  // namespace tarvodata::internal::pkg::engine
