#pragma once
// Blocking byte streams: the one Reader and Writer of every body, file, object and pipe.
// Read returns 0 only at the end of the stream (for a non-empty buffer); failures are
// errors.
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace io {

extern const core::Error& ErrUnexpectedEOF;  // "unexpected EOF"
extern const core::Error& ErrClosedPipe;     // "io: read/write on closed pipe"
extern const core::Error& ErrNotReady;       // "io: nothing to read yet" (Reader::ReadOrWake)

class Reader {
 public:
  virtual ~Reader() = default;
  virtual core::Result<size_t> Read(char* p, size_t n) = 0;
  // True when Read never waits, the rest of the stream being in memory already (a string's
  // reader): an event loop may then pull it as its peer takes it, holding no thread for it.
  virtual bool InMemory() const { return false; }
  // True when ReadOrWake works: the stream's bytes come from elsewhere (another connection
  // read on an event loop) and it can tell when more have come, so a loop may pull it as they
  // come and as its own peer takes them, holding no thread while it waits for either. Asked
  // once, by the thread that owns the reader, before it hands the reader to a loop; a reader
  // that says no is read with Read on a thread of its own.
  virtual bool Wakes() { return false; }
  // Reads what is there now without waiting: the bytes read, 0 at the end (for a non-empty
  // buffer), a failure, or ErrNotReady when nothing has come yet. After ErrNotReady, wake is
  // called once, on some other thread and never from within ReadOrWake, when a read may get
  // further (bytes came, the stream ended or failed); until then the caller reads nothing.
  // wake must not block, and may outlive the reader (it holds what it needs weakly).
  virtual core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake);
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails.
  virtual core::Error Write(std::string_view p) = 0;
};

// Reads to the end.
core::Result<std::string> ReadAll(Reader& r);
// Reads to the end, keeping at most limit bytes (the rest is read and dropped when drain).
core::Result<std::string> ReadAtMost(Reader& r, size_t limit);
// Reads to the end, failing (and reading no further) once the stream holds more than max
// bytes: for bodies from outside whose size nothing else bounds.
core::Result<std::string> ReadLimited(Reader& r, size_t max);
// Copies r into w; returns the bytes copied.
core::Result<int64_t> Copy(Writer& w, Reader& r);
// The same into a reply writer or sink, whose Write returns the count.
template <class W>
core::Result<int64_t> CopyInto(W& w, Reader& r) {
  struct Through : Writer {
    W& w;
    explicit Through(W& w) : w(w) {}
    core::Error Write(std::string_view p) override {
      auto n = w.Write(p);
      return n.ok() ? core::Error() : n.error();
    }
  } through(w);
  return Copy(through, r);
}
// Writes all of p to the file descriptor, again after EINTR: nil, or "write <name>: <the
// system's reason>". *written (when given) counts the bytes that went out either way.
core::Error WriteFd(int fd, std::string_view p, std::string_view name, size_t* written = nullptr);

// A Reader over a string it owns.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  core::Result<size_t> Read(char* p, size_t n) override;
  bool InMemory() const override { return true; }

 private:
  std::string s_;
  size_t off_ = 0;
};

// A Reader over bytes it does not own, for data already in memory that outlives it.
class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view s) : s_(s) {}
  core::Result<size_t> Read(char* p, size_t n) override;
  bool InMemory() const override { return true; }

 private:
  std::string_view s_;
};

class StringWriter : public Writer {
 public:
  core::Error Write(std::string_view p) override {
    s.append(p);
    return nullptr;
  }
  std::string s;
};

}  // namespace io
