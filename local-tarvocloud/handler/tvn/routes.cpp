// The route table of the on-site server API: "/tvn/api/v2" and the older "/domain/".
#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::tvn {

// Picks one of two checks by whether the request carries an auth token: without one the body and
// target must be signed, with one CheckDomainAuthorization decides. Either way the chain goes on
// only for a known domain, which the limiters after it count by.
Handler DomainAuthorization(int64_t body_limit) {
  // The signature check's bound is the route's cap, told to the server from the head: a body
  // declared past it is answered at once, never read (or spilled) first. A domain token's
  // request meets the same bound, where the handler's read would.
  return shared::CapBody(body_limit, [](TVCContext& c, int64_t cap) {
    if (c.GetAuthToken().empty()) return service::helper::CheckHmacV2(c, cap);
    service::helper::CheckDomainAuthorization(c);
    // CheckDomainAuthorization returns nothing, so a refusal shows only as an aborted engine.
    // Without that test a refused request with a long body would be answered twice. A declared
    // length equal to the cap still passes.
    if (!c.Engine()->IsAborted() && c.Engine()->Request().content_length > cap) c.ResponseJSONError(BodyTooLarge());
  });
}

// First half of the check for raw uploads, with RawUploadSignature as the second. It settles which
// domain is calling without verifying the signature, so the domain's limiter can run between the
// two halves.
Handler RawUploadDomain() {
  return [](TVCContext& c) {
    if (!c.GetAuthToken().empty()) return service::helper::CheckDomainAuthorization(c);
    service::helper::FindSigningDomain(c);
  };
}

Handler RawUploadSignature(int64_t body_limit) {
  return [body_limit](TVCContext& c) { service::helper::VerifyHmacV2(c, body_limit); };
}

// Makes one limiter per key template and hands the same one to later callers. Routes that name
// "domain:%d:sync", such as roles, userRoles and backup, therefore go through one handler, while a
// new template gets its own.
const Handler& Limits::Domain(const std::string& key_template) {
  auto it = by_template_.find(key_template);
  if (it == by_template_.end())
    it = by_template_.emplace(key_template, shared::NewDomainLimitHandler(s_, cfg_.RateLimit(), key_template)).first;
  return it->second;
}

void MountRoutes(http::Engine& e, model::Services& s, util::config::Config& cfg) {
  // Needed only while mounting: the chains below copy the handlers that Domain returns by
  // reference.
  Limits limits(s, cfg);
  // One value bounds the declared length, the signature check and UploadBackup, so these steps
  // agree on the largest backup.
  const int64_t raw_cap = MaxUploadBodySize(cfg);
  Handler domain = DomainAuthorization(kDecodedBodyLimit);
  Handler signature = shared::CapBody(kDecodedBodyLimit, service::helper::CheckHmacV2);
  Handler raw_length = NewContentLengthLimit(raw_cap);
  // Chains are listed in running order: the domain is established first, then its limiter counts
  // the request, then the handler does the work.
  auto route = [&](std::string_view method, std::string_view path, std::vector<Handler> chain) {
    e.Handle(method, path, shared::ConvertContext(s, chain));
  };

  if (!cfg.App().VSAASMode) {
    route("POST", "/tvn/api/v2/domains", OpenBody(kOpenBodyLimit, AddDomainWithHMACByUserCode));
    route("POST", "/tvn/api/v2/domainsJwt", OpenBody(kOpenBodyLimit, AddDomainWithJWTByUserCode));
  }
  route("DELETE", "/tvn/api/v2/domains", {domain, limits.Domain("domain:%d"), DeleteDomain});
  // Shares its template with masterNode below, so nonces and master node tokens draw on the same
  // limiter.
  route("POST", "/tvn/api/v2/tvrNonce", {domain, limits.Domain("domain:%d:masterNode"), CreateTvrNonce});
  route("POST", "/tvn/api/v2/masterNode", {domain, limits.Domain("domain:%d:masterNode"), AcquireMasterNodeToken});
  // Uses the signature check directly, without the branch of DomainAuthorization that takes a
  // domain token instead.
  route("GET", "/tvn/api/v2/authToken", {signature, limits.Domain("domain:%d"), CreateAuthToken});
  route("POST", "/tvn/api/v2/syncDomainStatus", {domain, limits.Domain("domain:%d:sync"), UpdateSynchronizationStatus});
  route("GET", "/tvn/api/v2/roles", {domain, limits.Domain("domain:%d:sync"), ListRolesByDomain});
  route("GET", "/tvn/api/v2/userRoles", {domain, limits.Domain("domain:%d:sync"), ListUserRolesByDomain});
  route("POST", "/tvn/api/v2/deviceTokens", {domain, limits.Domain("domain:%d:device"), SaveDomainDevice});
  route("DELETE", "/tvn/api/v2/deviceTokens/:tokenId", {domain, limits.Domain("domain:%d:device"), DeleteDomainDevice});
  route("GET", "/tvn/api/v2/sync", {domain, limits.Domain("domain:%d:sync"), GetUserRolesSyncData});
  // The order puts cheap refusals first: the declared length, then the domain, then its limit.
  // Only after these does the signature check, which covers the body, run.
  route("POST", "/tvn/api/v2/backup",
        {raw_length, RawUploadDomain(), limits.Domain("domain:%d:sync"), RawUploadSignature(raw_cap),
         UploadBackup(raw_cap)});
  route("DELETE", "/tvn/api/v2/mmexport/:id", {domain, limits.Domain("domain:%d"), DeleteMmexport});
  route("POST", "/tvn/api/v2/events", {domain, limits.Domain("domain:%d:event"), HandleTvnEvent});
  route("POST", "/tvn/api/v2/face/sync", {domain, limits.Domain("domain:%d"), SyncFaceList});

  // Keys by the authenticated user, as "user:42" for id 42. Requests with no user id in the
  // context all fall under "user:0".
  Handler user_limit = shared::NewRateLimiterHandler(s, cfg.RateLimit(), [](TVCContext& c) {
    const auto* id = c.Value<int64_t>(service::helper::kAuthenticatedUserIDKey);
    return core::Sprintf("user:%d", id ? *id : int64_t{0});
  });
  // A single wildcard route takes every GET below "/domain/", so both limiters are passed to
  // routeDomainQueries instead of standing in the chain.
  route("GET", "/domain/*domainPath", {routeDomainQueries(user_limit, limits.Domain("domain:%d"))});
  route("POST", "/domain/:domainId/simpleSendmail",
        {NewContentLengthLimit(kDecodedBodyLimit), CheckHmac, limits.Domain("domain:%d:simpleSendmail"), SendMail});
}

}  // namespace local_tarvocloud::handler::tvn
