#include "uploader/internal/server/api.h"

#include <charconv>

#include "platform/core/strings.h"
#include "platform/http/canonical.h"
#include "platform/json/json.h"
#include "platform/openapi/document.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "sharedutil/sharedutil.h"
#include "uploader/internal/server/internal.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::server {

namespace {

using openapi::Responder;
using utils::NewHTTPError;

constexpr std::string_view kOctet = "application/octet-stream";

// An operation's failure: the error's status; on byte-stream replies the bare text, else
// the JSON error body. A fault of the service (status 500 and up) is logged where it
// happened and answered with a fixed text: store and storage errors are not for clients.
// A client gone before its reply is an ordinary end of the connection, logged as such.
class ErrorReply : public Responder {
 public:
  ErrorReply(core::Error e, logging::Logger log) : e_(std::move(e)), log_(std::move(log)) {}
  void WriteResponse(openapi::ResponseSink& w, std::string_view media_type) override {
    int status = utils::StatusOf(e_);
    core::Error shown = status >= 500 ? NewHTTPError(status, "internal server error") : e_;
    w.WriteHeader(status);
    auto n = w.Write(media_type == kOctet ? shown.Message() : utils::ErrorBodyJSON(shown));
    if (!n.ok())
      log_.WithFields({{"status", status}, {"error", n.error()}})
          .Info("connection closed by the client before the error reply");
  }

 private:
  core::Error e_;
  logging::Logger log_;
};

}  // namespace

Reply Fail(Uploader& u, core::Error e) { return std::make_unique<ErrorReply>(std::move(e), u.Log()); }
Reply Fail(Uploader& u, int status, std::string message) { return Fail(u, NewHTTPError(status, std::move(message))); }

// The API is served only through the HTTP adapter, so every request has one underneath.
http::Request& HTTPOf(openapi::ServerRequest* r) {
  http::Request* h = r->Underlying();
  if (!h) core::Panic("the upload API runs over the HTTP adapter only");
  return *h;
}

core::Error AuthorizeRequest(Uploader& u, openapi::ServerRequest* r, const std::optional<std::string>& sign,
                             const std::string& key) {
  if (sign) {
    if (!u.GetAuthorizer().ValidateSign(*sign, key)) return NewHTTPError(403, "invalid request sign");
    return nullptr;
  }
  return u.GetAuthorizer().Authorize(HTTPOf(r)).error();
}

void bindApi(ops::UploaderFilesStorageAPI& api, Uploader& u) {
  bindUpload(api, u);
  bindDownload(api, u);
  bindRemove(api, u);
  bindMisc(api, u);
  auto compact = json::Compact(api.Description());
  std::string body = compact.ok() ? *compact : api.Description();
  api.DescriptionGetAPIHandler = std::make_shared<ops::description::GetAPIHandlerFunc>([body](auto) {
    auto ok = ops::description::NewGetAPIOK();
    ok->SetPayload(body);
    return ok;
  });
}

namespace {

// The pages the upload API answers besides its operations, then the generated routes.
class API : public http::Handler {
 public:
  API(Uploader& u, std::string description) : description_(std::move(description)), api_(description_) {
    api_.context.media.check_accept_without_body = false;
    api_.context.media.offer_json_last = true;
    bindApi(api_, u);
    api_.Init();
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Decided on the form the router matches: no spelling of a path outside the base reaches
    // an operation, and no spelling of a page misses it.
    const http::CanonicalTarget t = http::Canonical(r);
    if (t.path == "/swagger.json") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(description_);
      return;
    }
    if (t.Route() == std::string(kBasePath) + "/docs") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(
          "<!DOCTYPE html><html><head><title>Uploader files storage</title></head><body>"
          "<redoc spec-url='/swagger.json'></redoc>"
          "<script src=\"https://cdn.jsdelivr.net/npm/redoc/bundles/redoc.standalone.js\"></script></body></html>");
      return;
    }
    openapi::httpapi::Response sink(w);
    if (!t.Under(kBasePath)) {
      openapi::ServeError(sink, r.method,
                          openapi::NewAPIError(404, core::Sprintf("path %s was not found", r.url.EscapedPath())));
      return;
    }
    if (StatedPastCap(r, RuleOf(r))) {
      PastItsCap req(r, kBasePath);
      api_.ServeHTTP(sink, req);
      return;
    }
    openapi::httpapi::Request req(r, kBasePath);
    api_.ServeHTTP(sink, req);
  }

  // A file or a part of one is read whole before its handler starts, as every other body is
  // (past 1 MiB into a file, in the client's share): its handler, which charges the quota as it
  // starts, then waits on no client, so a slow uploader holds no pool thread. A longer declared
  // length the server hands over at once, and the cap refuses it unread. A chunked one whose
  // size parameter says it is longer than the operation takes (gen.json's streamedBodies) goes
  // to its handler at once too, which refuses it from the head (a conversion past its bound) or
  // at its first read, as one past the cap, without waiting for a byte of it.
  http::BodyRoute RouteBody(const http::Request& r) const override {
    http::BodyRoute route = RuleOf(r);
    route.streams = StatedPastCap(r, route);
    return route;
  }

 private:
  // A chunked body whose stated size is past its operation's cap can only fail: past the cap, or
  // short of what it states. Read as it came it would hold a pool thread for as long as its
  // client took to send it, so the operation finds it past the cap at its first read.
  class PastItsCap : public openapi::httpapi::Request {
   public:
    using Request::Request;
    bool HasBody() override { return true; }
    core::Result<std::string> ReadBody() override {
      body_.read = true;
      return openapi::BodyTooLarge();
    }
    io::Reader* BodyStream() override { return &body_; }
    bool BodyOverLimit() const override { return body_.read; }

   private:
    struct Refused : io::Reader {
      core::Result<size_t> Read(char*, size_t) override {
        read = true;
        return openapi::BodyTooLarge();
      }
      bool read = false;
    };
    Refused body_;
  };

  http::BodyRoute RuleOf(const http::Request& r) const {
    return openapi::httpapi::RouteBodyOf(r, kBasePath, [this](std::string_view method, std::string_view path) {
      return api_.BodyRuleFor(method, path);
    });
  }
  // Whether r is a chunked body whose size parameter states more than its streamed operation
  // (route) takes.
  static bool StatedPastCap(const http::Request& r, const http::BodyRoute& route) {
    return r.content_length < 0 && route.streams && route.cap > 0 && StatedSize(r) > route.cap;
  }

  // The body's length as the upload's query states it: a part's partSize, a file's fileSize; 0
  // when it states none that parses.
  static int64_t StatedSize(const http::Request& r) {
    const url::Values q = r.url.Query();
    std::string v = q.Get("partSize");
    if (v.empty()) v = q.Get("fileSize");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && end == v.data() + v.size() ? n : 0;
  }

  std::string description_;
  ops::UploaderFilesStorageAPI api_;
};

}  // namespace

core::Result<std::shared_ptr<http::Handler>> BindAPI(Uploader& u, logging::Logger request_log,
                                                     std::string description) {
  auto doc = openapi::LoadDocument(description);
  if (!doc.ok()) return doc.error();
  if (doc->BasePath() != kBasePath)
    return core::Errorf("the API description serves %q, not %q", doc->BasePath(), kBasePath);
  return sharedutil::NewDefaultMiddleware(std::move(request_log),
                                          "requestID")(std::make_shared<API>(u, std::move(description)));
}

}  // namespace uploader::internal::server
