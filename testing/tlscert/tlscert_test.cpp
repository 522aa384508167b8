#include "testing/tlscert/tlscert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/subprocess/subprocess.h"

namespace {

// What openssl makes of a certificate: its exit status and its stdout.
struct Run {
  int status = -1;
  std::string out;
};
Run OpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  auto c = tctest::subprocess::Child::Start(args);
  EXPECT_TRUE(c.ok());
  if (!c.ok()) return {};
  Run r;
  while (auto line = (*c)->ReadLine(30 * core::Second)) r.out += *line + "\n";
  r.status = (*c)->Wait(30 * core::Second).value_or(-1);
  return r;
}

TEST(TLSCert, TheCertificateIsWhatTheOptionsAsk) {
  using tctest::tlscert::Key;
  struct Case {
    const char* name;
    tctest::tlscert::Options o;
    std::vector<std::string> want, absent;  // texts the certificate's text form holds, and does not
  } cases[] = {
      {"EC, no alternative names",
       {.common_name = "edge"},
       {"Subject: CN = edge", "id-ecPublicKey", "NIST CURVE: P-256"},
       {"Subject Alternative Name"}},
      {"EC, a name and an address",
       {.common_name = "localhost", .alt_names = "DNS:localhost,IP:127.0.0.1", .days = 1},
       {"Subject: CN = localhost", "id-ecPublicKey", "DNS:localhost, IP Address:127.0.0.1"},
       {"rsaEncryption"}},
      {"RSA",
       {.common_name = "Other", .key = Key::kRSA2048},
       {"Subject: CN = Other", "rsaEncryption", "Public-Key: (2048 bit)"},
       {"id-ecPublicKey"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = tctest::tlscert::Certificate::Make(c.o);
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    const auto& pem = (*cert)->PEM();
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << pem;
    auto text = OpenSSL({"x509", "-in", (*cert)->CertFile(), "-noout", "-text"});
    ASSERT_EQ(text.status, 0);
    for (const auto& w : c.want) EXPECT_NE(text.out.find(w), std::string::npos) << w << " in\n" << text.out;
    for (const auto& a : c.absent) EXPECT_EQ(text.out.find(a), std::string::npos) << a << " in\n" << text.out;
    // Valid for the days asked: still so an hour short of them, no longer an hour past them.
    auto secs = [&](int hours) { return std::to_string(c.o.days * 86400 + hours * 3600); };
    EXPECT_EQ(OpenSSL({"x509", "-in", (*cert)->CertFile(), "-noout", "-checkend", secs(-1)}).status, 0);
    EXPECT_NE(OpenSSL({"x509", "-in", (*cert)->CertFile(), "-noout", "-checkend", secs(1)}).status, 0);
    // The key is the certificate's.
    auto pub_cert = OpenSSL({"x509", "-in", (*cert)->CertFile(), "-noout", "-pubkey"});
    auto pub_key = OpenSSL({"pkey", "-in", (*cert)->KeyFile(), "-pubout"});
    EXPECT_EQ(pub_cert.out, pub_key.out);
    EXPECT_FALSE(pub_key.out.empty());
  }
}

TEST(TLSCert, TheFolderGoesWithTheCertificate) {
  auto cert = tctest::tlscert::Certificate::Make();
  ASSERT_TRUE(cert.ok()) << cert.error().Message();
  std::string dir = (*cert)->Dir();
  EXPECT_TRUE(std::filesystem::exists((*cert)->KeyFile()));
  cert->reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(TLSCert, ABadNameIsAnError) {
  auto cert = tctest::tlscert::Certificate::Make({.alt_names = "nonsense"});
  ASSERT_FALSE(cert.ok());
  EXPECT_NE(cert.error().Message().find("openssl req failed"), std::string::npos) << cert.error().Message();
}

}  // namespace
