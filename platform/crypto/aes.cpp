#include "platform/crypto/aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/core/fmt.h"
#include "platform/crypto/internal.h"
#include "platform/crypto/random.h"

namespace crypto {
namespace {

const EVP_CIPHER* Cipher(size_t key, bool gcm) {
  switch (key) {
    case 16:
      return gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc();
    case 24:
      return gcm ? EVP_aes_192_gcm() : EVP_aes_192_cbc();
    case 32:
      return gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
  }
  return nullptr;
}

struct Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* W(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

core::Result<std::string> CBC(const std::string& key, std::string_view iv, std::string_view data, bool enc) {
  if (iv.size() != kAESBlockSize) return core::errors::New("crypto/cipher: IV length must equal block size");
  if (data.size() % kAESBlockSize) return core::errors::New("crypto/cipher: input not full blocks");
  Ctx c;
  if (EVP_CipherInit_ex(c.c, Cipher(key.size(), false), nullptr, U(key), U(iv), enc ? 1 : 0) != 1)
    return core::errors::New(internal::LastError("crypto/cipher: init"));
  EVP_CIPHER_CTX_set_padding(c.c, 0);
  std::string out(data.size() + kAESBlockSize, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(c.c, W(out), &n, U(data), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(c.c, W(out) + n, &m) != 1)
    return core::errors::New(internal::LastError("crypto/cipher: cbc"));
  out.resize(static_cast<size_t>(n + m));
  return out;
}

}  // namespace

core::Result<AESKey> AESKey::New(std::string_view key) {
  if (!Cipher(key.size(), false))
    return core::Errorf("crypto/aes: invalid key size %d", static_cast<int64_t>(key.size()));
  return AESKey(std::string(key));
}

core::Result<std::string> AESKey::SealGCM(std::string_view nonce, std::string_view plaintext,
                                          std::string_view aad) const {
  if (nonce.size() != kGCMNonceSize) return core::errors::New("crypto/cipher: incorrect nonce length given to GCM");
  Ctx c;
  std::string out(plaintext.size() + kGCMTagSize, '\0');
  int n = 0, m = 0;
  if (EVP_EncryptInit_ex(c.c, Cipher(key_.size(), true), nullptr, U(key_), U(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(c.c, nullptr, &n, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(c.c, W(out), &n, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.c, W(out) + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.c, EVP_CTRL_GCM_GET_TAG, kGCMTagSize, W(out) + plaintext.size()) != 1)
    return core::errors::New(internal::LastError("crypto/cipher: gcm seal"));
  return out;
}

core::Result<std::string> AESKey::OpenGCM(std::string_view nonce, std::string_view sealed, std::string_view aad) const {
  if (nonce.size() != kGCMNonceSize) return core::errors::New("crypto/cipher: incorrect nonce length given to GCM");
  if (sealed.size() < kGCMTagSize) return core::errors::New("cipher: message authentication failed");
  size_t len = sealed.size() - kGCMTagSize;
  std::string tag(sealed.substr(len));
  Ctx c;
  std::string out(len + kAESBlockSize, '\0');
  int n = 0, m = 0;
  bool ok = EVP_DecryptInit_ex(c.c, Cipher(key_.size(), true), nullptr, U(key_), U(nonce)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(c.c, nullptr, &n, U(aad), static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(c.c, W(out), &n, U(sealed), static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.c, EVP_CTRL_GCM_SET_TAG, kGCMTagSize, W(tag)) == 1 &&
            EVP_DecryptFinal_ex(c.c, W(out) + n, &m) == 1;
  ERR_clear_error();
  if (!ok) return core::errors::New("cipher: message authentication failed");
  out.resize(static_cast<size_t>(n + m));
  return out;
}

core::Result<std::string> AESKey::EncryptCBC(std::string_view iv, std::string_view data) const {
  return CBC(key_, iv, data, true);
}
core::Result<std::string> AESKey::DecryptCBC(std::string_view iv, std::string_view data) const {
  return CBC(key_, iv, data, false);
}

core::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(W(out), static_cast<int>(n)) != 1)
    return core::errors::New(internal::LastError("crypto/rand: source failed"));
  return out;
}

}  // namespace crypto
