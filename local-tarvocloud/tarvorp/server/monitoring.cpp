#include "local-tarvocloud/tarvorp/server/monitoring.h"

#include <condition_variable>
#include <optional>
#include <thread>

#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/util/util.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/core/mutex.h"

namespace local_tarvocloud::tarvorp::server {

namespace {

// A placeholder: a probe's agent never forwards anything.
constexpr const char* kProbePrivateURL = "http://monitoring.invalid";

// The first of the two outcomes of a probe; later ones are dropped.
class Outcome {
 public:
  void Fire(const char* status) {
    {
      core::MutexLock l(mu_);
      if (status_) return;
      status_ = status;
    }
    cv_.notify_all();
  }
  // Ends the wait with no outcome: the monitoring stops.
  void Drop() {
    {
      core::MutexLock l(mu_);
      dropped_ = true;
    }
    cv_.notify_all();
  }
  // The outcome, "error" past the limit; null when dropped first.
  const char* Wait(core::Duration limit) {
    core::MutexLock l(mu_);
    if (!cv_.wait_for(l, std::chrono::nanoseconds(limit.Nanoseconds()),
                      [&]() TC_REQUIRES(mu_) { return status_ != nullptr || dropped_; }))
      status_ = "error";
    return status_;
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  const char* status_ TC_GUARDED_BY(mu_) = nullptr;
  bool dropped_ TC_GUARDED_BY(mu_) = false;
};

}  // namespace

ConnMonitoring::ConnMonitoring(std::string token, std::string cloudAddr, logging::Logger log,
                               std::shared_ptr<Metrics> metrics, ProbeAgentFactory agents, MonitoringTimes times)
    : log_(log.With("logTag", "connectionMonitoring")),
      domainID_(local_tarvocloud::util::GetDomainIDFromToken(token)),
      authToken_(std::move(token)),
      cloudAddr_(std::move(cloudAddr)),
      metrics_(std::move(metrics)),
      agents_(std::move(agents)),
      times_(times),
      clock_(times.clock ? *times.clock : core::SystemClock()) {
  log_.WithFields({{"domainId", domainID_}, {"cloudAddr", cloudAddr_}}).Debug("connection monitoring initialized");
}

bool ConnMonitoring::Running() const {
  core::MutexLock l(mu_);
  return !stopped_;
}

void ConnMonitoring::Stop() {
  core::MutexLock l(mu_);
  if (stopped_) return;
  stop_.request_stop();
  stopped_ = true;
}

void ConnMonitoring::Close() {
  core::MutexLock l(mu_);
  closed_ = true;
  if (stopped_) return;
  stop_.request_stop();
  stopped_ = true;
}

void ConnMonitoring::RunMonitoring() {
  // Without an agent to probe with there is nothing to run either.
  if (domainID_.empty() || authToken_.empty() || !agents_) {
    log_.Warn("skipping tvrserver connection monitoring");
    return;
  }
  std::stop_token stop;
  {
    core::MutexLock l(mu_);
    if (closed_) return;
    if (!stopped_) {
      log_.Warn("monitoring is running");
      return;
    }
    stop_ = std::stop_source();
    stop = stop_.get_token();
    stopped_ = false;
  }
  auto url = util::InitCloudURL(cloudAddr_);
  if (!url.ok()) {
    log_.WithError(url.error()).Error("invalid cloud address of connection monitoring");
    core::MutexLock l(mu_);
    if (!stop.stop_requested()) stopped_ = true;
    return;
  }
  ProbeAgentConfig cfg{domainID_, authToken_, url->String(), kProbePrivateURL};
  core::Time next = clock_.Now().Add(times_.period);
  log_.WithFields({{"domainId", domainID_}, {"cloudURL", cfg.CloudURL}, {"defaultPrivateURL", cfg.DefaultPrivateURL}})
      .Debug("started tvr conn monitoring");
  for (;;) {
    core::Duration wait = next.Sub(clock_.Now());
    if (wait > core::Duration{} && !clock_.Sleep(wait, stop)) break;
    if (stop.stop_requested()) break;
    // This tick is taken; those that passed meanwhile are dropped, so a probe that outlasts
    // a period is followed by the next one at once.
    core::Time now = clock_.Now();
    do next = next.Add(times_.period);
    while (!now.Before(next));
    TryConnect(cfg, stop);
  }
  log_.Debug("monitoring stopped");
}

void ConnMonitoring::TryConnect(const ProbeAgentConfig& cfg, std::stop_token stop) {
  auto agent = agents_(cfg, log_);
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  auto outcome = std::make_shared<Outcome>();
  core::Time start = clock_.Now();
  auto log = log_;
  auto on_connect = [outcome, log] {
    // At error level on purpose: probe outcomes are what operators watch this log for.
    log.Error("monitoring of RunConnectionToServerOnce succeeded");
    outcome->Fire("ok");
  };
  std::jthread attempt([&agent, c = c, outcome, log, on_connect] {
    if (core::Error err = agent->RunConnectionToServerOnce(c, on_connect)) {
      log.WithError(err).Error("monitoring of RunConnectionToServerOnce failed");
      outcome->Fire("error");
    }
  });
  {
    // A stop ends a probe in progress at once: the server's teardown waits for this thread.
    std::stop_callback on_stop(stop, [&] { outcome->Drop(); });
    if (const char* status = outcome->Wait(times_.limit)) {
      metrics_->ObserveTestConnectionResult(status, clock_.Now().Sub(start));
      clock_.Sleep(times_.hold, stop);
    }
  }
  agent->Disconnect("monitoring disconnect");
  agent->Clean();
  cancel();
  attempt.join();
}

}  // namespace local_tarvocloud::tarvorp::server
