#pragma once
// Records of keeping on-site servers in step: command states, armed-mode periods, the
// per-domain synchronization versions and the security changeset sent to a server.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/util/tvn_time.h"

namespace local_tarvocloud::model {

// The state of one change an on-site server is to apply.
using SyncCommandStatus = std::string;
inline constexpr std::string_view kSyncExpect = "expect";
inline constexpr std::string_view kSyncPending = "pending";
inline constexpr std::string_view kSyncDone = "done";
inline constexpr std::string_view kSyncFailed = "failed";
inline constexpr std::string_view kSyncCancelled = "cancelled";
// True for the final states, "done" and "failed".
inline bool AfterSynchronization(std::string_view s) { return s == kSyncDone || s == kSyncFailed; }

// One armed period of a domain, table "tvn_sync_armed_mode". No JSON form.
struct TvnSyncArmedMode {
  int64_t ID = 0;
  int64_t DomainID = 0;
  core::Time TurnedOnTime;
  int64_t TurnedOnUserID = 0;
  SyncCommandStatus TurnedOnStatus;
  std::optional<core::Time> TurnedOnSyncTime;
  std::optional<core::Time> TurnedOffTime;
  std::optional<int64_t> TurnedOffUserID;
  std::optional<std::string> TurnedOffStatus;
  std::optional<core::Time> TurnedOffSyncTime;
  bool Changed = false;  // in memory: the store writes a period only when set
  static constexpr auto fields() {
    using A = TvnSyncArmedMode;
    return std::make_tuple(
        F("", &A::ID, kNoJSON, "id"), F("", &A::DomainID, kNoJSON, "domain_id"),
        F("", &A::TurnedOnTime, kNoJSON, "turned_on_time"), F("", &A::TurnedOnUserID, kNoJSON, "turned_on_user_id"),
        F("", &A::TurnedOnStatus, kNoJSON, "turned_on_status"),
        F("", &A::TurnedOnSyncTime, kNoJSON, "turned_on_sync_time"),
        F("", &A::TurnedOffTime, kNoJSON, "turned_off_time"), F("", &A::TurnedOffUserID, kNoJSON, "turned_off_user_id"),
        F("", &A::TurnedOffStatus, kNoJSON, "turned_off_status"),
        F("", &A::TurnedOffSyncTime, kNoJSON, "turned_off_sync_time"));
  }
};
// The columns the store writes, in order.
inline constexpr std::string_view TvnSyncArmedModeColumns[] = {
    "domain_id",       "turned_on_time",     "turned_on_user_id", "turned_on_status",    "turned_on_sync_time",
    "turned_off_time", "turned_off_user_id", "turned_off_status", "turned_off_sync_time"};

// The armed mode as the on-site server reports it and the cloud answers it.
struct ArmedModeStatus {
  bool ArmedMode = false;
  int64_t UserID = 0;
  SyncCommandStatus Status;
  static constexpr auto fields() {
    return std::make_tuple(F("armed_mode", &ArmedModeStatus::ArmedMode), F("userId", &ArmedModeStatus::UserID),
                           F("status", &ArmedModeStatus::Status, kOmitEmpty));
  }
};

struct DomainSecurityConfigurationStatus {
  int64_t DomainID = 0;
  std::string DomainVersion;
  std::string SyncVersion;
  static constexpr auto fields() {
    using S = DomainSecurityConfigurationStatus;
    return std::make_tuple(F("", &S::DomainID, kNoJSON, "domain_id"),
                           F("", &S::DomainVersion, kNoJSON, "domain_version"),
                           F("version", &S::SyncVersion, 0, "sync_version"));
  }
};

struct DomainFaceSynchronizationStatus {
  int64_t DomainID = 0;
  std::string DomainVersion;
  std::string SyncVersion;
  std::optional<std::string> ServerName;
  static constexpr auto fields() {
    using S = DomainFaceSynchronizationStatus;
    return std::make_tuple(
        F("", &S::DomainID, kNoJSON, "domain_id"), F("", &S::DomainVersion, kNoJSON, "domain_version"),
        F("version", &S::SyncVersion, 0, "sync_version"), F("serverName", &S::ServerName, 0, "server_name"));
  }
};

struct DomainLPRSyncStatus {
  int64_t DomainID = 0;
  core::Time DomainVersion;
  std::string ServerName;
  static constexpr auto fields() {
    using S = DomainLPRSyncStatus;
    return std::make_tuple(F("", &S::DomainID, kNoJSON, "domain_id"),
                           F("", &S::DomainVersion, kNoJSON, "domain_version"),
                           F("serverName", &S::ServerName, 0, "server_name"));
  }
};

// An entry with IsActive false removes or disables the user, role or assignment.
struct UserDiff {
  int64_t ID = 0;
  std::string Name, Login, Email, Password;
  bool IsActive = false;
  static constexpr auto fields() {
    return std::make_tuple(F("id", &UserDiff::ID), F("name", &UserDiff::Name), F("login", &UserDiff::Login),
                           F("email", &UserDiff::Email), F("password", &UserDiff::Password),
                           F("isActive", &UserDiff::IsActive));
  }
};
struct RoleDiff {
  int64_t ID = 0;
  std::string Name;
  bool IsActive = false;
  static constexpr auto fields() {
    return std::make_tuple(F("id", &RoleDiff::ID), F("name", &RoleDiff::Name), F("isActive", &RoleDiff::IsActive));
  }
};
struct UserRoleDiff {
  int64_t UserID = 0;
  std::optional<int64_t> RoleID;
  bool IsActive = false;
  static constexpr auto fields() {
    return std::make_tuple(F("userId", &UserRoleDiff::UserID), F("roleId", &UserRoleDiff::RoleID),
                           F("isActive", &UserRoleDiff::IsActive));
  }
};
struct UserRolesDiffs {
  std::optional<std::vector<UserDiff>> Users;
  std::optional<std::vector<RoleDiff>> Roles;
  std::optional<std::vector<UserRoleDiff>> UserRoles;
  static constexpr auto fields() {
    return std::make_tuple(F("users", &UserRolesDiffs::Users), F("roles", &UserRolesDiffs::Roles),
                           F("userRoles", &UserRolesDiffs::UserRoles));
  }
};
// A list of texts that a column keeps as a JSON array (NULL reads as an empty list). Its
// JSON form is the plain array.
class JSONTextList : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  JSONTextList() = default;
  JSONTextList(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}  // implicit: plain lists convert
  std::string MarshalJSON() const;
  core::Error UnmarshalJSON(std::string_view data);
};

