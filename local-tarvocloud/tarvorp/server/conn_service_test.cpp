#include "local-tarvocloud/tarvorp/server/conn_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "local-tarvocloud/lib/mux/testing/io_threads.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/server/testing/scripted_agent.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/require/require.h"
#include "testing/silent/silent.h"

namespace local_tarvocloud::tarvorp::server {
namespace {

namespace mux = lib::mux;
using testsupport::Agent;

std::string InfoJSON(std::string version = "1.0.0", std::string token = "sign-1") {
  model::DomainInfoMsg m;
  m.DomainID = "17";
  m.Version = std::move(version);
  m.SignToken = std::move(token);
  return json::Marshal(m);
}

struct Fixture {
  tctest::fakehttp::Server backend;
  tctest::clock::FakeClock clock{core::Now()};
  std::shared_ptr<ConnStore> store;
  std::shared_ptr<LoggingQueue> queue = std::make_shared<LoggingQueue>(logging::Logger());
  std::shared_ptr<Registry> registry = *InitMetrics();
  std::unique_ptr<ConnService> svc;
  std::unique_ptr<mux::Listener> listener = std::move(*mux::ListenTCP("127.0.0.1:0"));

  explicit Fixture(std::shared_ptr<ConnStore> s = nullptr, ConnServiceConfig cfg = {},
                   std::shared_ptr<LoggingQueue> q = nullptr) {
    if (q) queue = q;
    store = s ? s : NewInMemoryConnStore(clock);
    backend.Answer({.body = R"({"resultObject":{"key":"17_0","auth_error":""}})"});
    cfg.publicHost = "tunnel.example";
    cfg.serverName = "tvr1";
    cfg.wentOnlineDelay = 200 * core::Millisecond;
    cfg.clock = &clock;
    svc = std::make_unique<ConnService>(cfg, *NewBackendClient(backend.Addr(), "s", "d", false), store, queue, registry,
                                        logging::Logger());
  }
  ~Fixture() { svc.reset(); }
  // Connects the agent and runs the adding of its connection.
  core::Result<std::shared_ptr<Conn>> Add(Agent& a, std::vector<std::string> hello = {"HelloFromTvrAgent"}) {
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    a.Connect(listener->Addr(), std::move(hello));
    auto c = accepted.get();
    if (!c.ok()) return c.error();
    return svc->AddConnSafe(std::move(*c), "conn-" + core::NewUUID().substr(0, 8));
  }
};

TEST(ConnService, AnAgentRegistersGoesOnlineAndOffline) {
  Fixture f;
  Agent a;
  a.info_json = InfoJSON();
  auto c = f.Add(a, {"Hello", "FromTvr", "Agent"});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(a.WaitMessage("Agent connected with key 17_0"));
  EXPECT_EQ(f.svc->GetConn("17_0"), *c);
  auto seen = f.backend.Last();
  EXPECT_EQ(seen.path, "/tvc/v1/tvr/domainLocations");
  EXPECT_EQ(seen.header.Get("X-TarvoCloud-DomainId"), "17");
  EXPECT_EQ(seen.header.Get("X-Request-Id"), (*c)->ID);
  EXPECT_EQ(seen.body, R"({"signToken":"sign-1","isJWT":false,"nodeName":""})");
  auto stored = f.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ((*stored)->size(), 1u);
  EXPECT_EQ((*stored)->at(0).Connections->at(0).PathPrefix, "/tvr1/17_0");
  // The online event follows the delay.
  for (int i = 0; i < 200 && f.queue->DomainInfoMsgs().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(f.queue->DomainInfoMsgs().size(), 1u);
  EXPECT_TRUE(f.registry->Expose().find("\nconnected_agents 1\n") != std::string::npos);
  // The agent leaves: offline event, record gone, table empty.
  a.Disconnect();
  ASSERT_TRUE((*c)->WaitClosed(10 * core::Second));
  EXPECT_TRUE(f.svc->WaitOfflineEvents(10 * core::Second));
  EXPECT_EQ(f.queue->DomainInfoMsgs().size(), 2u);
  EXPECT_EQ(f.svc->GetConn("17_0"), nullptr);
  stored = f.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
  EXPECT_FALSE(stored->has_value());
  auto t = f.registry->Expose();
  EXPECT_NE(t.find("\nconnected_agents 0\n"), std::string::npos);
  EXPECT_NE(t.find("\nconns_removed_total 1\n"), std::string::npos);
}

TEST(ConnService, Refusals) {
  ConnServiceConfig cfg;
  cfg.perDomainMetrics = true;
  Fixture f(nullptr, cfg);
  // A version the tunnel does not speak: the back end is not asked.
  {
    Agent a;
    a.info_json = InfoJSON("1.0.1");
    auto c = f.Add(a);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "connection is not authenticated: version of agent and server doesn't match");
    EXPECT_TRUE(a.WaitMessage(c.error().Message()));
    EXPECT_EQ(f.backend.Count(), 0u);
  }
  f.backend.Answer({.body = R"({"resultObject":{"key":"17_0","auth_error":"domain.blocked"}})"});
  auto attempt = [&](const std::string& token) {
    Agent a;
    a.info_json = InfoJSON("1.0.0", token);
    auto c = f.Add(a);
    EXPECT_FALSE(c.ok());
    return c.ok() ? std::string() : c.error().Message();
  };
  EXPECT_EQ(attempt("bad"), "connection is not authenticated: domain.blocked");
  EXPECT_EQ(attempt("bad"), "connection is not authenticated: auth error by cache: domain.blocked");
  EXPECT_EQ(f.backend.Count(), 1u);
  // Another token of the same domain is not locked out by it.
  EXPECT_EQ(attempt("other"), "connection is not authenticated: domain.blocked");
  EXPECT_EQ(f.backend.Count(), 2u);
  // The refusal period doubles: 5, 10, 20 seconds.
  for (int period : {5, 10, 20}) {
    SCOPED_TRACE(period);
    f.clock.Advance((period - 1) * core::Second);
    EXPECT_EQ(attempt("bad"), "connection is not authenticated: auth error by cache: domain.blocked");
    f.clock.Advance(core::Second);
    size_t before = f.backend.Count();
    EXPECT_EQ(attempt("bad"), "connection is not authenticated: domain.blocked");
    EXPECT_EQ(f.backend.Count(), before + 1);
  }
  // A key held by a live record.
  f.backend.Answer({.body = R"({"resultObject":{"key":"17_9","auth_error":""}})"});
  StoredConn held;
  held.domainInfo.DomainID = "17";
  held.Key = "17_9";
  ASSERT_FALSE(f.store->SaveConnectionInfo(ctx::Context::Background(), held));
  Agent a;
  a.info_json = InfoJSON();
  auto c = f.Add(a);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "unable to save connection info. Err: already.online");
  EXPECT_TRUE(a.WaitMessage(c.error().Message()));
  // The refused connection did not take the other one's record.
  EXPECT_EQ(f.store->SaveConnectionInfo(ctx::Context::Background(), held), ErrAlreadyOnline);
  // No refused agent was counted in or out of its domain.
  auto t = f.registry->Expose();
  EXPECT_EQ(t.find("disconnected_agents_by_domain{"), std::string::npos) << t;
  EXPECT_EQ(t.find("connected_agents_by_domain{"), std::string::npos) << t;
  EXPECT_NE(t.find("\nconns_removed_total 11\n"), std::string::npos) << t;
  // A registered one is counted both ways, once.
  ASSERT_FALSE(f.store->DeleteConnectionInfo(ctx::Context::Background(), held));
  Agent good;
  good.info_json = InfoJSON();
  auto g = f.Add(good);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  f.svc->RmConn(*g, (*g)->Log, nullptr);
  t = f.registry->Expose();
  EXPECT_NE(t.find("\nconnected_agents_by_domain{domain_id=\"17\"} 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\ndisconnected_agents_by_domain{domain_id=\"17\"} 1\n"), std::string::npos) << t;
}

TEST(ConnService, BadAgentInputEndsOnlyThatConnection) {
  ConnServiceConfig cfg;
  cfg.agentTimeout = 300 * core::Millisecond;
  cfg.addDeadline = 300 * core::Millisecond;
  Fixture f(nullptr, cfg);
  {
    Agent a;
    a.info_json = InfoJSON();
    auto accepted = std::async(std::launch::async, [&] { return f.listener->Accept(); });
    auto raw = *mux::DialTCP(f.listener->Addr());
    ASSERT_FALSE(mux::WriteAll(*raw, "Hello"));
    auto c = accepted.get();
    auto r = f.svc->AddConnSafe(std::move(*c), "short");
    EXPECT_FALSE(r.ok());
  }
  {
    Agent a;
    a.silent = true;
    EXPECT_FALSE(f.Add(a).ok());
  }
  {
    Agent a;
    a.info_json = InfoJSON();
    auto c = f.Add(a, {"HelloFromTvrAgenX"});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "not an agent's hello");
  }
  {
    Agent a;
    a.info_json = std::string(R"({"domain_id":"17","version":"1.0.0","x":")") + std::string(1 << 20, 'a') + "\"}";
    auto c = f.Add(a);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Message().find("error while reading response for getting conn info"), std::string::npos);
  }
  // Each was counted and the tunnel still takes a good agent.
  auto t = f.registry->Expose();
  EXPECT_NE(t.find("\nconns_accepted_total 4\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nconns_removed_total 4\n"), std::string::npos);
  Agent good;
  good.info_json = InfoJSON();
  EXPECT_TRUE(f.Add(good).ok());
}

