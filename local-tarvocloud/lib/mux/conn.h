#pragma once
// Asynchronous byte connections under the multiplexer. A session drives its connection
// from one strand, so an idle connection costs no thread; the Asio code behind these
// names lives in one translation unit.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/block_cache.h"
#include "platform/core/core.h"

namespace local_tarvocloud::lib::mux {

// A serial executor over the process's I/O threads: jobs posted to one strand never run
// at the same time and run in the order posted.
class Strand {
 public:
  virtual ~Strand() = default;
  virtual void Post(std::function<void()> fn) = 0;
  virtual bool InThisThread() const = 0;

  // A job its owner keeps and posts again and again, never while a post of it is still to
  // run: the loops' strands build the queued operation in the job's own room, so a post
  // takes no heap block for it (a completion handed from a session's thread to a stream
  // reader's, for every read).
  class Job {
   public:
    virtual void Run() = 0;

    // The room a strand takes for the job's queued operation while it waits; the job must
    // live until Run is called.
    static constexpr size_t kRoom = 96;
    alignas(std::max_align_t) unsigned char room[kRoom];
    std::atomic<bool> room_taken{false};
    // The room of the operation that schedules an idle strand for the job's post: posted
    // from another loop's thread and freed on the strand's, Asio's thread caches never give
    // that block back to the poster, which then allocates one for every post.
    static constexpr size_t kInvokerRoom = 64;
    alignas(std::max_align_t) unsigned char invoker_room[kInvokerRoom];
    std::atomic<bool> invoker_taken{false};

   protected:
    ~Job() = default;
  };
  // Runs j.Run() on the strand, in order with Post's jobs.
  virtual void PostJob(Job& j) {
    Post([&j] { j.Run(); });
  }
};

std::unique_ptr<Strand> NewStrand();
// A strand on the same loop (the same I/O thread) as near: jobs handed between the two
// wake no other thread.
std::unique_ptr<Strand> NewStrandBeside(const Strand& near);
// Whether two strands run on one loop (one I/O thread): a job of either may then do the
// other's work in place, since no job of the two can run beside it.
bool SameLoop(const Strand& a, const Strand& b);

// Marks a strand's loop as carrying a session while it lives: new strands, and so new
// connections, go to loops holding fewer while there are any.
class LoopHold {
 public:
  virtual ~LoopHold() = default;
};
// Null for a strand that NewStrand did not make.
std::unique_ptr<LoopHold> HoldLoop(const Strand& s);

// Blocking calls (any call of this library that waits for a peer or for a loop: stream
// reads and writes, opening and accepting streams, pings, go-aways, a session's shut-down
// or the wait for it, the blocking connection helpers, dials and accepts) made on an I/O
// thread so far. Each can hold up every connection of that thread's loop until a peer
// moves, or for good when it waits for its own loop, so there should be none.
uint64_t BlockingCallsOnIoThreads();
// Runs, on the offending thread and before it waits, for every such call from now on;
// tests end the run there, naming the call.
void OnBlockingCallOnIoThread(void (*hook)(const char* what));
namespace detail {
bool OnIoThread();
// Every call that may wait notes itself first; what names it.
void NoteBlockingCall(const char* what);
}  // namespace detail

// A one-shot timer whose callback runs on its strand; true when it fired, false when it
// was cancelled.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void Start(core::Duration d, std::function<void(bool fired)> fn) = 0;
  virtual void Cancel() = 0;
};

// Null for a strand that NewStrand did not make (a test's own loop).
std::unique_ptr<Timer> NewTimer(Strand& s);

