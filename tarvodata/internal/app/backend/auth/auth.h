#pragma once
// Callers sign in at the cloud: a token is introspected there (answers kept 300 s, failures
// 5 s, one call a token at a time) and its cloud user mapped to the local user, team and the
// domains shared with it. Nothing is created for a cloud user without a local one.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "tarvodata/internal/app/backend/client/client.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"

namespace tarvodata::internal::app::backend::auth {

struct TarvoNetClaims {
  int64_t DomainID = 0;
  int64_t OrganizationID = 0;
  std::string OrganizationName;
  int64_t UserID = 0;
  std::string UserName;
  bool CanViewFullAudit = false;
  bool Active = false;
};

extern const core::Error ErrIntrospectionFailed;   // "token introspection failed"
extern const core::Error ErrAuthenticationFailed;  // "authentication failed": the caller is refused (401)
extern const core::Error ErrInvalidResponse;       // "invalid response"

class TarvoNetClient {
 public:
  virtual ~TarvoNetClient() = default;
  virtual core::Result<TarvoNetClaims> IntrospectToken(const std::string& token) = 0;
};

// The cloud's introspection at cloud_url (scheme, host and base path), memoized.
core::Result<std::shared_ptr<TarvoNetClient>> NewTarvoNetRestClient(std::string_view cloud_url,
                                                                    const core::Clock& clock = core::SystemClock());

class Service {
 public:
  Service(std::shared_ptr<client::AccountClient> accounts, std::shared_ptr<TarvoNetClient> cloud)
      : accounts_(std::move(accounts)), cloud_(std::move(cloud)) {}
  // "Bearer " and "bearer " prefixes are dropped before the token is introspected.
  core::Result<pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetToken(std::string_view token);
  // No cloud call and no shared domains: the claims of a user the caller already knows.
  core::Result<pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t cloud_user_id);

 private:
  std::shared_ptr<client::AccountClient> accounts_;
  std::shared_ptr<TarvoNetClient> cloud_;
};

}  // namespace tarvodata::internal::app::backend::auth
