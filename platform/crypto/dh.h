#pragma once
// Finite-field Diffie-Hellman and DSA over OpenSSL, with big integers given as decimal
// text or big-endian bytes. A group or key is parsed once and then shared read-only.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace crypto {

namespace internal {
struct FFCKey;
}  // namespace internal

// A peer's public value of 0, 1, P-1 or above: each either fixes the agreed secret or is
// no group element.
extern const core::Error ErrDHOutOfBounds;  // "DH parameter out of bounds"

// One side's key pair of a Diffie-Hellman exchange.
class DHKeyPair {
 public:
  explicit DHKeyPair(std::shared_ptr<const internal::FFCKey> k) : k_(std::move(k)) {}
  // The public value, big-endian without leading zero bytes.
  std::string Public() const;
  // The agreed secret with the peer's big-endian public value, left-padded with zero bytes
  // to the byte length of P. ErrDHOutOfBounds unless 1 < peer < P-1.
  core::Result<std::string> Agree(std::string_view peer_public) const;

 private:
  std::shared_ptr<const internal::FFCKey> k_;
};

// A Diffie-Hellman group (P, G) without a subgroup order.
class DHGroup {
 public:
  DHGroup() = default;
  static core::Result<DHGroup> FromDecimal(std::string_view p, std::string_view g);
  // PKCS #3 "DH PARAMETERS" PEM.
  static core::Result<DHGroup> FromPEM(std::string_view pem);
  bool IsNull() const { return !k_; }
  // The byte length of P.
  size_t PrimeBytes() const;
  std::string PDecimal() const;
  std::string GDecimal() const;
  // A fresh key pair from the secure random source.
  core::Result<DHKeyPair> GenerateKey() const;

 private:
  explicit DHGroup(std::shared_ptr<const internal::FFCKey> k) : k_(std::move(k)) {}
  std::shared_ptr<const internal::FFCKey> k_;
};

// A DSA key pair; signatures are the DER SEQUENCE {r, s}.
class DSAKey {
 public:
  DSAKey() = default;
  static core::Result<DSAKey> FromDecimal(std::string_view p, std::string_view q, std::string_view g,
                                          std::string_view pub, std::string_view priv);
  bool IsNull() const { return !k_; }
  // Over the SHA-1 digest of the text, with a fresh nonce from the secure random source.
  core::Result<std::string> SignSHA1(std::string_view text) const;
  core::Error VerifySHA1(std::string_view text, std::string_view der_signature) const;

 private:
  explicit DSAKey(std::shared_ptr<const internal::FFCKey> k) : k_(std::move(k)) {}
  std::shared_ptr<const internal::FFCKey> k_;
};

}  // namespace crypto
