/*
 * Defines the e-mail as decoded from queue JSON and the two abstract services through which the
 * worker's parts reach each other. The fields() tuples pair JSON keys with members, so changing a
 * key changes which published messages are understood. A processor is built from a SenderService,
 * takes its configuration, logs and queue service from it, and registers a handler on the
 * QueueService that then receives decoded messages.
 */
#pragma once
// What the notification worker reads from the queue and what its senders are given.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/main/jobrunner/config/config.h"
#include "local-tarvocloud/model/records_fwd.h"
#include "platform/core/time.h"
#include "platform/ctx/ctx.h"
#include "platform/dyn/fields.h"

namespace db {
class Pool;
}
namespace local_tarvocloud::util {
class LogMap;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}
namespace local_tarvocloud::util::queue {
class Queue;
}

namespace local_tarvocloud::main::jobrunner::model {

// Base64Content is already encoded. The senders pass it on without decoding it; the SMTP path at
// most rewraps its lines.
struct FileAttachment {
  std::string ContentType, Base64Content, FileName;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("content_type", &FileAttachment::ContentType),
                           dyn::F("base64_content", &FileAttachment::Base64Content),
                           dyn::F("file_name", &FileAttachment::FileName));
  }
};

// An e-mail as published on "cloud.notification.email"; keys are the field names.
struct Email {
  int64_t ID = 0;
  std::string Subject;
  // Missing and empty mean the same to both senders: no plain text.
  std::optional<std::string> Body;
  std::string Recipient;
  // For SMTP a template key such as "welcome/en.html", for Mailjet the template id in the request.
  // When it is unset, VarsPayload is ignored.
  std::optional<std::string> TemplateID;
  // JSON text held in a string, so it is parsed or validated only when the e-mail is sent.
  std::optional<std::string> VarsPayload;
  std::optional<std::string> ExternalID;
  core::Time CreateTime;
  std::string SentStatus;
  std::optional<core::Time> LastTryTime;
  core::Time NextTryTime;
  std::string LastMessage;
  long long RetryCount = 0;
  bool Blocked = false;
  std::optional<std::vector<FileAttachment>> FileAttachments;

  // "email to [<recipient>] subject: [<subject>] short descrition: [<first 10 bytes>...]"
  std::string ShortDescription() const;

  static constexpr auto fields() {
    using E = Email;
    return std::make_tuple(dyn::F("ID", &E::ID), dyn::F("Subject", &E::Subject), dyn::F("Body", &E::Body),
                           dyn::F("Recipient", &E::Recipient), dyn::F("TemplateID", &E::TemplateID),
                           dyn::F("VarsPayload", &E::VarsPayload), dyn::F("ExternalID", &E::ExternalID),
                           dyn::F("CreateTime", &E::CreateTime), dyn::F("SentStatus", &E::SentStatus),
                           dyn::F("LastTryTime", &E::LastTryTime), dyn::F("NextTryTime", &E::NextTryTime),
                           dyn::F("LastMessage", &E::LastMessage), dyn::F("RetryCount", &E::RetryCount),
                           dyn::F("Blocked", &E::Blocked), dyn::F("FileAttachments", &E::FileAttachments));
  }
};

// The worker's subscriptions, each in the queue group of its AppName.
class QueueService {
 public:
  virtual ~QueueService() = default;
  template <class M>
  using Handler = std::function<core::Error(const ctx::Context&, const M&)>;
  virtual core::Error Disconnect() = 0;
  virtual util::queue::Queue& GetQueue() = 0;
  virtual core::Error OnEmail(int count, Handler<Email> h) = 0;
  // Unlike the other three, this handler gets no context, so it has no request id to log.
  virtual core::Error OnEvent(int count, std::function<core::Error(const ::local_tarvocloud::model::Events&)> h) = 0;
  virtual core::Error OnPush(int count, Handler<::local_tarvocloud::model::Notification> h) = 0;
  virtual core::Error OnSMS(int count, Handler<::local_tarvocloud::model::SMS> h) = 0;
};

// What the processors get of the worker.
class SenderService {
 public:
  virtual ~SenderService() = default;
  virtual config::Config Config() = 0;
  virtual ::db::Pool* DB() = 0;
  virtual const util::LogMap& LogMap() = 0;
  virtual util::metrics::BackendRegistry* Metrics() = 0;
  // The e-mail processor keeps the address of this object, so it must outlive the processor.
  virtual model::QueueService& QueueService() = 0;
};

}  // namespace local_tarvocloud::main::jobrunner::model
