#pragma once
// The query API as one HTTP handler (the four common routes bound, the route table built, the
// middleware chain around it), and the conversion of request filters and periods into the
// engine's, bound to the caller's team and domains.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/request.h"

namespace json {
class Value;
}
namespace sharedutil::cast {
class Value;
}
namespace tarvodata::internal::pkg::engine {
struct Filter;
struct TimePeriod;
}  // namespace tarvodata::internal::pkg::engine
namespace tarvodata::internal::pkg::middleware {
class RequestMetricsRegistry;
}
namespace tarvodata::internal::app::query::rest::models {
struct Filter;
struct TimePeriod;
}  // namespace tarvodata::internal::app::query::rest::models
namespace tarvodata::internal::app::query::rest::restapi {
class TarvoDataQueryAPI;
}

namespace tarvodata::internal::app::query::rest {

inline constexpr std::string_view kBasePath = "/api/v2/tvd-query";

// The stored description, as written.
std::string_view Description();

// Called once, after the caller check and every operation handler of the API were bound.
std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<restapi::TarvoDataQueryAPI> api);

// Never fails: a bound that is not RFC 3339 is left out.
pkg::engine::TimePeriod ConvertTimePeriodFromRequest(const models::TimePeriod& period);

// The engine filter of one query level, bound to the team and domains; with the full-audit
// right on "audit_events" (any letter case) it reads every team. A clause number that is no
// base-10 signed 64-bit integer fails with the parser's text; a null clause fails naming
// the list.
core::Result<pkg::engine::Filter> ConvertFilterFromRequest(const models::Filter* filter, const std::string& team_id,
                                                           const std::vector<int64_t>& domains, bool full_audit,
                                                           std::string_view table);

// A request value as the engine takes it: numbers keep their text (the top level of a clause
// value is turned into an integer by the filter conversion).
sharedutil::cast::Value EngineValue(const json::Value& v);

// The caller's token: "Bearer " or "bearer " removed, anything else passed unchanged.
std::string TokenFromHeader(std::string_view header);

}  // namespace tarvodata::internal::app::query::rest
