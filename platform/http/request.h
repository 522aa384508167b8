#pragma once
// The request and reply of one HTTP exchange, the same for the HTTP/1.1 server, the
// HTTP/2 server, servers over tunnel streams and the client.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/http/header.h"
#include "platform/http/multipart.h"
#include "platform/http/parsecap.h"
#include "platform/io/io.h"
#include "platform/net/net.h"
#include "platform/url/url.h"

namespace http {

extern const core::Error& ErrBodyNotAllowed;      // "http: request method or response status code does not allow body"
extern const core::Error& ErrHijacked;            // "http: connection has been hijacked"
extern const core::Error& ErrNotSupported;        // "feature not supported"
extern const core::Error& ErrBodyReadAfterClose;  // "http: invalid Read on closed Body"
extern const core::Error& ErrMissingFile;         // "http: no such file"
extern const core::Error& ErrBodyTooLarge;        // "http: request body too large"

struct BasicCredentials {
  std::string username;
  std::string password;
};

// "Basic " and the base64 of "username:password": an Authorization or Proxy-Authorization
// value. A colon in the user name cannot be told from the separator; callers keep it out.
std::string BasicAuthorization(std::string_view username, std::string_view password);
// The credentials of such a value (the scheme in any case); nullopt when it is none.
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view value);

class Request {
 public:
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  std::string method = "GET";
  url::URL url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1, proto_minor = 1;
  Header header;
  // Server side: the Host header or the host of an absolute target. Client side: when
  // set, overrides the URL's host in the Host header.
  std::string host;
  // Server side: the peer's "host:port".
  std::string remote_addr;
  // Server side: whose shares the request counts against (ClientShares::KeyOf: the forwarded
  // client's behind a trusted proxy, else the peer's), set once the head is read.
  std::string client;
  // Server side: the target as the client sent it on the request line.
  std::string request_uri;
  // -1 when unknown (chunked), else the body length.
  int64_t content_length = 0;
  // Server side: what of the body the server had read when the handler started, held under the
  // process's body budget (budget.h) in the client's share. Each byte goes back as the handler
  // reads it, so code that checks the body fits before reading it asks room only for the rest.
  int64_t body_held = 0;
  std::vector<std::string> transfer_encoding;
  // The client asked to close the connection after this exchange (server side), or
  // the client should not reuse the connection (client side).
  bool close = false;
  // Never null on the server (an empty body reads as end at once). Client side: null
  // means no body.
  std::unique_ptr<io::Reader> body;

  // Filled by ParseForm: the query and, for url-encoded bodies, the body's fields.
  url::Values form;
  url::Values post_form;
  // Filled by ParseForm for multipart/form-data bodies (fields also go to post_form).
  std::optional<MultipartForm> multipart_form;
  // Multipart bodies are held in memory up to this size; a larger one fails ParseForm.
  static constexpr int64_t kMaxMultipartMemory = 64 << 20;
  // What parsing this request's body may still build: ParseForm takes its pairs, parts and
  // part header lines from it, and a route that parses the body another way (XML) takes its
  // nodes from the same cap.
  ParseCap parse_cap;

  const ctx::Context& Context() const { return ctx_; }
  void SetContext(ctx::Context c) { ctx_ = std::move(c); }

  // Reads the query into form and, for POST, PUT and PATCH with an url-encoded or
  // multipart body, the body's fields into post_form (and form, body fields first).
  // Runs once; later calls answer the first call's error, so a bad body cannot pass
  // as an empty form.
  core::Error ParseForm();
  // First value of the form field (ParseForm on demand); "" when absent. A form that
  // fails to parse is the client's fault: callers answer 400 with its error.
  core::Result<std::string> FormValue(std::string_view key);
  core::Result<std::string> PostFormValue(std::string_view key);
  // The first file uploaded under the field (ParseForm on demand), ErrMissingFile, or
  // the form's parse error.
  core::Result<const FileHeader*> FormFile(std::string_view key);
  // The credentials of the Authorization header; nullopt when absent or not Basic ones.
  std::optional<BasicCredentials> BasicAuth() const { return ParseBasicAuthorization(header.Get("Authorization")); }
  void SetBasicAuth(std::string_view username, std::string_view password) {
    header.Set("Authorization", BasicAuthorization(username, password));
  }
  std::string UserAgent() const { return header.Get("User-Agent"); }
  std::string Referer() const { return header.Get("Referer"); }
  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }

  // Client side: a request for method and URL with an optional body.
  static core::Result<Request> New(std::string_view method, std::string_view url, std::string body = {});
  static core::Result<Request> New(const ctx::Context& c, std::string_view method, std::string_view url,
                                   std::unique_ptr<io::Reader> body, int64_t content_length);

 private:
  ctx::Context ctx_;
  bool form_parsed_ = false;
  core::Error form_err_;
};

// What a handler takes over when it hijacks the connection: the stream and the
// bytes the server had already read past the request head.
struct Hijacked {
  std::unique_ptr<net::Conn> conn;
  std::string buffered;
  // The server counts the connection as taken over (and its destructor waits for it) until
  // the handler has returned and this is let go: a handler that leaves the connection served
  // by others when it returns hands it on with the connection (conn->Keep).
  std::shared_ptr<void> hold;
};

