#include "tarvodata/internal/pkg/prometheus/prometheus.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace tarvodata::internal::pkg::prometheus {

namespace {

class ProcessCollector final : public metrics::Collector {
 public:
  explicit ProcessCollector(std::string ns) : p_(ns.empty() ? "process_" : ns + "_process_") {}
  std::vector<std::string> Names() const override {
    return {p_ + "cpu_seconds_total",     p_ + "open_fds",          p_ + "max_fds", p_ + "virtual_memory_bytes",
            p_ + "resident_memory_bytes", p_ + "start_time_seconds"};
  }
  void Collect(std::vector<metrics::Family>& out) const override {
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::vector<std::string> f;
    if (size_t close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::string tok;
      while (rest >> tok) f.push_back(tok);
    }
    auto field = [&](size_t n) { return n - 3 < f.size() ? std::atof(f[n - 3].c_str()) : 0.0; };  // n as in proc(5)
    double cpu = (field(14) + field(15)) / ticks;
    double start = BootTime() + field(22) / ticks;
    out.push_back(
        {p_ + "cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", {{{}, "", cpu}}});
    out.push_back({p_ + "open_fds", "Number of open file descriptors.", "gauge", {{{}, "", OpenFds()}}});
    rlimit rl{};
    double max_fds = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? static_cast<double>(rl.rlim_cur) : 0;
    out.push_back({p_ + "max_fds", "Maximum number of open file descriptors.", "gauge", {{{}, "", max_fds}}});
    out.push_back({p_ + "virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", {{{}, "", field(23)}}});
    out.push_back(
        {p_ + "resident_memory_bytes", "Resident memory size in bytes.", "gauge", {{{}, "", field(24) * page}}});
    out.push_back({p_ + "start_time_seconds",
                   "Start time of the process since unix epoch in seconds.",
                   "gauge",
                   {{{}, "", start}}});
  }

 private:
  static double BootTime() {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("btime ", 0) == 0) return std::atof(line.c_str() + 6);
    return 0;
  }
  static double OpenFds() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return 0;
    double n = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') n++;
    ::closedir(d);
    return n - 1;  // the directory's own descriptor
  }
  std::string p_;
};

std::string Status(int code) { return std::to_string(code); }

}  // namespace

std::shared_ptr<metrics::Collector> NewProcessCollector(const std::string& ns) {
  return std::make_shared<ProcessCollector>(ns);
}

void MetricsRegistry::RegisterRequest(int status) { requestsTotal->WithLabelValues({Status(status)}).Inc(); }

void MetricsRegistry::RegisterRequestDuration(int status, core::Duration d) {
  requestsDurationSec->WithLabelValues({Status(status)}).Observe(d.Seconds());
}

std::shared_ptr<http::Handler> MetricsRegistry::Handler() const { return metrics::Handler(registry); }

core::Result<std::shared_ptr<MetricsRegistry>> NewMetricsRegistry(std::shared_ptr<metrics::Registry> registry,
                                                                  const std::string& ns) {
  auto m = std::make_shared<MetricsRegistry>();
  m->registry = registry;
  m->requestsTotal =
      TC_TRY(registry->NewCounterVec({ns + "_http_requests_total", "Total requests served"}, {"status"}));
  m->requestsDurationSec = TC_TRY(registry->NewHistogramVec(
      {ns + "_http_request_duration_seconds", "Duration of serving api calls", metrics::DefBuckets()}, {"status"}));
  TC_CHECK(registry->Register(NewProcessCollector(ns)));
  TC_CHECK(registry->Register(metrics::NewRuntimeCollector()));
  return m;
}

}  // namespace tarvodata::internal::pkg::prometheus
