/*
 * Works out a site's next status by looking up the event and the present status in a map built
 * from kRows. New fills that map, Can asks whether a pair is mapped, and Event moves the current
 * state to the target. DoSiteStatusTransition runs set, test, fire and read in that order on the
 * shared machine.
 */
#include "local-tarvocloud/service/customer/machine.h"

#include <initializer_list>

#include "local-tarvocloud/util/general.h"

namespace local_tarvocloud::service::customer {

const core::Error ErrOperationNotAvailable =
    core::errors::New("the operation is not available for the current site status");

namespace {

struct Row {
  const char* event;
  std::initializer_list<const char*> sources;
  const char* target;
};

// ("delete", "not_created") is mapped three times; the last row, straight to "deleted",
// is the one that holds: a site never created needs no command to go.
const Row kRows[] = {
    {"create", {""}, "creating"},
    {"success", {"creating"}, "active"},
    {"failed", {"creating"}, "not_created"},
    {"error", {"creating"}, "error"},
    {"recreate", {"not_created"}, "creating"},
    {"delete", {"not_created"}, "deleting"},
    {"update", {"active"}, "updating"},
    {"success", {"updating"}, "active"},
    {"failed", {"updating"}, "active"},
    {"error", {"updating"}, "error"},
    {"delete", {"active", "not_created", "error"}, "deleting"},
    {"delete", {"not_created"}, "deleted"},
    {"success", {"deleting"}, "deleted"},
    {"error", {"deleting"}, "error"},
    {"deactivate", {"active"}, "deactivating"},
    {"failed", {"active"}, "error"},
    {"error", {"active"}, "error"},
    {"success", {"deactivating"}, "not_active"},
    {"failed", {"deactivating"}, "active"},
    {"activate", {"not_active"}, "activating"},
    {"success", {"activating"}, "active"},
    {"failed", {"activating"}, "not_active"},
    {"error", {"activating"}, "error"},
};

}  // namespace

SiteStatesFSM SiteStatesFSM::New() {
  SiteStatesFSM m;
  // Assignment through operator[] overwrites, which is what lets a later row win. With emplace the
  // first row would stay, and deleting a "not_created" site would give "deleting" instead of
  // "deleted".
  for (const Row& r : kRows)
    for (const char* s : r.sources) m.targets_[{r.event, s}] = r.target;
  return m;
}

bool SiteStatesFSM::Can(const std::string& event) const { return targets_.count({event, current_}) != 0; }

core::Error SiteStatesFSM::Event(const std::string& event) {
  auto it = targets_.find({event, current_});
  if (it == targets_.end()) return core::Errorf("event %s inappropriate in current state %s", event, current_);
  // Both failures return before the assignment below, so current_ is unchanged by a failed event.
  if (it->second == current_) return core::errors::New("no transition");
  current_ = it->second;
  return nullptr;
}

core::Result<std::string> SiteStatuses::DoSiteStatusTransition(const std::string& status, const std::string& event) {
  core::MutexLock lk(mu_);
  // Any string is accepted here; an unknown status such as "ACTIVE" is simply no key in the map,
  // and Can then refuses it.
  fsm_.SetState(status);
  // Asking first gives callers the one shared refusal value, which they compare against, instead
  // of the text Event formats anew for each pair.
  if (!fsm_.Can(event)) return ErrOperationNotAvailable;
  if (core::Error e = fsm_.Event(event)) return e;
  // Current returns a reference into the shared machine, but the result is built before lk is
  // released, so the caller gets its own string.
  return fsm_.Current();
}

std::string CreateVmsNodeName(int64_t domain_id, int64_t site_id) {
  return "Node-" + util::RandString(10) + "-" + std::to_string(domain_id) + "-" + std::to_string(site_id);
}

}  // namespace local_tarvocloud::service::customer
