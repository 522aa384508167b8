// The queue adapter over a recording queue: what reaches the service's handlers and what is
// published.
#include "local-tarvocloud/configsync/service/clients/queue.h"

#include <gtest/gtest.h>

#include <map>

namespace local_tarvocloud::configsync::service::clients {
namespace {

namespace uq = ::local_tarvocloud::util::queue;

// Stands in for the queue by storing what it is given: handlers by subject, so that a test can
// call them as a delivery would, and published bytes in the order they were sent. The methods the
// adapter does not use just report success.
class RecordingQueue final : public uq::Queue {
 public:
  core::Error Disconnect() override { return nullptr; }
  core::Error ListenForEvent(std::string_view, uq::EventHandler, uq::SubOptions) override { return nullptr; }
  core::Error ListenForExt(std::string_view subject, int parallel, uq::EventHandler handler, uq::SubOptions) override {
    parallel_[std::string(subject)] = parallel;
    // A second subscription to the same subject would replace the first one here.
    handlers[std::string(subject)] = std::move(handler);
    return nullptr;
  }
  core::Error ListenForPlainEvent(std::string_view, int, uq::PlainHandler, uq::SubOptions) override { return nullptr; }
  core::Error PublishBytes(std::string_view subject, std::string_view data) override {
    // Recorded before the failure flag is looked at, so a publish that fails still shows up in the
    // list.
    published.emplace_back(std::string(subject), std::string(data));
    return fail ? core::errors::New("stan: publish timeout") : core::Error();
  }
  void SetMetrics(std::shared_ptr<uq::QueueMetrics>) override {}

  std::map<std::string, uq::EventHandler> handlers;
  std::map<std::string, int> parallel_;
  std::vector<std::pair<std::string, std::string>> published;
  bool fail = false;
};

struct Fixture {
  // The members are initialized in the order of their declaration, and the adapter's initializer
  // uses both sink and q, so these two have to stay above it.
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<RecordingQueue> q = std::make_shared<RecordingQueue>();
  StanQueue adapter{[this] {
                      logging::Options o;
                      // The adapter logs its publishes at debug level; with a higher level here
                      // the log checks would find nothing.
                      o.level = logging::Level::kDebug;
                      o.outputs.push_back({sink, logging::NewJSONFormatter()});
                      return logging::Logger(o);
                    }(),
                    q};
};

TEST(StanQueueAdapter, WentOnlineHandsOverTheDomain) {
  Fixture f;
  std::vector<int64_t> got;
  ASSERT_FALSE(f.adapter.OnDomainWentOnline([&](const ctx::Context&, int64_t id) {
    got.push_back(id);
    return core::Error();
  }));
  EXPECT_EQ(f.q->parallel_[std::string(kDomainWentOnlineSubject)], 1);
  auto& h = f.q->handlers.at(std::string(kDomainWentOnlineSubject));
  EXPECT_FALSE(h(ctx::Context(), R"({"domainId":17,"serverName":"N1","started":"2026-01-01T00:00:00Z"})"));
  // An absent id is no error: it decodes as 0 and the handler is called with it, hence the 0 in
  // the expected list.
  EXPECT_FALSE(h(ctx::Context(), "{}"));
  // Text where a number belongs fails the decoding, so the handler is not reached and the list
  // stays at two entries.
  EXPECT_TRUE(h(ctx::Context(), R"({"domainId":"x"})"));
  EXPECT_EQ(got, (std::vector<int64_t>{17, 0}));
}

TEST(StanQueueAdapter, DeleteNodeNeedsANode) {
  Fixture f;
  std::vector<std::string> got;
  ASSERT_FALSE(f.adapter.OnDeleteNodeEvent([&](const ctx::Context&, const std::string& n) {
    got.push_back(n);
    return core::Error();
  }));
  auto& h = f.q->handlers.at(std::string(kDeleteNodeSubject));
  EXPECT_FALSE(h(ctx::Context(), R"({"Node":{"Name":"N7","Address":"a"}})"));
  // The lower-case members match too, and the extra "Address" in the message above is ignored.
  EXPECT_FALSE(h(ctx::Context(), R"({"node":{"name":"N8"}})"));
  EXPECT_TRUE(h(ctx::Context(), "{}"));
  EXPECT_TRUE(h(ctx::Context(), R"({"Node":null})"));
  EXPECT_EQ(got, (std::vector<std::string>{"N7", "N8"}));
}

TEST(StanQueueAdapter, PublishesTheEnvelopeAndLogsFirst) {
  Fixture f;
  ASSERT_FALSE(f.adapter.PublishDomainCameraConfigChanged(ctx::Context(), 17));
  ASSERT_EQ(f.q->published.size(), 1u);
  EXPECT_EQ(f.q->published[0].first, "cloud.domain.cameras.config.changed");
  // The envelope is added on the way from PublishEventExt to PublishBytes; a context without a
  // request id leaves that member empty.
  EXPECT_EQ(f.q->published[0].second, R"({"requestId":"","payload":{"domainId":17}})");
  f.q->fail = true;
  EXPECT_EQ(f.adapter.PublishDomainGroupConfigChanged(ctx::Context(), 18).Message(), "stan: publish timeout");
  // The index is 1 although this publish failed, since the recording queue stores before it fails.
  EXPECT_EQ(f.q->published[1].first, "cloud.domain.groups.config.changed");
  std::string log = f.sink->Text();
  EXPECT_NE(log.find("groups config changed event published"), std::string::npos) << log;
  EXPECT_NE(log.find("\"domainId\":18"), std::string::npos) << log;
}

}  // namespace
}  // namespace local_tarvocloud::configsync::service::clients
