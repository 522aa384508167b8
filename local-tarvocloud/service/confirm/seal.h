#pragma once
// Clear passwords that a later step must read back (a pending registration, the on-site
// servers' copy) are kept sealed with AES-256-GCM. Sealed text: "sealed1:" followed by
// base64url of nonce, cipher text and tag. Values without the mark were stored before
// sealing and read back as they are.
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/crypto/aes.h"

namespace local_tarvocloud::service::confirm {

inline constexpr std::string_view kSealedPrefix = "sealed1:";

class PasswordSealer {
 public:
  // The key as 64 hexadecimal digits.
  static core::Result<PasswordSealer> New(std::string_view hex_key);
  core::Result<std::string> Seal(std::string_view clear) const;
  // Fails on a sealed text that does not open under the key.
  core::Result<std::string> Open(std::string_view stored) const;

 private:
  explicit PasswordSealer(crypto::AESKey k) : key_(std::move(k)) {}
  crypto::AESKey key_;
};

}  // namespace local_tarvocloud::service::confirm
