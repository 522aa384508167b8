#include "local-tarvocloud/handler/trusted/trusted.h"

#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/handler/rest/middleware.h"
#include "local-tarvocloud/handler/trusted/restapi/operations.h"
#include "local-tarvocloud/handler/trusted/restapi/operations_description.h"
#include "local-tarvocloud/handler/trusted/restapi/operations_trusted.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/util/apireply/apireply.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/http_util.h"
#include "platform/core/panic.h"
#include "platform/http/middleware.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "sharedutil/sharedutil.h"

namespace local_tarvocloud::handler::trusted {

namespace {

using Responder = std::unique_ptr<::openapi::Responder>;
namespace api = restapi;

Responder errorReply(model::TVCContext& c, util::HTTPErrorPtr e) {
  (void)c;
  // This API's errors carry "inner" as null; what caused one stays in the log.
  if (e) e->Inner = nullptr;
  return backend::restapi::NewHTTPErrorResponder(std::move(e));
}

Responder token(model::Services& s, const rest::Middleware& mw, api::trusted::TokenParams p) {
  auto c = s.CreateContext(p.HTTPRequest->Context());
  const ctx::Context* cx = &c->GetContext();
  if (!p.CustomerID || p.CustomerID->empty())
    return errorReply(*c, util::NewHTTPError(cx, 404, "customer_id not found", "customer_id not found"));
  auto info = s.AuthService()->GetUserInfoByCustomerID(*p.CustomerID);
  if (!info.ok()) return errorReply(*c, util::ConvertErrorToResponse(cx, info.error()));
  if (!info->VSAASCustomerID)
    return errorReply(*c, util::NewHTTPError(cx, 401, "errors.customer_id.not.retrieved.from.request.params",
                                             "errors.customer_id.not.retrieved.from.request.params"));
  model::User user;
  core::Error err = rest::DoInTx(*c, [&]() -> core::Error {
    user = TC_TRY(mw.VsaasCreateObjects(*c, *info)).first;
    return nullptr;
  });
  if (err) return errorReply(*c, util::ConvertErrorToResponse(cx, err));
  std::string client_id = "trusted-" + *p.CustomerID + "-" + util::RandomID();
  model::OAuthTokens t;
  err = rest::DoInTx(*c, [&]() -> core::Error {
    // A new session that replaced one of the same client is refused here.
    auto issued = TC_TRY(
        s.AuthService()->GenerateTokens(*c, user, client_id, util::GetClientIPByRequest(p.HTTPRequest->Underlying())));
    t = issued.Tokens;
    return issued.Warning;
  });
  if (err) return errorReply(*c, util::ConvertHTTPErrorToResponse(cx, err));
  auto ok = api::trusted::NewTokenOK();
  ok->SetPayload(models::AuthTokensResponse{t.AccessToken, t.RefreshToken});
  return ok;
}

}  // namespace

api::TrustedTokenAPI& bindApi(api::TrustedTokenAPI& trusted, model::Services& services) {
  // The handlers keep the middleware: it lives as long as the API object's slots.
  auto mw = std::make_shared<rest::Middleware>(rest::NewMiddleware(services, services.Config()));
  trusted.TrustedTokenHandler = std::make_shared<api::trusted::TokenHandlerFunc>(
      [&services, mw](api::trusted::TokenParams p) { return token(services, *mw, std::move(p)); });
  trusted.DescriptionGetAPIHandler = std::make_shared<api::description::GetAPIHandlerFunc>(
      [text = std::string(api::DescriptionJSON)](api::description::GetAPIParams) -> Responder {
        auto ok = api::description::NewGetAPIOK();
        ok->SetPayload(text);
        return ok;
      });
  return trusted;
}

void AddRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg) {
  (void)util::ValidateSpec(api::DescriptionJSON, api::FlatDescriptionJSON);
  auto mw = std::make_shared<rest::Middleware>(rest::NewMiddleware(services, cfg));
  // The API object lives as long as the process: the route below keeps it.
  auto trusted = std::make_shared<api::TrustedTokenAPI>(std::string(api::DescriptionJSON));
  bindApi(*trusted, services);
  trusted->ServeError = [](::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& e) {
    if (util::apireply::ServeHTTPError(w, r, e)) return;
    ::openapi::ServeError(w, r.Method(), e);
  };
  trusted->ServerShutdown = [] {};
  if (core::Error err = trusted->Validate()) core::Panic(err.Message());
  api::APIHandler serve = trusted->Serve();
  auto routed = ::openapi::httpapi::NewHandler(
      std::string(api::TrustedTokenAPI::kBasePath),
      [trusted, serve](::openapi::ResponseSink& w, ::openapi::ServerRequest& r) { serve(w, r); });
  static const auto* logging = new http::Middleware(
      sharedutil::NewDefaultMiddleware(sharedutil::Log(), std::string(logging::kRequestIDKeyText)));
  std::shared_ptr<http::Handler> served = (*logging)(backend::restapi::NewFaultGuard(std::move(routed)));
  // Trusted callers are those of the internal networks; the others learn nothing.
  group.Any("/*action", {rest::InternalNetworkOnly(mw->InternalNetworks, 401),
                         [served](http::Context& c) { served->ServeHTTP(c.Writer(), c.Request()); }});
}

}  // namespace local_tarvocloud::handler::trusted
