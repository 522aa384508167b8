#pragma once
// The results and parameters the identity services exchange beside the stored records.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "platform/core/time.h"

namespace local_tarvocloud::model {

// A user with its subscription to a domain and its role there, as a domain's user list gives it.
struct UserWithRelationships {
  model::User User;
  std::optional<model::DomainSubscription> DomainSubscription;
  std::optional<model::Role> Role;
  using FieldsApart = void;
};

struct UsersWithRelationshipsPage {
  std::vector<UserWithRelationships> Users;
  // The users in this page and all that match; in memory only, the replies carry their own.
  long long Count = 0;
  int64_t Total = 0;
  const std::vector<UserWithRelationships>& Content() const { return Users; }
  using FieldsApart = void;
};

// A user with one subscription row of a domain; the subscription's columns follow the user's.
// Both carry "id", so the JSON form has neither (the promoted keys tie).
struct UserWithDomainSubscription {
  model::User User;
  model::DomainSubscription DomainSubscription;
  using FieldsApart = void;
};

// An assignment that is to move to the role of another name; in memory only.
struct UserRoleReLink {
  int64_t UserRoleID = 0;
  std::string NewRoleName;
};

// What checking a one-time code found.
class OTPVerifyStatus {
 public:
  void SetSuccess(bool success) { success_ = success; }
  bool IsSuccess() const { return success_; }
  void SetWrongOTPReason() { reason_ = kWrong; }
  bool IsWrongOTP() const { return reason_ == kWrong; }
  void SetExpiredReason() { reason_ = kExpired; }
  bool IsExpired() const { return reason_ == kExpired; }
  void SetComment(std::string comment) { comment_ = std::move(comment); }
  const std::string& GetComment() const { return comment_; }

 private:
  static constexpr int kWrong = 1, kExpired = 2;
  bool success_ = false;
  int reason_ = 0;
  std::string comment_;
};

// What resending a one-time code did.
class OTPResendStatus {
 public:
  void SetSuccess(bool success) { success_ = success; }
  bool IsSuccess() const { return success_; }
  void SetLimitReachedReason() { reason_ = kLimitReached; }
  bool IsLimitReachedReason() const { return reason_ == kLimitReached; }

 private:
  static constexpr int kLimitReached = 1;
  bool success_ = false;
  int reason_ = 0;
};

// The claims of a signed pair of domain and user ids; they carry no times, so they are always valid.
struct UserDomainClaims {
  int64_t DomainID = 0;
  int64_t UserID = 0;
  core::Error Valid() const { return nullptr; }
  using FieldsApart = void;
};

// The identity an outside sign-in gives, in one form for every provider; Google's
// user-information answer decodes straight into it.
struct AuthUserInfo {
  std::optional<std::string> GoogleID;
  std::string Email;
  std::optional<std::string> LocalUserInfo;
  std::string Name;
  std::string Gender;
  std::string Locale;
  std::optional<std::string> VkID;
  std::optional<std::string> FacebookID;
  std::optional<std::string> VSAASCustomerID;
  std::optional<std::string> AppleID;
  // The provider did not confirm Email (VK's mobile flow): it may name a new account but
  // never finds an existing one. In memory only.
  bool EmailUnverified = false;
  using FieldsApart = void;
};

// The identity an Azure AD sign-in gives.
struct AuthAzureUserInfo {
  std::string Email, Name, FamilyName, GivenName, UniqueName;
  using FieldsApart = void;
};

// A VK profile answer: its photo entries.
struct VkProfile {
  struct Photo {
    std::string PhotoLink;
    static constexpr auto fields() { return std::make_tuple(F("photo_max_orig", &Photo::PhotoLink)); }
  };
  std::vector<Photo> Response;
  using FieldsApart = void;
};

// Google's token information about a mobile ID token.
struct GoogleTokenInfo {
  std::string AccessType;
  std::string Audience;
  std::string Email;
  int64_t ExpiresIn = 0;
  std::string IssuedTo;
  std::string Scope;
  std::string UserID;
  bool VerifiedEmail = false;
  using FieldsApart = void;
};

// An OAuth 2.0 token a web client hands over for reading its Google profile; a zero expiry
// never expires.
struct OAuth2Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  core::Time Expiry;
};

// What a password sign-in gives: with NeedOTPCheck a code was sent and no tokens come yet.
struct UserAuthenticateEntity {
  bool NeedOTPCheck = false;
  std::optional<OAuthTokens> AuthTokens;
};

// A password sign-in that passed: its outcome and the user.
struct Authentication {
  UserAuthenticateEntity Entity;
  model::User User;
};

// Tokens issued with a new session. Warning is the session service's suspicious-activity
// error when it gave one: the tokens are issued all the same.
struct IssuedTokens {
  OAuthTokens Tokens;
  core::Error Warning;
};

// The second sign-in step: the user once known (also when a later check refused it), the
// tokens once issued, and the refusal or failure, nil on success (a new session that
// replaced one of the same client is no failure).
struct [[nodiscard]] OTPVerification {
  model::User User;
  OAuthTokens Tokens;
  core::Error Error;
};

// A role found or made, and its assignment to the target user.
struct RoleAssignment {
  UserRole Assignment;
  model::Role Role;
};

// What a sign-up gives: with NeedOTPCheck a code was sent.
struct UserSignUpResponseEntity {
  bool NeedOTPCheck = false;
};

// What making a confirmation token takes.
struct CreateTokenConfirmParams {
  core::Time Created;
  std::string Email;
  std::string Password;
  std::optional<std::string> PhoneNumber;
  std::string
      TokenType;  // "TokenTypeEmailConfirm", "TokenTypePassRecoveryConfirm" or "TokenTypeUserReactivationConfirm"
  std::string Locale;
  core::Duration TTL;
};

// The query of the administrators' user list: a case-insensitive match anywhere in the
// e-mail address, and a page of it.
struct UsersQuery {
  std::optional<std::string> FilterAny;
  std::optional<int64_t> PageLimit;
  std::optional<int64_t> PageOffset;
};

// What an administrator changes of another user; an absent member is left as it is.
struct UserAdminUpdate {
  int64_t UserID = 0;
  std::optional<bool> Admin;
  std::optional<int64_t> IndicesLimit;
  std::optional<std::string> PhoneNumber;
};

// What a token refresh brings beside the refresh token: the caller's remote address
// ("host:port") and the optional authorization header text.
struct TokenRefreshRequest {
  std::string RemoteAddr;
  std::optional<std::string> Authorization;
};

// What an on-site server reports of its roles, users and their assignments for the role
// synchronization; a zero cloud id mirrors nothing of the cloud.
struct OnSiteRole {
  int64_t CloudID = 0;
  std::string Index;
  std::string Name;
};

struct OnSiteUser {
  int64_t CloudID = 0;
  std::string Index;
};

// The indices of an on-site role and user.
struct OnSiteAssignment {
  std::string RoleID;
  std::string UserID;
};

}  // namespace local_tarvocloud::model
