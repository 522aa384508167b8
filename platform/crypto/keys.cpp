/*
 * Wraps OpenSSL's keys and certificates so that the rest of the program sees strings, errors and
 * small value types. Parsing or generating hands a raw OpenSSL object to a shared internal holder,
 * which frees it when the last handle goes. The RSA operations first check the key kind and the
 * hash, then set up a context for that one call, ask for the output size, and run the operation
 * into a string trimmed to the length written. OpenSSL reports errors through a per-thread queue,
 * so failures either turn the queue into text with Fail or clear it and give a fixed message.
 */
#include "platform/crypto/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/core/fmt.h"
#include "platform/core/scope_exit.h"
#include "platform/crypto/internal.h"

namespace crypto {

// Owns one reference to pkey, and the constructor takes over the caller's. Copying is deleted
// because two holders would release the same reference twice; handles share a Key through
// shared_ptr instead.
struct internal::Key {
  EVP_PKEY* pkey = nullptr;
  explicit Key(EVP_PKEY* p) : pkey(p) {}
  ~Key() { EVP_PKEY_free(pkey); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

// Owns x and is shared through shared_ptr, since a plain copy would free x twice. The DER bytes
// and both times are filled in once by ParseCertificate, so reading them later needs no OpenSSL
// call.
struct internal::Cert {
  X509* x = nullptr;
  std::string der;
  core::Time not_before, not_after;
  ~Cert() { X509_free(x); }
};

namespace {

using internal::LastError;

// Call it straight after the OpenSSL call that failed: LastError reads the error queue and empties
// it, so an OpenSSL call in between could change the text.
core::Error Fail(std::string_view what) { return core::errors::New(LastError(what)); }

KeyType TypeOf(EVP_PKEY* p) {
  if (!p) return KeyType::kNone;
  switch (EVP_PKEY_get_base_id(p)) {
    case EVP_PKEY_RSA:
    // A key restricted to PSS counts as RSA too, so it passes NeedRSA; whether it may be used with
    // another padding is left to OpenSSL when the padding is set.
    case EVP_PKEY_RSA_PSS:
      return KeyType::kRSA;
    case EVP_PKEY_EC:
      return KeyType::kEC;
    case EVP_PKEY_ED25519:
      return KeyType::kEd25519;
    default:
      return KeyType::kOther;
  }
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Frees the context on every return path. A null c is fine, as EVP_PKEY_CTX_free ignores it, so
// callers can build the Ctx first and test c.c afterwards.
struct Ctx {
  EVP_PKEY_CTX* c;
  ~Ctx() { EVP_PKEY_CTX_free(c); }
};

// The common precondition of the RSA methods; nullptr means the key will do. The null check comes
// first because k->pkey is read next.
core::Error NeedRSA(const std::shared_ptr<internal::Key>& k) {
  if (!k) return core::errors::New("crypto: no key");
  if (TypeOf(k->pkey) != KeyType::kRSA) return core::errors::New("crypto: key is not an RSA key");
  return nullptr;
}

// RFC 2253 order puts the last entry first: a name built as C=US then CN=a prints as "CN=a,C=US".
std::string NameText(const X509_NAME* name) {
  if (!name || X509_NAME_entry_count(name) == 0) return "";
  BIO* b = BIO_new(BIO_s_mem());
  core::ScopeExit f([&] { BIO_free(b); });
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // The memory belongs to the BIO and carries its length separately, with no closing zero byte.
  // The string is copied out before the scope exit frees the BIO.
  return std::string(p, static_cast<size_t>(n));
}

core::Time FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm takes a null pointer to mean the current time, so null has to be caught before
  // the call. Null and unreadable times both give a default Time.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return core::Time();
  // A tm counts years from 1900 and months from 0, while Date is given calendar numbers: tm_year
  // 125 and tm_mon 0 become 2025 and 1.
  return core::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

KeyType PublicKey::Type() const { return k_ ? TypeOf(k_->pkey) : KeyType::kNone; }
int PublicKey::Bits() const { return k_ ? EVP_PKEY_get_bits(k_->pkey) : 0; }
KeyType PrivateKey::Type() const { return k_ ? TypeOf(k_->pkey) : KeyType::kNone; }
int PrivateKey::Bits() const { return k_ ? EVP_PKEY_get_bits(k_->pkey) : 0; }

bool PublicKey::Equal(const PublicKey& o) const {
  // Two empty handles are equal; an empty one and a real one are not.
  if (!k_ || !o.k_) return !k_ && !o.k_;
  // EVP_PKEY_eq gives 0 for different keys and negative values for different types or unsupported
  // comparisons, so nothing but 1 counts as equal.
  return EVP_PKEY_eq(k_->pkey, o.k_->pkey) == 1;
}

core::Error PublicKey::VerifyPKCS1v15(Hash h, std::string_view digest, std::string_view signature) const {
  TC_CHECK(NeedRSA(k_));
  const EVP_MD* md = internal::MD(h);
  if (!md) return core::errors::New("crypto: requested hash function is unavailable");
  if (digest.size() != HashSize(h)) return core::errors::New("crypto/rsa: verification error");
  Ctx c{EVP_PKEY_CTX_new(k_->pkey, nullptr)};
  // Naming the digest's hash matters: PKCS #1 v1.5 pads a DigestInfo structure that holds the
  // hash's identifier along with the digest, so a signature made for another hash does not match.
  if (!c.c || EVP_PKEY_verify_init(c.c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.c, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(c.c, md) != 1)
    return Fail("crypto/rsa: verify setup failed");
  int rc = EVP_PKEY_verify(c.c, U(signature), signature.size(), U(digest), digest.size());
  // A failed check leaves entries on the thread's error queue; cleared here, they cannot turn up
  // in the text of a later, unrelated failure. A mismatch (0) and an error (negative) get the same
  // answer below.
  ERR_clear_error();
  if (rc != 1) return core::errors::New("crypto/rsa: verification error");
  return nullptr;
}

namespace {

// The context takes its own copy of a non-empty label.
core::Error SetOAEPLabel(EVP_PKEY_CTX* c, std::string_view label) {
  // Leaving the label unset is the same as an empty one, which is OAEP's default.
  if (label.empty()) return nullptr;
  auto* l = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
  // On success the context owns l and will free it, so it is released here on failure alone.
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(c, l, static_cast<int>(label.size())) != 1) {
    OPENSSL_free(l);
    return Fail("crypto/rsa: label");
  }
  return nullptr;
}

}  // namespace

core::Result<std::string> PublicKey::EncryptOAEP(Hash h, std::string_view plaintext, std::string_view label) const {
  TC_CHECK(NeedRSA(k_));
  const EVP_MD* md = internal::MD(h);
  if (!md) return core::errors::New("crypto: requested hash function is unavailable");
  Ctx c{EVP_PKEY_CTX_new(k_->pkey, nullptr)};
  // OAEP and MGF1 both use h. To decrypt the result, DecryptOAEP must be given h for both of its
  // hashes and the same label.
  if (!c.c || EVP_PKEY_encrypt_init(c.c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.c, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(c.c, md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(c.c, md) != 1)
    return Fail("crypto/rsa: encrypt setup failed");
  TC_CHECK(SetOAEPLabel(c.c, label));
  size_t n = 0;
  // With a null output the call just reports the room needed. OAEP takes up 2 * hash size + 2
  // bytes of the modulus: a 2048-bit key with SHA-256 leaves 256 - 64 - 2 = 190 bytes for the
  // message.
  if (EVP_PKEY_encrypt(c.c, nullptr, &n, U(plaintext), plaintext.size()) != 1)
    return Fail("crypto/rsa: message too long for RSA key size");
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(c.c, reinterpret_cast<unsigned char*>(out.data()), &n, U(plaintext), plaintext.size()) != 1)
    return Fail("crypto/rsa: message too long for RSA key size");
  out.resize(n);
  return out;
}

core::Result<std::string> PublicKey::MarshalPKIX() const {
  if (!k_) return core::errors::New("crypto: no key");
  unsigned char* p = nullptr;
  // With p null, i2d_PUBKEY allocates the buffer itself; it is ours to free once copied.
  int n = i2d_PUBKEY(k_->pkey, &p);
  if (n <= 0) return Fail("crypto: marshal public key");
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

core::Result<std::string> PrivateKey::SignPKCS1v15(Hash h, std::string_view digest) const {
  TC_CHECK(NeedRSA(k_));
  const EVP_MD* md = internal::MD(h);
  if (!md) return core::errors::New("crypto: requested hash function is unavailable");
  // The input is the digest, not the message. Its length must fit h, for example 32 bytes for
  // SHA-256.
  if (digest.size() != HashSize(h)) return core::errors::New("crypto/rsa: input must be hashed message");
  Ctx c{EVP_PKEY_CTX_new(k_->pkey, nullptr)};
  if (!c.c || EVP_PKEY_sign_init(c.c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.c, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(c.c, md) != 1)
    return Fail("crypto/rsa: sign setup failed");
  size_t n = 0;
  if (EVP_PKEY_sign(c.c, nullptr, &n, U(digest), digest.size()) != 1) return Fail("crypto/rsa: sign failed");
  std::string out(n, '\0');
  if (EVP_PKEY_sign(c.c, reinterpret_cast<unsigned char*>(out.data()), &n, U(digest), digest.size()) != 1)
    return Fail("crypto/rsa: sign failed");
  out.resize(n);
  return out;
}

core::Result<std::string> PrivateKey::SignES256(std::string_view digest) const {
  if (!k_) return core::errors::New("crypto: no key");
  if (TypeOf(k_->pkey) != KeyType::kEC) return core::errors::New("crypto: key is not an ECDSA key");
  char curve[64] = {};
  size_t curve_len = 0;
  // The curve is checked by OpenSSL's own name for P-256, prime256v1. The fixed 64-byte result
  // below depends on it, as R and S of a larger curve could need more than 32 bytes.
  if (EVP_PKEY_get_utf8_string_param(k_->pkey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_len) != 1 ||
      std::string_view(curve, curve_len) != "prime256v1")
    return core::errors::New("crypto/ecdsa: ES256 needs a P-256 key");
  if (digest.size() != 32) return core::errors::New("crypto/ecdsa: input must be a SHA-256 digest");
  Ctx c{EVP_PKEY_CTX_new(k_->pkey, nullptr)};
  if (!c.c || EVP_PKEY_sign_init(c.c) != 1) return Fail("crypto/ecdsa: sign setup failed");
  size_t n = 0;
  // The size given here is an upper bound, since the DER form varies in length with the values of
  // R and S. The second call sets n to the real length, and the decoding below reads just those n
  // bytes.
  if (EVP_PKEY_sign(c.c, nullptr, &n, U(digest), digest.size()) != 1) return Fail("crypto/ecdsa: sign failed");
  std::string der(n, '\0');
  if (EVP_PKEY_sign(c.c, reinterpret_cast<unsigned char*>(der.data()), &n, U(digest), digest.size()) != 1)
    return Fail("crypto/ecdsa: sign failed");
  // OpenSSL writes the DER sequence of R and S; JWS takes both as 32-byte big-endian.
  const unsigned char* q = U(der);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(n));
  if (!sig) return Fail("crypto/ecdsa: signature does not decode");
  core::ScopeExit f([&] { ECDSA_SIG_free(sig); });
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // DER drops leading zeros, but the raw form has fixed places: R in bytes 0 to 31, S in 32 to 63.
  // BN_bn2binpad puts the zeros back, so a 31-byte R gets one zero byte in front, and it returns
  // -1 for a number that does not fit.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), o, 32) != 32 || BN_bn2binpad(ECDSA_SIG_get0_s(sig), o + 32, 32) != 32)
    return core::errors::New("crypto/ecdsa: signature out of range");
  return out;
}

core::Result<std::string> PrivateKey::DecryptOAEP(Hash oaep, Hash mgf1, std::string_view ciphertext,
                                                  std::string_view label) const {
  TC_CHECK(NeedRSA(k_));
  const EVP_MD* md = internal::MD(oaep);
  const EVP_MD* mgf = internal::MD(mgf1);
  if (!md || !mgf) return core::errors::New("crypto: requested hash function is unavailable");
  Ctx c{EVP_PKEY_CTX_new(k_->pkey, nullptr)};
  // The mask hash is set explicitly because OpenSSL otherwise takes the OAEP hash for MGF1 as
  // well, and the sender may have used two different ones.
  if (!c.c || EVP_PKEY_decrypt_init(c.c) != 1 || EVP_PKEY_CTX_set_rsa_padding(c.c, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(c.c, md) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(c.c, mgf) != 1)
    return Fail("crypto/rsa: decrypt setup failed");
  TC_CHECK(SetOAEPLabel(c.c, label));
  size_t n = 0;
  if (EVP_PKEY_decrypt(c.c, nullptr, &n, U(ciphertext), ciphertext.size()) != 1) {
    ERR_clear_error();
    return core::errors::New("crypto/rsa: decryption error");
  }
  std::string out(n, '\0');
  if (EVP_PKEY_decrypt(c.c, reinterpret_cast<unsigned char*>(out.data()), &n, U(ciphertext), ciphertext.size()) != 1) {
    // One text for every failure, so the answer tells nothing about the padding.
    ERR_clear_error();
    return core::errors::New("crypto/rsa: decryption error");
  }
  // The first call gave a bound taken from the key size; the plaintext is usually shorter, and n
  // now holds its true length.
  out.resize(n);
  return out;
}

core::Result<std::string> PrivateKey::MarshalPKCS8PEM() const {
  if (!k_) return core::errors::New("crypto: no key");
  BIO* b = BIO_new(BIO_s_mem());
  core::ScopeExit f([&] { BIO_free(b); });
  // No cipher and no password are given, so the key is written out unencrypted.
  if (PEM_write_bio_PrivateKey(b, k_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail("crypto: marshal private key");
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

core::Result<PrivateKey> GenerateRSAKey(int bits) {
  // Checked before the cast to unsigned, which would turn a negative count into a huge one.
  if (bits < 512) return core::errors::New("crypto/rsa: too few bits");
  EVP_PKEY* p = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!p) return Fail("crypto/rsa: key generation failed");
  return PrivateKey(std::make_shared<internal::Key>(p));
}

core::Result<PrivateKey> GenerateP256Key() {
  EVP_PKEY* p = EVP_EC_gen("P-256");
  if (!p) return Fail("crypto/ecdsa: key generation failed");
  return PrivateKey(std::make_shared<internal::Key>(p));
}

core::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  core::ScopeExit f([&] { BIO_free(b); });
  // A null password callback result refuses encrypted keys instead of prompting.
  auto no_pass = [](char*, int, int, void*) -> int { return 0; };
  EVP_PKEY* p = PEM_read_bio_PrivateKey(b, nullptr, no_pass, nullptr);
  if (!p) return Fail("crypto: failed to parse private key PEM");
  return PrivateKey(std::make_shared<internal::Key>(p));
}

core::Result<PrivateKey> ParsePrivateKeyDER(std::string_view der) {
  const unsigned char* q = U(der);
  // d2i_AutoPrivateKey works out the key's type from the structure of the DER. It moves the
  // pointer it is given, hence the separate q.
  EVP_PKEY* p = d2i_AutoPrivateKey(nullptr, &q, static_cast<long>(der.size()));
  if (!p) return Fail("crypto: failed to parse private key DER");
  return PrivateKey(std::make_shared<internal::Key>(p));
}

// The reference points into the shared Cert, so it lasts as long as some handle to that
// certificate does. An empty handle gets a static string, as a temporary would be gone on return.
const std::string& Certificate::Raw() const {
  static const std::string empty;
  return c_ ? c_->der : empty;
}
core::Time Certificate::NotBefore() const { return c_ ? c_->not_before : core::Time(); }
core::Time Certificate::NotAfter() const { return c_ ? c_->not_after : core::Time(); }

PublicKey Certificate::Key() const {
  if (!c_) return {};
  // X509_get_pubkey returns a reference of its own, which the new Key releases, so the public key
  // can outlive the certificate. A key OpenSSL cannot read gives an empty PublicKey.
  EVP_PKEY* p = X509_get_pubkey(c_->x);
  if (!p) return {};
  return crypto::PublicKey(std::make_shared<internal::Key>(p));
}

std::string Certificate::Subject() const { return c_ ? NameText(X509_get_subject_name(c_->x)) : ""; }
std::string Certificate::Issuer() const { return c_ ? NameText(X509_get_issuer_name(c_->x)) : ""; }
// X509_check_ca has several positive answers: besides a CA basic constraint, it accepts a
// self-signed version 1 certificate, or one without basic constraints whose key usage allows
// certificate signing.
bool Certificate::IsCA() const { return c_ && X509_check_ca(c_->x) > 0; }

core::Result<Certificate> ParseCertificate(std::string_view der) {
  const unsigned char* q = U(der);
  X509* x = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
  if (!x) return Fail("x509: malformed certificate");
  // d2i_X509 stops at the end of the certificate and leaves q there, so a q short of the end means
  // extra bytes follow. Refusing them keeps Raw equal to the certificate's own encoding.
  if (q != U(der) + der.size()) {
    X509_free(x);
    return core::errors::New("x509: trailing data");
  }
  auto c = std::make_shared<internal::Cert>();
  c->x = x;
  c->der = std::string(der);
  c->not_before = FromASN1(X509_get0_notBefore(x));
  c->not_after = FromASN1(X509_get0_notAfter(x));
  return Certificate(c);
}

core::Result<std::vector<std::string>> DecodeCertificatesPEM(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  core::ScopeExit f([&] { BIO_free(b); });
  std::vector<std::string> out;
  for (;;) {
    // Each call continues where the last one stopped and skips blocks of other kinds, such as a
    // private key in the same text.
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    if (!x) break;
    unsigned char* p = nullptr;
    int n = i2d_X509(x, &p);
    X509_free(x);
    if (n <= 0) return Fail("x509: encode certificate");
    out.emplace_back(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
  }
  // The loop ends on a failed read, and even a plain end of input puts an error on the queue.
  ERR_clear_error();
  if (out.empty()) return core::errors::New("x509: no CERTIFICATE block in PEM");
  return out;
}

std::string EncodeCertificatePEM(std::string_view der) {
  std::string b64 = Base64Encode(der), out = "-----BEGIN CERTIFICATE-----\n";
  // PEM lines hold 64 characters, and substr shortens the last one: 136 characters give lines of
  // 64, 64 and 8. A length that is a multiple of 64 adds no blank line.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

core::Result<std::string> CreateCertificate(const CertificateTemplate& t, const PublicKey& pub,
                                            const PrivateKey& signer, const Certificate* issuer) {
  if (pub.IsNull() || signer.IsNull()) return core::errors::New("x509: missing key");
  X509* x = X509_new();
  core::ScopeExit f([&] { X509_free(x); });
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set_int64(X509_get_serialNumber(x), t.serial);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(t.not_before.Unix()));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(t.not_after.Unix()));
  // This is x's own name, not a copy, so the entries added below go straight into the certificate.
  // It must be complete before the self-issued case copies it as the issuer name.
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [k, v] : t.subject)
    if (X509_NAME_add_entry_by_txt(name, k.c_str(), MBSTRING_UTF8, U(v), static_cast<int>(v.size()), -1, 0) != 1)
      return Fail("x509: bad subject");
  if (issuer && !issuer->IsNull())
    X509_set_issuer_name(x, X509_get_subject_name(issuer->impl()->x));
  else
    X509_set_issuer_name(x, name);
  X509_set_pubkey(x, pub.impl()->pkey);
  X509V3_CTX v3;
  // Gives the extension code its issuer and subject certificates; without an issuer the
  // certificate stands as its own.
  X509V3_set_ctx(&v3, issuer && !issuer->IsNull() ? issuer->impl()->x : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) -> core::Error {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!e) return Fail("x509: bad extension");
    // X509_add_ext appends a copy, so e is still ours to free.
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    return nullptr;
  };
  // Zero leaves the extension out. Otherwise the bits become OpenSSL's configuration text: 33 (1 +
  // 32) gives "critical,digitalSignature,keyCertSign".
  if (t.key_usage) {
    std::string ku = "critical";
    if (t.key_usage & static_cast<unsigned>(KeyUsage::kDigitalSignature)) ku += ",digitalSignature";
    if (t.key_usage & static_cast<unsigned>(KeyUsage::kKeyEncipherment)) ku += ",keyEncipherment";
    if (t.key_usage & static_cast<unsigned>(KeyUsage::kDataEncipherment)) ku += ",dataEncipherment";
    if (t.key_usage & static_cast<unsigned>(KeyUsage::kCertSign)) ku += ",keyCertSign";
    TC_CHECK(add(NID_key_usage, ku));
  }
  if (t.basic_constraints_valid)
    TC_CHECK(add(NID_basic_constraints, t.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE"));
  if (!t.dns_names.empty()) {
    std::string san;
    // The names are joined into one value: a.test and b.test give "DNS:a.test,DNS:b.test".
    for (const auto& d : t.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
    TC_CHECK(add(NID_subject_alt_name, san));
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above; a field changed after this would make it invalid.
  if (X509_sign(x, signer.impl()->pkey, EVP_sha256()) <= 0) return Fail("x509: signing failed");
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  if (n <= 0) return Fail("x509: encode certificate");
  std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return der;
}

}  // namespace crypto