// Each byte of the self-description comes well within any per-read limit; only the one
// limit for the hello and the description together ends the adding.
TEST(ConnService, TheHelloAndTheDescriptionShareOneDeadline) {
  ConnServiceConfig cfg;
  cfg.addDeadline = 600 * core::Millisecond;
  Fixture f(nullptr, cfg);
  Agent a;
  a.info_json = InfoJSON();
  a.trickle_ms = 40;
  auto c = f.Add(a, {"Hello", "FromTvrAgent"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "error while getting conn info: no domain information within 600ms of the connect");
  EXPECT_EQ(f.backend.Count(), 0u);
  auto t = f.registry->Expose();
  EXPECT_NE(t.find("\nconns_removed_total 1\n"), std::string::npos) << t;
  Agent good;
  good.info_json = InfoJSON();
  EXPECT_TRUE(f.Add(good).ok());
}

// The hello on the loop: the whole 17 bytes however they come, within the limit; what falls
// short is counted out and closed, and no thread waited for any of it. A byte that is not the
// hello's ends the connection at once, without waiting for the rest or for the limit.
TEST(ConnService, HellosAreReadWithoutAThread) {
  ConnServiceConfig cfg;
  cfg.helloTimeout = 2 * core::Second;
  Fixture f(nullptr, cfg);
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool close_after;
    bool handed;   // the connection goes on to its adding
    bool at_once;  // refused well before the limit
  } cases[] = {
      {"at once", {"HelloFromTvrAgent"}, false, true, true},
      {"in pieces", {"Hel", "loFrom", "TvrAgent"}, false, true, true},
      {"short, then silent", {"HelloFrom"}, false, false, false},
      {"short, then closed", {"Hello"}, true, false, true},
      {"silent", {}, false, false, false},
      {"17 other bytes", {"HelloFromTvrAgenX"}, false, false, true},
      {"a wrong first byte, then silent", {"G"}, false, false, true},
      {"right, then a wrong byte, then silent", {"HelloFr", "x"}, false, false, true},
  };
  int handed = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto accepted = std::async(std::launch::async, [&] { return f.listener->Accept(); });
    auto peer = *mux::DialTCP(f.listener->Addr());
    auto conn = accepted.get();
    ASSERT_TRUE(conn.ok());
    std::promise<bool> done;
    f.svc->ReadHello(std::move(*conn), "h",
                     [&](std::unique_ptr<mux::ByteConn> got, core::Time) { done.set_value(got != nullptr); });
    for (auto& p : c.parts) {
      ASSERT_FALSE(mux::WriteAll(*peer, p));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto sent = std::chrono::steady_clock::now();
    if (c.close_after) mux::CloseConn(*peer);
    auto fut = done.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(fut.get(), c.handed);
    if (c.at_once)
      EXPECT_LT(took, std::chrono::milliseconds(1000)) << "refused only at the limit";
    else
      EXPECT_GE(took, std::chrono::milliseconds(1500)) << "refused before the limit";
    handed += c.handed;
  }
  auto t = f.registry->Expose();
  const int n = static_cast<int>(std::size(cases));
  EXPECT_NE(t.find("\nconns_accepted_total " + std::to_string(n) + "\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nconns_removed_total " + std::to_string(n - handed) + "\n"), std::string::npos) << t;
}

