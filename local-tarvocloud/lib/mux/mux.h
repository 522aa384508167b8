#pragma once
// Many ordered, flow-controlled byte streams over one byte connection. The agent
// connection carries one session; the tunnel opens a stream per proxied exchange and the
// agent accepts them. Streams are ordinary blocking connections to their users; users on
// the event loop read and write them asynchronously, on the session's strand.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "local-tarvocloud/lib/mux/conn.h"
#include "platform/core/core.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace local_tarvocloud::lib::mux {

// Frame types and flags on the wire.
enum : uint8_t { kTypeData = 0, kTypeWindowUpdate = 1, kTypePing = 2, kTypeGoAway = 3 };
enum : uint16_t { kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8 };
enum : uint32_t { kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2 };
constexpr size_t kHeaderSize = 12;
// Every stream starts with this window on both sides.
constexpr uint32_t kInitialStreamWindow = 262144;
// The largest window of any end of this system: a peer whose grants would take a stream's
// send window past it breaks the protocol.
constexpr uint32_t kMaxSendWindow = 16000000;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;
  void Encode(char* out) const;
  static Header Decode(const char* in);
  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d"
  std::string String() const;
};

struct Config {
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  core::Duration KeepAliveInterval = 30 * core::Second;
  core::Duration ConnectionWriteTimeout = 10 * core::Second;
  uint32_t MaxStreamWindowSize = kInitialStreamWindow;
  // Where the session's log lines go; null discards them.
  io::Writer* LogOutput = nullptr;
  // False for an end that never accepts: a stream the peer opens is reset at once
  // instead of waiting in the backlog.
  bool AcceptIncoming = true;
  // How long an open waits for one of the AcceptBacklog slots (a peer that acknowledges
  // nothing holds them all); then it fails with ErrOpenTimeout.
  core::Duration StreamOpenTimeout = 10 * core::Second;
  // Bytes the windows of all the session's streams together may grant: received and unread,
  // plus what the peer may still send, every stream's first kInitialStreamWindow counted
  // (the wire gives each stream that window unasked, so it is counted, not waited for, and
  // first windows alone may pass the budget until readers free room).
  // While it is spent, grants beyond a stream's first window wait; so do they while the
  // process's budget for bodies (whose share the received, unread bytes take) is spent.
  // Zero or less: no bound of the session's own.
  int64_t SessionWindowBudget = int64_t{64} << 20;
};

// The defaults, with log lines on standard error.
Config DefaultConfig();
core::Error VerifyConfig(const Config& c);

extern const core::Error& ErrInvalidVersion;          // "invalid protocol version"
extern const core::Error& ErrInvalidMsgType;          // "invalid msg type"
extern const core::Error& ErrSessionShutdown;         // "session shutdown"
extern const core::Error& ErrStreamsExhausted;        // "streams exhausted"
extern const core::Error& ErrDuplicateStream;         // "duplicate stream initiated"
extern const core::Error& ErrRecvWindowExceeded;      // "recv window exceeded"
extern const core::Error& ErrTimeout;                 // "i/o deadline reached"; Is net::ErrTimeout
extern const core::Error& ErrStreamClosed;            // "stream closed"
extern const core::Error& ErrUnexpectedFlag;          // "unexpected flag"
extern const core::Error& ErrRemoteGoAway;            // "remote end is not accepting connections"
extern const core::Error& ErrConnectionReset;         // "connection reset"
extern const core::Error& ErrConnectionWriteTimeout;  // "connection write timeout"
extern const core::Error& ErrKeepAliveTimeout;        // "keepalive timeout"
extern const core::Error& ErrGoAwayProtocol;          // "yamux protocol error"
extern const core::Error& ErrGoAwayInternal;          // "remote yamux internal error"
extern const core::Error& ErrGoAwayUnexpected;        // "unexpected go away received"
extern const core::Error& ErrReadPending;             // "read already pending"
extern const core::Error& ErrWritePending;            // "write already pending"
extern const core::Error& ErrOpenTimeout;             // "stream open timeout": no slot came in time
extern const core::Error& ErrOpenQueueFull;           // "too many streams waiting to open"
extern const core::Error& ErrSendWindowExceeded;      // "send window exceeded": the peer granted too much

