/*
 * Installs the two event-table handlers, both fed by the same service call but shaped differently:
 * one answers with names and descriptions for the requested language, the other with bare names.
 * Both run the same course: read, log and answer an internal error on failure, otherwise build the
 * payload, trace it and move it into the responder.
 */
#include "tarvodata/internal/app/dictionary/rest/table/table.h"

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/dictionary/rest/requestctx.h"
#include "tarvodata/internal/app/dictionary/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::dictionary::rest::table {

namespace {

namespace md = restapi::metadata;
namespace models = rest::models;

models::Error InternalError() { return models::Error{.Message = "internal server error"}; }

}  // namespace

// Both lambdas hold their own copy of the shared pointer, so the service lives on after this call
// for as long as either handler exists.
void bindApi(restapi::TarvoDataDictionaryAPI& api, std::shared_ptr<dictionary::table::Service> service) {
  api.MetadataGetEventsTablesHandler = std::make_shared<md::GetEventsTablesHandlerFunc>(
      [service](md::GetEventsTablesParams p, const std::any& principal) -> std::unique_ptr<openapi::Responder> {
        auto log = pkg::logger::Log().With("default_lang", "en");
        // A request without claims is still served; it only lacks the team tag in the log.
        if (const auto* c = pkg::auth::claims::FromPrincipal(principal)) log = log.With("team_id", c->TeamID);
        if (p.Lang) log = log.With("lang", *p.Lang);
        log.Debug("trying to get tables");
        // Lower-casing lets "EN" and "en" ask for the same language. The "en" in the next line is
        // passed separately as the default, whatever the client chose.
        std::string lang = p.Lang ? core::strings::ToLower(*p.Lang) : "en";
        auto r = service->GetTablesForLang(p.HTTPRequest->Context(), lang, "en");
        if (!r.ok()) {
          log.WithError(r.error()).Error("failed to get tables");
          return std::make_unique<md::GetEventsTablesInternalServerError>(
              md::GetEventsTablesInternalServerError().WithPayload(InternalError()));
        }
        log.Debug("successfully got tables");
        models::EventsTables out;
        for (const auto& t : *r) out.push_back(models::EventTable{.Description = t.Description, .Name = t.Name});
        TraceAnswer(log, "tables", "tables", out);
        auto ok = md::NewGetEventsTablesOK();
        ok->Payload = std::move(out);
        return ok;
      });
  api.MetadataGetEventsTablesSecuredHandler = std::make_shared<md::GetEventsTablesSecuredHandlerFunc>(
      [service](md::GetEventsTablesSecuredParams p) -> std::unique_ptr<openapi::Responder> {
        auto log = pkg::logger::Log();
        log.Debug("trying to get tables");
        auto r = service->GetTablesForLang(p.HTTPRequest->Context(), "", "");
        if (!r.ok()) {
          log.WithError(r.error()).Error("failed to get tables");
          return std::make_unique<md::GetEventsTablesSecuredInternalServerError>(
              md::GetEventsTablesSecuredInternalServerError().WithPayload(InternalError()));
        }
        log.Debug("successfully got tables");
        // Descriptions are dropped here, leaving the names in the order the service returned them.
        std::vector<std::string> names;
        for (const auto& t : *r) names.push_back(t.Name);
        // Must come before the move, or the trace could show an emptied list.
        TraceAnswer(log, "tables", "tables", names);
        auto ok = md::NewGetEventsTablesSecuredOK();
        ok->Payload = std::move(names);
        return ok;
      });
}

}  // namespace tarvodata::internal::app::dictionary::rest::table
