/*
 * Turns domain and audit notices into queue messages, or into debug log lines when no queue URL is
 * set. NewQueue picks between the two sinks. The NATS one builds its domain payloads through
 * WentOnlineOf and WentOfflineOf, stamped with the time of the call, while the logging one takes
 * the domain info as it is. AuditSender sits on top of either sink and lets a message through only
 * in audit mode.
 */
#include "local-tarvocloud/tarvorp/server/events.h"

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/core/strconv.h"
#include "platform/json/json.h"

namespace local_tarvocloud::tarvorp::server {

namespace {

// The info carries the ID as text and the events as a number; text such as "forty-two" gives an
// error.
core::Result<int64_t> DomainIDOf(const model::DomainInfoMsg& info) { return core::strconv::Atoi(info.DomainID); }

// Now in UTC cut to whole microseconds, as the readers' compact timestamps carry it.
core::Time Micros(core::Time now) { return core::Time::UnixMicro(now.UnixMicro()).UTC(); }

// Empty when the info has no VMSInfo; the event is still sent, with an empty server name.
std::string ServerNameOf(const model::DomainInfoMsg& info) {
  return info.VMSInfo ? info.VMSInfo->CurrentNode.Name : "";
}

class NatsQueue : public Queue {
 public:
  NatsQueue(logging::Logger log, std::shared_ptr<util::queue::Queue> q) : log_(std::move(log)), q_(std::move(q)) {}
  core::Error PublishDomainWentOnline(const ctx::Context& c, const model::DomainInfoMsg& info) override {
    auto m = WentOnlineOf(info, core::Now());
    // An info without a numeric ID ends here, before anything reaches the queue.
    if (!m.ok()) return m.error();
    return q_->PublishEventExt(c, kSubjectWentOnline, *m);
  }
  core::Error PublishDomainWentOffline(const ctx::Context& c, const model::DomainInfoMsg& info) override {
    auto m = WentOfflineOf(info, core::Now());
    if (!m.ok()) return m.error();
    return q_->PublishEventExt(c, kSubjectWentOffline, *m);
  }
  // No context is passed, so unlike the domain events an audit message carries no request id.
  core::Error PublishAuditMessage(const model::AuditMessage& m) override { return q_->PublishEvent(kSubjectAudit, m); }
  core::Error Disconnect() override { return q_->Disconnect(); }

 private:
  logging::Logger log_;
  std::shared_ptr<util::queue::Queue> q_;
};

}  // namespace

core::Result<model::DomainWentOnline> WentOnlineOf(const model::DomainInfoMsg& info, core::Time now) {
  auto id = DomainIDOf(info);
  if (!id.ok()) return id.error();
  model::DomainWentOnline m;
  m.DomainID = *id;
  if (info.VMSInfo) m.VMSVersionInfo = info.VMSInfo->Version;
  m.Started = Micros(now);
  m.ServerName = ServerNameOf(info);
  return m;
}

core::Result<model::DomainWentOffline> WentOfflineOf(const model::DomainInfoMsg& info, core::Time now) {
  auto id = DomainIDOf(info);
  if (!id.ok()) return id.error();
  model::DomainWentOffline m;
  m.DomainID = *id;
  m.Closed = Micros(now);
  m.ServerName = ServerNameOf(info);
  return m;
}

// Works on its own copy, so the caller's info keeps its tokens.
model::DomainInfoMsg WithoutTokens(model::DomainInfoMsg info) {
  info.SignToken.clear();
  info.AuthToken.clear();
  return info;
}

std::shared_ptr<Queue> NewNatsQueue(logging::Logger log, std::shared_ptr<util::queue::Queue> q) {
  return std::make_shared<NatsQueue>(std::move(log), std::move(q));
}

core::Error LoggingQueue::PublishDomainWentOnline(const ctx::Context&, const model::DomainInfoMsg& info) {
  {
    // The lock covers the append alone; marshalling and logging run after it is released.
    core::MutexLock l(mu_);
    msgs_.push_back(info);
  }
  log_.With("domainID", logging::RawJSON{json::Marshal(WithoutTokens(info))}).Debug("PublishDomainWentOnline");
  return nullptr;
}

// The ID is not parsed here, so an info the NATS sink would refuse is accepted.
core::Error LoggingQueue::PublishDomainWentOffline(const ctx::Context&, const model::DomainInfoMsg& info) {
  {
    core::MutexLock l(mu_);
    msgs_.push_back(info);
  }
  log_.With("domainID", logging::RawJSON{json::Marshal(WithoutTokens(info))}).Debug("PublishDomainWentOffline");
  return nullptr;
}

core::Error LoggingQueue::PublishAuditMessage(const model::AuditMessage& m) {
  log_.With("params", logging::RawJSON{json::Marshal(m)}).Debug("PublishAuditMessage");
  return nullptr;
}

std::vector<model::DomainInfoMsg> LoggingQueue::DomainInfoMsgs() const {
  core::MutexLock l(mu_);
  // The copy is made under the lock, so the caller can go through it while others publish.
  return msgs_;
}

std::shared_ptr<Queue> NewQueue(logging::Logger log, const std::string& queueURL, const std::string& clusterID,
                                const std::string& hostName) {
  if (queueURL.empty()) return std::make_shared<LoggingQueue>(std::move(log));
  // The logger is needed twice, so it is moved only on the next line.
  std::shared_ptr<util::queue::Queue> q = util::queue::NewQueue(log, "tvrserver", hostName, queueURL, clusterID);
  return NewNatsQueue(std::move(log), std::move(q));
}

core::Error AuditSender::SendMessage(const model::AuditMessageParams& params) {
  // Outside audit mode this counts as success and the queue is not touched.
  if (!mode_) return nullptr;
  // With no error given, the event type goes out as audit.webclient.start.success.
  auto m = model::NewAuditMessage("audit.webclient.start", nullptr);
  m.WithParams(params);
  return queue_->PublishAuditMessage(m);
}

}  // namespace local_tarvocloud::tarvorp::server
