/*
 * Opens encrypted assertions in two stages: the provider's RSA key unwraps a symmetric key, and
 * that AES key decrypts the assertion's bytes. DecryptSymmetricKey does the first stage,
 * DecryptBytes calls it and does the second, and Decrypt goes on to parse the plaintext into an
 * assertion. The algorithm names in the message choose the path, and a name that is not listed
 * here is an error.
 */
#include "local-tarvocloud/lib/saml2/saml2.h"
#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/crypto/aes.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::lib::saml2 {
namespace {

constexpr std::string_view kDigestSHA1 = "http://www.w3.org/2000/09/xmldsig#sha1";
constexpr std::string_view kDigestSHA256 = "http://www.w3.org/2000/09/xmldsig#sha256";
constexpr std::string_view kDigestSHA512 = "http://www.w3.org/2000/09/xmldsig#sha512";

// Base64 texts in XML are often broken into lines.
std::string Compact(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

// Serves error messages only. Callers print it with %.11s, which keeps the first four bytes of the
// digest: four hex pairs and three colons are 11 characters.
std::string debugKeyFp(std::string_view der) {
  if (der.empty()) return "";
  return crypto::HexEncode(crypto::Digest(crypto::Hash::kSHA1, der).value(), ":");
}

// The key pair must hold a certificate even if the message names none, since Certificate[0] is
// what the message's certificate is compared with, byte for byte. A message without X509Data skips
// that comparison and goes straight to unwrapping.
core::Result<crypto::AESKey> DecryptSymmetricKey(const types::EncryptedKey& ek, const DecryptionKeyPair& kp) {
  if (kp.Certificate.empty()) return core::errors::New("decryption key pair has no certificate attached");
  if (!ek.X509Data.empty()) {
    auto cert = crypto::Base64Decode(Compact(ek.X509Data));
    if (!cert.ok()) return core::Errorf("error decoding EncryptedKey certificate: %v", cert.error());
    if (*cert != kp.Certificate[0])
      return core::Errorf("key decryption attempted with mismatched cert, SP cert(%.11s), assertion cert(%.11s)",
                          debugKeyFp(kp.Certificate[0]), debugKeyFp(*cert));
  }
  std::string cipher = TC_TRY(crypto::Base64Decode(Compact(ek.CipherValue)));
  if (kp.PrivateKey.Type() != crypto::KeyType::kRSA) return core::errors::New("no cipher for decoding symmetric key");
  const std::string& dm = ek.EncryptionMethod.DigestMethod.Algorithm;
  crypto::Hash h;
  // A missing digest method means SHA-1, the default of XML Encryption for OAEP.
  if (dm.empty() || dm == kDigestSHA1)
    h = crypto::Hash::kSHA1;
  else if (dm == kDigestSHA256)
    h = crypto::Hash::kSHA256;
  else if (dm == kDigestSHA512)
    h = crypto::Hash::kSHA512;
  else
    return core::Errorf("unsupported digest algorithm: %v", dm);
  const std::string& alg = ek.EncryptionMethod.Algorithm;
  if (alg.empty()) return core::errors::New("missing encryption algorithm");
  if (alg != kMethodRSAOAEP && alg != kMethodRSAOAEP2) return core::Errorf("unsupported encryption algorithm: %s", alg);
  // The chosen hash is passed for both hash arguments; a message that names SHA-256 is unwrapped
  // with SHA-256 in both places.
  auto key = kp.PrivateKey.DecryptOAEP(h, h, cipher);
  if (!key.ok()) return core::Errorf("rsa internal error: %v", key.error());
  return crypto::AESKey::New(*key);
}

core::Result<std::string> DecryptBytes(const types::EncryptedAssertion& ea, const DecryptionKeyPair& kp) {
  std::string data = TC_TRY(crypto::Base64Decode(Compact(ea.CipherValue)));
  // The wrapped key may come in either of two places in the record; the detached one is used when
  // EncryptedKey has no cipher text.
  const types::EncryptedKey& ek = ea.EncryptedKey.CipherValue.empty() ? ea.DetEncryptedKey : ea.EncryptedKey;
  auto key = DecryptSymmetricKey(ek, kp);
  if (!key.ok()) return core::Errorf("cannot decrypt, error retrieving private key: %s", key.error());
  const std::string& alg = ea.EncryptionMethod.Algorithm;
  if (alg == kMethodAES128GCM) {
    // The nonce is the front of the data and the rest goes to OpenGCM. Without this check the
    // second substr would start past the end for short input.
    if (data.size() < crypto::kGCMNonceSize) return core::errors::New("cannot open AES-GCM: ciphertext too short");
    auto plain =
        key->OpenGCM(data.substr(0, crypto::kGCMNonceSize), std::string_view(data).substr(crypto::kGCMNonceSize));
    if (!plain.ok()) return core::Errorf("cannot open AES-GCM: %s", plain.error());
    return *plain;
  }
  if (alg == kMethodAES128CBC || alg == kMethodAES256CBC) {
    // One block is the IV and at least one more must follow. With 16-byte blocks, 32 bytes pass,
    // 16 are too few and 40 are not whole blocks.
    if (data.size() < 2 * crypto::kAESBlockSize || data.size() % crypto::kAESBlockSize)
      return core::errors::New("cannot decrypt AES-CBC: ciphertext is not whole blocks after the IV");
    std::string plain = TC_TRY(
        key->DecryptCBC(data.substr(0, crypto::kAESBlockSize), std::string_view(data).substr(crypto::kAESBlockSize)));
    // Trailing zero bytes go first, so the last byte left is never zero and the pad count below is
    // at least 1.
    plain = core::strings::TrimRight(std::move(plain), std::string_view("\0", 1));
    if (plain.empty()) return core::errors::New("cannot decrypt AES-CBC: empty plaintext");
    // The last byte says how many bytes to drop, itself included; the other pad bytes are not
    // looked at, as XML Encryption lets them hold anything. A 32-byte plaintext ending in 5
    // becomes 27 bytes, and a count equal to the size leaves an empty string.
    size_t pad = static_cast<unsigned char>(plain.back());
    if (pad > plain.size()) return core::errors::New("cannot decrypt AES-CBC: bad padding");
    plain.erase(plain.size() - pad);
    return plain;
  }
  return core::Errorf("unknown symmetric encryption method %q", alg);
}

// Gives a decoded assertion and checks neither its signature nor its times. decryptAssertions
// calls DecryptBytes instead, because it needs the XML tree for the signature check that follows.
core::Result<types::Assertion> Decrypt(const types::EncryptedAssertion& ea, const DecryptionKeyPair& kp) {
  auto plain = DecryptBytes(ea, kp);
  if (!plain.ok()) return core::Errorf("Error decrypting assertion: %v", plain.error());
  auto doc = xml::Parse(*plain);
  if (!doc.ok()) return core::Errorf("Error unmarshaling assertion: %v", doc.error());
  auto a = types::DecodeAssertion(*doc->Root());
  if (!a.ok()) return core::Errorf("Error unmarshaling assertion: %v", a.error());
  return *a;
}

}  // namespace local_tarvocloud::lib::saml2