// An agent's connection whose window grants are all inflated to 0xF0000000 on their way out.
// It takes nothing at once, so the session writes whole frames through Write.
class GreedyGrants : public mux::ByteConn {
 public:
  explicit GreedyGrants(std::unique_ptr<mux::ByteConn> c) : c_(std::move(c)) {}
  mux::Strand& strand() override { return c_->strand(); }
  void ReadSome(char* p, size_t n, Done done) override { c_->ReadSome(p, n, std::move(done)); }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    auto out = std::make_shared<std::string>();
    for (auto b : bufs) out->append(b);
    for (size_t at = 0; at + mux::kHeaderSize <= out->size();) {
      auto h = mux::Header::Decode(out->data() + at);
      if (h.type == mux::kTypeWindowUpdate && h.stream_id != 0) {
        h.length = 0xF0000000u;
        h.Encode(out->data() + at);
      }
      at += mux::kHeaderSize + (h.type == mux::kTypeData ? h.length : 0);
    }
    c_->Write({*out}, [out, done = std::move(done)](core::Error e, size_t n) { done(e, n); });
  }
  void Close() override { c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::unique_ptr<mux::ByteConn> c_;
};

// An agent that grants far more window than any agent has: its session ends as a protocol
// error at the first grant and its adding fails, while another agent's exchanges go on
// answering at once.
TEST(ConnService, AnAgentThatGrantsPastTheLargestWindowIsDropped) {
  Fixture f;
  std::atomic<int> keys{0};
  f.backend.AnswerWith([&](const tctest::fakehttp::Seen&) -> tctest::fakehttp::Reply {
    return {.body = core::Sprintf(R"({"resultObject":{"key":"17_%d","auth_error":""}})", keys++)};
  });
  Agent good;
  good.info_json = InfoJSON();
  good.site = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  auto g = f.Add(good);
  ASSERT_TRUE(g.ok()) << g.error().Message();
  std::atomic<bool> stop{false};
  std::atomic<int> slow{0}, served{0};
  std::thread asks([&] {
    while (!stop) {
      auto began = std::chrono::steady_clock::now();
      auto req = *http::Request::New("GET", "http://tunnel/x");
      auto r = (*g)->Tr->RoundTrip(req);
      if (r.ok() && *io::ReadAll(*(*r)->body) == "ok") served++;
      if (!r.ok() || std::chrono::steady_clock::now() - began > std::chrono::seconds(1)) slow++;
    }
  });
  Agent greedy;
  greedy.info_json = InfoJSON();
  greedy.wrap = [](std::unique_ptr<mux::ByteConn> c) -> std::unique_ptr<mux::ByteConn> {
    return std::make_unique<GreedyGrants>(std::move(c));
  };
  auto b = f.Add(greedy);
  EXPECT_FALSE(b.ok()) << "an agent that grants 0xF0000000 was taken in";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  asks.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(slow.load(), 0) << "the other agent's exchanges failed or took over a second";
}

