#pragma once
// Further rows and bodies of identity, domains and lists.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

// A mobile device registered for push notifications, table "user_device"; no JSON form.
struct UserDevice {
  int64_t ID = 0;
  std::optional<int64_t> UserID;
  std::string DeviceType;  // "apple_push" or "android_gcm"
  std::string DeviceToken;
  std::optional<int64_t> DomainID;
  std::optional<std::string> ServerName;
  std::optional<std::string> Locale;
  std::string MobileAppServerID;
  std::optional<int64_t> Sandbox;
  std::optional<std::string> BundleID;
  std::optional<std::string> Timezone;
  std::optional<core::Time> SnoozeUntil, SnoozeFrom, SnoozeTo;
  core::Time CreateTime;
  std::optional<core::Time> DeleteTime;

  std::optional<int64_t> GetFCMServerIDForDomainNotification() const { return DomainID; }
  std::string GetServerName() const { return ServerName.value_or(""); }
  using FieldsApart = void;
};

inline constexpr std::string_view kTokenTypeEmailConfirm = "TokenTypeEmailConfirm";
inline constexpr std::string_view kTokenTypePassRecoveryConfirm = "TokenTypePassRecoveryConfirm";
inline constexpr std::string_view kTokenTypeUserReactivationConfirm = "TokenTypeUserReactivationConfirm";
inline constexpr std::string_view kTokenStatusCreated = "TokenStatusCreated";
inline constexpr std::string_view kTokenStatusUsed = "TokenStatusUsed";

// A confirmation token, table "token_confirm"; no JSON form.
struct TokenConfirm {
  int64_t ID = 0;
  core::Time Created;
  int64_t TTL = 0;
  std::string Email;
  std::string Password;
  std::optional<std::string> PhoneNumber;
  std::string Token;
  std::string TokenType;
  std::string TokenStatus;
  std::optional<core::Time> Used;
  std::string Locale;
  using FieldsApart = void;
};
// The columns written when a token is made, in order.
inline constexpr std::string_view TokenConfirmColumns[] = {
    "create_time", "ttl", "email", "password", "phone_number", "token", "token_type", "token_status", "locale"};

// What token introspection answers.
struct CommonClaims {
  std::optional<int64_t> UserID;
  std::optional<std::string> UserName;
  std::optional<bool> CanViewFullAudit;
  std::optional<int64_t> DomainID;
  std::optional<int64_t> OrganizationID;
  std::optional<std::string> OrganizationName;
  using FieldsApart = void;
};

// A user's domain-add code, table "domain_add_token".
struct DomainAddToken {
  core::Time Created;
  int64_t UserID = 0;
  std::string Token;
  std::optional<core::Time> UseTime;
  using FieldsApart = void;
};
struct DomainAddTokenInfo {
  std::string Token;
  using FieldsApart = void;
};
struct DomainAddInfoHMAC {
  int64_t ID = 0;
  std::string PublicB;
  using FieldsApart = void;
};
struct DomainAddInfoJWT {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string AuthToken;
  std::string PublicKey;
  using FieldsApart = void;
};
struct UpdateDomainParams {
  std::string NewName;
  std::optional<bool> ArmedMode;
  using FieldsApart = void;
};
struct CameraDomainProperties {
  bool IsConnected = false;
  using FieldsApart = void;
};

// Server-to-server bodies of the hosted service.
struct ForVSAASParams {
  std::string CustomerID;
  using FieldsApart = void;
};
struct DomainUserInfo {
  int64_t DomainOwnerID = 0;
  int64_t DomainID = 0;
  int64_t UserID = 0;
  using FieldsApart = void;
};
struct VSAASResponse {
  int64_t UserID = 0;
  std::string UserName;
  int64_t DomainID = 0;
  std::string AuthToken;
  int64_t DomainOwnerID = 0;
  using FieldsApart = void;
};

// One plate number of a list, table "lpr_number".
struct LPRNumber {
  int64_t ID = 0;
  std::string Number;
  std::string VmsID;
  std::optional<std::string> LPRListVmsID;
  std::optional<std::string> Comment;
  int64_t LPRListID = 0;
  core::Time CreateTime;
  core::Time ChangeTime;
  std::optional<core::Time> HistoryTime;  // set when the number is removed
  using FieldsApart = void;
};

// A list shared with a user, with its history; ToTime set means the share ended.
struct LPRListShare {
  int64_t ID = 0;
  int64_t LPRListID = 0;
  std::string Role;
  int64_t UserID = 0;
  int64_t FromUserID = 0;
  core::Time FromTime;
  std::optional<int64_t> ToUserID;
  std::optional<core::Time> ToTime;
  using FieldsApart = void;
};
struct FaceListShare {
  int64_t ID = 0;
  int64_t FaceListID = 0;
  std::string Role;
  int64_t UserID = 0;
  int64_t FromUserID = 0;
  core::Time FromTime;
  std::optional<int64_t> ToUserID;
  std::optional<core::Time> ToTime;
  using FieldsApart = void;
};

// Daily and monthly upload quotas of a domain or a user, table "storage_quota".
struct StorageQuota {
  int64_t ID = 0;
  std::optional<int64_t> DomainID;
  std::optional<int64_t> UserID;
  std::optional<int64_t> DomainDailyQuota, DomainMonthlyQuota, UserDailyQuota, UserMonthlyQuota;
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
