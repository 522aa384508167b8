// Domains for the clients (the paged list with the online state, one domain, rename,
// delete, nodes) and for the tunnel server (a user's domains with tokens, one domain for
// relayed requests, the agent's token check, where each domain is connected).
#include "local-tarvocloud/handler/rest/domains.h"

#include "local-tarvocloud/handler/rest/reply.h"
#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strings.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::rest {

namespace {

using service::helper::Bind;

struct DomainUserActionPermissions {
  bool CanBeDeleted = false, CanManageRoles = false, CanArm = false, CanMakeBackups = false, CanUseMediaFiles = false,
       CanDeleteDomain = false, CanUseMiniconf = false;
  static constexpr auto fields() {
    using P = DomainUserActionPermissions;
    return std::make_tuple(dyn::F("canBeDeleted", &P::CanBeDeleted), dyn::F("canManageRoles", &P::CanManageRoles),
                           dyn::F("canArm", &P::CanArm), dyn::F("canMakeBackups", &P::CanMakeBackups),
                           dyn::F("canUseMediaFiles", &P::CanUseMediaFiles),
                           dyn::F("canDeleteDomain", &P::CanDeleteDomain),
                           dyn::F("canUseMiniconf", &P::CanUseMiniconf));
  }
};

// The stored domain's keys, then what the client is shown besides.
struct PresentedDomain {
  model::Domain Domain;
  std::string PublicURL, WebClientURL, FailoverURL, Status;
  std::optional<DomainUserActionPermissions> Permissions;
  bool ArmedMode = false;
  static constexpr auto fields() {
    using P = PresentedDomain;
    return std::make_tuple(dyn::F("", &P::Domain, dyn::kInline), dyn::F("publicUrl", &P::PublicURL),
                           dyn::F("webClientUrl", &P::WebClientURL), dyn::F("failoverUrl", &P::FailoverURL),
                           dyn::F("status", &P::Status), dyn::F("permissions", &P::Permissions),
                           dyn::F("armedMode", &P::ArmedMode));
  }
};

PresentedDomain PresentDomain(TVCContext& c, const model::DomainWithAdditionalData& d) {
  PresentedDomain out;
  out.Domain = d.DomainWithRole.Domain;
  out.PublicURL = d.PublicURL;
  out.WebClientURL = d.WebClientURL;
  out.FailoverURL = d.FailoverURL;
  out.Status = d.Status;
  out.ArmedMode = d.ArmedMode;
  if (const auto& role = d.DomainWithRole.Role) {
    const auto& app = c.Services().Config().App();
    bool admin = role->IsAdmin() && !app.VSAASMode;
    DomainUserActionPermissions p;
    p.CanBeDeleted = admin;
    p.CanManageRoles = admin;
    p.CanUseMiniconf = app.VSAASMode;
    p.CanUseMediaFiles = app.UserPermissionDomainMediaFiles;
    out.Permissions = p;
  }
  return out;
}

// A node page as written by its field names; no nodes is null.
struct NodesPage {
  long long Count = 0;
  int64_t Total = 0;
  std::optional<std::vector<model::DomainNode>> Nodes;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Count", &NodesPage::Count), dyn::F("Total", &NodesPage::Total),
                           dyn::F("Nodes", &NodesPage::Nodes));
  }
};

struct UpdateDomainBody {
  std::string NewName;
  std::optional<bool> ArmedMode;  // accepted, not used
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("newName", &UpdateDomainBody::NewName, dyn::kNone, {}, "newName"),
                           dyn::F("armedMode", &UpdateDomainBody::ArmedMode, dyn::kNone, {}, "armedMode"));
  }
};

struct TvrDomainsResponse {
  std::vector<model::TvrDomainWithToken> Domains;
  std::string Login, Password;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("domains", &TvrDomainsResponse::Domains), dyn::F("login", &TvrDomainsResponse::Login),
                           dyn::F("password", &TvrDomainsResponse::Password));
  }
};

// The tunnel server reads these without an envelope or a request id.
void ReplyPlain(TVCContext& c, const TvrDomainsResponse& r) { c.Engine()->JSONBytes(200, json::Marshal(r)); }

core::Error NotFound() { return AppError("not.found", "not found", 404); }

// A domain of the path that vanished behind its check is a fault of ours.
core::Error DomainGone() { return util::NewServerError(core::errors::New("domain.not.found")); }

core::Result<model::Domain> PathDomain(TVCContext& c) {
  int64_t id = TC_TRY(PathInt(c, "domainId"));
  auto d = TC_TRY(c.Services().DomainService()->FindByID(c, id));
  if (!d) return DomainGone();
  return *d;
}

