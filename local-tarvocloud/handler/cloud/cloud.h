#pragma once
// The composition root of the back end's HTTP side: the service container, the engine with
// its global middleware and every route group in its order.
#include <memory>

#include "platform/core/core.h"
#include "platform/http/engine.h"

namespace db {
class Pool;
}
namespace local_tarvocloud::model {
class Services;
}
namespace local_tarvocloud::util {
class LogMap;
}
namespace local_tarvocloud::util::config {
class Config;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}

namespace local_tarvocloud::handler::cloud {

struct API {
  std::shared_ptr<http::Engine> engine;
  // The engine inside the request logger and the panic recovery: what the server serves.
  std::shared_ptr<http::Handler> handler;
  std::shared_ptr<::db::Pool> pool;
  // Before the services: their queue handlers measure into it until the services go.
  std::shared_ptr<util::metrics::BackendRegistry> metrics;
  std::shared_ptr<model::Services> services;
};

// Builds the service container (a failed step stops the start-up with its label) and mounts
// everything on a new engine. cfg outlives the result.
core::Result<API> GetAPI(util::config::Config& cfg, const util::LogMap& logs);

// The engine and its served chain over services that already exist (what GetAPI does after
// the container is built).
struct Mounted {
  std::shared_ptr<http::Engine> engine;
  std::shared_ptr<http::Handler> handler;
};
Mounted MountAPI(model::Services& services, util::config::Config& cfg, const util::LogMap& logs,
                 std::shared_ptr<util::metrics::BackendRegistry> registry);

// Plain handlers as engine steps: they only serve the request, nothing else.
http::HandlerFn httpToEngineHandlerFunc(http::HandlerFunc f);
http::HandlerFn httpHandlerToEngineHandlerFunc(std::shared_ptr<http::Handler> h);

}  // namespace local_tarvocloud::handler::cloud
