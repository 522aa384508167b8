#pragma once
// The synchronizer's settings, read once at start; a bad one is the caller's reason to stop.
#include <cstdint>
#include <string>

#include "platform/core/core.h"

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
};

// Reads the variables in a fixed order, so the first empty required one is the one reported.
// A database URL that cannot be deciphered fails with "[failed decrypt DB URL] <error>".
core::Result<Config> ReadConfig();

}  // namespace local_tarvocloud::configsync::config
