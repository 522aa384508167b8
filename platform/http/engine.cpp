/*
 * Routes HTTP requests through per-method trees of path segments and runs the matched chain of
 * handlers over a per-request Context. Registration goes from a RouterGroup through AddRoute into
 * a tree, with group middleware copied in front of the route's own handlers. ServeHTTP looks the
 * path up, runs the chain, and otherwise tries a trailing-slash redirect, then 405, then 404.
 * EngineWriter holds the status back until the first write or flush, so handlers can still change
 * it. The body-limit steps at the end sit in the same chains, and RouteBody can report their caps
 * without running them. Requests point into the stored chains, so registration has to be finished
 * before serving starts.
 */
#include "platform/http/engine.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>
#include <span>

#include "platform/core/path.h"
#include "platform/core/strings.h"
#include "platform/http/budget.h"
#include "platform/http/canonical.h"
#include "platform/http/middleware.h"

namespace http {

namespace {

bool BodyAllowed(int status) { return !(status >= 100 && status <= 199) && status != 204 && status != 304; }

// The segments after the leading slash; "/" is one empty segment.
std::vector<std::string_view> Split(std::string_view path) {
  // A trailing slash leaves an empty last segment: "/a/" gives "a" and "", while "/a" gives just
  // "a". That is what makes them two different routes.
  return core::strings::Split(core::strings::TrimPrefix(path, "/"), "/");
}

// A segment of the routed (escaped) path as a handler sees it; nothing when it may not be
// handed out (an escape that does not decode, or a value holding "/" or "..").
std::optional<std::string> ParamValue(std::string_view seg) {
  auto v = url::PathUnescape(seg);
  if (!v.ok() || !PathParamAllowed(*v)) return std::nullopt;
  return std::move(*v);
}

// A group's path joined with a relative one, keeping the relative path's trailing slash.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out = core::path::Join({base, rel});
  if (rel.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace

// ---- writer ----

core::Result<size_t> EngineWriter::Write(std::string_view p) {
  WriteHeaderNow();
  auto n = w_->Write(p);
  // A failed write adds nothing to the count, though the header has already gone out by then.
  if (n.ok()) size_ += static_cast<int>(*n);
  return n;
}

core::Result<int64_t> EngineWriter::ReadFrom(io::Reader& r) {
  WriteHeaderNow();
  auto n = w_->ReadFrom(r);
  if (n.ok()) size_ += static_cast<int>(*n);
  return n;
}

void EngineWriter::WriteHeader(int code) {
  // This only records the status; WriteHeaderNow sends it. The last positive code set before the
  // header goes out wins, and later ones are ignored.
  if (code > 0 && status_ != code && !Written()) status_ = code;
}

void EngineWriter::WriteHeaderNow() {
  if (!Written()) {
    // The byte count starts from zero here, so Write and ReadFrom must call this before they add
    // to size_.
    size_ = 0;
    w_->WriteHeader(status_);
  }
}

void EngineWriter::Flush() {
  WriteHeaderNow();
  w_->Flush();
}

ResponseWriter::Resume EngineWriter::Park() {
  // Once the header is out there is nothing left to hand over. parked_ is set only when the
  // underlying writer really parks, because ServeHTTP and ServeError leave the reply alone when
  // they see it.
  if (Written()) return nullptr;
  auto resume = w_->Park();
  if (resume) parked_ = true;
  return resume;
}

core::Result<Hijacked> EngineWriter::Hijack() {
  if (size_ < 0) size_ = 0;
  return w_->Hijack();
}

// ---- context ----

Context::Context(Engine& e, ::http::Request& r, ResponseWriter& w) : engine_(&e), req_(&r), writer_(w) {}

// Runs the rest of the chain, and middleware may call it to wrap the later handlers. In a chain of
// three, if handler 0 calls Next, handlers 1 and 2 run inside that call and index_ comes back as
// 3, so the outer loop ends without running them again.
void Context::Next() {
  if (!chain_) return;
  index_++;
  while (index_ < chain_->size()) {
    (*chain_)[index_](*this);
    // index_ is left as it is on an abort, so each enclosing Next call sees the same value and
    // stops too.
    if (index_ >= kAbortIndex) return;
    index_++;
  }
}

void Context::AbortWithStatus(int code) {
  // The status has to be set before the header is sent; afterwards the writer ignores it.
  Status(code);
  writer_.WriteHeaderNow();
  Abort();
}

const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

std::string Context::Param(std::string_view name) const {
  // Match adds params from left to right, so if a route uses one name twice, the leftmost value is
  // returned.
  for (const auto& p : params_)
    if (p.key == name) return p.value;
  return "";
}

const url::Values& Context::QueryValues() const {
  // The query is parsed on first use and kept, so a later change to raw_query is not seen through
  // this context.
  if (!query_) query_ = url::ParseQuery(req_->url.raw_query).first;
  return *query_;
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  auto* vs = QueryValues().Find(key);
  // An absent key gives nothing, while a key present with an empty value gives an empty string.
  // For "a=1&a=2" the result is "1"; QueryArray returns both.
  if (!vs || vs->empty()) return std::nullopt;
  return (*vs)[0];
}

std::vector<std::string> Context::QueryArray(std::string_view key) const {
  auto* vs = QueryValues().Find(key);
  return vs ? *vs : std::vector<std::string>{};
}

core::Result<std::optional<std::string>> Context::GetPostForm(std::string_view key) {
  // A form that does not parse comes back as an error, which is distinct from the empty optional
  // for a missing key.
  TC_CHECK(req_->ParseForm());
  auto* vs = req_->post_form.Find(key);
  if (!vs || vs->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*vs)[0]);
}

void Context::Header(std::string_view key, std::string value) {
  if (value.empty())
    writer_.Header().Del(key);
  else
    writer_.Header().Set(key, std::move(value));
}

std::string Context::ContentType() const {
  std::string ct = req_->header.Get("Content-Type");
  // "text/html; charset=utf-8" is cut at the semicolon and gives "text/html".
  auto cut = ct.find_first_of("; ");
  return cut == std::string::npos ? ct : ct.substr(0, cut);
}

void Context::Data(int code, std::string_view content_type, std::string_view body) {
  Status(code);
  // One look-up, under the key as the header stores it (canonical), and a value made only
  // when none was set.
  static const std::string kContentType = "Content-Type";
  (void)writer_.SetIfAbsent(kContentType, content_type);
  // Statuses that may not carry a body send just the header, and whatever body the caller passed
  // is dropped.
  if (!BodyAllowed(code)) {
    writer_.WriteHeaderNow();
    return;
  }
  if (body.empty()) {
    writer_.WriteHeaderNow();
    return;
  }
  (void)writer_.Write(body);
}

void Context::Redirect(int code, std::string_view location) {
  if ((code < 300 || code > 308) && code != 201) core::Panic(fmt::format("Cannot redirect with status code {}", code));
  ::http::Redirect(writer_, *req_, location, code);
}

// ---- groups ----

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain handlers) const {
  HandlersChain merged = handlers_;
  for (auto& h : handlers) merged.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, relative), std::move(merged));
}

