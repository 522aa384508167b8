#include "tarvodata/internal/pkg/storage/clickhouse/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <span>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/fmt.h"
#include "platform/core/go.h"
#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/storage/clickhouse/literal.h"

namespace tarvodata::internal::pkg::storage::clickhouse {

namespace cast = sharedutil::cast;
using cast::Kind;

core::Result<std::vector<std::string>> lookupIPs(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  if (int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res); rc != 0)
    return core::Errorf("lookup %s: %s", host, gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = p->ai_family == AF_INET
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
    if (!inet_ntop(p->ai_family, addr, buf, sizeof buf)) continue;
    std::string a(buf);
    bool seen = false;
    for (const auto& o : out) seen = seen || o == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return core::Errorf("no IP-addresses resolved from host %s", host);
  return out;
}

bool IsModern(std::string_view v) {
  int major = 0, minor = 0;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') major = major * 10 + (v[i++] - '0');
  if (i < v.size() && v[i] == '.') i++;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') minor = minor * 10 + (v[i++] - '0');
  return major > 19 || (major == 19 && minor >= 6);
}

core::Error CheckTTL(std::string_view version, int64_t ttl_days) {
  if (ttl_days >= 1 && !IsModern(version))
    return core::Errorf("ClickHouse %s has no TTL for tables: set TARVODATA_EVENTS_RECORD_TTL_DAYS to 0 (it is %d)",
                        version, ttl_days);
  return nullptr;
}

namespace {

bool IsUTC(std::string_view tz) {
  for (std::string_view z : {"UTC", "Etc/UTC", "UCT", "Etc/UCT", "Universal", "Etc/Universal", "Zulu", "Etc/Zulu"})
    if (tz == z) return true;
  return false;
}

core::Result<std::string> Scalar(HTTPConnection& c, std::string_view sql) {
  auto rs = TC_TRY(c.Query(sql));
  if (rs.rows.empty() || rs.rows[0].empty()) return core::Errorf("no row from %s", sql);
  return cast::TryString(rs.rows[0][0]);
}

// Pings the server and logs an exception it reports.
core::Error Ping(HTTPConnection& c) {
  auto r = c.Query("SELECT 1");
  if (r.ok()) return nullptr;
  if (const auto* e = core::errors::As<Exception>(r.error()))
    logger::Log()
        .WithError(r.error())
        .With("code", e->code)
        .With("message", e->message)
        .With("stack", e->stack_trace)
        .Error("ClickHouse connection error");
  return r.error();
}

std::string InsertHead(std::string_view table, const std::vector<std::string>& columns) {
  return core::Sprintf("INSERT INTO %s (%s) VALUES ", table, core::strings::Join(columns, ","));
}

bool Nullable(std::string_view t) { return t.starts_with("Nullable("); }

std::string_view Inner(std::string_view t) {
  if (Nullable(t)) return t.substr(9, t.size() - 10);
  return t;
}

bool Numeric(std::string_view t) {
  return t.starts_with("Int") || t.starts_with("UInt") || t.starts_with("Float") || t.starts_with("Decimal");
}

// What a column's type allows, worked out once per group.
struct ColumnKind {
  std::string type;
  bool nullable = false, numeric = false, integer = false, unsigned_ = false, date = false, datetime = false,
       datetime64 = false, uuid = false;
  int bits = 64;
};

ColumnKind KindOf(std::string type) {
  ColumnKind k;
  k.nullable = Nullable(type);
  std::string_view inner = Inner(type);
  k.numeric = Numeric(inner);
  k.unsigned_ = inner.starts_with("UInt");
  k.integer = inner.starts_with("Int") || k.unsigned_;
  if (k.integer) {
    std::string_view digits = inner.substr(k.unsigned_ ? 4 : 3);
    int b = 0;
    for (char c : digits) b = c >= '0' && c <= '9' ? b * 10 + (c - '0') : -1;
    k.bits = b > 0 ? b : 64;
  }
  k.date = inner == "Date";
  k.datetime = inner == "DateTime" || inner.starts_with("DateTime(");
  k.datetime64 = inner.starts_with("DateTime64");
  k.uuid = inner == "UUID";
  k.type = std::move(type);
  return k;
}

// The JSON number grammar: what a decoded number's text must be to reach the server as one.
bool JSONNumber(std::string_view t, bool integer) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') i++;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    i++;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
  } else {
    return false;
  }
  if (integer) return i == t.size();
  if (i < t.size() && t[i] == '.') {
    size_t d = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    if (i == d) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    size_t d = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    if (i == d) return false;
  }
  return i == t.size();
}

bool IntegerFits(const Value& v, const ColumnKind& k) {
  if (!k.integer) return true;
  if (v.kind() >= Kind::kUint8 && v.kind() <= Kind::kUint64) {
    uint64_t u = v.AsUint();
    if (k.bits >= 64) return true;
    return k.unsigned_ ? u < (uint64_t{1} << k.bits) : u < (uint64_t{1} << (k.bits - 1));
  }
  if (v.kind() >= Kind::kInt8 && v.kind() <= Kind::kInt64) {
    int64_t n = v.AsInt();
    if (k.unsigned_) return n >= 0 && (k.bits >= 64 || static_cast<uint64_t>(n) < (uint64_t{1} << k.bits));
    if (k.bits >= 64) return true;
    int64_t lim = int64_t{1} << (k.bits - 1);
    return n >= -lim && n < lim;
  }
  return true;
}

