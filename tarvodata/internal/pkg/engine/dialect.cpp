/*
 * Writes the SQL fragments that differ between ClickHouse and PostgreSQL. Base holds the shared
 * methods and picks the wording through pg(), while the two final classes add identifier quoting,
 * the extraction of server messages and the join limit. Fragments come from format strings filled
 * with column text; limits, offsets and period bounds travel as bind arguments, whose order must
 * match the placeholders in the text. DialectForStorageType maps a configured store name to a
 * dialect, and NewQueryBuilderForDialect hands out the shared builder for it.
 */
#include "tarvodata/internal/pkg/engine/dialect.h"

#include "platform/db/db.h"
#include "tarvodata/internal/pkg/storage/clickhouse/conn.h"

namespace tarvodata::internal::pkg::engine {

// Shared error values: formatted errors below wrap them with %w, so a caller can test for the kind
// while the message carries the detail.
const core::Error ErrInvalidJoinType = core::errors::New("invalid join type");
const core::Error ErrInvalidOperation = core::errors::New("invalid operation");
const core::Error ErrInvalidAggregationFunction = core::errors::New("invalid aggregation function");
const core::Error ErrInvalidBuiltinFunction = core::errors::New("invalid builtin function");
const core::Error ErrUnknownDialect = core::errors::New("unknown dialect");

namespace {

// Empty text and a leading digit are refused, so ClickHouse names of that form are written in
// backquotes.
bool PlainIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Replaces each "%s" from left to right in a single pass. Inserted text is not scanned again, so a
// "%s" inside a column stays as it is. Surplus slots are ignored, and when the slots run out the
// remaining "%s" are copied: "%s=%s" with the single slot "a" gives "a=%s".
std::string Fill(std::string_view format, std::initializer_list<std::string_view> slots) {
  std::string out;
  auto it = slots.begin();
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && it != slots.end()) {
      out += *it++;
      i++;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The same interval in both spellings: ClickHouse takes a bare number and unit after INTERVAL,
// PostgreSQL a quoted literal, so the quotes are part of the pg text.
struct Rolling {
  std::string_view type, ch, pg;
};
constexpr Rolling kRolling[] = {
    {kLast15Minutes, "15 minute", "'15 minute'"}, {kLast30Minutes, "30 minute", "'30 minute'"},
    {kLast1Hour, "1 hour", "'1 hour'"},           {kLast4Hours, "4 hour", "'4 hour'"},
    {kLast12Hours, "12 hour", "'12 hour'"},       {kLast24Hours, "1 day", "'1 day'"},
    {kLast7Days, "1 week", "'1 week'"},           {kLast30Days, "30 day", "'30 day'"},
    {kLast60Days, "60 day", "'60 day'"},          {kLast90Days, "90 day", "'90 day'"},
    {kLast6Month, "6 month", "'6 month'"},        {kLastYear, "1 year", "'1 year'"},
    {kLast10Years, "10 year", "'10 year'"},
};

// The slots are the date column and the offset column, in that order; ranges repeat the pair for
// their upper bound. An entry must keep this order, because TimePeriodClause passes the same four
// slots to every entry.
struct Calendar {
  std::string_view type, ch, pg;
};
// The current UTC time is shifted by the row's own offset before it is cut to a date, so "today"
// can differ between rows: at 23:30 UTC an offset of 3600 seconds gives 00:30 of the next day. A
// null offset counts as 0. Weeks start on Monday in both dialects, through toMonday and
// date_trunc('week').
constexpr Calendar kCalendar[] = {
    {kToday, "toDate(%s)=toDate(toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second)",
     "%s::date=(timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second')::date"},
    {kYesterday, "toDate(%s)=toDate((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 day)",
     "%s::date=(date_trunc('day', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') - INTERVAL '1 "
     "day')::date"},
    {kDayBeforeYesterday,
     "toDate(%s)=toDate((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 2 day)",
     "%s::date=(date_trunc('day', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') - INTERVAL '2 "
     "day')::date"},
    {kThisDayLastWeek,
     "toDate(%s)=toDate((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 week)",
     "%s::date=(date_trunc('day', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') - INTERVAL '1 "
     "week')::date"},
    {kThisWeek,
     "toDate(%s) >= toMonday(toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) AND toDate(%s) <= "
     "toMonday(toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) + INTERVAL 1 week",
     "%s::date >= date_trunc('week', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second')::date AND "
     "%s::date <= (date_trunc('week', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') + INTERVAL '1 "
     "week')::date"},
    {kThisMonth,
     "toDate(%s) >= toStartOfMonth(toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) AND toDate(%s) < "
     "toStartOfMonth(toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) + INTERVAL 1 month",
     "%s::date >= date_trunc('month', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second')::date AND "
     "%s::date <= (date_trunc('month', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') + INTERVAL '1 "
     "month')::date"},
    {kThisYear,
     "toDate(%s) >= toStartOfYear(toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) AND toDate(%s) < "
     "toStartOfYear(toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) + INTERVAL 1 year",
     "%s::date >= date_trunc('year', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second')::date AND "
     "%s::date <= (date_trunc('year', timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') + INTERVAL '1 "
     "year')::date"},
    {kPreviousWeek,
     "toDate(%s) >= toMonday((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 week) AND "
     "toDate(%s) < toMonday((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 week) + "
     "INTERVAL 1 week",
     "%s::date >= date_trunc('week', (timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') - INTERVAL '1 "
     "week')::date AND %s::date < (date_trunc('week', (timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 "
     "second') - INTERVAL '1 week') + INTERVAL '1 week')::date"},
    {kPreviousMonth,
     "toDate(%s) >= toStartOfMonth((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 month) "
     "AND toDate(%s) < toStartOfMonth((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 "
     "month) + INTERVAL 1 month",
     "%s::date >= date_trunc('month', (timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') - INTERVAL '1 "
     "month')::date AND %s::date < (date_trunc('month', (timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 "
     "second') - INTERVAL '1 month') + INTERVAL '1 month')::date"},
    {kPreviousYear,
     "toDate(%s) >= toStartOfYear((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 year) "
     "AND toDate(%s) < toStartOfYear((toTimeZone(now(), 'UTC') + INTERVAL coalesce(%s, 0) second) - INTERVAL 1 year) "
     "+ INTERVAL 1 year",
     "%s::date >= date_trunc('year', (timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 second') - INTERVAL '1 "
     "year')::date AND %s::date < (date_trunc('year', (timezone('UTC', now()) + coalesce(%s, 0) * INTERVAL '1 "
     "second') - INTERVAL '1 year') + INTERVAL '1 year')::date"},
};

// A new method that differs by store can be added here with a pg() branch; the derived classes
// need changes only where the logic itself differs.
class Base : public DialectQueryBuilder {
 protected:
  virtual bool pg() const = 0;

 public:
  core::Result<std::string> ApplyAggregationFuncToColumn(std::string_view fn, std::string_view col) const override {
    std::string c(col);
    if (fn == "sum") return "sum(" + c + ")";
    // PostgreSQL's avg returns numeric for integer columns; the cast turns the result into a
    // floating-point value.
    if (fn == "avg") return pg() ? "avg(" + c + ")::real" : "avg(" + c + ")";
    if (fn == "max") return "max(" + c + ")";
    if (fn == "min") return "min(" + c + ")";
    // Counts rows and ignores the column, so rows where the column is null are counted too.
    if (fn == "count") return std::string("count(*)");
    return ErrInvalidAggregationFunction;
  }

  core::Result<std::string> BuiltinFuncToColumn(std::string_view fn,
                                                const std::vector<std::string>& args) const override {
    // Takes no arguments, so it returns before the check for an empty list.
    if (fn == "now()") return std::string("now()");
    std::string_view f;
    // A null date becomes the Unix epoch, which gives it a definite place in comparisons and
    // ordering.
    if (fn == "coalesce_date")
      f = pg() ? "coalesce(%s, to_timestamp(0))" : "coalesce(%s, toDateTime(0))";
    else if (fn == "extract_minutes")
      f = pg() ? "floor(extract(epoch from %s)/60)" : "floor(toUnixTimestamp(%s)/60)";
    else if (fn == "extract_seconds")
      f = pg() ? "floor(extract(epoch from %s))" : "%s";
    else
      return ErrInvalidBuiltinFunction;
    // Reached only for a known function. Arguments after the first are ignored.
    if (args.empty()) return core::Errorf("empty arguments list for builtin function. %w", ErrInvalidBuiltinFunction);
    return Fill(f, {args[0]});
  }

  core::Result<std::string> Join(std::string_view type) const override {
    if (type == "INNER") return std::string("INNER JOIN");
    // With ANY, ClickHouse joins at most one matching right-hand row to each left row, so several
    // matches do not multiply the left rows.
    if (type == "LEFT") return std::string(pg() ? "LEFT JOIN" : "ANY LEFT JOIN");
    if (type == "RIGHT") return std::string(pg() ? "RIGHT JOIN" : "ANY RIGHT JOIN");
    return ErrInvalidJoinType;
  }

  core::Result<ClauseSQL> LimitAndOffsetClause(int64_t limit, int64_t offset) const override {
    // ClickHouse has no OFFSET keyword to fall back on, so any offset needs a limit there.
    if (offset >= 1 && (limit == 0 || (!pg() && limit < 1)))
      return core::errors::New("offset without limit is not supported");
    // With limit 10 and offset 20 PostgreSQL gets " LIMIT ? OFFSET ?" with 10, 20, and ClickHouse
    // gets " LIMIT ?,?" with 20, 10. The leading space lets the text follow a query directly. When
    // both numbers are zero, text and arguments stay empty.
    ClauseSQL out;
    const bool lim = limit > 0, off = offset >= 1;
    // ClickHouse reads "LIMIT n,m" as: skip n, take m.
    if (lim) out.text = " LIMIT ?";
    if (off) out.text += pg() ? " OFFSET ?" : ",?";
    // The offset goes in before the limit for ClickHouse and after it for PostgreSQL. Swapping the
    // steps would still give valid SQL, but with skip and take exchanged.
    if (off && !pg()) out.args.emplace_back(static_cast<long long>(offset));
    if (lim) out.args.emplace_back(static_cast<long long>(limit));
    if (off && pg()) out.args.emplace_back(static_cast<long long>(offset));
    return out;
  }

  // The value a regex match is compared with, meant for the second slot of RegexMatchFormat.
  // PostgreSQL's "~" yields a boolean and ClickHouse's match() yields 0 or 1, hence the two
  // spellings.
  core::Result<std::string> MatchOperationToResult(std::string_view op) const override {
    if (op == "contains") return std::string(pg() ? "true" : "1");
    if (op == "notcontains") return std::string(pg() ? "false" : "0");
    return ErrInvalidOperation;
  }

  std::string_view RegexMatchFormat() const override { return pg() ? "(%s ~ ?)=%s" : "match(%s, ?)=%s"; }

  // Tries the period kinds in turn: forever, rolling, calendar, then user defined. Rolling and
  // user-defined periods compare time_utc, while calendar periods compare datetime with the
  // current time shifted by utc_offset. A prefix "e" turns the columns into "e.time_utc" and so
  // on.
  core::Result<ClauseSQL> TimePeriodClause(const TimePeriod& p, std::string_view prefix) const override {
    std::string pre = prefix.empty() ? "" : std::string(prefix) + ".";
    std::string utc = pre + "time_utc", dt = pre + "datetime", off = pre + "utc_offset";
    const std::string_view ty = p.Type;
    // Empty text means no restriction, so a caller must check for it before joining the clause to
    // others with AND.
    if (ty == kForever) return ClauseSQL{};
    for (const auto& r : kRolling)
      if (r.type == ty) {
        // For the last hour without a prefix, ClickHouse gets "time_utc >= toTimeZone(now(),
        // 'UTC') - INTERVAL 1 hour AND time_utc <= toTimeZone(now(), 'UTC')". The upper bound
        // leaves out events stamped in the future.
        std::string f =
            pg() ? "%s >= timezone('UTC', now()) - INTERVAL " + std::string(r.pg) + " AND %s <= timezone('UTC', now())"
                 : "%s >= toTimeZone(now(), 'UTC') - INTERVAL " + std::string(r.ch) +
                       " AND %s <= toTimeZone(now(), 'UTC')";
        return ClauseSQL{Fill(f, {utc, utc}), {}};
      }
    // Single-day entries have two slots and use the first pair; Fill drops the rest.
    for (const auto& c : kCalendar)
      if (c.type == ty) return ClauseSQL{Fill(pg() ? c.pg : c.ch, {dt, off, dt, off}), {}};
    if (ty == kUserDefined) {
      // One bound is enough and leaves the other side open; with neither, the period would
      // silently match everything, so it is an error.
      if (!p.From && !p.To)
        return core::Errorf("period start or period end should be specified. %w", ErrInvalidPeriodValue);
      // PostgreSQL compares whole seconds on both sides, so an event at 10:00:00.7 still falls
      // within an end of 10:00:00. The cast gives the bind parameter its type.
      std::string_view ge = pg() ? "date_trunc('second', %s) >= date_trunc('second', ?::timestamp)" : "%s >= ?";
      std::string_view le = pg() ? "date_trunc('second', %s) <= date_trunc('second', ?::timestamp)" : "%s <= ?";
      ClauseSQL out;
      // The stores compare UTC instants; a bound's own offset would be dropped by the cast.
      if (p.From) {
        out.text = Fill(ge, {utc});
        out.args.emplace_back(p.From->UTC());
      }
      if (p.To) {
        // AND is written only when a start was given. The start is added to text and arguments
        // first, so the placeholders and their values stay in step.
        if (!out.text.empty()) out.text += " AND ";
        out.text += Fill(le, {utc});
        out.args.emplace_back(p.To->UTC());
      }
      return out;
    }
    return ErrInvalidPeriodType;
  }
};

class queryDialectClickHouse final : public Base {
  bool pg() const override { return false; }

 public:
  // Bare when plain; a dotted descriptor key would otherwise read as database.table.column.
  std::string ColumnForDialect(std::string_view name) const override {
    if (PlainIdentifier(name)) return std::string(name);
    // Inside backquotes ClickHouse reads a backslash as an escape, so both the backquote and the
    // backslash get one in front: a`b becomes `a\`b`.
    std::string out = "`";
    for (char c : name) {
      if (c == '`' || c == '\\') out += '\\';
      out += c;
    }
    return out + "`";
  }
  std::string GetErrorMessage(const core::Error& err) const override {
    // Looks at the outermost error only; a server error wrapped in another one gives empty text.
    if (auto* e = dynamic_cast<const storage::clickhouse::Exception*>(err.get())) return e->message;
    return "";
  }
  Dialect GetDialect() const override { return DialectClickHouse; }
  bool OneJoinPerSelect() const override { return true; }
};

class queryDialectPostgres final : public Base {
  bool pg() const override { return true; }

 public:
  // Quotes every name, plain ones too, which keeps its case: PostgreSQL folds unquoted names to
  // lower case. A quote inside the name is doubled, so a"b becomes "a""b".
  std::string ColumnForDialect(std::string_view name) const override {
    std::string out = "\"";
    for (char c : name) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }
  std::string GetErrorMessage(const core::Error& err) const override {
    if (auto* e = dynamic_cast<const db::PgError*>(err.get())) return e->message;
    return "";
  }
  Dialect GetDialect() const override { return DialectPostgres; }
  bool OneJoinPerSelect() const override { return false; }
};

}  // namespace

// The builders are created on the first call, which C++ makes thread-safe, and live until the
// program ends, so callers may keep the reference and do not own it.
const DialectQueryBuilder& NewQueryBuilderForDialect(Dialect d) {
  static const queryDialectClickHouse ch;
  static const queryDialectPostgres pg;
  if (d == DialectPostgres) return pg;
  return ch;
}

// The match is exact and case sensitive. An unknown store name is refused here, whereas
// NewQueryBuilderForDialect turns an unknown number into ClickHouse, so a configured name has to
// pass through this function to be checked.
core::Result<Dialect> DialectForStorageType(std::string_view type) {
  if (type == "clickhouse") return DialectClickHouse;
  if (type == "postgres") return DialectPostgres;
  return core::Errorf("%s. %w", type, ErrUnknownDialect);
}

}  // namespace tarvodata::internal::pkg::engine