// Thrown by a handler whose reply cannot be finished (a relayed body cut short): the server
// ends the connection (HTTP/1.1) or resets the stream (HTTP/2) instead of completing the
// reply, so the client never takes a part for the whole. Nothing is logged for it, and
// the recovery middlewares pass it on.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "http: abort handler"; }
};

// A reply body that brings fields to send after it, known once it was read to its end (a
// relayed reply's trailer): a writer that pulls it (ResponseWriter::PullFrom) and can send a
// trailer sends them with its own.
class TrailingReader : public io::Reader {
 public:
  // What came after the body; asked once, after a read found its end.
  virtual Header TakeTrailer() = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header to be sent; changes after WriteHeader (or the first Write) are not sent.
  virtual ::http::Header& Header() = 0;
  // Writes body bytes (sending the head with 200 first if needed); returns the count.
  virtual core::Result<size_t> Write(std::string_view p) = 0;
  // Sends the head with the status; a second call is ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends what is buffered to the client now.
  virtual void Flush() {}
  virtual bool CanFlush() const { return false; }
  // Takes the connection over (websocket upgrade, CONNECT); the server leaves it alone.
  virtual core::Result<Hijacked> Hijack() { return ErrNotSupported; }
  // Fields sent after the body, once the handler returns (gRPC's call status); null where
  // the reply cannot carry them (HTTP/1.1).
  virtual ::http::Header* Trailer() { return nullptr; }
  // Writes what r gives, to its end, as Write would; the bytes written. A writer that can
  // tell when its connection takes more reads each piece of r only then (or once it has room
  // leased for it on disk), so that a reply whose peer takes nothing holds no piece of it in
  // memory; this one copies through Write.
  virtual core::Result<int64_t> ReadFrom(io::Reader& r);
  // Hands the rest of the reply to the writer: src, size bytes of it when size is 0 or more (the
  // reply's length; else to its end), read a piece at a time only as the connection takes them,
  // after the handler has returned, by threads that wait for nothing but src. Nothing more may
  // be written. An HTTP/2 stream takes only a src that wakes its reader (io::Reader::Wakes),
  // which its loop pulls as the bytes come. False (src left to the caller, who copies it with
  // ReadFrom) where the writer cannot: this one, and a reply that has written body bytes already.
  virtual bool PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) {
    (void)src;
    (void)size;
    return false;
  }
  // Lets the handler return before it replies, holding no thread while the reply waits on a
  // peer (a relayed call's head): the handler then calls the function returned exactly once,
  // from any thread and without waiting, even when it failed. It runs fn with this writer on
  // a thread of the handler pool (in the client's share), and the reply ends when fn returns,
  // as if the handler had returned then; a call made before the handler returned runs fn on
  // the handler's thread once it has. Null (nothing changed) where the writer cannot: this
  // one, and one that has sent the head already.
  using Resume = std::function<void(std::function<void(ResponseWriter&)>)>;
  virtual Resume Park() { return nullptr; }
  // Sets the field key (canonical) to value unless the header has it already, as a reply
  // helper sets its Content-Type; false when it had. A writer that frames many replies may make
  // the field in the memory of the last reply's.
  virtual bool SetIfAbsent(const std::string& key, std::string_view value);
};

// What a route makes of a request's body, told from the request's head alone: the server asks
// before it reads a body its handler would otherwise wait for (past what it reads ahead in
// memory, or chunked), so it knows whether to read the body whole first.
struct BodyRoute {
  // The longest body the route takes; a declared length past it goes to the handler at once,
  // which refuses it without reading a byte (a chunked body that runs past it reaches the
  // handler as one declared that long, its body unread). 0: the route says none.
  int64_t cap = 0;
  // The handler reads the body as it comes (an upload stored as it arrives, whose handler
  // starts its bookkeeping at once): the server hands it over as soon as it would have
  // without reading bodies whole.
  bool streams = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // Asked on the server's reactor with a request that has its head (method, url, host,
  // header, client, content_length) and no body yet: it must not block. A handler that wraps
  // another passes the question on; the default says nothing of the route.
  virtual BodyRoute RouteBody(const Request& r) const {
    (void)r;
    return {};
  }
};

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;
std::shared_ptr<Handler> MakeHandler(HandlerFunc f);
// f in front of inner: what f serves, inner's routes say of its bodies (a middleware's wrap).
std::shared_ptr<Handler> MakeHandler(HandlerFunc f, std::shared_ptr<const Handler> inner);
// h, every body of which its handler reads as it comes (a relay, whose far end answers).
std::shared_ptr<Handler> StreamingBodies(std::shared_ptr<Handler> h);
// h, the bodies of the requests streams picks (from the head alone, on the server's reactor:
// it must not block) read by its handler as they come; the others as h's routes say.
std::shared_ptr<Handler> StreamingBodies(std::shared_ptr<Handler> h, std::function<bool(const Request&)> streams);

// Writes a body of text; the reply helpers use it.
inline core::Result<size_t> WriteString(ResponseWriter& w, std::string_view s) { return w.Write(s); }
// Go's http.Error: plain text reply with the code and a line feed after the text.
void Error(ResponseWriter& w, std::string_view text, int code);
void NotFound(ResponseWriter& w, Request& r);
// A redirect with the code, resolving a relative target against the request's path.
void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code);

// The request line and headers as they would go on the wire (no body); the tunnel and
// the panic dump use it.
std::string DumpRequestHead(const Request& r);

}  // namespace http
