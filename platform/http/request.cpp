/*
 * Builds and reads HTTP requests, and gives handlers and writers the helpers they share: basic
 * credentials, form parsing, error and redirect replies, and a text dump of a request's head.
 * ParseForm is the centre of the form code: FormValue, PostFormValue and FormFile call it first,
 * and it reads the body once and keeps its outcome in the request. Two wrappers turn a function
 * into a Handler or mark a handler's bodies as streamed, passing on what the wrapped handler says
 * about body routing. The reply helpers set their headers before WriteHeader, since a writer may
 * fix the header at that call, as ResponseRecorder does.
 */
#include "platform/http/request.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/template/html.h"

namespace http {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrBodyNotAllowedSentinel(
    "http: request method or response status code does not allow body");
const core::errors::Sentinel kErrHijackedSentinel("http: connection has been hijacked");
const core::errors::Sentinel kErrNotSupportedSentinel("feature not supported");
const core::errors::Sentinel kErrBodyReadAfterCloseSentinel("http: invalid Read on closed Body");
const core::errors::Sentinel kErrBodyTooLargeSentinel("http: request body too large");
const core::errors::Sentinel kErrMissingFileSentinel("http: no such file");
const core::errors::Sentinel kErrTooManyPartsSentinel("http: request body has too many parts");
}  // namespace
// With constinit the compiler refuses a binding that needs work at run time, so no static
// initializer elsewhere can find one of these references unbound.
constinit const core::Error& ErrBodyNotAllowed = kErrBodyNotAllowedSentinel.error;
constinit const core::Error& ErrHijacked = kErrHijackedSentinel.error;
constinit const core::Error& ErrNotSupported = kErrNotSupportedSentinel.error;
constinit const core::Error& ErrBodyReadAfterClose = kErrBodyReadAfterCloseSentinel.error;
constinit const core::Error& ErrBodyTooLarge = kErrBodyTooLargeSentinel.error;
constinit const core::Error& ErrMissingFile = kErrMissingFileSentinel.error;
constinit const core::Error& ErrTooManyParts = kErrTooManyPartsSentinel.error;

