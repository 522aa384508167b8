#pragma once
// PostgreSQL access over our own types: a connection pool with limits, transactions
// (eager or begun at first use), positional $n parameters, and rows scanned by
// position or by column name into records that declare dyn fields().
//
//   auto pool = TC_TRY(db::Pool::Open(url));
//   auto users = TC_TRY(db::Select<User>(*pool, "SELECT * FROM users WHERE id = ANY($1)", ids));
//
// Outside values only ever travel as parameters, never inside the SQL text.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/core.h"
#include "platform/dyn/fields.h"

namespace db {

// The no-rows errors, by identity: QueryRow/Get of an empty result give ErrNoRows.
extern const core::Error ErrNoRows;    // "sql: no rows in result set"
extern const core::Error ErrPgNoRows;  // "pg: no rows in result set"
// Use of a transaction after its commit or rollback.
extern const core::Error ErrTxDone;      // "sql: transaction has already been committed or rolled back"
extern const core::Error ErrPoolClosed;  // "sql: database is closed"

// SQLSTATE codes that callers tell apart.
namespace sqlstate {
inline constexpr std::string_view kNotNullViolation = "23502";
inline constexpr std::string_view kForeignKeyViolation = "23503";
inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kCheckViolation = "23514";
inline constexpr std::string_view kExclusionViolation = "23P01";
inline constexpr std::string_view kSerializationFailure = "40001";
inline constexpr std::string_view kDeadlockDetected = "40P01";
inline constexpr std::string_view kUndefinedTable = "42P01";
inline constexpr std::string_view kLockNotAvailable = "55P03";
inline constexpr std::string_view kQueryCanceled = "57014";
}  // namespace sqlstate

// An error reported by the server.
class PgError : public core::ErrorBase {
 public:
  std::string severity;  // "ERROR", "FATAL", ...
  std::string code;      // SQLSTATE
  std::string message, detail, hint;
  std::string schema, table, column, constraint;
  // "ERROR: <message> (SQLSTATE <code>)"
  std::string Message() const override;
};

// The SQLSTATE of a server error anywhere in err's chain; empty otherwise.
std::string SQLState(const core::Error& err);
// The constraint a server error names; empty otherwise.
std::string ConstraintName(const core::Error& err);
inline bool IsUniqueViolation(const core::Error& err) { return SQLState(err) == sqlstate::kUniqueViolation; }

// Well-known type oids of result columns.
namespace oid {
inline constexpr uint32_t kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJSON = 114,
                          kFloat4 = 700, kFloat8 = 701, kVarchar = 1043, kDate = 1082, kTimestamp = 1114,
                          kTimestamptz = 1184, kNumeric = 1700, kUUID = 2950, kJSONB = 3802;
}

// One value of a result row, in the server's text form.
struct Cell {
  std::string_view column;
  uint32_t type = 0;  // oid of the column's type
  bool null = true;
  std::string_view text;
};

class Arg;

// How a C++ type travels. Specialise for own types:
//   static void Encode(const T&, Arg&);          Decode: static core::Error Decode(const Cell&, T&);
template <class T, class = void>
struct Codec;

// A parameter value: text (the server infers its type from the statement) or binary bytea.
class Arg {
 public:
  Arg() = default;  // NULL
  Arg(std::nullptr_t) {}
  Arg(const char* s);
  Arg(std::string_view s);
  Arg(const std::string& s) : Arg(std::string_view(s)) {}
  template <class T>
  requires requires(const T& v, Arg& a) { Codec<std::decay_t<T>>::Encode(v, a); }
  Arg(const T& v) { Codec<std::decay_t<T>>::Encode(v, *this); }

  void SetNull() {
    null_ = true;
    data_.clear();
  }
  void SetText(std::string text);
  void SetBinary(std::string bytes, uint32_t type);

  bool null() const { return null_; }
  bool binary() const { return binary_; }
  // Text holding a NUL byte cannot travel as text; the statement is refused.
  bool invalid() const { return invalid_; }
  uint32_t type() const { return type_; }
  const std::string& data() const { return data_; }

 private:
  bool null_ = true;
  bool binary_ = false;
  bool invalid_ = false;
  uint32_t type_ = 0;
  std::string data_;
};

// A bytea value read or written as bytes (std::vector<uint8_t> works the same).
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

class Rows;

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t RowsAffected() const { return rows_affected; }
};

