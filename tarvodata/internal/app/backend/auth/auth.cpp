/*
 * Turns a cloud token into the claims of a local user. The token goes through a memoized REST
 * introspection; an active answer yields one cloud id, and that id picks the user, the team and
 * the shared domains through the account client. The look-up by user id is the second half of the
 * token path and also works alone, without a cloud call. Refusals carry ErrAuthenticationFailed,
 * while failed introspections and database reads return errors of their own.
 */
#include "tarvodata/internal/app/backend/auth/auth.h"

#include "platform/core/fmt.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/client/rest/tarvonet/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tarvonet/client/client_lpr.h"
#include "tarvodata/internal/pkg/client/rest/tarvonet/client/client_tarvo_net.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

namespace tarvodata::internal::app::backend::auth {

const core::Error ErrIntrospectionFailed = core::errors::New("token introspection failed");
const core::Error ErrAuthenticationFailed = core::errors::New("authentication failed");
const core::Error ErrInvalidResponse = core::errors::New("invalid response");

namespace {

namespace wire = ::tarvodata::internal::pkg::client::rest::tarvonet;
namespace tn = wire::client::tarvo_net;
namespace logger = pkg::logger;
using pkg::auth::claims::TarvoDataClaims;

// An inactive token is a successful answer too and is kept as long, so a change at the cloud can
// go unseen here for up to 300 s.
constexpr core::Duration kAnswerLifetime = 300 * core::Second;
// A cloud that failed once is asked again soon, not after five minutes.
constexpr core::Duration kFailureLifetime = 5 * core::Second;

class restClient final : public TarvoNetClient {
 public:
  restClient(openapi::httpapi::TransportConfig config, const core::Clock& clock)
      : transport_(openapi::httpapi::NewTransport(std::move(config), &http_)),
        cloud_(wire::client::New(transport_.get())),
        memo_(kAnswerLifetime, kFailureLifetime, clock) {}

  core::Result<TarvoNetClaims> IntrospectToken(const std::string& token) override {
    // The lambda runs when the memo has no answer for the token. An error it returns,
    // ErrInvalidResponse included, is kept for the short failure lifetime.
    return memo_.Memoize(token, [&]() -> core::Result<TarvoNetClaims> {
      auto p = tn::NewIntrospectJWTParams();
      p.Token.Token = token;
      auto r = cloud_.TarvoNet->IntrospectJWT(p);
      if (!r.ok()) return r.error();
      const auto& body = (*r)->Payload;
      if (!body || !body->ResultObject) return ErrInvalidResponse;
      const auto& o = *body->ResultObject;
      // Filled by position, so the order must follow TarvoNetClaims: its ids are all int64_t, and
      // two of them swapped would still compile. An answer without Active counts as inactive.
      return TarvoNetClaims{o.DomainID, o.OrganizationID,   o.OrganizationName,      o.UserID,
                            o.UserName, o.CanViewFullAudit, o.Active.value_or(false)};
    });
  }

