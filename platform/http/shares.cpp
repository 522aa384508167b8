#include "platform/http/shares.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>

#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/http/budget.h"
#include "platform/http/clientaddr.h"
#include "platform/http/request.h"
#include "platform/net/net.h"
#include "platform/net/reactor.h"

namespace http {

struct ClientShares::State {
  std::atomic<size_t> conns{kDefaultConnsPerListener};
  std::atomic<size_t> requests{kDefaultRequests};
  std::atomic<size_t> handlers{kDefaultHandlerThreads / 8};
  // Set at start-up and read by every request: readers share the lock.
  mutable core::SharedMutex trusted_mu;
  std::vector<net::IPNet> trusted TC_GUARDED_BY(trusted_mu);
  mutable core::Mutex mu;
  std::unordered_map<std::string, std::weak_ptr<ClientCount>> counts TC_GUARDED_BY(mu);
  size_t sweep_at TC_GUARDED_BY(mu) = 1024;
};

namespace {
std::atomic<size_t> g_handler_threads{ClientShares::kDefaultHandlerThreads};

template <std::atomic<size_t> ClientCount::*Count>
bool Take(ClientCount& c, size_t share) {
  size_t n = (c.*Count).fetch_add(1, std::memory_order_relaxed);
  if (share > 0 && n >= share) {
    (c.*Count).fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}
}  // namespace

ClientShares::ClientShares() : st_(std::make_unique<State>()) {
  core::WriterLock l(st_->trusted_mu);
  st_->trusted = LoopbackNetworks();
}

ClientShares::~ClientShares() = default;

ClientShares& ClientShares::Process() {
  static ClientShares* s = new ClientShares();  // never destroyed: places may outlive statics
  return *s;
}

void ClientShares::SetConnsPerListener(size_t n) { st_->conns.store(n, std::memory_order_relaxed); }
size_t ClientShares::ConnsPerListener() const { return st_->conns.load(std::memory_order_relaxed); }
void ClientShares::SetRequests(size_t n) { st_->requests.store(n, std::memory_order_relaxed); }
size_t ClientShares::Requests() const { return st_->requests.load(std::memory_order_relaxed); }
void ClientShares::SetHandlers(size_t n) { st_->handlers.store(n, std::memory_order_relaxed); }
size_t ClientShares::Handlers() const { return st_->handlers.load(std::memory_order_relaxed); }

void ClientShares::SetTrustedProxies(std::vector<net::IPNet> nets) {
  core::WriterLock l(st_->trusted_mu);
  st_->trusted = std::move(nets);
}

bool ClientShares::Trusted(std::string_view peer) const {
  std::string host(peer);
  if (auto hp = net::SplitHostPort(peer); hp.ok()) host = hp->first;
  auto ip = net::ParseIP(host);
  if (!ip) return false;
  core::ReaderLock l(st_->trusted_mu);
  for (const auto& n : st_->trusted)
    if (n.Contains(*ip)) return true;
  return false;
}

std::string ClientShares::KeyOf(const Request& r) const { return KeyOf(r.remote_addr, r.header); }

std::string ClientShares::KeyOf(std::string_view remote_addr, const Header& h) const {
  core::ReaderLock l(st_->trusted_mu);
  return net::ShareKey(ClientAddress(remote_addr, h, st_->trusted));
}

std::shared_ptr<ClientCount> ClientShares::CountOf(const std::string& client) {
  core::MutexLock l(st_->mu);
  auto& w = st_->counts[client];
  auto c = w.lock();
  if (!c) {
    c = std::make_shared<ClientCount>();
    w = c;
  }
  // Clients no one keeps any more leave once the table has grown.
  if (st_->counts.size() >= st_->sweep_at) {
    std::erase_if(st_->counts, [](const auto& e) { return e.second.expired(); });
    st_->sweep_at = std::max<size_t>(1024, 2 * st_->counts.size());
  }
  return c;
}

bool ClientShares::TakeRequest(const std::string& client, RequestPlace& place) {
  return TakeRequest(CountOf(client), place);
}

bool ClientShares::TakeRequest(const std::shared_ptr<ClientCount>& count, RequestPlace& place) {
  place.Release();
  if (!Take<&ClientCount::running>(*count, Requests())) return false;
  place = RequestPlace(count);
  return true;
}

bool ClientShares::TakeRequest(ClientCount& count, RequestPlace& place) {
  place.Release();
  if (!Take<&ClientCount::running>(count, Requests())) return false;
  place = RequestPlace(count);
  return true;
}

size_t ClientShares::RequestsOf(const std::string& client) const {
  core::MutexLock l(st_->mu);
  auto it = st_->counts.find(client);
  if (it == st_->counts.end()) return 0;
  auto c = it->second.lock();
  return c ? c->running.load(std::memory_order_relaxed) : 0;
}

bool ClientShares::TakeHandler(const std::shared_ptr<ClientCount>& count, HandlerPlace& place) {
  place.Release();
  if (!Take<&ClientCount::handling>(*count, Handlers())) return false;
  place = HandlerPlace(count);
  return true;
}

bool ClientShares::TakeHandler(ClientCount& count, HandlerPlace& place) {
  place.Release();
  if (!Take<&ClientCount::handling>(count, Handlers())) return false;
  place = HandlerPlace(count);
  return true;
}

bool ClientShares::TakeHandler(const std::string& client, HandlerPlace& place) {
  return TakeHandler(CountOf(client), place);
}

size_t ClientShares::HandlersOf(const std::string& client) const {
  core::MutexLock l(st_->mu);
  auto it = st_->counts.find(client);
  if (it == st_->counts.end()) return 0;
  auto c = it->second.lock();
  return c ? c->handling.load(std::memory_order_relaxed) : 0;
}

std::string PeerKey(std::string_view peer) {
  if (auto hp = net::SplitHostPort(peer); hp.ok()) return net::ShareKey(hp->first);
  return net::ShareKey(peer);
}

void SetClientShares(int64_t body_bytes, int64_t conns_per_listener, int64_t requests) {
  BodyBudget::Process().SetClientShare(std::max<int64_t>(body_bytes, 0));
  ClientShares::Process().SetConnsPerListener(static_cast<size_t>(std::max<int64_t>(conns_per_listener, 0)));
  ClientShares::Process().SetRequests(static_cast<size_t>(std::max<int64_t>(requests, 0)));
}

void SetHandlerThreads(int64_t threads, int64_t per_client) {
  const size_t n = threads > 0 ? static_cast<size_t>(threads) : ClientShares::kDefaultHandlerThreads;
  g_handler_threads.store(n, std::memory_order_relaxed);
  HandlerThreads().SetMaxThreads(n);
  ClientShares::Process().SetHandlers(per_client > 0 ? static_cast<size_t>(per_client) : std::max<size_t>(n / 8, 1));
}

size_t HandlerThreadsMax() { return g_handler_threads.load(std::memory_order_relaxed); }

namespace {
std::atomic<int64_t> g_handler_wait{kDefaultHandlerWait.Nanoseconds()};

// The handlers started on the pool and those waiting for it, by client. The pool's own queue
// would serve them in order of arrival: a few clients that queue many would hold every other
// one behind them.
struct Starts {
  struct Waiter {
    uint64_t id;
    core::Time deadline;
    HandlerJob job;
  };
  struct Client {
    size_t running = 0;
    // When one of its handlers last started (or it began to wait), in starts.
    uint64_t turn = 0;
    std::deque<Waiter> waiting;
  };
  core::Mutex mu;
  // Handlers started and not yet done (or gone with their connections).
  size_t busy TC_GUARDED_BY(mu) = 0;
  size_t waiting TC_GUARDED_BY(mu) = 0;
  uint64_t turns TC_GUARDED_BY(mu) = 0, ids TC_GUARDED_BY(mu) = 0;
  // Clients by key; a node keeps its place while it is in the map.
  std::unordered_map<std::string, Client> clients TC_GUARDED_BY(mu);
  // Clients that wait, the next to start first.
  std::set<std::tuple<size_t, uint64_t, Client*>> order TC_GUARDED_BY(mu);

