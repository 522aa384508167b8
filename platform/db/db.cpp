/*
 * Runs SQL through libpq on pooled connections and turns results and failures into the program's
 * own values. A call on Pool borrows a PhysConn through AcquirePhys, wraps it in a Conn, runs the
 * statement, and gives it back through Release when the Conn is destroyed. Tx keeps one Conn
 * across its statements and may put off BEGIN until the first of them. PoolState is shared by the
 * Pool and its Conns, so a Conn may outlive its Pool; its mutex guards counters and the idle list,
 * while network work happens outside it. A connection in a doubtful state is marked broken, and
 * Release closes it.
 */
#include "platform/db/db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/core/strings.h"

namespace db {

const core::Error ErrNoRows = core::errors::New("sql: no rows in result set");
const core::Error ErrPgNoRows = core::errors::New("pg: no rows in result set");
// What a Tx answers once Commit or Rollback has been called. A Tx that could not begin answers
// with its stored begin error instead.
const core::Error ErrTxDone = core::errors::New("sql: transaction has already been committed or rolled back");
const core::Error ErrPoolClosed = core::errors::New("sql: database is closed");

// An empty severity prints as ERROR: code 23505 with message "duplicate key" gives "ERROR:
// duplicate key (SQLSTATE 23505)".
std::string PgError::Message() const {
  return core::Sprintf("%s: %s (SQLSTATE %s)", severity.empty() ? std::string("ERROR") : severity, message, code);
}

// Empty when err carries no PgError, as with failures that libpq reports itself, for which
// ResultError builds a plain error.
std::string SQLState(const core::Error& err) {
  const PgError* e = core::errors::As<PgError>(err);
  return e ? e->code : std::string();
}

std::string ConstraintName(const core::Error& err) {
  const PgError* e = core::errors::As<PgError>(err);
  return e ? e->constraint : std::string();
}

// ---- Arg ----

Arg::Arg(const char* s) {
  // A null pointer skips SetText and leaves the Arg in its default state, while "" is stored as an
  // empty text value.
  if (s) SetText(s);
}
Arg::Arg(std::string_view s) { SetText(std::string(s)); }

void Arg::SetText(std::string text) {
  null_ = false;
  binary_ = false;
  // Type 0 leaves it to the server to infer the parameter's type from the statement.
  type_ = 0;
  // libpq reads a text parameter as a C string and would cut it at the first NUL. The flag is only
  // recorded here; Params::Of and CheckStatements turn it into an error.
  invalid_ = text.find('\0') != std::string::npos;
  data_ = std::move(text);
}

// Binary values travel with an explicit length, so NUL bytes are fine here. The type must be
// given, since the server has to know which binary layout to expect.
void Arg::SetBinary(std::string bytes, uint32_t type) {
  null_ = false;
  binary_ = true;
  invalid_ = false;
  type_ = type;
  data_ = std::move(bytes);
}

// ---- results ----

namespace detail {

struct SlowLog {
  core::Duration threshold;
  std::function<void(std::string_view, core::Duration)> log;
};
// Null means logging is off. Run, RunEach and RunBatch load it once per call with acquire, which
// pairs with the release store in SetSlowStatementLog, so a reader that sees the pointer also sees
// the filled struct.
std::atomic<const SlowLog*> g_slow{nullptr};

// Owns one PGresult. Rows share it through a shared_ptr, and the string_views handed out by
// Rows::At point into it, so a Cell's text is valid only while some holder of the result remains.
struct ResultData {
  PGresult* res = nullptr;
  ~ResultData() {
    if (res) PQclear(res);
  }
};

core::Error ScanError(std::string_view column, const core::Error& err) {
  return core::Errorf("db: scanning column %q: %w", std::string(column), err);
}

core::Error UnknownColumn(std::string_view column, std::string_view type) {
  return core::Errorf("db: no field for column %q in %s", std::string(column), std::string(type));
}

std::string_view TypeLabel(uint32_t t) {
  switch (t) {
    case oid::kBool:
      return "boolean";
    case oid::kBytea:
      return "bytea";
    case oid::kInt8:
      return "bigint";
    case oid::kInt2:
      return "smallint";
    case oid::kInt4:
      return "integer";
    case oid::kText:
      return "text";
    case oid::kJSON:
      return "json";
    case oid::kFloat4:
      return "real";
    case oid::kFloat8:
      return "double precision";
    case oid::kVarchar:
      return "character varying";
    case oid::kDate:
      return "date";
    case oid::kTimestamp:
      return "timestamp";
    case oid::kTimestamptz:
      return "timestamptz";
    case oid::kNumeric:
      return "numeric";
    case oid::kUUID:
      return "uuid";
    case oid::kJSONB:
      return "jsonb";
    default:
      return "value";
  }
}

core::Error NullError(const Cell& c) {
  return core::Errorf("NULL cannot be stored in a non-optional destination (column type %s)",
                      std::string(TypeLabel(c.type)));
}

// Takes the server's text output "t" and "f" as well as the spelled-out words; other spellings and
// other letter cases are errors, and v is then left as it was.
core::Error DecodeBool(const Cell& c, bool& v) {
  if (c.null) return NullError(c);
  if (c.text == "t" || c.text == "true")
    v = true;
  else if (c.text == "f" || c.text == "false")
    v = false;
  else
    return core::Errorf("cannot read %q as a boolean", std::string(c.text));
  return nullptr;
}

// Checks the range twice: from_chars catches what does not fit in 64 bits, then lo and hi catch
// what the narrower destination cannot hold. With bounds -32768 and 32767, "40000" parses but is
// refused. v is written only on success.
core::Error DecodeInt(const Cell& c, int64_t lo, int64_t hi, int64_t& v) {
  if (c.null) return NullError(c);
  int64_t x = 0;
  auto [p, ec] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), x);
  if (ec == std::errc::result_out_of_range) return core::Errorf("value %s out of range", std::string(c.text));
  // Stopping before the end counts as failure too: "12.5" parses as 12 and leaves ".5", so it is
  // refused instead of truncated.
  if (ec != std::errc() || p != c.text.data() + c.text.size())
    return core::Errorf("cannot read %q as an integer", std::string(c.text));
  if (x < lo || x > hi) return core::Errorf("value %d out of range", x);
  v = x;
  return nullptr;
}

// The unsigned from_chars takes no minus sign, so "-1" fails as unreadable and does not wrap to a
// huge number.
core::Error DecodeUint(const Cell& c, uint64_t hi, uint64_t& v) {
  if (c.null) return NullError(c);
  uint64_t x = 0;
  auto [p, ec] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), x);
  if (ec == std::errc::result_out_of_range) return core::Errorf("value %s out of range", std::string(c.text));
  if (ec != std::errc() || p != c.text.data() + c.text.size())
    return core::Errorf("cannot read %q as an unsigned integer", std::string(c.text));
  if (x > hi) return core::Errorf("value %d out of range", x);
  v = x;
  return nullptr;
}

