#pragma once
// Sites, the queue, notifications, e-mail, audit, cache and the Redis stores.
#include "local-tarvocloud/model/context_fwd.h"

namespace local_tarvocloud::model {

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

// The platform calculator of hosted sites.
class CalculatorService {
 public:
  virtual ~CalculatorService() = default;
  // Servers and resources the site's cameras need.
  virtual core::Result<SiteResourcesSupervisor> CalculateResources(const ctx::Context& c, const Site& s) = 0;
  virtual core::Result<std::vector<Detector>> GetDetectors(const ctx::Context& c) = 0;
  virtual core::Result<std::vector<Resolution>> GetResolutions(const ctx::Context& c) = 0;
};

// Customers of the operator portal.
class CustomerService {
 public:
  virtual ~CustomerService() = default;
};

// Notifications to users and devices.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
};

// The hosted-site manager.
class VSAASManagerService {
 public:
  virtual ~VSAASManagerService() = default;
};

}  // namespace local_tarvocloud::model