std::string BasicAuthorization(std::string_view username, std::string_view password) {
  std::string pair(username);
  pair += ':';
  pair += password;
  return "Basic " + crypto::Base64Encode(pair);
}

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value) {
  // The scheme is matched without regard to case and includes its one space; all that follows goes
  // to the decoder untouched.
  constexpr std::string_view kScheme = "Basic ";
  if (value.size() < kScheme.size() || !core::strings::EqualFold(value.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  auto decoded = crypto::Base64Decode(value.substr(kScheme.size()));
  if (!decoded.ok()) return std::nullopt;
  auto [user, password, found] = core::strings::Cut(*decoded, ":");
  if (!found) return std::nullopt;
  return BasicCredentials{std::string(user), std::string(password)};
}

namespace {

// The pairs ParseQuery would make of data: its non-empty pieces between "&".
int64_t QueryPairs(std::string_view data) {
  int64_t n = 0;
  while (!data.empty()) {
    auto amp = data.find('&');
    // An "&" at the front ends an empty piece, which is not counted: "a=1&&b=2" gives 2, and
    // "a=1&" gives 1.
    if (amp != 0) n++;
    if (amp == std::string_view::npos) break;
    data.remove_prefix(amp + 1);
  }
  return n;
}

// The lower-case type without its parameters: "Text/HTML; charset=utf-8" becomes "text/html". With
// no ";" the position is npos and substr keeps the whole value.
std::string MediaType(std::string_view ct) {
  auto semi = ct.find(';');
  return core::strings::ToLower(core::strings::Trim(ct.substr(0, semi), " "));
}

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFunc f, std::shared_ptr<const Handler> inner = nullptr)
      : f_(std::move(f)), inner_(std::move(inner)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { f_(w, r); }
  // ServeHTTP runs only f_, so inner_ serves for routing alone. A function wrapped around another
  // handler must pass that handler as inner, or its route is replaced by the default one.
  BodyRoute RouteBody(const Request& r) const override { return inner_ ? inner_->RouteBody(r) : BodyRoute{}; }

 private:
  HandlerFunc f_;
  std::shared_ptr<const Handler> inner_;
};

}  // namespace

core::Result<int64_t> ResponseWriter::ReadFrom(io::Reader& r) { return io::CopyInto(*this, r); }

bool ResponseWriter::SetIfAbsent(const std::string& key, std::string_view value) {
  // One lookup both tests and inserts. The key goes to the map exactly as given, and a key already
  // there counts as present even when its list of values is empty.
  auto [it, made] = Header().map().try_emplace(key);
  if (made) it->second.emplace_back(value);
  return made;
}

core::Error Request::ParseForm() {
  if (form_parsed_) return form_err_;
  // Set before any work, so a failed parse is not tried again on a body already partly read; later
  // calls return the same error.
  form_parsed_ = true;
  core::Error first;
  bool has_body = (method == "POST" || method == "PUT" || method == "PATCH") && body;
  auto boundary = MultipartBoundary(header.Get("Content-Type"));
  if (has_body && boundary && MediaType(header.Get("Content-Type")) == "multipart/form-data") {
    auto mf = ReadMultipartForm(*body, *boundary, kMaxMultipartMemory, &parse_cap);
    if (!mf.ok()) {
      first = mf.error();
    } else {
      // The values are copied into post_form before mf is moved from.
      for (const auto& [k, vs] : mf->value)
        for (const auto& v : vs) post_form.Add(k, v);
      multipart_form = std::move(*mf);
    }
  } else if (has_body && MediaType(header.Get("Content-Type")) == "application/x-www-form-urlencoded") {
    // Form bodies are read whole; cap them as a server must.
    constexpr size_t kMaxForm = 10 << 20;
    std::string data;
    // From the heap: the connection's thread keeps no large array on its stack.
    constexpr size_t kPiece = 16384;
    auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
      auto n = body->Read(buf.get(), kPiece);
      if (!n.ok()) {
        first = n.error();
        break;
      }
      // A read of zero bytes is taken as the end of the body.
      if (*n == 0) break;
      data.append(buf.get(), *n);
      // Checked after the append, so data can pass the limit by up to one piece (16384 bytes)
      // before the loop stops; exactly 10 MiB is accepted.
      if (data.size() > kMaxForm) {
        first = core::errors::New("http: POST too large");
        break;
      }
    }
    // Counted before a pair is made: "a=&a=&..." costs three bytes a pair to send and far
    // more to hold.
    if (!first && !parse_cap.Take(QueryPairs(data))) first = ErrTooManyParts;
    if (!first) {
      auto [vals, err] = url::ParseQuery(data);
      post_form = std::move(vals);
      first = err;
    }
  }
  // The query is parsed even when the body failed, so form still gets its values; the body's error
  // is the one reported.
  auto [q, qerr] = url::ParseQuery(url.raw_query);
  if (!first) first = qerr;
  // Body values go in ahead of the query's for the same key.
  form = post_form;
  for (const auto& [k, vs] : q.map())
    for (const auto& v : vs) form.Add(k, v);
  form_err_ = first;
  return first;
}

core::Result<std::string> Request::FormValue(std::string_view key) {
  // An error in the body fails this call even when the key stands in the query.
  TC_CHECK(ParseForm());
  return form.Get(key);
}

core::Result<std::string> Request::PostFormValue(std::string_view key) {
  TC_CHECK(ParseForm());
  return post_form.Get(key);
}

core::Result<const FileHeader*> Request::FormFile(std::string_view key) {
  TC_CHECK(ParseForm());
  if (!multipart_form) return ErrMissingFile;
  auto it = multipart_form->file.find(std::string(key));
  if (it == multipart_form->file.end() || it->second.empty()) return ErrMissingFile;
  // Points into multipart_form, so it must not be used after the request is gone. Of several files
  // under one key this is the first.
  return &it->second[0];
}

core::Result<Request> Request::New(std::string_view method, std::string_view u, std::string body) {
  // Measured before body is moved into the reader. An empty body leaves the reader null, which
  // ParseForm treats as no body.
  int64_t len = static_cast<int64_t>(body.size());
  std::unique_ptr<io::Reader> r;
  if (!body.empty()) r = std::make_unique<io::StringReader>(std::move(body));
  return New(ctx::Context::Background(), method, u, std::move(r), len);
}