  void Unorder(Client& c) TC_REQUIRES(mu) {
    if (!c.waiting.empty()) order.erase({c.running, c.turn, &c});
  }
  void Order(Client& c) TC_REQUIRES(mu) {
    if (!c.waiting.empty()) order.insert({c.running, c.turn, &c});
  }
  // Clients with nothing running or waiting leave once the table has grown: a client that
  // comes again finds its place without a new one made for each request.
  size_t sweep_at TC_GUARDED_BY(mu) = 1024;
  void Sweep() TC_REQUIRES(mu) {
    if (clients.size() < sweep_at) return;
    std::erase_if(clients, [](const auto& e) { return e.second.running == 0 && e.second.waiting.empty(); });
    sweep_at = std::max<size_t>(1024, 2 * clients.size());
  }
  // A handler of c is done with its place.
  void Done(Client& c) TC_REQUIRES(mu) {
    busy--;
    Unorder(c);
    c.running--;
    Order(c);
  }
  // The next waiter out of the queue: counted as started, or (due) past its deadline, to go
  // late instead, counted as nothing; false when nothing waits or the pool is full.
  bool Next(size_t cap, core::Time now, Client*& to, HandlerJob& job, bool& due) TC_REQUIRES(mu) {
    if (order.empty()) return false;
    Client& c = *std::get<2>(*order.begin());
    due = !now.Before(c.waiting.front().deadline);
    if (!due && busy >= cap) return false;
    Unorder(c);
    job = std::move(c.waiting.front().job);
    c.waiting.pop_front();
    waiting--;
    if (due) {
      Order(c);
      return true;
    }
    c.running++;
    c.turn = ++turns;
    Order(c);
    busy++;
    to = &c;
    return true;
  }
  // Waiter id of client, out of the queue; none when it started meanwhile.
  std::vector<HandlerJob> Take(const std::string& client, uint64_t id) TC_REQUIRES(mu) {
    std::vector<HandlerJob> got;
    auto it = clients.find(client);
    if (it == clients.end()) return got;
    Client& c = it->second;
    Unorder(c);
    for (auto w = c.waiting.begin(); w != c.waiting.end(); ++w)
      if (w->id == id) {
        got.push_back(std::move(w->job));
        c.waiting.erase(w);
        waiting--;
        break;
      }
    Order(c);
    return got;
  }
  // The waiters of client past their deadlines, out of the queue.
  std::vector<HandlerJob> Due(const std::string& client, core::Time now) TC_REQUIRES(mu) {
    std::vector<HandlerJob> due;
    auto it = clients.find(client);
    if (it == clients.end()) return due;
    Client& c = it->second;
    Unorder(c);
    for (auto w = c.waiting.begin(); w != c.waiting.end();) {
      if (!now.Before(w->deadline)) {
        due.push_back(std::move(w->job));
        w = c.waiting.erase(w);
        waiting--;
      } else {
        ++w;
      }
    }
    Order(c);
    return due;
  }
};

Starts& TheStarts() {
  static auto* s = new Starts();  // never destroyed: handlers may outlive statics
  return *s;
}

// The handler's client while the thread runs one started here; null once it left the pool.
thread_local Starts::Client* t_started = nullptr;

size_t PoolCap() { return HandlerThreads().MaxThreads(); }

void Late(HandlerJob job) {
  try {
    if (ConnThreads().TryPost(job.late)) return;
  } catch (const std::exception&) {
  }
  job.lost();
}

void Serve(Starts::Client* c, std::function<void()> run);

// Posts a handler counted as started for c; false (the count given back) when no thread could
// be had.
bool TryServe(Starts::Client* c, std::function<void()> run) {
  try {
    if (HandlerThreads().TryPost([c, run = std::move(run)]() mutable { Serve(c, std::move(run)); })) return true;
  } catch (const std::exception&) {
  }
  auto& s = TheStarts();
  core::MutexLock l(s.mu);
  s.Done(*c);
  return false;
}

// Starts what waits while the pool has room; what waited past its deadline goes late.
void Fill() {
  auto& s = TheStarts();
  const size_t cap = PoolCap();
  for (;;) {
    Starts::Client* c = nullptr;
    HandlerJob job;
    bool due;
    {
      core::MutexLock l(s.mu);
      if (!s.Next(cap, core::Now(), c, job, due)) return;
    }
    if (due)
      Late(std::move(job));
    else if (!TryServe(c, std::move(job.run)))
      job.lost();
  }
}

// On a thread of the pool: c's handler, then, while the pool stays full, the next in turn on
// the same thread.
void Serve(Starts::Client* c, std::function<void()> run) {
  auto& s = TheStarts();
  while (c) {
    t_started = c;
    try {
      run();
    } catch (const std::exception& e) {
      core::ReportThreadFailure("http-handler", e.what());
    } catch (...) {
      core::ReportThreadFailure("http-handler", "unknown exception");
    }
    run = nullptr;           // what the handler held goes before the next one
    if (!t_started) return;  // left the pool with its connection, its place given back
    t_started = nullptr;
    const size_t cap = PoolCap();
    {
      core::MutexLock l(s.mu);
      s.Done(*c);
    }
    c = nullptr;
    for (;;) {
      HandlerJob job;
      bool due = false;
      {
        core::MutexLock l(s.mu);
        if (!s.Next(cap, core::Now(), c, job, due)) return;
      }
      if (!due) {
        run = std::move(job.run);
        break;
      }
      Late(std::move(job));
    }
  }
}

}  // namespace

bool StartHandler(const std::string& client, HandlerJob job) {
  auto& s = TheStarts();
  const size_t cap = PoolCap();
  Starts::Client* c;
  uint64_t id;
  core::Time deadline;
  {
    core::MutexLock l(s.mu);
    s.Sweep();
    c = &s.clients.try_emplace(client).first->second;
    if (s.busy < cap && s.waiting == 0) {
      s.busy++;
      c->running++;  // it waits for nothing: not in the order
    } else {
      id = ++s.ids;
      deadline = core::Now().Add(HandlerWait());
      s.Unorder(*c);
      if (c->waiting.empty()) c->turn = ++s.turns;
      c->waiting.push_back({id, deadline, std::move(job)});
      s.Order(*c);
      s.waiting++;
      c = nullptr;
    }
  }
  if (c) return TryServe(c, std::move(job.run));
  // The deadline is kept by the reactor, which holds no thread for it; a waiter started
  // meanwhile is not found then.
  std::vector<HandlerJob> due;
  bool watched = false;
  try {
    watched = net::Reactor::Process().Watch(-1, deadline, [client](net::Reactor::Wake) {
      auto& s = TheStarts();
      std::vector<HandlerJob> due;
      {
        core::MutexLock l(s.mu);
        due = s.Due(client, core::Now());
      }
      for (auto& j : due) Late(std::move(j));
    });
  } catch (const std::exception&) {
  }
  if (!watched) {
    // Nothing would keep its deadline: it is answered now rather than wait unbounded.
    core::MutexLock l(s.mu);
    due = s.Take(client, id);
  }
  for (auto& j : due) Late(std::move(j));
  Fill();  // room the pool gained meanwhile (a raised bound) goes to what waits
  return true;
}

void LeaveHandlerThreads() {
  Starts::Client* c = std::exchange(t_started, nullptr);
  core::TaskPool::Leave();
  if (!c) return;
  {
    auto& s = TheStarts();
    core::MutexLock l(s.mu);
    s.Done(*c);
  }
  Fill();
}

size_t HandlersWaiting() {
  auto& s = TheStarts();
  core::MutexLock l(s.mu);
  return s.waiting;
}

void SetHandlerWait(core::Duration wait) {
  g_handler_wait.store(wait.Nanoseconds() > 0 ? wait.Nanoseconds() : kDefaultHandlerWait.Nanoseconds(),
                       std::memory_order_relaxed);
}

core::Duration HandlerWait() { return core::Duration(g_handler_wait.load(std::memory_order_relaxed)); }

core::TaskPool& HandlerThreads() {
  // Never destroyed: its threads may outlive the process's statics.
  static auto* pool = new core::TaskPool("http-handler", HandlerThreadsMax(), 5 * core::Second);
  return *pool;
}

core::TaskPool& ConnThreads() {
  static auto* pool = new core::TaskPool("http-conn", core::TaskPool::kUnbounded, 5 * core::Second);
  return *pool;
}

}  // namespace http
