/*
 * Sends SQL as HTTP POST bodies to one of several replicas and turns the replies into typed rows
 * or errors. Query and QueryWithin both go through Read, which binds the arguments, posts through
 * PostWith and Send, and decodes the JSON reply cell by cell; Exec posts the same way through its
 * own client and drops the reply. PostWith and PostStream walk the replica list and share
 * current_, the index of the replica that last answered. The walk relies on Unreachable, which
 * reads the text of the error that Send wraps.
 */
#include "tarvodata/internal/pkg/storage/clickhouse/conn.h"

#include "platform/core/fmt.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/storage/clickhouse/literal.h"

namespace tarvodata::internal::pkg::storage::clickhouse {

namespace cast = sharedutil::cast;

std::string Exception::Message() const { return core::Sprintf("code: %d, message: %s", code, message); }

core::Error ParseException(std::string_view body) {
  // The marker may stand anywhere, not just at the start, because Read also passes bodies in which
  // part of a result comes before the exception.
  size_t at = body.find("Code: ");
  if (at == std::string_view::npos) return nullptr;
  // Six is the length of "Code: ". The digit loop below stops after nine digits, so the code is at
  // most 999999999 and fits int32_t; a tenth digit stays in the text, matches neither separator
  // and gives null.
  std::string_view s = body.substr(at + 6);
  size_t n = 0;
  int64_t code = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 9) code = code * 10 + (s[n++] - '0');
  if (n == 0) return nullptr;
  s = s.substr(n);
  auto e = std::make_shared<Exception>();
  e->code = static_cast<int32_t>(code);
  // The long form is tested first because it also begins with ", ", which the shorter test would
  // accept, leaving "e.displayText() = " in the message. Its length is the 20 skipped here.
  if (s.starts_with(", e.displayText() = ")) {
    s = s.substr(20);
  } else if (s.starts_with(". ") || s.starts_with(", ")) {
    s = s.substr(2);
  } else {
    return nullptr;
  }
  // The trace is split off before the tails are cut: each tail cut drops everything after its
  // marker, so cutting first would lose the trace.
  size_t stack = s.find("\n\nStack trace:");
  if (stack == std::string_view::npos) stack = s.find("\nStack trace:");
  if (stack != std::string_view::npos) {
    e->stack_trace = std::string(s.substr(stack));
    while (!e->stack_trace.empty() && (e->stack_trace.front() == '\n')) e->stack_trace.erase(0, 1);
    s = s.substr(0, stack);
  }
  for (std::string_view tail : {", e.what() = ", " (version "}) {
    size_t t = s.rfind(tail);
    if (t != std::string_view::npos) s = s.substr(0, t);
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  e->message = std::string(s);
  return core::Error(std::move(e));
}

// The mask is the same for every password, so not even the length shows; without a password the
// key is left out.
std::string Endpoint::Redacted() const {
  std::string s = base + "?database=" + database;
  if (!user.empty()) s += "&username=" + user;
  if (!password.empty()) s += "&password=xxxxx";
  return s;
}

// Credentials may come from the query keys or from the user part before the host. The query keys
// win, and the user part fills only what they leave empty, each field on its own.
core::Result<Endpoint> ParseURL(std::string_view raw) {
  auto u = url::Parse(raw);
  // The parser's error quotes the URL, password included; say only what is wrong.
  if (!u.ok()) return core::errors::New("ClickHouse URL does not parse");
  if (u->host.empty()) return core::errors::New("ClickHouse URL has no host");
  std::string scheme = u->scheme;
  std::string host = u->Hostname();
  std::string port = u->Port();
  if (scheme == "tcp") {
    scheme = "http";
    if (port.empty() || port == "9000") port = "8123";
  } else if (scheme != "http" && scheme != "https") {
    return core::Errorf("ClickHouse URL scheme %q is not tcp, http or https", scheme);
  }
  // A colon in the bare host name means an IPv6 address, which needs its brackets back before a
  // port can follow: "::1" with port 18123 becomes "[::1]:18123".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  Endpoint ep;
  ep.base = scheme + "://" + host + (port.empty() ? "" : ":" + port);
  auto q = u->Query();
  ep.database = q.Get("database");
  ep.user = q.Get("username");
  ep.password = q.Get("password");
  if (u->has_user) {
    // The first colon splits name from password, so a password may hold further colons. With no
    // colon the whole text is the user name and the password stays empty.
    size_t colon = u->user.find(':');
    if (ep.user.empty()) ep.user = u->user.substr(0, colon);
    if (ep.password.empty() && colon != std::string::npos) ep.password = u->user.substr(colon + 1);
  }
  if (ep.database.empty()) ep.database = "default";
  return ep;
}

// The answer rests on the wording of the message, so wrapping an error must keep its text. Both
// parts must match: a time-out alone may also come after the statement was sent, when asking
// another replica could run it twice.
bool Unreachable(const core::Error& err) {
  // The HTTP client's dial failures read "...: dial tcp host:port: connect: <reason>".
  if (!err) return false;
  std::string m = err.Message();
  // A connection refused, or one that did not open within the connect time-out.
  return m.find(": dial tcp ") != std::string::npos &&
         (m.find(": connect: ") != std::string::npos || m.find(": i/o timeout") != std::string::npos);
}

// ddl_ can copy client_ here because the class declares client_ first and members are initialised
// in that order.
HTTPConnection::HTTPConnection(Endpoint ep, std::shared_ptr<http::Client> client)
    : client_(std::move(client)), ddl_(client_) {
  eps_.push_back(std::move(ep));
}

HTTPConnection::HTTPConnection(std::vector<Endpoint> replicas, std::shared_ptr<http::Client> client)
    : HTTPConnection(std::move(replicas), client, client) {}

HTTPConnection::HTTPConnection(std::vector<Endpoint> replicas, std::shared_ptr<http::Client> client,
                               std::shared_ptr<http::Client> ddl)
    : eps_(std::move(replicas)), client_(std::move(client)), ddl_(std::move(ddl)) {
  // The list must never be empty: endpoint() and the replica loops take an index modulo its size,
  // and the loops need one attempt to have a result to return.
  if (eps_.empty()) eps_.push_back(Endpoint{});
  if (!ddl_) ddl_ = client_;
}

namespace {

// User and password stay out of the URL; Send puts them in a header. The query part is already
// open, so PostStream can add its settings after "&".
std::string Target(const Endpoint& ep) { return ep.base + "/?database=" + url::QueryEscape(ep.database); }

// Lends the caller's body to one attempt and notes whether any of it was taken.
class Lent final : public io::Reader {
 public:
  // Both references must outlive the request. In PostStream the flag is declared before the
  // request, so it is destroyed after it.
  Lent(io::Reader& r, bool& taken) : r_(r), taken_(taken) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    // Set before the read, so a read that fails or yields nothing still counts as taken and rules
    // out another attempt.
    taken_ = true;
    return r_.Read(p, n);
  }

