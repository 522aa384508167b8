#pragma once
// One budget for the request and reply bodies a process holds in memory at once, all its
// servers and clients together: code that reads a body whole takes its bytes from it as
// they arrive and gives them back when the body goes. A request whose declared body would
// not fit is answered 503 before any of it is read; one that runs out while it is read fails
// that read. Each client (by net::ShareKey) holds at most its share of the budget, so that
// one client cannot spend it all: past its share the client's bodies fail as past the budget,
// and every other client still has room.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/error.h"
#include "platform/core/mutex.h"

namespace http {

// "http: bodies held in memory are over the process's budget"; servers answer it 503.
extern const core::Error& ErrBodyBudget;

class BodyBudget {
 public:
  // 512 MiB unless the program's setting says otherwise.
  static constexpr int64_t kDefaultLimit = int64_t{512} << 20;

  explicit BodyBudget(int64_t limit = kDefaultLimit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The process's own, shared by every server and client in it.
  static BodyBudget& Process();
  // The process's budget for what request bodies hold on disk while they wait whole for their
  // handlers (the server spills bodies past what it reads ahead in memory), and replies while
  // their peers are slow to take them: 1 GiB unless set otherwise, each client holding at most
  // an eighth of it.
  static constexpr int64_t kDefaultSpillLimit = int64_t{1} << 30;
  static BodyBudget& Spill();

  // Set at start-up, before bodies are read; zero or less turns the budget off.
  void SetLimit(int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // What one client may hold: zero (the default) is an eighth of the limit, less than zero
  // no share (only the limit).
  void SetClientShare(int64_t share) { share_.store(share, std::memory_order_relaxed); }
  int64_t ClientShare() const;
  int64_t HeldBy(std::string_view client) const;
  // Whether n more bytes would fit now, for client (empty: counted against no share);
  // nothing is taken.
  bool Fits(int64_t n, std::string_view client = {}) const;
  // Takes n bytes for client; false (and nothing taken) when they would pass the limit or
  // the client's share.
  bool Take(int64_t n, std::string_view client = {});
  void Give(int64_t n, std::string_view client = {});
  // Takes n bytes even past the limit: bytes a peer was already allowed to send, which are
  // held whatever the budget says, and which the others must see.
  void TakeAnyway(int64_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  // The same for client, counted in its share too (past it if need be), so that Give by the
  // same client gives back exactly what was taken.
  void TakeAnyway(int64_t n, std::string_view client);

  // One client's count, for a caller that takes and gives for the same client many times (a
  // connection, per stream): kept, its takes and gives skip the budget's lock. The same count
  // as Take and Give by the client's key reach; null for the empty key (no share).
  struct Share {
    std::atomic<int64_t> held{0};
  };
  std::shared_ptr<Share> ShareOf(std::string_view client);
  bool Take(int64_t n, Share& s);
  void TakeAnyway(int64_t n, Share& s);
  void Give(int64_t n, Share& s);

 private:
  void GiveClient(int64_t n, std::string_view client);
  // n more of the process's total under limit (none: no bound); false, nothing taken, past it.
  bool TakeTotal(int64_t n, int64_t limit);

  std::atomic<int64_t> limit_;
  std::atomic<int64_t> share_{0};
  std::atomic<int64_t> held_{0};
  mutable core::Mutex mu_;
  // A client's entry goes when its count is back at zero and no one keeps it; kept ones left
  // at zero go as the table grows.
  std::unordered_map<std::string, std::shared_ptr<Share>> by_client_ TC_GUARDED_BY(mu_);
  size_t sweep_at_ TC_GUARDED_BY(mu_) = 1024;
};

// Of most, most/2, most/4, ... down to least (most itself when it is smaller), the first that
// take(n) accepts, or 0 when none does: a reader that may go on in smaller pieces, when the
// budget is nearly spent, than wait for room for a whole one.
template <class Take>
int64_t TakeSome(int64_t most, int64_t least, Take&& take) {
  for (int64_t n = most; n > 0; n /= 2) {
    if (take(n)) return n;
    if (n / 2 < least) break;
  }
  return 0;
}

// Bytes one body holds under a budget, given back when the lease goes. Move-only.
class BodyLease {
 public:
  BodyLease() = default;
  // client: whose share the bytes count against (net::ShareKey; empty: none).
  explicit BodyLease(BodyBudget& b, std::string client = {}) : b_(&b), client_(std::move(client)) {}
  BodyLease(BodyLease&& o) noexcept : b_(o.b_), client_(std::move(o.client_)), held_(o.held_) { o.held_ = 0; }
  BodyLease& operator=(BodyLease&& o) noexcept;
  ~BodyLease() { Release(); }

  // n more bytes; false (nothing more taken) when the budget has no room for them. A lease
  // without a budget always grows.
  bool Grow(int64_t n);
  // n more bytes even past the budget (BodyBudget::TakeAnyway).
  void GrowAnyway(int64_t n);
  int64_t held() const { return held_; }
  const std::string& client() const { return client_; }
  // Gives back n of the bytes held (all of them when it holds less).
  void Give(int64_t n);
  void Release();

 private:
  BodyBudget* b_ = nullptr;
  std::string client_;
  int64_t held_ = 0;
};

}  // namespace http
