/*
 * Binds the generated client to one host over plain HTTP, using the shared client that does not
 * follow redirects.
 */
#include "local-tarvocloud/configsync/configsync.h"

#include "local-tarvocloud/util/http_util.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::configsync {

rest::client::ConfigurationSynchronizer NewClient(const std::string& host) {
  std::shared_ptr<::openapi::ClientTransport> transport = ::openapi::httpapi::NewTransport(
      {.host = host, .base_path = std::string(rest::client::DefaultBasePath), .schemes = {"http"}},
      &::local_tarvocloud::util::NoRedirectHTTPClient());
  rest::client::ConfigurationSynchronizer c = rest::client::New(transport.get());
  // The client was built on a raw pointer; this keeps the transport alive with it.
  c.owned = transport;
  return c;
}

}  // namespace local_tarvocloud::configsync