// Seconds since the epoch each time type takes as text on every server version: Date and
// DateTime from 1970 to the end of 2105 (older servers read later texts as other times, not
// as errors), DateTime64 from 1900 to 2299.
bool TimeFits(core::Time t, const ColumnKind& k) {
  constexpr int64_t k2106 = 4291747200;  // 2106-01-01 00:00:00
  int64_t s = t.Unix();
  if (k.date || k.datetime) return s >= 0 && s < k2106;
  if (k.datetime64) return s >= -2208988800LL && s < 10413792000LL;
  return true;
}

}  // namespace

namespace {

// The canonical spelling into out (36 characters), without a string of its own: every row of
// a batch may hold a UUID.
bool CanonicalUUIDInto(std::string_view t, char* out) {
  if (t.size() == 45 && core::strings::EqualFold(t.substr(0, 9), "urn:uuid:"))
    t = t.substr(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
    t = t.substr(1, 36);
  if (t.size() != 36) return false;
  for (size_t i = 0; i < 36; i++) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
    out[i] = c;
  }
  return true;
}

}  // namespace

std::optional<std::string> CanonicalUUID(std::string_view t) {
  std::string out(36, '\0');
  if (!CanonicalUUIDInto(t, out.data())) return std::nullopt;
  return out;
}

namespace {

// Refuses what the server would refuse for the column's type, before anything is sent: the
// server may store the first blocks of an insert before it meets a value it cannot parse.
core::Error CheckValue(const Value& v, const ColumnKind& k, std::string_view column) {
  const Value* p = &v;
  while (p->kind() == Kind::kRef && p->AsRef()) p = p->AsRef().get();
  if (p->IsNil() || p->kind() == Kind::kRef) {
    if (!k.nullable) return core::Errorf("column %s of type %s cannot hold NULL", column, k.type);
    return nullptr;
  }
  bool number = (p->kind() >= Kind::kBool && p->kind() <= Kind::kFloat64) || p->kind() == Kind::kNumber;
  if (k.numeric != number) return core::Errorf("column %s of type %s cannot hold %s", column, k.type, p->TypeName());
  if (p->kind() == Kind::kNumber && !JSONNumber(p->AsText(), k.integer))
    return core::Errorf("column %s of type %s cannot hold the number %q", column, k.type, p->AsText());
  if (k.integer && ((p->kind() >= Kind::kFloat32 && p->kind() <= Kind::kFloat64) || !IntegerFits(*p, k)))
    return core::Errorf("column %s of type %s cannot hold this %s", column, k.type, p->TypeName());
  if (k.uuid) {
    char u[36];
    if ((p->kind() != Kind::kString && p->kind() != Kind::kBytes) || !CanonicalUUIDInto(p->AsText(), u))
      return core::Errorf("column %s of type %s cannot hold this %s", column, k.type, p->TypeName());
  }
  if (k.date || k.datetime || k.datetime64) {
    if (p->kind() != Kind::kTime)
      return core::Errorf("column %s of type %s takes a time, not %s", column, k.type, p->TypeName());
    if (!TimeFits(p->AsTime(), k))
      return core::Errorf("column %s of type %s cannot hold %s", column, k.type, p->AsTime().FormatRFC3339Nano());
  }
  return nullptr;
}

// Server codes of a value it could not read for its column: the rows' own refusal. Any other
// exception (read-only, no space, time-out, missing table, a replica down) is the store's.
bool ValueRefusal(int32_t code) {
  switch (code) {
    case 6:    // CANNOT_PARSE_TEXT
    case 25:   // CANNOT_PARSE_ESCAPE_SEQUENCE
    case 26:   // CANNOT_PARSE_QUOTED_STRING
    case 27:   // CANNOT_PARSE_INPUT_ASSERTION_FAILED
    case 38:   // CANNOT_PARSE_DATE
    case 41:   // CANNOT_PARSE_DATETIME
    case 53:   // TYPE_MISMATCH
    case 69:   // ARGUMENT_OUT_OF_BOUND
    case 70:   // CANNOT_CONVERT_TYPE
    case 72:   // CANNOT_PARSE_NUMBER
    case 117:  // INCORRECT_DATA
    case 130:  // CANNOT_READ_ARRAY_FROM_TEXT
    case 131:  // TOO_LARGE_STRING_SIZE
    case 321:  // VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE
    case 349:  // CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN
    case 376:  // CANNOT_PARSE_UUID
    case 467:  // CANNOT_PARSE_BOOL
    case 691:  // UNKNOWN_ELEMENT_OF_ENUM
      return true;
    default:
      return false;
  }
}

core::Result<std::unordered_map<std::string, std::string>> ColumnTypes(HTTPConnection& c, std::string_view table) {
  auto rs = TC_TRY(c.Query(core::Sprintf(
      "SELECT name, type FROM system.columns WHERE database = currentDatabase() AND table = %s", QuoteString(table))));
  std::unordered_map<std::string, std::string> out;
  for (const auto& r : rs.rows) out[r[0].AsText()] = r[1].AsText();
  return out;
}

}  // namespace

http::ClientOptions StatementClientOptions() {
  http::ClientOptions o;
  o.connect_timeout = kConnectTimeout;
  o.idle_timeout = kIdleTimeout;
  o.no_proxy = true;
  return o;
}