namespace detail {
struct ResultData;
struct PoolState;
struct PhysConn;
core::Error ScanError(std::string_view column, const core::Error& err);
core::Error UnknownColumn(std::string_view column, std::string_view type);
template <class T>
struct IsOptionalRecord : std::false_type {};
template <dyn::Record R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {};
std::string_view TypeLabel(uint32_t oid);
}  // namespace detail

// Buffered rows of one result. Next() then Scan/ScanStruct.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const detail::ResultData> r) : r_(std::move(r)) {}

  bool Next();
  int Count() const;             // rows in the result
  int64_t RowsAffected() const;  // of INSERT/UPDATE/DELETE
  int ColumnCount() const;
  std::string_view ColumnName(int i) const;
  Cell At(int col) const;  // of the current row

  // Positional: the first N columns, in order.
  template <class... T>
  core::Error Scan(T&... dst) {
    if (row_ < 0) return core::errors::New("db: Scan called without calling Next");
    if (static_cast<int>(sizeof...(T)) > ColumnCount())
      return core::Errorf("db: expected %d destination arguments in Scan, not %d", ColumnCount(), sizeof...(T));
    int i = 0;
    core::Error err;
    ((err = err ? err : DecodeAt(i++, dst)), ...);
    return err;
  }

  // By column name: each result column goes to the field whose column it is (embedded
  // records with kInline included); a column no field names is an error. An embedded
  // record whose field names a column takes that text as a prefix: with
  // F("", &Face::File, kInline, "file_info") the result column "file_info.key" goes to the
  // embedded record's column "key", as a join names the joined table's columns. An optional
  // record field with a column takes it as a prefix the same way (kInline or not, so its
  // JSON can stay a nested object) and stays absent while its columns are NULL (a LEFT
  // JOIN that found nothing).
  template <dyn::Record T>
  core::Error ScanStruct(T& dst) {
    if (row_ < 0) return core::errors::New("db: Scan called without calling Next");
    for (int i = 0; i < ColumnCount(); i++) {
      Cell c = At(i);
      core::Error err;
      if (!AssignColumn(dst, c, c.column, err)) return detail::UnknownColumn(c.column, TypeName(typeid(T)));
      if (err) return err;
    }
    return nullptr;
  }

 private:
  template <class V>
  core::Error DecodeAt(int i, V& dst) {
    Cell c = At(i);
    if (core::Error e = Codec<V>::Decode(c, dst)) return detail::ScanError(c.column, e);
    return nullptr;
  }
  // name: what is left of the column's name once the prefixes of the enclosing records
  // are taken off.
  template <class T>
  static bool AssignColumn(T& rec, const Cell& c, std::string_view name, core::Error& err) {
    bool found = false;
    dyn::ForEachField<T>([&](const auto& f) {
      if (found) return;
      using M = typename std::decay_t<decltype(f)>::Member;
      if constexpr (detail::IsOptionalRecord<M>::value) {
        // An optional embedded record under a prefix, as a LEFT JOIN gives it: a NULL
        // column leaves an absent record absent, any other value makes it present.
        if (f.column.empty()) return;
        if (name.size() <= f.column.size() || !name.starts_with(f.column) || name[f.column.size()] != '.') return;
        auto& opt = rec.*(f.ptr);
        if (c.null && !opt) {
          typename M::value_type probe{};
          found = AssignColumn(probe, c, name.substr(f.column.size() + 1), err);
          err = nullptr;
          return;
        }
        if (!opt) opt.emplace();
        found = AssignColumn(*opt, c, name.substr(f.column.size() + 1), err);
      } else if constexpr (requires(const Cell& cell, M& m) { Codec<M>::Decode(cell, m); }) {
        if (!f.column.empty() && f.column == name) {
          found = true;
          if (core::Error e = Codec<M>::Decode(c, rec.*(f.ptr))) err = detail::ScanError(c.column, e);
        }
      } else if constexpr (dyn::Record<M>) {
        if (!(f.opts & dyn::kInline)) return;
        if (f.column.empty()) {
          found = AssignColumn(rec.*(f.ptr), c, name, err);
        } else if (name.size() > f.column.size() && name.starts_with(f.column) && name[f.column.size()] == '.') {
          found = AssignColumn(rec.*(f.ptr), c, name.substr(f.column.size() + 1), err);
        }
      } else if (!f.column.empty() && f.column == name) {
        found = true;
        err = detail::ScanError(c.column, core::errors::New("no db::Codec for the field's type"));
      }
    });
    return found;
  }
  static std::string TypeName(const std::type_info& t) { return core::TypeName(t); }

  std::shared_ptr<const detail::ResultData> r_;
  int row_ = -1;
};

