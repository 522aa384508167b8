#pragma once
// Licence-plate and face lists as the list services answer them: with the caller's role,
// with the e-mails of a share, and the differences that on-site servers pull.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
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
  using FieldsApart = void;
};

// A share of a licence-plate list with the addresses of both users.
struct LPRListShareWithEmail {
  model::LPRListShare LPRListShare;
  std::string Email;  // the user shared with
  std::string FromEmail;
  using FieldsApart = void;
};

struct LPRListsStatus {
  std::vector<LPRList> Changed, Removed;
  using FieldsApart = void;
};

struct NumbersStatus {
  std::vector<LPRNumber> Changed, Removed;
  using FieldsApart = void;
};

// The licence-plate difference an on-site server pulls.
struct LPRSyncStatus {
  core::Time Version;
  std::optional<NumbersStatus> Numbers;
  std::optional<LPRListsStatus> Lists;
  using FieldsApart = void;
};

struct UpdateFaceParamsBody {
  FaceMetaParams Meta;
  using FieldsApart = void;
};

struct UpdateFaceParamsByFaceID {
  int64_t FaceID = 0;
  UpdateFaceParamsBody Body;
  using FieldsApart = void;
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
  using FieldsApart = void;
};

// A share of a face list with the addresses of both users.
struct FaceListShareWithEmail {
  model::FaceListShare FaceListShare;
  std::string Email;
  std::string FromEmail;
  using FieldsApart = void;
};

// A face list with the caller's role, as a reply carries it.
struct FaceListDescriptionWithUserRole {
  std::optional<FaceListDescription> FaceList;
  std::string Role;
  std::string FromEmail;
  using FieldsApart = void;
};

// The row form of the same: the list's columns flat, role and sharer NULL for an own list.
struct FaceListsWithRoleForDB {
  model::FaceListDescription FaceListDescription;
  std::optional<std::string> Role;
  std::optional<std::string> FromEmail;
  using FieldsApart = void;
};

struct FaceListsStatus {
  std::vector<FaceListDescription> Changed, Removed;
  using FieldsApart = void;
};

struct FacesStatus {
  std::vector<FaceDescription> Changed, Removed;
  using FieldsApart = void;
};

// The face difference an on-site server pulls.
struct FaceSynchronizationStatus {
  core::Time Version;
  FacesStatus Faces;
  FaceListsStatus FaceLists;
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
