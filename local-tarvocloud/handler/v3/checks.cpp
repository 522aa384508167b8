// The three token checks of the backend API. Each runs in a context and a transaction of its
// own, finished before the operation starts.
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::handler::v3 {

namespace {

using Result = ::openapi::AuthResult<std::any>;

Result Fail(core::Error err) { return Result{.applied = true, .principal = std::nullopt, .err = std::move(err)}; }
Result Fail(std::string key, std::string description, int status) {
  return Fail(NewAppError(std::move(key), std::move(description), status));
}

// The user of an access token, in one transaction.
core::Result<model::User> UserOfToken(model::Services& s, std::string_view header, std::string_view tag,
                                      std::string& token) {
  TVCContextPtr c = s.CreateContext();
  c->Log().Debug(tag);
  token = std::string(StripBearer(header));
  model::User user;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    auto got = c->Services().AuthService()->GetUserByAccessToken(*c, token);
    if (!got.ok()) return got.error();
    user = std::move(*got);
    return nullptr;
  });
  if (err) return err;
  return user;
}

}  // namespace

std::string_view StripBearer(std::string_view header) {
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() >= kBearer.size() && header.substr(0, kBearer.size()) == kBearer)
    return header.substr(kBearer.size());
  return header;
}

Result CheckAuthToken(model::Services& s, std::string_view header) {
  std::string token;
  auto user = UserOfToken(s, header, "tvc-Auth", token);
  if (!user.ok()) return Fail(user.error());
  if (user->ID == 0) return Fail(core::errors::New("user not found"));
  if (user->IsBlocked) return Fail("error.user.blocked", "client activity is forbidden", 403);
  user->SetToken(token);
  return Result{.applied = true, .principal = UserPrincipal(std::move(*user)), .err = nullptr};
}

Result CheckAdminToken(model::Services& s, std::string_view header) {
  std::string token;
  auto user = UserOfToken(s, header, "tvc-AdminAuth", token);
  if (!user.ok()) return Fail(user.error());
  if (user->ID == 0) return Fail("admin user not found", "", 400);
  if (!user->IsAdmin) return Fail("user must be admin", "client activity is forbidden", 403);
  if (user->IsBlocked) return Fail("error.user.blocked", "client activity is forbidden", 403);
  user->SetToken(token);
  return Result{.applied = true, .principal = UserPrincipal(std::move(*user)), .err = nullptr};
}

Result CheckDomainToken(model::Services& s, std::string_view header) {
  TVCContextPtr c = s.CreateContext();
  c->Log().Debug("tvc-nVmsAuth");
  auto claims = c->Services().AuthService()->ParseDomainToken(std::string(StripBearer(header)));
  if (!claims.ok()) return Fail(claims.error());
  std::optional<model::Domain> domain;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    auto got = c->Services().DomainService()->FindByID(*c, claims->DomainID);
    if (!got.ok()) return got.error();
    domain = std::move(*got);
    return nullptr;
  });
  if (err) return Fail(err);
  if (!domain) return Fail("domain.not.found.in.token", "Domain not found", 400);
  return Result{.applied = true, .principal = DomainPrincipal(std::move(*domain)), .err = nullptr};
}

}  // namespace local_tarvocloud::handler::v3
