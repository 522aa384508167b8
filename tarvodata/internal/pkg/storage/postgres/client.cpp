/*
 * Stores events in PostgreSQL: single rows by INSERT, batches and streams by COPY, and queries
 * whose results are held to a size limit. Values cross in two ways, as statement parameters
 * through ToArg and as COPY text through AppendCopyField, while result cells come back through
 * FromCell. Bulk rows are sorted into groups by table and column list, and the groups of one batch
 * share a transaction, so they are stored together or not at all. A client may also run a thread
 * that deletes expired rows, which has to end before the pool is closed or destroyed.
 * StatementBuilder writes the DDL and the row moves, checking names that go unescaped into the
 * text.
 */
#include "tarvodata/internal/pkg/storage/postgres/client.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "platform/core/fmt.h"
#include "platform/core/go.h"
#include "platform/core/strings.h"
#include "sharedutil/json/convert.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/storage/datatype/datatype.h"
#include "tarvodata/internal/pkg/storage/textenc.h"

namespace tarvodata::internal::pkg::storage::postgres {

namespace cast = sharedutil::cast;
using cast::Kind;

namespace {

// Follows a chain of references to the value at its end; a reference to nothing counts as nil. The
// result points into v or to a static nil, so it is valid as long as v is.
const Value& Deref(const Value& v) {
  const Value* p = &v;
  while (p->kind() == Kind::kRef) {
    static const Value kNil;
    if (!p->AsRef()) return kNil;
    p = p->AsRef().get();
  }
  return *p;
}

// A value as a statement parameter; text that holds a NUL is refused by the driver.
core::Result<db::Arg> ToArg(const Value& in) {
  const Value& v = Deref(in);
  switch (v.kind()) {
    // Nil, and a reference that leads to nil, travels as an argument without a value.
    case Kind::kNil:
      return db::Arg();
    case Kind::kBool:
      return db::Arg(v.AsBool());
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return db::Arg(v.AsInt());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return db::Arg(v.AsUint());
    case Kind::kFloat32:
    case Kind::kFloat64:
      return db::Arg(v.AsDouble());
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kNumber:
      return db::Arg(v.AsText());
    case Kind::kTime:
      return db::Arg(v.AsTime());
    // A value that carries an error cannot be stored; the error becomes the result and the
    // statement is not run.
    case Kind::kError:
      return v.AsError();
    // What has no plain form of its own, such as a list or a map, is sent as JSON text.
    default: {
      std::string text = TC_TRY(cast::TryJSON(v));
      return db::Arg(std::move(text));
    }
  }
}

core::Result<std::vector<db::Arg>> ToArgs(std::span<const Value> values) {
  std::vector<db::Arg> out;
  out.reserve(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    db::Arg a = TC_TRY(ToArg(values[i]));
    // Counted from 1 to match the statement's placeholders: values[0] is reported as $1.
    if (a.invalid()) return core::Errorf("value $%d holds a NUL byte, which PostgreSQL text cannot carry", i + 1);
    out.push_back(std::move(a));
  }
  return out;
}

// A result cell typed by its column's type; byte strings and every other type as text.
core::Result<Value> FromCell(const db::Cell& c) {
  // SQL NULL comes first, before the type is looked at, so a NULL of whatever column type becomes
  // nil.
  if (c.null) return Value();
  switch (c.type) {
    case db::oid::kBool: {
      bool b = false;
      TC_CHECK(db::Codec<bool>::Decode(c, b));
      return Value(b);
    }
    case db::oid::kInt2: {
      int16_t x = 0;
      TC_CHECK(db::Codec<int16_t>::Decode(c, x));
      return Value(x);
    }
    case db::oid::kInt4: {
      int32_t x = 0;
      TC_CHECK(db::Codec<int32_t>::Decode(c, x));
      return Value(x);
    }
    case db::oid::kInt8: {
      int64_t x = 0;
      TC_CHECK(db::Codec<int64_t>::Decode(c, x));
      return Value(x);
    }
    case db::oid::kFloat4: {
      float x = 0;
      TC_CHECK(db::Codec<float>::Decode(c, x));
      return Value(x);
    }
    case db::oid::kFloat8: {
      double x = 0;
      TC_CHECK(db::Codec<double>::Decode(c, x));
      return Value(x);
    }
    // The three column types end up as the same kind of value, so a reader cannot tell a date from
    // a timestamp by it.
    case db::oid::kDate:
    case db::oid::kTimestamp:
    case db::oid::kTimestamptz: {
      core::Time t;
      TC_CHECK(db::Codec<core::Time>::Decode(c, t));
      return Value(t);
    }
    default: {
      std::string s;
      TC_CHECK(db::Codec<std::string>::Decode(c, s));
      return Value(std::move(s));
    }
  }
}

// Runs statements on whatever it is given, the pool or an open transaction. It keeps only a
// reference, so that object has to outlive it.
class QueryerConnection final : public Connection {
 public:
  QueryerConnection(db::Queryer& q, size_t max_result_bytes) : q_(q), max_bytes_(max_result_bytes) {}
  core::Result<int64_t> Exec(std::string_view sql, std::span<const Value> args) override {
    auto a = TC_TRY(ToArgs(args));
    auto r = TC_TRY(q_.ExecArgs(sql, a));
    return r.RowsAffected();
  }
  core::Result<ResultSet> Query(std::string_view sql, std::span<const Value> args) override {
    return Read(sql, args, max_bytes_);
  }
  // Lets several queries share one byte limit: each may read what the earlier ones left. With a
  // limit of 100 and 60 used, this query may read 40.
  core::Result<ResultSet> QueryWithin(std::string_view sql, std::span<const Value> args,
                                      ResultBudget& budget) override {
    // Also guards the subtraction below, which is unsigned and would wrap to a huge limit once
    // used exceeds max_bytes_.
    if (budget.used >= max_bytes_) return ErrResultTooLarge;
    auto rs = TC_TRY(Read(sql, args, max_bytes_ - budget.used, &budget.used));
    return rs;
  }

