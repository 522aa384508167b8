#pragma once
// The two middleware the back end puts around its engine: the request logger (request id,
// HTTP metrics, one entry per request) and the panic recovery (a logged dump and a bare 500
// instead of a lost connection). Handlers inside record the authenticated user and domain
// under model::kAuthenticatedUserIDKey and model::kAuthenticatedDomainIDKey into the request's
// attributes (http::RecordAttribute); the logger reads them once the engine has returned.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/model/request_keys.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/http/middleware.h"
#include "platform/log/log.h"

namespace local_tarvocloud::util::middleware {

inline constexpr const auto& AuthenticatedUserIDKey = model::kAuthenticatedUserIDKey;
inline constexpr const auto& AuthenticatedDomainIDKey = model::kAuthenticatedDomainIDKey;

// Outermost. The request id (X-Request-Id as sent, else a new one) goes into the request
// header and its context (logging::kRequestIDKey). Requests to the skip paths are measured
// but not logged.
http::Middleware LoggerWithWriter(logging::Logger logger, std::shared_ptr<metrics::HTTPMetrics> metrics,
                                  std::vector<std::string> skip_paths = {});
// The logger's two halves, for a front that finishes a request after its handler returned:
// the constructor does what comes before the handler, Finish what comes after it.
class RequestLog {
 public:
  RequestLog(logging::Logger logger, std::shared_ptr<metrics::HTTPMetrics> metrics, http::Request& req);
  // status and size as the client got them; a routed reply recorded in the request's
  // attributes counts instead. skipped: measured, not logged.
  // Of the request only its method: all the line needs of it, also once the handler returned.
  void Finish(std::string_view method, int status, int64_t size, bool skipped = false);

 private:
  logging::Logger logger_;
  std::shared_ptr<metrics::HTTPMetrics> metrics_;
  // The id lives once, in the context the request was given: the log reads it there.
  ctx::Context with_id_;
  const std::string* id_ = nullptr;
  std::string path_;
  std::shared_ptr<const http::Attributes> attrs_;
  core::Time start_;
};

// Inside the logger, so that it logs the 500 of a recovered request.
http::Middleware RecoveryWithWriter(logging::Logger logger);

// The request head as it arrived, credentials masked (the masking every program shares).
inline std::string DumpRequestMasked(const http::Request& r) { return http::DumpRequestMasked(r); }
// A request target with the same query parameters masked.
inline std::string MaskQuery(std::string_view target) { return http::MaskTarget(target); }
// "file:line (0xpc)" and, when the source is readable, "\tfunction: source line".
std::string StackText(const std::vector<void*>& pcs);

}  // namespace local_tarvocloud::util::middleware
