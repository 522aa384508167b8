/*
 * Ties typed messages to the subjects they travel on. Publishers pair a payload with its subject
 * and hand it to the queue they wrap. Subscriptions work the other way: the queue delivers a body,
 * Decode turns it into a model type, and the caller's handler gets the result; a body that can't
 * be parsed is logged and its error returned without reaching the handler. Most traffic is
 * enveloped and carries a context, while a few subjects use bare JSON, and both ends of a subject
 * must agree on which.
 */
#include "local-tarvocloud/service/queue/queue.h"

#include <string>
#include <utility>

#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::queue {

namespace {

namespace uq = util::queue;
using model::QueueService;

// These strings are the contract with the programs at the other end, so odd spellings such as
// "wentonline" beside "went.offline" must stay as they are. The security, face and LPR sync
// subjects are both published and listened to in this class, so a change of their payload touches
// both sides.
constexpr std::string_view kPush = "cloud.notification.push";
constexpr std::string_view kTarvoDataVSaaS = "tarvodata.vsaas";
constexpr std::string_view kCloudAudit = "tarvodata.cloud.audit";
constexpr std::string_view kClassifier = "classifier-tarvonet";
constexpr std::string_view kSecuritySync = "cloud.domain.need.security.sync";
constexpr std::string_view kFaceSync = "cloud.user.needfacesync";
constexpr std::string_view kTunnelDeviceCreated = "cloud.devices.tunnel.created";
constexpr std::string_view kLPRSync = "cloud.user.needlprsync";
constexpr std::string_view kEmail = "cloud.notification.email";
constexpr std::string_view kSMS = "cloud.notification.sms";
constexpr std::string_view kSiteModify = "cloud.site.modify";
constexpr std::string_view kSiteStatus = "vsaasmanager.site.status";
constexpr std::string_view kCamerasChanged = "cloud.domain.cameras.config.changed";
constexpr std::string_view kWentOnline = "cloud.domain.wentonline";
constexpr std::string_view kWentOffline = "cloud.domain.went.offline";
constexpr std::string_view kTarvoDataEvents = "tarvodata.events";

// The registry is owned by the start-up and outlives the queue.
class registryMetrics final : public uq::QueueMetrics {
 public:
  explicit registryMetrics(util::metrics::BackendRegistry* r) : r_(r) {}
  // Asks the registry for its backend on each measurement instead of keeping one, so a backend
  // changed in the registry is picked up.
  void MeasureEventHandlingDuration(std::string_view channel, core::Duration d) override {
    r_->Backend().MeasureEventHandlingDuration(channel, d);
  }

 private:
  // Not owned, and not null: NewServiceOver creates this object only when it has a registry.
  util::metrics::BackendRegistry* r_;
};

// Sole owner of the queue. The subscription callbacks hold a plain this pointer, so the service
// must stay alive for as long as the queue can deliver messages.
class Service final : public QueueService {
 public:
  Service(std::unique_ptr<uq::Queue> q, logging::Logger log) : q_(std::move(q)), log_(std::move(log)) {}

  core::Error Disconnect() override { return q_->Disconnect(); }
  // Lends the queue out; the reference is good only while the service lives.
  uq::Queue& GetQueue() override { return *q_; }

