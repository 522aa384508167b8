#pragma once
// What the synchronizer's service needs of its store, its queue and the back end's token
// check. The service holds them through these interfaces, so its tests put doubles in their
// place; the implementations of this package derive from them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "local-tarvocloud/configsync/model/model.h"
#include "platform/core/core.h"
#include "platform/ctx/ctx.h"

namespace local_tarvocloud::configsync::service::clients {

class Store {
 public:
  virtual ~Store() = default;
  virtual core::Error ApplyCameraChanges(const model::CFSync& sync, const std::vector<model::CFCamera>& added,
                                         const std::vector<model::CFCamera>& changed,
                                         const std::vector<model::CFCamera>& removed) = 0;
  virtual core::Error ApplyGroupChanges(const model::CFSync& sync, const std::vector<model::CFGroup>& added,
                                        const std::vector<model::CFGroup>& changed,
                                        const std::vector<model::CFGroup>& removed) = 0;
  virtual core::Error ApplyUnitChanges(const std::vector<model::CFUnit>& added,
                                       const std::vector<model::CFUnit>& changed,
                                       const std::vector<model::CFUnit>& removed) = 0;
  virtual core::Result<int64_t> DeleteArchives(const std::string& node_name) = 0;
  virtual core::Result<int64_t> DeleteCameras(const std::string& node_name) = 0;
  virtual core::Result<int64_t> DeleteDetectors(const std::string& node_name) = 0;
  virtual core::Result<std::vector<model::CFObjectsAmountDB>> GetArchivesAmount(
      const std::vector<int64_t>& domain_ids) = 0;
  virtual core::Result<std::string> GetCameraUIDByDeviceID(const std::string& device_id) = 0;
  virtual core::Result<std::vector<model::CFObjectsAmountDB>> GetCamerasAmount(
      const std::vector<int64_t>& domain_ids) = 0;
  virtual core::Result<std::vector<model::CFCamera>> GetCamerasByParams(const std::string& display_id) = 0;
  virtual core::Result<std::vector<model::CFDetectorTypesAmountDB>> GetDetectorTypesAmount(
      const std::vector<int64_t>& domain_ids) = 0;
  virtual core::Result<std::vector<model::CFObjectsAmountDB>> GetDetectorsAmount(
      const std::vector<int64_t>& domain_ids) = 0;
  virtual core::Result<model::CFGroupTree> GetGroupsTree(int64_t domain_id) = 0;
  virtual core::Result<std::vector<model::CFArchive>> ListArchives(int64_t domain_id) = 0;
  virtual core::Result<std::vector<model::CFCamera>> ListCameras(int64_t domain_id) = 0;
  virtual core::Result<std::vector<model::CFDetector>> ListDetectors(int64_t domain_id) = 0;
  virtual core::Result<std::vector<model::CFGroup>> ListGroups(int64_t domain_id) = 0;
  virtual core::Result<std::vector<model::CFUnit>> ListUnits(int64_t domain_id) = 0;
  // Whether the cloud gives the user an active assignment to a live role of the domain.
  virtual core::Result<bool> UserHasRoleInDomain(int64_t user_id, int64_t domain_id) = 0;
};

class QueueService {
 public:
  using NodeHandler = std::function<core::Error(const ctx::Context&, const std::string& node_name)>;
  using DomainHandler = std::function<core::Error(const ctx::Context&, int64_t domain_id)>;
  virtual ~QueueService() = default;
  virtual core::Error OnDeleteNodeEvent(NodeHandler handler) = 0;
  virtual core::Error OnDomainWentOnline(DomainHandler handler) = 0;
  virtual core::Error PublishDomainCameraConfigChanged(const ctx::Context& c, int64_t domain_id) = 0;
  virtual core::Error PublishDomainGroupConfigChanged(const ctx::Context& c, int64_t domain_id) = 0;
};

class BackendClient {
 public:
  virtual ~BackendClient() = default;
  // The introspection of an active token of a domain (of a user), or the refusal.
  virtual core::Result<model::IntrospectResult> AuthDomain(const std::string& token) = 0;
  virtual core::Result<model::IntrospectResult> AuthUser(const std::string& token) = 0;
};

}  // namespace local_tarvocloud::configsync::service::clients
