#pragma once
// The shared records of the cloud: users and their related rows, domains and nodes, lists,
// one-time codes and token replies. Each declares its JSON keys and columns once.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domain_ids.h"
#include "local-tarvocloud/model/null.h"
#include "platform/core/core.h"
#include "platform/db/db.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

using dyn::F;
using dyn::kInline;
using dyn::kNoJSON;
using dyn::kOmitEmpty;

// The count of a page and the total of its query; every page record embeds it.
struct CommonPage {
  long long Count = 0;
  int64_t Total = 0;
  static constexpr auto fields() {
    return std::make_tuple(F("Count", &CommonPage::Count), F("Total", &CommonPage::Total));
  }
};

// A cloud user account, table "users".
struct User {
  int64_t ID = 0;
  core::Time Created;
  std::string Title;
  std::string Password;
  std::optional<std::vector<std::string>> OldPasswords;  // NULL in rows of users without history
  std::string Salt;
  std::string Email;
  NullString LocalUserInfo;
  std::string Locale;
  std::optional<core::Time> HistoryTime;
  NullString AvatarKey;
  NullBool DemoProfile;
  NullString PhoneNumber;
  NullString VkID;
  NullString FacebookID;
  NullString GoogleID;
  NullString AppleID;
  std::string TVNPassword;
  core::Time TVNChangeTime;
  bool UserSpecifiedPassword = false;
  bool Reports = false;
  bool Dashboards = false;
  bool IsAdmin = false;
  bool IsBlocked = false;
  std::optional<core::Time> LastActivityTime;
  NullInt64 IndicesLimit;

  static constexpr size_t kOldPasswordsLength = 8;

  void SetToken(std::string t) { access_token_ = std::move(t); }
  const std::string& GetToken() const { return access_token_; }
  bool HasEmail() const;
  bool IsPopulated() const;
  void AddOldPassword(const std::string& hash);
  bool IsPasswordUsed(const std::string& hash) const;

  static constexpr auto fields() {
    using U = User;
    return std::make_tuple(
        F("id", &U::ID, 0, "id"), F("created", &U::Created, 0, "create_time"), F("title", &U::Title, 0, "title"),
        F("", &U::Password, kNoJSON, "password"), F("", &U::OldPasswords, kNoJSON, "old_passwords"),
        F("", &U::Salt, kNoJSON, "salt"), F("email", &U::Email, 0, "email"),
        F("", &U::LocalUserInfo, kNoJSON, "local_user_info"), F("locale", &U::Locale, 0, "locale"),
        F("", &U::HistoryTime, kNoJSON, "history_time"), F("", &U::AvatarKey, kNoJSON, "avatar_key"),
        F("", &U::DemoProfile, kNoJSON, "is_demo"), F("phone_number", &U::PhoneNumber, 0, "phone_number"),
        F("", &U::VkID, kNoJSON, "vk_id"), F("", &U::FacebookID, kNoJSON, "fb_id"),
        F("", &U::GoogleID, kNoJSON, "google_id"), F("", &U::AppleID, kNoJSON, "apple_id"),
        F("", &U::TVNPassword, kNoJSON, "tvn_password"), F("", &U::TVNChangeTime, kNoJSON, "tvn_change_time"),
        F("userSpecifiedPassword", &U::UserSpecifiedPassword, 0, "user_specified_password"),
        F("", &U::Reports, kNoJSON, "reports"), F("", &U::Dashboards, kNoJSON, "dashboards"),
        F("", &U::IsAdmin, kNoJSON, "is_admin"), F("", &U::IsBlocked, kNoJSON, "is_blocked"),
        F("", &U::LastActivityTime, kNoJSON, "last_activity_time"), F("", &U::IndicesLimit, kNoJSON, "indices_limit"));
  }

 private:
  std::string access_token_;  // in memory only
};

