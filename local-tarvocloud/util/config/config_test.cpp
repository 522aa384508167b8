#include "local-tarvocloud/util/config/config.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "local-tarvocloud/lib/saml2/saml2.h"
#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "local-tarvocloud/lib/xmldsig/oracle_test.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::util::config {
namespace {

using Vars = std::map<std::string, std::string>;

Vars Base(Vars extra = {}) {
  Vars v = {{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
            {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
            {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
            {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}};
  for (auto& [k, val] : extra) v[k] = val;
  return v;
}

std::shared_ptr<Config> Read(Vars v) {
  auto r = ReadConfig(::config::MapEnv(std::move(v)));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : nullptr;
}

std::string ReadError(Vars v) {
  auto r = ReadConfig(::config::MapEnv(std::move(v)));
  return r.ok() ? "" : r.error().Message();
}

TEST(ReadConfig, Defaults) {
  auto c = Read(Base());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Auth().AccessTokenTTL, "P1D");
  EXPECT_EQ(c->Auth().RefreshTokenTTL, "P1M");
  EXPECT_EQ(c->Auth().PasswordRecoveryTTL, "PT1H");
  EXPECT_EQ(c->Auth().CaptchaType, "reCAPTCHAv3");
  EXPECT_EQ(c->Auth().ForcePasswordChangeInterval, 45);
  EXPECT_EQ(c->Auth().FailLoginAttemptsLimit, 5);
  EXPECT_EQ(c->Auth().FailLoginAttemptsIntervalMinutes, 15);
  EXPECT_EQ(c->Auth().BlockInActiveUserAfterDays, 90);
  EXPECT_EQ(c->Auth().Mode2FA, "email");
  EXPECT_EQ(c->Auth().Coverage2FA, "admins");
  EXPECT_FALSE(c->Auth().UseCaptcha);
  EXPECT_EQ(c->Db().MaxIdleConns, 4);
  EXPECT_EQ(c->Db().MaxOpenConns, 16);
  EXPECT_EQ(c->Logs().LogLevel, "debug");
  EXPECT_EQ(c->Logs().JobrunnerLogLevel, "debug");
  EXPECT_EQ(c->Settings().InstallationType, "cloud");
  const AppEnv& a = c->App();
  EXPECT_EQ(a.EventLimit, 10000);
  EXPECT_EQ(a.MmSize, 0);
  EXPECT_EQ(a.ConsulAddress, "localhost:8500");
  EXPECT_EQ(a.TVRServerAddr, "localhost:8889");
  EXPECT_EQ(a.UploaderAddress, "localhost:8001");
  EXPECT_EQ(a.BackendAddr, ":8000");
  EXPECT_EQ(a.UserDailyStorageQuota, 1073741824);
  EXPECT_EQ(a.VSAASModeDomainWithSingleNodeMaxNumber, 1);
  EXPECT_TRUE(a.TvrConnectionSecured);
  EXPECT_TRUE(a.TvrConnectionInternalSecured);
  EXPECT_EQ(a.TvrAgentGetAllUnitsInterval, "0s");
  EXPECT_EQ(a.ServiceDomainRoleName, "serviceRole");
  EXPECT_EQ(a.SecuritySyncSubsCount, 10);
  EXPECT_TRUE(a.UserPermissionBindOnSite);
  EXPECT_TRUE(a.UserPermissionBindChangePassword);
  EXPECT_TRUE(a.UserPermissionFace);
  EXPECT_TRUE(a.UserPermissionLPR);
  EXPECT_TRUE(a.UserPermissionReports);
  EXPECT_FALSE(a.UserPermissionDashboards);
  EXPECT_FALSE(a.UserPermissionCamerasPage);
  EXPECT_TRUE(a.UserPermissionDomainMediaFiles);
  EXPECT_FALSE(a.UserPermissionClassifier);
  EXPECT_EQ(a.UserClassifierIndicesLimit, 3);
  EXPECT_EQ(a.PlatformCalculatorScheme, "https");
  EXPECT_EQ(a.PlatformCalculatorMaxCPULoadPerServer, 70);
  EXPECT_TRUE(a.PlatformCalculatorCPUBenchmarks.empty());
  EXPECT_EQ(a.TvrConnectionHost, ":443");  // empty base path
  EXPECT_EQ(c->Notifications().SendQueueConsumers, 5);
  EXPECT_DOUBLE_EQ(c->RateLimit().Limit, 1);
  EXPECT_EQ(c->RateLimit().Burst, 5);
  EXPECT_DOUBLE_EQ(c->RateLimit().LimitNotification, 0.016666667);
  EXPECT_EQ(c->RateLimit().RedisPoolSize, 5);
  EXPECT_EQ(c->Version().RevisionNumber, GetVersionInfo().RevisionNumber);
}

TEST(ReadConfig, LookupEdgeCases) {
  struct Case {
    Vars vars;
    std::function<void(Config&)> check;
  } cases[] = {
      {{{"EVENT_LIMIT", "0x10"}}, [](Config& c) { EXPECT_EQ(c.App().EventLimit, 16); }},
      {{{"EVENT_LIMIT", "010"}}, [](Config& c) { EXPECT_EQ(c.App().EventLimit, 8); }},
      {{{"TARVOCLOUD_EVENT_LIMIT", "7"}, {"EVENT_LIMIT", "9"}}, [](Config& c) { EXPECT_EQ(c.App().EventLimit, 7); }},
      {{{"TARVOCLOUD_DB_URL", "bare"}, {"TARVOCLOUD_TARVOCLOUD_DB_URL", "doubled"}},
       [](Config& c) { EXPECT_EQ(c.Db().URL, "doubled"); }},
      {{{"TARVOCLOUD_DB_URL", "bare"}}, [](Config& c) { EXPECT_EQ(c.Db().URL, "bare"); }},
      {{{"TARVOCLOUD_PLATFORM_CALCULATOR_CPU_BENCHMARKS", "a, b"}},
       [](Config& c) {
         EXPECT_EQ(c.App().PlatformCalculatorCPUBenchmarks, (std::vector<std::string>{"a", " b"}));
       }},
      {{{"TVR_CONNECTION_SECURED", "false"}}, [](Config& c) { EXPECT_FALSE(c.App().TvrConnectionSecured); }},
      {{{"HOSTNAME", "node1"}, {"TARVOCLOUD_APPNAME", "x"}},
       [](Config& c) {
         EXPECT_EQ(c.App().HostName, "node1");
         EXPECT_EQ(c.App().AppName, "x");  // an untagged field reads PREFIX_FIELDNAME
       }},
      {{{"TARVOCLOUD_PLANKEY", "from env"}},
       [](Config& c) { EXPECT_EQ(c.Version().PlanKey, GetVersionInfo().PlanKey); }},
      {{{"TARVOCLOUD_RATE_LIMIT_LIMIT", "2.5"}}, [](Config& c) { EXPECT_DOUBLE_EQ(c.RateLimit().Limit, 2.5); }},
      {{{"TARVOCLOUD_EMAIL_TEMPLATE_RU_SEND_OTP", "otp-ru"}},
       [](Config& c) { EXPECT_EQ(c.Email().TemplatesRu().SendOTP, "otp-ru"); }},
      {{{"TARVOCLOUD_AUTH_ACCESS_TOKEN_TTL", ""}}, [](Config& c) { EXPECT_EQ(c.Auth().AccessTokenTTL, ""); }},
  };
  for (auto& c : cases) {
    auto cfg = Read(Base(c.vars));
    ASSERT_TRUE(cfg);
    c.check(*cfg);
  }
}

TEST(ReadConfig, TunnelHostFromBasePath) {
  struct Case {
    Vars vars;
    std::string want;
  } cases[] = {
      {{{"BASE_PATH", "https://cloud.example.com"}}, "cloud.example.com:443"},
      {{{"BASE_PATH", "https://cloud.example.com:8443/web"}}, "cloud.example.com:8443"},
      {{{"BASE_PATH", "https://user@cloud.example.com/"}}, "cloud.example.com:443"},
      {{{"BASE_PATH", "localhost:8000"}}, ":443"},  // a scheme "localhost" and no host
      {{{"BASE_PATH", "https://cloud.example.com"}, {"TVR_CONNECTION_HOST", "tvr.example.com"}}, "tvr.example.com:443"},
      {{{"TVR_CONNECTION_HOST", "tvr:8080"}}, "tvr:8080"},
      {{{"BASE_PATH", "http://[::1]"}}, "[::1]"},
  };
  for (auto& c : cases) {
    auto cfg = Read(Base(c.vars));
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->App().TvrConnectionHost, c.want);
  }
}

TEST(ReadConfig, StopsStartUp) {
  struct Case {
    Vars vars;
    std::string want;  // the error text holds this
  } cases[] = {
      {{{"EVENT_LIMIT", ""}},
       "variable TARVOCLOUD_EVENT_LIMIT (field EventLimit, read from EVENT_LIMIT): cannot convert \"\""},
      {{{"TVR_CONNECTION_SECURED", "no"}},
       "variable TARVOCLOUD_TVR_CONNECTION_SECURED (field TvrConnectionSecured, read from TVR_CONNECTION_SECURED)"},
      {{{"TARVOCLOUD_DB_MAX_OPEN_CONNS", "16x"}},
       "reading configuration failed: variable TARVOCLOUD_TARVOCLOUD_DB_MAX_OPEN_CONNS (field MaxOpenConns, read from "
       "TARVOCLOUD_DB_MAX_OPEN_CONNS)"},
      {{{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", ""}}, "TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET must not be empty"},
      {{{"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", ""}}, "TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET must not be empty"},
      {{{"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", ""}}, "TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET must not be empty"},
      {{{"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", ""}}, "TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET must not be empty"},
      {{{"TARVOCLOUD_AUTH_ACCESS_TOKEN_TTL", "P1W"}},
       "TARVOCLOUD_AUTH_ACCESS_TOKEN_TTL: invalid ISO 8601 duration \"P1W\""},
      {{{"TARVOCLOUD_AUTH_REFRESH_TOKEN_TTL", "30 days"}}, "TARVOCLOUD_AUTH_REFRESH_TOKEN_TTL"},
      {{{"TARVOCLOUD_AUTH_PASSWORD_RECOVERY_TTL", "PT1.5H"}}, "TARVOCLOUD_AUTH_PASSWORD_RECOVERY_TTL"},
      {{{"BASE_PATH", "http://cloud:port"}}, "invalid base path url http://cloud:port: "},
      {{{"BASE_PATH", "://x"}}, "invalid base path url ://x: "},
      {{{"TARVOCLOUD_ENV_ENCRYPT_KEY_HEX", "00112233445566778899aabbccddeeff"}, {"TARVOCLOUD_DB_URL", "abc"}},
       "failed decrypt DB URL: encoding/hex: odd length hex string"},
  };
  for (auto& c : cases) {
    std::string err = ReadError(Base(c.vars));
    EXPECT_NE(err.find(c.want), std::string::npos) << "got: " << err;
  }
  // The secret key never shows in the failure.
  std::string err = ReadError(
      Base({{"TARVOCLOUD_ENV_ENCRYPT_KEY_HEX", "00112233445566778899aabbccddeeff0011"}, {"TARVOCLOUD_DB_URL", "00"}}));
  EXPECT_NE(err, "");
  EXPECT_EQ(err.find("00112233445566778899"), std::string::npos) << err;
}

TEST(ReadConfig, DecryptsDatabaseURL) {
  auto c = Read(Base({{"TARVOCLOUD_ENV_ENCRYPT_KEY_HEX", "000102030405060708090a0b0c0d0e0f"},
                      {"TARVOCLOUD_DB_URL",
                       "0f0e0d0c0b0a09080706050403020100"
                       "50c68ae6d33e3e9b3e30d3a956ded906b1fc2a6de6aa4338616c7ece70d20a805a76ace12ea23aa18c55d10b8af42e"
                       "7d"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Db().URL, "postgres://u:p@localhost:5432/db?sslmode=disable");
}

TEST(ReadConfig, EveryCallReadsAfresh) {
  auto a = Read(Base());
  a->App().AppName = "local-cloud";
  auto b = Read(Base());
  EXPECT_EQ(b->App().AppName, "");
}

TEST(Asset, DiffieHellmanGroup) {
  auto pem = Asset("dh.pem");
  ASSERT_TRUE(pem.ok()) << pem.error().Message();
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* d =
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "DH", OSSL_KEYMGMT_SELECT_ALL_PARAMETERS, nullptr, nullptr);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pem->data());
  size_t len = pem->size();
  ASSERT_EQ(OSSL_DECODER_from_data(d, &p, &len), 1);
  OSSL_DECODER_CTX_free(d);
  BIGNUM *P = nullptr, *G = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &P), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_G, &G), 1);
  char* hex = BN_bn2hex(P);
  EXPECT_STREQ(hex,
               "CFF7377D3E919842ACBD1A7F05F63881C6247CC120FA4BC4A5BFEAC325425A7AD5E963ADC88A2FD48DB07AC9A0D7F31C"
               "80704B0CFC8CF00D7CAA1D34F0F31123");
  EXPECT_EQ(BN_get_word(G), 5u);
  OPENSSL_free(hex);
  BN_free(P);
  BN_free(G);
  EVP_PKEY_free(key);
}

TEST(Asset, Lookups) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"config/dh.pem", "Asset config/dh.pem not found"},
      {"DH.PEM", "Asset DH.PEM not found"},
      {"a\\dh.pem", "Asset a\\dh.pem not found"},
      {"missing", "Asset missing not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Asset(c.name).error().Message(), c.error);

  ::unsetenv("TARVOCLOUD_DSA_KEY_FILE");
  EXPECT_EQ(Asset("dsap.pem").error().Message().rfind("Asset dsap.pem can't read by error: ", 0), 0u);
  std::string path = std::filesystem::temp_directory_path() / ("dsa-" + std::to_string(::getpid()) + ".pem");
  { std::ofstream(path) << "-----BEGIN DSA PRIVATE KEY-----\n"; }
  ::setenv("TARVOCLOUD_DSA_KEY_FILE", path.c_str(), 1);
  EXPECT_EQ(*Asset("dsap.pem"), "-----BEGIN DSA PRIVATE KEY-----\n");
  std::filesystem::remove(path);
  EXPECT_FALSE(Asset("dsap.pem").ok());  // read at each look-up
  ::unsetenv("TARVOCLOUD_DSA_KEY_FILE");
}

TEST(InitEnvironment, LoadsFileNamedByOption) {
  std::string path = std::filesystem::temp_directory_path() / ("env-" + std::to_string(::getpid()));
  { std::ofstream(path) << "TC_UTIL_CFG_X=1\r\nTC_UTIL_CFG_Y =2\n"; }
  ::unsetenv("TC_UTIL_CFG_X");
  std::vector<std::string> unknown = {"-verbose", "-pathToEnv=" + path};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(InitEnvironmentIfNeeded(unknown));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Path to file with env values"), std::string::npos);
  EXPECT_EQ(std::getenv("TC_UTIL_CFG_X"), nullptr);

  const char* argv[] = {"local-tarvocloud", "--pathToEnv", path.c_str()};
  EXPECT_FALSE(InitEnvironmentIfNeeded(3, argv));
  EXPECT_STREQ(std::getenv("TC_UTIL_CFG_X"), "1");
  EXPECT_STREQ(std::getenv("TC_UTIL_CFG_Y "), "2");
  EXPECT_EQ(std::getenv("TC_UTIL_CFG_Y"), nullptr);
  std::filesystem::remove(path);
  EXPECT_TRUE(InitEnvironmentIfNeeded(3, argv));  // a file that cannot be opened stops the start-up
  EXPECT_FALSE(InitEnvironmentIfNeeded(std::vector<std::string>{"-pathToEnv="}));  // no path given
}

TEST(SingleVariables, SynchronizerReaders) {
  ::setenv("CONFIG_SYNC_PORT", " 9007 ", 1);
  EXPECT_EQ(*ReadEnvOrDefaultEnsureInt("CONFIG_SYNC_PORT", 9006), 9007);
  ::setenv("CONFIG_SYNC_PORT", "90a7", 1);
  EXPECT_EQ(ReadEnvOrDefaultEnsureInt("CONFIG_SYNC_PORT", 9006).error().Message(),
            "bad format for param: CONFIG_SYNC_PORT error: strconv.Atoi: parsing \"90a7\": invalid syntax");
  ::setenv("CONFIG_SYNC_PORT", "  ", 1);
  EXPECT_EQ(*ReadEnvOrDefaultEnsureInt("CONFIG_SYNC_PORT", 9006), 9006);
  ::unsetenv("CONFIG_SYNC_PORT");
  EXPECT_EQ(*ReadEnvOrDefaultEnsureInt("CONFIG_SYNC_PORT", 9006), 9006);

  ::setenv("CONFIG_SYNC_DB", "  ", 1);
  EXPECT_EQ(ReadEnvAndCheck("CONFIG_SYNC_DB").error().Message(), "CONFIG_SYNC_DB can`t be empty");
  ::setenv("CONFIG_SYNC_DB", " url ", 1);
  EXPECT_EQ(*ReadEnvAndCheck("CONFIG_SYNC_DB"), "url");
  EXPECT_EQ(ReadEnvOrDefault("CONFIG_SYNC_DB", "d"), "url");
  ::unsetenv("CONFIG_SYNC_DB");
  EXPECT_EQ(ReadEnvOrDefault("CONFIG_SYNC_DB", "d"), "d");
}

TEST(ReadAdminPasswords, PrefixedThenBare) {
  auto a = ReadAdminPasswords(::config::MapEnv({{"TARVOCLOUD_ADMIN1_PASSWORD", "p1"}}));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Admin1Password, "p1");
  EXPECT_EQ(a->Admin2Password, "");
}

// The SAML service provider's key pair comes from two PEM files, checked at start.
class SAMLKeySetting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(oracle::Have("openssl"));
    for (const char* cmd : {
             "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=sp",
             "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.pem -out other_cert.pem -days 2 -subj /CN=x",
             "openssl req -x509 -newkey rsa:1024 -nodes -keyout short.pem -out short_cert.pem -days 2 -subj /CN=s",
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.pem -out ec_cert.pem "
             "-days 2 -subj /CN=e",
         }) {
      auto r = dir.Run(cmd);
      ASSERT_EQ(r.status, 0) << cmd << ": " << r.out;
    }
  }
  Vars Files(const std::string& key, const std::string& cert) const {
    Vars v;
    if (!key.empty()) v["TARVOCLOUD_AUTH_SAML_SP_KEY_FILE"] = dir.path() + "/" + key;
    if (!cert.empty()) v["TARVOCLOUD_AUTH_SAML_SP_CERTIFICATE_FILE"] = dir.path() + "/" + cert;
    return Base(v);
  }
  oracle::TempDir dir;
};

