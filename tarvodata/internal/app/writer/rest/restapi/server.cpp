#include "tarvodata/internal/app/writer/rest/restapi/server.h"

namespace tarvodata::internal::app::writer::rest::restapi {

Server::Server(std::shared_ptr<TarvoDataWriterAPI> api) : APIServer("writer", pkg::restapi::RouterOf(api)) {}

}  // namespace tarvodata::internal::app::writer::rest::restapi
