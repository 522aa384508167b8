/*
 * Builds and verifies compact tokens signed with an HMAC. Signing encodes a header and the claims,
 * joins them with a dot and appends the MAC of exactly that text. Verifying goes the other way:
 * the segments are counted, the header picks the hash, the MAC is recomputed and compared, and
 * only then is the payload decoded. ParseJWT adds the time checks on top, so a caller that uses
 * VerifiedJWTPayload directly gets none.
 */
#include "local-tarvocloud/service/auth/jwt.h"

#include <optional>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::auth {
namespace {

// Marshalled with alg before typ; VerifiedJWTPayload builds its known header text from the same
// struct, so both sides change together.
struct Header {
  std::string Alg;
  std::string Typ;
  static constexpr auto fields() { return std::make_tuple(dyn::F("alg", &Header::Alg), dyn::F("typ", &Header::Typ)); }
};

std::string_view AlgName(crypto::Hash h) {
  switch (h) {
    case crypto::Hash::kSHA384:
      return "HS384";
    case crypto::Hash::kSHA512:
      return "HS512";
    default:
      return "HS256";
  }
}

// The list of accepted algorithms: a name not matched here, letter case included, has no hash and
// its token is refused.
std::optional<crypto::Hash> HMACHash(std::string_view alg) {
  if (alg == "HS256") return crypto::Hash::kSHA256;
  if (alg == "HS384") return crypto::Hash::kSHA384;
  if (alg == "HS512") return crypto::Hash::kSHA512;
  return std::nullopt;
}

std::string Sign(crypto::Hash h, std::string_view secret, std::string_view signing_input) {
  auto mac = crypto::HMAC(h, secret, signing_input);
  // HMAC over an available digest fails only when the crypto library is broken.
  if (!mac.ok()) core::Panic("token.SignedString: " + mac.error().Message());
  return util::Base64URLEncode(*mac);
}

// A null result is not an error: JWTKey::MAC then computes from the plain secret.
std::shared_ptr<const crypto::HMACKey> Prepare(crypto::Hash h, std::string_view secret) {
  auto k = crypto::HMACKey::New(h, secret);
  return k.ok() ? std::make_shared<const crypto::HMACKey>(std::move(*k)) : nullptr;
}

}  // namespace

// The keys are prepared from the member secret_, as the parameter has been moved from. This relies
// on secret_ being declared before them in the class.
JWTKey::JWTKey(std::string secret)
    : secret_(std::move(secret)),
      k256_(Prepare(crypto::Hash::kSHA256, secret_)),
      k384_(Prepare(crypto::Hash::kSHA384, secret_)),
      k512_(Prepare(crypto::Hash::kSHA512, secret_)) {}

core::Result<std::string> JWTKey::MAC(crypto::Hash h, std::string_view input) const {
  // Binds to the member itself, so no shared pointer is copied for each token.
  const auto& k = h == crypto::Hash::kSHA256 ? k256_ : h == crypto::Hash::kSHA384 ? k384_ : k512_;
  if (k) return k->Sum(input);
  return crypto::HMAC(h, secret_, input);
}

std::string SignJWT(const model::TarvoCloudClaims& claims, std::string_view secret, crypto::Hash hash) {
  return SignJWTPayload(json::Marshal(claims), secret, hash);
}

std::string SignJWTPayload(std::string_view claims_json, std::string_view secret, crypto::Hash hash) {
  Header h{std::string(AlgName(hash)), "JWT"};
  std::string input = util::Base64URLEncode(json::Marshal(h));
  input += '.';
  input += util::Base64URLEncode(claims_json);
  // The signature covers the encoded header, the dot and the encoded claims, so input must be
  // complete here and its text must not change afterwards.
  std::string sig = Sign(hash, secret, input);
  input += '.';
  input += sig;
  return input;
}

core::Result<model::TarvoCloudClaims> ParseJWT(std::string_view token, std::string_view secret, core::Time now) {
  // Prepares all three hashes for a single token; a caller that checks many should keep a JWTKey
  // and use the other overload.
  return ParseJWT(token, JWTKey(std::string(secret)), now);
}

core::Result<model::TarvoCloudClaims> ParseJWT(std::string_view token, const JWTKey& key, core::Time now) {
  auto payload = TC_TRY(VerifiedJWTPayload(token, key));
  model::TarvoCloudClaims claims;
  if (core::Error e = json::Unmarshal(payload, claims)) return core::Errorf("malformed token claims: %w", e);

  const int64_t t = now.Unix();
  const auto& r = claims.Registered;
  // The second named by exp still passes: with exp 1000, a token is good at 1000 and "expired by
  // 1s" at 1001. The iat and nbf seconds themselves pass too.
  if (r.ExpiresAt != 0 && t > r.ExpiresAt) return core::Errorf("token is expired by %ds", t - r.ExpiresAt);
  if (r.IssuedAt != 0 && t < r.IssuedAt) return core::errors::New("token used before issued");
  if (r.NotBefore != 0 && t < r.NotBefore) return core::errors::New("token is not valid yet");
  return claims;
}

// Reads the header without checking any signature, so the answer is only what the token says of
// itself. Without a dot the whole text is taken as the header.
core::Result<std::string> JWTAlgorithm(std::string_view token) {
  size_t first = token.find('.');
  auto header_json = util::Base64URLDecode(token.substr(0, first));
  if (!header_json.ok()) return core::Errorf("illegal base64 data in the token header: %w", header_json.error());
  Header h;
  if (core::Error e = json::Unmarshal(*header_json, h)) return core::Errorf("malformed token header: %w", e);
  return h.Alg;
}

core::Result<std::string> VerifiedJWTPayload(std::string_view token, const JWTKey& key) {
  size_t first = token.find('.');
  // Without a first dot the second counts as missing too, and a third dot is refused. For "a.b.c"
  // the signed text is "a.b", the signature "c" and the payload "b".
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return core::errors::New("token contains an invalid number of segments");
  // The headers this service writes are recognised by their text; any other is decoded.
  static const std::string kHS256 = util::Base64URLEncode(json::Marshal(Header{"HS256", "JWT"}));
  Header h;
  if (token.substr(0, first) == kHS256) {
    h.Alg = "HS256";
  } else {
    auto header_json = util::Base64URLDecode(token.substr(0, first));
    if (!header_json.ok()) return core::Errorf("illegal base64 data in the token header: %w", header_json.error());
    if (core::Error e = json::Unmarshal(*header_json, h)) return core::Errorf("malformed token header: %w", e);
  }
  // HMACHash would refuse "none" as well; this check only gives it a message of its own.
  if (h.Alg == "none") return core::errors::New("'none' signature type is not allowed");
  auto hash = HMACHash(h.Alg);
  if (!hash) return core::errors::New("signing method " + h.Alg + " is not accepted: key is of invalid type");

  std::string_view signing_input = token.substr(0, second);
  // The signature is compared in its encoded form: only the one canonical encoding of the
  // right MAC passes, and nothing is decoded before the token is known to be ours.
  auto want = key.MAC(*hash, signing_input);
  if (!want.ok()) return want.error();
  if (!crypto::ConstantTimeEqual(token.substr(second + 1), util::Base64URLEncode(*want)))
    return core::errors::New("signature is invalid");

  auto payload = util::Base64URLDecode(token.substr(first + 1, second - first - 1));
  if (!payload.ok()) return core::Errorf("illegal base64 data in the token claims: %w", payload.error());
  return std::move(*payload);
}

}  // namespace local_tarvocloud::service::auth
