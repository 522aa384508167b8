#pragma once
// The results and parameters the identity services exchange beside the stored records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "platform/core/core.h"

namespace local_tarvocloud::model {

// A user with its subscription to a domain and its role there, as a domain's user list gives it.
struct UserWithRelationships {
  model::User User;
  std::optional<model::DomainSubscription> DomainSubscription;
  std::optional<model::Role> Role;
  static constexpr auto fields() {
    using U = UserWithRelationships;
    return std::make_tuple(F("", &U::User, kInline), F("DomainSubscription", &U::DomainSubscription),
                           F("Role", &U::Role));
  }
};

struct UsersWithRelationshipsPage {
  std::vector<UserWithRelationships> Users;
  const std::vector<UserWithRelationships>& Content() const { return Users; }
  static constexpr auto fields() { return std::make_tuple(F("Users", &UsersWithRelationshipsPage::Users)); }
};

// What a password sign-in gives: with NeedOTPCheck a code was sent and no tokens come yet.
struct UserAuthenticateEntity {
  bool NeedOTPCheck = false;
  std::optional<OAuthTokens> AuthTokens;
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

}  // namespace local_tarvocloud::model
