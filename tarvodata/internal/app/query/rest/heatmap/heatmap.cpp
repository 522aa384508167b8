/*
 * Serves a camera's heat map over a requested period. The handler takes the caller's token from
 * the Authorization value, asks the service for the map, and hands the call's duration and outcome
 * to the registry before it looks at the result. A service error and a null result both leave as
 * the same fixed 500 body, while the cause goes to the log. The handler captures the service and
 * registry as shared pointers, so both live at least as long as it does.
 */
#include "tarvodata/internal/app/query/rest/heatmap/heatmap.h"

#include "tarvodata/internal/app/query/heatmap/heatmap.h"
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/engine/period.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::query::rest::heatmap {

namespace ops = restapi::query;

void bindApi(restapi::TarvoDataQueryAPI& api, std::shared_ptr<app::query::heatmap::Service> service,
             std::shared_ptr<metrics::prometheus::Registry> registry) {
  api.QueryGetHeatmapHandler = std::make_shared<ops::GetHeatmapHandlerFunc>(
      [service, registry](ops::GetHeatmapParams p, const std::any& principal) -> std::unique_ptr<openapi::Responder> {
        // The pointer form of any_cast gives null instead of throwing when the principal has
        // another type. A null there or a null principal inside it leaves team_id empty in the
        // log.
        const auto* pp = std::any_cast<pkg::auth::claims::Principal>(&principal);
        auto log = pkg::logger::Log().WithFields({{"team_id", pp && *pp ? (*pp)->TeamID : std::string()},
                                                  {"node", p.Node},
                                                  {"device", p.Device},
                                                  {"source", p.Source}});
        log.Debug("trying to get heatmap");
        std::string token = TokenFromHeader(p.Authorization);
        auto start = core::Now();
        // The source is logged only: the snapshot comes from the video server's own source.
        auto res = service->GetHeatmap(token, p.DomainID.value_or(0), p.Node, p.Device,
                                       ConvertTimePeriodFromRequest(*p.Period));
        registry->RegisterHeatMapRequestDuration(res.ok() ? nullptr : res.error(), core::Now().Sub(start));
        // An ok result may still hold a null pointer, and the reads of *res below depend on this
        // second test.
        if (!res.ok() || !*res) {
          log.WithError(res.ok() ? core::Errorf("no heat map") : res.error()).Error("failed to get heatmap");
          auto r = ops::NewGetHeatmapInternalServerError();
          models::Error e;
          e.Message = "internal server error";
          r->Payload = std::move(e);
          return r;
        }
        log.Debug("successfully got heatmap");
        models::Heatmap h;
        h.Heatmap = (*res)->Heatmap;
        h.Snapshot = (*res)->Snapshot;
        auto r = ops::NewGetHeatmapOK();
        r->Payload = std::move(h);
        return r;
      });
}

}  // namespace tarvodata::internal::app::query::rest::heatmap
