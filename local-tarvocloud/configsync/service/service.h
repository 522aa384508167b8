#pragma once
// The synchronizer's core: it keeps each installation's mirror in step (cameras and groups
// fetched through the tunnel, units pushed by the servers), checks the REST API's tokens and
// answers the API's queries. It holds no state of its own and takes no lock; the store, the
// queue, the token cache and the tunnel client are safe for concurrent use.
#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/configsync/config/config.h"
#include "local-tarvocloud/configsync/model/model.h"
#include "local-tarvocloud/configsync/service/clients/interfaces.h"
#include "local-tarvocloud/model/sync.h"
#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/log/log.h"

namespace local_tarvocloud::model {
struct Domain;
}

namespace local_tarvocloud::configsync::service {

using Store = clients::Store;
using QueueService = clients::QueueService;
using BackendClient = clients::BackendClient;

// What the synchronizer asks of an installation through the tunnel.
class TVRClient {
 public:
  virtual ~TVRClient() = default;
  virtual core::Result<::local_tarvocloud::model::RemoteCameras> GetCamerasByDomain(
      const ::local_tarvocloud::model::Domain& d) = 0;
  virtual core::Result<::local_tarvocloud::model::RemoteGroups> GetGroupsByDomain(
      const ::local_tarvocloud::model::Domain& d) = 0;
};

// The cloud's tunnel client for the tunnel server's internal API at that address.
std::shared_ptr<TVRClient> NewTVRClient(const std::string& tvr_internal_addr, const logging::Logger& log);

// Domain id, then node name.
using AmountMap = std::map<int64_t, std::map<std::string, ::local_tarvocloud::model::VMSObjectsAmount>>;

struct DomainObjects {
  std::vector<model::CFCamera> cameras;
  std::vector<model::CFArchive> archives;
  std::vector<model::CFDetector> detectors;
};

class Service {
 public:
  Service(config::Config config, logging::Logger log, std::shared_ptr<QueueService> queue,
          std::shared_ptr<BackendClient> backend, std::shared_ptr<TVRClient> tvr, std::shared_ptr<Store> store,
          const core::Clock& clock = core::SystemClock());

  // Each going-online message refreshes the domain's cameras and, only when that succeeded,
  // its groups; the first failure is the handler's result.
  core::Error SubscribeDomainWentOnline();
  core::Error SubscribeDeleteNode();

  // The principal of a token, for the API's two security schemes.
  core::Result<std::any> AuthDomainFunc(const std::string& token);
  core::Result<std::any> AuthUserFunc(const std::string& token);
  // The domain of an introspection principal; anything else is 401 "not.unauthorised" "can
  // not validate domain".
  core::Result<int64_t> ValidateDomain(const ctx::Context& c, const std::any& principal) const;

  // The mirror of the domain's cameras made equal to what the installation reports; the
  // change event follows every apply that succeeded, also one that changed nothing.
  core::Error SyncConfigForDomain(const ctx::Context& c, int64_t domain_id);
  // The same for groups; the event follows every apply, a failed one too, and a failed
  // publish does not change the result.
  core::Error SyncGroupsForDomain(const ctx::Context& c, int64_t domain_id);
  core::Error SaveUnitsForDomain(const ctx::Context& c, int64_t domain_id,
                                 const ::local_tarvocloud::model::RemoteUnitDiff& diff);

  core::Result<AmountMap> GetObjectsAmount(const ctx::Context& c, const std::vector<int64_t>& domain_ids,
                                           std::vector<std::string> kinds);
  core::Result<DomainObjects> GetObjects(const ctx::Context& c, int64_t domain_id,
                                         const std::vector<std::string>& kinds);
  core::Result<std::vector<model::CFCameraGroupFirstLevel>> GetCamerasGroupFirstLevel(int64_t domain_id);
  // Archives, cameras, detectors of the node, in that order; the first failure ends it.
  core::Error DeleteObjects(const std::string& node_name);

  const std::string& GetHostName() const { return config_.Hostname; }
  Store& store() { return *store_; }

 private:
  core::Result<std::vector<model::CFDetectorsAmountDB>> getDetectorsAmount(const std::vector<int64_t>& ids);

  config::Config config_;
  logging::Logger log_;
  std::shared_ptr<QueueService> queue_;
  std::shared_ptr<BackendClient> backend_;
  std::shared_ptr<TVRClient> tvrClient_;
  std::shared_ptr<Store> store_;
  const core::Clock& clock_;
};

// Connects the queue ("configSync-<host name>"), the token check, the tunnel client and the
// store. A queue that cannot be reached ends the process; a store that cannot be opened is
// returned as "connecting DB" and its error for the start-up to stop on.
core::Result<std::shared_ptr<Service>> NewService(const config::Config& config);

}  // namespace local_tarvocloud::configsync::service
