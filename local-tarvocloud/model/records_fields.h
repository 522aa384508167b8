#pragma once
// The field tables of records.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/null_fields.h"
#include "local-tarvocloud/model/records.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const CommonPage*) {
  return std::make_tuple(F("Count", &CommonPage::Count), F("Total", &CommonPage::Total));
}

constexpr auto FieldTable(const User*) {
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

constexpr auto FieldTable(const UserData*) {
  return std::make_tuple(F("ID", &UserData::ID, 0, "id"), F("Changed", &UserData::Changed, 0, "change_time"),
                         F("UserID", &UserData::UserID, 0, "user_id"), F("Key", &UserData::Key, 0, "key"),
                         F("Value", &UserData::Value, 0, "value"));
}

constexpr auto FieldTable(const UserSession*) {
  using S = UserSession;
  return std::make_tuple(F("", &S::ID, kNoJSON, "id"), F("ip", &S::IP, 0, "ip"),
                         F("client_id", &S::ClientID, 0, "client_id"),
                         F("", &S::RefreshToken, kNoJSON, "refresh_token"), F("", &S::UserID, kNoJSON, "user_id"),
                         F("expires_at", &S::ExpiresAt, 0, "expires_at"));
}

constexpr auto FieldTable(const UserSessionsPage*) {
  return std::make_tuple(F("", &UserSessionsPage::Page, kInline), F("Sessions", &UserSessionsPage::Sessions));
}

constexpr auto FieldTable(const Role*) {
  return std::make_tuple(F("id", &Role::ID, 0, "id"), F("created", &Role::Created, 0, "create_time"),
                         F("userId", &Role::CreateUserID, 0, "create_user_id"), F("name", &Role::Name, 0, "name"),
                         F("domainId", &Role::DomainID, 0, "domain_id"),
                         F("", &Role::TVNChangeTime, kNoJSON, "tvn_change_time"),
                         F("", &Role::DeleteTime, kNoJSON, "delete_time"));
}

constexpr auto FieldTable(const UserRole*) {
  return std::make_tuple(
      F("id", &UserRole::ID, 0, "id"), F("user_id", &UserRole::UserID, 0, "user_id"),
      F("role_id", &UserRole::RoleID, 0, "role_id"), F("fromTime", &UserRole::FromTime, 0, "from_time"),
      F("fromUserId", &UserRole::FromUserID, 0, "from_user_id"), F("toTime", &UserRole::ToTime, 0, "to_time"),
      F("toUserId", &UserRole::ToUserID, 0, "to_user_id"));
}

constexpr auto FieldTable(const UserRoleInfo*) {
  return std::make_tuple(F("id", &UserRoleInfo::ID, 0, "id"), F("userId", &UserRoleInfo::UserID, 0, "user_id"),
                         F("roleId", &UserRoleInfo::RoleID, 0, "role_id"),
                         F("roleName", &UserRoleInfo::RoleName, 0, "role_name"));
}

constexpr auto FieldTable(const OTP*) {
  return std::make_tuple(F("Code", &OTP::Code), F("ExpiresAt", &OTP::ExpiresAt), F("SendCount", &OTP::SendCount),
                         F("ExpireIntervalSec", &OTP::ExpireIntervalSec));
}

constexpr auto FieldTable(const OAuthTokens*) {
  return std::make_tuple(F("accessToken", &OAuthTokens::AccessToken), F("refreshToken", &OAuthTokens::RefreshToken));
}

constexpr auto FieldTable(const AuthTokensResult*) {
  return std::make_tuple(F("", &AuthTokensResult::Tokens, kInline),
                         F("warning", &AuthTokensResult::Warning, kOmitEmpty));
}

constexpr auto FieldTable(const RegisteredClaims*) {
  using R = RegisteredClaims;
  return std::make_tuple(F("aud", &R::Audience, kOmitEmpty), F("exp", &R::ExpiresAt, kOmitEmpty),
                         F("jti", &R::Id, kOmitEmpty), F("iat", &R::IssuedAt, kOmitEmpty),
                         F("iss", &R::Issuer, kOmitEmpty), F("nbf", &R::NotBefore, kOmitEmpty),
                         F("sub", &R::Subject, kOmitEmpty));
}

constexpr auto FieldTable(const TarvoCloudClaims*) {
  using C = TarvoCloudClaims;
  return std::make_tuple(F("UserID", &C::UserID, kOmitEmpty), F("UserName", &C::UserName, kOmitEmpty),
                         F("ClientID", &C::ClientID, kOmitEmpty),
                         F("CanViewFullAudit", &C::CanViewFullAudit, kOmitEmpty),
                         F("DomainID", &C::DomainID, kOmitEmpty), F("Type", &C::Type), F("Version", &C::Version),
                         F("CreatedAt", &C::CreatedAt, kOmitEmpty), F("", &C::Registered, kInline));
}

constexpr auto FieldTable(const Domain*) {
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

constexpr auto FieldTable(const DomainNode*) {
  using N = DomainNode;
  return std::make_tuple(F("id", &N::ID, 0, "id"), F("", &N::DomainID, kNoJSON, "domain_id"),
                         F("name", &N::Name, 0, "name"), F("status", &N::Status, 0, "status"),
                         F("", &N::HistoryTime, kNoJSON, "history_time"));
}

constexpr auto FieldTable(const DomainNodePage*) {
  return std::make_tuple(F("", &DomainNodePage::Page, kInline), F("Nodes", &DomainNodePage::Nodes));
}

constexpr auto FieldTable(const DomainSubscription*) {
  using S = DomainSubscription;
  return std::make_tuple(F("id", &S::ID, 0, "id"), F("userId", &S::UserID, 0, "user_id"),
                         F("domainId", &S::DomainID, 0, "domain_id"), F("type", &S::Type, 0, "type"));
}

constexpr auto FieldTable(const DomainTunnel*) {
  using T = DomainTunnel;
  return std::make_tuple(F("id", &T::ID, 0, "id"), F("domainId", &T::DomainID, 0, "domain_id"),
                         F("deviceDomainId", &T::DeviceDomainID, 0, "device_domain_id"),
                         F("deviceUid", &T::DeviceUID, 0, "device_uid"), F("", &T::Created, kNoJSON, "create_time"));
}

constexpr auto FieldTable(const DomainField*) {
  using D = DomainField;
  return std::make_tuple(F("id", &D::ID, 0, "id"), F("name", &D::Name, 0, "name"), F("type", &D::Type, 0, "type"),
                         F("description", &D::Description, 0, "description"),
                         F("required", &D::Required, 0, "required"), F("enumValues", &D::EnumValues, 0, "enum_values"),
                         F("value", &D::Value, 0, "value"));
}

constexpr auto FieldTable(const DomainFieldValue*) {
  using D = DomainFieldValue;
  return std::make_tuple(F("id", &D::ID, 0, "id"), F("fieldId", &D::FieldID, 0, "field_id"),
                         F("domainId", &D::DomainID, 0, "domain_id"), F("value", &D::Value, 0, "value"));
}

constexpr auto FieldTable(const FaceListDescription*) {
  using L = FaceListDescription;
  return std::make_tuple(F("id", &L::ID, 0, "id"), F("owner_id", &L::OwnerID, 0, "owner_id"),
                         F("name", &L::Name, 0, "name"), F("description", &L::Description, 0, "description"),
                         F("score", &L::Score, 0, "score"), F("vms_id", &L::VmsID, 0, "vms_id"),
                         F("", &L::ChangeTime, kNoJSON, "change_time"),
                         F("", &L::HistoryTime, kNoJSON, "history_time"));
}

constexpr auto FieldTable(const LPRListWithNumbers*) {
  using L = LPRListWithNumbers;
  return std::make_tuple(F("id", &L::ID), F("name", &L::Name), F("description", &L::Description), F("score", &L::Score),
                         F("itemIds", &L::ItemIds));
}

constexpr auto FieldTable(const LPRList*) {
  using L = LPRList;
  return std::make_tuple(F("id", &L::ID, 0, "id"), F("ownerId", &L::OwnerID, 0, "owner_id"),
                         F("name", &L::Name, 0, "name"), F("description", &L::Description, 0, "description"),
                         F("score", &L::Score, 0, "score"), F("vmsId", &L::VmsID, 0, "vms_id"),
                         F("", &L::ChangeTime, kNoJSON, "change_time"),
                         F("", &L::HistoryTime, kNoJSON, "history_time"));
}

}  // namespace local_tarvocloud::model
