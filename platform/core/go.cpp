#include "platform/core/go.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"

namespace core {

namespace {
void DefaultHandler(const std::string& name, const std::string& what) {
  std::fprintf(stderr, "thread %s failed: %s\n", name.c_str(), what.c_str());
}
std::atomic<ThreadFailureHandler> handler{&DefaultHandler};

void Name(const std::string& name) {
  std::string n = name.substr(0, 15);  // the kernel's limit
  pthread_setname_np(pthread_self(), n.c_str());
}

template <class F>
void Catch(const std::string& name, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    ReportThreadFailure(name, e.what());
  } catch (...) {
    ReportThreadFailure(name, "unknown exception");
  }
}

template <class F>
void Guard(const std::string& name, F&& f) {
  Name(name);
  Catch(name, f);
}
}  // namespace

void SetThreadFailureHandler(ThreadFailureHandler h) { handler.store(h ? h : &DefaultHandler); }
void ReportThreadFailure(const std::string& name, const std::string& what) { handler.load()(name, what); }

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { Guard(name, fn); }).detach();
}

void GiveBackStack() {
  // The stack's bounds, looked up once per thread.
  struct Bounds {
    uintptr_t low = 0, high = 0;
  };
  thread_local Bounds b = [] {
    Bounds r;
    pthread_attr_t a;
    if (pthread_getattr_np(pthread_self(), &a) != 0) return r;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&a, &addr, &size) == 0) {
      r.low = reinterpret_cast<uintptr_t>(addr);
      r.high = r.low + size;
    }
    pthread_attr_destroy(&a);
    return r;
  }();
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = b.low;
  if (low == 0) return;
  // Clear of this frame, the red zone under it and the system call's return address.
  uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
  asm volatile("mov %0, sp" : "=r"(sp));
#else
  char here;
  sp = reinterpret_cast<uintptr_t>(&here) - 1024;
#endif
  // A frame on a stack other than the thread's own (one a caller made itself) gives back nothing.
  if (sp <= low || sp >= b.high) return;
  const uintptr_t end = (sp - 256) & ~(page - 1);
  if (end > low) (void)::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

std::jthread Spawn(std::string name, std::function<void(std::stop_token)> fn) {
  return std::jthread(
      [name = std::move(name), fn = std::move(fn)](std::stop_token st) { Guard(name, [&] { fn(st); }); });
}

std::jthread Ticker(std::string name, Duration interval, std::function<void()> fn) {
  return Spawn(std::move(name), [interval, fn = std::move(fn)](std::stop_token st) {
    while (SleepFor(interval, st)) fn();
  });
}

// A thread of a pool that waits for a job on its own condition, so a post wakes exactly the
// thread it means to: the one that went idle last, whose stack and caches are still warm, while
// the others linger out.
struct PoolWaiter {
  std::condition_variable cv;
  bool signaled = false;  // taken off the sleepers for a job (under the pool's lock)
};

// A pool's jobs in the order they came, in a ring that keeps its room: a deque gives a block
// back and takes another every few jobs as a queue moves along it.
template <typename T>
class JobRing {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  T& front() { return at(0); }
  void push_back(T v) {
    if (n_ == slots_.size()) Grow();
    at(n_) = std::move(v);
    n_++;
  }
  void pop_front() {
    front() = T();
    head_ = (head_ + 1) % slots_.size();
    // The room a burst took goes once it has drained.
    if (--n_ == 0 && slots_.size() > kKept) {
      std::vector<T>().swap(slots_);
      head_ = 0;
    }
  }
  // The first job pred takes, moved out of the ring; the others keep their order.
  template <typename Pred>
  std::optional<T> Take(Pred pred) {
    for (size_t i = 0; i < n_; i++) {
      if (!pred(at(i))) continue;
      T v = std::move(at(i));
      for (size_t k = i; k + 1 < n_; k++) at(k) = std::move(at(k + 1));
      at(n_ - 1) = T();
      n_--;
      return v;
    }
    return std::nullopt;
  }
  // Every job, in order, moved out.
  std::vector<T> TakeAll() {
    std::vector<T> out;
    out.reserve(n_);
    while (n_ > 0) {
      out.push_back(std::move(front()));
      pop_front();
    }
    return out;
  }

