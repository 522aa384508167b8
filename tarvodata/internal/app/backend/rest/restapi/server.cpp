#include "tarvodata/internal/app/backend/rest/restapi/server.h"

#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"

namespace tarvodata::internal::app::backend::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataBackendAPI> api)
    : APIServer("backend", [api]() -> std::shared_ptr<http::Handler> {
        if (!api) return nullptr;
        api->Init();
        return openapi::httpapi::NewHandler(
            pkg::restapi::DescriptionBasePath(api->Description()),
            [api](openapi::ResponseSink& w, openapi::ServerRequest& r) { api->ServeHTTP(w, r); });
      }) {}

}  // namespace tarvodata::internal::app::backend::rest::restapi
