#include "local-tarvocloud/main/jobrunner/service/service.h"

#include "local-tarvocloud/main/jobrunner/queue/queue.h"
#include "local-tarvocloud/service/setup/setup.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/http/request.h"
#include "platform/url/url.h"

namespace local_tarvocloud::main::jobrunner::service {

namespace {

// The database URL with its password taken out, for the log.
std::string Redacted(const std::string& raw) {
  auto u = url::Parse(raw);
  if (!u.ok()) return "<unparsable url>";
  url::URL c = *u;
  size_t colon = c.user.find(':');
  if (colon != std::string::npos) c.user = c.user.substr(0, colon) + ":xxxxx";
  return c.String();
}

}  // namespace

void JobRunnerContext::HeartBeatHandleFunc(http::ResponseWriter& w, http::Request& r) {
  std::string host = r.url.Query().Get("hostname");
  w.WriteHeader(host.empty() || host == config_.App.HostName ? 200 : 400);
}

core::Result<std::unique_ptr<JobRunnerContext>> InitJobrunnerServices(const config::Config& cfg,
                                                                      const util::LogMap& logs) {
  const logging::Logger* common = logs.CommonLogs();
  logging::Logger log = common ? *common : logging::Logger();
  auto db = local_tarvocloud::service::setup::InitDb(cfg.DB, log);
  if (!db.ok()) return db.error();
  log.With("dbUrl", Redacted(cfg.DB.URL)).Debug("Initializing db");
  auto metrics = util::metrics::InitBackendMetrics();
  if (!metrics.ok()) return metrics.error();
  auto queue = queue::NewService(cfg, logs, metrics->get());
  return std::make_unique<JobRunnerContext>(cfg, logs, std::move(*db), std::move(*metrics), std::move(queue));
}

}  // namespace local_tarvocloud::main::jobrunner::service
