#pragma once
// Threads only through these: named, with a top-level catch that reports instead of
// terminating the process.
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

// A few named threads that run posted jobs in order of posting, for steps that may block
// while their callers must not. A job that throws is reported and the pool goes on.
class TaskPool {
 public:
  TaskPool(std::string name, size_t threads);
  // Stop.
  ~TaskPool();
  void Post(std::function<void()> fn);
  // Runs what is queued, then ends the threads; from one of the pool's own jobs (its last
  // owner may be one) that thread is let go instead of joined.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::vector<std::thread> threads_;
};

}  // namespace core