 private:
  static constexpr size_t kKept = 256;
  T& at(size_t i) { return slots_[(head_ + i) % slots_.size()]; }
  void Grow() {
    std::vector<T> more(std::max<size_t>(16, 2 * slots_.size()));
    for (size_t i = 0; i < n_; i++) more[i] = std::move(at(i));
    slots_.swap(more);
    head_ = 0;
  }
  std::vector<T> slots_;
  size_t head_ = 0, n_ = 0;
};

struct TaskPool::State {
  struct Job {
    uint64_t id = 0;  // TryPost's, to take back a job no thread took; zero for Post's
    std::function<void()> fn;
  };
  std::string name;
  size_t max = 1;
  Duration linger;
  mutable BriefMutex mu;
  std::condition_variable ended;
  JobRing<Job> jobs TC_GUARDED_BY(mu);
  uint64_t next_id TC_GUARDED_BY(mu) = 0;
  size_t idle TC_GUARDED_BY(mu) = 0;
  size_t threads TC_GUARDED_BY(mu) = 0;
  bool stop TC_GUARDED_BY(mu) = false;
  // Idle threads asleep, the last to go idle on top.
  std::vector<PoolWaiter*> sleepers TC_GUARDED_BY(mu);
  // Threads taken off sleepers for a job that have yet to take one, and threads that look for
  // one for a moment before they sleep: the jobs queued up to their number need no wake.
  size_t woken TC_GUARDED_BY(mu) = 0;
  size_t spinning TC_GUARDED_BY(mu) = 0;
  // jobs.size() and stop, for the spinning threads to watch without the lock.
  std::atomic<size_t> queued{0};
  std::atomic<bool> stopping{false};
  // max, for MaxThreads without the lock: read on every start of a handler.
  std::atomic<size_t> max_now{1};
};

