#include "platform/http/budget.h"

namespace http {

const core::Error ErrBodyBudget = core::errors::New("http: bodies held in memory are over the process's budget");

BodyBudget& BodyBudget::Process() {
  static BodyBudget* b = new BodyBudget();  // never destroyed: leases may outlive statics
  return *b;
}

bool BodyBudget::Fits(int64_t n) const {
  int64_t limit = Limit();
  return limit <= 0 || Held() + n <= limit;
}

bool BodyBudget::Take(int64_t n) {
  int64_t limit = Limit();
  if (limit <= 0) {
    held_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  int64_t cur = held_.load(std::memory_order_relaxed);
  do {
    if (cur + n > limit) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

BodyLease& BodyLease::operator=(BodyLease&& o) noexcept {
  if (this != &o) {
    Release();
    b_ = o.b_;
    held_ = o.held_;
    o.held_ = 0;
  }
  return *this;
}

bool BodyLease::Grow(int64_t n) {
  if (n <= 0) return true;
  if (b_ && !b_->Take(n)) return false;
  held_ += n;
  return true;
}

void BodyLease::Release() {
  if (b_ && held_ > 0) b_->Give(held_);
  held_ = 0;
}

}  // namespace http
