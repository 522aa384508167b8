// Face lists: what on-site servers pull of their domain creator's lists, and the bulk
// changes and sharing of web clients.
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/backend/restapi/operations_faces.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/shares.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/list_params.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/db/db.h"

namespace local_tarvocloud::handler::v3 {

namespace faces = restapi::faces;
namespace models = backend::models;

namespace {

std::optional<std::string> faceFullName(const model::FaceDescription& f) {
  if (!f.Surname) return f.Name;
  std::string full = f.Name + " " + *f.Surname;
  if (!full.empty() && full.back() == ' ') full.pop_back();
  return full;
}

models::FacesChangeset convertFacesChangeset(const model::FaceSynchronizationStatus& st) {
  std::vector<std::optional<models::FaceDescription>> changed_faces, removed_faces;
  std::vector<std::optional<models::FaceListDescription>> changed_lists, removed_lists;
  changed_faces.reserve(st.Faces.Changed.size());
  removed_faces.reserve(st.Faces.Removed.size());
  changed_lists.reserve(st.FaceLists.Changed.size());
  removed_lists.reserve(st.FaceLists.Removed.size());
  for (const auto& f : st.Faces.Changed)
    changed_faces.push_back(models::FaceDescription{.AdditionalComment = f.AdditionalComment,
                                                    .Age = f.Age,
                                                    .Comment = f.Comment,
                                                    .Department = f.Department,
                                                    .FaceListID = f.FaceListVmsID,
                                                    .FullName = faceFullName(f),
                                                    .Gender = f.Gender,
                                                    .ID = f.VmsID,
                                                    .ImageURL = f.File.FileInfo.ShareLink,
                                                    .Name = f.Name,
                                                    .Title = f.Title});
  // A removed face is named only: the on-site server drops it by its id.
  for (const auto& f : st.Faces.Removed)
    removed_faces.push_back(models::FaceDescription{
        .Comment = f.Comment, .FaceListID = f.FaceListVmsID, .ID = f.VmsID, .ImageURL = f.File.FileInfo.ShareLink});
  auto list = [](const model::FaceListDescription& l) {
    return models::FaceListDescription{.Description = l.Description, .ID = l.VmsID, .Name = l.Name, .Score = l.Score};
  };
  for (const auto& l : st.FaceLists.Changed) changed_lists.push_back(list(l));
  for (const auto& l : st.FaceLists.Removed) removed_lists.push_back(list(l));
  return models::FacesChangeset{.Faces = models::FaceDescriptionChangeset{.Changed = std::move(changed_faces),
                                                                          .Removed = std::move(removed_faces)},
                                .Lists = models::FaceListDescriptionChangeset{.Changed = std::move(changed_lists),
                                                                              .Removed = std::move(removed_lists)},
                                .Version = util::TVNTime{st.Version}.String()};
}

std::vector<std::optional<models::FaceListShare>> convertFaceListShareToResponse(
    const std::vector<model::FaceListShareWithEmail>& shares) {
  std::vector<std::optional<models::FaceListShare>> out;
  out.reserve(shares.size());
  for (const auto& s : shares)
    out.push_back(models::FaceListShare{.Email = s.Email,
                                        .FaceListID = s.FaceListShare.FaceListID,
                                        .FromEmail = s.FromEmail,
                                        .FromTime = s.FaceListShare.FromTime,
                                        .FromUserID = s.FaceListShare.FromUserID,
                                        .Role = s.FaceListShare.Role,
                                        .UserID = s.FaceListShare.UserID});
  return out;
}

core::Error NoAccessToList(int64_t user_id, int64_t list_id) {
  return NewAppError(core::Sprintf("user %d has not access to face list %d", user_id, list_id),
                     "client activity is forbidden", 403);
}

template <class Item>
std::vector<int64_t> Ids(const std::optional<std::vector<Item>>& v) {
  return v.value_or(std::vector<Item>{});
}

Responder getFaceDiff(model::Services& services, faces::GetFaceDiffParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetFaceDiff");
  const model::Domain& d = PrincipalDomain(principal);
  model::FaceSynchronizationStatus diff;
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    auto st = TC_TRY(c->Services().SynchronizationService()->GetFacesSyncStatus(*c, d, params.ServerName.value_or("")));
    // What the server last reported; an unreadable version asks for everything.
    auto since = util::Unix2time(st.DomainVersion);
    diff =
        TC_TRY(c->Services().FaceService()->GetFacesDiff(*c, d.UserID.value_or(0), since.ok() ? *since : core::Time()));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  return ReplyWith(faces::NewGetFaceDiffOK(), convertFacesChangeset(diff));
}

Responder saveFaceSyncStatus(model::Services& services, faces::SaveFaceSyncStatusParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-SaveFaceSyncStatusHandler");
  const model::Domain& d = PrincipalDomain(principal);
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    return c->Services().SynchronizationService()->SaveFacesSyncStatus(*c, d, params.Body.ServerName.value_or(""),
                                                                       params.Body.Version.value_or(""));
  });
  if (err) return ErrorResponse(*c, err);
  return faces::NewSaveFaceSyncStatusOK();
}

