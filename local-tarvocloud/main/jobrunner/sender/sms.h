#pragma once
// The worker's SMS processor: messages go through the operator's portal (type "quorvel"),
// one number by GET, several by an XML POST; failures are logged, counted, not retried.
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/main/jobrunner/model/model.h"
#include "local-tarvocloud/main/jobrunner/sender/registry.h"
#include "platform/core/clock.h"
#include "platform/http/client.h"
#include "platform/log/log.h"

namespace local_tarvocloud::main::jobrunner::sender {

struct QuorvelSendMsgParams {
  std::string From;
  std::vector<std::string> To;
  std::string Text;
  int Port = 0;
};

class QuorvelSMSPortal {
 public:
  // Each whole request is limited to timeout.
  QuorvelSMSPortal(std::string base_url, std::string account, std::string login, std::string password,
                   core::Duration timeout = 20 * core::Second, const core::Clock* clock = nullptr);
  core::Error sendMSG(const QuorvelSendMsgParams* p);
  // The two requests as sent; "expires" is five minutes after now, local time, 14 digits.
  core::Result<http::Request> makeGETRequest(const QuorvelSendMsgParams& p) const;
  core::Result<http::Request> makePOSTRequest(const QuorvelSendMsgParams& p) const;
  std::string makeRequestEntityFromParams(const QuorvelSendMsgParams& p) const;

 private:
  std::string Expires() const;
  std::string base_, account_, login_, password_;
  http::Client client_;
  const core::Clock* clock_;
};

class SMSSender {
 public:
  virtual ~SMSSender() = default;
  virtual std::string getType() const = 0;
  virtual core::Error send(const ::local_tarvocloud::model::SMS& s) = 0;
};

std::unique_ptr<SMSSender> NewQuorvelSMSSender(std::shared_ptr<QuorvelSMSPortal> portal, std::string from);

class SMSProcessor {
 public:
  SMSProcessor(std::unique_ptr<SMSSender> s, logging::Logger log, std::shared_ptr<Registry> metrics,
               model::QueueService* queue)
      : sender_(std::move(s)), log_(std::move(log)), metrics_(std::move(metrics)), queue_(queue) {}
  core::Error process(const ctx::Context& c, const ::local_tarvocloud::model::SMS& s);
  core::Error subscribeToQueue(int count);
  bool enabled() const { return sender_ != nullptr; }

 private:
  std::unique_ptr<SMSSender> sender_;
  logging::Logger log_;
  std::shared_ptr<Registry> metrics_;
  model::QueueService* queue_;
};

// With portal type "quorvel" a sender and SendQueueConsumers subscriptions; else neither.
core::Result<std::shared_ptr<SMSProcessor>> NewSMSProcessor(model::SenderService& s, std::shared_ptr<Registry> metrics);

}  // namespace local_tarvocloud::main::jobrunner::sender
