#pragma once
// The two handlers every engine of the back end runs in front of its routes: the
// request logger (request id, HTTP metrics, one entry per request) and the panic
// recovery (a logged dump and a bare 500 instead of a lost connection).
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/http/engine.h"
#include "platform/http/middleware.h"
#include "platform/log/log.h"

namespace local_tarvocloud::util::middleware {

inline constexpr std::string_view XRequestIDKey = "XRequestIDKey";
inline constexpr std::string_view AuthenticatedUserIDKey = "AuthenticatedUserIDKey";
inline constexpr std::string_view AuthenticatedDomainIDKey = "AuthenticatedDomainIDKey";

// Requests to the skip paths are measured but not logged.
http::HandlerFn LoggerWithWriter(logging::Logger logger, std::shared_ptr<metrics::HTTPMetrics> metrics,
                                 std::vector<std::string> skip_paths = {});
http::HandlerFn RecoveryWithWriter(logging::Logger logger);

// The request head as it arrived, credentials masked (the masking every program shares).
inline std::string DumpRequestMasked(const http::Request& r) { return http::DumpRequestMasked(r); }
// A request target with the same query parameters masked.
inline std::string MaskQuery(std::string_view target) { return http::MaskTarget(target); }
// "file:line (0xpc)" and, when the source is readable, "\tfunction: source line".
std::string StackText(const std::vector<void*>& pcs);

}  // namespace local_tarvocloud::util::middleware
