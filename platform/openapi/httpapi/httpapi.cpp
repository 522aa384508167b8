#include "platform/openapi/httpapi/httpapi.h"

#include <algorithm>

#include "platform/core/fmt.h"
#include "platform/http/canonical.h"
#include "platform/io/io.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/errors.h"

namespace openapi::httpapi {

namespace {

// The canonical path relative to base, "/" for base itself; empty when it lies outside base.
std::string RelativePath(const http::CanonicalTarget& t, std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return t.path;
  if (!t.Under(base)) return "";
  std::string rest = t.path.substr(base.size());
  return rest.empty() ? "/" : rest;
}

}  // namespace

Request::Request(http::Request& r, std::string_view base_path) : r_(r) {
  escaped_ = r.url.EscapedPath();
  // Routed on the form every guard in front of the API decides on. Outside the base no
  // route of the API is meant, so the path stays empty and matches none; the description is
  // the one page also offered at the root.
  http::CanonicalTarget t = http::Canonical(r);
  path_ = RelativePath(t, base_path);
  if (path_.empty() && t.path == "/swagger.json") path_ = t.path;
  query_ = r.url.Query();
}

std::vector<std::string> Request::Query(std::string_view name) const {
  const auto* v = query_.Find(name);
  return v ? *v : std::vector<std::string>{};
}

std::vector<std::string> Request::Header(std::string_view name) const {
  const auto* v = r_.header.Values(name);
  return v ? *v : std::vector<std::string>{};
}

bool Request::HasBody() {
  if (r_.content_length > 0) return true;
  if (r_.content_length == 0 || !r_.body) return false;
  // Length unknown (chunked): a body is there when one byte can be read.
  if (!peeked_done_) {
    peeked_done_ = true;
    char c;
    auto n = r_.body->Read(&c, 1);
    if (n.ok() && *n == 1) peeked_.assign(1, c);
  }
  return !peeked_.empty();
}

core::Result<std::string> Request::ReadBody() {
  // Held whole: a declared body the process has no room for is not read at all (what the server
  // holds of it counts already, and goes back as it is read here), and the rest count as they
  // arrive. The counting stream keeps to the limit when there is one.
  if (int64_t declared = r_.content_length; declared > 0) {
    if (limit_ > 0) declared = std::min(declared, limit_ + 1);
    if (declared > r_.body_held && !http::BodyBudget::Process().Fits(declared - r_.body_held, r_.client))
      return BodyBudgetRefused();
  }
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body_.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    if (!held_.Grow(static_cast<int64_t>(*n))) return BodyBudgetRefused();
    out.append(buf, *n);
  }
}

io::Reader* Request::BodyStream() { return &body_; }

core::Result<size_t> Request::Body::Read(char* p, size_t size) {
  if (size == 0) return size_t{0};
  if (r_.limit_ > 0) {
    // One byte past the limit is enough to know the body is too large.
    int64_t room = r_.limit_ + 1 - r_.read_;
    if (room <= 0) {
      r_.over_ = true;
      return BodyTooLarge();
    }
    if (static_cast<int64_t>(size) > room) size = static_cast<size_t>(room);
    auto n = ReadRaw(p, size);
    if (!n.ok()) return n;
    r_.read_ += static_cast<int64_t>(*n);
    if (r_.read_ > r_.limit_) {
      r_.over_ = true;
      return BodyTooLarge();
    }
    return n;
  }
  return ReadRaw(p, size);
}

core::Result<size_t> Request::Body::ReadRaw(char* p, size_t size) {
  if (!r_.peeked_.empty()) {
    size_t n = std::min(size, r_.peeked_.size());
    std::copy_n(r_.peeked_.data(), n, p);
    r_.peeked_.erase(0, n);
    return n;
  }
  if (!r_.r_.body) return size_t{0};
  return r_.r_.body->Read(p, size);
}

SinkWriter::SinkWriter(ResponseSink& s) : s_(s) {
  auto* a = dynamic_cast<Response*>(&s);
  direct_ = a ? &a->Underlying() : nullptr;
}

::http::Header& SinkWriter::Header() { return direct_ ? direct_->Header() : header_; }

