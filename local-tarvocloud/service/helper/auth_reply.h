#pragma once
// The reply of a sign-in, written by TVCContext::ResponseLoggedIn.
#include <optional>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/helper/response.h"
#include "platform/core/error.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::service::helper {

// The reply to a sign-in: the common head and the tokens.
struct AuthTokensResponseBody {
  CommonResponseFields Common;
  std::optional<model::AuthTokensResult> ResultObject;
  int HTTPStatus() const { return Common.HTTPStatus(); }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &AuthTokensResponseBody::Common, dyn::kInline),
                           dyn::F("resultObject", &AuthTokensResponseBody::ResultObject));
  }
};
struct AuthTokensResponse {
  AuthTokensResponseBody Body;
  const AuthTokensResponseBody& ResponseBody() const { return Body; }
};
// "warning" is the error's text when there is one.
AuthTokensResponse NewAuthTokensResponse(const model::OAuthTokens& t, const model::User& u, const core::Error& err);

}  // namespace local_tarvocloud::service::helper
