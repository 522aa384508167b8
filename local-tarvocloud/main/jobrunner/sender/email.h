#pragma once
// The worker's e-mail processor: one sender chosen at start ("smtp", "mailjet" or
// "nothing"), each handled e-mail logged and counted, failures not retried.
#include <memory>
#include <string>

#include "local-tarvocloud/main/jobrunner/model/model.h"
#include "local-tarvocloud/main/jobrunner/sender/composer.h"
#include "local-tarvocloud/main/jobrunner/sender/registry.h"
#include "platform/log/log.h"
#include "platform/mail/smtp.h"

namespace local_tarvocloud::main::jobrunner::sender {

class EmailSender {
 public:
  virtual ~EmailSender() = default;
  virtual std::string getType() const = 0;
  virtual core::Error send(const model::Email& e) = 0;
};

// The SMTP sender with its limits (connect and each reply 10 s, a whole mail 25 s).
core::Result<std::unique_ptr<EmailSender>> NewSMTPSender(const config::EmailEnv& env, mail::SMTPConfig limits = {});
// The Mailjet sender against base_url (its API's address by default).
std::unique_ptr<EmailSender> NewMailJetSender(const config::EmailEnv& env, std::string base_url,
                                              core::Duration timeout = 25 * core::Second);

// "TARVOCLOUD_EMAIL_MAILJET_API_URL", else the provider's own address.
std::string MailjetAPIURL();

class EmailProcessor {
 public:
  EmailProcessor(std::unique_ptr<EmailSender> s, logging::Logger log, std::shared_ptr<Registry> metrics,
                 model::QueueService* queue)
      : sender_(std::move(s)), log_(std::move(log)), metrics_(std::move(metrics)), queue_(queue) {}
  core::Error process(const ctx::Context& c, const model::Email& e);
  core::Error subscribeToQueue(int count);
  EmailSender& sender() { return *sender_; }

 private:
  std::unique_ptr<EmailSender> sender_;
  logging::Logger log_;
  std::shared_ptr<Registry> metrics_;
  model::QueueService* queue_;
};

// Builds the sender of the configured type and, for "smtp" and "mailjet", subscribes
// SendQueueConsumers handlers; "Unknown email type: <type>\n" for any other type.
core::Result<std::shared_ptr<EmailProcessor>> NewEmailProcessor(model::SenderService& s,
                                                                std::shared_ptr<Registry> metrics);

}  // namespace local_tarvocloud::main::jobrunner::sender
