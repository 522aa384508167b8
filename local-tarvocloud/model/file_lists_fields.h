#pragma once
// The field tables of file_lists.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const LPRListWithRole*) {
  using L = LPRListWithRole;
  return std::make_tuple(F("", &L::LPRList, kInline), F("role", &L::Role, kOmitEmpty, "role"),
                         F("fromEmail", &L::FromEmail, kOmitEmpty, "email"));
}

constexpr auto FieldTable(const LPRListShareWithEmail*) {
  using L = LPRListShareWithEmail;
  return std::make_tuple(F("", &L::LPRListShare, kInline), F("email", &L::Email, 0, "email"),
                         F("fromEmail", &L::FromEmail, 0, "from_email"));
}

constexpr auto FieldTable(const LPRListsStatus*) {
  return std::make_tuple(F("changed", &LPRListsStatus::Changed), F("removed", &LPRListsStatus::Removed));
}

constexpr auto FieldTable(const NumbersStatus*) {
  return std::make_tuple(F("changed", &NumbersStatus::Changed), F("removed", &NumbersStatus::Removed));
}

constexpr auto FieldTable(const LPRSyncStatus*) {
  return std::make_tuple(F("version", &LPRSyncStatus::Version), F("numbers", &LPRSyncStatus::Numbers),
                         F("lprLists", &LPRSyncStatus::Lists));
}

constexpr auto FieldTable(const UpdateFaceParamsBody*) {
  return std::make_tuple(F("meta", &UpdateFaceParamsBody::Meta));
}

constexpr auto FieldTable(const UpdateFaceParamsByFaceID*) {
  return std::make_tuple(F("faceId", &UpdateFaceParamsByFaceID::FaceID), F("Body", &UpdateFaceParamsByFaceID::Body));
}

constexpr auto FieldTable(const FacePreview*) {
  using P = FacePreview;
  return std::make_tuple(F("vmsID", &P::VmsID, 0, "vms_id"), F("", &P::Key, kNoJSON, "key"),
                         F("name", &P::Name, 0, "name"), F("comment", &P::Comment, 0, "comment"),
                         F("additionalComment", &P::AdditionalComment, 0, "additional_comment"),
                         F("age", &P::Age, 0, "age"), F("gender", &P::Gender, 0, "gender"),
                         F("title", &P::Title, 0, "title"), F("surname", &P::Surname, 0, "surname"),
                         F("department", &P::Department, 0, "department"), F("previewLink", &P::PreviewLink));
}

constexpr auto FieldTable(const FaceListShareWithEmail*) {
  using L = FaceListShareWithEmail;
  return std::make_tuple(F("", &L::FaceListShare, kInline), F("email", &L::Email, 0, "email"),
                         F("fromEmail", &L::FromEmail, 0, "from_email"));
}

constexpr auto FieldTable(const FaceListDescriptionWithUserRole*) {
  using L = FaceListDescriptionWithUserRole;
  return std::make_tuple(F("faceList", &L::FaceList), F("role", &L::Role, kOmitEmpty, "role"),
                         F("fromEmail", &L::FromEmail, kOmitEmpty, "email"));
}

constexpr auto FieldTable(const FaceListsWithRoleForDB*) {
  using L = FaceListsWithRoleForDB;
  return std::make_tuple(F("", &L::FaceListDescription, kInline), F("role", &L::Role, kOmitEmpty, "role"),
                         F("fromEmail", &L::FromEmail, kOmitEmpty, "email"));
}

constexpr auto FieldTable(const FaceListsStatus*) {
  return std::make_tuple(F("changed", &FaceListsStatus::Changed), F("removed", &FaceListsStatus::Removed));
}

constexpr auto FieldTable(const FacesStatus*) {
  return std::make_tuple(F("changed", &FacesStatus::Changed), F("removed", &FacesStatus::Removed));
}

constexpr auto FieldTable(const FaceSynchronizationStatus*) {
  using S = FaceSynchronizationStatus;
  return std::make_tuple(F("version", &S::Version), F("faces", &S::Faces), F("faceLists", &S::FaceLists));
}

}  // namespace local_tarvocloud::model
