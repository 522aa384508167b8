/*
 * Builds the JSON payloads of mobile pushes and the Notification records around them; nothing is
 * sent or stored here. Templated notifications expand their texts with the event data and the
 * device's own values, separately for APNs and FCM. Domain events take another path, with fixed
 * structures and no templates, one record per device. The snooze and clear builders only prepare
 * parameters of the kind the templated path takes. On that path the helpers add keys to the event
 * data, so each builder works on a copy and serialises it last.
 */
#include <time.h>

#include <map>

#include "local-tarvocloud/service/notification/internal.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/dyn/fields.h"
#include "platform/json/json.h"
#include "sharedutil/json/object.h"

namespace local_tarvocloud::service::notification {

const core::Error errDeviceNotSubscribed = core::errors::New("device is not subscribed for pushes");
const core::Error errNoAppServerID = core::errors::New("mobile app server id is not a number");

namespace {

using sharedutil::cast::Value;
using sharedutil::json::Object;

struct ApsAlert {
  std::string Title, Subtitle, Body;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("title", &ApsAlert::Title, dyn::kOmitEmpty),
                           dyn::F("subtitle", &ApsAlert::Subtitle, dyn::kOmitEmpty),
                           dyn::F("body", &ApsAlert::Body, dyn::kOmitEmpty));
  }
};

// Empty and zero members are left out of the JSON: a ContentAvailable of 0 gives no
// "content-available" key at all, and a push without an Alert has no "alert" key.
struct ApsData {
  std::optional<ApsAlert> Alert;
  std::string Category, Sound;
  int64_t ContentAvailable = 0, MutableContent = 0, DomainID = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("alert", &ApsData::Alert, dyn::kOmitEmpty),
                           dyn::F("category", &ApsData::Category, dyn::kOmitEmpty),
                           dyn::F("sound", &ApsData::Sound, dyn::kOmitEmpty),
                           dyn::F("content-available", &ApsData::ContentAvailable, dyn::kOmitEmpty),
                           dyn::F("mutable-content", &ApsData::MutableContent, dyn::kOmitEmpty),
                           dyn::F("domainId", &ApsData::DomainID, dyn::kOmitEmpty));
  }
};

// Callers give the title and body; icon and sound keep these defaults. Nothing is omitted here, so
// an empty title is still written.
struct FCMBlock {
  std::string Title, Body, Icon = "tarvo", Sound = "push_alert";
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("title", &FCMBlock::Title), dyn::F("body", &FCMBlock::Body),
                           dyn::F("icon", &FCMBlock::Icon), dyn::F("sound", &FCMBlock::Sound));
  }
};

// Data holds finished JSON and is inserted as an object, not as a quoted string. Templated
// messages carry a notification block; domain events leave it out and send data alone.
struct FCMMessage {
  std::string To;
  std::optional<FCMBlock> Notification;
  json::RawMessage Data;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("to", &FCMMessage::To),
                           dyn::F("notification", &FCMMessage::Notification, dyn::kOmitEmpty),
                           dyn::F("data", &FCMMessage::Data));
  }
};

// The data of a domain event's FCM message; keys in byte order.
struct FCMEventData {
  std::string CameraID, CameraName, EventSource, EventType;
  // Filled from the device's DomainID, while its MobileAppServerID travels in Usp.
  std::optional<int64_t> ServerID;
  std::string ServerName, Time, Usp;
  static constexpr auto fields() {
    using D = FCMEventData;
    return std::make_tuple(dyn::F("cameraId", &D::CameraID), dyn::F("cameraName", &D::CameraName),
                           dyn::F("eventSource", &D::EventSource), dyn::F("eventType", &D::EventType),
                           dyn::F("serverId", &D::ServerID), dyn::F("serverName", &D::ServerName),
                           dyn::F("time", &D::Time), dyn::F("usp", &D::Usp));
  }
};

