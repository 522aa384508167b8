/*
 * Formats an e-mail for log lines; a missing body counts as empty and a shorter one is shown
 * whole.
 */
#include "local-tarvocloud/main/jobrunner/model/model.h"

#include "platform/core/fmt.h"

namespace local_tarvocloud::main::jobrunner::model {

std::string Email::ShortDescription() const {
  std::string body = Body.value_or("");
  return core::Sprintf("email to [%s] subject: [%s] short descrition: [%s...]", Recipient, Subject, body.substr(0, 10));
}

}  // namespace local_tarvocloud::main::jobrunner::model
