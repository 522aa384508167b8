/*
 * Turns log calls into formatted lines and hands them to sinks. Logger::Write builds one Entry,
 * lets each output's formatter append a newline-terminated line, then passes that line to the
 * output's sink. Loggers derived through With and WithFields share one core holding level,
 * outputs, clock and exit hook, while each points to its own field list, kept sorted by key and
 * never edited after it is published. Loggers also travel in a context, and a mutex-guarded global
 * copy serves the handler for failed threads.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/core/clock.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/core/panic.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace logging {

namespace {
// Indexed by the numeric value of Level, so the order here must match the enum; both ParseLevel
// and LevelName depend on it.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};

// Works only for 0 to 99, since a larger value would make the first character run past '9'.
void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

using core::strconv::AppendInt;
using core::strconv::AppendUint;

// The instant in the process's local zone.
core::Time Local(const core::Time& t) {
  time_t s = static_cast<time_t>(t.Unix());
  struct tm tm;
  localtime_r(&s, &tm);
  return t.In(static_cast<int>(tm.tm_gmtoff), "Local");
}

// Appends local time in an RFC 3339 style layout. The kMillis form ends after the fraction and
// carries no zone offset; the other form has no fraction but ends in Z or a signed offset.
void AppendTime(std::string& out, const core::Time& utc, TimeFormat tf) {
  core::Time t = Local(utc);
  core::Civil c = t.Fields();
  char y[16];
  auto r = std::to_chars(y, y + sizeof y, c.year);
  // Pads the year to four digits, so 987 is written as 0987.
  for (ptrdiff_t i = r.ptr - y; i < 4; ++i) out += '0';
  out.append(y, r.ptr);
  out += '-';
  Append2(out, c.month);
  out += '-';
  Append2(out, c.day);
  out += 'T';
  Append2(out, c.hour);
  out += ':';
  Append2(out, c.minute);
  out += ':';
  Append2(out, c.second);
  if (tf == TimeFormat::kMillis) {
    int ms = c.nanosecond / 1000000;
    // Trailing zeros are trimmed: 120 ms gives ".12", 50 ms gives ".05", and 0 ms leaves out the
    // fraction together with its dot.
    if (ms != 0) {
      char d[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                   static_cast<char>('0' + ms % 10)};
      int n = 3;
      while (n > 0 && d[n - 1] == '0') --n;
      out += '.';
      out.append(d, n);
    }
    return;
  }
  int off = t.Offset();
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  // Append2 needs a non-negative number, so the sign is written first and then dropped. An offset
  // of -12600 seconds yields "-", 12600 / 3600 = 03 and 12600 / 60 % 60 = 30, hence "-03:30".
  if (off < 0) off = -off;
  Append2(out, off / 3600);
  out += ':';
  Append2(out, off / 60 % 60);
}

void AppendFloatJSON(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    // JSON has no such numbers; keep the line readable instead of dropping it.
    out += std::isnan(f) ? "\"NaN\"" : (f > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  char buf[40];
  double a = std::fabs(f);
  std::to_chars_result r;
  // Zero is excluded explicitly because it would otherwise pass the "below 1e-6" test and come out
  // in scientific form. The upper bound keeps fixed notation to at most 21 integer digits, which
  // fits buf.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  size_t n = r.ptr - buf;
  // to_chars writes at least two exponent digits. This drops the padding zero of a small negative
  // exponent, so 1.5e-07 becomes 1.5e-7; e-10 and e+21 stay as they are.
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

// Ignores case and accepts "warn" as an alias for "warning". The index of the matching name
// becomes the level, so "INFO" gives index 4. Unknown names give nullopt, which ParseLevelOr
// replaces with its fallback.
std::optional<Level> ParseLevel(std::string_view name) {
  if (core::strings::EqualFold(name, "warn")) return Level::kWarning;
  for (size_t i = 0; i < std::size(kLevelNames); ++i)
    if (core::strings::EqualFold(name, kLevelNames[i])) return static_cast<Level>(i);
  return std::nullopt;
}

Level ParseLevelOr(std::string_view name, Level fallback) { return ParseLevel(name).value_or(fallback); }

std::string_view LevelName(Level l) {
  // A negative level turns into a huge index through the unsigned cast, so the single upper-bound
  // check rejects it as well.
  auto i = static_cast<size_t>(l);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

// Appends exactly one JSON value. Durations are written as their bare integer count, unlike Text,
// which uses their readable form.
void Value::AppendJSON(std::string& out) const {
  switch (kind_) {
    case Kind::kNull:
      out += "null";
      break;
    case Kind::kBool:
      out += i_ ? "true" : "false";
      break;
    case Kind::kInt:
    case Kind::kDuration:
      AppendInt(out, i_);
      break;
    case Kind::kUint:
      AppendUint(out, u_);
      break;
    case Kind::kFloat:
      AppendFloatJSON(out, f_);
      break;
    case Kind::kString:
    case Kind::kError:
      json::AppendString(out, s_, true);
      break;
    case Kind::kTime:
      json::AppendString(out, t_.FormatRFC3339Nano(), true);
      break;
    case Kind::kRaw:
      // Raw text is copied in unescaped, so whoever builds such a value must supply valid JSON.
      // Empty text becomes null because a key with nothing after its colon would break the object.
      out += s_.empty() ? "null" : s_;
      break;
  }
}

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat:
      return core::Sprintf("%v", f_);
    case Kind::kDuration:
      return core::Duration(i_).String();
    case Kind::kTime:
      return t_.String();
    case Kind::kString:
    case Kind::kError:
    case Kind::kRaw:
      return s_;
  }
  return s_;
}

// ---------------------------------------------------------------------------------------------
// Formatters

namespace {
// Keys a field may not take from the entry itself.
std::string_view Clash(std::string_view key) {
  if (key == "time") return "fields.time";
  if (key == "msg") return "fields.msg";
  if (key == "level") return "fields.level";
  return {};
}

class JSONFormatter : public Formatter {
 public:
  explicit JSONFormatter(TimeFormat tf) : tf_(tf) {}
  void Format(const Entry& e, std::string& out) const override {
    // Holds only views and pointers into the Entry, so nothing is copied, but the entry and its
    // fields must stay alive and unchanged until Format returns.
    struct Item {
      std::string_view key;
      const Value* v;  // null for the entry's own keys
      int own;         // 0 level, 1 msg, 2 time
    };
    Item small[16];
    std::vector<Item> big;
    Item* items = small;
    size_t n = 0, cap = e.fields.size() + 3;
    // The stack array covers up to 13 fields plus the three own keys; a 14th field moves the items
    // to the heap.
    if (cap > std::size(small)) {
      big.resize(cap);
      items = big.data();
    }
    items[n++] = {"level", nullptr, 0};
    items[n++] = {"msg", nullptr, 1};
    items[n++] = {"time", nullptr, 2};
    bool renamed = false;
    for (const Field& f : e.fields) {
      std::string_view k = Clash(f.key);
      renamed |= !k.empty();
      items[n++] = {k.empty() ? std::string_view(f.key) : k, &f.value, -1};
    }
    // Fields arrive sorted; only the three own keys (and renamed ones) need placing.
    std::sort(items, items + n, [](const Item& a, const Item& b) { return a.key < b.key; });
    (void)renamed;
    // Keys come out in byte order, with the own keys mixed in: fields "a" and "user" produce a,
    // level, msg, time, user.
    out += '{';
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      json::AppendString(out, items[i].key, true);
      out += ':';
      if (items[i].v) {
        items[i].v->AppendJSON(out);
      } else if (items[i].own == 0) {
        json::AppendString(out, LevelName(e.level), true);
      } else if (items[i].own == 1) {
        json::AppendString(out, e.msg, true);
      } else {
        out += '"';
        AppendTime(out, e.time, tf_);
        out += '"';
      }
    }
    out += "}\n";
  }

 private:
  TimeFormat tf_;
};

// Any character outside this list, including spaces, '=', ':' and all non-ASCII bytes, forces
// quotes. An empty string needs none, so an empty field prints as "key=".
bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void AppendTextValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s))
    out += core::Quote(s);
  else
    out += s;
}

class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(TimeFormat tf) : tf_(tf) {}
  void Format(const Entry& e, std::string& out) const override {
    std::string t;
    AppendTime(t, e.time, tf_);
    out += "time=";
    // The timestamp contains colons, so it always ends up quoted.
    AppendTextValue(out, t);
    out += " level=";
    out += LevelName(e.level);
    if (!e.msg.empty()) {
      out += " msg=";
      AppendTextValue(out, e.msg);
    }
    std::vector<std::pair<std::string_view, const Value*>> fs;
    fs.reserve(e.fields.size());
    for (const Field& f : e.fields) {
      std::string_view k = Clash(f.key);
      fs.emplace_back(k.empty() ? std::string_view(f.key) : k, &f.value);
    }
    // Sorting again is needed because a renamed key may no longer be in place: "level" turns into
    // "fields.level", which sorts before "host".
    std::sort(fs.begin(), fs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : fs) {
      out += ' ';
      out += k;
      out += '=';
      AppendTextValue(out, v->Text());
    }
    out += '\n';
  }

 private:
  TimeFormat tf_;
};

// Writes to a descriptor it neither opens nor closes. The mutex belongs to the sink object, so
// writes are serialised only among users of the same instance. name_ is not copied and must
// outlive the sink.
class FdSink : public Sink {
 public:
  FdSink(int fd, const char* name) : fd_(fd), name_(name) {}
  core::Error Write(std::string_view line) override {
    core::MutexLock lock(mu_);
    return io::WriteFd(fd_, line, name_);
  }

 private:
  int fd_;
  const char* name_;
  core::Mutex mu_;
};
}  // namespace

std::shared_ptr<const Formatter> NewJSONFormatter(TimeFormat tf) { return std::make_shared<JSONFormatter>(tf); }
std::shared_ptr<const Formatter> NewTextFormatter(TimeFormat tf) { return std::make_shared<TextFormatter>(tf); }

std::shared_ptr<Sink> Stdout() {
  // One instance per process, created on first use, so every logger writing through Stdout()
  // shares the same mutex.
  static const std::shared_ptr<Sink> s = std::make_shared<FdSink>(1, "/dev/stdout");
  return s;
}
std::shared_ptr<Sink> Stderr() {
  static const std::shared_ptr<Sink> s = std::make_shared<FdSink>(2, "/dev/stderr");
  return s;
}

core::Error MemorySink::Write(std::string_view line) {
  core::MutexLock lock(mu_);
  text_ += line;
  return nullptr;
}
// Splits a copy of the lines out under the lock. "a\nb" and "a\nb\n" both give "a" and "b", while
// an empty line in the middle is kept as an empty string.
std::vector<std::string> MemorySink::Lines() const {
  core::MutexLock lock(mu_);
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text_.size()) {
    size_t nl = text_.find('\n', start);
    // Without this, an unterminated last line would leave nl at npos, and nl + 1 would wrap to 0
    // and restart the loop from the beginning.
    if (nl == std::string::npos) nl = text_.size();
    out.emplace_back(text_.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}
std::string MemorySink::Text() const {
  core::MutexLock lock(mu_);
  return text_;
}
void MemorySink::Clear() {
  core::MutexLock lock(mu_);
  text_.clear();
}

// ---------------------------------------------------------------------------------------------
// Logger

Logger::Logger(Options opts) : core_(std::make_shared<Core>()), fields_(std::make_shared<FieldList>()) {
  core_->level.store(static_cast<int>(opts.level));
  core_->outputs = std::move(opts.outputs);
  core_->clock = opts.clock;
  core_->exit = opts.exit;
}

Logger Logger::With(std::string_view key, Value v) const {
  Field f{std::string(key), std::move(v)};
  return WithFields(std::span<const Field>(&f, 1));
}

Logger Logger::WithFields(std::initializer_list<Field> fields) const {
  return WithFields(std::span<const Field>(fields.begin(), fields.size()));
}

// Copies the field list, changes the copy and returns a logger pointing to it, so this logger and
// others holding the old list are unaffected. A logger without a core is returned unchanged.
Logger Logger::WithFields(std::span<const Field> add) const {
  if (!core_) return *this;
  auto list = std::make_shared<FieldList>(*fields_);
  for (const Field& f : add) {
    // Binary search keeps the list sorted and its keys unique. Adding b to {a, c} inserts at index
    // 1; adding a again replaces its value, so the last duplicate wins.
    auto it = std::lower_bound(list->begin(), list->end(), f.key,
                               [](const Field& a, const std::string& k) { return a.key < k; });
    if (it != list->end() && it->key == f.key)
      it->value = f.value;
    else
      list->insert(it, f);
  }
  Logger l = *this;
  l.fields_ = std::move(list);
  return l;
}

// Relaxed ordering is enough because the level is a standalone number that publishes no other
// data. A logger without a core reports kPanic.
Level Logger::GetLevel() const {
  return core_ ? static_cast<Level>(core_->level.load(std::memory_order_relaxed)) : Level::kPanic;
}

// Const because it changes the shared core, not this object: the new level applies to every logger
// derived from the same root.
void Logger::SetLevel(Level l) const {
  if (core_) core_->level.store(static_cast<int>(l), std::memory_order_relaxed);
}

// The span points into the shared list and is valid only while some logger still holds that list.
std::span<const Field> Logger::Fields() const {
  if (!fields_) return {};
  return std::span<const Field>(fields_->data(), fields_->size());
}

void Logger::Panic(std::string_view msg) const {
  Log(Level::kPanic, msg);
  core::Panic(std::string(msg));
}

void Logger::Fatal(std::string_view msg) const {
  Log(Level::kFatal, msg);
  // The hook runs after the message is logged. If there is none, or if it returns, the process
  // still ends below with status 1.
  if (core_ && core_->exit) core_->exit(1);
  // Lines went out unbuffered; skip destructors other threads may still be using.
  std::_Exit(1);
}

// Dereferences core_ unchecked, so it may be reached only on a logger that has a core. Outputs are
// served in order on the calling thread.
void Logger::Write(Level l, std::string_view msg) const {
  Entry e{core_->clock ? core_->clock->Now() : core::Now(), l, msg, Fields()};
  // Outputs sharing a formatter share one formatted line.
  const Formatter* done[4] = {};
  std::string lines[4];
  size_t ndone = 0;
  for (const Output& o : core_->outputs) {
    std::string* line = nullptr;
    for (size_t i = 0; i < ndone; ++i)
      if (done[i] == o.formatter.get()) line = &lines[i];
    // Used once four distinct formatters are cached; a fifth formats into this string afresh for
    // each output. It is declared outside the branch so that it lives until the sink has written
    // it.
    std::string tmp;
    if (!line) {
      if (ndone < std::size(done)) {
        done[ndone] = o.formatter.get();
        line = &lines[ndone++];
      } else {
        line = &tmp;
      }
      line->reserve(256);
      o.formatter->Format(e, *line);
    }
    // The sink has released its own lock by the time it returns, so the report below works even
    // when the failing sink is Stderr() itself. Later outputs still get the line unless
    // stop_on_failure is set.
    if (core::Error err = o.sink->Write(*line)) {
      // Standard error is the last resort; there is nowhere left to report its failure.
      (void)Stderr()->Write(std::string(o.failure_prefix) + err.Message() + "\n");
      if (o.stop_on_failure) break;
    }
  }
}

Logger NewStdoutLogger(Level level, std::shared_ptr<const Formatter> f) {
  Options o;
  o.level = level;
  o.outputs.push_back(Output{Stdout(), std::move(f)});
  return Logger(std::move(o));
}

const ctx::Key<Logger> kLoggerKey{"logger"};
const ctx::Key<std::string>& kRequestIDKey = ctx::TextKey(kRequestIDKeyText);

ctx::Context WithLogger(const ctx::Context& c, Logger l) { return c.WithValue(kLoggerKey, std::move(l)); }

// Returns a copy, so the result does not depend on how long the context lives.
Logger FromContext(const ctx::Context& c, const Logger& fallback) {
  const Logger* l = c.Value(kLoggerKey);
  return l ? *l : fallback;
}

// Without a request ID in the context the logger comes back unchanged; with one, an existing field
// of the same name is overwritten.
Logger WithRequestID(const ctx::Context& c, const Logger& l, std::string_view field) {
  const std::string* id = c.Value(kRequestIDKey);
  return id ? l.With(field, *id) : l;
}

namespace {
core::Mutex g_thread_mu;
Logger* g_thread_logger TC_GUARDED_BY(g_thread_mu) = nullptr;

// Copies the logger under the lock and logs after releasing it, so a slow sink does not hold
// g_thread_mu and a concurrent replacement cannot delete the logger in use.
void LogThreadFailure(const std::string& name, const std::string& what) {
  Logger l;
  {
    core::MutexLock lock(g_thread_mu);
    if (g_thread_logger) l = *g_thread_logger;
  }
  l.WithFields({{"thread", name}, {"error", what}}).Error("thread ended by a failure");
}
}  // namespace

// May be called repeatedly; each call replaces the previous logger. The logger is stored before
// the handler is registered, so the first failure reported already finds it.
void InstallThreadFailureHandler(Logger l) {
  {
    core::MutexLock lock(g_thread_mu);
    delete g_thread_logger;
    g_thread_logger = new Logger(std::move(l));
  }
  core::SetThreadFailureHandler(&LogThreadFailure);
}

// Bypasses loggers, levels and sinks, and so also the mutex in Stderr(). The line is assembled
// first and handed to stdio in one call, then flushed so that it does not linger in a buffer.
void StderrLine(std::string_view text) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = core::Sprintf("%s %s\n", stamp, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace logging
