/*
 * Builds the request steps that decide who may reach a REST handler, and puts them in order into
 * handler chains. NewMiddleware makes the steps once from the services and the configuration; the
 * chain methods then set a body cap first, then user authentication and the rate limit where
 * wanted, then the route's own checks. The steps share the request context: authentication stores
 * the user there, and the path checks read it and store the domain, node or face list they find. A
 * step returns nothing, so it refuses by writing an answer and passes by writing none.
 */
#include "local-tarvocloud/handler/rest/middleware.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "local-tarvocloud/handler/shared/vsaas.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::rest {

namespace {

using RolePredicate = std::function<core::Result<bool>(TVCContext&, const model::Domain&, const model::User&)>;

// These two wrappers give the service methods the shape of RolePredicate, so one access check
// serves both plain members and administrators. The service is fetched from the context on each
// call, and nothing is held between requests.
core::Result<bool> isUserHasRoleInDomain(TVCContext& c, const model::Domain& d, const model::User& u) {
  return c.Services().RoleService()->IsUserHasRoleInDomain(c, d, u);
}
core::Result<bool> isUserHasAdminRoleInDomain(TVCContext& c, const model::Domain& d, const model::User& u) {
  return c.Services().RoleService()->IsUserHasAdminRoleInDomain(c, d, u);
}

core::Error notAuthenticated() { return util::AsError(util::NewNotAuthenticatedError()); }
// The status comes first here but last in util::Error, whose order is key, description, status.
// Key and description are both strings, so swapping them would still compile.
core::Error keyed(int status, const std::string& key, const std::string& description) {
  return util::AsError(std::make_shared<util::Error>(key, description, status));
}

// Any failure behind the result, be it a missing token, an unknown one or a database error, ends
// in the same 401, and its cause is not passed on. The blocked test comes before SetUser, so a
// blocked user is never stored by this function.
void respondToAuthResult(TVCContext& c, const core::Result<model::User>& user) {
  if (!user.ok()) return c.ResponseJSONError(util::AsError(util::NewStatusUnauthorizedError("")));
  // A blocked account keeps its sessions but is let through nowhere.
  if (user->IsBlocked) return c.ResponseJSONError(keyed(403, "error.user.blocked", "user is blocked"));
  c.SetUser(*user);
}

Handler userAuth(bool refresh) {
  return [refresh](TVCContext& c) {
    std::string token = c.GetAuthToken();
    // Starts out as an error, so if the scope fails before the closure has run, user still holds a
    // failure and the request is refused.
    core::Result<model::User> user = core::errors::New("no token");
    // Only reads, each standing alone: they go out without a transaction around them.
    core::Error err = c.DoReadsInCurrentContext([&]() -> core::Error {
      (void)c.GetTx();
      auto* auth = c.Services().AuthService().get();
      user = refresh ? auth->GetUserByRefreshToken(c, token) : auth->GetUserByAccessToken(c, token);
      return user.ok() ? nullptr : user.error();
    });
    // Without this line a user read successfully would be accepted although the scope around the
    // read reported an error. An error already in user is kept, being the more direct cause.
    if (err && user.ok()) user = err;  // the commit failed
    respondToAuthResult(c, user);
  };
}

// The domain of the path value (looked up inside the scope) and the predicate's answer.
using DomainLookup = std::function<core::Result<std::optional<model::Domain>>(TVCContext&, int64_t)>;

// Needs the signed-in user in the context, so it must follow an authentication step. A value that
// is no number, a failed lookup, an absent domain and a missing role all get the same refusal;
// only a predicate that fails is reported as a server error. The domain is stored for later steps
// only when access is granted.
void checkUserAccessToDomain(TVCContext& c, const std::string& param, const DomainLookup& lookup,
                             const RolePredicate& allowed) {
  // A value that is no number names no domain.
  auto id = util::ParseInt64(c.GetPathStringParam(param));
  if (!id.ok()) return c.ResponseJSONError(notAuthenticated());
  const model::User& u = c.GetUserFromContext();
  std::optional<model::Domain> domain;
  bool yes = false;
  // Carries the predicate's failure out of the closure, because the result of DoInTx is dropped
  // here. It is also returned from the closure, so that the scope ends with an error.
  core::Error role_err;
  (void)DoInTx(c, [&]() -> core::Error {
    auto d = lookup(c, *id);
    if (!d.ok() || !*d) return nullptr;
    domain = **d;
    auto ok = allowed(c, *domain, u);
    if (!ok.ok()) {
      role_err = ok.error();
      return role_err;
    }
    yes = *ok;
    return nullptr;
  });
  if (domain && role_err) return c.ResponseJSONError(util::NewServerError(role_err));
  if (domain && yes) return c.SetDomain(*domain);
  c.ResponseJSONError(notAuthenticated());
}

core::Result<std::optional<model::Domain>> domainByID(TVCContext& c, int64_t id) {
  return c.Services().DomainService()->FindByID(c, id);
}

// Gets from a node to its domain in two reads, returning an empty optional when the node is absent
// or its lookup fails, which the caller turns into a refusal. The node is stored before the role
// is checked, so its presence in the context does not prove access.
core::Result<std::optional<model::Domain>> domainOfNode(TVCContext& c, int64_t id) {
  auto node = c.Services().DomainService()->FindNodeByID(c, id);
  if (!node.ok() || !*node) return std::optional<model::Domain>();
  c.SetNode(**node);
  return c.Services().DomainService()->FindByID(c, (*node)->DomainID);
}

// The parameter name, the lookup and the predicate are moved into the closure, since the handler
// runs long after this call has returned.
Handler CheckUserAccessToDomain(std::string param, DomainLookup lookup, RolePredicate allowed) {
  return [param = std::move(param), lookup = std::move(lookup), allowed = std::move(allowed)](TVCContext& c) {
    checkUserAccessToDomain(c, param, lookup, allowed);
  };
}

// Finds the domain through the uploaded file named by "fileId" and asks the predicate about it.
// The refusal text serves as both key and description of the 403, so each route can keep a key of
// its own.
Handler CheckUserAccessToFile(RolePredicate allowed, std::string refusal) {
  return [allowed = std::move(allowed), refusal = std::move(refusal)](TVCContext& c) {
    const model::User& u = c.GetUserFromContext();
    std::string raw = c.GetPathStringParam("fileId");
    // The number is parsed only to reject malformed ids early; the lookup below takes the original
    // string.
    if (!util::ParseInt64(raw).ok()) return c.ResponseJSONError(keyed(403, refusal, refusal));
    std::optional<model::Domain> domain;
    bool yes = false;
    // The answer goes out once the scope is over, whatever it found.
    core::Error fault;
    (void)DoInTx(c, [&]() -> core::Error {
      auto d = c.Services().DomainService()->FindDomainByUploadedFileID(c, raw);
      // A lookup error ends the scope with that error, but it is not copied to fault, so the
      // client sees the ordinary refusal and not a server error.
      if (!d.ok() || !*d) return d.ok() ? nullptr : d.error();
      auto ok = allowed(c, **d, u);
      if (!ok.ok()) {
        fault = ok.error();
        return fault;
      }
      // Set only after the predicate has answered, so a filled domain here means that the lookup
      // and the role check both ran without error.
      domain = *d;
      yes = *ok;
      return nullptr;
    });
    if (fault) return c.ResponseJSONError(util::NewServerError(fault));
    if (yes && domain) return c.SetDomain(*domain);
    c.ResponseJSONError(keyed(403, refusal, refusal));
  };
}

using FaceListLoader = std::function<core::Result<std::optional<model::FaceListDescription>>(TVCContext&, int64_t)>;

// Admits the owner of a face list, or a user whose share has a role that admits accepts. Unlike
// the domain checks it tells the cases apart: 400 for an id that is no number, 404 for a list that
// does not exist, and the error of the scope itself for a failed read.
Handler checkUserHasAccessToFaceList(std::string param, FaceListLoader load,
                                     std::function<bool(const std::string&)> admits) {
  return [param = std::move(param), load = std::move(load), admits = std::move(admits)](TVCContext& c) {
    auto id = util::ParseInt64(c.GetPathStringParam(param));
    if (!id.ok()) return c.ResponseJSONError(keyed(400, id.error().Message(), ""));
    const model::User& u = c.GetUserFromContext();
    bool admitted = false;
    core::Error err = DoInTx(c, [&]() -> core::Error {
      auto found = TC_TRY(load(c, *id));
      if (!found) return keyed(404, "not.found", "not found");
      const model::FaceListDescription& list = *found;
      // Stored before access is decided, so a later step may rely on it only because this check
      // has passed.
      c.SetFaceList(list);
      // The owner is let in before shares are read, so ownership needs no share record and costs
      // no second lookup.
      if (list.OwnerID == u.ID) {
        admitted = true;
        return nullptr;
      }
      auto share =
          TC_TRY(c.Services().FaceService()->GetFaceListShareByFaceListAndUsers(c, list.ID, list.OwnerID, u.ID));
      // No share means no access, whatever the predicate would accept; the short circuit also
      // keeps an empty share from being dereferenced.
      admitted = share && admits(share->Role);
      return nullptr;
    });
    if (err) return c.ResponseJSONError(err);
    if (!admitted) c.ResponseJSONError(notAuthenticated());
  };
}

core::Result<std::optional<model::FaceListDescription>> listByID(TVCContext& c, int64_t id) {
  return c.Services().FaceService()->GetFaceListDescription(c, id);
}
core::Result<std::optional<model::FaceListDescription>> listByFaceID(TVCContext& c, int64_t id) {
  return c.Services().FaceService()->GetFaceListDescriptionByFaceID(c, id);
}

// Walks from the file id to the file, from there to its FileInfoID, and on to the domain. A
// malformed id, an absent file, a file without a domain and a failed read all give the same plain
// 404, so the answer does not reveal which step failed. No signed-in user is needed.
void FindDomainBySharedFileLink(TVCContext& c) {
  auto id = util::ParseInt64(c.GetPathStringParam("fileId"));
  std::optional<model::Domain> domain;
  core::Error err;
  if (id.ok()) {
    err = DoInTx(c, [&]() -> core::Error {
      auto file = TC_TRY(c.Services().FileService()->FindFileByID(c, *id));
      if (!file) return nullptr;
      domain = TC_TRY(c.Services().DomainService()->FindDomainByFileInfoID(c, file->File.FileInfoID));
      return nullptr;
    });
  }
  if (!id.ok() || err || !domain) {
    c.Engine()->String(404, "Not found");
    return c.Engine()->Abort();
  }
  c.SetDomain(*domain);
}

// A body reader that fails once more than limit bytes went through it.
class cappedReader : public io::Reader {
 public:
  cappedReader(std::unique_ptr<io::Reader> inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}
  // With 10 bytes left and a large buffer, 11 are requested. If 10 arrive, left_ drops to 0 and
  // the next read asks for 1: end of body passes, one more byte fails. If 11 arrive, the read
  // fails at once. left_ never goes below zero, because the comparison comes before the
  // subtraction.
  core::Result<size_t> Read(char* p, size_t n) override {
    // One byte more than allowed tells a body at the cap from one over it.
    size_t want = std::min<size_t>(n, static_cast<size_t>(left_) + 1);
    auto got = inner_->Read(p, want);
    if (!got.ok()) return got;
    if (static_cast<int64_t>(*got) > left_) return BodyTooLargeError();
    left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  std::unique_ptr<io::Reader> inner_;
  int64_t left_;
};

// Accepts a bare address or one with a port, as peers usually carry a port and header values often
// do not. The bare form is tried first because an IPv6 address such as "::1" contains colons that
// the host and port split would not accept. Blanks are trimmed, which matters for list entries
// written after a comma and a space.
std::optional<net::IP> hostIP(std::string_view addr) {
  std::string_view host = core::strings::Trim(addr, " \t");
  if (auto ip = net::ParseIP(host)) return ip;
  auto hp = net::SplitHostPort(host);
  if (!hp.ok()) return std::nullopt;
  return net::ParseIP(hp->first);
}

// Text that holds no address counts as outside, and so does any address when the list is empty;
// both cases lead to refusal.
bool inNets(std::string_view addr, const std::vector<net::IPNet>& nets) {
  auto ip = hostIP(addr);
  if (!ip) return false;
  for (const auto& n : nets)
    if (n.Contains(*ip)) return true;
  return false;
}

}  // namespace

// The closure can return only an error, so callers in this code take their results out through
// locals captured by reference and read them after the scope has ended.
core::Error DoInTx(TVCContext& c, const std::function<core::Error()>& fn) {
  return c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    return fn();
  });
}

