#include "local-tarvocloud/main/jobrunner/sender/sms.h"

#include <time.h>

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/core/strings.h"
#include "platform/io/io.h"
#include "platform/url/url.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::main::jobrunner::sender {

namespace {

namespace cm = ::local_tarvocloud::model;

std::string Elem(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + xml::EscapeText(text) + "</" + std::string(name) + ">";
}

core::Error Validate(const QuorvelSendMsgParams* p) {
  if (!p) return core::errors::New("empty send message params");
  if (p->From.empty()) return core::errors::New("param [from] is required");
  if (p->Text.empty()) return core::errors::New("param [text] is required");
  if (p->To.empty()) return core::errors::New("param [to] require at least one value");
  return nullptr;
}

class quorvelSMSSender final : public SMSSender {
 public:
  quorvelSMSSender(std::shared_ptr<QuorvelSMSPortal> p, std::string from)
      : portal_(std::move(p)), from_(std::move(from)) {}
  std::string getType() const override { return "quorvel"; }
  core::Error send(const cm::SMS& s) override {
    QuorvelSendMsgParams p{from_, s.To.value_or(std::vector<std::string>{}), s.Body, 0};
    if (core::Error err = portal_->sendMSG(&p))
      return core::Errorf("failed sent message to quorvel sms portal with error: %v", err);
    return nullptr;
  }

 private:
  std::shared_ptr<QuorvelSMSPortal> portal_;
  std::string from_;
};

std::string RequestID(const ctx::Context& c) {
  const std::string* id = c.Value(logging::kRequestIDKey);
  return id ? *id : std::string();
}

}  // namespace

QuorvelSMSPortal::QuorvelSMSPortal(std::string base_url, std::string account, std::string login, std::string password,
                                   core::Duration timeout, const core::Clock* clock)
    : base_(std::move(base_url)),
      account_(std::move(account)),
      login_(std::move(login)),
      password_(std::move(password)),
      client_(http::ClientOptions{.timeout = timeout}),
      clock_(clock) {}

std::string QuorvelSMSPortal::Expires() const {
  core::Time t = (clock_ ? clock_->Now() : core::Now()).Add(300 * core::Second);
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
  return buf;
}

core::Result<http::Request> QuorvelSMSPortal::makeGETRequest(const QuorvelSendMsgParams& p) const {
  auto u = url::Parse(base_);
  if (!u.ok()) return u.error();
  url::Values q = u->Query();
  q.Add("account", account_);
  q.Add("user", login_);
  q.Add("pass", password_);
  q.Add("from", p.From);
  q.Add("port", std::to_string(p.Port));
  q.Add("text", p.Text);
  q.Add("to", p.To.front());
  q.Add("expires", Expires());
  u->raw_query = q.Encode();
  return http::Request::New("GET", u->String());
}

std::string QuorvelSMSPortal::makeRequestEntityFromParams(const QuorvelSendMsgParams& p) const {
  std::string to;
  for (const auto& n : p.To) to += Elem("cli", n);
  return "<request><head><auth>" + Elem("account", account_) + Elem("user", login_) + Elem("pass", password_) +
         "</auth>" + Elem("action", "sendsms") + "</head><body><addr>" + Elem("from", p.From) + "<to>" + to +
         "</to></addr><data>" + Elem("msgtype", "text") + Elem("text", p.Text) + "</data><billing>" +
         Elem("port", std::to_string(p.Port)) + "</billing><optional>" + Elem("expires", Expires()) +
         "</optional></body></request>";
}

core::Result<http::Request> QuorvelSMSPortal::makePOSTRequest(const QuorvelSendMsgParams& p) const {
  auto r = http::Request::New("POST", base_, makeRequestEntityFromParams(p));
  if (!r.ok()) return r.error();
  r->header.Set("Content-Type", "application/xml");
  return r;
}

