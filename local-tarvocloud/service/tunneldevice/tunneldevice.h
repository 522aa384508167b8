#pragma once
// Attaching tunnel devices as cameras to installations, removing them and switching their
// embedded storage, through the installation's agent.
#include <memory>

#include "local-tarvocloud/model/domain_services.h"

namespace local_tarvocloud::service::tunneldevice {

class Service : public model::TunnelDeviceService {
 public:
  core::Result<std::string> CreateDevice(model::TVCContext& c, const model::CreateDeviceParams& p) override;
  // False whenever the state cannot be read.
  core::Result<bool> GetCameraEmbeddedStorage(model::TVCContext& c, int64_t device_domain_id) override;
  // Deletes the link it found through the device, whatever installation the caller named.
  core::Error RemoveDevice(model::TVCContext& c, const model::RemoveDeviceParams& p) override;
  core::Error UpdateCameraEmbeddedStorage(model::TVCContext& c, int64_t device_domain_id, bool enabled) override;
};

}  // namespace local_tarvocloud::service::tunneldevice
