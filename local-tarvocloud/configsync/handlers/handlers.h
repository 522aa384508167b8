#pragma once
// The REST handlers of the synchronizer: each turns its bound parameters into one service or
// store call, converts the mirror's records into the API's models and picks a reply. They
// keep no state; failures go through the cloud's error conversion.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/configsync/rest/models/models.h"
#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "local-tarvocloud/configsync/service/service.h"

namespace local_tarvocloud::configsync::handlers {

namespace models = ::local_tarvocloud::configsync::rest::models;

class ConfigSyncHandlers {
 public:
  explicit ConfigSyncHandlers(std::shared_ptr<service::Service> s) : service_(std::move(s)) {}

  // Fills the API object's 13 handler slots and its two token checks; call before the API
  // object is configured.
  void BindRoutes(rest::restapi::ConfigurationSynchronizerAPI& api);

 private:
  std::shared_ptr<service::Service> service_;
};

// The conversions, one pass each into lists sized once.
std::optional<std::vector<std::optional<models::Camera>>> convertCamerasToResponse(
    const std::vector<model::CFCamera>& cams);
std::optional<std::vector<std::optional<models::Group>>> convertGroupList(const std::vector<model::CFGroup>& groups);
std::optional<std::vector<std::optional<models::DomainCamera>>> convertCameraGroupFirstLevelList(
    const std::vector<model::CFCameraGroupFirstLevel>& cams);
models::DomainObjectsAmount convertObjectsAmountMapToResponse(const service::AmountMap& m);
// Entries of no known kind (null, neither object, an archive type on a detector body) are
// left out and named in skipped.
::local_tarvocloud::model::RemoteUnitDiff convertUnitsFromSwagger(const models::UnitDiffs& body,
                                                                  std::vector<std::string>* skipped);

}  // namespace local_tarvocloud::configsync::handlers
