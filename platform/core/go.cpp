#include "platform/core/go.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <optional>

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

struct TaskPool::State {
  std::string name;
  size_t max = 1;
  Duration linger;
  mutable Mutex mu;
  std::condition_variable cv, ended;
  std::deque<std::function<void()>> jobs TC_GUARDED_BY(mu);
  size_t idle TC_GUARDED_BY(mu) = 0;
  size_t threads TC_GUARDED_BY(mu) = 0;
  bool stop TC_GUARDED_BY(mu) = false;
};

namespace {
constexpr std::chrono::nanoseconds kIdleMoment = std::chrono::milliseconds(100);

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

void Work(std::shared_ptr<TaskPool::State> st) {
  t_pool = st.get();
  auto counted = st;
  t_counted = &counted;
  MutexLock l(st->mu);
  for (;;) {
    st->idle++;
    // A thread past a lowered bound ends instead of taking the next job.
    auto over = [&]() TC_REQUIRES(st->mu) { return st->threads > st->max; };
    auto ready = [&]() TC_REQUIRES(st->mu) { return st->stop || !st->jobs.empty() || over(); };
    // A thread that stays idle past a moment gives back the stack its last job touched, and
    // waits out the rest of the linger holding only this frame's pages.
    const auto linger = std::chrono::nanoseconds(st->linger.Nanoseconds());
    const auto moment = std::min<std::chrono::nanoseconds>(linger, kIdleMoment);
    bool got = st->cv.wait_for(l, moment, ready);
    if (!got && linger > moment) {
      l.unlock();
      GiveBackStack();
      l.lock();
      got = st->cv.wait_for(l, linger - moment, ready);
    }
    st->idle--;
    if (!got || st->jobs.empty() || over()) break;  // idle past the linger, stopped and drained, or one too many
    auto job = std::move(st->jobs.front());
    st->jobs.pop_front();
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
  if (!st->jobs.empty()) st->cv.notify_one();  // a job it was woken for goes to another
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
  st_->linger = linger;
}

TaskPool::~TaskPool() { Stop(); }

size_t TaskPool::Threads() const {
  MutexLock l(st_->mu);
  return st_->threads;
}

size_t TaskPool::Queued() const {
  MutexLock l(st_->mu);
  return st_->jobs.size();
}

size_t TaskPool::MaxThreads() const {
  MutexLock l(st_->mu);
  return st_->max;
}

void TaskPool::SetMaxThreads(size_t threads) {
  size_t start = 0;
  {
    MutexLock l(st_->mu);
    st_->max = std::max<size_t>(threads, 1);
    if (st_->threads > st_->max) st_->cv.notify_all();  // idle ones past it end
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
    st_->jobs.push_back(std::move(fn));
    // A woken thread counts as idle until it takes its job, so more jobs than idle threads
    // means one of them would wait.
    start = WantsThread(*st_);
  }
  if (!start) {
    st_->cv.notify_one();
    return;
  }
  if (auto why = StartWorker(st_)) ReportThreadFailure(st_->name, *why);
}

bool TaskPool::TryPost(std::function<void()> fn) {
  // Whoever claims the job first owns it: a thread of the pool that runs it, or this call
  // when the thread it started for it could not be had.
  struct Claim {
    std::atomic<bool> taken{false};
    std::function<void()> fn;
  };
  auto c = std::make_shared<Claim>();
  c->fn = std::move(fn);
  bool start = false;
  {
    MutexLock l(st_->mu);
    st_->jobs.push_back([c] {
      if (c->taken.exchange(true)) return;
      auto f = std::move(c->fn);
      f();
    });
    start = WantsThread(*st_);
  }
  if (!start) {
    st_->cv.notify_one();
    return true;
  }
  if (!StartWorker(st_)) return true;
  if (c->taken.exchange(true)) return true;  // a thread of the pool took it meanwhile
  c->fn = nullptr;                           // what it holds goes now, not when a thread pops the empty claim
  return false;
}

void TaskPool::Stop() {
  const size_t self = t_pool == st_.get() ? 1 : 0;
  std::deque<std::function<void()>> left;
  {
    MutexLock l(st_->mu);
    st_->stop = true;
    st_->cv.notify_all();
    st_->ended.wait(l, [&]() TC_REQUIRES(st_->mu) { return st_->threads <= self; });
    // Jobs no thread could be started for run here.
    if (self == 0) left.swap(st_->jobs);
  }
  for (auto& job : left) Catch(st_->name, job);
}

}  // namespace core
