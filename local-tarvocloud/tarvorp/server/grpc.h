#pragma once
// The gRPC port: each call names this tunnel server and an agent connection in headers, the
// caller's token is checked as on the public relay, and the call goes to the connection's
// native proxy with the on-site credentials.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"
#include "platform/log/log.h"
#include "platform/net/net.h"

namespace local_tarvocloud::tarvorp::server {

class ConnService;
class PublicAuthChecker;
class Registry;

std::shared_ptr<http::Handler> NewGRPCProxyHandler(ConnService& conns, std::string serverName, logging::Logger log,
                                                   std::shared_ptr<Registry> registry,
                                                   std::shared_ptr<PublicAuthChecker> checker);

// The port's listener. A call may stay open long with nothing said, so TCP keep-alive finds
// the peers that went away without a word.
core::Result<std::unique_ptr<net::Listener>> ListenGRPC(const std::string& address);

}  // namespace local_tarvocloud::tarvorp::server
