#pragma once
// The status machine of managed sites. One machine serves the whole process: each step
// sets its state to the caller's status, tests and fires the event and reads the result,
// all under one lock, so callers never see each other's state.
#include <map>
#include <string>
#include <utility>

#include "platform/core/core.h"
#include "platform/core/mutex.h"

namespace local_tarvocloud::service::customer {

// Refusal of every pair of status and event that the machine does not map; callers
// recognise it by identity.
extern const core::Error ErrOperationNotAvailable;  // "the operation is not available for the current site status"

// A table of (event, source) -> target with a current state.
class SiteStatesFSM {
 public:
  // The site transitions, in the order that makes a later row win over an earlier one.
  static SiteStatesFSM New();

  void SetState(std::string s) { current_ = std::move(s); }
  const std::string& Current() const { return current_; }
  bool Can(const std::string& event) const;
  // Fails for an unmapped event and for a target equal to the current state.
  core::Error Event(const std::string& event);

 private:
  std::map<std::pair<std::string, std::string>, std::string> targets_;  // (event, source) -> target
  std::string current_;
};

// The process's machine and the lock around it.
class SiteStatuses {
 public:
  SiteStatuses() : fsm_(SiteStatesFSM::New()) {}
  // The new status, or ErrOperationNotAvailable.
  core::Result<std::string> DoSiteStatusTransition(const std::string& status, const std::string& event)
      TC_EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  SiteStatesFSM fsm_ TC_GUARDED_BY(mu_);
};

// "Node-", ten random letters, "-<domain id>-<site id>".
std::string CreateVmsNodeName(int64_t domain_id, int64_t site_id);

}  // namespace local_tarvocloud::service::customer
