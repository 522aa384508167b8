/*
 * Makes RSA key pairs as PEM text, loads PKCS #1 private keys and decrypts hex-coded AES-CFB text,
 * all with OpenSSL. Keys leave through Encode, which serves both PEM and DER, and come in through
 * ParsePrivateKey, which checks the shape of the data before OpenSSL decodes it. OpenSSL keeps its
 * errors in a queue per thread, so failure paths here empty it to keep old errors out of later
 * messages. Its objects are freed by hand until a key has moved into an Impl.
 */
#include "local-tarvocloud/util/keys.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/core/fmt.h"

namespace local_tarvocloud::util {

// Owns the key from the moment it is assigned; freeing null does nothing, so an empty Impl is
// fine.
struct RSAPrivateKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

namespace {
std::string OpenSSLError() {
  // Takes the oldest error, usually the root cause, then drops the rest. Zero means the queue was
  // empty.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

core::Result<std::string> Encode(EVP_PKEY* key, int selection, const char* format) {
  // For RSA keys "type-specific" means the PKCS #1 layout, for private and public keys alike.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, format, "type-specific", nullptr);
  // OpenSSL can return a context that has no fitting encoder, so a non-null pointer isn't enough.
  // Freeing a null context is allowed.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx) == 0) {
    OSSL_ENCODER_CTX_free(ctx);
    return core::Errorf("no encoder for the key: %s", OpenSSLError());
  }
  // Null tells OpenSSL to allocate the buffer itself, which then has to be released with
  // OPENSSL_free.
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = OSSL_ENCODER_to_data(ctx, &data, &len);
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) return core::Errorf("encoding the key: %s", OpenSSLError());
  // The length is passed because DER may contain zero bytes.
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}
// Whether DER is shaped as a PKCS #1 private key: a sequence whose first two elements are
// integers (version, modulus). A PKCS #8 key has an algorithm sequence second.
bool LooksPKCS1(const unsigned char* p, size_t n) {
  size_t i = 0;
  // Reads one tag and length at i and moves i to the content, without skipping it. False if the
  // tag differs or the content would run past the end.
  auto header = [&](unsigned char tag, size_t* len) {
    if (i + 2 > n || p[i] != tag) return false;
    size_t l = p[i + 1];
    i += 2;
    // Long form: the low seven bits say how many length bytes follow. 82 04 A4 means two bytes,
    // 0x04A4, so 1188.
    if (l & 0x80) {
      size_t k = l & 0x7f;
      // A count of zero marks an indefinite length, which DER forbids; more than four bytes are
      // refused.
      if (k == 0 || k > 4 || i + k > n) return false;
      l = 0;
      for (size_t j = 0; j < k; ++j) l = (l << 8) | p[i + j];
      i += k;
    }
    *len = l;
    return i + l <= n;
  };
  size_t len = 0;
  if (!header(0x30, &len)) return false;
  if (!header(0x02, &len)) return false;
  // Skips the version's content. The sequence above wasn't skipped, because its elements lie
  // inside it.
  i += len;
  return header(0x02, &len);
}
}  // namespace

int RSAPrivateKey::Bits() const { return impl_ ? EVP_PKEY_get_bits(impl_->key) : 0; }

