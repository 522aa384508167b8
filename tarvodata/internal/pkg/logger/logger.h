#pragma once
// The program-wide logger: every entry goes as one JSON object per line to the standard
// output and, through the file hook, as one text line to the rotating "data.log".
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/log/log.h"
#include "platform/log/rotate.h"

namespace tarvodata::internal::pkg::logger {

constexpr int64_t kMaxSizeMB = 5;
constexpr int kMaxBackups = 7;
constexpr int kMaxAgeDays = 7;

// Where the rotating file of a log-directory setting lives: below the all-users profile
// directory (ALLUSERSPROFILE; unset means the working directory).
std::string LogFilePath(std::string_view log_dir, std::string_view all_users_profile);

// The file output: text lines to "data.log", rotated at 5 MiB, 7 old files kept for 7 days.
struct RotateFileHook {
  std::string filename;
  std::shared_ptr<logging::RotatingFile> logWriter;
  logging::Output output;
};
// Makes the hook's directory; ends the process (status 1) when no configuration directory
// can be named or the directory cannot be made. `clock` is for tests.
std::shared_ptr<RotateFileHook> NewRotateFileHook(std::string_view log_dir, core::Clock* clock = nullptr);

// Sets up the program-wide logger: JSON lines on the standard output at the named level (a
// name that is no level gives "warning") and the given hooks. `stdout_sink` and `clock` are
// for tests.
void Init(std::string_view level, const std::vector<std::shared_ptr<RotateFileHook>>& hooks,
          std::shared_ptr<logging::Sink> stdout_sink = nullptr, core::Clock* clock = nullptr,
          void (*exit_fn)(int) = nullptr);

// The program-wide entry, without fields. Before Init: JSON on the standard output at info.
logging::Logger Log();

// The plain fatal report of start-up: "<message> <error>" on the standard error, then exit 1.
[[noreturn]] void FatalPlain(std::string_view message, const core::Error& err);
// The structured fatal report: "<message><error>" at fatal level, then exit 1.
[[noreturn]] void Fatal(std::string_view message, const core::Error& err);

}  // namespace tarvodata::internal::pkg::logger
