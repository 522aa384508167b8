#include "platform/io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/fmt.h"

namespace io {

const core::Error ErrUnexpectedEOF = core::errors::New("unexpected EOF");
const core::Error ErrClosedPipe = core::errors::New("io: read/write on closed pipe");

core::Error WriteFd(int fd, std::string_view p, std::string_view name, size_t* written) {
  size_t done = 0;
  core::Error err;
  while (done < p.size()) {
    ssize_t w = ::write(fd, p.data() + done, p.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = core::Errorf("write %s: %s", std::string(name), std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(w);
  }
  if (written) *written = done;
  return err;
}

core::Result<std::string> ReadAll(Reader& r) { return ReadAtMost(r, std::string::npos); }

core::Result<std::string> ReadAtMost(Reader& r, size_t limit) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    if (out.size() < limit) out.append(buf, std::min(*n, limit - out.size()));
  }
}

core::Result<std::string> ReadLimited(Reader& r, size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    if (*n > max - out.size()) return core::Errorf("io: stream larger than %d bytes", max);
    out.append(buf, *n);
  }
}

core::Result<int64_t> Copy(Writer& w, Reader& r) {
  int64_t total = 0;
  char buf[32768];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    if (auto err = w.Write(std::string_view(buf, *n))) return err;
    total += static_cast<int64_t>(*n);
  }
}

core::Result<size_t> StringReader::Read(char* p, size_t n) {
  size_t k = std::min(n, s_.size() - off_);
  std::memcpy(p, s_.data() + off_, k);
  off_ += k;
  return k;
}

core::Result<size_t> ViewReader::Read(char* p, size_t n) {
  size_t k = std::min(n, s_.size());
  std::memcpy(p, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

}  // namespace io
