#pragma once
// Asymmetric keys and X.509 certificates over OpenSSL, behind our own value types.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/crypto/hash.h"

namespace crypto {

enum class KeyType { kNone, kRSA, kEC, kEd25519, kOther };

namespace internal {
struct Key;
struct Cert;
}  // namespace internal

// A public key. Copies share the key; it is immutable, so sharing across threads is safe.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(std::shared_ptr<internal::Key> k) : k_(std::move(k)) {}
  bool IsNull() const { return !k_; }
  KeyType Type() const;
  int Bits() const;
  // RSA PKCS #1 v1.5 over a digest already computed with h.
  core::Error VerifyPKCS1v15(Hash h, std::string_view digest, std::string_view signature) const;
  // RSA-OAEP with the same hash for OAEP and MGF1.
  core::Result<std::string> EncryptOAEP(Hash h, std::string_view plaintext, std::string_view label = "") const;
  // DER SubjectPublicKeyInfo.
  core::Result<std::string> MarshalPKIX() const;
  bool Equal(const PublicKey& o) const;
  const std::shared_ptr<internal::Key>& impl() const { return k_; }

 private:
  std::shared_ptr<internal::Key> k_;
};

// A private key of any kind. Immutable once made.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(std::shared_ptr<internal::Key> k) : k_(std::move(k)) {}
  bool IsNull() const { return !k_; }
  KeyType Type() const;
  int Bits() const;
  PublicKey Public() const { return PublicKey(k_); }
  // RSA PKCS #1 v1.5 signature of a digest already computed with h.
  core::Result<std::string> SignPKCS1v15(Hash h, std::string_view digest) const;
  // ECDSA over P-256 of a SHA-256 digest, as the raw 64-byte R || S that JWS ES256 wants.
  core::Result<std::string> SignES256(std::string_view digest) const;
  // RSA-OAEP decryption: oaep is the label hash, mgf1 the mask hash.
  core::Result<std::string> DecryptOAEP(Hash oaep, Hash mgf1, std::string_view ciphertext,
                                        std::string_view label = "") const;
  // PKCS #8 PEM ("PRIVATE KEY").
  core::Result<std::string> MarshalPKCS8PEM() const;
  const std::shared_ptr<internal::Key>& impl() const { return k_; }

 private:
  std::shared_ptr<internal::Key> k_;
};

core::Result<PrivateKey> GenerateRSAKey(int bits);
// A new key on the NIST P-256 curve.
core::Result<PrivateKey> GenerateP256Key();
// PEM of PKCS #1 ("RSA PRIVATE KEY"), PKCS #8 ("PRIVATE KEY") or EC; unencrypted only.
core::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);
// DER of PKCS #8 or PKCS #1.
core::Result<PrivateKey> ParsePrivateKeyDER(std::string_view der);

// A parsed X.509 certificate; keeps its DER bytes.
class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(std::shared_ptr<internal::Cert> c) : c_(std::move(c)) {}
  bool IsNull() const { return !c_; }
  const std::string& Raw() const;
  core::Time NotBefore() const;
  core::Time NotAfter() const;
  crypto::PublicKey Key() const;
  // One-line RFC 2253 form of the subject; empty for an empty subject.
  std::string Subject() const;
  std::string Issuer() const;
  bool IsCA() const;
  const std::shared_ptr<internal::Cert>& impl() const { return c_; }

 private:
  std::shared_ptr<internal::Cert> c_;
};

core::Result<Certificate> ParseCertificate(std::string_view der);
// Every CERTIFICATE block of a PEM text, in order.
core::Result<std::vector<std::string>> DecodeCertificatesPEM(std::string_view pem);
std::string EncodeCertificatePEM(std::string_view der);

enum class KeyUsage : unsigned {
  kDigitalSignature = 1,
  kKeyEncipherment = 4,
  kDataEncipherment = 8,
  kCertSign = 32,
};

struct CertificateTemplate {
  int64_t serial = 0;
  // "CN=example" style pairs, in order; empty for an empty name.
  std::vector<std::pair<std::string, std::string>> subject;
  core::Time not_before, not_after;
  unsigned key_usage = static_cast<unsigned>(KeyUsage::kDigitalSignature);
  bool basic_constraints_valid = true;
  bool is_ca = false;
  std::vector<std::string> dns_names;
};

// A certificate for pub, issued by the holder of signer (self-signed when signer is pub's key
// and issuer is null). Signed with SHA-256. Returns DER.
core::Result<std::string> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& pub,
                                            const PrivateKey& signer, const Certificate* issuer = nullptr);

}  // namespace crypto
