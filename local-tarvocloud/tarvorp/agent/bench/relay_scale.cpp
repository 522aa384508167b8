// Many requests at once through one agent connection: the tunnel (public relay, tunnel
// server, multiplexer) runs in this process, the agent and the clients in child processes
// (this program with "agent ADDR N" and "clients ADDR N TOKEN"), so the threads and the
// resident memory sampled here are the tunnel's alone. The agent holds every request until
// all have arrived (or none came for a second: the relay's connection cap holds the rest
// back), then answers them all; the figures are the tunnel's peaks meanwhile and its cost
// for the idle registered agent before the load.
//
//   relay_scale [N=10000] [--max-conns=K]  (K: the relay's cap, default the server's own)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/server/backend_client.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/events.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/server/public_front.h"
#include "local-tarvocloud/tarvorp/server/server.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/crypto/hash.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/subprocess/subprocess.h"

namespace mux = local_tarvocloud::lib::mux;
namespace srv = local_tarvocloud::tarvorp::server;
namespace model = local_tarvocloud::model;

namespace {

// Raises the open-file limit to its hard ceiling; the limit in force after.
rlim_t RaiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// "Threads" and "VmRSS" (KiB) of /proc/self/status, and "VmHWM", the peak resident size.
struct Status {
  long threads = 0, rss_kib = 0, hwm_kib = 0;
};
Status ReadStatus() {
  std::ifstream f("/proc/self/status");
  Status s;
  std::string key;
  long v;
  while (f >> key) {
    if (key == "Threads:" && f >> v) s.threads = v;
    if (key == "VmRSS:" && f >> v) s.rss_kib = v;
    if (key == "VmHWM:" && f >> v) s.hwm_kib = v;
  }
  return s;
}

// The agent: hello, the description and messages answered at once, every other request
// held until n have arrived or none came for a second, then all answered.
int RunAgent(const std::string& addr, int n) {
  RaiseFileLimit();
  auto c = mux::DialTCP(addr);
  if (!c.ok() || mux::WriteAll(**c, "HelloFromTvrAgent")) {
    fprintf(stderr, "agent: no connection to %s\n", addr.c_str());
    return 1;
  }
  mux::Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.MaxStreamWindowSize = 16000000;
  cfg.AcceptBacklog = n + 1024;
  cfg.LogOutput = nullptr;
  auto s = *mux::Server(std::move(*c), &cfg);
  model::DomainInfoMsg m;
  m.DomainID = "1";
  m.Version = "1.0.0";
  m.AuthToken = "t";
  const std::string info = json::Marshal(m);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<mux::Stream>> held;
  int answered = 0, peak = 0;
  auto last = std::chrono::steady_clock::now();
  bool done = false;
  auto reply = [](mux::Stream& st, std::string_view body) {
    (void)st.Write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + std::string(body));
    (void)st.Close();
  };
  std::thread releaser([&] {
    std::unique_lock l(mu);
    while (!done) {
      cv.wait_for(l, std::chrono::milliseconds(100));
      bool quiet = std::chrono::steady_clock::now() - last > std::chrono::seconds(1);
      if (held.empty() || (answered + static_cast<int>(held.size()) < n && !quiet)) continue;
      auto batch = std::move(held);
      held.clear();
      l.unlock();
      std::vector<std::thread> ws;
      for (size_t w = 0; w < 8; w++)
        ws.emplace_back([&, w] {
          for (size_t i = w; i < batch.size(); i += 8) reply(*batch[i], "ok");
        });
      for (auto& t : ws) t.join();
      l.lock();
      answered += static_cast<int>(batch.size());
    }
  });
  for (;;) {
    auto st = s->AcceptStream();
    if (!st.ok()) break;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      auto r = (*st)->Read(buf, sizeof buf);
      if (!r.ok() || *r == 0) break;
      in.append(buf, *r);
    }
    if (in.find(" /_tarvocloud/") != std::string::npos) {
      // A message may carry a body: read it, then answer.
      if (auto cl = in.find("Content-Length: "); cl != std::string::npos) {
        size_t end = in.find("\r\n\r\n") + 4, len = std::stoul(in.substr(cl + 16));
        while (in.size() < end + len) {
          auto r = (*st)->Read(buf, sizeof buf);
          if (!r.ok() || *r == 0) break;
          in.append(buf, *r);
        }
      }
      reply(**st, in.find("domainInfo") != std::string::npos ? info : "");
      continue;
    }
    std::lock_guard l(mu);
    held.push_back(std::move(*st));
    last = std::chrono::steady_clock::now();
    peak = std::max(peak, static_cast<int>(held.size()));
    if (answered + static_cast<int>(held.size()) >= n) {
      cv.notify_all();
      printf("agent peak held %d\n", peak);
      fflush(stdout);
    }
    if (answered + static_cast<int>(held.size()) >= n) break;
  }
  {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(300), [&] { return held.empty(); });
    done = true;
    cv.notify_all();
  }
  releaser.join();
  // Keep the connection until told to go.
  char ch;
  while (fread(&ch, 1, 1, stdin) == 1) {
  }
  return 0;
}