// A key and value stored per user, table "user_data".
struct UserData {
  int64_t ID = 0;
  core::Time Changed;
  int64_t UserID = 0;
  std::string Key;
  std::vector<uint8_t> Value;
  static constexpr auto fields() {
    return std::make_tuple(F("ID", &UserData::ID, 0, "id"), F("Changed", &UserData::Changed, 0, "change_time"),
                           F("UserID", &UserData::UserID, 0, "user_id"), F("Key", &UserData::Key, 0, "key"),
                           F("Value", &UserData::Value, 0, "value"));
  }
};

// One signed-in client of a user, table "user_session".
struct UserSession {
  int64_t ID = 0;
  std::string IP;
  std::string ClientID;
  std::string RefreshToken;
  int64_t UserID = 0;
  core::Time ExpiresAt;
  std::string OldRefreshToken;  // in memory only
  static constexpr auto fields() {
    using S = UserSession;
    return std::make_tuple(F("", &S::ID, kNoJSON, "id"), F("ip", &S::IP, 0, "ip"),
                           F("client_id", &S::ClientID, 0, "client_id"),
                           F("", &S::RefreshToken, kNoJSON, "refresh_token"), F("", &S::UserID, kNoJSON, "user_id"),
                           F("expires_at", &S::ExpiresAt, 0, "expires_at"));
  }
};

struct UserSessionsPage {
  CommonPage Page;
  std::vector<UserSession> Sessions;
  long long CountInPage() const { return Page.Count; }
  int64_t TotalCount() const { return Page.Total; }
  const std::vector<UserSession>& Content() const { return Sessions; }
  static constexpr auto fields() {
    return std::make_tuple(F("", &UserSessionsPage::Page, kInline), F("Sessions", &UserSessionsPage::Sessions));
  }
};

// A role of a domain, table "role".
struct Role {
  int64_t ID = 0;
  core::Time Created;
  std::optional<int64_t> CreateUserID;
  std::string Name;
  int64_t DomainID = 0;
  core::Time TVNChangeTime;
  std::optional<core::Time> DeleteTime;

  bool IsAdmin() const { return Name == "admin"; }
  bool IsPopulated() const { return !Created.IsZero() && CreateUserID.has_value() && !Name.empty() && DomainID != 0; }
  static constexpr auto fields() {
    return std::make_tuple(F("id", &Role::ID, 0, "id"), F("created", &Role::Created, 0, "create_time"),
                           F("userId", &Role::CreateUserID, 0, "create_user_id"), F("name", &Role::Name, 0, "name"),
                           F("domainId", &Role::DomainID, 0, "domain_id"),
                           F("", &Role::TVNChangeTime, kNoJSON, "tvn_change_time"),
                           F("", &Role::DeleteTime, kNoJSON, "delete_time"));
  }
};

// The assignment of a role to a user with its history, table "user_role".
struct UserRole {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t RoleID = 0;
  core::Time FromTime;
  std::optional<int64_t> FromUserID;
  std::optional<core::Time> ToTime;
  std::optional<int64_t> ToUserID;
  static constexpr auto fields() {
    return std::make_tuple(
        F("id", &UserRole::ID, 0, "id"), F("user_id", &UserRole::UserID, 0, "user_id"),
        F("role_id", &UserRole::RoleID, 0, "role_id"), F("fromTime", &UserRole::FromTime, 0, "from_time"),
        F("fromUserId", &UserRole::FromUserID, 0, "from_user_id"), F("toTime", &UserRole::ToTime, 0, "to_time"),
        F("toUserId", &UserRole::ToUserID, 0, "to_user_id"));
  }
};

struct UserRoleInfo {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t RoleID = 0;
  std::string RoleName;
  static constexpr auto fields() {
    return std::make_tuple(F("id", &UserRoleInfo::ID, 0, "id"), F("userId", &UserRoleInfo::UserID, 0, "user_id"),
                           F("roleId", &UserRoleInfo::RoleID, 0, "role_id"),
                           F("roleName", &UserRoleInfo::RoleName, 0, "role_name"));
  }
};

