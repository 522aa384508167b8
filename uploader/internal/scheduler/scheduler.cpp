/*
 * Runs each job on its own ticker thread; the destructor asks all to stop first, then the vector's
 * destruction joins them.
 */
#include "uploader/internal/scheduler/scheduler.h"

namespace uploader::internal::scheduler {

Scheduler::~Scheduler() {
  for (auto& j : jobs_) j.request_stop();
}

void Scheduler::RunPeriodically(std::string name, std::function<void()> job, core::Duration period) {
  if (period <= core::Duration()) return;
  jobs_.push_back(core::Ticker(std::move(name), period, std::move(job)));
}

}  // namespace uploader::internal::scheduler
