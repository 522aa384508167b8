#pragma once
// XML signatures with RSA: validation of enveloped signatures, signing, and the stores
// that hold trusted certificates and signing keys.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/lib/xmldsig/canonicalize.h"
#include "local-tarvocloud/lib/xmldsig/types/types.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/crypto/keys.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::lib::xmldsig {

inline constexpr std::string_view kSignatureNamespace = types::kSignatureNamespace;
inline constexpr std::string_view kEnvelopedSignatureAlgorithmId =
    "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
inline constexpr std::string_view kRSASHA1SignatureMethod = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
inline constexpr std::string_view kRSASHA256SignatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
inline constexpr std::string_view kRSASHA512SignatureMethod = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";
inline constexpr std::string_view kSHA1DigestMethod = "http://www.w3.org/2000/09/xmldsig#sha1";
inline constexpr std::string_view kSHA256DigestMethod = "http://www.w3.org/2001/04/xmlenc#sha256";
inline constexpr std::string_view kSHA512DigestMethod = "http://www.w3.org/2001/04/xmlenc#sha512";

// The identifier tables; empty text / nullopt when a row is missing.
std::string digestIdentifierByHash(crypto::Hash h);
std::string signatureIdentifierByHash(crypto::Hash h);
std::optional<crypto::Hash> hashByDigestIdentifier(std::string_view id);
std::optional<crypto::Hash> hashBySignatureIdentifier(std::string_view id);

extern const core::Error ErrSignatureMissing;

class X509CertificateStore {
 public:
  virtual ~X509CertificateStore() = default;
  virtual core::Result<std::vector<crypto::Certificate>> Certificates() const = 0;
};

struct MemoryX509CertificateStore : X509CertificateStore {
  std::vector<crypto::Certificate> Roots;
  core::Result<std::vector<crypto::Certificate>> Certificates() const override { return Roots; }
};

// A time source; the system clock when none is wrapped.
class Clock {
 public:
  Clock() = default;
  explicit Clock(std::shared_ptr<const core::Clock> wrapped) : wrapped_(std::move(wrapped)) {}
  core::Time Now() const { return getWrapped().Now(); }
  bool Sleep(core::Duration d) const { return getWrapped().Sleep(d); }

 private:
  const core::Clock& getWrapped() const { return wrapped_ ? *wrapped_ : core::SystemClock(); }
  std::shared_ptr<const core::Clock> wrapped_;
};

struct ValidationContext {
  std::shared_ptr<const X509CertificateStore> CertificateStore;
  std::string IdAttribute;
  std::shared_ptr<const xmldsig::Clock> Clock;

  // The verified copy of el (the signature's transforms applied), or an error; el itself
  // is never changed.
  core::Result<std::unique_ptr<xml::Element>> Validate(const xml::Element& el) const;
};

ValidationContext NewDefaultValidationContext(std::shared_ptr<const X509CertificateStore> store);

struct X509KeyPair {
  crypto::PrivateKey PrivateKey;
  std::string Certificate;  // DER
};

class X509KeyStore {
 public:
  virtual ~X509KeyStore() = default;
  virtual core::Result<X509KeyPair> GetKeyPair() const = 0;
};

class X509ChainStore {
 public:
  virtual ~X509ChainStore() = default;
  // DER certificates, the signing one first.
  virtual core::Result<std::vector<std::string>> GetChain() const = 0;
};

class MemoryX509KeyStore : public X509KeyStore {
 public:
  MemoryX509KeyStore(crypto::PrivateKey key, std::string cert) : privateKey_(std::move(key)), cert_(std::move(cert)) {}
  core::Result<X509KeyPair> GetKeyPair() const override { return X509KeyPair{privateKey_, cert_}; }

 private:
  crypto::PrivateKey privateKey_;
  std::string cert_;
};

extern const core::Error ErrKeyNotRSA;
extern const core::Error ErrNoCertificates;

struct TLSCertKeyStore : X509KeyStore, X509ChainStore {
  std::vector<std::string> Certificate;  // DER, leaf first
  crypto::PrivateKey PrivateKey;
  std::string OCSPStaple;
  std::vector<std::string> SignedCertificateTimestamps;
  std::optional<crypto::Certificate> Leaf;

  core::Result<X509KeyPair> GetKeyPair() const override;
  core::Result<std::vector<std::string>> GetChain() const override { return Certificate; }
};

// The smallest RSA key accepted for a persistent key pair.
inline constexpr int kMinRSABits = 2048;

// A key pair kept in settings: a PEM private key (RSA, at least kMinRSABits) and the PEM
// certificate chain whose first certificate holds its public key.
core::Result<std::shared_ptr<TLSCertKeyStore>> LoadKeyStorePEM(std::string_view key_pem, std::string_view cert_pem);

// A fresh RSA key with a self-signed certificate, for tests; panics when the platform's
// key generation fails.
std::shared_ptr<X509KeyStore> RandomKeyStoreForTest(int bits = kMinRSABits);

struct SigningContext {
  crypto::Hash Hash = crypto::Hash::kSHA256;
  std::shared_ptr<const X509KeyStore> KeyStore;
  std::string IdAttribute;
  std::string Prefix;
  std::shared_ptr<const xmldsig::Canonicalizer> Canonicalizer;

  core::Error SetSignatureMethod(std::string_view id);
  std::string GetSignatureMethodIdentifier() const { return signatureIdentifierByHash(Hash); }
  std::string GetDigestAlgorithmIdentifier() const { return digestIdentifierByHash(Hash); }
  // The Signature element for el, not attached anywhere. The exclusive canonicalizer
  // leaves el in its exclusive form.
  core::Result<std::unique_ptr<xml::Element>> ConstructSignature(xml::Element& el, bool enveloped) const;
  // A copy of el with its enveloped Signature as last child.
  core::Result<std::unique_ptr<xml::Element>> SignEnveloped(xml::Element& el) const;
  // The raw RSA signature of text.
  core::Result<std::string> SignString(std::string_view text) const;

 private:
  core::Result<std::unique_ptr<xml::Element>> constructSignedInfo(xml::Element& el, bool enveloped) const;
  core::Result<std::string> digest(xml::Element& el) const;
  xml::Element* createNamespacedElement(xml::Element& parent, std::string_view tag) const;
};

SigningContext NewDefaultSigningContext(std::shared_ptr<const X509KeyStore> store);

}  // namespace local_tarvocloud::lib::xmldsig
