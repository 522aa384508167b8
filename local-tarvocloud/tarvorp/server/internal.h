#pragma once
// The internal (server-to-server) port: which connections a domain has, cloud-client calls
// and plain requests to an installation (with the domain's on-site credentials added here),
// metrics, heartbeat, profiler and the self-monitoring switch. It trusts its callers, so it
// answers only peers on loopback or in the configured networks.
#include <memory>
#include <string>
#include <vector>

#include "platform/http/request.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"

namespace local_tarvocloud::util::memoize {
class Memoizer;
}

namespace local_tarvocloud::tarvorp::server {

class BackendClient;
class ConnMonitoring;
class ConnService;
class ConnStore;
class Registry;

struct InternalDeps {
  logging::Logger log;
  std::shared_ptr<ConnStore> store;
  std::string dockerID;
  std::shared_ptr<Registry> registry;
  ConnService* conns = nullptr;
  ConnMonitoring* monitoring = nullptr;
  std::shared_ptr<BackendClient> backend;
  // The on-site credentials of each domain (values 60 s, errors 5 s).
  std::shared_ptr<local_tarvocloud::util::memoize::Memoizer> memorizer;
  // Peers let in besides loopback.
  std::vector<net::IPNet> allowedNets;
};

std::shared_ptr<http::Handler> NewInternalHandler(InternalDeps d);

// "10.0.0.0/8, fd00::/8" as networks; the first bad entry is the error.
core::Result<std::vector<net::IPNet>> ParseAllowedNets(std::string_view text);

}  // namespace local_tarvocloud::tarvorp::server
