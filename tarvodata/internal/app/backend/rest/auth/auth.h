#pragma once
// The AuthToken check of the back-office API and the claims route through which the program's
// other apps resolve their callers.
#include <memory>
#include <string_view>

#include "tarvodata/internal/app/backend/auth/auth.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"

namespace tarvodata::internal::app::backend::rest::restapi {
class TarvoDataBackendAPI;
}  // namespace tarvodata::internal::app::backend::rest::restapi

namespace tarvodata::internal::app::backend::rest::auth {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  virtual core::Result<pkg::auth::claims::Principal> AuthByToken(std::string_view token) = 0;
};

// The check by the cloud's introspection.
std::shared_ptr<Authorizer> NewCloudTokenAuthorizer(std::shared_ptr<backend::auth::Service> s);

// Binds the claims route and sets the API's AuthToken check: a refused caller is 401 as a
// request without a token is, a check that could not be made 500 "internal server error" (its
// cause is logged, secrets masked).
void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<Authorizer> authorizer,
             std::shared_ptr<backend::auth::Service> s);

}  // namespace tarvodata::internal::app::backend::rest::auth
