#pragma once
// The cloud's client of the upload service: files whole and in parts, signed requests and
// links, the translation of its error replies, and the storage quotas of domains and users.
#include <memory>
#include <string>

#include "local-tarvocloud/model/file_services.h"

namespace openapi {
class ClientTransport;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::service::uploader {

struct Settings {
  std::string BasePath;         // the web client's URL: scheme and host of every link
  std::string UploaderAddress;  // host:port of the upload service
  std::string SignSecret;       // shared with the upload service
  int64_t UserDailyStorageQuota = 1073741824;
  // Connecting, and any stretch without a byte moving (the wait for the reply included),
  // fail a call; a long body that keeps moving does not.
  core::Duration ConnectTimeout = 30 * core::Second;
  core::Duration IdleTimeout = 30 * core::Second;
};

// Fails on a base path that is no URL.
core::Result<std::shared_ptr<model::Uploader>> NewDefaultUploader(const Settings& s);
core::Result<std::shared_ptr<model::Uploader>> NewDefaultUploader(util::config::Config& cfg);

// The generated operation groups over one transport, which must outlive the client.
std::shared_ptr<model::UploaderClient> NewGeneratedClient(openapi::ClientTransport* transport);

// The signature of the upload service's quota parameters.
std::string CalculateQuotaSign(std::string_view secret, std::string_view entity_type, int64_t entity_id, int64_t daily,
                               int64_t monthly);

}  // namespace local_tarvocloud::service::uploader