 private:
  // Counted as the rows arrive: a result over either bound is never held whole. `counted`
  // gets the bytes read.
  core::Result<ResultSet> Read(std::string_view sql, std::span<const Value> args, size_t max_bytes,
                               size_t* counted = nullptr) {
    auto a = TC_TRY(ToArgs(args));
    ResultSet rs;
    // Every request's results together are held to what the process may keep in memory,
    // as its bodies are: a row is taken of the budget before it is kept.
    rs.held = std::make_shared<http::BodyLease>(http::BodyBudget::Process());
    size_t bytes = 0;
    TC_CHECK(q_.QueryEach(
        sql, a,
        [&](db::Rows& rows) -> core::Error {
          // Checked before the row is added, so a result of exactly kMaxResultRows rows still
          // passes and the next row ends the query.
          if (rs.rows.size() >= kMaxResultRows) return ErrResultTooLarge;
          std::vector<Value> row;
          row.reserve(rs.columns.size());
          size_t row_bytes = 0;
          for (int i = 0; i < rows.ColumnCount(); i++) {
            db::Cell c = rows.At(i);
            // One byte is added per cell, so a row of empty cells still counts towards the limit:
            // "ab" and "" make 3 + 1 = 4.
            row_bytes += c.text.size() + 1;
            // Tested cell by cell before the conversion, so an oversized cell is not copied first.
            if (bytes + row_bytes > max_bytes) return ErrResultTooLarge;
            row.push_back(TC_TRY(FromCell(c)));
          }
          // The lease is part of the result and lives as long as it does. The row is counted
          // against the process only once it is complete and within the query's own limit.
          if (!rs.held->Grow(static_cast<int64_t>(row_bytes))) return http::ErrBodyBudget;
          bytes += row_bytes;
          rs.rows.push_back(std::move(row));
          return nullptr;
        },
        [&](const db::Rows& rows) {
          for (int i = 0; i < rows.ColumnCount(); i++) rs.columns.emplace_back(rows.ColumnName(i));
        }));
    // Reached only when the whole result was read; a query that failed leaves the shared budget as
    // it was.
    if (counted) *counted += bytes;
    return rs;
  }

