#include <gtest/gtest.h>

#include "platform/crypto/aes.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/keys.h"
#include "platform/crypto/random.h"

namespace crypto {
namespace {

TEST(Hex, DecodesWhatEncodeWritesAndRefusesTheRest) {
  EXPECT_EQ(*HexDecode("00ff7Fa0"), std::string("\x00\xff\x7f\xa0", 4));
  EXPECT_EQ(*HexDecode(HexEncode("any bytes\x01")), "any bytes\x01");
  EXPECT_EQ(*HexDecode(""), "");
  for (const char* bad : {"0", "0g", "zz", "a b0"}) EXPECT_FALSE(HexDecode(bad).ok()) << bad;
}

TEST(Hash, KnownDigests) {
  EXPECT_EQ(HexEncode(*Digest(Hash::kSHA1, "abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(*Digest(Hash::kSHA256, "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Digest(Hash::kSHA512, "").value().size(), 64u);
  EXPECT_FALSE(Digest(Hash::kNone, "x").ok());
  // RFC 4231 test case 2.
  EXPECT_EQ(HexEncode(*HMAC(Hash::kSHA256, "Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode("\x01\xab", ":"), "01:ab");
}

TEST(Base64, RoundTripAndStrictness) {
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmE="), "fooba");
  for (const char* bad : {"Zm9", "Zm9v YmE=", "Zg=a", "Z===", "Zm=v", "Zg==Zg==", "Zm9v!A=="})
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
}

TEST(Base64, URLAlphabet) {
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(*Base64URLDecode("-_8="), "\xfb\xff");
  for (const char* bad : {"+/8=", "-_8", "Zm9v\nYmE="}) EXPECT_FALSE(Base64URLDecode(bad).ok()) << bad;
}

TEST(RSA, SignVerifyAndOAEP) {
  auto key = GenerateRSAKey(2048);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_EQ(key->Type(), KeyType::kRSA);
  std::string d = *Digest(Hash::kSHA256, "message");
  std::string sig = *key->SignPKCS1v15(Hash::kSHA256, d);
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_FALSE(key->Public().VerifyPKCS1v15(Hash::kSHA256, d, sig));
  std::string bad = sig;
  bad[10] ^= 1;
  EXPECT_TRUE(key->Public().VerifyPKCS1v15(Hash::kSHA256, d, bad));
  EXPECT_TRUE(key->Public().VerifyPKCS1v15(Hash::kSHA1, Digest(Hash::kSHA1, "message").value(), sig));
  EXPECT_FALSE(key->SignPKCS1v15(Hash::kSHA256, "short").ok());

  for (Hash h : {Hash::kSHA1, Hash::kSHA256, Hash::kSHA512}) {
    std::string ct = *key->Public().EncryptOAEP(h, "0123456789abcdef");
    EXPECT_EQ(*key->DecryptOAEP(h, h, ct), "0123456789abcdef");
    ct[5] ^= 1;
    EXPECT_FALSE(key->DecryptOAEP(h, h, ct).ok());
  }
  // PEM round trip keeps the key.
  auto again = ParsePrivateKeyPEM(*key->MarshalPKCS8PEM());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Public().Equal(key->Public()));
  EXPECT_FALSE(ParsePrivateKeyPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").ok());
}

TEST(ECDSA, ES256SignaturesAreRawAndFresh) {
  auto key = GenerateP256Key();
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Type(), KeyType::kEC);
  std::string d = *Digest(Hash::kSHA256, "message");
  auto a = key->SignES256(d), b = key->SignES256(d);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  // The PKCS #8 form reads back as the same key and signs.
  auto again = ParsePrivateKeyPEM(*key->MarshalPKCS8PEM());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->SignES256(d).ok());
  EXPECT_EQ(key->SignES256("short").error().Message(), "crypto/ecdsa: input must be a SHA-256 digest");
  EXPECT_EQ(GenerateRSAKey(1024)->SignES256(d).error().Message(), "crypto: key is not an ECDSA key");
}

TEST(X509, CreateAndParse) {
  auto key = *GenerateRSAKey(2048);
  CertificateTemplate t;
  t.subject = {{"CN", "sp.example"}};
  t.not_before = core::Time::Unix(1700000000);
  t.not_after = core::Time::Unix(1800000000);
  auto der = CreateCertificate(t, key.Public(), key);
  ASSERT_TRUE(der.ok()) << der.error().Message();
  auto cert = ParseCertificate(*der);
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(cert->Raw(), *der);
  EXPECT_EQ(cert->NotBefore().Unix(), 1700000000);
  EXPECT_EQ(cert->NotAfter().Unix(), 1800000000);
  EXPECT_EQ(cert->Subject(), "CN=sp.example");
  EXPECT_FALSE(cert->IsCA());
  EXPECT_TRUE(cert->Key().Equal(key.Public()));
  auto pems = DecodeCertificatesPEM(EncodeCertificatePEM(*der) + EncodeCertificatePEM(*der));
  ASSERT_TRUE(pems.ok());
  EXPECT_EQ(pems->size(), 2u);
  EXPECT_FALSE(ParseCertificate(der->substr(0, der->size() - 1)).ok());
  EXPECT_FALSE(ParseCertificate(*der + "x").ok());
}

TEST(AES, GCMAndCBC) {
  EXPECT_EQ(AESKey::New("short").error().Message(), "crypto/aes: invalid key size 5");
  for (size_t n : {16, 24, 32}) {
    auto key = *AESKey::New(*RandomBytes(n));
    std::string nonce = *RandomBytes(12);
    std::string sealed = *key.SealGCM(nonce, "secret assertion");
    EXPECT_EQ(*key.OpenGCM(nonce, sealed), "secret assertion");
    sealed[3] ^= 0x40;
    EXPECT_FALSE(key.OpenGCM(nonce, sealed).ok());
    EXPECT_FALSE(key.OpenGCM(nonce, "short").ok());
    std::string iv = *RandomBytes(16), data(32, 'z');
    EXPECT_EQ(*key.DecryptCBC(iv, *key.EncryptCBC(iv, data)), data);
    EXPECT_FALSE(key.DecryptCBC(iv, "not whole").ok());
  }
}

}  // namespace
}  // namespace crypto
