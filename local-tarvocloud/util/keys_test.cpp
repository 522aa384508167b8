#include "local-tarvocloud/util/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace local_tarvocloud::util {
namespace {

TEST(Keys, CreatedPairParsesBack) {
  auto pair = CreateRSAKeys();
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  EXPECT_EQ(pair->private_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pair->public_pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  auto key = ParsePrivateKey(pair->private_pem);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->Bits(), 2048);
  EXPECT_NE(CreateRSAKeys()->private_pem, pair->private_pem);
}

TEST(Keys, ParsePrivateKeyRefusals) {
  EXPECT_EQ(ParsePrivateKey("no pem here").error().Message(), "Private block not found");
  EXPECT_EQ(ParsePrivateKey("").error().Message(), "Private block not found");

  // The same kind of key in PKCS #8 form is not a PKCS #1 key.
  EVP_PKEY* k = EVP_RSA_gen(1024);
  BIO* b = BIO_new(BIO_s_mem());
  ASSERT_EQ(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string pkcs8(data, n);
  BIO_free(b);
  EVP_PKEY_free(k);
  ASSERT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto r = ParsePrivateKey(pkcs8);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message(), "Private block not found");
}

TEST(Keys, AESCFBDecryptHEXText) {
  const std::string key128 = "000102030405060708090a0b0c0d0e0f";
  struct Case {
    std::string key, text;
    std::string want;   // plain text when ok
    std::string error;  // error text otherwise
  } cases[] = {
      {key128,
       "0f0e0d0c0b0a09080706050403020100"
       "50c68ae6d33e3e9b3e30d3a956ded906b1fc2a6de6aa4338616c7ece70d20a805a76ace12ea23aa18c55d10b8af42e7d",
       "postgres://u:p@localhost:5432/db?sslmode=disable", ""},
      {"000102030405060708090A0B0C0D0E0F000102030405060708090a0b0c0d0e0f", "0000000000000000000000000000000004", "x",
       ""},
      {key128, "0f0e0d0c0b0a09080706050403020100", "", ""},  // IV only: empty text
      {"0001020304050607080910111213141516171819", "00", "", "crypto/aes: invalid key size 20"},
      {key128, "abc", "", "encoding/hex: odd length hex string"},
      {key128, "zz", "", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "00", "", "encoding/hex: invalid byte: U+0067 'g'"},
      {key128, "00112233", "", "ciphertext too short"},
  };
  for (const auto& c : cases) {
    auto r = AESCFBDecryptHEXText(c.key, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace local_tarvocloud::util
