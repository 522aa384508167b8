// Connection of an on-site server to a domain, its tokens, its status report, its mobile
// devices, mail on its behalf and the older browser-mediated connection and removal.
#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/crypto/hash.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::tvn {

namespace {

model::DomainService& Domains(TVCContext& c) { return *c.Services().DomainService(); }

// The reply of a binding failure: the engine's 400 stands whatever the reply names.
void BindFailed(TVCContext& c, const core::Error& err) {
  c.Engine()->Status(400);
  c.ResponseJSONError(err);
}

void NoCache(http::Context& ec) {
  ec.Header("Cache-Control", "no-cache, no-store, must-revalidate");
  ec.Header("Expires", "0");
}

// The user of the request's access token; nullopt for none or a token that names nobody.
std::optional<model::User> TokenUser(TVCContext& c) {
  std::string token = c.GetAuthToken();
  if (token.empty()) return std::nullopt;
  std::optional<model::User> user;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    user = TC_TRY(c.Services().AuthService()->GetUserByAccessToken(c, token));
    return nullptr;
  });
  if (err) return std::nullopt;
  return user;
}

// A blocked account keeps its tokens but is let in nowhere, as at the guarded routes.
core::Error Blocked() {
  return util::AsError(std::make_shared<util::Error>("error.user.blocked", "user is blocked", 403));
}

}  // namespace

void AddDomainWithHMACByUserCode(TVCContext& c, int64_t body_cap) {
  DomainAddHMACParams p;
  if (core::Error err = BindBody(c, p, body_cap)) return BindFailed(c, err);
  model::DomainAddInfoHMAC info;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    info = TC_TRY(Domains(c).AddDomainWithHMACByUserToken(c, p.UserToken, p.Name, p.PublicA));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  // Written only once the domain and the used code are committed: the signature vouches
  // for a domain that exists.
  SignedEnvelope<model::DomainAddInfoHMAC> env;
  env.StatusCode = 201;
  env.ResultObject = info;
  std::string text = json::Marshal(env);
  auto sign = Domains(c).SignDSA(text + c.Engine()->Request().url.RequestURI());
  if (!sign.ok()) return c.ResponseJSONError(sign.error());
  c.Engine()->Header(std::string(service::helper::kSignHeader), *sign);
  c.String(201, text);
}

void AddDomainWithJWTByUserCode(TVCContext& c, int64_t body_cap) {
  DomainAddJWTParams p;
  if (core::Error err = BindBody(c, p, body_cap)) return BindFailed(c, err);
  model::DomainAddInfoJWT info;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    info =
        TC_TRY(Domains(c).AddDomainWithJWTByUserToken(c, std::string(model::kDomainTypeOnSite), p.UserToken, p.Name));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.ResponseJSONSuccessStatus(201, info);
}

void DeleteDomain(TVCContext& c) {
  const model::Domain& d = AuthenticatedDomain(c);
  core::Error err = c.DoInCurrentContext([&] { return Domains(c).DeleteDomain(c, &d, nullptr, d.ID); });
  if (err) return c.ResponseJSONError(err);
  c.ResponseJSONSuccess(std::string("Ok"));
}

void CreateTvrNonce(TVCContext& c) {
  const model::Domain& d = AuthenticatedDomain(c);
  DomainTvrNonce out;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    out.Nonce = TC_TRY(Domains(c).CreateTvrNonce(c, d));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(util::NewServerError(err));
  c.ResponseJSONSuccess(out);
}

void AcquireMasterNodeToken(TVCContext& c) {
  DomainMasterNode p;
  if (c.Engine()->Request().content_length > 0) {
    if (core::Error err = BindBody(c, p)) return BindFailed(c, err);
  }
  auto token = Domains(c).AcquireMasterNodeToken(c, AuthenticatedDomain(c), p.MasterToken);
  if (!token.ok()) return c.ResponseJSONError(token.error());
  c.ResponseJSONSuccess(DomainMasterNode{*token});
}

void CreateAuthToken(TVCContext& c) {
  c.ResponseJSONSuccess(DomainAuthToken{c.Services().AuthService()->GenerateDomainToken(AuthenticatedDomain(c))});
}