  db::Queryer& q_;
  size_t max_bytes_;
};

// "a","b" for a column list.
std::string QuotedList(const std::vector<std::string>& names) {
  // Join puts the quotes between the names and the ends are added here. An empty list has to be
  // handled apart, or it would give a pair of quotes around nothing.
  return names.empty() ? std::string() : "\"" + core::strings::Join(names, "\",\"") + "\"";
}

// For table t with columns a and b this gives INSERT INTO t ("a","b") VALUES ($1,$2). Names are
// not checked here. Groups also uses the text as the key of a table and column list.
std::string InsertStatement(std::string_view table, const std::vector<std::string>& columns) {
  std::string marks;
  for (size_t i = 0; i < columns.size(); i++) marks += (i ? ",$" : "$") + std::to_string(i + 1);
  return core::Sprintf("INSERT INTO %s (\"%s\") VALUES (%s)", table, core::strings::Join(columns, "\",\""), marks);
}

// COPY text of a value: backslash, tab, newline and carriage return escaped. False when the
// text holds a NUL, which PostgreSQL text cannot carry.
bool AppendEscaped(std::string& out, std::string_view s) {
  // Start of the stretch not yet copied. Plain text is appended in whole stretches: for a, tab, b
  // the tab at index 1 appends "a" and the escape, run becomes 2, and the end appends "b".
  size_t run = 0;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Skips most characters with one test. Where char is signed, bytes of multi-byte UTF-8 are
    // negative and get past it; the switch's default then leaves them as they are.
    if (c > '\r' && c != '\\') continue;
    const char* esc = nullptr;
    switch (c) {
      case '\\':
        esc = "\\\\";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\0':
        // Text before the NUL may already be in out, so after false the caller has to drop what it
        // was building.
        return false;
      default:
        continue;
    }
    out.append(s.substr(run, i - run));
    out += esc;
    run = i + 1;
  }
  out.append(s.substr(run));
  return true;
}

core::Error NulError(std::string_view column) {
  return core::Errorf("column %s: text holds a NUL byte, which PostgreSQL text cannot carry", column);
}

// One field of a COPY text row.
core::Error AppendCopyField(std::string& out, const Value& in, std::string_view column) {
  const Value& v = Deref(in);
  switch (v.kind()) {
    case Kind::kNil:
      // An unescaped \N is COPY's mark for NULL. A string with the same two characters gets its
      // backslash doubled by AppendEscaped, so the two cannot be confused.
      out += "\\N";
      return nullptr;
    case Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return nullptr;
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      AppendInt(out, v.AsInt());
      return nullptr;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      AppendUint(out, v.AsUint());
      return nullptr;
    case Kind::kFloat32:
    case Kind::kFloat64:
      // NaN and the infinities leave the switch and take the parameter's text form below instead.
      if (!std::isfinite(v.AsDouble())) break;
      AppendFloat(out, v.AsDouble(), v.kind() == Kind::kFloat32);
      return nullptr;
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kNumber:
      if (!AppendEscaped(out, v.AsText())) return NulError(column);
      return nullptr;
    case Kind::kTime:
      AppendUTC(out, v.AsTime(), false, true);
      return nullptr;
    default:
      break;
  }
  // Reached by non-finite floats, by errors and by kinds without a case above, such as lists and
  // maps. ToArg supplies their text, which still needs COPY's escapes.
  auto a = ToArg(v);
  if (!a.ok()) return core::Errorf("column %s: %w", column, a.error());
  if (!AppendEscaped(out, a->data())) return NulError(column);
  return nullptr;
}

}  // namespace

// The connection refers to q without owning it, so q has to live longer.
std::unique_ptr<Connection> WrapQueryer(db::Queryer& q, size_t max_result_bytes) {
  return std::make_unique<QueryerConnection>(q, max_result_bytes);
}

