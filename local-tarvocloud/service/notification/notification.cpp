#include "local-tarvocloud/service/notification/notification.h"

#include <time.h>

#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/core/strings.h"
#include "platform/template/template.h"
#include "sharedutil/cast/cast.h"

namespace local_tarvocloud::service::notification {

namespace {

// An event skipped because nobody wants it (wrong type, too old), not because it broke.
class BadEventError final : public core::ErrorBase {
 public:
  explicit BadEventError(core::Error e) : err_(std::move(e)) {}
  std::string Message() const override { return err_.Message(); }
  core::Error Unwrap() const override { return err_; }

 private:
  core::Error err_;
};

core::Error NotServed(std::string_view op) { return core::Errorf("notification: %s is not served", op); }

std::string Text(const sharedutil::json::Object& o, std::string_view key) {
  auto s = sharedutil::cast::TryString(o.GetField(key));
  return s.ok() ? *s : std::string();
}

// "Wed, 01 May 2024 13:20:30 MSK" in the server's zone.
std::string LocalLong(core::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return buf;
}

class Service final : public model::NotificationService {
 public:
  Service(model::Services& s, logging::Logger log, const core::Clock& clock)
      : services_(s), log_(std::move(log)), clock_(clock) {}

  core::Error HandleVMSEvent(model::DBContext& c, const model::EventsVMS& e) override {
    log_.Debug("start handle vms event");
    std::vector<std::string> texts;
    if (e.Events)
      for (const auto& ev : *e.Events) {
        auto body = makeVMSEventBody(ev);
        if (body.ok()) {
          texts.push_back(*body);
        } else if (core::errors::As<BadEventError>(body.error()) != nullptr) {
          log_.WithError(body.error()).Debug("skip handle vms event");
        } else {
          log_.WithError(body.error()).Error("failed make vms event body");
        }
      }
    if (texts.empty()) return nullptr;
    std::vector<model::UserWithDomainSubscription> subs;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      auto r = c.Services().UserService()->GetDomainSubscribers(c, e.DomainID);
      if (!r.ok()) return r.error();
      subs = std::move(*r);
      // A read-only scope still needs its transaction to end as one.
      (void)c.GetTx();
      return nullptr;
    }));
    if (subs.empty()) return nullptr;
    std::vector<std::string> emails, phones;
    for (const auto& s : subs) {
      const std::string type = s.DomainSubscription.Type.value_or("");
      if (type == "sms" && s.User.PhoneNumber.Valid) phones.push_back(s.User.PhoneNumber.String);
      if (type == "email") emails.push_back(s.User.Email);
    }
    for (const auto& text : texts) {
      if (!emails.empty()) {
        auto r =
            c.Services().EmailService()->SendDomainEmailUnLimited(c, e.DomainID, "TarvoNext event", text, emails, {});
        if (!r.ok())
          log_.WithError(r.error())
              .With("emailAddresses", core::strings::Join(emails, ","))
              .Error("failed send vms event email");
      }
      if (!phones.empty()) {
        if (core::Error err = SendSMS(c.GetContext(), model::SMS{text, phones}))
          log_.WithError(err).With("smsAddresses", core::strings::Join(phones, ",")).Error("failed send vms event sms");
      }
    }
    return nullptr;
  }

  core::Error SendSMS(const ctx::Context& c, const model::SMS& s) override {
    return services_.QueueService()->PublishSMSNotification(c, s);
  }

  // ---- not served yet ----
  core::Error DeleteDomainDevice(model::DBContext&, const model::Domain&, const std::string&) override {
    return NotServed("DeleteDomainDevice");
  }
  core::Error DeleteUserDevice(model::DBContext&, const model::Domain&, const std::string&,
                               const std::string&) override {
    return NotServed("DeleteUserDevice");
  }
  core::Result<model::DomainEvent> HandleTvnDomainEvent(model::TVCContext&, const model::Domain&,
                                                        const model::EventParam&) override {
    return NotServed("HandleTvnDomainEvent");
  }
  core::Error HandleSendClear(model::TVCContext&, const model::Domain&, const model::backend_ops::ClearBody&) override {
    return NotServed("HandleSendClear");
  }
  core::Result<std::vector<model::Notification>> HandleSendEvent(model::TVCContext&, const model::Domain&,
                                                                 const model::EventNotificationParams&) override {
    return NotServed("HandleSendEvent");
  }
  core::Error HandleSendMessage(model::TVCContext&, const model::Domain&,
                                const model::backend_ops::SendMessageBody&) override {
    return NotServed("HandleSendMessage");
  }
  core::Error HandleSendSnooze(model::TVCContext&, const model::Domain&,
                               const model::backend_ops::SnoozeBody&) override {
    return NotServed("HandleSendSnooze");
  }
  core::Error HandleSendTest(model::TVCContext&, const model::Domain&, const model::TestNotificationParams&) override {
    return NotServed("HandleSendTest");
  }
  core::Error HandlerSentStatusDomainEvent(model::TVCContext&, const model::Domain&, const std::string&,
                                           core::Time) override {
    return NotServed("HandlerSentStatusDomainEvent");
  }
  core::Result<std::vector<model::UserDevice>> ListDomainDevices(model::DBContext&, const model::Domain&) override {
    return NotServed("ListDomainDevices");
  }
  core::Result<std::vector<model::UserDevice>> ListUserDevices(model::DBContext&, const model::User&) override {
    return NotServed("ListUserDevices");
  }
  core::Result<model::UserDevice> SaveDeviceWithBindToDomain(model::DBContext&, const model::Domain&,
                                                             const model::DomainDeviceParams&) override {
    return NotServed("SaveDeviceWithBindToDomain");
  }
  core::Result<model::UserDevice> SaveDeviceWithBindToUser(model::TVCContext&, const model::Domain&,
                                                           const model::backend_ops::CreateUserDeviceBody&) override {
    return NotServed("SaveDeviceWithBindToUser");
  }

 private:
  core::Result<std::string> makeVMSEventBody(const sharedutil::json::Object& ev) const {
    std::string type = Text(ev, "type");
    if (type != "alert")
      return core::Error(std::make_shared<BadEventError>(core::Errorf("unprocessed vms event type: %s", type)));
    return makeAlertBody(ev);
  }

  core::Result<std::string> makeAlertBody(const sharedutil::json::Object& ev) const {
    std::string at = Text(ev, "time_utc");
    auto t = core::Time::ParseRFC3339(at + "Z");
    if (!t.ok()) return core::Errorf("failed convert vms time: %s with error: %v", at, t.error());
    if (t->Add(5 * core::Minute).Before(clock_.Now()))
      return core::Error(std::make_shared<BadEventError>(core::Errorf("event is obsolete, vms time: %s", t->String())));
    return tmpl::Execute("vmsEvent", "\n\t{{.DetectorEventType}},\n\t{{.DateTime}},\n\t{{.ServerId}}/{{.CameraName}}\n",
                         {{"DetectorEventType", Text(ev, "detector_event_type")},
                          {"DateTime", LocalLong(*t)},
                          {"ServerId", Text(ev, "server_id")},
                          {"CameraName", Text(ev, "camera_name")}});
  }

  model::Services& services_;
  logging::Logger log_;
  const core::Clock& clock_;
};

}  // namespace

std::shared_ptr<model::NotificationService> NewService(model::Services& s, logging::Logger log,
                                                       const core::Clock& clock) {
  return std::make_shared<Service>(s, std::move(log), clock);
}

}  // namespace local_tarvocloud::service::notification
