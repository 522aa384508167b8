/*
 * Wraps OpenSSL's digests and HMAC, and converts bytes to and from base64 and hexadecimal text.
 * The Hash value is mapped to an OpenSSL digest in one place, and a null result there becomes size
 * 0 or an error in the functions that use it. The URL base64 pair only swaps two characters around
 * the standard pair. The functions keep no state of their own, though LastError empties the
 * calling thread's OpenSSL error queue.
 */
#include "platform/crypto/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/core/fmt.h"
#include "platform/crypto/internal.h"

namespace crypto {

// Gives null for kNone and for a number outside the enum, so callers must test the result before
// using it.
const EVP_MD* internal::MD(Hash h) {
  switch (h) {
    case Hash::kSHA1:
      return EVP_sha1();
    case Hash::kSHA224:
      return EVP_sha224();
    case Hash::kSHA256:
      return EVP_sha256();
    case Hash::kSHA384:
      return EVP_sha384();
    case Hash::kSHA512:
      return EVP_sha512();
    case Hash::kNone:
      break;
  }
  return nullptr;
}

// Reports the oldest queued error and discards the rest, so a later failure is not explained by a
// stale entry. With an empty queue the text is just what.
std::string internal::LastError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

std::string HashName(Hash h) {
  switch (h) {
    case Hash::kSHA1:
      return "SHA-1";
    case Hash::kSHA224:
      return "SHA-224";
    case Hash::kSHA256:
      return "SHA-256";
    case Hash::kSHA384:
      return "SHA-384";
    case Hash::kSHA512:
      return "SHA-512";
    case Hash::kNone:
      break;
  }
  return "unknown hash";
}

size_t HashSize(Hash h) {
  const EVP_MD* md = internal::MD(h);
  return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

core::Result<std::string> Digest(Hash h, std::string_view data) {
  const EVP_MD* md = internal::MD(h);
  if (!md) return core::errors::New("crypto: requested hash function is unavailable");
  // EVP_MAX_MD_SIZE has room for the largest digest; n receives the actual length, for instance 32
  // for SHA-256.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1)
    return core::errors::New(internal::LastError("crypto: digest failed"));
  return std::string(reinterpret_cast<char*>(out), n);
}

core::Result<std::string> HMAC(Hash h, std::string_view key, std::string_view data) {
  const EVP_MD* md = internal::MD(h);
  if (!md) return core::errors::New("crypto: requested hash function is unavailable");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The leading :: picks OpenSSL's function; a plain HMAC here would name this one.
  if (!::HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), out, &n))
    return core::errors::New(internal::LastError("crypto: hmac failed"));
  return std::string(reinterpret_cast<char*>(out), n);
}

// Different lengths return at once, so the length is not hidden; only the content comparison takes
// time independent of the data.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast matters where char is signed: a byte such as 0xff would otherwise turn negative and
  // spoil the shifts.
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. "M" (0x4D) gives v = 0x4D0000, indices 19 and 16, hence
  // "TQ=="; "Ma" gives "TWE=".
  if (size_t rest = data.size() - i) {
    uint32_t v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string s = Base64Encode(data);
  for (char& ch : s) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return s;
}

core::Result<std::string> Base64URLDecode(std::string_view text) {
  std::string s(text);
  for (char& ch : s) {
    // This test has to come before the swap below, or a "+" from the input would look like a
    // translated "-". Line breaks are refused here because Base64Decode would skip them.
    if (ch == '+' || ch == '/' || ch == '\r' || ch == '\n')
      return core::Errorf("illegal base64 data at input byte %d", static_cast<int>(&ch - s.data()));
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  return Base64Decode(s);
}

core::Result<std::string> Base64Decode(std::string_view in) {
  std::string text;
  text.reserve(in.size());
  // Line breaks go first, so the positions in later errors count characters without them.
  for (char c : in)
    if (c != '\r' && c != '\n') text += c;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The position named is the start of the incomplete group: 10 characters report byte 8.
  if (text.size() % 4 != 0)
    return core::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(text.size() / 4 * 4));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      bool last = i + 4 == text.size();
      // Padding counts only in the last group, as its final character or final two. In "TQ=a" the
      // "=" is not followed by another, so it falls through to value() and is refused at byte 2.
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad) return core::Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i + k));
    }
    // Four 6-bit values make 24 bits, and each pad removes one output byte: "TQ==" gives 19, 16,
    // 0, 0 with two pads, so only 0x4D is written.
    uint32_t x = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += static_cast<char>(x >> 16);
    if (pad < 2) out += static_cast<char>((x >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(x & 0xff);
  }
  return out;
}

std::string HexEncode(std::string_view data, std::string_view sep) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < data.size(); i++) {
    // The separator goes between bytes and not at the ends: 0a ff with ":" becomes "0a:ff".
    if (i && !sep.empty()) out += sep;
    auto c = static_cast<unsigned char>(data[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

core::Result<std::string> HexDecode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The even length also guarantees that text[i + 1] exists in the loop. Empty text decodes to an
  // empty string.
  if (text.size() % 2 != 0) return core::errors::New("hex: odd length");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return core::errors::New("hex: invalid digit");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace crypto