// The first row of a query, or its error; ErrNoRows when there is none.
class Row {
 public:
  Row(core::Result<Rows> r) : r_(std::move(r)) {}
  template <class... T>
  core::Error Scan(T&... dst) {
    if (core::Error e = Start()) return e;
    return r_->Scan(dst...);
  }
  template <dyn::Record T>
  core::Error ScanStruct(T& dst) {
    if (core::Error e = Start()) return e;
    return r_->ScanStruct(dst);
  }
  core::Error Err() const { return r_.error(); }

 private:
  core::Error Start() {
    if (!r_.ok()) return r_.error();
    if (!r_->Next()) return ErrNoRows;
    return nullptr;
  }
  core::Result<Rows> r_;
};

// One statement of a batch; the text and the values stay the caller's.
struct Statement {
  std::string_view sql;
  std::span<const Arg> args;
};

// What runs SQL: the pool, a leased connection, a transaction.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual core::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) = 0;
  // Statements answered in order. Inside a transaction they go out together and cost one
  // round trip; elsewhere they run one by one. The first that fails is the answer and
  // those after it do not run.
  virtual core::Result<std::vector<Rows>> QueryBatch(std::span<const Statement> stmts);
  virtual core::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  // Each row handed to each (positioned on it) as the server sends it, so a caller can stop
  // at a bound of its own without the whole result held. An error of each ends the statement
  // and is the answer; a connection left with rows unread is never handed out again.
  // described, when given, sees the result's columns once before any row, also when there
  // is none.
  virtual core::Error QueryEach(std::string_view sql, std::span<const Arg> args,
                                const std::function<core::Error(Rows&)>& each,
                                const std::function<void(const Rows&)>& described = nullptr);
  // A script of the program's own, without parameters, that may hold several statements
  // separated by ";" (the simple query protocol): the server applies all of it or, when one
  // statement fails outside a transaction block of the script's own, none of it. Never for
  // text that holds outside values. A Queryer that cannot run scripts runs one statement.
  virtual core::Result<ExecResult> ExecScript(std::string_view sql) { return ExecArgs(sql, {}); }

  template <class... A>
  core::Result<ExecResult> Exec(std::string_view sql, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      return ExecArgs(sql, {});
    } else {
      const Arg args[] = {Arg(a)...};
      return ExecArgs(sql, args);
    }
  }
  template <class... A>
  core::Result<Rows> Query(std::string_view sql, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      return QueryArgs(sql, {});
    } else {
      const Arg args[] = {Arg(a)...};
      return QueryArgs(sql, args);
    }
  }
  template <class... A>
  Row QueryRow(std::string_view sql, const A&... a) {
    return Row(Query(sql, a...));
  }
};

// Every row of a query scanned by column name.
template <dyn::Record T, class... A>
core::Result<std::vector<T>> Select(Queryer& q, std::string_view sql, const A&... a) {
  Rows rows = TC_TRY(q.Query(sql, a...));
  std::vector<T> out;
  out.reserve(rows.Count());
  while (rows.Next()) {
    T v{};
    if (core::Error e = rows.ScanStruct(v)) return e;
    out.push_back(std::move(v));
  }
  return out;
}

// The first row scanned by column name; ErrNoRows when there is none.
template <dyn::Record T, class... A>
core::Result<T> Get(Queryer& q, std::string_view sql, const A&... a) {
  T v{};
  if (core::Error e = q.QueryRow(sql, a...).ScanStruct(v)) return e;
  return v;
}

struct PoolOptions {
  int max_open_conns = 16;  // 0: no limit
  int max_idle_conns = 4;
  core::Duration conn_max_lifetime = 30 * core::Second;  // zero: forever
  // How long a caller waits for a free connection before failing; zero: forever. A
  // finite wait turns a pool too small for its users into an error instead of a hang.
  core::Duration acquire_timeout = 60 * core::Second;
  // How long opening a connection may take (libpq's connect_timeout, whole seconds, at
  // least 2), unless the address names its own connect_timeout: a server that never answers
  // would otherwise hold the caller for as long as the kernel retries. Zero: libpq's
  // default, none.
  core::Duration connect_timeout = 10 * core::Second;
};

struct PoolStats {
  int max_open = 0;
  int open = 0;
  int in_use = 0;
  int idle = 0;
};

class Pool;

// Sends one piece of COPY input.
using CopySender = std::function<core::Error(std::string_view)>;

