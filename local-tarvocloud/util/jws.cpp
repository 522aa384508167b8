/*
 * Builds signed RS256 tokens and reads one claim back out of a token. For signing, header and
 * claims become JSON, each is encoded as Base64URL, and the two joined by a dot are hashed and
 * signed. Reading goes the other way for the middle part only and does not look at the signature.
 * Both directions share the Base64 functions, which write no padding and accept it when reading.
 */
#include "local-tarvocloud/util/jws.h"

#include <array>

#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"

namespace local_tarvocloud::util {

namespace {

// The order in fields() is the order in the JSON. Claims marked kOmitEmpty vanish while unset, as
// aud, jti, nbf and sub do here; Type, Version and lgn are written even when empty.
struct Claims {
  std::string aud;
  int64_t exp = 0;
  std::string jti;
  int64_t iat = 0;
  std::string iss;
  int64_t nbf = 0;
  std::string sub;
  std::string Type;
  std::string Version;
  std::string lgn;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("aud", &Claims::aud, dyn::kOmitEmpty), dyn::F("exp", &Claims::exp, dyn::kOmitEmpty),
                           dyn::F("jti", &Claims::jti, dyn::kOmitEmpty), dyn::F("iat", &Claims::iat, dyn::kOmitEmpty),
                           dyn::F("iss", &Claims::iss, dyn::kOmitEmpty), dyn::F("nbf", &Claims::nbf, dyn::kOmitEmpty),
                           dyn::F("sub", &Claims::sub, dyn::kOmitEmpty), dyn::F("Type", &Claims::Type),
                           dyn::F("Version", &Claims::Version), dyn::F("lgn", &Claims::lgn));
  }
};

struct JWSHeader {
  std::string alg = "RS256";
  std::string typ = "JWT";
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("alg", &JWSHeader::alg), dyn::F("typ", &JWSHeader::typ));
  }
};

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// Three bytes become four characters. A rest of one byte gives two characters and a rest of two
// gives three.
std::string Base64URLEncode(std::string_view data) {
  std::string out;
  size_t i = 0;
  // Without the cast a byte above 0x7F could be negative and spill ones over its neighbours when
  // the parts are joined.
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == data.size()) {
    // For "a" (0x61) v is 0x610000; the top six bits are 24, "Y", and the next six 16, "Q", giving
    // "YQ".
    uint32_t v = b(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (i + 2 == data.size()) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

namespace {
// The value of each character of the alphabet, -1 for any other: every token check
// decodes its claims, so a search of the alphabet per character shows.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();
}  // namespace

core::Result<std::string> Base64URLDecode(std::string_view text) {
  const size_t n = text.size();
  // The length rounded up to a multiple of four, as if the padding were complete: 2 gives 4, 5
  // gives 8.
  const size_t padded = (n + 3) / 4 * 4;
  size_t end = text.find('=');
  if (end == std::string_view::npos) end = n;
  // After the first "=" nothing but "=" may follow; "YQ=a" fails at byte 3.
  for (size_t i = end; i < n; i++)
    if (text[i] != '=') return core::Errorf("illegal base64 data at input byte %d", static_cast<int>(i));
  // Counts the padding needed to fill the last group, written or not: 2 for "YQ", "YQ=" and "YQ=="
  // alike, but 6 for "YQ===".
  const size_t pad = padded - end;
  // Only whole bytes count: 2 characters hold 12 bits and give 1 byte, 3 hold 18 and give 2. The
  // loop fills exactly this many.
  std::string out(end * 6 / 8, '\0');
  uint32_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (size_t i = 0; i < end; i++) {
    int v = kDecode[static_cast<unsigned char>(text[i])];
    if (v < 0) return core::Errorf("illegal base64 data at input byte %d", static_cast<int>(i));
    // Older bits shift out at the top, which does no harm: at most 12 low bits are still waiting
    // to be used.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Checked last, so a bad character is reported before a bad length. A single character left over
  // has only 6 bits, too few for a byte.
  if (pad > 2 || end % 4 == 1) return core::Errorf("illegal base64 data at input byte %d", static_cast<int>(padded));
  return out;
}

core::Result<std::string> CreateJWSToken(const crypto::PrivateKey& key, core::Duration lifetime,
                                         std::string_view login) {
  return CreateJWSTokenAt(key, lifetime, login, core::Now());
}

core::Result<std::string> CreateJWSTokenAt(const crypto::PrivateKey& key, core::Duration lifetime,
                                           std::string_view login, core::Time now) {
  Claims c;
  c.iat = now.Unix();
  // Times are whole Unix seconds: issued at 1700000000 for an hour, the token expires at
  // 1700003600.
  c.exp = now.Add(lifetime).Unix();
  c.iss = "thirdparty/Cloud";
  c.Type = "vmssec";
  c.Version = "v1";
  c.lgn = std::string(login);
  // Kept as one string because the signature covers exactly these bytes; the same text is returned
  // with the signature added.
  std::string signing = Base64URLEncode(json::Marshal(JWSHeader{})) + "." + Base64URLEncode(json::Marshal(c));
  // IsNull comes first so that the type is asked only of a real key.
  if (key.IsNull() || key.Type() != crypto::KeyType::kRSA)
    return core::errors::New("key is invalid: not an RSA private key");
  auto digest = crypto::Digest(crypto::Hash::kSHA256, signing);
  if (!digest.ok()) return digest.error();
  auto sig = key.SignPKCS1v15(crypto::Hash::kSHA256, *digest);
  if (!sig.ok()) return sig.error();
  return signing + "." + Base64URLEncode(*sig);
}

std::string GetDomainIDFromToken(std::string_view token) {
  auto parts = core::strings::Split(token, ".");
  // Fewer than three parts is no token; parts after the third are ignored.
  if (parts.size() < 3) return "";
  auto payload = Base64URLDecode(parts[1]);
  if (!payload.ok()) return "";
  json::Value claims;
  // Unmarshal returns an error that is true on failure. Valid JSON that isn't an object, such as a
  // list, is turned away too.
  if (json::Unmarshal(*payload, claims) || !claims.IsObject()) return "";
  const json::Value* id = claims.Find("DomainID");
  // A number in quotes does not count: "42" as a string gives "".
  if (!id || !id->IsNumber()) return "";
  // Prints without exponent or decimals, so 1e3 becomes "1000".
  return core::Sprintf("%.0f", id->AsFloat());
}

}  // namespace local_tarvocloud::util
