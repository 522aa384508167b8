#include "platform/net/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace net {

namespace {

constexpr uint64_t kWakeId = 0;
constexpr int64_t kMaxSleep = 1'000'000'000;
constexpr size_t kEvents = 256;
constexpr size_t kDue = 4 * kEvents;

struct Entry {
  int fd;
  bool write;
  int64_t deadline;  // ns, 0: none
  Reactor::Callback fn;
};

// The watches on one descriptor: one for bytes and one for room may wait at once (a relay
// reads a connection while its writes to it wait), under one registration.
struct FdWatches {
  uint64_t read = 0, write = 0;  // ids, 0: none
  // Whether the registration may still fire: a one-shot one that fired is disarmed and stays in
  // the set, so the next watch of the descriptor (a connection parks again after every read)
  // re-arms it with one call instead of a removal and an addition.
  bool armed = false;
  uint32_t Events() const {
    uint32_t ev = EPOLLONESHOT;
    if (read) ev |= EPOLLIN | EPOLLRDHUP;
    if (write) ev |= EPOLLOUT;
    return ev;
  }
};

// Descriptors go in the epoll set by number, shifted past the wake-up's.
uint64_t FdKey(int fd) { return static_cast<uint64_t>(fd) + 1; }

// One epoll set and its thread; watches are spread over a few of them.
class Shard {
 public:
  Shard() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (ep_ < 0 || wake_ < 0 || ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      std::perror("reactor: epoll");
      std::abort();  // a process without its reactor serves nothing
    }
    // Made here, before the thread: a process short of memory by the time the thread runs
    // still runs the loop (nothing in it allocates, the room for the nodes it keeps back
    // included), and its calls answer what they can.
    events_.resize(kEvents);
    due_.reserve(kDue);
    {
      core::MutexLock g(mu_);
      spare_entries_.reserve(kSpareNodes);
      spare_timers_.reserve(kSpareNodes);
    }
    core::Go("net-reactor", [this] { Loop(); });
  }