Responder getFaceListsVMS(model::Services& services, faces::GetFaceListsVMSParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetFaceListsVMSHandler");
  const model::Domain& d = PrincipalDomain(principal);
  std::vector<std::string> ids;
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    ids = TC_TRY(c->Services().FaceService()->GetFaceListsWMSIdsByUser(*c, d.UserID.value_or(0)));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  return ReplyWith(faces::NewGetFaceListsVMSOK(), std::optional<std::vector<std::string>>(std::move(ids)));
}

Responder bulkDeleteFaces(model::Services& services, faces::BulkDeleteFacesParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-BulkDeleteFacesHandler");
  const model::User& u = PrincipalUser(principal);
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    return c->Services().FaceService()->DeleteManyFaces(*c, u, Ids(params.Ids.FaceIds));
  });
  SendAudit(*c, "audit.face.bulk.delete", err, UserAuditParams(u));
  if (err) return ErrorResponse(*c, err);
  return ReplyWith(faces::NewBulkDeleteFacesOK(), faces::BulkDeleteFacesOKBody{.Result = "ok"});
}

Responder bulkMoveFaces(model::Services& services, faces::BulkMoveFacesParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    return c->Services().FaceService()->MoveFaces(*c, u, params.Body.ListID, Ids(params.Body.FaceIds));
  });
  SendAudit(*c, "audit.face.bulk.move", err, UserAuditParams(u));
  if (err) return ErrorResponse(*c, err);
  return ReplyWith(faces::NewBulkMoveFacesOK(), faces::BulkMoveFacesOKBody{.Result = "ok"});
}

Responder shareFaceList(model::Services& services, faces::ShareFaceListParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-ShareFaceListHandler");
  const model::User& u = PrincipalUser(principal);
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    return c->Services().FaceService()->ShareFaceList(*c, Ids(params.Body.FaceListIds), u,
                                                      ShareItems(params.Body.Users));
  });
  SendAudit(*c, "audit.face.list.share", err, UserAuditParams(u));
  if (err) return ErrorResponse(*c, err);
  return faces::NewShareFaceListOK();
}

Responder getFaceListShares(model::Services& services, faces::GetFaceListSharesParams params,
                            const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetFaceListSharesHandler");
  const model::User& u = PrincipalUser(principal);
  const int64_t id = params.FaceListID;
  std::vector<model::FaceListShareWithEmail> shares;
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    // Shares name other users' addresses: only the owner and those it shares with see them.
    auto list = TC_TRY(c->Services().FaceService()->GetFaceListDescription(*c, id));
    if (!list) return NoAccessToList(u.ID, id);
    if (list->OwnerID != u.ID) {
      auto share = TC_TRY(c->Services().FaceService()->GetFaceListShareByFaceListAndUsers(*c, id, list->OwnerID, u.ID));
      if (!share) return NoAccessToList(u.ID, id);
    }
    shares = TC_TRY(c->Services().FaceService()->GetFaceListShares(*c, id));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  return ReplyWith(faces::NewGetFaceListSharesOK(), convertFaceListShareToResponse(shares));
}

Responder deleteFaceListShare(model::Services& services, faces::DeleteFaceListShareParams params,
                              const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DeleteFaceListHandler");
  const model::User& u = PrincipalUser(principal);
  core::Error err = c->Services().FaceService()->DeleteShareFaceList(*c, Ids(params.Body.FaceListIds), u,
                                                                     DeleteShareItems(params.Body.Users));
  SendAudit(*c, "audit.face.list.share.delete", err, UserAuditParams(u));
  if (err) return ErrorResponse(*c, err);
  return faces::NewDeleteFaceListShareOK();
}

}  // namespace

void bindFaces(restapi::BackendAPI& api, model::Services& services) {
  api.FacesGetFaceDiffHandler = Bind<faces::GetFaceDiffHandlerFunc>(services, getFaceDiff);
  api.FacesBulkDeleteFacesHandler = Bind<faces::BulkDeleteFacesHandlerFunc>(services, bulkDeleteFaces);
  api.FacesSaveFaceSyncStatusHandler = Bind<faces::SaveFaceSyncStatusHandlerFunc>(services, saveFaceSyncStatus);
  api.FacesBulkMoveFacesHandler = Bind<faces::BulkMoveFacesHandlerFunc>(services, bulkMoveFaces);
  api.FacesShareFaceListHandler = Bind<faces::ShareFaceListHandlerFunc>(services, shareFaceList);
  api.FacesGetFaceListSharesHandler = Bind<faces::GetFaceListSharesHandlerFunc>(services, getFaceListShares);
  api.FacesGetFaceListsVMSHandler = Bind<faces::GetFaceListsVMSHandlerFunc>(services, getFaceListsVMS);
  api.FacesDeleteFaceListShareHandler = Bind<faces::DeleteFaceListShareHandlerFunc>(services, deleteFaceListShare);
}

}  // namespace local_tarvocloud::handler::v3