core::Result<size_t> SinkWriter::Write(std::string_view p) {
  if (direct_) return direct_->Write(p);
  WriteHeader(200);
  return s_.Write(p);
}

void SinkWriter::WriteHeader(int status) {
  if (direct_) return direct_->WriteHeader(status);
  if (wrote_) return;
  wrote_ = true;
  for (const auto& [name, values] : header_.map()) {
    s_.DelHeader(name);
    for (const auto& v : values) s_.SetHeader(name, v);
  }
  s_.WriteHeader(status);
}

void SinkWriter::Flush() {
  if (direct_) direct_->Flush();
}

bool SinkWriter::CanFlush() const { return direct_ && direct_->CanFlush(); }

core::Result<int64_t> SinkWriter::ReadFrom(io::Reader& r) {
  if (direct_) return direct_->ReadFrom(r);
  WriteHeader(200);
  return s_.ReadFrom(r);
}

bool SinkWriter::PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) {
  if (direct_) return direct_->PullFrom(src, size);
  WriteHeader(200);
  return s_.PullFrom(src, size);
}

http::BodyRoute RouteBodyOf(const http::Request& r, std::string_view base_path, const BodyRules& rules) {
  if (!rules) return {};
  const http::CanonicalTarget t = http::Canonical(r);
  const std::string path = RelativePath(t, base_path);
  if (path.empty()) return {};
  const BodyRule rule = rules(t.method, path);
  http::BodyRoute route;
  route.cap = rule.limit;
  route.streams = rule.streams;
  return route;
}

namespace {

class APIHandler : public http::Handler {
 public:
  APIHandler(std::string base, std::function<void(ResponseSink&, ServerRequest&)> serve, BodyRules rules)
      : base_(std::move(base)), serve_(std::move(serve)), rules_(std::move(rules)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    Response resp(w);
    // Outside the base path only the description is offered: no route of the API is
    // meant there, whatever the path would be relative to the base.
    const http::CanonicalTarget t = http::Canonical(r);
    if (RelativePath(t, base_).empty() && t.path != "/swagger.json") {
      ServeError(resp, r.method, NewAPIError(404, core::Sprintf("path %s was not found", r.url.EscapedPath())));
      return;
    }
    Request req(r, base_);
    serve_(resp, req);
  }
  http::BodyRoute RouteBody(const http::Request& r) const override { return RouteBodyOf(r, base_, rules_); }

 private:
  std::string base_;
  std::function<void(ResponseSink&, ServerRequest&)> serve_;
  BodyRules rules_;
};

}  // namespace

std::shared_ptr<http::Handler> NewHandler(std::string base_path,
                                          std::function<void(ResponseSink&, ServerRequest&)> serve, BodyRules rules) {
  return std::make_shared<APIHandler>(std::move(base_path), std::move(serve), std::move(rules));
}

namespace {

// The request under construction.
class Building : public ClientRequest {
 public:
  core::Duration timeout = kDefaultClientTimeout;
  std::vector<std::pair<std::string, std::string>> path_params;
  url::Values query;
  http::Header header;
  std::optional<std::string> body;
  io::Reader* stream = nullptr;

  core::Error SetTimeout(core::Duration d) override {
    timeout = d;
    return nullptr;
  }
  core::Error SetPathParam(std::string_view name, std::string value) override {
    path_params.emplace_back(std::string(name), std::move(value));
    return nullptr;
  }
  core::Error SetQueryParam(std::string_view name, std::vector<std::string> values) override {
    query.Del(name);
    for (auto& v : values) query.Add(std::string(name), std::move(v));
    return nullptr;
  }
  core::Error SetHeaderParam(std::string_view name, std::vector<std::string> values) override {
    header.Del(name);
    for (auto& v : values) header.Add(name, std::move(v));
    return nullptr;
  }
  core::Error SetBody(std::string b) override {
    body = std::move(b);
    stream = nullptr;
    return nullptr;
  }
  core::Error SetBodyStream(io::Reader* r) override {
    if (!r) return core::Errorf("no body stream");
    stream = r;
    body.reset();
    return nullptr;
  }
};

// The caller's stream under the request, which owns what it sends.
class Borrowed : public io::Reader {
 public:
  explicit Borrowed(io::Reader& r) : r_(r) {}
  core::Result<size_t> Read(char* p, size_t n) override { return r_.Read(p, n); }

