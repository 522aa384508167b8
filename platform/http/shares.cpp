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

void SetLargestWholeBody(int64_t bytes) {
  if (bytes <= 0) return;
  // The disk holds it while it comes; memory counts what its route reads of it.
  for (BodyBudget* b : {&BodyBudget::Spill(), &BodyBudget::Process()}) {
    if (b->Limit() > 0 && b->Limit() < bytes) b->SetLimit(bytes);
    // Asked after the limit: a share left to its default is an eighth of the limit it has now.
    if (const int64_t share = b->ClientShare(); share >= 0 && share < bytes) b->SetClientShare(bytes);
  }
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
}  // namespace

// A client of the handler pool: what it has running, and (under the starts' lock) its place in
// the order of those that wait.
struct HandlerClient {
  struct Waiter {
    uint64_t id;
    core::Time deadline;
    // A client keeps its place while anything of it waits: the task keeps the client.
    std::unique_ptr<HandlerTask> task;
  };
  // Its handlers started and not yet done. Changed without the lock while nothing waits; the
  // order reads it (as keyed) once the queue has formed, which sends every change to the lock.
  std::atomic<size_t> running{0};
  // When one of its handlers last started (or it began to wait), in starts.
  uint64_t turn = 0;
  // running as its place in the order has it.
  size_t keyed = 0;
  std::deque<Waiter> waiting;
};

// The client a task keeps.
struct HandlerTasks {
  static std::shared_ptr<HandlerClient>& Client(HandlerTask& t) { return t.client_; }
};

namespace {

// HandlerJob's closures as a task.
class JobTask final : public HandlerTask {
 public:
  explicit JobTask(HandlerJob job) : job_(std::move(job)) {}
  void Run() override { job_.run(); }
  void Late() override { job_.late(); }
  void Lost() override { job_.lost(); }

 private:
  HandlerJob job_;
};

using Task = std::unique_ptr<HandlerTask>;

// The handlers started on the pool and those waiting for it, by client. The pool's own queue
// would serve them in order of arrival: a few clients that queue many would hold every other
// one behind them.
//
// While nothing waits, a start and an end are one atomic step each on `word` (and on the
// client's count): no lock and no look-up. Past the pool's bound the first waiter sets kQueued
// under the lock, and from then every start and end takes the lock until the queue is empty.
// A start or end that read the word before kQueued was set fails its exchange and takes the lock
// too, so none is lost between the two paths.
struct Starts {
  using Client = HandlerClient;
  using Waiter = HandlerClient::Waiter;
  static constexpr uint64_t kQueued = uint64_t{1} << 63;
  // Handlers started and not yet done (or gone with their connections), with kQueued.
  std::atomic<uint64_t> word{0};
  static size_t Busy(uint64_t w) { return static_cast<size_t>(w & ~kQueued); }

  core::Mutex mu;
  size_t waiting TC_GUARDED_BY(mu) = 0;
  uint64_t turns TC_GUARDED_BY(mu) = 0, ids TC_GUARDED_BY(mu) = 0;
  // Clients that wait, the next to start first.
  std::set<std::tuple<size_t, uint64_t, Client*>> order TC_GUARDED_BY(mu);

  // Clients by key, for callers that keep none (a connection keeps its client's).
  core::Mutex table_mu;
  std::unordered_map<std::string, std::weak_ptr<Client>> table TC_GUARDED_BY(table_mu);
  size_t sweep_at TC_GUARDED_BY(table_mu) = 1024;

