/*
 * Tests the DH and DSA wrappers against fixed keys and against independent programs. DH results
 * are compared between two sides and with Python's modular power, and range limits are probed on
 * either side of the boundary. DSA signatures are checked by the class itself and by the openssl
 * command, then under several threads sharing one key. The helpers at the top find a program, run
 * it for one line of output and write its input files.
 */
#include "platform/crypto/dh.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"

namespace crypto {
namespace {

// The 512-bit group that deployed on-site servers hold.
constexpr std::string_view kP =
    "10892047006062559555393690033708627139756590395764323074985826229129117255804315237130512115048610637408718287174"
    "940460111436427634259224424063697096479011";
// The same group in PEM form; PEMAndDecimalGiveOneGroup expects it to yield kP and the generator
// 5.
constexpr std::string_view kPEM =
    "-----BEGIN DH PARAMETERS-----\n"
    "MEYCQQDP9zd9PpGYQqy9Gn8F9jiBxiR8wSD6S8Slv+rDJUJaetXpY63Iii/UjbB6\n"
    "yaDX8xyAcEsM/IzwDXyqHTTw8xEjAgEF\n"
    "-----END DH PARAMETERS-----\n";

// A 1024/160 test key made with the openssl tool; pub.pem is its public half.
constexpr std::string_view kDsaP =
    "94710251085462909443984212579049719606469851726001069983999695806039507879144905172723849925146668824344347698765"
    "682849481709821867406449202809476441306934953770267277834910402576612783711153376485371769404850199133484984323093"
    "092740203762192847695350708922339181379184122491282370825300426291637237365809339";
constexpr std::string_view kDsaQ = "758341325460343545948828852940830537017208191599";
constexpr std::string_view kDsaG =
    "30063468957162202657444407006032573293738000292617791475373115973591160809014655820090393919230834803934991555309"
    "912972633499548896975613011221329318041394704701325658381539227087465226345326419007293437247913897783609286921615"
    "2654265549760508809621340088955579236592963520364302083012894445822958529774203";
constexpr std::string_view kDsaPub =
    "51270144694774436801781529658261557587428838247486207505674169767058298851375895122779150654239537293807370783494"
    "850595060214513746286493476132284788836419755010681212401684844742770334137336989894810855817902630161212877201221"
    "02709583206172201222936811196777637885507998498778377950614074576176421512050190";
constexpr std::string_view kDsaPriv = "121945044510432871101223399121300422468169072805";
// Given to the openssl command, so the signature is checked against a public key that did not pass
// through DSAKey.
constexpr std::string_view kDsaPubPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBtDCCASkGByqGSM44BAEwggEcAoGBAIbfMynqpt6fpd+B+nm06o0XdtUgtBIl\n"
    "5fN028u0MhuszxAGuNgn+mpCZPscRDSUBemrFy9d9AlNVHncx1kkUVo6Z8e3CX+2\n"
    "zTpXiqewKaI+NoYV/1hgSnN+qfAQcvgyj4j6JXHSrz/YPHCYpwTzRc8s9/hd/kcI\n"
    "zKhZ3QbJXyC7AhUAhNUzfC8uN4ufZl1BUCAcr/cxum8Cf22ZJE6PMN6cXOCMf0ZZ\n"
    "seSHtaF6uj5Mr0NfJT6hsMNcBqEe6Eh1a5H7HmTjYmQkyWTpI5kMzFhRE3Z/26q6\n"
    "50G+xLUsYBBYEdc+Lw4g/Ti263fH6k5SoIJAdq68ch/lL+WXHx2nxn40DFnP3h1P\n"
    "GFV4xKrjCn4Z36Ftv0WZgnsDgYQAAoGAB00Vm4sJgGJPTFMPLnNwlt6Pu3qqVTvf\n"
    "GhQ9dH4jyD9OY3goeYhBaxNnY9XCqBbPKBEYHL5m9aHHZzY5ASD8D8qkn1sFUCLT\n"
    "hw7PvBWL9gFgJEUV62n5qCaK5RIaemyizjoWasS5cRYPBfO2KrUTB9YogWz6C+eL\n"
    "bjTIqQjWdg4=\n"
    "-----END PUBLIC KEY-----\n";

// Looks only in these two directories, not in PATH, and gives "" when neither holds an executable
// of that name.
std::string Tool(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs the program and returns its first line of output, or "" on failure.
std::string RunTool(const std::vector<std::string>& argv) {
  auto child = tctest::subprocess::Child::Start(argv);
  if (!child.ok()) return "";
  (*child)->CloseStdin();
  auto line = (*child)->ReadLine(30 * core::Second);
  auto status = (*child)->Wait(30 * core::Second);
  // A non-zero or missing exit status yields "exit: " plus the standard error text, so the cause
  // shows up in the failed expectation and cannot be mistaken for "Verified OK".
  if (!status || *status != 0) return "exit: " + (*child)->Stderr();
  return line.value_or("");
}

// The process id in the name keeps test processes running side by side apart. Within one process,
// the same name overwrites the earlier file, and the caller removes it.
std::string TempFile(const std::string& name, std::string_view data) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/dh_test_" + std::to_string(getpid()) + "_" + name;
  // The stream is a temporary, destroyed at the end of this statement, so the data is flushed and
  // the file closed before another program opens it.
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

TEST(DHGroup, PEMAndDecimalGiveOneGroup) {
  auto pem = DHGroup::FromPEM(kPEM);
  ASSERT_TRUE(pem.ok()) << pem.error().Message();
  EXPECT_EQ(pem->PDecimal(), kP);
  EXPECT_EQ(pem->GDecimal(), "5");
  // 512 bits are 64 bytes.
  EXPECT_EQ(pem->PrimeBytes(), 64u);
  auto dec = DHGroup::FromDecimal(kP, "5");
  ASSERT_TRUE(dec.ok()) << dec.error().Message();
  EXPECT_EQ(dec->PDecimal(), kP);
  // The first two pairs fail as text: "" is empty and "12x" has a trailing letter. The others
  // parse but fail the generator range, including "-5", which is a valid decimal number below 2.
  for (auto [p, g] : std::vector<std::pair<std::string, std::string>>{
           {"", "5"}, {"12x", "5"}, {std::string(kP), "1"}, {std::string(kP), "0"}, {std::string(kP), "-5"}})
    EXPECT_FALSE(DHGroup::FromDecimal(p, g).ok()) << p << " " << g;
  EXPECT_FALSE(DHGroup::FromPEM("not a pem").ok());
}

TEST(DHKeyPair, TwoSidesAgreeOnAPaddedSecret) {
  auto g = *DHGroup::FromDecimal(kP, "5");
  auto a = *g.GenerateKey();
  auto b = *g.GenerateKey();
  auto ab = a.Agree(b.Public());
  auto ba = b.Agree(a.Public());
  ASSERT_TRUE(ab.ok()) << ab.error().Message();
  ASSERT_TRUE(ba.ok());
  EXPECT_EQ(*ab, *ba);
  // The length is that of P even when the secret itself begins with zero bytes.
  EXPECT_EQ(ab->size(), 64u);
  EXPECT_NE(a.Public(), b.Public());
  EXPECT_NE(a.Public()[0], '\0');  // no leading zero bytes
  // A peer's value with leading zero bytes is the same number.
  EXPECT_EQ(*a.Agree(std::string(3, '\0') + b.Public()), *ab);
}

// Covers both ends of the accepted range 1 < peer < P-1, using byte strings that differ in value,
// length and leading zeros.
TEST(DHKeyPair, ValuesThatFixTheSecretAreRefused) {
  auto g = *DHGroup::FromDecimal(kP, "5");
  auto k = *g.GenerateKey();
  std::string p_bytes = *HexDecode(
      "CFF7377D3E919842ACBD1A7F05F63881C6247CC120FA4BC4A5BFEAC325425A7AD5E963ADC88A2FD48DB07AC9A0D7F31C80704B0CFC8CF00D"
      "7C"
      "AA1D34F0F31123");
  std::string p_minus_1 = p_bytes, p_minus_2 = p_bytes;
  // P ends in 0x23, so lowering the last byte to 0x22 or 0x21 gives P-1 and P-2 without a borrow.
  p_minus_1.back() = 0x22;
  p_minus_2.back() = 0x21;
  std::string above(64, '\xff');
  // In order: 0 as an empty string, 0 as a byte, 1, 1 with leading zeros, P-1, P, a 64-byte number
  // above P, and a 65-byte number equal to 2^512 + P. The last shows that extra high bytes are not
  // cut off.
  for (const std::string& bad :
       {std::string(), std::string(1, '\0'), std::string("\x01"), std::string(5, '\0') + "\x01", p_minus_1, p_bytes,
        above, std::string("\x01") + p_bytes}) {
    auto r = k.Agree(bad);
    ASSERT_FALSE(r.ok()) << HexEncode(bad);
    EXPECT_EQ(r.error(), ErrDHOutOfBounds) << HexEncode(bad);
    EXPECT_EQ(r.error().Message(), "DH parameter out of bounds");
  }
  // 2 and P-2 are the first and last accepted values.
  EXPECT_TRUE(k.Agree("\x02").ok());
  EXPECT_TRUE(k.Agree(p_minus_2).ok());
}

// Python plays the other side: it picks exponent a, sends A = 5^a mod P, and computes B^a mod P
// from this side's public value B. That must equal the secret from Agree, so the result is checked
// against the plain formula and not just against a second DHKeyPair.
TEST(DHKeyPair, TheSecretIsBToTheOtherSidesExponentModP) {
  std::string python = Tool("python3");
  TC_REQUIRE(!python.empty(), "python3 not installed");
  auto g = *DHGroup::FromDecimal(kP, "5");
  for (int i = 0; i < 3; i++) {
    std::string a = HexEncode(*RandomBytes(40));
    std::string A = RunTool({python, "-c", "print('%x' % pow(5, int('" + a + "', 16), " + std::string(kP) + "))"});
    ASSERT_FALSE(A.empty());
    // Python's %x drops leading zeros, so the digit count can be odd, which HexDecode refuses;
    // "abc" becomes "0abc".
    if (A.size() % 2) A = "0" + A;
    auto k = *g.GenerateKey();
    auto secret = k.Agree(*HexDecode(A));
    ASSERT_TRUE(secret.ok()) << secret.error().Message();
    // to_bytes(64, 'big') pads on the left just as Agree does, so a secret with leading zero bytes
    // still compares equal.
    std::string want = RunTool({python, "-c",
                                "print(pow(int('" + HexEncode(k.Public()) + "', 16), int('" + a + "', 16), " +
                                    std::string(kP) + ").to_bytes(64, 'big').hex())"});
    EXPECT_EQ(HexEncode(*secret), want);
  }
}

TEST(DSAKey, SignaturesVerifyWithTheOpensslTool) {
  auto key = DSAKey::FromDecimal(kDsaP, kDsaQ, kDsaG, kDsaPub, kDsaPriv);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  std::string text = "AQID;17";
  auto sig = key->SignSHA1(text);
  ASSERT_TRUE(sig.ok()) << sig.error().Message();
  EXPECT_EQ(static_cast<unsigned char>((*sig)[0]), 0x30);  // DER SEQUENCE
  // VerifySHA1 returns an error value, so false means the signature was accepted and true means it
  // was refused.
  EXPECT_FALSE(key->VerifySHA1(text, *sig));
  EXPECT_TRUE(key->VerifySHA1(text + "x", *sig));
  EXPECT_NE(*key->SignSHA1(text), *sig);  // a fresh nonce each time

  std::string openssl = Tool("openssl");
  TC_REQUIRE(!openssl.empty(), "openssl not installed");
  std::string pub = TempFile("pub.pem", kDsaPubPEM);
  std::string data = TempFile("data", text);
  std::string sigf = TempFile("sig", *sig);
  // One added character changes the digest, so the same signature must fail for this file.
  std::string other = TempFile("other", text + ";");
  EXPECT_EQ(RunTool({openssl, "dgst", "-sha1", "-verify", pub, "-signature", sigf, data}), "Verified OK");
  EXPECT_NE(RunTool({openssl, "dgst", "-sha1", "-verify", pub, "-signature", sigf, other}), "Verified OK");
  for (const auto& f : {pub, data, sigf, other}) std::remove(f.c_str());
}

// One key signs and verifies for many requests at once; a refused signature leaves it usable.
TEST(DSAKey, SharedByConcurrentCallers) {
  auto key = DSAKey::FromDecimal(kDsaP, kDsaQ, kDsaG, kDsaPub, kDsaPriv);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  // Threads only count; the expectations run on the main thread after the joins, when the totals
  // are final.
  std::atomic<int> good{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        std::string text = std::to_string(t) + ";" + std::to_string(i);
        auto sig = key->SignSHA1(text);
        // A failed signing is not reported here, but it leaves both totals short of 4 * 50 = 200,
        // so the test still fails.
        if (!sig.ok()) continue;
        if (!key->VerifySHA1(text, *sig)) good++;
        std::string bad = *sig;
        // Flipping the lowest bit of the last byte alters the number s but none of the DER
        // lengths, so the refusal comes from the signature arithmetic and not from parsing.
        bad[bad.size() - 1] ^= 1;
        if (key->VerifySHA1(text, bad)) refused++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 200);
  EXPECT_EQ(refused, 200);
  EXPECT_FALSE(key->VerifySHA1("x", *key->SignSHA1("x")));
}

// The first case has five well-formed numbers and fails only because private value 12345 does not
// belong to the public one. The other two fail earlier, as text that is not a decimal number.
TEST(DSAKey, MismatchedOrMalformedValuesAreRefused) {
  EXPECT_FALSE(DSAKey::FromDecimal(kDsaP, kDsaQ, kDsaG, kDsaPub, "12345").ok());
  EXPECT_FALSE(DSAKey::FromDecimal(kDsaP, kDsaQ, kDsaG, "x", kDsaPriv).ok());
  EXPECT_FALSE(DSAKey::FromDecimal("", kDsaQ, kDsaG, kDsaPub, kDsaPriv).ok());
}

}  // namespace
}  // namespace crypto
