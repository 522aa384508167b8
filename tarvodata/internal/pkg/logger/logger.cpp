/*
 * Builds the process-wide logger and the rotating file output that can be attached to it. The
 * logger sits in one function-local static that is read and replaced under g_mu. Hooks come first:
 * NewRotateFileHook prepares the directory and the file, then Init takes the hooks, builds a new
 * logger and puts it in place of the old one. Log returns the current logger by value, and Fatal
 * reports through it, while FatalPlain and Die write to the standard error without it.
 */
#include "tarvodata/internal/pkg/logger/logger.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/core/path.h"

namespace tarvodata::internal::pkg::logger {

namespace {
core::Mutex g_mu;
// The static is built on first use, so Log works before Init has run. The returned reference may
// be used only while g_mu is held, as Init assigns to the same object.
logging::Logger& Global() TC_REQUIRES(g_mu) {
  static logging::Logger l =
      logging::NewStdoutLogger(logging::Level::kInfo, logging::NewJSONFormatter(logging::TimeFormat::kRFC3339));
  return l;
}

// Go's os.UserConfigDir on Unix.
core::Result<std::string> UserConfigDir() {
  // A variable that is set but empty counts as unset and falls through to the next choice. With
  // only HOME=/srv/app the result is "/srv/app/.config".
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x);
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return core::errors::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

[[noreturn]] void Die(std::string_view what, const core::Error& err) {
  std::string line = core::Sprintf("%s %v\n", what, err);
  std::fputs(line.c_str(), stderr);
  // _Exit need not flush open streams, so buffered output has to be pushed out here.
  std::fflush(nullptr);
  std::_Exit(1);
}
}  // namespace

std::string LogFilePath(std::string_view log_dir, std::string_view all_users_profile) {
  // The setting always counts below the profile directory, even when written as an
  // absolute path.
  std::string dir = core::path::Join({all_users_profile, log_dir});
  // An empty path has no back(), and adding the slash to it would put the file in the root
  // directory.
  if (dir.empty()) return "./data.log";
  if (dir.back() != '/') dir += '/';
  dir += "data.log";
  return dir;
}

std::shared_ptr<RotateFileHook> NewRotateFileHook(std::string_view log_dir, core::Clock* clock) {
  // Only the success of this look-up matters: the file's place comes from ALLUSERSPROFILE, not
  // from the directory found here.
  if (auto d = UserConfigDir(); !d.ok()) Die("failed to fetch dir path for logs", d.error());
  const char* profile = std::getenv("ALLUSERSPROFILE");
  auto hook = std::make_shared<RotateFileHook>();
  hook->filename = LogFilePath(log_dir, profile ? profile : "");
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(hook->filename).parent_path();
  // A directory that already exists is no error, so restarts pass. The error code overload lets
  // Die report the path instead of an exception leaving the function.
  std::filesystem::create_directories(dir, ec);
  if (ec) Die("failed to create logs dir", core::Errorf("mkdir %s: %s", dir.string(), ec.message()));
  ::chmod(dir.c_str(), 0755);
  logging::RotateOptions o;
  o.path = hook->filename;
  o.max_bytes = logging::MiB(kMaxSizeMB);
  o.max_backups = kMaxBackups;
  o.max_age = kMaxAgeDays * 24 * core::Hour;
  o.clean_on_open = true;
  o.clock = clock;
  hook->logWriter = std::make_shared<logging::RotatingFile>(o);
  // The sink and logWriter share one RotatingFile, so both names reach the same open log.
  hook->output.sink = hook->logWriter;
  hook->output.formatter = logging::NewTextFormatter(logging::TimeFormat::kRFC3339);
  // A failed file write is reported and the entry still reaches the standard output.
  hook->output.stop_on_failure = false;
  hook->output.failure_prefix = "Failed to fire hook: ";
  return hook;
}

void Init(std::string_view level, const std::vector<std::shared_ptr<RotateFileHook>>& hooks,
          std::shared_ptr<logging::Sink> stdout_sink, core::Clock* clock, void (*exit_fn)(int)) {
  logging::Options o;
  o.level = logging::ParseLevelOr(level, logging::Level::kWarning);
  logging::Output out;
  out.sink = stdout_sink ? std::move(stdout_sink) : logging::Stdout();
  out.formatter = logging::NewJSONFormatter(logging::TimeFormat::kRFC3339);
  out.stop_on_failure = false;
  o.outputs.push_back(std::move(out));
  // Null hooks are skipped, and the standard output stays the first output.
  for (const auto& h : hooks)
    if (h) o.outputs.push_back(h->output);
  o.clock = clock;
  o.exit = exit_fn;
  logging::Logger l(std::move(o));
  // The lock is taken only after the logger is complete and held to the end, so two concurrent
  // Init calls cannot leave Global and the failure handler with different loggers.
  core::MutexLock lk(g_mu);
  Global() = l;
  logging::InstallThreadFailureHandler(l);
}

logging::Logger Log() {
  core::MutexLock lk(g_mu);
  return Global();
}

void FatalPlain(std::string_view message, const core::Error& err) {
  // An empty message: the error is the whole line.
  logging::StderrLine(message.empty() ? err.Message() : core::Sprintf("%s %v", message, err));
  // Also called while the apps built before already serve: no static destructors.
  std::fflush(nullptr);
  std::_Exit(1);
}

// Nothing is put between message and error, so callers end the message with their own separator,
// as in "database connection failed: ". FatalPlain adds a space itself.
void Fatal(std::string_view message, const core::Error& err) {
  Log().Fatal(core::Sprintf("%s%v", message, err));
  std::exit(1);  // only reached with a test exit hook that returns
}

}  // namespace tarvodata::internal::pkg::logger