namespace {
constexpr std::chrono::nanoseconds kIdleMoment = std::chrono::milliseconds(100);
// A thread done with its job looks for the next one this long before it sleeps, at most
// kSpinners of a pool at once: jobs that come one after another (a connection's requests) then
// cost no wake, and an idle pool costs one such look per thread going idle.
constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(50);
constexpr size_t kSpinners = 1;

// The pool whose job the calling thread runs, so Stop from it does not wait for itself.
thread_local const TaskPool::State* t_pool = nullptr;
// The pool the calling thread counts against, until its job leaves it.
thread_local std::shared_ptr<TaskPool::State>* t_counted = nullptr;

std::optional<std::string> StartWorker(const std::shared_ptr<TaskPool::State>& st);

// Whether what waits in st wants one more thread; counts it when so.
bool WantsThread(TaskPool::State& st) TC_REQUIRES(st.mu) {
  const bool start = !st.stop && st.jobs.size() > st.idle && st.threads < st.max;
  if (start) st.threads++;
  return start;
}

// Wakes a sleeper, the last to go to sleep, for queued jobs no thread is on its way to. One at a
// time: the woken thread wakes the next as it takes its job, so jobs that threads already
// running take as they finish (a burst of short ones) cost no wake each, and jobs that block
// still each get a thread a wake's time after the one before. Under the lock: a waiter lives on
// its thread's stack, which may end once the lock is free.
void WakeForJobs(TaskPool::State& st) TC_REQUIRES(st.mu) {
  if (st.woken == 0 && st.jobs.size() > st.spinning && !st.sleepers.empty()) {
    PoolWaiter* w = st.sleepers.back();
    st.sleepers.pop_back();
    w->signaled = true;
    st.woken++;
    w->cv.notify_one();
  }
}

// Every sleeper looks again (the pool stops, or its bound went down).
void WakeAll(TaskPool::State& st) TC_REQUIRES(st.mu) {
  for (PoolWaiter* w : st.sleepers) w->cv.notify_one();
}

void NoteQueued(TaskPool::State& st) TC_REQUIRES(st.mu) { st.queued.store(st.jobs.size(), std::memory_order_relaxed); }

// Sleeps on w until a post takes it off the sleepers, the pool stops or its bound goes below
// its threads, or until `until`.
void Sleep(TaskPool::State& st, MutexLock& l, PoolWaiter& w, std::chrono::steady_clock::time_point until)
    TC_REQUIRES(st.mu) {
  w.signaled = false;
  st.sleepers.push_back(&w);
  for (;;) {
    if (w.signaled || st.stop || st.threads > st.max) break;
    if (w.cv.wait_until(l, until) == std::cv_status::timeout && !w.signaled) break;
  }
  if (w.signaled) {
    st.woken--;
  } else {
    st.sleepers.erase(std::find(st.sleepers.begin(), st.sleepers.end(), &w));
  }
}

// Looks for a job without the lock for up to kSpin; true when one may be there.
bool Spin(const TaskPool::State& st) {
  const auto end = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; i++) {
    if (st.queued.load(std::memory_order_relaxed) > 0 || st.stopping.load(std::memory_order_relaxed)) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= end) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

void Work(std::shared_ptr<TaskPool::State> st) {
  t_pool = st.get();
  auto counted = st;
  t_counted = &counted;
  PoolWaiter self;
  MutexLock l(st->mu);
  for (;;) {
    st->idle++;
    // A thread past a lowered bound ends instead of taking the next job.
    auto over = [&]() TC_REQUIRES(st->mu) { return st->threads > st->max; };
    auto ready = [&]() TC_REQUIRES(st->mu) { return st->stop || !st->jobs.empty() || over(); };
    const auto linger = std::chrono::nanoseconds(st->linger.Nanoseconds());
    bool got = ready();
    if (!got && st->spinning < kSpinners && linger > kSpin) {
      st->spinning++;
      l.unlock();
      (void)Spin(*st);
      l.lock();
      st->spinning--;
      got = ready();
    }
    if (!got) {
      // A thread that stays idle past a moment gives back the stack its last job touched, and
      // waits out the rest of the linger holding only this frame's pages. A wake whose job
      // another thread took meanwhile goes back to the same wait.
      const auto moment = std::min<std::chrono::nanoseconds>(linger, kIdleMoment);
      const auto began = std::chrono::steady_clock::now();
      bool given = false;
      for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= began + linger) break;
        if (!given && now >= began + moment) {
          given = true;
          l.unlock();
          GiveBackStack();
          l.lock();
          if ((got = ready())) break;
        }
        Sleep(*st, l, self, given ? began + linger : began + moment);
        if ((got = ready())) break;
      }
    }
    st->idle--;
    if (!got || st->jobs.empty() || over()) break;  // idle past the linger, stopped and drained, or one too many
    auto job = std::move(st->jobs.front().fn);
    st->jobs.pop_front();
    NoteQueued(*st);
    WakeForJobs(*st);
    l.unlock();
    Catch(st->name, job);
    job = nullptr;  // what the job holds goes before the thread waits again
    if (!counted) {
      // Left the pool: the thread was given back already.
      t_pool = nullptr;
      t_counted = nullptr;
      return;
    }
    l.lock();
  }
  st->threads--;
  st->ended.notify_all();
  WakeForJobs(*st);  // a job it was woken for goes to another
  t_counted = nullptr;
}
}  // namespace

void TaskPool::Leave() {
  if (!t_counted || !*t_counted) return;
  std::shared_ptr<State> st = std::move(*t_counted);
  t_counted->reset();
  t_pool = nullptr;  // its Stop no longer waits for this thread, nor skips it
  bool start;
  {
    MutexLock l(st->mu);
    st->threads--;
    st->ended.notify_all();
    start = WantsThread(*st);
  }
  if (start)
    if (auto why = StartWorker(st)) ReportThreadFailure(st->name, *why);
}

