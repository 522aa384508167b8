#pragma once
// ClickHouse's HTTP interface: statements in the request body, the database, user and
// password of the events store's URL, results read in JSONCompact and typed as the server
// reports them, and server exceptions with their code, message and stack trace.
#include <memory>
#include <string>
#include <string_view>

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

class HTTPConnection final : public Connection {
 public:
  HTTPConnection(Endpoint ep, std::shared_ptr<http::Client> client);
  // "?" arguments are written into the text as literals.
  core::Result<int64_t> Exec(std::string_view sql, std::span<const Value> args = {}) override;
  core::Result<ResultSet> Query(std::string_view sql, std::span<const Value> args = {}) override;
  // Sends the statement as it is; the reply's body.
  core::Result<std::string> Post(std::string_view sql);
  // Sends the statement and its data as the reader makes them (chunked).
  core::Result<std::string> PostStream(std::unique_ptr<io::Reader> body);
  const Endpoint& endpoint() const { return ep_; }

 private:
  core::Result<std::string> Send(http::Request& req);
  Endpoint ep_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace tarvodata::internal::pkg::storage::clickhouse
