#pragma once
// The cloud's own HMAC-signed JSON web tokens. Only the HMAC family verifies: a token that
// names any other algorithm, "none" included, is refused before its claims are read.
#include <string>
#include <string_view>

#include "local-tarvocloud/model/records.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::service::auth {

// The claims as JSON in their record order, signed: header.payload.signature.
// hash is SHA-256, SHA-384 or SHA-512 (the header names HS256, HS384 or HS512).
std::string SignJWT(const model::TarvoCloudClaims& claims, std::string_view secret,
                    crypto::Hash hash = crypto::Hash::kSHA256);

// Verifies the signature with the secret, then the time claims at now without leeway: an
// "exp" before now, an "iat" or "nbf" after now fail; absent ones are not checked.
core::Result<model::TarvoCloudClaims> ParseJWT(std::string_view token, std::string_view secret, core::Time now);

}  // namespace local_tarvocloud::service::auth