// A camera as its installation describes it; it travels under its field names. The columns
// are those of the configuration mirror's camera table.
struct RemoteCamera {
  std::string VMSUid, NodeName, DisplayID, AccessPoint, DisplayName, Comment;
  JSONTextList GroupsIDs;
  double GeoLatitude = 0, GeoLongitude = 0, GeoAzimuth = 0;
  std::string Model, Vendor, Version, ID, DomainID, Created, Updated, IpAddress;
  static constexpr auto fields() {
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
};
struct RemoteCameras {
  std::vector<RemoteCamera> Cameras;
  static constexpr auto fields() { return std::make_tuple(F("Cameras", &RemoteCameras::Cameras)); }
};

// A camera group of an installation.
struct RemoteGroup {
  std::string GroupID, Name, Description, Parent;
  std::vector<std::string> Groups;
  static constexpr auto fields() {
    using G = RemoteGroup;
    return std::make_tuple(F("group_id", &G::GroupID), F("name", &G::Name), F("description", &G::Description),
                           F("parent", &G::Parent), F("groups", &G::Groups));
  }
};
struct RemoteGroups {
  std::vector<RemoteGroup> Groups;
  static constexpr auto fields() { return std::make_tuple(F("Groups", &RemoteGroups::Groups)); }
};

// Object counts of an installation; they travel under their field names.
struct VMSDetectorTypesAmount {
  std::string DetectorType;
  int64_t Amount = 0;
  static constexpr auto fields() {
    return std::make_tuple(F("DetectorType", &VMSDetectorTypesAmount::DetectorType),
                           F("Amount", &VMSDetectorTypesAmount::Amount));
  }
};
struct VMSDetectorsAmount {
  int64_t Total = 0;
  std::vector<VMSDetectorTypesAmount> Types;
  static constexpr auto fields() {
    return std::make_tuple(F("Total", &VMSDetectorsAmount::Total), F("Types", &VMSDetectorsAmount::Types));
  }
};
struct VMSObjectsAmount {
  int64_t Cameras = 0;
  int64_t Archives = 0;
  std::optional<VMSDetectorsAmount> Detectors;
  static constexpr auto fields() {
    return std::make_tuple(F("Cameras", &VMSObjectsAmount::Cameras), F("Archives", &VMSObjectsAmount::Archives),
                           F("Detectors", &VMSObjectsAmount::Detectors));
  }
};

// The security changeset handed to an on-site server.
struct Sync {
  UserRolesDiffs Diffs;
  util::TVNTime Timestamp;
  static constexpr auto fields() { return std::make_tuple(F("diffs", &Sync::Diffs), F("timestamp", &Sync::Timestamp)); }
};

// A domain's armed mode as the state machine sees it: the period in hand and the one
// before it. Shapes: armed (an open period), off and stored (the last closed period),
// off and fresh (an empty period, ID 0 and no user, that turning on fills).
struct ArmedModeInterval {
  TvnSyncArmedMode Record;
  std::optional<TvnSyncArmedMode> Previous;