// The one-time code of two-factor sign-in; stored as JSON under its field names.
struct OTP {
  std::string Code;
  core::Time ExpiresAt;
  long long SendCount = 0;
  long long ExpireIntervalSec = 0;

  bool EqualTo(std::string_view code) const { return code == Code; }
  bool IsExpired() const { return core::Now().After(ExpiresAt); }
  // A fresh code and expiry; the send count stays. A random-source failure changes nothing.
  core::Error GenAndSetNewCode();
  void IncSendCount() { SendCount++; }
  long long GetSendCount() const { return SendCount; }
  static constexpr auto fields() {
    return std::make_tuple(F("Code", &OTP::Code), F("ExpiresAt", &OTP::ExpiresAt), F("SendCount", &OTP::SendCount),
                           F("ExpireIntervalSec", &OTP::ExpireIntervalSec));
  }
};
core::Result<OTP> NewOTP(long long lifetime_sec);

struct OAuthTokens {
  std::string AccessToken;
  std::string RefreshToken;
  static constexpr auto fields() {
    return std::make_tuple(F("accessToken", &OAuthTokens::AccessToken), F("refreshToken", &OAuthTokens::RefreshToken));
  }
};

struct AuthTokensResult {
  OAuthTokens Tokens;
  std::string Warning;
  static constexpr auto fields() {
    return std::make_tuple(F("", &AuthTokensResult::Tokens, kInline),
                           F("warning", &AuthTokensResult::Warning, kOmitEmpty));
  }
};

// The registered claims of a signed token (seconds since 1970), each left out when empty.
struct RegisteredClaims {
  std::string Audience, Id, Issuer, Subject;
  int64_t ExpiresAt = 0, IssuedAt = 0, NotBefore = 0;
  static constexpr auto fields() {
    using R = RegisteredClaims;
    return std::make_tuple(F("aud", &R::Audience, kOmitEmpty), F("exp", &R::ExpiresAt, kOmitEmpty),
                           F("jti", &R::Id, kOmitEmpty), F("iat", &R::IssuedAt, kOmitEmpty),
                           F("iss", &R::Issuer, kOmitEmpty), F("nbf", &R::NotBefore, kOmitEmpty),
                           F("sub", &R::Subject, kOmitEmpty));
  }
};

// The claims of the cloud's HMAC-signed tokens.
struct TarvoCloudClaims {
  int64_t UserID = 0;
  std::string UserName;
  std::string ClientID;
  bool CanViewFullAudit = false;
  int64_t DomainID = 0;
  std::string Type;
  std::string Version;
  std::optional<core::Time> CreatedAt;
  RegisteredClaims Registered;
  static constexpr auto fields() {
    using C = TarvoCloudClaims;
    return std::make_tuple(F("UserID", &C::UserID, kOmitEmpty), F("UserName", &C::UserName, kOmitEmpty),
                           F("ClientID", &C::ClientID, kOmitEmpty),
                           F("CanViewFullAudit", &C::CanViewFullAudit, kOmitEmpty),
                           F("DomainID", &C::DomainID, kOmitEmpty), F("Type", &C::Type), F("Version", &C::Version),
                           F("CreatedAt", &C::CreatedAt, kOmitEmpty), F("", &C::Registered, kInline));
  }
};

// A tenant's installation, table "domain". Secret never goes to JSON. An absent domain is
// an empty optional, so a Domain is never nil.
struct Domain : IDGetter {
  int64_t ID = 0;
  std::optional<int64_t> UserID;
  core::Time Created;
  std::string Name;
  std::optional<std::string> Description;
  std::vector<uint8_t> Secret;
  int64_t MmSize = 0;
  long long EmailLimitPerDay = 0;
  long long EventLimit = 0;
  std::optional<core::Time> HistoryTime;
  std::optional<int64_t> HistoryUserID;
  std::string Type;
  std::optional<std::string> NodeName;
  bool RunDataLoader = false;
  bool RunProxy = false;
  bool IsService = false;
  bool IsVisible = false;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> PublicKey;
  std::string VMSVersion;