// The domain id becomes part of store keys (and their KEYS patterns) and metric labels.
TEST(ConnService, ADomainIdThatIsNoDecimalNumberIsRefused) {
  Fixture f;
  for (std::string id : {"", "17x", "1:2", "*", "17 ", "+17", "-17", "0x11", "99999999999999999999", "1\r\n7"}) {
    SCOPED_TRACE(id);
    model::DomainInfoMsg m;
    m.DomainID = id;
    m.Version = "1.0.0";
    m.SignToken = "sign-1";
    Agent a;
    a.info_json = json::Marshal(m);
    auto c = f.Add(a);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), core::Sprintf("invalid domain id %q in domain information", id));
  }
  EXPECT_EQ(f.backend.Count(), 0u);
  auto all = f.store->GetAllConnectionInfos(ctx::Context::Background());
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(!all->has_value() || (*all)->empty());
  Agent good;
  good.info_json = InfoJSON();
  EXPECT_TRUE(f.Add(good).ok());
}

TEST(ConnService, StopTellsServerShutdownOnce) {
  Fixture f;
  Agent a;
  a.info_json = InfoJSON();
  auto c = f.Add(a);
  ASSERT_TRUE(c.ok());
  f.svc->RemoveAll();
  EXPECT_TRUE(a.WaitMessage("server shutdown"));
  EXPECT_TRUE(f.svc->WaitOfflineEvents(10 * core::Second));
  EXPECT_EQ(f.queue->DomainInfoMsgs().size(), 1u);  // removed within the delay: offline only
  f.svc->RemoveAll();
  auto t = f.registry->Expose();
  EXPECT_NE(t.find("\nconns_removed_total 1\n"), std::string::npos);
}