// Reaches only routes and subgroups made afterwards, because Group and Handle each copy handlers_
// at the time they are called.
void RouterGroup::Use(HandlersChain middleware) {
  for (auto& h : middleware) handlers_.push_back(std::move(h));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain handlers,
                         std::shared_ptr<const Handler> bodies) {
  HandlersChain merged = handlers_;
  for (auto& h : handlers) merged.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_, relative), std::move(merged), std::move(bodies));
}

void RouterGroup::Any(std::string_view p, HandlersChain h, std::shared_ptr<const Handler> bodies) {
  for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"})
    Handle(m, p, h, bodies);
}

// ---- router ----

struct Engine::Node {
  // Keys are segments in escaped form, as they stand in the path. The transparent comparator lets
  // Match look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  // The name belongs to the child in param but is stored on its parent, so one position can have
  // just one param name. wild_name works the same way.
  std::string param_name;
  std::unique_ptr<Node> wild;
  std::string wild_name;
  HandlersChain handlers;
  std::shared_ptr<const Handler> bodies;
  int64_t body_cap = 0;  // BodyCapOf(handlers)
  // Marks a node where a route ends. With only "/a/b" registered, the node for "a" exists but has
  // this false, so "/a" does not match.
  bool has = false;
  std::string full;
};

struct Engine::Tree {
  Node root;

