/*
 * Connects the queue's subscriptions and events to the synchronizer's handlers and change notices.
 * The two On methods wrap the caller's typed handler in a closure that decodes the JSON payload
 * first, so a handler sees a node name or a domain id and not raw bytes. The two Publish methods
 * log at debug level and then send an event that carries just the domain id. Errors from decoding,
 * from the handler and from the queue are returned unchanged.
 */
#include "local-tarvocloud/configsync/service/clients/queue.h"

#include <optional>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::configsync::service::clients {
namespace {

// The delete-node payload: {"Node": {"Name": ...}}, members matched without regard to case.
struct nodeName {
  std::string Name;
  static constexpr auto fields() { return std::make_tuple(dyn::F("Name", &nodeName::Name)); }
};
struct deleteNodeSubscription {
  // Optional, so that a payload with a missing or null Node can be told from one whose Node is
  // present.
  std::optional<nodeName> Node;
  static constexpr auto fields() { return std::make_tuple(dyn::F("Node", &deleteNodeSubscription::Node)); }
};

}  // namespace

core::Error StanQueue::OnDeleteNodeEvent(NodeHandler handler) {
  // The closure owns the moved handler, because it is called long after this method has returned.
  return q_->ListenForExt(kDeleteNodeSubject, 1,
                          [handler = std::move(handler)](const ctx::Context& c, std::string_view payload) {
                            deleteNodeSubscription msg;
                            if (core::Error e = json::Unmarshal(payload, msg)) return e;
                            // The check comes before the dereference below: "{}" and {"Node":null}
                            // both decode without error and leave Node unset.
                            if (!msg.Node) return core::errors::New("delete node event without node");
                            return handler(c, msg.Node->Name);
                          });
}

core::Error StanQueue::OnDomainWentOnline(DomainHandler handler) {
  return q_->ListenForExt(kDomainWentOnlineSubject, 1,
                          [handler = std::move(handler)](const ctx::Context& c, std::string_view payload) {
                            ::local_tarvocloud::model::DomainWentOnline msg;
                            if (core::Error e = json::Unmarshal(payload, msg)) return e;
                            return handler(c, msg.DomainID);
                          });
}

core::Error StanQueue::PublishDomainCameraConfigChanged(const ctx::Context& c, int64_t domain_id) {
  // Logged before the publish, so the line appears even when the publish then fails; the returned
  // error is what tells the outcome.
  log_.With("domainId", domain_id).Debug("cameras config changed event published");
  return q_->PublishEventExt(c, kCamerasConfigChangedSubject,
                             ::local_tarvocloud::model::CamerasConfigChangedEvent{domain_id});
}

core::Error StanQueue::PublishDomainGroupConfigChanged(const ctx::Context& c, int64_t domain_id) {
  log_.With("domainId", domain_id).Debug("groups config changed event published");
  return q_->PublishEventExt(c, kGroupsConfigChangedSubject,
                             ::local_tarvocloud::model::GroupsConfigChangedEvent{domain_id});
}

}  // namespace local_tarvocloud::configsync::service::clients