core::Error BodyTooLargeError() {
  // One shared instance, built on first use, so that errors::Is in IsBodyTooLarge can recognise an
  // error that cappedReader returned.
  static const core::Error err = keyed(413, "request.body.too.large", "request body too large");
  return err;
}

// Tries the shared instance first, then falls back to status and key together, which also matches
// an equal error built elsewhere. A 413 with another key does not match.
bool IsBodyTooLarge(const core::Error& err) {
  if (core::errors::Is(err, BodyTooLargeError())) return true;
  const util::Error* e = util::AsAppError(err);
  return e && e->HTTPStatus == 413 && e->ErrorStr == "request.body.too.large";
}

// The size checks must come before the 400: a read stopped by the cap reaches the binder as an
// ordinary error and would otherwise be reported as malformed input. Each size failure comes out
// as the same error, whichever limit was hit.
core::Error BindError(const core::Error& err) {
  if (IsBodyTooLarge(err)) return BodyTooLargeError();
  // A body past what its parser may read or build is as much too large as one past the cap.
  if (core::errors::Is(err, service::helper::ErrBodyTooLarge) || core::errors::Is(err, http::ErrTooManyParts))
    return BodyTooLargeError();
  return keyed(400, err.Message(), "");
}

Handler BodyCap(int64_t limit) {
  return shared::CapBody(limit, [](TVCContext& c, int64_t cap) {
    http::Request& r = c.Engine()->Request();
    // Refuses on the declared length before any of the body is read. A length equal to the cap
    // passes. The reader below still counts the bytes that arrive, so a request that declares no
    // length is held to the same cap.
    if (r.content_length > cap) return c.ResponseJSONError(BodyTooLargeError());
    if (r.body) r.body = std::make_unique<cappedReader>(std::move(r.body), cap);
  });
}

