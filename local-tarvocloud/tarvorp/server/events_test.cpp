/*
 * Publishes events through a real NATS Streaming server and reads them back over a second
 * connection. The fixture subscribes to the three subjects before a test publishes, and each
 * handler puts what arrives into an Inbox, where the test waits for its own message by a unique
 * marker. The logging queue is tested alone, without a server.
 */
#include "local-tarvocloud/tarvorp/server/events.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/json/json.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Bodies seen on one subject, enveloped or plain.
class Inbox {
 public:
  // Called from the subscription handlers while a test may be waiting, hence the lock and the
  // wake-up.
  void Add(std::string request_id, std::string body) {
    std::lock_guard l(mu_);
    got_.emplace_back(std::move(request_id), std::move(body));
    cv_.notify_all();
  }
  // The body carrying the request id (or, for plain messages, the text), or "".
  std::string WaitFor(const std::string& marker, bool by_request_id) {
    std::unique_lock l(mu_);
    std::string found;
    // The condition is checked before the first wait, so a message that arrived before this call
    // is found too. Entries stay in the list, and messages with other markers are passed over.
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (auto& [id, body] : got_)
        if (by_request_id ? id == marker : body.find(marker) != std::string::npos) {
          found = body;
          return true;
        }
      return false;
    });
    // Still empty if 10 s went by without a match; the tests assert that it is not.
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> got_;
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TC_NATS_URL").empty() || Env("TC_STAN_CLUSTER").empty())
      GTEST_FAIL() << "TC_NATS_URL and TC_STAN_CLUSTER must name the servers of scripts/services";
    // NATS Streaming refuses a client ID already in use, so both connections put a random part in
    // their names to let runs overlap.
    auto pub = util::queue::ConnectQueue(logging::Logger(), "tvrserver", "host-" + core::NewUUID().substr(0, 8),
                                         Env("TC_NATS_URL"), Env("TC_STAN_CLUSTER"));
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    // q_ is the queue under test; sub_ below only listens.
    q_ = NewNatsQueue(logging::Logger(), std::shared_ptr<util::queue::Queue>(std::move(*pub)));
    auto sub = util::queue::ConnectQueue(logging::Logger(), "tvrtest-" + core::NewUUID().substr(0, 8), "h",
                                         Env("TC_NATS_URL"), Env("TC_STAN_CLUSTER"));
    ASSERT_TRUE(sub.ok());
    sub_ = std::move(*sub);
    for (auto subject : {kSubjectWentOnline, kSubjectWentOffline})
      ASSERT_FALSE(sub_->ListenForEvent(subject, [this, subject](const ctx::Context& c, std::string_view payload) {
        (subject == kSubjectWentOnline ? online_ : offline_)
            .Add(util::queue::Queue::RequestID(c), std::string(payload));
        return core::Error();
      }));
    // Audit messages have no envelope and so no request id; they are stored with an empty one and
    // found by their text.
    ASSERT_FALSE(sub_->ListenForPlainEvent(kSubjectAudit, 1, [this](std::string_view body) {
      audit_.Add("", std::string(body));
      return core::Error();
    }));
  }
  void TearDown() override {
    // Also runs when SetUp stopped halfway, so either connection may be missing. The handlers
    // write to the inboxes through this, so the connections are closed while the fixture still
    // exists.
    if (q_) (void)q_->Disconnect();
    if (sub_) (void)sub_->Disconnect();
  }
  // The publisher takes the request id from this context value, and the envelope brings it back to
  // the listener.
  static ctx::Context WithID(const std::string& id) {
    return ctx::Context::Background().WithValue(logging::kRequestIDKey, id);
  }

  std::shared_ptr<Queue> q_;
  std::unique_ptr<util::queue::NATSQueue> sub_;
  Inbox online_, offline_, audit_;
};

