// How many objects each domain's nodes hold.
#include "local-tarvocloud/configsync/handlers/internal.h"

namespace local_tarvocloud::configsync::handlers {

// Installs the handler that turns the service's map of amounts into the response model. The
// handler holds its own share of the service, which therefore lives as long as the handler does.
void bindAmount(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc) {
  using namespace api;
  a.AmountGetObjectsAmountHandler =
      std::make_shared<amount::GetObjectsAmountHandlerFunc>([svc](amount::GetObjectsAmountParams p) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto m = svc->GetObjectsAmount(c, p.DomainIds, p.Include);
        // On failure nothing is converted; the error becomes the reply.
        if (!m.ok()) return Fail(c, m.error());
        auto ok = amount::NewGetObjectsAmountOK();
        ok->Payload = convertObjectsAmountMapToResponse(*m);
        return ok;
      });
}

}  // namespace local_tarvocloud::configsync::handlers