std::string RSAPrivateKey::PKCS1DER() const {
  // An object without a key gives "", as does a failed export below.
  if (!impl_) return "";
  auto r = Encode(impl_->key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER");
  return r.ok() ? *r : "";
}

core::Result<RSAKeyPair> CreateRSAKeys() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) return core::Errorf("generating RSA key: %s", OpenSSLError());
  auto priv = Encode(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM");
  auto pub = Encode(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM");
  // Freed before either result is looked at, so both error returns leave nothing behind.
  EVP_PKEY_free(key);
  if (!priv) return priv.error();
  if (!pub) return pub.error();
  return RSAKeyPair{*priv, *pub};
}

core::Result<RSAPrivateKey> ParsePrivateKey(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Reads the first PEM block. Its label is not compared; the content decides later whether the
  // key is accepted.
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (!ok) {
    ERR_clear_error();
    return core::errors::New("Private block not found");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  EVP_PKEY* key = nullptr;
  // PKCS #1 only ("type-specific"); a PKCS #8 key is refused as the format it is not.
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  // The decoder moves p forward and lowers left, so data keeps the start for freeing, and left ==
  // 0 proves nothing follows the key.
  const unsigned char* p = data;
  size_t left = static_cast<size_t>(len);
  // The order counts: the shape is checked before the decoder runs, so a PKCS #8 key never gets to
  // it.
  bool decoded = dctx && LooksPKCS1(data, static_cast<size_t>(len)) && OSSL_DECODER_from_data(dctx, &p, &left) &&
                 key != nullptr && left == 0;
  OSSL_DECODER_CTX_free(dctx);
  OPENSSL_free(data);
  if (!decoded) {
    // The key can be set even on failure, for instance when bytes were left over after it.
    EVP_PKEY_free(key);
    ERR_clear_error();
    return core::errors::New("x509: failed to parse private key: not a PKCS #1 RSA private key");
  }
  auto impl = std::make_shared<RSAPrivateKey::Impl>();
  impl->key = key;
  return RSAPrivateKey(std::move(impl));
}

namespace {
core::Error InvalidByte(unsigned char c) {
  std::string m = core::Sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(c));
  // Only printable ASCII is shown as itself: "g" gives "U+0067 'g'", a line feed just "U+000A".
  if (c >= 0x20 && c < 0x7f) m += std::string(" '") + static_cast<char>(c) + "'";
  return core::errors::New(m);
}
}  // namespace

core::Result<std::string> DecodeHex(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = val(s[i]), lo = val(s[i + 1]);
    // The high digit is tested first so that the error names the leftmost bad character.
    if (hi < 0) return InvalidByte(static_cast<unsigned char>(s[i]));
    if (lo < 0) return InvalidByte(static_cast<unsigned char>(s[i + 1]));
    // "4a" gives 4 * 16 + 10 = 74.
    out += static_cast<char>(hi * 16 + lo);
  }
  if (s.size() % 2 == 1) {
    // A bad last character is reported before the odd length: "abx" names the x, "abc" the length.
    if (val(s[i]) < 0) return InvalidByte(static_cast<unsigned char>(s[i]));
    return core::errors::New("encoding/hex: odd length hex string");
  }
  return out;
}

core::Result<std::string> AESCFBDecryptHEXText(std::string_view key_hex, std::string_view text_hex) {
  std::string key = TC_TRY(DecodeHex(key_hex));
  std::string text = TC_TRY(DecodeHex(text_hex));
  const EVP_CIPHER* cipher = nullptr;
  // The key's length in bytes picks the AES variant, so the hex text has 32, 48 or 64 digits.
  switch (key.size()) {
    case 16:
      cipher = EVP_aes_128_cfb128();
      break;
    case 24:
      cipher = EVP_aes_192_cfb128();
      break;
    case 32:
      cipher = EVP_aes_256_cfb128();
      break;
    default:
      return core::Errorf("crypto/aes: invalid key size %d", key.size());
  }
  // The first 16 bytes are the initialisation vector. Without this check the subtraction below
  // would wrap around; exactly 16 bytes give an empty result.
  if (text.size() < 16) return core::errors::New("ciphertext too short");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // CFB works like a stream cipher, so the plain text is as long as the data after the vector and
  // has no padding to remove.
  std::string out(text.size() - 16, '\0');
  int n = 0, fin = 0;
  bool ok =
      EVP_DecryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(text.data())) &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(text.data() + 16), static_cast<int>(text.size() - 16)) &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &fin);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return core::Errorf("aes-cfb decryption: %s", OpenSSLError());
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

}  // namespace local_tarvocloud::util