// conn_ is built from the member pool_, not from the parameter, which has been moved from by then.
// It refers to the pool that the client itself keeps alive.
Client::Client(std::shared_ptr<db::Pool> pool, size_t max_result_bytes)
    : pool_(std::move(pool)), conn_(WrapQueryer(*pool_, max_result_bytes)), max_result_bytes_(max_result_bytes) {}

// The cleaner uses this object and its pool, so it is stopped and joined before the members go.
// After Close there is nothing left to join.
Client::~Client() {
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
}

// Opens the pool and pings the server, so wrong settings fail at the start and not at the first
// statement. With ttl_days above 0 it also starts the thread that clears expired rows from the
// given tables; 0 or less starts none.
core::Result<std::unique_ptr<Client>> NewEventsStorageClient(std::string_view url, std::vector<std::string> tables,
                                                             int64_t ttl_days, Options opts) {
  auto pool = TC_TRY(db::Pool::Open(url));
  if (core::Error err = pool->Ping()) {
    // Only an answer from the server carries a code and message to log. Other failures, such as a
    // refused connection, are just returned.
    if (const auto* pe = core::errors::As<db::PgError>(err)) {
      logger::Log()
          .WithError(err)
          .With("code", pe->code)
          .With("message", pe->message)
          .Error("Postgres connection error");
    }
    return err;
  }
  std::unique_ptr<Client> c(new Client(std::move(pool), opts.max_result_bytes));
  if (ttl_days > 0) {
    std::vector<std::string> stmts;
    for (const auto& t : tables) {
      // The name is written into the statement unquoted, so it is checked first. A bad one ends
      // the start before a thread exists.
      TC_CHECK(CheckIdentifier(t));
      // Rows hold their time in UTC without a zone, so "now" is taken in UTC too.
      stmts.push_back(
          core::Sprintf("DELETE FROM %s WHERE time_utc < timezone('UTC', now()) - INTERVAL '%d DAY'", t, ttl_days));
    }
    c->table_ttl_days_ = ttl_days;
    // A plain pointer is enough: the client stays at its heap address when the unique_ptr moves,
    // and both Close and the destructor wait for the thread.
    Client* self = c.get();
    c->cleaner_ = core::Spawn("expired rows cleaner", [self, stmts, ttl_days, opts](std::stop_token stop) {
      self->DeleteExpiredRows(stop, stmts, ttl_days, opts);
    });
  }
  return c;
}

// Body of the cleaner thread. It takes its statements and options by value, so it shares only the
// client and its pool with other threads.
void Client::DeleteExpiredRows(std::stop_token stop, std::vector<std::string> stmts, int64_t days, Options opts) {
  core::Clock& clock = opts.clock ? *opts.clock : core::SystemClock();
  auto log = logger::Log().With("ttl_days", days);
  log.Debug("expired rows cleaner started");
  // Sleeps before the first round, so nothing is deleted in the first hour after a start. A stop
  // request ends the sleep and with it the loop.
  while (clock.Sleep(core::Hour, stop)) {
    for (const auto& s : stmts) {
      // A failure is logged and the next table still gets its turn; the failed one is tried again
      // an hour later.
      auto r = pool_->Exec(s);
      if (!r.ok())
        log.With("stmt", s).WithError(r.error()).Error("failed to execute statement for expired rows deletion");
    }
    if (opts.after_clean) opts.after_clean();
  }
  log.Debug("expired rows cleaner terminated");
}

// The cleaner goes first, as it may be in the middle of a statement on the pool. A second call
// finds no thread to join.
core::Error Client::Close() {
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
  pool_->Close();
  return nullptr;
}

// Commits when work returns no error and rolls back when it returns one or throws. The connection
// passed to work exists only during the call, so work must not keep it.
core::Error Client::RunInTransaction(const std::function<core::Error(Connection&)>& work) {
  auto tx = TC_TRY(pool_->Begin());
  QueryerConnection conn(*tx, max_result_bytes_);
  core::Error err;
  try {
    err = work(conn);
  } catch (...) {
    // A failed rollback is only logged, so the exception that caused it is the one that reaches
    // the caller.
    if (core::Error rb = tx->Rollback()) logger::Log().WithError(rb).Error("Postgres transaction rollback error");
    throw;
  }
  if (err) {
    if (core::Error rb = tx->Rollback()) logger::Log().WithError(rb).Error("Postgres transaction rollback error");
    return err;
  }
  // The commit can fail as well, and then its error is the outcome: success means that the data is
  // stored.
  return tx->Commit();
}