TEST_F(SAMLKeySetting, UnsetMeansNoKey) {
  auto c = Read(Base());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Auth().SAMLKeys, nullptr);
}

TEST_F(SAMLKeySetting, BadKeysStopStartUp) {
  const std::string both = "TARVOCLOUD_AUTH_SAML_SP_KEY_FILE, TARVOCLOUD_AUTH_SAML_SP_CERTIFICATE_FILE: ";
  struct Case {
    std::string key, cert, want;  // want: the error text holds this
  } cases[] = {
      {"key.pem", "", "TARVOCLOUD_AUTH_SAML_SP_KEY_FILE and TARVOCLOUD_AUTH_SAML_SP_CERTIFICATE_FILE are set together"},
      {"", "cert.pem", "are set together or not at all"},
      {"missing.pem", "cert.pem", "TARVOCLOUD_AUTH_SAML_SP_KEY_FILE: cannot read "},
      {"key.pem", "missing.pem", "TARVOCLOUD_AUTH_SAML_SP_CERTIFICATE_FILE: cannot read "},
      {"short.pem", "short_cert.pem", both + "RSA key of 1024 bits is too short, at least 2048 are needed"},
      {"ec.pem", "ec_cert.pem", both},
      {"key.pem", "other_cert.pem", both + "certificate does not match the private key"},
      {"cert.pem", "cert.pem", both + "invalid private key"},
      {"key.pem", "key.pem", both + "invalid certificate"},
  };
  for (const auto& c : cases) {
    std::string err = ReadError(Files(c.key, c.cert));
    EXPECT_NE(err.find("reading configuration failed: "), std::string::npos) << c.key << " " << c.cert << ": " << err;
    EXPECT_NE(err.find(c.want), std::string::npos) << c.key << " " << c.cert << ": " << err;
  }
  EXPECT_NE(ReadError(Files("ec.pem", "ec_cert.pem")).find(lib::xmldsig::ErrKeyNotRSA.Message()), std::string::npos);
}