void UpdateSynchronizationStatus(TVCContext& c) {
  model::DomainSynchronizationStatus reported;
  if (core::Error err = BindBody(c, reported)) return BindFailed(c, err);
  model::DomainSynchronizationStatus result;
  core::Error refused;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto synced = c.Services().SynchronizationService()->SyncDomainStatus(c, reported, AuthenticatedDomain(c));
    if (!synced.ok()) return refused = synced.error();
    result = std::move(*synced);
    return nullptr;
  });
  if (refused) {
    return c.ResponseJSONError(
        util::AsError(std::make_shared<util::Error>(refused.Message(), "synchronization failed", 400)));
  }
  // What failed after the synchronization is the commit: a fault of ours, not of the report.
  if (err) return c.ResponseJSONError(err);
  // The cloud never tells the installation which nodes it has.
  result.DomainNodeStatus.reset();
  if (!result.Backup) result.Backup.emplace();
  c.Log()
      .With("inputStatus", logging::RawJSON{json::Marshal(reported)})
      .With("resultStatus", logging::RawJSON{json::Marshal(result)})
      .Debug("UpdateSynchronizationStatus finished");
  c.ResponseJSONSuccess(result);
}

void SaveDomainDevice(TVCContext& c) {
  model::DomainDeviceParams p;
  if (core::Error err = BindBody(c, p.Body)) return BindFailed(c, err);
  model::UserDevice device;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    device = TC_TRY(c.Services().NotificationService()->SaveDeviceWithBindToDomain(c, AuthenticatedDomain(c), p));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, device));
}

void DeleteDomainDevice(TVCContext& c) {
  std::string token = c.GetPathStringParam("tokenId");
  core::Error err = c.DoInCurrentContext(
      [&] { return c.Services().NotificationService()->DeleteDomainDevice(c, AuthenticatedDomain(c), token); });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(shared::NewOkResponse());
}

namespace {

struct MailAddress {
  std::string Email;
  static constexpr auto fields() { return std::make_tuple(dyn::F("Email", &MailAddress::Email)); }
};

}  // namespace

void SendMail(TVCContext& c) {
  http::Context& ec = *c.Engine();
  auto id = util::ParseInt64(ec.Param("domainId"));
  if (!id.ok()) return c.ResponseJSONError(BadRequest(id.error()));
  http::Request& r = ec.Request();
  auto field = [&](std::string_view key) {
    auto v = r.FormValue(key);
    return v.ok() ? *v : std::string();
  };
  std::string subject = field("subj"), text = field("body");
  std::vector<MailAddress> addresses(1);
  if (std::string raw = field("addresses"); !raw.empty()) {
    if (json::Unmarshal(raw, addresses)) addresses.assign(1, MailAddress{});
  }
  std::vector<int64_t> attachments;
  if (std::string raw = field("attachments"); !raw.empty()) {
    if (json::Unmarshal(raw, attachments)) attachments.clear();
  }
  std::vector<std::string> recipients;
  for (const MailAddress& a : addresses)
    if (!a.Email.empty()) recipients.push_back(a.Email);
  // A mail to nobody is refused here rather than left to the mail server.
  if (recipients.empty()) {
    return c.ResponseJSONError(
        util::AsError(std::make_shared<util::Error>("addresses.Post param not found", "no address to send to", 400)));
  }
  core::Error err =
      c.DoInCurrentContext([&] { return Domains(c).Send(c, *id, subject, text, recipients, attachments); });
  if (err) return c.ResponseJSONError(util::NewServerError(err));
  util::ResultHolder h;
  h.Result = std::string(util::kActionOk);
  h.SetResultObject(std::string("ok"));
  h.StatusCode = 200;
  ec.JSONBytes(200, json::Marshal(h));
}

// ---- the browser-mediated routes ----