// Each address must be internal, the peer as well as those the headers name. A forwarded list of
// two entries with only the first inside the nets is refused, as is an entry that cannot be
// parsed. Absent headers add no condition, so a direct internal peer passes.
bool FromInternalNetwork(const http::Request& r, const std::vector<net::IPNet>& nets) {
  if (!inNets(r.remote_addr, nets)) return false;
  // Behind the front proxy the peer is the proxy itself: the client it names must be
  // internal too.
  if (const auto* real = r.header.Values("X-Real-Ip"))
    for (const auto& v : *real)
      if (!inNets(v, nets)) return false;
  if (const auto* fwd = r.header.Values("X-Forwarded-For"))
    for (const auto& v : *fwd)
      for (const auto& part : core::strings::Split(v, ","))
        if (!inNets(part, nets)) return false;
  return true;
}

http::HandlerFn InternalNetworkOnly(std::vector<net::IPNet> nets, int refusal_status) {
  return [nets = std::move(nets), refusal_status](http::Context& ec) {
    if (!FromInternalNetwork(ec.Request(), nets)) {
      ec.Writer().WriteHeader(refusal_status);
      // The answer has no body whose writing would send the header, so the status is sent
      // explicitly before the chain is aborted.
      ec.Writer().WriteHeaderNow();
      ec.Abort();
    }
  };
}