// One connection leased from the pool; returned to it when destroyed.
class Conn : public Queryer {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  core::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) override;
  core::Error QueryEach(std::string_view sql, std::span<const Arg> args, const std::function<core::Error(Rows&)>& each,
                        const std::function<void(const Rows&)>& described = nullptr) override;
  core::Result<ExecResult> ExecScript(std::string_view sql) override;
  // Runs "COPY ... FROM STDIN" and sends data, rows in COPY's text format, as its input;
  // returns the rows copied. Any other kind of statement is refused.
  core::Result<int64_t> CopyIn(std::string_view copy_sql, std::string_view data);
  // The same, the input made while it goes: produce sends pieces of it through its argument.
  // An error of produce makes the server refuse the whole copy and is returned.
  core::Result<int64_t> CopyInFrom(std::string_view copy_sql,
                                   const std::function<core::Error(const CopySender&)>& produce);

 private:
  friend class Pool;
  friend class Tx;
  Conn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::PhysConn> c);
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::PhysConn> c_;
};

// A transaction on one connection. Rolled back when destroyed while still open. A lazy
// transaction takes its connection and sends BEGIN only at its first statement, so work
// that fails before touching the database never holds a connection.
class Tx : public Queryer {
 public:
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  core::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) override;
  core::Result<std::vector<Rows>> QueryBatch(std::span<const Statement> stmts) override;
  core::Error QueryEach(std::string_view sql, std::span<const Arg> args, const std::function<core::Error(Rows&)>& each,
                        const std::function<void(const Rows&)>& described = nullptr) override;
  core::Result<ExecResult> ExecScript(std::string_view sql) override;
  // COPY FROM STDIN inside the transaction (see Conn::CopyIn and CopyInFrom).
  core::Result<int64_t> CopyIn(std::string_view copy_sql, std::string_view data);
  core::Result<int64_t> CopyInFrom(std::string_view copy_sql,
                                   const std::function<core::Error(const CopySender&)>& produce);

  // Commits. A transaction that the server already aborted is rolled back and reported
  // as an error, never as a commit. A lazy transaction that never began commits nothing.
  core::Error Commit();
  core::Error Rollback();
  bool Begun() const { return conn_ != nullptr; }
  bool Done() const { return done_; }

  // A transaction that could not begin: its statements, Commit and Rollback answer err,
  // so work written against it fails with the cause instead of running outside it.
  static std::unique_ptr<Tx> Failed(core::Error err);

 private:
  friend class Pool;
  Tx(std::shared_ptr<detail::PoolState> pool, bool bracketed = true) : pool_(std::move(pool)), bracketed_(bracketed) {}
  core::Error Start();
  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Conn> conn_;
  bool bracketed_;  // false: no BEGIN, every statement commits on its own
  bool done_ = false;
  core::Error failed_;
};

// Statements that run longer than threshold are reported with their SQL text as written
// (placeholders, never the arguments) and the time taken. Process-wide; set once at
// start-up before other threads run statements. A zero threshold turns it off.
void SetSlowStatementLog(core::Duration threshold,
                         std::function<void(std::string_view sql, core::Duration elapsed)> log);

class Pool : public Queryer {
 public:
  // Checks the address and makes the pool; connections are opened when needed.
  static core::Result<std::shared_ptr<Pool>> Open(std::string_view url, PoolOptions opts = {});
  ~Pool() override;

  core::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args) override;
  core::Error QueryEach(std::string_view sql, std::span<const Arg> args, const std::function<core::Error(Rows&)>& each,
                        const std::function<void(const Rows&)>& described = nullptr) override;
  core::Result<ExecResult> ExecScript(std::string_view sql) override;
  core::Error Ping();
  core::Result<std::unique_ptr<Conn>> Acquire();
  core::Result<std::unique_ptr<Tx>> Begin();
  std::unique_ptr<Tx> BeginLazy();
  // Statements without BEGIN and COMMIT, each its own transaction, on one connection taken
  // at the first of them; Commit and Rollback only give it back. For reads that need no
  // common snapshot: the round trips of a transaction buy them nothing. A write through it
  // is committed at once, whatever follows.
  std::unique_ptr<Tx> Unbracketed();

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  void SetConnMaxLifetime(core::Duration d);
  void SetAcquireTimeout(core::Duration d);
  PoolStats Stats() const;
  // Closes idle connections and refuses new work; leased ones close when returned.
  void Close();

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::PoolState> s_;
};

// ---- codecs of the common types ----