core::Error DecodeFloat(const Cell& c, double& v) {
  if (c.null) return NullError(c);
  std::string s(c.text);
  // PostgreSQL's spellings of the special values are matched by hand; FormatFloat writes the same
  // three.
  if (s == "NaN")
    v = std::numeric_limits<double>::quiet_NaN();
  else if (s == "Infinity")
    v = std::numeric_limits<double>::infinity();
  else if (s == "-Infinity")
    v = -std::numeric_limits<double>::infinity();
  else {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return core::Errorf("cannot read %q as a number", s);
  }
  return nullptr;
}

core::Error DecodeString(const Cell& c, std::string& v) {
  if (c.null) return NullError(c);
  if (c.type == oid::kBytea) {
    // PQunescapeBytea needs a terminated string, which a view into the result need not promise,
    // hence the copy. Text such as \x4142 becomes the two bytes "AB".
    std::string esc(c.text);
    size_t n = 0;
    unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(esc.c_str()), &n);
    if (!raw) return core::errors::New("cannot decode bytea value");
    // Copied by length because the decoded bytes may contain NULs. The buffer was allocated by
    // libpq and has to go back through PQfreemem.
    v.assign(reinterpret_cast<const char*>(raw), n);
    PQfreemem(raw);
    return nullptr;
  }
  v.assign(c.text);
  return nullptr;
}

namespace {
// Reads between min and max decimal digits from position i and moves i past them, even when there
// are too few and it returns false. It stops at max, so with a limit of 2 "123" yields 12 and
// leaves "3" for the caller's next check to refuse. Callers keep max at 9 or less, so out cannot
// overflow.
bool Digits(std::string_view s, size_t& i, size_t min, size_t max, int64_t& out) {
  size_t start = i;
  out = 0;
  while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
  return i - start >= min;
}
}  // namespace

// The ISO text of date, timestamp and timestamptz ("2024-01-02 03:04:05.123456+05:30").
core::Error DecodeTime(const Cell& c, core::Time& v) {
  if (c.null) return NullError(c);
  std::string_view s = c.text;
  auto bad = [&] { return core::Errorf("cannot read %q as a time", std::string(s)); };
  if (s == "infinity" || s == "-infinity") return core::Errorf("time %s has no representation", std::string(s));
  if (s.size() > 3 && s.substr(s.size() - 3) == " BC") return bad();
  size_t i = 0;
  int64_t y, mo, d, h = 0, mi = 0, sec = 0, ns = 0;
  if (!Digits(s, i, 4, 9, y) || i >= s.size() || s[i++] != '-') return bad();
  if (!Digits(s, i, 2, 2, mo) || i >= s.size() || s[i++] != '-') return bad();
  if (!Digits(s, i, 2, 2, d)) return bad();
  int offset = 0;
  // A bare date ends here and keeps midnight with offset 0. Once a time part starts, hours,
  // minutes and seconds are all required.
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return bad();
    i++;
    if (!Digits(s, i, 2, 2, h) || i >= s.size() || s[i++] != ':') return bad();
    if (!Digits(s, i, 2, 2, mi) || i >= s.size() || s[i++] != ':') return bad();
    if (!Digits(s, i, 2, 2, sec)) return bad();
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      int64_t frac = 0;
      if (!Digits(s, i, 1, 9, frac)) return bad();
      // Pads the fraction to nanoseconds: ".123456" reads as 123456 with six digits, so three more
      // factors of ten make 123456000.
      for (size_t k = i - start; k < 9; k++) frac *= 10;
      ns = frac;
    }
    if (i < s.size()) {
      char sign = s[i++];
      if (sign != '+' && sign != '-') return bad();
      int64_t oh = 0, om = 0, os = 0;
      if (!Digits(s, i, 2, 2, oh)) return bad();
      // Minutes and seconds of the offset are optional, so "+05", "+05:30" and "+05:30:15" are all
      // accepted.
      if (i < s.size() && s[i] == ':') {
        i++;
        if (!Digits(s, i, 2, 2, om)) return bad();
        if (i < s.size() && s[i] == ':') {
          i++;
          if (!Digits(s, i, 2, 2, os)) return bad();
        }
      }
      // The sign applies to the whole sum: "+05:30" is 5 * 3600 + 30 * 60 = 19800, and "-05:30" is
      // -19800.
      offset = static_cast<int>(oh * 3600 + om * 60 + os) * (sign == '-' ? -1 : 1);
    }
  }
  // Leftover characters make the whole value invalid, so a trailing suffix is never silently
  // dropped.
  if (i != s.size()) return bad();
  // Date reads the fields as local to the offset and UTC shifts them: 2024-01-02 03:04:05 at
  // +05:30 becomes 2024-01-01 21:34:05.
  v = core::Time::Date(y, static_cast<int>(mo), static_cast<int>(d), static_cast<int>(h), static_cast<int>(mi),
                       static_cast<int>(sec), static_cast<int>(ns), offset)
          .UTC();
  return nullptr;
}

// Splits a one-dimensional PostgreSQL array literal into its elements, with nullopt for NULL.
// {a,"b,c",NULL} gives a, then b,c as one element because of the quotes, then nullopt. On an error
// out may already hold the elements read so far.
core::Error SplitArray(std::string_view s, std::vector<std::optional<std::string>>& out) {
  out.clear();
  size_t i = 0;
  if (!s.empty() && s[0] == '[') {  // explicit bounds "[0:2]={...}"
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return core::errors::New("malformed array literal");
    // For "[0:2]={1,2,3}" the equals sign is at 5, so scanning starts at the brace at 6. The
    // bounds themselves are dropped; positions in out count from zero.
    i = eq + 1;
  }
  if (i >= s.size() || s[i] != '{' || s.back() != '}') return core::errors::New("malformed array literal");
  i++;
  // Index of the closing brace. The scanning loops stop there, so the brace never becomes part of
  // an element.
  size_t end = s.size() - 1;
  if (i == end) return nullptr;
  while (i <= end) {
    while (i < end && s[i] == ' ') i++;
    if (i < end && s[i] == '{') return core::errors::New("multi-dimensional arrays are not supported");
    std::string el;
    bool quoted = false;
    if (i < end && s[i] == '"') {
      quoted = true;
      i++;
      while (i < end && s[i] != '"') {
        // A backslash makes the next character literal, so \" inside quotes does not end the
        // element. QuoteArrayElement writes these escapes.
        if (s[i] == '\\' && i + 1 < end) i++;
        el += s[i++];
      }
      // Reaching the final brace without a closing quote means the quote was never closed.
      if (i >= end) return core::errors::New("malformed array literal");
      i++;
    } else {
      while (i < end && s[i] != ',') {
        if (s[i] == '\\' && i + 1 < end) i++;
        el += s[i++];
      }
      el = core::strings::TrimRight(std::move(el), " ");
    }
    while (i < end && s[i] == ' ') i++;
    // Only an unquoted NULL is the null value; "NULL" in quotes is the four-letter text.
    if (!quoted && (el == "NULL" || el == "null"))
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(std::move(el));
    if (i == end) break;
    if (s[i] != ',') return core::errors::New("malformed array literal");
    i++;
  }
  return nullptr;
}

