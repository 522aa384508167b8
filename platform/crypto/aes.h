#pragma once
// AES in GCM and CBC modes.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace crypto {

// An AES key of 16, 24 or 32 bytes.
class AESKey {
 public:
  static core::Result<AESKey> New(std::string_view key);
  size_t Size() const { return key_.size(); }
  const std::string& Bytes() const { return key_; }

  // GCM with a 12-byte nonce and 16-byte tag: ciphertext||tag.
  core::Result<std::string> SealGCM(std::string_view nonce, std::string_view plaintext,
                                    std::string_view aad = "") const;
  // Opens ciphertext||tag; fails on a tag that does not match.
  core::Result<std::string> OpenGCM(std::string_view nonce, std::string_view sealed, std::string_view aad = "") const;
  // CBC without padding: the input must be whole blocks.
  core::Result<std::string> EncryptCBC(std::string_view iv, std::string_view data) const;
  core::Result<std::string> DecryptCBC(std::string_view iv, std::string_view data) const;

 private:
  explicit AESKey(std::string k) : key_(std::move(k)) {}
  std::string key_;
};

constexpr size_t kAESBlockSize = 16;
constexpr size_t kGCMNonceSize = 12;
constexpr size_t kGCMTagSize = 16;

}  // namespace crypto
