#pragma once
// Threads only through these: named, with a top-level catch that reports instead of
// terminating the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/time.h"

namespace core {

// Called with the thread's name and the failure text when a thread body throws.
// platform/log installs a handler that logs; the default writes to stderr.
using ThreadFailureHandler = void (*)(const std::string& name, const std::string& what);
void SetThreadFailureHandler(ThreadFailureHandler h);
void ReportThreadFailure(const std::string& name, const std::string& what);

// Fire and forget.
void Go(std::string name, std::function<void()> fn);
// Gives the pages of the calling thread's stack below the current frame back to the system:
// a thread about to wait a long while then holds only what the wait itself touches, not what
// the deepest call before it did. The pages come back, zeroed, as the stack grows again.
void GiveBackStack();
// A joinable thread with a stop token; joins (after requesting stop) when destroyed.
std::jthread Spawn(std::string name, std::function<void(std::stop_token)> fn);
// Runs fn every interval (first run after one interval) until stop is requested.
std::jthread Ticker(std::string name, Duration interval, std::function<void()> fn);

// Named threads, at most `threads` of them, that run posted jobs in order of posting, for
// steps that may block while their callers must not. A thread starts when a job finds none
// free and ends after `linger` without one, so a pool at rest holds no thread. A job that
// throws is reported and the pool goes on; one that the system refuses a thread for waits
// for the next thread that is free.
class TaskPool {
 public:
  // As many threads as there are jobs at once.
  static constexpr size_t kUnbounded = SIZE_MAX;

  TaskPool(std::string name, size_t threads, Duration linger = 10 * Second);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Stop.
  ~TaskPool();
  void Post(std::function<void()> fn);
  // Post for a caller that has another answer when no thread can be had: false (and fn
  // dropped, not run) when the job needed a new thread, the system refused it and no thread
  // of the pool took the job meanwhile.
  [[nodiscard]] bool TryPost(std::function<void()> fn);
  // Runs what is queued, then waits for the threads to end; from one of the pool's own jobs
  // (its last owner may be one) that thread is not waited for.
  void Stop();
  size_t Threads() const;
  // Threads running a job now (Threads less those idle, waiting out their linger).
  size_t Busy() const;
  // Jobs waiting for a thread.
  size_t Queued() const;
  // The bound on threads, for a pool whose size is a setting read after it was made; a lower
  // bound ends no running job.
  void SetMaxThreads(size_t threads);
  size_t MaxThreads() const;
  // From a job: the calling thread no longer counts against its pool, which may start another
  // for what waits, and it ends with this job. For a job that turns into the work of a
  // connection's whole life, which other bounds keep. Elsewhere it does nothing.
  static void Leave();

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace core
