// The API's own description and the heartbeat.
#include "local-tarvocloud/configsync/handlers/internal.h"
#include "local-tarvocloud/configsync/rest/restapi/configure_api.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace local_tarvocloud::configsync::handlers {

// Every handler slot set here holds its own captured values, so neither refers back to a or to the
// caller's svc reference once this returns.
void bindDescription(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc) {
  using namespace api;
  std::string description(api::SwaggerJSON());
  // Compacted once at binding, not per request. A text that does not compact is served unchanged
  // instead of stopping the start.
  if (auto compact = json::Compact(description); compact.ok()) description = *compact;
  a.DescriptionGetAPIHandler =
      std::make_shared<description::GetAPIHandlerFunc>([description](description::GetAPIParams) -> Reply {
        auto ok = description::NewGetAPIOK();
        ok->Payload = description;
        return ok;
      });
  a.DescriptionHeartbeatHandler =
      std::make_shared<description::HeartbeatHandlerFunc>([svc](description::HeartbeatParams p) -> Reply {
        // The host name is optional and compared without regard to case: with HostA configured,
        // "hosta" gets 200, "other" gets 400, and no parameter gets 200.
        if (p.Hostname && !core::strings::EqualFold(*p.Hostname, svc->GetHostName()))
          return description::NewHeartbeatBadRequest();
        return description::NewHeartbeatOK();
      });
}

}  // namespace local_tarvocloud::configsync::handlers