  bool Watch(uint64_t id, int fd, int64_t deadline, Reactor::Callback fn, bool write) {
    Reactor::Callback undone;  // let go after the lock: what it holds may watch again
    core::MutexLock g(mu_);
    if (fd < 0 && deadline == 0) return false;
    // The watch's own nodes first: a process short of memory gets its failure with nothing
    // changed, rather than a direction of the descriptor taken for good by a watch that is not
    // there.
    AddEntry(id, Entry{fd, write, deadline, std::move(fn)});
    try {
      if (deadline != 0) AddTimer(deadline, id);
      if (fd >= 0) {
        auto [it, fresh] = fds_.try_emplace(fd);
        uint64_t& slot = write ? it->second.write : it->second.read;
        if (slot != 0) {  // one watch a direction
          Undo(id, undone);
          return false;
        }
        slot = id;
        epoll_event ev{};
        ev.events = it->second.Events();
        ev.data.u64 = FdKey(fd);
        bool ok = ::epoll_ctl(ep_, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
        // A descriptor closed under its other watch has left the set by itself.
        if (!ok && !fresh && errno == ENOENT) ok = ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
        if (!ok) {
          slot = 0;
          if (it->second.read == 0 && it->second.write == 0) fds_.erase(it);
          Undo(id, undone);
          return false;
        }
        it->second.armed = true;
      }
    } catch (...) {
      Undo(id, undone);
      throw;
    }
    if (deadline != 0) {
      // The loop sleeps until its earliest deadline: an earlier one wakes it.
      if (deadline < sleeping_until_) {
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
      }
    }
    return true;
  }

  bool Unwatch(int fd, bool write) {
    Reactor::Callback fn;  // let go outside the lock: what it holds may watch again
    {
      core::MutexLock g(mu_);
      auto w = fds_.find(fd);
      if (w == fds_.end()) return false;
      const uint64_t id = write ? w->second.write : w->second.read;
      if (id == 0) return false;
      auto it = entries_.find(id);
      if (it == entries_.end()) return false;
      Forget(it, w);
      fn = std::move(it->second.fn);
      DropEntry(it);
    }
    return true;
  }

  size_t Watching() const {
    core::MutexLock g(mu_);
    return entries_.size();
  }

 private:
  void Loop() {
    auto& events = events_;
    auto& due = due_;
    for (;;) {
      int timeout;
      {
        // At most a second's sleep: a watch whose deadline comes after the wake-up wakes
        // nobody, and most (a head's 10 s, an idle limit) do.
        core::MutexLock g(mu_);
        const int64_t now = core::Now().UnixNano();
        int64_t until = now + kMaxSleep;
        if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
        int64_t left = until - now;
        timeout = left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
        sleeping_until_ = until;
      }
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        std::perror("reactor: epoll_wait");
        core::SleepFor(10 * core::Millisecond);
      }
      {
        core::MutexLock g(mu_);
        sleeping_until_ = INT64_MIN;  // awake: a new deadline needs no wake-up
        for (int i = 0; i < n; i++) {
          uint64_t key = events[i].data.u64;
          if (key == kWakeId) {
            uint64_t v;
            (void)!::read(wake_, &v, sizeof v);
            continue;
          }
          auto it = fds_.find(static_cast<int>(key - 1));
          if (it == fds_.end()) continue;
          const uint32_t got = events[i].events;
          const uint64_t read = it->second.read, write = it->second.write;
          it->second.armed = false;  // one-shot: it fired
          // A hang-up or an error is news to both: each call finds it out by itself.
          const bool take_read = read && (got & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR));
          const bool take_write = write && (got & (EPOLLOUT | EPOLLHUP | EPOLLERR));
          if (take_read) Take(read, Reactor::Wake::kReady, due);
          if (take_write) Take(write, Reactor::Wake::kReady, due);
          // A watch the event was not for waits on: armed again.
          if (!take_read && !take_write) Rearm(static_cast<int>(key - 1));
        }
        // Deadlines past the room left wait for the next round, which comes at once.
        int64_t now = core::Now().UnixNano();
        while (!timers_.empty() && timers_.begin()->first <= now && due.size() < due.capacity())
          Take(timers_.begin()->second, Reactor::Wake::kDeadline, due);
      }
      for (auto& [fn, why] : due) {
        try {
          fn(why);
        } catch (const std::exception& e) {
          Report(e.what());
        } catch (...) {
          Report("unknown exception");
        }
      }
      due.clear();
    }
  }

  // A call that failed; the loop goes on whatever the report costs (memory may be what failed).
  static void Report(const char* what) noexcept {
    try {
      core::ReportThreadFailure("net-reactor", what);
    } catch (...) {
      std::fputs("net-reactor: a call failed\n", stderr);
    }
  }

  // Ends the watch of id (if still on) and queues its call.
  void Take(uint64_t id, Reactor::Wake why, std::vector<std::pair<Reactor::Callback, Reactor::Wake>>& due)
      TC_REQUIRES(mu_) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Out of the set before the call: the call may close the descriptor or watch it again.
    if (int fd = it->second.fd; fd >= 0) {
      Forget(it, fds_.find(fd));
    } else if (it->second.deadline != 0) {
      DropTimer(it->second.deadline, id);
    }
    due.emplace_back(std::move(it->second.fn), why);
    DropEntry(it);
  }

  // A watch's place in its descriptor's registration and among the timers goes. The other
  // direction's watch, if any, stays (a one-shot registration is armed anew). A registration
  // that fired stays in the set disarmed for the descriptor's next watch; the descriptor's
  // close takes it out, and a watch of a new descriptor of that number then adds its own.
  void Forget(std::unordered_map<uint64_t, Entry>::iterator it, std::unordered_map<int, FdWatches>::iterator w)
      TC_REQUIRES(mu_) {
    const int fd = it->second.fd;
    if (w != fds_.end()) {
      (it->second.write ? w->second.write : w->second.read) = 0;
      if (w->second.read == 0 && w->second.write == 0) {
        if (w->second.armed) {
          fds_.erase(w);
          (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        }
      } else {
        Rearm(fd);
      }
    }
    if (it->second.deadline != 0) DropTimer(it->second.deadline, it->first);
  }

  // Watches and their deadlines come and go with every park of a connection and every reply
  // handed to its loop: their nodes are kept for the next ones rather than freed and made.
  using Entries = std::unordered_map<uint64_t, Entry>;
  using Timers = std::set<std::pair<int64_t, uint64_t>>;
  static constexpr size_t kSpareNodes = 64;
  void AddEntry(uint64_t id, Entry e) TC_REQUIRES(mu_) {
    if (spare_entries_.empty()) {
      entries_.emplace(id, std::move(e));
      return;
    }
    Entries::node_type n = std::move(spare_entries_.back());
    spare_entries_.pop_back();
    n.key() = id;
    n.mapped() = std::move(e);
    entries_.insert(std::move(n));
  }
  // The entry's call has been moved out (or is let go here, under the lock, as before).
  void DropEntry(Entries::iterator it) TC_REQUIRES(mu_) {
    Entries::node_type n = entries_.extract(it);
    if (spare_entries_.size() < kSpareNodes && !n.mapped().fn) spare_entries_.push_back(std::move(n));
  }
  // Takes back a watch that was not made (its descriptor's part is the caller's); its call goes
  // to fn, to be let go outside the lock.
  void Undo(uint64_t id, Reactor::Callback& fn) TC_REQUIRES(mu_) {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    if (it->second.deadline != 0) DropTimer(it->second.deadline, id);
    fn = std::move(it->second.fn);
    DropEntry(it);
  }
  void AddTimer(int64_t deadline, uint64_t id) TC_REQUIRES(mu_) {
    if (spare_timers_.empty()) {
      timers_.emplace(deadline, id);
      return;
    }
    Timers::node_type n = std::move(spare_timers_.back());
    spare_timers_.pop_back();
    n.value() = {deadline, id};
    timers_.insert(std::move(n));
  }
  void DropTimer(int64_t deadline, uint64_t id) TC_REQUIRES(mu_) {
    Timers::node_type n = timers_.extract({deadline, id});
    if (n && spare_timers_.size() < kSpareNodes) spare_timers_.push_back(std::move(n));
  }

  void Rearm(int fd) TC_REQUIRES(mu_) {
    auto w = fds_.find(fd);
    if (w == fds_.end() || (w->second.read == 0 && w->second.write == 0)) return;
    epoll_event ev{};
    ev.events = w->second.Events();
    ev.data.u64 = FdKey(fd);
    (void)::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    w->second.armed = true;
  }

  int ep_ = -1, wake_ = -1;
  std::vector<epoll_event> events_;
  std::vector<std::pair<Reactor::Callback, Reactor::Wake>> due_;
  mutable core::Mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_ TC_GUARDED_BY(mu_);
  std::unordered_map<int, FdWatches> fds_ TC_GUARDED_BY(mu_);
  std::set<std::pair<int64_t, uint64_t>> timers_ TC_GUARDED_BY(mu_);
  std::vector<Entries::node_type> spare_entries_ TC_GUARDED_BY(mu_);
  std::vector<Timers::node_type> spare_timers_ TC_GUARDED_BY(mu_);
  int64_t sleeping_until_ TC_GUARDED_BY(mu_) = INT64_MIN;
};

}  // namespace

