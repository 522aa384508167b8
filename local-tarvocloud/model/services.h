#pragma once
// The service locator and the context services receive. Services never hold each other;
// each reaches the others and the shared resources through Services.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "local-tarvocloud/util/url_map.h"
#include "platform/ctx/ctx.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace redis {
class Pool;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}
namespace local_tarvocloud::util {
class ListPageParams;
}
namespace local_tarvocloud::service::helper {
class TVCContext;
}

namespace local_tarvocloud::model {

using TVCContext = service::helper::TVCContext;
class DBContext;

// ---- service interfaces (their implementations live in the service packages) ----

// Domains and nodes.
class DomainService {
 public:
  virtual ~DomainService() = default;
  // The domain unless deleted; nullopt without error when there is none.
  virtual core::Result<std::optional<Domain>> FindByID(DBContext& c, int64_t id) = 0;
  // The node; a missing one is db::ErrNoRows.
  virtual core::Result<DomainNode> FindNodeByID(DBContext& c, int64_t id) = 0;
};

// Tokens and outside identities.
class AuthService {
 public:
  virtual ~AuthService() = default;
  // Verifies a domain token: signature, validity times, and a type of "domainToken" or empty.
  virtual core::Result<TarvoCloudClaims> ParseDomainToken(DBContext& c, const std::string& token) = 0;
  // The tokens go to out; with the suspicious-activity error they are still issued.
  virtual core::Error GenerateTokens(TVCContext& c, const User& u, const std::string& client_id, const std::string& ip,
                                     OAuthTokens& out) = 0;
};

// Counters that reset after a period, locks that expire, and the stores of one-time codes
// and of users waiting for confirmation.
class PeriodicalCounter {
 public:
  virtual ~PeriodicalCounter() = default;
  virtual core::Result<long long> Count(const std::string& key) = 0;
  virtual core::Error Reset(const std::string& key) = 0;
};
class Locker {
 public:
  virtual ~Locker() = default;
  virtual core::Error Lock(const std::string& key) = 0;
  virtual core::Result<bool> IsLocked(const std::string& key) = 0;
  virtual core::Result<long long> GetTTL(const std::string& key) = 0;
};
class OtpStore {
 public:
  virtual ~OtpStore() = default;
  virtual core::Error Save(int64_t user_id, const OTP& otp) = 0;
  virtual core::Result<OTP> Get(int64_t user_id) = 0;
  virtual core::Error Delete(int64_t user_id) = 0;
};
class TempUserStore {
 public:
  virtual ~TempUserStore() = default;
  virtual core::Error Save(const std::string& key, const User& u) = 0;
  virtual core::Result<User> Get(const std::string& key) = 0;
  virtual core::Error Delete(const std::string& key) = 0;
};

// Publisher of user-action audit messages.
class AuditService {
 public:
  virtual ~AuditService() = default;
  // Publishes when the audit mode is on; a failure is only logged.
  virtual void LogUserAction(TVCContext& c, const AuditMessage& m) = 0;
};

// The memoizing cache.
class CacheService {
 public:
  virtual ~CacheService() = default;
  virtual void Delete(const std::string& key) = 0;
  // The cached value or error of the key, else the loader's, loaded once for concurrent callers.
  virtual util::memoize::Outcome Memoize(const std::string& key,
                                         const std::function<util::memoize::Outcome()>& load) = 0;
};

// E-mails to users; the worker sends what is published.
class EmailService {
 public:
  virtual ~EmailService() = default;
  virtual Email NewDailyLimitExceededEmail(const std::string& recipient, const std::string& locale) = 0;
  virtual core::Error PublishEmailNotifications(const ctx::Context& c, const std::vector<Email>& mails) = 0;
  virtual core::Result<std::optional<BlockedEmail>> SaveBlockedEmail(DBContext& c, const std::string& email,
                                                                     const std::string& reason) = 0;
  virtual core::Result<std::vector<Email>> SendDomainEmail(DBContext& c, int64_t domain_id, const std::string& subject,
                                                           const std::string& text,
                                                           const std::vector<std::string>& recipients,
                                                           const std::vector<Attachment>& attachments,
                                                           long long daily_limit) = 0;
  virtual core::Result<std::vector<Email>> SendDomainEmailUnLimited(DBContext& c, int64_t domain_id,
                                                                    const std::string& subject, const std::string& text,
                                                                    const std::vector<std::string>& recipients,
                                                                    const std::vector<Attachment>& attachments) = 0;
  virtual core::Result<Email> SendEmailConfirm(const ctx::Context& c, const std::string& email,
                                               const std::string& token, const std::string& locale) = 0;
  virtual core::Error SendFailLoginAttempts(const ctx::Context& c, const std::string& email,
                                            const std::string& locale) = 0;
  virtual core::Result<Email> SendGrantedAccessToDomains(DBContext& c, const User& assigner, const User& target,
                                                         const std::string& role_name,
                                                         const std::vector<AnalizedDomain>& domains) = 0;
  virtual core::Result<Email> SendNeedSetupPassword(const ctx::Context& c, const std::string& email,
                                                    const std::string& password, const std::string& locale) = 0;
  virtual core::Error SendOTP(const ctx::Context& c, const std::string& email, const std::string& code,
                              const std::string& locale) = 0;
  virtual core::Result<Email> SendRecoveryConfirm(const ctx::Context& c, const std::string& email,
                                                  const std::string& token, const std::string& locale) = 0;
  virtual core::Result<Email> SendRevokeAccessToDomain(DBContext& c, const User& unassigner, const User& target,
                                                       const Role& role) = 0;
  virtual core::Result<Email> SendUserReactivationConfirm(const ctx::Context& c, const std::string& email,
                                                          const std::string& token, const std::string& locale) = 0;
};

// NATS Streaming publishers and subscriptions of the cloud.
class QueueService {
 public:
  virtual ~QueueService() = default;
  template <class M>
  using Handler = std::function<core::Error(const ctx::Context&, const M&)>;

