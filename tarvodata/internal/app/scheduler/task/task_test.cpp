/*
 * Runs the task service with a fake queue that counts its closes and returns a chosen error. This
 * shows what loading, a repeated stop and a failed close do.
 */
#include "tarvodata/internal/app/scheduler/task/task.h"

#include <gtest/gtest.h>

#include "platform/metrics/metrics.h"

namespace tarvodata::internal::app::scheduler::task {
namespace {

class FakeQueue : public Publisher {
 public:
  // A null error makes Close succeed.
  explicit FakeQueue(int* closes, core::Error fail) : closes_(closes), fail_(std::move(fail)) {}
  core::Error Publish(std::string_view) override { return nullptr; }
  core::Error Close() override {
    // Counted through a pointer because the service owns the fake; the test's counter must outlive
    // the service.
    ++*closes_;
    return fail_;
  }

 private:
  int* closes_;
  core::Error fail_;
};

std::unique_ptr<Service> New(int* closes, core::Error fail = nullptr) {
  auto m = metrics::prometheus::NewPrometheusMetricsRegistry(std::make_shared<::metrics::Registry>());
  EXPECT_TRUE(m.ok());
  auto e = client::NewExporterClient("http://127.0.0.1:8703/api/v1/tvd-exporter", 300);
  auto u = client::NewUploaderClient("http://127.0.0.1:8001/api/v1/uploader", "https://cloud", "", {});
  return std::make_unique<Service>(std::make_unique<FakeQueue>(closes, std::move(fail)), *e, *u, *m, "default");
}

TEST(TaskService, LoadsNoTaskAndClosesItsQueueOnceAtStop) {
  int closes = 0;
  auto s = New(&closes);
  // An error converts to true, so EXPECT_FALSE here means success.
  EXPECT_FALSE(s->InitScheduler(ctx::Context::Background()));
  EXPECT_EQ(s->ScheduledJobs(), 0u);
  EXPECT_FALSE(s->Stop());
  // The second stop finds the flag set and leaves the count at 1.
  EXPECT_FALSE(s->Stop());
  EXPECT_EQ(closes, 1);
}

TEST(TaskService, AFailedCloseIsReturned) {
  int closes = 0;
  auto s = New(&closes, core::errors::New("nats: connection closed"));
  // The queue's own text arrives with nothing put in front of it.
  EXPECT_EQ(s->Stop().Message(), "nats: connection closed");
}

}  // namespace
}  // namespace tarvodata::internal::app::scheduler::task
