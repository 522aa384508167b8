#pragma once
// The tunnel's events: a domain came online or went offline, and (in audit mode) a user
// opened an installation's web client.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/tunnel.h"
#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/log/log.h"

namespace local_tarvocloud::util::queue {
class Queue;
}

namespace local_tarvocloud::tarvorp::server {

inline constexpr std::string_view kSubjectWentOnline = "cloud.domain.wentonline";
inline constexpr std::string_view kSubjectWentOffline = "cloud.domain.went.offline";
inline constexpr std::string_view kSubjectAudit = "tarvodata.cloud.audit";

class Queue {
 public:
  virtual ~Queue() = default;
  // The context's request id goes into the envelope.
  virtual core::Error PublishDomainWentOnline(const ctx::Context& c, const model::DomainInfoMsg& info) = 0;
  virtual core::Error PublishDomainWentOffline(const ctx::Context& c, const model::DomainInfoMsg& info) = 0;
  virtual core::Error PublishAuditMessage(const model::AuditMessage& m) = 0;
  virtual core::Error Disconnect() = 0;
};

// Over a connected queue.
std::shared_ptr<Queue> NewNatsQueue(logging::Logger log, std::shared_ptr<local_tarvocloud::util::queue::Queue> q);

// Only logs; keeps what it was given.
class LoggingQueue : public Queue {
 public:
  explicit LoggingQueue(logging::Logger log) : log_(std::move(log)) {}
  core::Error PublishDomainWentOnline(const ctx::Context& c, const model::DomainInfoMsg& info) override;
  core::Error PublishDomainWentOffline(const ctx::Context& c, const model::DomainInfoMsg& info) override;
  core::Error PublishAuditMessage(const model::AuditMessage& m) override;
  core::Error Disconnect() override { return nullptr; }
  std::vector<model::DomainInfoMsg> DomainInfoMsgs() const;

 private:
  logging::Logger log_;
  mutable std::mutex mu_;
  std::vector<model::DomainInfoMsg> msgs_;
};

// With a queue URL a NATS Streaming connection made now as "tvrserver-<host>" (a failure
// ends the process), else the logging sink.
std::shared_ptr<Queue> NewQueue(logging::Logger log, const std::string& queueURL, const std::string& clusterID,
                                const std::string& hostName);

// Sends the web-client audit message only in audit mode.
class AuditSender {
 public:
  AuditSender(bool mode, std::shared_ptr<Queue> queue) : mode_(mode), queue_(std::move(queue)) {}
  core::Error SendMessage(const model::AuditMessageParams& params);

 private:
  bool mode_;
  std::shared_ptr<Queue> queue_;
};

// The online event's payload for a domain info (exposed for the logging of failures).
core::Result<model::DomainWentOnline> WentOnlineOf(const model::DomainInfoMsg& info, core::Time now);
core::Result<model::DomainWentOffline> WentOfflineOf(const model::DomainInfoMsg& info, core::Time now);
// The domain info as it may be logged: without its tokens.
model::DomainInfoMsg WithoutTokens(model::DomainInfoMsg info);

}  // namespace local_tarvocloud::tarvorp::server