http::ClientOptions DDLClientOptions() {
  http::ClientOptions o;
  o.connect_timeout = kConnectTimeout;
  o.timeout = kDDLTimeout;
  o.idle_timeout = {};  // a schema change may stay silent until it is done
  o.no_proxy = true;
  return o;
}

core::Result<std::unique_ptr<Client>> NewEventsStorageClient(std::string_view url, std::string_view mode,
                                                             Options opts) {
  Endpoint ep = TC_TRY(ParseURL(url));
  std::unique_ptr<Client> c(new Client());
  c->mode_ = std::string(mode);
  c->http_ = opts.http ? opts.http : std::make_shared<http::Client>(StatementClientOptions());
  c->ddl_http_ = opts.ddl_http ? opts.ddl_http
                 : opts.http   ? opts.http
                               : std::make_shared<http::Client>(DDLClientOptions());
  if (mode != "cluster-ddl") {
    auto u = TC_TRY(url::Parse(ep.base));
    std::string host = u.Hostname();
    Resolver resolve = opts.resolver ? opts.resolver : lookupIPs;
    auto ips = TC_TRY(resolve(host));
    if (ips.empty()) return core::Errorf("no IP-addresses resolved from host %s", host);
    if (mode == "standalone" && ips.size() > 1)
      return core::Errorf("more than one instance resolved from url %s but ClickHouse mode is standalone",
                          ep.Redacted());
    std::string port = u.Port();
    for (const auto& ip : ips) {
      Endpoint r = ep;
      std::string h = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      r.base = u.scheme + "://" + h + (port.empty() ? "" : ":" + port);
      c->replicas_.push_back(std::move(r));
    }
  }
  // Several replicas: statements fail over from one that cannot be reached to the next. Over
  // TLS the configured host name stays (a certificate names the host, not its addresses), and
  // the HTTP client tries each of its addresses in turn when it connects.
  if (c->replicas_.size() > 1 && !ep.base.starts_with("https:"))
    c->conn_ = std::make_unique<HTTPConnection>(c->replicas_, c->http_, c->ddl_http_);
  else
    c->conn_ = std::make_unique<HTTPConnection>(std::vector<Endpoint>{ep}, c->http_, c->ddl_http_);
  c->conn_->SetMaxResultBytes(opts.max_result_bytes);
  TC_CHECK(Ping(*c->conn_));
  c->version_ = TC_TRY(Scalar(*c->conn_, "SELECT version()"));
  c->modern_ = IsModern(c->version_);
  std::string tz = TC_TRY(Scalar(*c->conn_, "SELECT timezone()"));
  // Event times are written and read as UTC wall-clock text.
  if (!IsUTC(tz)) return core::Errorf("ClickHouse server time zone is %s; the events store needs UTC", tz);
  c->opts_ = std::move(opts);
  return c;
}

core::Error Client::RenameTableIfNeeded(HTTPConnection& conn, std::string_view engine, std::string_view table) {
  TC_CHECK(CheckIdentifier(table));
  auto exists = TC_TRY(conn.Query(core::Sprintf("exists table %s", table)));
  if (exists.rows.empty() || exists.rows[0].empty()) return core::errors::New("no answer to exists table");
  if (TC_TRY(cast::TryUInt8(exists.rows[0][0])) == 0) return nullptr;
  // Only this database's table counts: a table of that name elsewhere is not ours.
  auto rs = TC_TRY(conn.Query(core::Sprintf(
      "select engine from system.tables where name=%s and database=currentDatabase()", QuoteString(table))));
  if (rs.rows.empty()) return core::Errorf("no engine found for table %s", table);
  std::string current = TC_TRY(cast::TryString(rs.rows[0][0]));
  if (current == engine) return nullptr;
  TC_CHECK(conn.Exec(core::Sprintf("RENAME TABLE %s TO %s_bak", table, table)).error());
  logger::Log()
      .With("table", std::string(table))
      .With("engine", current)
      .Error(core::Sprintf("table %s of engine %s moved aside to %s_bak; its rows stay there", table, current, table));
  return nullptr;
}

core::Error Client::CreateTable(std::string_view table, std::string_view engine, std::string_view statement) {
  auto log = logger::Log();
  if (mode_ == "cluster-ddl") {
    log.With("engine", std::string(engine))
        .With("table", std::string(table))
        .With("statement", std::string(statement))
        .Debug("Creating table with cluster-ddl support");
    return conn_->Exec(statement).error();
  }
  log.With("table", std::string(table))
      .With("engine", std::string(engine))
      .With("replicas", static_cast<int64_t>(replicas_.size()))
      .With("mode", mode_)
      .Debug("Trying to create table");
  bool replicated = mode_ == "cluster";
  bool renamed_any = false;
  auto one = [&](HTTPConnection& c) -> core::Error {
    bool before = false;
    {
      auto r = c.Query(core::Sprintf("exists table %s_bak", table));
      before = r.ok() && !r->rows.empty() && cast::TryUInt8(r->rows[0][0]).value_or(0) != 0;
    }
    if (core::Error err = RenameTableIfNeeded(c, engine, table)) {
      log.WithError(err).Error("failed to check and possibly rename table");
      return err;
    }
    auto r = c.Query(core::Sprintf("exists table %s_bak", table));
    bool after = r.ok() && !r->rows.empty() && cast::TryUInt8(r->rows[0][0]).value_or(0) != 0;
    renamed_any = renamed_any || (after && !before);
    return nullptr;
  };
  if (replicas_.size() <= 1) {
    log.With("table", std::string(table))
        .With("replicated", replicated)
        .Debug("Trying to create table for single replica");
    TC_CHECK(one(*conn_));
    TC_CHECK(conn_->Exec(statement).error());
  } else {
    for (const auto& ep : replicas_) {
      log.With("table", std::string(table))
          .With("replica", ep.Redacted())
          .With("replicated", replicated)
          .Debug("Trying to creating table for replica");
      HTTPConnection c(std::vector<Endpoint>{ep}, http_, ddl_http_);
      TC_CHECK(Ping(c));
      TC_CHECK(one(c));
      if (auto r = c.Exec(statement); !r.ok()) {
        log.WithError(r.error()).Error("failed to create table at replica");
        return r.error();
      }
    }
  }
  if (renamed_any && opts_.after_rename) return opts_.after_rename(table);
  return nullptr;
}

