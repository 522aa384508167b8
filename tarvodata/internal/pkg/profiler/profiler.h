#pragma once
// The profiling routes under "/secured/debug/pprof/", served on the loopback-only profiling
// server. A native process offers its index, its command line and its own figures (threads,
// memory); the sampling profiles of a managed runtime are answered 501.
#include <memory>

#include "platform/http/request.h"

namespace tarvodata::internal::pkg::profiler {

inline constexpr std::string_view kPrefix = "/secured/debug/pprof/";

std::shared_ptr<http::Handler> Handler();

}  // namespace tarvodata::internal::pkg::profiler
