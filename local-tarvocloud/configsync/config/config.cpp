/*
 * Builds the synchronizer's settings from environment variables and returns the first problem met
 * as an error. Required values and the port pass through checked readers, optional ones fall back
 * to defaults. The network list is parsed next, and the database URL is deciphered last, only when
 * a key is given.
 */
#include "local-tarvocloud/configsync/config/config.h"

#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/keys.h"

namespace local_tarvocloud::configsync::config {

namespace uc = ::local_tarvocloud::util::config;

core::Result<std::vector<net::IPNet>> ParseNetworks(std::string_view text) {
  auto out = TC_TRY(net::ParseCIDRList(text));
  // A text of blanks and commas parses without error but yields nothing, so emptiness is checked
  // separately.
  if (out.empty()) return core::errors::New("no network given");
  return out;
}

core::Result<Config> ReadConfig() {
  Config c;
  c.EnvEncryptKeyHex = uc::ReadEnvOrDefault("CONFIG_SYNC_ENV_ENCRYPT_KEY_HEX", "");
  c.Port = TC_TRY(uc::ReadEnvOrDefaultEnsureInt("CONFIG_SYNC_PORT", 9006));
  c.QueueURL = TC_TRY(uc::ReadEnvAndCheck("CONFIG_SYNC_QUEUE_URL"));
  c.StanClusterID = TC_TRY(uc::ReadEnvAndCheck("CONFIG_SYNC_STAN_CLUSTER_ID"));
  c.BackendAddr = TC_TRY(uc::ReadEnvAndCheck("CONFIG_SYNC_BACKEND_ADDR"));
  c.TVRServerAddr = TC_TRY(uc::ReadEnvAndCheck("CONFIG_SYNC_TVR_SERVER_ADDR"));
  c.DBURL = TC_TRY(uc::ReadEnvAndCheck("CONFIG_SYNC_DB_URL"));
  c.Hostname = uc::ReadEnvOrDefault("HOSTNAME", "host");
  auto nets = ParseNetworks(uc::ReadEnvOrDefault("CONFIG_SYNC_INTERNAL_NETWORKS", kDefaultInternalNetworks));
  // The variable's name is added here because ParseNetworks sees only the text.
  if (!nets.ok()) return core::Errorf("CONFIG_SYNC_INTERNAL_NETWORKS: %v", nets.error());
  c.InternalNetworks = std::move(*nets);
  if (!c.EnvEncryptKeyHex.empty()) {
    // DBURL holds the ciphertext until this succeeds; without a key it is used as read.
    auto plain = ::local_tarvocloud::util::AESCFBDecryptHEXText(c.EnvEncryptKeyHex, c.DBURL);
    if (!plain.ok()) return core::errors::New("[failed decrypt DB URL] " + plain.error().Message());
    c.DBURL = *plain;
  }
  return c;
}

}  // namespace local_tarvocloud::configsync::config
