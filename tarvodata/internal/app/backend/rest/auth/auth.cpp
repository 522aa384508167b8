/*
 * Connects the auth service to the HTTP API in two ways. The AuthToken check passes the token
 * through an Authorizer and leaves the claims as the request's principal, while the claims route
 * calls the service directly, by user ID or by token, and copies the claims into its reply. Both
 * tell a refusal, ErrAuthenticationFailed, from a check that failed, so that a broken dependency
 * doesn't look like a bad token.
 */
#include "tarvodata/internal/app/backend/rest/auth/auth.h"

#include "platform/http/middleware.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/security.h"
#include "tarvodata/internal/app/backend/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::backend::rest::auth {

namespace {

namespace pv = restapi::private_;
namespace mdl = rest::models;
using pkg::auth::claims::Principal;
using pkg::auth::claims::TarvoDataClaims;

class cloudTokenAuthorizer final : public Authorizer {
 public:
  explicit cloudTokenAuthorizer(std::shared_ptr<backend::auth::Service> s) : s_(std::move(s)) {}
  core::Result<Principal> AuthByToken(std::string_view token) override {
    auto c = s_->AuthByTarvoNetToken(token);
    if (!c.ok()) return c.error();
    return Principal(std::make_shared<const TarvoDataClaims>(std::move(*c)));
  }

 private:
  std::shared_ptr<backend::auth::Service> s_;
};

// Domains are filled only for a look-up by token; without them the field goes out as null, not as
// an empty list.
mdl::AuthClaims Reply(const TarvoDataClaims& c, bool with_domains) {
  mdl::AuthClaims a;
  a.CanViewFullAudit = c.CanViewFullAudit;
  a.DomainID = c.DomainID;
  if (with_domains) a.Domains = c.Domains;
  a.TeamCloudID = c.TeamCloudID;
  a.TeamID = c.TeamID;
  a.TeamName = c.TeamName;
  a.UserCloudID = c.UserCloudID;
  a.UserID = c.UserID;
  return a;
}

}  // namespace

std::shared_ptr<Authorizer> NewCloudTokenAuthorizer(std::shared_ptr<backend::auth::Service> s) {
  return std::make_shared<cloudTokenAuthorizer>(std::move(s));
}

void bindApi(restapi::TarvoDataBackendAPI& api, std::shared_ptr<Authorizer> authorizer,
             std::shared_ptr<backend::auth::Service> s) {
  api.AuthTokenAuth = [authorizer](std::string_view token) {
    openapi::AuthResult<std::any> r;
    // Set before the check, so a refused token still counts as presented. A refusal leaves both
    // principal and err empty.
    r.applied = true;
    auto p = authorizer->AuthByToken(token);
    if (p.ok()) {
      r.principal = std::any(*p);
    } else if (!core::errors::Is(p.error(), backend::auth::ErrAuthenticationFailed)) {
      // The cause names the store's or the cloud's failure: the log has it, the caller
      // only that the check could not be made. A refusal answers as no token does.
      pkg::logger::Log().With("error", http::MaskTarget(p.error().Message())).Error("caller check failed");
      r.err = openapi::NewAPIError(500, "internal server error");
    }
    return r;
  };
  api.PrivateGetAuthClaimsHandler = std::make_shared<pv::GetAuthClaimsHandlerFunc>(
      [s](pv::GetAuthClaimsParams p) -> std::unique_ptr<openapi::Responder> {
        // A user ID wins over a token: with both given, the token isn't looked at.
        bool by_user = p.UserID.has_value();
        // A missing and an empty token are both refused here, without a call to the service; this
        // also makes the dereference of Token below valid.
        if (!by_user && p.Token.value_or("").empty()) return pv::NewGetAuthClaimsUnauthorized();
        auto c = by_user ? s->AuthByTarvoNetUserID(*p.UserID) : s->AuthByTarvoNetToken(*p.Token);
        if (!c.ok()) {
          if (core::errors::Is(c.error(), backend::auth::ErrAuthenticationFailed))
            return pv::NewGetAuthClaimsUnauthorized();
          return pv::NewGetAuthClaimsInternalServerError();
        }
        auto ok = pv::NewGetAuthClaimsOK();
        ok->Payload = Reply(*c, !by_user);
        return ok;
      });
}

}  // namespace tarvodata::internal::app::backend::rest::auth
