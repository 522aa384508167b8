#pragma once
// The shared records of the cloud: users and their related rows, domains and nodes, lists,
// one-time codes and token replies. Each declares its JSON keys and columns once.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domain_ids.h"
#include "local-tarvocloud/model/null.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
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
  using FieldsApart = void;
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

  using FieldsApart = void;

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
  using FieldsApart = void;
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
  using FieldsApart = void;
};

struct UserSessionsPage {
  CommonPage Page;
  std::vector<UserSession> Sessions;
  long long CountInPage() const { return Page.Count; }
  int64_t TotalCount() const { return Page.Total; }
  const std::vector<UserSession>& Content() const { return Sessions; }
  using FieldsApart = void;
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
  using FieldsApart = void;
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
  using FieldsApart = void;
};

struct UserRoleInfo {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t RoleID = 0;
  std::string RoleName;
  using FieldsApart = void;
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
  using FieldsApart = void;
};
core::Result<OTP> NewOTP(long long lifetime_sec);

struct OAuthTokens {
  std::string AccessToken;
  std::string RefreshToken;
  using FieldsApart = void;
};

struct AuthTokensResult {
  OAuthTokens Tokens;
  std::string Warning;
  using FieldsApart = void;
};

// The registered claims of a signed token (seconds since 1970), each left out when empty.
struct RegisteredClaims {
  std::string Audience, Id, Issuer, Subject;
  int64_t ExpiresAt = 0, IssuedAt = 0, NotBefore = 0;
  using FieldsApart = void;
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
  using FieldsApart = void;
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
  using FieldsApart = void;
};

// A server node of a domain, table "domain_node".
struct DomainNode {
  int64_t ID = 0;
  int64_t DomainID = 0;
  std::string Name;
  std::string Status;
  std::optional<core::Time> HistoryTime;
  using FieldsApart = void;
};

struct DomainNodePage {
  CommonPage Page;
  std::vector<DomainNode> Nodes;
  long long CountInPage() const { return Page.Count; }
  int64_t TotalCount() const { return Page.Total; }
  const std::vector<DomainNode>& Content() const { return Nodes; }
  using FieldsApart = void;
};

// A user's subscription to a domain's alerts, table "domain_subscriptions".
struct DomainSubscription {
  int64_t ID = 0;
  int64_t UserID = 0;
  int64_t DomainID = 0;
  std::optional<std::string> Type;
  using FieldsApart = void;
};

// A tunnel device's domain linked to the domain it is reached through, table "domain_tunnels".
struct DomainTunnel {
  int64_t ID = 0;
  int64_t DomainID = 0;
  int64_t DeviceDomainID = 0;
  std::string DeviceUID;
  core::Time Created;  // the row's creation time; not part of the JSON form
  using FieldsApart = void;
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
  using FieldsApart = void;
};

struct DomainFieldValue {
  int64_t ID = 0;
  int64_t FieldID = 0;
  int64_t DomainID = 0;
  std::string Value;
  using FieldsApart = void;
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
  using FieldsApart = void;
};

// A licence-plate list with the ids of its numbers, as on-site servers exchange it.
struct LPRListWithNumbers {
  std::string ID;
  std::string Name;
  std::string Description;
  double Score = 0;
  std::vector<std::string> ItemIds;
  using FieldsApart = void;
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
  using FieldsApart = void;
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