// Maps an array column's type id to the id of its elements, so that each element can be decoded
// like a cell of that type. 0 means the array type is not known here.
uint32_t ElementType(uint32_t t) {
  switch (t) {
    case 1000:
      return oid::kBool;
    case 1001:
      return oid::kBytea;
    case 1005:
      return oid::kInt2;
    case 1007:
      return oid::kInt4;
    case 1009:
      return oid::kText;
    case 1015:
      return oid::kVarchar;
    case 1016:
      return oid::kInt8;
    case 1021:
      return oid::kFloat4;
    case 1022:
      return oid::kFloat8;
    case 1115:
      return oid::kTimestamp;
    case 1182:
      return oid::kDate;
    case 1185:
      return oid::kTimestamptz;
    case 1231:
      return oid::kNumeric;
    case 199:
      return oid::kJSON;
    case 2951:
      return oid::kUUID;
    case 3807:
      return oid::kJSONB;
    default:
      return 0;
  }
}

// Quotes every element, even plain ones, so that commas, braces, spaces, an empty string or the
// word NULL survive as text. a"b becomes "a\"b".
std::string QuoteArrayElement(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // to_chars without a precision writes the shortest text that reads back as the same double,
  // which fits well within 64 bytes.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

std::string FormatTime(const core::Time& t) { return t.UTC().FormatRFC3339Nano(); }

// ---- connections and the pool ----

struct PhysConn {
  PGconn* pg = nullptr;
  core::Time created;
  bool broken = false;
  ~PhysConn() {
    if (pg) PQfinish(pg);
  }
};

// State shared by a Pool and the Conns taken from it. Whenever mu is free, open equals in_use plus
// idle.size(): with 2 in use and 1 idle, open is 3. A connection still being established already
// counts as open and in use. Code that changes one of the three must keep the sum right before it
// unlocks.
struct PoolState {
  std::string url;
  mutable core::Mutex mu;
  PoolOptions opts TC_GUARDED_BY(mu);
  std::condition_variable cv;
  std::deque<std::unique_ptr<PhysConn>> idle TC_GUARDED_BY(mu);
  int open TC_GUARDED_BY(mu) = 0;
  int in_use TC_GUARDED_BY(mu) = 0;
  bool closed TC_GUARDED_BY(mu) = false;

  // A lifetime of zero or less means no limit. Age counts from the connect, not from the last use.
  bool Expired(const PhysConn& c) const TC_REQUIRES(mu) {
    return opts.conn_max_lifetime.Nanoseconds() > 0 && core::Now().Sub(c.created) >= opts.conn_max_lifetime;
  }
};

namespace {

// Replaces libpq's default processor, which prints server notices to stderr.
void IgnoreNotice(void*, const char*) {}

// A statement's failure: the server's error when there is one, else libpq's.
core::Error ResultError(PGconn* pg, PGresult* res) {
  // Only an error sent by the server carries an SQLSTATE. For a dropped connection there is none,
  // and the connection's own message is used below.
  if (res && PQresultErrorField(res, PG_DIAG_SQLSTATE)) {
    auto e = std::make_shared<PgError>();
    auto field = [&](int code) {
      // The returned pointer belongs to res, so each field is copied out before the result is
      // cleared.
      const char* v = PQresultErrorField(res, code);
      return v ? std::string(v) : std::string();
    };
    // The nonlocalized severity is preferred because the ordinary field may be translated; older
    // servers do not send it, hence the fallback.
    e->severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
    if (e->severity.empty()) e->severity = field(PG_DIAG_SEVERITY);
    e->code = field(PG_DIAG_SQLSTATE);
    e->message = field(PG_DIAG_MESSAGE_PRIMARY);
    e->detail = field(PG_DIAG_MESSAGE_DETAIL);
    e->hint = field(PG_DIAG_MESSAGE_HINT);
    e->schema = field(PG_DIAG_SCHEMA_NAME);
    e->table = field(PG_DIAG_TABLE_NAME);
    e->column = field(PG_DIAG_COLUMN_NAME);
    e->constraint = field(PG_DIAG_CONSTRAINT_NAME);
    return core::Error(std::move(e));
  }
  return core::Errorf("db: %s", core::strings::TrimRight(PQerrorMessage(pg), "\n "));
}

// A connection left mid-statement or dead takes no further statement: talking to it would
// first drain whatever it still owes, or hang.
core::Error ErrBroken() { return core::errors::New("db: connection unusable after an earlier statement broke off"); }

// A statement's text and parameters as libpq takes them; the values stay the caller's.
struct Params {
  std::string text;
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;

  // Fills parallel arrays, one slot per parameter. For a NULL and the text "abc", values holds
  // nullptr and a pointer to the text, lengths 0 or more and 3, formats 0 for text. The pointers
  // lead into args, which must stay alive and unchanged until the statement has been sent.
  static core::Result<Params> Of(std::string_view sql, std::span<const Arg> args) {
    Params p;
    p.types.resize(args.size());
    p.values.resize(args.size());
    p.lengths.resize(args.size());
    p.formats.resize(args.size());
    for (size_t i = 0; i < args.size(); i++) {
      const Arg& a = args[i];
      if (a.invalid()) return core::Errorf("db: parameter $%d holds a NUL byte, which text cannot carry", i + 1);
      p.types[i] = a.type();
      p.values[i] = a.null() ? nullptr : a.data().c_str();
      p.lengths[i] = static_cast<int>(a.data().size());
      p.formats[i] = a.binary() ? 1 : 0;
    }
    // libpq takes the statement as a C string, so a NUL inside would send only the part before it.
    if (sql.find('\0') != std::string_view::npos) return core::errors::New("db: statement holds a NUL byte");
    p.text = std::string(sql);
    return p;
  }
  int Count() const { return static_cast<int>(types.size()); }
};

// Sends one statement and waits for its complete result. The final 0 asks for results in text
// form, which the Decode functions expect. A statement the server refuses leaves the connection
// usable; a lost connection or a COPY marks it broken.
core::Result<std::shared_ptr<ResultData>> Run(PhysConn& c, std::string_view sql, std::span<const Arg> args) {
  if (c.broken) return ErrBroken();
  Params p = TC_TRY(Params::Of(sql, args));
  const SlowLog* slow = g_slow.load(std::memory_order_acquire);
  auto started = std::chrono::steady_clock::now();
  PGresult* res = PQexecParams(c.pg, p.text.c_str(), p.Count(), p.types.data(), p.values.data(), p.lengths.data(),
                               p.formats.data(), 0);
  // Runs before the status is looked at, so slow statements that fail are logged as well. The time
  // must exceed the threshold; an equal one is not logged.
  if (slow) {
    core::Duration took(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (took > slow->threshold) slow->log(sql, took);
  }
  // The result gets its owner before any of the returns below, so each of them frees it.
  auto data = std::make_shared<ResultData>();
  data->res = res;
  ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) return data;
  if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
    c.broken = true;  // a COPY left half-way leaves the connection unusable
    return core::errors::New("db: COPY is not supported through Exec/Query");
  }
  return ResultError(c.pg, res);
}

// Single-row mode: each row is its own result as it arrives. A statement whose caller stops
// early leaves rows on the wire; the connection is marked broken, and closing it ends the
// statement on the server.
core::Error RunEach(PhysConn& c, std::string_view sql, std::span<const Arg> args,
                    const std::function<core::Error(Rows&)>& each, const std::function<void(const Rows&)>& described) {
  if (c.broken) return ErrBroken();
  Params p = TC_TRY(Params::Of(sql, args));
  auto lost = [&]() -> core::Error {
    c.broken = true;
    return core::Errorf("db: %s", core::strings::TrimRight(PQerrorMessage(c.pg), "\n "));
  };
  const SlowLog* slow = g_slow.load(std::memory_order_acquire);
  auto started = std::chrono::steady_clock::now();
  if (!PQsendQueryParams(c.pg, p.text.c_str(), p.Count(), p.types.data(), p.values.data(), p.lengths.data(),
                         p.formats.data(), 0) ||
      !PQsetSingleRowMode(c.pg))
    return lost();
  core::Error failed;
  // True from the start when no described callback was given, which switches that step off.
  bool told = !described;
  // libpq takes no new command until PQgetResult has returned null, so the loop keeps reading even
  // after an error.
  while (PGresult* res = PQgetResult(c.pg)) {
    auto data = std::make_shared<ResultData>();
    data->res = res;
    ExecStatusType st = PQresultStatus(res);
    // A query without rows still delivers one empty PGRES_TUPLES_OK, so described learns the
    // columns in that case too. A command that returns no row set never triggers it.
    if (!told && !failed && (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK)) {
      told = true;
      described(Rows(data));
    }
    if (st == PGRES_SINGLE_TUPLE) {
      if (failed) continue;
      // Each row comes in a result of its own, and Next has already stepped onto it, so the
      // callback reads the row directly and does not call Next.
      Rows rows(data);
      if (!rows.Next()) continue;
      if (core::Error err = each(rows)) {
        c.broken = true;
        return err;
      }
      continue;
    }
    // The closing result after the last row, or a command without rows; nothing is left to
    // deliver.
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) continue;
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      c.broken = true;  // a COPY left half-way leaves the connection unusable
      return core::errors::New("db: COPY is not supported through Exec/Query");
    }
    // An error can arrive after rows have already been handed to each, so a caller must not treat
    // those rows as complete until this function returns without error.
    if (!failed) failed = ResultError(c.pg, res);
  }
  if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
  // The measured time includes what the callbacks did with the rows, not just the server's work.
  if (slow) {
    core::Duration took(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (took > slow->threshold) slow->log(sql, took);
  }
  return failed;
}