// Stores one row in a transaction of its own. The names are checked because they become part of
// the text, while the values travel as parameters.
core::Error Client::Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
                           std::string_view table) {
  TC_CHECK(CheckIdentifier(table));
  TC_CHECK(CheckIdentifiers(columns));
  if (columns.size() != values.size())
    return core::Errorf("insert into %s: %d columns but %d values", table, columns.size(), values.size());
  std::string stmt = InsertStatement(table, columns);
  return RunInTransaction([&](Connection& tx) { return tx.Exec(stmt, values).error(); });
}

namespace {
// Data errors (class 22) and constraint violations (class 23) are the rows' own doing; a
// read-only server, a full disk, a time-out or a missing table is the store's, whatever else
// still answers.
core::Error refusalOrFault(core::Error err) {
  // No error, and one already marked as a refusal by AppendCopyRow, pass through; marking again
  // would wrap it twice.
  if (!err || bulk::Refused(err)) return err;
  std::string state = db::SQLState(err);
  // The first two characters of an SQLSTATE are its class: 23505, a duplicate key, is a refusal,
  // while 53100, a full disk, stays a fault of the store.
  if (state.starts_with("22") || state.starts_with("23")) return bulk::Refusal(std::move(err));
  return err;
}
}  // namespace

namespace {

// Size in bytes, 262144, from which collected COPY text is sent. Larger pieces mean fewer sends
// but more memory per copy.
constexpr size_t kPiece = 256 << 10;

// One row of COPY text; a value that cannot travel is the rows' refusal.
core::Error AppendCopyRow(std::string& data, const bulk::Item& item) {
  // Relies on Groups::Of having compared the two lengths, since Columns is read at the index of
  // Values.
  for (size_t c = 0; c < item.Values.size(); c++) {
    if (c) data += '\t';
    if (core::Error e = AppendCopyField(data, item.Values[c], item.Columns[c]))
      return bulk::Refusal(core::Errorf("bulk row for %s: %w", item.TableName, e));
  }
  data += '\n';
  return nullptr;
}

// Rows sorted into groups (one table and column list each) in the order of their first row.
class Groups {
 public:
  // Gives the group's number, which is also its index in copies. Rows for events(a), alerts(a),
  // events(a) get 0, 1, 0. The order of columns counts: (a,b) and (b,a) are two groups, as COPY
  // takes values by position.
  core::Result<size_t> Of(const bulk::Item& item) {
    if (item.Columns.size() != item.Values.size())
      return core::Errorf("bulk row for %s: %d columns but %d values", item.TableName, item.Columns.size(),
                          item.Values.size());
    // Rows of one group mostly come one after another: compare with the last row first.
    if (!last_ || last_->TableName != item.TableName || last_->Columns != item.Columns) {
      // The number offered is the next free index in copies; try_emplace ignores it when the key
      // is already there.
      auto [it, fresh] = index_.try_emplace(InsertStatement(item.TableName, item.Columns), copies.size());
      if (fresh) {
        // Checked once per group rather than per row. A failure leaves the key in index_ without
        // its COPY text, so the object must not be used after an error; both callers give up the
        // batch then.
        TC_CHECK(CheckIdentifier(item.TableName));
        TC_CHECK(CheckIdentifiers(item.Columns));
        copies.push_back(core::Sprintf("COPY \"%s\" (%s) FROM STDIN", item.TableName, QuotedList(item.Columns)));
      }
      current_ = it->second;
    }
    // Only the address is kept, so the item has to stay where it is until the next call.
    last_ = &item;
    return current_;
  }

  // One COPY statement per group, in the order the groups were first met.
  std::vector<std::string> copies;

