#pragma once
// The public relay: the engine of the public port. Each request names a live agent
// connection by its key, the caller's cloud token is checked against the connection's
// domain, the domain's on-site credentials ride along, and one of the connection's proxies
// carries the request to the installation.
#include <functional>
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

namespace http {
class ReverseProxy;
}

namespace local_tarvocloud::tarvorp::server {

class AuditSender;
class Conn;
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
  // The same answer when it needs no call to the back end; nullopt when it would.
  virtual std::optional<AuthResult> CheckRequestAuthNow(const http::Request& r, std::string_view domainID) {
    return std::nullopt;
  }
};

// The checker over the back end; a user's domain list is kept 60 seconds.
std::shared_ptr<PublicAuthChecker> NewAuthChecker(std::shared_ptr<BackendClient> backend, logging::Logger log,
                                                  core::Clock* clock = nullptr);

// "X-Cloud-Connkey", else the second segment of the path; "" when there is none.
std::string GetConnKeyFromRequest(const http::Request& r);
// The query's "authToken" as it stands, else "X-Cloud-Auth", else "Authorization", a
// leading "Bearer " taken off a header value.
std::string GetAuthTokenFromRequest(const http::Request& r);
// The same as a view into the request's header, or into from_query when the query gave it.
std::string_view AuthTokenView(const http::Request& r, std::string& from_query);
bool IsStaticResource(std::string_view path);

// Relays r through proxy with no thread waiting for the installation's reply head: w parks, and
// the reply goes out once it came, with after (if any) called then with the status the client
// got. False, nothing done, where that cannot be: a writer that cannot park, a proxy without an
// AsyncTransport, or a body neither whole (in memory or in the server's file) nor one the
// server lets the call's loop read as it comes (http::BodyStreams: an HTTP/2 body, one of a
// request that upgrades, one on a connection that cannot be waited on); the caller then serves
// r itself.
bool ServeProxyParked(const std::shared_ptr<http::ReverseProxy>& proxy, http::ResponseWriter& w, http::Request& r,
                      std::function<void(int status)> after = nullptr);

// How the HTTP/1 body of r lets a relayed call park, as ServeProxyParked decides it: false for
// one that waits on no peer (none, or whole in memory or in the server's file), true for one
// still coming that the server hands to a loop now (http::BodyStreams) for
// http::ReverseProxy::ServeAsync to relay as it comes; nullopt where the call cannot park (a
// request that upgrades, whose bytes after its head are the taken-over connection's, or a body
// only the handler's thread may read).
std::optional<bool> HTTP1BodyParks(http::Request& r);

// What the relay decided for a request it carries to an installation.
struct PublicDecision {
  std::shared_ptr<Conn> conn;
  AuthResult auth;
  // The path decided on, for the log and the audit.
  std::string path;
};

// The relay's steps, apart for a front that carries plain exchanges itself.
class PublicRelay {
 public:
  PublicRelay(ConnService& conns, logging::Logger log, std::shared_ptr<Registry> registry,
              std::shared_ptr<PublicAuthChecker> checker, std::shared_ptr<AuditSender> audit);
  // Cleans r's path, finds its connection, checks the caller and the agent's control
  // paths, then puts the on-site values into r; nullopt when w already has the refusal.
  // May block (the back end), unless would_block is given: then *would_block tells that
  // the check needs the back end, and nothing was written.
  std::optional<PublicDecision> Decide(http::ResponseWriter& w, http::Request& r, bool* would_block = nullptr);
  // After a plain exchange: the audit message of a web client's page.
  void Audited(const PublicDecision& d);
  // Whether Audited would send one.
  static bool Audits(const PublicDecision& d);
  // The whole request, every proxy of the connection.
  void Serve(http::ResponseWriter& w, http::Request& r);

 private:
  ConnService& conns_;
  logging::Logger log_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<PublicAuthChecker> checker_;
  std::shared_ptr<AuditSender> audit_;
};

std::shared_ptr<http::Handler> NewPublicHandler(ConnService& conns, logging::Logger log,
                                                std::shared_ptr<Registry> registry,
                                                std::shared_ptr<PublicAuthChecker> checker,
                                                std::shared_ptr<AuditSender> audit);

}  // namespace local_tarvocloud::tarvorp::server