// One stream of a session, a connection of its own. Close is a half close (FIN): the
// peer may go on sending and Read drains what arrived. Dropping the stream closes it.
// A write returns once its last frame is written or queued (when the connection is idle
// the writer writes the frame itself, and only what it did not take at once is copied
// into the frame); a queued frame's outcome is reported by the stream's next write.
class Stream : public net::Conn {
 public:
  virtual uint32_t StreamID() const = 0;
  // Deadlines bound the wait for data (Read) or window (Write); the zero time clears.
  virtual void SetDeadline(core::Time t) = 0;
  virtual void SetReadDeadline(core::Time t) = 0;
  virtual void SetWriteDeadline(core::Time t) = 0;
  // Frees the receive buffer when nothing is buffered.
  virtual void Shrink() = 0;
  // Memory the stream holds for received bytes not yet read: its buffers with their room
  // and bookkeeping. Zero when nothing is buffered.
  virtual size_t BufferBytes() const = 0;
  // Writes all of p as the window allows; the count is what was sent before the first
  // error, which goes to *err.
  virtual size_t WriteCounted(std::string_view p, core::Error* err) = 0;
  // Read without a thread: done runs on the session's strand once bytes are there (the
  // count), the stream has ended (0) or failed, with the outcomes of Read. p stays the
  // caller's until then; one at a time (another, or a blocking Read beside it, fails with
  // ErrReadPending); done must not block. No deadline applies: closing the stream or the session ends the wait.
  using ReadDone = std::function<void(core::Error, size_t)>;
  virtual void AsyncRead(char* p, size_t n, ReadDone done) = 0;
  // A wait for bytes without a thread or a buffer: done runs on the session's strand once a
  // read would not wait (bytes are buffered, or the stream has ended or failed: TryRead
  // then takes the bytes, AsyncRead tells the end). Errors as AsyncRead's for the wait
  // itself. One at a time, and not beside a read.
  virtual void AsyncWaitReadable(std::function<void(core::Error)> done) { done(nullptr); }
  // AsyncRead and AsyncWaitReadable for a reader that goes on on a strand of its own:
  // done runs on that strand, posted there straight from where the read ends, rather than
  // on the session's strand and then posted on (one post instead of two, and no second
  // wake of the session's thread). on must outlive the wait; done always runs posted,
  // never inside the call.
  virtual void AsyncReadOn(Strand& on, char* p, size_t n, ReadDone done) {
    AsyncRead(p, n, [&on, done = std::move(done)](core::Error e, size_t k) { on.Post([done, e, k] { done(e, k); }); });
  }
  virtual void AsyncWaitReadableOn(Strand& on, std::function<void(core::Error)> done) {
    AsyncWaitReadable([&on, done = std::move(done)](core::Error e) { on.Post([done, e] { done(e); }); });
  }
  // Write without a thread: all of p as the window allows, a frame the idle connection
  // takes at once written straight from p, each other with its own copy; done runs on the session's strand once the last frame is queued (nil and the size of
  // p), or with the count queued and the error that stopped it ("stream closed",
  // "connection reset", "session shutdown"). p stays the caller's until then; one at a
  // time (another fails with ErrWritePending) and not beside a blocking Write; done must
  // not block. No deadline applies; a lost connection ends the session.
  using WriteDone = std::function<void(core::Error, size_t)>;
  virtual void AsyncWrite(std::string_view p, WriteDone done) = 0;
  // AsyncWrite for a writer that waits for done anyway: no frame copies p, each is
  // written from p itself, and done runs once the last of them has been written (or can
  // no longer be: a fault of the connection or the session is then done's error). p stays
  // the caller's until then.
  virtual void AsyncWriteInPlace(std::string_view p, WriteDone done) { AsyncWrite(p, std::move(done)); }
  // Read without waiting, from any thread: up to n of the bytes buffered right now, with
  // the window grant a read makes sent without waiting for it. 0 with a nil error when
  // nothing is buffered (the stream may also have ended or been reset: AsyncRead tells);
  // ErrReadPending beside another read. Not beside another read of the stream.
  virtual size_t TryRead(char* p, size_t n, core::Error* err) {
    (void)p;
    (void)n;
    *err = nullptr;
    return 0;
  }
  // Write without waiting, from any thread: what the window allows in one frame, when the
  // connection is idle right now (a part it does not take at once is copied and sent by
  // the session). The count taken, nothing of p kept; 0 while the connection is busy, no
  // window is left or the stream's first frame is still to go; errors as AsyncWrite's.
  // The rest goes by AsyncWrite. Not beside another write of the stream.
  virtual size_t TryWrite(std::string_view p, core::Error* err) {
    (void)p;
    *err = nullptr;
    return 0;
  }
  // TryWrite that, while the connection is busy, queues a copy of what the window and the
  // session's bound for copies allow, in one frame, as AsyncWrite would, and returns: a
  // writer whose last piece is small goes on without waiting for the session's thread to
  // send it and tell. The count taken; 0 as TryWrite's, or when no copy room is left. A
  // queued frame's failure ends the session. Not beside another write of the stream.
  virtual size_t TryWriteQueued(std::string_view p, core::Error* err) { return TryWrite(p, err); }
  // Whether the peer has ended the stream (its FIN or reset came) or the session is gone,
  // without waiting: a stream kept between exchanges that says so takes no request.
  virtual bool PeerEnded() const { return false; }
};

