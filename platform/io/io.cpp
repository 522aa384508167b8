#include "platform/io/io.h"

#include <cstring>

namespace io {

const core::Error ErrUnexpectedEOF = core::errors::New("unexpected EOF");
const core::Error ErrClosedPipe = core::errors::New("io: read/write on closed pipe");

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
