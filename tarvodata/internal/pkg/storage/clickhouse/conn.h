#pragma once
// ClickHouse's HTTP interface: statements in the request body, the database, user and
// password of the events store's URL, results read in JSONCompact and typed as the server
// reports them, and server exceptions with their code, message and stack trace.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace http {
class Client;
class Request;
}  // namespace http
namespace io {
class Reader;
}  // namespace io

namespace tarvodata::internal::pkg::storage::clickhouse {

// An exception the server reported.
class Exception : public core::ErrorBase {
 public:
  int32_t code = 0;
  std::string message;
  std::string stack_trace;
  // "code: <code>, message: <message>"
  std::string Message() const override;
};

// The exception in a reply body of either form the servers write
// ("Code: 60, e.displayText() = DB::Exception: ..., e.what() = DB::Exception" and
// "Code: 60. DB::Exception: ... (UNKNOWN_TABLE) (version 23.8.1.1)"); null when the body is
// none of them.
core::Error ParseException(std::string_view body);

// Where the HTTP interface is and who speaks to it. The password never reaches a log line:
// Redacted() is the form logs get.
struct Endpoint {
  std::string base;  // "http://host:port" or "https://host:port"
  std::string database;
  std::string user;
  std::string password;
  std::string Redacted() const;
};

// "tcp://host[:port]?username=..&password=..&database=.." means the HTTP interface of that
// host: port 9000 or none becomes 8123, another port is kept. http and https URLs are used
// as given, with the same query keys honoured.
core::Result<Endpoint> ParseURL(std::string_view url);

// Whether the error is a server that could not be reached at all: nothing of the request
// left this side, so another replica may be asked instead.
bool Unreachable(const core::Error& err);

class HTTPConnection final : public Connection {
 public:
  HTTPConnection(Endpoint ep, std::shared_ptr<http::Client> client);
  // Statements go to one replica at a time, the first at start. When the one in use cannot be
  // reached (nothing of the statement was sent), the next in list order is asked, round the
  // list once, and the one that answered stays in use. A reply that broke off is never sent
  // again: the server may have run the statement.
  HTTPConnection(std::vector<Endpoint> replicas, std::shared_ptr<http::Client> client);
  // Exec's statements (no result rows: tables, columns, mutations) go through `ddl`.
  HTTPConnection(std::vector<Endpoint> replicas, std::shared_ptr<http::Client> client,
                 std::shared_ptr<http::Client> ddl);
  // "?" arguments are written into the text as literals.
  core::Result<int64_t> Exec(std::string_view sql, std::span<const Value> args = {}) override;
  core::Result<ResultSet> Query(std::string_view sql, std::span<const Value> args = {}) override;
  core::Result<ResultSet> QueryWithin(std::string_view sql, std::span<const Value> args, ResultBudget& budget) override;
  // Sends the statement as it is; the reply's body.
  core::Result<std::string> Post(std::string_view sql);
  // Sends the statement and its data as the reader makes them (chunked). `settings`
  // ("name=value&...") go with the request: old servers take no SETTINGS in an INSERT.
  core::Result<std::string> PostStream(std::unique_ptr<io::Reader> body, std::string_view settings = {});
  // A query's reply longer than this is ErrResultTooLarge.
  void SetMaxResultBytes(size_t n) { max_result_bytes_ = n; }
  // The replica in use.
  const Endpoint& endpoint() const { return eps_[current_.load() % eps_.size()]; }

 private:
  // The reply's body; one longer than `limit` bytes (0: none) is ErrResultTooLarge, read no further.
  core::Result<std::string> Send(http::Client& client, const Endpoint& ep, http::Request& req, size_t limit = 0);
  core::Result<std::string> PostWith(http::Client& client, std::string_view sql, size_t limit = 0);
  // The reply read no further than `limit` bytes, as a result set.
  core::Result<ResultSet> Read(std::string_view sql, std::span<const Value> args, size_t limit, size_t* counted);
  std::vector<Endpoint> eps_;
  std::atomic<size_t> current_{0};
  std::shared_ptr<http::Client> client_, ddl_;
  size_t max_result_bytes_ = storage::kMaxResultBytes;
};

}  // namespace tarvodata::internal::pkg::storage::clickhouse
