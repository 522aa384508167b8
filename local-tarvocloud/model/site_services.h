#pragma once
// Sites, the queue, notifications, e-mail, audit, cache and the Redis stores.
//
// Missing records: a look-up of one record gives nullopt, and no error, when there is none;
// only the operations whose comment names a refusal for it give that error instead, and the
// code and sign-up stores' Get gives model::NotFoundError naming the key. A list gives an
// empty list.
// Concurrency: each service and store is one instance that every thread of the process calls
// at once; an operation keeps no state between calls but what it stores in PostgreSQL or
// Redis, and its context belongs to the calling thread. The Redis stores work on keys shared
// by every process, so each sees the others' writes; of two that lock one key, one wins.
// Subscription handlers run on the queue's delivery threads, several at once on a subject
// with a parallel count above one.
#include "local-tarvocloud/model/api_fwd_site.h"
#include "local-tarvocloud/model/context_fwd.h"
#include "local-tarvocloud/model/site_params.h"

namespace json {
class RawMessage;
}
namespace local_tarvocloud::util::memoize {
struct Outcome;
}

namespace local_tarvocloud::model {

namespace backend_ops = handler::backend::restapi::notifications;

// Hosted sites of managed domains; each change is published to the VSaaS manager. Every
// operation but DeleteSite opens its own transaction scope.
class CustomerService {
 public:
  virtual ~CustomerService() = default;
  // A failure to publish removes the site again.
  virtual core::Result<Site> CreateSite(DBContext& c, const CreateSiteParams& p) = 0;
  // Resources from the platform calculator, as in each WithPlatform operation.
  virtual core::Result<Site> CreateSiteWithPlatform(DBContext& c, const CalcSiteParams& p) = 0;
  virtual core::Error DeleteDomainSites(DBContext& c, int64_t domain_id) = 0;
  // The site is restored when publishing fails.
  virtual core::Error DeleteSite(DBContext& c, int64_t site_id) = 0;
  // Only the record, nothing published.
  virtual core::Error DeleteSiteByID(DBContext& c, int64_t site_id) = 0;
  // The live site, and the live site with its camera groups.
  virtual core::Result<std::optional<Site>> FindSiteByID(DBContext& c, int64_t site_id) = 0;
  virtual core::Result<std::optional<Site>> FindSiteWithPlatformByID(DBContext& c, int64_t site_id) = 0;
  // Recalculates the domain's sites from the synchronizer's object counts.
  virtual core::Error HandleDomainsVMSObjectsChange(DBContext& c, int64_t domain_id) = 0;
  // Feeds the manager's report to the site's state machine.
  virtual core::Error HandleSiteStatus(DBContext& c, const VSSASManagerSiteNodeStatusEvent& e) = 0;
  virtual core::Result<std::vector<Site>> ListSitesByDomainID(DBContext& c, int64_t domain_id) = 0;
  // Recalculates an older site with the platform calculator.
  virtual core::Error MigrateOldSiteResources(DBContext& c, int64_t site_id) = 0;
  virtual core::Error RecreateSite(DBContext& c, int64_t site_id, const CreateSiteParams& p) = 0;
  virtual core::Result<Site> RecreateSiteWithPlatform(DBContext& c, int64_t site_id, const CalcSiteParams& p) = 0;
  virtual core::Error SetSiteStatus(DBContext& c, int64_t site_id, const std::string& status) = 0;
  virtual core::Error SwitchDomainSites(DBContext& c, int64_t domain_id, const std::string& status) = 0;
  virtual core::Result<Site> UpdateSite(DBContext& c, int64_t site_id, const UpdateSiteParams& b) = 0;
  virtual core::Result<Site> UpdateSiteWithPlatform(DBContext& c, int64_t site_id, const CalcSiteParams& p) = 0;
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

// NATS Streaming publishers and subscriptions of the cloud. A handler's error fails the
// message; handlers with a context get the message's request id in it.
class QueueService {
 public:
  virtual ~QueueService() = default;
  template <class M>
  using Handler = std::function<core::Error(const ctx::Context&, const M&)>;
  template <class M>
  using PlainHandler = std::function<core::Error(const M&)>;

