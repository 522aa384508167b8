#pragma once
// The caller as the analytics apps see it, as the caller authentication builds it from the
// back office's answer. On AuthToken routes the handlers get it as their principal.
#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvodata::internal::pkg::auth::claims {

struct TarvoDataClaims {
  std::string UserID;  // the user's id in the back office (UUID text)
  int64_t UserCloudID = 0;
  bool CanViewFullAudit = false;
  std::string TeamID;  // the user's team in the back office (UUID text)
  std::string TeamName;
  int64_t TeamCloudID = 0;
  int64_t DomainID = 0;          // the cloud domain of a domain token; 0 for a user's token
  std::vector<int64_t> Domains;  // the cloud domains shared with the user
};

// What the token check hands the API as the principal: the caller's own record, never
// changed after it was made.
using Principal = std::shared_ptr<const TarvoDataClaims>;

// The claims inside a principal that the token check gave, or nullptr for any other value.
inline const TarvoDataClaims* FromPrincipal(const std::any& principal) {
  const auto* p = std::any_cast<Principal>(&principal);
  return p ? p->get() : nullptr;
}

}  // namespace tarvodata::internal::pkg::auth::claims
