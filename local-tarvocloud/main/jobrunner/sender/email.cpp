/*
 * Sends queued e-mails through SMTP, through the Mailjet HTTP API or not at all, as the configured
 * type says. NewEmailProcessor picks the sender and, for the two real ones, subscribes to the
 * queue. Each message then goes through process, which calls the sender, logs the outcome, counts
 * it and returns the error to the queue code. The SMTP sender builds the MIME text with the
 * composer, while the Mailjet sender puts the same e-mail into JSON. The processor must outlive
 * its subscription, since the handler holds a plain pointer to it.
 */
#include "local-tarvocloud/main/jobrunner/sender/email.h"

#include <cstdlib>

#include "local-tarvocloud/util/logs.h"
#include "platform/core/clock.h"
#include "platform/core/strings.h"
#include "platform/core/uuid.h"
#include "platform/http/client.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace local_tarvocloud::main::jobrunner::sender {

namespace {

// A context without a request id gives an empty string, so the log field is still present.
std::string RequestID(const ctx::Context& c) {
  const std::string* id = c.Value(logging::kRequestIDKey);
  return id ? *id : std::string();
}

class doNothingSender final : public EmailSender {
 public:
  std::string getType() const override { return "nothing"; }
  core::Error send(const model::Email&) override { return nullptr; }
};

// Holds its own copies of the settings and the loaded templates, so template files changed on disk
// later are not picked up.
class smtpSender final : public EmailSender {
 public:
  smtpSender(const config::EmailEnv& env, mail::SMTPConfig cfg, EmailBodyComposer composer)
      : from_(env.From), from_name_(env.FromName), cfg_(std::move(cfg)), composer_(std::move(composer)) {}
  std::string getType() const override { return "smtp"; }
  core::Error send(const model::Email& e) override {
    std::string domain = from_.substr(from_.find('@') == std::string::npos ? from_.size() : from_.find('@') + 1);
    Envelope env{from_, from_name_, e.Recipient, core::Now(),
                 core::NewUUID() + "@" + (domain.empty() ? std::string("localhost") : domain)};
    auto msg = composer_.Compose(e, env);
    // A message that cannot be composed is reported before SendMail is called.
    if (!msg.ok()) return msg.error();
    return mail::SendMail(cfg_, from_, e.Recipient, *msg);
  }

 private:
  std::string from_, from_name_;
  mail::SMTPConfig cfg_;
  EmailBodyComposer composer_;
};

// ---- Mailjet ----

struct mjRecipient {
  std::string Email, Name;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Email", &mjRecipient::Email), dyn::F("Name", &mjRecipient::Name));
  }
};
struct mjAttachment {
  std::string ContentType, Filename, Content;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Content-Type", &mjAttachment::ContentType),
                           dyn::F("Filename", &mjAttachment::Filename), dyn::F("Content", &mjAttachment::Content));
  }
};
// The JSON body of the request. Empty members are left out, so an e-mail without a template sends
// none of the template keys.
struct mjMessage {
  std::string FromEmail, FromName, Subject, TextPart;
  std::vector<mjRecipient> Recipients;
  std::string TemplateID, TemplateLanguage, TemplateErrorReporting, TemplateErrorDeliver;
  // Raw JSON, so the variables are embedded as an object and not as a quoted string.
  std::optional<json::RawMessage> Vars;
  std::vector<mjAttachment> Attachments;
  static constexpr auto fields() {
    using M = mjMessage;
    using dyn::kOmitEmpty;
    return std::make_tuple(dyn::F("FromEmail", &M::FromEmail, kOmitEmpty), dyn::F("FromName", &M::FromName, kOmitEmpty),
                           dyn::F("Subject", &M::Subject, kOmitEmpty), dyn::F("Text-part", &M::TextPart, kOmitEmpty),
                           dyn::F("Recipients", &M::Recipients, kOmitEmpty),
                           dyn::F("Mj-TemplateID", &M::TemplateID, kOmitEmpty),
                           dyn::F("Mj-TemplateLanguage", &M::TemplateLanguage, kOmitEmpty),
                           dyn::F("MJ-TemplateErrorReporting", &M::TemplateErrorReporting, kOmitEmpty),
                           dyn::F("MJ-TemplateErrorDeliver", &M::TemplateErrorDeliver, kOmitEmpty),
                           dyn::F("Vars", &M::Vars, kOmitEmpty), dyn::F("Attachments", &M::Attachments, kOmitEmpty));
  }
};

