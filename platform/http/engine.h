#pragma once
// The routing engine: route groups, path parameters (":id") and wildcards ("*path"),
// a middleware chain with Next and Abort, a per-request context with named values,
// 404 and (optionally) 405 replies. Requests are routed on their canonical method and path
// (canonical.h); a parameter that would decode to a value holding "/" or ".." matches nothing.
#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace http {

class Context;
using HandlerFn = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFn>;

// The engine's reply writer: the status is kept until the first write, and the
// written size is -1 until anything (even an empty head) went out.
class EngineWriter : public ResponseWriter {
 public:
  explicit EngineWriter(ResponseWriter& w) : w_(&w) {}
  ::http::Header& Header() override { return w_->Header(); }
  core::Result<size_t> Write(std::string_view p) override;
  void WriteHeader(int code) override;
  void Flush() override;
  bool CanFlush() const override { return w_->CanFlush(); }
  core::Result<Hijacked> Hijack() override;
  core::Result<int64_t> ReadFrom(io::Reader& r) override;
  bool SetIfAbsent(const std::string& key, std::string_view value) override { return w_->SetIfAbsent(key, value); }
  // Passed on while nothing went out; the engine then leaves the reply to the resumed handler.
  Resume Park() override;
  bool Parked() const { return parked_; }

  int Status() const { return status_; }
  int Size() const { return size_; }
  bool Written() const { return size_ != -1; }
  // Sends the head with the kept status unless something went out already.
  void WriteHeaderNow();
  ResponseWriter& Underlying() { return *w_; }
  // Lets middleware put a wrapper between the engine and the connection.
  void SetUnderlying(ResponseWriter& w) { w_ = &w; }

 private:
  ResponseWriter* w_;
  int status_ = StatusOK;
  int size_ = -1;
  bool parked_ = false;
};

// What the matched route's handlers (or the 404 and 405 chains) had sent when they returned,
// before the engine finished the reply: the head of a reply that wrote none, its own 404 and
// 405 texts. Kept under kChainReplyKey in the request's attributes, when a middleware around
// the engine attached them, so that it reports what the handlers did; size is -1 when
// nothing went out.
struct ChainReply {
  int status = StatusOK;
  int size = -1;
};
inline constexpr std::string_view kChainReplyKey = "http.ChainReply";

struct Param {
  std::string key;
  std::string value;
};

class Engine;

class Context {
 public:
  static constexpr size_t kAbortIndex = static_cast<size_t>(-1) / 2;

  Context(Engine& e, ::http::Request& r, ResponseWriter& w);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ::http::Request& Request() { return *req_; }
  const ::http::Request& Request() const { return *req_; }
  EngineWriter& Writer() { return writer_; }
  // The request's context (cancellation, deadline, values).
  const ctx::Context& Ctx() const { return req_->Context(); }

  // Runs the rest of the chain; middleware calls it to wrap what follows.
  void Next();
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }
  void AbortWithStatus(int code);
  // The matched route pattern ("/users/:id"), "" for no route.
  const std::string& FullPath() const { return full_path_; }
  // The path the engine routed on (CanonicalPath of the request's escaped path).
  const std::string& RoutedPath() const { return routed_path_; }
  void SetRoutedPath(std::string p) { routed_path_ = std::move(p); }

  // Named values shared by the handlers of one request.
  void Set(const std::string& key, std::any value) { keys_[key] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  std::string GetString(std::string_view key) const {
    auto* s = Value<std::string>(key);
    return s ? *s : std::string();
  }
  const std::map<std::string, std::any, std::less<>>& Keys() const { return keys_; }

  // Path parameters of the matched route.
  std::string Param(std::string_view name) const;
  const std::vector<::http::Param>& Params() const { return params_; }
  void AddParam(std::string key, std::string value) { params_.push_back({std::move(key), std::move(value)}); }

  // Query string (first value; presence told apart).
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(""); }
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string DefaultQuery(std::string_view key, std::string_view def) const {
    return GetQuery(key).value_or(std::string(def));
  }
  std::vector<std::string> QueryArray(std::string_view key) const;
  const url::Values& QueryValues() const;
  // Form body fields (url-encoded or multipart), without the query string. A body that
  // fails to parse answers its error; handlers reply 400 with it.
  core::Result<std::string> PostForm(std::string_view key) { return DefaultPostForm(key, ""); }
  core::Result<std::optional<std::string>> GetPostForm(std::string_view key);
  core::Result<std::string> DefaultPostForm(std::string_view key, std::string_view def) {
    auto v = GetPostForm(key);
    if (!v.ok()) return v.error();
    return v->value_or(std::string(def));
  }
  // Request header (first value).
  std::string GetHeader(std::string_view key) const { return req_->header.Get(key); }
  // Sets a reply header; an empty value deletes it.
  void Header(std::string_view key, std::string value);
  std::string ContentType() const;

  // Failures collected while serving (for middleware that reports them).
  void Error(core::Error err) { errors_.push_back(std::move(err)); }
  const std::vector<core::Error>& Errors() const { return errors_; }

  // Replies.
  void Status(int code) { writer_.WriteHeader(code); }
  void String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", text); }
  void Data(int code, std::string_view content_type, std::string_view body);
  // A reply of already-encoded JSON.
  void JSONBytes(int code, std::string_view json) { Data(code, "application/json; charset=utf-8", json); }
  void Redirect(int code, std::string_view location);

  // Internal: the engine sets the chain before running it.
  void SetChain(const HandlersChain* chain, std::string full_path) {
    chain_ = chain;
    full_path_ = std::move(full_path);
  }
  void Reset(size_t index) { index_ = index; }

 private:
  Engine* engine_;
  ::http::Request* req_;
  EngineWriter writer_;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = static_cast<size_t>(-1);
  std::string full_path_;
  std::string routed_path_;
  std::vector<::http::Param> params_;
  std::map<std::string, std::any, std::less<>> keys_;
  std::vector<core::Error> errors_;
  mutable std::optional<url::Values> query_;
};

