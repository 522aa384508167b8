/*
 * Holds the counters and the registry behind the metrics handler. A default-made Registry has null
 * pointers throughout, so it must come from NewRegistry before anything is counted.
 */
#pragma once
// The worker's counters of handled e-mails, SMS and pushes, status "ok" or "error".
#include <memory>
#include <string_view>

#include "platform/core/core.h"
#include "platform/metrics/metrics.h"

namespace local_tarvocloud::main::jobrunner::sender {

class Registry {
 public:
  void EmailSent(const core::Error& err);
  void SMSSent(const core::Error& err);
  void EventsSent(const core::Error& err);
  void NotificationSent(std::string_view type, const core::Error& err);
  std::shared_ptr<http::Handler> Handler() const;
  const std::shared_ptr<::metrics::Registry>& Prometheus() const { return reg_; }

  // Public because NewRegistry, a free function, fills these members directly.
  std::shared_ptr<::metrics::Registry> reg_;
  std::shared_ptr<::metrics::CounterVec> emails, sms, events, pushes;
};

core::Result<std::shared_ptr<Registry>> NewRegistry();

}  // namespace local_tarvocloud::main::jobrunner::sender
