/*
 * Answers requests for the values of an event field on two routes. Each route first settles the
 * scope, meaning the team and its domains: one takes them from the caller's claims, the other
 * looks them up by team id through the account client. Both then go through getFieldValues, which
 * converts the filter, picks the service call by field type, records the duration and turns errors
 * into status codes. bindApi connects both routes to one shared handler and has to run before they
 * can be served.
 */
#include "tarvodata/internal/app/query/rest/field/field.h"

#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/app/query/field/field.h"
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/engine/filter.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::query::rest::field {

namespace {

namespace ops = restapi::query;
namespace svc = app::query::field;
using Responder = std::unique_ptr<openapi::Responder>;

// Works for any response type whose payload takes a models::Error; the concrete responder is
// returned as the common base type.
template <class R>
Responder withMessage(std::unique_ptr<R> r, std::string message) {
  models::Error e;
  e.Message = std::move(message);
  r->Payload = std::move(e);
  return r;
}

// Accepts more than getFieldValues can serve: "json", "complex", "composite" and "datetimeperiod"
// pass here and are refused there, with the same reply as an unknown type.
bool validType(const std::string& t) {
  for (const char* v :
       {"set", "json", "number", "string", "complex", "datetime", "composite", "dictionary", "datetimeperiod"})
    if (t == v) return true;
  return false;
}

class handler {
 public:
  std::shared_ptr<svc::Service> service;
  std::shared_ptr<AccountClient> accounts;
  std::shared_ptr<metrics::prometheus::Registry> registry;

  Responder getFieldValues(const std::string& team_id, const std::string& team_name, const std::string& token,
                           const std::string& name, const std::string& type, const std::string& parent,
                           const std::string& lang, const std::vector<int64_t>& domains,
                           const std::optional<models::Filter>& filter, const logging::Logger& log) const {
    // Converted even when the request has no filter, because the result is what carries the team
    // id and domains to the service.
    auto f = ConvertFilterFromRequest(filter ? &*filter : nullptr, team_id, domains, false, "");
    if (!f.ok()) {
      log.WithError(f.error()).Error("failed to convert filter from request");
      return withMessage(ops::NewGetEventFieldValuesBadRequest(), f.error().Message());
    }
    if (!validType(type)) {
      log.WithError(svc::ErrInvalidFieldType).Error("unknown field type");
      return withMessage(ops::NewGetEventFieldValuesBadRequest(), "invalid field type");
    }
    auto start = core::Now();
    // Only a starting value: both service branches replace it, and the remaining branch returns.
    core::Result<svc::Values> res = svc::ErrInvalidFieldType;
    if (type == "set" || type == "number" || type == "string" || type == "datetime") {
      res = service->GetNonDictionaryFieldValues(type, name, parent, lang, std::move(*f));
    } else if (type == "dictionary") {
      // Dictionary values also need the team name and token; both are empty on the secured route.
      res = service->GetDictionaryFieldValues(team_name, name, token, lang, parent, std::move(*f));
    } else {
      log.WithError(svc::ErrInvalidFieldType).Error("unknown field type");
      return withMessage(ops::NewGetEventFieldValuesBadRequest(), "invalid field type");
    }
    // Placed ahead of the error check so that failed calls are measured too. Requests refused
    // earlier for their filter or type are not recorded.
    registry->RegisterFieldsRequestDuration(res.ok() ? nullptr : res.error(), core::Now().Sub(start));
    if (!res.ok()) {
      log.WithError(res.error()).Error("failed to get event field values");
      const auto& err = res.error();
      // Errors the caller can act on go back with their own text as 404 or 400. Anything else gets
      // a fixed message, and its details stay in the log.
      if (core::errors::Is(err, svc::ErrFieldNotFound))
        return withMessage(ops::NewGetEventFieldValuesNotFound(), err.Message());
      if (core::errors::Is(err, svc::ErrInvalidFieldType) || core::errors::Is(err, svc::ErrParentValueNotSpecified))
        return withMessage(ops::NewGetEventFieldValuesBadRequest(), err.Message());
      return withMessage(ops::NewGetEventFieldValuesInternalServerError(), "internal server error");
    }
    log.Debug("successfully got event field values");
    models::EventFieldValues out;
    json::Value list;
    // The fields pass through JSON text to become a generic value. If the text cannot be read
    // back, the reply carries an empty list, while Total keeps the service's count.
    if (auto e = json::Unmarshal(json::Marshal(res->fields), list)) list = json::Value::Array{};
    out.Result = std::move(list);
    out.Status = 200;
    out.Total = res->total;
    auto r = ops::NewGetEventFieldValuesOK();
    r->Payload = std::move(out);
    return r;
  }

  Responder getEventFieldValues(ops::GetEventFieldValuesParams p, const std::any& principal) const {
    // The pointer form of any_cast gives null for a principal of another type instead of throwing,
    // so a wrong type and an empty principal both end in the refusal below.
    const auto* pp = std::any_cast<pkg::auth::claims::Principal>(&principal);
    // A request without the caller's claims is refused rather than read without a scope.
    if (!pp || !*pp) return withMessage(ops::NewGetEventFieldValuesInternalServerError(), "internal server error");
    const auto& c = **pp;
    auto log = pkg::logger::Log().WithFields(
        {{"team_id", c.TeamID}, {"team_cloud_id", std::to_string(c.TeamCloudID)}, {"field", p.Name}, {"type", p.Type}});
    log.Debug("trying to get field values");
    return getFieldValues(c.TeamID, c.TeamName, TokenFromHeader(p.Authorization), p.Name, p.Type,
                          p.ParentValue.value_or(""), p.Lang.value_or("en"), c.Domains, p.Filter, log);
  }

  Responder securedGetFieldValues(ops::SecuredGetEventFieldValuesParams p) const {
    auto log = pkg::logger::Log().WithFields({{"team_id", p.TeamID}, {"field", p.Name}, {"type", p.Type}});
    log.Debug("trying to get field values");
    // The order is fixed: the domain lookup needs the cloud id that the team lookup returns. If
    // either fails, the reply is a 400 with the account client's message and no values are read.
    auto team = accounts->GetTeamByID(p.HTTPRequest->Context(), p.TeamID);
    if (!team.ok()) {
      log.WithError(team.error()).Error("failed to get cloud id by team id");
      return withMessage(ops::NewGetEventFieldValuesBadRequest(), team.error().Message());
    }
    auto domains = accounts->GetSharedUserDomains(p.HTTPRequest->Context(), team->CloudID);
    if (!domains.ok()) {
      log.WithError(domains.error()).Error("failed to get shared domains by cloud id");
      return withMessage(ops::NewGetEventFieldValuesBadRequest(), domains.error().Message());
    }
    return getFieldValues(p.TeamID, "", "", p.Name, p.Type, p.ParentValue.value_or(""), p.Lang.value_or("en"), *domains,
                          p.Filter, log);
  }
};

}  // namespace

void bindApi(restapi::TarvoDataQueryAPI& api, std::shared_ptr<svc::Service> service,
             std::shared_ptr<AccountClient> accounts, std::shared_ptr<metrics::prometheus::Registry> registry) {
  // Both lambdas hold this shared pointer, so the handler and the three objects it refers to live
  // as long as the API keeps either route.
  auto h = std::make_shared<handler>();
  h->service = std::move(service);
  h->accounts = std::move(accounts);
  h->registry = std::move(registry);
  api.QueryGetEventFieldValuesHandler = std::make_shared<ops::GetEventFieldValuesHandlerFunc>(
      [h](ops::GetEventFieldValuesParams p, const std::any& a) { return h->getEventFieldValues(std::move(p), a); });
  api.QuerySecuredGetEventFieldValuesHandler = std::make_shared<ops::SecuredGetEventFieldValuesHandlerFunc>(
      [h](ops::SecuredGetEventFieldValuesParams p) { return h->securedGetFieldValues(std::move(p)); });
}

}  // namespace tarvodata::internal::app::query::rest::field
