#include "local-tarvocloud/util/logs.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <filesystem>

#include "platform/core/clock.h"
#include "platform/log/rotate.h"

namespace local_tarvocloud::util {

const LogCategory kLogCategories[10] = {
    {"engineLogger", "engine"}, {"engineRecovery", "recovery"}, {"httpError", "httpError"},
    {"pushLogs", "pushLogs"},   {"emailLogs", "email"},         {"commonLogs", "common"},
    {"jobLogs", "job"},         {"mmExportLogs", "mmExport"},   {"backendLogs", "backend"},
    {"rateLimit", "rateLimit"},
};

const logging::Logger* LogMap::Get(std::string_view key) const {
  auto it = loggers_.find(key);
  return it == loggers_.end() ? nullptr : &it->second;
}

logging::Logger NewFileLogWithFormatter(const std::string& dir, logging::Level level, std::string_view name,
                                        std::string_view suffix, std::shared_ptr<const logging::Formatter> formatter,
                                        int max_mb) {
  std::string file(name);
  if (!suffix.empty()) {
    file += '-';
    file += suffix;
  }
  file += ".log";
  auto writer = std::make_shared<logging::RotatingFile>(logging::RotateOptions{
      .path = (std::filesystem::path(dir) / file).string(),
      .max_bytes = logging::MiB(max_mb),
      .max_backups = 20,
      .max_age = core::Hour * 24 * 28,
  });
  logging::Options o;
  o.level = level;
  o.outputs.push_back(logging::Output{writer, formatter, true});
  o.outputs.push_back(logging::Output{logging::Stdout(), formatter});
  return logging::Logger(std::move(o));
}

std::shared_ptr<LogMap> InitLogs(std::string_view level_name, const std::string& dir, const std::string& host) {
  logging::Level level = logging::ParseLevelOr(level_name);
  auto json = logging::NewJSONFormatter();
  auto m = std::make_shared<LogMap>();
  if (!dir.empty()) {
    for (const auto& c : kLogCategories)
      m->Set(std::string(c.key), NewFileLogWithFormatter(dir, level, c.file, host, json, kCategoryLogMaxMB));
    return m;
  }
  logging::Logger out = logging::NewStdoutLogger(level, json);
  for (const auto& c : kLogCategories)
    m->Set(std::string(c.key), out.WithFields({{"logTag", c.file}, {"logHostname", host}}));
  return m;
}

const logging::Logger& StdoutLogger() {
  static const logging::Logger l = logging::NewStdoutLogger(logging::Level::kDebug);
  return l;
}

const ctx::Key<std::string>& kRequestIDKey = ctx::TextKey("requestID");
const ctx::Key<std::string>& kOperationNameKey = ctx::TextKey("operationName");

logging::Logger LoggerWithCtxData(const ctx::Context* c, const logging::Logger* l) {
  logging::Logger out = l ? *l : StdoutLogger();
  if (!c) return out;
  if (const std::string* id = c->Value(kRequestIDKey)) out = out.With("requestID", *id);
  if (const std::string* op = c->Value(kOperationNameKey)) out = out.With("operationName", *op);
  return out;
}

void LogWithError(const logging::Logger& l, const core::Error& err, std::string_view msg) {
  if (err)
    l.WithError(err).Error(msg);
  else
    l.Debug(msg);
}

void TraceWithError(const logging::Logger& l, const core::Error& err, std::string_view msg) {
  if (err)
    l.WithError(err).Error(msg);
  else
    l.Trace(msg);
}

StartStop LogStartStop(const logging::Logger& l, logging::Value version, std::string_view app) {
  logging::Logger with = l.WithFields({{"version", std::move(version)}, {"app", app}});
  with.Debug("application starting");
  return StartStop(std::move(with));
}

void StartStop::Finish() const {
  l_.Debug("exit with ok");
  core::SleepFor(core::Millisecond);
}

void StartStop::Failed(std::string_view what) const {
  l_.WithFields({{"stack", CurrentStack()}, {"err", what}}).Error("exited with error");
}

std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // skip this function
    std::string s = syms ? syms[i] : "?";
    // "binary(mangled+0x12) [0x...]": show the function readably.
    size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = s.substr(open + 1, plus - open - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) s = s.substr(0, open + 1) + dem + s.substr(plus);
      std::free(dem);
    }
    out += s;
    out += '\n';
  }
  std::free(syms);
  return out;
}

}  // namespace local_tarvocloud::util
