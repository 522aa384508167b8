#pragma once
// Further rows and bodies of identity, domains and lists.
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
  static constexpr auto fields() {
    using D = UserDevice;
    return std::make_tuple(
        F("ID", &D::ID, 0, "id"), F("UserID", &D::UserID, 0, "user_id"),
        F("DeviceType", &D::DeviceType, 0, "device_type"), F("DeviceToken", &D::DeviceToken, 0, "device_token"),
        F("DomainID", &D::DomainID, 0, "domain_id"), F("ServerName", &D::ServerName, 0, "server_name"),
        F("Locale", &D::Locale, 0, "locale"), F("MobileAppServerID", &D::MobileAppServerID, 0, "mobile_app_server_id"),
        F("Sandbox", &D::Sandbox, 0, "sandbox"), F("BundleID", &D::BundleID, 0, "bundle_id"),
        F("Timezone", &D::Timezone, 0, "timezone"), F("SnoozeUntil", &D::SnoozeUntil, 0, "snooze_until"),
        F("SnoozeFrom", &D::SnoozeFrom, 0, "snooze_from"), F("SnoozeTo", &D::SnoozeTo, 0, "snooze_to"),
        F("CreateTime", &D::CreateTime, 0, "create_time"), F("DeleteTime", &D::DeleteTime, 0, "delete_time"));
  }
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
  static constexpr auto fields() {
    using T = TokenConfirm;
    return std::make_tuple(F("", &T::ID, kNoJSON, "id"), F("", &T::Created, kNoJSON, "create_time"),
                           F("", &T::TTL, kNoJSON, "ttl"), F("", &T::Email, kNoJSON, "email"),
                           F("", &T::Password, kNoJSON, "password"), F("", &T::PhoneNumber, kNoJSON, "phone_number"),
                           F("", &T::Token, kNoJSON, "token"), F("", &T::TokenType, kNoJSON, "token_type"),
                           F("", &T::TokenStatus, kNoJSON, "token_status"), F("", &T::Used, kNoJSON, "use_time"),
                           F("", &T::Locale, kNoJSON, "locale"));
  }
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
  static constexpr auto fields() {
    using C = CommonClaims;
    return std::make_tuple(F("UserID", &C::UserID, kOmitEmpty), F("UserName", &C::UserName, kOmitEmpty),
                           F("CanViewFullAudit", &C::CanViewFullAudit, kOmitEmpty),
                           F("DomainID", &C::DomainID, kOmitEmpty), F("OrganizationID", &C::OrganizationID, kOmitEmpty),
                           F("OrganizationName", &C::OrganizationName, kOmitEmpty));
  }
};

// A user's domain-add code, table "domain_add_token".
struct DomainAddToken {
  core::Time Created;
  int64_t UserID = 0;
  std::string Token;
  std::optional<core::Time> UseTime;
  static constexpr auto fields() {
    using T = DomainAddToken;
    return std::make_tuple(F("Created", &T::Created, 0, "create_time"), F("UserID", &T::UserID, 0, "user_id"),
                           F("Token", &T::Token, 0, "token"), F("UseTime", &T::UseTime, 0, "use_time"));
  }
};
struct DomainAddTokenInfo {
  std::string Token;
  static constexpr auto fields() { return std::make_tuple(F("token", &DomainAddTokenInfo::Token)); }
};
struct DomainAddInfoHMAC {
  int64_t ID = 0;
  std::string PublicB;
  static constexpr auto fields() {
    return std::make_tuple(F("id", &DomainAddInfoHMAC::ID), F("publicB", &DomainAddInfoHMAC::PublicB));
  }
};
struct DomainAddInfoJWT {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string AuthToken;
  std::string PublicKey;
  static constexpr auto fields() {
    using J = DomainAddInfoJWT;
    return std::make_tuple(F("id", &J::ID), F("userId", &J::UserID), F("authToken", &J::AuthToken),
                           F("publicKey", &J::PublicKey));
  }
};
struct UpdateDomainParams {
  std::string NewName;
  std::optional<bool> ArmedMode;
  static constexpr auto fields() {
    return std::make_tuple(F("newName", &UpdateDomainParams::NewName),
                           F("armedMode", &UpdateDomainParams::ArmedMode, kOmitEmpty));
  }
};
struct CameraDomainProperties {
  bool IsConnected = false;
  static constexpr auto fields() { return std::make_tuple(F("isConnected", &CameraDomainProperties::IsConnected)); }
};

