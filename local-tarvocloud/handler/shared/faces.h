#pragma once
// Face lists and faces for web clients and for the analytics program: listing, editing,
// photograph uploads and preview links.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/util/params.h"

namespace local_tarvocloud::model {
struct FaceDescription;
struct FaceListDescriptionWithUserRole;
struct FacePreview;
}  // namespace local_tarvocloud::model

namespace local_tarvocloud::handler::shared {

// The attributes of a face a reply shows; "name" and "comment" always, the others only
// when the face has them.
struct ListFacesResultItemMeta {
  std::string Name, Comment;
  std::optional<std::string> Surname, AdditionalComment;
  std::optional<int64_t> Age;
  std::optional<std::string> Gender, Department, Title;
  static constexpr auto fields() {
    using M = ListFacesResultItemMeta;
    return std::make_tuple(
        dyn::F("name", &M::Name), dyn::F("comment", &M::Comment), dyn::F("surname", &M::Surname, dyn::kOmitEmpty),
        dyn::F("additionalComment", &M::AdditionalComment, dyn::kOmitEmpty), dyn::F("age", &M::Age, dyn::kOmitEmpty),
        dyn::F("gender", &M::Gender, dyn::kOmitEmpty), dyn::F("department", &M::Department, dyn::kOmitEmpty),
        dyn::F("title", &M::Title, dyn::kOmitEmpty));
  }
};

struct ListFacesResultItem {
  int64_t ID = 0;
  std::string DownloadLink, PreviewLink;
  core::Time CreateTime;
  ListFacesResultItemMeta Meta;
  static constexpr auto fields() {
    using I = ListFacesResultItem;
    return std::make_tuple(dyn::F("id", &I::ID), dyn::F("downloadLink", &I::DownloadLink),
                           dyn::F("previewLink", &I::PreviewLink), dyn::F("createTime", &I::CreateTime),
                           dyn::F("meta", &I::Meta));
  }
};

ListFacesResultItem convertFaceDescriptionToResponse(const model::FaceDescription& f);
std::vector<ListFacesResultItem> convertFaceDescriptionsToResponse(const std::vector<model::FaceDescription>& fs);

// What listing the faces of one list reads from the request.
class ListFacesParams : public model::FacesListParams {
 public:
  util::ListPageParamsImpl Page;
  int64_t FaceListID = 0;
  std::string Filter;
  std::string Sort;

  int Limit() const override { return Page.Limit(); }
  std::string MetaFilter() const override { return Filter; }
  int64_t Offset() const override { return Page.Offset(); }
  util::ListPageParamsImpl PageParams() const override { return Page; }
  void SetLimit(int limit) override { Page.SetLimit(limit); }
  void SetOffset(int64_t offset) override { Page.SetOffset(offset); }
  // Always one element, the sort text as sent (also when empty).
  std::vector<std::string> SortBy() const override { return {Sort}; }
};

// The paging (a page that cannot be read, or a negative one, is the default page), the
// list of the path, the filter and the sort; a list id that is no number is a 400.
core::Result<ListFacesParams> ParseAndValidateFaceParams(TVCContext& c);

// ---- handlers (the path checks before them put the face list into the context) ----

void ListFaces(TVCContext& c);
void UpdateFace(TVCContext& c);
void DeleteFace(TVCContext& c);
void GetFaceLists(TVCContext& c);
void GetFaceListsInternal(TVCContext& c);
void GetFacesPreviews(TVCContext& c);
void CreateFaceList(TVCContext& c);
void UpdateFaceList(TVCContext& c);
void DeleteFaceList(TVCContext& c);
// The photograph is the raw body; max_body caps it (413 "request.body.too.large").
void FaceUploadV1(TVCContext& c, int64_t max_body);
// Many photographs in one multipart body, capped the same way.
void BulkFaceUploadV1(TVCContext& c, int64_t max_body);

// The content types a single upload accepts.
bool IsAcceptedFaceImageType(std::string_view content_type);

}  // namespace local_tarvocloud::handler::shared