class RouterGroup {
 public:
  RouterGroup(Engine* engine, std::string base, HandlersChain handlers)
      : engine_(engine), base_(std::move(base)), handlers_(std::move(handlers)) {}

  RouterGroup Group(std::string_view relative, HandlersChain handlers = {}) const;
  void Use(HandlersChain middleware);
  void Use(HandlerFn middleware) { Use(HandlersChain{std::move(middleware)}); }
  // bodies, when set, is asked what the route makes of a request's body (Handler::RouteBody):
  // a handler the route serves through (a mounted API) speaks for its own operations.
  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers,
              std::shared_ptr<const Handler> bodies = nullptr);
  void GET(std::string_view p, HandlersChain h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, HandlersChain h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, HandlersChain h) { Handle("PUT", p, std::move(h)); }
  void PATCH(std::string_view p, HandlersChain h) { Handle("PATCH", p, std::move(h)); }
  void DELETE(std::string_view p, HandlersChain h) { Handle("DELETE", p, std::move(h)); }
  void HEAD(std::string_view p, HandlersChain h) { Handle("HEAD", p, std::move(h)); }
  void OPTIONS(std::string_view p, HandlersChain h) { Handle("OPTIONS", p, std::move(h)); }
  // Every common method.
  void Any(std::string_view p, HandlersChain h, std::shared_ptr<const Handler> bodies = nullptr);
  const std::string& BasePath() const { return base_; }

 protected:
  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

struct EngineOptions {
  // A request for "/a/" served by "/a" (or the reverse) is redirected (301 for GET,
  // 307 otherwise).
  bool redirect_trailing_slash = true;
  // Answer 405 (with Allow) when the path exists for other methods; else 404.
  bool handle_method_not_allowed = false;
};

class Engine : public Handler, public RouterGroup {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine() override;

  void ServeHTTP(ResponseWriter& w, ::http::Request& r) override;
  // What the route the request's head matches says of its body (the bodies its route was
  // added with), its cap no more than its chain's CapBody steps state; nothing for a route
  // added with neither.
  BodyRoute RouteBody(const ::http::Request& r) const override;
  // Global middleware (also runs for 404 and 405).
  void Use(HandlersChain middleware);
  void Use(HandlerFn middleware) { Use(HandlersChain{std::move(middleware)}); }
  void NoRoute(HandlersChain handlers);
  void NoMethod(HandlersChain handlers);

  // Internal, for RouterGroup.
  void AddRoute(std::string_view method, const std::string& path, HandlersChain handlers,
                std::shared_ptr<const Handler> bodies = nullptr);

  struct Route {
    std::string method, path;
  };
  std::vector<Route> Routes() const;

 private:
  struct Node;
  struct Tree;
  void RebuildErrorChains();
  void ServeError(Context& c, int code, std::string_view message);

  EngineOptions opt_;
  std::map<std::string, std::unique_ptr<Tree>> trees_;
  HandlersChain no_route_, no_method_, all_no_route_, all_no_method_;
  std::vector<Route> routes_;
};

// Middleware holding request bodies to limit bytes: a body fails to read with ErrBodyTooLarge
// past the limit, and with refuse_declared a longer declared length is answered 413 at once.
// Without it, a route's own check of the declared length answers in its own words. What the
// routes read counts against the process's body budget (budget.h) until the request ends: a
// declared length that does not fit is answered 503 before any of the body is read, and a
// read that passes the budget fails with ErrBodyBudget.
// With refuse_declared the step is a CapBody one: the server hears of the limit from the head.
HandlerFn BodyLimit(int64_t limit, bool refuse_declared = true);

// A step that holds its route's body to a cap stated once for both who ask: check runs with the
// request and that cap (it answers a longer declared length at once, unread, in the route's own
// words, and keeps what the route reads within the cap), and the engine, finding the step in the
// route's chain, tells the server the same cap from the head (RouteBody), so a body the route
// refuses is answered before any of it is read, never spilled to disk first. cap must be positive.
HandlerFn CapBody(int64_t cap, std::function<void(Context&, int64_t cap)> check);
// The least cap the chain's CapBody steps state; 0 when none does.
int64_t BodyCapOf(const HandlersChain& chain);

}  // namespace http
