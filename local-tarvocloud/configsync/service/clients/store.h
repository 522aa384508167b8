#pragma once
// The mirror's store: every list of an apply is written with one statement, and the lists of
// one apply commit or fail together. A look-up that finds nothing gives an empty list or
// false, not an error; only the camera uid of a device id that no live camera has is
// db::ErrNoRows. Safe for concurrent use: each call takes its own connection or transaction
// from the pool.
//
// It stays a class behind clients::Store, not free functions on a db::Queryer: the service
// holds its store through that interface so that its tests put a double in its place (one
// whose camera apply fails, to show that groups wait for the cameras), and each apply opens
// the transaction of its own lists on the pool it holds.
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/configsync/model/model.h"
#include "local-tarvocloud/configsync/service/clients/interfaces.h"
#include "platform/core/core.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::configsync::service::clients {

class PGStore;

// Opens a pool on the PostgreSQL URL and brings the mirror's schema up to date, trying
// `attempts` times one second apart; then the failure is "connecting DB failed <n> times:
// <last error>", which start-up reports under "connecting DB". "config sync db schema
// migrated" with the old and new versions is logged once it succeeds.
core::Result<std::shared_ptr<PGStore>> NewStore(const std::string& url, const logging::Logger& log, int attempts = 10);

class PGStore final : public Store {
 public:
  explicit PGStore(std::shared_ptr<db::Pool> pool) : db_(std::move(pool)) {}

  // The domain's live cameras, in no order.
  core::Result<std::vector<model::CFCamera>> ListCameras(int64_t domain_id) override;
  // Every camera with the display id, of any domain, removed ones included.
  core::Result<std::vector<model::CFCamera>> GetCamerasByParams(const std::string& display_id) override;
  // The unit id of the one camera whose unit id ends in "DeviceIpint.<device id>".
  core::Result<std::string> GetCameraUIDByDeviceID(const std::string& device_id) override;
  // Inserts the added, updates the changed and retires the removed cameras, then records the
  // run; nothing at all when the three lists are empty.
  core::Error ApplyCameraChanges(const model::CFSync& sync, const std::vector<model::CFCamera>& added,
                                 const std::vector<model::CFCamera>& changed,
                                 const std::vector<model::CFCamera>& removed) override;

  // Every group of the domain, in no order.
  core::Result<std::vector<model::CFGroup>> ListGroups(int64_t domain_id) override;
  // The domain's groups added to a tree in the order read.
  core::Result<model::CFGroupTree> GetGroupsTree(int64_t domain_id) override;
  // Inserts, updates and deletes groups in one transaction; the run is recorded only when one
  // of the lists held something.
  core::Error ApplyGroupChanges(const model::CFSync& sync, const std::vector<model::CFGroup>& added,
                                const std::vector<model::CFGroup>& changed,
                                const std::vector<model::CFGroup>& removed) override;

  // The domain's live detectors, then its live archives.
  core::Result<std::vector<model::CFUnit>> ListUnits(int64_t domain_id) override;
  // Inserts, updates and retires archives and detectors in one transaction. An added unit
  // whose uid is already live in its domain (an overlapping push) updates that row instead.
  core::Error ApplyUnitChanges(const std::vector<model::CFUnit>& added, const std::vector<model::CFUnit>& changed,
                               const std::vector<model::CFUnit>& removed) override;

  // Counts of live objects per domain and node, worked out by the database. Archives give
  // their summed size in gigabytes; detector types are counted per domain.
  core::Result<std::vector<model::CFObjectsAmountDB>> GetCamerasAmount(const std::vector<int64_t>& domain_ids) override;
  core::Result<std::vector<model::CFObjectsAmountDB>> GetArchivesAmount(
      const std::vector<int64_t>& domain_ids) override;
  core::Result<std::vector<model::CFObjectsAmountDB>> GetDetectorsAmount(
      const std::vector<int64_t>& domain_ids) override;
  core::Result<std::vector<model::CFDetectorTypesAmountDB>> GetDetectorTypesAmount(
      const std::vector<int64_t>& domain_ids) override;

  // The domain's live archives and detectors, in no order.
  core::Result<std::vector<model::CFArchive>> ListArchives(int64_t domain_id) override;
  core::Result<std::vector<model::CFDetector>> ListDetectors(int64_t domain_id) override;

  // Retire the live objects of one server, by its node name. Node names are the
  // installations' own and repeat across tenants, so only managed domains that are still
  // live are touched; the number of rows retired is the result.
  core::Result<int64_t> DeleteArchives(const std::string& node_name) override;
  core::Result<int64_t> DeleteCameras(const std::string& node_name) override;
  core::Result<int64_t> DeleteDetectors(const std::string& node_name) override;

  // Read from the cloud's own role tables, which share the database.
  core::Result<bool> UserHasRoleInDomain(int64_t user_id, int64_t domain_id) override;

  db::Pool& Pool() { return *db_; }

 private:
  std::shared_ptr<db::Pool> db_;
};

}  // namespace local_tarvocloud::configsync::service::clients