 private:
  std::unordered_map<std::string, size_t> index_;
  const bulk::Item* last_ = nullptr;
  size_t current_ = 0;
};

// The rows of group g, by COPY in the transaction.
core::Error CopyGroup(db::Tx& tx, const Groups& groups, size_t g, const std::vector<const bulk::Item*>& items,
                      const std::vector<size_t>& group_of) {
  auto r = tx.CopyInFrom(groups.copies[g], [&](const db::CopySender& send) -> core::Error {
    std::string data;
    // The room above kPiece is for the row that crosses the limit, so that the buffer seldom has
    // to grow.
    data.reserve(kPiece + (8 << 10));
    for (size_t i = 0; i < items.size(); i++) {
      // The whole list is scanned once per group, which keeps the rows of a group in their
      // original order without copying them.
      if (group_of[i] != g) continue;
      TC_CHECK(AppendCopyRow(data, *items[i]));
      if (data.size() >= kPiece) {
        TC_CHECK(send(data));
        data.clear();
      }
    }
    // Sends what is left below kPiece, which may be nothing.
    return send(data);
  });
  return r.ok() ? nullptr : r.error();
}

// Ends the transaction after a failure and returns the first error, sorted into refusal or fault.
// A rollback that fails is logged and does not replace it.
core::Error Abandon(db::Tx& tx, core::Error err) {
  if (core::Error rb = tx.Rollback()) logger::Log().WithError(rb).Error("Postgres transaction rollback error");
  return refusalOrFault(std::move(err));
}

// The group of the first row is copied as its rows come; the rows of other groups wait and
// are copied after it in the same transaction, which is committed when the stream is finished.
class CopyStream final : public bulk::Stream {
 public:
  // The copy runs on its own thread from the start and waits there for rows. The pool is held by
  // reference and has to outlive the stream.
  explicit CopyStream(db::Pool& pool) : pool_(pool) {
    thread_ = core::Spawn("postgres-copy", [this](std::stop_token) { result_ = Run(); });
  }
  // Closing the feed as abandoned makes Run fail its copy and roll back, so a stream dropped
  // without Finish stores nothing. Assigning an empty thread waits for the old one to end.
  ~CopyStream() override {
    feed_.Close(true);
    thread_ = {};
  }
  void Add(std::function<bulk::Rows()> next) override { feed_.Add(std::move(next)); }
  // Closing without abandoning lets Run take what was added and commit. The thread is joined
  // before result_ is read, so the read cannot race with the write.
  core::Error Finish() override {
    feed_.Close(false);
    thread_ = {};
    return result_;
  }

 private:
  core::Error Run() {
    bulk::Rows rows = feed_.Take();
    // A stream that got no rows opens no transaction and succeeds.
    if (!rows) return nullptr;
    // Keeps the batches alive to the end: held points at their items, and groups remembers the
    // address of the last one.
    std::vector<bulk::Rows> kept;
    std::vector<const bulk::Item*> held;
    std::vector<size_t> held_group;
    Groups groups;
    // Makes the first row's group number 0, the one copied as rows arrive. It needs a batch with
    // at least one row.
    TC_CHECK(groups.Of(rows->front()).error());
    auto tx = TC_TRY(pool_.Begin());
    auto r = tx->CopyInFrom(groups.copies[0], [&](const db::CopySender& send) -> core::Error {
      std::string data;
      data.reserve(kPiece + (8 << 10));
      while (rows) {
        kept.push_back(rows);
        for (const auto& item : *rows) {
          size_t g = TC_TRY(groups.Of(item));
          // A connection can run just one COPY at a time, so rows of other groups are set aside
          // until this one is finished.
          if (g != 0) {
            held.push_back(&item);
            held_group.push_back(g);
            continue;
          }
          TC_CHECK(AppendCopyRow(data, item));
          if (data.size() >= kPiece) {
            TC_CHECK(send(data));
            data.clear();
          }
        }
        // What is made goes before the wait for more.
        if (!data.empty()) {
          TC_CHECK(send(data));
          data.clear();
        }
        rows = feed_.Take();
      }
      // The loop ends alike for a finished and an abandoned feed. Without this test an abandoned
      // stream would go on to commit the rows it had.
      if (feed_.Abandoned()) return core::errors::New("bulk insertion abandoned");
      return nullptr;
    });
    if (!r.ok()) return Abandon(*tx, r.error());
    // Starts at 1, as group 0 has been copied above. held and held_group run in parallel, like the
    // two lists in BulkInsert.
    for (size_t g = 1; g < groups.copies.size(); g++)
      if (core::Error err = CopyGroup(*tx, groups, g, held, held_group)) return Abandon(*tx, err);
    // Constraints that are deferred are tested at the commit, so its error is sorted into refusal
    // or fault too.
    return refusalOrFault(tx->Commit());
  }