void GetUserDomainsPaged(TVCContext& c) {
  util::ListPageParamsImpl page = ReadPage(c);
  const model::User& u = c.GetUserFromContext();
  auto found = c.Services().DomainService()->ListDomainsByUserPagedNotTx(
      c, {std::string(model::kDomainTypeOnSite), std::string(model::kDomainTypeManaged)}, u, page);
  if (!found.ok()) return c.ResponseJSONError(found.error());
  std::vector<PresentedDomain> out;
  out.reserve(found->Domains.size());
  for (const auto& d : found->Domains) out.push_back(PresentDomain(c, d));
  c.JSONResponseOk(Paged(found->CountInPage(), found->TotalCount(), std::move(out)));
}

void GetDomain(TVCContext& c) {
  auto id = PathInt(c, "domainId");
  if (!id.ok()) return c.ResponseJSONError(BadRequest(id.error()));
  std::optional<model::DomainWithAdditionalData> d;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    d = TC_TRY(
        c.Services().DomainService()->FindDomainWithAdditionalDataByIDAndUserID(c, *id, c.GetUserFromContext().ID));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  if (!d) return c.ResponseJSONError(NotFound());
  c.JSONResponseOk(Typed(200, PresentDomain(c, *d)));
}

void UpdateDomain(TVCContext& c) {
  UpdateDomainBody body;
  if (auto err = Bind(c, body)) return c.ResponseJSONError(BindError(err));
  const model::Domain& checked = c.GetDomainFromContext();
  model::DomainWithAdditionalData updated;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    updated = TC_TRY(
        c.Services().DomainService()->UpdateDomain(c, &checked, c.GetUserFromContext(), checked.ID, body.NewName));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  // The stored record only: no connection, no role, no armed state.
  model::DomainWithAdditionalData shown;
  shown.DomainWithRole.Domain = updated.DomainWithRole.Domain;
  c.JSONResponseOk(Typed(200, PresentDomain(c, shown)));
}

void DeleteDomain(TVCContext& c) {
  core::Error err = DoInTx(c, [&]() -> core::Error {
    model::Domain d = TC_TRY(PathDomain(c));
    return c.Services().DomainService()->Drop(c, c.GetUserFromContext(), d.ID);
  });
  if (err) return c.ResponseJSONError(err);
  c.ResponseJSONSuccess(std::string("Ok"));
}

void ListDomainNodesPaged(TVCContext& c) {
  util::ListPageParamsImpl page = ReadPage(c);
  model::DomainNodePage nodes;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    model::Domain d = TC_TRY(PathDomain(c));
    nodes = TC_TRY(c.Services().DomainService()->ListDomainNodesPaged(c, d, page));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  NodesPage out{nodes.Page.Count, nodes.Page.Total, std::nullopt};
  if (!nodes.Nodes.empty()) out.Nodes = std::move(nodes.Nodes);
  c.JSONResponseOk(Typed(200, std::move(out)));
}

}  // namespace

void GetUserDomains(TVCContext& c) {
  const model::User& u = c.GetUserFromContext();
  TvrDomainsResponse out;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    auto domains = TC_TRY(c.Services().DomainService()->ListDomainsByUser(c, u));
    auto* auth = c.Services().AuthService().get();
    out.Domains = TC_TRY(auth->GenerateDomainTokensByUserForDomain(u, domains, auth->GetAccessTokenTTL()));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  out.Login = u.Email;
  out.Password = u.TVNPassword;
  ReplyPlain(c, out);
}

void GetTokenizeDomain(TVCContext& c) {
  auto id = PathInt(c, "domainId");
  if (!id.ok()) return c.ResponseJSONError(BadRequest(id.error()));
  TvrDomainsResponse out;
  bool missing = false;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    auto d = TC_TRY(c.Services().DomainService()->FindByID(c, *id));
    std::optional<model::User> creator;
    if (d && d->UserID) creator = TC_TRY(c.Services().UserService()->GetUserByID(c, *d->UserID));
    if (!d || !creator) {
      missing = true;
      return nullptr;
    }
    auto* auth = c.Services().AuthService().get();
    out.Domains = TC_TRY(auth->GenerateDomainTokensByUserForDomain(*creator, {*d}, auth->GetAccessTokenTTL()));
    out.Login = creator->Email;
    out.Password = creator->TVNPassword;
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  if (missing) return c.ResponseJSONError(NotFound());
  ReplyPlain(c, out);
}

