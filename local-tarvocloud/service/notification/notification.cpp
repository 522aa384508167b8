/*
 * Registers mobile devices for pushes and turns events into pushes, e-mails and SMS. Requests of
 * on-site servers come in with a domain; the device rows are read inside a database scope, a
 * notification is built for each fitting device, and the result goes to the queue, which does the
 * sending. Reading ends before publishing starts, so a failed publish does not undo what was
 * queued before it. Pushes with event data pass through createNotification, while snooze, clear
 * and domain alerts use the payload builders directly. Mail and SMS for VMS events follow a
 * separate path, where a failed delivery is logged and not returned.
 */
#include "local-tarvocloud/service/notification/notification.h"

#include <time.h>

#include "local-tarvocloud/handler/backend/restapi/operations_notifications.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/notification/internal.h"
#include "local-tarvocloud/service/notification/store.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/template/template.h"
#include "sharedutil/cast/cast.h"

namespace local_tarvocloud::service::notification {

namespace {

// An event skipped because nobody wants it (wrong type, too old), not because it broke.
class BadEventError final : public core::ErrorBase {
 public:
  // The message stays that of the wrapped error and Unwrap keeps the cause reachable; only the
  // type tells HandleVMSEvent to log a skip instead of a failure.
  explicit BadEventError(core::Error e) : err_(std::move(e)) {}
  std::string Message() const override { return err_.Message(); }
  core::Error Unwrap() const override { return err_; }

 private:
  core::Error err_;
};

core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

// The kind of push an app platform registers for; empty for an unknown one.
std::string_view KindOf(std::string_view os) {
  if (os == "iOS") return kApplePush;
  if (os == "Android") return kAndroidPush;
  return {};
}

// Keeps "not given" apart from a value: empty request fields become unset in device rows and
// events.
std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Also returned when a user found by e-mail address or login is gone at the second look-up by id.
const core::Error ErrNoRole = core::errors::New("user haven't got role in provided domain");

// A field that cannot be taken as text reads as empty instead of failing, so an event without a
// camera name still gives a message.
std::string Text(const sharedutil::json::Object& o, std::string_view key) {
  auto s = sharedutil::cast::TryString(o.GetField(key));
  return s.ok() ? *s : std::string();
}

// "Wed, 01 May 2024 13:20:30 MSK" in the server's zone.
std::string LocalLong(core::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  // localtime_r fills this local struct, so concurrent calls do not share the static buffer of
  // localtime.
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[64];
  ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %Z", &local);
  return buf;
}

// Keeps no devices or events between calls: rows are read anew for each request, and the members
// are set once by the constructor.
class Service final : public model::NotificationService {
 public:
  Service(model::Services& s, logging::Logger log, const core::Clock& clock)
      : services_(s), log_(std::move(log)), clock_(clock) {}

  // Made anew for each use. The result refers to clock_, so it must not outlive the service's
  // clock.
  Builders builders() const {
    return Builders{log_, clock_, util::config::GetVersionInfo().RevisionNumber, services_.Config().App().BasePath};
  }

  // Texts are made first, then subscribers are looked up, then everything is sent. Only a failed
  // subscriber look-up fails the call; bad events and failed deliveries are logged and the rest
  // goes on.
  core::Error HandleVMSEvent(model::DBContext& c, const model::EventsVMS& e) override {
    log_.Debug("start handle vms event");
    std::vector<std::string> texts;
    if (e.Events)
      for (const auto& ev : *e.Events) {
        auto body = makeVMSEventBody(ev);
        if (body.ok()) {
          // One refused event does not stop the others: an unwanted one is logged at debug level,
          // one that could not be turned into a text at error level.
          texts.push_back(*body);
        } else if (core::errors::As<BadEventError>(body.error()) != nullptr) {
          log_.WithError(body.error()).Debug("skip handle vms event");
        } else {
          log_.WithError(body.error()).Error("failed make vms event body");
        }
      }
    // With no text to send, the database is not touched. An unset event list ends here too, as a
    // success.
    if (texts.empty()) return nullptr;
    std::vector<model::UserWithDomainSubscription> subs;
    // Only the look-up runs inside the scope. The subscribers are moved out, so mail and SMS are
    // sent after it has ended.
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
      // A subscription without a type fits neither channel. An SMS subscriber with no valid phone
      // number is passed over without a log line.
      const std::string type = s.DomainSubscription.Type.value_or("");
      if (type == "sms" && s.User.PhoneNumber.Valid) phones.push_back(s.User.PhoneNumber.String);
      if (type == "email") emails.push_back(s.User.Email);
    }
    // Each text makes at most one mail call and one SMS call, with all addresses together: two
    // texts for three e-mail subscribers and one phone make two mail calls and two SMS calls.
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

