#include "local-tarvocloud/service/init/events.h"

#include <memory>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/init/init.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/core/go.h"
#include "platform/core/token_bucket.h"

namespace local_tarvocloud::service::init {

namespace {

constexpr core::Duration kTrackerPeriod = 12 * core::Hour;

logging::Logger Category(const logging::Logger* l) { return l ? *l : util::StdoutLogger(); }

core::Duration Since(const core::Clock& clock, core::Time start) { return clock.Now().Sub(start); }

// "TheConnectionIsEstablished", or "N1: TheConnectionIsEstablished" for a named server.
std::string StatusText(const std::optional<std::string>& server, std::string_view word) {
  if (server && !server->empty()) return core::Sprintf("%v: %s", *server, word);
  return std::string(word);
}

logging::RawJSON IDs(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); i++) out += (i ? "," : "") + std::to_string(ids[i]);
  return logging::RawJSON{out + "]"};
}

struct Handlers {
  model::Services& s;
  const core::Clock& clock;
  std::shared_ptr<core::TokenBucket> established, lost;

  logging::Logger Common() { return Category(s.LogMap().CommonLogs()); }

  core::Error SiteStatus(const ctx::Context& mc, const model::VSSASManagerSiteNodeStatusEvent& e) {
    core::Time start = clock.Now();
    auto c = s.CreateContext(mc);
    core::Error err = s.CustomerService()->HandleSiteStatus(*c, e);
    util::LogWithError(Common().With("duration", Since(clock, start)), err, "OnVSSAManagerSiteStatus handler finished");
    return err;
  }

  core::Error CamerasChanged(const ctx::Context& mc, const model::CamerasConfigChangedEvent& e) {
    core::Time start = clock.Now();
    auto c = s.CreateContext(mc);
    core::Error err = s.CustomerService()->HandleDomainsVMSObjectsChange(*c, e.DomainID);
    util::LogWithError(Common().With("duration", Since(clock, start)), err,
                       "OnVMSObjectsConfigChanged handler finished");
    return err;
  }

  // The domain, deleted ones included; none for an unknown id.
  core::Result<std::optional<model::Domain>> AnyDomain(model::TVCContext& c, int64_t id) {
    std::optional<model::Domain> d;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      d = TC_TRY(s.DomainService()->GetDomainAnyByID(c, id));
      return nullptr;
    }));
    return d;
  }

  core::Error Online(const ctx::Context&, const model::DomainWentOnline& e) {
    // The version is only recorded; its failure is the domain service's to log.
    (void)s.DomainService()->UpdateDomainVersion(e);
    logging::Logger log = Common().With("domainId", std::to_string(e.DomainID));
    core::Time start = clock.Now();
    TC_CHECK(s.SynchronizationService()->DomainWentOnline(e.DomainID));
    if (s.Metrics()) s.Metrics()->MeasureSyncSecurityDuration(nullptr, Since(clock, start));
    auto c = s.CreateContext();
    auto d = TC_TRY(AnyDomain(*c, e.DomainID));
    if (d && established->TryTake())
      TC_CHECK(s.NotificationService()->HandlerSentStatusDomainEvent(
          *c, *d, StatusText(e.ServerName, "TheConnectionIsEstablished"), e.Started));
    log.With("duration", Since(clock, start)).Debug("OnDomainWentOnline handler finished");
    return nullptr;
  }

  core::Error Offline(const model::DomainWentOffline& e) {
    auto c = s.CreateContext();
    auto d = TC_TRY(AnyDomain(*c, e.DomainID));
    if (d && lost->TryTake())
      TC_CHECK(s.NotificationService()->HandlerSentStatusDomainEvent(
          *c, *d, StatusText(e.ServerName, "TheConnectionIsLost"), e.Closed));
    return nullptr;
  }

  core::Error SecuritySync(const ctx::Context&, const model::DomainNeedSecuritySync& e) {
    core::Time start = clock.Now();
    core::Error err = s.SynchronizationService()->SynchronizeSecurityWithDomain(e.Domain.value_or(model::Domain{}));
    if (s.Metrics()) s.Metrics()->MeasureSyncSecurityDuration(err, Since(clock, start));
    util::LogWithError(util::StdoutLogger().With("duration", Since(clock, start)), err,
                       "OnDomainSecuritySyncNeeded handler finished");
    return err;
  }

  core::Error FaceSync(const ctx::Context& mc, const std::vector<int64_t>& ids) {
    logging::Logger log = Common().With("userIDs", IDs(ids));
    core::Time start = clock.Now();
    core::Error err = s.SynchronizationService()->SynchronizeFacesWithUser(mc, ids);
    if (s.Metrics()) s.Metrics()->MeasureSyncFaceDuration(err, Since(clock, start));
    util::LogWithError(log.With("duration", Since(clock, start)), err, "OnUserFaceSyncNeeded handler finished");
    return err;
  }

  core::Error LPRSync(const ctx::Context& mc, const std::vector<int64_t>& ids) {
    logging::Logger log = Common().With("userIDs", IDs(ids));
    core::Time start = clock.Now();
    core::Error err = s.SynchronizationService()->SynchronizeLPRWithUser(mc, ids);
    util::LogWithError(log.With("duration", Since(clock, start)), err, "OnUserLPRsSyncNeeded handler finished");
    return err;
  }

  core::Error VMSEvents(const model::EventsVMS& e) {
    auto c = s.CreateContext();
    logging::Logger log = Common().With("domainId", e.DomainID);
    c->SetLog(log);
    core::Time start = clock.Now();
    core::Error err = s.NotificationService()->HandleVMSEvent(*c, e);
    util::LogWithError(log.With("duration", Since(clock, start)), err, "OnTarvoDataEvents handler finished");
    return err;
  }
};

}  // namespace

