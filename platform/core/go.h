#pragma once
// Threads only through these: named, with a top-level catch that reports instead of
// terminating the process.
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/core/time.h"

namespace core {

// Called with the thread's name and the failure text when a thread body throws.
// platform/log installs a handler that logs; the default writes to stderr.
using ThreadFailureHandler = void (*)(const std::string& name, const std::string& what);
void SetThreadFailureHandler(ThreadFailureHandler h);
void ReportThreadFailure(const std::string& name, const std::string& what);

// Fire and forget.
void Go(std::string name, std::function<void()> fn);
// A joinable thread with a stop token; joins (after requesting stop) when destroyed.
std::jthread Spawn(std::string name, std::function<void(std::stop_token)> fn);
// Runs fn every interval (first run after one interval) until stop is requested.
std::jthread Ticker(std::string name, Duration interval, std::function<void()> fn);

}  // namespace core