  // Hands the message to the queue; success means it was queued, not delivered.
  core::Error SendSMS(const ctx::Context& c, const model::SMS& s) override {
    return services_.QueueService()->PublishSMSNotification(c, s);
  }

  // ---- devices ----

  core::Result<model::UserDevice> SaveDeviceWithBindToUser(model::TVCContext& c, const model::Domain& d,
                                                           const model::backend_ops::CreateUserDeviceBody& b) override {
    // The platform is checked before the user step, so an unknown one is refused before a user can
    // be created.
    std::string os = b.Os.value_or("");
    std::string_view kind = KindOf(os);
    if (kind.empty()) return AppError("unknown.os", "os is unknown", 400);
    std::optional<model::User> user;
    // A user who is found but holds no role in the domain ends the request with 400. A login
    // nobody holds leaves user unset, and so does an empty login; the next step then supplies a
    // user.
    if (!b.VmsLogin.empty()) {
      auto found = getValidatedUserByLocalUserInfo(c, d, b.VmsLogin);
      if (!found.ok()) return AppError(found.error().Message(), "", 400);
      user = std::move(*found);
    }
    if (!user) {
      auto made = createFakeUser(c, d, b.VmsLogin);
      if (!made.ok()) return util::NewServerError(made.error());
      user = std::move(*made);
    }
    // An empty deviceToken counts as absent: token "" with deviceId "abc" gives "abc". When both
    // are given, deviceToken wins.
    std::string token = b.DeviceToken && !b.DeviceToken->empty() ? *b.DeviceToken : b.DeviceID.value_or("");
    if (token.empty())
      return core::Error(util::NewHTTPError(&c.GetContext(), 400, "both.deviceToken.and.deviceId.must.not.be.empty",
                                            "deviceToken or deviceId is empty"));
    auto& tx = c.GetTx();
    // User, kind, token and domain together identify a registration, so registering again
    // refreshes the row found instead of adding a second one.
    auto found = store::getByUserTokenAndType(tx, user->ID, kind, token, d.ID);
    if (!found.ok()) return util::NewServerError(found.error());
    if (*found) {
      // Starts from the stored row, so only the time zone and the create time change. Locale,
      // bundle and server stay as first registered, whatever the request now says.
      model::UserDevice dev = **found;
      dev.Timezone = NonEmpty(b.Timezone);
      dev.CreateTime = clock_.Now().UTC();
      core::Error err = store::updateCreateTime(tx, dev);
      LogDevice(c, dev, err);
      if (err) return util::NewServerError(err);
      return dev;
    }
    model::UserDevice dev;
    dev.UserID = user->ID;
    dev.DomainID = d.ID;
    dev.DeviceToken = token;
    dev.DeviceType = std::string(kind);
    dev.CreateTime = clock_.Now().UTC();
    // A nonzero ServerID wins: 42 is stored as "42", while 0 with usp "abc" stores "abc". A row
    // with such a text is accepted here, but createNotification later refuses it with
    // errNoAppServerID.
    dev.MobileAppServerID = b.ServerID != 0 ? std::to_string(b.ServerID) : b.Usp;
    dev.ServerName = NonEmpty(b.ServerName.value_or(""));
    // Order matters: Locale is asked first, so LocaleID counts only when Locale is empty.
    dev.Locale = defineLocale({b.Locale.value_or(""), b.LocaleID});
    dev.BundleID = NonEmpty(b.BundleID);
    // Only Apple devices get the default bundle; an Android row without one keeps it unset.
    if (!dev.BundleID && kind == kApplePush) dev.BundleID = std::string(kDefaultBundleID);
    dev.Sandbox = b.Sandbox;
    dev.Timezone = NonEmpty(b.Timezone);
    auto saved = store::save(tx, dev);
    // After a failed save there is no stored row to show, so the log gets the one that was to be
    // saved.
    LogDevice(c, saved.ok() ? *saved : dev, saved.error());
    if (!saved.ok()) return util::NewServerError(saved.error());
    return *saved;
  }