 private:
  // Members are built in this order: transport_ is given the address of http_, and cloud_ the
  // pointer held by transport_. Each must stay below the one it depends on.
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  wire::client::TarvoCloud cloud_;
  pkg::memoizer::LRUMemoizer<TarvoNetClaims> memo_;
};

}  // namespace

core::Result<std::shared_ptr<TarvoNetClient>> NewTarvoNetRestClient(std::string_view cloud_url,
                                                                    const core::Clock& clock) {
  auto u = url::Parse(cloud_url);
  if (!u.ok()) return u.error();
  openapi::httpapi::TransportConfig config{.host = u->host, .base_path = u->EscapedPath(), .schemes = {u->scheme}};
  return std::shared_ptr<TarvoNetClient>(std::make_shared<restClient>(std::move(config), clock));
}

core::Result<TarvoDataClaims> Service::AuthByTarvoNetToken(std::string_view token) {
  logger::Log().Debug("trying to perform authentication by TarvoNet token");
  std::string t(token);
  // The 7 characters are the word and its space: "Bearer abc" becomes "abc". This comes before
  // introspection, so both spellings share one memo entry.
  if (t.starts_with("bearer ")) t.erase(0, 7);
  if (t.starts_with("Bearer ")) t.erase(0, 7);
  auto tvn = cloud_->IntrospectToken(t);
  if (!tvn.ok()) {
    logger::Log().WithError(tvn.error()).Error("token introspection at TarvoNet failed");
    logger::Log().Trace("failed to introspect token");
    return core::Errorf("token introspection at TarvoNet failed: %s. %w", tvn.error().Message(),
                        ErrIntrospectionFailed);
  }
  logger::Log().Debug("token claims received from TarvoNet");
  if (!tvn->Active) {
    logger::Log().WithError(ErrAuthenticationFailed).Debug("got inactive token");
    return core::Errorf("token is invalid: %w", ErrAuthenticationFailed);
  }
  // A token without a user falls back to its organization: UserID 0 and OrganizationID 42 give 42,
  // which then serves as the user, team and shared-domain key alike. Both at 0 is refused.
  int64_t id = tvn->UserID ? tvn->UserID : tvn->OrganizationID;
  if (id == 0) {
    logger::Log().Debug("no TarvoNet user information at token introspection result");
    return core::Errorf("token is invalid: %w", ErrAuthenticationFailed);
  }
  auto claims = AuthByTarvoNetUserID(id);
  if (!claims.ok()) return claims.error();
  claims->CanViewFullAudit = tvn->CanViewFullAudit;
  claims->DomainID = tvn->DomainID;
  auto domains = accounts_->GetSharedUserDomains(ctx::Context::Background(), id);
  // A failed read fails the whole sign-in; claims without domains would look like a user who has
  // none shared.
  if (!domains.ok()) {
    logger::Log()
        .WithError(domains.error())
        .With("user_cloud_id", id)
        .Error("failed to fetch user shared domains from the database");
    return core::Errorf("failed to fetch user shared domains from the database: %w", domains.error());
  }
  claims->Domains = std::move(*domains);
  logger::Log().Debug("authentication successfully performed by TarvoNet token");
  return claims;
}

// One cloud id is looked up as user and as team, and both must exist locally. DomainID, Domains
// and CanViewFullAudit are left for the token path to fill.
core::Result<TarvoDataClaims> Service::AuthByTarvoNetUserID(int64_t cloud_user_id) {
  auto log = logger::Log().With("user_cloud_id", cloud_user_id);
  log.Debug("trying to authenticate user by TarvoNet user id");
  const ctx::Context bg = ctx::Context::Background();
  auto user = accounts_->GetUserByCloudID(bg, cloud_user_id);
  if (!user.ok()) {
    log.WithError(user.error()).Error("failed to fetch user from the database");
    return core::Errorf("failed to fetch user from the database: %w", user.error());
  }
  // The account client reports a missing user as an empty id, not as an error, so a successful
  // result still needs this check.
  if (user->empty()) {
    log.WithError(ErrAuthenticationFailed).Error("user not found");
    return ErrAuthenticationFailed;
  }
  auto team = accounts_->GetTeamByCloudID(bg, cloud_user_id);
  if (!team.ok()) {
    log.WithError(team.error()).Error("failed to fetch team from the database");
    return core::Errorf("failed to fetch team from the database: %w", team.error());
  }
  if (team->first.empty()) {
    log.WithError(ErrAuthenticationFailed).Error("team not found");
    return ErrAuthenticationFailed;
  }
  TarvoDataClaims c;
  c.UserID = *user;
  c.UserCloudID = cloud_user_id;
  c.TeamID = team->first;
  c.TeamName = team->second;
  c.TeamCloudID = cloud_user_id;
  log.Debug("user successfully authenticated by TarvoNet user id");
  return c;
}

}  // namespace tarvodata::internal::app::backend::auth
