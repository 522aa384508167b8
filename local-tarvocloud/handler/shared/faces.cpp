#include "local-tarvocloud/handler/shared/faces.h"

#include "local-tarvocloud/handler/shared/files_common.h"
#include "local-tarvocloud/model/file_lists_fields.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/util/general.h"
#include "platform/core/uuid.h"
#include "platform/http/multipart.h"

namespace local_tarvocloud::handler::shared {

namespace {

using service::helper::CommonResponseFields;

struct ResultObjectWithTotalCount {
  std::vector<ListFacesResultItem> Faces;
  int TotalCount = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("faces", &ResultObjectWithTotalCount::Faces),
                           dyn::F("totalCount", &ResultObjectWithTotalCount::TotalCount));
  }
};

using service::helper::Typed;

struct FaceListBody {
  std::string Name, Description;
  double Score = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("name", &FaceListBody::Name), dyn::F("description", &FaceListBody::Description),
                           dyn::F("score", &FaceListBody::Score));
  }
};

// PATCH of a list: a key left out keeps the list's value.
struct FaceListPatchBody {
  std::optional<std::string> Name, Description;
  std::optional<double> Score;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("name", &FaceListPatchBody::Name),
                           dyn::F("description", &FaceListPatchBody::Description),
                           dyn::F("score", &FaceListPatchBody::Score));
  }
};

struct GetFacesPreviewsParams {
  std::vector<std::string> VmsIDs;
  static constexpr auto fields() { return std::make_tuple(dyn::F("vmsIDs", &GetFacesPreviewsParams::VmsIDs)); }
};

struct FacesPreviewsResponse {
  std::vector<model::FacePreview> FacePreviews;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("facePreviews", &FacesPreviewsResponse::FacePreviews));
  }
};

const std::vector<std::string_view> kFaceImageTypes = {"image/jpeg", "image/png", "image/gif"};

// A request value's failure as the upload reports it: its name before the inner key.
core::Error Wrapped(std::string_view name, const core::Error& inner) {
  return util::AsError(util::NewValidationError(name, "", inner));
}

// Stores one photograph of the raw body and its face; the photograph is removed again
// when the face cannot be stored.
core::Result<model::FaceDescription> faceUpload(TVCContext& c, const model::FaceListDescription& list,
                                                int64_t max_body) {
  http::Context& ec = *c.Engine();
  auto name_or = util::GetPostParamStringEnsure(ec, "name");
  if (!name_or.ok()) return Wrapped("name", name_or.error());
  std::string name = util::CleanUTF8(*name_or);
  auto type = util::GetHeaderStringEnsure(ec, "Content-Type");
  if (!type.ok()) return Wrapped("Content-Type", type.error());
  if (!IsAcceptedFaceImageType(*type))
    return AppError("unsupported mime-type", "mime type of request data not supported", 415);
  auto size = util::GetHeaderInt64Ensure(ec, "Content-Length");
  if (!size.ok()) return Wrapped("Content-Length", size.error());
  if (*size > max_body) return ErrRequestBodyTooLarge();

  c.Log().Debug("get quota for user");
  auto quota = c.Services().UploaderService()->GetQuotaForUser(c, list.OwnerID);
  if (!quota.ok()) {
    c.Log().WithError(quota.error()).Debug("cannot get quota");
    return quota.error();
  }
  c.Log().Debug("upload file");
  CappedReader body(ec.Request().body.get(), max_body);
  model::UploadFileParams up;
  up.Name = name;
  up.FileType = "face";
  up.MimeType = *type;
  up.Size = *size;
  up.Body = &body;
  up.Convert = "image/jpeg";
  up.ScaleTo = 512;
  up.Quota = *quota;
  auto stored = c.Services().UploaderService()->UploadFile(up);
  if (body.Exceeded()) return ErrRequestBodyTooLarge();
  if (!stored.ok()) {
    c.Log().WithError(stored.error()).Debug("cannot upload file");
    return stored.error();
  }

  model::FaceDescription face;
  face.File.FileInfo.OwnerID = list.OwnerID;
  face.File.FileInfo.Key = stored->Key;
  face.File.FileInfo.CreationTime = core::Now();
  face.File.FileInfo.Size = *size;
  face.File.FileInfo.MimeType = *type;
  face.File.FileInfo.OriginalName = name;
  face.Name = name;
  face.FaceListID = list.ID;
  face.FaceListVmsID = list.VmsID;
  face.VmsID = core::NewUUID();
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    face = TC_TRY(c.Services().FaceService()->CreateFaceDescription(c, face));
    return nullptr;
  });
  if (err) {
    if (core::Error rb = c.Services().UploaderService()->DeleteFile(stored->Key))
      c.Log().Error(core::Sprintf("rollback UploadFile with key %s failed with error %s", stored->Key, rb.Message()));
    return err;
  }
  return face;
}

}  // namespace

