// The open descriptions of the service (API description, installation type, build), and the
// signed-in user's quotas, avatar and client audit messages.
#include "local-tarvocloud/handler/backend/restapi/operations_audit.h"
#include "local-tarvocloud/handler/backend/restapi/operations_auth.h"
#include "local-tarvocloud/handler/backend/restapi/operations_description.h"
#include "local-tarvocloud/handler/backend/restapi/operations_uploader.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/list_params.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace local_tarvocloud::handler::v3 {

namespace {

namespace models = backend::models;

// The build record under the keys the clients read.
struct versionFields {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("PlanKey", &versionFields::PlanKey), dyn::F("BranchName", &versionFields::BranchName),
                           dyn::F("BuildNumber", &versionFields::BuildNumber),
                           dyn::F("RevisionNumber", &versionFields::RevisionNumber));
  }
};

Responder getApi(model::Services& services, restapi::description::GetAPIParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-GetAPIDescription");
  // The complete description, without insignificant white space; made once.
  static const std::string compact = [] {
    auto r = json::Compact(restapi::DescriptionJSON);
    return r.ok() ? *r : std::string(restapi::DescriptionJSON);
  }();
  auto r = restapi::description::NewGetAPIOK();
  r->WithPayload(compact);
  return r;
}

Responder settings(model::Services& services, restapi::description::SettingsParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-InstallationTypeDescription");
  auto r = restapi::description::NewSettingsOK();
  r->WithPayload(restapi::description::SettingsOKBody{c->Services().Config().Settings().InstallationType});
  return r;
}

Responder getAbout(model::Services& services, restapi::description::GetAboutParams p) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-GetAPIDescription");
  const auto& v = util::config::GetVersionInfo();
  auto text = json::TryMarshal(versionFields{v.PlanKey, v.BranchName, v.BuildNumber, v.RevisionNumber});
  if (!text.ok()) {
    auto r = restapi::description::NewGetAboutInternalServerError();
    r->WithPayload(models::Error{.Key = text.error().Message()});
    return r;
  }
  auto r = restapi::description::NewGetAboutOK();
  r->WithPayload(models::Ok{.Description = *text});
  return r;
}

std::optional<::openapi::DateTime> Date(const std::optional<core::Time>& t) {
  if (!t) return std::nullopt;
  return ::openapi::DateTime(*t);
}

Responder quotaRequest(model::Services& services, restapi::uploader::QuotaRequestParams p, const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-QuotaRequest");
  model::QuotaRequestParams q{p.DomainsID, p.UserID};
  auto reports = c->Services().UploaderService()->GetQuotaForAllDomainAndUser(*c, PrincipalUser(principal), q);
  if (!reports.ok()) {
    // Nothing collected is no failure of the request.
    const util::Error* e = util::AsAppError(reports.error());
    if (e && e->HTTPStatus == 204) return restapi::uploader::NewQuotaRequestNoContent();
    return ErrorResponse(*c, reports.error());
  }
  if (reports->empty()) return restapi::uploader::NewQuotaRequestNoContent();
  std::vector<std::optional<models::QuotaResponse>> out;
  for (const auto& r : *reports)
    out.push_back(models::QuotaResponse{.DailySize = r.DailySize,
                                        .DailyStarted = Date(r.DailyStarted),
                                        .DailyUsed = r.DailyUsed,
                                        .EntityID = r.EntityID,
                                        .EntityType = r.EntityType,
                                        .MonthlySize = r.MonthlySize,
                                        .MonthlyStarted = Date(r.MonthlyStarted),
                                        .MonthlyUsed = r.MonthlyUsed});
  auto r = restapi::uploader::NewQuotaRequestOK();
  r->WithPayload(std::move(out));
  return r;
}

Responder uploadAvatar(model::Services& services, restapi::auth::UploadAvatarParams p, const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-UploadAvatar");
  // The avatar is always the caller's, whatever the path names.
  const model::User& u = PrincipalUser(principal);
  core::Result<std::string> image =
      p.BinaryFile ? io::ReadAll(*p.BinaryFile) : core::Result<std::string>(core::errors::New("no body"));
  core::Result<std::string> link =
      image.ok() ? c->Services().UserService()->UploadAvatar(*c, *image, u) : core::Result<std::string>(image.error());
  SendAudit(*c, "audit.user.upload.avatar", link.ok() ? core::Error() : link.error(), UserAuditParams(u));
  if (!link.ok()) return ErrorResponse(*c, link.error());
  auto r = restapi::auth::NewUploadAvatarOK();
  r->WithPayload(models::AvatarLink{.DownloadLink = *link});
  return r;
}

Responder sendAuditMessage(model::Services& services, restapi::audit::SendAuditMessageParams p,
                           const std::any& principal) {
  auto c = CreateContext(services, p.HTTPRequest, "tvc-SendAuditMessage");
  const model::User& u = PrincipalUser(principal);
  if (!p.Body) return ErrorResponse(*c, NewAppError("body.required", "body is required", 422));
  const auto& b = *p.Body;
  // A record about a domain comes only from someone who holds a role there.
  if (b.DomainID != 0) {
    bool allowed = false;
    core::Error err = c->DoInCurrentContext([&]() -> core::Error {
      auto d = c->Services().DomainService()->FindByID(*c, b.DomainID);
      if (!d.ok()) return d.error();
      if (!*d) return nullptr;
      auto held = c->Services().RoleService()->IsUserHasRoleInDomain(*c, **d, u);
      if (!held.ok()) return held.error();
      allowed = *held;
      return nullptr;
    });
    if (err) return ErrorResponse(*c, err);
    if (!allowed) return ErrorResponse(*c, NewAppError("access.not.allowed", "access not allowed", 403));
  }
  model::AuditMessageParams a = UserAuditParams(u);
  a.Domain = b.Domain;
  a.DomainID = b.DomainID;
  SendAudit(*c, b.Key.value_or(""), b.Error.empty() ? core::Error() : core::errors::New(b.Error), std::move(a));
  return restapi::audit::NewSendAuditMessageOK();
}

}  // namespace

void bindDescription(restapi::BackendAPI& api, model::Services& services) {
  api.DescriptionGetAPIHandler = Bind<restapi::description::GetAPIHandlerFunc>(services, getApi);
  api.DescriptionSettingsHandler = Bind<restapi::description::SettingsHandlerFunc>(services, settings);
  api.DescriptionGetAboutHandler = Bind<restapi::description::GetAboutHandlerFunc>(services, getAbout);
  api.UploaderQuotaRequestHandler = Bind<restapi::uploader::QuotaRequestHandlerFunc>(services, quotaRequest);
  api.AuthUploadAvatarHandler = Bind<restapi::auth::UploadAvatarHandlerFunc>(services, uploadAvatar);
  api.AuditSendAuditMessageHandler = Bind<restapi::audit::SendAuditMessageHandlerFunc>(services, sendAuditMessage);
}

}  // namespace local_tarvocloud::handler::v3
