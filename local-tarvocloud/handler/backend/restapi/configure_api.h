#pragma once
// The configuration of the backend API object: one HTTP handler for the whole API under its
// base path, with the cloud's error writer and the request-logging middleware around it; and
// the part of the server holder that the mount takes (NewServer, ConfigureAPI, GetHandler).
#include <memory>

#include "local-tarvocloud/handler/backend/restapi/operations.h"
#include "platform/http/request.h"

namespace local_tarvocloud::util {
class HTTPError;
}  // namespace local_tarvocloud::util

namespace local_tarvocloud::handler::backend::restapi {

struct ConfigureOptions {
  // VSaaS mode: POST of the domain collection (connectDomain, matched after path cleaning) is
  // refused with 405 and no body before it reaches the API.
  bool vsaas = false;
};

// The error writer of the backend API: the cloud's HTTPError writes its own reply
// ({"description","key","inner"}), its application error gives its status and key as code and
// message, everything else goes to the runtime's writer (500 with its text when it carries no
// code). A HEAD request gets the status alone.
void ServeBackendError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& err);

// A handler's error reply as its responder: the error writes its own status and body.
std::unique_ptr<::openapi::Responder> NewHTTPErrorResponder(std::shared_ptr<const util::HTTPError> e);

// Sets the error writer and the JSON codecs, asks the API for its handler with the per-route
// builder and wraps it: a handler's fault is answered 500 {"Message":"internal server error"}
// (its text and stack go to the log only; once the status is out, the connection is closed),
// and every reply carries "X-Request-Id".
std::shared_ptr<http::Handler> configureAPI(BackendAPI& api, ConfigureOptions options = {});

// Answers a fault of next 500 {"Message":"internal server error"} (its text and stack go to
// the log only; once the status is out, the connection is closed).
std::shared_ptr<http::Handler> NewFaultGuard(std::shared_ptr<http::Handler> next);

// Every route is served by its operation object alone.
OperationHandler setupMiddlewares(OperationHandler handler);
// The request-logging middleware with request ids (logging::kRequestIDKey) around everything.
std::shared_ptr<http::Handler> setupGlobalMiddleware(std::shared_ptr<http::Handler> handler);

// The server holder: the API object and its configured handler. Nothing listens through it;
// the cloud's HTTP engine serves the handler.
class Server {
 public:
  explicit Server(BackendAPI* api) : api_(api) {}
  void ConfigureAPI(ConfigureOptions options = {});
  void SetAPI(BackendAPI* api, ConfigureOptions options = {});
  std::shared_ptr<http::Handler> GetHandler() const { return handler_; }
  void SetHandler(std::shared_ptr<http::Handler> h) { handler_ = std::move(h); }

 private:
  BackendAPI* api_;
  std::shared_ptr<http::Handler> handler_;
};

std::unique_ptr<Server> NewServer(BackendAPI* api);

}  // namespace local_tarvocloud::handler::backend::restapi