// What the server would never see as it was meant: refused before anything goes out.
core::Error CheckStatements(std::span<const Statement> stmts) {
  for (const auto& st : stmts) {
    if (st.sql.find('\0') != std::string_view::npos) return core::errors::New("db: statement holds a NUL byte");
    for (size_t i = 0; i < st.args.size(); i++)
      if (st.args[i].invalid())
        return core::Errorf("db: parameter $%d holds a NUL byte, which text cannot carry", i + 1);
  }
  return nullptr;
}

// Statements sent in one pipeline and read back in order: one round trip for all of them,
// BEGIN too when begin is set (begun tells whether it went through). The first failure
// is the answer; the server skips what follows it up to the sync.
core::Result<std::vector<std::shared_ptr<ResultData>>> RunBatch(PhysConn& c, std::span<const Statement> stmts,
                                                                bool begin, bool& begun) {
  if (c.broken) return ErrBroken();
  std::vector<std::shared_ptr<ResultData>> out;
  out.reserve(stmts.size());
  begun = false;
  // With fewer than two statements and no BEGIN a pipeline would save nothing, so they go through
  // Run.
  if (!begin && stmts.size() < 2) {
    for (const auto& st : stmts) out.push_back(TC_TRY(Run(c, st.sql, st.args)));
    return out;
  }
  // With begin set, BEGIN takes slot 0 and the statements move up by one: two statements make
  // three entries, with stmts[0] in ps[1].
  std::vector<Params> ps(stmts.size() + (begin ? 1 : 0));
  if (begin) ps[0].text = "BEGIN";
  TC_CHECK(CheckStatements(stmts));
  for (size_t k = 0; k < stmts.size(); k++) ps[k + (begin ? 1 : 0)] = TC_TRY(Params::Of(stmts[k].sql, stmts[k].args));
  const SlowLog* slow = g_slow.load(std::memory_order_acquire);
  auto started = std::chrono::steady_clock::now();
  // A connection left dead or still in the pipeline is never handed out again.
  core::ScopeExit check([&] {
    if (PQstatus(c.pg) != CONNECTION_OK || PQpipelineStatus(c.pg) != PQ_PIPELINE_OFF) c.broken = true;
  });
  auto lost = [&]() -> core::Error {
    // Whatever state the pipeline was left in, the connection is not handed out again.
    c.broken = true;
    return core::Errorf("db: %s", core::strings::TrimRight(PQerrorMessage(c.pg), "\n "));
  };
  if (!PQenterPipelineMode(c.pg)) return lost();
  // Everything is queued before anything is read; reading a result between sends would bring back
  // a round trip per statement.
  for (const Params& p : ps)
    if (!PQsendQueryParams(c.pg, p.text.c_str(), p.Count(), p.types.data(), p.values.data(), p.lengths.data(),
                           p.formats.data(), 0))
      return lost();
  if (!PQpipelineSync(c.pg)) return lost();
  core::Error first;
  for (size_t k = 0; k < ps.size(); k++) {
    auto data = std::make_shared<ResultData>();
    // Results come back in the order sent. Storing each in data right away means the early returns
    // below free it.
    data->res = PQgetResult(c.pg);
    if (!data->res) return lost();
    ExecStatusType st = PQresultStatus(data->res);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      c.broken = true;  // a COPY left half-way leaves the connection unusable
      return core::errors::New("db: COPY is not supported through Exec/Query");
    }
    bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
    // BEGIN's result is reported through begun and kept out of out, so out lines up with stmts.
    if (begin && k == 0) {
      begun = ok;
    } else if (ok) {
      out.push_back(std::move(data));
    }
    // Statements after a failed one come back as PGRES_PIPELINE_ABORTED, which says nothing new,
    // so only the real failure is kept.
    if (!ok && st != PGRES_PIPELINE_ABORTED && !first) first = ResultError(c.pg, data->res);
    // Each statement's results end with a null one.
    if (PGresult* extra = PQgetResult(c.pg)) {
      PQclear(extra);
      return lost();
    }
  }
  // The sync has a result of its own after the last statement. It must be consumed before
  // PQexitPipelineMode, which refuses while results are pending.
  PGresult* sync = PQgetResult(c.pg);
  bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync) PQclear(sync);
  if (!synced || !PQexitPipelineMode(c.pg)) return lost();
  if (slow) {
    core::Duration took(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
    if (took > slow->threshold) slow->log(stmts.empty() ? std::string_view("BEGIN") : stmts.front().sql, took);
  }
  // By now the pipeline is fully drained, so a statement error does not make the connection
  // broken. After a successful BEGIN it stays inside an aborted transaction that Tx still has to
  // end.
  if (first) return first;
  return out;
}

