#include "platform/io/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/core/fmt.h"

namespace io {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrUnexpectedEOFSentinel("unexpected EOF");
const core::errors::Sentinel kErrClosedPipeSentinel("io: read/write on closed pipe");
const core::errors::Sentinel kErrNotReadySentinel("io: nothing to read yet");
}  // namespace
constinit const core::Error& ErrUnexpectedEOF = kErrUnexpectedEOFSentinel.error;
constinit const core::Error& ErrClosedPipe = kErrClosedPipeSentinel.error;
constinit const core::Error& ErrNotReady = kErrNotReadySentinel.error;

core::Result<size_t> Reader::ReadOrWake(char*, size_t, std::function<void()>) {
  return core::Errorf("io: reader cannot wake its loop");
}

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

namespace {

// Reads go straight into the result as it grows, from this much on (doubling as it fills), or
// through a piece of this size on the heap: none of these keeps a large array on the stack of
// the thread that calls it (a server's connection thread keeps the pages it touched).
constexpr size_t kPiece = 16 << 10;

// Makes room at the end of out (of which kept bytes are the stream's) for the next read, of at
// most most bytes (at least one); returns the room.
size_t Room(std::string& out, size_t kept, size_t most) {
  size_t want = std::max<size_t>(1, std::min(std::max(kPiece, kept), most));
  if (out.size() < kept + want) out.resize(kept + want);
  return out.size() - kept;
}

}  // namespace

core::Result<std::string> ReadAtMost(Reader& r, size_t limit) {
  std::string out;
  size_t kept = 0;
  for (;;) {
    // Past the limit the same piece after the kept bytes is read into again and dropped.
    size_t room = kept < limit ? Room(out, kept, limit - kept) : Room(out, kept, kPiece);
    auto n = r.Read(out.data() + kept, room);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    kept += std::min(*n, limit - kept);
  }
  out.resize(kept);
  return out;
}

core::Result<std::string> ReadLimited(Reader& r, size_t max) {
  std::string out;
  size_t kept = 0;
  for (;;) {
    // One byte past max tells a stream that is larger from one that ends there.
    size_t most = max - kept;
    auto n = r.Read(out.data() + kept, Room(out, kept, most < SIZE_MAX ? most + 1 : most));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (*n > max - kept) return core::Errorf("io: stream larger than %d bytes", max);
    kept += *n;
  }
  out.resize(kept);
  return out;
}

core::Result<int64_t> Copy(Writer& w, Reader& r) {
  int64_t total = 0;
  auto buf = std::make_unique_for_overwrite<char[]>(kPiece * 2);
  for (;;) {
    auto n = r.Read(buf.get(), kPiece * 2);
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    if (auto err = w.Write(std::string_view(buf.get(), *n))) return err;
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