void AddFirstStep(TVCContext& c, const Handler& user_limit) {
  http::Context& ec = *c.Engine();
  NoCache(ec);
  std::optional<model::User> user = TokenUser(c);
  if (!user) {
    ec.Abort();
    if (std::string h = ec.GetHeader("Authorization"); h.starts_with("Bearer")) return c.String(401, "Token invalidz");
    return c.RedirectToOldDomainAddPage();
  }
  if (user->IsBlocked) return c.ResponseJSONError(Blocked());
  c.SetUser(*user);
  user_limit(c);
  if (ec.IsAborted()) return;

  model::DomainAddParams p;
  core::Error bound = service::helper::Bind(c, p);
  if (!bound && p.DomainName.empty()) bound = core::errors::New("domainName is required");
  if (!bound && p.UUID.empty()) bound = core::errors::New("uuid is required");
  if (bound) {
    ec.Abort();
    return c.String(400, "Unable to read form, err: " + bound.Message());
  }
  auto a = crypto::Base64URLDecode(p.PublicA);
  if (!a.ok()) {
    ec.Abort();
    return c.String(400, "Unable to decode pubKeyA, err: " + a.error().Message());
  }
  p.DecodedPubA.assign(a->begin(), a->end());
  core::Error refused;
  core::Error err = c.DoInCurrentContext([&] { return refused = Domains(c).CreateAddDomainRequest(c, *user, p); });
  if (refused) {
    return c.ResponseJSONError(
        util::AsError(std::make_shared<util::Error>(refused.Message(), "add request failed", 400)));
  }
  // Only the commit is left to fail here: a fault of ours.
  if (err) return c.ResponseJSONError(err);
  c.String(200, "msg.add.domain.old.info.received.wait.approve");
}

// The path the engine routed on, decoded: its segments were checked to hold no "/" or "..",
// so the request id and the domain id come from the route that was chosen.
namespace {
std::string RoutedPath(TVCContext& c) {
  const std::string& routed = c.Engine()->RoutedPath();
  auto decoded = url::PathUnescape(routed);
  return decoded.ok() ? *decoded : routed;
}
}  // namespace

void AddSecondStep(TVCContext& c) {
  std::string id = RoutedPath(c);
  for (size_t pos; (pos = id.find("/domain/add/")) != std::string::npos;) id.erase(pos, 12);
  std::string text;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    text = TC_TRY(Domains(c).FinishAddDomainRequest(c, id));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.String(200, text);
}

void Drop(TVCContext& c, const Handler& domain_limit) {
  http::Context& ec = *c.Engine();
  NoCache(ec);
  std::optional<model::User> user = TokenUser(c);
  if (!user) {
    ec.Abort();
    return c.RedirectToOldDomainDropPage();
  }
  if (user->IsBlocked) return c.ResponseJSONError(Blocked());
  c.SetUser(*user);
  // The id comes from the path alone, so a token in the query does not spoil it.
  std::string text = RoutedPath(c);
  if (auto pos = text.find("/domain/"); pos != std::string::npos) text.erase(pos, 8);
  if (auto pos = text.find("/drop"); pos != std::string::npos) text.erase(pos, 5);
  auto id = util::ParseInt64(text);
  if (!id.ok()) return c.ResponseJSONError(BadRequest(id.error()));
  model::Domain only;
  only.ID = *id;
  c.SetDomain(only);
  domain_limit(c);
  if (ec.IsAborted()) return;
  core::Error err = c.DoInCurrentContext([&] { return Domains(c).Drop(c, *user, *id); });
  if (err) return c.ResponseJSONError(err);
  c.ResponseJSONSuccess(std::string("Ok"));
}

DomainQuery ClassifyDomainPath(std::string_view path) {
  if (path == "/add") return DomainQuery::kAdd;
  if (path.find("/add/") != std::string_view::npos) return DomainQuery::kAddSecondStep;
  // "/[0-9]+/drop" anywhere in the value.
  for (size_t pos = path.find("/drop"); pos != std::string_view::npos; pos = path.find("/drop", pos + 1)) {
    size_t start = pos;
    while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
    if (start < pos && start > 0 && path[start - 1] == '/') return DomainQuery::kDrop;
  }
  return DomainQuery::kUnknown;
}

Handler routeDomainQueries(Handler user_limit, Handler domain_limit) {
  return [user_limit = std::move(user_limit), domain_limit = std::move(domain_limit)](TVCContext& c) {
    std::string path = c.GetPathStringParam("domainPath");
    switch (ClassifyDomainPath(path)) {
      case DomainQuery::kAdd:
        return AddFirstStep(c, user_limit);
      case DomainQuery::kAddSecondStep:
        return AddSecondStep(c);
      case DomainQuery::kDrop:
        return Drop(c, domain_limit);
      case DomainQuery::kUnknown:
        break;
    }
    c.Engine()->Abort();
    c.Engine()->JSONBytes(404, json::Marshal("Path not recognized: " + path));
  };
}

}  // namespace local_tarvocloud::handler::tvn
