/*
 * Brings events from two sources to the message queue. A push over HTTP is checked, given its
 * cameras' display ids and groups and published as one message; an audit message from the
 * subscription is converted, joined with its user's team and published alone. Pushes are encoded
 * straight from the decoded JSON when all their events allow it and through objects otherwise, so
 * a change to one way usually needs the same change in the other. Missing cameras or a missing
 * account number never stop a push, while a failed encoding or publish does.
 */
#include "tarvodata/internal/app/supplier/event/event.h"

#include <time.h>

#include "platform/core/uuid.h"
#include "platform/dyn/fields.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/supplier/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/pkg/json/enrich.h"

namespace tarvodata::internal::app::supplier::event {

namespace logger = pkg::logger;
using sharedutil::cast::Value;
using sharedutil::json::Object;

const core::Error ErrUserIDAbsent = core::errors::New("user id absent");
const core::Error ErrUserNameAbsent = core::errors::New("user name absent");
const core::Error ErrEventTypeAbsent = core::errors::New("event type absent");
const core::Error ErrEventTimestampAbsent = core::errors::New("event timestamp absent");
// The authenticator has to return or wrap this error for a user who does not exist. Any other
// error leaves the audit message unacknowledged.
const core::Error ErrUnknownUser = core::errors::New("user unknown to the back office");

namespace {

// Takes the UTC offset that the process's time zone has at the given instant, so a summer event
// gets the summer offset even when handled in winter.
core::Time Local(const core::Time& t) {
  time_t s = static_cast<time_t>(t.Unix());
  struct tm tm {};
  localtime_r(&s, &tm);
  return t.In(static_cast<int>(tm.tm_gmtoff), "Local");
}

// A push written straight from the route's decoded values: the same text as its events
// converted to objects and encoded, without building those objects.
struct PushedEvents {
  // Both pointers are borrowed, so what they point to must live until the encoding is done. Every
  // value must be an object, since the encoder reads it as one.
  const std::vector<::json::Value>* events = nullptr;
  // The domain's cameras when they could be read.
  const std::map<std::string, Camera>* cameras = nullptr;
};

// Carries the same values as the EventsDTO of the general path. Its keys and their order shape the
// published text, so a change to either type has to be matched in the other.
struct PushMessage {
  std::string TeamID;
  int64_t TeamCloudID = 0;
  int64_t DomainID = 0;
  PushedEvents Events;
  std::string AccountNumber;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("team", &PushMessage::TeamID), dyn::F("team_cloud_id", &PushMessage::TeamCloudID),
                           dyn::F("domain_id", &PushMessage::DomainID), dyn::F("events", &PushMessage::Events),
                           dyn::F("account_number", &PushMessage::AccountNumber));
  }
};

// Whether the event takes the general path: one of the older layout, or one whose keys the
// general path reads by conversion (a type or camera that is no text).
bool NeedsObjects(const ::json::Value::Object& e) {
  auto type = e.find("type");
  if (type != e.end()) {
    if (!type->second.IsString()) return true;
    const std::string& t = type->second.AsString();
    // Names the field that shows the newer layout, or nothing for types that need no check. A
    // "detector" event with a non-empty text in detector_type may be written directly; without one
    // it goes through objects. "alert" and "alert_state" are judged by server_id in the same way.
    std::string_view guard = t == "detector" ? "detector_type" : (t == "alert" || t == "alert_state") ? "server_id" : "";
    if (!guard.empty()) {
      auto g = e.find(guard);
      if (g == e.end() || !g->second.IsString() || g->second.AsString().empty()) return true;
    }
  }
  auto camera = e.find("camera_id");
  // A camera id of 12 must first become the text "12" to be found. An absent id needs no
  // conversion, as the encoder then looks up the empty key.
  return camera != e.end() && !camera->second.IsString();
}

}  // namespace

}  // namespace tarvodata::internal::app::supplier::event