 private:
  io::Reader& r_;
};

class Reply : public ClientResponse {
 public:
  // limit: a body read whole that is larger fails the call (a stream is the reader's).
  Reply(const http::Response& r, size_t limit) : r_(r), limit_(limit) {}
  int Code() const override { return r_.status_code; }
  std::string Message() const override { return r_.status; }
  std::string GetHeader(std::string_view name) const override { return r_.header.Get(name); }
  std::string_view Body() const override {
    if (!read_) {
      read_ = true;
      if (r_.body) {
        auto data = ReadHeld();
        if (data.ok())
          body_ = std::move(*data);
        else
          failed_ = data.error();
      }
    }
    return body_;
  }
  io::Reader& BodyStream() const override {
    if (read_ || !r_.body) {
      rest_ = std::make_unique<io::StringReader>(std::string(Body()));
      return *rest_;
    }
    return *r_.body;
  }
  // A body that broke off while Body() read it.
  const core::Error& Failed() const { return failed_; }

 private:
  // The body whole, within the limit and the process's body budget (which it holds until the
  // reply goes).
  core::Result<std::string> ReadHeld() const {
    if (r_.content_length > 0 && !http::BodyBudget::Process().Fits(std::min<int64_t>(
                                     r_.content_length, static_cast<int64_t>(std::min<size_t>(limit_, INT64_MAX)))))
      return http::ErrBodyBudget;
    std::string out;
    char buf[16 * 1024];
    for (;;) {
      auto n = r_.body->Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) return out;
      if (*n > limit_ - out.size())
        return core::Errorf("io: stream larger than %d bytes", limit_);  // as io::ReadLimited
      if (!held_.Grow(static_cast<int64_t>(*n))) return http::ErrBodyBudget;
      out.append(buf, *n);
    }
  }

  const http::Response& r_;
  size_t limit_;
  mutable http::BodyLease held_{http::BodyBudget::Process()};
  mutable bool read_ = false;
  mutable std::string body_;
  mutable core::Error failed_;
  mutable std::unique_ptr<io::StringReader> rest_;
};

class MediaConsumer : public Consumer {
 public:
  explicit MediaConsumer(std::string mt) : mt_(std::move(mt)) {}
  std::string_view MediaType() const override { return mt_; }

 private:
  std::string mt_;
};

class Transport : public ClientTransport {
 public:
  Transport(TransportConfig c, http::Client* client, const Registry* formats)
      : c_(std::move(c)), client_(client), formats_(formats), default_auth_(c_.default_auth) {}

  void SetDefaultAuthentication(std::shared_ptr<const AuthInfoWriter> auth) override {
    default_auth_ = std::move(auth);
  }

  core::Result<http::Client*> PerCallClient(const ClientOperation& op) const {
    if (!op.http_client.has_value()) return client_;
    if (const auto* p = std::any_cast<http::Client*>(&op.http_client); p && *p) return *p;
    if (const auto* p = std::any_cast<std::shared_ptr<http::Client>>(&op.http_client); p && *p) return p->get();
    return core::Errorf("operation %s: unsupported per-call HTTP client of type %s", op.id,
                        op.http_client.type().name());
  }

