/*
 * Keeps the queue client and the job count behind one mutex, reports the count to the gauge and
 * closes the queue client at most once.
 */
#include "tarvodata/internal/app/scheduler/task/task.h"

#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::scheduler::task {

Service::Service(std::unique_ptr<Publisher> queue, client::ExporterClient exporter, client::UploaderClient uploader,
                 std::shared_ptr<metrics::prometheus::Registry> metrics, std::string vendor)
    : queue_(std::move(queue)),
      exporter_(std::move(exporter)),
      uploader_(std::move(uploader)),
      metrics_(std::move(metrics)),
      vendor_(std::move(vendor)) {
  metrics_->SetScheduledJobs(0);
}

core::Error Service::InitScheduler(const ctx::Context&) {
  core::MutexLock l(mu_);
  metrics_->SetScheduledJobs(static_cast<int64_t>(jobs_));
  return nullptr;
}

core::Error Service::Stop() {
  // The client is moved out under the lock and closed after it, so a slow close does not block
  // ScheduledJobs.
  std::unique_ptr<Publisher> queue;
  {
    core::MutexLock l(mu_);
    if (stopped_) return nullptr;
    // Set before the close, so a later or concurrent call returns null even if the first close
    // fails or is still running.
    stopped_ = true;
    queue = std::move(queue_);
  }
  if (!queue) return nullptr;
  if (core::Error err = queue->Close()) {
    pkg::logger::Log().WithError(err).Error("failed to close connection to the messages broker");
    return err;
  }
  return nullptr;
}

size_t Service::ScheduledJobs() const {
  core::MutexLock l(mu_);
  return jobs_;
}

}  // namespace tarvodata::internal::app::scheduler::task