  int64_t GetID() const override { return ID; }
  bool IsNil() const override { return false; }
  static constexpr auto fields() {
    using D = Domain;
    return std::make_tuple(
        F("id", &D::ID, 0, "id"), F("userId", &D::UserID, 0, "create_user_id"),
        F("createTime", &D::Created, 0, "create_time"), F("name", &D::Name, 0, "name"),
        F("description", &D::Description, 0, "description"), F("", &D::Secret, kNoJSON, "secret"),
        F("mmSize", &D::MmSize, 0, "mm_size"), F("emailLimit", &D::EmailLimitPerDay, 0, "email_limit_per_day"),
        F("eventLimit", &D::EventLimit, 0, "event_limit"), F("", &D::HistoryTime, kNoJSON, "history_time"),
        F("", &D::HistoryUserID, kNoJSON, "history_user_id"), F("type", &D::Type, 0, "type"),
        F("", &D::NodeName, kNoJSON, "node_name"), F("", &D::RunDataLoader, kNoJSON, "run_data_loader"),
        F("", &D::RunProxy, kNoJSON, "run_proxy"), F("", &D::IsService, kNoJSON, "is_service"),
        F("", &D::IsVisible, kNoJSON, "is_visible"), F("", &D::PrivateKey, kNoJSON, "private_key"),
        F("", &D::PublicKey, kNoJSON, "public_key"), F("vms_version", &D::VMSVersion, 0, "vms_version"));
  }
};

// A server node of a domain, table "domain_node".
struct DomainNode {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Name;
  std::string Status;
  std::optional<core::Time> HistoryTime;
  static constexpr auto fields() {
    using N = DomainNode;
    return std::make_tuple(F("id", &N::ID, 0, "id"), F("", &N::DomainID, kNoJSON, "domain_id"),
                           F("name", &N::Name, 0, "name"), F("status", &N::Status, 0, "status"),
                           F("", &N::HistoryTime, kNoJSON, "history_time"));
  }
};

struct DomainNodePage {
  CommonPage Page;
  std::vector<DomainNode> Nodes;
  long long CountInPage() const { return Page.Count; }
  int64_t TotalCount() const { return Page.Total; }
  const std::vector<DomainNode>& Content() const { return Nodes; }
  static constexpr auto fields() {
    return std::make_tuple(F("", &DomainNodePage::Page, kInline), F("Nodes", &DomainNodePage::Nodes));
  }
};

// A user's subscription to a domain's alerts, table "domain_subscriptions".
struct DomainSubscription {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t DomainID = 0;
  std::optional<std::string> Type;
  static constexpr auto fields() {
    using S = DomainSubscription;
    return std::make_tuple(F("id", &S::ID, 0, "id"), F("userId", &S::UserID, 0, "user_id"),
                           F("domainId", &S::DomainID, 0, "domain_id"), F("type", &S::Type, 0, "type"));
  }
};

// A tunnel device's domain linked to the domain it is reached through, table "domain_tunnels".
struct DomainTunnel {
  int64_t ID = 0;
  int64_t DomainID = 0;
  int64_t DeviceDomainID = 0;
  std::string DeviceUID;
  core::Time Created;  // the row's creation time; not part of the JSON form
  static constexpr auto fields() {
    using T = DomainTunnel;
    return std::make_tuple(F("id", &T::ID, 0, "id"), F("domainId", &T::DomainID, 0, "domain_id"),
                           F("deviceDomainId", &T::DeviceDomainID, 0, "device_domain_id"),
                           F("deviceUid", &T::DeviceUID, 0, "device_uid"), F("", &T::Created, kNoJSON, "create_time"));
  }
};

