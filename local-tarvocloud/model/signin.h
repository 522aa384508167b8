#pragma once
// The bodies and parameters of signing in and signing up.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <string>

#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

struct WithLocale {
  std::string Locale;
  using FieldsApart = void;
};

struct WithClientID {
  std::string ClientID;
  using FieldsApart = void;
};

struct EmailPasswordBody {
  std::string Email;
  std::string Password;
  model::WithClientID WithClientID;
  using FieldsApart = void;
};

struct SignupByEmailParamsBody {
  model::EmailPasswordBody EmailPasswordBody;
  model::WithLocale WithLocale;
  using FieldsApart = void;
};

struct SignupByEmailParams {
  SignupByEmailParamsBody Body;
  using FieldsApart = void;
};

struct LoginByEmailParams {
  EmailPasswordBody Body;
  using FieldsApart = void;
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
  using FieldsApart = void;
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
  using FieldsApart = void;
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
  using FieldsApart = void;
};

struct AppleMobileLoginIOSParams {
  std::string Code;
  std::string BundleID;  // set by the handler, never read from the request
  model::WithClientID WithClientID;
  model::WithLocale WithLocale;
  using FieldsApart = void;
};

struct SAMLLoginParams {
  std::string SAMLResponse;
  using FieldsApart = void;
};

// The confirmation of a registration.
struct ConfirmTokenBody {
  std::string ConfirmToken;
  model::WithClientID WithClientID;
  using FieldsApart = void;
};

struct ConfirmTokenInput {
  ConfirmTokenBody Body;
  using FieldsApart = void;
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
  using FieldsApart = void;
};

struct EmailParam {
  std::string Email;
  using FieldsApart = void;
};

struct UpdateUserParamsBody {
  model::WithLocale WithLocale;
  using FieldsApart = void;
};

struct UpdateUserParams {
  int64_t UserID = 0;
  UpdateUserParamsBody Body;
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