namespace json {

namespace {

// A decoded value written as the dynamic value made of it would be.
void WriteDecoded(Writer& w, const Value& v) {
  using K = Value::Kind;
  // Arrays and objects recurse; a kind without a case of its own is converted and left to the
  // general encoder.
  switch (v.kind()) {
    case K::kNull:
      return w.Null();
    case K::kBool:
      return w.Bool(v.AsBool());
    case K::kString:
      return w.String(v.AsString());
    case K::kInt:
      return w.Int(v.AsInt());
    case K::kUint:
      return w.Uint(v.AsUint());
    case K::kFloat:
      return w.Float64(v.AsFloat());
    case K::kNumber:
      return w.Write(*v.AsNumber());
    case K::kArray:
      w.BeginArray();
      for (const auto& e : v.AsArray()) WriteDecoded(w, e);
      return w.EndArray();
    case K::kObject:
      // Its keys are held in byte order, the order objects are written in.
      w.BeginObject();
      for (const auto& [k, e] : v.AsObject()) {
        w.Key(k);
        WriteDecoded(w, e);
      }
      return w.EndObject();
    default:
      return Codec<sharedutil::cast::Value>::Encode(w, sharedutil::json::FromJSON(v));
  }
}

}  // namespace

template <>
struct Codec<tarvodata::internal::app::supplier::event::PushedEvents> {
  using T = tarvodata::internal::app::supplier::event::PushedEvents;
  static void Encode(Writer& w, const T& p) {
    // The camera's entries, in byte order of their keys, replace the event's own.
    static constexpr std::string_view kKeys[] = {"camera_display_id", "camera_group_id", "camera_group_name"};
    w.BeginArray();
    for (const auto& event : *p.events) {
      const auto& fields = event.AsObject();
      const tarvodata::internal::app::supplier::event::Camera* camera = nullptr;
      if (p.cameras) {
        auto id = fields.find("camera_id");
        // Reading the id as text relies on NeedsObjects having sent every event with another kind
        // of id the general way. An event without one is looked up under the empty key, as on that
        // way.
        auto it = p.cameras->find(id == fields.end() ? std::string() : id->second.AsString());
        if (it != p.cameras->end()) camera = &it->second;
      }
      // Without a camera the index starts past the last key, so put never runs and the null
      // pointer is never read.
      size_t next = camera ? 0 : std::size(kKeys);
      auto put = [&](size_t i) {
        w.Key(kKeys[i]);
        w.String(i == 0 ? camera->DisplayID : i == 1 ? camera->GroupID : camera->GroupName);
      };
      w.BeginObject();
      // Merges two sorted key lists so that the object stays in byte order. For an event with
      // "camera_id" and "type", all three camera keys sort before "camera_id" and are written
      // first. For one with only "camera_group_id", the display id goes before it, the camera's
      // group id replaces it, and the group name is added by the loop after this one.
      for (const auto& [k, e] : fields) {
        while (next < std::size(kKeys) && kKeys[next] < k) put(next++);
        // The event's own value is dropped, even if the camera's is empty; writing both would
        // repeat the key.
        if (next < std::size(kKeys) && kKeys[next] == k) {
          put(next++);
          continue;
        }
        w.Key(k);
        WriteDecoded(w, e);
      }
      while (next < std::size(kKeys)) put(next++);
      w.EndObject();
    }
    w.EndArray();
  }
  // This type is only ever written, so reading one is reported as a mismatch.
  static void Decode(Reader& r, T&) { detail::Mismatch<T>(r); }
  static std::string GoName() { return "[]map[string]interface {}"; }
};

}  // namespace json

