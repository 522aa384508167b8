/*
 * Gives callers from the internal networks a token pair for a customer id, and serves the
 * description of this API. A request passes the network check, the global middleware and the fault
 * guard before the API object picks its handler; for tokens that is token, which finds the
 * customer's user in one transaction and issues the pair in a second. AddRoutes puts all this
 * together once. The handlers hold services by reference, so it has to outlive the routes.
 */
#include "local-tarvocloud/handler/trusted/trusted.h"

#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/handler/rest/middleware.h"
#include "local-tarvocloud/handler/shared/vsaas.h"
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
#include "platform/net/ip.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::handler::trusted {

namespace {

using Responder = std::unique_ptr<::openapi::Responder>;
namespace api = restapi;

// This API's errors carry "inner" as null; what caused one stays in the log.
Responder errorReply(util::HTTPErrorPtr e) {
  if (e) e->Inner = nullptr;
  return backend::restapi::NewHTTPErrorResponder(std::move(e));
}

// The customer's user, made or given the domain's default role as a sign-in would, in one
// transaction.
core::Result<model::User> customerUser(model::TVCContext& c, const model::AuthUserInfo& info) {
  model::User user;
  TC_CHECK(rest::DoInTx(c, [&]() -> core::Error {
    // Only the user of the pair is kept. The domain was needed for the role and the creator, and
    // both are settled by the time the call returns.
    user = TC_TRY(shared::VsaasCreateObjects(c, info)).first;
    return nullptr;
  }));
  return user;
}

// A token pair for a client of its own. A new session that replaced one of the same client
// is refused: the warning is the error.
core::Result<model::OAuthTokens> newTokens(model::TVCContext& c, const model::User& user,
                                           const std::string& customer_id, ::openapi::ServerRequest* r) {
  // The random part gives each call a client of its own. With trusted-c42 alone, a second call for
  // customer c42 would replace the session of the first and fail with the warning below.
  const std::string client_id = "trusted-" + customer_id + "-" + util::RandomID();
  model::OAuthTokens t;
  TC_CHECK(rest::DoInTx(c, [&]() -> core::Error {
    auto issued = TC_TRY(
        c.Services().AuthService()->GenerateTokens(c, user, client_id, util::GetClientIPByRequest(r->Underlying())));
    t = issued.Tokens;
    // A warning leaves the lambda as an error and so fails the transaction, although the tokens
    // exist by then. TC_CHECK then returns before t does, and the pair is never handed out.
    return issued.Warning;
  }));
  return t;
}

// Checks run from cheap to costly, and the first that fails decides the reply: a missing or empty
// customer id is a 404 before any service is asked, and user info that carries no customer id is a
// 401. Tokens are issued only once the user is known.
Responder token(model::Services& services, api::trusted::TokenParams p) {
  auto c = services.CreateContext(p.HTTPRequest->Context());
  // Points to the context reached through c, so c has to stay alive until the last reply has been
  // built.
  const ctx::Context* cx = &c->GetContext();
  if (!p.CustomerID || p.CustomerID->empty())
    return errorReply(util::NewHTTPError(cx, 404, "customer_id not found", "customer_id not found"));
  auto info = services.AuthService()->GetUserInfoByCustomerID(*p.CustomerID);
  if (!info.ok()) return errorReply(util::ConvertErrorToResponse(cx, info.error()));
  // Has to come before customerUser: VsaasCreateObjects finds the domain by this id and would
  // search for an empty name without it.
  if (!info->VSAASCustomerID)
    return errorReply(util::NewHTTPError(cx, 401, "errors.customer_id.not.retrieved.from.request.params",
                                         "errors.customer_id.not.retrieved.from.request.params"));
  auto user = customerUser(*c, *info);
  if (!user.ok()) return errorReply(util::ConvertErrorToResponse(cx, user.error()));
  // The user's transaction is over by now. If issuing the tokens fails, the user and its role
  // remain, and a repeated request finds them instead of making them again.
  auto tokens = newTokens(*c, *user, *p.CustomerID, p.HTTPRequest);
  if (!tokens.ok()) return errorReply(util::ConvertHTTPErrorToResponse(cx, tokens.error()));
  auto ok = api::trusted::NewTokenOK();
  ok->SetPayload(models::AuthTokensResponse{tokens->AccessToken, tokens->RefreshToken});
  return ok;
}

}  // namespace

// Fills in the API object's two handlers and must run before AddRoutes validates and serves it.
// The description is copied into its handler, while services is only referred to.
api::TrustedTokenAPI& bindApi(api::TrustedTokenAPI& trusted, model::Services& services) {
  trusted.TrustedTokenHandler = std::make_shared<api::trusted::TokenHandlerFunc>(
      [&services](api::trusted::TokenParams p) { return token(services, std::move(p)); });
  trusted.DescriptionGetAPIHandler = std::make_shared<api::description::GetAPIHandlerFunc>(
      [text = std::string(api::DescriptionJSON)](api::description::GetAPIParams) -> Responder {
        auto ok = api::description::NewGetAPIOK();
        ok->SetPayload(text);
        return ok;
      });
  return trusted;
}

void AddRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg) {
  util::ValidateSpec(api::DescriptionJSON, api::FlatDescriptionJSON);
  // The API object lives as long as the process: the route below keeps it.
  auto trusted = std::make_shared<api::TrustedTokenAPI>(std::string(api::DescriptionJSON));
  bindApi(*trusted, services);
  // ServeHTTPError returns true when it has answered the error itself, and the return then
  // prevents a second reply on the same sink. Errors it does not take get the library's own form.
  trusted->ServeError = [](::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& e) {
    if (util::apireply::ServeHTTPError(w, r, e)) return;
    ::openapi::ServeError(w, r.Method(), e);
  };
  trusted->ServerShutdown = [] {};
  // Comes after bindApi because the check needs the handlers in place. An API that is not valid
  // stops the set-up here, before the route exists, instead of failing on requests.
  if (core::Error err = trusted->Validate()) core::Panic(err.Message());
  api::APIHandler serve = trusted->Serve();
  auto routed = ::openapi::httpapi::NewHandler(
      std::string(api::TrustedTokenAPI::kBasePath),
      [trusted, serve](::openapi::ResponseSink& w, ::openapi::ServerRequest& r) { serve(w, r); },
      [trusted](std::string_view method, std::string_view path) { return trusted->BodyRuleFor(method, path); });
  // The fault guard sits inside the middleware, right around the router, so what it answers after
  // a fault still goes out through the middleware. The result is shared because the route and its
  // handler both keep it.
  std::shared_ptr<http::Handler> served =
      backend::restapi::setupGlobalMiddleware(backend::restapi::NewFaultGuard(std::move(routed)));
  // The configuration refused a bad list already; an empty one admits nobody.
  auto nets = net::ParseCIDRList(cfg.App().InternalNetworks);
  // Trusted callers are those of the internal networks; the others learn nothing.
  group.Any("/*action",
            {rest::InternalNetworkOnly(nets.ok() ? *nets : std::vector<net::IPNet>{}, 401),
             [served](http::Context& c) { served->ServeHTTP(c.Writer(), c.Request()); }},
            served);
}

}  // namespace local_tarvocloud::handler::trusted
