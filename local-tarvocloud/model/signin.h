#pragma once
// The bodies and parameters of signing in and signing up.
#include <string>

#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

struct WithLocale {
  std::string Locale;
  static constexpr auto fields() { return std::make_tuple(F("locale", &WithLocale::Locale, 0, {}, "locale")); }
};

struct WithClientID {
  std::string ClientID;
  static constexpr auto fields() { return std::make_tuple(F("clientId", &WithClientID::ClientID, 0, {}, "clientId")); }
};

struct EmailPasswordBody {
  std::string Email;
  std::string Password;
  model::WithClientID WithClientID;
  static constexpr auto fields() {
    using B = EmailPasswordBody;
    return std::make_tuple(F("email", &B::Email, 0, {}, "email"), F("password", &B::Password, 0, {}, "password"),
                           F("", &B::WithClientID, kInline));
  }
};

struct SignupByEmailParamsBody {
  model::EmailPasswordBody EmailPasswordBody;
  model::WithLocale WithLocale;
  static constexpr auto fields() {
    using B = SignupByEmailParamsBody;
    return std::make_tuple(F("", &B::EmailPasswordBody, kInline), F("", &B::WithLocale, kInline));
  }
};

struct SignupByEmailParams {
  SignupByEmailParamsBody Body;
  static constexpr auto fields() { return std::make_tuple(F("Body", &SignupByEmailParams::Body)); }
};

struct LoginByEmailParams {
  EmailPasswordBody Body;
  static constexpr auto fields() { return std::make_tuple(F("Body", &LoginByEmailParams::Body)); }
};

struct VkMobileLoginParams {
  struct BodyT {
    std::string AccessToken;
    std::string Email;  // at least 3 characters
    model::WithClientID WithClientID;
    model::WithLocale WithLocale;
    core::Error ValidateBinding() const;
    static constexpr auto fields() {
      return std::make_tuple(F("accessToken", &BodyT::AccessToken, dyn::kRequired),
                             F("email", &BodyT::Email, dyn::kRequired), F("", &BodyT::WithClientID, kInline),
                             F("", &BodyT::WithLocale, kInline));
    }
  };
  BodyT Body;
  core::Error ValidateBinding() const { return Body.ValidateBinding(); }
  static constexpr auto fields() { return std::make_tuple(F("Body", &VkMobileLoginParams::Body)); }
};

struct GoogleMobileLoginParams {
  struct BodyT {
    std::string IDToken;
    std::string AccessToken;
    model::WithClientID WithClientID;
    model::WithLocale WithLocale;
    static constexpr auto fields() {
      return std::make_tuple(F("idToken", &BodyT::IDToken), F("accessToken", &BodyT::AccessToken),
                             F("", &BodyT::WithClientID, kInline), F("", &BodyT::WithLocale, kInline));
    }
  };
  BodyT Body;
  static constexpr auto fields() { return std::make_tuple(F("Body", &GoogleMobileLoginParams::Body)); }
};

struct FbMobileLoginParams {
  struct BodyT {
    std::string AccessToken;
    model::WithClientID WithClientID;
    model::WithLocale WithLocale;
    static constexpr auto fields() {
      return std::make_tuple(F("accessToken", &BodyT::AccessToken, dyn::kRequired),
                             F("", &BodyT::WithClientID, kInline), F("", &BodyT::WithLocale, kInline));
    }
  };
  BodyT Body;
  static constexpr auto fields() { return std::make_tuple(F("Body", &FbMobileLoginParams::Body)); }
};

struct AppleMobileLoginIOSParams {
  std::string Code;
  std::string BundleID;  // set by the handler, never read from the request
  model::WithClientID WithClientID;
  model::WithLocale WithLocale;
  static constexpr auto fields() {
    using P = AppleMobileLoginIOSParams;
    return std::make_tuple(F("code", &P::Code), F("", &P::BundleID, kNoJSON), F("", &P::WithClientID, kInline),
                           F("", &P::WithLocale, kInline));
  }
};

struct SAMLLoginParams {
  std::string SAMLResponse;
  static constexpr auto fields() {
    return std::make_tuple(F("", &SAMLLoginParams::SAMLResponse, kNoJSON, {}, "SAMLResponse"));
  }
};

// The confirmation of a registration.
struct ConfirmTokenBody {
  std::string ConfirmToken;
  model::WithClientID WithClientID;
  static constexpr auto fields() {
    return std::make_tuple(F("confirmToken", &ConfirmTokenBody::ConfirmToken, dyn::kRequired),
                           F("", &ConfirmTokenBody::WithClientID, kInline));
  }
};

struct ConfirmTokenInput {
  ConfirmTokenBody Body;
  static constexpr auto fields() { return std::make_tuple(F("Body", &ConfirmTokenInput::Body)); }
};

// The confirmation of a password recovery with the new password.
struct TokenRecoveryConfirmParam {
  struct BodyT {
    std::string ConfirmToken;
    std::string NewPassword;
    model::WithClientID WithClientID;
    static constexpr auto fields() {
      return std::make_tuple(F("confirmToken", &BodyT::ConfirmToken),
                             F("newPassword", &BodyT::NewPassword, dyn::kRequired),
                             F("", &BodyT::WithClientID, kInline));
    }
  };
  BodyT Body;
  static constexpr auto fields() { return std::make_tuple(F("Body", &TokenRecoveryConfirmParam::Body)); }
};

struct EmailParam {
  std::string Email;
  static constexpr auto fields() { return std::make_tuple(F("email", &EmailParam::Email, 0, {}, "email")); }
};

struct UpdateUserParamsBody {
  model::WithLocale WithLocale;
  static constexpr auto fields() { return std::make_tuple(F("", &UpdateUserParamsBody::WithLocale, kInline)); }
};

struct UpdateUserParams {
  int64_t UserID = 0;
  UpdateUserParamsBody Body;
  static constexpr auto fields() {
    return std::make_tuple(F("userId", &UpdateUserParams::UserID, 0, {}, "userId"), F("Body", &UpdateUserParams::Body));
  }
};

}  // namespace local_tarvocloud::model
