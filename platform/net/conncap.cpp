#include "platform/net/conncap.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <unordered_map>
#include <vector>

#include "platform/core/mutex.h"

namespace net {

namespace detail {

struct CapEntry : std::enable_shared_from_this<CapEntry> {
  std::shared_ptr<CapState> st;
  // The cap's list, oldest first; guarded by st->mu.
  CapEntry* prev = nullptr;
  CapEntry* next = nullptr;
  bool listed = false;
  // The client whose share the place counts against; guarded by st->mu.
  std::string client;
  core::Mutex shed_mu;
  std::function<bool()> shed TC_GUARDED_BY(shed_mu);
};

struct CapState {
  explicit CapState(size_t c) : cap(c) {}
  const size_t cap;
  core::Mutex mu;
  std::condition_variable cv;
  size_t used TC_GUARDED_BY(mu) = 0;
  CapEntry* head TC_GUARDED_BY(mu) = nullptr;
  CapEntry* tail TC_GUARDED_BY(mu) = nullptr;
  std::chrono::steady_clock::time_point last_shed TC_GUARDED_BY(mu){};
  // Places by client, for those counted against a share.
  std::unordered_map<std::string, size_t> by_client TC_GUARDED_BY(mu);

  // From this many connections on, idle ones are closed to make room.
  size_t Threshold() const { return cap - std::max<size_t>(1, cap / 10); }

  void Link(CapEntry* e) TC_REQUIRES(mu) {
    e->prev = tail;
    e->next = nullptr;
    (tail ? tail->next : head) = e;
    tail = e;
    e->listed = true;
  }
  void Unlink(CapEntry* e) TC_REQUIRES(mu) {
    if (!e->listed) return;
    (e->prev ? e->prev->next : head) = e->next;
    (e->next ? e->next->prev : tail) = e->prev;
    e->listed = false;
    used--;
    if (!e->client.empty()) {
      auto it = by_client.find(e->client);
      if (it != by_client.end() && --it->second == 0) by_client.erase(it);
      e->client.clear();
    }
    cv.notify_one();
  }
};

}  // namespace detail

namespace {

using detail::CapEntry;
using detail::CapState;

constexpr auto kShedEvery = std::chrono::milliseconds(100);

std::shared_ptr<CapEntry> Grant(const std::shared_ptr<CapState>& s) TC_REQUIRES(s->mu) {
  auto e = std::make_shared<CapEntry>();
  e->st = s;
  s->used++;
  s->Link(e.get());
  return e;
}

// Closes idle connections, the oldest first, until the cap is back under its threshold (or
// one place is free when it is full); at most once in a while, as a flood of new callers
// would otherwise walk every connection on each of its accepts.
void Shed(const std::shared_ptr<CapState>& s) {
  std::vector<std::shared_ptr<CapEntry>> all;
  size_t need = 0;
  {
    core::MutexLock l(s->mu);
    if (s->cap == 0 || s->used < s->Threshold()) return;
    auto now = std::chrono::steady_clock::now();
    if (now - s->last_shed < kShedEvery) return;
    s->last_shed = now;
    need = s->used - s->Threshold() + 1;
    all.reserve(s->used);
    for (CapEntry* e = s->head; e; e = e->next) all.push_back(e->shared_from_this());
  }
  for (const auto& e : all) {
    if (need == 0) break;
    core::MutexLock l(e->shed_mu);
    if (e->shed && e->shed()) need--;
  }
}

}  // namespace

void ConnSlot::SetShedder(std::function<bool()> close_if_idle) {
  if (!e_) return;
  core::MutexLock l(e_->shed_mu);
  e_->shed = std::move(close_if_idle);
}

void ConnSlot::Release() {
  if (!e_) return;
  {
    core::MutexLock l(e_->st->mu);
    e_->st->Unlink(e_.get());
  }
  {
    // What the shedder holds goes with the place; a shed running now finishes first.
    core::MutexLock l(e_->shed_mu);
    e_->shed = nullptr;
  }
  e_.reset();
}

ConnCap::ConnCap(size_t cap) : s_(std::make_shared<CapState>(cap)) {}

ConnCap::~ConnCap() = default;

ConnSlot ConnCap::TryTake() {
  std::shared_ptr<CapEntry> e;
  {
    core::MutexLock l(s_->mu);
    if (s_->cap == 0 || s_->used < s_->cap) e = Grant(s_);
  }
  Shed(s_);
  return e ? ConnSlot(std::move(e)) : ConnSlot();
}

ConnSlot ConnCap::Take(const std::function<bool()>& stop) {
  std::shared_ptr<CapEntry> e;
  for (;;) {
    {
      core::MutexLock l(s_->mu);
      if (s_->cap == 0 || s_->used < s_->cap) {
        e = Grant(s_);
        break;
      }
      if (stop()) return {};
    }
    Shed(s_);
    core::MutexLock l(s_->mu);
    // Whoever ends the wait (a Close elsewhere, say) may not know of it: look again now and then.
    if (s_->used >= s_->cap) s_->cv.wait_for(l, std::chrono::milliseconds(100));
  }
  Shed(s_);
  return ConnSlot(std::move(e));
}

size_t ConnCap::InUse() const {
  core::MutexLock l(s_->mu);
  return s_->used;
}

size_t ConnCap::Cap() const { return s_->cap; }

bool ConnCap::Claim(ConnSlot& slot, const std::string& client, size_t share) {
  if (!slot.e_ || slot.e_->st != s_ || share == 0 || client.empty()) return true;
  core::MutexLock l(s_->mu);
  CapEntry& e = *slot.e_;
  if (!e.listed || !e.client.empty()) return true;
  size_t& held = s_->by_client[client];
  if (held >= share) {
    if (held == 0) s_->by_client.erase(client);
    return false;
  }
  held++;
  e.client = client;
  return true;
}

size_t ConnCap::HeldBy(const std::string& client) const {
  core::MutexLock l(s_->mu);
  auto it = s_->by_client.find(client);
  return it == s_->by_client.end() ? 0 : it->second;
}

}  // namespace net
