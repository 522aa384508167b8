#include "platform/http/shares.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "platform/core/mutex.h"
#include "platform/http/budget.h"
#include "platform/http/clientaddr.h"
#include "platform/http/request.h"
#include "platform/net/net.h"

namespace http {

struct ClientShares::State {
  std::atomic<size_t> conns{kDefaultConnsPerListener};
  std::atomic<size_t> requests{kDefaultRequests};
  mutable core::Mutex mu;
  std::vector<net::IPNet> trusted TC_GUARDED_BY(mu);
  std::unordered_map<std::string, size_t> running TC_GUARDED_BY(mu);
};

RequestPlace& RequestPlace::operator=(RequestPlace&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = o.s_;
    client_ = std::move(o.client_);
    o.s_ = nullptr;
  }
  return *this;
}

void RequestPlace::Release() {
  if (s_) s_->GiveRequest(client_);
  s_ = nullptr;
}

ClientShares::ClientShares() : st_(std::make_unique<State>()) {
  core::MutexLock l(st_->mu);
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

void ClientShares::SetTrustedProxies(std::vector<net::IPNet> nets) {
  core::MutexLock l(st_->mu);
  st_->trusted = std::move(nets);
}

bool ClientShares::Trusted(std::string_view peer) const {
  std::string host(peer);
  if (auto hp = net::SplitHostPort(peer); hp.ok()) host = hp->first;
  auto ip = net::ParseIP(host);
  if (!ip) return false;
  core::MutexLock l(st_->mu);
  for (const auto& n : st_->trusted)
    if (n.Contains(*ip)) return true;
  return false;
}

std::string ClientShares::KeyOf(const Request& r) const {
  core::MutexLock l(st_->mu);
  return net::ShareKey(ClientAddress(r, st_->trusted));
}

bool ClientShares::TakeRequest(const std::string& client, RequestPlace& place) {
  place.Release();
  size_t share = Requests();
  core::MutexLock l(st_->mu);
  size_t& n = st_->running[client];
  if (share > 0 && n >= share) {
    if (n == 0) st_->running.erase(client);
    return false;
  }
  n++;
  place = RequestPlace(this, client);
  return true;
}

size_t ClientShares::RequestsOf(const std::string& client) const {
  core::MutexLock l(st_->mu);
  auto it = st_->running.find(client);
  return it == st_->running.end() ? 0 : it->second;
}

void ClientShares::GiveRequest(const std::string& client) {
  core::MutexLock l(st_->mu);
  auto it = st_->running.find(client);
  if (it != st_->running.end() && --it->second == 0) st_->running.erase(it);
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

}  // namespace http