// Unlike ApsAlert, writes its keys even when the texts are empty.
struct DomainAlert {
  std::string Title, Subtitle, Body;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("title", &DomainAlert::Title), dyn::F("subtitle", &DomainAlert::Subtitle),
                           dyn::F("body", &DomainAlert::Body));
  }
};
struct DomainAps {
  int64_t Badge = 1, MutableContent = 1;
  DomainAlert Alert;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("badge", &DomainAps::Badge), dyn::F("mutable-content", &DomainAps::MutableContent),
                           dyn::F("alert", &DomainAps::Alert));
  }
};
// Everything beside "aps" is custom data for the app; "aps" is the part that APNs itself defines.
struct DomainAPNS {
  std::string Usp, EventID, EventType;
  int64_t DomainID = 0;
  std::string Obj, Ts;
  DomainAps Aps;
  static constexpr auto fields() {
    using D = DomainAPNS;
    return std::make_tuple(dyn::F("usp", &D::Usp), dyn::F("eventid", &D::EventID), dyn::F("eventType", &D::EventType),
                           dyn::F("domainId", &D::DomainID), dyn::F("obj", &D::Obj), dyn::F("ts", &D::Ts),
                           dyn::F("aps", &D::Aps));
  }
};

// The server's local zone abbreviation at the instant ("MSK").
std::string LocalZoneAbbr(core::Time t) {
  // The abbreviation comes from the process's zone, whereas DateTime takes its digits from the
  // Time's own fields. The event time must therefore already be in the local zone, or a text could
  // pair UTC digits with "MSK".
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local;
  ::localtime_r(&secs, &local);
  char buf[16];
  ::strftime(buf, sizeof buf, "%Z", &local);
  return buf;
}

