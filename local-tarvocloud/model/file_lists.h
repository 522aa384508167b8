#pragma once
// Licence-plate and face lists as the list services answer them: with the caller's role,
// with the e-mails of a share, and the differences that on-site servers pull.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

// A licence-plate list with the caller's access to it when it is shared with the caller.
struct LPRListWithRole {
  model::LPRList LPRList;
  std::optional<std::string> Role;
  std::optional<std::string> FromEmail;  // the sharer's address
  static constexpr auto fields() {
    using L = LPRListWithRole;
    return std::make_tuple(F("", &L::LPRList, kInline), F("role", &L::Role, kOmitEmpty, "role"),
                           F("fromEmail", &L::FromEmail, kOmitEmpty, "email"));
  }
};

// A share of a licence-plate list with the addresses of both users.
struct LPRListShareWithEmail {
  model::LPRListShare LPRListShare;
  std::string Email;  // the user shared with
  std::string FromEmail;
  static constexpr auto fields() {
    using L = LPRListShareWithEmail;
    return std::make_tuple(F("", &L::LPRListShare, kInline), F("email", &L::Email, 0, "email"),
                           F("fromEmail", &L::FromEmail, 0, "from_email"));
  }
};

struct LPRListsStatus {
  std::vector<LPRList> Changed, Removed;
  static constexpr auto fields() {
    return std::make_tuple(F("changed", &LPRListsStatus::Changed), F("removed", &LPRListsStatus::Removed));
  }
};

struct NumbersStatus {
  std::vector<LPRNumber> Changed, Removed;
  static constexpr auto fields() {
    return std::make_tuple(F("changed", &NumbersStatus::Changed), F("removed", &NumbersStatus::Removed));
  }
};

// The licence-plate difference an on-site server pulls.
struct LPRSyncStatus {
  core::Time Version;
  std::optional<NumbersStatus> Numbers;
  std::optional<LPRListsStatus> Lists;
  static constexpr auto fields() {
    return std::make_tuple(F("version", &LPRSyncStatus::Version), F("numbers", &LPRSyncStatus::Numbers),
                           F("lprLists", &LPRSyncStatus::Lists));
  }
};

struct UpdateFaceParamsBody {
  FaceMetaParams Meta;
  static constexpr auto fields() { return std::make_tuple(F("meta", &UpdateFaceParamsBody::Meta)); }
};

struct UpdateFaceParamsByFaceID {
  int64_t FaceID = 0;
  UpdateFaceParamsBody Body;
  static constexpr auto fields() {
    return std::make_tuple(F("faceId", &UpdateFaceParamsByFaceID::FaceID), F("Body", &UpdateFaceParamsByFaceID::Body));
  }
};

// A face as a preview list shows it; the key of its photo stays out of JSON.
struct FacePreview {
  std::string VmsID;
  std::string Key;
  std::string Name;
  std::string Comment;
  std::optional<std::string> AdditionalComment;
  std::optional<int64_t> Age;
  std::optional<std::string> Gender, Title, Surname, Department;
  std::string PreviewLink;  // made for the key
  static constexpr auto fields() {
    using P = FacePreview;
    return std::make_tuple(F("vmsID", &P::VmsID, 0, "vms_id"), F("", &P::Key, kNoJSON, "key"),
                           F("name", &P::Name, 0, "name"), F("comment", &P::Comment, 0, "comment"),
                           F("additionalComment", &P::AdditionalComment, 0, "additional_comment"),
                           F("age", &P::Age, 0, "age"), F("gender", &P::Gender, 0, "gender"),
                           F("title", &P::Title, 0, "title"), F("surname", &P::Surname, 0, "surname"),
                           F("department", &P::Department, 0, "department"), F("previewLink", &P::PreviewLink));
  }
};

// A share of a face list with the addresses of both users.
struct FaceListShareWithEmail {
  model::FaceListShare FaceListShare;
  std::string Email;
  std::string FromEmail;
  static constexpr auto fields() {
    using L = FaceListShareWithEmail;
    return std::make_tuple(F("", &L::FaceListShare, kInline), F("email", &L::Email, 0, "email"),
                           F("fromEmail", &L::FromEmail, 0, "from_email"));
  }
};

// A face list with the caller's role, as a reply carries it.
struct FaceListDescriptionWithUserRole {
  std::optional<FaceListDescription> FaceList;
  std::string Role;
  std::string FromEmail;
  static constexpr auto fields() {
    using L = FaceListDescriptionWithUserRole;
    return std::make_tuple(F("faceList", &L::FaceList), F("role", &L::Role, kOmitEmpty, "role"),
                           F("fromEmail", &L::FromEmail, kOmitEmpty, "email"));
  }
};

// The row form of the same: the list's columns flat, role and sharer NULL for an own list.
struct FaceListsWithRoleForDB {
  model::FaceListDescription FaceListDescription;
  std::optional<std::string> Role;
  std::optional<std::string> FromEmail;
  static constexpr auto fields() {
    using L = FaceListsWithRoleForDB;
    return std::make_tuple(F("", &L::FaceListDescription, kInline), F("role", &L::Role, kOmitEmpty, "role"),
                           F("fromEmail", &L::FromEmail, kOmitEmpty, "email"));
  }
};

struct FaceListsStatus {
  std::vector<FaceListDescription> Changed, Removed;
  static constexpr auto fields() {
    return std::make_tuple(F("changed", &FaceListsStatus::Changed), F("removed", &FaceListsStatus::Removed));
  }
};

struct FacesStatus {
  std::vector<FaceDescription> Changed, Removed;
  static constexpr auto fields() {
    return std::make_tuple(F("changed", &FacesStatus::Changed), F("removed", &FacesStatus::Removed));
  }
};

// The face difference an on-site server pulls.
struct FaceSynchronizationStatus {
  core::Time Version;
  FacesStatus Faces;
  FaceListsStatus FaceLists;
  static constexpr auto fields() {
    using S = FaceSynchronizationStatus;
    return std::make_tuple(F("version", &S::Version), F("faces", &S::Faces), F("faceLists", &S::FaceLists));
  }
};

}  // namespace local_tarvocloud::model
