#pragma once
// Adapters that let plain HTTP handlers answer API operations, and the handlers of the routes
// every app API declares: version, heartbeat, metrics and the API description.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/panic.h"
#include "platform/http/request.h"
#include "platform/openapi/server.h"

namespace tarvodata::internal::pkg::restapi {

// A reply that writes itself with a plain handler; the negotiated media type is ignored.
// It answers an API operation (through the runtime's reply sink) or a plain HTTP exchange.
class Responder : public ::openapi::Responder {
 public:
  using Fn = std::function<void(http::ResponseWriter&, std::string_view producer)>;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  void WriteResponse(::openapi::ResponseSink& w, std::string_view producer) override;
  void WriteResponse(http::ResponseWriter& w, std::string_view producer) const { fn_(w, producer); }

 private:
  Fn fn_;
};

// The request must outlive the responder (it is the request being answered).
Responder NewResponderFromHandler(http::Request& r, std::shared_ptr<http::Handler> h);
Responder NewResponderFromHandlerFunc(http::Request& r, http::HandlerFunc f);

// An operation handler of type H (params P, no principal) served by a plain HTTP handler.
template <class H, class P>
std::shared_ptr<H> PlainHandler(http::HandlerFunc f) {
  struct fn final : H {
    explicit fn(http::HandlerFunc f) : f_(std::move(f)) {}
    std::unique_ptr<::openapi::Responder> Handle(P params) override {
      http::Request* r = params.HTTPRequest->Underlying();
      if (!r) core::Panic("a plain HTTP handler answers only requests of the HTTP runtime");
      return std::make_unique<Responder>(NewResponderFromHandlerFunc(*r, f_));
    }
    http::HandlerFunc f_;
  };
  return std::make_shared<fn>(std::move(f));
}

// {"branch","build","planKey","revision"} of this build, 200 as "application/json".
void AppVersionHandlerFunc(http::ResponseWriter& w, http::Request& r);
// 200 with an empty body.
void HealthCheckHandlerFunc(http::ResponseWriter& w, http::Request& r);

namespace detail {
template <class M>
struct ParamsOf;
template <class H, class P>
struct ParamsOf<std::unique_ptr<::openapi::Responder> (H::*)(P)> {
  using type = P;
};
}  // namespace detail

// Sets an operation slot (a shared pointer to the operation's handler type) to a plain
// HTTP handler.
template <class Slot>
void BindPlain(Slot& slot, http::HandlerFunc f) {
  using H = typename Slot::element_type;
  slot = PlainHandler<H, typename detail::ParamsOf<decltype(&H::Handle)>::type>(std::move(f));
}

// The API description as the spec route writes it: compact, as every JSON reply is, and
// ending in a newline.
std::string CompactDescription(std::string_view description);
void WriteDescription(http::ResponseWriter& w, const std::string& compact);

// The four routes every app API declares: version, heartbeat, metrics and the description.
template <class API>
void BindCommonRoutes(API& api, std::shared_ptr<http::Handler> metrics, std::string_view description) {
  BindPlain(api.CommonGetVersionInfoHandler, AppVersionHandlerFunc);
  BindPlain(api.CommonHealthcheckHandler, HealthCheckHandlerFunc);
  BindPlain(api.CommonGetMetricsHandler,
            [metrics = std::move(metrics)](http::ResponseWriter& w, http::Request& r) { metrics->ServeHTTP(w, r); });
  BindPlain(
      api.CommonGetOpenAPISpecHandler,
      [spec = CompactDescription(description)](http::ResponseWriter& w, http::Request&) { WriteDescription(w, spec); });
}

// GET <base>/, <base>/heartbeat, <base>/metrics and <base>/openapi-spec, anything else 404.
// What an app serves until its API object routes it; the apps' routers bind the same handlers.
std::shared_ptr<http::Handler> NewCommonRoutesHandler(std::string base_path, std::shared_ptr<http::Handler> metrics,
                                                      std::string api_description_json);

}  // namespace tarvodata::internal::pkg::restapi
