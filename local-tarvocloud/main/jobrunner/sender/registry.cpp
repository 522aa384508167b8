/*
 * Turns the outcome of each handled message into one step of a labelled counter. NewRegistry
 * creates the counters and, with the runtime collector, one registry that Handler serves. The
 * counting methods dereference those counters unchecked, so they need a Registry that NewRegistry
 * has filled.
 */
#include "local-tarvocloud/main/jobrunner/sender/registry.h"

namespace local_tarvocloud::main::jobrunner::sender {

namespace {
std::string Status(const core::Error& err) { return err ? "error" : "ok"; }
}  // namespace

void Registry::EmailSent(const core::Error& err) { emails->WithLabelValues({Status(err)}).Inc(); }
void Registry::SMSSent(const core::Error& err) { sms->WithLabelValues({Status(err)}).Inc(); }
void Registry::EventsSent(const core::Error& err) { events->WithLabelValues({Status(err)}).Inc(); }
void Registry::NotificationSent(std::string_view type, const core::Error& err) {
  // Label values go by position, in the order declared in NewRegistry: status first, then type.
  pushes->WithLabelValues({Status(err), std::string(type)}).Inc();
}
std::shared_ptr<http::Handler> Registry::Handler() const { return ::metrics::Handler(reg_); }

core::Result<std::shared_ptr<Registry>> NewRegistry() {
  auto r = std::make_shared<Registry>();
  r->reg_ = std::make_shared<::metrics::Registry>();
  TC_CHECK(r->reg_->Register(::metrics::NewRuntimeCollector()));
  r->emails = TC_TRY(r->reg_->NewCounterVec({"emails_sent_total", "Total emails processed by mj sender"}, {"status"}));
  r->sms = TC_TRY(r->reg_->NewCounterVec({"sms_sent_total", "Total sms processed by sms sender"}, {"status"}));
  // Counted but not exposed: nothing sends events from the worker.
  ::metrics::Registry unexposed;
  // The local registry ends with this function; the shared pointer in events keeps the counter
  // usable after that.
  r->events =
      TC_TRY(unexposed.NewCounterVec({"events_sent_total", "Total events processed by events sender"}, {"status"}));
  r->pushes =
      TC_TRY(r->reg_->NewCounterVec({"pushes_sent_total", "Total pushes processed by sender"}, {"status", "type"}));
  return r;
}

}  // namespace local_tarvocloud::main::jobrunner::sender
