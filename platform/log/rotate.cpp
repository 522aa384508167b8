/*
 * Appends lines to one live file and, before a write that would pass the size limit, renames that
 * file to a timestamped name and starts an empty one. Write drives it all under the mutex: it
 * opens the file on first use, rotates when needed, and keeps a running size so that no stat is
 * needed for each line. RotatedName and ParseRotated are two halves of one format, so a change to
 * one needs the same change to the other, or cleanup stops recognising old files. Cleanup judges
 * age by the time in the name, not by the file's own timestamps.
 */
#include "platform/log/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/core/fmt.h"
#include "platform/core/mutex.h"
#include "platform/io/io.h"

namespace logging {

namespace fs = std::filesystem;

namespace {
// Pads with zeros on the left, so 7 at width 3 gives "007". A longer number is kept whole.
void Append(std::string& out, int64_t v, int width) {
  std::string d = std::to_string(v);
  for (int i = static_cast<int>(d.size()); i < width; ++i) out += '0';
  out += d;
}

// Splits "dir/name.log" into "name" and ".log" (the extension may be empty).
void Split(const std::string& path, std::string& dir, std::string& stem, std::string& ext) {
  fs::path p(path);
  dir = p.parent_path().string();
  ext = p.extension().string();
  stem = p.filename().string();
  stem.resize(stem.size() - ext.size());
}

// The rotation time of a rotated name "stem-2006-01-02T15-04-05.000ext", if it is one.
std::optional<core::Time> ParseRotated(std::string_view name, std::string_view stem, std::string_view ext) {
  // The exact length is checked first, which keeps the indexing below in range. For
  // "backend-2021-03-04T05-06-07.123.log" it is 7 + 1 + 23 + 4 = 35. The live file's own name is
  // too short to match, so cleanup can't pick it.
  if (name.size() != stem.size() + 1 + 23 + ext.size()) return std::nullopt;
  if (name.substr(0, stem.size()) != stem || name[stem.size()] != '-') return std::nullopt;
  if (name.substr(name.size() - ext.size()) != ext) return std::nullopt;
  std::string_view t = name.substr(stem.size() + 1, 23);
  // 2006-01-02T15-04-05.000
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + (t[at + i] - '0');
    return v;
  };
  // The last field is milliseconds, so "123" becomes 123000000 nanoseconds.
  return core::Time::Date(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2), num(20, 3) * 1000000);
}

core::Error Errno(std::string_view op, const std::string& path) {
  return core::Errorf("%s %s: %s", op, path, std::strerror(errno));
}
}  // namespace

std::string RotatedName(const std::string& path, core::Time t) {
  std::string dir, stem, ext;
  Split(path, dir, stem, ext);
  core::Civil c = t.UTC().Fields();
  std::string name = stem + "-";
  Append(name, c.year, 4);
  name += '-';
  Append(name, c.month, 2);
  name += '-';
  Append(name, c.day, 2);
  name += 'T';
  Append(name, c.hour, 2);
  name += '-';
  Append(name, c.minute, 2);
  name += '-';
  Append(name, c.second, 2);
  name += '.';
  Append(name, c.nanosecond / 1000000, 3);
  name += ext;
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

RotatingFile::RotatingFile(RotateOptions o) : o_(std::move(o)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

core::Error RotatingFile::Write(std::string_view line) {
  core::MutexLock lock(mu_);
  auto len = static_cast<int64_t>(line.size());
  if (len > o_.max_bytes) return core::Errorf("write length %d exceeds maximum file size %d", len, o_.max_bytes);
  if (fd_ < 0) TC_CHECK(OpenLocked(line.size()));
  // With a limit of 100 and 60 bytes in the file, 40 more still fit but 41 rotate first. A line
  // over the limit was refused above, so an empty file is never rotated.
  if (size_ + len > o_.max_bytes) TC_CHECK(RotateLocked());
  size_t written = 0;
  core::Error err = io::WriteFd(fd_, line, o_.path, &written);
  // Bytes of a partly failed write are in the file too, so they count.
  size_ += static_cast<int64_t>(written);
  return err;
}

core::Error RotatingFile::OpenLocked(size_t next) {
  fs::path dir = fs::path(o_.path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::Errorf("can't make directories for new logfile: %s", ec.message());
  }
  int fd = ::open(o_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("open", o_.path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The message is built before the close, which may change errno.
    core::Error err = Errno("stat", o_.path);
    ::close(fd);
    return err;
  }
  fd_ = fd;
  // Writing resumes at the end of an existing file, whose bytes count towards the limit.
  size_ = st.st_size;
  if (o_.clean_on_open) CleanLocked();
  (void)next;
  return nullptr;
}

core::Error RotatingFile::RotateLocked() {
  ::close(fd_);
  // If a later step fails, the next Write sees no open file and goes through OpenLocked again.
  fd_ = -1;
  core::Time now = o_.clock ? o_.clock->Now() : core::Now();
  std::string target = RotatedName(o_.path, now);
  // Two rotations within one millisecond must not overwrite the older file.
  for (int i = 0; i < 1000 && ::access(target.c_str(), F_OK) == 0; ++i) {
    now = now.Add(core::Millisecond);
    target = RotatedName(o_.path, now);
  }
  // A live file that someone has already removed is no error; there is just nothing to keep.
  if (::rename(o_.path.c_str(), target.c_str()) != 0 && errno != ENOENT) return Errno("rename", o_.path);
  int fd = ::open(o_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("open", o_.path);
  fd_ = fd;
  size_ = 0;
  CleanLocked();
  return nullptr;
}

void RotatingFile::CleanLocked() {
  if (o_.max_backups <= 0 && o_.max_age.Nanoseconds() <= 0) return;
  std::string dir, stem, ext;
  Split(o_.path, dir, stem, ext);
  std::vector<std::pair<core::Time, fs::path>> rotated;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(dir.empty() ? "." : dir, ec)) {
    if (!de.is_regular_file(ec)) continue;
    auto t = ParseRotated(de.path().filename().string(), stem, ext);
    if (t) rotated.emplace_back(*t, de.path());
  }
  // Newest first, so an index equals the number of newer backups: with max_backups 3, indexes 0 to
  // 2 stay and the rest go.
  std::sort(rotated.begin(), rotated.end(), [](const auto& a, const auto& b) { return b.first.Before(a.first); });
  core::Time now = o_.clock ? o_.clock->Now() : core::Now();
  for (size_t i = 0; i < rotated.size(); ++i) {
    bool too_many = o_.max_backups > 0 && i >= static_cast<size_t>(o_.max_backups);
    bool too_old = o_.max_age.Nanoseconds() > 0 && rotated[i].first.Before(now.Add(-o_.max_age));
    // Either limit is enough to delete a file. A failed removal is ignored, and the file is
    // considered again at the next cleanup.
    if (too_many || too_old) fs::remove(rotated[i].second, ec);
  }
}

}  // namespace logging
