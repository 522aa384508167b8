#pragma once
// Tokens for on-site video servers: RS256-signed compact JWS with the user's login.
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "platform/crypto/keys.h"

namespace local_tarvocloud::util {

// The claims of the on-site token, in their JSON order.
struct tarvoNextClaims {
  std::string Audience;
  int64_t ExpiresAt = 0;
  std::string Id;
  int64_t IssuedAt = 0;
  std::string Issuer;
  int64_t NotBefore = 0;
  std::string Subject;
  std::string Type;
  std::string Version;
  std::string Login;
};

// Signs the token with the domain's RSA private key.
core::Result<std::string> CreateJWSToken(const crypto::PrivateKey& key, core::Duration lifetime,
                                         std::string_view login);
// The same with the time of issue given (tests).
core::Result<std::string> CreateJWSTokenAt(const crypto::PrivateKey& key, core::Duration lifetime,
                                           std::string_view login, core::Time now);
// The "DomainID" claim of a cloud domain token as decimal text, without checking
// the token; "" for anything malformed.
std::string GetDomainIDFromToken(std::string_view token);

// Base64 with the URL alphabet and no padding, and back (padding optional).
std::string Base64URLEncode(std::string_view data);
core::Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace local_tarvocloud::util
