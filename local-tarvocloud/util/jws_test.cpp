/*
 * Checks the Base64URL functions, the on-site token and the reading of a domain ID. The token is
 * taken apart at its dots, its JSON is compared byte for byte and its signature is verified by
 * OpenSSL directly, so a mistake in the signing code can't hide behind the same mistake in the
 * check. The domain ID cases use made-up tokens with dummy outer parts, since only the middle one
 * is read.
 */
#include "local-tarvocloud/util/jws.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "platform/json/json.h"

namespace u = local_tarvocloud::util;

namespace {

// The signature is checked straight with OpenSSL, apart from the signing code.
struct Key {
  // Initialised before the constructor body runs, which exports this key to load it a second time
  // into pkey.
  crypto::PrivateKey key = *crypto::GenerateRSAKey(2048);
  EVP_PKEY* pkey = nullptr;
  Key() {
    // Must stay alive until the read is done: the memory BIO points into this text and doesn't
    // copy it.
    std::string pem = *key.MarshalPKCS8PEM();
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    pkey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ~Key() { EVP_PKEY_free(pkey); }
  bool Verify(std::string_view signed_text, std::string_view sig) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Success is exactly 1; OpenSSL reports a mismatch as 0 and other failures possibly as
    // negative numbers, which would pass as true. For RSA keys the default padding is PKCS #1
    // v1.5, the one RS256 uses.
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }
};

}  // namespace

TEST(Base64URL, DecodesWithOrWithoutPaddingAndRefusesTheRest) {
  struct Case {
    std::string in, out;  // out "!" followed by the error text: refused
  };
  // Length errors name the length rounded up to four, so "Y" reports byte 4 and "YQ===" byte 8;
  // character errors name the character's own place. "+" belongs to the standard alphabet, not the
  // URL one.
  const Case cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YWI", "ab"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"_-8", "\xff\xef"},
      {"Y", "!illegal base64 data at input byte 4"},
      {"YQ=a", "!illegal base64 data at input byte 3"},
      {"YQ===", "!illegal base64 data at input byte 8"},
      {"Y+Q", "!illegal base64 data at input byte 1"},
      {"YW J", "!illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    auto r = u::Base64URLDecode(c.in);
    if (c.out.starts_with("!")) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), c.out.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.out) << c.in;
      // Encoding gives the unpadded form, which must decode to the same bytes.
      EXPECT_EQ(*u::Base64URLDecode(u::Base64URLEncode(c.out)), c.out);
    }
  }
}

TEST(JWS, ClaimsAndSignature) {
  Key key;
  // A fixed time of issue makes the claims text predictable down to the byte.
  auto now = core::Time::Unix(1700000000);
  auto tok = u::CreateJWSTokenAt(key.key, core::Hour, "ann@example.com", now);
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  auto p1 = tok->find('.'), p2 = tok->rfind('.');
  // Different first and last dots prove there are at least three parts.
  ASSERT_NE(p1, p2);
  EXPECT_EQ(*u::Base64URLDecode(tok->substr(0, p1)), "{\"alg\":\"RS256\",\"typ\":\"JWT\"}");
  auto claims = *u::Base64URLDecode(tok->substr(p1 + 1, p2 - p1 - 1));
  EXPECT_EQ(claims,
            "{\"exp\":1700003600,\"iat\":1700000000,\"iss\":\"thirdparty/Cloud\",\"Type\":\"vmssec\","
            "\"Version\":\"v1\",\"lgn\":\"ann@example.com\"}");
  auto sig = u::Base64URLDecode(tok->substr(p2 + 1));
  ASSERT_TRUE(sig.ok());
  // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
  EXPECT_EQ(sig->size(), 256u);
  // The signed text runs up to the last dot, without it.
  EXPECT_TRUE(key.Verify(tok->substr(0, p2), *sig));
  // One more character in the text must break the signature.
  EXPECT_FALSE(key.Verify(tok->substr(0, p2) + "x", *sig));
  // No '=' padding anywhere.
  EXPECT_EQ(tok->find('='), std::string::npos);

  auto real = u::CreateJWSToken(key.key, core::Hour, "x");
  ASSERT_TRUE(real.ok());
  // A default-made key is null and must give an error, not a token.
  EXPECT_FALSE(u::CreateJWSToken(crypto::PrivateKey(), core::Hour, "x").ok());
}

TEST(JWS, DomainIDFromToken) {
  // Wraps claims as the middle part; "h" and "s" merely bring the count to three.
  auto tok = [](std::string claims) { return "h." + u::Base64URLEncode(claims) + ".s"; };
  EXPECT_EQ(u::GetDomainIDFromToken(tok("{\"DomainID\":42,\"x\":1}")), "42");
  EXPECT_EQ(u::GetDomainIDFromToken(tok("{\"DomainID\":1e3}")), "1000");
  EXPECT_EQ(u::GetDomainIDFromToken(tok("{\"x\":1}")), "");
  EXPECT_EQ(u::GetDomainIDFromToken(tok("{\"DomainID\":\"42\"}")), "");
  EXPECT_EQ(u::GetDomainIDFromToken(tok("not json")), "");
  // "!" is outside the alphabet, so decoding fails and the result is empty.
  EXPECT_EQ(u::GetDomainIDFromToken("h.!!!.s"), "");
  EXPECT_EQ(u::GetDomainIDFromToken("only.two"), "");
  // Unpadded parts of every length decode.
  for (std::string claims : {"{\"DomainID\":7}", "{\"DomainID\":77}", "{\"DomainID\":777}"})
    EXPECT_NE(u::GetDomainIDFromToken("h." + u::Base64URLEncode(claims) + ".s"), "") << claims;
}