TaskPool::TaskPool(std::string name, size_t threads, Duration linger) : st_(std::make_shared<State>()) {
  st_->name = std::move(name);
  st_->max = std::max<size_t>(threads, 1);
  st_->max_now.store(st_->max, std::memory_order_relaxed);
  st_->linger = linger;
}

TaskPool::~TaskPool() { Stop(); }

size_t TaskPool::Threads() const {
  MutexLock l(st_->mu);
  return st_->threads;
}

size_t TaskPool::Busy() const {
  MutexLock l(st_->mu);
  return st_->threads - std::min(st_->idle, st_->threads);
}

size_t TaskPool::Queued() const {
  MutexLock l(st_->mu);
  return st_->jobs.size();
}

size_t TaskPool::MaxThreads() const { return st_->max_now.load(std::memory_order_relaxed); }

void TaskPool::SetMaxThreads(size_t threads) {
  size_t start = 0;
  {
    MutexLock l(st_->mu);
    st_->max = std::max<size_t>(threads, 1);
    st_->max_now.store(st_->max, std::memory_order_relaxed);
    if (st_->threads > st_->max) WakeAll(*st_);  // idle ones past it end
    // Jobs that waited for the old bound get threads of the new one.
    while (!st_->stop && st_->jobs.size() > st_->idle + start && st_->threads < st_->max) {
      st_->threads++;
      start++;
    }
  }
  for (; start > 0; start--)
    if (auto why = StartWorker(st_)) ReportThreadFailure(st_->name, *why);
}

namespace {
// Starts a thread for st, counted in its threads already; the system's refusal as text (and
// the count given back) when it has none to give.
std::optional<std::string> StartWorker(const std::shared_ptr<TaskPool::State>& st) {
  try {
    std::thread([st] {
      Name(st->name);
      Work(st);
    }).detach();
    return std::nullopt;
  } catch (const std::exception& e) {
    MutexLock l(st->mu);
    st->threads--;
    st->ended.notify_all();
    return e.what();
  }
}
}  // namespace

void TaskPool::Post(std::function<void()> fn) {
  bool start = false;
  {
    MutexLock l(st_->mu);
    st_->jobs.push_back({0, std::move(fn)});
    NoteQueued(*st_);
    WakeForJobs(*st_);
    // A woken thread counts as idle until it takes its job, so more jobs than idle threads
    // means one of them would wait.
    start = WantsThread(*st_);
  }
  if (!start) return;
  if (auto why = StartWorker(st_)) ReportThreadFailure(st_->name, *why);
}

bool TaskPool::TryPost(std::function<void()> fn) {
  bool start = false;
  uint64_t id;
  {
    MutexLock l(st_->mu);
    id = ++st_->next_id;
    st_->jobs.push_back({id, std::move(fn)});
    NoteQueued(*st_);
    WakeForJobs(*st_);
    start = WantsThread(*st_);
  }
  if (!start || !StartWorker(st_)) return true;
  // No thread for it: the job is this call's again unless a thread of the pool took it
  // meanwhile. What it holds goes now, not when a thread would have come for it.
  std::function<void()> back;
  {
    MutexLock l(st_->mu);
    auto job = st_->jobs.Take([&](const State::Job& j) { return j.id == id; });
    if (!job) return true;
    back = std::move(job->fn);
    NoteQueued(*st_);
  }
  return false;
}

void TaskPool::Stop() {
  const size_t self = t_pool == st_.get() ? 1 : 0;
  std::vector<State::Job> left;
  {
    MutexLock l(st_->mu);
    st_->stop = true;
    st_->stopping.store(true, std::memory_order_relaxed);
    WakeAll(*st_);
    st_->ended.wait(l, [&]() TC_REQUIRES(st_->mu) { return st_->threads <= self; });
    // Jobs no thread could be started for run here.
    if (self == 0) {
      left = st_->jobs.TakeAll();
      NoteQueued(*st_);
    }
  }
  for (auto& job : left) Catch(st_->name, job.fn);
}

}  // namespace core
