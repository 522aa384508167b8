/*
 * Turns raw queue payloads into typed messages and hands them to the worker's handlers. E-mail,
 * SMS and push share one path, Enveloped, which decodes the JSON and passes the context along;
 * events arrive as a plain body and have a callback of their own. Both callbacks capture the
 * service by pointer, so it must live for as long as the queue can deliver. Errors from decoding
 * or from a handler are returned to the queue code.
 */
#include "local-tarvocloud/main/jobrunner/queue/queue.h"

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/metrics/metrics.h"
#include "platform/json/json.h"

namespace local_tarvocloud::main::jobrunner::queue {

namespace {

namespace uq = util::queue;
namespace cm = ::local_tarvocloud::model;

// Adapts the metrics registry to the interface the queue reports to. The registry is not owned and
// must outlive this object.
class registryMetrics final : public uq::QueueMetrics {
 public:
  explicit registryMetrics(util::metrics::BackendRegistry* r) : r_(r) {}
  void MeasureEventHandlingDuration(std::string_view channel, core::Duration d) override {
    r_->Backend().MeasureEventHandlingDuration(channel, d);
  }

 private:
  util::metrics::BackendRegistry* r_;
};

class Service final : public model::QueueService {
 public:
  Service(std::unique_ptr<uq::Queue> q, logging::Logger log) : q_(std::move(q)), log_(std::move(log)) {}

  core::Error Disconnect() override { return q_->Disconnect(); }
  uq::Queue& GetQueue() override { return *q_; }

  core::Error OnEmail(int n, Handler<model::Email> h) override {
    return Enveloped<model::Email>("cloud.notification.email", n, true, std::move(h));
  }
  core::Error OnSMS(int n, Handler<cm::SMS> h) override {
    return Enveloped<cm::SMS>("cloud.notification.sms", n, true, std::move(h));
  }
  core::Error OnPush(int n, Handler<cm::Notification> h) override {
    // With false here a push message that cannot be parsed is returned as an error without a log
    // line from this class.
    return Enveloped<cm::Notification>("cloud.notification.push", n, false, std::move(h));
  }
  core::Error OnEvent(int n, std::function<core::Error(const cm::Events&)> h) override {
    return q_->ListenForPlainEvent("tarvodata.events", n,
                                   [this, h = std::move(h)](std::string_view body) -> core::Error {
                                     cm::Events e;
                                     if (core::Error err = json::Unmarshal(body, e)) {
                                       log_.WithError(err).Error("cannot parse events");
                                       return err;
                                     }
                                     return h(e);
                                   },
                                   {::queue::DurableName("onTarvoDataEvent"), ::queue::MaxInflight(5)});
  }

 private:
  // Wraps h so that it sees only payloads that decoded as M. After a parse error h is not called;
  // an error of its own is returned unchanged.
  template <class M>
  core::Error Enveloped(std::string_view subject, int n, bool log_failure, Handler<M> h) {
    // The callback runs after this call, and subject is only a view, so the callback gets its own
    // copy of the name.
    std::string channel(subject);
    return q_->ListenForExt(
        subject, n,
        [this, channel, log_failure, h = std::move(h)](const ctx::Context& c, std::string_view payload) -> core::Error {
          // A fresh value for each payload, so keys absent from the JSON cannot keep data of an
          // earlier message.
          M m{};
          if (core::Error err = json::Unmarshal(payload, m)) {
            if (log_failure)
              log_.WithFields({{"channel", channel}, {"error", err}}).Error("cannot parse queue message");
            return err;
          }
          return h(c, m);
        });
  }

  std::unique_ptr<uq::Queue> q_;
  logging::Logger log_;
};

}  // namespace

std::unique_ptr<model::QueueService> NewServiceOver(std::unique_ptr<uq::Queue> q, logging::Logger common,
                                                    util::metrics::BackendRegistry* metrics) {
  // Has to come before q is moved into the service, which leaves this pointer empty. Without a
  // registry the queue's metrics are not touched.
  if (metrics) q->SetMetrics(std::make_shared<registryMetrics>(metrics));
  return std::make_unique<Service>(std::move(q), std::move(common));
}

std::unique_ptr<model::QueueService> NewService(const config::Config& cfg, const util::LogMap& logs,
                                                util::metrics::BackendRegistry* metrics) {
  const logging::Logger* backend = logs.BackendLogs();
  const logging::Logger* common = logs.CommonLogs();
  // Either logger may be null; a default-constructed one then takes its place.
  auto q = uq::NewQueue(backend ? *backend : logging::Logger(), cfg.App.AppName, cfg.App.HostName, cfg.Queue.QueueURL,
                        cfg.Queue.StanClusterID);
  return NewServiceOver(std::move(q), common ? *common : logging::Logger(), metrics);
}

}  // namespace local_tarvocloud::main::jobrunner::queue
