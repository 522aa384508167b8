#pragma once
// Records of keeping on-site servers in step: command states, armed-mode periods, the
// per-domain synchronization versions and the security changeset sent to a server.
#include <optional>
#include <string>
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
// The security changeset handed to an on-site server.
struct Sync {
  UserRolesDiffs Diffs;
  util::TVNTime Timestamp;
  static constexpr auto fields() { return std::make_tuple(F("diffs", &Sync::Diffs), F("timestamp", &Sync::Timestamp)); }
};

}  // namespace local_tarvocloud::model