namespace detail {
core::Error DecodeBool(const Cell& c, bool& v);
core::Error DecodeInt(const Cell& c, int64_t lo, int64_t hi, int64_t& v);
core::Error DecodeUint(const Cell& c, uint64_t hi, uint64_t& v);
core::Error DecodeFloat(const Cell& c, double& v);
core::Error DecodeString(const Cell& c, std::string& v);
core::Error DecodeTime(const Cell& c, core::Time& v);
// Splits a one-dimensional array literal; nullopt entries are NULL elements.
core::Error SplitArray(std::string_view text, std::vector<std::optional<std::string>>& out);
uint32_t ElementType(uint32_t array_oid);
std::string QuoteArrayElement(std::string_view s);
std::string FormatFloat(double v);
std::string FormatTime(const core::Time& t);
core::Error NullError(const Cell& c);
}  // namespace detail

template <>
struct Codec<bool> {
  static void Encode(bool v, Arg& a) { a.SetText(v ? "true" : "false"); }
  static core::Error Decode(const Cell& c, bool& v) { return detail::DecodeBool(c, v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void Encode(T v, Arg& a) { a.SetText(std::to_string(v)); }
  static core::Error Decode(const Cell& c, T& v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      TC_CHECK(detail::DecodeInt(c, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x));
      v = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      TC_CHECK(detail::DecodeUint(c, std::numeric_limits<T>::max(), x));
      v = static_cast<T>(x);
    }
    return nullptr;
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void Encode(T v, Arg& a) { a.SetText(detail::FormatFloat(static_cast<double>(v))); }
  static core::Error Decode(const Cell& c, T& v) {
    double x = 0;
    TC_CHECK(detail::DecodeFloat(c, x));
    v = static_cast<T>(x);
    return nullptr;
  }
};

// Text of any column; bytea columns give their bytes, json/jsonb their text.
template <>
struct Codec<std::string> {
  static void Encode(const std::string& v, Arg& a) { a.SetText(v); }
  static core::Error Decode(const Cell& c, std::string& v) { return detail::DecodeString(c, v); }
};

template <>
struct Codec<Bytes> {
  static void Encode(const Bytes& v, Arg& a) { a.SetBinary(v.data, oid::kBytea); }
  static core::Error Decode(const Cell& c, Bytes& v) { return detail::DecodeString(c, v.data); }
};

template <>
struct Codec<std::vector<uint8_t>> {
  static void Encode(const std::vector<uint8_t>& v, Arg& a) {
    a.SetBinary(std::string(v.begin(), v.end()), oid::kBytea);
  }
  static core::Error Decode(const Cell& c, std::vector<uint8_t>& v) {
    std::string s;
    TC_CHECK(detail::DecodeString(c, s));
    v.assign(s.begin(), s.end());
    return nullptr;
  }
};

// timestamptz, timestamp (read as UTC) and date.
template <>
struct Codec<core::Time> {
  static void Encode(const core::Time& v, Arg& a) { a.SetText(detail::FormatTime(v)); }
  static core::Error Decode(const Cell& c, core::Time& v) { return detail::DecodeTime(c, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Encode(const std::optional<T>& v, Arg& a) {
    if (v)
      Codec<T>::Encode(*v, a);
    else
      a.SetNull();
  }
  static core::Error Decode(const Cell& c, std::optional<T>& v) {
    if (c.null) {
      v.reset();
      return nullptr;
    }
    T x{};
    TC_CHECK(Codec<T>::Decode(c, x));
    v = std::move(x);
    return nullptr;
  }
};

// One-dimensional arrays (text[], varchar[], int[], bigint[], bool[], float8[], ...).
template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static void Encode(const std::vector<T>& v, Arg& a) {
    std::string out = "{";
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ',';
      Arg e(v[i]);
      out += e.null() ? std::string("NULL") : detail::QuoteArrayElement(e.data());
    }
    out += '}';
    a.SetText(std::move(out));
  }
  static core::Error Decode(const Cell& c, std::vector<T>& v) {
    if (c.null) return detail::NullError(c);
    std::vector<std::optional<std::string>> parts;
    TC_CHECK(detail::SplitArray(c.text, parts));
    v.clear();
    v.reserve(parts.size());
    for (const auto& p : parts) {
      Cell e{c.column, detail::ElementType(c.type), !p.has_value(), p ? std::string_view(*p) : std::string_view()};
      T x{};
      TC_CHECK(Codec<T>::Decode(e, x));
      v.push_back(std::move(x));
    }
    return nullptr;
  }
};

}  // namespace db
