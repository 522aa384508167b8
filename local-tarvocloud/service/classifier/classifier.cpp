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
  e.IndicesLimit = u.IndicesLimit.Valid ? u.IndicesLimit.Int64 : 0;
  e.IsAdmin = u.IsAdmin;
  e.Locked = u.IsBlocked;
  if (core::Error err = services_.QueueService()->PublishClassifierEvent(json::RawMessage(json::Marshal(e))))
    c.Log().With("error", err.Message()).Error(std::string(failure));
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