class Session {
 public:
  virtual ~Session() = default;
  // Opens a stream; it is returned once its opening frame is written. While AcceptBacklog
  // streams of this end are unacknowledged it waits for a slot, in turn with the other
  // opens, at most StreamOpenTimeout (ErrOpenTimeout); when AcceptBacklog opens wait
  // already it fails at once with ErrOpenQueueFull. Other errors: "session shutdown",
  // "remote end is not accepting connections", "streams exhausted", the write's.
  virtual core::Result<std::unique_ptr<Stream>> OpenStream() = 0;
  // OpenStream without waiting, from any thread: the stream (its opening frame queued)
  // when a slot is free now and no open waits for one, else null; the errors of
  // OpenStream but the two of the wait.
  virtual core::Result<std::unique_ptr<Stream>> TryOpenStream() = 0;
  // OpenStream without a thread: done runs once, on the session's strand, with the stream
  // (its opening frame queued) as soon as a slot is free, or with OpenStream's error
  // (ErrOpenTimeout once the wait passed StreamOpenTimeout). done must not block.
  using OpenDone = std::function<void(core::Result<std::unique_ptr<Stream>>)>;
  virtual void AsyncOpenStream(OpenDone done) = 0;
  // Waits for the next stream the peer opened and acknowledges it.
  virtual core::Result<std::unique_ptr<Stream>> AcceptStream() = 0;
  // Shuts the session down; the connection is closed and every stream ends.
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
  // Runs fn once the session has shut down (at once when it already has), on whichever
  // thread shuts it down; fn must not block.
  virtual void OnClose(std::function<void()> fn) = 0;
  // Waits for the shut-down; false when the timeout ran out first (zero: no limit).
  virtual bool WaitClosed(core::Duration timeout = {}) = 0;
  // The first recorded reason of the shut-down, nil while running.
  virtual core::Error CloseReason() const = 0;
  virtual int NumStreams() const = 0;
  // Tells the peer that this end accepts no new streams.
  virtual core::Error GoAway() = 0;
  // One round trip.
  virtual core::Result<core::Duration> Ping() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};

// The end that opens odd stream ids and the one that opens even ones. A null config
// means the defaults. The session owns the connection from now on.
core::Result<std::shared_ptr<Session>> Client(std::unique_ptr<ByteConn> conn, const Config* config = nullptr);
core::Result<std::shared_ptr<Session>> Server(std::unique_ptr<ByteConn> conn, const Config* config = nullptr);

}  // namespace local_tarvocloud::lib::mux