// Uses PQexec, which accepts several statements separated by semicolons but no parameters. libpq
// returns the last result only, so the row count is that of the last command.
core::Result<int64_t> RunScript(PhysConn& c, std::string_view sql) {
  if (c.broken) return ErrBroken();
  if (sql.find('\0') != std::string_view::npos) return core::errors::New("db: statement holds a NUL byte");
  std::string text(sql);
  ResultData data;
  data.res = PQexec(c.pg, text.c_str());
  ExecStatusType st = data.res ? PQresultStatus(data.res) : PGRES_FATAL_ERROR;
  if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
    const char* n = PQcmdTuples(data.res);
    // The count is an empty string for commands that have none, such as CREATE TABLE, and is then
    // returned as 0.
    return n && *n ? std::strtoll(n, nullptr, 10) : 0;
  }
  if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
    c.broken = true;
    return core::errors::New("db: COPY is not supported through Exec/Query");
  }
  return ResultError(c.pg, data.res);
}

// Runs COPY FROM STDIN in three steps: start it, let produce push data through send, then end it
// and read the server's verdict. Between the first and the last step the connection can do nothing
// else, so produce must not run statements on it.
core::Result<int64_t> CopyIn(PhysConn& c, std::string_view sql,
                             const std::function<core::Error(const CopySender&)>& produce) {
  if (c.broken) return ErrBroken();
  if (sql.find('\0') != std::string_view::npos) return core::errors::New("db: statement holds a NUL byte");
  std::string text(sql);
  {
    ResultData start;
    start.res = PQexec(c.pg, text.c_str());
    ExecStatusType st = start.res ? PQresultStatus(start.res) : PGRES_FATAL_ERROR;
    if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
    // An ordinary statement has already run by the time this is noticed; the error does not undo
    // it.
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY)
      return core::errors::New("db: CopyIn takes a COPY FROM STDIN statement");
    if (st != PGRES_COPY_IN) {
      if (st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) c.broken = true;
      return ResultError(c.pg, start.res);
    }
  }
  bool lost = false;
  // Sent in slices so that a large piece never needs a second copy of itself in libpq.
  CopySender send = [&](std::string_view data) -> core::Error {
    constexpr size_t kSlice = 1 << 20;
    // 2.5 MiB goes out as slices of 1, 1 and 0.5 MiB. The slice size also keeps n within the int
    // that PQputCopyData takes. Slices may cut rows anywhere, since the server sees one stream.
    for (size_t off = 0; off < data.size(); off += kSlice) {
      size_t n = std::min(kSlice, data.size() - off);
      if (PQputCopyData(c.pg, data.data() + off, static_cast<int>(n)) != 1) {
        lost = true;
        return core::Errorf("db: COPY: %s", core::strings::TrimRight(PQerrorMessage(c.pg), "\n "));
      }
    }
    return nullptr;
  };
  core::Error produced = produce(send);
  if (lost) {
    c.broken = true;
    return produced;
  }
  // A producer's failure makes the server refuse the whole copy.
  if (PQputCopyEnd(c.pg, produced ? "copy abandoned by the client" : nullptr) != 1) {
    c.broken = true;
    return core::Errorf("db: COPY: %s", core::strings::TrimRight(PQerrorMessage(c.pg), "\n "));
  }
  core::Error err;
  int64_t rows = 0;
  while (PGresult* res = PQgetResult(c.pg)) {
    ResultData r;
    r.res = res;
    ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK) {
      // For the command tag "COPY 42" this is "42".
      std::string_view n = PQcmdTuples(res);
      if (!n.empty()) rows = std::stoll(std::string(n));
    } else if (!err) {
      err = ResultError(c.pg, res);
    }
  }
  if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
  // The server also reports the abandoned copy as an error, but the producer's own error is the
  // cause and goes first.
  if (produced) return produced;
  if (err) return err;
  return rows;
}

core::Result<std::unique_ptr<PhysConn>> Connect(const std::string& url, core::Duration timeout) {
  auto c = std::make_unique<PhysConn>();
  // The pool's limit goes first, so a connect_timeout in the address itself wins over it.
  std::string secs = std::to_string(std::max<int64_t>(0, (timeout.Milliseconds() + 999) / 1000));
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {timeout.Nanoseconds() > 0 ? secs.c_str() : nullptr, url.c_str(), nullptr};
  // Without a timeout both arrays start one entry later, at dbname; otherwise the null value would
  // stand beside connect_timeout. expand_dbname makes libpq read the dbname value as a full
  // connection string.
  c->pg = PQconnectdbParams(timeout.Nanoseconds() > 0 ? keys : keys + 1, timeout.Nanoseconds() > 0 ? values : values + 1,
                            /*expand_dbname=*/1);
  c->created = core::Now();
  // Null means libpq could not even allocate the object, so there is no message to ask for. Other
  // failures return a connection object that unique_ptr closes.
  if (!c->pg) return core::errors::New("db: connect: out of memory");
  if (PQstatus(c->pg) != CONNECTION_OK)
    return core::Errorf("db: connect: %s", core::strings::TrimRight(PQerrorMessage(c->pg), "\n "));
  PQsetNoticeProcessor(c->pg, IgnoreNotice, nullptr);
  // Times are read and written in UTC, in ISO form.
  for (const char* set : {"SET TimeZone = 'UTC'", "SET DateStyle = 'ISO, MDY'", "SET client_encoding = 'UTF8'"}) {
    auto r = Run(*c, set, {});
    if (!r.ok()) return core::Errorf("db: connect: %w", r.error());
  }
  return c;
}

}  // namespace

