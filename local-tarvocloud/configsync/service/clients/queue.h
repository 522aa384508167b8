#pragma once
// The synchronizer on the message queue: the going-online and delete-node subscriptions
// (one subscriber in the "configSync" queue group, not durable) and the two change events it
// publishes after a refresh.
#include <memory>

#include "local-tarvocloud/configsync/service/clients/interfaces.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/log/log.h"

namespace local_tarvocloud::configsync::service::clients {

inline constexpr std::string_view kDomainWentOnlineSubject = "cloud.domain.wentonline";
inline constexpr std::string_view kDeleteNodeSubject = "vsaasmanager.delete.node";
inline constexpr std::string_view kCamerasConfigChangedSubject = "cloud.domain.cameras.config.changed";
inline constexpr std::string_view kGroupsConfigChangedSubject = "cloud.domain.groups.config.changed";

class StanQueue final : public QueueService {
 public:
  // q: a queue opened under the service name "configSync".
  StanQueue(logging::Logger log, std::shared_ptr<::local_tarvocloud::util::queue::Queue> q)
      : log_(std::move(log)), q_(std::move(q)) {}

  // A payload that does not decode, or carries no node, is refused; the handler is not called.
  core::Error OnDeleteNodeEvent(NodeHandler handler) override;
  // The payload's "domainId" (0 when absent) goes to the handler.
  core::Error OnDomainWentOnline(DomainHandler handler) override;
  core::Error PublishDomainCameraConfigChanged(const ctx::Context& c, int64_t domain_id) override;
  core::Error PublishDomainGroupConfigChanged(const ctx::Context& c, int64_t domain_id) override;

 private:
  logging::Logger log_;
  std::shared_ptr<::local_tarvocloud::util::queue::Queue> q_;
};

}  // namespace local_tarvocloud::configsync::service::clients