core::Error Client::Insert(const std::vector<std::string>& columns, const std::vector<Value>& values,
                           std::string_view table) {
  return BulkInsert({bulk::Item{columns, values, std::string(table)}});
}

namespace {

// One row as the values of an insert, after a ',' unless it is the first.
core::Error AppendRow(std::string& buf, const bulk::Item& item, const std::vector<ColumnKind>& kinds, bool& first) {
  if (first)
    first = false;
  else
    buf += ',';
  buf += '(';
  for (size_t i = 0; i < item.Values.size(); i++) {
    if (i) buf += ',';
    // Checked before the row went out, so a failure here is never expected.
    if (kinds[i].uuid && (item.Values[i].kind() == Kind::kString || item.Values[i].kind() == Kind::kBytes)) {
      char u[36];
      if (!CanonicalUUIDInto(item.Values[i].AsText(), u)) return core::Errorf("column %s: no UUID", item.Columns[i]);
      AppendQuoted(buf, std::string_view(u, sizeof u));
      continue;
    }
    TC_CHECK(AppendLiteral(buf, item.Values[i], kinds[i].date));
  }
  buf += ')';
  return nullptr;
}

// Writes one group's rows as the HTTP client asks for more of the body.
class RowsReader final : public io::Reader {
 public:
  RowsReader(std::string head, const std::vector<const bulk::Item*>& items, const std::vector<size_t>& group_of,
             size_t group, const std::vector<ColumnKind>& kinds, core::Error& broke)
      : buf_(std::move(head)), items_(items), group_of_(group_of), group_(group), kinds_(kinds), broke_(broke) {}

  core::Result<size_t> Read(char* p, size_t n) override {
    while (off_ == buf_.size()) {
      if (next_ >= items_.size()) return size_t{0};
      buf_.clear();
      off_ = 0;
      constexpr size_t kPiece = 256 << 10;
      while (next_ < items_.size() && buf_.size() < kPiece) {
        size_t r = next_++;
        if (group_of_[r] != group_) continue;
        if (core::Error e = AppendRow(buf_, *items_[r], kinds_, first_)) {
          // A body that merely stops is taken as complete: text the server refuses ends it.
          broke_ = e;
          buf_ = ")";
          next_ = items_.size();
          break;
        }
      }
    }
    size_t m = std::min(n, buf_.size() - off_);
    std::memcpy(p, buf_.data() + off_, m);
    off_ += m;
    return m;
  }

 private:
  std::string buf_;
  size_t off_ = 0;
  size_t next_ = 0;
  bool first_ = true;
  const std::vector<const bulk::Item*>& items_;
  const std::vector<size_t>& group_of_;
  size_t group_;
  const std::vector<ColumnKind>& kinds_;
  core::Error& broke_;
};

// The groups of one insertion (one table and column list each) with the kinds of their
// columns, numbered in the order they are first met. Safe for several threads at once.
class GroupTable {
 public:
  struct Group {
    std::string head;
    std::vector<ColumnKind> kinds;
    size_t index = 0;
  };
  // prefetch: Prefetch is to come, and Find waits for it.
  GroupTable(HTTPConnection& conn, bool prefetch) : conn_(conn) {
    core::MutexLock l(mu_);
    prefetching_ = prefetch;
  }

  // The column types of every table in one statement, read before any row is there, so the
  // first rows need not wait for them. Failing, each table's types are read when its first
  // row comes, as without it.
  void Prefetch() {
    auto rs = conn_.Query("SELECT table, name, type FROM system.columns WHERE database = currentDatabase()");
    core::MutexLock l(mu_);
    if (rs.ok())
      for (const auto& r : rs->rows) {
        auto& t = types_[r[0].AsText()];
        t[r[1].AsText()] = r[2].AsText();
        prefetched_.insert(r[0].AsText());
      }
    prefetching_ = false;
    cv_.notify_all();
  }

  core::Result<const Group*> Find(const bulk::Item& item) {
    std::string key = InsertHead(item.TableName, item.Columns);
    core::MutexLock l(mu_);
    awaitPrefetch(l);
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    TC_CHECK(CheckIdentifier(item.TableName));
    TC_CHECK(CheckIdentifiers(item.Columns));
    Group g{key, {}, list_.size()};
    for (;;) {
      const auto* types = TC_TRY(typesOf(item.TableName));
      g.kinds.clear();
      const std::string* missing = nullptr;
      for (const auto& c : item.Columns) {
        auto ct = types->find(c);
        if (ct == types->end()) {
          missing = &c;
          break;
        }
        g.kinds.push_back(KindOf(ct->second));
      }
      if (!missing) break;
      // A column added since the types were read ahead is looked for once more.
      if (prefetched_.erase(item.TableName)) {
        types_.erase(item.TableName);
        continue;
      }
      return core::Errorf("bulk row for %s: no column %s", item.TableName, *missing);
    }
    const Group* made = &list_.emplace_back(std::move(g));
    index_.emplace(std::move(key), made);
    return made;
  }

