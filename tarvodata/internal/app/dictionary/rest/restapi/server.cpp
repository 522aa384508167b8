#include "tarvodata/internal/app/dictionary/rest/restapi/server.h"

#include "platform/openapi/httpapi/httpapi.h"

namespace tarvodata::internal::app::dictionary::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataDictionaryAPI> api)
    : APIServer("dictionary", [api]() -> std::shared_ptr<http::Handler> {
        if (!api) return nullptr;
        api->Init();
        return openapi::httpapi::NewHandler(
            pkg::restapi::DescriptionBasePath(api->Description()),
            [api](openapi::ResponseSink& w, openapi::ServerRequest& r) { api->ServeHTTP(w, r); });
      }) {}

}  // namespace tarvodata::internal::app::dictionary::rest::restapi