// An async byte connection. Every operation is started on strand() and completes there;
// at most one ReadSome and one Write are outstanding at a time.
class ByteConn {
 public:
  using Done = std::function<void(core::Error, size_t)>;
  virtual ~ByteConn() = default;
  virtual Strand& strand() = 0;
  // Reads at least one byte; the end of the stream is io::EOF-like: an error that
  // IsEOF recognises.
  virtual void ReadSome(char* p, size_t n, Done done) = 0;
  // Writes every byte of bufs (they stay valid until done runs) or fails.
  virtual void Write(std::vector<std::string_view> bufs, Done done) = 0;
  // Connections that can say when bytes are waiting, so a read need not hold a buffer
  // until they come: WaitReadable completes (with a nil error) once a read would not
  // block, and TryRead then reads what is there without waiting (0 with a nil error when
  // nothing was). Others keep the defaults and are read with ReadSome only.
  virtual bool CanTryRead() const { return false; }
  virtual void WaitReadable(std::function<void(core::Error)> done) { done(core::errors::New("not supported")); }
  virtual size_t TryRead(char* p, size_t n, core::Error* err) {
    *err = core::errors::New("not supported");
    return 0;
  }
  // True where a read that left room took all there was at that moment (a plain socket,
  // nothing buffered above it): the next try before a wait would find nothing.
  virtual bool ShortReadDrains() const { return false; }
  // TryRead into several buffers in turn, each filled before the next, in one system
  // call where the connection can; the count spans them.
  struct ReadBuf {
    char* p;
    size_t n;
  };
  virtual size_t TryReadV(const ReadBuf* bufs, size_t count, core::Error* err) {
    size_t total = 0;
    *err = nullptr;
    for (size_t i = 0; i < count; i++) {
      size_t got = TryRead(bufs[i].p, bufs[i].n, err);
      total += got;
      if (*err || got < bufs[i].n) break;
    }
    return total;
  }
  // Writes what the connection takes of bufs at once, from any thread, without waiting
  // (0 with a nil error when it takes nothing); only while no Write is outstanding, and
  // never beside Close. Others keep the default and are written with Write only.
  virtual bool CanTrySend() const { return false; }
  virtual size_t TrySend(const std::vector<std::string_view>& bufs, core::Error* err) {
    *err = core::errors::New("not supported");
    return 0;
  }
  // Connections whose TrySend callers may wait, on a thread of their own, until the
  // connection would take more bytes, or until the deadline; a wake-up without room is
  // possible, so callers try again. Only beside TrySend, never on the strand.
  virtual bool CanWaitWritable() const { return false; }
  virtual void WaitWritable(std::chrono::steady_clock::time_point deadline) {}
  // For a waiter off the strand (a reactor watching for bytes instead of a thread): the
  // descriptor that turns readable when bytes arrive or the peer ends, -1 when that cannot
  // tell (a TLS handshake not yet over) or once closed. TryReadV and TrySend then need nothing
  // outstanding on the strand.
  virtual int PollFd() const { return -1; }
  // Bytes read from the descriptor and held above it (a TLS session's records), which its
  // readiness does not show: such a waiter reads them before it waits.
  virtual bool HasBuffered() const { return false; }
  // Whether bytes TrySend took still wait above the descriptor (a TLS session's sealed records
  // the socket had no room for): they go out from the strand, and a close before then drops
  // them.
  virtual bool HoldsUnsent() const { return false; }
  // For a writer that never waits for the descriptor's room (it waits in Write, or tries
  // again later): the connection may then hand what a long TrySend seals to a thread of its
  // own to send while the caller seals on, and HoldsUnsent stays true until that is out.
  virtual void AllowSendOffThread() {}
  // Lets go of what the connection keeps for a busy flow (a TLS session's record buffers)
  // once its reader has found it idle; the next read or write takes them again.
  virtual void Trim() {}
  // Ends the connection; outstanding operations complete with an error.
  virtual void Close() = 0;
  virtual std::string LocalAddr() const { return ""; }
  virtual std::string RemoteAddr() const { return ""; }
};

// Lists of pieces for Write, kept by the thread: a connection whose write copies the list
// gives its room back here, and a writer that writes a batch at a time takes it again.
using KeptWriteLists = core::KeptBuffers<std::vector<std::string_view>, struct keptWriteListTag, 8>;
constexpr size_t kKeptWriteList = 128;  // pieces

// The error a read reports at the end of the stream.
extern const core::Error& ErrEOF;  // "EOF"
// Whether a read error is an ordinary end of the connection (end of stream, closed,
// reset by the peer), which is not worth a log line.
bool IsOrdinaryEnd(const core::Error& err);

// Blocking helpers for the few places that run on a task of their own (the hello, tests).
core::Error ReadFull(ByteConn& c, char* p, size_t n, core::Duration timeout = {});
// Whatever arrives first, at least one byte; the end of the stream is ErrEOF.
core::Result<size_t> ReadSome(ByteConn& c, char* p, size_t n, core::Duration timeout = {});
core::Error WriteAll(ByteConn& c, std::string_view p, core::Duration timeout = {});
void CloseConn(ByteConn& c);

// TCP (and TLS) connections on the I/O threads.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; fails with net::ErrClosed after Close.
  virtual core::Result<std::unique_ptr<ByteConn>> Accept() = 0;
  virtual core::Error Close() = 0;
  virtual std::string Addr() const = 0;
};

// "host:port"; port 0 picks a free one.
core::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);
// TLS with the certificate and key of the PEM files; fails with "parse certificate: ..."
// when they cannot be loaded.
core::Result<std::unique_ptr<Listener>> ListenTLS(std::string_view address, const std::string& cert_file,
                                                  const std::string& key_file);
core::Result<std::unique_ptr<ByteConn>> DialTCP(std::string_view address, core::Duration timeout = {});
// DialTCP with the connection's strand on near's loop, so that its completions handed to
// near wake no other thread.
core::Result<std::unique_ptr<ByteConn>> DialTCPBeside(const Strand& near, std::string_view address,
                                                      core::Duration timeout = {});
// DialTCPBeside without a thread: done runs once, on the new connection's strand, with the
// connection or the error DialTCP would give.
using DialDone = std::function<void(core::Result<std::unique_ptr<ByteConn>>)>;
void AsyncDialTCPBeside(const Strand& near, std::string_view address, core::Duration timeout, DialDone done);
// TLS to address, the certificate checked against the system's roots for server_name (also
// sent as SNI); the handshake runs before the first read or write.
core::Result<std::unique_ptr<ByteConn>> DialTLS(std::string_view address, std::string_view server_name,
                                                core::Duration timeout = {});
// TLS as the client over a TCP connection from DialTCP (a proxy's tunnel, say).
core::Result<std::unique_ptr<ByteConn>> WrapTLSClient(std::unique_ptr<ByteConn> tcp, std::string_view server_name);
// A connected pair over a local socket pair (tests, in-process ends).
std::pair<std::unique_ptr<ByteConn>, std::unique_ptr<ByteConn>> Pipe();

}  // namespace local_tarvocloud::lib::mux