// The clients: n connections at once, one request each, every reply read to its close.
int RunClients(const std::string& addr, int n, const std::string& token) {
  rlim_t limit = RaiseFileLimit();
  if (limit < static_cast<rlim_t>(n) + 64) {
    printf("clients: open-file limit %llu is below %d\n", static_cast<unsigned long long>(limit), n + 64);
    return 1;
  }
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
  const std::string req =
      "GET /tvr1/1_0/api/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Cloud-Auth: " + token + "\r\n\r\n";
  struct C {
    int fd = -1;
    bool sent = false;
    std::string got;
  };
  std::vector<C> cs(n);
  int ep = epoll_create1(0);
  int open = 0, failed = 0;
  for (int i = 0; i < n; i++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      failed++;
      continue;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
      close(fd);
      failed++;
      continue;
    }
    cs[i].fd = fd;
    epoll_event ev{.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP, .data = {.u32 = static_cast<uint32_t>(i)}};
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    open++;
  }
  int ok = 0, bad = 0;
  std::vector<epoll_event> evs(1024);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  char buf[4096];
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
    for (int e = 0; e < k; e++) {
      C& c = cs[evs[e].data.u32];
      if (c.fd < 0) continue;
      bool end = false;
      if (!c.sent && (evs[e].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || write(c.fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
          end = true;
        } else {
          c.sent = true;
          epoll_event ev{.events = EPOLLIN | EPOLLRDHUP, .data = evs[e].data};
          epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if (!end && c.sent && (evs[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          ssize_t r = read(c.fd, buf, sizeof buf);
          if (r > 0) {
            c.got.append(buf, static_cast<size_t>(r));
            continue;
          }
          if (r == 0 || errno != EAGAIN) end = true;
          break;
        }
      }
      if (end) {
        bool good =
            c.got.rfind("HTTP/1.1 200", 0) == 0 && c.got.size() >= 2 && c.got.compare(c.got.size() - 2, 2, "ok") == 0;
        (good ? ok : bad)++;
        close(c.fd);
        c.fd = -1;
        c.got.clear();
        open--;
      }
    }
  }
  printf("clients %d: %d answered 200, %d failed or cut, %d unfinished, %d never connected\n", n, ok, bad, open,
         failed);
  fflush(stdout);
  return 0;
}

std::string DeviceToken() {
  std::string input = local_tarvocloud::util::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      local_tarvocloud::util::Base64URLEncode(R"({"DomainID":1,"Type":"device"})");
  return input + "." + local_tarvocloud::util::Base64URLEncode(*crypto::HMAC(crypto::Hash::kSHA256, "device", input));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::string(argv[1]) == "agent") return RunAgent(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "clients") return RunClients(argv[2], std::atoi(argv[3]), argv[4]);
  int n = 10000;
  http::ServerOptions opts;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--max-conns=", 0) == 0)
      opts.max_conns = std::stoul(a.substr(12));
    else
      n = std::atoi(a.c_str());
  }
  rlim_t limit = RaiseFileLimit();
  printf("requests %d, relay connection cap %zu (0: none), open-file limit raised to %llu\n", n, opts.max_conns,
         static_cast<unsigned long long>(limit));

  tctest::fakehttp::Server cloud;
  std::shared_ptr<mux::Listener> agents = std::move(*mux::ListenTCP("127.0.0.1:0"));
  std::string reply = core::Sprintf(R"({"connAddr":"%s","connSecured":false,"runProxy":true})", agents->Addr());
  cloud.AnswerWith([reply](const tctest::fakehttp::Seen& s) -> tctest::fakehttp::Reply {
    if (s.path == "/api/v3/tvc-backend/tvrConn") return {.body = reply};
    return {.body = R"({"resultObject":{"key":"1_0","auth_error":""}})"};
  });
  srv::Config cfg;
  cfg.TVRPublicHost = "tunnel.example";
  cfg.TVRInstanceName = "tvr1";
  cfg.TarvoCloudAddr = cloud.Addr();
  cfg.JWTSecret = "access";
  cfg.DeviceTokenSecret = "device";
  auto server = std::move(*srv::NewTVRServer(cfg));
  std::jthread accept([&] { server->RunAgentConnectionHandlerWithListener(agents); });
  srv::PublicFrontOptions fo;
  fo.server = opts;
  auto relay = std::make_unique<srv::PublicFront>(
      server->conns(), logging::Logger(), *srv::InitMetrics(),
      srv::NewAuthChecker(*srv::NewBackendClient(cloud.Addr(), "access", "device", false), logging::Logger()),
      std::make_shared<srv::AuditSender>(false, std::make_shared<srv::LoggingQueue>(logging::Logger())), fo);
  auto rl = std::move(*mux::ListenTCP("127.0.0.1:0"));
  std::string relay_addr = rl->Addr();
  std::jthread relay_t([&relay, rl = std::move(rl)]() mutable { (void)relay->Serve(std::move(rl)); });

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Status before = ReadStatus();
  auto agent = tctest::subprocess::Child::Start({"/proc/self/exe", "agent", agents->Addr(), std::to_string(n)});
  if (!agent.ok()) return 1;
  for (int i = 0; i < 100 && !server->conns().GetConn("1_0"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!server->conns().GetConn("1_0")) {
    (*agent)->Kill(SIGKILL);
    (void)(*agent)->Wait(5 * core::Second);
    printf("the agent did not register: %s\n", (*agent)->Stderr().c_str());
    _exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the adding ends
  Status idle = ReadStatus();
  printf("idle registered agent: tunnel RSS %ld KiB -> %ld KiB (+%ld KiB), threads %ld -> %ld\n", before.rss_kib,
         idle.rss_kib, idle.rss_kib - before.rss_kib, before.threads, idle.threads);

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_threads{0}, peak_rss{0};
  std::thread sampler([&] {
    while (sampling) {
      Status s = ReadStatus();
      peak_threads = std::max(peak_threads.load(), s.threads);
      peak_rss = std::max(peak_rss.load(), s.rss_kib);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = std::chrono::steady_clock::now();
  auto clients =
      tctest::subprocess::Child::Start({"/proc/self/exe", "clients", relay_addr, std::to_string(n), DeviceToken()});
  if (!clients.ok()) return 1;
  auto line = (*clients)->ReadLine(330 * core::Second);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sampling = false;
  sampler.join();
  Status after = ReadStatus();
  printf("%s\n", line ? line->c_str() : "clients: no answer");
  (*agent)->CloseStdin();
  for (;;) {
    auto l = (*agent)->ReadLine(2 * core::Second);
    if (!l) break;
    printf("%s\n", l->c_str());
  }
  const long peak_kib = std::max(peak_rss.load(), after.hwm_kib);
  printf("in %.1f s; tunnel peak threads %ld (the sampler among them), peak RSS %ld KiB (%.2f GiB)\n", secs,
         peak_threads.load(), peak_kib, double(peak_kib) / (1 << 20));
  printf("aims: threads under 64: %s; resident under 1 GiB: %s\n", peak_threads.load() < 64 ? "met" : "NOT met",
         peak_kib < (1 << 20) ? "met" : "NOT met");
  // One agent's growth holds the first agent's one-off costs; idle_agents_bench gives the
  // average over many.
  printf("idle agent under 64 KiB (first agent, one-off costs in): %s\n",
         idle.rss_kib - before.rss_kib < 64 ? "met" : "NOT met");
  fflush(stdout);
  (void)(*clients)->Wait(5 * core::Second);
  (*agent)->Kill(SIGKILL);
  (void)(*agent)->Wait(5 * core::Second);
  relay->Close();
  server->StopAgentHandler();
  _exit(0);  // the streams the agent left are not waited for
}
