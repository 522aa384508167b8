#pragma once
// Self-monitoring: every few seconds a fresh agent inside this process connects through the
// public way to its own tunnel, and the time until it is greeted (or fails) is recorded.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/ctx/ctx.h"
#include "platform/log/log.h"

namespace local_tarvocloud::tarvorp::server {

class Metrics;

// What a probe's agent is told.
struct ProbeAgentConfig {
  std::string DomainID, AuthToken;
  // "https://host:port" made from the public address.
  std::string CloudURL;
  // Nothing is served from it during a probe.
  std::string DefaultPrivateURL;
};

// The part of an agent a probe uses.
class ProbeAgent {
 public:
  virtual ~ProbeAgent() = default;
  // One attempt; on_connect runs when the tunnel greets the agent. No error when the attempt
  // ended after a connection was made.
  virtual core::Error RunConnectionToServerOnce(const ctx::Context& c, std::function<void()> on_connect) = 0;
  virtual void Disconnect(const std::string& reason) = 0;
  virtual void Clean() = 0;
};
using ProbeAgentFactory =
    std::function<std::unique_ptr<ProbeAgent>(const ProbeAgentConfig& cfg, const logging::Logger& log)>;

struct MonitoringTimes {
  core::Duration period = 5 * core::Second;
  // How long a greeted probe keeps its connection.
  core::Duration hold = core::Second;
  // A probe that neither connects nor fails by then counts as failed.
  core::Duration limit = 30 * core::Second;
  core::Clock* clock = nullptr;  // the system clock when null
};

class ConnMonitoring {
 public:
  // agents may be null: then there is nothing to probe with and no run starts.
  ConnMonitoring(std::string token, std::string cloudAddr, logging::Logger log, std::shared_ptr<Metrics> metrics,
                 ProbeAgentFactory agents, MonitoringTimes times = {});
  // Runs in the calling task until Stop; returns at once without its settings or when a run
  // is already active.
  void RunMonitoring();
  // Ends the active run after its current probe; nothing without one.
  void Stop();
  // Stop, and no run starts from now on: an owner that waits for the thread it gave
  // RunMonitoring would otherwise wait forever for a run that began after its Stop.
  void Close();
  bool Running() const;
  const std::string& DomainID() const { return domainID_; }

 private:
  void TryConnect(const ProbeAgentConfig& cfg, std::stop_token stop);

  logging::Logger log_;
  std::string domainID_, authToken_, cloudAddr_;
  std::shared_ptr<Metrics> metrics_;
  ProbeAgentFactory agents_;
  MonitoringTimes times_;
  core::Clock& clock_;
  mutable core::Mutex mu_;
  std::stop_source stop_ TC_GUARDED_BY(mu_);
  bool stopped_ TC_GUARDED_BY(mu_) = true;
  bool closed_ TC_GUARDED_BY(mu_) = false;
};

}  // namespace local_tarvocloud::tarvorp::server
