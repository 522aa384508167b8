// Resident memory of the tunnel per idle registered agent: the tunnel runs here, the
// agents in a child process (this program with "agents ADDR N"), so only the tunnel's
// growth is measured.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "platform/json/json.h"
#include "testing/subprocess/subprocess.h"

namespace mux = local_tarvocloud::lib::mux;
namespace srv = local_tarvocloud::tarvorp::server;
namespace model = local_tarvocloud::model;

namespace {

long RSSKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// One agent: hello, then answers the tunnel's requests on each stream.
void Agent(const std::string& addr, int domain) {
  auto c = mux::DialTCP(addr);
  if (!c.ok() || mux::WriteAll(**c, "HelloFromTvrAgent")) return;
  mux::Config cfg;
  cfg.EnableKeepAlive = false;
  cfg.MaxStreamWindowSize = 16000000;
  cfg.LogOutput = nullptr;
  auto s = *mux::Server(std::move(*c), &cfg);
  model::DomainInfoMsg m;
  m.DomainID = std::to_string(domain);
  m.Version = "1.0.0";
  std::string info = json::Marshal(m);
  for (;;) {
    auto st = s->AcceptStream();
    if (!st.ok()) return;
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto r = (*st)->Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) break;
        in.append(buf, *r);
        continue;
      }
      std::string head = in.substr(0, end);
      size_t len = 0;
      if (auto cl = head.find("Content-Length: "); cl != std::string::npos) len = std::stoul(head.substr(cl + 16));
      while (in.size() < end + 4 + len) {
        auto r = (*st)->Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) return;
        in.append(buf, *r);
      }
      in.erase(0, end + 4 + len);
      std::string body = head.find("domainInfo") != std::string::npos ? info : "";
      if ((*st)->Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "agents") {
    int n = std::atoi(argv[3]);
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++) ts.emplace_back(Agent, std::string(argv[2]), i + 1);
    for (auto& t : ts) t.join();
    return 0;
  }
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  auto registry = *srv::InitMetrics();
  srv::ConnServiceConfig cfg;
  cfg.publicHost = "t";
  cfg.serverName = "tvr";
  srv::ConnService svc(cfg, *srv::NewBackendClient("", "", "", true), srv::NewInMemoryConnStore(),
                       std::make_shared<srv::LoggingQueue>(logging::Logger()), registry, logging::Logger());
  auto l = *mux::ListenTCP("127.0.0.1:0");
  std::atomic<int> added{0};
  std::thread acceptor([&] {
    for (int i = 0; i < n; i++) {
      auto c = l->Accept();
      if (!c.ok()) return;
      auto holder = std::make_shared<std::unique_ptr<mux::ByteConn>>(std::move(*c));
      core::Go("add", [&, holder] {
        if (svc.AddConnSafe(std::move(*holder), "c" + std::to_string(added.load())).ok()) added++;
      });
    }
  });
  // Warm up the process (threads, pools) with the first agents before the baseline.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = RSSKiB();
  auto child = tctest::subprocess::Child::Start({"/proc/self/exe", "agents", l->Addr(), std::to_string(n)});
  if (!child.ok()) return 1;
  for (int i = 0; i < 600 && added < n; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the adding threads end
  long after = RSSKiB();
  printf("agents %d registered %d: RSS %ld KiB -> %ld KiB, %.1f KiB per idle agent\n", n, added.load(), before, after,
         double(after - before) / std::max(1, added.load()));
  acceptor.join();
  svc.RemoveAll();
  (*child)->Kill(SIGKILL);
  (void)(*child)->Wait(5 * core::Second);
  return 0;
}