// Drops fractions of a second and names no zone; callers append an offset or an abbreviation
// themselves.
std::string DateTime(core::Time t, char sep) {
  core::Civil c = t.Fields();
  return core::Sprintf("%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, sep, c.hour, c.minute, c.second);
}

// "+03:00": always an offset, never "Z".
std::string Offset(core::Time t) {
  // The sign is taken off before dividing, so that it appears once. For -12600 seconds: '-', 12600
  // / 3600 = 3, 12600 / 60 % 60 = 30, giving "-03:30".
  int off = t.Offset();
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return core::Sprintf("%c%02d:%02d", sign, off / 3600, off / 60 % 60);
}

// Strings go in without quotes; a nil value becomes the same text that Go templates print for one.
std::string TemplateText(const Value& v) {
  if (v.IsNil()) return "<no value>";
  if (v.kind() == sharedutil::cast::Kind::kString) return v.AsText();
  return v.GoString();
}

// The entries of the event data, the device's server name and, for an event with a time,
// that time in the device's zone and language (also put into the event data).
std::map<std::string, std::string> createTemplateDataDictionary(const model::UserDevice& d, Object& event_data) {
  std::map<std::string, std::string> out;
  if (event_data.map())
    for (const auto& [k, v] : *event_data.map()) out[k] = TemplateText(v);
  // Set after the event's entries, so the device's name replaces a "serverName" that came with the
  // event.
  out["serverName"] = d.ServerName.value_or("");
  // Only events with a timestamp get the local time. It is put into the caller's object as well as
  // the dictionary, so the payload carries it too, provided that the caller serialises afterwards.
  // The time zone goes into the dictionary alone.
  Value ts = event_data.GetField("timestamp");
  if (!ts.IsNil()) {
    std::string local = getLocalTimeInUserLanguage(d, sharedutil::cast::TryString(ts).value_or(TemplateText(ts)));
    out["timestampUserLocal"] = local;
    out["timeZone"] = d.Timezone ? *d.Timezone : "<no value>";
    event_data.Put("timestampUserLocal", local);
  }
  return out;
}

// Only aps goes into the payload; the push type and priority are stored in the Notification beside
// it.
struct ApsResult {
  ApsData aps;
  std::string push_type;
  int64_t priority = 0;
};

// Expands the four templates, picks the push type from the results, then lets a running snooze
// turn the push into a silent one. It may add keys to event_data. The first template that fails
// ends the whole build with its error.
core::Result<ApsResult> createAPSData(const model::UserDevice& d, const model::EventNotificationParams& p,
                                      Object& event_data) {
  auto data = createTemplateDataDictionary(d, event_data);
  std::string title = TC_TRY(util::ExecuteTemplate(p.Title, data));
  std::string body = TC_TRY(util::ExecuteTemplate(p.Body, data));
  std::string subtitle = TC_TRY(util::ExecuteTemplate(p.Subtitle, data));
  std::string category = TC_TRY(util::ExecuteTemplate(p.Category, data));
  ApsResult r;
  r.aps.Category = category;
  r.aps.ContentAvailable = p.ContentAvailable;
  r.aps.MutableContent = p.MutableContent;
  // Tests the expanded texts, not the templates: one that expands to nothing counts as empty. APNs
  // expects priority 5 for background pushes, while 10 asks for immediate delivery.
  if (!title.empty() || !subtitle.empty() || !body.empty()) {
    r.aps.Alert = ApsAlert{title, subtitle, body};
    r.push_type = "alert";
    r.priority = 10;
  } else {
    r.push_type = "background";
    r.priority = 5;
  }
  // The event's own time is compared, not the current one, so a late push is judged by when the
  // event happened. Any device with SnoozeUntil set therefore needs a timestamp in the event data,
  // even when the snooze is over. With a snooze until 12:00:00, an event at 11:59:59 is silenced
  // and one at 12:00:00 is shown, since After is strict.
  if (d.SnoozeUntil) {
    auto ts = sharedutil::cast::TryString(event_data.GetField("timestamp"));
    if (!ts.ok()) return core::Errorf("snoozed device %d: the event data has no timestamp text", d.ID);
    core::Time at = TC_TRY(util::TVNUnix2time(*ts));
    if (d.SnoozeUntil->After(at)) {
      r.aps.ContentAvailable = 1;
      // Without the alert the system has nothing to display. The texts move into the event data,
      // so the app still receives them.
      r.aps.Alert.reset();
      event_data.Put("title", title);
      event_data.Put("subtitle", subtitle);
      event_data.Put("body", body);
      r.push_type = "background";
      r.priority = 5;
    }
  }
  return r;
}

// Each payload gets its own copy: a builder adds keys to the event data.
Object OwnCopy(const Object& o) {
  // Copying the top level is enough, because the builders only put top-level keys. An object
  // without a map becomes an empty one that can take them.
  return o.map() ? Object(std::make_shared<sharedutil::cast::Map>(*o.map())) : Object::Make();
}

std::string EventTypeOf(const Object& o) {
  Value v = o.GetField("eventType");
  if (v.IsNil()) return "none";
  return sharedutil::cast::TryString(v).value_or(TemplateText(v));
}

// The std::map puts the keys in byte order, so equal data gives equal text. "aps" is set last and
// replaces an entry of that name in the event data.
core::Result<std::string> SortedJSON(const Object& o, std::optional<json::RawMessage> aps = std::nullopt) {
  std::map<std::string, json::RawMessage> m;
  if (o.map())
    for (const auto& [k, v] : *o.map()) m[k] = json::RawMessage(TC_TRY(json::TryMarshal(v)));
  if (aps) m["aps"] = *aps;
  return json::TryMarshal(m);
}

}  // namespace

core::Result<model::Notification> Builders::createAPNSNotification(const model::UserDevice& d,
                                                                   const model::EventNotificationParams& p) const {
  Object data = OwnCopy(p.EventData);
  // Has to run before SortedJSON, because it may add the local time and the snoozed texts to data.
  ApsResult a = TC_TRY(createAPSData(d, p, data));
  std::string payload = TC_TRY(SortedJSON(data, json::RawMessage(TC_TRY(json::TryMarshal(a.aps)))));
  model::Notification n;
  n.NotificationType = "apns";
  n.UserDeviceID = d.ID;
  n.Payload = std::move(payload);
  n.Priority = a.priority;
  n.PushType = a.push_type;
  n.CreateTime = clock.Now().UTC();
  n.BundleID = d.BundleID.value_or("");
  n.Sandbox = d.Sandbox.value_or(0);
  n.UserDeviceToken = d.DeviceToken;
  n.DomainEventType = EventTypeOf(data);
  return n;
}

