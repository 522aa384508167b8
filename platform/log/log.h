#pragma once
// Structured logging: a level, a message and named fields, written by a formatter to one
// or more outputs. A Logger is a cheap value (two shared pointers); `With` returns a copy
// that carries one more field. A call below the threshold is one relaxed atomic load.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/fmt.h"
#include "platform/core/mutex.h"
#include "platform/core/time.h"
#include "platform/ctx/ctx.h"

namespace logging {

// From the most to the least severe.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// Case-insensitive; "warn" and "warning" both name the warning level.
std::optional<Level> ParseLevel(std::string_view name);
// An unknown name gives the warning level, as every program here wants.
Level ParseLevelOr(std::string_view name, Level fallback = Level::kWarning);
// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level l);

// Pre-encoded JSON for a field whose value is a record or a list.
struct RawJSON {
  std::string text;
};

// A field value: what a formatter needs to write it as JSON and as text.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kError, kTime, kDuration, kRaw };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), i_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) Value(I i)
      : kind_(Kind::kInt), i_(i) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) Value(I u)
      : kind_(Kind::kUint), u_(u) {}
  Value(double f) : kind_(Kind::kFloat), f_(f) {}
  Value(float f) : kind_(Kind::kFloat), f_(f) {}
  Value(std::string s) : kind_(Kind::kString), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), s_(s) {}
  Value(const char* s) : kind_(Kind::kString), s_(s ? s : "") {}
  // An error is written as its text; no error as null.
  Value(const core::Error& e) : kind_(e ? Kind::kError : Kind::kNull), s_(e ? e.Message() : "") {}
  Value(const core::Time& t) : kind_(Kind::kTime), t_(t) {}
  Value(core::Duration d) : kind_(Kind::kDuration), i_(d.Nanoseconds()) {}
  Value(RawJSON r) : kind_(Kind::kRaw), s_(std::move(r.text)) {}
  // Anything else that formats with Go's %v (GoFormat or String) is written as that text.
  template <class T>
  requires(core::fmt_detail::HasGoFormat<T> || core::fmt_detail::HasString<T>) Value(const T& v)
      : kind_(Kind::kString), s_(core::Sprintf("%v", v)) {}

  Kind kind() const { return kind_; }
  bool AsBool() const { return i_ != 0; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsFloat() const { return f_; }
  // The text of a string, an error or raw JSON.
  const std::string& AsString() const { return s_; }
  const core::Time& AsTime() const { return t_; }
  core::Duration AsDuration() const { return core::Duration(i_); }

  // The value as JSON (strings escaped as Go's encoder does, HTML characters included).
  void AppendJSON(std::string& out) const;
  // The value as Go's fmt.Sprint would print it (durations "1.5s", times as Time.String).
  std::string Text() const;

  bool operator==(const Value& o) const = default;

 private:
  Kind kind_ = Kind::kNull;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  core::Time t_;
};

struct Field {
  std::string key;
  Value value;
};

// What a formatter sees. Fields are sorted by key and unique.
struct Entry {
  core::Time time;
  Level level;
  std::string_view msg;
  std::span<const Field> fields;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the entry as one line, line break included.
  virtual void Format(const Entry& e, std::string& out) const = 0;
};

// How the "time" key is written, always in the local zone.
enum class TimeFormat {
  kMillis,   // 2006-01-02T15:04:05.999 (up to three fraction digits, no zone)
  kRFC3339,  // 2006-01-02T15:04:05+03:00
};

// One JSON object per line, keys in byte order; a field named "time", "level" or "msg" is
// written as "fields.<name>".
std::shared_ptr<const Formatter> NewJSONFormatter(TimeFormat tf = TimeFormat::kMillis);
// time="..." level=info msg=... then the fields by name; values outside [A-Za-z0-9-._/@^+]
// are quoted with Go's escapes.
std::shared_ptr<const Formatter> NewTextFormatter(TimeFormat tf = TimeFormat::kRFC3339);

// A destination of whole lines. Implementations serialise their own writes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual core::Error Write(std::string_view line) = 0;
};

// The process's standard output and standard error; one lock each for every logger, so
// lines of different loggers never interleave.
std::shared_ptr<Sink> Stdout();
std::shared_ptr<Sink> Stderr();
// Collects lines in memory (tests, benchmarks).
class MemorySink : public Sink {
 public:
  core::Error Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();