// The cap goes in front of the given steps, so the body is limited before any of them can read it.
// The services pointer is dereferenced here, so it must be set before a chain is built.
http::HandlersChain Middleware::Route(std::vector<Handler> steps) const {
  steps.insert(steps.begin(), DecodedBodyCap);
  return shared::ConvertContext(*services, steps);
}

http::HandlersChain Middleware::Open(std::vector<Handler> steps) const {
  steps.insert(steps.begin(), OpenBodyCap);
  return shared::ConvertContext(*services, steps);
}

http::HandlersChain Middleware::Raw(std::vector<Handler> steps) const {
  steps.insert(steps.begin(), RawBodyCap);
  return shared::ConvertContext(*services, steps);
}

// Route adds its cap in front of what is inserted here, giving the order cap, authentication, rate
// limit, steps. Authentication must precede the limit, because the limit's key is made from the
// stored user's ID.
http::HandlersChain Middleware::User(std::vector<Handler> steps) const {
  steps.insert(steps.begin(), {UserAuthHandler, UserRateLimit});
  return Route(std::move(steps));
}

http::HandlersChain Middleware::RawUser(std::vector<Handler> steps) const {
  steps.insert(steps.begin(), {UserAuthHandler, UserRateLimit});
  return Raw(std::move(steps));
}