namespace tarvodata::internal::app::supplier::event {

// Writes the time in whatever zone it already has and adds no offset, so the caller picks the zone
// first. Digits below the millisecond are cut, not rounded: 999999 ns gives no fraction at all.
std::string FormatEventTime(const core::Time& t) {
  auto f = t.Fields();
  std::string out = core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
  int ms = t.Nanosecond() / 1000000;
  if (ms == 0) return out;
  // Three digits keep the leading zeros: 5 ms becomes ".005" and 120 ms becomes ".12". The
  // trimming stops in time because zero has already returned.
  std::string frac = core::Sprintf("%03d", ms);
  while (frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

// Checks the required fields in a fixed order and returns the error of the first that fails, so a
// message lacking several names just one. A value that cannot be read as the needed type gives the
// same error as an absent one.
core::Result<AuditEvent> ValidateAndConvertTarvoNetAuditEvent(const Object& msg) {
  auto user = msg.MustGetFieldAsInt64("user_id");
  if (!user.ok()) return ErrUserIDAbsent;
  auto name = msg.MustGetFieldAsString("user_name");
  if (!name.ok()) return ErrUserNameAbsent;
  auto type = msg.MustGetFieldAsString("event_type");
  if (!type.ok()) return ErrEventTypeAbsent;
  auto stamp = msg.MustGetFieldAsString("timestamp");
  if (!stamp.ok()) return ErrEventTimestampAbsent;
  auto t = core::Time::ParseRFC3339(*stamp);
  if (!t.ok()) return core::Errorf("failed to parse event timestamp: %w", t.error());
  AuditEvent a;
  a.event = Object::Make();
  a.event.Put("version", Value(int64_t{1}));
  // Made anew at each conversion, so a message that is delivered again gets another id.
  a.event.Put("id", Value(core::NewUUID()));
  a.event.Put("type", Value("audit"));
  // Both fields hold the same instant: a stamp of 12:00:00.500+03:00 ends in T09:00:00.5 here,
  // while datetime follows the zone of the process.
  a.event.Put("time_utc", Value(FormatEventTime(t->UTC())));
  a.event.Put("datetime", Value(FormatEventTime(Local(*t))));
  tarvodata::pkg::json::EnrichTime(a.event);
  a.event.Put("user_name", Value(*name));
  a.event.Put("event_type", Value(*type));
  // Optional fields: one that is absent or empty is left out and not written as an empty string.
  for (const char* k : {"ip", "parameters"})
    if (std::string v = msg.GetFieldAsString(k); !v.empty()) a.event.Put(k, Value(v));
  a.userID = *user;
  // Read without a check, so a message is not refused for lacking its domain.
  a.domainID = msg.GetFieldAsInt64("domain_id");
  return a;
}

// The two clients at the end may be null; the steps that need them are then skipped. The
// subscriber is used only by Start and Stop, the authenticator only for audit messages.
Service::Service(std::shared_ptr<QueuePublisher> eventsPub, std::shared_ptr<pkg::queue::QueueSubscriber> auditSub,
                 std::shared_ptr<Authenticator> authenticator, std::shared_ptr<MetricsRegisterer> metrics,
                 std::shared_ptr<ConfigSyncClient> configSyncClient, std::shared_ptr<TarvoNetClient> tarvoNetClient,
                 bool requestDomainFields)
    : eventsPub_(std::move(eventsPub)),
      auditSub_(std::move(auditSub)),
      authenticator_(std::move(authenticator)),
      metrics_(std::move(metrics)),
      configSyncClient_(std::move(configSyncClient)),
      tarvoNetClient_(std::move(tarvoNetClient)),
      requestDomainFields_(requestDomainFields) {}

core::Error Service::Start() {
  // The callback holds a bare pointer to this service, so the service must outlive the
  // subscription.
  return auditSub_->Subscribe(10, [this](pkg::queue::MessageReader& m) { ProcessTarvoNetAuditEvent(m); });
}

core::Error Service::Stop() { return auditSub_->Unsubscribe(); }

core::Error Service::ProcessDataloaderEvents(const std::string& token, const std::string& team_id, int64_t domain_id,
                                             int64_t team_cloud_id, std::vector<Object> events) {
  // An empty push succeeds without being counted or published.
  if (events.empty()) return nullptr;
  metrics_->RegisterEventsDTO();
  metrics_->RegisterEvents(static_cast<int64_t>(events.size()));
  // Must come before the enrichment, which looks for camera_id at the top level: an older detector
  // event that names "cam-7" under source.video gets its camera only after conversion.
  events = convertEventsForV2SchemaIfNeeded(events);
  if (configSyncClient_) enrichEventsCameraInfoWithTVNProperties(events, domain_id, token);
  pkg::event::EventsDTO dto{team_id, team_cloud_id, domain_id, std::move(events), ""};
  if (requestDomainFields_ && tarvoNetClient_) dto.AccountNumber = fetchDomainAccountNumber(domain_id);
  return publishPush(json::TryMarshal(dto));
}

// Chooses between the two ways of encoding a push. Both count the same metrics, do the same
// lookups and end in publishPush.
core::Error Service::ProcessDataloaderPush(const std::string& token, const std::string& team_id, int64_t domain_id,
                                           int64_t team_cloud_id, const std::vector<::json::Value>& events) {
  if (events.empty()) return nullptr;
  // At trace level the general path is taken, because the log entries there show the events as
  // objects.
  bool direct = !logger::Log().Enabled(logging::Level::kTrace);
  // One event that needs objects sends the whole push that way, since all of them go out in a
  // single message.
  for (size_t i = 0; direct && i < events.size(); i++)
    direct = events[i].IsObject() && !NeedsObjects(events[i].AsObject());
  if (!direct) {
    std::vector<Object> objects;
    objects.reserve(events.size());
    for (const auto& e : events) objects.emplace_back(sharedutil::json::FromJSON(e).AsMap());
    return ProcessDataloaderEvents(token, team_id, domain_id, team_cloud_id, std::move(objects));
  }
  // Counted only after the branch above: the general path counts for itself, and counting earlier
  // would count its pushes twice.
  metrics_->RegisterEventsDTO();
  metrics_->RegisterEvents(static_cast<int64_t>(events.size()));
  // Declared outside the message because the message only points at the map. If the lookup fails,
  // that pointer is null and the events go out as they came.
  std::optional<std::map<std::string, Camera>> cameras;
  if (configSyncClient_) cameras = domainCameras(domain_id, token);
  PushMessage msg{team_id, team_cloud_id, domain_id, {&events, cameras ? &*cameras : nullptr}, ""};
  if (requestDomainFields_ && tarvoNetClient_) msg.AccountNumber = fetchDomainAccountNumber(domain_id);
  return publishPush(json::TryMarshal(msg));
}

// Takes the encoding's result unopened, so that both ways of building a push share the handling of
// errors. Either failure is counted once and returned to the caller with its cause wrapped.
core::Error Service::publishPush(core::Result<std::string> body) {
  if (!body.ok()) {
    metrics_->RegisterError();
    return core::Errorf("failed to marshal dto for messages queue: %w", body.error());
  }
  if (core::Error err = eventsPub_->Publish(*body)) {
    metrics_->RegisterError();
    return core::Errorf("failed to write events to the messages queue: %w", err);
  }
  return nullptr;
}

// No value means the cameras could not be read, which differs from an empty map for a domain that
// has none. The failure is logged and counted here, so callers just go on without cameras.
std::optional<std::map<std::string, Camera>> Service::domainCameras(int64_t domain_id, const std::string& token) {
  auto cameras = configSyncClient_->GetDomainCameras(token);
  if (!cameras.ok()) {
    logger::Log()
        .With("domain_id", domain_id)
        .WithError(cameras.error())
        .Error("failed to fetch domain cameras from ConfigSync");
    metrics_->RegisterError();
    return std::nullopt;
  }
  return std::move(*cameras);
}

void Service::enrichEventsCameraInfoWithTVNProperties(std::vector<Object>& events, int64_t domain_id,
                                                      const std::string& token) {
  auto log = logger::Log().With("domain_id", domain_id);
  const bool trace = log.Enabled(logging::Level::kTrace);
  // The events are only encoded for the log when somebody reads trace entries.
  if (trace) log.With("events", json::Marshal(events)).Trace("trying to enrich events with camera info");
  auto cameras = domainCameras(domain_id, token);
  if (!cameras) return;
  if (trace)
    log.With("events", json::Marshal(events))
        .With("cameras", static_cast<int64_t>(cameras->size()))
        .Trace("successfully got domain cameras from ConfigSync");
  for (auto& e : events) {
    // The id is read by conversion, so a number is found by its text and an absent id by the empty
    // key.
    auto it = cameras->find(e.GetFieldAsString("camera_id"));
    if (it == cameras->end()) continue;
    if (trace)
      log.With("event", json::Marshal(e))
          .With("camera_info", it->second.AccessPoint)
          .Trace("found camera info for event");
    // A nil event can match the camera with the empty key, and it needs a map before anything is
    // put into it.
    if (e.IsNil()) e = Object::Make();
    // All three keys are set even when the camera has no group, so a stale group id in the event
    // ends up empty.
    e.Put("camera_display_id", Value(it->second.DisplayID));
    e.Put("camera_group_id", Value(it->second.GroupID));
    e.Put("camera_group_name", Value(it->second.GroupName));
  }
}

// Returns an empty string for a failed lookup, an absent field or a value that is no text, so the
// push goes out without the number. Only the failed lookup counts as an error in the metrics.
std::string Service::fetchDomainAccountNumber(int64_t domain_id) {
  auto fields = tarvoNetClient_->GetDomainFields(domain_id);
  if (!fields.ok()) {
    logger::Log()
        .With("domain_id", domain_id)
        .WithError(fields.error())
        .Error("failed to fetch domain fields from TarvoNet");
    metrics_->RegisterError();
    return "";
  }
  for (const auto& f : *fields) {
    if (f.Name != "account_number") continue;
    // The first field of that name decides, whatever later ones hold.
    if (!f.Value.IsString()) {
      logger::Log()
          .With("field", core::Sprintf("{%d %s %s}", f.ID, f.Name, json::Marshal(f.Value)))
          .Error("failed to convert field value to string");
      return "";
    }
    logger::Log().With("account_number", f.Value.AsString()).Debug("found account number");
    return f.Value.AsString();
  }
  return "";
}

void Service::ack(pkg::queue::MessageReader& m) {
  // A failed acknowledgement is counted and not tried again here.
  if (m.Ack()) metrics_->RegisterMessageAckError();
}

// Takes one audit message from payload to queue. How a failure ends depends on whether another
// delivery could succeed: one caused by the message itself is acknowledged, one caused by a
// service is not.
void Service::ProcessTarvoNetAuditEvent(pkg::queue::MessageReader& m) {
  metrics_->RegisterEvents(1);
  auto log = logger::Log();
  log.Debug("trying to process TarvoNet audit event");
  Object msg;
  if (core::Error err = json::Unmarshal(m.Payload(), msg)) {
    log.WithError(err).Error("failed to unmarshal audit event from TarvoNet");
    metrics_->RegisterError();
    // Acknowledged despite the failure, because the same bytes would fail in the same way on every
    // delivery.
    return ack(m);
  }
  auto a = ValidateAndConvertTarvoNetAuditEvent(msg);
  if (!a.ok()) {
    log.WithError(a.error()).Error("failed to convert audit event from TarvoNet");
    metrics_->RegisterError();
    return ack(m);
  }
  log.Debug("audit event from TarvoNet successfully converted");
  log.With("user_cloud_id", a->userID).Debug("trying to fetch team ID by user cloud ID from backend");
  // The message names only a user; the team that the event is published under comes from these
  // claims.
  auto claims = authenticator_->AuthByTarvoNetUserID(a->userID);
  if (!claims.ok()) {
    log.WithError(claims.error()).Error("failed to get team ID by user cloud ID from TarvoData backend");
    metrics_->RegisterError();
    // Only a user the back office does not know is final; an outage is waited out.
    if (core::errors::Is(claims.error(), ErrUnknownUser)) ack(m);
    return;
  }
  log.With("team_id", claims->TeamID).Debug("successfully got team ID from TarvoData backend");
  // An audit message always goes out as a batch of one, with no cameras looked up and the account
  // number left empty.
  pkg::event::EventsDTO dto{claims->TeamID, a->userID, a->domainID, {a->event}, ""};
  auto body = json::TryMarshal(dto);
  if (!body.ok()) {
    log.WithError(body.error()).Error("failed to marshal dto with audit event from TarvoNet for messages queue");
    metrics_->RegisterError();
    return ack(m);
  }
  if (core::Error err = eventsPub_->Publish(*body)) {
    // Left unacknowledged: the server delivers it again.
    log.WithError(err).Error("failed to write dto with audit event from TarvoNet to the messages queue");
    metrics_->RegisterError();
    return;
  }
  // Comes only after the publish succeeded: were it earlier, a crash between the two would lose
  // the event.
  ack(m);
  log.Debug("audit event from TarvoNet successfully written to the messages queue");
}

// Connects the push route to the service. The handler shares ownership of the service, which
// therefore lives at least as long as the handler.
void bindApi(rest::restapi::TarvoDataSupplierAPI& api, std::shared_ptr<Service> service) {
  namespace ev = rest::restapi::events;
  auto message = [](std::string text) {
    rest::models::Error e;
    e.Message = std::move(text);
    return e;
  };
  api.EventsPushEventsHandler = std::make_shared<ev::PushEventsHandlerFunc>(
      [service, message](ev::PushEventsParams p, const std::any& principal) -> std::unique_ptr<::openapi::Responder> {
        // Refused here because the service would treat an empty push as a success.
        if (!p.Events || p.Events->empty()) {
          auto r = ev::NewPushEventsBadRequest();
          r->Payload = message("at least one event should be specified");
          return r;
        }
        const auto* claims = pkg::auth::claims::FromPrincipal(principal);
        pkg::auth::claims::TarvoDataClaims none;
        // A principal without claims falls back to the default ones. They are declared outside the
        // expression because c only refers to them.
        const auto& c = claims ? *claims : none;
        auto log =
            logger::Log().With("team_id", c.TeamID).With("team_cloud_id", c.TeamCloudID).With("domain_id", c.DomainID);
        log.Debug("trying to process push events request");
        // All events are checked before any is handed on, so one bad event refuses the whole push
        // and nothing of it is published.
        for (const auto& item : *p.Events) {
          if (!item.IsObject()) {
            log.With("event", json::Marshal(item)).Error("event at invalid format supplied");
            auto r = ev::NewPushEventsBadRequest();
            r->Payload = message("event at invalid format supplied");
            return r;
          }
          // Only the audit consumer makes audit events.
          if (const ::json::Value* t = item.Find("type"); t && t->IsString() && t->AsString() == "audit") {
            auto r = ev::NewPushEventsBadRequest();
            r->Payload = message("events of type audit cannot be pushed");
            return r;
          }
        }
        // A request without the header passes an empty token on to the camera lookup.
        if (core::Error err = service->ProcessDataloaderPush(p.Authorization.value_or(""), c.TeamID, c.DomainID,
                                                             c.TeamCloudID, *p.Events)) {
          // The cause goes to the log only; the client gets a fixed text.
          log.WithError(err).Error("failed to push events");
          auto r = ev::NewPushEventsInternalServerError();
          r->Payload = message("internal server error");
          return r;
        }
        logger::Log().Debug("push events request successfully processed");
        return ev::NewPushEventsOK();
      });
}

}  // namespace tarvodata::internal::app::supplier::event
