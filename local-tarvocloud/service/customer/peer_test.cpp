// The hosting manager as a peer on a streaming cluster of the test's own: it reads each site
// command from "cloud.site.modify" and answers on "vsaasmanager.site.status", and the back
// end's subscription moves the site by the report.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/service/customer/customer.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/queue/queue.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "platform/json/json.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "testing/stan/server.h"

namespace local_tarvocloud::service::customer {
namespace {

// Derives the token from the domain id, so the test can predict what the command must carry:
// "token-of-7" for domain 7.
class TokenAuth : public helper::testsupport::FakeAuthService {
 public:
  std::string GenerateDomainToken(const model::Domain& d) override { return "token-of-" + std::to_string(d.ID); }
};

// The names in fields() are the JSON keys of the message, so they must match what the back end
// publishes.
struct Command {
  std::string requestId;
  model::SiteModifyMessage payload;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("requestId", &Command::requestId), dyn::F("payload", &Command::payload));
  }
};

class Peer : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    const char* nats = std::getenv("TC_NATS_URL");
    TC_REQUIRE(nats && *nats, "TC_NATS_URL not set");
    tctest::stan::Options o;
    o.nats_url = nats;
    // A new cluster id for each set-up keeps tests on the same NATS server apart. It is stored in
    // cluster_ as well, because the back end's queue and the peer must both join this very
    // cluster.
    o.cluster_id = cluster_ = "sites-" + core::NewUUID();
    auto st = tctest::stan::Start(o);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    stan_ = std::move(*st);
    auto q = util::queue::ConnectQueue(logging::Logger(), "local-cloud", "peer-test", nats, cluster_);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    queue_ = queue::NewServiceOver(std::move(*q), logging::Logger(), nullptr);
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    // The service under test sends through the same queue_ that the test subscribes on, so
    // commands and reports travel over the real cluster while the token service is a fake.
    s_.slots.QueueService = queue_;
    s_.slots.AuthService = std::make_shared<TokenAuth>();
    svc_ = NewCustomerService();
    // Domain 7 names user 1 as its creator, so the user row goes in first.
    for (const char* sql :
         {"INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
          "VALUES (1, 't', 'u@x', 'en', 'p', 's', now(), 'x', now())",
          "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
          "(7, 'm', 'k7', 'vms/managed', now(), 1, 0)"})
      ASSERT_TRUE((*p)->Exec(sql).ok()) << sql;
  }
  // Drops the peer's connection while its server still runs. stan_ is null when the set-up failed
  // before the server started, and TearDown runs in that case too.
  void TearDown() override {
    peer_.reset();
    if (stan_) stan_->Shutdown();
  }
  // Reads the row directly instead of asking the service, so it shows what the report's handler
  // has stored.
  std::string Status(int64_t id) {
    std::string st;
    EXPECT_FALSE(s_.db->QueryRow("SELECT status FROM site WHERE id = $1", id).Scan(st));
    return st;
  }

  std::string cluster_;
  std::unique_ptr<tctest::stan::Server> stan_;
  std::unique_ptr<::queue::Connection> peer_;
  std::shared_ptr<model::QueueService> queue_;
  helper::testsupport::FakeServices s_;
  std::shared_ptr<model::CustomerService> svc_;
};

TEST_F(Peer, ACreatedSiteBecomesActiveByTheHostingManagersReport) {
  // The back end's subscription, as the start-up makes it.
  ASSERT_FALSE(queue_->OnVSSAManagerSiteStatus(
      1, [this](const ctx::Context& c, const model::VSSASManagerSiteNodeStatusEvent& e) {
        auto tvc = s_.CreateContext(c);
        return svc_->HandleSiteStatus(*tvc, e);
      }));
  // The peer: each command answered "success" for its site.
  ::queue::ConnectOptions o;
  o.url = std::getenv("TC_NATS_URL");
  o.cluster_id = cluster_;
  o.client_id = "hosting-manager";
  auto conn = ::queue::Connect(o);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  peer_ = std::move(*conn);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Command> got;
  ::queue::Connection* peer = peer_.get();
  auto sub = peer_->Subscribe("cloud.site.modify", "", {}, [&, peer](const ::queue::Message& m) {
    Command cmd;
    EXPECT_FALSE(json::Unmarshal(m.Data(), cmd)) << m.Data();
    // The answer repeats the command's request id and names its site; for site 3 the payload is
    // {"siteId":3,"event":"success"}.
    std::string report = core::Sprintf(R"({"requestId":"%s","payload":{"siteId":%d,"event":"success"}})", cmd.requestId,
                                       cmd.payload.SiteID);
    // Published before the command is recorded, so once the test sees an entry in got, the answer
    // has already been sent.
    EXPECT_FALSE(peer->Publish("vsaasmanager.site.status", report));
    std::lock_guard l(mu);
    got.push_back(cmd);
    cv.notify_all();
  });
  ASSERT_TRUE(sub.ok()) << sub.error().Message();

  model::CreateSiteParams p;
  p.DomainID = 7;
  p.Name = "shop";
  p.ArchiveDepth = 14;
  p.CamerasCount = model::SiteCamerasCount{.WithFaceDetector = 10, .WithTracker = 5};
  auto tvc = s_.CreateContext();
  auto site = svc_->CreateSite(*tvc, p);
  ASSERT_TRUE(site.ok()) << site.error().Message();
  {
    std::unique_lock l(mu);
    // The predicate covers a command that arrived before the wait began, as well as spurious
    // wake-ups.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].payload.Command, "create");
    EXPECT_EQ(got[0].payload.SiteID, site->ID);
    EXPECT_EQ(got[0].payload.CloudDomainToken, "token-of-7");
  }
  std::string status;
  // A received command does not mean the site has moved yet, since the report still has to come
  // back through the subscription. The loop therefore polls up to 200 times, 25 ms apart, about 5
  // seconds plus query time, and status keeps the last value read for the check below.
  for (int i = 0; i < 200 && (status = Status(site->ID)) != "active"; i++) core::SleepFor(25 * core::Millisecond);
  EXPECT_EQ(status, "active");
}

}  // namespace
}  // namespace local_tarvocloud::service::customer
