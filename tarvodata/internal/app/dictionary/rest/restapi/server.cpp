/*
 * Names the server "dictionary" and hands its base class the router obtained from the API object.
 */
#include "tarvodata/internal/app/dictionary/rest/restapi/server.h"

namespace tarvodata::internal::app::dictionary::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataDictionaryAPI> api) : APIServer("dictionary", pkg::restapi::RouterOf(api)) {}

}  // namespace tarvodata::internal::app::dictionary::rest::restapi