 private:
  io::Reader& r_;
  bool& taken_;
};

}  // namespace

// No limit is passed, so the reply is read whole; max_result_bytes_ bounds only Query and
// QueryWithin.
core::Result<std::string> HTTPConnection::Post(std::string_view sql) { return PostWith(*client_, sql); }

// Each replica is asked at most once, starting with the one in use: with three replicas and
// current_ at 2 the order is 2, 0, 1. If none can be reached, the error of the last one tried is
// returned.
core::Result<std::string> HTTPConnection::PostWith(http::Client& client, std::string_view sql, size_t limit) {
  size_t first = current_.load();
  core::Error last;
  for (size_t i = 0; i < eps_.size(); i++) {
    size_t at = (first + i) % eps_.size();
    const Endpoint& ep = eps_[at];
    auto req = TC_TRY(http::Request::New("POST", Target(ep), std::string(sql)));
    auto r = Send(client, ep, req, limit);
    // Any failure other than an unreachable server ends the walk, a server exception included,
    // because the statement may have run. current_ moves only on success at a different replica.
    if (r.ok() || !Unreachable(r.error())) {
      if (r.ok() && at != first % eps_.size()) current_.store(at);
      return r;
    }
    last = r.error();
  }
  return last;
}

core::Result<std::string> HTTPConnection::PostStream(std::unique_ptr<io::Reader> body, std::string_view settings) {
  size_t first = current_.load();
  core::Error last;
  for (size_t i = 0; i < eps_.size(); i++) {
    size_t at = (first + i) % eps_.size();
    const Endpoint& ep = eps_[at];
    // The loop goes on only while this is false, so the next replica gets the body from its very
    // beginning.
    bool taken = false;
    std::string target = Target(ep);
    // The settings are appended as they stand, so the caller must have escaped their values.
    if (!settings.empty()) target.append("&").append(settings);
    auto req = TC_TRY(
        http::Request::New(ctx::Context::Background(), "POST", target, std::make_unique<Lent>(*body, taken), -1));
    auto r = Send(*client_, ep, req);
    // Rows once read went out, maybe in part: they are never sent a second time.
    if (r.ok() || taken || !Unreachable(r.error())) {
      if (r.ok() && at != first % eps_.size()) current_.store(at);
      return r;
    }
    last = r.error();
  }
  return last;
}