  bool InArmedMode() const { return Record.TurnedOnUserID != 0 && !Record.TurnedOffTime; }
  bool IsFresh() const { return Record.ID == 0 && Record.TurnedOnUserID == 0; }
  SyncCommandStatus GetCurrentSyncStatus() const;
  std::optional<core::Time> GetCurrentSyncTime() const;
  std::optional<SyncCommandStatus> GetPreviousSyncStatus() const;
  std::optional<core::Time> GetPreviousSyncTime() const;
  bool IsPreviousChanged() const { return Previous && Previous->Changed; }
  int64_t GetLastUpdatedUserID() const { return Record.TurnedOffUserID.value_or(Record.TurnedOnUserID); }

  // "invalid.armed.mode" (400) when already in the wanted state. A change still waiting
  // for the on-site server is cancelled and the reverse is done at once.
  core::Error SetArmedMode(bool wanted, const User& user);
  // The on-site server reports a state other than the cloud's.
  core::Error TransitToPending();
  // The on-site server reports the result of the pending change.
  core::Error TransitFromPendingTo(std::string_view status);
};

// A configuration unit of an on-site server.
class RemoteUnit {
 public:
  virtual ~RemoteUnit() = default;
  virtual const std::string& GetUid() const = 0;
  virtual const std::string& GetType() const = 0;
  virtual bool DiffersFrom(const RemoteUnit& other) const = 0;
};
struct RemoteUnitData {
  std::string Uid, Type;
  static constexpr auto fields() {
    return std::make_tuple(F("Uid", &RemoteUnitData::Uid, 0, "uid"), F("Type", &RemoteUnitData::Type, 0, "type"));
  }
};
class RemoteArchive : public RemoteUnit {
 public:
  RemoteUnitData Data;
  int64_t Size = 0;
  std::string DisplayID;
  const std::string& GetUid() const override { return Data.Uid; }
  const std::string& GetType() const override { return Data.Type; }
  int64_t GetSize() const { return Size; }
  // The display id is not compared.
  bool DiffersFrom(const RemoteUnit& other) const override {
    const auto* a = dynamic_cast<const RemoteArchive*>(&other);
    return !a || a->Size != Size;
  }
};
class RemoteDetector : public RemoteUnit {
 public:
  RemoteUnitData Data;
  std::string DetectorType;
  const std::string& GetUid() const override { return Data.Uid; }
  const std::string& GetType() const override { return Data.Type; }
  const std::string& GetDetectorType() const { return DetectorType; }
  bool DiffersFrom(const RemoteUnit& other) const override {
    const auto* d = dynamic_cast<const RemoteDetector*>(&other);
    return !d || d->DetectorType != DetectorType;
  }
};
using RemoteUnitArray = std::vector<std::shared_ptr<RemoteUnit>>;
struct RemoteUnitDiff {
  std::string NodeName;
  RemoteUnitArray Added, Changed, Removed;
  bool IsEmpty() const { return Added.empty() && Changed.empty() && Removed.empty(); }
};

}  // namespace local_tarvocloud::model

namespace db {

template <>
struct Codec<local_tarvocloud::model::JSONTextList> {
  static void Encode(const local_tarvocloud::model::JSONTextList& v, Arg& a) { a.SetText(v.MarshalJSON()); }
  static core::Error Decode(const Cell& c, local_tarvocloud::model::JSONTextList& v);
};

}  // namespace db