TEST_F(EventsTest, OnlineAndOfflineEnvelopes) {
  model::DomainInfoMsg info;
  info.DomainID = "42";
  info.SignToken = "secret";
  info.VMSInfo.emplace();
  info.VMSInfo->Version.Version = "3.1";
  info.VMSInfo->CurrentNode.Name = "NODE1";
  // A fresh id tells this message from others on the same subject.
  std::string id = "c9abc-" + core::NewUUID();
  ASSERT_FALSE(q_->PublishDomainWentOnline(WithID(id), info));
  auto body = online_.WaitFor(id, true);
  ASSERT_FALSE(body.empty());
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(body, v));
  // No quotes: the ID goes out as a number although the info holds it as text.
  EXPECT_EQ(json::Marshal(v["domainId"]), "42");
  EXPECT_EQ(json::Marshal(v["vmsVersionInfo"]), R"({"product_name":"","revision_number":"","version":"3.1"})");
  EXPECT_EQ(json::Marshal(v["serverName"]), R"("NODE1")");
  auto started = v["started"].AsString();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(started.back(), 'Z');
  auto dot = started.find('.');
  if (dot != std::string::npos) {
    // The 2 takes off the dot and the closing Z: ".123456Z" is 8 characters, which leaves 6
    // digits. A time on a whole second may have no dot at all.
    EXPECT_LE(started.size() - dot - 2, 6u) << started;
  }
  EXPECT_EQ(body.find("secret"), std::string::npos);

  // Without VMSInfo the event must still go out, with an empty server name.
  model::DomainInfoMsg bare;
  bare.DomainID = "43";
  std::string id2 = "off-" + core::NewUUID();
  ASSERT_FALSE(q_->PublishDomainWentOffline(WithID(id2), bare));
  body = offline_.WaitFor(id2, true);
  ASSERT_FALSE(body.empty());
  ASSERT_FALSE(json::Unmarshal(body, v));
  EXPECT_EQ(json::Marshal(v["domainId"]), "43");
  EXPECT_EQ(json::Marshal(v["serverName"]), R"("")");
  EXPECT_FALSE(v["closed"].AsString().empty());

  model::DomainInfoMsg bad;
  bad.DomainID = "forty-two";
  // The ID does not parse, so the publish returns an error.
  EXPECT_TRUE(q_->PublishDomainWentOnline(WithID("bad"), bad));
}

TEST_F(EventsTest, AuditOnlyInAuditMode) {
  // Counts audit calls, to show that with the mode off the queue is not even called.
  struct Counting : Queue {
    int audits = 0;
    core::Error PublishDomainWentOnline(const ctx::Context&, const model::DomainInfoMsg&) override { return nullptr; }
    core::Error PublishDomainWentOffline(const ctx::Context&, const model::DomainInfoMsg&) override { return nullptr; }
    core::Error PublishAuditMessage(const model::AuditMessage&) override {
      audits++;
      return nullptr;
    }
    core::Error Disconnect() override { return nullptr; }
  };
  auto counting = std::make_shared<Counting>();
  ASSERT_FALSE(AuditSender(false, counting).SendMessage({.UserID = 7}));
  EXPECT_EQ(counting->audits, 0);

  // With no request id to search by, the unique Email marks the message.
  std::string name = "U-" + core::NewUUID();
  ASSERT_FALSE(AuditSender(true, q_).SendMessage({.UserID = 7, .Email = name, .DomainID = 42}));
  auto body = audit_.WaitFor(name, false);
  ASSERT_FALSE(body.empty());
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(body, v));
  EXPECT_EQ(v["event_type"].AsString(), "audit.webclient.start.success");
  EXPECT_EQ(json::Marshal(v["user_id"]), "7");
  EXPECT_EQ(json::Marshal(v["domain_id"]), "42");
  EXPECT_EQ(body.find("\"error\""), std::string::npos);
  EXPECT_EQ(body.find("requestId"), std::string::npos);  // plain, no envelope
}

TEST(LoggingQueue, KeepsWhatItWasGivenAndSucceeds) {
  LoggingQueue q{logging::Logger()};
  model::DomainInfoMsg a, b;
  a.DomainID = "1";
  // The NATS queue would refuse this ID; the logging queue never parses it.
  b.DomainID = "not a number";
  EXPECT_FALSE(q.PublishDomainWentOnline(ctx::Context::Background(), a));
  EXPECT_FALSE(q.PublishDomainWentOffline(ctx::Context::Background(), b));
  EXPECT_FALSE(q.PublishAuditMessage(model::AuditMessage{}));
  EXPECT_FALSE(q.Disconnect());
  auto got = q.DomainInfoMsgs();
  // Three publishes leave two entries, as the audit message is logged but not kept.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].DomainID, "1");
  EXPECT_EQ(got[1].DomainID, "not a number");
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