// Agents that never answer the stop message hold the stop no longer than its one limit,
// however many they are, and the agent that does answer is still told.
TEST(ConnService, StopTellsEveryAgentAtOnceWithinOneLimit) {
  ConnServiceConfig cfg;
  cfg.stopMessageLimit = core::Second;
  Fixture f(nullptr, cfg);
  std::atomic<int> keys{0};
  f.backend.AnswerWith([&](const tctest::fakehttp::Seen&) {
    std::string body = core::Sprintf(R"({"resultObject":{"key":"17_%d","auth_error":""}})", keys++);
    return tctest::fakehttp::Reply{.body = body};
  });
  constexpr int kSilent = 4;
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i <= kSilent; i++) {
    agents.push_back(std::make_unique<Agent>());
    agents.back()->info_json = InfoJSON();
    ASSERT_TRUE(f.Add(*agents.back()).ok());
  }
  // All but the last hear the stop message and never answer it.
  for (int i = 0; i < kSilent; i++) agents[i]->Mute();
  auto start = std::chrono::steady_clock::now();
  f.svc->RemoveAll();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(5)) << "one limit of a second for all of them, each agent's own 30 s apart";
  EXPECT_GE(took, std::chrono::milliseconds(900)) << "the silent agents were waited for";
  for (auto& a : agents) EXPECT_TRUE(a->WaitMessage("server shutdown"));
  EXPECT_TRUE(f.svc->GetAllConns().empty());
  EXPECT_NE(f.registry->Expose().find("\nconns_removed_total 5\n"), std::string::npos);
}

// A changed delay holds for connections registered afterwards, not for those waiting.
TEST(ConnService, TheOnlineDelayChangesForLaterConnections) {
  Fixture f;
  f.svc->SetWentOnlineDelay(core::Hour);
  Agent first, second;
  first.info_json = InfoJSON();
  ASSERT_TRUE(f.Add(first).ok());
  f.svc->SetWentOnlineDelay(core::Millisecond);
  f.backend.Answer({.body = R"({"resultObject":{"key":"18_0","auth_error":""}})"});
  model::DomainInfoMsg m;
  m.DomainID = "18";
  m.Version = "1.0.0";
  m.SignToken = "sign-2";
  second.info_json = json::Marshal(m);
  auto added = f.Add(second);
  ASSERT_TRUE(added.ok()) << added.error().Message();
  for (int i = 0; i < 500 && f.queue->DomainInfoMsgs().empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto msgs = f.queue->DomainInfoMsgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].DomainID, "18");
  f.svc->RemoveAll();
  EXPECT_TRUE(f.svc->WaitOfflineEvents(10 * core::Second));
  // Offline events for both; the first never went online.
  EXPECT_EQ(f.queue->DomainInfoMsgs().size(), 3u);
}