// Works like the APNs builder, but leaves Priority and PushType at their defaults and does not
// consult SnoozeUntil.
core::Result<model::Notification> Builders::createFCMNotification(const model::UserDevice& d,
                                                                  const model::EventNotificationParams& p) const {
  Object data = OwnCopy(p.EventData);
  auto dict = createTemplateDataDictionary(d, data);
  log.With("timeZone", d.Timezone.value_or("")).With("eventData", data.JSON().value_or("")).Debug("FCM event data");
  std::string title = TC_TRY(util::ExecuteTemplate(p.Title, dict));
  // The block has no subtitle field, so the subtitle goes ahead of the body: "Door" and "Opened"
  // become "Door \nOpened". The same joined text is stored under "body" in the data below.
  std::string body = TC_TRY(util::ExecuteTemplate(p.Subtitle + " \n" + p.Body, dict));
  std::string subtitle = TC_TRY(util::ExecuteTemplate(p.Subtitle, dict));
  std::string category = TC_TRY(util::ExecuteTemplate(p.Category, dict));
  data.Put("category", category);
  // The condition looks at the template, so a title that expands to nothing is still sent.
  // Template and result travel side by side; the next two blocks do the same for subtitle and
  // body.
  if (!p.Title.empty()) {
    data.Put("titleTemplate", p.Title);
    data.Put("title", title);
  }
  if (!p.Subtitle.empty()) {
    data.Put("subtitleTemplate", p.Subtitle);
    data.Put("subtitle", subtitle);
  }
  if (!p.Body.empty()) {
    data.Put("bodyTemplate", p.Body);
    data.Put("body", body);
  }
  if (p.Category != "configurationUpdate") data.Put("categoryTemplate", p.Category);
  // SortedJSON takes a snapshot of data, so every Put must come before this line.
  FCMMessage m{d.DeviceToken, FCMBlock{title, body}, json::RawMessage(TC_TRY(SortedJSON(data)))};
  model::Notification n;
  n.NotificationType = "fcm";
  n.UserDeviceID = d.ID;
  n.Payload = TC_TRY(json::TryMarshal(m));
  n.CreateTime = clock.Now().UTC();
  n.UserDeviceToken = d.DeviceToken;
  n.DomainEventType = EventTypeOf(data);
  return n;
}

std::string Builders::generateAPNSPayload(const model::UserDevice& d, const model::DomainEvent& e) const {
  DomainAPNS p;
  p.Usp = d.MobileAppServerID;
  p.EventID = e.DetectorEventID.value_or("");
  p.EventType = e.DetectorEventType.value_or("");
  p.DomainID = e.DomainID;
  p.Obj = e.VideoSourceID.value_or("");
  // For 13:20:30 in a +03:00 zone this gives "2024-05-01T13:20:30+03:00"; the alert body below
  // ends in "2024-05-01 13:20:30 MSK" for the same instant.
  p.Ts = DateTime(e.Timestamp, 'T') + Offset(e.Timestamp);
  p.Aps.Alert.Title = d.ServerName.value_or("");
  p.Aps.Alert.Subtitle = e.VideoSourceName.value_or("");
  p.Aps.Alert.Body = localizeEventType(log, d, e.DetectorEventType.value_or("")) + "\n" + DateTime(e.Timestamp, ' ') +
                     " " + LocalZoneAbbr(e.Timestamp);
  return json::TryMarshal(p).value_or("");
}

// Gives no value when encoding fails, and the caller then skips the device. Token, event type and
// bundle are left for the caller to fill in.
std::optional<model::Notification> Builders::createFCMDomainNotification(const model::UserDevice& d,
                                                                         const model::DomainEvent& e) const {
  // The values are matched to members by position, and nearly all are strings, so a swapped pair
  // would still compile. EventSource receives the event's Type, EventType the detector's.
  FCMEventData data{e.VideoSourceID.value_or(""),
                    e.VideoSourceName.value_or(""),
                    e.Type,
                    e.DetectorEventType.value_or(""),
                    d.DomainID,
                    d.ServerName.value_or(""),
                    e.Timestamp.FormatRFC3339Nano(),
                    d.MobileAppServerID};
  auto data_json = json::TryMarshal(data);
  if (!data_json.ok()) return std::nullopt;
  auto payload = json::TryMarshal(FCMMessage{d.DeviceToken, std::nullopt, json::RawMessage(*data_json)});
  if (!payload.ok()) return std::nullopt;
  model::Notification n;
  n.NotificationType = "fcm";
  n.UserDeviceID = d.ID;
  n.Payload = *payload;
  n.CreateTime = clock.Now().UTC();
  return n;
}

