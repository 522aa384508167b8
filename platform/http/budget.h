#pragma once
// One budget for the request and reply bodies a process holds in memory at once, all its
// servers and clients together: code that reads a body whole takes its bytes from it as
// they arrive and gives them back when the body goes. A request whose declared body would
// not fit is answered 503 before any of it is read; one that runs out while it is read fails
// that read.
#include <atomic>
#include <cstdint>

#include "platform/core/error.h"

namespace http {

// "http: bodies held in memory are over the process's budget"; servers answer it 503.
extern const core::Error ErrBodyBudget;

class BodyBudget {
 public:
  // 512 MiB unless the program's setting says otherwise.
  static constexpr int64_t kDefaultLimit = int64_t{512} << 20;

  explicit BodyBudget(int64_t limit = kDefaultLimit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The process's own, shared by every server and client in it.
  static BodyBudget& Process();

  // Set at start-up, before bodies are read; zero or less turns the budget off.
  void SetLimit(int64_t limit) { limit_.store(limit, std::memory_order_relaxed); }
  int64_t Limit() const { return limit_.load(std::memory_order_relaxed); }
  int64_t Held() const { return held_.load(std::memory_order_relaxed); }
  // Whether n more bytes would fit now (nothing is taken).
  bool Fits(int64_t n) const;
  // Takes n bytes; false (and nothing taken) when they would pass the limit.
  bool Take(int64_t n);
  void Give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // Takes n bytes even past the limit: bytes a peer was already allowed to send, which are
  // held whatever the budget says, and which the others must see.
  void TakeAnyway(int64_t n) { held_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> held_{0};
};

// Bytes one body holds under a budget, given back when the lease goes. Move-only.
class BodyLease {
 public:
  BodyLease() = default;
  explicit BodyLease(BodyBudget& b) : b_(&b) {}
  BodyLease(BodyLease&& o) noexcept : b_(o.b_), held_(o.held_) { o.held_ = 0; }
  BodyLease& operator=(BodyLease&& o) noexcept;
  ~BodyLease() { Release(); }

  // n more bytes; false (nothing more taken) when the budget has no room for them. A lease
  // without a budget always grows.
  bool Grow(int64_t n);
  int64_t held() const { return held_; }
  void Release();

 private:
  BodyBudget* b_ = nullptr;
  int64_t held_ = 0;
};

}  // namespace http