// Failing connections of one domain: a record is marked again only after another connection
// of the domain was marked in between; a full queue drops reports with a warning.
TEST(ConnService, TheConnectionCheck) {
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs = {{sink, logging::NewJSONFormatter()}};
  auto store = NewInMemoryConnStore();
  auto registry = *InitMetrics();
  ConnServiceConfig cfg;
  cfg.connCheck = true;
  ConnService svc(cfg, *NewBackendClient("", "s", "d", false), store, std::make_shared<LoggingQueue>(logging::Logger()),
                  registry, logging::Logger(o));
  auto conn = [&](const char* key) {
    auto c = std::make_shared<Conn>();
    c->Key = key;
    c->domainInfo.DomainID = "17";
    EXPECT_FALSE(store->SaveConnectionInfo(ctx::Context::Background(), c->Stored()));
    return c;
  };
  auto a = conn("17_a"), b = conn("17_b");
  // Not started yet: ten reports wait, the eleventh is dropped.
  for (int i = 0; i < 11; i++) svc.SendErrConnToHandler(a);
  EXPECT_NE(sink->Text().find("can`t send proxy error conn to handler"), std::string::npos);
  EXPECT_NE(sink->Text().find("\"connKey\":\"17_a\""), std::string::npos);
  svc.RunConnProxyErrHandler();
  auto series = [&](const char* name, const char* key) {
    std::string want = core::Sprintf("%s{conn_key=\"%s\"} ", name, key);
    auto t = registry->Expose();
    auto at = t.find(want);
    return at == std::string::npos ? 0 : std::stoi(t.substr(at + want.size()));
  };
  auto settle = [&](const char* name, const char* key, int want) {
    for (int i = 0; i < 500 && series(name, key) != want; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return series(name, key);
  };
  // The ten queued reports: one marking, nine repeats.
  EXPECT_EQ(settle("conn_proxy_http_error_count", "17_a", 1), 1);
  EXPECT_EQ(settle("conn_proxy_http_error_reply_count", "17_a", 9), 9);
  svc.SendErrConnToHandler(b);
  EXPECT_EQ(settle("conn_proxy_http_error_count", "17_b", 1), 1);
  svc.SendErrConnToHandler(a);
  EXPECT_EQ(settle("conn_proxy_http_error_count", "17_a", 2), 2);  // A, B, A: three markings
  auto stored = store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"}, true);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  for (const auto& c : *(*stored)->at(0).Connections) EXPECT_GT(c.HTTPErrTimestamp, 0) << c.ConnKey;
}

// A store that cannot be reached for renewals; its saves are counted.
class UnreachableRenewals : public ConnStore {
 public:
  explicit UnreachableRenewals(std::shared_ptr<ConnStore> s) : s_(std::move(s)) {}
  core::Error DeleteConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return s_->DeleteConnectionInfo(cx, c);
  }
  core::Error DeleteSavedConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return s_->DeleteSavedConnectionInfo(cx, c);
  }
  core::Error ExtendConnectionInfoTTL(const ctx::Context&, const StoredConn&) override {
    renewals++;
    return core::errors::New("dial tcp 10.0.0.1:6379: connection refused");
  }
  core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context& cx) override {
    return s_->GetAllConnectionInfos(cx);
  }
  core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context& cx, const std::vector<std::string>& ids,
                                                          bool sort) override {
    return s_->GetConnectionInfosByIDs(cx, ids, sort);
  }
  core::Error MarkConnInfoAsError(const ctx::Context& cx, const StoredConn& c) override {
    return s_->MarkConnInfoAsError(cx, c);
  }
  core::Error SaveConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    saves++;
    return s_->SaveConnectionInfo(cx, c);
  }
  std::atomic<int> renewals{0}, saves{0};

 private:
  std::shared_ptr<ConnStore> s_;
};

// Only a record that is gone is saved again; a store out of reach leaves the record (and
// the connection) as they are.
TEST(ConnService, ARenewalThatCannotReachTheStoreKeepsTheConnection) {
  tctest::clock::FakeClock clock{core::Now()};
  auto store = std::make_shared<UnreachableRenewals>(NewInMemoryConnStore(clock));
  ConnServiceConfig cfg;
  cfg.renewalPeriod = 20 * core::Millisecond;
  Fixture f(store, cfg);
  Agent a;
  a.info_json = InfoJSON();
  auto c = f.Add(a);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  for (int i = 0; i < 500 && store->renewals < 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(store->renewals.load(), 5);
  EXPECT_EQ(store->saves.load(), 1);
  EXPECT_FALSE((*c)->Closing());
  EXPECT_EQ(f.svc->GetConn("17_0"), *c);
  for (auto& m : a.Messages()) EXPECT_EQ(m.find("unable to save connection info"), std::string::npos) << m;
}

// A store that answers saves and removals, and holds every renewal and mark until its context
// ends (at most 20 s, so a run that gives them none still ends): a Redis that stopped answering.
class HeldRenewalsAndMarks : public ConnStore {
 public:
  explicit HeldRenewalsAndMarks(std::shared_ptr<ConnStore> s) : s_(std::move(s)) {}
  core::Error DeleteConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return s_->DeleteConnectionInfo(cx, c);
  }
  core::Error DeleteSavedConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return s_->DeleteSavedConnectionInfo(cx, c);
  }
  core::Error ExtendConnectionInfoTTL(const ctx::Context& cx, const StoredConn&) override {
    renewals++;
    return Hold(cx);
  }
  core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context& cx) override {
    return s_->GetAllConnectionInfos(cx);
  }
  core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context& cx, const std::vector<std::string>& ids,
                                                          bool sort) override {
    return s_->GetConnectionInfosByIDs(cx, ids, sort);
  }
  core::Error MarkConnInfoAsError(const ctx::Context& cx, const StoredConn&) override {
    marks++;
    return Hold(cx);
  }
  core::Error SaveConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return s_->SaveConnectionInfo(cx, c);
  }
  std::atomic<int> renewals{0}, marks{0};

 private:
  static core::Error Hold(const ctx::Context& cx) {
    for (int i = 0; i < 2000 && !cx.Done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cx.Err() ? cx.Err() : core::errors::New("held");
  }
  std::shared_ptr<ConnStore> s_;
};