  db::Pool& pool_;
  bulk::Feed feed_;
  // Written by the thread when Run returns and read by Finish after the join, so it needs no lock.
  core::Error result_;
  std::jthread thread_;  // last: it ends before what it uses
};

}  // namespace

// Stores the batch as a whole or not at all; an empty batch succeeds without touching the
// database.
core::Error Client::BulkInsert(const std::vector<bulk::Item>& items) {
  if (items.empty()) return nullptr;
  std::vector<const bulk::Item*> rows;
  rows.reserve(items.size());
  Groups groups;
  std::vector<size_t> group_of(items.size());
  for (size_t r = 0; r < items.size(); r++) {
    rows.push_back(&items[r]);
    // Grouping is done before the transaction begins, so a row with a wrong count or a bad name
    // fails without taking a connection.
    group_of[r] = TC_TRY(groups.Of(items[r]));
  }
  // One transaction on one connection for the whole batch, whatever its number of groups.
  // Rows are written while the server takes them; a row that cannot travel abandons its
  // copy, and the rollback leaves nothing of the batch.
  auto tx = TC_TRY(pool_->Begin());
  for (size_t g = 0; g < groups.copies.size(); g++)
    if (core::Error err = CopyGroup(*tx, groups, g, rows, group_of)) return Abandon(*tx, err);
  return refusalOrFault(tx->Commit());
}

// The stream works on this client's pool, so it has to be finished or destroyed before the client
// is.
std::unique_ptr<bulk::Stream> Client::BeginBulkInsert() { return std::make_unique<CopyStream>(*pool_); }

// Numbers the first n question marks from $1. With n = 2, "a?" = ? AND b = ? becomes "a?" = $1 AND
// b = $2; with n = 1 the last mark stays as it is.
std::string Client::SetVarsPlaceholders(std::string_view query, int n) const {
  std::string out;
  // A negative n would turn into a huge size when converted to size_t, so it counts as 0 here.
  out.reserve(query.size() + static_cast<size_t>(std::max(n, 0)) * 2);
  int next = 1;
  bool quoted = false;  // inside a "quoted identifier", where "?" is part of the name
  for (char c : query) {
    // A doubled quote inside a name flips the flag twice and so leaves it unchanged.
    if (c == '"') quoted = !quoted;
    if (c == '?' && !quoted && next <= n) {
      out += '$';
      out += std::to_string(next++);
      continue;
    }
    out += c;
  }
  return out;
}

// PostgreSQL has no unsigned integers, so the smaller ones take a type wide enough for their
// range: UInt8 up to 255 fits smallint, UInt16 up to 65535 needs integer and UInt32 needs bigint.
// An unknown name gives an empty view.
std::string_view PostgresType(std::string_view type) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {datatype::kInt8, "smallint"},      {datatype::kUInt8, "smallint"},
      {datatype::kInt16, "smallint"},     {datatype::kUInt16, "integer"},
      {datatype::kInt32, "integer"},      {datatype::kUInt32, "bigint"},
      {datatype::kUInt64, "bigint"},      {datatype::kInt64, "bigint"},
      {datatype::kFloat32, "real"},       {datatype::kFloat64, "double precision"},
      {datatype::kString, "text"},        {datatype::kDate, "date"},
      {datatype::kDateTime, "timestamp"}, {datatype::kUUID, "UUID"},
      {datatype::kJson, "text"},
  };
  auto it = kTypes.find(type);
  return it == kTypes.end() ? std::string_view() : it->second;
}