// Takes back a connection counted in in_use and either parks it as idle or closes it. Each
// successful AcquirePhys must be matched by exactly one call, or the counters drift and the pool
// runs out of slots.
void Release(const std::shared_ptr<PoolState>& s, std::unique_ptr<PhysConn> c) {
  // Done before the lock is taken, since ROLLBACK is a round trip and would hold up the other
  // users of the pool.
  if (c && !c->broken && PQtransactionStatus(c->pg) != PQTRANS_IDLE) {
    // Returned inside a transaction: never hand that state to the next user.
    auto r = Run(*c, "ROLLBACK", {});
    if (!r.ok() || PQtransactionStatus(c->pg) != PQTRANS_IDLE) c->broken = true;
  }
  // Declared outside the locked block so that a discarded connection is closed after the mutex is
  // released.
  std::unique_ptr<PhysConn> drop;
  {
    core::MutexLock lk(s->mu);
    s->in_use--;
    // With 10 open and the limit lowered to 4, returned connections are closed until open is down
    // to 4.
    bool surplus = s->opts.max_open_conns > 0 && s->open > s->opts.max_open_conns;  // after the limit was lowered
    // The null test comes first because the tests after it dereference c.
    if (!c || c->broken || s->closed || surplus || s->Expired(*c) ||
        static_cast<int>(s->idle.size()) >= s->opts.max_idle_conns) {
      s->open--;
      drop = std::move(c);
    } else {
      s->idle.push_back(std::move(c));
    }
  }
  // Sent in both cases: a waiter can use either the parked connection or the slot freed by closing
  // one.
  s->cv.notify_one();
}

// Hands out an idle connection, opens a new one, or waits for either, in that order. The
// connection returned is counted in in_use, so the caller must see that it reaches Release,
// normally by putting it into a Conn.
core::Result<std::unique_ptr<PhysConn>> AcquirePhys(const std::shared_ptr<PoolState>& s) {
  core::MutexLock lk(s->mu);
  // Fixed once on entry, so being woken without finding a connection does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(s->opts.acquire_timeout.Nanoseconds());
  for (;;) {
    if (s->closed) return ErrPoolClosed;
    while (!s->idle.empty()) {
      // Takes the most recently returned one, so surplus connections stay untouched at the front,
      // where SetMaxIdleConns trims.
      std::unique_ptr<PhysConn> c = std::move(s->idle.back());
      s->idle.pop_back();
      // PQstatus reports what libpq already knows and asks nothing of the server. A connection
      // that died quietly while idle passes this test and fails at its first statement.
      if (s->Expired(*c) || PQstatus(c->pg) != CONNECTION_OK) {
        s->open--;
        // Closing talks to the network, so it happens unlocked. The count is corrected before, and
        // the idle list is read afresh afterwards because it may have changed.
        lk.unlock();
        c.reset();
        lk.lock();
        continue;
      }
      s->in_use++;
      return c;
    }
    if (s->opts.max_open_conns <= 0 || s->open < s->opts.max_open_conns) {
      // The slot is reserved before unlocking for the slow connect. With a limit of 5 and 4 open,
      // a second thread arriving meanwhile sees 5 and waits, so the limit holds.
      s->open++;
      s->in_use++;
      core::Duration connect_timeout = s->opts.connect_timeout;
      lk.unlock();
      auto c = Connect(s->url, connect_timeout);
      if (!c.ok()) {
        // A failed connect gives its slot back and wakes one waiter, which may now try to connect
        // itself.
        lk.lock();
        s->open--;
        s->in_use--;
        lk.unlock();
        s->cv.notify_one();
        return c.error();
      }
      return std::move(c).value();
    }
    if (s->opts.acquire_timeout.Nanoseconds() <= 0) {
      s->cv.wait(lk);
    } else if (s->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // A connection may have come free just as the wait timed out. In that case the loop goes
      // round once more instead of failing.
      bool free = !s->idle.empty() || s->open < s->opts.max_open_conns;
      if (!free)
        return core::Errorf("db: no free connection within %v: all %d connections of the pool are in use",
                            s->opts.acquire_timeout, s->opts.max_open_conns);
    }
  }
}

}  // namespace detail

// ---- Rows ----

bool Rows::Next() {
  if (!r_ || !r_->res) return false;
  if (row_ + 1 >= PQntuples(r_->res)) {
    row_ = PQntuples(r_->res);
    return false;
  }
  row_++;
  return true;
}

int Rows::Count() const { return r_ && r_->res ? PQntuples(r_->res) : 0; }
int64_t Rows::RowsAffected() const {
  // A missing result or a command without a count gives 0.
  if (!r_ || !r_->res) return 0;
  const char* n = PQcmdTuples(r_->res);
  return n && *n ? std::strtoll(n, nullptr, 10) : 0;
}
int Rows::ColumnCount() const { return r_ && r_->res ? PQnfields(r_->res) : 0; }
std::string_view Rows::ColumnName(int i) const { return PQfname(r_->res, i); }

// Valid only after Next has returned true, and col must be below ColumnCount. The cell points into
// the result and copies nothing.
Cell Rows::At(int col) const {
  Cell c;
  c.column = PQfname(r_->res, col);
  c.type = PQftype(r_->res, col);
  c.null = PQgetisnull(r_->res, row_, col);
  // PQgetvalue gives an empty string for NULL too, so c.null is what tells NULL from empty text.
  if (!c.null) c.text = std::string_view(PQgetvalue(r_->res, row_, col), PQgetlength(r_->res, row_, col));
  return c;
}

// Plain fallback with one round trip per statement. It stops at the first failure; outside a
// transaction the statements before it keep their effect.
core::Result<std::vector<Rows>> Queryer::QueryBatch(std::span<const Statement> stmts) {
  std::vector<Rows> out;
  out.reserve(stmts.size());
  for (const auto& st : stmts) out.push_back(TC_TRY(QueryArgs(st.sql, st.args)));
  return out;
}

core::Error Queryer::QueryEach(std::string_view sql, std::span<const Arg> args,
                               const std::function<core::Error(Rows&)>& each,
                               const std::function<void(const Rows&)>& described) {
  // Fallback that loads the whole result into memory before the first callback, unlike the
  // versions that stream through RunEach.
  Rows rows = TC_TRY(QueryArgs(sql, args));
  if (described) described(rows);
  while (rows.Next()) TC_CHECK(each(rows));
  return nullptr;
}

core::Result<ExecResult> Queryer::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  Rows rows = TC_TRY(QueryArgs(sql, args));
  return ExecResult{rows.RowsAffected()};
}

// ---- Conn ----

Conn::Conn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::PhysConn> c)
    : pool_(std::move(pool)), c_(std::move(c)) {}

// The only way a connection gets back to the pool, whether the work succeeded or not. Conn holds a
// shared_ptr to the pool state, so this works even after the Pool is gone.
Conn::~Conn() { detail::Release(pool_, std::move(c_)); }

