#pragma once
// The caller authentication of the analytics apps: a cloud token (or, for the audit intake, a
// cloud user id) becomes the caller's claims by asking the back office, with every answer,
// failures included, kept for 300 seconds per token or user id.
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/openapi/security.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"

namespace tarvodata::internal::pkg::auth {

// How long an answer of the back office (or its failure) is kept.
inline constexpr core::Duration kMemoLifetime = 300 * core::Second;
// How long a failing back office's failure, or its refusal of a user id, is kept (a refused token
// is kept kMemoLifetime).
inline constexpr core::Duration kFailureLifetime = 5 * core::Second;

// The back office's claims name no team (absent or empty): no caller, since every read of the
// events is scoped by the team.
extern const core::Error ErrNoTeam;

// Safe for any number of request and queue threads at once.
class TarvoDataAuthenticator {
 public:
  ~TarvoDataAuthenticator();
  TarvoDataAuthenticator(const TarvoDataAuthenticator&) = delete;
  TarvoDataAuthenticator& operator=(const TarvoDataAuthenticator&) = delete;

  // The API-key check of the AuthToken scheme: token is the "Authorization" value exactly as
  // the request carried it (a "Bearer " prefix is the back office's business). On success the
  // principal is a claims::Principal made for this call.
  openapi::AuthResult<std::any> AuthByToken(std::string_view token);

  // The claims of a cloud user id.
  core::Result<claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t user_id);

  struct Impl;

 private:
  explicit TarvoDataAuthenticator(std::unique_ptr<Impl> impl);
  friend core::Result<std::shared_ptr<TarvoDataAuthenticator>> NewTarvoDataAuthenticator(std::string_view,
                                                                                         const core::Clock&);
  std::unique_ptr<Impl> impl_;
};

// An authenticator over the back office at backend_url (scheme, host and base path of the
// back-office API); fails only when the URL does not parse. Each one keeps its own memo.
core::Result<std::shared_ptr<TarvoDataAuthenticator>> NewTarvoDataAuthenticator(
    std::string_view backend_url, const core::Clock& clock = core::SystemClock());

// The caller check of an app API over an authenticator: a token the back office refuses, or
// claims that name no team, are no caller (401), while a back office that fails or cannot be
// reached stays an error (500).
using TokenCheck = std::function<openapi::AuthResult<std::any>(std::string_view token)>;
TokenCheck NewTokenCheck(std::shared_ptr<TarvoDataAuthenticator> auth);

}  // namespace tarvodata::internal::pkg::auth