// The type is looked up rather than copied into the text, so an unknown one ends in
// ErrUnknownType. IF NOT EXISTS lets the statement be repeated.
core::Result<std::string> StatementBuilder::AddColumnStatement(std::string_view type, std::string_view column,
                                                               std::string_view table, bool nullable) const {
  TC_CHECK(CheckIdentifier(table));
  TC_CHECK(CheckIdentifier(column));
  std::string_view pg = PostgresType(type);
  if (pg.empty()) return datatype::ErrUnknownType;
  std::string s = core::Sprintf("ALTER TABLE %s ADD COLUMN IF NOT EXISTS \"%s\" %s", table, column, pg);
  if (!nullable) s += " NOT NULL";
  return s;
}

core::Result<std::string> StatementBuilder::DropColumnStatement(std::string_view column, std::string_view table) const {
  TC_CHECK(CheckIdentifier(table));
  TC_CHECK(CheckIdentifier(column));
  return core::Sprintf("ALTER TABLE %s DROP COLUMN IF EXISTS \"%s\"", table, column);
}

// Writes a copy of rows as a single text without parameters. The columns pair up by position, so
// both lists need the same order.
core::Result<std::string> StatementBuilder::MoveDataStatement(
    std::string_view source_table, std::string_view target_table, const std::vector<std::string>& source_columns,
    const std::vector<std::string>& target_columns, std::string_view where_column, std::string_view where_value) const {
  TC_CHECK(CheckIdentifier(source_table));
  TC_CHECK(CheckIdentifier(target_table));
  TC_CHECK(CheckIdentifiers(source_columns));
  TC_CHECK(CheckIdentifiers(target_columns));
  TC_CHECK(CheckIdentifier(where_column));
  std::string value;
  // Doubles single quotes, the SQL way to keep one inside a literal: it's becomes it''s.
  // Backslashes are copied as they are, unlike in the ClickHouse text.
  for (char c : where_value) value += c == '\'' ? std::string("''") : std::string(1, c);
  return core::Sprintf("INSERT INTO %s (%s) SELECT %s FROM %s WHERE %s='%s'", target_table, QuotedList(target_columns),
                       QuotedList(source_columns), source_table, where_column, value);
}

// Deletes and inserts in one statement, so a failure leaves the rows where they were. Source and
// target may be the same table: the DELETE works on the rows from before the statement and does
// not touch the ones being inserted.
core::Error StatementBuilder::MoveRows(Connection& conn, std::string_view source_table, std::string_view target_table,
                                       const std::vector<std::string>& source_columns,
                                       const std::vector<std::string>& target_columns, std::string_view where_column,
                                       std::string_view where_value) const {
  TC_CHECK(CheckIdentifier(source_table));
  TC_CHECK(CheckIdentifier(target_table));
  TC_CHECK(CheckIdentifiers(source_columns));
  TC_CHECK(CheckIdentifiers(target_columns));
  TC_CHECK(CheckIdentifier(where_column));
  // The value travels as $1 and needs no quoting, unlike in MoveDataStatement.
  std::vector<Value> args = {Value(where_value)};
  return conn
      .Exec(core::Sprintf("WITH moved AS (DELETE FROM %s WHERE %s=$1 RETURNING *) INSERT INTO %s (%s) SELECT %s FROM "
                          "moved",
                          source_table, where_column, target_table, QuotedList(target_columns),
                          QuotedList(source_columns)),
            args)
      .error();
}

// Looks in the current schema only, so a table of the same name elsewhere does not count. Names
// are compared as text, with case mattering.
core::Result<bool> StatementBuilder::ColumnExists(Connection& conn, std::string_view table,
                                                  std::string_view column) const {
  std::vector<Value> args = {Value(table), Value(column)};
  auto rs =
      TC_TRY(conn.Query("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                        "AND table_name = $1 AND column_name = $2",
                        args));
  return !rs.rows.empty() && rs.rows[0][0].AsInt() > 0;
}

}  // namespace tarvodata::internal::pkg::storage::postgres