  // ---- publishers ----
  core::Error PublishNotificationMsg(model::TVCContext& c, const model::Notification& n) override {
    // PublishEventExt sends the message together with the context, the counterpart of ListenForExt
    // below; PublishEvent sends the value alone.
    return q_->PublishEventExt(c.GetContext(), kPush, n);
  }
  // These three take JSON that is already encoded, so the payload's shape is the caller's
  // responsibility. They take no context and none is sent.
  core::Error PublishTarvoDataEvent(const json::RawMessage& v) override { return q_->PublishEvent(kTarvoDataVSaaS, v); }
  core::Error PublishCloudAuditMessage(const json::RawMessage& v) override { return q_->PublishEvent(kCloudAudit, v); }
  core::Error PublishClassifierEvent(const json::RawMessage& v) override { return q_->PublishEvent(kClassifier, v); }
  core::Error PublishDomainNeedSecuritySynchronization(const ctx::Context& c, const model::Domain& d) override {
    // Wrapped in the same type that OnDomainSecuritySyncNeeded decodes.
    return q_->PublishEventExt(c, kSecuritySync, model::DomainNeedSecuritySync{d});
  }
  core::Error PublishUserNeedFaceSynchronization(const ctx::Context& c, const std::vector<int64_t>& ids) override {
    // Users unpacks this event again on the listening side. LPR sync sends the same type, so the
    // subject alone tells the two apart.
    return q_->PublishEventExt(c, kFaceSync, model::UsersEvent{ids});
  }
  core::Error PublishTunnelDeviceCreated(model::TVCContext& c, int64_t domain_id,
                                         const model::TunnelDeviceDescription& desc) override {
    // The braces fill the event by position: domain first, then description.
    return q_->PublishEventExt(c.GetContext(), kTunnelDeviceCreated, model::TunnelDeviceCreatedEvent{domain_id, desc});
  }
  core::Error PublishUserNeedLPRSynchronization(const ctx::Context& c, const std::vector<int64_t>& ids) override {
    return q_->PublishEventExt(c, kLPRSync, model::UsersEvent{ids});
  }
  core::Error PublishEmailNotification(const ctx::Context& c, const model::Email& e) override {
    return q_->PublishEventExt(c, kEmail, e);
  }
  core::Error PublishSMSNotification(const ctx::Context& c, const model::SMS& s) override {
    return q_->PublishEventExt(c, kSMS, s);
  }
  core::Error PublishSiteModify(const ctx::Context& c, const model::SiteModifyMessage& m) override {
    return q_->PublishEventExt(c, kSiteModify, m);
  }
  // The analytics program reads this subject without envelopes.
  core::Error PublishSharedDomains(const ctx::Context&, const model::ShareDomainsEvent& e) override {
    // Shares its subject with PublishTarvoDataEvent, so a reader there meets both payloads. The
    // context parameter has no name because it is not sent.
    return q_->PublishEvent(kTarvoDataVSaaS, e);
  }

  // ---- subscriptions ----
  core::Error OnVSSAManagerSiteStatus(int n, Handler<model::VSSASManagerSiteNodeStatusEvent> h) override {
    // Empty options leave the queue's own defaults in force.
    return Enveloped<model::VSSASManagerSiteNodeStatusEvent>(kSiteStatus, n, {},
                                                             "cannot parse vsaasmanager site status event", h);
  }
  core::Error OnVMSObjectsConfigChanged(int n, Handler<model::CamerasConfigChangedEvent> h) override {
    // MaxInflight(1) lets one message at a time be unacknowledged on a subscription, so changes
    // are handled in turn, and a message not acknowledged within 60 seconds is due for redelivery.
    // The durable name is what the server remembers the position under; with another name the
    // subscription would start afresh. The leading :: is needed, since a plain queue would mean
    // the namespace this code is in.
    return Enveloped<model::CamerasConfigChangedEvent>(
        kCamerasChanged, n,
        {::queue::AckWait(60 * core::Second), ::queue::DurableName("vmsObjectsConfigChanged"), ::queue::MaxInflight(1)},
        "cannot parse vms objects count event", h);
  }
  core::Error OnDomainWentOnline(int n, Handler<model::DomainWentOnline> h) override {
    // The wait is 20 minutes (1200 seconds), so a handler may run that long before its message
    // counts as unacknowledged; meanwhile MaxInflight(1) holds back the next one.
    return Enveloped<model::DomainWentOnline>(kWentOnline, n,
                                              {::queue::AckWait(1200 * core::Second), ::queue::MaxInflight(1)},
                                              "cannot parse domain went online event", h);
  }
  core::Error OnDomainWentOffline(int n, PlainHandler<model::DomainWentOffline> h) override {
    // The caller's handler takes no context, so the lambda drops it to fit the signature Enveloped
    // expects.
    return Enveloped<model::DomainWentOffline>(
        kWentOffline, n, {}, "cannot parse domain went offline event",
        [h = std::move(h)](const ctx::Context&, const model::DomainWentOffline& e) { return h(e); });
  }
  core::Error OnDomainSecuritySyncNeeded(int n, Handler<model::DomainNeedSecuritySync> h) override {
    // Allows five minutes for one domain's sync before the message is due again.
    return Enveloped<model::DomainNeedSecuritySync>(kSecuritySync, n, {::queue::AckWait(300 * core::Second)},
                                                    "cannot parse domain need security sync event", h);
  }
  core::Error OnUserFaceSyncNeeded(int n, Handler<std::vector<int64_t>> h) override {
    return Users(kFaceSync, n, std::move(h));
  }
  core::Error OnUserLPRSyncNeeded(int n, Handler<std::vector<int64_t>> h) override {
    return Users(kLPRSync, n, std::move(h));
  }
  // A count below one means the process does not take part in this subject.
  core::Error OnTarvoDataEvents(int n, PlainHandler<model::EventsVMS> h) override {
    // Messages here come without an envelope, so this goes round Enveloped: it decodes the body
    // itself and has no context to give the handler.
    return q_->ListenForPlainEvent(kTarvoDataEvents, n,
                                   [this, h = std::move(h)](std::string_view body) -> core::Error {
                                     model::EventsVMS e;
                                     if (core::Error err = Decode(body, e, "cannot parse tarvo data events event"))
                                       return err;
                                     return h(e);
                                   },
                                   {::queue::AckWait(60 * core::Second)});
  }

