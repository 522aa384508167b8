#pragma once
// Periodic jobs: the first run one period after the start, runs never overlap.
#include <functional>
#include <thread>
#include <vector>

#include "platform/core/core.h"

namespace uploader::internal::scheduler {

class Scheduler {
 public:
  ~Scheduler();  // stops the jobs
  // A period of zero or less never runs the job.
  void RunPeriodically(std::string name, std::function<void()> job, core::Duration period);

 private:
  std::vector<std::jthread> jobs_;
};

}  // namespace uploader::internal::scheduler
