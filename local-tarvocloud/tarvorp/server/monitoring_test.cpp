#include "local-tarvocloud/tarvorp/server/monitoring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/util/jws.h"
#include "testing/clock/fake_clock.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

std::string DomainToken(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + local_tarvocloud::util::Base64URLEncode(payload) + ".c2ln";
}

enum class Behaviour { kConnect, kFail, kHang };

// Agents that act as told and report what the probes did with them.
struct Agents {
  std::atomic<Behaviour> behaviour{Behaviour::kConnect};
  std::atomic<int> made{0}, disconnected{0}, cleaned{0};
  std::mutex mu;
  std::vector<ProbeAgentConfig> configs;
  std::vector<std::string> reasons;

  class Agent : public ProbeAgent {
   public:
    explicit Agent(Agents& a) : a_(a) {}
    core::Error RunConnectionToServerOnce(const ctx::Context& c, std::function<void()> on_connect) override {
      switch (a_.behaviour.load()) {
        case Behaviour::kFail:
          return core::errors::New("tvrConn refused");
        case Behaviour::kConnect:
          on_connect();
          [[fallthrough]];
        case Behaviour::kHang: {
          std::unique_lock l(mu_);
          cv_.wait(l, [&] { return gone_ || c.Done(); });
          // Cancellation has no condition variable here: Disconnect comes first.
          return nullptr;
        }
      }
      return nullptr;
    }
    void Disconnect(const std::string& reason) override {
      {
        std::lock_guard l(a_.mu);
        a_.reasons.push_back(reason);
      }
      a_.disconnected++;
      std::lock_guard l(mu_);
      gone_ = true;
      cv_.notify_all();
    }
    void Clean() override { a_.cleaned++; }

   private:
    Agents& a_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool gone_ = false;
  };

  ProbeAgentFactory Factory() {
    return [this](const ProbeAgentConfig& cfg, const logging::Logger&) -> std::unique_ptr<ProbeAgent> {
      {
        std::lock_guard l(mu);
        configs.push_back(cfg);
      }
      made++;
      return std::make_unique<Agent>(*this);
    };
  }
};

struct Fixture {
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  std::shared_ptr<Registry> registry = *InitMetrics();
  Agents agents;
  std::unique_ptr<ConnMonitoring> m;
  std::jthread run;

  explicit Fixture(std::string token = DomainToken(R"({"DomainID":42,"exp":1})"), bool with_agents = true,
                   MonitoringTimes t = {.period = 20 * core::Millisecond,
                                        .hold = 5 * core::Millisecond,
                                        .limit = 100 * core::Millisecond},
                   std::string addr = "tunnel.example") {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs = {{sink, logging::NewJSONFormatter()}};
    m = std::make_unique<ConnMonitoring>(std::move(token), std::move(addr), logging::Logger(o), registry,
                                         with_agents ? agents.Factory() : nullptr, t);
  }
  ~Fixture() {
    m->Stop();
    run = {};
  }
  void Start() {
    run = std::jthread([this] { m->RunMonitoring(); });
  }
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Series(const char* status) {
    std::string want = std::string("test_conn_seconds_count{status=\"") + status + "\"} ";
    auto t = registry->Expose();
    auto at = t.find(want);
    if (at == std::string::npos) return "0";
    return t.substr(at + want.size(), t.find('\n', at) - at - want.size());
  }
  bool Logged(std::string_view msg) { return sink->Text().find(msg) != std::string::npos; }
};

