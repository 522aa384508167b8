#pragma once
// The back office's API as one HTTP handler: the four common routes bound, the route table
// built from the slots as they are then, and the middleware chain around it.
#include <memory>
#include <string_view>

#include "platform/http/request.h"
#include "tarvodata/internal/pkg/middleware/middleware.h"

namespace tarvodata::internal::app::backend::rest::restapi {
class TarvoDataBackendAPI;
}  // namespace tarvodata::internal::app::backend::rest::restapi

namespace tarvodata::internal::app::backend::rest {

inline constexpr std::string_view kBasePath = "/api/v1/tvd-backend";

// The stored description, byte for byte.
std::string_view Description();

// Called once, after every other handler and the caller check were bound.
std::shared_ptr<http::Handler> NewHandler(std::shared_ptr<pkg::middleware::RequestMetricsRegistry> registry,
                                          std::shared_ptr<http::Handler> metrics,
                                          std::shared_ptr<restapi::TarvoDataBackendAPI> api);

}  // namespace tarvodata::internal::app::backend::rest
