/*
 * Turns a user record into a JSON event and publishes it through the queue service, provided the
 * configuration switch is on. The three public methods differ only in the event type and the
 * failure text they hand to Send. Send publishes at once outside a transaction and otherwise
 * registers the publish to run after the commit. A failed publish is logged and does not reach the
 * caller.
 */
#include "local-tarvocloud/service/classifier/classifier.h"

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::classifier {

void Service::Send(model::TVCContext& c, const model::User& u, std::string_view type, std::string_view failure) {
  if (!services_.Config().App().UserPermissionClassifier) return;
  model::ClassifierUserEvent e;
  e.Type = std::string(type);
  e.UserID = u.ID;
  e.UserName = u.Email;
  // An unset limit goes out as 0, so the receiver cannot tell it from a limit of exactly 0.
  e.IndicesLimit = u.IndicesLimit.Valid ? u.IndicesLimit.Int64 : 0;
  e.IsAdmin = u.IsAdmin;
  e.Locked = u.IsBlocked;
  // The lambda owns the payload, the logger and the text, because it may run after Send has
  // returned and its arguments are gone. It also keeps this, so the service has to outlive a
  // pending hook.
  auto publish = [this, payload = json::RawMessage(json::Marshal(e)), log = c.Log(), failure = std::string(failure)] {
    if (core::Error err = services_.QueueService()->PublishClassifierEvent(payload))
      log.With("error", err.Message()).Error(failure);
  };
  // Inside a running transaction the event waits for its commit: a rolled-back change
  // announces nothing.
  if (!c.InScope()) return publish();
  // Padding to 20 digits makes the keys sort as text in call order: unpadded, "10" would come
  // before "2".
  c.AfterCommit(core::Sprintf("classifier:%020lld", static_cast<long long>(++hooks_)), std::move(publish));
}

void Service::SendCreateUser(model::TVCContext& c, const model::User& u) {
  Send(c, u, model::kClassifierCreateUser, "failed sending classifier user create event");
}

void Service::SendUpdateUser(model::TVCContext& c, const model::User& u) {
  Send(c, u, model::kClassifierUpdateUser, "failed sending classifier user update event");
}

void Service::SendDeleteUser(model::TVCContext& c, const model::User& u) {
  Send(c, u, model::kClassifierDeleteUser, "failed sending classifier user delete event");
}

}  // namespace local_tarvocloud::service::classifier
