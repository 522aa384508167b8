#pragma once
// The mirror's records as the API's models, and pushed units as the service takes them.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/configsync/rest/models/models.h"
#include "local-tarvocloud/configsync/service/service.h"

namespace local_tarvocloud::configsync::handlers {

namespace models = ::local_tarvocloud::configsync::rest::models;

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
