// What a connected on-site server pulls and pushes: events, roles, the security and face
// differences and its configuration backups.
#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists_fields.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::tvn {

namespace {

// A stamp the installation sent back: read only when given once and readable, else the
// zero time, which makes everything count as changed.
core::Time StampFromQuery(TVCContext& c, std::string_view key) {
  std::vector<std::string> values = c.Engine()->QueryArray(key);
  if (values.size() != 1) return core::Time();
  auto t = util::Unix2time(values.front());
  return t.ok() ? *t : core::Time();
}

}  // namespace

void HandleTvnEvent(TVCContext& c) {
  model::EventParam p;
  core::Error bound = BindBody(c, p.Body);
  if (!bound && p.Body.Data.TimestampStr.empty()) bound = core::errors::New("data.timestamp is required");
  if (bound) {
    if (const auto* ae = util::AsAppError(bound); ae && ae->HTTPStatus == 413) return c.ResponseJSONError(bound);
    // The binding's 400 stands; the body is the generic failure.
    c.LogHTTPError(bound);
    http::Context& ec = *c.Engine();
    if (const auto* id = c.Value<std::string>(service::helper::kXRequestIDKey); id && !id->empty())
      ec.Header("X-Request-Id", *id);
    ec.Abort();
    return ec.JSONBytes(400, json::Marshal(util::NewServerErrorResponse()));
  }
  c.Log().With("eventParams", logging::RawJSON{json::Marshal(p)}).Debug("HandleTvnEvent");
  auto event = c.Services().NotificationService()->HandleTvnDomainEvent(c, AuthenticatedDomain(c), p);
  if (!event.ok()) return c.ResponseJSONError(event.error());
  c.JSONResponseOk(Typed(201, *event));
}

void ListRolesByDomain(TVCContext& c) {
  std::vector<model::Role> roles;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    roles = TC_TRY(c.Services().RoleService()->ListRolesByDomain(c, AuthenticatedDomain(c)));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, roles));
}

void ListUserRolesByDomain(TVCContext& c) {
  std::vector<model::UserRoleInfo> roles;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    roles = TC_TRY(c.Services().RoleService()->ListActiveUserRolesByDomain(c, AuthenticatedDomain(c)));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, roles));
}

void GetUserRolesSyncData(TVCContext& c) {
  core::Time since = StampFromQuery(c, "since");
  model::Sync diff;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    diff = TC_TRY(c.Services().UserService()->GenerateDiff(c, AuthenticatedDomain(c), since));
    return nullptr;
  });
  // The passwords stay out of the log.
  model::Sync logged = diff;
  if (logged.Diffs.Users)
    for (auto& u : *logged.Diffs.Users) u.Password.clear();
  auto log = c.Log().With("since", util::TVNTime{since}.String()).With("diff", logging::RawJSON{json::Marshal(logged)});
  if (err) {
    log.With("error", err.Message()).Error("GetUserRolesSyncData finished");
    return c.ResponseJSONError(err);
  }
  log.Debug("GetUserRolesSyncData finished");
  c.ResponseJSONSuccess(diff);
}

void SyncFaceList(TVCContext& c) {
  core::Time version = StampFromQuery(c, "version");
  model::FaceSynchronizationStatus status;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    status = TC_TRY(c.Services().FaceService()->SyncFacesStatus(c, AuthenticatedDomain(c), version));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.ResponseJSONSuccess(status);
}

namespace {

core::Result<bool> FlagParam(TVCContext& c, std::string_view name) {
  auto v = util::GetPostParamBoolEnsure(*c.Engine(), name);
  if (!v.ok()) return ParamError(name, v.error());
  return *v;
}

core::Result<model::BackupDescription> getAndVerifyBackupParams(TVCContext& c, int64_t limit, std::string& data) {
  data = TC_TRY(getMmExportFileBody(c, limit));
  auto type = util::GetHeaderStringEnsure(*c.Engine(), "Content-Type");
  if (!type.ok()) return ParamError("Content-Type", type.error());
  if (*type != "application/tar") {
    return util::AsError(
        std::make_shared<util::Error>("unsupported mime-type", "mime type of request data not supported", 400));
  }
  auto name = util::GetPostParamStringEnsure(*c.Engine(), "name");
  if (!name.ok()) return ParamError("name", name.error());
  const model::Domain& d = AuthenticatedDomain(c);
  model::BackupDescription b;
  b.BackupMetadata.LocalConfiguration = TC_TRY(FlagParam(c, "local"));
  b.BackupMetadata.SharedConfiguration = TC_TRY(FlagParam(c, "shared"));
  b.BackupMetadata.Tickets = TC_TRY(FlagParam(c, "tickets"));
  b.FileInfo.CreationTime = core::Now();
  b.FileInfo.Size = static_cast<int64_t>(data.size());
  b.FileInfo.DomainID = d.ID;
  b.FileInfo.OwnerID = DomainOwner(d);
  b.FileInfo.MimeType = "application/tar";
  b.FileInfo.OriginalName = *name;
  return b;
}

}  // namespace

Handler UploadBackup(int64_t body_limit) {
  return [body_limit](TVCContext& c) {
    std::string data;
    auto b = getAndVerifyBackupParams(c, body_limit, data);
    if (!b.ok()) return c.ResponseJSONError(b.error());
    if (core::Error err = c.Services().BackupService()->UploadBackup(c, *b, data)) return c.ResponseJSONError(err);
    c.JSONResponseOk(shared::NewOkResponse());
  };
}

}  // namespace local_tarvocloud::handler::tvn
