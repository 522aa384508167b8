#pragma once
// The OpenAPI runtime over the HTTP package: a generated API served as an http::Handler, and
// the client transport of generated clients over http::Client.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/budget.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/openapi/client.h"
#include "platform/openapi/server.h"

namespace openapi::httpapi {

// The request as a generated API reads it; paths are taken relative to base_path. A path
// outside base_path is empty (no route matches it), "/swagger.json" at the root aside.
class Request : public ServerRequest {
 public:
  Request(http::Request& r, std::string_view base_path);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  std::string_view Method() const override { return r_.method; }
  std::string_view Path() const override { return path_; }
  std::string_view EscapedPath() const override { return escaped_; }
  std::vector<std::string> Query(std::string_view name) const override;
  std::vector<std::string> Header(std::string_view name) const override;
  bool HasBody() override;
  core::Result<std::string> ReadBody() override;
  // The peeked byte first, then the rest of the body as it arrives.
  io::Reader* BodyStream() override;
  int64_t ContentLength() const override { return r_.content_length; }
  void SetBodyLimit(int64_t limit) override { limit_ = limit; }
  bool BodyOverLimit() const override { return over_; }
  const ctx::Context& Context() const override { return r_.Context(); }
  http::Request* Underlying() override { return &r_; }

 private:
  class Body : public io::Reader {
   public:
    explicit Body(Request& r) : r_(r) {}
    core::Result<size_t> Read(char* p, size_t size) override;

   private:
    core::Result<size_t> ReadRaw(char* p, size_t size);
    Request& r_;
  };
  http::Request& r_;
  std::string escaped_, path_;
  url::Values query_;
  std::string peeked_;
  bool peeked_done_ = false;
  int64_t limit_ = 0;  // 0: none
  int64_t read_ = 0;   // body bytes handed out so far
  bool over_ = false;
  // What ReadBody holds, under the process's body budget (and the client's share of it) until
  // the request ends.
  http::BodyLease held_{http::BodyBudget::Process(), r_.client};
  Body body_{*this};
};

class Response : public ResponseSink {
 public:
  explicit Response(http::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.Header().Set(name, std::string(value)); }
  void DelHeader(std::string_view name) override { w_.Header().Del(name); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  core::Result<size_t> Write(std::string_view body) override { return w_.Write(body); }
  core::Result<int64_t> ReadFrom(io::Reader& r) override { return w_.ReadFrom(r); }
  bool PullFrom(std::unique_ptr<io::Reader>& r, int64_t size) override { return w_.PullFrom(r, size); }
  http::ResponseWriter& Underlying() { return w_; }

 private:
  http::ResponseWriter& w_;
};

// A plain HTTP handler answering through a sink: headers set on it reach the sink with the
// status; the body follows. Over the adapter's own sink it writes to the HTTP reply itself.
class SinkWriter : public http::ResponseWriter {
 public:
  explicit SinkWriter(ResponseSink& s);
  ::http::Header& Header() override;
  core::Result<size_t> Write(std::string_view p) override;
  void WriteHeader(int status) override;
  void Flush() override;
  bool CanFlush() const override;
  core::Result<int64_t> ReadFrom(io::Reader& r) override;
  bool PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) override;

 private:
  ResponseSink& s_;
  http::ResponseWriter* direct_;  // the HTTP reply under an adapter's sink, else null
  http::Header header_;
  bool wrote_ = false;
};

// The body rule of an operation by method and path relative to the base path (a generated
// API's BodyRuleFor).
using BodyRules = std::function<BodyRule(std::string_view method, std::string_view path)>;

// An http::Handler serving requests under base_path with serve (a generated API's ServeHTTP).
// With rules, the server asks it of a request's head what the matched operation makes of the
// body (http::Handler::RouteBody): its cap, and whether it streams.
std::shared_ptr<http::Handler> NewHandler(std::string base_path,
                                          std::function<void(ResponseSink&, ServerRequest&)> serve,
                                          BodyRules rules = nullptr);
// What rules say of r's body, r's path taken relative to base_path as NewHandler routes it.
http::BodyRoute RouteBodyOf(const http::Request& r, std::string_view base_path, const BodyRules& rules);

struct TransportConfig {
  std::string host;       // host, optionally with ":port"
  std::string base_path;  // prefix of every operation's path
  std::vector<std::string> schemes{"http"};
  // A larger reply body fails the call; the services these clients call answer far less.
  size_t max_reply_bytes = 32 << 20;
  // Applied to calls that bring no writer of their own.
  std::shared_ptr<const AuthInfoWriter> default_auth;
};

// The client transport of generated clients. The client is shared and must outlive the
// transport; an operation's own client (ClientOperation::http_client holding an
// http::Client* or a std::shared_ptr<http::Client>) replaces it for that call, and any other
// value there fails the call rather than being passed over.
std::unique_ptr<ClientTransport> NewTransport(TransportConfig config, http::Client* client,
                                              const Registry* formats = &DefaultFormats());

}  // namespace openapi::httpapi
