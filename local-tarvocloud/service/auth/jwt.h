#pragma once
// The cloud's own HMAC-signed JSON web tokens. Only the HMAC family verifies: a token that
// names any other algorithm, "none" included, is refused before its claims are read.
#include <memory>
#include <string>
#include <string_view>

#include "local-tarvocloud/model/records.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/hmac.h"

namespace local_tarvocloud::service::auth {

// A token secret prepared for the HMAC family, so verifying a token does not redo the key
// schedule each time.
class JWTKey {
 public:
  explicit JWTKey(std::string secret = {});
  const std::string& Secret() const { return secret_; }
  core::Result<std::string> MAC(crypto::Hash h, std::string_view input) const;

 private:
  std::string secret_;
  std::shared_ptr<const crypto::HMACKey> k256_, k384_, k512_;
};

// The claims as JSON in their record order, signed: header.payload.signature.
// hash is SHA-256, SHA-384 or SHA-512 (the header names HS256, HS384 or HS512).
std::string SignJWT(const model::TarvoCloudClaims& claims, std::string_view secret,
                    crypto::Hash hash = crypto::Hash::kSHA256);

// Verifies the signature with the secret, then the time claims at now without leeway: an
// "exp" before now, an "iat" or "nbf" after now fail; absent ones are not checked.
core::Result<model::TarvoCloudClaims> ParseJWT(std::string_view token, std::string_view secret, core::Time now);
core::Result<model::TarvoCloudClaims> ParseJWT(std::string_view token, const JWTKey& key, core::Time now);

// The "alg" named by the token's header; an error when the header does not read.
core::Result<std::string> JWTAlgorithm(std::string_view token);
// Signs any claims text.
std::string SignJWTPayload(std::string_view claims_json, std::string_view secret,
                           crypto::Hash hash = crypto::Hash::kSHA256);
// The claims text of a token whose HMAC signature verifies; no time checks.
core::Result<std::string> VerifiedJWTPayload(std::string_view token, const JWTKey& key);

}  // namespace local_tarvocloud::service::auth