  virtual core::Error Disconnect() = 0;
  virtual util::queue::Queue& GetQueue() = 0;
  virtual core::Error OnTarvoDataEvents(int parallel, PlainHandler<EventsVMS> h) = 0;
  virtual core::Error OnDomainSecuritySyncNeeded(int parallel, Handler<DomainNeedSecuritySync> h) = 0;
  virtual core::Error OnDomainWentOffline(int parallel, PlainHandler<DomainWentOffline> h) = 0;
  virtual core::Error OnDomainWentOnline(int parallel, Handler<DomainWentOnline> h) = 0;
  virtual core::Error OnUserFaceSyncNeeded(int parallel, Handler<std::vector<int64_t>> h) = 0;
  virtual core::Error OnUserLPRSyncNeeded(int parallel, Handler<std::vector<int64_t>> h) = 0;
  // Durable name "vmsObjectsConfigChanged".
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
  // On "tarvodata.vsaas".
  virtual core::Error PublishSharedDomains(const ctx::Context& c, const ShareDomainsEvent& e) = 0;
  virtual core::Error PublishSiteModify(const ctx::Context& c, const SiteModifyMessage& m) = 0;
  virtual core::Error PublishTunnelDeviceCreated(TVCContext& c, int64_t domain_id,
                                                 const TunnelDeviceDescription& desc) = 0;
  virtual core::Error PublishUserNeedFaceSynchronization(const ctx::Context& c, const std::vector<int64_t>& ids) = 0;
  virtual core::Error PublishUserNeedLPRSynchronization(const ctx::Context& c, const std::vector<int64_t>& ids) = 0;
};

// Push notifications, the mobile devices they go to, and events of on-site servers.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  virtual core::Error DeleteDomainDevice(DBContext& c, const Domain& d, const std::string& device_token) = 0;
  // The user is the one the on-site server names by its login.
  virtual core::Error DeleteUserDevice(DBContext& c, const Domain& d, const std::string& vms_login,
                                       const std::string& device_token) = 0;
  // Stores the event and pushes it to the domain's devices (own scope).
  virtual core::Result<DomainEvent> HandleTvnDomainEvent(TVCContext& c, const Domain& d, const EventParam& p) = 0;
  // Own scope.
  virtual core::Error HandleSendClear(TVCContext& c, const Domain& d, const backend_ops::ClearBody& b) = 0;
  // The push messages of the event for every device that should get it.
  virtual core::Result<std::vector<Notification>> HandleSendEvent(TVCContext& c, const Domain& d,
                                                                  const EventNotificationParams& p) = 0;
  // Own scope.
  virtual core::Error HandleSendMessage(TVCContext& c, const Domain& d, const backend_ops::SendMessageBody& b) = 0;
  // Own scope.
  virtual core::Error HandleSendSnooze(TVCContext& c, const Domain& d, const backend_ops::SnoozeBody& b) = 0;
  virtual core::Error HandleSendTest(TVCContext& c, const Domain& d, const TestNotificationParams& p) = 0;
  // Alerts of on-site servers by e-mail and SMS to the domain's subscribers (own scope).
  virtual core::Error HandleVMSEvent(DBContext& c, const EventsVMS& e) = 0;
  // The domain's connection state changed to status at t.
  virtual core::Error HandlerSentStatusDomainEvent(TVCContext& c, const Domain& d, const std::string& status,
                                                   core::Time t) = 0;
  // Active devices only.
  virtual core::Result<std::vector<UserDevice>> ListDomainDevices(DBContext& c, const Domain& d) = 0;
  virtual core::Result<std::vector<UserDevice>> ListUserDevices(DBContext& c, const User& u) = 0;
  virtual core::Result<UserDevice> SaveDeviceWithBindToDomain(DBContext& c, const Domain& d,
                                                              const DomainDeviceParams& p) = 0;
  // A device of the user the on-site server names.
  virtual core::Result<UserDevice> SaveDeviceWithBindToUser(TVCContext& c, const Domain& d,
                                                            const backend_ops::CreateUserDeviceBody& b) = 0;
  // Published for the worker.
  virtual core::Error SendSMS(const ctx::Context& c, const SMS& s) = 0;
};

// E-mails to users, formed from templates; the worker sends what is published.
class EmailService {
 public:
  virtual ~EmailService() = default;
  virtual Email NewDailyLimitExceededEmail(const std::string& recipient, const std::string& locale) = 0;
  virtual core::Error PublishEmailNotifications(const ctx::Context& c, const std::vector<Email>& mails) = 0;
  // Trimmed and lower-cased; nullopt when the address is recorded already.
  virtual core::Result<std::optional<BlockedEmail>> SaveBlockedEmail(DBContext& c, const std::string& email,
                                                                     const std::string& reason) = 0;
  // Within the domain's daily count the mails, beyond it the limit-alert mails.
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

// Locks that expire, shared by every process on the Redis keys.
class Locker {
 public:
  virtual ~Locker() = default;
  // Seconds left on the lock.
  virtual core::Result<long long> GetTTL(const std::string& key) = 0;
  virtual core::Result<bool> IsLocked(const std::string& key) = 0;
  // Fails with "already locked" while the lock exists.
  virtual core::Error Lock(const std::string& key) = 0;
};

// Counters whose period starts with their first count.
class PeriodicalCounter {
 public:
  virtual ~PeriodicalCounter() = default;
  // The new value.
  virtual core::Result<long long> Count(const std::string& key) = 0;
  virtual core::Error Reset(const std::string& key) = 0;
};

// The users' one-time codes.
class OtpStore {
 public:
  virtual ~OtpStore() = default;
  virtual core::Error Delete(int64_t user_id) = 0;
  // model::NotFoundError for a user without a stored code.
  virtual core::Result<OTP> Get(int64_t user_id) = 0;
  virtual core::Error Save(int64_t user_id, const OTP& otp) = 0;
};

// Users waiting for confirmation, by e-mail.
class TempUserStore {
 public:
  virtual ~TempUserStore() = default;
  virtual core::Error Delete(const std::string& email) = 0;
  // model::NotFoundError for an address nobody waits under.
  virtual core::Result<User> Get(const std::string& email) = 0;
  virtual core::Error Save(const std::string& email, const User& u) = 0;
};

// Holder of the VSaaS manager's client, set at start-up; no call goes through it.
class VSAASManagerService {
 public:
  virtual ~VSAASManagerService() = default;
};

}  // namespace local_tarvocloud::model