  void AwaitPrefetch() {
    core::MutexLock l(mu_);
    awaitPrefetch(l);
  }

  // Every group, by number.
  std::vector<const Group*> All() {
    core::MutexLock l(mu_);
    std::vector<const Group*> out;
    for (const auto& g : list_) out.push_back(&g);
    return out;
  }

 private:
  void awaitPrefetch(core::MutexLock& l) TC_REQUIRES(mu_) {
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return !prefetching_; });
  }

  core::Result<const std::unordered_map<std::string, std::string>*> typesOf(const std::string& table) TC_REQUIRES(mu_) {
    auto t = types_.find(table);
    if (t == types_.end()) t = types_.emplace(table, TC_TRY(ColumnTypes(conn_, table))).first;
    return &t->second;
  }

  HTTPConnection& conn_;
  core::Mutex mu_;
  std::condition_variable cv_;
  bool prefetching_ TC_GUARDED_BY(mu_) = false;
  std::deque<Group> list_ TC_GUARDED_BY(mu_);  // a deque: groups handed out stay where they are
  std::unordered_map<std::string, const Group*> index_ TC_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> types_ TC_GUARDED_BY(mu_);
  std::unordered_set<std::string> prefetched_ TC_GUARDED_BY(mu_);
};

// One thread's way through rows: each row's group, with every value checked against its
// column; a value that cannot go is the rows' refusal.
class Checker {
 public:
  explicit Checker(GroupTable& table) : table_(table) {}

  core::Result<const GroupTable::Group*> Of(const bulk::Item& item) {
    if (item.Columns.size() != item.Values.size())
      return core::Errorf("bulk row for %s: %d columns but %d values", item.TableName, item.Columns.size(),
                          item.Values.size());
    // Rows of one group mostly come one after another: compare with the last row first.
    if (!last_ || last_->TableName != item.TableName || last_->Columns != item.Columns)
      current_ = TC_TRY(table_.Find(item));
    last_ = &item;
    const GroupTable::Group& g = *current_;
    for (size_t i = 0; i < item.Values.size(); i++) {
      const Value& v = item.Values[i];
      if (core::Error e = CheckValue(v, g.kinds[i], item.Columns[i]))
        return bulk::Refusal(core::Errorf("bulk row for %s: %w", item.TableName, e));
      // Texts, integers and times always make a literal; the rest is tried here.
      Kind k = v.kind();
      if (k == Kind::kString || k == Kind::kTime || (k >= Kind::kBool && k <= Kind::kUint64)) continue;
      scratch_.clear();
      if (core::Error e = AppendLiteral(scratch_, v, g.kinds[i].date))
        return bulk::Refusal(core::Errorf("bulk row for %s, column %s: %w", item.TableName, item.Columns[i], e));
    }
    return current_;
  }

 private:
  GroupTable& table_;
  const bulk::Item* last_ = nullptr;
  const GroupTable::Group* current_ = nullptr;
  std::string scratch_;
};

// An insert of `rows` rows read as one block, which the server stores only once it has read
// the end of the data too: a block full before that would be stored before a failure after it.
// The server's own size (a million rows, which its profile may lower) would let it store the
// first blocks of an insert that fails later.
std::string BlockSetting(size_t rows) { return core::Sprintf("max_insert_block_size=%d", rows + 1); }

core::Error InsertFailure(core::Error err) {
  if (const auto* e = core::errors::As<Exception>(err); e && ValueRefusal(e->code)) return bulk::Refusal(err);
  return err;
}

}  // namespace

core::Error Client::BulkInsert(const std::vector<bulk::Item>& items) {
  std::vector<const bulk::Item*> rows;
  rows.reserve(items.size());
  for (const auto& item : items) rows.push_back(&item);
  return bulkInsert(rows);
}

core::Error Client::bulkInsert(const std::vector<const bulk::Item*>& items) {
  if (items.empty()) return nullptr;
  GroupTable table(*conn_, false);
  Checker check(table);
  std::vector<size_t> group_of(items.size());
  // Every value is checked before anything is sent, so one that cannot go fails the batch
  // with nothing stored.
  for (size_t r = 0; r < items.size(); r++) group_of[r] = TC_TRY(check.Of(*items[r]))->index;
  const std::vector<const GroupTable::Group*> groups = table.All();
  std::vector<size_t> rows_of(groups.size());
  for (size_t g : group_of) rows_of[g]++;
  // Each group is one insert the server takes or refuses whole, as one block; a later group's
  // failure leaves the earlier ones stored, which the caller learns row by row.
  for (size_t g = 0; g < groups.size(); g++) {
    core::Error broke;
    auto r =
        conn_->PostStream(std::make_unique<RowsReader>(groups[g]->head, items, group_of, g, groups[g]->kinds, broke),
                          BlockSetting(rows_of[g]));
    if (r.ok() && !broke) continue;
    core::Error err = broke ? broke : InsertFailure(r.error());
    if (g == 0) return err;
    std::vector<bool> stored(items.size());
    for (size_t i = 0; i < items.size(); i++) stored[i] = group_of[i] < g;
    return core::Error(std::make_shared<const bulk::PartlyStored>(std::move(err), std::move(stored)));
  }
  return nullptr;
}

