#pragma once
// The report scheduler's task service: a cron runner for report tasks and the queue client
// that mails their results. No task store or report task is defined yet, so the runner
// holds no job and loading the stored tasks finds none.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/app/scheduler/client/client.h"
#include "tarvodata/internal/app/scheduler/metrics/prometheus/prometheus.h"

namespace tarvodata::internal::app::scheduler::task {

// The queue client the report mails go out through.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual core::Error Publish(std::string_view payload) = 0;
  virtual core::Error Close() = 0;
};

class Service {
 public:
  Service(std::unique_ptr<Publisher> queue, client::ExporterClient exporter, client::UploaderClient uploader,
          std::shared_ptr<metrics::prometheus::Registry> metrics, std::string vendor);
  // Hands every stored task to the runner; returns when all are in.
  core::Error InitScheduler(const ctx::Context& c);
  // Stops the runner, waits for running jobs, then closes the queue client: a close failure
  // is logged and returned. A second call does nothing.
  core::Error Stop();
  size_t ScheduledJobs() const;

 private:
  mutable core::Mutex mu_;
  std::unique_ptr<Publisher> queue_ TC_GUARDED_BY(mu_);
  bool stopped_ TC_GUARDED_BY(mu_) = false;
  size_t jobs_ TC_GUARDED_BY(mu_) = 0;
  client::ExporterClient exporter_;
  client::UploaderClient uploader_;
  std::shared_ptr<metrics::prometheus::Registry> metrics_;
  std::string vendor_;
};

}  // namespace tarvodata::internal::app::scheduler::task
