/*
 * Marshals an audit message to JSON and hands it to the queue service of the context's locator,
 * provided the configuration has audit mode on. Nothing is returned to the caller.
 */
#include "local-tarvocloud/service/audit/audit.h"

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::audit {

namespace {

class Service final : public model::AuditService {
 public:
  // The caller's action has happened already: a lost audit message must not undo it.
  void LogUserAction(model::TVCContext& c, const model::AuditMessage& m) override {
    if (!c.Services().Config().App().AuditMode) return;
    core::Error err;
    auto body = json::TryMarshal(m);
    // A failed marshal and a failed publication share err, so both end in the one log line below.
    if (!body.ok())
      err = body.error();
    else
      err = c.Services().QueueService()->PublishCloudAuditMessage(json::RawMessage(std::move(*body)));
    if (err) c.Log().With("error", err.Message()).Error("failed sending cloud audit message");
  }
};

}  // namespace

std::shared_ptr<model::AuditService> NewService() { return std::make_shared<Service>(); }

}  // namespace local_tarvocloud::service::audit