 private:
  // Returns nullptr for success, the empty core::Error. On failure out may be partly filled, so
  // callers must return before using it. The log entry is written here, and callers just pass the
  // error on.
  template <class M>
  core::Error Decode(std::string_view payload, M& out, std::string_view failure) {
    if (core::Error err = json::Unmarshal(payload, out)) {
      log_.WithError(err).Error(failure);
      return err;
    }
    return nullptr;
  }

  // The common path of the enveloped subscriptions: listen, decode to M, call h. Whatever h
  // returns goes back to the queue unchanged, just as a decode error does.
  template <class M>
  core::Error Enveloped(std::string_view subject, int n, uq::SubOptions opts, std::string_view failure, Handler<M> h) {
    return q_->ListenForExt(
        subject, n,
        [this, h = std::move(h), failure = std::string(failure)](const ctx::Context& c,
                                                                 std::string_view payload) -> core::Error {
          // A new, zeroed message for each delivery, so a field missing from the JSON keeps its
          // default and nothing carries over from the message before.
          M m{};
          if (core::Error err = Decode(payload, m, failure)) return err;
          return h(c, m);
        },
        std::move(opts));
  }

  // Unpacks UsersEvent so that face and LPR handlers deal with plain IDs: an event holding 7 and 9
  // calls h with {7, 9}.
  core::Error Users(std::string_view subject, int n, Handler<std::vector<int64_t>> h) {
    return Enveloped<model::UsersEvent>(subject, n, {}, "cannot parse org event",
                                        [h = std::move(h)](const ctx::Context& c, const model::UsersEvent& e) {
                                          // An event without a list still reaches the handler, as
                                          // an empty vector, so handlers must accept having no
                                          // users to work on.
                                          return h(c, e.UserIDs.value_or(std::vector<int64_t>{}));
                                        });
  }

  std::unique_ptr<uq::Queue> q_;
  logging::Logger log_;
};

}  // namespace

// q must not be null, as it is used without a check. Passing the queue in lets a caller supply its
// own, while NewService builds the real one.
std::shared_ptr<QueueService> NewServiceOver(std::unique_ptr<uq::Queue> q, logging::Logger common,
                                             util::metrics::BackendRegistry* metrics) {
  // Must come before the move below, which leaves q empty. Being set before the service exists,
  // the metrics are also in place before its first subscription. A null registry simply means no
  // measurements.
  if (metrics) q->SetMetrics(std::make_shared<registryMetrics>(metrics));
  return std::make_shared<Service>(std::move(q), std::move(common));
}

// Splits the logs by layer: the queue itself writes to the backend log, the service's decode
// failures to the common log. Either may be absent, and a default Logger then takes its place.
std::shared_ptr<QueueService> NewService(util::config::Config& cfg, const util::LogMap& logs,
                                         util::metrics::BackendRegistry* metrics) {
  const logging::Logger* backend = logs.BackendLogs();
  const logging::Logger* common = logs.CommonLogs();
  auto q = uq::NewQueue(backend ? *backend : logging::Logger(), cfg.App().AppName, cfg.App().HostName,
                        cfg.Queue().QueueURL, cfg.Queue().StanClusterID);
  return NewServiceOver(std::move(q), common ? *common : logging::Logger(), metrics);
}

}  // namespace local_tarvocloud::service::queue
