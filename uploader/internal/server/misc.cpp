// The heartbeat and the metrics.
#include "platform/openapi/httpapi/httpapi.h"
#include "uploader/internal/server/internal.h"

namespace uploader::internal::server {

namespace {

// The metrics route answers with the registry's own handler, whatever was negotiated.
class MetricsReply : public openapi::Responder {
 public:
  // Both are held by reference, so the request must still be alive when WriteResponse runs, which
  // is after GetMetrics has returned.
  MetricsReply(Uploader& u, http::Request& r) : u_(u), r_(r) {}
  void WriteResponse(openapi::ResponseSink& w, std::string_view) override {
    // Drops a type already set from negotiation, leaving the metrics handler to name the format it
    // really writes.
    w.DelHeader("Content-Type");
    openapi::httpapi::SinkWriter out(w);
    u_.GetMetrics().MetricsHandler()->ServeHTTP(out, r_);
  }

 private:
  Uploader& u_;
  http::Request& r_;
};

Reply GetHeartbeat(Uploader& u, ops::misc::GetHeartbeatParams p) {
  // Without the first test, a service that has no host name would take an empty Hostname as a
  // match.
  if (u.GetHostName().empty() || p.Hostname != u.GetHostName()) return ops::misc::NewGetHeartbeatBadRequest();
  auto ok = ops::misc::NewGetHeartbeatOK();
  ok->SetPayload("null");
  return ok;
}

Reply GetMetrics(Uploader& u, ops::misc::GetMetricsParams p) {
  return std::make_unique<MetricsReply>(u, HTTPOf(p.HTTPRequest));
}

}  // namespace

void bindMisc(ops::UploaderFilesStorageAPI& api, Uploader& u) {
  // The handlers capture u by reference and run after this function has returned, so u must
  // outlive them.
  api.MiscGetHeartbeatHandler =
      std::make_shared<ops::misc::GetHeartbeatHandlerFunc>([&u](auto p) { return GetHeartbeat(u, std::move(p)); });
  api.MiscGetMetricsHandler =
      std::make_shared<ops::misc::GetMetricsHandlerFunc>([&u](auto p) { return GetMetrics(u, std::move(p)); });
}

}  // namespace uploader::internal::server