namespace {

// Threads that check and write a stream's rows as text: each step's rows are made on other
// threads as the batch arrives, and one thread writing them all would leave the insert
// waiting for its text long after the last rows were made.
int RenderThreads() { return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u)); }

// The group of the first row goes as its rows come, in one insert that stays open until the
// stream is finished; the rows of other groups wait and go after it, as BulkInsert sends them.
// The open insert is one block, so a stream abandoned or failing late leaves none of it: past
// `block_rows` rows, the rest of its group waits with the others.
// Steps are taken in order by the render threads, each checking its rows and writing those of
// the open insert as text; the insert's body takes the texts in step order.
class InsertStream final : public bulk::Stream {
 public:
  InsertStream(HTTPConnection& conn, size_t block_rows,
               std::function<core::Error(const std::vector<const bulk::Item*>&)> rest)
      : conn_(conn), block_rows_(std::max<size_t>(block_rows, 1)), rest_(std::move(rest)) {
    thread_ = core::Spawn("clickhouse-insert", [this](std::stop_token) { result_ = Run(); });
    for (int i = 0, n = RenderThreads(); i < n; i++)
      renderers_.push_back(core::Spawn("clickhouse-render", [this](std::stop_token) { Render(); }));
  }
  ~InsertStream() override { End(true); }
  void Add(std::function<bulk::Rows()> next) override {
    auto s = std::make_shared<Step>();
    s->next = std::move(next);
    {
      core::MutexLock l(mu_);
      steps_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  core::Error Finish() override {
    End(false);
    return result_;
  }

 private:
  // One Add: its rows, and what a render thread made of them (written before done, read
  // after it).
  struct Step {
    std::function<bulk::Rows()> next;
    bool got = false, done = false;  // under the stream's lock
    bulk::Rows rows;
    // The rows of the open insert's group, each after a ',', and where each one ends.
    std::string text;
    std::vector<size_t> ends;
    std::vector<bool> open;  // per row: of the open insert's group, else waiting for the later ones
    core::Error err;         // the first row that cannot go
  };

  void End(bool abandon) {
    {
      core::MutexLock l(mu_);
      closed_ = true;
      abandoned_ = abandoned_ || abandon;
      decide();
    }
    cv_.notify_all();
    thread_ = {};
    renderers_.clear();
  }

  // The stream's first row: of the first step with rows, once every step before it is known
  // to have none.
  void decide() TC_REQUIRES(mu_) {
    while (!first_ && scan_ < steps_.size() && steps_[scan_]->got) {
      if (steps_[scan_]->rows && !steps_[scan_]->rows->empty())
        first_ = &steps_[scan_]->rows->front();
      else
        scan_++;
    }
  }

  void Render() {
    // Types read ahead are those from before the first rows were asked for.
    groups_.AwaitPrefetch();
    Checker check(groups_);
    for (;;) {
      std::shared_ptr<Step> s;
      {
        core::MutexLock l(mu_);
        cv_.wait(l, [&]() TC_REQUIRES(mu_) { return abandoned_ || closed_ || claimed_ < steps_.size(); });
        if (abandoned_ || claimed_ == steps_.size()) return;
        s = steps_[claimed_++];
      }
      bulk::Rows rows = s->next();
      const bulk::Item* first = nullptr;
      {
        core::MutexLock l(mu_);
        s->rows = rows;
        s->got = true;
        decide();
        if (rows && !rows->empty()) {
          cv_.notify_all();
          cv_.wait(l, [&]() TC_REQUIRES(mu_) { return abandoned_ || first_; });
          if (abandoned_) return;
          first = first_;
        } else {
          s->rows = nullptr;
          s->done = true;
        }
      }
      if (first) {
        // A first row whose group cannot be had fails the insert before anything is sent.
        const GroupTable::Group* open = groups_.Find(*first).value_or(nullptr);
        s->open.reserve(rows->size());
        bool comma = false;
        for (const bulk::Item& item : *rows) {
          auto g = check.Of(item);
          if (!g.ok()) {
            s->err = g.error();
            break;
          }
          s->open.push_back(*g == open);
          if (*g != open) continue;
          if (core::Error e = AppendRow(s->text, item, open->kinds, comma)) {
            s->err = e;
            break;
          }
          s->ends.push_back(s->text.size());
        }
        core::MutexLock l(mu_);
        s->done = true;
      }
      cv_.notify_all();
    }
  }

  // The next step in order once it is rendered; null at the end, or when abandoned.
  std::shared_ptr<Step> Next() {
    core::MutexLock l(mu_);
    cv_.wait(l, [&]() TC_REQUIRES(mu_) {
      return abandoned_ || (read_ < steps_.size() && steps_[read_]->done) || (closed_ && read_ == steps_.size());
    });
    if (abandoned_ || read_ == steps_.size()) return nullptr;
    return steps_[read_++];
  }

  bool Abandoned() {
    core::MutexLock l(mu_);
    return abandoned_;
  }

  // The stream's first row, once known; null when the stream ended without rows.
  const bulk::Item* First() {
    core::MutexLock l(mu_);
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return abandoned_ || first_ || (closed_ && scan_ == steps_.size()); });
    return abandoned_ ? nullptr : first_;
  }