TEST(ConnMonitoring, ProbesOneAfterAnotherWithAFreshAgentEach) {
  struct Case {
    Behaviour behaviour;
    const char* status;
    const char* log;
  } cases[] = {
      {Behaviour::kConnect, "ok", "monitoring of RunConnectionToServerOnce succeeded"},
      {Behaviour::kFail, "error", "monitoring of RunConnectionToServerOnce failed"},
      // Neither greeted nor refused within the limit.
      {Behaviour::kHang, "error", "started tvr conn monitoring"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Fixture f;
    f.agents.behaviour = c.behaviour;
    f.Start();
    ASSERT_TRUE(f.WaitFor([&] { return std::stoi(f.Series(c.status)) >= 3; })) << f.registry->Expose();
    EXPECT_EQ(f.Series(c.behaviour == Behaviour::kConnect ? "error" : "ok"), "0");
    EXPECT_TRUE(f.Logged(c.log)) << f.sink->Text();
    f.m->Stop();
    f.run.join();
    EXPECT_TRUE(f.Logged("\"msg\":\"monitoring stopped\""));
    EXPECT_FALSE(f.m->Running());
    // Every probe's agent was let go, and told why.
    EXPECT_EQ(f.agents.disconnected.load(), f.agents.made.load());
    EXPECT_EQ(f.agents.cleaned.load(), f.agents.made.load());
    std::lock_guard l(f.agents.mu);
    EXPECT_EQ(f.agents.reasons.front(), "monitoring disconnect");
    EXPECT_EQ(f.agents.configs.front().DomainID, "42");
    EXPECT_EQ(f.agents.configs.front().CloudURL, "https://tunnel.example:443");
    EXPECT_EQ(f.sink->Text().find(f.agents.configs.front().AuthToken), std::string::npos) << "token logged";
  }
}

TEST(ConnMonitoring, WithoutItsSettingsItNeverRuns) {
  struct Case {
    const char* name;
    std::string token;
    bool agents;
  } cases[] = {
      {"no token", "", true},
      {"no domain id in the token", DomainToken(R"({"login":"x"})"), true},
      {"not a token", "abc", true},
      {"nothing to probe with", DomainToken(R"({"DomainID":42})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.token, c.agents);
    f.m->RunMonitoring();  // returns at once
    EXPECT_TRUE(f.Logged("skipping tvrserver connection monitoring")) << f.sink->Text();
    EXPECT_FALSE(f.m->Running());
    EXPECT_EQ(f.agents.made.load(), 0);
  }
}

TEST(ConnMonitoring, StopAndStartAgain) {
  Fixture f;
  f.m->Stop();  // nothing runs: nothing happens
  f.Start();
  ASSERT_TRUE(f.WaitFor([&] { return f.m->Running(); }));
  f.m->RunMonitoring();  // a second start returns at once
  EXPECT_TRUE(f.Logged("monitoring is running"));
  f.m->Stop();
  f.run.join();
  int made = f.agents.made;
  f.Start();
  ASSERT_TRUE(f.WaitFor([&] { return f.agents.made > made; }));
  EXPECT_TRUE(f.m->Running());
}

TEST(ConnMonitoring, AnAddressWithAPathIsNoCloudURL) {
  Fixture f(DomainToken(R"({"DomainID":42})"), true, {}, "tunnel.example/x");
  f.m->RunMonitoring();
  EXPECT_FALSE(f.m->Running());
  EXPECT_TRUE(f.Logged("\"level\":\"error\"")) << f.sink->Text();
  EXPECT_EQ(f.agents.made.load(), 0);
}

// On a clock of its own: the first probe comes one period after the start, and a probe
// that outlasts the period is followed by the next at once.
TEST(ConnMonitoring, Ticks) {
  tctest::clock::FakeClock clock;
  Fixture f(DomainToken(R"({"DomainID":42})"), true,
            {.period = 5 * core::Second, .hold = core::Second, .limit = 30 * core::Second, .clock = &clock});
  auto asleep = [&] { return f.WaitFor([&] { return clock.Sleepers() == 1; }); };
  f.Start();
  ASSERT_TRUE(asleep());
  clock.Advance(4900 * core::Millisecond);
  ASSERT_TRUE(asleep());
  EXPECT_EQ(f.agents.made.load(), 0);
  clock.Advance(100 * core::Millisecond);
  ASSERT_TRUE(f.WaitFor([&] { return f.Series("ok") == "1"; }));
  // The probe holds its connection for a second of the clock; let 12 seconds pass in it.
  ASSERT_TRUE(asleep());
  clock.Advance(12 * core::Second);
  ASSERT_TRUE(f.WaitFor([&] { return f.Series("ok") == "2"; }));
  EXPECT_EQ(f.agents.made.load(), 2);
  ASSERT_TRUE(asleep());
  clock.Advance(core::Second);  // ends the second probe's hold
  ASSERT_TRUE(f.WaitFor([&] { return f.agents.cleaned == 2; }));
  // The next tick is on the period's grid (20 s), not one period after the late probe.
  ASSERT_TRUE(asleep());
  clock.Advance(core::Second);
  ASSERT_TRUE(asleep());
  EXPECT_EQ(f.agents.made.load(), 2);
  clock.Advance(core::Second);
  EXPECT_TRUE(f.WaitFor([&] { return f.agents.made == 3; }));
  f.m->Stop();
  ASSERT_TRUE(asleep());
  clock.Advance(core::Second);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
