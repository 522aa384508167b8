/*
 * Keeps metric values in atomics, registers them under unique names and renders them as text for
 * an HTTP scrape. The New... methods build a metric, wrap it in a collector and register that, so
 * caller and collector share one object: the caller updates it without the registry's lock and the
 * collector reads it at scrape time. A request runs from the HTTP handler through Expose to
 * Gather, which asks the registered collectors for their families, drops empty ones and sorts the
 * rest. Two further collectors hold no figures of their own and read /proc and system limits when
 * collected.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/core/mutex.h"

namespace metrics {

const core::Error ErrDuplicate = core::errors::New("duplicate metrics collector registration attempted");

// Ascending, from 5 ms to 10 s. +Inf is not listed because HistogramSamples adds that bucket
// itself.
std::vector<double> DefBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}; }

// Copies the bytes with memcpy, as reading a double through a uint64_t pointer would break the
// aliasing rules.
uint64_t AtomicDouble::Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

double AtomicDouble::Load() const {
  uint64_t b = bits_.load(std::memory_order_relaxed);
  double d;
  std::memcpy(&d, &b, sizeof d);
  return d;
}

// Adds by compare-and-swap on the bit pattern. When another thread got in first, the failed
// exchange puts the current bits into old, so the next round adds d to the fresh value and no
// update is lost.
void AtomicDouble::Add(double d) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  for (;;) {
    double cur;
    std::memcpy(&cur, &old, sizeof cur);
    if (bits_.compare_exchange_weak(old, Bits(cur + d), std::memory_order_relaxed)) return;
  }
}

// The check comes before the update, so a rejected delta leaves the value as it was. Zero is
// accepted.
void Counter::Add(double d) {
  if (d < 0) core::Panic("counter cannot decrease in value");
  v_.Add(d);
}

// Leaves bounds_ sorted, which the binary search in Observe depends on, and without a final +Inf,
// which HistogramSamples would otherwise write twice.
Histogram::Histogram(std::vector<double> upper_bounds) : bounds_(std::move(upper_bounds)) {
  if (bounds_.empty()) bounds_ = DefBuckets();
  std::sort(bounds_.begin(), bounds_.end());
  if (std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
  // One slot per bound plus a last one for values above the highest bound. Bounds {1, 2} give
  // three slots, which start at zero.
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
}

void Histogram::Observe(double v) {
  // Finds the first bound that is not less than v, so bounds are inclusive. With bounds {1, 2}, 1
  // goes to slot 0, 1.5 to slot 1 and 3 to the extra slot 2.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Slots hold separate counts and are summed only here, so Observe touches a single slot. Slots {1,
// 0, 1} for bounds {1, 2} give {1, 1}; the extra slot is left out, as the +Inf line takes its
// figure from Count().
std::vector<uint64_t> Histogram::Cumulative() const {
  std::vector<uint64_t> out(bounds_.size());
  uint64_t acc = 0;
  for (size_t i = 0; i < bounds_.size(); i++) {
    acc += counts_[i].load(std::memory_order_relaxed);
    out[i] = acc;
  }
  return out;
}

// Gets the shortest digits that read back as the same double from to_chars, then lays them out
// again by the exponent, since the scientific form is not what the exposition needs for mid-sized
// numbers.
std::string FormatFloat(double v) {
  // NaN and infinities must leave before the parsing below: to_chars writes them as words, without
  // an exponent to split off.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Splits the text into bare digits and a decimal exponent: 1500 arrives as "1.5e+03" and becomes
  // digits "15" and exp 3.
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // Shortest 'g' switches to exponent form below 1e-4 and from 1e6 on.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // The exponent has a sign and at least two digits, so 0.00001 becomes "1e-05" and 1234567
    // becomes "1.234567e+06".
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.005 has digits "5" and exp -3, so two zeros go between the point and the digit.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // Number of digits before the point. 1500 has int_len 4 and digits "15", so two zeros are
    // appended; 2.5 has int_len 1 and digits "25", so the point goes after the 2.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  }
  return out;
}

namespace {

// Needs at least as many values as names. Vec::WithLabelValues ensures this by panicking on a
// different count before it creates a child.
std::vector<std::pair<std::string, std::string>> Zip(const std::vector<std::string>& names,
                                                     const std::vector<std::string>& values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < names.size(); i++) out.emplace_back(names[i], values[i]);
  return out;
}

// Appends the lines of one series in the order buckets, +Inf, sum, count. Gather's stable sort
// keeps that order, so it is fixed here.
void HistogramSamples(Family& f, const Histogram& h, const std::vector<std::pair<std::string, std::string>>& labels) {
  auto cum = h.Cumulative();
  for (size_t i = 0; i < h.Bounds().size(); i++) {
    auto l = labels;
    l.emplace_back("le", FormatFloat(h.Bounds()[i]));
    f.samples.push_back({std::move(l), "_bucket", static_cast<double>(cum[i])});
  }
  auto l = labels;
  l.emplace_back("le", "+Inf");
  f.samples.push_back({std::move(l), "_bucket", static_cast<double>(h.Count())});
  f.samples.push_back({labels, "_sum", h.Sum()});
  f.samples.push_back({labels, "_count", static_cast<double>(h.Count())});
}

// Exposes one unlabelled metric as a family with a single series. It shares ownership of the
// metric, so the metric lives as long as the registry holds the collector, even if the caller
// drops its pointer.
template <class M>
class SingleCollector : public Collector {
 public:
  SingleCollector(std::string name, std::string help, std::string type, std::shared_ptr<M> m)
      : name_(std::move(name)), help_(std::move(help)), type_(std::move(type)), m_(std::move(m)) {}
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override {
    Family f{name_, help_, type_, {}};
    // Has to be decided at compile time, because Histogram has no Value() and the other branch
    // would not compile for it.
    if constexpr (std::is_same_v<M, Histogram>)
      HistogramSamples(f, *m_, {});
    else
      f.samples.push_back({{}, "", m_->Value()});
    out.push_back(std::move(f));
  }

 private:
  std::string name_, help_, type_;
  std::shared_ptr<M> m_;
};

// Exposes a labelled metric, one series per label combination used so far. Before the first use
// the family has no samples, and Gather drops it.
template <class M>
class VecCollector : public Collector {
 public:
  VecCollector(std::string name, std::string help, std::string type, std::shared_ptr<detail::Vec<M>> v)
      : name_(std::move(name)), help_(std::move(help)), type_(std::move(type)), v_(std::move(v)) {}
  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override {
    Family f{name_, help_, type_, {}};
    // Children() returns a copy made under the Vec's reader lock, so the samples are built without
    // holding it. A combination added meanwhile shows up in the next scrape.
    for (const auto& [values, m] : v_->Children()) {
      auto labels = Zip(v_->LabelNames(), values);
      if constexpr (std::is_same_v<M, Histogram>)
        HistogramSamples(f, *m, labels);
      else
        f.samples.push_back({labels, "", m->Value()});
    }
    out.push_back(std::move(f));
  }

 private:
  std::string name_, help_, type_;
  std::shared_ptr<detail::Vec<M>> v_;
};

// Accepts letters, '_' and ':' anywhere and digits after the first character. The casts matter
// because the ctype functions are undefined for negative char values.
bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
              (i > 0 && std::isdigit(static_cast<unsigned char>(c)));
    if (!ok) return false;
  }
  return true;
}

// Checks the name before making anything. If registration fails, the new metric is discarded and
// the caller gets the error alone.
template <class M, class Make>
core::Result<std::shared_ptr<M>> RegisterSingle(Registry& r, const std::string& name, const std::string& help,
                                                const char* type, Make make) {
  if (!ValidName(name)) return core::Errorf("%q is not a valid metric name", name);
  auto m = make();
  if (auto err = r.Register(std::make_shared<SingleCollector<M>>(name, help, type, m))) return err;
  return m;
}

template <class M, class Make>
core::Result<std::shared_ptr<detail::Vec<M>>> RegisterVec(Registry& r, const std::string& name, const std::string& help,
                                                          const char* type, std::vector<std::string> labels,
                                                          Make make) {
  if (!ValidName(name)) return core::Errorf("%q is not a valid metric name", name);
  // Here make is stored, not run: the Vec calls it when a label combination is first used.
  auto v = std::make_shared<detail::Vec<M>>(std::move(labels), make);
  if (auto err = r.Register(std::make_shared<VecCollector<M>>(name, help, type, v))) return err;
  return v;
}

// Appends s to out with backslash and newline escaped, and double quotes too when quote is set, as
// label values stand in quotes and help texts do not. Escaping the backslash keeps a literal
// backslash followed by n distinct from an escaped newline.
void EscapeInto(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out.push_back(c);
  }
}

}  // namespace

core::Error Registry::Register(std::shared_ptr<Collector> c) {
  core::MutexLock lk(mu_);
  // Checks all names before adding any, under one lock, so a clash on a single name leaves the
  // registry unchanged and two threads cannot both take the same name.
  auto names = c->Names();
  for (const auto& n : names)
    if (std::find(names_.begin(), names_.end(), n) != names_.end()) return ErrDuplicate;
  names_.insert(names_.end(), names.begin(), names.end());
  collectors_.push_back(std::move(c));
  return nullptr;
}

core::Result<std::shared_ptr<Counter>> Registry::NewCounter(const Opts& o) {
  return RegisterSingle<Counter>(*this, o.name, o.help, "counter", [] { return std::make_shared<Counter>(); });
}
core::Result<std::shared_ptr<CounterVec>> Registry::NewCounterVec(const Opts& o, std::vector<std::string> labels) {
  return RegisterVec<Counter>(*this, o.name, o.help, "counter", std::move(labels),
                              [] { return std::make_shared<Counter>(); });
}
core::Result<std::shared_ptr<Gauge>> Registry::NewGauge(const Opts& o) {
  return RegisterSingle<Gauge>(*this, o.name, o.help, "gauge", [] { return std::make_shared<Gauge>(); });
}
core::Result<std::shared_ptr<GaugeVec>> Registry::NewGaugeVec(const Opts& o, std::vector<std::string> labels) {
  return RegisterVec<Gauge>(*this, o.name, o.help, "gauge", std::move(labels),
                            [] { return std::make_shared<Gauge>(); });
}
core::Result<std::shared_ptr<Histogram>> Registry::NewHistogram(const HistogramOpts& o) {
  auto b = o.buckets;
  return RegisterSingle<Histogram>(*this, o.name, o.help, "histogram", [b] { return std::make_shared<Histogram>(b); });
}
core::Result<std::shared_ptr<HistogramVec>> Registry::NewHistogramVec(const HistogramOpts& o,
                                                                      std::vector<std::string> labels) {
  // The factory keeps its own copy of the buckets because it runs at later WithLabelValues calls,
  // when o may be gone.
  auto b = o.buckets;
  return RegisterVec<Histogram>(*this, o.name, o.help, "histogram", std::move(labels),
                                [b] { return std::make_shared<Histogram>(b); });
}

std::vector<Family> Registry::Gather() const {
  // The list is copied under the lock and collected outside it, so reading /proc does not hold up
  // Register. The shared pointers keep the collectors alive meanwhile.
  std::vector<std::shared_ptr<Collector>> cs;
  {
    core::MutexLock lk(mu_);
    cs = collectors_;
  }
  std::vector<Family> out;
  for (const auto& c : cs) c->Collect(out);
  out.erase(std::remove_if(out.begin(), out.end(), [](const Family& f) { return f.samples.empty(); }), out.end());
  std::sort(out.begin(), out.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
  for (auto& f : out) {
    // Series in label-value order; a histogram's lines stay grouped by series.
    std::stable_sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) {
      // The key leaves out "le" so that the lines of one series compare equal and stay in numeric
      // bucket order. Compared as text, "10" would come before "2.5".
      auto key = [](const Sample& s) {
        std::vector<std::string> k;
        for (const auto& [n, v] : s.labels)
          if (n != "le") k.push_back(v);
        return k;
      };
      return key(a) < key(b);
    });
  }
  return out;
}

std::string Registry::Expose() const {
  std::string out;
  for (const auto& f : Gather()) {
    out += "# HELP " + f.name + " ";
    EscapeInto(out, f.help, false);
    out += "\n# TYPE " + f.name + " " + f.type + "\n";
    for (const auto& s : f.samples) {
      out += f.name + s.suffix;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); i++) {
          if (i) out += ',';
          out += s.labels[i].first + "=\"";
          EscapeInto(out, s.labels[i].second, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      out += FormatFloat(s.value);
      out += '\n';
    }
  }
  return out;
}

namespace {

// Reads /proc/self/status anew on each collection. If the file or a line is missing, the figure
// stays 0 and the family is still exposed.
class RuntimeCollector : public Collector {
 public:
  std::vector<std::string> Names() const override { return {"runtime_threads", "runtime_resident_memory_bytes"}; }
  void Collect(std::vector<Family>& out) const override {
    double threads = 0, rss = 0;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) threads = std::atof(line.c_str() + 8);
      // The file gives VmRSS in kB: 2048 becomes 2097152 bytes. atof skips the leading blanks and
      // stops at the unit.
      if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) * 1024;
    }
    out.push_back({"runtime_threads", "Number of OS threads of the process.", "gauge", {{{}, "", threads}}});
    out.push_back(
        {"runtime_resident_memory_bytes", "Resident memory of the process in bytes.", "gauge", {{{}, "", rss}}});
  }
};

// Names() and Collect() must list the same families, as Register looks for duplicates by Names()
// alone. The prefix lets several instances share a registry: "app" gives app_process_open_fds.
class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(std::string ns) : p_(ns.empty() ? "process_" : ns + "_process_") {}
  std::vector<std::string> Names() const override {
    return {p_ + "cpu_seconds_total",     p_ + "open_fds",          p_ + "max_fds", p_ + "virtual_memory_bytes",
            p_ + "resident_memory_bytes", p_ + "start_time_seconds"};
  }
  void Collect(std::vector<Family>& out) const override {
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    std::vector<std::string> f;
    // Searches from the end because the command name may itself contain ')'. Skipping two
    // characters lands on field 3, the first entry of f.
    if (size_t close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::string tok;
      while (rest >> tok) f.push_back(tok);
    }
    // Field 14 is f[11]. A field that is absent reads as 0.
    auto field = [&](size_t n) { return n - 3 < f.size() ? std::atof(f[n - 3].c_str()) : 0.0; };  // n as in proc(5)
    double cpu = (field(14) + field(15)) / ticks;
    // Field 22 counts clock ticks since boot: at 100 ticks a second, 5000 means 50 seconds after
    // the boot time.
    double start = BootTime() + field(22) / ticks;
    out.push_back(
        {p_ + "cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", {{{}, "", cpu}}});
    out.push_back({p_ + "open_fds", "Number of open file descriptors.", "gauge", {{{}, "", OpenFds()}}});
    rlimit rl{};
    // Reports the soft limit, the one in force for the process, or 0 when the call fails.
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

// Window bits 31 are zlib's 15 plus 16, which selects a gzip header and trailer instead of the
// zlib ones.
std::string Gzip(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case so that one deflate call with Z_FINISH can take the whole input; the
  // string is cut to the bytes produced afterwards.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class MetricsHandler : public http::Handler {
 public:
  explicit MetricsHandler(std::shared_ptr<const Registry> r) : r_(std::move(r)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& req) override {
    std::string text = r_->Expose();
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    bool gzip = false;
    // Values() may return null, in which case the text goes out uncompressed.
    if (auto* vs = req.header.Values("Accept-Encoding"))
      for (const auto& v : *vs)
        if (v.find("gzip") != std::string::npos) gzip = true;
    if (gzip) {
      w.Header().Set("Content-Encoding", "gzip");
      text = Gzip(text);
    }
    w.WriteHeader(200);
    (void)w.Write(text);
  }

 private:
  std::shared_ptr<const Registry> r_;
};

}  // namespace

std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

std::shared_ptr<Collector> NewProcessCollector(const std::string& ns) { return std::make_shared<ProcessCollector>(ns); }

std::shared_ptr<http::Handler> Handler(std::shared_ptr<const Registry> registry) {
  return std::make_shared<MetricsHandler>(std::move(registry));
}

}  // namespace metrics