 private:
  mutable core::Mutex mu_;
  std::string text_ TC_GUARDED_BY(mu_);
};

// One output of a logger: a sink and the format of its lines.
struct Output {
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const Formatter> formatter;
  // When the write fails: report "<failure_prefix><error>" on the standard error and, with
  // stop_on_failure, drop the entry for the outputs that follow.
  bool stop_on_failure = true;
  std::string_view failure_prefix = "Failed to write to log, ";  // a literal
};

struct Options {
  Level level = Level::kInfo;
  std::vector<Output> outputs;
  core::Clock* clock = nullptr;  // the system clock when null
  // Called after a fatal entry is written; the default ends the process with status 1.
  void (*exit)(int) = nullptr;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(Options opts);

  // A copy with one more field (a field of the same key is replaced).
  Logger With(std::string_view key, Value v) const;
  Logger WithFields(std::initializer_list<Field> fields) const;
  Logger WithFields(std::span<const Field> fields) const;
  // The error under the field "error".
  Logger WithError(const core::Error& err) const { return With("error", Value(err)); }

  bool Enabled(Level l) const { return core_ && static_cast<int>(l) <= core_->level.load(std::memory_order_relaxed); }
  Level GetLevel() const;
  // Changes the threshold of this logger and of every copy made from it.
  void SetLevel(Level l) const;
  std::span<const Field> Fields() const;

  void Log(Level l, std::string_view msg) const {
    if (Enabled(l)) Write(l, msg);
  }
  void Panic(std::string_view msg) const;  // writes, then raises core::Panic
  void Fatal(std::string_view msg) const;  // writes, then ends the process
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarning, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }

  // Go-verb formatting, done only when the level is enabled.
  template <class... A>
  void Logf(Level l, std::string_view format, const A&... a) const {
    if (Enabled(l)) Write(l, core::Sprintf(format, a...));
  }
  template <class... A>
  void Errorf(std::string_view f, const A&... a) const {
    Logf(Level::kError, f, a...);
  }
  template <class... A>
  void Warnf(std::string_view f, const A&... a) const {
    Logf(Level::kWarning, f, a...);
  }
  template <class... A>
  void Infof(std::string_view f, const A&... a) const {
    Logf(Level::kInfo, f, a...);
  }
  template <class... A>
  void Debugf(std::string_view f, const A&... a) const {
    Logf(Level::kDebug, f, a...);
  }
  template <class... A>
  void Tracef(std::string_view f, const A&... a) const {
    Logf(Level::kTrace, f, a...);
  }

 private:
  struct Core {
    std::atomic<int> level{static_cast<int>(Level::kInfo)};
    std::vector<Output> outputs;
    core::Clock* clock = nullptr;
    void (*exit)(int) = nullptr;
  };
  using FieldList = std::vector<Field>;

  void Write(Level l, std::string_view msg) const;

  std::shared_ptr<Core> core_;
  std::shared_ptr<const FieldList> fields_;
};

// A logger writing lines of the formatter to the standard output.
Logger NewStdoutLogger(Level level, std::shared_ptr<const Formatter> f = NewJSONFormatter());

// The logger and request id a context carries.
extern const ctx::Key<Logger> kLoggerKey;
// The request id of the request or queue message being served: the text key of
// kRequestIDKeyText, which key maps looked up by text use for the same id.
inline constexpr std::string_view kRequestIDKeyText = "XRequestIDKey";
extern const ctx::Key<std::string>& kRequestIDKey;
ctx::Context WithLogger(const ctx::Context& c, Logger l);
// The context's logger, or fallback when it carries none.
Logger FromContext(const ctx::Context& c, const Logger& fallback);
// The logger with the context's request id under `field`, when the context carries one.
Logger WithRequestID(const ctx::Context& c, const Logger& l, std::string_view field = "xRequestId");

// Logs failures of threads started by core::Go/Spawn on `l` (error level, fields "thread"
// and "error"); the logger is kept until replaced.
void InstallThreadFailureHandler(Logger l);

// One line as Go's standard logger writes it: "2006/01/02 15:04:05 " (local time) and the
// text, to the standard error, flushed. For messages that must not wait for a log output.
void StderrLine(std::string_view text);

}  // namespace logging
