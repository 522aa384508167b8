#pragma once
// A log file rotated by size. Rotated files are named after the file with the UTC time
// of rotation: "backend.log" -> "backend-2021-03-04T05-06-07.123.log".
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/mutex.h"
#include "platform/log/log.h"

namespace logging {

struct RotateOptions {
  std::string path;               // the live file; its directory is made at the first write
  int64_t max_bytes = 100 << 20;  // a write that would pass it rotates first
  int max_backups = 0;            // rotated files kept, 0 = all
  core::Duration max_age{};       // rotated files older than this are deleted, 0 = never
  bool clean_on_open = false;     // also clean up when the file is first opened
  core::Clock* clock = nullptr;   // the system clock when null
};

class RotatingFile : public Sink {
 public:
  explicit RotatingFile(RotateOptions o);
  ~RotatingFile() override;
  // Appends; a line longer than max_bytes is refused with
  // "write length %d exceeds maximum file size %d".
  core::Error Write(std::string_view line) override;
  const std::string& path() const { return o_.path; }

 private:
  core::Error OpenLocked(size_t next) TC_REQUIRES(mu_);
  core::Error RotateLocked() TC_REQUIRES(mu_);
  void CleanLocked() TC_REQUIRES(mu_);

  RotateOptions o_;
  core::Mutex mu_;
  int fd_ TC_GUARDED_BY(mu_) = -1;
  int64_t size_ TC_GUARDED_BY(mu_) = 0;
};

// Megabytes as the settings count them (1,048,576 bytes).
constexpr int64_t MiB(int64_t n) { return n * 1048576; }

// The rotated name of `path` for a rotation at `t` (UTC, milliseconds).
std::string RotatedName(const std::string& path, core::Time t);

}  // namespace logging