core::Result<std::string> HTTPConnection::Send(http::Client& client, const Endpoint& ep, http::Request& req,
                                               size_t limit) {
  req.header.Set("Content-Type", "text/plain; charset=utf-8");
  if (!ep.user.empty() || !ep.password.empty()) req.SetBasicAuth(ep.user, ep.password);
  auto resp = client.Do(req);
  if (!resp.ok()) return core::Errorf("ClickHouse at %s: %w", ep.base, resp.error());
  core::Result<std::string> body = std::string();
  // The limit applies to results only. Any other status is read whole, since its body holds the
  // error text that ParseException needs.
  if (limit == 0 || (*resp)->status_code != 200) {
    body = io::ReadAll(*(*resp)->body);
  } else {
    // Read as it arrives, and no further than the bound.
    char buf[64 << 10];
    for (;;) {
      auto n = (*resp)->body->Read(buf, sizeof buf);
      if (!n.ok()) {
        body = n.error();
        break;
      }
      if (*n == 0) break;
      body->append(buf, *n);
      // The check follows the append, so the body can pass the limit by at most one 64 KiB buffer
      // before reading stops. A reply of exactly `limit` bytes is accepted.
      if (body->size() > limit) {
        (*resp)->Close();
        return storage::ErrResultTooLarge;
      }
    }
  }
  if (!body.ok()) return core::Errorf("ClickHouse at %s: reading the reply: %w", ep.base, body.error());
  if ((*resp)->status_code != 200) {
    // Returned unwrapped, so callers can get the Exception itself with its code and stack trace.
    if (core::Error e = ParseException(*body)) return e;
    return core::Errorf("ClickHouse at %s answered %s: %s", ep.base, (*resp)->status, body->substr(0, 512));
  }
  return std::move(*body);
}

// The result is 0 for every statement that succeeds; it is not a count of affected rows.
core::Result<int64_t> HTTPConnection::Exec(std::string_view sql, std::span<const Value> args) {
  std::string text = TC_TRY(Bind(sql, args));
  TC_CHECK(PostWith(*ddl_, text).error());
  return int64_t{0};
}

namespace {

std::string_view Unwrap(std::string_view t, std::string_view outer) {
  // The size test demands at least one character inside the brackets. "Nullable(Int64)" has 15
  // characters, so 15 - 8 - 2 = 5 are taken from position 9, giving "Int64".
  if (t.size() > outer.size() + 2 && t.starts_with(outer) && t[outer.size()] == '(' && t.back() == ')')
    return t.substr(outer.size() + 1, t.size() - outer.size() - 2);
  return t;
}

// Integers as the server writes them: 64-bit ones quoted or, on newer servers, bare; the
// text is read as it stands, so no value passes through a double.
template <class T>
core::Result<Value> Int(const json::Value& v) {
  std::string_view text;
  if (v.IsString())
    text = v.AsString();
  else if (const json::Number* n = v.AsNumber())
    text = n->String();
  else
    return core::Errorf("ClickHouse integer cell is no number");
  // Unsigned types need their own parser: 18446744073709551615 is a valid UInt64 but does not fit
  // int64_t.
  if constexpr (std::is_signed_v<T>) {
    auto r = TC_TRY(cast::ParseInt(text, 10, 64));
    return Value(static_cast<T>(r));
  } else {
    auto r = TC_TRY(cast::ParseUint(text, 10, 64));
    return Value(static_cast<T>(r));
  }
}

// A result cell from its JSON form and the server's type name.
core::Result<Value> CellFromJSON(std::string_view type, const json::Value& v) {
  // Tested before the type, so a null cell becomes an empty Value in a column of any type.
  if (v.IsNull()) return Value();
  std::string_view t = Unwrap(Unwrap(type, "Nullable"), "LowCardinality");
  if (t == "UInt8") return Int<uint8_t>(v);
  if (t == "UInt16") return Int<uint16_t>(v);
  if (t == "UInt32") return Int<uint32_t>(v);
  if (t == "UInt64") return Int<uint64_t>(v);
  if (t == "Int8") return Int<int8_t>(v);
  if (t == "Int16") return Int<int16_t>(v);
  if (t == "Int32") return Int<int32_t>(v);
  if (t == "Int64") return Int<int64_t>(v);
  if (t == "Float32" || t == "Float64") {
    double d = 0;
    if (v.IsString())
      TC_CHECK(cast::ParseFloat(v.AsString(), 64, d));
    else if (const json::Number* n = v.AsNumber())
      TC_CHECK(cast::ParseFloat(n->String(), 64, d));
    else
      d = v.AsFloat();
    return t == "Float32" ? Value(static_cast<float>(d)) : Value(d);
  }
  if (t == "Date") return Value(TC_TRY(cast::ParseTime("2006-01-02", v.AsString())));
  if (t.starts_with("DateTime")) return Value(TC_TRY(cast::ParseTime("2006-01-02 15:04:05", v.AsString())));
  // Types not listed above do not fail the query: strings pass as text, and other cells, such as
  // arrays, become their JSON text.
  if (v.IsString()) return Value(v.AsString());
  return Value(json::Marshal(v));
}

}  // namespace