core::Result<Rows> Conn::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  auto r = TC_TRY(detail::Run(*c_, sql, args));
  return Rows(std::move(r));
}

core::Error Conn::QueryEach(std::string_view sql, std::span<const Arg> args,
                            const std::function<core::Error(Rows&)>& each,
                            const std::function<void(const Rows&)>& described) {
  return detail::RunEach(*c_, sql, args, each, described);
}

core::Result<ExecResult> Conn::ExecScript(std::string_view sql) {
  auto n = TC_TRY(detail::RunScript(*c_, sql));
  return ExecResult{n};
}

core::Result<int64_t> Conn::CopyIn(std::string_view copy_sql, std::string_view data) {
  return detail::CopyIn(*c_, copy_sql, [&](const CopySender& send) { return send(data); });
}

core::Result<int64_t> Conn::CopyInFrom(std::string_view copy_sql,
                                       const std::function<core::Error(const CopySender&)>& produce) {
  return detail::CopyIn(*c_, copy_sql, produce);
}

// ---- Tx ----

Tx::~Tx() {
  // An unfinished transaction is rolled back. The error can be ignored: if the transaction is
  // still open, Release tries again or closes the connection.
  if (!done_ && conn_) (void)Rollback();
}

// Builds a transaction that is already dead, so a caller can get a Tx and meet the error at its
// first statement or at Commit.
std::unique_ptr<Tx> Tx::Failed(core::Error err) {
  auto tx = std::unique_ptr<Tx>(new Tx(nullptr));
  tx->failed_ = std::move(err);
  tx->done_ = true;
  return tx;
}

// The connection of a lazy transaction, taken at its first statement. A transaction that
// could not begin stays failed: its work must not go on, or commit, outside it.
core::Error Tx::Start() {
  // Tested before done_, because a Tx made by Failed has both set and should report its own error.
  if (failed_) return failed_;
  if (done_) return ErrTxDone;
  if (conn_) return nullptr;
  auto c = detail::AcquirePhys(pool_);
  if (!c.ok()) {
    // An unbracketed Tx does not remember this failure, since its statements are independent and
    // the next one may try again.
    if (!bracketed_) return c.error();
    failed_ = core::Errorf("begin transaction: %w", c.error());
    return failed_;
  }
  auto conn = std::unique_ptr<Conn>(new Conn(pool_, std::move(c).value()));
  if (bracketed_) {
    auto r = conn->Exec("BEGIN");
    if (!r.ok()) {
      failed_ = core::Errorf("begin transaction: %w", r.error());
      return failed_;
    }
  }
  // Set only after BEGIN went through. On the failure path above the local conn goes back to the
  // pool by itself.
  conn_ = std::move(conn);
  return nullptr;
}

core::Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  if (!conn_ && bracketed_ && !failed_ && !done_) {
    // The first statement of a lazy transaction carries BEGIN along.
    const Statement one[] = {{sql, args}};
    auto got = TC_TRY(QueryBatch(one));
    // A successful batch of one holds exactly one result, so front is there.
    return std::move(got.front());
  }
  TC_CHECK(Start());
  return conn_->QueryArgs(sql, args);
}

core::Error Tx::QueryEach(std::string_view sql, std::span<const Arg> args,
                          const std::function<core::Error(Rows&)>& each,
                          const std::function<void(const Rows&)>& described) {
  // Streaming cannot share a pipeline with BEGIN here, so a lazy transaction spends a round trip
  // of its own on it.
  TC_CHECK(Start());
  return conn_->QueryEach(sql, args, each, described);
}

core::Result<std::vector<Rows>> Tx::QueryBatch(std::span<const Statement> stmts) {
  // A pipeline outside a transaction block would make one of the batch.
  if (!bracketed_) return Queryer::QueryBatch(stmts);
  if (failed_) return failed_;
  if (done_) return ErrTxDone;
  // Checked before a connection is taken. If RunBatch found the bad statement first, begun would
  // stay false and the whole transaction would be marked as failed to begin.
  TC_CHECK(detail::CheckStatements(stmts));
  bool begin = !conn_, begun = false;
  if (begin) {
    auto c = detail::AcquirePhys(pool_);
    if (!c.ok()) {
      failed_ = core::Errorf("begin transaction: %w", c.error());
      return failed_;
    }
    conn_ = std::unique_ptr<Conn>(new Conn(pool_, std::move(c).value()));
  }
  // When BEGIN succeeds but a later statement fails, conn_ stays set and the error is returned
  // below, so the caller can still call Rollback.
  auto ran = detail::RunBatch(*conn_->c_, stmts, begin, begun);
  if (begin && !begun) {
    // A refused BEGIN leaves nothing open on the connection (a lost one is dropped).
    conn_.reset();
    failed_ = core::Errorf("begin transaction: %w", ran.ok() ? core::errors::New("db: BEGIN refused") : ran.error());
    return failed_;
  }
  auto got = TC_TRY(std::move(ran));
  std::vector<Rows> out;
  out.reserve(got.size());
  for (auto& r : got) out.emplace_back(std::move(r));
  return out;
}

core::Result<ExecResult> Tx::ExecScript(std::string_view sql) {
  TC_CHECK(Start());
  return conn_->ExecScript(sql);
}

core::Result<int64_t> Tx::CopyIn(std::string_view copy_sql, std::string_view data) {
  TC_CHECK(Start());
  return conn_->CopyIn(copy_sql, data);
}

core::Result<int64_t> Tx::CopyInFrom(std::string_view copy_sql,
                                     const std::function<core::Error(const CopySender&)>& produce) {
  TC_CHECK(Start());
  return conn_->CopyInFrom(copy_sql, produce);
}

core::Error Tx::Commit() {
  if (failed_) return failed_;
  if (done_) return ErrTxDone;
  // Set before anything is sent, so whatever the outcome a second call gets ErrTxDone and the
  // destructor does not roll back again.
  done_ = true;
  // A lazy transaction that ran no statement has no connection and nothing to commit.
  if (!conn_) return nullptr;
  // Moved to a local so that the connection returns to the pool on each of the exits below.
  std::unique_ptr<Conn> conn = std::move(conn_);
  if (!bracketed_) return nullptr;  // each statement committed already
  // PostgreSQL answers COMMIT in an aborted transaction with a rollback and no error, so the state
  // is checked first and the caller told.
  if (PQtransactionStatus(conn->c_->pg) == PQTRANS_INERROR) {
    (void)conn->Exec("ROLLBACK");
    return core::errors::New("db: commit of a transaction that an earlier statement aborted: rolled back");
  }
  auto r = detail::Run(*conn->c_, "COMMIT", {});
  if (!r.ok()) return r.error();
  // COMMIT may succeed as a command and still carry the tag ROLLBACK; without this test lost work
  // would look committed.
  if (std::string_view(PQcmdStatus((*r)->res)) == "ROLLBACK")
    return core::errors::New("db: the server rolled the transaction back instead of committing it");
  return nullptr;
}