  core::Result<std::any> Submit(const ClientOperation& op) override {
    Building req;
    if (op.params)
      if (auto e = op.params->WriteToRequest(req, *formats_)) return e;
    // The call's own writer, else the client's; either replaces an "Authorization" parameter.
    if (const AuthInfoWriter* auth = op.auth ? op.auth : default_auth_.get())
      if (auto e = auth->AuthenticateRequest(req, *formats_)) return e;

    std::string path = op.path;
    for (const auto& [name, value] : req.path_params) {
      std::string ph = "{" + name + "}";
      for (size_t at = path.find(ph); at != std::string::npos; at = path.find(ph, at + 1))
        path.replace(at, ph.size(), url::PathEscape(value));
    }
    const auto& schemes = c_.schemes.empty() ? op.schemes : c_.schemes;
    std::string scheme = schemes.empty() ? "http" : schemes.front();
    for (const auto& s : schemes)
      if (s == "https") scheme = s;
    // One slash between base and operation path, and the base alone for the root "/" (as a
    // path join gives): "/api/v1/x" for "/", never "/api/v1/x/" or "//op".
    std::string joined = c_.base_path;
    if (path != "/" || joined.empty()) {
      if (!joined.empty() && joined.back() == '/' && path.starts_with('/')) joined.pop_back();
      joined += path;
    }
    std::string target = scheme + "://" + c_.host + joined;
    if (!req.query.empty()) target += "?" + req.query.Encode();

    ctx::Context base = op.context ? *op.context : ctx::Context::Background();
    ctx::CancelFunc cancel;  // none to call with the caller's own context
    if (!op.context) std::tie(base, cancel) = base.WithTimeout(req.timeout);
    struct Cancel {
      ctx::CancelFunc f;
      ~Cancel() { f(); }
    } guard{cancel};

    std::unique_ptr<io::Reader> body;
    int64_t length = 0;
    if (req.body) {
      length = static_cast<int64_t>(req.body->size());
      body = std::make_unique<io::StringReader>(*req.body);
    } else if (req.stream) {
      length = -1;  // sent as it is read
      body = std::make_unique<Borrowed>(*req.stream);
    }
    auto built = http::Request::New(base, op.method, target, std::move(body), length);
    if (!built.ok()) return built.error();
    http::Request hr = std::move(*built);
    for (const auto& [k, vs] : req.header.map())
      for (const auto& v : vs) hr.header.Add(k, v);
    std::string accept;
    for (const auto& p : op.produces) accept += (accept.empty() ? "" : ", ") + p;
    if (!accept.empty()) hr.header.Set("Accept", accept);
    if ((req.body || req.stream || op.content_type_always) && !op.consumes.empty())
      hr.header.Set("Content-Type", op.consumes.front());

    auto client = PerCallClient(op);
    if (!client.ok()) return client.error();
    auto resp = (*client)->Do(hr);
    if (!resp.ok()) return resp.error();

    // The consumer goes by the reply's media type before its status is looked at.
    std::string ct = (*resp)->header.Get("Content-Type");
    std::string mt = "application/json";
    if (!ct.empty()) {
      auto parsed = ParseMediaType(ct);
      if (!parsed.ok()) return parsed.error();
      mt = parsed->Base();
    }
    static const std::vector<std::string> known = {"application/json",
                                                   "application/xml",
                                                   "text/xml",
                                                   "text/plain",
                                                   "text/html",
                                                   "text/csv",
                                                   "application/octet-stream",
                                                   "application/vnd.ms-excel",
                                                   "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
    bool ok = false;
    for (const auto& k : known) ok = ok || k == mt || (mt.size() > 5 && mt.compare(mt.size() - 5, 5, "+json") == 0);
    // A download's success is its bytes, whatever type the server names them.
    bool file_reply = (*resp)->status_code / 100 == 2 && std::find(op.produces.begin(), op.produces.end(),
                                                                   "application/octet-stream") != op.produces.end();
    if (!ok && !file_reply) return core::Errorf("no consumer: %q", ct);
    Reply reply(**resp, c_.max_reply_bytes);
    MediaConsumer consumer(mt);
    if (!op.reader) return core::Errorf("operation %s has no response reader", op.id);
    auto result = op.reader->ReadResponse(reply, consumer);
    if (reply.Failed()) return reply.Failed();
    return result;
  }

 private:
  TransportConfig c_;
  http::Client* client_;
  const Registry* formats_;
  std::shared_ptr<const AuthInfoWriter> default_auth_;
};

}  // namespace

std::unique_ptr<ClientTransport> NewTransport(TransportConfig config, http::Client* client, const Registry* formats) {
  return std::make_unique<Transport>(std::move(config), client, formats);
}

}  // namespace openapi::httpapi