  virtual core::Error Disconnect() = 0;
  virtual util::queue::Queue& GetQueue() = 0;
  virtual core::Error OnDomainSecuritySyncNeeded(int parallel, Handler<DomainNeedSecuritySync> h) = 0;
  virtual core::Error OnDomainWentOffline(int parallel, std::function<core::Error(const DomainWentOffline&)> h) = 0;
  virtual core::Error OnDomainWentOnline(int parallel, Handler<DomainWentOnline> h) = 0;
  virtual core::Error OnUserFaceSyncNeeded(int parallel, Handler<std::vector<int64_t>> h) = 0;
  virtual core::Error OnUserLPRSyncNeeded(int parallel, Handler<std::vector<int64_t>> h) = 0;
  virtual core::Error OnVMSObjectsConfigChanged(int parallel, Handler<CamerasConfigChangedEvent> h) = 0;
  virtual core::Error OnVSSAManagerSiteStatus(int parallel, Handler<VSSASManagerSiteNodeStatusEvent> h) = 0;
  // The value, already JSON, on "tarvodata.vsaas", "classifier-tarvonet" and "tarvodata.cloud.audit".
  virtual core::Error PublishTarvoDataEvent(const json::RawMessage& v) = 0;
  virtual core::Error PublishClassifierEvent(const json::RawMessage& v) = 0;
  virtual core::Error PublishCloudAuditMessage(const json::RawMessage& v) = 0;
  virtual core::Error PublishDomainNeedSecuritySynchronization(const ctx::Context& c, const Domain& d) = 0;
  virtual core::Error PublishEmailNotification(const ctx::Context& c, const Email& e) = 0;
  virtual core::Error PublishNotificationMsg(TVCContext& c, const Notification& n) = 0;
  virtual core::Error PublishSMSNotification(const ctx::Context& c, const SMS& s) = 0;
  virtual core::Error PublishSharedDomains(const ctx::Context& c, const ShareDomainsEvent& e) = 0;
  virtual core::Error PublishSiteModify(const ctx::Context& c, const SiteModifyMessage& m) = 0;
  virtual core::Error PublishTunnelDeviceCreated(TVCContext& c, int64_t domain_id,
                                                 const TunnelDeviceDescription& desc) = 0;
  virtual core::Error PublishUserNeedFaceSynchronization(const ctx::Context& c, const std::vector<int64_t>& ids) = 0;
  virtual core::Error PublishUserNeedLPRSynchronization(const ctx::Context& c, const std::vector<int64_t>& ids) = 0;
};

// Sessions of signed-in clients.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // May give the suspicious-activity error while still storing the session.
  virtual core::Error CreateSession(DBContext& c, const UserSession& s) = 0;
  virtual core::Error DeleteSessionsByUser(DBContext& c, const User& u) = 0;
  virtual core::Error FinishAllSessions(DBContext& c, const User& u) = 0;
  virtual core::Error FinishSession(DBContext& c, const std::string& client_id, int64_t user_id) = 0;
  virtual core::Result<bool> IsSessionActive(DBContext& c, const std::string& client_id, int64_t user_id) = 0;
  virtual core::Result<UserSessionsPage> ListSessionsByUser(DBContext& c, const User& u,
                                                            const util::ListPageParams& page) = 0;
  virtual core::Error ReplaceSession(DBContext& c, const UserSession& s) = 0;
};

