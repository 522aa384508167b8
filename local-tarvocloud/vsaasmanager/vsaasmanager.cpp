/*
 * Assembles the manager client in layers, an HTTP client below a transport below the generated
 * client, and ties their lifetimes together.
 */
#include "local-tarvocloud/vsaasmanager/vsaasmanager.h"

#include "local-tarvocloud/util/http_util.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::vsaasmanager {

APIDescriptionOfVsaasManagerByTarvoSoft NewClient(const std::string& addr, core::Duration limit) {
  // Members are destroyed in reverse order, so the transport goes before the HTTP client it points
  // to.
  struct Owned {
    std::shared_ptr<http::Client> client;
    std::unique_ptr<openapi::ClientTransport> transport;
  };
  auto owned = std::make_shared<Owned>();
  owned->client = util::GetHTTPClientWithTimeOut(limit);
  owned->transport = openapi::httpapi::NewTransport({.host = addr,
                                                     .base_path = std::string(handlers::client::DefaultBasePath),
                                                     .schemes = handlers::client::DefaultSchemes()},
                                                    owned->client.get());
  auto c = handlers::client::New(owned->transport.get());
  // The layers are linked by plain pointers; without this owner they would dangle once the
  // function returns.
  c.owned = owned;
  return c;
}

}  // namespace local_tarvocloud::vsaasmanager