bool IsAcceptedFaceImageType(std::string_view content_type) {
  for (auto t : kFaceImageTypes)
    if (t == content_type) return true;
  return false;
}

ListFacesResultItem convertFaceDescriptionToResponse(const model::FaceDescription& f) {
  ListFacesResultItem r;
  r.ID = f.ID;
  r.DownloadLink = f.File.FileInfo.ShareLink;
  r.PreviewLink = f.File.FileInfo.PreviewLink;
  r.CreateTime = f.File.FileInfo.CreationTime;
  r.Meta.Name = f.Name;
  r.Meta.Comment = f.Comment;
  r.Meta.Surname = f.Surname;
  r.Meta.AdditionalComment = f.AdditionalComment;
  r.Meta.Age = f.Age;
  r.Meta.Gender = f.Gender;
  r.Meta.Department = f.Department;
  r.Meta.Title = f.Title;
  return r;
}

std::vector<ListFacesResultItem> convertFaceDescriptionsToResponse(const std::vector<model::FaceDescription>& fs) {
  std::vector<ListFacesResultItem> out;
  out.reserve(fs.size());
  for (const auto& f : fs) out.push_back(convertFaceDescriptionToResponse(f));
  return out;
}

core::Result<ListFacesParams> ParseAndValidateFaceParams(TVCContext& c) {
  ListFacesParams p;
  p.Page = PageOrDefault(c);
  auto id = PathInt64(c, "faceListId");
  if (!id.ok()) return id.error();
  p.FaceListID = *id;
  http::Context& ec = *c.Engine();
  p.Filter = ec.Query("filter[any]");
  p.Sort = ec.Query("sort");
  return p;
}

void ListFaces(TVCContext& c) {
  auto p = ParseAndValidateFaceParams(c);
  if (!p.ok()) return c.ResponseJSONError(p.error());
  model::FaceDescriptionsPage page;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    page = TC_TRY(c.Services().FaceService()->ListFaceDescriptions(c, c.GetUserFromContext(), p->FaceListID, *p));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, ResultObjectWithTotalCount{convertFaceDescriptionsToResponse(page.Faces), page.Total}));
}

void UpdateFace(TVCContext& c) {
  const model::User& u = c.GetUserFromContext();
  core::Error err = [&]() -> core::Error {
    int64_t face_id = TC_TRY(PathInt64(c, "faceId"));
    model::UpdateFaceParamsBody body;
    TC_CHECK(BindOrStatus400(c, body));
    if (core::Error bad = body.Meta.Validate()) return AppError(bad.Message(), "", 400);
    return c.DoInCurrentContext([&]() -> core::Error {
      const auto& m = body.Meta;
      if ((m.Name && m.Name->empty()) || (m.Surname && m.Surname->empty())) return FieldRequired();
      return c.Services().FaceService()->UpdateFaceDescription(c, c.GetFaceListFromContext(), face_id, m);
    });
  }();
  SendUserAudit(c, "audit.face.update", err, u);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(NewOkResponse());
}

void DeleteFace(TVCContext& c) {
  const model::User& u = c.GetUserFromContext();
  // The service marks the face deleted and, once that commits, removes the photograph when
  // no live face holds it any more (a moved face shares its photograph).
  core::Error err = [&]() -> core::Error {
    int64_t face_id = TC_TRY(PathInt64(c, "faceId"));
    return c.DoInCurrentContext([&]() -> core::Error {
      return c.Services().FaceService()->DeleteFaceDescription(c, c.GetFaceListFromContext(), face_id);
    });
  }();
  SendUserAudit(c, "audit.face.delete", err, u);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(NewOkResponse());
}

void GetFaceLists(TVCContext& c) {
  std::vector<model::FaceListDescriptionWithUserRole> lists;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    lists = TC_TRY(c.Services().FaceService()->GetFaceListDescriptions(c, c.GetUserFromContext()));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, std::move(lists)));
}

void GetFaceListsInternal(TVCContext& c) {
  auto id = util::GetGetInt64ParamEnsure(*c.Engine(), "userId");
  if (!id.ok()) return c.ResponseJSONError(core::errors::New(id.error().Message()));
  std::vector<model::FaceListDescriptionWithUserRole> lists;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto u = TC_TRY(c.Services().UserService()->GetUserByID(c, *id));
    if (!u) return core::Errorf("user with id %d not found", *id);
    lists = TC_TRY(c.Services().FaceService()->GetFaceListDescriptions(c, *u));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(200, std::move(lists)));
}