// How long the stop and the service's end take once the store holds a call of the connection.
std::chrono::milliseconds StopAndEnd(Fixture& f) {
  auto start = std::chrono::steady_clock::now();
  f.svc->RemoveAll();
  f.svc.reset();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A renewal under way when the stop comes, on a store that stopped answering, is cut short by
// the connection's removal: neither the stop nor the service's end waits for the store.
TEST(ConnService, ARenewalOnAStoreThatStoppedAnsweringHoldsNeitherTheStopNorTheEnd) {
  auto store = std::make_shared<HeldRenewalsAndMarks>(NewInMemoryConnStore());
  ConnServiceConfig cfg;
  cfg.renewalPeriod = 20 * core::Millisecond;
  Fixture f(store, cfg);
  Agent a;
  a.info_json = InfoJSON();
  ASSERT_TRUE(f.Add(a).ok());
  for (int i = 0; i < 500 && store->renewals == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(store->renewals.load(), 1);
  auto took = StopAndEnd(f);
  // The store would hold it 20 s; the margin is for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the stop and the end took " << took.count() << " ms";
  EXPECT_TRUE(a.WaitMessage("server shutdown"));
}

// The same for the connection check's mark of a failing connection: the checker's end at the
// stop waits for no store.
TEST(ConnService, AMarkOnAStoreThatStoppedAnsweringHoldsNeitherTheStopNorTheEnd) {
  auto store = std::make_shared<HeldRenewalsAndMarks>(NewInMemoryConnStore());
  ConnServiceConfig cfg;
  cfg.connCheck = true;
  Fixture f(store, cfg);
  Agent a;
  a.info_json = InfoJSON();
  auto c = f.Add(a);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  f.svc->RunConnProxyErrHandler();
  f.svc->SendErrConnToHandler(*c);
  for (int i = 0; i < 500 && store->marks == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(store->marks.load(), 1);
  c->reset();
  auto took = StopAndEnd(f);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the stop and the end took " << took.count() << " ms";
  EXPECT_TRUE(a.WaitMessage("server shutdown"));
}

// Records removed on a Redis that took the connection and never answers (its pool's own limit
// 30 s); everything else kept in memory.
class SilentRemovals : public ConnStore {
 public:
  SilentRemovals(std::shared_ptr<ConnStore> kept, std::shared_ptr<ConnStore> silent)
      : kept_(std::move(kept)), silent_(std::move(silent)) {}
  core::Error DeleteConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return silent_->DeleteConnectionInfo(cx, c);
  }
  core::Error DeleteSavedConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return kept_->DeleteSavedConnectionInfo(cx, c);
  }
  core::Error ExtendConnectionInfoTTL(const ctx::Context& cx, const StoredConn& c) override {
    return kept_->ExtendConnectionInfoTTL(cx, c);
  }
  core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context& cx) override {
    return kept_->GetAllConnectionInfos(cx);
  }
  core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context& cx, const std::vector<std::string>& ids,
                                                          bool sort) override {
    return kept_->GetConnectionInfosByIDs(cx, ids, sort);
  }
  core::Error MarkConnInfoAsError(const ctx::Context& cx, const StoredConn& c) override {
    return kept_->MarkConnInfoAsError(cx, c);
  }
  core::Error SaveConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    return kept_->SaveConnectionInfo(cx, c);
  }

 private:
  std::shared_ptr<ConnStore> kept_, silent_;
};

