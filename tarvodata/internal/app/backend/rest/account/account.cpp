/*
 * Installs the handler that turns the claims of an authenticated request into a user-info reply.
 * On each call it asks the account service for the caller's roles and picks the one of the team
 * named in the claims. An unknown user gets a 404, and other failures get a 500 whose cause goes
 * only to the log.
 */
#include "tarvodata/internal/app/backend/rest/account/account.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::backend::rest::account {

void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<backend::account::Service> s) {
  namespace us = restapi::users;
  api.UsersGetUserInfoHandler = std::make_shared<us::GetUserInfoHandlerFunc>(
      [s](us::GetUserInfoParams, const std::any& principal) -> std::unique_ptr<openapi::Responder> {
        // Null when the principal holds no claims: the user ID is then empty and no role can
        // match.
        const auto* c = pkg::auth::claims::FromPrincipal(principal);
        auto log = pkg::logger::Log();
        log.With("params", core::Sprintf("%+v", c ? c->UserID : "")).Debug("trying to get user info");
        models::UserInfo info;
        info.UserID = c ? c->UserID : "";
        info.CanCreateReports = false;
        auto roles = s->GetUserRoles(ctx::Context::Background(), c ? c->UserID : "");
        if (!roles.ok()) {
          log.WithError(roles.error()).Error("failed to get user roles");
          models::Error e;
          if (roles.error() == backend::account::ErrUserNotFound) {
            e.Message = roles.error().Message();
            auto nf = us::NewGetUserInfoNotFound();
            nf->Payload = e;
            return nf;
          }
          e.Message = "internal server error";
          auto ise = us::NewGetUserInfoInternalServerError();
          ise->Payload = e;
          return ise;
        }
        // The first role of the caller's team decides; with none, CanCreateReports stays false.
        for (const auto& r : *roles)
          if (c && r.TeamID == c->TeamID) {
            info.CanCreateReports = r.CanCreateReports;
            break;
          }
        auto ok = us::NewGetUserInfoOK();
        ok->Payload = info;
        return ok;
      });
}

}  // namespace tarvodata::internal::app::backend::rest::account
