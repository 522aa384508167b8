#include "platform/http/shares.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/http/budget.h"
#include "platform/http/clientaddr.h"
#include "platform/http/request.h"
#include "platform/net/net.h"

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