void GetFacesPreviews(TVCContext& c) {
  GetFacesPreviewsParams p;
  if (core::Error err = BindOrStatus400(c, p)) return c.ResponseJSONError(err);
  FacesPreviewsResponse out;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    // An empty list asks nothing of the database; the scope still needs its transaction.
    (void)c.GetTx();
    out.FacePreviews = TC_TRY(c.Services().FaceService()->GetFacesPreviewLinks(c, p.VmsIDs));
    return nullptr;
  });
  if (err) {
    c.Log().WithError(err).Error("GetFacesPreviews failed");
    return c.ResponseJSONError(err);
  }
  // The analytics program reads the bare object; it goes out without the envelope's header.
  c.Engine()->JSONBytes(200, json::Marshal(out));
}

void CreateFaceList(TVCContext& c) {
  const model::User& u = c.GetUserFromContext();
  model::FaceListDescription made;
  core::Error err = [&]() -> core::Error {
    FaceListBody body;
    TC_CHECK(BindOrStatus400(c, body));
    return c.DoInCurrentContext([&]() -> core::Error {
      made =
          TC_TRY(c.Services().FaceService()->CreateFaceListDescription(c, u, body.Name, body.Description, body.Score));
      return nullptr;
    });
  }();
  SendUserAudit(c, "audit.face.list.create", err, u);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(201, made));
}

void UpdateFaceList(TVCContext& c) {
  const model::User& u = c.GetUserFromContext();
  core::Error err = [&]() -> core::Error {
    int64_t id = TC_TRY(PathInt64(c, "faceListId"));
    FaceListPatchBody body;
    TC_CHECK(BindOrStatus400(c, body));
    const model::FaceListDescription& current = c.GetFaceListFromContext();
    model::FaceListDescription l;
    l.ID = id;
    l.OwnerID = current.OwnerID;
    l.Name = body.Name.value_or(current.Name);
    l.Description = body.Description.value_or(current.Description);
    l.Score = body.Score.value_or(current.Score);
    return c.DoInCurrentContext(
        [&]() -> core::Error { return c.Services().FaceService()->UpdateFaceListDescription(c, l); });
  }();
  SendUserAudit(c, "audit.face.list.update", err, u);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(NewOkResponse());
}

void DeleteFaceList(TVCContext& c) {
  const model::User& u = c.GetUserFromContext();
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    return c.Services().FaceService()->DeleteFaceListDescription(c, c.GetFaceListFromContext());
  });
  SendUserAudit(c, "audit.face.list.delete", err, u);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(NewOkResponse());
}

void FaceUploadV1(TVCContext& c, int64_t max_body) {
  const model::User& u = c.GetUserFromContext();
  auto face = faceUpload(c, c.GetFaceListFromContext(), max_body);
  core::Error err = face.ok() ? core::Error() : face.error();
  if (!err) {
    auto links = c.Services().UploaderService()->CreateLinks({face->File.FileInfo.ID, face->File.FileInfo.Key});
    if (!links.ok()) {
      err = links.error();
    } else {
      face->File.FileInfo.ShareLink = links->DownloadLink;
      face->File.FileInfo.PreviewLink = links->ThumbnailLink;
    }
  }
  if (err) {
    SendUserAudit(c, "audit.face.upload", err, u);
    return c.ResponseJSONError(err);
  }
  c.JSONResponseOk(Typed(201, convertFaceDescriptionToResponse(*face)));
  SendUserAudit(c, "audit.face.upload", nullptr, u);
}

void BulkFaceUploadV1(TVCContext& c, int64_t max_body) {
  const model::User& u = c.GetUserFromContext();
  http::Context& ec = *c.Engine();
  std::vector<model::FaceDescription> faces;
  core::Error err = [&]() -> core::Error {
    auto size = util::GetHeaderInt64Ensure(ec, "Content-Length");
    if (!size.ok()) return Wrapped("Content-Length", size.error());
    if (*size > max_body) return ErrRequestBodyTooLarge();
    auto boundary = http::MultipartBoundary(ec.GetHeader("Content-Type"));
    // Not a multipart body: an unexpected failure, as the reader's own refusal is.
    if (!boundary || boundary->empty()) return core::errors::New("request Content-Type isn't multipart/form-data");
    CappedReader body(ec.Request().body.get(), max_body);
    http::MultipartReader mr(body, *boundary);
    auto got = c.Services().FaceService()->BulkCreateFaces(c, mr, c.GetFaceListFromContext(), *size);
    if (body.Exceeded()) return ErrRequestBodyTooLarge();
    if (!got.ok()) return got.error();
    faces = std::move(*got);
    return nullptr;
  }();
  SendUserAudit(c, "audit.face.bulk.upload", err, u);
  if (err) return c.ResponseJSONError(err);
  c.JSONResponseOk(Typed(201, convertFaceDescriptionsToResponse(faces)));
}

}  // namespace local_tarvocloud::handler::shared
