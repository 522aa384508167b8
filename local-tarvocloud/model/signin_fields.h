#pragma once
// The field tables of signin.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/signin.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const WithLocale*) {
  return std::make_tuple(F("locale", &WithLocale::Locale, 0, {}, "locale"));
}

constexpr auto FieldTable(const WithClientID*) {
  return std::make_tuple(F("clientId", &WithClientID::ClientID, 0, {}, "clientId"));
}

constexpr auto FieldTable(const EmailPasswordBody*) {
  using B = EmailPasswordBody;
  return std::make_tuple(F("email", &B::Email, 0, {}, "email"), F("password", &B::Password, 0, {}, "password"),
                         F("", &B::WithClientID, kInline));
}

constexpr auto FieldTable(const SignupByEmailParamsBody*) {
  using B = SignupByEmailParamsBody;
  return std::make_tuple(F("", &B::EmailPasswordBody, kInline), F("", &B::WithLocale, kInline));
}

constexpr auto FieldTable(const SignupByEmailParams*) { return std::make_tuple(F("Body", &SignupByEmailParams::Body)); }

constexpr auto FieldTable(const LoginByEmailParams*) { return std::make_tuple(F("Body", &LoginByEmailParams::Body)); }

constexpr auto FieldTable(const VkMobileLoginParams*) { return std::make_tuple(F("Body", &VkMobileLoginParams::Body)); }

constexpr auto FieldTable(const GoogleMobileLoginParams*) {
  return std::make_tuple(F("Body", &GoogleMobileLoginParams::Body));
}

constexpr auto FieldTable(const FbMobileLoginParams*) { return std::make_tuple(F("Body", &FbMobileLoginParams::Body)); }

constexpr auto FieldTable(const AppleMobileLoginIOSParams*) {
  using P = AppleMobileLoginIOSParams;
  return std::make_tuple(F("code", &P::Code), F("", &P::BundleID, kNoJSON), F("", &P::WithClientID, kInline),
                         F("", &P::WithLocale, kInline));
}

constexpr auto FieldTable(const SAMLLoginParams*) {
  return std::make_tuple(F("", &SAMLLoginParams::SAMLResponse, kNoJSON, {}, "SAMLResponse"));
}

constexpr auto FieldTable(const ConfirmTokenBody*) {
  return std::make_tuple(F("confirmToken", &ConfirmTokenBody::ConfirmToken, dyn::kRequired),
                         F("", &ConfirmTokenBody::WithClientID, kInline));
}

constexpr auto FieldTable(const ConfirmTokenInput*) { return std::make_tuple(F("Body", &ConfirmTokenInput::Body)); }

constexpr auto FieldTable(const TokenRecoveryConfirmParam*) {
  return std::make_tuple(F("Body", &TokenRecoveryConfirmParam::Body));
}

constexpr auto FieldTable(const EmailParam*) { return std::make_tuple(F("email", &EmailParam::Email, 0, {}, "email")); }

constexpr auto FieldTable(const UpdateUserParamsBody*) {
  return std::make_tuple(F("", &UpdateUserParamsBody::WithLocale, kInline));
}

constexpr auto FieldTable(const UpdateUserParams*) {
  return std::make_tuple(F("userId", &UpdateUserParams::UserID, 0, {}, "userId"), F("Body", &UpdateUserParams::Body));
}

}  // namespace local_tarvocloud::model