// Keeps the address of services, so that object must outlive the Middleware and any copy of it.
Middleware NewMiddleware(model::Services& services, config::Config& cfg) {
  Middleware mw;
  mw.services = &services;
  auto& app = cfg.App();
  auto host = config::URLHost(app.BasePath);
  if (!host.ok()) {
    logging::StderrLine(core::Sprintf("unable to parse domain from base path %s: %v", app.BasePath, host.error()));
    // _Exit runs no destructors or exit handlers and need not flush the C streams, so they are
    // flushed first to keep buffered output from being lost.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  mw.CloudDomain = *host;
  mw.CloudBasePath = app.BasePath;

  const auto& limits = cfg.RateLimit();
  mw.UserAuthHandler = userAuth(false);
  mw.UserAuthWithRefreshToken = userAuth(true);
  mw.UserRateLimit = shared::NewRateLimiterHandler(
      services, limits, [](TVCContext& c) { return core::Sprintf("user:%d", c.GetUserFromContext().ID); });
  // A window per client: one caller cannot keep the route at 429 for everybody.
  mw.AboutRateLimit = shared::NewRateLimiterHandler(
      services, limits, [](TVCContext& c) { return "about:" + util::GetClientIP(*c.Engine()); });
  mw.SharedFilesDomainLimit = shared::NewDomainLimitHandler(services, limits, "sharedFiles:domain:%d");
  mw.SignInLimiter = shared::NewRateLimitAllowed(services, limits);

  // The domain and node checks share one routine and differ only in path parameter, lookup and
  // predicate. A new check of this kind needs just another combination of the three.
  mw.CheckUserHaveAccessToDomainInPath = CheckUserAccessToDomain("domainId", domainByID, isUserHasRoleInDomain);
  mw.CheckUserAdminOfDomainInPath = CheckUserAccessToDomain("domainId", domainByID, isUserHasAdminRoleInDomain);
  mw.CheckUserAdminOfDomainNodeInPath = CheckUserAccessToDomain("nodeId", domainOfNode, isUserHasAdminRoleInDomain);
  mw.CheckUserAccessToFileMetaHandler = CheckUserAccessToFile(isUserHasRoleInDomain, "error.file.export.meta");
  mw.CheckUserIsAdminForFileHandler = CheckUserAccessToFile(isUserHasAdminRoleInDomain, "not.authenticated");
  // Compares the path's user with the signed-in one, with no exception for administrators. An id
  // that is no number is a 400 here, where the domain checks answer with their usual refusal.
  mw.CheckUserHaveSameUserID = [](TVCContext& c) {
    auto id = util::ParseInt64(c.GetPathStringParam("userId"));
    if (!id.ok()) return c.ResponseJSONError(keyed(400, id.error().Message(), ""));
    if (*id != c.GetUserFromContext().ID) c.ResponseJSONError(notAuthenticated());
  };
  mw.CheckUserIsCloudAdmin = [](TVCContext& c) {
    if (!c.GetUserFromContext().IsAdmin) c.ResponseJSONError(notAuthenticated());
  };
  // The roles widen step by step: a share with "add" passes the view and add checks but not the
  // edit ones, while "edit" passes them all. The view check accepts any role text, but a share
  // must still exist.
  auto edit = [](const std::string& r) { return r == "edit"; };
  mw.CheckUserHasEditAccessToFaceInPath = checkUserHasAccessToFaceList("faceId", listByFaceID, edit);
  mw.CheckUserHasViewAccessToFaceListInPath =
      checkUserHasAccessToFaceList("faceListId", listByID, [](const std::string&) { return true; });
  mw.CheckUserHasAddAccessToFaceListInPath = checkUserHasAccessToFaceList(
      "faceListId", listByID, [](const std::string& r) { return r == "add" || r == "edit"; });
  mw.CheckUserHasEditAccessToFaceListInPath = checkUserHasAccessToFaceList("faceListId", listByID, edit);
  mw.FindDomainBySharedFileLink = FindDomainBySharedFileLink;

  mw.VsaasCreateObjects = shared::VsaasCreateObjects;

  // The caps count bytes: 16 << 20 is 16,777,216 for decoded bodies and 64 << 10 is 65,536 for
  // open routes. The raw cap comes from the configuration, and its number is also kept in
  // RawBodyLimit because a Handler cannot be asked for it.
  mw.DecodedBodyCap = BodyCap(kDecodedBodyLimit);
  mw.OpenBodyCap = BodyCap(kOpenBodyLimit);
  mw.RawBodyLimit = app.MaxUploadBodySize;
  mw.RawBodyCap = BodyCap(app.MaxUploadBodySize);

  auto nets = net::ParseCIDRList(app.InternalNetworks);
  // The configuration refused a bad list already; an empty one admits nobody.
  if (nets.ok()) mw.InternalNetworks = *nets;
  // The guard receives its own copy of the list, so the list must be filled before this line;
  // changing InternalNetworks afterwards does not alter the guard.
  mw.InternalOnly = InternalNetworkOnly(mw.InternalNetworks);
  return mw;
}

}  // namespace local_tarvocloud::handler::rest
