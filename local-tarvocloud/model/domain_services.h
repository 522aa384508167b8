#pragma once
// Domains, their synchronization with installations, backups and the tunnel.
#include "local-tarvocloud/model/context_fwd.h"

namespace local_tarvocloud::model {

// Domains and nodes.
class DomainService {
 public:
  virtual ~DomainService() = default;
  // The domain unless deleted; nullopt without error when there is none.
  virtual core::Result<std::optional<Domain>> FindByID(DBContext& c, int64_t id) = 0;
  // The node; a missing one is db::ErrNoRows.
  virtual core::Result<DomainNode> FindNodeByID(DBContext& c, int64_t id) = 0;
};

// Security, face and licence-plate synchronization of domains with their installations.
class SynchronizationService {
 public:
  virtual ~SynchronizationService() = default;
  // Works in a fresh context; a tunnel device domain synchronizes nothing.
  virtual core::Error DomainWentOnline(int64_t domain_id) = 0;
  virtual core::Error EmptyDomainVersion(DBContext& c, int64_t domain_id) = 0;
  virtual core::Result<DomainSecurityConfigurationStatus> GetDomainSecurityStatus(DBContext& c, const Domain& d) = 0;
  // A new state when none is stored for the server.
  virtual core::Result<DomainFaceSynchronizationStatus> GetFacesSyncStatus(DBContext& c, const Domain& d,
                                                                           const std::string& server_name) = 0;
  virtual core::Result<DomainLPRSyncStatus> GetLPRSyncStatus(DBContext& c, const Domain& d,
                                                             const std::string& server_name) = 0;
  // These register an after-commit hook that publishes the need to synchronize.
  virtual core::Error MarkDomainSecurityConfigurationChanged(DBContext& c, const Domain& d) = 0;
  virtual core::Error MarkFacesConfigurationChangedForUsers(DBContext& c, const std::vector<int64_t>& user_ids) = 0;
  virtual core::Error MarkFacesConfigurationSynced(DBContext& c, const Domain& d) = 0;
  virtual core::Error MarkRoleSecurityConfigurationChanged(DBContext& c, const Role& r) = 0;
  virtual core::Error MarkSecurityConfigurationSynced(DBContext& c, const Domain& d) = 0;
  virtual core::Error SaveFacesSyncStatus(DBContext& c, const Domain& d, const std::string& server_name,
                                          const std::string& version) = 0;
  virtual core::Error SaveLPRSyncStatus(DBContext& c, const Domain& d, const std::string& server_name,
                                        core::Time version) = 0;
  // Applies the reported state and gives back the one the cloud holds.
  virtual core::Result<DomainSynchronizationStatus> SyncDomainStatus(DBContext& c,
                                                                     const DomainSynchronizationStatus& reported,
                                                                     const Domain& d) = 0;
  // At most five domains at a time, each in a fresh context.
  virtual core::Error SynchronizeFacesWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) = 0;
  virtual core::Error SynchronizeLPRWithUser(const ctx::Context& c, const std::vector<int64_t>& user_ids) = 0;
  // Sends the security difference through the tunnel unless already synchronized.
  virtual core::Error SynchronizeSecurityWithDomain(const Domain& d) = 0;
};

