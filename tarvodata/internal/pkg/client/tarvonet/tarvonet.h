#pragma once
// The analytics program's view of the cloud back end: users' face and licence-plate lists,
// face previews, domains, a domain's cameras and custom fields. Answers are kept 300 seconds
// and failures 5 seconds per key; callers of one key at the same time share one request.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace tarvodata::internal::pkg::client::tarvonet {

inline constexpr core::Duration kAnswerLifetime = 300 * core::Second;
inline constexpr core::Duration kFailureLifetime = 5 * core::Second;

struct DetectorItemList {
  std::string ID;  // the list's id on the on-site video servers
  std::string Name;
};

struct Domain {
  int64_t ID = 0;
  std::string Name;
  std::string Status;
};

struct Camera {
  std::string AccessPoint;
  std::string DisplayID;
  std::string DisplayName;
  std::string GroupID;
  std::string GroupName;
};

struct DomainField {
  int64_t ID = 0;
  std::string Name;
  json::Value Value;
};

struct FaceMetaInfo {
  std::string Name;
  std::string Comment;
  std::string Surname;
  std::string Title;
  std::string AdditionalComment;
  std::string Department;
  std::string Gender;
  int64_t Age = 0;
  std::string ThumbnailURL;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("name", &FaceMetaInfo::Name), dyn::F("comment", &FaceMetaInfo::Comment),
                           dyn::F("surname", &FaceMetaInfo::Surname), dyn::F("title", &FaceMetaInfo::Title),
                           dyn::F("additionalComment", &FaceMetaInfo::AdditionalComment),
                           dyn::F("department", &FaceMetaInfo::Department), dyn::F("gender", &FaceMetaInfo::Gender),
                           dyn::F("age", &FaceMetaInfo::Age), dyn::F("thumbnail_url", &FaceMetaInfo::ThumbnailURL));
  }
};

struct FacePreview {
  std::string VmsID;
  std::string PreviewLink;
  std::shared_ptr<FaceMetaInfo> Meta;
};

// Safe for concurrent use.
class RestClient {
 public:
  virtual ~RestClient() = default;
  virtual core::Result<std::vector<DetectorItemList>> GetFacesListsByUserID(int64_t user_id) = 0;
  virtual core::Result<std::vector<DetectorItemList>> GetFacesLists(const std::string& token) = 0;
  virtual core::Result<std::vector<DetectorItemList>> GetLPRListsByUserID(int64_t user_id) = 0;
  virtual core::Result<std::vector<DetectorItemList>> GetLPRLists(const std::string& token) = 0;
  // Never cached: the id set changes from query to query.
  virtual core::Result<std::vector<FacePreview>> GetFacesPreviews(
      const std::optional<std::vector<std::string>>& ids) = 0;
  virtual core::Result<std::vector<Domain>> GetDomains(const std::string& token) = 0;
  // By access point; a later camera of the same access point wins.
  virtual core::Result<std::map<std::string, Camera>> GetDomainCameras(int64_t domain_id, const std::string& token) = 0;
  virtual core::Result<std::vector<DomainField>> GetDomainFields(int64_t domain_id) = 0;
};

// A client of the cloud at cloud_url (scheme, host and base path); fails only when the URL does
// not parse.
core::Result<std::shared_ptr<RestClient>> NewRestClient(std::string_view cloud_url,
                                                        const core::Clock& clock = core::SystemClock());

}  // namespace tarvodata::internal::pkg::client::tarvonet
