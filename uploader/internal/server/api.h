#pragma once
// The upload API under "/api/v1/uploader": route table, request checks, binding of every
// operation's parameters, the operation functions and their replies.
#include <memory>
#include <string>

#include "platform/http/request.h"
#include "platform/log/log.h"
#include "uploader/uploader.h"

namespace uploader::internal::server {

inline constexpr std::string_view kBasePath = "/api/v1/uploader";

// The service's HTTP handler, behind the request-logging middleware (request log to
// request_log). description is the embedded API description.
std::shared_ptr<http::Handler> BindAPI(Uploader& u, logging::Logger request_log, std::string description);

}  // namespace uploader::internal::server
