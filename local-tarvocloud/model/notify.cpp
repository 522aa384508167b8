#include "local-tarvocloud/model/notify.h"

#include "local-tarvocloud/util/public_error.h"
#include "platform/json/json.h"

namespace local_tarvocloud::model {

std::optional<std::map<std::string, std::string>> Email::ParseVarsPayload() const {
  if (!VarsPayload) return std::nullopt;
  std::map<std::string, std::string> vars;
  // A failure leaves what was decoded before it, as the senders expect.
  (void)json::Unmarshal(*VarsPayload, vars);
  return vars;
}

std::string SMS::ShortDescription() const {
  size_t n = To ? To->size() : 0;
  return core::Sprintf("sms to %d phone number(s), short description: \"%s\"...", n, Body.substr(0, 10));
}

AuditMessage NewAuditMessage(const std::string& key, const core::Error& err) {
  AuditMessage m;
  m.Timestamp = core::Now();
  if (err) {
    m.Key = key + ".failed";
    // Audit records are read outside the cloud: a fault's own text stays in the log.
    m.Error = util::AuditText(err);
  } else {
    m.Key = key + ".success";
  }
  return m;
}

}  // namespace local_tarvocloud::model
