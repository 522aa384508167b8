/*
 * Moves bytes between Readers, Writers and memory in chunks; a read of 0 bytes ends each loop.
 */
#include "platform/core/io.h"

#include <cstring>

namespace core {

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = TC_TRY(r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<int64_t> Copy(Writer& w, Reader& r) {
  int64_t total = 0;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    size_t n = TC_TRY(r.Read(buf));
    if (n == 0) return total;
    // A failure here drops total, though earlier chunks have already gone to w.
    TC_CHECK(w.Write(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
  }
}

Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), s_.size());
  std::memcpy(buf.data(), s_.data(), n);
  // The next call continues after these n bytes.
  s_.remove_prefix(n);
  return n;
}

}  // namespace core