  void Insert(const std::string& path, HandlersChain handlers, std::shared_ptr<const Handler> bodies) {
    auto segs = Split(path);
    Node* n = &root;
    for (size_t i = 0; i < segs.size(); i++) {
      std::string_view s = segs[i];
      if (!s.empty() && s[0] == ':') {
        std::string name(s.substr(1));
        if (name.empty()) core::Panic(fmt::format("wildcards must be named with a non-empty name in path '{}'", path));
        // "/u/:id" and "/u/:name/x" cannot both be registered, since they would share one param
        // node under two names.
        if (n->param && n->param_name != name)
          core::Panic(
              fmt::format("':{}' in new path '{}' conflicts with existing wildcard ':{}'", name, path, n->param_name));
        if (!n->param) {
          n->param = std::make_unique<Node>();
          n->param_name = name;
        }
        n = n->param.get();
      } else if (!s.empty() && s[0] == '*') {
        if (i + 1 != segs.size())
          core::Panic(fmt::format("catch-all routes are only allowed at the end of the path in path '{}'", path));
        std::string name(s.substr(1));
        if (n->wild && n->wild_name != name)
          core::Panic(
              fmt::format("'*{}' in new path '{}' conflicts with existing wildcard '*{}'", name, path, n->wild_name));
        if (!n->wild) {
          n->wild = std::make_unique<Node>();
          n->wild_name = name;
        }
        n = n->wild.get();
      } else {
        auto it = n->statics.find(s);
        if (it == n->statics.end()) it = n->statics.emplace(std::string(s), std::make_unique<Node>()).first;
        n = it->second.get();
      }
    }
    if (n->has) core::Panic(fmt::format("handlers are already registered for path '{}'", path));
    n->has = true;
    n->handlers = std::move(handlers);
    // Must come after the move above: the cap is read from the stored chain, as the argument no
    // longer holds it.
    n->body_cap = BodyCapOf(n->handlers);
    n->bodies = std::move(bodies);
    n->full = path;
  }

  // Tries a static child, then the param, then the catch-all, and backtracks when a branch fails
  // deeper down. With "/a/b" and "/:x/c" registered, "/a/c" enters "a", finds no "c" there, and
  // then matches with x = "a". params may be null when only the node matters.
  const Node* Match(const Node* n, std::span<const std::string_view> segs, size_t i, std::vector<Param>* params) const {
    if (i == segs.size()) return n->has ? n : nullptr;
    std::string_view s = segs[i];
    if (auto it = n->statics.find(s); it != n->statics.end())
      if (auto* m = Match(it->second.get(), segs, i + 1, params)) return m;
    // An empty segment never fills a param, so "/users/" does not match "/users/:id".
    if (n->param && !s.empty()) {
      if (auto v = ParamValue(s)) {
        size_t mark = params ? params->size() : 0;
        if (params) params->push_back({n->param_name, std::move(*v)});
        if (auto* m = Match(n->param.get(), segs, i + 1, params)) return m;
        // Takes back the value pushed for this branch, so a failed attempt leaves nothing in the
        // result.
        if (params) params->resize(mark);
      }
    }
    if (n->wild && n->wild->has) {
      std::string rest;
      for (size_t k = i; k < segs.size(); k++) {
        auto v = ParamValue(segs[k]);
        // One segment that may not be handed out rules out this catch-all as a whole; callers
        // further up can still try their own alternatives.
        if (!v) return nullptr;
        rest += '/';
        rest += *v;
      }
      if (params) params->push_back({n->wild_name, std::move(rest)});
      return n->wild.get();
    }
    return nullptr;
  }

  const Node* Find(std::string_view path, std::vector<Param>* params) const {
    // Split as Split does, into room on the stack: a request's path rarely has more segments.
    boost::container::small_vector<std::string_view, 16> segs;
    for (std::string_view rest = core::strings::TrimPrefix(path, "/");;) {
      auto [seg, after, more] = core::strings::Cut(rest, "/");
      // The segments are views into path. Pushing before the test for more keeps the last segment,
      // even an empty one.
      segs.push_back(seg);
      if (!more) break;
      rest = after;
    }
    return Match(&root, segs, 0, params);
  }
};

Engine::Engine(EngineOptions options) : RouterGroup(this, "/", {}), opt_(options) { RebuildErrorChains(); }
Engine::~Engine() = default;

void Engine::Use(HandlersChain middleware) {
  RouterGroup::Use(std::move(middleware));
  // The error chains hold copies of the middleware, so they must be rebuilt. Unlike existing
  // routes, they therefore pick up middleware added later.
  RebuildErrorChains();
}

