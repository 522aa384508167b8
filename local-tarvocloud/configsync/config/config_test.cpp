// The settings as the environment gives them: defaults, blanks, the first missing value, and
// the ciphered database address.
#include "local-tarvocloud/configsync/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace local_tarvocloud::configsync::config {
namespace {

// Must name every variable ReadConfig reads: one left out would let the machine's own environment
// leak into the cases.
const char* kNames[] = {"CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX",
                        "CONFIG_SYNC_PORT",
                        "CONFIG_SYNC_QUEUE_URL",
                        "CONFIG_SYNC_STAN_CLUSTER_ID",
                        "CONFIG_SYNC_BACKEND_ADDR",
                        "CONFIG_SYNC_TVR_SERVER_ADDR",
                        "CONFIG_SYNC_DB_URL",
                        "HOSTNAME",
                        "CONFIG_SYNC_INTERNAL_NETWORKS"};

// Sets exactly the given variables for one case and puts the old ones back afterwards.
class Env {
 public:
  // Clears all known names before setting the case's own, so a variable absent from vars is truly
  // unset.
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const char* n : kNames) {
      if (const char* v = getenv(n)) saved_[n] = v;
      unsetenv(n);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // Clears first, then restores, so a variable that was unset before the case ends up unset again
  // and not left with the case's value. Only names listed in kNames are handled.
  ~Env() {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  std::map<std::string, std::string> saved_;
};

// A set that ReadConfig accepts, which the cases change one piece at a time. The blanks are
// deliberate: the port holds only a space and the cluster id is padded on both sides.
std::map<std::string, std::string> Full() {
  return {{"CONFIG_SYNC_QUEUE_URL", "nats://q"},          {"CONFIG_SYNC_STAN_CLUSTER_ID", " c1 "},
          {"CONFIG_SYNC_BACKEND_ADDR", "127.0.0.1:8000"}, {"CONFIG_SYNC_TVR_SERVER_ADDR", "127.0.0.1:8999"},
          {"CONFIG_SYNC_DB_URL", "postgres://x"},         {"CONFIG_SYNC_PORT", " "}};
}

// A port of one blank counts as not given and yields 9006, and " c1 " comes out as "c1". Without a
// key the database URL passes through unchanged.
TEST(ConfigSyncSettings, DefaultsAndTrimming) {
  Env env(Full());
  auto c = ReadConfig();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->Port, 9006);
  EXPECT_EQ(c->Hostname, "host");
  EXPECT_EQ(c->StanClusterID, "c1");
  EXPECT_EQ(c->DBURL, "postgres://x");
}

// Each case spoils the full set in one way and names how the error must begin.
TEST(ConfigSyncSettings, Failures) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> change;
    std::string want;
  };
  // The first case blanks two required values at once; the cluster id is read before the database
  // URL, so it is the one reported. The last case keeps the plain URL, and the unusable key alone
  // makes deciphering fail.
  std::vector<Case> cases = {
      {"first empty required one is named",
       {{"CONFIG_SYNC_STAN_CLUSTER_ID", "  "}, {"CONFIG_SYNC_DB_URL", ""}},
       "CONFIG_SYNC_STAN_CLUSTER_ID can`t be empty"},
      {"port not a number", {{"CONFIG_SYNC_PORT", "90x"}}, "bad format for param: CONFIG_SYNC_PORT error: "},
      {"cipher too short",
       {{"CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX", "009e604a6e419cd6a010ed980eea3d8a"}, {"CONFIG_SYNC_DB_URL", "00ff"}},
       "[failed decrypt DB URL] "},
      {"key not hex", {{"CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX", "zz"}}, "[failed decrypt DB URL] "},
  };
  for (const auto& c : cases) {
    auto vars = Full();
    // Overwrites entries of the full set or adds new ones, leaving the rest valid so that only the
    // change can cause the failure.
    for (const auto& [k, v] : c.change) vars[k] = v;
    Env env(vars);
    auto r = ReadConfig();
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the beginning is compared, since the rest of some messages comes from the parser or the
    // cipher.
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().Message();
  }
}

TEST(ConfigSyncSettings, CipheredDatabaseURL) {
  auto vars = Full();
  // 32 hex digits give the 16 bytes of an AES-128 key.
  vars["CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX"] = "009e604a6e419cd6a010ed980eea3d8a";
  // The initialisation vector, then the address ciphered with AES-128 in CFB mode.
  vars["CONFIG_SYNC_DB_URL"] =
      "0f0e0d0c0b0a09080706050403020100"
      "50c68ae6d33e3e9b3e30d3a956ded95b742412607403e85b3dc26b4e7982bfed";
  vars["HOSTNAME"] = "node-7";
  Env env(vars);
  auto c = ReadConfig();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->DBURL, "postgres://u:p@127.0.0.1:5432/db");
  EXPECT_EQ(c->Hostname, "node-7");
}

// Checks the parsed networks by asking which addresses they contain, not by comparing their text.
TEST(ConfigSyncSettings, InternalNetworks) {
  struct Case {
    std::string value;
    std::vector<std::string> inside, outside;
    // Empty when the value must be accepted; otherwise the start of the expected message.
    std::string error;
  };
  const Case cases[] = {
      {"", {"127.0.0.1", "127.9.9.9", "::1"}, {"10.0.0.1", "::2"}, ""},
      {" 10.0.0.0/8 , fd00::/8,", {"10.1.2.3", "fd00::1"}, {"127.0.0.1", "11.0.0.1"}, ""},
      {"10.0.0.0/8,nonsense", {}, {}, "CONFIG_SYNC_INTERNAL_NETWORKS: "},
      {" , ", {}, {}, "CONFIG_SYNC_INTERNAL_NETWORKS: no network given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto vars = Full();
    vars["CONFIG_SYNC_INTERNAL_NETWORKS"] = c.value;
    Env env(vars);
    auto cfg = ReadConfig();
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message().rfind(c.error, 0), 0u) << cfg.error().Message();
      // A refused value leaves no settings to look into.
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    // An address is inside when at least one of the networks contains it.
    auto in = [&](const std::string& ip) {
      for (const auto& n : cfg->InternalNetworks)
        if (n.Contains(*net::ParseIP(ip))) return true;
      return false;
    };
    for (const auto& ip : c.inside) EXPECT_TRUE(in(ip)) << ip;
    for (const auto& ip : c.outside) EXPECT_FALSE(in(ip)) << ip;
  }
}

}  // namespace
}  // namespace local_tarvocloud::configsync::config