void ValidateConnectTvrDomainToken(TVCContext& c) {
  const std::string header(service::helper::kDomainIDHeader);
  std::string raw = c.Engine()->GetHeader(header);
  const char* why = "unable to parse domain id from header";
  if (raw.empty()) return c.ResponseJSONError(AppError(header + ".Header not found", why, 400));
  auto id = util::ParseInt64(raw);
  if (!id.ok()) return c.ResponseJSONError(AppError(header + "." + id.error().Message(), why, 400));
  std::optional<model::Domain> d;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    d = TC_TRY(c.Services().DomainService()->GetDomainAnyByID(c, *id));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  if (!d) return c.ResponseJSONError(core::errors::New("domain not found"));
  if (d->HistoryTime) return c.ResponseJSONSuccess(model::TVRValidationResult{util::RandomID(), "domain.in.history"});
  model::TvrDomainToken token;
  if (auto bind_err = Bind(c, token)) return c.ResponseJSONError(BindError(bind_err));
  auto* domains = c.Services().DomainService().get();
  // Both checks keep transactions of their own: a consumed nonce stays consumed.
  auto result = token.IsJWT ? domains->ValidateConnectTvrDomainJWTTokenNotTx(c, *d, token.Token, token.NodeName)
                            : domains->ValidateConnectTvrDomainHMACTokenNotTx(c, *d, token.Token);
  if (!result.ok()) return c.ResponseJSONError(result.error());
  c.ResponseJSONSuccess(*result);
}

void GetDomainsTVRADDRs(TVCContext& c) {
  auto raw = c.Engine()->GetQuery("domainIds");
  const char* why = "error by reading domain ids from param";
  if (!raw) return c.ResponseJSONError(AppError("query parameter domainIds doesn't exist", why, 400));
  std::string ids;
  for (char ch : *raw)
    if (ch != ' ') ids.push_back(ch);
  model::DomainList domains;
  for (std::string_view part : core::strings::Split(ids, ",")) {
    auto id = util::ParseInt64(part);
    if (!id.ok()) return c.ResponseJSONError(AppError(id.error().Message(), why, 400));
    model::Domain d;
    d.ID = *id;
    domains.push_back(std::move(d));
  }
  auto conns = c.Services().TVRServerClient()->ListTvrDomainConnections(domains);
  if (!conns.ok()) {
    c.Log().WithError(conns.error()).Error("failed listing the tunnel connections of domains");
    return c.ResponseJSONError(core::errors::New("tunnel server cannot be asked"));
  }
  std::optional<std::vector<model::TVRADDRsResult>> out;
  for (const auto& [key, list] : *conns) {
    if (list.empty()) continue;
    auto id = util::ParseInt64(key);
    if (!id.ok()) continue;  // the tunnel keys its map by our own decimal ids
    if (!out) out.emplace();
    out->push_back({*id, list.front().TVRInstanceS2SAddress, list.front().TVRInstanceAddress});
  }
  c.ResponseJSONSuccess(out);
}

void addDomainRoutes(http::RouterGroup& g, const Middleware& mw, model::Services&, config::Config& cfg) {
  g.GET("/domains", mw.User({GetUserDomainsPaged}));
  g.GET("/domains/:domainId", mw.User({mw.CheckUserHaveAccessToDomainInPath, GetDomain}));
  if (!cfg.App().VSAASMode) {
    g.PATCH("/domains/:domainId", mw.User({mw.CheckUserAdminOfDomainInPath, UpdateDomain}));
    g.DELETE("/domains/:domainId", mw.User({mw.CheckUserAdminOfDomainInPath, DeleteDomain}));
    g.GET("/domains/:domainId/nodes", mw.User({mw.CheckUserHaveAccessToDomainInPath, ListDomainNodesPaged}));
  }
  // The tunnel's relay asks often: no rate limit.
  http::RouterGroup tvr = g.Group("/tvr");
  tvr.GET("/domains", mw.Route({mw.UserAuthHandler, GetUserDomains}));
}

void addS2SDomainRoutes(http::RouterGroup& tvr, const Middleware& mw, model::Services&, config::Config&) {
  tvr.GET("/domains", mw.Route({mw.UserAuthHandler, GetUserDomains}));
  tvr.GET("/domain/:domainId", mw.Route({GetTokenizeDomain}));
  tvr.POST("/domainLocations", mw.Route({ValidateConnectTvrDomainToken}));
  tvr.GET("/domainsTvrAddr", mw.Route({GetDomainsTVRADDRs}));
}

}  // namespace local_tarvocloud::handler::rest