// The removal of an agent that left, under way on a store that stopped answering when the stop
// begins, has the stop's limit for the store: the stop's wait for the offline events and the
// service's end wait for the store no longer than that.
TEST(ConnService, ARemovalUnderWayOnAStoreThatStoppedAnsweringHoldsTheStopNoLongerThanItsLimit) {
  tctest::silent::Server silent;
  redis::Options o;
  o.addr = silent.Addr();
  o.io_timeout = 30 * core::Second;
  auto pool = redis::NewPool(o);
  ASSERT_TRUE(pool.ok());
  Fixture f(std::make_shared<SilentRemovals>(NewInMemoryConnStore(), NewRedisConnStore(*pool, logging::Logger())));
  Agent a;
  a.info_json = InfoJSON();
  auto c = f.Add(a);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  a.Disconnect();
  for (int i = 0; i < 1000 && silent.SentBy("DEL") == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(silent.SentBy("DEL"), 1);
  auto start = std::chrono::steady_clock::now();
  f.svc->RemoveAll();
  const bool published = f.svc->WaitOfflineEvents(10 * core::Second);
  f.svc.reset();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(published) << "the offline event waited for the store";
  // The stop's limit for the store is a second; the margin is for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the stop and the end took " << took.count() << " ms";
  EXPECT_TRUE((*c)->WaitClosed(core::Second));
}

// An event sink that holds every online event until let go.
class HeldQueue : public LoggingQueue {
 public:
  HeldQueue() : LoggingQueue(logging::Logger()) {}
  core::Error PublishDomainWentOnline(const ctx::Context& c, const model::DomainInfoMsg& info) override {
    std::unique_lock l(mu);
    held++;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
    return LoggingQueue::PublishDomainWentOnline(c, info);
  }
  void Release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  bool WaitHeld(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return held >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;
  bool released = false;
};

TEST(ConnService, RenewalsGoOnWhileEventsAreStuck) {
  auto queue = std::make_shared<HeldQueue>();
  ConnServiceConfig cfg;
  cfg.renewalPeriod = 20 * core::Millisecond;
  Fixture f(nullptr, cfg, queue);
  std::atomic<int> next{0};
  f.backend.AnswerWith([&](const tctest::fakehttp::Seen&) -> tctest::fakehttp::Reply {
    return {.body = core::Sprintf(R"({"resultObject":{"key":"17_%d","auth_error":""}})", next++)};
  });
  // More agents than there are threads for events: every one of those is stuck.
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < 6; i++) {
    agents.push_back(std::make_unique<Agent>());
    agents.back()->info_json = InfoJSON();
    ASSERT_TRUE(f.Add(*agents.back()).ok());
  }
  ASSERT_TRUE(queue->WaitHeld(4));
  // Near the end of the records' lifetime; the renewals carry them past it.
  f.clock.Advance(50 * core::Second);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.clock.Advance(20 * core::Second);
  auto stored = f.store->GetConnectionInfosByIDs(ctx::Context::Background(), {"17"});
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->at(0).Connections->size(), 6u);
  queue->Release();
}

TEST(ConnService, ARecordEmptiedFromRedisComesBack) {
  const char* addr = std::getenv("TC_REDIS_ADDR");
  TC_REQUIRE(addr && *addr, "TC_REDIS_ADDR must name the Redis server of scripts/services");
  redis::Options o;
  o.addr = addr;
  o.db = 8;  // this suite's own database
  auto pool = *redis::NewPool(o);
  ASSERT_TRUE(pool->Do({"FLUSHDB"}).ok());
  ConnServiceConfig cfg;
  cfg.renewalPeriod = 100 * core::Millisecond;
  Fixture f(NewRedisConnStore(pool, logging::Logger()), cfg);
  Agent a;
  a.info_json = InfoJSON();
  auto c = f.Add(a);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto ms = *redis::Int(pool->Do({"PTTL", "tvrDomain:17:17_0"}));
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 60000);
  ASSERT_TRUE(pool->Do({"FLUSHDB"}).ok());
  bool back = false;
  for (int i = 0; i < 200 && !back; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    back = *redis::Int(pool->Do({"EXISTS", "tvrDomain:17:17_0"})) == 1;
  }
  EXPECT_TRUE(back);
  f.svc->RemoveAll();
  EXPECT_EQ(*redis::Int(pool->Do({"EXISTS", "tvrDomain:17:17_0"})), 0);
}

}  // namespace
}  // namespace local_tarvocloud::tarvorp::server