  core::Result<model::UserDevice> SaveDeviceWithBindToDomain(model::DBContext& c, const model::Domain& d,
                                                             const model::DomainDeviceParams& p) override {
    // No user is looked up or created here, and UserID is not assigned: the device is bound to the
    // domain alone.
    const auto& b = p.Body;
    std::string_view kind = KindOf(b.OS);
    if (kind.empty()) return AppError("unknown.os", "os is unknown", 400);
    if (b.DeviceID.empty())
      return AppError("both.deviceToken.and.deviceId.must.not.be.empty",
                      "both deviceToken and deviceId must not be empty", 400);
    auto& tx = c.GetTx();
    auto found = store::getByDomainTokenAndType(tx, d.ID, kind, b.DeviceID);
    if (!found.ok()) return util::NewServerError(found.error());
    // A known token is answered with its row as it is; nothing is refreshed, unlike in the user
    // variant. This comes before the server check, so a repeated request passes even without
    // serverId and usp.
    if (*found) return **found;
    std::string server_id = b.ServerID != 0 ? std::to_string(b.ServerID) : b.Usp;
    // A new row must name its server by number or by usp; the user variant has no such check.
    if (server_id.empty()) return AppError("serverId or usp must be provided", "", 400);
    model::UserDevice dev;
    dev.DomainID = d.ID;
    dev.DeviceToken = b.DeviceID;
    dev.DeviceType = std::string(kind);
    dev.CreateTime = clock_.Now().UTC();
    dev.MobileAppServerID = server_id;
    dev.ServerName = NonEmpty(b.ServerName);
    // UserParam is the second choice, used when Locale is empty.
    dev.Locale = defineLocale({b.Locale, b.UserParam});
    dev.BundleID = NonEmpty(b.BundleID);
    dev.Sandbox = b.Sandbox;
    auto saved = store::save(tx, dev);
    if (!saved.ok()) return util::NewServerError(saved.error());
    return *saved;
  }

  core::Error DeleteUserDevice(model::DBContext& c, const model::Domain& d, const std::string& login,
                               const std::string& token) override {
    // The login is resolved by the same rule as at registration. The user must be known before the
    // delete, because the row is addressed by domain, user and token together.
    auto user = TC_TRY(getValidatedUserByLocalUserInfo(c, d, login));
    if (!user) return AppError("errors.user.not_found_by_vms_login", "user with vms login " + login + "not found", 400);
    return store::deleteUserDevice(c.GetTx(), d.ID, user->ID, token, clock_.Now().UTC());
  }

  // Needs no login: a device bound to the domain has no user to check, so domain and token are
  // enough.
  core::Error DeleteDomainDevice(model::DBContext& c, const model::Domain& d, const std::string& token) override {
    return store::deleteDomainDevice(c.GetTx(), d.ID, token, clock_.Now().UTC());
  }

  core::Result<std::vector<model::UserDevice>> ListUserDevices(model::DBContext& c, const model::User& u) override {
    return store::listActiveByUser(c.GetTx(), u.ID);
  }

  core::Result<std::vector<model::UserDevice>> ListDomainDevices(model::DBContext& c, const model::Domain& d) override {
    return store::listActiveByDomain(c.GetTx(), d.ID);
  }

  // ---- domain events of on-site servers ----

