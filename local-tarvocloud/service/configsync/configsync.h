#pragma once
// Synchronization part 2 of 3, the cloud's client of the configuration synchronizer
// (part 1, local-tarvocloud/configsync, is the synchronizer itself; part 3,
// service/synchronization, is the security-configuration sync of installations).
//
// The configuration synchronizer as the cloud's services see it: object counts per domain and
// node, and a camera's unit id by its device id, asked of the synchronizer's REST API.
#include <memory>

#include "local-tarvocloud/model/domain_services.h"

namespace local_tarvocloud::configsync::rest::client {
struct ConfigurationSynchronizer;
}

namespace local_tarvocloud::service::configsync {

class Service final : public model::ConfigSyncService {
 public:
  explicit Service(::local_tarvocloud::configsync::rest::client::ConfigurationSynchronizer client);
  ~Service() override;

  // The client's errors come back unchanged.
  core::Result<std::string> GetCameraUIDByDeviceID(model::TVCContext& c, const std::string& device_id) override;
  core::Result<std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>>> GetVMSObjectsAmount(
      const ctx::Context& c, const std::vector<int64_t>& domain_ids, const std::vector<std::string>& include) override;

 private:
  std::unique_ptr<::local_tarvocloud::configsync::rest::client::ConfigurationSynchronizer> client_;
};

// Over NewClient of the synchronizer at host (the cloud's ConfigSyncAddr).
std::shared_ptr<model::ConfigSyncService> NewService(const std::string& host);

}  // namespace local_tarvocloud::service::configsync
