/*
 * Listens on a subject and keeps every message as a Push for tests to read. The subscription's
 * callback runs Record, which decodes the message, appends it under mu_ and wakes the waiters.
 * WaitFor and All give out copies made under the same mutex, so a caller's list does not change as
 * more arrive.
 */
#include "testing/pushrecorder/pushrecorder.h"

#include <chrono>

#include "platform/core/uuid.h"
#include "platform/json/json.h"

namespace tctest::pushrecorder {

namespace {

struct Notification {
  std::string NotificationType;
  int64_t UserDeviceID = 0;
  std::string Payload;
  int64_t Priority = 0;
  std::string PushType;
  std::string UserDeviceToken, DomainEventType, BundleID;
  int64_t Sandbox = 0;
  static constexpr auto fields() {
    using N = Notification;
    return std::make_tuple(dyn::F("NotificationType", &N::NotificationType), dyn::F("UserDeviceID", &N::UserDeviceID),
                           dyn::F("Payload", &N::Payload), dyn::F("Priority", &N::Priority),
                           dyn::F("PushType", &N::PushType), dyn::F("UserDeviceToken", &N::UserDeviceToken),
                           dyn::F("DomainEventType", &N::DomainEventType), dyn::F("BundleID", &N::BundleID),
                           dyn::F("Sandbox", &N::Sandbox));
  }
};

struct Envelope {
  std::string requestId;
  Notification payload;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("requestId", &Envelope::requestId), dyn::F("payload", &Envelope::payload));
  }
};

}  // namespace

core::Result<std::unique_ptr<Recorder>> Recorder::Start(const std::string& url, const std::string& cluster,
                                                        std::string subject) {
  std::unique_ptr<Recorder> r(new Recorder());
  ::queue::ConnectOptions o;
  o.url = url;
  o.cluster_id = cluster;
  // The UUID part keeps the client IDs of several recorders on one cluster apart.
  o.client_id = "push-recorder-" + core::NewUUID().substr(0, 8);
  r->conn_ = TC_TRY(::queue::Connect(o));
  // The callback holds this plain pointer. It stays good when r is returned, because moving a
  // unique_ptr does not move the object.
  Recorder* self = r.get();
  r->sub_ = TC_TRY(r->conn_->Subscribe(subject, "", ::queue::SubOptions{},
                                       [self](const ::queue::Message& m) { self->Record(m.Data()); }));
  return r;
}

// The subscription closes before the connection it runs on. Either may be null when Start failed
// midway.
Recorder::~Recorder() {
  if (sub_) (void)sub_->Close();
  if (conn_) (void)conn_->Close();
}

void Recorder::Record(std::string_view data) {
  Push p;
  p.raw = std::string(data);
  Envelope e;
  // Unmarshal gives an error, so "!" means it parsed. A message that does not parse is still
  // recorded, with only raw filled in.
  if (!json::Unmarshal(data, e)) {
    p.request_id = e.requestId;
    const Notification& n = e.payload;
    p.notification_type = n.NotificationType;
    p.push_type = n.PushType;
    p.token = n.UserDeviceToken;
    p.domain_event_type = n.DomainEventType;
    p.bundle_id = n.BundleID;
    p.user_device_id = n.UserDeviceID;
    p.priority = n.Priority;
    p.sandbox = n.Sandbox;
    p.payload = n.Payload;
    json::Value v;
    // Payload is JSON inside a JSON string, so it is parsed a second time; "[]" parses but is no
    // object and leaves this false.
    p.payload_valid = !json::Unmarshal(n.Payload, v) && v.kind() == json::Value::Kind::kObject;
  }
  {
    core::MutexLock l(mu_);
    pushes_.push_back(std::move(p));
  }
  cv_.notify_all();
}

std::vector<Push> Recorder::WaitFor(size_t n, core::Duration limit, const std::function<bool(const Push&)>& match) {
  // match runs with mu_ held, so it must not call the recorder.
  auto pick = [&]() TC_REQUIRES(mu_) {
    std::vector<Push> out;
    for (const auto& p : pushes_)
      if (!match || match(p)) out.push_back(p);
    return out;
  };
  core::MutexLock l(mu_);
  // Counts matching pushes, including those recorded before the call; others wake the wait without
  // ending it.
  cv_.wait_for(l, std::chrono::nanoseconds(limit.Nanoseconds()), [&]() TC_REQUIRES(mu_) { return pick().size() >= n; });
  return pick();
}

std::vector<Push> Recorder::All() {
  core::MutexLock l(mu_);
  return pushes_;
}

}  // namespace tctest::pushrecorder
