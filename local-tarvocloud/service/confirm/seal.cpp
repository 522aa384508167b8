/*
 * Seals clear passwords into marked text and opens them again under the one key the sealer holds.
 * Seal and Open must agree on the layout of nonce before sealed bytes and on the prefix given to
 * both GCM calls.
 */
#include "local-tarvocloud/service/confirm/seal.h"

#include "local-tarvocloud/util/jws.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace local_tarvocloud::service::confirm {

core::Result<PasswordSealer> PasswordSealer::New(std::string_view hex_key) {
  if (hex_key.size() != 64) return core::errors::New("the passwords-at-rest key must be 64 hexadecimal digits");
  auto raw = crypto::HexDecode(hex_key);
  if (!raw.ok()) return core::errors::New("the passwords-at-rest key must be 64 hexadecimal digits");
  return PasswordSealer(TC_TRY(crypto::AESKey::New(*raw)));
}

core::Result<std::string> PasswordSealer::Seal(std::string_view clear) const {
  // A new nonce for each call makes equal passwords seal to different texts; GCM must not see one
  // nonce twice under a key.
  std::string nonce = TC_TRY(crypto::RandomBytes(crypto::kGCMNonceSize));
  std::string sealed = TC_TRY(key_.SealGCM(nonce, clear, kSealedPrefix));
  return std::string(kSealedPrefix) + util::Base64URLEncode(nonce + sealed);
}

core::Result<std::string> PasswordSealer::Open(std::string_view stored) const {
  if (!stored.starts_with(kSealedPrefix)) return std::string(stored);
  auto raw = util::Base64URLDecode(stored.substr(kSealedPrefix.size()));
  // An empty password seals to exactly nonce plus tag, so that length still passes.
  if (!raw.ok() || raw->size() < crypto::kGCMNonceSize + crypto::kGCMTagSize)
    return core::errors::New("sealed password: malformed");
  auto clear = key_.OpenGCM(std::string_view(*raw).substr(0, crypto::kGCMNonceSize),
                            std::string_view(*raw).substr(crypto::kGCMNonceSize), kSealedPrefix);
  if (!clear.ok()) return core::errors::New("sealed password: does not open under the key");
  return *clear;
}

}  // namespace local_tarvocloud::service::confirm