// The authorization header is computed once from the key and secret. Trailing slashes of the base
// address are dropped, because the request path begins with one.
class mailJetSender final : public EmailSender {
 public:
  mailJetSender(const config::EmailEnv& env, std::string base, core::Duration timeout)
      : from_(env.From),
        from_name_(env.FromName),
        reporter_(env.ErrorReporter),
        auth_(http::BasicAuthorization(env.MailjetApikey, env.MailjetSecret)),
        base_(std::move(base)),
        client_(http::ClientOptions{.timeout = timeout}) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
  }
  std::string getType() const override { return "mailjet"; }

  core::Error send(const model::Email& e) override {
    mjMessage m;
    m.FromEmail = from_;
    m.FromName = from_name_;
    m.Subject = e.Subject;
    m.Recipients = {{e.Recipient, ""}};
    if (e.TemplateID) {
      m.TemplateID = *e.TemplateID;
      // Written as text because the member is a string, so the JSON holds "true" in quotes.
      m.TemplateLanguage = "true";
      m.TemplateErrorReporting = reporter_;
      m.TemplateErrorDeliver = "deliver";
      if (e.VarsPayload) {
        std::string_view v = *e.VarsPayload;
        // The text is embedded unchanged, so it has to be valid JSON as a whole and start with a
        // brace after white space. An array such as [1] is valid JSON but is refused.
        if (!core::strings::HasPrefix(core::strings::TrimLeft(v, " \t\r\n"), "{") || !json::Valid(v))
          return core::errors::New("mailjet: VarsPayload is not a JSON object");
        m.Vars = json::RawMessage(std::string(v));
      }
    }
    if (e.Body && !e.Body->empty()) m.TextPart = *e.Body;
    if (e.FileAttachments)
      for (const auto& a : *e.FileAttachments) m.Attachments.push_back({a.ContentType, a.FileName, a.Base64Content});
    auto req = http::Request::New("POST", base_ + "/v3/send/message", json::Marshal(m));
    if (!req.ok()) return req.error();
    req->header.Set("Content-Type", "application/json");
    req->header.Set("Authorization", auth_);
    auto resp = client_.Do(*req);
    // This covers a request that got no response; an answer with an error status is handled
    // further down.
    if (!resp.ok()) return resp.error();
    auto body = io::ReadAll(*(*resp)->body);
    int status = (*resp)->status_code;
    // Only 200 to 299 counts as sent. The error quotes at most 512 bytes of the answer, or nothing
    // when the answer could not be read.
    if (status < 200 || status > 299)
      return core::Errorf("mailjet: status %d: %s", status, body.ok() ? body->substr(0, 512) : std::string());
    return nullptr;
  }

 private:
  std::string from_, from_name_, reporter_, auth_, base_;
  http::Client client_;
};

}  // namespace

// The environment variable replaces the public address; set but empty counts as unset.
std::string MailjetAPIURL() {
  const char* v = std::getenv("TARVOCLOUD_EMAIL_MAILJET_API_URL");
  return v && *v ? v : "https://api.mailjet.com";
}

// Loads the templates first, so a bad template directory fails here and not at the first e-mail.
// The server, login, TLS and helo settings in limits are overwritten from env; its other members
// are kept.
core::Result<std::unique_ptr<EmailSender>> NewSMTPSender(const config::EmailEnv& env, mail::SMTPConfig limits) {
  auto composer = EmailBodyComposer::New(env.EmailTemplatePath);
  if (!composer.ok()) return composer.error();
  mail::SMTPConfig c = std::move(limits);
  c.server = env.SmtpServer;
  c.port = static_cast<int>(env.SmtpPort);
  c.username = env.SmtpUserName;
  c.password = env.SmtpPassword;
  c.tls_skip_verify = env.SmtpTLSSkipVerify;
  c.helo = "localhost";
  return std::unique_ptr<EmailSender>(new smtpSender(env, std::move(c), std::move(*composer)));
}

std::unique_ptr<EmailSender> NewMailJetSender(const config::EmailEnv& env, std::string base_url,
                                              core::Duration timeout) {
  return std::make_unique<mailJetSender>(env, std::move(base_url), timeout);
}

// Logs and counts the result whether or not sending worked, then returns the sender's error
// unchanged so that the caller in the queue code sees it.
core::Error EmailProcessor::process(const ctx::Context& c, const model::Email& e) {
  core::Error err = sender_->send(e);
  util::LogWithError(
      log_.WithFields(
          {{"sender", sender_->getType()}, {"email", e.ShortDescription()}, {"XRequestIDKey", RequestID(c)}}),
      err, "email sending completed");
  metrics_->EmailSent(err);
  return err;
}

core::Error EmailProcessor::subscribeToQueue(int count) {
  // Captures this without sharing ownership, so the processor has to be kept alive while messages
  // can arrive.
  return queue_->OnEmail(count, [this](const ctx::Context& c, const model::Email& e) { return process(c, e); });
}

// The sender is complete before the subscription is made, as a message may arrive as soon as it
// exists. If building the sender or subscribing fails, the error is returned and no processor.
core::Result<std::shared_ptr<EmailProcessor>> NewEmailProcessor(model::SenderService& s,
                                                                std::shared_ptr<Registry> metrics) {
  const logging::Logger* jl = s.LogMap().JobLogs();
  config::Config cfg = s.Config();
  std::unique_ptr<EmailSender> sender;
  // Compared exactly, case included: "SMTP" or an empty type ends in the error at the bottom.
  const std::string& type = cfg.Email.Type;
  if (type == "smtp") {
    auto smtp = NewSMTPSender(cfg.Email);
    if (!smtp.ok()) return smtp.error();
    sender = std::move(*smtp);
  } else if (type == "mailjet") {
    sender = NewMailJetSender(cfg.Email, MailjetAPIURL());
  } else if (type == "nothing") {
    // Returns before the subscription, so with this type the processor takes no e-mails from the
    // queue.
    return std::make_shared<EmailProcessor>(std::make_unique<doNothingSender>(), jl ? *jl : logging::Logger(),
                                            std::move(metrics), &s.QueueService());
  } else {
    return core::Errorf("Unknown email type: %s\n", type);
  }
  auto p = std::make_shared<EmailProcessor>(std::move(sender), jl ? *jl : logging::Logger(), std::move(metrics),
                                            &s.QueueService());
  if (core::Error err = p->subscribeToQueue(static_cast<int>(cfg.Notifications.SendQueueConsumers))) return err;
  return p;
}

}  // namespace local_tarvocloud::main::jobrunner::sender
