#pragma once
// The dictionary's API as one HTTP handler: the four common routes bound, the route table
// built, and the middleware chain around it.
#include <memory>
#include <string_view>

#include "platform/http/request.h"
#include "tarvodata/internal/app/dictionary/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"

namespace tarvodata::internal::app::dictionary::rest {

inline constexpr std::string_view kBasePath = "/api/v1/tvd-dictionary";

// The stored description.
std::string_view Description();

// Called once, after the caller check and the catalogue handlers were bound.
std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<restapi::TarvoDataDictionaryAPI> api);

}  // namespace tarvodata::internal::app::dictionary::rest
