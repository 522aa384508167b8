#pragma once
// The production locator: one slot per service of the list and the shared resources, all
// filled by the start-up wiring before anything is served.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/url_map.h"

namespace local_tarvocloud::service::container {

class ServicesContainer : public model::Services {
 public:
  ServicesContainer() = default;
  // Ends the queue's deliveries first: its handlers reach the other services.
  ~ServicesContainer() override;
  ServicesContainer(const ServicesContainer&) = delete;
  ServicesContainer& operator=(const ServicesContainer&) = delete;

  model::ServiceSlots slots;
  std::shared_ptr<util::config::Config> config;
  std::shared_ptr<::db::Pool> db;
  std::shared_ptr<::redis::Pool> redis;  // null when no Redis address is configured
  util::LogMap logs;
  model::DhParams dh;
  util::URLMap links;
  util::metrics::BackendRegistry* metrics = nullptr;  // owned by the start-up

#define TC_SERVICE(accessor, interface) \
  Ptr<model::interface> accessor() override { return slots.accessor; }
#define TC_SERVICE_SETTER(name, accessor) \
  void name(decltype(model::ServiceSlots::accessor) s) override { slots.accessor = std::move(s); }
#define TC_SERVICE_REPLACER(name, accessor)                                        \
  std::function<void()> name(decltype(model::ServiceSlots::accessor) s) override { \
    auto kept = std::exchange(slots.accessor, std::move(s));                       \
    return [this, kept = std::move(kept)] { slots.accessor = kept; };              \
  }
#include "local-tarvocloud/model/services.def"

  util::config::Config& Config() override;
  std::unique_ptr<model::TVCContext> CreateContext(std::optional<ctx::Context> c = std::nullopt) override;
  core::Result<std::string> CreateEncodedPublicA() override;
  ::db::Pool& DB() override;
  const model::DhParams& DhParams() override { return dh; }
  core::Error DoInNewContext(const std::function<core::Error(model::TVCContext&)>& fn) override;
  const util::LogMap& LogMap() override { return logs; }
  util::metrics::BackendRegistry* Metrics() override { return metrics; }
  std::shared_ptr<::redis::Pool> RedisPool() override { return redis; }
  const util::URLMap& URLMap() override { return links; }
};

}  // namespace local_tarvocloud::service::container
