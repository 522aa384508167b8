/*
 * Assembles the query API into one HTTP handler and translates request models into engine types. A
 * request's filter becomes an engine filter that starts from the caller's team and domains and
 * then gains clauses and a period. Clause values pass through the integer rules there or through
 * EngineValue, which walks nested JSON recursively. Bad clause numbers are reported as errors,
 * whereas unreadable dates and raw JSON are dropped quietly.
 */
#include "tarvodata/internal/app/query/rest/rest.h"

#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "sharedutil/json/object.h"
#include "tarvodata/internal/app/query/rest/models/models.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/engine/filter.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"
#include "tarvodata/internal/pkg/restapi/restapi.h"

namespace tarvodata_query_api {
core::AssetDir Files();
}

namespace tarvodata::internal::app::query::rest {

namespace {

namespace ops = restapi;
namespace rapi = pkg::restapi;
namespace cast = sharedutil::cast;

// Empty and malformed text give the same empty result, so callers cannot tell a missing bound from
// a bad one.
std::optional<core::Time> parseRFC3339(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto t = core::Time::ParseRFC3339(s);
  if (!t.ok()) return std::nullopt;
  return *t;
}

}  // namespace

std::string_view Description() { return *tarvodata_query_api::Files().Find("swagger.json"); }

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<ops::TarvoDataQueryAPI> api) {
  // The common routes have to be bound before Init builds the route table.
  rapi::BindCommonRoutes(*api, std::move(metrics), Description());
  api->Init();
  // Both callbacks capture the shared pointer, which keeps the API object alive as long as the
  // handler.
  auto router = openapi::httpapi::NewHandler(
      std::string(kBasePath), [api](openapi::ResponseSink& w, openapi::ServerRequest& r) { api->ServeHTTP(w, r); },
      [api](std::string_view method, std::string_view path) { return api->BodyRuleFor(method, path); });
  return pkg::middleware::Wrap(std::move(router), std::move(registry));
}

// The bounds are parsed independently: a valid From with To "yesterday" gives a period with only
// its start set.
pkg::engine::TimePeriod ConvertTimePeriodFromRequest(const models::TimePeriod& period) {
  pkg::engine::TimePeriod p;
  p.Type = period.Type;
  p.From = parseRFC3339(period.From);
  p.To = parseRFC3339(period.To);
  return p;
}

sharedutil::cast::Value EngineValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return nullptr;
    case json::Value::Kind::kBool:
      return v.AsBool();
    case json::Value::Kind::kFloat:
      return v.AsFloat();
    case json::Value::Kind::kInt:
      return static_cast<long long>(v.AsInt());
    case json::Value::Kind::kUint:
      return static_cast<unsigned long long>(v.AsUint());
    case json::Value::Kind::kNumber:
      // Passing the text on avoids a trip through double, which would round large integers and
      // long decimals.
      return cast::Value::Number(v.AsNumber()->String());
    case json::Value::Kind::kString:
      return v.AsString();
    case json::Value::Kind::kArray: {
      cast::List l;
      l.reserve(v.AsArray().size());
      for (const auto& e : v.AsArray()) l.push_back(EngineValue(e));
      return l;
    }
    case json::Value::Kind::kObject: {
      auto m = std::make_shared<cast::Map>();
      for (const auto& [k, e] : v.AsObject()) (*m)[k] = EngineValue(e);
      return cast::Value::PlainMap(std::move(m));
    }
    // Raw JSON is parsed first and then converted like any other value; text that does not parse
    // becomes null instead of an error.
    case json::Value::Kind::kRaw: {
      json::Value parsed;
      if (json::Unmarshal(v.AsRaw()->bytes(), parsed)) return nullptr;
      return EngineValue(parsed);
    }
  }
  return nullptr;
}

core::Result<pkg::engine::Filter> ConvertFilterFromRequest(const models::Filter* filter, const std::string& team_id,
                                                           const std::vector<int64_t>& domains, bool full_audit,
                                                           std::string_view table) {
  pkg::engine::Filter f;
  f.TeamID = team_id;
  for (int64_t d : domains) f.Domains.push_back(static_cast<long long>(d));
  // Replaces the whole filter, dropping team and domains, so it must run before clauses and period
  // are added. Both conditions are needed: the right alone leaves a query on "events" bound to the
  // team.
  if (full_audit && core::strings::EqualFold(table, "audit_events")) f = pkg::engine::Filter{.FullAudit = true};
  // A missing filter still returns the scope built above, never an unbounded one by default.
  if (filter == nullptr) return f;
  if (filter->Clauses) {
    for (const auto& c : *filter->Clauses) {
      if (!c) return core::Errorf("null element in clauses");
      pkg::engine::Clause ec;
      ec.Field = c->Field.value_or("");
      ec.Operation = c->Op;
      ec.Prefix = c->Prefix;
      // A top-level number must be a whole one: 42 becomes an integer, while 1.5 fails the entire
      // conversion.
      if (const json::Number* n = c->Value.AsNumber()) {
        auto i = core::strconv::ParseInt(n->String(), 10, 64);
        if (!i.ok()) return i.error();
        ec.Value = static_cast<long long>(*i);
      } else if (c->Value.kind() == json::Value::Kind::kInt) {
        ec.Value = static_cast<long long>(c->Value.AsInt());
      } else if (c->Value.kind() == json::Value::Kind::kFloat || c->Value.kind() == json::Value::Kind::kUint) {
        // Going through text applies the same parser and range: an unsigned 9223372036854775808 is
        // one too large and fails.
        auto i = core::strconv::ParseInt(json::Marshal(c->Value), 10, 64);
        if (!i.ok()) return i.error();
        ec.Value = static_cast<long long>(*i);
      } else {
        // Numbers nested in an array or object skip the integer rule, so a list holding 1.5 is
        // accepted.
        ec.Value = EngineValue(c->Value);
      }
      f.Clauses.push_back(std::move(ec));
    }
  }
  if (filter->Period) f.Period = ConvertTimePeriodFromRequest(*filter->Period);
  return f;
}

std::string TokenFromHeader(std::string_view header) {
  // Seven is the length of the prefix with its space: "Bearer abc" gives "abc", "Bearer " gives an
  // empty token, and "BEARER abc" stays whole.
  if (header.size() >= 7 && (header.starts_with("Bearer ") || header.starts_with("bearer ")))
    return std::string(header.substr(7));
  return std::string(header);
}

}  // namespace tarvodata::internal::app::query::rest
