#include "platform/http/spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/fmt.h"

namespace http {

namespace {
core::Error Errno(std::string_view what) { return core::Errorf("http: %s: %s", what, std::strerror(errno)); }
}  // namespace

core::Error SpillFile::Open(std::string dir) {
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return nullptr;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = dir + "/body-XXXXXX";
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) return Errno("making a file for a spilled body");
  if (::unlink(path.c_str()) != 0) return Errno("unlinking a spilled body's file");
  return nullptr;
}

void SpillFile::Fail() {
  failed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lease_.Release();
}

core::Error SpillFile::Append(const char* p, size_t n) {
  if (size_ + static_cast<int64_t>(n) > want_) return core::errors::New("http: spilled body past its length");
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errno("writing a spilled body");
    if (w == 0) return core::errors::New("http: writing a spilled body: no room");
    p += w;
    n -= static_cast<size_t>(w);
    size_ += w;
  }
  return nullptr;
}

core::Result<size_t> SpillFile::Read(char* p, size_t n) {
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - read_));
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t r = ::pread(fd_, p, n, read_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("reading a spilled body");
    if (r == 0) return core::errors::New("http: reading a spilled body: cut short");
    read_ += r;
    return static_cast<size_t>(r);
  }
}

}  // namespace http