struct Reactor::Impl {
  std::vector<std::unique_ptr<Shard>> shards;
  std::atomic<uint64_t> next{1};
};

Reactor::Reactor(int threads) : impl_(new Impl) {
  for (int i = 0; i < threads; i++) impl_->shards.push_back(std::make_unique<Shard>());
}

Reactor::~Reactor() = default;  // never: the process's reactor lives as long as the process

Reactor& Reactor::Process() {
  // A few threads whatever the machine: they only read what has arrived and hand it on.
  static Reactor* r = new Reactor(std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 1, 4));
  return *r;
}

bool Reactor::Watch(int fd, core::Time deadline, Callback fn, bool write) {
  uint64_t id = impl_->next.fetch_add(1, std::memory_order_relaxed);
  // A descriptor's watches share its shard, where they share its registration.
  const uint64_t spread = fd >= 0 ? static_cast<uint64_t>(fd) : id;
  auto& s = *impl_->shards[spread % impl_->shards.size()];
  return s.Watch(id, fd, deadline.IsZero() ? 0 : std::max<int64_t>(deadline.UnixNano(), 1), std::move(fn), write);
}

bool Reactor::Unwatch(int fd, bool write) {
  if (fd < 0) return false;
  return impl_->shards[static_cast<uint64_t>(fd) % impl_->shards.size()]->Unwatch(fd, write);
}

bool Reactor::Soon(int near, Callback fn) {
  uint64_t id = impl_->next.fetch_add(1, std::memory_order_relaxed);
  const uint64_t spread = near >= 0 ? static_cast<uint64_t>(near) : id;
  auto& s = *impl_->shards[spread % impl_->shards.size()];
  return s.Watch(id, -1, std::max<int64_t>(core::Now().UnixNano(), 1), std::move(fn), false);
}

size_t Reactor::Watching() const {
  size_t n = 0;
  for (const auto& s : impl_->shards) n += s->Watching();
  return n;
}

}  // namespace net
