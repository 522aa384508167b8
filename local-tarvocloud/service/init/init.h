#pragma once
// Builds the one service container of the back end before anything is served: the
// database (waited for and migrated under the lock), Redis, the key material, and the
// services that exist, each reaching the others only through the container.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/service/container/container.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/core/clock.h"

namespace local_tarvocloud::service::init {

// A failed step: the label of its start-up line and the error.
struct StartupError {
  std::string label;
  core::Error err;
};

struct Built {
  // Before the services: their queue handlers measure into it until the services go.
  std::shared_ptr<util::metrics::BackendRegistry> metrics;
  std::shared_ptr<container::ServicesContainer> services;
  model::DsaParams dsa;
  // The security-policy tracker; declared last so it stops before what it reaches goes.
  // A process that keeps the services for its whole life detaches it.
  std::jthread tracker;
};

// The Diffie-Hellman group of the embedded "dh.pem".
core::Result<model::DhParams> ReadDhParams();
// The DSA key of the file at path: "Unable to read <path>, err: ..." when it cannot be
// read, "Unable to unmarshal asn.1, err: ..." when it holds no six-integer sequence.
core::Result<model::DsaParams> ReadDsaParams(const std::string& path);

// On failure *failed holds the step's label and error and the result is empty.
// clock drives the connection-push buckets and the tracker's period. Without subscribe the
// queue handlers and the tracker are left out (components that swap services while they run).
std::optional<Built> InitServices(std::shared_ptr<util::config::Config> cfg, const util::LogMap& logs,
                                  StartupError* failed, const core::Clock& clock = core::SystemClock(),
                                  bool subscribe = true);

struct StartupAccount {
  std::string login, password;
};
// In one transaction through the user service: a missing account is created as an
// administrator (its set-password mail goes after the commit), a present one that is no
// administrator is promoted; passwords of present accounts are never touched.
core::Error CreateStartupUsers(model::Services& s, const std::vector<StartupAccount>& accounts);

}  // namespace local_tarvocloud::service::init
