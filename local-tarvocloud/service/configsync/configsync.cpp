/*
 * Asks the synchronizer's REST client and reshapes its answers into the cloud's model types. Both
 * calls pass on the caller's context, so a request that has ended also ends the wait. A client
 * error is returned as it is; in a good answer any optional part may be missing and is skipped or
 * left at its default.
 */
#include "local-tarvocloud/service/configsync/configsync.h"

#include "local-tarvocloud/configsync/configsync.h"
#include "local-tarvocloud/configsync/rest/client/client.h"
#include "local-tarvocloud/configsync/rest/client/client_amount.h"
#include "local-tarvocloud/configsync/rest/client/client_cameras.h"
#include "local-tarvocloud/configsync/rest/client/client_description.h"
#include "local-tarvocloud/configsync/rest/client/client_objects.h"
#include "local-tarvocloud/configsync/rest/client/client_synchronize.h"
#include "local-tarvocloud/model/context_fwd.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/helper/context.h"

namespace local_tarvocloud::service::configsync {

namespace cc = ::local_tarvocloud::configsync::rest::client;

// The client moves to the heap because the header only forward declares its type.
Service::Service(cc::ConfigurationSynchronizer client)
    : client_(std::make_unique<cc::ConfigurationSynchronizer>(std::move(client))) {}
// Defined here, where the client type is complete; unique_ptr could not delete it from the header.
Service::~Service() = default;

core::Result<std::string> Service::GetCameraUIDByDeviceID(model::TVCContext& c, const std::string& device_id) {
  // Ends when the request does.
  auto r = client_->Cameras->GetCameraUIDByDeviceID(
      cc::cameras::NewGetCameraUIDByDeviceIDParams().WithDeviceID(device_id).WithContext(c.GetContext()));
  if (!r.ok()) return r.error();
  const auto& p = (*r)->Payload;
  // An answer without a payload or uid is a success with an empty string, so a caller has to check
  // for that as well as for an error.
  return p && p->UID ? *p->UID : std::string();
}

// A domain the answer does not mention is absent from the result, not present with an empty map.
core::Result<std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>>> Service::GetVMSObjectsAmount(
    const ctx::Context& c, const std::vector<int64_t>& domain_ids, const std::vector<std::string>& include) {
  auto r = client_->Amount->GetObjectsAmount(
      cc::amount::NewGetObjectsAmountParams().WithDomainIds(domain_ids).WithInclude(include).WithContext(c));
  if (!r.ok()) return r.error();
  std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>> out;
  for (const auto& d : (*r)->Payload) {
    if (!d) continue;
    std::map<std::string, model::VMSObjectsAmount> nodes;
    // A missing node list counts as empty, so the domain still gets its key, with no nodes under
    // it.
    for (const auto& n : d->Nodes.value_or(
             std::vector<std::optional<
                 ::local_tarvocloud::configsync::rest::models::DomainObjectsAmountItems0NodesItems0>>{})) {
      if (!n) continue;
      // A node that comes without an amount stays in the result with this default value.
      model::VMSObjectsAmount a;
      if (n->Amount) {
        a.Cameras = n->Amount->Cameras;
        a.Archives = n->Amount->Archives;
        if (n->Amount->Detectors) {
          // Detectors is set only if the answer has it, so a caller can tell "not reported" from a
          // total of 0.
          model::VMSDetectorsAmount det;
          det.Total = n->Amount->Detectors->Total;
          for (const auto& t : n->Amount->Detectors->Types.value_or(
                   std::vector<std::optional<::local_tarvocloud::configsync::rest::models::
                                                 DomainObjectsAmountItems0NodesItems0AmountDetectorsTypesItems0>>{}))
            if (t) det.Types.push_back({t->DetectorType, t->Amount});
          a.Detectors = std::move(det);
        }
      }
      // Assignment replaces and does not add: a node listed with 2 cameras and then with 5 ends
      // with 5.
      nodes[n->Name] = std::move(a);
    }
    out[d->DomainID] = std::move(nodes);
  }
  return out;
}

std::shared_ptr<model::ConfigSyncService> NewService(const std::string& host) {
  return std::make_shared<Service>(::local_tarvocloud::configsync::NewClient(host));
}

}  // namespace local_tarvocloud::service::configsync
