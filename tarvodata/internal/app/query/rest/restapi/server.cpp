#include "tarvodata/internal/app/query/rest/restapi/server.h"

#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"

namespace tarvodata::internal::app::query::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataQueryAPI> api)
    : APIServer("query", [api]() -> std::shared_ptr<http::Handler> {
        if (!api) return nullptr;
        api->Init();
        return openapi::httpapi::NewHandler(
            pkg::restapi::DescriptionBasePath(api->Description()),
            [api](openapi::ResponseSink& w, openapi::ServerRequest& r) { api->ServeHTTP(w, r); });
      }) {}

}  // namespace tarvodata::internal::app::query::rest::restapi
