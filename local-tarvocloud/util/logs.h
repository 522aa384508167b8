#pragma once
// The back end's log categories: one logger per category, each writing its own rotating
// file (and the standard output), handed around as LogMap.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/log/log.h"

namespace local_tarvocloud::util {

class LogMap {
 public:
  LogMap() = default;
  void Set(std::string key, logging::Logger l) { loggers_[std::move(key)] = std::move(l); }
  // The logger of a category key, or nullptr.
  const logging::Logger* Get(std::string_view key) const;
  size_t size() const { return loggers_.size(); }

  const logging::Logger* EngineLogger() const { return Get("engineLogger"); }
  const logging::Logger* EngineRecovery() const { return Get("engineRecovery"); }
  const logging::Logger* HTTPError() const { return Get("httpError"); }
  const logging::Logger* PushLogs() const { return Get("pushLogs"); }
  const logging::Logger* EmailLogs() const { return Get("emailLogs"); }
  const logging::Logger* CommonLogs() const { return Get("commonLogs"); }
  const logging::Logger* JobLogs() const { return Get("jobLogs"); }
  const logging::Logger* MMExportLogs() const { return Get("mmExportLogs"); }
  const logging::Logger* BackendLogs() const { return Get("backendLogs"); }
  const logging::Logger* RateLimitLogs() const { return Get("rateLimit"); }

 private:
  std::map<std::string, logging::Logger, std::less<>> loggers_;
};

struct LogCategory {
  std::string_view key;
  std::string_view file;
};
// The ten categories in their order.
extern const LogCategory kLogCategories[10];

// Size of each category file before it rotates.
constexpr int kCategoryLogMaxMB = 10;

// With a directory, one rotating file per category ("backend-<host>.log"); without, every
// category writes to the standard output with the fields "logTag" and "logHostname".
// An unknown level name gives the warning level.
std::shared_ptr<LogMap> InitLogs(std::string_view level, const std::string& dir, const std::string& host);

// A logger writing each entry to the file dir/name[-suffix].log (rotated at max_mb, 20
// rotated files kept for 28 days) and then to the standard output. A failed file write is
// reported on the standard error and drops the entry.
logging::Logger NewFileLogWithFormatter(const std::string& dir, logging::Level level, std::string_view name,
                                        std::string_view suffix, std::shared_ptr<const logging::Formatter> formatter,
                                        int max_mb);

// The package logger: JSON lines on the standard output, threshold debug.
const logging::Logger& StdoutLogger();

// Context keys of the request id and operation name that LoggerWithCtxData reads.
// (the text keys "requestID" and "operationName").
extern const ctx::Key<std::string>& kRequestIDKey;
extern const ctx::Key<std::string>& kOperationNameKey;

// The logger (StdoutLogger when none) with "requestID" and "operationName" from the
// context when it carries them; without a context the logger unchanged.
logging::Logger LoggerWithCtxData(const ctx::Context* c, const logging::Logger* l = nullptr);

// Error level with the error attached when there is one, else debug (trace).
void LogWithError(const logging::Logger& l, const core::Error& err, std::string_view msg);
void TraceWithError(const logging::Logger& l, const core::Error& err, std::string_view msg);

// Logs "application starting" with "version" and "app"; Finish logs the end. Run wraps a
// server's start-up function: a failure escaping it is logged ("exited with error" with
// "stack" and "err") and goes on unwinding.
class StartStop {
 public:
  StartStop(logging::Logger l) : l_(std::move(l)) {}
  void Finish() const;  // "exit with ok", then a millisecond's pause
  void Failed(std::string_view what) const;
  template <class F>
  void Run(F&& f) const {
    try {
      f();
    } catch (const std::exception& e) {
      Failed(e.what());
      throw;
    } catch (...) {
      Failed("unknown exception");
      throw;
    }
    Finish();
  }

 private:
  logging::Logger l_;
};
StartStop LogStartStop(const logging::Logger& l, logging::Value version, std::string_view app);

// The calling thread's stack, one frame a line.
std::string CurrentStack();

}  // namespace local_tarvocloud::util
