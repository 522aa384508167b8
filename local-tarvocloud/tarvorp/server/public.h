#pragma once
// The public relay: the engine of the public port. Each request names a live agent
// connection by its key, the caller's cloud token is checked against the connection's
// domain, the domain's on-site credentials ride along, and one of the connection's proxies
// carries the request to the installation.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "platform/core/clock.h"
#include "platform/http/request.h"
#include "platform/log/log.h"

namespace local_tarvocloud::tarvorp::server {

class AuditSender;
class ConnService;
class Registry;

struct AuthResult {
  bool OK = false;
  std::string TVNLogin, TVNPassword, TVNToken;
  // The caller's claims; none for static resources and refused tokens.
  std::optional<model::TarvoCloudClaims> TVCClaims;
  // The on-site values go into the request's context, where the directors find them.
  void InjectIntoRequest(http::Request& r) const;
};

class PublicAuthChecker {
 public:
  virtual ~PublicAuthChecker() = default;
  virtual AuthResult CheckRequestAuth(const http::Request& r, std::string_view domainID) = 0;
};

// The checker over the back end; a user's domain list is kept 60 seconds.
std::shared_ptr<PublicAuthChecker> NewAuthChecker(std::shared_ptr<BackendClient> backend, logging::Logger log,
                                                  core::Clock* clock = nullptr);

// "X-Cloud-Connkey", else the second segment of the path; "" when there is none.
std::string GetConnKeyFromRequest(const http::Request& r);
// The query's "authToken" as it stands, else "X-Cloud-Auth", else "Authorization", a
// leading "Bearer " taken off a header value.
std::string GetAuthTokenFromRequest(const http::Request& r);
bool IsStaticResource(std::string_view path);

std::shared_ptr<http::Handler> NewPublicHandler(ConnService& conns, logging::Logger log,
                                                std::shared_ptr<Registry> registry,
                                                std::shared_ptr<PublicAuthChecker> checker,
                                                std::shared_ptr<AuditSender> audit);

}  // namespace local_tarvocloud::tarvorp::server
