#pragma once
// The cameras of the pusher's domain as the configuration synchronizer holds them, asked
// with the pusher's own token and kept per token.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "tarvodata/internal/pkg/client/tarvonet/tarvonet.h"

namespace tarvodata::internal::app::supplier::event {

using Camera = pkg::client::tarvonet::Camera;

class ConfigSyncClient {
 public:
  virtual ~ConfigSyncClient() = default;
  // The domain's cameras by access point, "hosts/" taken off the key.
  virtual core::Result<std::map<std::string, Camera>> GetDomainCameras(const std::string& token) = 0;
};

// Answers kept 900 s per token, failures 5 s (one refusal of the synchronizer must not
// leave a domain unenriched for a quarter of an hour), at most 5000 tokens.
inline constexpr core::Duration kConfigSyncAnswerLifetime = 900 * core::Second;
inline constexpr core::Duration kConfigSyncFailureLifetime = 5 * core::Second;

// The address is an http URL with an optional path, which prefixes the route.
core::Result<std::shared_ptr<ConfigSyncClient>> NewConfigSyncRestClient(std::string_view address,
                                                                        const core::Clock& clock = core::SystemClock());

}  // namespace tarvodata::internal::app::supplier::event
