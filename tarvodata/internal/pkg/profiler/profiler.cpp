#include "tarvodata/internal/pkg/profiler/profiler.h"

#include "platform/pprof/pprof.h"

namespace tarvodata::internal::pkg::profiler {

std::shared_ptr<http::Handler> Handler() { return pprof::Handler(kPrefix); }

}  // namespace tarvodata::internal::pkg::profiler