// Server-to-server bodies of the hosted service.
struct ForVSAASParams {
  std::string CustomerID;
  static constexpr auto fields() { return std::make_tuple(F("customerId", &ForVSAASParams::CustomerID)); }
};
struct DomainUserInfo {
  int64_t DomainOwnerID = 0;
  int64_t DomainID = 0;
  int64_t UserID = 0;
  static constexpr auto fields() {
    return std::make_tuple(F("domainOwnerId", &DomainUserInfo::DomainOwnerID), F("domainId", &DomainUserInfo::DomainID),
                           F("userId", &DomainUserInfo::UserID, kOmitEmpty));
  }
};
struct VSAASResponse {
  int64_t UserID = 0;
  std::string UserName;
  int64_t DomainID = 0;
  std::string AuthToken;
  int64_t DomainOwnerID = 0;
  static constexpr auto fields() {
    using V = VSAASResponse;
    return std::make_tuple(F("userId", &V::UserID), F("userName", &V::UserName), F("domainId", &V::DomainID),
                           F("authToken", &V::AuthToken), F("domainOwnerId", &V::DomainOwnerID));
  }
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
  static constexpr auto fields() {
    using N = LPRNumber;
    return std::make_tuple(
        F("id", &N::ID, 0, "id"), F("number", &N::Number, 0, "number"), F("vmsId", &N::VmsID, 0, "vms_id"),
        F("lprListVmsId", &N::LPRListVmsID, 0, "lpr_list_vms_id"), F("comment", &N::Comment, 0, "comment"),
        F("lprListId", &N::LPRListID, 0, "lpr_list_id"), F("", &N::CreateTime, kNoJSON, "create_time"),
        F("", &N::ChangeTime, kNoJSON, "change_time"), F("", &N::HistoryTime, kNoJSON, "history_time"));
  }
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
  static constexpr auto fields() {
    using S = LPRListShare;
    return std::make_tuple(F("id", &S::ID, 0, "id"), F("lprListId", &S::LPRListID, 0, "lpr_list_id"),
                           F("role", &S::Role, 0, "role"), F("userId", &S::UserID, 0, "user_id"),
                           F("fromUserId", &S::FromUserID, 0, "from_user_id"),
                           F("fromTime", &S::FromTime, 0, "from_time"), F("toUserId", &S::ToUserID, 0, "to_user_id"),
                           F("toTime", &S::ToTime, 0, "to_time"));
  }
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
  static constexpr auto fields() {
    using S = FaceListShare;
    return std::make_tuple(F("id", &S::ID, 0, "id"), F("faceListId", &S::FaceListID, 0, "face_list_id"),
                           F("role", &S::Role, 0, "role"), F("userId", &S::UserID, 0, "user_id"),
                           F("fromUserId", &S::FromUserID, 0, "from_user_id"),
                           F("fromTime", &S::FromTime, 0, "from_time"), F("toUserId", &S::ToUserID, 0, "to_user_id"),
                           F("toTime", &S::ToTime, 0, "to_time"));
  }
};

// Daily and monthly upload quotas of a domain or a user, table "storage_quota".
struct StorageQuota {
  int64_t ID = 0;
  std::optional<int64_t> DomainID;
  std::optional<int64_t> UserID;
  std::optional<int64_t> DomainDailyQuota, DomainMonthlyQuota, UserDailyQuota, UserMonthlyQuota;
  static constexpr auto fields() {
    using Q = StorageQuota;
    return std::make_tuple(F("ID", &Q::ID, 0, "id"), F("DomainID", &Q::DomainID, 0, "domain_id"),
                           F("UserID", &Q::UserID, 0, "owner_id"),
                           F("DomainDailyQuota", &Q::DomainDailyQuota, 0, "domain_daily_quota"),
                           F("DomainMonthlyQuota", &Q::DomainMonthlyQuota, 0, "domain_monthly_quota"),
                           F("UserDailyQuota", &Q::UserDailyQuota, 0, "user_daily_quota"),
                           F("UserMonthlyQuota", &Q::UserMonthlyQuota, 0, "user_monthly_quota"));
  }
};

}  // namespace local_tarvocloud::model
