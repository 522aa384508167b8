#pragma once
// The mail provider's event hook: addresses that bounce, block or complain stop receiving.
#include <string>

#include "local-tarvocloud/handler/shared/shared.h"

namespace local_tarvocloud::handler::shared {

class MailjetHandler {
 public:
  MailjetHandler(model::Services& services, std::string hook_user, std::string hook_password)
      : services_(services), user_(std::move(hook_user)), password_(std::move(hook_password)) {}
  // HTTP basic authentication with the configured hook credentials; an empty user name or
  // password admits nobody.
  void CheckMailjetHookAuth(TVCContext& c) const;
  // A JSON array of event objects; the address of each blocking event joins the blocked ones.
  void HandleEvents(TVCContext& c) const;

 private:
  model::Services& services_;
  std::string user_, password_;
};

// The event kinds after which no more mail goes to an address. An event that names no
// kind counts as one of them.
bool IsBlockingMailEvent(const json::Value& event);

}  // namespace local_tarvocloud::handler::shared
