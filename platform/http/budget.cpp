/*
 * Counts bytes against two bounds, a total for the whole budget and a share for each client. A
 * conditional take must pass both or leaves neither changed, while TakeAnyway adds to the counts
 * without asking. The counts are atomics and the mutex guards the client map, so a caller that
 * keeps a Share skips the lock. BodyLease sits on top and remembers what one body took, so that
 * the same amount goes back to the same client.
 */
#include "platform/http/budget.h"

#include <algorithm>

namespace http {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrBodyBudgetSentinel("http: bodies held in memory are over the process's budget");
}  // namespace
constinit const core::Error& ErrBodyBudget = kErrBodyBudgetSentinel.error;

BodyBudget& BodyBudget::Process() {
  static BodyBudget* b = new BodyBudget();  // never destroyed: leases may outlive statics
  return *b;
}

BodyBudget& BodyBudget::Spill() {
  static BodyBudget* b = new BodyBudget(kDefaultSpillLimit);  // never destroyed, as Process()
  return *b;
}

// A negative result means no share applies. With the share left at zero, a limit of 512 MiB gives
// 64 MiB; a limit of 4 bytes gives 1, not 0, and a limit that is off gives -1.
int64_t BodyBudget::ClientShare() const {
  int64_t share = share_.load(std::memory_order_relaxed);
  if (share != 0) return share;
  int64_t limit = Limit();
  return limit > 0 ? std::max<int64_t>(1, limit / 8) : -1;
}