// A managed-domain field joined with one domain's value.
struct DomainField {
  int64_t ID = 0;
  std::string Name;
  std::string Type;
  std::optional<std::string> Description;
  bool Required = false;
  std::optional<std::vector<std::string>> EnumValues;
  std::optional<std::string> Value;
  static constexpr auto fields() {
    using D = DomainField;
    return std::make_tuple(F("id", &D::ID, 0, "id"), F("name", &D::Name, 0, "name"), F("type", &D::Type, 0, "type"),
                           F("description", &D::Description, 0, "description"),
                           F("required", &D::Required, 0, "required"),
                           F("enumValues", &D::EnumValues, 0, "enum_values"), F("value", &D::Value, 0, "value"));
  }
};

struct DomainFieldValue {
  int64_t ID = 0;
  int64_t FieldID = 0;
  int64_t DomainID = 0;
  std::string Value;
  static constexpr auto fields() {
    using D = DomainFieldValue;
    return std::make_tuple(F("id", &D::ID, 0, "id"), F("fieldId", &D::FieldID, 0, "field_id"),
                           F("domainId", &D::DomainID, 0, "domain_id"), F("value", &D::Value, 0, "value"));
  }
};

// A face list, table "face_list"; JSON keys in snake case.
struct FaceListDescription {
  int64_t ID = 0;
  int64_t OwnerID = 0;
  std::string Name;
  std::string Description;
  double Score = 0;
  std::string VmsID;
  core::Time ChangeTime;
  std::optional<core::Time> HistoryTime;
  static constexpr auto fields() {
    using L = FaceListDescription;
    return std::make_tuple(F("id", &L::ID, 0, "id"), F("owner_id", &L::OwnerID, 0, "owner_id"),
                           F("name", &L::Name, 0, "name"), F("description", &L::Description, 0, "description"),
                           F("score", &L::Score, 0, "score"), F("vms_id", &L::VmsID, 0, "vms_id"),
                           F("", &L::ChangeTime, kNoJSON, "change_time"),
                           F("", &L::HistoryTime, kNoJSON, "history_time"));
  }
};

// A licence-plate list with the ids of its numbers, as on-site servers exchange it.
struct LPRListWithNumbers {
  std::string ID;
  std::string Name;
  std::string Description;
  double Score = 0;
  std::vector<std::string> ItemIds;
  static constexpr auto fields() {
    using L = LPRListWithNumbers;
    return std::make_tuple(F("id", &L::ID), F("name", &L::Name), F("description", &L::Description),
                           F("score", &L::Score), F("itemIds", &L::ItemIds));
  }
};

// A licence-plate list owned by a user, table "lpr_list".
struct LPRList {
  int64_t ID = 0;
  int64_t OwnerID = 0;
  std::string Name;
  std::string Description;
  double Score = 0;
  std::string VmsID;
  core::Time ChangeTime;
  std::optional<core::Time> HistoryTime;
  static constexpr auto fields() {
    using L = LPRList;
    return std::make_tuple(F("id", &L::ID, 0, "id"), F("ownerId", &L::OwnerID, 0, "owner_id"),
                           F("name", &L::Name, 0, "name"), F("description", &L::Description, 0, "description"),
                           F("score", &L::Score, 0, "score"), F("vmsId", &L::VmsID, 0, "vms_id"),
                           F("", &L::ChangeTime, kNoJSON, "change_time"),
                           F("", &L::HistoryTime, kNoJSON, "history_time"));
  }
};

// An error that names what was not found: "<name>: not found".
class NotFoundError : public core::ErrorBase {
 public:
  explicit NotFoundError(std::string name) : Name(std::move(name)) {}
  std::string Name;
  std::string Message() const override { return Name + ": not found"; }
};
inline core::Error NewNotFoundError(std::string name) { return core::MakeError<NotFoundError>(std::move(name)); }

}  // namespace local_tarvocloud::model
