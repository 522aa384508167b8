#pragma once
// Records of keeping on-site servers in step: command states, armed-mode periods, the
// per-domain synchronization versions and the security changeset sent to a server.
//
// Plain records; an armed-mode period changes in the hands of the one caller that read it.
// Nothing here looks a record up; a record goes to other threads as a copy.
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
  using FieldsApart = void;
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
  using FieldsApart = void;
};

struct DomainSecurityConfigurationStatus {
  int64_t DomainID = 0;
  std::string DomainVersion;
  std::string SyncVersion;
  using FieldsApart = void;
};

struct DomainFaceSynchronizationStatus {
  int64_t DomainID = 0;
  std::string DomainVersion;
  std::string SyncVersion;
  std::optional<std::string> ServerName;
  using FieldsApart = void;
};

struct DomainLPRSyncStatus {
  int64_t DomainID = 0;
  core::Time DomainVersion;
  std::string ServerName;
  using FieldsApart = void;
};

// An entry with IsActive false removes or disables the user, role or assignment.
struct UserDiff {
  int64_t ID = 0;
  std::string Name, Login, Email, Password;
  bool IsActive = false;
  using FieldsApart = void;
};
struct RoleDiff {
  int64_t ID = 0;
  std::string Name;
  bool IsActive = false;
  using FieldsApart = void;
};
struct UserRoleDiff {
  int64_t UserID = 0;
  std::optional<int64_t> RoleID;
  bool IsActive = false;
  using FieldsApart = void;
};
struct UserRolesDiffs {
  std::optional<std::vector<UserDiff>> Users;
  std::optional<std::vector<RoleDiff>> Roles;
  std::optional<std::vector<UserRoleDiff>> UserRoles;
  using FieldsApart = void;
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
  using FieldsApart = void;
};
struct RemoteCameras {
  std::vector<RemoteCamera> Cameras;
  using FieldsApart = void;
};

// A camera group of an installation.
struct RemoteGroup {
  std::string GroupID, Name, Description, Parent;
  std::vector<std::string> Groups;
  using FieldsApart = void;
};
struct RemoteGroups {
  std::vector<RemoteGroup> Groups;
  using FieldsApart = void;
};

// Object counts of an installation; they travel under their field names.
struct VMSDetectorTypesAmount {
  std::string DetectorType;
  int64_t Amount = 0;
  using FieldsApart = void;
};
struct VMSDetectorsAmount {
  int64_t Total = 0;
  std::vector<VMSDetectorTypesAmount> Types;
  using FieldsApart = void;
};
struct VMSObjectsAmount {
  int64_t Cameras = 0;
  int64_t Archives = 0;
  std::optional<VMSDetectorsAmount> Detectors;
  using FieldsApart = void;
};

// The security changeset handed to an on-site server.
struct Sync {
  UserRolesDiffs Diffs;
  util::TVNTime Timestamp;
  using FieldsApart = void;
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

// A domain's current armed-mode period and the one waiting for the installation; either may
// be absent, and both name one record when the current one is the one waiting.
struct ArmedModeIntervals {
  std::optional<ArmedModeInterval> Current;
  std::optional<ArmedModeInterval> Pending;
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
  using FieldsApart = void;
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
