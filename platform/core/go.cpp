#include "platform/core/go.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "platform/core/clock.h"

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
void Guard(const std::string& name, F&& f) {
  Name(name);
  try {
    f();
  } catch (const std::exception& e) {
    ReportThreadFailure(name, e.what());
  } catch (...) {
    ReportThreadFailure(name, "unknown exception");
  }
}
}  // namespace

void SetThreadFailureHandler(ThreadFailureHandler h) { handler.store(h ? h : &DefaultHandler); }
void ReportThreadFailure(const std::string& name, const std::string& what) { handler.load()(name, what); }

void Go(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { Guard(name, fn); }).detach();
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

}  // namespace core