  class Reader final : public io::Reader {
   public:
    Reader(InsertStream& s, std::string head) : s_(s), buf_(std::move(head)) {}
    core::Result<size_t> Read(char* p, size_t n) override {
      while (off_ == buf_.size()) {
        if (ended_) return size_t{0};
        std::shared_ptr<Step> step = s_.Next();
        if (!step) {
          if (s_.Abandoned())
            Break(core::errors::New("bulk insertion abandoned"));
          else
            ended_ = true;
          continue;
        }
        if (!step->rows) continue;
        if (step->err) {
          Break(step->err);
          continue;
        }
        size_t taken = 0;  // of this step's rows of the group
        for (size_t i = 0; i < step->open.size(); i++) {
          bool in = step->open[i] && s_.open_rows_ < s_.block_rows_;
          if (in) s_.open_rows_++, taken++;
          s_.first_group_.push_back(in);
          if (!in) s_.held_.push_back(&(*step->rows)[i]);
        }
        buf_ = std::move(step->text);
        buf_.resize(taken ? step->ends[taken - 1] : 0);
        off_ = 0;
        // The insert's first row follows VALUES without a ','.
        if (first_ && !buf_.empty()) {
          off_ = 1;
          first_ = false;
        }
      }
      size_t m = std::min(n, buf_.size() - off_);
      std::memcpy(p, buf_.data() + off_, m);
      off_ += m;
      return m;
    }

   private:
    InsertStream& s_;
    std::string buf_;
    size_t off_ = 0;
    bool first_ = true;
    bool ended_ = false;

    // The server takes a body that merely stops as complete: the insert ends in text it
    // cannot parse instead, so it refuses the whole insert and stores none of its rows.
    void Break(core::Error e) {
      s_.broke_ = std::move(e);
      buf_ = ")";
      off_ = 0;
      ended_ = true;
    }
  };

  core::Error Run() {
    groups_.Prefetch();
    const bulk::Item* first = First();
    if (!first) return nullptr;
    // The first row decides the insert that stays open.
    auto open = groups_.Find(*first);
    if (!open.ok()) return open.error();
    auto r = conn_.PostStream(std::make_unique<Reader>(*this, (*open)->head), BlockSetting(block_rows_));
    if (broke_) return broke_;
    if (!r.ok()) return InsertFailure(r.error());
    if (held_.empty()) return nullptr;
    core::Error err = rest_(held_);
    if (!err) return nullptr;
    // The first group is stored; of the others what the later insertion says.
    std::vector<bool> stored;
    stored.reserve(first_group_.size());
    const bulk::PartlyStored* part = core::errors::As<bulk::PartlyStored>(err);
    size_t h = 0;
    for (bool in_first : first_group_) {
      bool s = in_first;
      if (!in_first) {
        s = part && h < part->stored.size() && part->stored[h];
        h++;
      }
      stored.push_back(s);
    }
    core::Error cause = part ? part->Unwrap() : err;
    return core::Error(std::make_shared<const bulk::PartlyStored>(std::move(cause), std::move(stored)));
  }

  HTTPConnection& conn_;
  const size_t block_rows_;
  std::function<core::Error(const std::vector<const bulk::Item*>&)> rest_;
  GroupTable groups_{conn_, true};
  core::Mutex mu_;
  std::condition_variable cv_;
  // Kept until the stream ends: the rows waiting for the later insertion point into them.
  std::deque<std::shared_ptr<Step>> steps_ TC_GUARDED_BY(mu_);
  size_t claimed_ TC_GUARDED_BY(mu_) = 0;  // steps taken by a render thread
  size_t read_ TC_GUARDED_BY(mu_) = 0;     // steps taken by the insert's body
  size_t scan_ TC_GUARDED_BY(mu_) = 0;     // steps known to have no rows, from the first
  const bulk::Item* first_ TC_GUARDED_BY(mu_) = nullptr;
  bool closed_ TC_GUARDED_BY(mu_) = false;
  bool abandoned_ TC_GUARDED_BY(mu_) = false;
  // Only the insert's thread touches these.
  std::vector<const bulk::Item*> held_;
  std::vector<bool> first_group_;  // per row: in the open insert
  size_t open_rows_ = 0;
  core::Error broke_;
  core::Error result_;
  // Last: they end before what they use.
  std::jthread thread_;
  std::vector<std::jthread> renderers_;
};

}  // namespace

std::unique_ptr<bulk::Stream> Client::BeginBulkInsert() {
  return std::make_unique<InsertStream>(
      *conn_, opts_.insert_block_rows, [this](const std::vector<const bulk::Item*>& rows) { return bulkInsert(rows); });
}

std::string StatementBuilder::Prefix(std::string_view table) const {
  std::string p = core::Sprintf("ALTER TABLE %s ", table);
  if (on_cluster_) p += "ON CLUSTER '{cluster}'";
  return p;
}

core::Result<std::string> StatementBuilder::AddColumnStatement(std::string_view type, std::string_view column,
                                                               std::string_view table, bool nullable) const {
  TC_CHECK(CheckIdentifier(table));
  TC_CHECK(CheckIdentifier(column));
  std::string t = type == "Json" ? "String" : std::string(type);
  TC_CHECK(CheckIdentifier(t));
  if (nullable) t = core::Sprintf("Nullable(%s)", t);
  return core::Sprintf(modern_ ? "%s ADD COLUMN IF NOT EXISTS %s %s" : "%s ADD COLUMN %s %s", Prefix(table), column, t);
}