// Roles of domains and their assignment to users.
class RoleService {
 public:
  virtual ~RoleService() = default;
  virtual core::Result<User> AssignDemoRoleIfNeeded(DBContext& c, const User& u) = 0;
  virtual core::Result<UserRole> AssignRole(DBContext& c, const User& acting, const User& target, const Role& r) = 0;
  virtual core::Error AssignServiceDomainRole(DBContext& c, const User& u) = 0;
  virtual core::Error AssignServiceDomainRoleToAllUsers(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<Role>> BulkAssignRoles(DBContext& c, const User& acting,
                                                          const std::vector<Domain>& domains,
                                                          const std::string& target_email,
                                                          const std::string& role_name) = 0;
  virtual core::Result<UserRole> CreateAndAssignDefaultRole(DBContext& c, core::Time t, const User& u,
                                                            const Domain& d) = 0;
  virtual core::Result<Role> CreateAndAssignRole(DBContext& c, const User& acting, const User& target, const Domain& d,
                                                 const std::string& role_name) = 0;
  virtual core::Result<Role> CreateRoleSingle(DBContext& c, const User& u, const Domain& d,
                                              const std::string& role_name) = 0;
  virtual core::Result<Role> FindOrCreateDefaultRole(DBContext& c, const Domain& d) = 0;
  // The assignment and the role found or made.
  virtual core::Error FindOrCreateRoleAndAssign(DBContext& c, const User& acting, const User& target, const Domain& d,
                                                const std::string& role_name, UserRole& assignment, Role& role) = 0;
  virtual core::Result<Role> GetActiveRoleByUserAndDomain(DBContext& c, const User& u, const Domain& d) = 0;
  virtual core::Result<Role> GetRoleByNameAndDomain(DBContext& c, const std::string& role_name, const Domain& d) = 0;
  virtual core::Result<bool> IsUserHasAdminRoleInDomain(DBContext& c, const Domain& d, const User& u) = 0;
  virtual core::Result<bool> IsUserHasRoleInDomain(DBContext& c, const Domain& d, const User& u) = 0;
  virtual core::Result<std::vector<UserRoleInfo>> ListActiveRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<UserRoleInfo>> ListActiveUserRolesByDomain(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<Role>> ListAllRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<UserRole>> ListAllUserRolesByUser(DBContext& c, const User& u) = 0;
  virtual core::Result<std::vector<Role>> ListRolesByDomain(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<std::string>> ListUniqueRoleNamesByDomains(DBContext& c, const User& u,
                                                                              const std::vector<Domain>& domains) = 0;
  virtual core::Result<UsersWithRelationshipsPage> ListUserWithRolePageByDomainID(
      DBContext& c, int64_t domain_id, const util::ListPageParams& page, const std::vector<std::string>& relations) = 0;
  virtual core::Result<Role> LoadRole(DBContext& c, const Role& r) = 0;
  virtual core::Error SystemUpdateUserRole(DBContext& c, int64_t assignment_id, int64_t role_id) = 0;
  virtual core::Error UnassignRole(DBContext& c, const User& acting, const User& target, const Role& r) = 0;
  virtual core::Result<Role> UpdateRole(DBContext& c, const Domain& d, const std::string& new_name,
                                        int64_t role_id) = 0;
};

// Confirmation tokens of sign-up, password recovery and reactivation.
class ConfirmTokenService {
 public:
  virtual ~ConfirmTokenService() = default;
  virtual core::Result<TokenConfirm> CreateEmailConfirmToken(DBContext& c, const std::string& email,
                                                             const std::string& password, const std::string& locale,
                                                             const std::optional<std::string>& phone_number) = 0;
  virtual core::Result<TokenConfirm> CreateEmailConfirmTokenWithTTL(DBContext& c,
                                                                    const CreateTokenConfirmParams& p) = 0;
  virtual core::Result<TokenConfirm> CreateRecoveryConfirmToken(DBContext& c, const std::string& email,
                                                                const std::string& locale) = 0;
  virtual core::Result<TokenConfirm> CreateUserReactivationToken(DBContext& c, const std::string& email,
                                                                 const std::string& locale) = 0;
  virtual core::Result<TokenConfirm> FindAndCheckValidByToken(DBContext& c, const std::string& token,
                                                              const std::string& token_type) = 0;
  virtual core::Result<std::vector<TokenConfirm>> FindByEmail(DBContext& c, const std::string& email) = 0;
  virtual core::Result<TokenConfirm> MarkAsUsed(DBContext& c, const TokenConfirm& t) = 0;
};

// Events for the permission classifier; a failure to publish is only logged.
class ClassifierService {
 public:
  virtual ~ClassifierService() = default;
  virtual void SendCreateUser(TVCContext& c, const User& u) = 0;
  virtual void SendDeleteUser(TVCContext& c, const User& u) = 0;
  virtual void SendUpdateUser(TVCContext& c, const User& u) = 0;
};

// The rows of uploaded files.
class FileInfoService {
 public:
  virtual ~FileInfoService() = default;
  // Stores the record's file row and links the record to it.
  virtual core::Error CreateFileInfo(DBContext& c, WithFileInfo& rec, bool flag) = 0;
  // Marks the rows deleted with the reason.
  virtual core::Error DeleteFileInfo(DBContext& c, const std::string& reason, const std::vector<FileInfo>& files) = 0;
  virtual core::Result<std::string> GetDownloadLinkByFileID(TVCContext& c, int64_t file_info_id) = 0;
  virtual core::Error LoadShareAndPreviewLinks(TVCContext& c, FileInfo& f) = 0;
  virtual core::Error UpdateFileInfo(DBContext& c, const FileInfo& f) = 0;
};

// What listing export files takes.
class ListFilesParams {
 public:
  virtual ~ListFilesParams() = default;
  virtual std::optional<core::Time> CreateTimeEnd() const = 0;
  virtual std::optional<core::Time> CreateTimeStart() const = 0;
  virtual Domain GetDomain() const = 0;
  virtual int Limit() const = 0;
  virtual std::vector<std::string> MimeTypesFilter() const = 0;  // empty: all
  virtual std::string NameFilter() const = 0;                    // empty: all
  virtual int64_t Offset() const = 0;
  virtual void SetLimit(int limit) = 0;
  virtual void SetOffset(int64_t offset) = 0;
  virtual std::vector<std::string> SortBy() const = 0;
};

// Media files that on-site servers export to the cloud.
class FileService {
 public:
  virtual ~FileService() = default;
  virtual core::Error AbortMMExportPartialFileUpload(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  virtual core::Error BulkDeleteMMExportFiles(TVCContext& c, const User& u, const std::vector<int64_t>& file_ids) = 0;
  virtual core::Result<MmExportFile> CommitMMExportPartialFileUpload(TVCContext& c, int64_t domain_id,
                                                                     int64_t file_id) = 0;
  virtual core::Result<MmExportFile> DeleteMMExportFile(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  virtual core::Result<MmExportFile> FindFileByDomainAndID(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  virtual core::Result<MmExportFile> FindFileByID(TVCContext& c, int64_t file_id) = 0;
  virtual core::Result<MmExportFilePage> ListFiles(TVCContext& c, const ListFilesParams& p) = 0;
  virtual core::Result<MmExportFilePage> ListFilesByDomain(TVCContext& c, const Domain& d,
                                                           const util::ListPageParams& page) = 0;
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

// The platform calculator of hosted sites.
class CalculatorService {
 public:
  virtual ~CalculatorService() = default;
  // Servers and resources the site's cameras need.
  virtual core::Result<SiteResourcesSupervisor> CalculateResources(const ctx::Context& c, const Site& s) = 0;
  virtual core::Result<std::vector<Detector>> GetDetectors(const ctx::Context& c) = 0;
  virtual core::Result<std::vector<Resolution>> GetResolutions(const ctx::Context& c) = 0;
};

// Services whose operations their own packages add; the locator hands them out.
#define TC_MODEL_SERVICE(name) \
  class name {                 \
   public:                     \
    virtual ~name() = default; \
  };
TC_MODEL_SERVICE(CustomerService)
TC_MODEL_SERVICE(FaceService)
TC_MODEL_SERVICE(LPRService)
TC_MODEL_SERVICE(NotificationService)
TC_MODEL_SERVICE(Uploader)
TC_MODEL_SERVICE(UserService)
TC_MODEL_SERVICE(VSAASManagerService)
#undef TC_MODEL_SERVICE

// The Diffie-Hellman group of the domain-add flow, big integers as decimal text.
struct DhParams {
  std::string P, G;
};

// The service locator. Accessors only read; setters and replacers run while nothing is served.
class Services {
 public:
  virtual ~Services() = default;
  template <class T>
  using Ptr = std::shared_ptr<T>;

  virtual Ptr<model::TVRServerClient> TVRServerClient() = 0;
  virtual Ptr<model::AuditService> AuditService() = 0;
  virtual Ptr<model::AuthService> AuthService() = 0;
  virtual Ptr<model::BackupService> BackupService() = 0;
  virtual Ptr<model::CacheService> CacheService() = 0;
  virtual Ptr<model::CalculatorService> CalculatorService() = 0;
  virtual Ptr<model::ClassifierService> ClassifierService() = 0;
  virtual util::config::Config& Config() = 0;
  virtual Ptr<model::ConfigSyncService> ConfigSyncService() = 0;
  // A fresh context for background work over the first given context (background when none).
  virtual std::unique_ptr<TVCContext> CreateContext(std::optional<ctx::Context> c = std::nullopt) = 0;
  virtual Ptr<model::CustomerService> CustomerService() = 0;
  virtual ::db::Pool& DB() = 0;
  virtual Ptr<model::DeviceRegistryService> DeviceRegistryService() = 0;
  virtual const model::DhParams& DhParams() = 0;
  // Runs fn in a fresh context inside one transaction scope.
  virtual core::Error DoInNewContext(const std::function<core::Error(TVCContext&)>& fn) = 0;
  virtual Ptr<model::DomainService> DomainService() = 0;
  virtual Ptr<model::EmailService> EmailService() = 0;
  virtual Ptr<model::FaceService> FaceService() = 0;
  virtual Ptr<model::FileInfoService> FileInfoService() = 0;
  virtual Ptr<model::FileService> FileService() = 0;
  virtual Ptr<model::LPRService> LPRService() = 0;
  virtual const util::LogMap& LogMap() = 0;
  virtual util::metrics::BackendRegistry* Metrics() = 0;
  virtual Ptr<model::NotificationService> NotificationService() = 0;
  virtual Ptr<model::QueueService> QueueService() = 0;
  // Null when no Redis address is configured.
  virtual std::shared_ptr<redis::Pool> RedisPool() = 0;
  virtual std::function<void()> ReplaceTVRServerClient(Ptr<model::TVRServerClient> c) = 0;
  virtual std::function<void()> ReplaceConfigSyncService(Ptr<model::ConfigSyncService> s) = 0;
  virtual std::function<void()> ReplaceEmailService(Ptr<model::EmailService> s) = 0;
  virtual std::function<void()> ReplaceQueueService(Ptr<model::QueueService> s) = 0;
  virtual Ptr<model::RoleService> RoleService() = 0;
  virtual Ptr<model::SessionService> SessionService() = 0;
  virtual void SetCalculatorService(Ptr<model::CalculatorService> s) = 0;
  virtual void SetConfigSyncService(Ptr<model::ConfigSyncService> s) = 0;
  virtual void SetDeviceRegistryService(Ptr<model::DeviceRegistryService> s) = 0;
  virtual void SetQueueService(Ptr<model::QueueService> s) = 0;
  virtual void SetTunnelDeviceService(Ptr<model::TunnelDeviceService> s) = 0;
  virtual void SetVSSASManagerService(Ptr<model::VSAASManagerService> s) = 0;
  virtual Ptr<model::SynchronizationService> SynchronizationService() = 0;
  virtual Ptr<model::ConfirmTokenService> TokenConfirm() = 0;
  virtual Ptr<model::TunnelDeviceService> TunnelDeviceService() = 0;
  virtual const util::URLMap& URLMap() = 0;
  virtual Ptr<model::Uploader> UploaderService() = 0;
  virtual Ptr<model::UserService> UserService() = 0;
  virtual Ptr<model::VSAASManagerService> VSAASManagerService() = 0;
};

// The request context as services see it: the locator plus the transaction scope.
class DBContext : public Services {
 public:
  // Registers a hook of the running scope; a later hook of the same name replaces it.
  virtual void AfterCommit(const std::string& name, std::function<void()> fn) = 0;
  // Runs fn as one transaction scope: begun at the first GetTx, committed when fn
  // succeeds (then its hooks run), rolled back otherwise.
  virtual core::Error DoInCurrentContext(const std::function<core::Error()>& fn) = 0;
  virtual const ctx::Context& GetContext() const = 0;
  // The scope's transaction, begun on first use; a broken invariant outside a scope.
  virtual ::db::Tx& GetTx() = 0;
  virtual const logging::Logger& Log() const = 0;
  virtual void SetLog(logging::Logger l) = 0;
};

}  // namespace local_tarvocloud::model