// Keeps the order of the devices but may return fewer records: an unknown device type is logged
// and skipped, and a failed FCM message is skipped too. One bad device does not stop the others.
std::vector<model::Notification> Builders::createTvnDomainEventNotifications(
    const std::vector<model::UserDevice>& devices, const model::DomainEvent& e) const {
  std::vector<model::Notification> out;
  for (const auto& d : devices) {
    std::optional<model::Notification> n;
    if (d.DeviceType == kApplePush) {
      model::Notification a;
      a.NotificationType = "apns";
      a.UserDeviceID = d.ID;
      a.Payload = generateAPNSPayload(d, e);
      a.CreateTime = clock.Now().UTC();
      n = std::move(a);
    } else if (d.DeviceType == kAndroidPush) {
      n = createFCMDomainNotification(d, e);
    } else {
      log.With("deviceType", d.DeviceType).Error("Unknown deviceType");
      continue;
    }
    if (!n) continue;
    // Common to both kinds of push and so set once here. DomainEventType is the event's Type, such
    // as "alert", not the detector's type such as "motionDetected".
    n->UserDeviceToken = d.DeviceToken;
    n->DomainEventType = e.Type;
    n->BundleID = d.BundleID.value_or("");
    out.push_back(std::move(*n));
  }
  return out;
}

// Returns the parsed end of the snooze together with the push parameters. Without snooze_until the
// first part is empty and the "snoozeUntil" key is absent. Title, subtitle and body stay empty, so
// createAPSData makes it a background push.
core::Result<std::pair<std::optional<core::Time>, model::EventNotificationParams>> Builders::createAPNSnoozeParams(
    const model::Domain& dom, const std::optional<std::string>& snooze_until, const std::string& timestamp, int64_t v,
    const model::UserDevice& d) const {
  model::EventNotificationParams p;
  p.Category = "snooze";
  p.ContentAvailable = 1;
  p.EventData = Object::Make();
  p.EventData.Put("v", v);
  p.EventData.Put("domainId", dom.ID);
  // "42" becomes 42; text that is not a number becomes 0 and does not fail the call.
  int64_t server_id = core::strconv::ParseInt(d.MobileAppServerID, 10, 64).value_or(0);
  p.EventData.Put("serverId", server_id);
  p.EventData.Put("cloudRevision", revision);
  p.EventData.Put("cloudURL", base_path);
  if (snooze_until) p.EventData.Put("snoozeUntil", *snooze_until);
  p.EventData.Put("timestamp", timestamp);
  std::optional<core::Time> until;
  // The push carries the text as given, but it must also parse: a malformed time returns an error
  // and no parameters.
  if (snooze_until) until = TC_TRY(util::TVNUnix2time(*snooze_until));
  return std::make_pair(until, std::move(p));
}

// A background push as well, having no texts. The server's number comes from the caller here, not
// from a device.
model::EventNotificationParams Builders::createAPNClearParams(const model::Domain& dom, int64_t server_id) const {
  model::EventNotificationParams p;
  p.Category = "clear";
  p.ContentAvailable = 1;
  p.EventData = Object::Make();
  p.EventData.Put("serverId", server_id);
  p.EventData.Put("domainId", dom.ID);
  // The current time, as no event is behind this push. The key must be present because
  // createAPSData refuses a device with SnoozeUntil set when the data has no timestamp.
  p.EventData.Put("timestamp", CompactTimestamp(clock.Now().UTC()));
  return p;
}

}  // namespace local_tarvocloud::service::notification
