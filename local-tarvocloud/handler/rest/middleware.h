#pragma once
// What stands in front of the client API's handlers: user authentication by access or
// refresh token, the rate limits, the checks that the signed-in user may touch the domain,
// node, file, face or face list of the path, the body caps, and the guard of the routes
// that only the system's own services may call. Built once by NewMiddleware; every route
// owner registers its chains through it:
//
//   g.GET("/domains/:domainId", mw.User({mw.CheckUserHaveAccessToDomainInPath, GetDomain}));
//   g.POST("/domains/:domainId/backups/files", mw.RawUser({mw.CheckUserAdminOfDomainInPath, Upload}));
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/model/records.h"
#include "platform/http/engine.h"
#include "platform/net/ip.h"

namespace local_tarvocloud::model {
class Services;
struct AuthUserInfo;
}  // namespace local_tarvocloud::model
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::handler::rest {

namespace config = ::local_tarvocloud::util::config;
using shared::Handler;
using shared::TVCContext;

// Decoded (bound) request bodies are refused past this size.
inline constexpr int64_t kDecodedBodyLimit = 16 << 20;
// The bodies of routes anyone may call without a token (sign-ins, registrations, code
// checks, the echo): what a stranger makes the process read and parse stays small.
inline constexpr int64_t kOpenBodyLimit = 64 << 10;

struct Middleware {
  model::Services* services = nullptr;

  // ---- authentication ----
  // The user of the access token (header, else "authToken"); 401 "not.authenticated"
  // otherwise, 403 "error.user.blocked" for a blocked user.
  Handler UserAuthHandler;
  // The same by a refresh token.
  Handler UserAuthWithRefreshToken;

  // ---- rate limits (429, empty body) ----
  // "user:%d" of the signed-in user; the second half of every "U" chain.
  Handler UserRateLimit;
  // "about:" and the client address: a window per caller.
  Handler AboutRateLimit;
  // "sharedFiles:domain:%d" of the domain FindDomainBySharedFileLink stored.
  Handler SharedFilesDomainLimit;
  // The limiter the sign-in, the user and the session handlers share; the caller names the key.
  std::shared_ptr<shared::RateLimiter> SignInLimiter;

  // ---- path checks ----
  Handler CheckUserHaveAccessToDomainInPath;
  Handler CheckUserAdminOfDomainInPath;
  Handler CheckUserAdminOfDomainNodeInPath;
  Handler CheckUserAccessToFileMetaHandler;
  Handler CheckUserIsAdminForFileHandler;
  Handler CheckUserHaveSameUserID;
  // The signed-in user is a cloud administrator.
  Handler CheckUserIsCloudAdmin;
  Handler CheckUserHasEditAccessToFaceInPath;
  Handler CheckUserHasViewAccessToFaceListInPath;
  Handler CheckUserHasAddAccessToFaceListInPath;
  Handler CheckUserHasEditAccessToFaceListInPath;
  // The public download link: the domain of the file, or the plain 404 "Not found".
  Handler FindDomainBySharedFileLink;

  // ---- bodies (413 "request.body.too.large") ----
  Handler DecodedBodyCap;  // kDecodedBodyLimit
  Handler OpenBodyCap;     // kOpenBodyLimit
  Handler RawBodyCap;      // TARVOCLOUD_MAX_UPLOAD_BODY_SIZE
  int64_t RawBodyLimit = 0;

  // ---- callers ----
  // Engine step: only a peer (and a forwarded client) in TARVOCLOUD_INTERNAL_NETWORKS
  // passes; others get 403 with an empty body.
  http::HandlerFn InternalOnly;
  std::vector<net::IPNet> InternalNetworks;

  // The user of a VSaaS customer's sign-in and the customer's domain, found or made inside
  // the caller's transaction.
  std::function<core::Result<std::pair<model::User, model::Domain>>(TVCContext&, const model::AuthUserInfo&)>
      VsaasCreateObjects;

  // The host (with port) of BASE_PATH, and BASE_PATH itself.
  std::string CloudDomain, CloudBasePath;

  // The steps as engine handlers, behind the decoded-body cap.
  http::HandlersChain Route(std::vector<Handler> steps) const;
  // The same behind the cap of the routes without a token.
  http::HandlersChain Open(std::vector<Handler> steps) const;
  // The same behind the raw-body cap, for routes that read their body as it is.
  http::HandlersChain Raw(std::vector<Handler> steps) const;
  // "U" (UserAuthHandler, then "user:%d") followed by the steps.
  http::HandlersChain User(std::vector<Handler> steps) const;
  http::HandlersChain RawUser(std::vector<Handler> steps) const;
};

// Stops the start-up ("unable to parse domain from base path ...") when BASE_PATH does not
// parse. Each call builds limiters of its own.
Middleware NewMiddleware(model::Services& services, config::Config& cfg);

// The guard on its own: refuses with status and an empty body unless the TCP peer, and
// every client named by "X-Real-Ip" and "X-Forwarded-For", is in one of nets.
http::HandlerFn InternalNetworkOnly(std::vector<net::IPNet> nets, int refusal_status = 403);
// Whether the request passes that guard.
bool FromInternalNetwork(const http::Request& r, const std::vector<net::IPNet>& nets);

// DoInCurrentContext with the transaction begun at once: a closure that ends up reading
// nothing (a memo hit, an early refusal) still commits cleanly.
core::Error DoInTx(TVCContext& c, const std::function<core::Error()>& fn);

// A cap on the request body (shared::CapBody, so the server hears of it from the head): a
// larger Content-Length is answered 413 at once, a body that grows past it while read fails
// its read with BodyTooLargeError().
Handler BodyCap(int64_t limit);
// 413 "request.body.too.large": what a handler answers when a read hits the cap.
core::Error BodyTooLargeError();
bool IsBodyTooLarge(const core::Error& err);
// What a body that does not bind is answered: the cap's 413 when the body passed it, else 400
// with the binder's text as the message key.
core::Error BindError(const core::Error& err);

}  // namespace local_tarvocloud::handler::rest
