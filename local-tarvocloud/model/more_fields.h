/*
 * Each overload pairs a record's members with their outside names: the JSON key first, then the
 * member pointer, flags and, for records kept in a table, the column. The unnamed pointer
 * parameter is never read; its type alone picks the overload, so a null pointer of the record's
 * type is enough to ask for a table. Names are spelled out as strings, so renaming a member leaves
 * keys and columns as they were, while a new member stays out of the table until it gets an entry
 * here. Return types are deduced, so a source must see these definitions, not just declarations,
 * before it uses a table.
 */
#pragma once
// The field tables of more.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records_fields.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

// The keys repeat the member names and the columns are their snake_case forms, so DeviceToken
// pairs with "device_token". SnoozeUntil, SnoozeFrom and SnoozeTo share one declaration in the
// record but need an entry each.
constexpr auto FieldTable(const UserDevice*) {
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

// Every entry has an empty key and kNoJSON, which keeps the password and the token out of JSON
// while their columns stay mapped. Two columns differ from the member names: Created is
// "create_time" and Used is "use_time". Leaving out "id" and "use_time", the columns stand in the
// same order as TokenConfirmColumns; keep the spellings in step when one changes.
constexpr auto FieldTable(const TokenConfirm*) {
  using T = TokenConfirm;
  return std::make_tuple(F("", &T::ID, kNoJSON, "id"), F("", &T::Created, kNoJSON, "create_time"),
                         F("", &T::TTL, kNoJSON, "ttl"), F("", &T::Email, kNoJSON, "email"),
                         F("", &T::Password, kNoJSON, "password"), F("", &T::PhoneNumber, kNoJSON, "phone_number"),
                         F("", &T::Token, kNoJSON, "token"), F("", &T::TokenType, kNoJSON, "token_type"),
                         F("", &T::TokenStatus, kNoJSON, "token_status"), F("", &T::Used, kNoJSON, "use_time"),
                         F("", &T::Locale, kNoJSON, "locale"));
}

// No columns are given, as these claims are not mapped to a table. All six members are optional
// and marked kOmitEmpty, so a claim that was not set adds no key to the answer.
constexpr auto FieldTable(const CommonClaims*) {
  using C = CommonClaims;
  return std::make_tuple(F("UserID", &C::UserID, kOmitEmpty), F("UserName", &C::UserName, kOmitEmpty),
                         F("CanViewFullAudit", &C::CanViewFullAudit, kOmitEmpty),
                         F("DomainID", &C::DomainID, kOmitEmpty), F("OrganizationID", &C::OrganizationID, kOmitEmpty),
                         F("OrganizationName", &C::OrganizationName, kOmitEmpty));
}

// The key here is "Token" with a capital, unlike the lowercase "token" of DomainAddTokenInfo, so
// the two forms are not interchangeable for a reader that compares keys exactly.
constexpr auto FieldTable(const DomainAddToken*) {
  using T = DomainAddToken;
  return std::make_tuple(F("Created", &T::Created, 0, "create_time"), F("UserID", &T::UserID, 0, "user_id"),
                         F("Token", &T::Token, 0, "token"), F("UseTime", &T::UseTime, 0, "use_time"));
}

constexpr auto FieldTable(const DomainAddTokenInfo*) { return std::make_tuple(F("token", &DomainAddTokenInfo::Token)); }

constexpr auto FieldTable(const DomainAddInfoHMAC*) {
  return std::make_tuple(F("id", &DomainAddInfoHMAC::ID), F("publicB", &DomainAddInfoHMAC::PublicB));
}

constexpr auto FieldTable(const DomainAddInfoJWT*) {
  using J = DomainAddInfoJWT;
  return std::make_tuple(F("id", &J::ID), F("userId", &J::UserID), F("authToken", &J::AuthToken),
                         F("publicKey", &J::PublicKey));
}

// ArmedMode is optional so that an absent "armedMode" can be told from an explicit false;
// "newName" has no such distinction and is an empty string by default.
constexpr auto FieldTable(const UpdateDomainParams*) {
  return std::make_tuple(F("newName", &UpdateDomainParams::NewName),
                         F("armedMode", &UpdateDomainParams::ArmedMode, kOmitEmpty));
}

constexpr auto FieldTable(const CameraDomainProperties*) {
  return std::make_tuple(F("isConnected", &CameraDomainProperties::IsConnected));
}

constexpr auto FieldTable(const ForVSAASParams*) {
  return std::make_tuple(F("customerId", &ForVSAASParams::CustomerID));
}

// Of the three ids just "userId" is marked kOmitEmpty; both domain ids are written even when they
// are 0.
constexpr auto FieldTable(const DomainUserInfo*) {
  return std::make_tuple(F("domainOwnerId", &DomainUserInfo::DomainOwnerID), F("domainId", &DomainUserInfo::DomainID),
                         F("userId", &DomainUserInfo::UserID, kOmitEmpty));
}

// Unlike in DomainUserInfo, "userId" has no kOmitEmpty here, so all five keys are present even at
// their default values.
constexpr auto FieldTable(const VSAASResponse*) {
  using V = VSAASResponse;
  return std::make_tuple(F("userId", &V::UserID), F("userName", &V::UserName), F("domainId", &V::DomainID),
                         F("authToken", &V::AuthToken), F("domainOwnerId", &V::DomainOwnerID));
}

// The three times are mapped to columns but kept out of JSON, so a reader of the JSON form cannot
// tell from it that a number was removed, which HistoryTime records.
constexpr auto FieldTable(const LPRNumber*) {
  using N = LPRNumber;
  return std::make_tuple(F("id", &N::ID, 0, "id"), F("number", &N::Number, 0, "number"),
                         F("vmsId", &N::VmsID, 0, "vms_id"), F("lprListVmsId", &N::LPRListVmsID, 0, "lpr_list_vms_id"),
                         F("comment", &N::Comment, 0, "comment"), F("lprListId", &N::LPRListID, 0, "lpr_list_id"),
                         F("", &N::CreateTime, kNoJSON, "create_time"), F("", &N::ChangeTime, kNoJSON, "change_time"),
                         F("", &N::HistoryTime, kNoJSON, "history_time"));
}

// Both ends of the share have keys: "toTime" and "toUserId" are optional but not marked
// kOmitEmpty, unlike the optional members of CommonClaims.
constexpr auto FieldTable(const LPRListShare*) {
  using S = LPRListShare;
  return std::make_tuple(F("id", &S::ID, 0, "id"), F("lprListId", &S::LPRListID, 0, "lpr_list_id"),
                         F("role", &S::Role, 0, "role"), F("userId", &S::UserID, 0, "user_id"),
                         F("fromUserId", &S::FromUserID, 0, "from_user_id"),
                         F("fromTime", &S::FromTime, 0, "from_time"), F("toUserId", &S::ToUserID, 0, "to_user_id"),
                         F("toTime", &S::ToTime, 0, "to_time"));
}

// Matches the table of LPRListShare except for the list id, which is "faceListId" and
// "face_list_id" here; a change to one usually concerns the other.
constexpr auto FieldTable(const FaceListShare*) {
  using S = FaceListShare;
  return std::make_tuple(F("id", &S::ID, 0, "id"), F("faceListId", &S::FaceListID, 0, "face_list_id"),
                         F("role", &S::Role, 0, "role"), F("userId", &S::UserID, 0, "user_id"),
                         F("fromUserId", &S::FromUserID, 0, "from_user_id"),
                         F("fromTime", &S::FromTime, 0, "from_time"), F("toUserId", &S::ToUserID, 0, "to_user_id"),
                         F("toTime", &S::ToTime, 0, "to_time"));
}

// UserID is stored in the column "owner_id", not "user_id", so a query written from the member
// name would miss it.
constexpr auto FieldTable(const StorageQuota*) {
  using Q = StorageQuota;
  return std::make_tuple(F("ID", &Q::ID, 0, "id"), F("DomainID", &Q::DomainID, 0, "domain_id"),
                         F("UserID", &Q::UserID, 0, "owner_id"),
                         F("DomainDailyQuota", &Q::DomainDailyQuota, 0, "domain_daily_quota"),
                         F("DomainMonthlyQuota", &Q::DomainMonthlyQuota, 0, "domain_monthly_quota"),
                         F("UserDailyQuota", &Q::UserDailyQuota, 0, "user_daily_quota"),
                         F("UserMonthlyQuota", &Q::UserMonthlyQuota, 0, "user_monthly_quota"));
}

}  // namespace local_tarvocloud::model