  void Unorder(Client& c) TC_REQUIRES(mu) {
    if (!c.waiting.empty()) order.erase({c.keyed, c.turn, &c});
  }
  void Order(Client& c) TC_REQUIRES(mu) {
    if (c.waiting.empty()) return;
    c.keyed = c.running.load();
    order.insert({c.keyed, c.turn, &c});
  }
  void Queued() TC_REQUIRES(mu) {
    if (waiting++ == 0) word.fetch_or(kQueued);
  }
  void Unqueued(size_t n = 1) TC_REQUIRES(mu) {
    waiting -= n;
    if (n > 0 && waiting == 0) word.fetch_and(~kQueued);
  }
  // A start without the lock: counted, or false (c's count taken all the same) when the pool
  // is full or something waits.
  bool StartFast(Client& c, size_t cap) {
    // The client's count first: once the queue forms it reads counts already moved.
    c.running.fetch_add(1);
    uint64_t w = word.load();
    while (!(w & kQueued) && Busy(w) < cap)
      if (word.compare_exchange_weak(w, w + 1)) return true;
    return false;
  }
  // The same for a handler done; false while something waits: DoneLocked then.
  bool DoneFast(Client& c) {
    c.running.fetch_sub(1);
    uint64_t w = word.load();
    while (!(w & kQueued))
      if (word.compare_exchange_weak(w, w - 1)) return true;
    return false;
  }
  void DoneLocked(Client& c) TC_REQUIRES(mu) {
    word.fetch_sub(1);
    Unorder(c);
    Order(c);  // its count moved without the lock
  }
  // The next waiter out of the queue: counted as started, or (due) past its deadline, to go
  // late instead, counted as nothing; false when nothing waits or the pool is full.
  bool Next(size_t cap, core::Time now, Task& task, bool& due) TC_REQUIRES(mu) {
    if (order.empty()) return false;
    Client& c = *std::get<2>(*order.begin());
    due = !now.Before(c.waiting.front().deadline);
    if (!due && Busy(word.load()) >= cap) return false;
    Unorder(c);
    task = std::move(c.waiting.front().task);
    c.waiting.pop_front();
    if (!due) {
      c.running.fetch_add(1);
      c.turn = ++turns;
      word.fetch_add(1);  // before kQueued may go: no start without the lock takes this place
    }
    // The task keeps c (its last reference may be it) past the lock.
    Order(c);
    Unqueued();
    return true;
  }
  // Waiter id of c, out of the queue; none when it started meanwhile.
  std::vector<Task> Take(Client& c, uint64_t id) TC_REQUIRES(mu) {
    std::vector<Task> got;
    Unorder(c);
    for (auto w = c.waiting.begin(); w != c.waiting.end(); ++w)
      if (w->id == id) {
        got.push_back(std::move(w->task));
        c.waiting.erase(w);
        break;
      }
    Order(c);
    Unqueued(got.size());
    return got;
  }
  // The waiters of c past their deadlines, out of the queue.
  std::vector<Task> Due(Client& c, core::Time now) TC_REQUIRES(mu) {
    std::vector<Task> due;
    Unorder(c);
    for (auto w = c.waiting.begin(); w != c.waiting.end();) {
      if (!now.Before(w->deadline)) {
        due.push_back(std::move(w->task));
        w = c.waiting.erase(w);
      } else {
        ++w;
      }
    }
    Order(c);
    Unqueued(due.size());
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

void Late(Task t) {
  // The post's closure holds a bare pointer: small enough for std::function to keep in place.
  HandlerTask* p = t.get();
  try {
    if (ConnThreads().TryPost([p] { Task(p)->Late(); })) {
      (void)t.release();  // the post owns it now, and may have run it already
      return;
    }
  } catch (const std::exception&) {
  }
  t->Lost();
}

// c's handler done with its place: the next that waits goes to the pool.
void Fill();
void Done(Starts::Client& c) {
  auto& s = TheStarts();
  if (s.DoneFast(c)) return;
  {
    core::MutexLock l(s.mu);
    s.DoneLocked(c);
  }
  Fill();
}

void Serve(HandlerTask* t);

// Posts a handler counted as started for its client; false (the count given back, the task
// still the caller's) when no thread could be had. Once posted, neither is touched: the handler
// may be done, and its caller's reference gone, before the post returns.
bool TryServe(Task& t) {
  // A bare pointer: std::function keeps it in place, with no allocation of its own.
  HandlerTask* p = t.get();
  try {
    if (HandlerThreads().TryPost([p] { Serve(p); })) {
      (void)t.release();
      return true;
    }
  } catch (const std::exception&) {
  }
  Done(*HandlerTasks::Client(*t));
  return false;
}

// Starts what waits while the pool has room; what waited past its deadline goes late.
void Fill() {
  auto& s = TheStarts();
  const size_t cap = PoolCap();
  for (;;) {
    Task t;
    bool due;
    {
      core::MutexLock l(s.mu);
      if (!s.Next(cap, core::Now(), t, due)) return;
    }
    if (due)
      Late(std::move(t));
    else if (!TryServe(t))
      t->Lost();
  }
}

// On a thread of the pool: c's handler, then, while the pool stays full, the next in turn on
// the same thread.
void Serve(HandlerTask* first) {
  auto& s = TheStarts();
  Task t(first);
  while (t) {
    std::shared_ptr<Starts::Client> c = std::move(HandlerTasks::Client(*t));
    t_started = c.get();
    try {
      t->Run();
    } catch (const std::exception& e) {
      core::ReportThreadFailure("http-handler", e.what());
    } catch (...) {
      core::ReportThreadFailure("http-handler", "unknown exception");
    }
    t = nullptr;             // what the handler held goes before the next one
    if (!t_started) return;  // left the pool with its connection, its place given back
    t_started = nullptr;
    if (s.DoneFast(*c)) return;  // nothing waits
    const size_t cap = PoolCap();
    {
      core::MutexLock l(s.mu);
      s.DoneLocked(*c);
    }
    c = nullptr;
    for (;;) {
      bool due = false;
      {
        core::MutexLock l(s.mu);
        if (!s.Next(cap, core::Now(), t, due)) return;
      }
      if (!due) break;
      Late(std::move(t));
    }
  }
}

}  // namespace

std::shared_ptr<HandlerClient> HandlerClientOf(const std::string& client) {
  auto& s = TheStarts();
  core::MutexLock l(s.table_mu);
  auto& w = s.table[client];
  auto c = w.lock();
  if (!c) {
    c = std::make_shared<HandlerClient>();
    w = c;
  }
  // Clients no one keeps any more leave once the table has grown.
  if (s.table.size() >= s.sweep_at) {
    std::erase_if(s.table, [](const auto& e) { return e.second.expired(); });
    s.sweep_at = std::max<size_t>(1024, 2 * s.table.size());
  }
  return c;
}

bool StartHandler(const std::string& client, HandlerJob job) {
  return StartHandler(HandlerClientOf(client), std::move(job));
}

bool StartHandler(const std::shared_ptr<HandlerClient>& client, HandlerJob job) {
  return StartHandler(client, std::make_unique<JobTask>(std::move(job)));
}

bool StartHandler(const std::shared_ptr<HandlerClient>& client, std::unique_ptr<HandlerTask> t) {
  auto& s = TheStarts();
  const size_t cap = PoolCap();
  // The caller's reference may go once its handler has started (a connection's, on its next
  // start): the task keeps its own.
  HandlerTasks::Client(*t) = client;
  if (s.StartFast(*client, cap)) return TryServe(t);
  const std::shared_ptr<HandlerClient>& c = client;
  uint64_t id;
  core::Time deadline;
  bool started = false;
  {
    core::MutexLock l(s.mu);
    // The queue may have gone, or a place freed, since the look without the lock.
    uint64_t w = s.word.load();
    while (!started && !(w & Starts::kQueued) && Starts::Busy(w) < cap)
      started = s.word.compare_exchange_weak(w, w + 1);
    if (!started) {
      c->running.fetch_sub(1);  // it waits: not counted as running
      id = ++s.ids;
      deadline = core::Now().Add(HandlerWait());
      s.Queued();  // before the order reads c's count: a change to it after takes the lock
      s.Unorder(*c);
      if (c->waiting.empty()) c->turn = ++s.turns;
      c->waiting.push_back({id, deadline, std::move(t)});
      s.Order(*c);
    }
  }
  if (started) return TryServe(t);
  // The deadline is kept by the reactor, which holds no thread for it; a waiter started
  // meanwhile is not found then.
  std::vector<Task> due;
  bool watched = false;
  try {
    watched = net::Reactor::Process().Watch(-1, deadline, [wc = std::weak_ptr<HandlerClient>(c)](net::Reactor::Wake) {
      auto c = wc.lock();
      if (!c) return;  // nothing of it waits any more
      auto& s = TheStarts();
      std::vector<Task> due;
      {
        core::MutexLock l(s.mu);
        due = s.Due(*c, core::Now());
      }
      for (auto& j : due) Late(std::move(j));
    });
  } catch (const std::exception&) {
  }
  if (!watched) {
    // Nothing would keep its deadline: it is answered now rather than wait unbounded.
    core::MutexLock l(s.mu);
    due = s.Take(*c, id);
  }
  for (auto& j : due) Late(std::move(j));
  // A place that freed as it queued (its end read no queue yet), or room the pool gained
  // meanwhile (a raised bound), goes to what waits.
  Fill();
  return true;
}

void LeaveHandlerThreads() {
  Starts::Client* c = std::exchange(t_started, nullptr);
  core::TaskPool::Leave();
  if (c) Done(*c);  // the thread's Serve still keeps c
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
