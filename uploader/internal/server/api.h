#pragma once
// The upload API under "/api/v1/uploader": the operation functions bound into the generated
// API object, its two pages of its own, and the request logging around it.
#include <memory>
#include <string>

#include "platform/http/request.h"
#include "platform/log/log.h"
#include "uploader/uploader.h"

namespace uploader::internal::server {

inline constexpr std::string_view kBasePath = "/api/v1/uploader";

// The service's HTTP handler, behind the shared request-logging middleware (request log to
// request_log, request id under "requestID"). description is the embedded API description;
// one that does not load, or serves another base path, is refused.
core::Result<std::shared_ptr<http::Handler>> BindAPI(Uploader& u, logging::Logger request_log, std::string description);

}  // namespace uploader::internal::server
