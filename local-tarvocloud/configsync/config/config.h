#pragma once
// The synchronizer's settings, read once at start; a bad one is the caller's reason to stop.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/net/ip.h"

namespace local_tarvocloud::configsync::config {

struct Config {
  int64_t Port = 9006;
  std::string QueueURL;
  std::string BackendAddr;
  std::string TVRServerAddr;
  std::string StanClusterID;
  std::string Hostname = "host";
  std::string DBURL;  // plain, deciphered when a key is set
  std::string EnvEncryptKeyHex;
  // Direct peers that the routes without a token answer ("CONFIG_SYNC_INTERNAL_NETWORKS",
  // comma-separated CIDRs).
  std::vector<net::IPNet> InternalNetworks;
};

inline constexpr std::string_view kDefaultInternalNetworks = "127.0.0.0/8,::1/128";

// Comma-separated CIDRs, blanks around each ignored; at least one.
core::Result<std::vector<net::IPNet>> ParseNetworks(std::string_view text);

// Reads the variables in a fixed order, so the first empty required one is the one reported.
// A database URL that cannot be deciphered fails with "[failed decrypt DB URL] <error>".
core::Result<Config> ReadConfig();

}  // namespace local_tarvocloud::configsync::config
