// Downloads through the whole tunnel: public relay, tunnel server, multiplexer, agent and an
// in-process backend, 1 and 8 at once; bench/relay_vs_iperf.sh sets the figures beside
// iperf3 on the same loopback.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/lib/mux/testing/self_signed.h"
#include "local-tarvocloud/tarvorp/agent/agent.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/server/public_front.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/crypto/hash.h"
#include "platform/http/server.h"
#include "platform/net/net.h"
#include "testing/fakehttp/fakehttp.h"

namespace mux = local_tarvocloud::lib::mux;
namespace srv = local_tarvocloud::tarvorp::server;
namespace agent = local_tarvocloud::tarvorp::agent;

namespace {

constexpr int64_t kSize = 256 << 20;  // per download

// The agents' port; with tls under a certificate the agents trust as their only root.
std::shared_ptr<mux::Listener> AgentPort(bool tls) {
  if (!tls) return std::move(*mux::ListenTCP("127.0.0.1:0"));
  auto [cert, key] = mux::testsupport::SelfSignedLocalhost();
  return std::move(*mux::ListenTLS("127.0.0.1:0", cert, key));
}

// The cloud's side: the back end's stand-in, the tunnel server and its public front. With
// tls the agents' connections are TLS, as a deployed tunnel's are.
struct Tunnel {
  tctest::fakehttp::Server cloud;
  std::shared_ptr<mux::Listener> agents;
  std::unique_ptr<srv::Server> server;
  std::jthread accept;
  std::unique_ptr<srv::PublicFront> relay;
  std::string relay_addr;
  std::jthread relay_t;

  explicit Tunnel(bool tls = false) : agents(AgentPort(tls)) {
    std::string addr = agents->Addr();
    if (tls) addr = "localhost" + addr.substr(addr.rfind(':'));
    std::string reply = core::Sprintf(R"({"connAddr":"%s","connSecured":%t,"runProxy":true})", addr, tls);
    cloud.AnswerWith([reply](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
      if (s.path == "/api/v3/tvc-backend/tvrConn") return {.body = reply};
      return {.body = R"({"resultObject":{"key":"1_0","auth_error":""}})"};
    });
    srv::Config cfg;
    cfg.TVRPublicHost = "tunnel.example";
    cfg.TVRInstanceName = "tvr1";
    cfg.TarvoCloudAddr = cloud.Addr();
    cfg.JWTSecret = "access";
    server = std::move(*srv::NewTVRServer(cfg));
    accept = std::jthread([this] { server->RunAgentConnectionHandlerWithListener(agents); });
    // Static resources pass without a token: the figures are the transfer's alone.
    relay = std::make_unique<srv::PublicFront>(
        server->conns(), logging::Logger(), *srv::InitMetrics(),
        srv::NewAuthChecker(*srv::NewBackendClient(cloud.Addr(), "access", "device", false), logging::Logger()),
        std::make_shared<srv::AuditSender>(false, std::make_shared<srv::LoggingQueue>(logging::Logger())));
    auto rl = std::move(*mux::ListenTCP("127.0.0.1:0"));
    relay_addr = rl->Addr();
    relay_t = std::jthread([this, rl = std::move(rl)]() mutable { (void)relay->Serve(std::move(rl)); });
  }
  ~Tunnel() {
    relay->Close();
    server->StopAgentHandler();
  }
};

// The installation's web server: a small reply at "/small", a large download elsewhere.
struct Site {
  std::unique_ptr<http::Server> site;
  std::string site_addr;
  std::jthread site_t;

  Site() {
    site = std::make_unique<http::Server>(http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/small") {
        (void)w.Write(std::string(1024, 's'));
        return;
      }
      w.Header().Set("Content-Length", std::to_string(kSize));
      std::string chunk(256 * 1024, 'x');
      for (int64_t sent = 0; sent < kSize; sent += static_cast<int64_t>(chunk.size()))
        if (!w.Write(chunk).ok()) return;
    }));
    auto sl = *net::Listen("127.0.0.1:0");
    site_addr = sl->Addr();
    auto sh = std::make_shared<std::unique_ptr<net::Listener>>(std::move(sl));
    site_t = std::jthread([this, sh] { (void)site->Serve(std::move(*sh)); });
  }
  ~Site() { (void)site->Close(); }
};

// The installation's side: the site and the agent that dials the tunnel the cloud names.
struct Installation : Site {
  std::unique_ptr<agent::Agent> a;
  std::future<core::Error> attempt;

