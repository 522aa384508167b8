/*
 * Installs the handler that lists time periods in one language. It picks the language from the
 * request, asks the service, and turns each returned period into a model with its type and title;
 * a service error is logged and reaches the client as a fixed internal error.
 */
#include "tarvodata/internal/app/dictionary/rest/timeperiod/timeperiod.h"

#include "platform/core/strings.h"
#include "tarvodata/internal/app/dictionary/rest/requestctx.h"
#include "tarvodata/internal/app/dictionary/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::dictionary::rest::timeperiod {

namespace md = restapi::metadata;

void bindApi(restapi::TarvoDataDictionaryAPI& api, std::shared_ptr<dictionary::timeperiod::Service> service) {
  api.MetadataGetTimePeriodsHandler = std::make_shared<md::GetTimePeriodsHandlerFunc>(
      [service](md::GetTimePeriodsParams p, const std::any& principal) -> std::unique_ptr<openapi::Responder> {
        auto log = pkg::logger::Log().With("default_lang", "en");
        if (const auto* c = pkg::auth::claims::FromPrincipal(principal)) log = log.With("team_id", c->TeamID);
        if (p.Lang) log = log.With("lang", *p.Lang);
        log.Debug("trying to get time periods");
        // Falls back to "en" when the client names no language. The service gets just this one
        // code; the default language is written to the log but not passed on as a separate
        // argument.
        std::string lang = p.Lang ? core::strings::ToLower(*p.Lang) : "en";
        auto r = service->GetTimePeriods(p.HTTPRequest->Context(), lang);
        if (!r.ok()) {
          log.WithError(r.error()).Error("failed to get time periods");
          return std::make_unique<md::GetTimePeriodsInternalServerError>(
              md::GetTimePeriodsInternalServerError().WithPayload(models::Error{.Message = "internal server error"}));
        }
        log.Debug("successfully got time periods");
        models::TimePeriods out;
        // The service's order is kept; no periods give an empty payload.
        for (const auto& t : *r) out.push_back(models::TimePeriod{.Translation = t.Title, .Type = t.Type});
        TraceAnswer(log, "time periods", "time_periods", out);
        auto ok = md::NewGetTimePeriodsOK();
        ok->Payload = std::move(out);
        return ok;
      });
}

}  // namespace tarvodata::internal::app::dictionary::rest::timeperiod