core::Result<ResultSet> HTTPConnection::Query(std::string_view sql, std::span<const Value> args) {
  return Read(sql, args, max_result_bytes_, nullptr);
}

core::Result<ResultSet> HTTPConnection::QueryWithin(std::string_view sql, std::span<const Value> args,
                                                    ResultBudget& budget) {
  // This also keeps the subtraction below from wrapping and from giving 0, which Send takes as no
  // limit. With a maximum of 100 and 70 used, 30 bytes remain; a 30-byte reply uses them up and
  // the next call stops here.
  if (budget.used >= max_result_bytes_) return storage::ErrResultTooLarge;
  return Read(sql, args, max_result_bytes_ - budget.used, &budget.used);
}

core::Result<ResultSet> HTTPConnection::Read(std::string_view sql, std::span<const Value> args, size_t limit,
                                             size_t* counted) {
  // Trailing semicolons, spaces and newlines are then removed, so that the FORMAT clause still
  // belongs to the statement.
  std::string text = TC_TRY(Bind(sql, args));
  while (!text.empty() && (text.back() == ';' || text.back() == ' ' || text.back() == '\n')) text.pop_back();
  // The newline matters: after a statement ending in a "--" comment, FORMAT on the same line would
  // be part of the comment.
  std::string body = TC_TRY(PostWith(*client_, text + "\nFORMAT JSONCompact", limit));
  // Counted before decoding, so a reply that arrives whole but does not decode still uses up
  // budget.
  if (counted) *counted += body.size();
  json::Value doc;
  json::Decoder dec(body);
  // Keeps numbers as their text, which Int reads; as doubles, integers above 2^53 would lose
  // digits.
  dec.UseNumber();
  // Send looks for exceptions only in replies whose status is not 200, so one that follows a 200
  // status shows up here as broken JSON.
  if (core::Error err = dec.Decode(doc)) {
    // An exception met after the reply began comes at the end of the body.
    if (core::Error e = ParseException(body)) return e;
    return core::Errorf("ClickHouse result does not decode: %w", err);
  }
  ResultSet rs;
  std::vector<std::string> types;
  if (const json::Value* meta = doc.Find("meta")) {
    for (const auto& m : meta->AsArray()) {
      const json::Value* name = m.Find("name");
      const json::Value* type = m.Find("type");
      // A missing name or type is stored as empty text, so columns and types keep the same length.
      rs.columns.push_back(name ? name->AsString() : "");
      types.push_back(type ? type->AsString() : "");
    }
  }
  if (const json::Value* data = doc.Find("data")) {
    // The row count has its own bound beside the byte limit, checked before anything is reserved
    // for the rows.
    if (data->size() > storage::kMaxResultRows) return storage::ErrResultTooLarge;
    rs.rows.reserve(data->size());
    for (const auto& r : data->AsArray()) {
      const auto& cells = r.AsArray();
      // Guards types[i] below. Without "meta" there are no types, so any row that has cells is
      // refused.
      if (cells.size() != types.size()) return core::errors::New("ClickHouse result row does not match its columns");
      std::vector<Value> row;
      row.reserve(cells.size());
      for (size_t i = 0; i < cells.size(); i++) row.push_back(TC_TRY(CellFromJSON(types[i], cells[i])));
      rs.rows.push_back(std::move(row));
    }
  }
  return rs;
}

}  // namespace tarvodata::internal::pkg::storage::clickhouse