// The configured pair is the provider's: its metadata names that certificate, and the
// requests it signs verify against it.
TEST_F(SAMLKeySetting, TheServiceProviderSignsWithTheConfiguredKey) {
  auto c = Read(Files("key.pem", "cert.pem"));
  ASSERT_TRUE(c);
  ASSERT_NE(c->Auth().SAMLKeys, nullptr);
  auto cert = crypto::DecodeCertificatesPEM(dir.Read("cert.pem"));
  ASSERT_TRUE(cert.ok());

  lib::saml2::SAMLServiceProvider sp;
  sp.SPKeyStore = c->Auth().SAMLKeys;
  sp.SignAuthnRequests = true;
  sp.IdentityProviderSSOURL = "https://idp.example/sso";
  sp.AssertionConsumerServiceURL = "https://cloud.example/api/v1/users/loginBySAML";
  sp.ServiceProviderIssuer = "https://cloud.example";
  EXPECT_EQ(*sp.GetSigningCertBytes(), cert->front());
  EXPECT_EQ(*sp.GetEncryptionCertBytes(), cert->front());

  auto doc = sp.BuildAuthRequestDocument();
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  auto trust = std::make_shared<lib::xmldsig::MemoryX509CertificateStore>();
  trust->Roots = {*crypto::ParseCertificate(cert->front())};
  auto verified = lib::xmldsig::NewDefaultValidationContext(trust).Validate(*doc->Root());
  EXPECT_TRUE(verified.ok()) << verified.error().Message();
}

}  // namespace
}  // namespace local_tarvocloud::util::config
