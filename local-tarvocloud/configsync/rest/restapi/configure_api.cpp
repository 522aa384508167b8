/*
 * Builds the handler chain that a request passes from outside in: the middleware, the check of
 * internal routes, then the router, which hands it to the API object. A request the check refuses
 * gets its 403 there and does not reach the router, but it has still gone through the middleware.
 */
#include "local-tarvocloud/configsync/rest/restapi/configure_api.h"

#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "local-tarvocloud/util/apireply/apireply.h"
#include "platform/core/asset.h"
#include "platform/http/canonical.h"
#include "platform/http/middleware.h"
#include "platform/http/request.h"
#include "platform/net/net.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "sharedutil/sharedutil.h"

namespace configsync_api_spec {
core::AssetDir Files();
}

namespace local_tarvocloud::configsync::rest::restapi {

std::string_view SwaggerJSON() { return *configsync_api_spec::Files().Find("swagger.json"); }

void ServeConfigSyncError(::openapi::ResponseSink& w, ::openapi::ServerRequest& r, const core::Error& err) {
  if (::local_tarvocloud::util::apireply::ServeHTTPError(w, r, err)) return;
  ::openapi::ServeError(w, r.Method(), err);
}

namespace {

// Judged on the path as the router matches it.
bool InternalRoute(const http::Request& r) {
  const http::CanonicalTarget t = http::Canonical(r);
  std::string_view path = t.Route();
  if (!t.Under(kBasePath)) return false;
  // The Under test has to come first, because remove_prefix must not go past the end of the view.
  // The path /api/v1/configsync/cameras/uid leaves /cameras/uid to compare.
  path.remove_prefix(kBasePath.size());
  for (auto p : kInternalRoutes)
    if (path == p) return true;
  return false;
}

// The peer as it connected: forwarded addresses are not believed.
bool FromInternalNetwork(const http::Request& r, const std::vector<net::IPNet>& nets) {
  // Starts as the whole remote address, so that one written without a port can still be parsed
  // below.
  std::string host = r.remote_addr;
  if (auto hp = net::SplitHostPort(r.remote_addr); hp.ok()) host = hp->first;
  auto ip = net::ParseIP(host);
  if (!ip) return false;
  for (const auto& n : nets)
    if (n.Contains(*ip)) return true;
  // An empty network list ends here for every peer, so with default options the internal routes
  // answer 403 to everybody.
  return false;
}

}  // namespace

std::shared_ptr<http::Handler> configureAPI(std::shared_ptr<ConfigurationSynchronizerAPI> api,
                                            ConfigureOptions options) {
  api->context.serve_error = ServeConfigSyncError;
  api->Init();
  // Both lambdas hold the shared pointer, which keeps the API object alive as long as the router.
  auto router = ::openapi::httpapi::NewHandler(
      std::string(kBasePath), [api](::openapi::ResponseSink& w, ::openapi::ServerRequest& r) { api->ServeHTTP(w, r); },
      [api](std::string_view method, std::string_view path) { return api->BodyRuleFor(method, path); });
  auto guarded = http::MakeHandler(
      [router, nets = std::move(options.internal_networks)](http::ResponseWriter& w, http::Request& r) {
        if (InternalRoute(r) && !FromInternalNetwork(r, nets)) {
          ::openapi::httpapi::Response sink(w);
          ::openapi::ServeError(sink, r.method, ::openapi::NewAPIError(403, "route is internal"));
          return;
        }
        router->ServeHTTP(w, r);
      },
      router);
  // Built on the first call and shared by later ones. It is never deleted, so no destructor runs
  // for it at exit while handlers may still use it.
  static const auto* middleware = new http::Middleware(
      sharedutil::NewDefaultMiddleware(sharedutil::Log(), std::string(logging::kRequestIDKeyText)));
  return (*middleware)(std::move(guarded));
}

}  // namespace local_tarvocloud::configsync::rest::restapi
