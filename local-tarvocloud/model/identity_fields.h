#pragma once
// The field tables of identity.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/records_fields.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

// The joined tables' columns come as "domain_subscriptions.<column>" and "role.<column>".
constexpr auto FieldTable(const UserWithRelationships*) {
  using U = UserWithRelationships;
  return std::make_tuple(F("", &U::User, kInline),
                         F("DomainSubscription", &U::DomainSubscription, 0, "domain_subscriptions"),
                         F("Role", &U::Role, 0, "role"));
}

constexpr auto FieldTable(const UsersWithRelationshipsPage*) {
  return std::make_tuple(F("Users", &UsersWithRelationshipsPage::Users));
}

constexpr auto FieldTable(const UserWithDomainSubscription*) {
  using U = UserWithDomainSubscription;
  return std::make_tuple(F("", &U::User, kInline), F("", &U::DomainSubscription, kInline));
}

constexpr auto FieldTable(const UserDomainClaims*) {
  return std::make_tuple(F("DomainID", &UserDomainClaims::DomainID), F("UserID", &UserDomainClaims::UserID));
}

constexpr auto FieldTable(const AuthUserInfo*) {
  using A = AuthUserInfo;
  return std::make_tuple(F("id", &A::GoogleID), F("email", &A::Email), F("LocalUserInfo", &A::LocalUserInfo),
                         F("name", &A::Name), F("gender", &A::Gender), F("locale", &A::Locale), F("VkID", &A::VkID),
                         F("FacebookID", &A::FacebookID), F("VSAASCustomerID", &A::VSAASCustomerID),
                         F("AppleID", &A::AppleID));
}

constexpr auto FieldTable(const AuthAzureUserInfo*) {
  using A = AuthAzureUserInfo;
  return std::make_tuple(F("email", &A::Email), F("name", &A::Name), F("family_name", &A::FamilyName),
                         F("given_name", &A::GivenName), F("unique_name", &A::UniqueName));
}

constexpr auto FieldTable(const VkProfile*) { return std::make_tuple(F("response", &VkProfile::Response)); }

constexpr auto FieldTable(const GoogleTokenInfo*) {
  using G = GoogleTokenInfo;
  return std::make_tuple(F("access_type", &G::AccessType, kOmitEmpty), F("audience", &G::Audience, kOmitEmpty),
                         F("email", &G::Email, kOmitEmpty), F("expires_in", &G::ExpiresIn, kOmitEmpty),
                         F("issued_to", &G::IssuedTo, kOmitEmpty), F("scope", &G::Scope, kOmitEmpty),
                         F("user_id", &G::UserID, kOmitEmpty), F("verified_email", &G::VerifiedEmail, kOmitEmpty));
}

}  // namespace local_tarvocloud::model
