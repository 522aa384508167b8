#pragma once
// The field tables of sync.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/sync.h"
#include "platform/db/db.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const TvnSyncArmedMode*) {
  using A = TvnSyncArmedMode;
  return std::make_tuple(
      F("", &A::ID, kNoJSON, "id"), F("", &A::DomainID, kNoJSON, "domain_id"),
      F("", &A::TurnedOnTime, kNoJSON, "turned_on_time"), F("", &A::TurnedOnUserID, kNoJSON, "turned_on_user_id"),
      F("", &A::TurnedOnStatus, kNoJSON, "turned_on_status"),
      F("", &A::TurnedOnSyncTime, kNoJSON, "turned_on_sync_time"), F("", &A::TurnedOffTime, kNoJSON, "turned_off_time"),
      F("", &A::TurnedOffUserID, kNoJSON, "turned_off_user_id"),
      F("", &A::TurnedOffStatus, kNoJSON, "turned_off_status"),
      F("", &A::TurnedOffSyncTime, kNoJSON, "turned_off_sync_time"));
}

constexpr auto FieldTable(const ArmedModeStatus*) {
  return std::make_tuple(F("armed_mode", &ArmedModeStatus::ArmedMode), F("userId", &ArmedModeStatus::UserID),
                         F("status", &ArmedModeStatus::Status, kOmitEmpty));
}

constexpr auto FieldTable(const DomainSecurityConfigurationStatus*) {
  using S = DomainSecurityConfigurationStatus;
  return std::make_tuple(F("", &S::DomainID, kNoJSON, "domain_id"), F("", &S::DomainVersion, kNoJSON, "domain_version"),
                         F("version", &S::SyncVersion, 0, "sync_version"));
}

constexpr auto FieldTable(const DomainFaceSynchronizationStatus*) {
  using S = DomainFaceSynchronizationStatus;
  return std::make_tuple(F("", &S::DomainID, kNoJSON, "domain_id"), F("", &S::DomainVersion, kNoJSON, "domain_version"),
                         F("version", &S::SyncVersion, 0, "sync_version"),
                         F("serverName", &S::ServerName, 0, "server_name"));
}

constexpr auto FieldTable(const DomainLPRSyncStatus*) {
  using S = DomainLPRSyncStatus;
  return std::make_tuple(F("", &S::DomainID, kNoJSON, "domain_id"), F("", &S::DomainVersion, kNoJSON, "domain_version"),
                         F("serverName", &S::ServerName, 0, "server_name"));
}

constexpr auto FieldTable(const UserDiff*) {
  return std::make_tuple(F("id", &UserDiff::ID), F("name", &UserDiff::Name), F("login", &UserDiff::Login),
                         F("email", &UserDiff::Email), F("password", &UserDiff::Password),
                         F("isActive", &UserDiff::IsActive));
}

constexpr auto FieldTable(const RoleDiff*) {
  return std::make_tuple(F("id", &RoleDiff::ID), F("name", &RoleDiff::Name), F("isActive", &RoleDiff::IsActive));
}

constexpr auto FieldTable(const UserRoleDiff*) {
  return std::make_tuple(F("userId", &UserRoleDiff::UserID), F("roleId", &UserRoleDiff::RoleID),
                         F("isActive", &UserRoleDiff::IsActive));
}

constexpr auto FieldTable(const UserRolesDiffs*) {
  return std::make_tuple(F("users", &UserRolesDiffs::Users), F("roles", &UserRolesDiffs::Roles),
                         F("userRoles", &UserRolesDiffs::UserRoles));
}

constexpr auto FieldTable(const RemoteCamera*) {
  using C = RemoteCamera;
  return std::make_tuple(
      F("VMSUid", &C::VMSUid, 0, "vms_uid"), F("NodeName", &C::NodeName, 0, "node_name"),
      F("DisplayID", &C::DisplayID, 0, "display_id"), F("AccessPoint", &C::AccessPoint, 0, "access_point"),
      F("DisplayName", &C::DisplayName, 0, "display_name"), F("Comment", &C::Comment),
      F("GroupsIDs", &C::GroupsIDs, 0, "group_ids"), F("GeoLatitude", &C::GeoLatitude, 0, "geo_latitude"),
      F("GeoLongitude", &C::GeoLongitude, 0, "geo_longitude"), F("GeoAzimuth", &C::GeoAzimuth, 0, "geo_azimuth"),
      F("Model", &C::Model, 0, "model"), F("Vendor", &C::Vendor, 0, "vendor"), F("Version", &C::Version),
      F("ID", &C::ID, 0, "id"), F("DomainID", &C::DomainID, 0, "domain_id"), F("Created", &C::Created, 0, "created"),
      F("Updated", &C::Updated, 0, "updated"), F("IpAddress", &C::IpAddress));
}

constexpr auto FieldTable(const RemoteCameras*) { return std::make_tuple(F("Cameras", &RemoteCameras::Cameras)); }

constexpr auto FieldTable(const RemoteGroup*) {
  using G = RemoteGroup;
  return std::make_tuple(F("group_id", &G::GroupID), F("name", &G::Name), F("description", &G::Description),
                         F("parent", &G::Parent), F("groups", &G::Groups));
}

constexpr auto FieldTable(const RemoteGroups*) { return std::make_tuple(F("Groups", &RemoteGroups::Groups)); }

constexpr auto FieldTable(const VMSDetectorTypesAmount*) {
  return std::make_tuple(F("DetectorType", &VMSDetectorTypesAmount::DetectorType),
                         F("Amount", &VMSDetectorTypesAmount::Amount));
}

constexpr auto FieldTable(const VMSDetectorsAmount*) {
  return std::make_tuple(F("Total", &VMSDetectorsAmount::Total), F("Types", &VMSDetectorsAmount::Types));
}

constexpr auto FieldTable(const VMSObjectsAmount*) {
  return std::make_tuple(F("Cameras", &VMSObjectsAmount::Cameras), F("Archives", &VMSObjectsAmount::Archives),
                         F("Detectors", &VMSObjectsAmount::Detectors));
}

constexpr auto FieldTable(const Sync*) {
  return std::make_tuple(F("diffs", &Sync::Diffs), F("timestamp", &Sync::Timestamp));
}

constexpr auto FieldTable(const RemoteUnitData*) {
  return std::make_tuple(F("Uid", &RemoteUnitData::Uid, 0, "uid"), F("Type", &RemoteUnitData::Type, 0, "type"));
}

}  // namespace local_tarvocloud::model

namespace db {

template <>
struct Codec<local_tarvocloud::model::JSONTextList> {
  static void Encode(const local_tarvocloud::model::JSONTextList& v, Arg& a) { a.SetText(v.MarshalJSON()); }
  static core::Error Decode(const Cell& c, local_tarvocloud::model::JSONTextList& v);
};

}  // namespace db