core::Result<Request> Request::New(const ctx::Context& c, std::string_view method, std::string_view u,
                                   std::unique_ptr<io::Reader> body, int64_t content_length) {
  Request r;
  r.method = method.empty() ? "GET" : std::string(method);
  auto parsed = url::Parse(u);
  if (!parsed.ok()) return parsed.error();
  r.url = std::move(*parsed);
  r.host = r.url.host;
  r.body = std::move(body);
  // Without a reader the length is 0, whatever the caller passed.
  r.content_length = r.body ? content_length : 0;
  r.SetContext(c);
  return r;
}

std::shared_ptr<Handler> MakeHandler(HandlerFunc f) { return std::make_shared<FuncHandler>(std::move(f)); }

std::shared_ptr<Handler> MakeHandler(HandlerFunc f, std::shared_ptr<const Handler> inner) {
  return std::make_shared<FuncHandler>(std::move(f), std::move(inner));
}

namespace {
class Streaming : public Handler {
 public:
  // Without streams: every body.
  Streaming(std::shared_ptr<Handler> h, std::function<bool(const Request&)> streams)
      : h_(std::move(h)), streams_(std::move(streams)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { h_->ServeHTTP(w, r); }
  BodyRoute RouteBody(const Request& r) const override {
    BodyRoute route = h_->RouteBody(r);
    // The flag is only ever raised: a false answer from streams_ leaves the wrapped handler's own
    // choice standing. An empty function counts as yes for every request.
    if (!streams_ || streams_(r)) route.streams = true;
    return route;
  }

 private:
  std::shared_ptr<Handler> h_;
  std::function<bool(const Request&)> streams_;
};
}  // namespace

std::shared_ptr<Handler> StreamingBodies(std::shared_ptr<Handler> h) {
  return std::make_shared<Streaming>(std::move(h), nullptr);
}

std::shared_ptr<Handler> StreamingBodies(std::shared_ptr<Handler> h, std::function<bool(const Request&)> streams) {
  return std::make_shared<Streaming>(std::move(h), std::move(streams));
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  // A length set earlier described another body, not this text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  (void)w.Write(std::string(text) + "\n");
}

void NotFound(ResponseWriter& w, Request& r) { Error(w, "404 page not found", StatusNotFound); }

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  std::string loc(target);
  auto parsed = url::Parse(target);
  // Only a target without scheme, host or leading "/" is rewritten; one that does not parse is
  // sent as given.
  if (parsed.ok() && parsed->scheme.empty() && parsed->host.empty() && (loc.empty() || loc[0] != '/')) {
    // Relative to the directory of the request's path.
    std::string dir = r.url.path;
    auto slash = dir.rfind('/');
    // For a request to "/a/b", dir is "/a/", so target "c" becomes "/a/c" and an empty target
    // "/a/". Dot segments are not resolved here: "../c" gives "/a/../c".
    dir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
    loc = dir + loc;
  }
  w.Header().Set("Location", loc);
  // HEAD gets the type a GET would have, but no page is written for it.
  if (r.method == "GET" || r.method == "HEAD") w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  // The location may carry the caller's text: in the page it is escaped.
  if (r.method == "GET")
    (void)w.Write(fmt::format("<a href=\"{}\">{}</a>.\n\n", tmpl::HTMLEscapeString(loc), StatusText(code)));
}

std::string DumpRequestHead(const Request& r) {
  // The request target as received is preferred; it is rebuilt from the URL only when request_uri
  // is empty. The body is never touched, so a dump leaves it readable.
  std::string out = r.method + " " + (r.request_uri.empty() ? r.url.RequestURI() : r.request_uri) + " " +
                    (r.proto.empty() ? "HTTP/1.1" : r.proto) + "\r\n";
  std::string host = r.host.empty() ? r.url.host : r.host;
  if (!host.empty()) out += "Host: " + host + "\r\n";
  for (const auto& [k, vs] : r.header.map()) {
    // The host was already written from r.host or the URL, so a header entry would repeat it.
    if (k == "Host") continue;
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace http