core::Result<std::string> StatementBuilder::DropColumnStatement(std::string_view column, std::string_view table) const {
  TC_CHECK(CheckIdentifier(table));
  TC_CHECK(CheckIdentifier(column));
  return core::Sprintf(modern_ ? "%s DROP COLUMN IF EXISTS %s" : "%s DROP COLUMN %s", Prefix(table), column);
}

core::Result<std::string> StatementBuilder::MoveDataStatement(
    std::string_view source_table, std::string_view target_table, const std::vector<std::string>& source_columns,
    const std::vector<std::string>& target_columns, std::string_view where_column, std::string_view where_value) const {
  TC_CHECK(CheckIdentifier(source_table));
  TC_CHECK(CheckIdentifier(target_table));
  TC_CHECK(CheckIdentifiers(source_columns));
  TC_CHECK(CheckIdentifiers(target_columns));
  TC_CHECK(CheckIdentifier(where_column));
  std::string quoted = QuoteString(where_value);
  return core::Sprintf("INSERT INTO %s (%s) SELECT %s FROM %s WHERE %s='%s'", target_table,
                       core::strings::Join(target_columns, ","), core::strings::Join(source_columns, ","), source_table,
                       where_column, quoted.substr(1, quoted.size() - 2));
}

core::Error StatementBuilder::MoveRows(Connection& conn, std::string_view source_table, std::string_view target_table,
                                       const std::vector<std::string>& source_columns,
                                       const std::vector<std::string>& target_columns, std::string_view where_column,
                                       std::string_view where_value) const {
  std::string copy =
      TC_TRY(MoveDataStatement(source_table, target_table, source_columns, target_columns, where_column, where_value));
  // A mutation takes seconds even when it deletes nothing: a kind without rows has none.
  auto n = TC_TRY(conn.Query(
      core::Sprintf("SELECT count() FROM %s WHERE %s=%s", source_table, where_column, QuoteString(where_value))));
  if (n.rows.empty() || TC_TRY(cast::TryUInt64(n.rows[0][0])) == 0) return nullptr;
  // The table's mutations before the DELETE: the one that is new afterwards is its own.
  auto ids = [&]() -> core::Result<std::vector<std::string>> {
    auto rs = TC_TRY(conn.Query(
        core::Sprintf("SELECT mutation_id FROM system.mutations WHERE database = currentDatabase() AND table = %s",
                      QuoteString(source_table))));
    std::vector<std::string> out;
    for (const auto& r : rs.rows) out.push_back(TC_TRY(cast::TryString(r[0])));
    return out;
  };
  std::vector<std::string> before = TC_TRY(ids());
  TC_CHECK(conn.Exec(copy).error());
  TC_CHECK(conn.Exec(core::Sprintf("ALTER TABLE %s DELETE WHERE %s=%s", source_table, where_column,
                                   QuoteString(where_value)))
               .error());
  std::string id;
  for (const auto& m : TC_TRY(ids()))
    if (std::find(before.begin(), before.end(), m) == before.end()) id = m;
  if (id.empty()) return core::Errorf("no mutation found for the DELETE of %s rows in %s", where_value, source_table);
  auto log = logger::Log().With("table", std::string(source_table)).With("mutation_id", id);
  core::Time deadline = core::Now().Add(mutation_wait_);
  auto pause = std::chrono::milliseconds(20);
  for (;;) {
    auto rs = TC_TRY(
        conn.Query(core::Sprintf("SELECT * FROM system.mutations WHERE database = currentDatabase() AND table = %s AND "
                                 "mutation_id = %s",
                                 QuoteString(source_table), QuoteString(id))));
    // A finished mutation may already be gone from the list.
    if (rs.rows.empty()) return nullptr;
    bool done = false;
    std::string reason;
    for (size_t i = 0; i < rs.columns.size() && i < rs.rows[0].size(); i++) {
      if (rs.columns[i] == "is_done") done = cast::TryUInt8(rs.rows[0][i]).value_or(0) != 0;
      // Servers from 19.x on tell why a mutation keeps failing.
      if (rs.columns[i] == "latest_fail_reason") reason = cast::TryString(rs.rows[0][i]).value_or("");
    }
    if (done) return nullptr;
    if (!reason.empty()) {
      log.With("reason", reason).Error(core::Sprintf("mutation %s of table %s failed", id, source_table));
      return core::Errorf("mutation %s of table %s failed: %s", id, source_table, reason);
    }
    if (core::Now().After(deadline)) {
      log.Error(core::Sprintf("mutation %s of table %s not done after %s", id, source_table, mutation_wait_.String()));
      return core::Errorf("mutation %s of table %s not done after %s", id, source_table, mutation_wait_.String());
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

core::Result<bool> StatementBuilder::ColumnExists(Connection& conn, std::string_view table,
                                                  std::string_view column) const {
  auto rs = TC_TRY(conn.Query(core::Sprintf(
      "SELECT count() FROM system.columns WHERE database = currentDatabase() AND table = %s AND name = %s",
      QuoteString(table), QuoteString(column))));
  return !rs.rows.empty() && TC_TRY(cast::TryUInt64(rs.rows[0][0])) > 0;
}

}  // namespace tarvodata::internal::pkg::storage::clickhouse
