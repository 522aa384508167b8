#pragma once
// Synchronization part 3 of 3, installations kept in step with the cloud over the tunnel. Of
// the configuration synchronizer (part 1, local-tarvocloud/configsync; part 2, its client in
// service/configsync) it only reads the camera mirror's tables, in GetDomainCameras.
//
// The synchronization service: which version of its domain's security configuration each
// installation holds, the runs that send it the difference, and the rest of the state an
// installation reports (faces and plate lists, armed mode, backups).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domain_services.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::synchronization {

class Service : public model::SynchronizationService {
 public:
  explicit Service(model::Services& services, const core::Clock& clock = core::SystemClock());

  core::Error DomainWentOnline(int64_t domain_id) override;
  core::Error EmptyDomainVersion(model::DBContext& c, int64_t domain_id) override;
  core::Result<std::vector<model::RemoteCamera>> GetDomainCameras(model::DBContext& c, int64_t domain_id) override;
  // A status with domain id 0 when the domain has no row.
  core::Result<model::DomainSecurityConfigurationStatus> GetDomainSecurityStatus(model::DBContext& c,
                                                                                 const model::Domain& d) override;
  core::Result<model::DomainFaceSynchronizationStatus> GetFacesSyncStatus(model::DBContext& c, const model::Domain& d,
                                                                          const std::string& server_name) override;
  core::Result<model::DomainLPRSyncStatus> GetLPRSyncStatus(model::DBContext& c, const model::Domain& d,
                                                            const std::string& server_name) override;
  core::Error MarkDomainSecurityConfigurationChanged(model::DBContext& c, const model::Domain& d) override;
  core::Error MarkFacesConfigurationChangedForUsers(model::DBContext& c, const std::vector<int64_t>& user_ids) override;
  core::Error MarkFacesConfigurationSynced(model::DBContext& c, const model::Domain& d) override;
  core::Error MarkRoleSecurityConfigurationChanged(model::DBContext& c, const model::Role& r) override;
  core::Error MarkSecurityConfigurationSynced(model::DBContext& c, const model::Domain& d) override;
  core::Error SaveFacesSyncStatus(model::DBContext& c, const model::Domain& d, const std::string& server_name,
                                  const std::string& version) override;
  core::Error SaveLPRSyncStatus(model::DBContext& c, const model::Domain& d, const std::string& server_name,
                                core::Time version) override;
  core::Result<model::DomainSynchronizationStatus> SyncDomainStatus(model::DBContext& c,
                                                                    const model::DomainSynchronizationStatus& reported,
                                                                    const model::Domain& d) override;
  core::Error SynchronizeFacesWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) override;
  core::Error SynchronizeLPRWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) override;
  core::Error SynchronizeSecurityWithDomain(const model::Domain& d) override;

  // Takes the version an installation reports holding: the stored one only rises. Nothing
  // without a reported part; else the cloud's version as {"version": ...}.
  core::Result<std::optional<model::DomainSecurityConfigurationStatus>> UpdateSecurityConfigurationStatus(
      model::DBContext& c, const model::Domain& d, const std::optional<model::DomainSecurityConfigurationStatus>& r);

 private:
  std::string Stamp() const;
  core::Result<model::DomainSecurityConfigurationStatus> GetOrNewStatus(model::DBContext& c, int64_t domain_id);
  core::Error MarkChanged(model::DBContext& c, int64_t domain_id);
  void PublishAfterCommit(model::DBContext& c, const model::Domain& d, const std::string& hook, bool log_success);

  // Tell every connection of the installation to pull now.
  core::Error SynchronizeFacesWithDomain(const model::Domain& d);
  core::Error SynchronizeLPRWithDomain(const model::Domain& d);
  core::Error PokeDomainsOfUsers(const ctx::Context& c, const std::vector<int64_t>& user_ids, bool faces);
  core::Result<std::vector<model::BackupCommandStatus>> UpdateBackupStatus(
      model::DBContext& c, const model::Domain& d, const std::optional<std::vector<model::BackupCommandStatus>>& r);
  core::Result<std::optional<model::ArmedModeStatus>> UpdateArmedModeStatus(
      model::DBContext& c, const model::Domain& d, const std::optional<model::ArmedModeStatus>& r);

  model::Services& services_;
  const core::Clock& clock_;
};

}  // namespace local_tarvocloud::service::synchronization