namespace {
// n more for a client of share; false (nothing taken) past it.
bool TakeIn(BodyBudget::Share& s, int64_t n, int64_t share) {
  int64_t cur = s.held.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads cur, so the bound is tested again against the newest count and
    // racing takes cannot pass it together.
    if (cur + n > share) return false;
  } while (!s.held.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}
// n back, never below zero: bytes taken while the client had no share were never counted.
int64_t GiveIn(BodyBudget::Share& s, int64_t n) {
  int64_t cur = s.held.load(std::memory_order_relaxed), next;
  do {
    next = std::max<int64_t>(0, cur - n);
  } while (!s.held.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}
}  // namespace

int64_t BodyBudget::HeldBy(std::string_view client) const {
  core::MutexLock l(mu_);
  auto it = by_client_.find(std::string(client));
  return it == by_client_.end() ? 0 : it->second->held.load(std::memory_order_relaxed);
}

// Reads the counts without reserving anything, so a Take that follows can still be refused when
// others took bytes in between.
bool BodyBudget::Fits(int64_t n, std::string_view client) const {
  int64_t limit = Limit();
  if (limit > 0 && Held() + n > limit) return false;
  int64_t share = ClientShare();
  return client.empty() || share < 0 || HeldBy(client) + n <= share;
}

std::shared_ptr<BodyBudget::Share> BodyBudget::ShareOf(std::string_view client) {
  if (client.empty()) return nullptr;
  core::MutexLock l(mu_);
  auto& e = by_client_[std::string(client)];
  if (!e) e = std::make_shared<Share>();
  // This copy raises the use count to 2, which keeps the sweep below from dropping the entry about
  // to be returned.
  std::shared_ptr<Share> s = e;
  if (by_client_.size() >= sweep_at_) {
    std::erase_if(by_client_, [](const auto& kv) {
      return kv.second.use_count() == 1 && kv.second->held.load(std::memory_order_relaxed) == 0;
    });
    // Waiting for the table to double keeps sweeps rare: if 3000 entries survive, the next sweep
    // comes at 6000.
    sweep_at_ = std::max<size_t>(1024, 2 * by_client_.size());
  }
  return s;
}

bool BodyBudget::TakeTotal(int64_t n, int64_t limit) {
  if (limit <= 0) {
    // Counted even with no limit, so that Held stays right and the later Give has something to
    // subtract.
    held_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  int64_t cur = held_.load(std::memory_order_relaxed);
  do {
    if (cur + n > limit) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::Take(int64_t n, std::string_view client) {
  int64_t limit = Limit();
  int64_t share = client.empty() ? -1 : ClientShare();
  // The client's count is taken first and given back if the whole has no room: a client at
  // its share never touches the total.
  if (share >= 0) {
    core::MutexLock l(mu_);
    auto [it, fresh] = by_client_.try_emplace(std::string(client));
    if (!it->second) it->second = std::make_shared<Share>();
    if (!TakeIn(*it->second, n, share)) {
      // Drops the entry that a refused first take has just made, so refusals do not fill the map.
      if (it->second.use_count() == 1 && it->second->held.load(std::memory_order_relaxed) == 0) by_client_.erase(it);
      return false;
    }
  }
  if (TakeTotal(n, limit)) return true;
  if (share >= 0) GiveClient(n, client);
  return false;
}

// Needs no lock, as the caller's reference keeps the Share alive and its count is atomic. The
// order is that of the keyed Take: share first, then total, with the share undone on failure.
bool BodyBudget::Take(int64_t n, Share& s) {
  int64_t limit = Limit();
  int64_t share = ClientShare();
  if (share >= 0 && !TakeIn(s, n, share)) return false;
  if (TakeTotal(n, limit)) return true;
  if (share >= 0) GiveIn(s, n);
  return false;
}

void BodyBudget::TakeAnyway(int64_t n, std::string_view client) {
  held_.fetch_add(n, std::memory_order_relaxed);
  if (client.empty()) return;
  core::MutexLock l(mu_);
  auto& e = by_client_[std::string(client)];
  if (!e) e = std::make_shared<Share>();
  e->held.fetch_add(n, std::memory_order_relaxed);
}

void BodyBudget::TakeAnyway(int64_t n, Share& s) {
  held_.fetch_add(n, std::memory_order_relaxed);
  s.held.fetch_add(n, std::memory_order_relaxed);
}

void BodyBudget::Give(int64_t n, std::string_view client) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  if (!client.empty()) GiveClient(n, client);
}

void BodyBudget::Give(int64_t n, Share& s) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  GiveIn(s, n);
}

void BodyBudget::GiveClient(int64_t n, std::string_view client) {
  core::MutexLock l(mu_);
  auto it = by_client_.find(std::string(client));
  if (it == by_client_.end()) return;  // taken while the client had no share
  // An entry someone still keeps must stay even at zero: erased, the client's next take by key
  // would start a second count beside the kept one.
  if (GiveIn(*it->second, n) == 0 && it->second.use_count() == 1) by_client_.erase(it);
}

BodyLease& BodyLease::operator=(BodyLease&& o) noexcept {
  if (this != &o) {
    // Gives back this lease's own bytes while b_ and client_ still name where they came from.
    Release();
    b_ = o.b_;
    client_ = std::move(o.client_);
    held_ = o.held_;
    // The source must hold nothing now, or its destructor would give the same bytes back twice.
    o.held_ = 0;
  }
  return *this;
}

bool BodyLease::Grow(int64_t n) {
  if (n <= 0) return true;
  if (b_ && !b_->Take(n, client_)) return false;
  held_ += n;
  return true;
}

void BodyLease::GrowAnyway(int64_t n) {
  if (n <= 0) return;
  if (b_) b_->TakeAnyway(n, client_);
  held_ += n;
}

void BodyLease::Give(int64_t n) {
  // Capped at what the lease holds: giving 10 from a lease of 6 returns 6 to the budget.
  n = std::min(n, held_);
  if (n <= 0) return;
  if (b_) b_->Give(n, client_);
  held_ -= n;
}

void BodyLease::Release() {
  if (b_ && held_ > 0) b_->Give(held_, client_);
  // With the count at zero a second Release does nothing, so the destructor may follow an explicit
  // call.
  held_ = 0;
}

}  // namespace http