core::Error Tx::Rollback() {
  if (failed_) return failed_;
  if (done_) return ErrTxDone;
  done_ = true;
  if (!conn_) return nullptr;
  std::unique_ptr<Conn> conn = std::move(conn_);
  if (!bracketed_) return nullptr;  // nothing is open to undo
  auto r = conn->Exec("ROLLBACK");
  return r.error();
}

// ---- Pool ----

void SetSlowStatementLog(core::Duration threshold,
                         std::function<void(std::string_view sql, core::Duration elapsed)> log) {
  // Kept for the life of the process: statements in flight may still read an older one.
  using detail::SlowLog;
  const SlowLog* next = threshold > core::Duration(0) && log ? new SlowLog{threshold, std::move(log)} : nullptr;
  detail::g_slow.store(next, std::memory_order_release);
}

core::Result<std::shared_ptr<Pool>> Pool::Open(std::string_view url, PoolOptions opts) {
  std::string u(url);
  char* errmsg = nullptr;
  // Only parses the address, so a malformed one fails here while an unreachable server shows up at
  // the first statement or Ping.
  PQconninfoOption* info = PQconninfoParse(u.c_str(), &errmsg);
  if (!info) {
    // The text is copied into msg before libpq's buffer is freed. errmsg stays null when libpq ran
    // out of memory.
    std::string msg(errmsg ? core::strings::TrimRight(errmsg, "\n ") : "invalid connection string");
    if (errmsg) PQfreemem(errmsg);
    return core::Errorf("db: %s", msg);
  }
  PQconninfoFree(info);
  auto s = std::make_shared<detail::PoolState>();
  s->url = std::move(u);
  {
    core::MutexLock lk(s->mu);  // nobody else sees it yet; the lock is for the analysis
    s->opts = opts;
  }
  return std::shared_ptr<Pool>(new Pool(std::move(s)));
}

Pool::~Pool() { Close(); }

core::Result<Rows> Pool::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  auto c = TC_TRY(detail::AcquirePhys(s_));
  Conn conn(s_, std::move(c));
  // The Rows own their result, so the connection is back in the pool by the time the caller reads
  // them.
  return conn.QueryArgs(sql, args);
}

core::Error Pool::QueryEach(std::string_view sql, std::span<const Arg> args,
                            const std::function<core::Error(Rows&)>& each,
                            const std::function<void(const Rows&)>& described) {
  auto c = TC_TRY(detail::AcquirePhys(s_));
  Conn conn(s_, std::move(c));
  // The connection stays taken while each runs. A callback that uses the same pool needs a second
  // one, and with a limit of 1 it would wait for itself.
  return conn.QueryEach(sql, args, each, described);
}

core::Result<ExecResult> Pool::ExecScript(std::string_view sql) {
  auto c = TC_TRY(detail::AcquirePhys(s_));
  Conn conn(s_, std::move(c));
  return conn.ExecScript(sql);
}

// Takes a connection like any other statement, opening one when none is idle.
core::Error Pool::Ping() { return Exec("SELECT 1").error(); }

core::Result<std::unique_ptr<Conn>> Pool::Acquire() {
  auto c = TC_TRY(detail::AcquirePhys(s_));
  return std::unique_ptr<Conn>(new Conn(s_, std::move(c)));
}

core::Result<std::unique_ptr<Tx>> Pool::Begin() {
  auto c = TC_TRY(detail::AcquirePhys(s_));
  auto conn = std::unique_ptr<Conn>(new Conn(s_, std::move(c)));
  // If BEGIN fails, conn is destroyed on return and its connection goes back to the pool.
  TC_CHECK(conn->Exec("BEGIN").error());
  auto tx = std::unique_ptr<Tx>(new Tx(s_));
  // With conn_ already set, neither Start nor QueryBatch sends a second BEGIN.
  tx->conn_ = std::move(conn);
  return tx;
}

// Takes no connection yet, so the failure to get one appears at the first statement.
std::unique_ptr<Tx> Pool::BeginLazy() { return std::unique_ptr<Tx>(new Tx(s_)); }

// Its statements share one connection, yet each commits by itself and Rollback undoes nothing.
std::unique_ptr<Tx> Pool::Unbracketed() { return std::unique_ptr<Tx>(new Tx(s_, false)); }

void Pool::SetMaxOpenConns(int n) {
  core::MutexLock lk(s_->mu);
  s_->opts.max_open_conns = n;
  // Keeps the idle limit within the open limit: lowering to 4 with an idle limit of 10 makes both
  // 4. Raising the open limit later does not bring the 10 back.
  if (n > 0 && s_->opts.max_idle_conns > n) s_->opts.max_idle_conns = n;
}
void Pool::SetMaxIdleConns(int n) {
  // Declared before the lock and therefore destroyed after it, so the connections are closed with
  // the mutex free.
  std::deque<std::unique_ptr<detail::PhysConn>> drop;
  core::MutexLock lk(s_->mu);
  s_->opts.max_idle_conns = n;
  // Drops the longest-parked ones first. With 5 idle and n = 2, three go and open falls by three;
  // a negative n counts as zero.
  while (static_cast<int>(s_->idle.size()) > std::max(n, 0)) {
    drop.push_back(std::move(s_->idle.front()));
    s_->idle.pop_front();
    s_->open--;
  }
}
void Pool::SetConnMaxLifetime(core::Duration d) {
  core::MutexLock lk(s_->mu);
  // Nothing is closed here; idle connections past the new lifetime are found when AcquirePhys next
  // picks them up.
  s_->opts.conn_max_lifetime = d;
}
void Pool::SetAcquireTimeout(core::Duration d) {
  core::MutexLock lk(s_->mu);
  s_->opts.acquire_timeout = d;
}

PoolStats Pool::Stats() const {
  // One lock covers all the numbers, so the snapshot is consistent: open is in_use plus idle.
  core::MutexLock lk(s_->mu);
  return PoolStats{s_->opts.max_open_conns, s_->open, s_->in_use, static_cast<int>(s_->idle.size())};
}

// Closes the idle connections and refuses new requests, but does not wait for those in use;
// Release closes each of them on return. Calling it again does no harm, as the idle list is then
// empty.
void Pool::Close() {
  std::deque<std::unique_ptr<detail::PhysConn>> drop;
  {
    core::MutexLock lk(s_->mu);
    s_->closed = true;
    // With 5 open and 3 idle this leaves 2, the ones still in use.
    s_->open -= static_cast<int>(s_->idle.size());
    drop.swap(s_->idle);
  }
  // Wakes all waiters, not just one, so that each sees closed and returns ErrPoolClosed.
  s_->cv.notify_all();
}

}  // namespace db
