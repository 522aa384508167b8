#pragma once
// Domains, their synchronization with installations, backups and the tunnel.
//
// Missing records: a look-up of one record gives nullopt, and no error, when there is none;
// only `FindByIDEnsureExist`, and the operations whose comment names a refusal for it, give
// an error instead (`FindSingleByNameEnsure` ensures one match at most: none is nullopt). A list gives an empty list. A synchronization state that was never
// stored reads as a new one.
// Concurrency: each service is one instance that every thread of the process calls at once;
// an operation keeps no state between calls but what it stores, and its context belongs to
// the calling thread. Calls through the tunnel wait for the installation on that thread.
#include <map>
#include <vector>

#include "local-tarvocloud/model/context_fwd.h"
#include "local-tarvocloud/model/domain_params.h"

namespace local_tarvocloud::model {

// Domains, their nodes and tunnel connections, the ways of adding a domain, domain fields,
// subscriptions and armed-mode periods. "Own scope" operations run their own transaction
// scope, so they are called outside one; "fresh context" ones make their own context.
class DomainService {
 public:
  virtual ~DomainService() = default;
  // The offered token when it is not empty, else a new random 32-character one.
  virtual core::Result<std::string> AcquireMasterNodeToken(DBContext& c, const Domain& d,
                                                           const std::string& offered) = 0;
  // Uses up the user's domain-add code; the agreed secret becomes the domain's signing
  // secret. public_a is in the base64 URL alphabet.
  virtual core::Result<DomainAddInfoHMAC> AddDomainWithHMACByUserToken(DBContext& c, const std::string& code,
                                                                       const std::string& name,
                                                                       const std::string& public_a) = 0;
  // Uses up the user's domain-add code; the domain gets an RSA key pair and a token.
  virtual core::Result<DomainAddInfoJWT> AddDomainWithJWTByUserToken(TVCContext& c, const std::string& domain_type,
                                                                     const std::string& code,
                                                                     const std::string& name) = 0;
  // Stores the domain's data-loader flag (own scope), then tells the installation through
  // the tunnel. An error: the flag was not stored; a stored flag tells how telling went.
  virtual core::Result<DataLoaderStateChange> ChangeDomainDataLoaderStateNotTx(TVCContext& c, const User& u,
                                                                               int64_t domain_id, bool enabled) = 0;
  // Attaches a camera behind the tunnel as a "device/tunnel" domain and publishes its
  // creation; a failed publication is logged, the binding stands (own scope).
  virtual core::Result<DomainAddInfoJWT> ConnectTunnelDevice(TVCContext& c, const std::string& code,
                                                             const std::string& name,
                                                             const TunnelDeviceDescription& desc) = 0;
  virtual core::Result<DomainCounts> CountDomains(DBContext& c) = 0;
  // The first step of a two-step domain add, with its key-agreement values.
  virtual core::Error CreateAddDomainRequest(DBContext& c, const User& u, const DomainAddParams& p) = 0;
  // A one-time nonce for the domain's next tunnel connection.
  virtual core::Result<std::string> CreateTvrNonce(DBContext& c, const Domain& d) = 0;
  // Owned by the user (null: "user must be specified"), named uniquely among the user's
  // domains ("%s_%d"), with the role "admin" assigned to the user.
  virtual core::Result<Domain> CreateDomain(DBContext& c, const User* u, const DomainCreateParams& p) = 0;
  // The subscriber must administer the domain (own scope).
  virtual core::Error CreateDomainSubscription(DBContext& c, const User& subscriber, int64_t user_id, int64_t domain_id,
                                               const std::string& type) = 0;
  // The new domain's id (own scope).
  virtual core::Result<int64_t> CreateManagedDomain(TVCContext& c, const User& u,
                                                    const std::vector<DomainFieldInput>& fields) = 0;
  // The new domain's and site's ids; refused at the user's domain limit (own scope).
  virtual core::Result<SingleNodeManagedDomain> CreateSingleNodeManagedDomain(
      TVCContext& c, const User& u, const std::vector<DomainFieldInput>& fields) = 0;
  // Marks the domain deleted. A calling domain (or null) may delete only itself; a user
  // (or null) must administer it.
  virtual core::Error DeleteDomain(DBContext& c, const Domain* caller, const User* u, int64_t domain_id) = 0;
  // Own scope.
  virtual core::Error DeleteDomainSubscription(DBContext& c, const User& subscriber, int64_t user_id,
                                               int64_t domain_id) = 0;
  // Marks it deleted, then deletes its sites; a failure there undoes the mark (own scope).
  virtual core::Error DeleteManagedDomain(TVCContext& c, const User& u, const ManagedDomainRef& ref) = 0;
  // Own scope.
  virtual core::Error DeleteTunnelDevice(DBContext& c, int64_t domain_id, int64_t device_domain_id) = 0;
  virtual core::Error Drop(DBContext& c, const User& u, int64_t domain_id) = 0;
  virtual core::Error DropDomainWithoutUser(DBContext& c, const Domain& d) = 0;
  // The domain unless deleted; nullopt without error when there is none.
  virtual core::Result<std::optional<Domain>> FindByID(DBContext& c, int64_t id) = 0;
  // As FindByID, but a missing domain is "domain with id [%d] not found".
  virtual core::Result<Domain> FindByIDEnsureExist(DBContext& c, int64_t id) = 0;
  // Either may be absent: a domain without periods, no pending period.
  virtual core::Result<ArmedModeIntervals> FindCurrentAndPendingArmedModeIntervalsByDomain(DBContext& c,
                                                                                           const Domain& d) = 0;
  // nullopt for a domain without periods.
  virtual core::Result<std::optional<ArmedModeInterval>> FindCurrentArmedModeIntervalByDomain(DBContext& c,
                                                                                              const Domain& d) = 0;
  // The live domain of a live, ready file row, or of an export by its id as text.
  virtual core::Result<std::optional<Domain>> FindDomainByFileInfoID(DBContext& c, int64_t file_info_id) = 0;
  virtual core::Result<std::optional<Domain>> FindDomainByUploadedFileID(DBContext& c,
                                                                         const std::string& uploaded_file_id) = 0;
  // A field or value that leads to no single domain is refused ("field.not.exist",
  // "field.value.not.set.for.domain", "field.value.not.unique.for.domain").
  virtual core::Result<int64_t> FindDomainIDByField(TVCContext& c, const std::string& field,
                                                    const std::string& value) = 0;
  // With the domain's tunnel connections; a domain the user cannot see is refused as
  // "domain.not.found" (404) (own scope).
  virtual core::Result<DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      DBContext& c, int64_t domain_id, int64_t user_id) = 0;
  // The live domain with the user's active role in it.
  virtual core::Result<std::optional<DomainWithAdditionalData>> FindDomainWithAdditionalDataByIDAndUserID(
      DBContext& c, int64_t domain_id, int64_t user_id) = 0;
  // Live or not.
  virtual core::Result<std::optional<DomainNode>> FindNodeByID(DBContext& c, int64_t id) = 0;
  // nullopt when there is none; more than one is "multiple service domains created".
  virtual core::Result<std::optional<Domain>> FindServiceDomainWithCheck(DBContext& c) = 0;
  // The live domain of that name, nullopt when there is none (callers answer that case
  // themselves); more than one is "too many domains with name %s".
  virtual core::Result<std::optional<Domain>> FindSingleByNameEnsure(DBContext& c, const std::string& name) = 0;
  // An unknown or used request is "request not found by uuid, err: %s".
  virtual core::Result<std::string> FinishAddDomainRequest(DBContext& c, const std::string& request_id) = 0;
  // Where the agent presenting that "Authorization" value connects, by the area it names; a
  // domain that is gone or deleted gives the reply with Reason "domain.deleted.in.cloud"
  // (own scope).
  virtual core::Result<DomainTvrConnectAddrInfo> GetTvrConnectAddr(DBContext& c, const std::string& authorization,
                                                                   const std::string& area) = 0;
  // Empty when the domain has none.
  virtual core::Result<std::string> GetTvrNonce(DBContext& c, const Domain& d) = 0;
  // The domain even when deleted; nullopt when missing.
  virtual core::Result<std::optional<Domain>> GetDomainAnyByID(DBContext& c, int64_t id) = 0;
  // The domain a tunnel device belongs to; "not.found" (404) when it is attached to none
  // (own scope).
  virtual core::Result<int64_t> GetDomainByTunnelDevice(DBContext& c, int64_t device_domain_id) = 0;
  // The cameras the configuration mirror holds, or the attached tunnel devices (own scope).
  virtual core::Result<DomainCameras> GetDomainCameras(DBContext& c, int64_t domain_id,
                                                       const std::string& domain_type) = 0;
  virtual core::Result<std::vector<DomainField>> GetDomainFields(DBContext& c) = 0;
  // The fields with the domain's values.
  virtual core::Result<std::vector<DomainField>> GetDomainFieldsValues(TVCContext& c, int64_t domain_id) = 0;
  // Empty when the domain has none; a missing domain is "domain.not.found" (404).
  virtual core::Result<std::string> GetDomainPrivateKey(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::optional<DomainSubscription>> GetDomainSubscription(DBContext& c, int64_t domain_id,
                                                                                int64_t user_id) = 0;
  // Made with its role when missing.
  virtual core::Result<Domain> GetServiceDomainOrCreateIfNeeded(DBContext& c) = 0;
  // A device that is not attached to the domain is db::ErrNoRows (own scope).
  virtual core::Result<std::string> GetTunnelDeviceUID(DBContext& c, int64_t domain_id, int64_t device_domain_id) = 0;
  // Whether the device is attached to a domain (own scope).
  virtual core::Result<bool> IsDomainWithTunnelDeviceConnected(DBContext& c, int64_t device_domain_id) = 0;
  // Limit 20 when absent, at most 10000 (own scope).
  virtual core::Result<DomainPage> ListAllDomains(TVCContext& c, std::optional<int64_t> limit,
                                                  std::optional<int64_t> offset) = 0;
  virtual core::Result<std::vector<DomainNode>> ListDomainNodes(DBContext& c, const Domain& d) = 0;
  virtual core::Result<DomainNodePage> ListDomainNodesPaged(DBContext& c, const Domain& d,
                                                            const util::ListPageParams& page) = 0;
  // Not deleted ones.
  virtual core::Result<std::vector<Domain>> ListDomainsByCreateUserIDs(DBContext& c,
                                                                       const std::vector<int64_t>& user_ids) = 0;
  // Every domain the user can reach.
  virtual core::Result<std::vector<Domain>> ListDomainsByUser(DBContext& c, const User& u) = 0;
  // The user's domains of those types with their tunnel connections (own scope).
  virtual core::Result<DomainPage> ListDomainsByUserPagedNotTx(TVCContext& c, const std::vector<std::string>& types,
                                                               const User& u, const util::ListPageParams& page) = 0;
  virtual core::Result<DomainField> SaveDomainField(DBContext& c, const DomainField& f) = 0;
  virtual core::Result<DomainFieldValue> SaveDomainFieldValue(DBContext& c, const DomainFieldValue& v) = 0;
  virtual core::Error SaveDomainFieldsValues(DBContext& c, const std::vector<DomainFieldValue>& values) = 0;
  // Own scope.
  virtual core::Error SaveTunnelDevice(DBContext& c, const DomainTunnel& t) = 0;
  // Mails links to the exported files within the domain's daily e-mail limit.
  virtual core::Error Send(TVCContext& c, int64_t domain_id, const std::string& subject, const std::string& text,
                           const std::vector<std::string>& recipients, const std::vector<int64_t>& file_ids) = 0;
  // Signed with the cloud's DSA key over the SHA-1 digest.
  virtual core::Result<std::string> SignDSA(const std::string& text) = 0;
  // All sites of the managed domain to the given status (own scope).
  virtual core::Error SwitchManagedDomain(TVCContext& c, const ManagedDomainRef& ref, const std::string& status) = 0;
  virtual core::Error UnmarkDomainAsDeleted(DBContext& c, int64_t domain_id) = 0;
  virtual core::Error UpdateCreateUser(DBContext& c, int64_t domain_id, int64_t user_id) = 0;
  // Renames the domain; a managed domain keeps its name. The calling domain may be null.
  virtual core::Result<DomainWithAdditionalData> UpdateDomain(DBContext& c, const Domain* caller, const User& u,
                                                              int64_t domain_id, const std::string& new_name) = 0;
  // A new RSA key pair only when the domain has no private key yet.
  virtual core::Result<std::string> UpdateDomainKeys(DBContext& c, const Domain& d) = 0;
  // Also kept in Redis under "domain:%d:domainNodesCache".
  virtual core::Error UpdateDomainNodes(DBContext& c, const Domain& d, const std::vector<DomainNode>& nodes) = 0;
  // Fresh context.
  virtual core::Error UpdateDomainVersion(const DomainWentOnline& m) = 0;
  // The user must be an administrator.
  virtual core::Error UpdateQuotaByDomainID(TVCContext& c, int64_t domain_id, const User& admin, int64_t size) = 0;
  // Writes the periods that changed and clears their Changed marks, so the same periods
  // stored again write nothing; a row given twice is written once.
  virtual core::Error UpsertDomainArmedModeIntervals(DBContext& c,
                                                     const std::vector<ArmedModeInterval*>& intervals) = 0;
  // Own scope.
  virtual core::Error UpsertDomainFields(TVCContext& c, const User& u, int64_t domain_id,
                                         const std::vector<DomainFieldInput>& fields) = 0;
  // A connection signed with the domain secret and its one-time nonce (fresh context).
  virtual core::Result<TVRValidationResult> ValidateConnectTvrDomainHMACTokenNotTx(DBContext& c, const Domain& d,
                                                                                   const std::string& token) = 0;
  // A connection that presents a domain token (fresh context).
  virtual core::Result<TVRValidationResult> ValidateConnectTvrDomainJWTTokenNotTx(DBContext& c, const Domain& d,
                                                                                  const std::string& token,
                                                                                  const std::string& node_name) = 0;
};

// Security, face and licence-plate synchronization of domains with their installations.
class SynchronizationService {
 public:
  virtual ~SynchronizationService() = default;
  // Works in a fresh context; a tunnel device domain synchronizes nothing.
  virtual core::Error DomainWentOnline(int64_t domain_id) = 0;
  virtual core::Error EmptyDomainVersion(DBContext& c, int64_t domain_id) = 0;
  // The cameras as last mirrored from the installation.
  virtual core::Result<std::vector<RemoteCamera>> GetDomainCameras(DBContext& c, int64_t domain_id) = 0;
  virtual core::Result<DomainSecurityConfigurationStatus> GetDomainSecurityStatus(DBContext& c, const Domain& d) = 0;
  // A new state when none is stored for the server, as for the others.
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
  // Own scope.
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
  virtual core::Result<std::optional<BackupCommand>> GetLastBackupCommandOnNode(DBContext& c, const DomainNode& n) = 0;
  virtual core::Result<BackupDescriptionPage> ListBackups(DBContext& c, const Domain& d,
                                                          const util::ListPageParams& page) = 0;
  virtual core::Result<std::vector<BackupCommand>> ListExpectedBackupCommands(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<BackupCommand>> ListLastBackupCommands(DBContext& c, const Domain& d) = 0;
  virtual core::Error MakeBackup(DBContext& c, const DomainNode& n, const BackupMetadata& m) = 0;
  virtual core::Error RestoreBackup(DBContext& c, const DomainNode& n, const Domain& d, int64_t backup_id,
                                    const BackupMetadata& m) = 0;
  virtual core::Error UpdateBackupCommandStatus(DBContext& c, const BackupCommand& cmd) = 0;
  // Removes the uploaded file again when its description cannot be stored (own scope).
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
  // A device that no mirrored camera has comes back as the synchronizer's error reply.
  virtual core::Result<std::string> GetCameraUIDByDeviceID(TVCContext& c, const std::string& device_id) = 0;
  // Per domain id, per object kind; the call ends when c does.
  virtual core::Result<std::map<int64_t, std::map<std::string, VMSObjectsAmount>>> GetVMSObjectsAmount(
      const ctx::Context& c, const std::vector<int64_t>& domain_ids, const std::vector<std::string>& include) = 0;
};

// Calls to installations through the tunnel server.
class TVRServerClient {
 public:
  virtual ~TVRServerClient() = default;
  virtual core::Error ChangeDomainDataLoaderState(const Domain& d, bool enabled) = 0;
  // The id of the camera made on the installation.
  virtual core::Result<std::string> CreateTunnelDevice(const Domain& d, const TunnelDevice& dev) = 0;
  virtual core::Result<bool> GetCameraEmbeddedStorage(const Domain& d, const std::string& device_id) = 0;
  // These two ask any one connection.
  virtual core::Result<RemoteCameras> GetCamerasByDomain(const Domain& d) = 0;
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
