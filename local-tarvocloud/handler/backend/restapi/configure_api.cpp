/*
 * Builds the HTTP handler that serves the whole backend API and turns its failures into replies. A
 * request passes the logging middleware, the fault guard and the base-path adapter with its VSaaS
 * check, and then reaches the API's route table. Errors returned inside the API go to
 * ServeBackendError, while panics unwind to the guard. The handler keeps a reference to the API
 * object for its body-cap lookup, so that object must outlive it.
 */
#include "local-tarvocloud/handler/backend/restapi/configure_api.h"

#include "local-tarvocloud/util/apireply/apireply.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/http/canonical.h"
#include "platform/http/middleware.h"
#include "platform/json/json.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/openapi/router.h"
#include "platform/stack/stack.h"
#include "sharedutil/sharedutil.h"

namespace local_tarvocloud::handler::backend::restapi {

namespace {

// The key has a capital M, unlike the lower-case "message" of the replies built by ErrorBodyJSON.
struct FaultBody {
  std::string Message;
  static constexpr auto fields() { return std::make_tuple(dyn::F("Message", &FaultBody::Message)); }
};

// Answers a fault of the handler below; the middleware outside sees a finished reply.
class FaultGuard : public http::Handler {
 public:
  explicit FaultGuard(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // Notes whether a part of the reply has gone out, which decides below between a 500 and
    // closing the connection.
    http::StatusRecorder rec(w);
    auto failed = http::CatchAbort([&] { next_->ServeHTTP(rec, r); });
    if (!failed) return;
    std::vector<void*> frames = std::move(failed->frames);
    // Bounds the symbolizing work and the size of the log entry.
    if (frames.size() > 32) frames.resize(32);
    std::string stack_text;
    for (const auto& f : stack::Symbolize(frames))
      stack_text += core::Sprintf("%s:%d %s\n", f.file, f.line, f.function);
    sharedutil::Log()
        .WithFields({{"xRequestId", w.Header().Get("X-Request-Id")},
                     {"request", http::MaskTarget(r.request_uri)},
                     {"method", r.method},
                     {"stack", stack_text},
                     {"err", failed->what}})
        .Error("panic while serving request");
    if (rec.Written()) {
      // Part of the reply is out: nothing sound can follow it on this connection.
      auto h = w.Hijack();
      if (h.ok() && h->conn) (void)h->conn->Close();
      return;
    }
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(500);
    (void)w.Write(json::Marshal(FaultBody{"internal server error"}));
  }
  // Passes the question inward, so the server still learns the operation's body cap with this
  // guard in front.
  http::BodyRoute RouteBody(const http::Request& r) const override { return next_->RouteBody(r); }

 private:
  std::shared_ptr<http::Handler> next_;
};

}  // namespace

std::shared_ptr<http::Handler> NewFaultGuard(std::shared_ptr<http::Handler> next) {
  return std::make_shared<FaultGuard>(std::move(next));
}

std::unique_ptr<::openapi::Responder> NewHTTPErrorResponder(std::shared_ptr<const util::HTTPError> e) {
  return util::apireply::NewHTTPErrorResponder(std::move(e));
}

void ServeBackendError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& err) {
  bool head = r.Method() == "HEAD";
  // Returns true once it has written the reply, so nothing more may be written after it.
  if (util::apireply::ServeHTTPError(w, r, err)) return;
  if (const auto* ae = core::errors::As<util::Error>(err)) {
    ::openapi::ErrorReply reply;
    // An error without a positive status becomes 500. The number serves as status and as code: 401
    // with the key "token.expired" gives {"code":401,"message":"token.expired"}.
    reply.status = ae->HTTPStatus > 0 ? ae->HTTPStatus : 500;
    reply.code = reply.status;
    reply.message = ae->ErrorStr;
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(reply.status);
    if (!head) (void)w.Write(::openapi::ErrorBodyJSON(reply));
    return;
  }
  ::openapi::ServeError(w, r.Method(), err);
}

OperationHandler setupMiddlewares(OperationHandler handler) { return handler; }

std::shared_ptr<http::Handler> setupGlobalMiddleware(std::shared_ptr<http::Handler> handler) {
  // The wrapped handler keeps its middleware alive.
  return sharedutil::NewDefaultMiddleware(sharedutil::Log(),
                                          std::string(logging::kRequestIDKeyText))(std::move(handler));
}

std::shared_ptr<http::Handler> configureAPI(BackendAPI& api, ConfigureOptions options) {
  api.ServeError = ServeBackendError;
  api.JSONConsumer = std::make_shared<::openapi::MediaCodec>("JSONConsumer");
  api.JSONProducer = std::make_shared<::openapi::MediaCodec>("JSONProducer");
  api.ServerShutdown = [] {};
  // The route table is built here and keeps the handlers it finds, so handlers must be bound
  // before this call.
  APIHandler serve = api.Serve(setupMiddlewares);
  auto inner = ::openapi::httpapi::NewHandler(
      std::string(BackendAPI::kBasePath),
      [serve, vsaas = options.vsaas](::openapi::ResponseSink& w, ::openapi::ServerRequest& r) {
        // Judged on the method and path as the router matches them.
        if (vsaas && http::CanonicalMethod(r.Method()) == "POST") {
          // "/api/v3/tvc-backend//domains" and a trailing slash give the same four segments, so
          // they get the same 405.
          const std::string path = http::CanonicalPath(r.EscapedPath());
          auto segs = http::CanonicalSegments(path);
          if (segs.size() == 4 && segs[0] == "api" && segs[1] == "v3" && segs[2] == "tvc-backend" &&
              segs[3] == "domains") {
            w.WriteHeader(405);
            return;
          }
        }
        serve(w, r);
      },
      [&api](std::string_view method, std::string_view path) { return api.BodyRuleFor(method, path); });
  // With the guard inside the middleware, the 500 after a panic still carries "X-Request-Id".
  return setupGlobalMiddleware(std::make_shared<FaultGuard>(std::move(inner)));
}

void Server::ConfigureAPI(ConfigureOptions options) {
  // Without an API object this does nothing, and a handler set earlier stays.
  if (api_) handler_ = configureAPI(*api_, options);
}

void Server::SetAPI(BackendAPI* api, ConfigureOptions options) {
  api_ = api;
  if (!api_) {
    // Drops the handler too, since it refers to the former API object.
    handler_.reset();
    return;
  }
  handler_ = configureAPI(*api_, options);
}

std::unique_ptr<Server> NewServer(BackendAPI* api) { return std::make_unique<Server>(api); }

}  // namespace local_tarvocloud::handler::backend::restapi