core::Error QuorvelSMSPortal::sendMSG(const QuorvelSendMsgParams* p) {
  if (core::Error err = Validate(p)) return core::Errorf("failed validate send params:%v", err);
  auto req = p->To.size() == 1 ? makeGETRequest(*p) : makePOSTRequest(*p);
  if (!req.ok()) return req.error();
  auto resp = client_.Do(*req);
  if (!resp.ok()) {
    // The query holds the credentials; the client's texts leave it out, and a password
    // echoed anywhere else is hidden too.
    std::string text = resp.error().Message();
    if (!password_.empty())
      for (size_t at; (at = text.find(password_)) != std::string::npos;) text.replace(at, password_.size(), "xxxxx");
    return core::Errorf("failed send http request :%s", text);
  }
  int status = (*resp)->status_code;
  auto body = io::ReadAll(*(*resp)->body);
  if (status >= 200 && status <= 226) return nullptr;
  if (!body.ok()) return core::Errorf("resp status code: %d failed read resp body :%v", status, body.error());
  auto doc = xml::Parse(*body);
  if (!doc.ok()) return core::Errorf("resp status code: %d, failed decode response body :%v", status, doc.error());
  xml::Element* root = doc->Root();
  if (!root || root->tag != "response")
    return core::Errorf("resp status code: %d, failed decode response body :%s", status,
                        "expected element type <response> but have <" + (root ? root->tag : std::string()) + ">");
  std::string msg_status, reason;
  long long code = 0;
  for (xml::Element* e : root->ChildElements()) {
    if (e->tag == "status") {
      msg_status = e->Text();
      std::string c = e->SelectAttrValue("code");
      if (!c.empty()) {
        auto n = core::strconv::ParseInt(c, 10, 64);
        if (!n.ok()) return core::Errorf("resp status code: %d, failed decode response body :%v", status, n.error());
        code = *n;
      }
    } else if (e->tag == "reason") {
      reason = e->Text();
    }
  }
  return core::Errorf("http status code: %d, msg status: %s, msg status code: %d, reason: %s", status, msg_status, code,
                      reason);
}

std::unique_ptr<SMSSender> NewQuorvelSMSSender(std::shared_ptr<QuorvelSMSPortal> portal, std::string from) {
  return std::make_unique<quorvelSMSSender>(std::move(portal), std::move(from));
}

core::Error SMSProcessor::process(const ctx::Context& c, const cm::SMS& s) {
  core::Error err = sender_ ? sender_->send(s) : nullptr;
  util::LogWithError(log_.WithFields({{"sender", sender_ ? sender_->getType() : std::string("nothing")},
                                      {"sms description", s.ShortDescription()},
                                      {"XRequestIDKey", RequestID(c)}}),
                     err, "sms sending completed");
  metrics_->SMSSent(err);
  return err;
}

core::Error SMSProcessor::subscribeToQueue(int count) {
  return queue_->OnSMS(count, [this](const ctx::Context& c, const cm::SMS& s) { return process(c, s); });
}

core::Result<std::shared_ptr<SMSProcessor>> NewSMSProcessor(model::SenderService& s,
                                                            std::shared_ptr<Registry> metrics) {
  const logging::Logger* jl = s.LogMap().JobLogs();
  config::Config cfg = s.Config();
  if (cfg.SMS.PortalType != "quorvel")
    return std::make_shared<SMSProcessor>(nullptr, jl ? *jl : logging::Logger(), std::move(metrics), &s.QueueService());
  auto portal = std::make_shared<QuorvelSMSPortal>(cfg.SMS.PortalBaseURL, cfg.SMS.PortalAccount, cfg.SMS.PortalLogin,
                                                   cfg.SMS.PortalPassword);
  auto p = std::make_shared<SMSProcessor>(NewQuorvelSMSSender(portal, cfg.SMS.PortalFromText),
                                          jl ? *jl : logging::Logger(), std::move(metrics), &s.QueueService());
  if (core::Error err = p->subscribeToQueue(static_cast<int>(cfg.Notifications.SendQueueConsumers))) return err;
  return p;
}

}  // namespace local_tarvocloud::main::jobrunner::sender
