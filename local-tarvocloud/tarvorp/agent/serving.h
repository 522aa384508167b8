#pragma once
// The agent's streams on the event loop. Each stream's request head is read without a
// thread; a plain request to the installation is relayed by a state machine over kept-alive
// connections to the site, and everything else (the agent's own routes, the cloud-client
// API, websockets, RTSP, gRPC, anything unusual) goes with the bytes already read to the
// blocking HTTP server.
#include <atomic>
#include <chrono>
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

// Idle kept-alive connections to the installation, by address. A connection is only ever
// dialled when none is idle, so what is kept never exceeds the peak in use; the cap bounds
// a burst, and connections left unused for max_idle go once the pool is next touched (in
// another loop's shard, at most a second later). A connection is kept in the shard of the
// loop its completions run on: every exchange takes one back and puts it again, and a loop
// finds its own in its shard, beside no other loop's lock.
class SitePool {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SitePool(std::shared_ptr<TaskPool> pool, size_t per_site = 64, core::Duration max_idle = 30 * core::Second)
      : pool_(std::move(pool)), per_site_(per_site), max_idle_(max_idle) {}
  ~SitePool();
  // A connection that still looks open, or null; one whose completions run on the thread
  // near (the caller's loop) first, so its steps wake no other loop.
  std::unique_ptr<lib::mux::ByteConn> Take(const std::string& addr, std::thread::id near = {});
  // thread: where the connection's completions run, when known.
  void Put(const std::string& addr, std::unique_ptr<lib::mux::ByteConn> c, std::thread::id thread = {});
  size_t Idle(const std::string& addr);
  // Closes what has been idle for max_idle by now.
  void Sweep(Clock::time_point now);
  void CloseAll();

 private:
  struct Kept {
    std::unique_ptr<lib::mux::ByteConn> c;
    std::thread::id thread;
    Clock::time_point since;
    // The order of the puts over all shards: the most recently used is the highest.
    uint64_t seq;
  };
  // One address's idle connections in one shard, oldest first, with the count of all the
  // shards' (the cap's), which every shard's queue of the address shares.
  struct Queue {
    std::deque<Kept> q;
    std::shared_ptr<std::atomic<size_t>> total;
  };
  struct Shard {
    core::Mutex mu;
    std::map<std::string, Queue, std::less<>> idle TC_GUARDED_BY(mu);
  };
  // More shards than loops, so loops rarely share one.
  static constexpr size_t kShards = 16;  // the 4 bits ShardOf takes
  // Thread ids are aligned addresses alike in their low bits: their high bits after a
  // multiplication pick the shard.
  Shard& ShardOf(std::thread::id t) {
    return shards_[(uint64_t{std::hash<std::thread::id>{}(t)} * 0x9E3779B97F4A7C15ull) >> 60];
  }
  Queue& QueueLocked(Shard& s, const std::string& addr) TC_REQUIRES(s.mu);
  // The most recently used of a shard's connections to addr, or with near set of those
  // whose completions run there; null when it has none such.
  std::unique_ptr<lib::mux::ByteConn> TakeFrom(Shard& s, const std::string& addr, std::thread::id near,
                                               Clock::time_point now,
                                               std::vector<std::unique_ptr<lib::mux::ByteConn>>& old);
  // drop_empty: addresses left without a connection go too (the periodic sweeps).
  void SweepLocked(Shard& s, Clock::time_point now, std::vector<std::unique_ptr<lib::mux::ByteConn>>& out,
                   bool drop_empty = true) TC_REQUIRES(s.mu);
  // Every shard is swept when any is touched, at most once a second (or max_idle).
  void SweepOthers(Clock::time_point now, std::vector<std::unique_ptr<lib::mux::ByteConn>>& out);

  std::shared_ptr<TaskPool> pool_;
  size_t per_site_;
  core::Duration max_idle_;
  Shard shards_[kShards];
  // Per address, the shared count of idle connections over all shards.
  core::Mutex totals_mu_;
  std::map<std::string, std::shared_ptr<std::atomic<size_t>>, std::less<>> totals_ TC_GUARDED_BY(totals_mu_);
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> next_sweep_ns_{0};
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
