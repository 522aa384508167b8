#pragma once
// The writer's API as one HTTP handler: the four common routes bound and the middleware chain
// around them. It has no caller check.
#include <memory>
#include <string_view>

#include "platform/http/request.h"
#include "tarvodata/internal/app/writer/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"

namespace tarvodata::internal::app::writer::rest {

inline constexpr std::string_view kBasePath = "/api/v1/tvd-writer";

// The stored description.
std::string_view Description();

std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<restapi::TarvoDataWriterAPI> api);

}  // namespace tarvodata::internal::app::writer::rest
