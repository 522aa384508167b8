#pragma once
// The agent's streams on the event loop. Each stream's request head is read without a
// thread; a plain request to the installation is relayed by a state machine over kept-alive
// connections to the site, and everything else (the agent's own routes, the cloud-client
// API, websockets, RTSP, gRPC, anything unusual) goes with the bytes already read to the
// blocking HTTP server.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/tarvorp/agent/agent.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/log/log.h"

namespace http {
class Server;
}

namespace local_tarvocloud::tarvorp::agent {

// The private URL of a prefix ("" the default one) as host and path.
std::pair<std::string, std::string> HostAndSuffix(const Config& c, const std::string& prefix);

namespace loop {

// The steps that must block (dialling, token exchange) and closes run on core::TaskPools,
// so the loop's threads never do.
using core::TaskPool;

// Closes a connection without waiting, whatever thread it is on.
void CloseLater(std::unique_ptr<lib::mux::ByteConn> c, const std::shared_ptr<TaskPool>& pool);

// Idle kept-alive connections to the installation, by address.
class SitePool {
 public:
  explicit SitePool(std::shared_ptr<TaskPool> pool, size_t per_site = 16) : pool_(std::move(pool)), per_site_(per_site) {}
  ~SitePool();
  // A connection that still looks open, or null.
  std::unique_ptr<lib::mux::ByteConn> Take(const std::string& addr);
  void Put(const std::string& addr, std::unique_ptr<lib::mux::ByteConn> c);
  size_t Idle(const std::string& addr);
  void CloseAll();

 private:
  std::shared_ptr<TaskPool> pool_;
  size_t per_site_;
  core::Mutex mu_;
  std::map<std::string, std::vector<std::unique_ptr<lib::mux::ByteConn>>> idle_ TC_GUARDED_BY(mu_);
};

// The token exchanger as the agent holds it now.
class TexSlot {
 public:
  std::shared_ptr<TokenExchanger> Get() {
    core::MutexLock l(mu_);
    return tex_;
  }
  void Set(std::shared_ptr<TokenExchanger> t) {
    core::MutexLock l(mu_);
    tex_ = std::move(t);
  }

 private:
  core::Mutex mu_;
  std::shared_ptr<TokenExchanger> tex_ TC_GUARDED_BY(mu_);
};

struct Limits {
  // The whole head within this, from the stream's start or the head's first byte.
  core::Duration head = 10 * core::Second;
  // A kept-alive stream waiting for its next request.
  core::Duration idle = 120 * core::Second;
  // A request body that makes no progress.
  core::Duration body = 60 * core::Second;
  // Silence of the site, its reply's head included; the cloud side waits as long.
  core::Duration site = 5 * core::Minute;
  core::Duration connect = 30 * core::Second;
};

// What every stream of one tunnel connection shares; it outlives the streams.
struct Env {
  Config cfg;
  logging::Logger log;
  bool has_cc = false;
  Limits limits;
  std::shared_ptr<http::Server> fallback;
  // Dials and token exchanges, which may take long; closes apart, so a site that does not
  // answer never holds them up.
  std::shared_ptr<TaskPool> pool, closer;
  std::shared_ptr<SitePool> sites;
  std::shared_ptr<TexSlot> tex;
};

class StreamServer {
 public:
  explicit StreamServer(std::shared_ptr<Env> env);
  ~StreamServer();
  // Takes the stream over; returns at once.
  void Serve(std::unique_ptr<lib::mux::Stream> st);
  // Ends every exchange in progress (the session is gone).
  void CloseAll();

  struct Live;

 private:
  std::shared_ptr<Env> env_;
  std::shared_ptr<Live> live_;
};

}  // namespace loop
}  // namespace local_tarvocloud::tarvorp::agent
