#pragma once
// Key helpers: RSA key pairs for domains, reading an RSA private key, and the AES-CFB
// decryption of hex texts with which secrets in the environment are kept.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace local_tarvocloud::util {

// An RSA private key; the key material stays inside.
class RSAPrivateKey {
 public:
  struct Impl;
  explicit RSAPrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  // Size of the modulus in bits.
  int Bits() const;
  // PKCS #1 DER of the private key.
  std::string PKCS1DER() const;
  const Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<const Impl> impl_;
};

struct RSAKeyPair {
  std::string private_pem;  // "RSA PRIVATE KEY" (PKCS #1)
  std::string public_pem;   // "RSA PUBLIC KEY" (PKCS #1)
};

// A new 2048-bit key from the system's secure random source.
core::Result<RSAKeyPair> CreateRSAKeys();
// The first PEM block of the text as a PKCS #1 RSA private key; "Private block not found"
// when the text holds no PEM block.
core::Result<RSAPrivateKey> ParsePrivateKey(std::string_view pem);
// Key and text in hex; the text is a 16-byte IV followed by the AES-CFB128 cipher text.
core::Result<std::string> AESCFBDecryptHEXText(std::string_view key_hex, std::string_view text_hex);
// Go's hex decoding (either case; odd length or another character is an error).
core::Result<std::string> DecodeHex(std::string_view s);

}  // namespace local_tarvocloud::util
