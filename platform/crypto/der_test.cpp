#include "platform/crypto/der.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/crypto/hash.h"

namespace crypto {
namespace {

TEST(DER, IntegerSequencesFromPEM) {
  // SEQUENCE { INTEGER 0, INTEGER 5, INTEGER 65537 }
  const std::string der("\x30\x0b\x02\x01\x00\x02\x01\x05\x02\x03\x01\x00\x01", 13);
  std::string pem = "-----BEGIN DSA PRIVATE KEY-----\n" + Base64Encode(der) + "\n-----END DSA PRIVATE KEY-----\n";
  auto block = DecodeFirstPEMBlock("junk before\n" + pem);
  ASSERT_TRUE(block.ok()) << block.error().Message();
  auto ints = DERIntegerSequence(*block + "trailing");
  ASSERT_TRUE(ints.ok()) << ints.error().Message();
  EXPECT_EQ(*ints, (std::vector<std::string>{"0", "5", "65537"}));

  EXPECT_FALSE(DecodeFirstPEMBlock("no block").ok());
  EXPECT_FALSE(DERIntegerSequence("\x04\x01x").ok()) << "not a sequence";
  EXPECT_FALSE(DERIntegerSequence(std::string("\x30\x03\x04\x01x", 5)).ok()) << "not integers";
}

TEST(DER, ReadsAnOpenSSLDSAKey) {
  char path[] = "/tmp/tc-dsa-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // OpenSSL 3 writes PKCS #8 unless asked for the traditional form.
  std::string cmd = std::string(
                        "/usr/bin/openssl dsaparam -genkey -noout 1024 2>/dev/null | "
                        "/usr/bin/openssl pkey -traditional -out ") +
                    path + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::remove(path);
  auto block = DecodeFirstPEMBlock(ss.str());
  ASSERT_TRUE(block.ok());
  auto ints = DERIntegerSequence(*block);
  ASSERT_TRUE(ints.ok()) << ints.error().Message();
  ASSERT_EQ(ints->size(), 6u);
  EXPECT_EQ((*ints)[0], "0");
  EXPECT_GT((*ints)[1].size(), 300u) << "a 1024-bit p";
}

}  // namespace
}  // namespace crypto