  explicit Installation(const std::string& cloud_addr) {
    agent::Config ac;
    ac.DomainID = "1";
    ac.AuthToken = "t";
    ac.DefaultPrivateURL = "http://" + site_addr;
    ac.CloudURL = *url::Parse("http://" + cloud_addr);
    a = std::move(*agent::Agent::New(ac, logging::Logger()));
    auto connected = std::make_shared<std::promise<void>>();
    a->OnConnect = [connected] { connected->set_value(); };
    attempt =
        std::async(std::launch::async, [this] { return a->RunConnectionToServerOnce(ctx::Context::Background()); });
    connected->get_future().wait();
  }
  ~Installation() {
    a->Disconnect("done");
    attempt.wait();
  }
};

// One download from addr; its bytes, head included.
int64_t Download(const std::string& addr, const std::string& path) {
  auto c = *net::Dial(addr);
  (void)c->Write("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string buf(256 * 1024, '\0');
  int64_t got = 0;
  for (;;) {
    auto n = c->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  return got;
}

struct Rig {
  explicit Rig(bool tls = false) : t(tls), i(t.cloud.Addr()) {}
  Tunnel t;
  Installation i;
  std::string& relay_addr = t.relay_addr;
  std::string& site_addr = i.site_addr;

  int64_t Download() { return ::Download(relay_addr, "/tvr1/1_0/blob.js"); }
};

std::string DeviceToken() {
  std::string input = local_tarvocloud::util::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      local_tarvocloud::util::Base64URLEncode(R"({"DomainID":1,"Type":"device"})");
  return input + "." + local_tarvocloud::util::Base64URLEncode(*crypto::HMAC(crypto::Hash::kSHA256, "device", input));
}

void UntilStdinEnds() {
  char c;
  while (fread(&c, 1, 1, stdin) == 1) {
  }
}

// n downloads at once, round after round.
void Downloads(benchmark::State& state, const std::function<int64_t()>& one) {
  const int n = static_cast<int>(state.range(0));
  int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::future<int64_t>> ds;
    for (int i = 0; i < n; i++) ds.push_back(std::async(std::launch::async, one));
    for (auto& d : ds) bytes += d.get();
  }
  state.SetBytesProcessed(bytes);
  state.counters["bytes_per_iteration"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_Relay(benchmark::State& state) {
  static Rig rig;
  Downloads(state, [] { return rig.Download(); });
}

// The same with the agent's connection over TLS.
void BM_RelayTLS(benchmark::State& state) {
  static Rig rig(true);
  Downloads(state, [] { return rig.Download(); });
}

// The same downloads from another carrier of the site (RELAY_BENCH_PEER, host:port, the
// site's downloads at any path), for the figures beside the relay's.
void BM_Peer(benchmark::State& state) {
  const char* peer = std::getenv("RELAY_BENCH_PEER");
  if (!peer) {
    state.SkipWithError("RELAY_BENCH_PEER names no peer");
    return;
  }
  std::string addr = peer;
  Downloads(state, [addr] { return Download(addr, "/blob.js"); });
}

}  // namespace

// The CPU time is the whole process's (relay, tunnel, agent, site and the downloading
// client alike): per byte, it is steadier than the rate on a busy machine.
BENCHMARK(BM_Relay)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK(BM_RelayTLS)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2);
BENCHMARK(BM_Peer)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// "serve": the relay and the backend stay up for an outside load generator; their addresses
// and a device token go to the standard output, and the rig ends with its standard input.
// "serve tunnel" and "serve installation CLOUD" split the same rig over two processes, as
// relay and agent are deployed: the tunnel's line names the cloud stand-in for the other.
// "serve site" is the installation's web server alone, for another carrier to reach.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") {
    std::string role = argc > 2 ? argv[2] : "";
    if (role == "tunnel") {
      Tunnel t;
      printf("relay %s cloud %s token %s\n", t.relay_addr.c_str(), t.cloud.Addr().c_str(), DeviceToken().c_str());
      fflush(stdout);
      UntilStdinEnds();
      return 0;
    }
    if (role == "site") {
      Site s;
      printf("site %s\n", s.site_addr.c_str());
      fflush(stdout);
      UntilStdinEnds();
      return 0;
    }
    if (role == "installation" && argc > 3) {
      Installation i(argv[3]);
      printf("site %s\n", i.site_addr.c_str());
      fflush(stdout);
      UntilStdinEnds();
      return 0;
    }
    Rig rig;
    printf("relay %s site %s token %s\n", rig.relay_addr.c_str(), rig.site_addr.c_str(), DeviceToken().c_str());
    fflush(stdout);
    UntilStdinEnds();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
