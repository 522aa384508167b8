#pragma once
// What a push sender would read from "cloud.notification.push": a subscriber of its own on
// the streaming server that keeps every envelope, checks that each payload parses as the
// JSON a push service takes, and lets a test wait for the messages it caused.
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/queue/queue.h"

namespace tctest::pushrecorder {

struct Push {
  std::string request_id;
  std::string raw;  // the whole message as published
  std::string notification_type, push_type, token, domain_event_type, bundle_id;
  int64_t user_device_id = 0, priority = 0, sandbox = 0;
  std::string payload;         // the APNs dictionary or FCM message, as text
  bool payload_valid = false;  // it parses as one JSON object
};

class Recorder {
 public:
  // Subscribes (no queue group, new messages only) to subject on the cluster at url.
  static core::Result<std::unique_ptr<Recorder>> Start(const std::string& url, const std::string& cluster,
                                                       std::string subject = "cloud.notification.push");
  ~Recorder();

  // The recorded pushes that match (all when match is empty), once there are at least n
  // of them or limit has passed; a shortfall shows as a shorter list.
  std::vector<Push> WaitFor(size_t n, core::Duration limit, const std::function<bool(const Push&)>& match = {});
  std::vector<Push> All();

 private:
  Recorder() = default;
  void Record(std::string_view data);

  std::unique_ptr<::queue::Connection> conn_;
  std::unique_ptr<::queue::Subscription> sub_;
  core::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Push> pushes_ TC_GUARDED_BY(mu_);
};

}  // namespace tctest::pushrecorder