void Engine::NoRoute(HandlersChain handlers) {
  no_route_ = std::move(handlers);
  RebuildErrorChains();
}

void Engine::NoMethod(HandlersChain handlers) {
  no_method_ = std::move(handlers);
  RebuildErrorChains();
}

void Engine::RebuildErrorChains() {
  all_no_route_ = handlers_;
  all_no_route_.insert(all_no_route_.end(), no_route_.begin(), no_route_.end());
  all_no_method_ = handlers_;
  all_no_method_.insert(all_no_method_.end(), no_method_.begin(), no_method_.end());
}

void Engine::AddRoute(std::string_view method, const std::string& path, HandlersChain handlers,
                      std::shared_ptr<const Handler> bodies) {
  if (path.empty() || path[0] != '/') core::Panic("path must begin with '/'");
  if (method.empty()) core::Panic("HTTP method can not be empty");
  auto& t = trees_[std::string(method)];
  if (!t) t = std::make_unique<Tree>();
  t->Insert(path, std::move(handlers), std::move(bodies));
  // Reached only if Insert did not panic, so the list holds accepted routes in order of
  // registration.
  routes_.push_back({std::string(method), path});
}

std::vector<Engine::Route> Engine::Routes() const { return routes_; }

namespace {
void RecordChainReply(Context& c) {
  // Most requests carry no attributes: nothing is made for them.
  if (Attributes* a = FindAttributes(c.Ctx()))
    a->Set(std::string(kChainReplyKey), ChainReply{c.Writer().Status(), c.Writer().Size()});
}
}  // namespace

// Sets the code as the pending status before the chain runs, so a handler can replace it. The
// default message goes out only if nothing was written and the status is still that code; with
// another status, just the header is sent. The chain's reply is recorded before the default
// message, so its size does not count that text.
void Engine::ServeError(Context& c, int code, std::string_view message) {
  c.Writer().WriteHeader(code);
  c.Next();
  // A parked reply is the resumed handler's, its status with it.
  if (c.Writer().Parked()) return;
  RecordChainReply(c);
  if (c.Writer().Written()) return;
  if (c.Writer().Status() == code) {
    c.Writer().Header().Set("Content-Type", "text/plain");
    (void)c.Writer().Write(message);
    return;
  }
  c.Writer().WriteHeaderNow();
}

BodyRoute Engine::RouteBody(const ::http::Request& r) const {
  const CanonicalTarget target = Canonical(r);
  auto it = trees_.find(target.method);
  if (it == trees_.end()) return {};
  const Node* n = it->second->Find(target.path, nullptr);
  if (!n) return {};
  BodyRoute route = n->bodies ? n->bodies->RouteBody(r) : BodyRoute{};
  // The smaller positive cap wins, and zero or less means no cap. With 500 from bodies and 1000
  // from the chain the result is 500; with 0 and 1000 it is 1000.
  if (n->body_cap > 0 && (route.cap <= 0 || n->body_cap < route.cap)) route.cap = n->body_cap;
  return route;
}

void Engine::ServeHTTP(ResponseWriter& w, ::http::Request& r) {
  Context c(*this, r, w);
  CanonicalTarget target = Canonical(r);
  const std::string& path = target.path;
  const std::string& method = target.method;
  c.SetRoutedPath(path);
  std::vector<Param> params;
  auto it = trees_.find(method);
  if (it != trees_.end()) {
    if (const Node* n = it->second->Find(path, &params)) {
      for (auto& p : params) c.AddParam(std::move(p.key), std::move(p.value));
      c.SetChain(&n->handlers, n->full);
      c.Next();
      if (c.Writer().Parked()) return;
      RecordChainReply(c);
      // Covers handlers that set a status, or did nothing at all, without writing a body.
      c.Writer().WriteHeaderNow();
      return;
    }
    if (method != "CONNECT" && path != "/" && path != "*" && opt_.redirect_trailing_slash) {
      // "/users/" becomes "/users" and the reverse. The redirect is sent only if the other form
      // has a route for the same method, and it runs no middleware.
      std::string alt = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      auto decoded = url::PathUnescape(alt);
      if (decoded.ok() && it->second->Find(alt, nullptr)) {
        // A 307 makes the client repeat the same method and body, which a 301 does not guarantee
        // for methods such as POST.
        int code = method == "GET" ? StatusMovedPermanently : StatusTemporaryRedirect;
        url::URL u = r.url;
        u.path = std::move(*decoded);
        u.raw_path = alt;
        ::http::Redirect(c.Writer(), r, u.RequestURI(), code);
        c.Writer().WriteHeaderNow();
        return;
      }
    }
  }
  if (opt_.handle_method_not_allowed) {
    std::string allow;
    for (const auto& [m, t] : trees_) {
      // The request's own method has already failed to match, so searching its tree again would
      // find nothing.
      if (m == method) continue;
      if (t->Find(path, nullptr)) allow += (allow.empty() ? "" : ", ") + m;
    }
    if (!allow.empty()) {
      c.Writer().Header().Set("Allow", allow);
      c.SetChain(&all_no_method_, "");
      ServeError(c, StatusMethodNotAllowed, "405 method not allowed");
      return;
    }
  }
  c.SetChain(&all_no_route_, "");
  ServeError(c, StatusNotFound, "404 page not found");
}