  core::Result<model::DomainEvent> HandleTvnDomainEvent(model::TVCContext& c, const model::Domain& d,
                                                        const model::EventParam& p) override {
    // An event whose timestamp cannot be read is refused with 400 before any device is looked up.
    auto converted = convertToDomainEvent(p);
    if (!converted.ok()) return AppError(converted.error().Message(), "", 400);
    model::DomainEvent ev = std::move(*converted);
    ev.DomainID = d.ID;
    std::vector<model::UserDevice> devices;
    // The devices are taken out of the scope, so no transaction is held open while the
    // notifications are queued.
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      devices = TC_TRY(store::listDevicesByDomain(c.GetTx(), d.ID));
      return nullptr;
    }));
    c.Log().With("event", logging::RawJSON{json::Marshal(ev)}).Debug("ReceivedTVNEvent");
    // Only alerts are pushed. Events of other types are logged and returned converted, without a
    // notification.
    if (ev.Type != "alert") return ev;
    auto queue = services_.QueueService();
    for (const auto& n : builders().createTvnDomainEventNotifications(devices, ev)) {
      logging::RawJSON shown{json::Marshal(n)};
      // The first failed publish ends the call: if the third of five fails, two are already queued
      // and the last two are not tried. Repeating the call starts again from the first.
      if (core::Error err = queue->PublishNotificationMsg(c, n)) {
        c.Log().WithError(err).With("notification", shown).Error("Error on publishing message to queue");
        return err;
      }
      c.Log().With("notification", shown).Debug("Published to queue");
    }
    return ev;
  }

  // ---- pushes ----

  core::Result<std::vector<model::Notification>> HandleSendEvent(model::TVCContext& c, const model::Domain& d,
                                                                 const model::EventNotificationParams& p) override {
    log_.With("domainParams", d.ID).With("eventParams", logging::RawJSON{json::Marshal(p)}).Debug("HandleEvent");
    // An unset and an empty recipient list mean the same: the whole domain.
    // sendNotificationsToUserDevices reads the list without a check, so it must be called only
    // when there is one.
    if (!p.Recipients || p.Recipients->empty()) return sendNotificationsToDomainDevices(c, d, p);
    return sendNotificationsToUserDevices(c, d, p);
  }

  core::Error HandlerSentStatusDomainEvent(model::TVCContext& c, const model::Domain& d, const std::string& subtitle,
                                           core::Time t) override {
    model::EventNotificationParams p;
    // One set of parameters serves all devices, so title and body hold template fields for what
    // differs from device to device, the server name and the local time.
    p.Title = "{{.serverName}}";
    p.Subtitle = subtitle;
    p.Body = "{{.timestampUserLocal}}";
    p.Category = "background";
    p.MutableContent = 1;
    p.EventData = sharedutil::json::Object::Make();
    p.EventData.Put("domainId", d.ID);
    p.EventData.Put("timestamp", CompactTimestamp(t));
    // Only the outcome is passed on, null on success; the list of published notifications is
    // dropped.
    return sendNotificationsToDomainDevices(c, d, p).error();
  }

  core::Error HandleSendTest(model::TVCContext& c, const model::Domain& d,
                             const model::TestNotificationParams& t) override {
    auto found = TC_TRY(store::getDeviceByToken(services_.DB(), t.DeviceToken, d.ID));
    if (!found) return errDeviceNotSubscribed;
    // The row holds the server as text, so the number is turned into text too: 7 matches "7" but
    // not "007".
    if (std::to_string(t.ServerID) != found->MobileAppServerID)
      return core::Error(util::NewHTTPError(&c.GetContext(), 400, "serverId.not.correct", "serverId is not correct"));
    model::EventNotificationParams p;
    p.Category = "test";
    p.ContentAvailable = 1;
    p.Title = t.Title;
    p.Subtitle = t.Subtitle;
    p.Body = t.Body;
    // createNotification adds the server, cloud and time zone entries to a copy of these.
    p.EventData = sharedutil::json::Object::Make();
    p.EventData.Put("domainId", d.ID);
    p.EventData.Put("timestamp", CompactTimestamp(clock_.Now().UTC()));
    p.EventData.Put("v", t.V);
    // Holds by the time this line is reached, as an unknown device was answered with
    // errDeviceNotSubscribed above. The value is the text "true", not a boolean.
    p.EventData.Put("subscribed", "true");
    auto n = TC_TRY(createNotification(*found, p));
    log_.With("timeZone", found->Timezone.value_or("")).Debug("Time zone in event ...");
    core::Error err = services_.QueueService()->PublishNotificationMsg(c, n);
    // Logs the outcome in either case, with the notification; the error is still returned below.
    util::LogWithError(log_.With("notification", logging::RawJSON{json::Marshal(n)}), err,
                       "QueueService.PublishNotificationMsg completed");
    return err;
  }

  core::Error HandleSendSnooze(model::TVCContext& c, const model::Domain& d,
                               const model::backend_ops::SnoozeBody& b) override {
    auto devices = TC_TRY(ActiveDevicesOf(c, d, b.VmsLogin));
    // Compared as text with the row, so a device registered by a usp text is passed over without
    // the warning AppServerID would log.
    std::string server_id = std::to_string(b.ServerID);
    Builders build = builders();
    for (const auto& dev : devices) {
      // Only the Apple devices of the server the request names.
      if (dev.DeviceType != kApplePush || dev.MobileAppServerID != server_id) continue;
      // The order keeps the row and the push in step: a push that cannot be built leaves the
      // snooze as it was, and the push is queued only after the new value is stored. If publishing
      // fails, the stored value stays. An error at one device ends the loop, and the devices
      // before it are already done.
      auto [until, p] = TC_TRY(build.createAPNSnoozeParams(d, b.SnoozeUntil, b.Timestamp, b.V, dev));
      auto n = TC_TRY(build.createAPNSNotification(dev, p));
      TC_CHECK(store::setSnoozeUserDevice(services_.DB(), until, dev.DeviceToken, d.ID));
      TC_CHECK(Publish(c, n));
    }
    return nullptr;
  }

  core::Error HandleSendClear(model::TVCContext& c, const model::Domain& d,
                              const model::backend_ops::ClearBody& b) override {
    auto devices = TC_TRY(ActiveDevicesOf(c, d, b.VmsLogin));
    // An absent server number counts as 0, so it fits only rows that hold 0.
    int64_t server_id = b.ServerID.value_or(0);
    Builders build = builders();
    for (const auto& dev : devices) {
      auto id = AppServerID(dev);
      // Only the Apple devices of the server the request names.
      if (!id || dev.DeviceType != kApplePush || *id != server_id) continue;
      // Built without createNotification, so the cloud and time zone entries added there are not
      // added on this path.
      auto n = TC_TRY(build.createAPNSNotification(dev, build.createAPNClearParams(d, server_id)));
      TC_CHECK(Publish(c, n));
    }
    return nullptr;
  }

  core::Error HandleSendMessage(model::TVCContext& c, const model::Domain& d,
                                const model::backend_ops::SendMessageBody& b) override {
    auto devices = TC_TRY(ActiveDevicesOf(c, d, b.VmsLogin));
    int64_t server_id = b.ServerID.value_or(0);
    // Both Apple and Android devices take part here, unlike in snooze and clear; only the server
    // has to match.
    for (const auto& dev : devices) {
      auto id = AppServerID(dev);
      if (!id || *id != server_id) continue;
      // Filled anew for each device, because the title is the server name stored in that device's
      // row.
      model::EventNotificationParams p;
      p.Category = "message";
      p.ContentAvailable = 1;
      p.MutableContent = 1;
      p.ThreadId = b.ThreadID;
      p.Title = dev.ServerName.value_or("");
      p.Subtitle = b.UserName;
      p.Body = b.Text;
      p.Recipients = std::vector<std::string>{b.VmsLogin};
      p.EventData = sharedutil::json::Object::Make();
      // createNotification sets this entry again from the row; the check above has made sure that
      // both numbers are equal.
      p.EventData.Put("serverId", server_id);
      p.EventData.Put("v", b.V);
      p.EventData.Put("messageId", b.MessageID);
      p.EventData.Put("eventId", b.EventID);
      p.EventData.Put("threadId", b.ThreadID);
      p.EventData.Put("domainId", d.ID);
      p.EventData.Put("contentId", b.ContentID);
      p.EventData.Put("contentType", b.ContentType.value_or(""));
      p.EventData.Put("text", b.Text);
      p.EventData.Put("timestamp", CompactTimestamp(clock_.Now().UTC()));
      auto n = TC_TRY(createNotification(dev, p));
      TC_CHECK(Publish(c, n));
    }
    return nullptr;
  }

 private:
  // The app's number of the on-site server. A row registered by its "usp" text holds none:
  // that device is left out, logged, rather than failing every other device of the domain.
  std::optional<int64_t> AppServerID(const model::UserDevice& d) const {
    // The whole text must be a decimal number: "42" gives 42, while "abc" and an empty text give
    // none and a warning.
    auto id = core::strconv::ParseInt(d.MobileAppServerID, 10, 64);
    if (id.ok()) return *id;
    log_.With("deviceId", d.ID)
        .With("mobileAppServerId", d.MobileAppServerID)
        .Warn("device skipped: its mobile app server id is not a number");
    return std::nullopt;
  }

  // Takes the error as it is, null on success, so one call logs either outcome.
  void LogDevice(model::DBContext& c, const model::UserDevice& d, const core::Error& err) const {
    util::LogWithError(c.Log().With("device", logging::RawJSON{json::Marshal(d)}), err, "device bound to user");
  }

  // Until the roles' service joins the start-up, what needs it fails instead of the process.
  core::Result<std::shared_ptr<model::RoleService>> Roles() const {
    auto r = services_.RoleService();
    if (!r) return core::errors::New("notification: no role service in the locator");
    return r;
  }

  // The user the on-site server names by login: by e-mail address, else among the
  // domain's members; a user found must hold a role in the domain.
  core::Result<std::optional<model::User>> getValidatedUserByLocalUserInfo(model::DBContext& c, const model::Domain& d,
                                                                           const std::string& login) {
    auto users = services_.UserService();
    // The login is tried as an e-mail address as it stands, then in lower case among the members:
    // "Ivan" becomes "ivan" for the second look-up.
    auto u = TC_TRY(users->GetUserByEmail(c, login));
    if (!u) u = TC_TRY(users->GetUserByLocalUserInfoAndDomain(c, core::strings::ToLower(login), d));
    // Finding nobody is a result, not an error, and the caller decides: registration makes a user,
    // deletion refuses. A missing role is an error for both.
    if (!u) return std::optional<model::User>();
    if (!TC_TRY(TC_TRY(Roles())->IsUserHasRoleInDomain(c, d, *u))) return ErrNoRole;
    return u;
  }

  // A member of the domain with that login, else a new user who becomes the domain's
  // "admin"; a user of another tenant with the same login is never taken.
  core::Result<model::User> createFakeUser(model::DBContext& c, const model::Domain& d, const std::string& login) {
    auto users = services_.UserService();
    // An empty login reaches this point without an earlier look-up. A member found here is
    // returned as is, with no role assigned.
    auto member = TC_TRY(users->GetUserByLocalUserInfoAndDomain(c, core::strings::ToLower(login), d));
    if (member) return *member;
    model::AuthUserInfo info;
    // The request carries no e-mail address; a random one keeps GetOrCreateByInfo from matching an
    // existing user by it.
    info.Email = util::RandString(20);
    info.LocalUserInfo = login;
    // Another tenant's user holds the login: the new user goes without it rather than
    // being matched to that one.
    if (TC_TRY(users->GetUsersByLocalUserInfo(c, login))) info.LocalUserInfo.reset();
    model::User u = TC_TRY(users->GetOrCreateByInfo(c, info));
    auto roles = TC_TRY(Roles());
    model::Role admin = TC_TRY(roles->FindOrCreateDefaultRole(c, d));
    // Without a role in the domain, the user would be refused with ErrNoRole wherever the role is
    // checked.
    TC_TRY(roles->AssignRole(c, model::User{}, u, admin));
    return u;
  }

  // Only the timestamp can make this fail: the type is copied unchecked, and empty texts become
  // unset fields. DomainID is left for the caller to fill in.
  core::Result<model::DomainEvent> convertToDomainEvent(const model::EventParam& p) const {
    const auto& data = p.Body.Data;
    model::DomainEvent e;
    e.Type = p.Body.Type;
    e.Timestamp = TC_TRY(util::Unix2LocalTime(data.TimestampStr));
    e.CreateTime = clock_.Now().UTC();
    e.ObjectID = NonEmpty(data.ObjectID);
    e.VideoSourceID = NonEmpty(data.VideoSourceID);
    e.VideoSourceName = NonEmpty(data.VideoSourceName);
    e.DetectorType = NonEmpty(data.DetectorType);
    e.DeviceState = NonEmpty(data.DeviceState);
    e.AlertID = NonEmpty(data.AlertID);
    e.DetectorEventID = NonEmpty(data.DetectorEventID);
    e.DetectorEventType = NonEmpty(data.DetectorEventType);
    e.ListName = NonEmpty(data.ListName);
    return e;
  }

  // One device's push: its subtitle localised, its own event-data entries.
  core::Result<model::Notification> createNotification(const model::UserDevice& d,
                                                       const model::EventNotificationParams& given) const {
    // The given parameters are shared by all devices of a batch, so each push works on its own
    // copy.
    model::EventNotificationParams p = given;
    p.Subtitle = localizeEventSubtitle(log_, d, given.Subtitle);
    // An Object holds its entries through a shared pointer, so copying the parameters alone would
    // let one device's serverId appear in the data of the others. The map itself is copied here;
    // unset data becomes an empty object.
    p.EventData = given.EventData.map()
                      ? sharedutil::json::Object(std::make_shared<sharedutil::cast::Map>(*given.EventData.map()))
                      : sharedutil::json::Object::Make();
    auto server_id = AppServerID(d);
    // A signal more than a failure: createEventNotifications leaves this device out and goes on
    // with the next.
    if (!server_id) return errNoAppServerID;
    p.EventData.Put("serverId", *server_id);
    p.EventData.Put("cloudRevision", util::config::GetVersionInfo().RevisionNumber);
    p.EventData.Put("cloudURL", services_.Config().App().BasePath);
    // The key is put in for a device without a zone as well, with an empty value.
    p.EventData.Put("timeZone", d.Timezone ? sharedutil::cast::Value(*d.Timezone) : sharedutil::cast::Value());
    Builders build = builders();
    // Starts as an error, so a device type that fits neither branch returns it. Unlike
    // errNoAppServerID, this error ends the whole batch.
    core::Result<model::Notification> n = core::errors::New("wrong device type");
    if (d.DeviceType == kApplePush) {
      n = build.createAPNSNotification(d, p);
    } else if (d.DeviceType == kAndroidPush) {
      log_.With("timeZone", d.Timezone.value_or(""))
          .With("device", logging::RawJSON{json::Marshal(d)})
          .Debug("FCM device");
      n = build.createFCMNotification(d, p);
    } else {
      log_.With("deviceType", d.DeviceType).Error("Unknown deviceType");
    }
    if (!n.ok()) return n.error();
    // Set here for both platforms; a device without a bundle gets an empty text.
    n->BundleID = d.BundleID.value_or("");
    return n;
  }

  core::Result<std::vector<model::Notification>> createEventNotifications(const std::vector<model::UserDevice>& devices,
                                                                          const model::EventNotificationParams& p,
                                                                          std::optional<int64_t> domain) const {
    std::vector<model::Notification> out;
    for (const auto& d : devices) {
      // With a domain given, devices bound to another one are dropped. Without it, the caller must
      // have limited the list already.
      if (domain && d.DomainID != domain) continue;
      auto n = createNotification(d, p);
      // The comparison is with the shared error object, so createNotification must return it
      // unwrapped. Any other error discards the notifications built so far.
      if (!n.ok() && n.error() == errNoAppServerID) continue;
      out.push_back(TC_TRY(std::move(n)));
    }
    return out;
  }

  // Logs a failure and returns it as well, so callers need not log it again.
  core::Error Publish(model::TVCContext& c, const model::Notification& n) {
    core::Error err = services_.QueueService()->PublishNotificationMsg(c, n);
    if (err) log_.WithError(err).Error("QueueService.PublishNotificationMsg returned error");
    return err;
  }

  core::Result<std::vector<model::Notification>> PublishAll(model::TVCContext& c,
                                                            std::vector<model::Notification> all) {
    // Stops at the first failure. Notifications before it stay queued, and the caller gets the
    // error instead of the list.
    for (const auto& n : all) TC_CHECK(Publish(c, n));
    return all;
  }

  core::Result<std::vector<model::Notification>> sendNotificationsToDomainDevices(
      model::TVCContext& c, const model::Domain& d, const model::EventNotificationParams& p) {
    std::vector<model::UserDevice> devices;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      devices = TC_TRY(store::listDevicesByDomain(c.GetTx(), d.ID));
      return nullptr;
    }));
    // The whole batch is built before the first notification is published, so a failure in
    // building sends nothing.
    auto made = createEventNotifications(devices, p, d.ID);
    if (!made.ok()) {
      log_.WithError(made.error()).Error("CreateEventNotifications returned error");
      return made.error();
    }
    return PublishAll(c, std::move(*made));
  }

  core::Result<std::vector<model::Notification>> sendNotificationsToUserDevices(
      model::TVCContext& c, const model::Domain& d, const model::EventNotificationParams& p) {
    log_.With("domainParams", d.ID).With("eventParams", logging::RawJSON{json::Marshal(p)}).Debug("HandleEvent");
    std::vector<model::Notification> all;
    // Recipients are handled one after another, each with its own scope. If the first is found and
    // the second is unknown, the first one's pushes are already queued when the call returns the
    // error.
    for (const auto& recipient : *p.Recipients) {
      std::vector<model::Notification> mine;
      TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
        (void)c.GetTx();
        auto devices = TC_TRY(listActiveDevicesByEmail(c, recipient, d));
        // No domain filter is needed: the query has already limited the devices to this domain.
        auto made = createEventNotifications(devices, p, std::nullopt);
        if (!made.ok()) {
          log_.WithError(made.error()).Error("CreateEventNotifications returned error");
          return made.error();
        }
        mine = std::move(*made);
        return nullptr;
      }));
      // Runs after the recipient's scope has ended, so publishing does not hold its transaction.
      for (auto& n : mine) {
        TC_CHECK(Publish(c, n));
        all.push_back(std::move(n));
      }
    }
    return all;
  }

  // The recipient's devices in the domain; the recipient is found by e-mail address, else
  // by login among the domain's members, and must hold a role there.
  core::Result<std::vector<model::UserDevice>> listActiveDevicesByEmail(model::DBContext& c,
                                                                        const std::string& recipient,
                                                                        const model::Domain& d) {
    auto users = services_.UserService();
    auto u = TC_TRY(users->GetUserByEmail(c, recipient));
    if (!u) u = TC_TRY(users->GetUserByLocalUserInfoAndDomain(c, core::strings::ToLower(recipient), d));
    // Unlike getValidatedUserByLocalUserInfo, an unknown person is an error here: a push needs a
    // recipient, and no user is created for it.
    if (!u) {
      log_.With("email", recipient).Error("user with email is not found");
      return AppError("user.not.found.", "user with email is not found", 400);
    }
    // The role is checked on the record read again by id, not on the one the look-up gave.
    auto again = TC_TRY(users->GetUserByID(c, u->ID));
    if (!again) return ErrNoRole;
    if (!TC_TRY(TC_TRY(Roles())->IsUserHasRoleInDomain(c, d, *again))) return ErrNoRole;
    auto devices = store::listActiveDevicesByUserIDAndDomainID(services_.DB(), u->ID, d.ID);
    if (!devices.ok()) log_.WithError(devices.error()).Error("listActiveDevicesByUserIDAndDomainID returned error");
    return devices;
  }

  // Shared by snooze, clear and message. The devices are handed out after the scope has ended, and
  // an unknown login or a missing role fails the whole request before any push.
  core::Result<std::vector<model::UserDevice>> ActiveDevicesOf(model::TVCContext& c, const model::Domain& d,
                                                               const std::string& login) {
    std::vector<model::UserDevice> devices;
    TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
      // The look-ups may all be answered from memory; the scope still ends as one.
      (void)c.GetTx();
      devices = TC_TRY(listActiveDevicesByEmail(c, login, d));
      return nullptr;
    }));
    return devices;
  }

  core::Result<std::string> makeVMSEventBody(const sharedutil::json::Object& ev) const {
    std::string type = Text(ev, "type");
    // A missing type reads as empty and is skipped in the same way as an unwanted one.
    if (type != "alert")
      return core::Error(std::make_shared<BadEventError>(core::Errorf("unprocessed vms event type: %s", type)));
    return makeAlertBody(ev);
  }

  core::Result<std::string> makeAlertBody(const sharedutil::json::Object& ev) const {
    std::string at = Text(ev, "time_utc");
    // The time is expected without a zone: "2024-05-01T10:20:30" gets a "Z" and is read as UTC. A
    // text that already ends in "Z" does not parse.
    auto t = core::Time::ParseRFC3339(at + "Z");
    // A plain error, not a BadEventError, so HandleVMSEvent logs it as a failure and not as a
    // skip.
    if (!t.ok()) return core::Errorf("failed convert vms time: %s with error: %v", at, t.error());
    // Old alerts are skipped: one from 10:20:30 still passes at exactly 10:25:30 and is refused at
    // any later moment.
    if (t->Add(5 * core::Minute).Before(clock_.Now()))
      return core::Error(std::make_shared<BadEventError>(core::Errorf("event is obsolete, vms time: %s", t->String())));
    // The line breaks and tabs are part of the message. The time was read as UTC but is shown in
    // the server's zone: 10:20:30 UTC appears as 13:20:30 on a server three hours ahead.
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

// The services and the clock are kept by reference, so both must outlive the returned object; the
// logger is moved in.
std::shared_ptr<model::NotificationService> NewService(model::Services& s, logging::Logger log,
                                                       const core::Clock& clock) {
  return std::make_shared<Service>(s, std::move(log), clock);
}

}  // namespace local_tarvocloud::service::notification
