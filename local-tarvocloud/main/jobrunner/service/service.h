#pragma once
// The notification worker's context: its settings, the back end's log map, its own
// database pool, metrics and queue connection. Built once; lives as long as the process.
#include <memory>

#include "local-tarvocloud/main/jobrunner/model/model.h"

namespace http {
class ResponseWriter;
class Request;
}  // namespace http

namespace local_tarvocloud::main::jobrunner::service {

class JobRunnerContext final : public model::SenderService {
 public:
  JobRunnerContext(config::Config cfg, const util::LogMap& logs, std::shared_ptr<::db::Pool> db,
                   std::shared_ptr<util::metrics::BackendRegistry> metrics, std::unique_ptr<model::QueueService> queue)
      : config_(std::move(cfg)),
        logMap_(logs),
        db_(std::move(db)),
        metrics_(std::move(metrics)),
        queue_(std::move(queue)) {}

  config::Config Config() override { return config_; }
  ::db::Pool* DB() override { return db_.get(); }
  const util::LogMap& LogMap() override { return logMap_; }
  util::metrics::BackendRegistry* Metrics() override { return metrics_.get(); }
  model::QueueService& QueueService() override { return *queue_; }

  // 200 when "hostname" is absent, empty or this host's name; 400 otherwise; no body.
  void HeartBeatHandleFunc(http::ResponseWriter& w, http::Request& r);

 private:
  config::Config config_;
  const util::LogMap& logMap_;
  std::shared_ptr<::db::Pool> db_;
  std::shared_ptr<util::metrics::BackendRegistry> metrics_;
  std::unique_ptr<model::QueueService> queue_;
};

// Opens and migrates the worker's database, makes its metrics and connects its queue
// ("jobrunner-<host>"). Failures are returned for the start-up to stop on.
core::Result<std::unique_ptr<JobRunnerContext>> InitJobrunnerServices(const config::Config& cfg,
                                                                      const util::LogMap& logs);

}  // namespace local_tarvocloud::main::jobrunner::service
