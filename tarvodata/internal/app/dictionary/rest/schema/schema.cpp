/*
 * Fills four handler slots of the API object with lambdas that answer the event-field, translation
 * and column routes. Each lambda reads from the shared field service or column source under the
 * request's context, turns the catalogue's records into the API's models and returns an owned
 * responder. A failed read is logged with its cause and answered with an internal error instead.
 * The lambdas keep no state beyond the shared pointer they capture, and the two event-field routes
 * share one conversion.
 */
#include "tarvodata/internal/app/dictionary/rest/schema/schema.h"

#include <map>

#include "platform/core/fmt.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/dictionary/rest/requestctx.h"
#include "tarvodata/internal/app/dictionary/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::dictionary::rest::schema {

namespace {

namespace md = restapi::metadata;
namespace sc = restapi::schema;
namespace cat = dictionary::schema;

// The one body the failure answers here carry: the client sees this fixed text, while the cause
// goes to the log.
models::Error InternalError() { return models::Error{.Message = "internal server error"}; }

// Yields one output entry per input field, in the same order; an empty catalogue gives an empty
// list.
models::EventsFields Convert(const std::vector<cat::EventField>& fields) {
  models::EventsFields out;
  for (const auto& f : fields) {
    // Made anew for each field, so a field without a descriptor still goes out, with a
    // default-constructed one, and nothing carries over from the field before.
    models::EventFieldDescriptor d;
    if (f.Descriptor) {
      const auto& fd = *f.Descriptor;
      d.Type = fd.Type;
      d.Key = fd.Key;
      d.Value = fd.Value;
      // The catalogue keeps no difference between no list and an empty one; both go out as null.
      if (!fd.Children.empty()) d.Childs = fd.Children;
      if (!fd.Fields.empty()) d.Fields = fd.Fields;
      d.ResultType = fd.ResultType;
      // Copied even when empty, unlike Childs and Fields above.
      d.Tables = fd.Tables;
    }
    out.push_back(models::EventField{.Descriptor = std::move(d), .Name = f.Name, .Translation = f.Title});
  }
  return out;
}

}  // namespace

void bindApi(restapi::TarvoDataDictionaryAPI& api, std::shared_ptr<cat::FieldService> fields,
             std::shared_ptr<ColumnsSource> columns) {
  // Capturing the shared pointer by value keeps the field service alive as long as the handler,
  // past the return of bindApi.
  api.MetadataGetEventsFieldsHandler = std::make_shared<md::GetEventsFieldsHandlerFunc>(
      [fields](md::GetEventsFieldsParams p, const std::any& principal) -> std::unique_ptr<openapi::Responder> {
        auto log = pkg::logger::Log().With("default_lang", "en");
        // The claims serve only to tag the log: without them the request goes on untagged, and the
        // field lookup does not depend on the team.
        if (const auto* c = pkg::auth::claims::FromPrincipal(principal)) log = log.With("team_id", c->TeamID);
        if (p.Lang) log = log.With("lang", *p.Lang);
        log.Debug("trying to get events fields");
        // The lookup gets the lower-cased code while the log keeps what the client sent: "EN" is
        // logged as is and looked up as "en"; a missing value also becomes "en".
        std::string lang = p.Lang ? core::strings::ToLower(*p.Lang) : "en";
        auto r = fields->GetEventsFields(p.HTTPRequest->Context(), lang, "en");
        if (!r.ok()) {
          log.WithError(r.error()).Error("failed to get events fields");
          return std::make_unique<md::GetEventsFieldsInternalServerError>(
              md::GetEventsFieldsInternalServerError().WithPayload(InternalError()));
        }
        log.Debug("successfully got events fields");
        auto ok = md::NewGetEventsFieldsOK();
        ok->Payload = Convert(*r);
        TraceAnswer(log, "events fields", "fields", *ok->Payload);
        return ok;
      });
  api.MetadataGetEventsFieldsSecuredHandler = std::make_shared<md::GetEventsFieldsSecuredHandlerFunc>(
      [fields](md::GetEventsFieldsSecuredParams p) -> std::unique_ptr<openapi::Responder> {
        auto log = pkg::logger::Log();
        log.Debug("trying to get events fields");
        auto r = fields->GetEventsFields(p.HTTPRequest->Context(), "", "");
        if (!r.ok()) {
          log.WithError(r.error()).Error("failed to get events fields");
          return std::make_unique<md::GetEventsFieldsSecuredInternalServerError>(
              md::GetEventsFieldsSecuredInternalServerError().WithPayload(InternalError()));
        }
        log.Debug("successfully got events fields");
        auto ok = md::NewGetEventsFieldsSecuredOK();
        ok->Payload = Convert(*r);
        TraceAnswer(log, "events fields", "fields", *ok->Payload);
        return ok;
      });
  api.MetadataGetTranslationsHandler = std::make_shared<md::GetTranslationsHandlerFunc>(
      [fields](md::GetTranslationsParams p) -> std::unique_ptr<openapi::Responder> {
        auto log = pkg::logger::Log();
        log.Debug("trying to get translations");
        auto r = fields->GetEventsFieldsValuesTranslations(p.HTTPRequest->Context());
        if (!r.ok()) {
          log.WithError(r.error()).Error("failed to get translations");
          return std::make_unique<md::GetTranslationsInternalServerError>(
              md::GetTranslationsInternalServerError().WithPayload(InternalError()));
        }
        log.Debug("successfully got translations");
        models::Translation out;
        // Joins four parts into one flat key: name "type", language "en", value "x" and vendor "v"
        // give "type;en;x;v". Rows equal in all four parts share a key, and the later text
        // replaces the earlier.
        for (const auto& t : *r) out[core::Sprintf("%s;%s;%s;%s", t.Name, t.Lang, t.Value, t.Vendor)] = t.Text;
        // Traced before the move below, which may leave out empty.
        TraceAnswer(log, "translations", "translations", out);
        auto ok = md::NewGetTranslationsOK();
        ok->Payload = std::move(out);
        return ok;
      });
  api.SchemaGetColumnsHandler = std::make_shared<sc::GetColumnsHandlerFunc>(
      [columns](sc::GetColumnsParams p) -> std::unique_ptr<openapi::Responder> {
        auto log = pkg::logger::Log();
        log.Debug("trying to get schema columns");
        auto r = columns->GetColumns(p.HTTPRequest->Context());
        if (!r.ok()) {
          log.WithError(r.error()).Error("failed to get schema columns");
          return std::make_unique<sc::GetColumnsInternalServerError>(
              sc::GetColumnsInternalServerError().WithPayload(InternalError()));
        }
        log.Debug("successfully got schema columns");
        models::Columns out;
        for (const auto& c : *r)
          out.push_back(models::Column{.Name = c.Name, .TableName = c.TableName, .Type = c.Type});
        TraceAnswer(log, "schema columns", "columns", out);
        auto ok = sc::NewGetColumnsOK();
        ok->Payload = std::move(out);
        return ok;
      });
}

}  // namespace tarvodata::internal::app::dictionary::rest::schema
