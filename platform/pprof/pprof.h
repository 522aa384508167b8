#pragma once
// The profiling routes of a native process under a prefix ("/debug/pprof/"): its index, its
// command line and its own figures (threads, memory); the sampling profiles of a managed
// runtime are answered 501.
#include <memory>
#include <string_view>

#include "platform/http/request.h"

namespace pprof {

std::shared_ptr<http::Handler> Handler(std::string_view prefix);

}  // namespace pprof