// Backups of on-site servers and the commands that make and restore them.
class BackupService {
 public:
  virtual ~BackupService() = default;
  virtual core::Error CancelCommand(DBContext& c, const DomainNode& n, int64_t command_id) = 0;
  virtual core::Result<BackupDescription> CreateBackupDescription(DBContext& c, const BackupDescription& b) = 0;
  virtual core::Error DeleteBackup(DBContext& c, const Domain& d, int64_t backup_id) = 0;
  virtual core::Result<BackupCommand> GetLastBackupCommandOnNode(DBContext& c, const DomainNode& n) = 0;
  virtual core::Result<BackupDescriptionPage> ListBackups(DBContext& c, const Domain& d,
                                                          const util::ListPageParams& page) = 0;
  virtual core::Result<std::vector<BackupCommand>> ListExpectedBackupCommands(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<BackupCommand>> ListLastBackupCommands(DBContext& c, const Domain& d) = 0;
  virtual core::Error MakeBackup(DBContext& c, const DomainNode& n, const BackupMetadata& m) = 0;
  virtual core::Error RestoreBackup(DBContext& c, const DomainNode& n, const Domain& d, int64_t backup_id,
                                    const BackupMetadata& m) = 0;
  virtual core::Error UpdateBackupCommandStatus(DBContext& c, const BackupCommand& cmd) = 0;
  // Removes the uploaded file again when its description cannot be stored.
  virtual core::Error UploadBackup(TVCContext& c, const BackupDescription& b, const std::string& data) = 0;
};

// Cameras reached through another domain's tunnel.
class TunnelDeviceService {
 public:
  virtual ~TunnelDeviceService() = default;
  // The unique id of the new device on the installation.
  virtual core::Result<std::string> CreateDevice(TVCContext& c, const CreateDeviceParams& p) = 0;
  virtual core::Result<bool> GetCameraEmbeddedStorage(TVCContext& c, int64_t device_domain_id) = 0;
  virtual core::Error RemoveDevice(TVCContext& c, const RemoveDeviceParams& p) = 0;
  virtual core::Error UpdateCameraEmbeddedStorage(TVCContext& c, int64_t device_domain_id, bool enabled) = 0;
};

// The outside registry of tunnel devices.
class DeviceRegistryService {
 public:
  virtual ~DeviceRegistryService() = default;
  // Asked with the user's token, within ten seconds.
  virtual core::Result<TunnelDevice> GetTunnelDevice(int64_t domain_id, const User& u) = 0;
};

// The configuration synchronizer's view of installations.
class ConfigSyncService {
 public:
  virtual ~ConfigSyncService() = default;
  virtual core::Result<std::string> GetCameraUIDByDeviceID(TVCContext& c, const std::string& device_id) = 0;
  // Per domain id, per object kind.
  virtual core::Result<std::map<int64_t, std::map<std::string, VMSObjectsAmount>>> GetVMSObjectsAmount(
      const std::vector<int64_t>& domain_ids, const std::vector<std::string>& include) = 0;
};

// Calls to installations through the tunnel server.
class TVRServerClient {
 public:
  virtual ~TVRServerClient() = default;
  virtual core::Error ChangeDomainDataLoaderState(const Domain& d, bool enabled) = 0;
  // The id of the camera made on the installation.
  virtual core::Result<std::string> CreateTunnelDevice(const Domain& d, const TunnelDevice& dev) = 0;
  virtual core::Result<bool> GetCameraEmbeddedStorage(const Domain& d, const std::string& device_id) = 0;
  virtual core::Result<RemoteGroups> GetGroupsByDomain(const Domain& d) = 0;
  virtual core::Result<std::vector<LPRListWithNumbers>> GetLPRLists(const Domain& d) = 0;
  // Keyed by the domain id in decimal.
  virtual core::Result<std::map<std::string, std::vector<ConnectionInfo>>> ListTvrDomainConnections(
      const DomainList& domains, std::optional<bool> sort = std::nullopt) = 0;
  virtual core::Error RemoveTunnelDevice(const Domain& d, const std::string& device_id) = 0;
  // These two call every connection of the domain at once.
  virtual core::Error SyncFaces(const Domain& d) = 0;
  virtual core::Error SyncLPR(const Domain& d) = 0;
  virtual core::Error UnbindVMS(const Domain& d) = 0;
  virtual core::Error UpdateCameraEmbeddedStorage(const Domain& d, const std::string& device_id, bool enabled) = 0;
  virtual core::Error UpdateDomainSecurity(const Domain& d, const Sync& s) = 0;
};

}  // namespace local_tarvocloud::model