namespace {

// Hands out one byte past the limit before it fails: a route whose own cap is the same still
// sees the body run over and answers in its own words. What it hands out counts against the
// process's body budget until the request ends, as the engine's routes keep what they read.
class LimitedBody : public io::Reader {
 public:
  LimitedBody(std::unique_ptr<io::Reader> inner, int64_t limit, std::string client)
      : inner_(std::move(inner)), left_(limit + 1), lease_(BodyBudget::Process(), std::move(client)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    // An empty read succeeds even when the limit is used up, so it has to be tested first.
    if (n == 0) return size_t{0};
    if (left_ <= 0) return ErrBodyTooLarge;
    // With a limit of 10, at most 11 bytes are handed out in total, and the next non-empty read
    // fails with ErrBodyTooLarge.
    if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    auto got = inner_->Read(p, n);
    if (got.ok()) {
      left_ -= static_cast<int64_t>(*got);
      if (!lease_.Grow(static_cast<int64_t>(*got))) return ErrBodyBudget;
    }
    return got;
  }

 private:
  std::unique_ptr<io::Reader> inner_;
  int64_t left_;
  BodyLease lease_;
};

// The step CapBody makes: the engine tells it from other steps by its type.
struct CapBodyStep {
  int64_t cap;
  std::function<void(Context&, int64_t)> check;
  void operator()(Context& c) const { check(c, cap); }
};

void LimitBody(Context& c, int64_t limit, bool refuse_declared) {
  Request& r = c.Request();
  // Without refuse_declared, an overlong declared length passes here and the body fails later,
  // while it is being read.
  if (refuse_declared && r.content_length > limit) return c.AbortWithStatus(StatusRequestEntityTooLarge);
  // A body that would not fit in what the process (or the client's share of it) may still hold
  // is not read at all.
  // What the server holds of it already counts there (and goes back as the route reads it).
  const int64_t more = std::min(r.content_length, limit + 1) - r.body_held;
  // With a declared length of 5000, a limit of 1000 and 200 bytes held, this asks for min(5000,
  // 1001) - 200 = 801 more. If the declared length is zero or less the check is skipped, and the
  // lease in LimitedBody does the accounting as bytes arrive.
  if (more > 0 && !BodyBudget::Process().Fits(more, r.client)) return c.AbortWithStatus(StatusServiceUnavailable);
  if (r.body) r.body = std::make_unique<LimitedBody>(std::move(r.body), limit, r.client);
}

}  // namespace

HandlerFn BodyLimit(int64_t limit, bool refuse_declared) {
  // Only this form is a CapBodyStep, so only this one shows up in BodyCapOf and RouteBody. The
  // plain lambda below limits the body without announcing a cap.
  if (refuse_declared) return CapBody(limit, [](Context& c, int64_t cap) { LimitBody(c, cap, true); });
  return [limit](Context& c) { LimitBody(c, limit, false); };
}

HandlerFn CapBody(int64_t cap, std::function<void(Context&, int64_t cap)> check) {
  // Zero stands for "no cap" in BodyCapOf and Node, so it cannot also be a real cap.
  if (cap <= 0) core::Panic(fmt::format("a route's body cap must be positive, not {}", cap));
  return CapBodyStep{cap, std::move(check)};
}

int64_t BodyCapOf(const HandlersChain& chain) {
  int64_t least = 0;
  for (const HandlerFn& h : chain)
    if (const auto* step = h.target<CapBodyStep>(); step && (least == 0 || step->cap < least)) least = step->cap;
  return least;
}

}  // namespace http
