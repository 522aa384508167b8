#pragma once
// Blocking byte-stream connections. The HTTP server speaks over any `Conn`, so TCP
// sockets and multiplexed tunnel streams look the same to it.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/core.h"
#include "platform/io/io.h"

namespace net {

extern const core::Error& ErrClosed;      // "use of closed network connection"
extern const core::Error& ErrTimeout;     // "i/o timeout"
extern const core::Error& ErrWouldBlock;  // "resource temporarily unavailable"

class Conn : public io::Reader, public io::Writer {
 public:
  // Ends the connection. Must wake a Read or Write blocked in another thread.
  virtual core::Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Limits how long each following Read (Write) may block; zero means no limit. A
  // Read that runs out fails with an error that errors::Is ErrTimeout. A TCP connection's
  // writes count their waits for the peer together, across writes, until 64 KiB has gone
  // out, and fail the same way once those waits reach the limit.
  virtual core::Error SetReadTimeout(core::Duration d) { return nullptr; }
  virtual core::Error SetWriteTimeout(core::Duration d) { return nullptr; }
  // The least rate the writes must keep while they wait for the peer: min_bytes over any
  // window of their waiting (counted together across writes, from the end of the first window
  // on), or the write fails as one past its timeout does. A peer whose kernel takes a few bytes
  // now and then renews no limit so. Zero: no floor. Streams that cannot tell keep none.
  virtual core::Error SetWriteRate(int64_t min_bytes, core::Duration window) { return nullptr; }
  // Ends the sending half only: the peer reads the end of the stream while this side can
  // still read what it sends. Streams that cannot do it answer false and stay as they are.
  virtual bool CloseWrite() { return false; }
  // Waits until a write would not have to wait (within the write timeout, which the wait
  // counts against as a write's waiting), and says how many of most bytes it would take at
  // once: a writer that reads its next piece only then holds none while its peer takes
  // nothing. Streams that cannot tell answer most at once.
  virtual core::Result<size_t> WaitRoom(size_t most) { return most; }
  // For a reactor to wait on instead of a thread: the descriptor that turns readable when
  // this connection has bytes to read or has ended, or -1 when that cannot tell (bytes held
  // above the socket, as a client's TLS session holds them). One need not be a socket: a tunnel
  // stream shows its buffer on an eventfd of its own. A connection with one (a wrapper that
  // passes it on too) gives ReadNow, WriteNow, WriteWaitLeft, WriteWaited and TakenNow their
  // meaning, and PollWriteFd.
  virtual int PollFd() const { return -1; }
  // The descriptor that shows room to write (a reactor's watch for room waits on it): the
  // socket's own for a socket; a connection whose readiness is kept above any socket (a
  // tunnel stream's window) shows the two on descriptors of their own.
  virtual int PollWriteFd() const { return PollFd(); }
  // Bytes read from the descriptor and held above it (a TLS session's records): its readiness
  // does not show them, so a reactor reads them before it waits.
  virtual bool HasBuffered() const { return false; }
  // Reads what has arrived without waiting: 0 at the end of the stream, ErrWouldBlock when
  // nothing is there yet. Only for a connection with a PollFd.
  virtual core::Result<size_t> ReadNow(char* p, size_t n);
  // For a reactor that waits for room itself (only with a PollFd): what the socket takes of p
  // now, 0 when it is full; the writes' limits count as for Write.
  virtual core::Result<size_t> WriteNow(std::string_view p);
  // How long the writes may still wait for the peer before they fail as a write past its
  // timeout or floor would (zero: no longer); a reactor's wait of d for room then counts with
  // WriteWaited.
  virtual core::Duration WriteWaitLeft() { return {}; }
  virtual void WriteWaited(core::Duration d) {}
  // Zero when a reactor may read for the connection now; else, while what was written waits in
  // the kernel for a peer that does not take it, how long to wait before asking again: that
  // wait is a write's wait (its floor), and fails as one.
  virtual core::Result<core::Duration> TakenNow() { return core::Duration(); }

  // Keeps what alive for as long as this connection object lives, whoever owns it by then:
  // the place a connection holds under its listener's cap (a ConnSlot) goes with it to a
  // handler that takes it over, and is given back once the connection is gone.
  void Keep(std::shared_ptr<void> what) { kept_.push_back(std::move(what)); }

 private:
  std::vector<std::shared_ptr<void>> kept_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; fails with ErrClosed after Close.
  virtual core::Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual core::Error Close() = 0;
  virtual std::string Addr() const = 0;
};

// Listens on "host:port" (port 0 picks a free one; an empty host means all addresses).
// A keep-alive period turns TCP keep-alive on for every accepted connection.
core::Result<std::unique_ptr<Listener>> Listen(std::string_view address, core::Duration keep_alive = {});
// A dial that names no limit of its own gets this one.
inline constexpr core::Duration kDefaultDialTimeout = 30 * core::Second;
extern const core::Error ErrNoTimeLimit;  // "no time limit"
// Connects to "host:port" within timeout; a timeout of zero or less is refused (ErrNoTimeLimit),
// as a peer that never answers would hold the caller for as long as the system lets it.
core::Result<std::unique_ptr<Conn>> Dial(std::string_view address, core::Duration timeout = kDefaultDialTimeout);

// "host:port" and "[v6]:port" apart and together, as Go's net package does.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
std::string JoinHostPort(std::string_view host, std::string_view port);

// The system's text for an errno value in Go's spelling ("connection refused").
std::string ErrnoText(int err);

// A connected pair of in-memory connections (tests, in-process servers).
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pipe();

}  // namespace net