bool SubscribeToEvents(model::Services& s, util::config::Config& cfg, const core::Clock& clock, StartupError* failed) {
  Category(s.LogMap().BackendLogs()).Debug("subscribeToEvents called");
  const auto& rl = cfg.RateLimit();
  double burst = static_cast<double>(rl.BurstNotification);
  // The handlers live as long as the subscriptions, which is the life of the process.
  auto h = std::shared_ptr<Handlers>(
      new Handlers{s, clock, std::make_shared<core::TokenBucket>(rl.LimitNotification, burst, clock),
                   std::make_shared<core::TokenBucket>(rl.LimitNotification, burst, clock)});
  int parallel = static_cast<int>(cfg.App().SecuritySyncSubsCount);
  auto q = s.QueueService();
  auto step = [&](std::string label, core::Error err) {
    if (!err) return true;
    *failed = {std::move(label), std::move(err)};
    return false;
  };
  return step("OnVSSAManagerSiteStatus handler",
              q->OnVSSAManagerSiteStatus(3,
                                         [h](const ctx::Context& c, const auto& e) { return h->SiteStatus(c, e); })) &&
         step("OnVMSObjectsConfigChanged handler",
              q->OnVMSObjectsConfigChanged(
                  1, [h](const ctx::Context& c, const auto& e) { return h->CamerasChanged(c, e); })) &&
         step("OnDomainWentOnline handler",
              q->OnDomainWentOnline(parallel, [h](const ctx::Context& c, const auto& e) { return h->Online(c, e); })) &&
         step("OnDomainWentOffline handler",
              q->OnDomainWentOffline(parallel, [h](const auto& e) { return h->Offline(e); })) &&
         step("OnDomainSecuritySyncNeeded handler",
              q->OnDomainSecuritySyncNeeded(
                  parallel, [h](const ctx::Context& c, const auto& e) { return h->SecuritySync(c, e); })) &&
         step("OnUserFaceSyncNeeded handler",
              q->OnUserFaceSyncNeeded(parallel,
                                      [h](const ctx::Context& c, const auto& ids) { return h->FaceSync(c, ids); })) &&
         step("OnUserLPRSyncNeeded handler",
              q->OnUserLPRSyncNeeded(parallel,
                                     [h](const ctx::Context& c, const auto& ids) { return h->LPRSync(c, ids); })) &&
         (!cfg.Notifications().SendVMSEvents ||
          step("", q->OnTarvoDataEvents(parallel, [h](const auto& e) { return h->VMSEvents(e); })));
}

std::jthread StartSecurityPolicesTracker(model::Services& s, const core::Clock& clock) {
  return core::Spawn("securityPolicesTracker", [&s, &clock](std::stop_token stop) {
    logging::Logger log = Category(s.LogMap().BackendLogs());
    log.Debug("start security polices tracker");
    while (clock.Sleep(kTrackerPeriod, stop)) {
      auto users = s.UserService();
      log.Debug("try set need force change password");
      {
        auto c = s.CreateContext();
        if (core::Error err = users->SetIfNeededPasswordsNeedChange(*c))
          log.WithError(err).Error("failed set need force change password");
      }
      log.Debug("try block inactive users");
      {
        auto c = s.CreateContext();
        if (core::Error err = users->BlockInactiveUsersIfNeeded(*c))
          log.WithError(err).Error("failed block inactive users");
      }
    }
  });
}

}  // namespace local_tarvocloud::service::init
