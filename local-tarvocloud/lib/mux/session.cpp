// Sessions and streams. The receive and send chains and the keep-alive run on the
// connection's strand; stream users block on their own stream's condition variables, so
// an idle stream or session holds no thread. A reader that waits with nothing buffered
// lends its buffer to the receive chain, which reads the rest of a large payload from the
// connection straight into it once the bytes are there: one copy, the kernel's.
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "local-tarvocloud/lib/mux/mux.h"
#include "platform/core/block_cache.h"
#include "platform/core/mutex.h"
#include "platform/http/budget.h"

namespace local_tarvocloud::lib::mux {

namespace {

class TimeoutError : public core::ErrorBase {
 public:
  std::string Message() const override { return "i/o deadline reached"; }
  bool Is(const core::Error& target) const override { return target == net::ErrTimeout; }
};

}  // namespace

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrInvalidVersionSentinel("invalid protocol version");
const core::errors::Sentinel kErrInvalidMsgTypeSentinel("invalid msg type");
const core::errors::Sentinel kErrSessionShutdownSentinel("session shutdown");
const core::errors::Sentinel kErrStreamsExhaustedSentinel("streams exhausted");
const core::errors::Sentinel kErrDuplicateStreamSentinel("duplicate stream initiated");
const core::errors::Sentinel kErrRecvWindowExceededSentinel("recv window exceeded");
const core::errors::Sentinel kErrTimeoutSentinel(core::MakeError<TimeoutError>());
const core::errors::Sentinel kErrStreamClosedSentinel("stream closed");
const core::errors::Sentinel kErrUnexpectedFlagSentinel("unexpected flag");
const core::errors::Sentinel kErrRemoteGoAwaySentinel("remote end is not accepting connections");
const core::errors::Sentinel kErrConnectionResetSentinel("connection reset");
const core::errors::Sentinel kErrConnectionWriteTimeoutSentinel("connection write timeout");
const core::errors::Sentinel kErrKeepAliveTimeoutSentinel("keepalive timeout");
const core::errors::Sentinel kErrGoAwayProtocolSentinel("yamux protocol error");
const core::errors::Sentinel kErrGoAwayInternalSentinel("remote yamux internal error");
const core::errors::Sentinel kErrGoAwayUnexpectedSentinel("unexpected go away received");
const core::errors::Sentinel kErrReadPendingSentinel("read already pending");
const core::errors::Sentinel kErrWritePendingSentinel("write already pending");
const core::errors::Sentinel kErrOpenTimeoutSentinel("stream open timeout");
const core::errors::Sentinel kErrOpenQueueFullSentinel("too many streams waiting to open");
const core::errors::Sentinel kErrSendWindowExceededSentinel("send window exceeded");
}  // namespace
constinit const core::Error& ErrInvalidVersion = kErrInvalidVersionSentinel.error;
constinit const core::Error& ErrInvalidMsgType = kErrInvalidMsgTypeSentinel.error;
constinit const core::Error& ErrSessionShutdown = kErrSessionShutdownSentinel.error;
constinit const core::Error& ErrStreamsExhausted = kErrStreamsExhaustedSentinel.error;
constinit const core::Error& ErrDuplicateStream = kErrDuplicateStreamSentinel.error;
constinit const core::Error& ErrRecvWindowExceeded = kErrRecvWindowExceededSentinel.error;
constinit const core::Error& ErrTimeout = kErrTimeoutSentinel.error;
constinit const core::Error& ErrStreamClosed = kErrStreamClosedSentinel.error;
constinit const core::Error& ErrUnexpectedFlag = kErrUnexpectedFlagSentinel.error;
constinit const core::Error& ErrRemoteGoAway = kErrRemoteGoAwaySentinel.error;
constinit const core::Error& ErrConnectionReset = kErrConnectionResetSentinel.error;
constinit const core::Error& ErrConnectionWriteTimeout = kErrConnectionWriteTimeoutSentinel.error;
constinit const core::Error& ErrKeepAliveTimeout = kErrKeepAliveTimeoutSentinel.error;
constinit const core::Error& ErrGoAwayProtocol = kErrGoAwayProtocolSentinel.error;
constinit const core::Error& ErrGoAwayInternal = kErrGoAwayInternalSentinel.error;
constinit const core::Error& ErrGoAwayUnexpected = kErrGoAwayUnexpectedSentinel.error;
constinit const core::Error& ErrReadPending = kErrReadPendingSentinel.error;
constinit const core::Error& ErrWritePending = kErrWritePendingSentinel.error;
constinit const core::Error& ErrOpenTimeout = kErrOpenTimeoutSentinel.error;
constinit const core::Error& ErrOpenQueueFull = kErrOpenQueueFullSentinel.error;
constinit const core::Error& ErrSendWindowExceeded = kErrSendWindowExceededSentinel.error;

void Header::Encode(char* out) const {
  auto* o = reinterpret_cast<unsigned char*>(out);
  o[0] = version;
  o[1] = type;
  o[2] = static_cast<unsigned char>(flags >> 8);
  o[3] = static_cast<unsigned char>(flags);
  for (int i = 0; i < 4; i++) o[4 + i] = static_cast<unsigned char>(stream_id >> (24 - 8 * i));
  for (int i = 0; i < 4; i++) o[8 + i] = static_cast<unsigned char>(length >> (24 - 8 * i));
}

Header Header::Decode(const char* in) {
  auto* b = reinterpret_cast<const unsigned char*>(in);
  Header h;
  h.version = b[0];
  h.type = b[1];
  h.flags = static_cast<uint16_t>(b[2] << 8 | b[3]);
  h.stream_id = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  h.length = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
  return h;
}

std::string Header::String() const {
  return core::Sprintf("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", version, type, flags, stream_id, length);
}

namespace {

class StderrWriter : public io::Writer {
 public:
  core::Error Write(std::string_view p) override {
    fwrite(p.data(), 1, p.size(), stderr);
    return nullptr;
  }
};

}  // namespace

Config DefaultConfig() {
  static StderrWriter* w = new StderrWriter();
  Config c;
  c.LogOutput = w;
  return c;
}

core::Error VerifyConfig(const Config& c) {
  if (c.AcceptBacklog <= 0) return core::errors::New("backlog must be positive");
  if (c.KeepAliveInterval.Nanoseconds() <= 0) return core::errors::New("keep-alive interval must be positive");
  if (c.MaxStreamWindowSize < kInitialStreamWindow)
    return core::Errorf("MaxStreamWindowSize must be larger than %d", kInitialStreamWindow);
  if (c.StreamOpenTimeout.Nanoseconds() <= 0) return core::errors::New("stream open timeout must be positive");
  return nullptr;
}

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kSendQueueCap = 64;
constexpr size_t kReadBufSize = 4096;
// A payload larger than the read buffer is read straight into a piece of at most this
// size, which becomes the stream's buffer when the read filled most of it; a read that
// brought less is copied into a buffer sized to what arrived. So a stream holds about
// what it was sent, never room for bytes that have not arrived.
constexpr size_t kMaxPiece = 256 * 1024;
constexpr size_t kMinPiece = 16 * 1024;
// Small payloads (and short reads) are gathered into buffers of this size.
constexpr size_t kGather = 16 * 1024;
// Bytes that wake a waiting reader before the receive chain's turn ends.
constexpr size_t kWakeBytes = 64 * 1024;
constexpr size_t kMaxBatchBytes = 1 << 20;
constexpr size_t kMaxMerge = 1 << 20;
// Emptied pieces a busy session keeps for reuse, in bytes: readers hand pieces back in
// bursts while the receive chain takes them one by one, and with less the chain spent a
// fifth of its time faulting in fresh pages. Dropped once the connection has stayed dry
// for kIdleTrim: a connection in full flow runs dry between frames all the time (over TLS
// most of all), and dropping then had each piece fault in fresh pages again.
constexpr size_t kPoolBytes = 8 << 20;
constexpr auto kIdleTrim = std::chrono::milliseconds(10);
// Reads without waiting that one turn of the receive chain makes before it waits again.
constexpr int kQuickReads = 16;
// Async writes copy what the connection does not take at once; these bound the copies
// still queued, per stream and per session, so a peer that grants window and reads slowly
// parks the writers instead of having the session hold their bytes. A copied frame is at
// most kCopyFrame, so neither bound is passed by more than that.
constexpr size_t kCopyFrame = 256 * 1024;
constexpr size_t kStreamCopies = 1 << 20;
constexpr size_t kSessionCopies = 8 << 20;
// The largest copy an async write makes while it holds the send queue's lock.
constexpr size_t kQueueInLock = 4096;
// The most body room a stream keeps in its spare frame between small writes.
constexpr size_t kSpareFrameBody = 2048;
// The slots for received pieces a stream keeps once all are read.
constexpr size_t kKeptChunkSlots = 4;

core::Mutex g_log_mu;

// The send queue's lock is held for a few hundred instructions at a time, by the session's
// thread and by writers on every other loop; a taker that found it held slept on a futex
// and was woken again, a system call on each side, once in every few small writes. It
// spins a little first: the holder is almost always about to let go.
class TC_SCOPED_CAPABILITY SpinThenLock {
 public:
  explicit SpinThenLock(core::Mutex& m) TC_ACQUIRE(m) : m_(m) { Acquire(); }
  ~SpinThenLock() TC_RELEASE() { Release(); }
  SpinThenLock(const SpinThenLock&) = delete;
  SpinThenLock& operator=(const SpinThenLock&) = delete;
  void unlock() TC_RELEASE() { Release(); }

 private:
  // About a microsecond (a pause is some 15 ns on this kind of machine): longer than the
  // lock is held, shorter than a sleep and a wake.
  static constexpr int kSpins = 64;
  void Acquire() TC_NO_THREAD_SAFETY_ANALYSIS {
    core::LockSpinningFirst(m_, kSpins);
    held_ = true;
  }
  void Release() TC_NO_THREAD_SAFETY_ANALYSIS {
    if (!held_) return;
    held_ = false;
    m_.unlock();
  }
  core::Mutex& m_;
  bool held_ = false;
};

}  // namespace

class StreamImpl;

namespace {

// One queued frame. It owns its header, body and result, so a sender that gave up after
// the write timeout leaves a frame that is still written intact later.
struct Frame {
  char hdr[kHeaderSize];
  std::string body;
  core::Mutex mu;
  std::condition_variable cv;
  bool done TC_GUARDED_BY(mu) = false;
  core::Error err TC_GUARDED_BY(mu);
  std::chrono::steady_clock::time_point deadline;  // of the whole hand-over
  bool taken = false;                              // the send chain has it; guarded by the queue lock
  size_t hdr_sent = 0;  // header bytes already written by the sender itself (then body is the unsent rest)
  // A frame written from its writer's bytes instead of body (in-place async writes): ext
  // is what is still to go, and release runs once the send chain is done with them,
  // written or not, never earlier.
  std::string_view ext;
  std::function<void(const core::Error&)> release;
  // Bytes of an async write copied into body, counted against the stream's and the
  // session's bounds until the send chain is done with them.
  size_t reserved = 0;
  std::weak_ptr<StreamImpl> owner;

  void Complete(const core::Error& e) {
    core::MutexLock l(mu);
    if (done) return;
    done = true;
    err = e;
    cv.notify_all();
  }
  void Release(const core::Error& e) {
    if (!release) return;
    auto r = std::move(release);
    release = nullptr;
    r(e);
  }
  std::string_view Body() const { return release ? ext : std::string_view(body); }
};
using FramePtr = std::shared_ptr<Frame>;

// Completes a frame the send chain let go of.
void Finish(const FramePtr& f, const core::Error& e) {
  f->Complete(e);
  f->Release(e);
}

// Frames are made for every exchange's head and reply: the thread keeps their blocks.
using frameAlloc = core::CachedAllocator<Frame, struct frameTag>;

FramePtr MakeFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  auto f = std::allocate_shared<Frame>(frameAlloc());
  Header{0, type, flags, id, length}.Encode(f->hdr);
  return f;
}

// A frame the send chain let go of, made like new for another, its body's room kept.
void ResetFrame(Frame& f, uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
  Header{0, type, flags, id, length}.Encode(f.hdr);
  f.body.clear();
  {
    core::MutexLock l(f.mu);
    f.done = false;
    f.err = nullptr;
  }
  f.deadline = {};
  f.taken = false;
  f.hdr_sent = 0;
  f.ext = {};
  f.release = nullptr;
  f.reserved = 0;
}

struct PingWaiter {
  core::Mutex mu;
  std::condition_variable cv;
  bool done TC_GUARDED_BY(mu) = false;
  std::function<void()> on_reply;  // runs on the strand instead of waking a thread
};

// Bytes [off, size) of p are unread; [size, cap) is room for more.
struct Chunk {
  std::unique_ptr<char[]> p;
  size_t off = 0, size = 0, cap = 0;
};

// Pieces come in a few sizes, so emptied ones fit later reads: the smallest of 16 KiB
// and 24 KiB times a power of two that holds n (at most kMaxPiece). A read of n fills
// more than two thirds of its piece.
size_t PieceClass(size_t n) {
  for (size_t c = kMinPiece;; c *= 2) {
    if (n <= c) return c;
    if (c >= kMaxPiece) return n;
    if (n <= c + c / 2) return c + c / 2;
  }
}

// Pieces readers have emptied, kept while their session is taking payload in, so a busy
// connection does not fault in fresh pages for every piece; an idle one keeps none. Shared
// with the streams, which may outlive the session.
class PiecePool {
 public:
  PiecePool() = default;
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;
  ~PiecePool() {
    FreeSpent(spent_.exchange(nullptr, std::memory_order_acquire));
    FreeSpent(mine_);
  }
  // A gather block (kGather bytes) a reader emptied, from the reader's thread without a lock:
  // it goes back to the receive chain, which made it, so that thread alone frees it (a
  // block made on one thread and freed on another takes the allocator's lock of the first
  // beside it, once for every small frame a stream waiting without a buffer is given).
  // Past kMaxSpent waiting it is freed here after all.
  void GiveSpent(std::unique_ptr<char[]> p) {
    if (count_.fetch_add(1, std::memory_order_relaxed) >= kMaxSpent) {
      count_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    auto* n = new (p.release()) Spent{spent_.load(std::memory_order_relaxed)};
    while (!spent_.compare_exchange_weak(n->next, n, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  // The receive chain only: a gather block readers gave back, else null.
  std::unique_ptr<char[]> TakeSpent() {
    if (!mine_) mine_ = spent_.exchange(nullptr, std::memory_order_acquire);
    if (!mine_) return nullptr;
    Spent* n = mine_;
    mine_ = n->next;
    n->~Spent();
    count_.fetch_sub(1, std::memory_order_relaxed);
    return std::unique_ptr<char[]>(reinterpret_cast<char*>(n));
  }
  void Recycle(std::unique_ptr<char[]> p, size_t cap) {
    if (cap < kMinPiece || cap > kMaxPiece || PieceClass(cap) != cap) return;
    core::MutexLock l(mu_);
    if (!on_) return;
    // While the chain waits with nothing in hand a reader draining what it holds would fill
    // the pool with pieces no read may want again: they are freed at once.
    if (dry_) return;
    // The oldest goes: the sizes the connection reads now are the likeliest next.
    std::vector<Piece> evicted;
    while (!pieces_.empty() && bytes_ + cap > kPoolBytes) {
      bytes_ -= pieces_.front().cap;
      evicted.push_back(std::move(pieces_.front()));
      pieces_.pop_front();
    }
    bytes_ += cap;
    pieces_.push_back(Piece{std::move(p), cap});
    l.unlock();  // the evicted piece is freed outside the lock
  }
  // One with room for n that a read of n fills by two thirds, the newest first.
  std::pair<std::unique_ptr<char[]>, size_t> Take(size_t n) {
    core::MutexLock l(mu_);
    on_ = true;
    dry_ = false;
    for (size_t i = pieces_.size(); i-- > 0;) {
      size_t cap = pieces_[i].cap;
      if (cap < n || n * 3 < cap * 2) continue;
      std::pair<std::unique_ptr<char[]>, size_t> out{std::move(pieces_[i].p), cap};
      bytes_ -= cap;
      pieces_.erase(pieces_.begin() + static_cast<std::ptrdiff_t>(i));
      return out;
    }
    return {nullptr, 0};
  }
  // The receive chain only, when it waits for a frame with nothing in hand; until its next
  // Take the pool keeps what it has and takes no more.
  void Dry() {
    core::MutexLock l(mu_);
    dry_ = true;
  }
  // The receive chain only, once it has waited a while with nothing in hand.
  void Drop() {
    FreeSpent(spent_.exchange(nullptr, std::memory_order_acquire));
    FreeSpent(mine_);
    mine_ = nullptr;
    std::vector<Piece> drop;  // freed once the lock is released
    core::MutexLock l(mu_);
    on_ = false;
    bytes_ = 0;
    drop.assign(std::make_move_iterator(pieces_.begin()), std::make_move_iterator(pieces_.end()));
    pieces_.clear();
  }

 private:
  struct Piece {
    std::unique_ptr<char[]> p;
    size_t cap = 0;
  };
  // A given-back gather block's first bytes while it waits.
  struct Spent {
    Spent* next;
  };
  void FreeSpent(Spent* n) {
    while (n) {
      Spent* next = n->next;
      n->~Spent();
      delete[] reinterpret_cast<char*>(n);
      count_.fetch_sub(1, std::memory_order_relaxed);
      n = next;
    }
  }
  // Enough for the small frames of many streams read between two waits of the chain.
  static constexpr int kMaxSpent = 32;
  std::atomic<int> count_{0};           // in both lists
  std::atomic<Spent*> spent_{nullptr};  // pushed by readers
  Spent* mine_ = nullptr;               // taken by the receive chain, which alone uses it
  core::Mutex mu_;
  std::deque<Piece> pieces_ TC_GUARDED_BY(mu_);  // oldest first
  size_t bytes_ TC_GUARDED_BY(mu_) = 0;
  bool on_ TC_GUARDED_BY(mu_) = false;
  bool dry_ TC_GUARDED_BY(mu_) = false;
};

// What the windows of a session's streams grant, against the session's bound: received and
// unread bytes plus what the peer may still send, every stream's first window counted.
// Shared with the streams, which may outlive the session.
class WindowBudget {
 public:
  explicit WindowBudget(int64_t limit) : limit_(limit > 0 ? limit : INT64_MAX) {}
  // Up to n bytes: fewer, or none, when the session's bound or the process's budget for
  // bodies has less room.
  int64_t Take(int64_t n) {
    const http::BodyBudget& p = http::BodyBudget::Process();
    if (int64_t limit = p.Limit(); limit > 0) n = std::min(n, std::max<int64_t>(limit - p.Held(), 0));
    int64_t cur = held_.load(std::memory_order_relaxed);
    int64_t t;
    do {
      t = std::min(n, limit_ - cur);
      if (t <= 0) return 0;
    } while (!held_.compare_exchange_weak(cur, cur + t, std::memory_order_relaxed));
    return t;
  }
  void Give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // A stream's first window (n > 0) or what it no longer needs of it (n < 0). Counted
  // whatever the bound says: the wire lets the peer send it unasked, so the bound leaves
  // that much less to lend beyond first windows.
  void First(int64_t n) {
    held_.fetch_add(n, std::memory_order_relaxed);
    firsts_.fetch_add(n, std::memory_order_relaxed);
  }
  // An even share of what the bound leaves beyond first windows among the streams holding
  // some of it, one more when the asking stream holds none yet; streams past theirs give
  // back as their reads allow.
  int64_t Share(bool holding) const {
    int64_t n = holders_.load(std::memory_order_relaxed) + (holding ? 0 : 1);
    int64_t room = std::max<int64_t>(limit_ - firsts_.load(std::memory_order_relaxed), 0);
    return room / std::max<int64_t>(n, 1);
  }
  void Holding(bool on) { holders_.fetch_add(on ? 1 : -1, std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> firsts_{0};
  std::atomic<int64_t> holders_{0};
};

enum class State { Init = 0, SynSent, SynReceived, Established, LocalClose, RemoteClose, Closed, Reset };

struct Addrs {
  std::string local, remote;
};

int64_t NowNanos() { return core::Now().UnixNano(); }

}  // namespace

class SessionImpl;

class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::weak_ptr<SessionImpl> s, SessionImpl* raw, uint32_t id, State st);
  ~StreamImpl();

  uint32_t id() const { return id_; }

  core::Result<size_t> Read(char* p, size_t n);
  // ready_only: a wait for bytes (or the end) that takes none and holds no buffer.
  // on: the strand done runs on (null: the session's).
  void AsyncRead(char* p, size_t n, Stream::ReadDone done, bool ready_only = false, Strand* on = nullptr)
      TC_EXCLUDES(mu_);
  // The wait for bytes with its own kind of callback, kept in the op as it is: wrapped in a
  // read's callback it would not fit a function's inline room, an allocation every wait.
  void AsyncWaitReady(std::function<void(core::Error)> done, Strand* on) TC_EXCLUDES(mu_);
  void AsyncWrite(std::string_view p, Stream::WriteDone done, bool in_place = false) TC_EXCLUDES(mu_);
  size_t TryWrite(std::string_view p, core::Error* err) TC_EXCLUDES(mu_);
  size_t TryWriteQueued(std::string_view p, core::Error* err) TC_EXCLUDES(mu_);
  size_t TryRead(char* p, size_t n, core::Error* err) TC_EXCLUDES(mu_);
  size_t WriteCounted(std::string_view p, core::Error* err);
  core::Error Close();
  void Abandon();
  // For a reactor that waits for the stream instead of a thread: a descriptor readable while
  // a read would not wait (bytes, the end or a fault are there), and one that shows room to
  // write (EPOLLOUT) while a write would take bytes or fail at once. Each is made on the first
  // ask (both at once), so a stream nobody watches costs no descriptor, and goes with the
  // handle; -1 once abandoned or when none can be made.
  int ReadyFd() TC_EXCLUDES(mu_);
  int RoomFd() TC_EXCLUDES(mu_);
  // Reads without waiting as a reactor does: the bytes, 0 at the end, the fault, or
  // net::ErrWouldBlock while nothing is there.
  core::Result<size_t> ReadNow(char* p, size_t n) TC_EXCLUDES(mu_);
  // What the window and the copy bounds take of p at once (0 while they take nothing).
  core::Result<size_t> WriteNow(std::string_view p) TC_EXCLUDES(mu_);
  core::Duration WriteWaitLeft() TC_EXCLUDES(mu_);
  void WriteWaited(core::Duration d) TC_EXCLUDES(mu_);
  // Strand: the wake DeferWakeLocked put off.
  void WakeIfDue() TC_EXCLUDES(mu_) {
    core::MutexLock l(mu_);
    if (!wake_due_) return;
    wake_due_ = false;
    WakeReadersLocked();
  }
  void SetReadDeadline(int64_t ns) {
    core::MutexLock l(mu_);
    read_deadline_ = ns;
    read_cv_.notify_all();
  }
  void SetWriteDeadline(int64_t ns) {
    core::MutexLock l(mu_);
    write_deadline_ = ns;
    write_cv_.notify_all();
  }
  void SetReadTimeout(int64_t ns) {
    core::MutexLock l(mu_);
    read_timeout_ = ns;
  }
  void SetWriteTimeout(int64_t ns) {
    core::MutexLock l(mu_);
    write_timeout_ = ns;
  }
  void Shrink() {
    core::MutexLock l(mu_);
    if (buffered_ == 0) DropChunksLocked();
  }
  size_t BufferBytes() const {
    core::MutexLock l(mu_);
    return held_ + (chunks_.empty() ? 0 : chunks_.capacity() * sizeof(Chunk));
  }

  // Called by the session.
  core::Error SendWindowUpdate() TC_EXCLUDES(mu_, control_mu_);
  // The grant after an async read (from the strand) or a TryRead (from the reader's
  // thread), and the opening frame of a stream opened without waiting: queued, never
  // waiting for the send chain.
  void GrantFromStrand(SessionImpl& s) TC_EXCLUDES(mu_);
  core::Error ProcessFlags(SessionImpl& s, uint16_t flags) TC_EXCLUDES(mu_);
  core::Error IncrSendWindow(SessionImpl& s, const Header& h) TC_EXCLUDES(mu_);
  core::Error AcceptData(SessionImpl& s, const Header& h, bool* fin_after) TC_EXCLUDES(mu_);
  // Takes a buffer whole (its bytes [0, c.size)).
  void Append(Chunk c) TC_EXCLUDES(mu_);
  // Copies p into a waiting reader's buffer, then into the room at the end of the buffered
  // bytes, or into new gathered buffers.
  void AppendCopy(const char* p, size_t n) TC_EXCLUDES(mu_);
  // The buffer of a reader waiting with nothing buffered, at most max bytes of it, for a
  // connection read that does not wait; null when there is none. ReturnLent hands it back
  // with what arrived.
  char* Lend(size_t max, size_t* len) TC_EXCLUDES(mu_);
  void ReturnLent(size_t got) TC_EXCLUDES(mu_);
  void ForceClose() {
    core::MutexLock l(mu_);
    state_ = State::Closed;
    KeepBufferedOnlyLocked();
    WakeReadersLocked();
    WakeWritersLocked();
  }
  bool PeerEnded() const {
    core::MutexLock l(mu_);
    return state_ == State::RemoteClose || state_ == State::Closed || state_ == State::Reset;
  }
  bool HasCopyRoom() const { return copies_.load() < kStreamCopies; }
  // Copy room for n bytes on both bounds, or none taken.
  bool TakeCopyRoom(SessionImpl& s, size_t n);
  void GiveCopyRoom(SessionImpl& s, size_t n);
  void CopiesDone(size_t n) { copies_.fetch_sub(n); }
  // Resumes an async write parked for window or copy room; it looks again at both.
  void ResumeParkedWrite() TC_EXCLUDES(mu_) {
    core::MutexLock l(mu_);
    WakeWritersLocked();
  }
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  uint16_t SendFlagsLocked() TC_REQUIRES(mu_) {
    if (state_ == State::Init) {
      state_ = State::SynSent;
      return kFlagSYN;
    }
    if (state_ == State::SynReceived) {
      state_ = State::Established;
      return kFlagACK;
    }
    return 0;
  }
  // The earlier of two instants, 0 meaning none.
  static int64_t Earliest(int64_t a, int64_t b) {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
  }
  // Waits on cv until woken or the deadline; false when the deadline has passed.
  static bool WaitUntil(std::condition_variable& cv, core::MutexLock& l, int64_t deadline) {
    if (deadline == 0) {
      cv.wait(l);
      return true;
    }
    int64_t left = deadline - NowNanos();
    if (left <= 0) return false;
    cv.wait_for(l, std::chrono::nanoseconds(left));
    return true;
  }
  size_t WriteFrame(std::shared_ptr<SessionImpl>& s, std::string_view p, core::Error* err) TC_REQUIRES(write_mu_);
  // How much of want the next data frame may carry, and its flags; 0 with a nil *err while
  // the window is shut, when a blocking writer waits and an async one parks. The one
  // decision for writes of both kinds.
  size_t TakeWindowLocked(size_t want, uint16_t* flags, core::Error* err) TC_REQUIRES(mu_);
  // Moves up to n buffered bytes to p.
  size_t CopyOutLocked(char* p, size_t n) TC_REQUIRES(mu_);
  // Wakes the blocked reader and finishes the waiting async read if it can finish now. A
  // blocking read is finished by its own thread once woken, so copying buffered bytes out
  // never holds up the receive chain.
  void WakeReadersLocked() TC_REQUIRES(mu_) {
    read_cv_.notify_all();
    if (async_) FinishReadLocked();
    SyncFdsLocked();
  }
  // Whether a read would not wait now, and whether a write would take bytes (or fail) now.
  bool ReadableLocked() const TC_REQUIRES(mu_) {
    return buffered_ > 0 || pending_grant_err_ || state_ == State::LocalClose || state_ == State::RemoteClose ||
           state_ == State::Closed || state_ == State::Reset || abandoned_;
  }
  bool RoomLocked() const TC_REQUIRES(mu_) {
    if (state_ == State::LocalClose || state_ == State::Closed || state_ == State::Reset || abandoned_) return true;
    return send_window_.load() > 0 && !copy_short_;
  }
  // The descriptors follow the stream; each changes only when its state does, so a stream
  // moving bytes makes a system call at most when it empties or fills.
  void SyncFdsLocked() TC_REQUIRES(mu_) {
    if (ready_fd_ >= 0) {
      if (const bool on = ReadableLocked(); on != ready_on_) {
        uint64_t v = 1;
        if (on)
          (void)!::write(ready_fd_, &v, sizeof v);
        else
          (void)!::read(ready_fd_, &v, sizeof v);
        ready_on_ = on;
      }
    }
    if (room_fd_ >= 0) {
      // A counter one short of its top shows no room; zero shows room.
      if (const bool on = RoomLocked(); on != room_on_) {
        uint64_t v = kNoRoom;
        if (on)
          (void)!::read(room_fd_, &v, sizeof v);
        else
          (void)!::write(room_fd_, &v, sizeof v);
        room_on_ = on;
      }
    }
  }
  static constexpr uint64_t kNoRoom = UINT64_MAX - 1;
  // How the waiting read ends, the same for both kinds: nothing yet, the bytes, the end
  // of the stream or its fault.
  void StartReadLocked(char* p, size_t n, Stream::ReadDone done, std::function<void(core::Error)> ready,
                       bool ready_only, Strand* on, std::shared_ptr<SessionImpl> s) TC_REQUIRES(mu_);
  void FinishReadLocked() TC_REQUIRES(mu_);
  // Strand, as bytes come in: the readers are woken once, when the receive chain's turn
  // ends, so a reader wakes to all that one turn brought instead of to every read.
  void DeferWakeLocked() TC_REQUIRES(mu_);
  // Wakes the blocked writers and resumes the async write parked for window.
  void WakeWritersLocked() TC_REQUIRES(mu_);
  struct AsyncWriteOp;
  // Queues frames of the async write while window lasts, then parks it or ends it. The
  // first step runs on the writer's own thread (on_strand false), so copying the payload
  // of a busy connection is the writer's cost, not the session strand's, which then only
  // sends; its completion still runs on the strand. A parked write resumes on the strand.
  void StepAsyncWrite(std::shared_ptr<AsyncWriteOp> op, bool on_strand = true) TC_EXCLUDES(mu_);
  void DropChunksLocked() TC_REQUIRES(mu_) {
    // A few slots' room stays: a stream read as its frames come fills one slot at a time.
    if (chunks_.capacity() <= kKeptChunkSlots)
      chunks_.clear();
    else
      std::vector<Chunk>().swap(chunks_);
    head_ = 0;
    held_ = 0;
    SyncLeaseLocked();
  }
  // Whether a window update is due now, with its increment and flags (the flags taken).
  bool GrantDueLocked(uint32_t max, uint32_t* delta, uint16_t* flags) TC_REQUIRES(mu_);
  // Gives back to the session's budget what this stream holds of it beyond keep.
  void ReleaseChargeLocked(int64_t keep) TC_REQUIRES(mu_) {
    if (charged_ <= keep) return;
    budget_->Give(charged_ - keep);
    charged_ = keep;
    if (charged_ == 0) budget_->Holding(false);
  }
  // Gives back what this stream counts of its first window beyond keep.
  void ReleaseFirstLocked(int64_t keep) TC_REQUIRES(mu_) {
    if (first_ <= keep) return;
    budget_->First(keep - first_);
    first_ = keep;
  }
  // Nothing more arrives (closed both ways, reset, or the session is gone): of the budget
  // only what is buffered is still held.
  void KeepBufferedOnlyLocked() TC_REQUIRES(mu_) {
    const auto b = static_cast<int64_t>(buffered_);
    ReleaseFirstLocked(std::min<int64_t>(b, kInitialStreamWindow));
    ReleaseChargeLocked(std::max<int64_t>(b - kInitialStreamWindow, 0));
  }
  // The process's budget for bodies follows the buffers' size.
  void SyncLeaseLocked() TC_REQUIRES(mu_) {
    auto now = static_cast<int64_t>(held_);
    if (now > leased_)
      http::BodyBudget::Process().TakeAnyway(now - leased_);
    else if (now < leased_)
      http::BodyBudget::Process().Give(leased_ - now);
    leased_ = now;
  }

  std::weak_ptr<SessionImpl> sess_;
  SessionImpl* raw_;  // for the calls the session itself makes
  const uint32_t id_;
  const std::shared_ptr<PiecePool> pool_;
  const std::shared_ptr<const Addrs> addrs_;
  const std::shared_ptr<WindowBudget> budget_;

  mutable core::Mutex mu_;  // state, receive buffer and window, deadlines
  State state_ TC_GUARDED_BY(mu_);
  uint32_t recv_window_ TC_GUARDED_BY(mu_) = kInitialStreamWindow;
  // Unread buffers from head_ on; an idle stream holds none (not even the vector's room).
  std::vector<Chunk> chunks_ TC_GUARDED_BY(mu_);
  size_t head_ TC_GUARDED_BY(mu_) = 0;
  size_t buffered_ TC_GUARDED_BY(mu_) = 0;
  size_t held_ TC_GUARDED_BY(mu_) = 0;     // capacity of the unread buffers
  int64_t leased_ TC_GUARDED_BY(mu_) = 0;  // of the process's budget for bodies: held_
  // Of the session's budget: what the window granted (with what is buffered) may pass the
  // first window by.
  int64_t charged_ TC_GUARDED_BY(mu_) = 0;
  // Of the session's budget: the first window, counted from the start (the peer may fill it
  // unasked) until nothing more can arrive.
  int64_t first_ TC_GUARDED_BY(mu_) = kInitialStreamWindow;
  // The caller's buffer of the read waiting with nothing buffered.
  struct WaitingRead {
    char* p;
    size_t n;
    size_t got = 0;
    bool filled = false;  // got (> 0) bytes are in p
    bool lent = false;    // a connection read into p is under way
  };
  WaitingRead* waiting_ TC_GUARDED_BY(mu_) = nullptr;  // read_'s buffer when it has room
  // The one read waiting: a blocking Read's, on its caller's stack, which waits for
  // finished (or its deadline), or an async one's, owned by async_, whose completion runs
  // on the strand of the session it keeps.
  // Its completion is posted as a kept job: one post at a time, as an op is reused only
  // once its completion ran, and the op lives until then (hold).
  struct ReadOp final : Strand::Job {
    void Run() override;
    WaitingRead w;
    Stream::ReadDone done;
    std::function<void(core::Error)> ready_done;  // a wait's, instead of done
    std::shared_ptr<SessionImpl> sess;
    bool finished = false;
    core::Error err;
    size_t got = 0;
    bool grant = false;  // bytes were taken: the window may be due
    bool ready_only = false;
    Strand* on = nullptr;  // where done runs; null: the session's strand
    // Held by the op itself while its completion is posted: the posted job then captures
    // one plain pointer, which the job's wrapper keeps without an allocation of its own.
    std::shared_ptr<ReadOp> hold;
    std::shared_ptr<StreamImpl> stream;
  };
  ReadOp* read_ TC_GUARDED_BY(mu_) = nullptr;
  // Shared from the start: its completion holds it with no second allocation.
  std::shared_ptr<ReadOp> async_ TC_GUARDED_BY(mu_);
  // The last async read's op once it completed, for the next: a stream read piece by piece
  // makes one.
  std::shared_ptr<ReadOp> spare_read_ TC_GUARDED_BY(mu_);
  // The frame of the last queued small write, taken again by the next once the send chain
  // is done with it, with its room for a copy.
  FramePtr spare_frame_ TC_GUARDED_BY(mu_);
  struct AsyncWriteOp : std::enable_shared_from_this<AsyncWriteOp> {
    std::string_view rest;
    size_t sent = 0;
    Stream::WriteDone done;
    std::shared_ptr<SessionImpl> sess;
    // In place: the frames the send chain still holds, plus one while frames are being
    // queued; the write completes when the count falls to zero, with the first fault.
    bool in_place = false;
    std::atomic<int> holds{1};
    core::Mutex mu;
    core::Error err TC_GUARDED_BY(mu);
    void Fault(const core::Error& e) {
      core::MutexLock l(mu);
      if (!err) err = e;
    }
    // One hold let go of; the last completes the write on the strand.
    void Drop();
  };
  bool async_writing_ TC_GUARDED_BY(mu_) = false;
  // Bytes of this stream's async writes copied into frames still queued.
  std::atomic<size_t> copies_{0};
  bool wake_due_ TC_GUARDED_BY(mu_) = false;
  std::shared_ptr<AsyncWriteOp> parked_write_ TC_GUARDED_BY(mu_);  // waiting for window
  bool abandoned_ TC_GUARDED_BY(mu_) = false;
  core::Error pending_grant_err_ TC_GUARDED_BY(mu_);
  int64_t read_deadline_ TC_GUARDED_BY(mu_) = 0;
  int64_t write_deadline_ TC_GUARDED_BY(mu_) = 0;
  int64_t read_timeout_ TC_GUARDED_BY(mu_) = 0;
  int64_t write_timeout_ TC_GUARDED_BY(mu_) = 0;
  std::condition_variable read_cv_, write_cv_;
  std::atomic<uint32_t> send_window_{kInitialStreamWindow};

  core::Mutex write_mu_;                           // one Write at a time
  FramePtr outstanding_ TC_GUARDED_BY(write_mu_);  // the last data frame queued, its outcome not yet seen
  core::Mutex control_mu_;                         // one window update or FIN at a time

  // A reactor's view (ReadyFd, RoomFd): the descriptors and what they show now.
  int ready_fd_ TC_GUARDED_BY(mu_) = -1;
  int room_fd_ TC_GUARDED_BY(mu_) = -1;
  bool ready_on_ TC_GUARDED_BY(mu_) = false;
  bool room_on_ TC_GUARDED_BY(mu_) = true;
  // WriteNow found the copy bounds spent: no room shows until the session frees some.
  bool copy_short_ TC_GUARDED_BY(mu_) = false;
  bool fds_tried_ TC_GUARDED_BY(mu_) = false;
  void MakeFdsLocked() TC_REQUIRES(mu_);
  // A reactor's waits for window, against the write timeout (one reactor call at a time).
  core::Duration waited_{};
  core::Time last_wait_;
};

class SessionImpl : public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(std::unique_ptr<ByteConn> conn, const Config& cfg, bool client)
      : cfg_(cfg), conn_(std::move(conn)), strand_(conn_->strand()), next_id_(client ? 1 : 2) {
    syn_avail_ = cfg_.AcceptBacklog;
    Addrs a{conn_->LocalAddr(), conn_->RemoteAddr()};
    if (a.local.empty() || a.remote.empty()) a = Addrs{"yamux:local", "yamux:remote"};
    addrs_ = std::make_shared<const Addrs>(std::move(a));
    // Frames the connection did not take wait in the send chain, which waits in Write.
    conn_->AllowSendOffThread();
  }

  void Start() {
    auto self = shared_from_this();
    strand_.Post([self] {
      if (self->cfg_.EnableKeepAlive) {
        self->ka_timer_ = NewTimer(self->strand_);
        self->KaArm(self->cfg_.KeepAliveInterval, false);
      }
      self->Process();
    });
  }

  const Config& cfg() const { return cfg_; }
  const std::shared_ptr<PiecePool>& pool() const { return pool_; }
  const std::shared_ptr<WindowBudget>& window_budget() const { return window_budget_; }
  bool closed() const { return closed_.load(); }
  const std::string& local_addr() const { return addrs_->local; }
  const std::string& remote_addr() const { return addrs_->remote; }
  const std::shared_ptr<const Addrs>& addrs() const { return addrs_; }

  void Log(const std::string& line) {
    if (!cfg_.LogOutput) return;
    char ts[32];
    time_t t = time(nullptr);
    tm tmv{};
    localtime_r(&t, &tmv);
    strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S ", &tmv);
    core::MutexLock l(g_log_mu);
    (void)cfg_.LogOutput->Write(std::string(ts) + line + "\n");
  }

  // Queues a frame and waits for the send chain's outcome, all within the write timeout.
  core::Error WaitForSendErr(const FramePtr& f) {
    if (auto e = Queue(f)) return e;
    return WaitResult(f);
  }
  // Queues a data frame with body as its payload; its write timeout starts now. When the
  // send chain is idle the caller writes the frame itself, straight from body, and only
  // what the connection did not take at once is copied and left to the chain.
  core::Error QueueData(const FramePtr& f, std::string_view body) {
    f->deadline = SteadyClock::now() + std::chrono::nanoseconds(cfg_.ConnectionWriteTimeout.Nanoseconds());
    if (conn_->CanTrySend()) {
      bool mine = false;
      {
        SpinThenLock l(send_mu_);
        if (closed_) return ErrSessionShutdown;
        if (!send_scheduled_ && sendq_.empty()) {
          send_scheduled_ = mine = f->taken = true;
        }
      }
      if (mine) {
        SendInline(f, body, true);
        return nullptr;
      }
    }
    if (body.size() >= 64 * 1024) f->body.reserve(kMaxMerge);
    f->body.assign(body);
    return Push(f, f->deadline);
  }

  // From any thread, never waiting: when the send chain is idle the caller sends f itself
  // (what the connection does not take at once is copied and left to the chain); false,
  // with nothing sent, while the chain is busy.
  bool TrySendData(const FramePtr& f, std::string_view body) {
    if (!conn_->CanTrySend()) return false;
    f->deadline = SteadyClock::now() + std::chrono::nanoseconds(cfg_.ConnectionWriteTimeout.Nanoseconds());
    {
      SpinThenLock l(send_mu_);
      if (closed_ || send_scheduled_ || !sendq_.empty()) return false;
      send_scheduled_ = f->taken = true;
    }
    SendInline(f, body, false);
    return true;
  }

  // For async writes, from the strand or the writer's thread: as QueueData, but never
  // waits for room (the receive chain pauses instead while the queue is over its bound).
  void QueueDataFromStrand(const FramePtr& f, std::string_view body) {
    f->deadline = SteadyClock::now() + std::chrono::nanoseconds(cfg_.ConnectionWriteTimeout.Nanoseconds());
    if (conn_->CanTrySend()) {
      bool mine = false;
      bool shut = false;
      {
        SpinThenLock l(send_mu_);
        shut = closed_;
        if (!shut && !send_scheduled_ && sendq_.empty()) send_scheduled_ = mine = f->taken = true;
        // Behind a busy chain a small frame (an exchange's reply, a request's head) is
        // queued in the same turn of the lock: the chain's thread and the other writers
        // contend for it, and each extra taking is a wait on a futex as often as not. A
        // large copy is made outside it.
        if (!shut && !mine && (f->release || body.size() <= kQueueInLock)) {
          if (f->release)
            f->ext = body;
          else
            f->body.assign(body);
          sendq_.push_back(f);
          sendq_len_.store(sendq_.size(), std::memory_order_relaxed);
          bool post = ClaimSendLocked();
          l.unlock();
          if (post) PostDrain();
          return;
        }
      }
      if (shut) {
        Unreserve(f);
        return Finish(f, ErrSessionShutdown);
      }
      if (mine) return SendInline(f, body, false);
    }
    if (f->release)
      f->ext = body;
    else
      f->body.assign(body);
    PushFromStrand(f);
  }

  // The caller holds the send chain (send_scheduled_ set by it, nothing queued before f).
  // may_block: a thread of the caller's own, which goes on writing as the connection
  // takes more, within the frame's write timeout, instead of leaving the rest to the chain.
  void SendInline(const FramePtr& f, std::string_view body, bool may_block) {
    core::Error e;
    size_t sent = 0;
    const size_t total = kHeaderSize + body.size();
    const bool blocking = may_block && conn_->CanWaitWritable();
    for (;;) {
      {
        core::MutexLock l(inline_mu_);
        if (closed_) {
          Unreserve(f);
          Finish(f, ErrSessionShutdown);
          return;
        }
        std::string_view hdr(f->hdr, kHeaderSize);
        std::vector<std::string_view>& bufs = inline_bufs_;
        bufs.clear();
        if (sent < kHeaderSize) bufs.push_back(hdr.substr(sent));
        bufs.push_back(body.substr(sent > kHeaderSize ? sent - kHeaderSize : 0));
        sent += conn_->TrySend(bufs, &e);
      }
      if (e || sent == total || !blocking || SteadyClock::now() >= f->deadline) break;
      conn_->WaitWritable(std::min(f->deadline, SteadyClock::now() + std::chrono::milliseconds(20)));
    }
    if (e) {
      Unreserve(f);
      Finish(f, e);
      if (!closed_) LogWriteFailure(sent >= kHeaderSize && !body.empty(), e);
      Shutdown(e, false);
      return;
    }
    if (sent == kHeaderSize + body.size()) {
      Unreserve(f);
      Finish(f, nullptr);
      bool drain = false;
      {
        SpinThenLock l(send_mu_);
        if (closed_ || sendq_.empty())
          send_scheduled_ = false;
        else
          drain = true;
      }
      if (drain) PostDrain();
      return;
    }
    // The rest goes first, from the chain, before anything queued meanwhile.
    f->hdr_sent = std::min(sent, kHeaderSize);
    if (f->release)
      f->ext = body.substr(sent > kHeaderSize ? sent - kHeaderSize : 0);
    else
      f->body.assign(body.substr(sent > kHeaderSize ? sent - kHeaderSize : 0));
    Unreserve(f, f->body.size());
    SpinThenLock l(send_mu_);
    if (closed_) {
      l.unlock();
      Unreserve(f);
      Finish(f, ErrSessionShutdown);
      return;
    }
    sendq_.push_front(f);
    sendq_len_.store(sendq_.size(), std::memory_order_relaxed);
    l.unlock();
    PostDrain();
  }

  // Queues a frame; its write timeout starts now.
  core::Error Queue(const FramePtr& f) {
    f->deadline = SteadyClock::now() + std::chrono::nanoseconds(cfg_.ConnectionWriteTimeout.Nanoseconds());
    return Push(f, f->deadline);
  }
  // Adds bytes to a data frame that still waits in the queue, so writes that come faster
  // than the connection drains go out as fewer, larger frames.
  bool TryAppend(const FramePtr& f, std::string_view more) {
    SpinThenLock l(send_mu_);
    if (closed_ || f->taken || f->release || f->body.size() + more.size() > kMaxMerge) return false;
    f->body.append(more);
    Header h = Header::Decode(f->hdr);
    h.length = static_cast<uint32_t>(f->body.size());
    h.Encode(f->hdr);
    return true;
  }
  core::Error WaitResult(const FramePtr& f) {
    core::MutexLock l(f->mu);
    if (!f->cv.wait_until(l, f->deadline, [&]() TC_REQUIRES(f->mu) { return f->done; }))
      return ErrConnectionWriteTimeout;
    return f->err;
  }

  void PostToStrand(std::function<void()> fn) { strand_.Post(std::move(fn)); }
  void PostJobToStrand(Strand::Job& j) { strand_.PostJob(j); }

  // From the strand: control frames never wait for room (the receive chain pauses instead
  // while the queue is over its bound).
  void PushFromStrand(const FramePtr& f) {
    SpinThenLock l(send_mu_);
    if (closed_) {
      l.unlock();
      Unreserve(f);
      return f->Release(ErrSessionShutdown);
    }
    sendq_.push_back(f);
    sendq_len_.store(sendq_.size(), std::memory_order_relaxed);
    bool post = ClaimSendLocked();
    l.unlock();
    if (post) PostDrain();
  }

  // The copies of async writes held in queued frames, against the session's bound.
  bool TakeCopyRoom(size_t n) {
    if (copies_.fetch_add(n) < kSessionCopies) return true;
    copies_.fetch_sub(n);
    return false;
  }
  bool HasCopyRoom() const { return copies_.load() < kSessionCopies; }
  // A copied frame's bytes, or all but keep of them, are no longer held.
  void Unreserve(const FramePtr& f, size_t keep = 0);
  // st's async write waits for copy room; it is resumed once some is freed.
  void WaitCopyRoom(const std::shared_ptr<StreamImpl>& st);
  void WakeCopyWaiters();

  void EstablishStream(uint32_t id) {
    core::MutexLock l(streams_mu_);
    if (inflight_.erase(id) == 0) {
      Log("[ERR] yamux: established stream without inflight SYN (no tracking entry)");
      return;
    }
    if (!ReleaseSlotLocked()) Log("[ERR] yamux: established stream without inflight SYN (didn't have semaphore)");
  }

  void CloseStream(uint32_t id) {
    core::MutexLock l(streams_mu_);
    if (inflight_.erase(id) > 0 && !ReleaseSlotLocked()) Log("[ERR] yamux: SYN tracking out of sync");
    streams_.erase(id);
  }

  // Public operations.
  using OpenDoneImpl = std::function<void(core::Result<std::shared_ptr<StreamImpl>>)>;
  core::Result<std::shared_ptr<StreamImpl>> OpenStream();
  core::Result<std::shared_ptr<StreamImpl>> TryOpenStream();
  void AsyncOpenStream(OpenDoneImpl done);
  core::Result<std::shared_ptr<StreamImpl>> AcceptStream();
  core::Result<core::Duration> Ping();
  core::Error GoAway() {
    local_goaway_ = true;
    auto f = MakeFrame(kTypeGoAway, 0, 0, kGoAwayNormal);
    // On a loop it is only queued, as a stream's FIN is.
    if (detail::OnIoThread()) {
      PushFromStrand(f);
      return nullptr;
    }
    return WaitForSendErr(f);
  }
  // wait false: from a writer's thread, which may be a loop the session's strand needs.
  // On a loop thread it never waits either: the shut-down is then finished on the strand.
  void Shutdown(core::Error reason, bool wait = true);
  bool WaitClosed(core::Duration timeout) {
    detail::NoteBlockingCall("Session::WaitClosed");
    return AwaitClosed(timeout);
  }
  bool AwaitClosed(core::Duration timeout) {
    core::MutexLock l(shutdown_mu_);
    auto pred = [&]() TC_REQUIRES(shutdown_mu_) { return close_done_; };
    if (timeout.Nanoseconds() <= 0) {
      close_cv_.wait(l, pred);
      return true;
    }
    return close_cv_.wait_for(l, std::chrono::nanoseconds(timeout.Nanoseconds()), pred);
  }
  void OnClose(std::function<void()> fn) {
    {
      core::MutexLock l(shutdown_mu_);
      if (!close_done_) {
        on_close_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  core::Error CloseReason() const {
    core::MutexLock l(shutdown_mu_);
    return shutdown_err_;
  }
  int NumStreams() const {
    core::MutexLock l(streams_mu_);
    return static_cast<int>(streams_.size());
  }

 private:
  core::Error Push(const FramePtr& f, SteadyClock::time_point deadline) {
    core::MutexLock l(send_mu_);
    for (;;) {
      if (closed_) return ErrSessionShutdown;
      if (sendq_.size() < kSendQueueCap) break;
      if (send_space_cv_.wait_until(l, deadline) == std::cv_status::timeout && !closed_ &&
          sendq_.size() >= kSendQueueCap)
        return ErrConnectionWriteTimeout;
    }
    sendq_.push_back(f);
    sendq_len_.store(sendq_.size(), std::memory_order_relaxed);
    bool post = ClaimSendLocked();
    l.unlock();
    if (post) PostDrain();
    return nullptr;
  }

  // Whether the caller took the send chain and must post its drain, which it does once
  // the lock is released: a post may wake the strand's thread, a system call that the
  // other writers would wait out behind the lock.
  [[nodiscard]] bool ClaimSendLocked() TC_REQUIRES(send_mu_) {
    if (send_scheduled_) return false;
    send_scheduled_ = true;
    return true;
  }
  // Only the holder of the send chain posts (one drain is out at a time), so the owner
  // waits in the session and the job is a pointer, kept without heap.
  void PostDrain() {
    drain_hold_ = shared_from_this();
    drain_job_.s = this;
    strand_.PostJob(drain_job_);
  }
  struct DrainJob final : Strand::Job {
    SessionImpl* s = nullptr;
    void Run() override {
      auto self = std::move(s->drain_hold_);
      s->DrainSend();
    }
  };

  // Strand: writes what is queued, a batch at a time, frames back to back in queue order.
  void DrainSend() {
    // The list's room comes back from the connection's write, which copies it.
    std::vector<std::string_view> bufs;
    KeptWriteLists::Take(bufs);
    {
      SpinThenLock l(send_mu_);
      if (closed_ || sendq_.empty()) {
        send_scheduled_ = false;
        return;
      }
      size_t bytes = 0;
      while (!sendq_.empty() && batch_.size() < kSendQueueCap && bytes < kMaxBatchBytes) {
        auto f = std::move(sendq_.front());
        sendq_.pop_front();
        f->taken = true;
        bytes += kHeaderSize + f->Body().size();
        batch_.push_back(std::move(f));
      }
      sendq_len_.store(sendq_.size(), std::memory_order_relaxed);
      send_space_cv_.notify_all();
      bufs.reserve(batch_.size() * 2);
      for (auto& f : batch_) {
        if (f->hdr_sent < kHeaderSize) bufs.emplace_back(f->hdr + f->hdr_sent, kHeaderSize - f->hdr_sent);
        if (!f->Body().empty()) bufs.emplace_back(f->Body());
      }
    }
    // One write is out at a time: the owner waits in the session, so the callback is a
    // pointer, kept without heap.
    write_hold_ = shared_from_this();
    conn_->Write(std::move(bufs), [this](core::Error e, size_t n) {
      auto self = std::move(write_hold_);
      OnWritten(e, n);
    });
  }

  void LogWriteFailure(bool in_body, const core::Error& e) {
    Log(core::Sprintf(in_body ? "[ERR] yamux: Failed to write body: %v" : "[ERR] yamux: Failed to write header: %v",
                      e));
  }

  // Whether a batch's write that stopped after n bytes stopped inside a frame's payload.
  static bool StoppedInBody(const std::vector<FramePtr>& batch, size_t n) {
    for (auto& f : batch) {
      size_t h = kHeaderSize - f->hdr_sent;
      if (n < h) return false;
      n -= h;
      size_t b = f->Body().size();
      if (n < b) return true;
      n -= b;
    }
    return false;
  }

  void OnWritten(const core::Error& e, size_t written) {
    std::vector<FramePtr> done;
    bool more = false;
    bool in_body = false;
    {
      SpinThenLock l(send_mu_);
      if (e) in_body = StoppedInBody(batch_, written);
      done.swap(batch_);
      if (e || closed_ || sendq_.empty())
        send_scheduled_ = false;
      else
        more = true;
    }
    for (auto& f : done) {
      // Written: a stream keeps its last frame for the outcome only, not for the bytes; a
      // small body's room stays for the stream's next small write.
      if (f->body.capacity() > kSpareFrameBody)
        std::string().swap(f->body);
      else
        f->body.clear();
      Unreserve(f);
      Finish(f, e);
    }
    // The batch's list goes back for the next batch, its room with it.
    done.clear();
    {
      SpinThenLock l(send_mu_);
      if (batch_.empty() && done.capacity() <= kSendQueueCap) batch_.swap(done);
    }
    if (e) {
      if (!closed_) LogWriteFailure(in_body, e);
      Shutdown(e);
      return;
    }
    if (recv_paused_ && QueueLen() <= kSendQueueCap) {
      recv_paused_ = false;
      Process();
    }
    if (more) DrainSend();
  }

  size_t QueueLen() const { return sendq_len_.load(std::memory_order_relaxed); }

  // An open waiting for a slot: a blocking OpenStream's, woken through cv, or an async
  // one's, whose done runs on the strand. st and err are guarded by streams_mu_.
  struct OpenWaiter {
    enum class St { kWaiting, kGranted, kFailed };
    SteadyClock::time_point deadline;
    OpenDoneImpl done;
    std::condition_variable cv;
    St st = St::kWaiting;
    core::Error err;
  };

  // A free slot is taken (*taken) when nobody waits before; otherwise w, when given, joins
  // the queue. An error when the session is down or the queue is full.
  core::Error TakeSlotLocked(const std::shared_ptr<OpenWaiter>& w, bool* taken) TC_REQUIRES(streams_mu_) {
    *taken = false;
    if (closed_) return ErrSessionShutdown;
    if (syn_avail_ > 0 && open_q_.empty()) {
      syn_avail_--;
      *taken = true;
      return nullptr;
    }
    if (!w) return nullptr;
    if (open_q_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) return ErrOpenQueueFull;
    w->deadline = SteadyClock::now() + std::chrono::nanoseconds(cfg_.StreamOpenTimeout.Nanoseconds());
    open_q_.push_back(w);
    return nullptr;
  }

  bool ReleaseSlotLocked() TC_REQUIRES(streams_mu_) {
    if (syn_avail_ >= cfg_.AcceptBacklog) return false;
    if (open_q_.empty()) {
      syn_avail_++;
      return true;
    }
    // The slot passes straight to the open that has waited longest.
    auto w = std::move(open_q_.front());
    open_q_.pop_front();
    w->st = OpenWaiter::St::kGranted;
    if (!w->done) {
      w->cv.notify_all();
      return true;
    }
    auto self = shared_from_this();
    strand_.Post([self, w] {
      auto done = std::move(w->done);
      done(self->OpenWithSlot(false));
    });
    return true;
  }

  // With a slot held: the stream, its opening frame written (wait) or only queued. The
  // slot goes back when the stream cannot be made.
  core::Result<std::shared_ptr<StreamImpl>> OpenWithSlot(bool wait);

  // Strand: the timer for the first async open still waiting.
  void ArmOpenTimer() {
    if (closed_) return;
    SteadyClock::time_point at;
    bool any = false;
    {
      core::MutexLock l(streams_mu_);
      for (auto& w : open_q_)
        if (w->done) {
          at = w->deadline;
          any = true;
          break;
        }
    }
    if (!any || (open_timer_on_ && open_timer_at_ <= at)) return;
    if (!open_timer_) open_timer_ = NewTimer(strand_);
    uint64_t gen = ++open_gen_;
    open_timer_on_ = true;
    open_timer_at_ = at;
    auto left = std::max<SteadyClock::duration>(at - SteadyClock::now(), SteadyClock::duration::zero());
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    open_timer_->Start(core::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()),
                       [weak, gen](bool fired) {
                         auto s = weak.lock();
                         if (!s || gen != s->open_gen_) return;
                         s->open_timer_on_ = false;
                         if (fired) s->ExpireOpens();
                       });
  }

  // Strand: async opens whose wait has run out fail; blocking ones see to their own.
  void ExpireOpens() {
    auto now = SteadyClock::now();
    std::vector<std::shared_ptr<OpenWaiter>> late;
    {
      core::MutexLock l(streams_mu_);
      for (auto it = open_q_.begin(); it != open_q_.end();) {
        if ((*it)->done && (*it)->deadline <= now) {
          (*it)->st = OpenWaiter::St::kFailed;
          late.push_back(std::move(*it));
          it = open_q_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& w : late) {
      auto done = std::move(w->done);
      done(ErrOpenTimeout);
    }
    ArmOpenTimer();
  }

  // ----- receive chain (strand) -----
  enum class Phase { Header, Payload, Discard };

  // Moves the unread bytes to the front of the read buffer.
  void Compact() {
    if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    } else if (rpos_ > 0) {
      std::memmove(rbuf_, rbuf_ + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
  }

  // Reads what is at the connection into the read buffer without waiting; 0 when nothing was.
  size_t TryFill(core::Error* e) {
    Compact();
    size_t room = kReadBufSize - rend_;
    size_t got = conn_->TryRead(rbuf_ + rend_, room, e);
    rend_ += got;
    drained_ = got < room && conn_->ShortReadDrains();
    return got;
  }

  void ReadMore() {
    // Waiting for a frame with nothing in hand: an idle session keeps no piece.
    if (rpos_ == rend_ && phase_ == Phase::Header) ArmIdleTrim();
    Compact();
    // The owner and the room wait in the session, so the callback is a pointer, kept
    // without heap: one read is out at a time.
    recv_hold_ = shared_from_this();
    recv_room_ = kReadBufSize - rend_;
    conn_->ReadSome(rbuf_ + rend_, recv_room_, [this](core::Error e, size_t n) {
      auto self = std::move(recv_hold_);
      if (closed_) return;
      dry_ = false;
      rend_ += n;
      drained_ = n < recv_room_ && conn_->ShortReadDrains();
      if (e) return RecvFailed(e);
      Process();
    });
  }

  // Strand: the receive chain waits with nothing in hand. The pieces kept for reuse, and
  // what the connection keeps for a busy flow, go once it has waited kIdleTrim since,
  // without a byte in between; one timer at a time, re-armed while bytes keep coming.
  void ArmIdleTrim() {
    // The piece in hand goes now, as readers' pieces do while the chain is dry.
    if (piece_) {
      piece_.reset();
      piece_cap_ = 0;
    }
    if (!dry_) pool_->Dry();
    dry_ = true;
    dry_gen_++;
    if (trim_armed_) return;
    if (!trim_timer_) trim_timer_ = NewTimer(strand_);
    if (!trim_timer_) return TrimIdle();  // no timer on this loop: at once
    trim_armed_ = true;
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    trim_timer_->Start(core::Duration(std::chrono::nanoseconds(kIdleTrim).count()), [weak, gen = dry_gen_](bool fired) {
      auto s = weak.lock();
      if (!s) return;
      s->trim_armed_ = false;
      if (!fired || s->closed_ || !s->dry_) return;
      if (gen != s->dry_gen_) return s->ArmIdleTrim();
      s->TrimIdle();
    });
  }
  void TrimIdle() {
    pool_->Drop();
    conn_->Trim();
  }

  void RecvFailed(const core::Error& e) {
    if (phase_ == Phase::Header) {
      if (!IsOrdinaryEnd(e)) Log(core::Sprintf("[ERR] yamux: Failed to read header: %v", e));
    } else if (phase_ == Phase::Payload) {
      Log(core::Sprintf("[ERR] yamux: Failed to read stream data: %v", e));
    } else {
      Log(core::Sprintf("[ERR] yamux: Failed to discard data: %v", e));
    }
    Shutdown(e);
  }

  void Process() {
    ProcessTurn();
    // The turn ends here, whatever it started: wake the readers it brought bytes. The list's
    // room serves the next turn: a turn that wakes readers is one per exchange.
    if (wake_due_.empty()) return;
    std::vector<std::shared_ptr<StreamImpl>> due = std::move(spare_due_);
    due.swap(wake_due_);
    for (auto& st : due) st->WakeIfDue();
    due.clear();
    if (due.capacity() <= 64 && due.capacity() > spare_due_.capacity()) spare_due_ = std::move(due);
  }

  // Strand: st has bytes for its readers, who are woken when this turn ends.
  void DueWake(std::shared_ptr<StreamImpl> st) { wake_due_.push_back(std::move(st)); }

  void ProcessTurn() {
    int quick_reads = 0;
    for (;;) {
      if (closed_) return;
      if (QueueLen() > kSendQueueCap) {
        recv_paused_ = true;
        return;
      }
      size_t avail = rend_ - rpos_;
      if (phase_ == Phase::Header && avail >= kHeaderSize) {
        Header h = Header::Decode(rbuf_ + rpos_);
        rpos_ += kHeaderSize;
        if (auto e = HandleHeader(h)) return Shutdown(e);
        continue;
      }
      if (phase_ != Phase::Header) {
        if (remaining_ == 0) {
          if (phase_ == Phase::Payload && target_fin_) {
            target_fin_ = false;
            if (auto e = target_->ProcessFlags(*this, kFlagFIN)) {
              local_goaway_ = true;
              PushFromStrand(MakeFrame(kTypeGoAway, 0, 0, kGoAwayProtoErr));
              return Shutdown(e);
            }
          }
          phase_ = Phase::Header;
          target_.reset();
          continue;
        }
        if (avail > 0) {
          size_t k = std::min<size_t>(avail, remaining_);
          if (phase_ == Phase::Payload) target_->AppendCopy(rbuf_ + rpos_, k);
          rpos_ += k;
          remaining_ -= static_cast<uint32_t>(k);
          continue;
        }
        if (phase_ == Phase::Payload && remaining_ >= kReadBufSize) {
          if (!conn_->CanTryRead()) return ReadPiece();
          // Bytes already there are taken at once; a busy connection yields its thread now
          // and then, so the other sessions on it are served too.
          if (++quick_reads > kQuickReads) return Yield();
          // A read that left room took all there was: the wait comes without another try.
          if (drained_) return AwaitPayload();
          core::Error e;
          size_t got = TryPayload(&e);
          if (e) return RecvFailed(e);
          if (got == 0) return AwaitPayload();
          continue;
        }
      }
      // A header, a small payload or bytes to skip: what is at the connection already is
      // taken without a turn of the loop.
      if (!conn_->CanTryRead()) return ReadMore();
      if (drained_) return ReadMore();
      if (++quick_reads > kQuickReads) return Yield();
      core::Error e;
      size_t got = TryFill(&e);
      if (e) return RecvFailed(e);
      if (got == 0) return ReadMore();
    }
  }

  // Lets the loop's other work run, then goes on where the turn stopped: the bytes are
  // there, so no wait for the connection to say so.
  void Yield() {
    auto self = shared_from_this();
    strand_.Post([self] {
      if (self->closed_) return;
      self->Process();
    });
  }

  // Waits until payload bytes are at the connection, then reads them without waiting:
  // into the buffer of the stream's waiting reader when there is one, else into a piece.
  // No buffer is committed to the connection while nothing has arrived, so a reader is
  // never held past its deadline by a read under way.
  void AwaitPayload() {
    auto self = shared_from_this();
    conn_->WaitReadable([self](core::Error e) {
      if (self->closed_) return;
      if (e) return self->RecvFailed(e);
      self->drained_ = false;  // bytes came since
      self->Process();
    });
  }

  // Reads what is there of the payload; 0 when nothing was. One system call takes the
  // waiting reader's room, a piece for what does not fit there, and, once those cover
  // the payload, the read buffer for the frames behind it: a frame costs no read of its
  // own for its header.
  size_t TryPayload(core::Error* e) {
    ByteConn::ReadBuf bufs[3];
    size_t k = 0, lent = 0, piece = 0;
    char* p = target_->Lend(remaining_, &lent);
    if (p) bufs[k++] = {p, lent};
    if (remaining_ > lent) {
      piece = std::min<size_t>(remaining_ - lent, piece_size_);
      EnsurePiece(piece);
      bufs[k++] = {piece_.get(), piece};
    }
    // Only called with the read buffer drained.
    rpos_ = rend_ = 0;
    if (lent + piece == remaining_) bufs[k++] = {rbuf_, kReadBufSize};
    size_t got = conn_->TryReadV(bufs, k, e), want = 0;
    for (size_t i = 0; i < k; i++) want += bufs[i].n;
    drained_ = got < want && conn_->ShortReadDrains();
    size_t to_lent = std::min(got, lent), to_piece = std::min(got - to_lent, piece);
    if (p) target_->ReturnLent(to_lent);
    if (to_piece > 0) TakePiece(to_piece, piece);
    rend_ = got - to_lent - to_piece;
    remaining_ -= static_cast<uint32_t>(to_lent + to_piece);
    return got;
  }

  // Reads a large payload straight into a piece, sized after what the last reads brought.
  // A piece that the read filled by two thirds or more becomes the stream's buffer
  // (no copy); otherwise its bytes are copied and the piece serves the next read.
  void ReadPiece() {
    size_t n = std::min<size_t>(remaining_, piece_size_);
    EnsurePiece(n);
    auto self = shared_from_this();
    conn_->ReadSome(piece_.get(), n, [self, n](core::Error e, size_t got) {
      if (self->closed_) return;
      if (got > 0) {
        self->TakePiece(got, n);
        self->remaining_ -= static_cast<uint32_t>(got);
      }
      if (e) return self->RecvFailed(e);
      self->Process();
    });
  }

  // A piece with room for n that a full read fills enough to be taken whole: one a reader
  // has emptied when there is one, else a new one.
  void EnsurePiece(size_t n) {
    if (piece_ && piece_cap_ >= n) return;
    if (auto [p, cap] = pool_->Take(n); p) {
      piece_ = std::move(p);
      piece_cap_ = cap;
      return;
    }
    piece_cap_ = PieceClass(n);
    piece_.reset(new char[piece_cap_]);
  }

  // got bytes arrived in the piece (a read of n): the stream takes the piece whole when
  // they fill most of it, else a copy of them.
  void TakePiece(size_t got, size_t n) {
    if (got * 3 >= piece_cap_ * 2) {
      target_->Append(Chunk{std::move(piece_), 0, got, piece_cap_});
      piece_cap_ = 0;
    } else {
      target_->AppendCopy(piece_.get(), got);
    }
    // The next piece: twice what a full read brought, else about what arrived.
    piece_size_ = got == n ? std::min(kMaxPiece, n * 2) : std::clamp(got, kMinPiece, kMaxPiece);
  }

  core::Error HandleHeader(const Header& h) {
    if (h.version != 0) {
      Log(core::Sprintf("[ERR] yamux: Invalid protocol version: %d", h.version));
      return ErrInvalidVersion;
    }
    if (h.type > kTypeGoAway) return ErrInvalidMsgType;
    switch (h.type) {
      case kTypeData:
      case kTypeWindowUpdate:
        return HandleStreamMessage(h);
      case kTypePing:
        HandlePing(h);
        return nullptr;
      default:
        return HandleGoAway(h);
    }
  }

  core::Error HandleStreamMessage(const Header& h) {
    if (h.flags & kFlagSYN) {
      if (auto e = IncomingStream(h.stream_id)) return e;
    }
    std::shared_ptr<StreamImpl> st;
    {
      core::MutexLock l(streams_mu_);
      auto it = streams_.find(h.stream_id);
      if (it != streams_.end()) st = it->second;
    }
    if (!st) {
      if (h.type == kTypeData && h.length > 0) {
        Log(core::Sprintf("[WARN] yamux: Discarding data for stream: %d", h.stream_id));
        phase_ = Phase::Discard;
        remaining_ = h.length;
      } else {
        Log(core::Sprintf("[WARN] yamux: frame for missing stream: %v", h.String()));
      }
      return nullptr;
    }
    bool fin_after = false;
    core::Error e = h.type == kTypeWindowUpdate ? st->IncrSendWindow(*this, h) : st->AcceptData(*this, h, &fin_after);
    if (e) {
      local_goaway_ = true;
      PushFromStrand(MakeFrame(kTypeGoAway, 0, 0, kGoAwayProtoErr));
      return e;
    }
    if (h.type == kTypeData && h.length > 0) {
      phase_ = Phase::Payload;
      remaining_ = h.length;
      target_ = std::move(st);
      target_fin_ = fin_after;
    }
    return nullptr;
  }

  core::Error IncomingStream(uint32_t id) {
    if (local_goaway_ || !cfg_.AcceptIncoming) {
      PushFromStrand(MakeFrame(kTypeWindowUpdate, kFlagRST, id, 0));
      return nullptr;
    }
    auto st = std::make_shared<StreamImpl>(weak_from_this(), this, id, State::SynReceived);
    bool dup = false, full = false;
    {
      core::MutexLock l(streams_mu_);
      if (streams_.count(id)) {
        dup = true;
      } else if (accept_q_.size() >= static_cast<size_t>(cfg_.AcceptBacklog)) {
        full = true;
      } else {
        streams_.emplace(id, st);
        accept_q_.push_back(st);
        accept_cv_.notify_one();
      }
    }
    if (dup) {
      Log("[ERR] yamux: duplicate stream declared");
      local_goaway_ = true;
      PushFromStrand(MakeFrame(kTypeGoAway, 0, 0, kGoAwayProtoErr));
      return ErrDuplicateStream;
    }
    if (full) {
      Log("[WARN] yamux: backlog exceeded, forcing connection reset");
      PushFromStrand(MakeFrame(kTypeWindowUpdate, kFlagRST, id, 0));
    }
    return nullptr;
  }

  void HandlePing(const Header& h) {
    if (h.flags & kFlagSYN) {
      PushFromStrand(MakeFrame(kTypePing, kFlagACK, 0, h.length));
      return;
    }
    std::shared_ptr<PingWaiter> w;
    {
      core::MutexLock l(ping_mu_);
      auto it = pings_.find(h.length);
      if (it == pings_.end()) return;
      w = std::move(it->second);
      pings_.erase(it);
    }
    if (w->on_reply) {
      w->on_reply();
      return;
    }
    core::MutexLock l(w->mu);
    w->done = true;
    w->cv.notify_all();
  }

  core::Error HandleGoAway(const Header& h) {
    switch (h.length) {
      case kGoAwayNormal:
        remote_goaway_ = true;
        return nullptr;
      case kGoAwayProtoErr:
        Log("[ERR] yamux: received protocol error go away");
        return ErrGoAwayProtocol;
      case kGoAwayInternalErr:
        Log("[ERR] yamux: received internal error go away");
        return ErrGoAwayInternal;
      default:
        Log("[ERR] yamux: received unexpected go away");
        return ErrGoAwayUnexpected;
    }
  }

  // ----- keep-alive (strand) -----
  void KaArm(core::Duration d, bool awaiting_reply) {
    uint64_t gen = ++ka_gen_;
    auto self = shared_from_this();
    ka_timer_->Start(d, [self, gen, awaiting_reply](bool fired) {
      if (!fired || gen != self->ka_gen_ || self->closed_) return;
      if (awaiting_reply)
        self->KaTimedOut();
      else
        self->KaPing();
    });
  }

  void KaPing() {
    auto w = std::make_shared<PingWaiter>();
    uint32_t id;
    {
      core::MutexLock l(ping_mu_);
      id = ping_id_++;
      ka_ping_id_ = id;
      pings_[id] = w;
    }
    std::weak_ptr<SessionImpl> weak = weak_from_this();
    w->on_reply = [weak] {
      if (auto s = weak.lock()) s->KaArm(s->cfg_.KeepAliveInterval, false);
    };
    PushFromStrand(MakeFrame(kTypePing, kFlagSYN, 0, id));
    KaArm(cfg_.ConnectionWriteTimeout, true);
  }

  void KaTimedOut() {
    {
      core::MutexLock l(ping_mu_);
      pings_.erase(ka_ping_id_);
    }
    Log(core::Sprintf("[ERR] yamux: keepalive failed: %v", ErrTimeout));
    Shutdown(ErrKeepAliveTimeout);
  }

  void FinishShutdown() {
    {
      // Not while a sender writes the connection itself.
      core::MutexLock l(inline_mu_);
      conn_->Close();
    }
    if (ka_timer_) ka_timer_->Cancel();
    if (open_timer_) open_timer_->Cancel();
    if (trim_timer_) trim_timer_->Cancel();
    std::vector<std::shared_ptr<StreamImpl>> all;
    {
      core::MutexLock l(streams_mu_);
      for (auto& [id, st] : streams_) all.push_back(st);
    }
    for (auto& st : all) st->ForceClose();
    // The callbacks run before the close counts as done, so a waiter for it finds their
    // work begun; those added meanwhile run too.
    for (;;) {
      std::vector<std::function<void()>> fns;
      {
        core::MutexLock l(shutdown_mu_);
        fns.swap(on_close_);
        if (fns.empty()) {
          close_done_ = true;
          close_cv_.notify_all();
          return;
        }
      }
      for (auto& fn : fns) fn();
    }
  }

  const Config cfg_;
  std::unique_ptr<ByteConn> conn_;
  Strand& strand_;
  // Shared with the streams, which may outlive the session.
  std::shared_ptr<const Addrs> addrs_;
  std::atomic<uint32_t> next_id_;
  std::atomic<bool> local_goaway_{false}, remote_goaway_{false};
  std::atomic<bool> closed_{false};

  core::Mutex send_mu_;
  core::Mutex inline_mu_;  // a sender writing the connection itself, against Close
  // The inline sender's pieces, kept for the next: a list made anew was an allocation a frame.
  std::vector<std::string_view> inline_bufs_ TC_GUARDED_BY(inline_mu_);
  // The owner while the connection's read is out, while a drain is posted, and while a
  // write is out.
  std::shared_ptr<SessionImpl> recv_hold_, drain_hold_, write_hold_;
  DrainJob drain_job_;
  size_t recv_room_ = 0;
  std::atomic<size_t> copies_{0};
  core::Mutex room_mu_;
  std::vector<std::weak_ptr<StreamImpl>> room_waiters_ TC_GUARDED_BY(room_mu_);
  std::atomic<bool> room_waiting_{false};
  std::condition_variable send_space_cv_;
  std::deque<FramePtr> sendq_ TC_GUARDED_BY(send_mu_);
  // sendq_'s length, changed under send_mu_ and read without it: the receive chain asks
  // after every frame it takes in, and taking the lock for that made writers on other
  // threads queue behind it.
  std::atomic<size_t> sendq_len_{0};
  std::vector<FramePtr> batch_ TC_GUARDED_BY(send_mu_);  // being written
  bool send_scheduled_ TC_GUARDED_BY(send_mu_) = false;

  mutable core::Mutex streams_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamImpl>> streams_ TC_GUARDED_BY(streams_mu_);
  std::unordered_set<uint32_t> inflight_ TC_GUARDED_BY(streams_mu_);
  int syn_avail_ TC_GUARDED_BY(streams_mu_) = 0;
  std::deque<std::shared_ptr<OpenWaiter>> open_q_ TC_GUARDED_BY(streams_mu_);
  std::deque<std::shared_ptr<StreamImpl>> accept_q_ TC_GUARDED_BY(streams_mu_);
  std::condition_variable accept_cv_;

  core::Mutex ping_mu_;
  uint32_t ping_id_ TC_GUARDED_BY(ping_mu_) = 0;
  std::unordered_map<uint32_t, std::shared_ptr<PingWaiter>> pings_ TC_GUARDED_BY(ping_mu_);
  uint32_t ka_ping_id_ TC_GUARDED_BY(ping_mu_) = 0;

  mutable core::Mutex shutdown_mu_;
  bool shutdown_ TC_GUARDED_BY(shutdown_mu_) = false;
  bool close_done_ TC_GUARDED_BY(shutdown_mu_) = false;
  core::Error shutdown_err_ TC_GUARDED_BY(shutdown_mu_);
  std::condition_variable close_cv_;
  std::vector<std::function<void()>> on_close_ TC_GUARDED_BY(shutdown_mu_);

  // Strand only.
  char rbuf_[kReadBufSize];
  size_t rpos_ = 0, rend_ = 0;
  // The last read from a connection whose short reads drain it left room: it took all
  // there was then, so trying again before a wait would find nothing (a wait still looks
  // at the connection itself).
  bool drained_ = false;
  Phase phase_ = Phase::Header;
  uint32_t remaining_ = 0;
  std::shared_ptr<StreamImpl> target_;
  bool target_fin_ = false;
  // The piece of ReadPiece while no stream has taken it, and the size of the next one.
  std::unique_ptr<char[]> piece_;
  size_t piece_cap_ = 0;
  const std::shared_ptr<PiecePool> pool_ = std::make_shared<PiecePool>();
  const std::shared_ptr<WindowBudget> window_budget_ = std::make_shared<WindowBudget>(cfg_.SessionWindowBudget);
  size_t piece_size_ = 64 * 1024;
  bool recv_paused_ = false;
  std::vector<std::shared_ptr<StreamImpl>> wake_due_, spare_due_;
  std::unique_ptr<Timer> ka_timer_;
  uint64_t ka_gen_ = 0;
  std::unique_ptr<Timer> open_timer_;
  uint64_t open_gen_ = 0;
  // The receive chain waits with nothing in hand (strand), since its dry_gen_-th wait.
  bool dry_ = false;
  uint64_t dry_gen_ = 0;
  std::unique_ptr<Timer> trim_timer_;
  bool trim_armed_ = false;
  bool open_timer_on_ = false;
  SteadyClock::time_point open_timer_at_;

  friend class StreamImpl;
};

// ----- session operations -----

void SessionImpl::Shutdown(core::Error reason, bool wait) {
  {
    core::MutexLock l(shutdown_mu_);
    if (shutdown_) return;
    shutdown_ = true;
    shutdown_err_ = reason ? reason : ErrSessionShutdown;
  }
  closed_ = true;
  std::deque<FramePtr> dropped;
  {
    SpinThenLock l(send_mu_);
    for (auto& f : sendq_) f->Complete(ErrSessionShutdown);
    // A frame being written keeps its writer's bytes until the write has ended.
    for (auto& f : batch_) f->Complete(ErrSessionShutdown);
    dropped.swap(sendq_);
    sendq_len_.store(0, std::memory_order_relaxed);
    send_space_cv_.notify_all();
  }
  for (auto& f : dropped) {
    Unreserve(f);
    f->Release(ErrSessionShutdown);
  }
  std::deque<std::shared_ptr<OpenWaiter>> opens;
  {
    core::MutexLock l(streams_mu_);
    opens.swap(open_q_);
    for (auto& w : opens) {
      w->st = OpenWaiter::St::kFailed;
      w->err = ErrSessionShutdown;
      w->cv.notify_all();
    }
    accept_cv_.notify_all();
  }
  for (auto& w : opens)
    if (w->done) strand_.Post([done = std::move(w->done)] { done(ErrSessionShutdown); });
  {
    core::MutexLock l(ping_mu_);
    for (auto& [id, w] : pings_) {
      core::MutexLock wl(w->mu);
      w->cv.notify_all();
    }
  }
  if (strand_.InThisThread()) {
    FinishShutdown();
    return;
  }
  auto self = shared_from_this();
  strand_.Post([self] { self->FinishShutdown(); });
  // A loop thread waiting here may be the very one the strand needs.
  if (!wait || detail::OnIoThread()) return;
  detail::NoteBlockingCall("Session::Close");
  AwaitClosed({});
}

core::Result<std::shared_ptr<StreamImpl>> SessionImpl::OpenStream() {
  detail::NoteBlockingCall("Session::OpenStream");
  if (closed_) return ErrSessionShutdown;
  if (remote_goaway_) return ErrRemoteGoAway;
  {
    auto w = std::make_shared<OpenWaiter>();
    core::MutexLock l(streams_mu_);
    bool taken;
    if (auto e = TakeSlotLocked(w, &taken)) return e;
    if (!taken) {
      w->cv.wait_until(l, w->deadline, [&]() TC_REQUIRES(streams_mu_) { return w->st != OpenWaiter::St::kWaiting; });
      if (w->st == OpenWaiter::St::kFailed) return w->err;
      if (w->st == OpenWaiter::St::kWaiting) {
        open_q_.erase(std::find(open_q_.begin(), open_q_.end(), w));
        return ErrOpenTimeout;
      }
    }
  }
  return OpenWithSlot(true);
}

core::Result<std::shared_ptr<StreamImpl>> SessionImpl::TryOpenStream() {
  if (closed_) return ErrSessionShutdown;
  if (remote_goaway_) return ErrRemoteGoAway;
  {
    core::MutexLock l(streams_mu_);
    bool taken;
    if (auto e = TakeSlotLocked(nullptr, &taken)) return e;
    if (!taken) return std::shared_ptr<StreamImpl>();
  }
  return OpenWithSlot(false);
}

void SessionImpl::AsyncOpenStream(OpenDoneImpl done) {
  core::Error err;
  bool taken = false;
  auto w = std::make_shared<OpenWaiter>();
  w->done = std::move(done);
  if (closed_) {
    err = ErrSessionShutdown;
  } else if (remote_goaway_) {
    err = ErrRemoteGoAway;
  } else {
    core::MutexLock l(streams_mu_);
    err = TakeSlotLocked(w, &taken);
  }
  auto self = shared_from_this();
  if (err) {
    strand_.Post([w, err] { w->done(err); });
  } else if (taken) {
    strand_.Post([self, w] { w->done(self->OpenWithSlot(false)); });
  } else {
    strand_.Post([self] { self->ArmOpenTimer(); });
  }
}

core::Result<std::shared_ptr<StreamImpl>> SessionImpl::OpenWithSlot(bool wait) {
  auto give_back = [&] {
    core::MutexLock l(streams_mu_);
    ReleaseSlotLocked();
  };
  // A slot that came after a long wait may find the session gone, or the peer not taking
  // new streams any more.
  if (closed_) {
    give_back();
    return ErrSessionShutdown;
  }
  if (remote_goaway_) {
    give_back();
    return ErrRemoteGoAway;
  }
  uint32_t id = next_id_.load();
  for (;;) {
    if (id >= 0xFFFFFFFEu) {
      give_back();
      return ErrStreamsExhausted;
    }
    if (next_id_.compare_exchange_weak(id, id + 2)) break;
  }
  auto st = std::make_shared<StreamImpl>(weak_from_this(), this, id, State::Init);
  bool taken_by_peer;
  {
    core::MutexLock l(streams_mu_);
    taken_by_peer = !streams_.emplace(id, st).second;
    if (!taken_by_peer) inflight_.insert(id);
  }
  if (taken_by_peer) {
    // The peer opened a stream under this end's next id: frames for the id could not be
    // told apart, so it ends the session as a duplicate opening does. Handed out, this
    // stream would be in no table, and the shut-down would leave its reader waiting.
    give_back();
    Log("[ERR] yamux: duplicate stream declared");
    local_goaway_ = true;
    PushFromStrand(MakeFrame(kTypeGoAway, 0, 0, kGoAwayProtoErr));
    Shutdown(ErrDuplicateStream, false);
    return ErrDuplicateStream;
  }
  if (!wait) {
    // Its fate is the session's: a frame that cannot be written ends it.
    st->GrantFromStrand(*this);
    return st;
  }
  if (auto e = st->SendWindowUpdate()) {
    // A stream whose opening failed is forgotten at once, with its slot.
    core::MutexLock l(streams_mu_);
    streams_.erase(id);
    if (inflight_.erase(id) > 0 && !ReleaseSlotLocked())
      Log("[ERR] yamux: aborted stream open without inflight syn semaphore");
    return e;
  }
  return st;
}

core::Result<std::shared_ptr<StreamImpl>> SessionImpl::AcceptStream() {
  detail::NoteBlockingCall("Session::AcceptStream");
  std::shared_ptr<StreamImpl> st;
  {
    core::MutexLock l(streams_mu_);
    accept_cv_.wait(l, [&]() TC_REQUIRES(streams_mu_) { return closed_ || !accept_q_.empty(); });
    if (closed_) return CloseReason();
    st = std::move(accept_q_.front());
    accept_q_.pop_front();
  }
  if (auto e = st->SendWindowUpdate()) return e;
  return st;
}

core::Result<core::Duration> SessionImpl::Ping() {
  detail::NoteBlockingCall("Session::Ping");
  auto w = std::make_shared<PingWaiter>();
  uint32_t id;
  {
    core::MutexLock l(ping_mu_);
    id = ping_id_++;
    pings_[id] = w;
  }
  auto forget = [&] {
    core::MutexLock l(ping_mu_);
    pings_.erase(id);
  };
  if (auto e = WaitForSendErr(MakeFrame(kTypePing, kFlagSYN, 0, id))) {
    forget();
    return e;
  }
  auto start = SteadyClock::now();
  core::MutexLock l(w->mu);
  bool ok = w->cv.wait_for(l, std::chrono::nanoseconds(cfg_.ConnectionWriteTimeout.Nanoseconds()),
                           [&]() TC_REQUIRES(w->mu) { return w->done || closed_; });
  if (w->done) return core::Duration((SteadyClock::now() - start).count());
  l.unlock();
  forget();
  if (!ok) return ErrTimeout;
  return ErrSessionShutdown;
}

// ----- stream operations -----

StreamImpl::StreamImpl(std::weak_ptr<SessionImpl> s, SessionImpl* raw, uint32_t id, State st)
    : sess_(std::move(s)),
      raw_(raw),
      id_(id),
      pool_(raw->pool()),
      addrs_(raw->addrs()),
      budget_(raw->window_budget()),
      state_(st) {
  budget_->First(kInitialStreamWindow);
}

StreamImpl::~StreamImpl() {
  core::MutexLock l(mu_);
  ReleaseChargeLocked(0);
  ReleaseFirstLocked(0);
  held_ = 0;
  SyncLeaseLocked();
}

// A session grants its streams' peers, all together, at most its budget, counting each
// stream's first window (kInitialStreamWindow) in it from the stream's start: the wire gives
// the peer that window unasked, so only grants beyond it can wait, and they do while the
// budget is spent. The first window is every stream's own whatever the budget holds, so a
// stream whose reader is live never waits for others: each read frees window, and a grant
// goes out once half of what the stream may now hold is free, so the peer may always send it
// at least 131,072 more bytes a round trip. Streams nobody reads hold at most their own window
// each, and of the budget at most what it lends; a read stream asks for more again at every
// read and takes what others gave back by then. So neither a spent budget nor starved streams
// can wedge a session whose reader is live. Only first windows take a session past its
// budget: those of more streams than it has room for, or of streams opened once the others
// were lent all of it, until readers free room.
// A stream is lent at most an even share of the budget among the streams holding some, so
// that one come later is not left at its first window while earlier ones keep theirs.
// Unread bytes of the stream take their share of the process's budget for bodies, and a
// stream is lent beyond its first window only what that budget has room for.
bool StreamImpl::GrantDueLocked(uint32_t max, uint32_t* delta, uint16_t* flags) {
  // Nothing more is to arrive (or to be kept).
  if (abandoned_) return false;
  if (state_ == State::Closed || state_ == State::Reset) {
    KeepBufferedOnlyLocked();
    return false;
  }
  *flags = SendFlagsLocked();
  constexpr int64_t kFirst = kInitialStreamWindow;
  const int64_t held = static_cast<int64_t>(buffered_) + recv_window_;
  // What the window already granted needs of the budget, whatever happens.
  const int64_t keep = std::max<int64_t>(held - kFirst, 0);
  int64_t target = max;
  if (target - held < target / 2 && *flags == 0) {
    ReleaseChargeLocked(keep);
    return false;
  }
  // At most an even share, so that streams that came later are not left at their first window.
  int64_t want = std::max(std::min<int64_t>(target - kFirst, budget_->Share(charged_ > 0)), keep);
  if (charged_ > want) {
    ReleaseChargeLocked(want);
  } else if (charged_ < want) {
    int64_t got = budget_->Take(want - charged_);
    if (got > 0 && charged_ == 0) budget_->Holding(true);
    charged_ += got;
  }
  target = std::max(std::min<int64_t>(target, kFirst + charged_), held);
  int64_t d = target - held;
  if (d < target / 2 && *flags == 0) {
    ReleaseChargeLocked(keep);
    return false;
  }
  *delta = static_cast<uint32_t>(d);
  recv_window_ += *delta;
  return true;
}

bool StreamImpl::TakeCopyRoom(SessionImpl& s, size_t n) {
  if (!HasCopyRoom() || !s.TakeCopyRoom(n)) return false;
  copies_.fetch_add(n);
  return true;
}

void StreamImpl::GiveCopyRoom(SessionImpl& s, size_t n) {
  copies_.fetch_sub(n);
  s.copies_.fetch_sub(n);
  s.WakeCopyWaiters();
}

void SessionImpl::Unreserve(const FramePtr& f, size_t keep) {
  if (f->reserved <= keep) return;
  size_t n = f->reserved - keep;
  f->reserved = keep;
  copies_.fetch_sub(n);
  if (auto st = f->owner.lock()) st->CopiesDone(n);
  WakeCopyWaiters();
}

void SessionImpl::WaitCopyRoom(const std::shared_ptr<StreamImpl>& st) {
  {
    core::MutexLock l(room_mu_);
    room_waiters_.push_back(st);
    room_waiting_ = true;
  }
  // Room freed meanwhile would have found nobody to wake.
  if (HasCopyRoom() && st->HasCopyRoom()) WakeCopyWaiters();
}

void SessionImpl::WakeCopyWaiters() {
  if (!room_waiting_.load()) return;
  std::vector<std::weak_ptr<StreamImpl>> w;
  {
    core::MutexLock l(room_mu_);
    w.swap(room_waiters_);
    room_waiting_ = false;
  }
  // Each looks again and waits once more while it has no room.
  for (auto& weak : w)
    if (auto st = weak.lock()) st->ResumeParkedWrite();
}

std::string StreamImpl::LocalAddr() const { return addrs_->local; }
std::string StreamImpl::RemoteAddr() const { return addrs_->remote; }

core::Error StreamImpl::SendWindowUpdate() {
  auto s = sess_.lock();
  if (!s) return ErrSessionShutdown;
  core::MutexLock cl(control_mu_);
  uint32_t delta = 0;
  uint16_t flags = 0;
  {
    core::MutexLock l(mu_);
    if (!GrantDueLocked(s->cfg().MaxStreamWindowSize, &delta, &flags)) return nullptr;
  }
  return s->WaitForSendErr(MakeFrame(kTypeWindowUpdate, flags, id_, delta));
}

core::Error StreamImpl::ProcessFlags(SessionImpl& s, uint16_t flags) {
  bool establish = false, forget = false;
  core::Error err;
  {
    core::MutexLock l(mu_);
    if (flags & kFlagACK) {
      if (state_ == State::SynSent) state_ = State::Established;
      establish = true;
    }
    if (flags & kFlagFIN) {
      switch (state_) {
        case State::SynSent:
        case State::SynReceived:
        case State::Established:
          state_ = State::RemoteClose;
          break;
        case State::LocalClose:
          state_ = State::Closed;
          forget = true;
          KeepBufferedOnlyLocked();
          break;
        default:
          s.Log(core::Sprintf("[ERR] yamux: unexpected FIN flag in state %d", static_cast<int>(state_)));
          err = ErrUnexpectedFlag;
      }
      WakeReadersLocked();
      WakeWritersLocked();
    }
    if (!err && (flags & kFlagRST)) {
      state_ = State::Reset;
      forget = true;
      KeepBufferedOnlyLocked();
      WakeReadersLocked();
      WakeWritersLocked();
    }
  }
  if (establish) s.EstablishStream(id_);
  if (forget) s.CloseStream(id_);
  return err;
}

core::Error StreamImpl::IncrSendWindow(SessionImpl& s, const Header& h) {
  if (auto e = ProcessFlags(s, h.flags)) return e;
  core::MutexLock l(mu_);
  // No peer grants more than its window: one that does is not trusted with ours.
  if (uint64_t(send_window_.load()) + h.length > kMaxSendWindow) {
    s.Log(core::Sprintf("[ERR] yamux: window update past the largest window (stream: %d, window: %d, update: %d)", id_,
                        send_window_.load(), h.length));
    return ErrSendWindowExceeded;
  }
  send_window_ += h.length;
  WakeWritersLocked();
  return nullptr;
}

core::Error StreamImpl::AcceptData(SessionImpl& s, const Header& h, bool* fin_after) {
  // A FIN riding on data takes effect once the data is in, so a reader never sees the end
  // of the stream before the bytes that precede it.
  *fin_after = h.length > 0 && (h.flags & kFlagFIN) && !(h.flags & kFlagRST);
  if (auto e = ProcessFlags(s, *fin_after ? h.flags & ~kFlagFIN : h.flags)) return e;
  if (h.length == 0) return nullptr;
  core::MutexLock l(mu_);
  if (h.length > recv_window_) {
    s.Log(core::Sprintf("[ERR] yamux: receive window exceeded (stream: %d, remain: %d, recv: %d)", id_, recv_window_,
                        h.length));
    return ErrRecvWindowExceeded;
  }
  return nullptr;
}

void StreamImpl::Append(Chunk c) {
  core::MutexLock l(mu_);
  // The window shrinks by what has arrived, so a grant never counts bytes still on the way.
  recv_window_ -= static_cast<uint32_t>(c.size);
  if (abandoned_) return;  // nobody will read it
  buffered_ += c.size;
  held_ += c.cap;
  SyncLeaseLocked();
  chunks_.push_back(std::move(c));
  DeferWakeLocked();
}

void StreamImpl::AppendCopy(const char* p, size_t n) {
  core::MutexLock l(mu_);
  recv_window_ -= static_cast<uint32_t>(n);
  if (abandoned_) return;
  if (waiting_ && !waiting_->lent && waiting_->got < waiting_->n && buffered_ == 0) {
    size_t k = std::min(n, waiting_->n - waiting_->got);
    std::memcpy(waiting_->p + waiting_->got, p, k);
    waiting_->got += k;
    waiting_->filled = true;
    p += k;
    n -= k;
    DeferWakeLocked();
    if (n == 0) return;
  }
  buffered_ += n;
  if (head_ < chunks_.size()) {
    auto& t = chunks_.back();
    size_t k = std::min(n, t.cap - t.size);
    std::memcpy(t.p.get() + t.size, p, k);
    t.size += k;
    p += k;
    n -= k;
  }
  if (n > 0) {
    size_t cap = std::max(n, kGather);
    std::unique_ptr<char[]> b = cap == kGather ? pool_->TakeSpent() : nullptr;
    Chunk c{b ? std::move(b) : std::unique_ptr<char[]>(new char[cap]), 0, n, cap};
    std::memcpy(c.p.get(), p, n);
    held_ += cap;
    SyncLeaseLocked();
    chunks_.push_back(std::move(c));
  }
  DeferWakeLocked();
}

size_t StreamImpl::CopyOutLocked(char* p, size_t n) {
  size_t got = 0;
  while (got < n && head_ < chunks_.size()) {
    auto& c = chunks_[head_];
    size_t k = std::min(n - got, c.size - c.off);
    std::memcpy(p + got, c.p.get() + c.off, k);
    c.off += k;
    got += k;
    if (c.off == c.size) {
      if (c.cap == kGather)
        pool_->GiveSpent(std::move(c.p));
      else
        pool_->Recycle(std::move(c.p), c.cap);  // else freed as soon as it is read
      c.p.reset();
      held_ -= c.cap;
      head_++;
    }
  }
  buffered_ -= got;
  SyncLeaseLocked();
  if (buffered_ == 0) SyncFdsLocked();
  if (head_ == chunks_.size()) {
    DropChunksLocked();
  } else if (head_ >= 64 && head_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return got;
}

void StreamImpl::AsyncWaitReady(std::function<void(core::Error)> done, Strand* on) {
  auto s = sess_.lock();
  if (!s) {
    if (on) return on->Post([done = std::move(done)] { done(ErrSessionShutdown); });
    return done(ErrSessionShutdown);
  }
  core::MutexLock l(mu_);
  if (read_) {
    auto fail = [done = std::move(done)] { done(ErrReadPending); };
    if (on) return on->Post(std::move(fail));
    s->PostToStrand(std::move(fail));
    return;
  }
  StartReadLocked(nullptr, 0, nullptr, std::move(done), true, on, std::move(s));
}

void StreamImpl::AsyncRead(char* p, size_t n, Stream::ReadDone done, bool ready_only, Strand* on) {
  auto s = sess_.lock();
  if (!s) {
    if (on) return on->Post([done = std::move(done)] { done(ErrSessionShutdown, 0); });
    return done(ErrSessionShutdown, 0);
  }
  core::MutexLock l(mu_);
  if (read_) {
    auto fail = [done = std::move(done)] { done(ErrReadPending, 0); };
    if (on) return on->Post(std::move(fail));
    s->PostToStrand(std::move(fail));
    return;
  }
  StartReadLocked(p, n, std::move(done), nullptr, ready_only, on, std::move(s));
}

void StreamImpl::StartReadLocked(char* p, size_t n, Stream::ReadDone done, std::function<void(core::Error)> ready,
                                 bool ready_only, Strand* on, std::shared_ptr<SessionImpl> s) {
  if (spare_read_) {
    async_ = std::move(spare_read_);
    async_->finished = async_->grant = false;
    async_->err = nullptr;
    async_->got = 0;
  } else {
    async_ = std::make_shared<ReadOp>();
  }
  async_->w = WaitingRead{p, n};
  async_->done = std::move(done);
  async_->ready_done = std::move(ready);
  async_->ready_only = ready_only;
  async_->on = on;
  async_->sess = std::move(s);
  read_ = async_.get();
  if (n > 0) waiting_ = &read_->w;
  FinishReadLocked();
}

void StreamImpl::FinishReadLocked() {
  if (!read_ || read_->w.lent) return;
  auto& w = read_->w;
  core::Error err;
  size_t got = 0;
  bool grant = false;
  const bool open =
      state_ != State::LocalClose && state_ != State::RemoteClose && state_ != State::Closed && state_ != State::Reset;
  if (read_->ready_only) {
    // What is there, the end or a fault is the read's to take and tell.
    if (buffered_ == 0 && !pending_grant_err_ && open) return;
  } else if (w.filled || buffered_ > 0) {
    // Bytes handed over before a reset count as buffered ones: the reset wins.
    if (state_ == State::Reset) {
      err = ErrConnectionReset;
    } else {
      got = w.filled ? w.got : CopyOutLocked(w.p, w.n);
      grant = true;
    }
  } else if (pending_grant_err_) {
    err = std::move(pending_grant_err_);
    pending_grant_err_ = nullptr;
  } else if (state_ == State::Reset) {
    err = ErrConnectionReset;
  } else if (w.n > 0 && open) {
    return;  // still waiting
  }
  waiting_ = nullptr;
  read_->finished = true;
  read_->err = err;
  read_->got = got;
  read_->grant = grant;
  read_ = nullptr;
  if (!async_) {
    read_cv_.notify_all();  // the blocking reader, and any waiting its turn
    return;
  }
  std::shared_ptr<ReadOp> op = std::move(async_);
  op->stream = shared_from_this();
  ReadOp* raw = op.get();
  raw->hold = std::move(op);
  // Posted jobs always run (the loops live as long as the process), so the hold is let go.
  if (raw->on) return raw->on->PostJob(*raw);
  raw->sess->PostJobToStrand(*raw);
}

void StreamImpl::ReadOp::Run() {
  std::shared_ptr<ReadOp> op = std::move(hold);
  std::shared_ptr<StreamImpl> self = std::move(op->stream);
  // A grant is queued from any thread, as TryRead's is.
  if (op->grant) self->GrantFromStrand(*op->sess);
  auto done = std::move(op->done);
  auto ready = std::move(op->ready_done);
  core::Error e = std::move(op->err);
  size_t got = op->got;
  // Kept without its session: a stream holding its session through the op would keep both.
  op->sess.reset();
  {
    core::MutexLock l(self->mu_);
    if (!self->spare_read_ && op.use_count() == 1) self->spare_read_ = std::move(op);
  }
  if (ready) return ready(e);
  done(e, got);
}

void StreamImpl::GrantFromStrand(SessionImpl& s) {
  uint32_t delta = 0;
  uint16_t flags = 0;
  {
    core::MutexLock l(mu_);
    if (!GrantDueLocked(s.cfg().MaxStreamWindowSize, &delta, &flags)) return;
  }
  s.PushFromStrand(MakeFrame(kTypeWindowUpdate, flags, id_, delta));
}

void StreamImpl::AsyncWriteOp::Drop() {
  if (holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  sess->PostToStrand([op = shared_from_this()] {
    core::Error e;
    {
      core::MutexLock l(op->mu);
      e = op->err;
    }
    auto done = std::move(op->done);
    done(e, op->sent);
  });
}

void StreamImpl::AsyncWrite(std::string_view p, Stream::WriteDone done, bool in_place) {
  auto s = sess_.lock();
  if (!s) return done(ErrSessionShutdown, 0);
  {
    core::MutexLock l(mu_);
    if (async_writing_) {
      s->PostToStrand([done = std::move(done)] { done(ErrWritePending, 0); });
      return;
    }
    async_writing_ = true;
  }
  auto op = std::make_shared<AsyncWriteOp>();
  op->rest = p;
  op->done = std::move(done);
  op->sess = std::move(s);
  op->in_place = in_place;
  StepAsyncWrite(std::move(op), false);
}

size_t StreamImpl::TryWrite(std::string_view p, core::Error* err) {
  *err = nullptr;
  if (p.empty()) return 0;
  auto s = sess_.lock();
  if (!s) {
    *err = ErrSessionShutdown;
    return 0;
  }
  uint16_t flags = 0;
  size_t n;
  {
    core::MutexLock l(mu_);
    if (async_writing_) {
      *err = ErrWritePending;
      return 0;
    }
    // A frame that must carry the opening or the acknowledgement is left to AsyncWrite:
    // taking the flag moves the state, and this frame may not go.
    if (state_ == State::Init || state_ == State::SynReceived) return 0;
    n = TakeWindowLocked(p.size(), &flags, err);
    if (*err || n == 0) return 0;
    // Counted before the frame may go: the peer's grant for its bytes may come back at
    // once, and must find them gone from the window. Given back unless it went.
    send_window_ -= static_cast<uint32_t>(n);
    async_writing_ = true;
  }
  auto f = MakeFrame(kTypeData, flags, id_, static_cast<uint32_t>(n));
  bool sent = s->TrySendData(f, p.substr(0, n));
  core::MutexLock l(mu_);
  if (!sent) send_window_ += static_cast<uint32_t>(n);
  async_writing_ = false;
  return sent ? n : 0;
}

size_t StreamImpl::TryWriteQueued(std::string_view p, core::Error* err) {
  *err = nullptr;
  if (p.empty()) return 0;
  auto s = sess_.lock();
  if (!s) {
    *err = ErrSessionShutdown;
    return 0;
  }
  uint16_t flags = 0;
  size_t n = 0, room = 0, unused = 0;
  {
    core::MutexLock l(mu_);
    if (async_writing_) {
      *err = ErrWritePending;
      return 0;
    }
    // As TryWrite: the opening or the acknowledgement moves the state, AsyncWrite's to take.
    if (state_ == State::Init || state_ == State::SynReceived) return 0;
    // Room for the copy first, as an async write takes it.
    room = std::min(p.size(), kCopyFrame);
    if (!TakeCopyRoom(*s, room)) return 0;
    n = TakeWindowLocked(room, &flags, err);
    unused = room - n;
    if (!*err && n > 0) {
      send_window_ -= static_cast<uint32_t>(n);
      async_writing_ = true;
    }
  }
  // Given back outside the lock: it may resume this very stream's write.
  if (unused > 0) GiveCopyRoom(*s, unused);
  if (*err || n == 0) return 0;
  FramePtr f;
  {
    core::MutexLock l(mu_);
    f = std::move(spare_frame_);
  }
  // The kept frame once the send chain has let go of it; the chain frees frames on the
  // session's thread, so a new one would come from the allocator every time.
  if (f && f.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // Only now is the body this stream's alone: a frame that went out trimmed its room
    // (OnWritten), one ended unwritten (a shut-down) may still hold a large copy.
    if (f->body.capacity() > kSpareFrameBody) std::string().swap(f->body);
    ResetFrame(*f, kTypeData, flags, id_, static_cast<uint32_t>(n));
  } else {
    f = MakeFrame(kTypeData, flags, id_, static_cast<uint32_t>(n));
    f->owner = weak_from_this();
  }
  f->reserved = n;
  s->QueueDataFromStrand(f, p.substr(0, n));
  core::MutexLock l(mu_);
  async_writing_ = false;
  // Kept whatever its body holds: once queued, the session's thread may be writing the frame
  // and trimming its body, so neither is looked at here.
  spare_frame_ = std::move(f);
  return n;
}

size_t StreamImpl::TryRead(char* p, size_t n, core::Error* err) {
  *err = nullptr;
  if (n == 0) return 0;
  auto s = sess_.lock();
  if (!s) return 0;  // the read that follows reports the shut-down
  size_t got;
  {
    core::MutexLock l(mu_);
    if (read_) {
      *err = ErrReadPending;
      return 0;
    }
    // A reset wins over what is buffered: the read that follows reports it.
    if (state_ == State::Reset || buffered_ == 0) return 0;
    got = CopyOutLocked(p, n);
  }
  GrantFromStrand(*s);
  return got;
}

void StreamImpl::WakeWritersLocked() {
  write_cv_.notify_all();
  // Whatever woke the writers may have freed copy room: WriteNow looks again.
  copy_short_ = false;
  SyncFdsLocked();
  if (!parked_write_) return;
  auto op = std::move(parked_write_);
  auto* sess = op->sess.get();
  sess->PostToStrand([self = shared_from_this(), op] { self->StepAsyncWrite(op); });
}

size_t StreamImpl::TakeWindowLocked(size_t want, uint16_t* flags, core::Error* err) {
  if (state_ == State::LocalClose || state_ == State::Closed) {
    *err = ErrStreamClosed;
    return 0;
  }
  if (state_ == State::Reset) {
    *err = ErrConnectionReset;
    return 0;
  }
  if (raw_->closed()) {
    *err = ErrSessionShutdown;
    return 0;
  }
  uint32_t win = send_window_.load();
  if (win == 0) return 0;
  *flags = SendFlagsLocked();
  return std::min<size_t>(win, want);
}

void StreamImpl::StepAsyncWrite(std::shared_ptr<AsyncWriteOp> op, bool on_strand) {
  core::Error err;
  for (;;) {
    uint16_t flags = 0;
    size_t n = 0, room = 0, unused = 0;
    bool wait_room = false, parked = false;
    {
      core::MutexLock l(mu_);
      if (op->rest.empty()) {
        async_writing_ = false;
        break;
      }
      // Room for the copy comes first: taking window may put the stream's opening flag on
      // this frame, which must then go.
      if (!op->in_place) {
        room = std::min(op->rest.size(), kCopyFrame);
        wait_room = !TakeCopyRoom(*op->sess, room);
        if (wait_room) room = 0;
      }
      if (!wait_room) {
        n = TakeWindowLocked(op->in_place ? op->rest.size() : room, &flags, &err);
        if (room > n) unused = room - n;
        if (err) async_writing_ = false;
      }
      if (!err && n == 0) {
        parked_write_ = op;
        parked = true;
      }
    }
    // Given back outside the lock: it may resume this very stream's write.
    if (unused > 0) GiveCopyRoom(*op->sess, unused);
    if (err) break;
    if (parked && !wait_room) return;
    if (wait_room) {
      auto sess = op->sess;
      op.reset();
      sess->WaitCopyRoom(shared_from_this());
      return;
    }
    auto f = MakeFrame(kTypeData, flags, id_, static_cast<uint32_t>(n));
    if (!op->in_place) {
      f->reserved = n;
      f->owner = weak_from_this();
    }
    if (op->in_place) {
      op->holds.fetch_add(1, std::memory_order_relaxed);
      f->release = [op](const core::Error& e) {
        if (e) op->Fault(e);
        op->Drop();
      };
    }
    // Counted before the frame may go: its release can end the write at once.
    send_window_ -= static_cast<uint32_t>(n);
    std::string_view body = op->rest.substr(0, n);
    op->rest.remove_prefix(n);
    op->sent += n;
    op->sess->QueueDataFromStrand(f, body);
  }
  if (op->in_place) {
    if (err) op->Fault(err);
    op->Drop();
    return;
  }
  if (!on_strand) {
    auto* sess = op->sess.get();
    sess->PostToStrand([op, err] {
      auto done = std::move(op->done);
      done(err, op->sent);
    });
    return;
  }
  auto done = std::move(op->done);
  done(err, op->sent);
}

void StreamImpl::DeferWakeLocked() {
  // A reader waiting while a large payload comes in is woken once it has plenty, so it is
  // back with its buffer for the rest instead of the rest going to pieces first.
  if (read_ && !read_->w.lent && buffered_ + read_->w.got >= kWakeBytes) {
    WakeReadersLocked();
    return;
  }
  // A reactor waiting for the stream is woken now: its thread is another anyway.
  SyncFdsLocked();
  if (wake_due_) return;
  wake_due_ = true;
  raw_->DueWake(shared_from_this());
}

char* StreamImpl::Lend(size_t max, size_t* len) {
  core::MutexLock l(mu_);
  // A reader already handed bytes but not yet running again takes more in the same read.
  if (!waiting_ || waiting_->lent || waiting_->got == waiting_->n || buffered_ > 0 || abandoned_ ||
      state_ == State::Reset)
    return nullptr;
  waiting_->lent = true;
  *len = std::min(max, waiting_->n - waiting_->got);
  return waiting_->p + waiting_->got;
}

void StreamImpl::ReturnLent(size_t got) {
  core::MutexLock l(mu_);
  recv_window_ -= static_cast<uint32_t>(got);
  // The reader waits for its buffer whatever happens, so it is still there.
  waiting_->lent = false;
  waiting_->got += got;
  waiting_->filled = waiting_->got > 0;
  // A full buffer can take no more this turn: its reader goes on at once, and may be
  // back with the next one before the turn brings more.
  if (waiting_->got == waiting_->n)
    WakeReadersLocked();
  else
    DeferWakeLocked();
}

core::Result<size_t> StreamImpl::Read(char* p, size_t n) {
  detail::NoteBlockingCall("Stream::Read");
  core::MutexLock l(mu_);
  if (pending_grant_err_) {
    auto e = std::move(pending_grant_err_);
    pending_grant_err_ = nullptr;
    return e;
  }
  if (n == 0) return size_t{0};
  // The deadline is re-read after every wake-up, so a new one takes effect at once.
  const int64_t call_end = read_timeout_ > 0 ? NowNanos() + read_timeout_ : 0;
  // One read waits at a time: another blocking reader waits its turn.
  while (read_) {
    if (async_) return ErrReadPending;
    if (!WaitUntil(read_cv_, l, Earliest(read_deadline_, call_end))) return ErrTimeout;
  }
  ReadOp op;
  op.w = WaitingRead{p, n};
  read_ = &op;
  waiting_ = &op.w;
  FinishReadLocked();
  while (!op.finished) {
    bool in_time = WaitUntil(read_cv_, l, Earliest(read_deadline_, call_end));
    // The receive chain may be reading into the buffer this moment (bytes that are there
    // already, so not for long); what it brings is this read's even past the deadline.
    while (op.w.lent) read_cv_.wait(l);
    FinishReadLocked();
    if (!op.finished && !in_time) {
      read_ = nullptr;
      waiting_ = nullptr;
      read_cv_.notify_all();
      return ErrTimeout;
    }
  }
  if (op.grant) {
    l.unlock();
    core::Error e = SendWindowUpdate();
    l.lock();
    if (e) {
      pending_grant_err_ = e;
      SyncFdsLocked();
    }
  }
  if (op.err) return op.err;
  return op.got;
}

size_t StreamImpl::WriteCounted(std::string_view p, core::Error* err) {
  detail::NoteBlockingCall("Stream::Write");
  *err = nullptr;
  auto s = sess_.lock();
  if (!s) {
    *err = ErrSessionShutdown;
    return 0;
  }
  core::MutexLock wl(write_mu_);
  size_t total = 0;
  while (total < p.size()) {
    size_t n = WriteFrame(s, p.substr(total), err);
    if (*err) return total;
    total += n;
  }
  return total;
}

size_t StreamImpl::WriteFrame(std::shared_ptr<SessionImpl>& s, std::string_view p, core::Error* err) {
  uint16_t flags = 0;
  size_t n;
  {
    core::MutexLock l(mu_);
    const int64_t call_end = write_timeout_ > 0 ? NowNanos() + write_timeout_ : 0;
    for (;;) {
      n = TakeWindowLocked(p.size(), &flags, err);
      if (*err) return 0;
      if (n > 0) break;
      if (!WaitUntil(write_cv_, l, Earliest(write_deadline_, call_end))) {
        *err = ErrTimeout;
        return 0;
      }
    }
    // Counted before the bytes may go (a grant for them may come back at once), given
    // back when they do not.
    send_window_ -= static_cast<uint32_t>(n);
  }
  auto unsent = [&](core::Error e) -> size_t {
    *err = std::move(e);
    send_window_ += static_cast<uint32_t>(n);
    return 0;
  };
  if (outstanding_ && flags == 0 && s->TryAppend(outstanding_, p.substr(0, n))) return n;
  // One frame of the stream may be on its way while the next is built; its outcome is
  // what the next write (of this call or a later one) reports first.
  if (outstanding_) {
    auto prev = std::move(outstanding_);
    if (auto e = s->WaitResult(prev)) return unsent(e);
  }
  auto f = MakeFrame(kTypeData, flags, id_, static_cast<uint32_t>(n));
  if (auto e = s->QueueData(f, p.substr(0, n))) return unsent(e);
  outstanding_ = std::move(f);
  return n;
}

core::Error StreamImpl::Close() {
  auto s = sess_.lock();
  bool fin = false, forget = false, watched = false;
  {
    core::MutexLock l(mu_);
    watched = ready_fd_ >= 0;
    switch (state_) {
      case State::SynSent:
      case State::SynReceived:
      case State::Established:
        state_ = State::LocalClose;
        fin = true;
        break;
      case State::RemoteClose:
        state_ = State::Closed;
        fin = forget = true;
        break;
      default:
        break;
    }
  }
  if (fin && s) {
    core::MutexLock cl(control_mu_);
    uint16_t flags;
    {
      core::MutexLock l(mu_);
      flags = SendFlagsLocked() | kFlagFIN;
    }
    // A lost FIN is not retried. On an I/O thread it is only queued: waiting there could
    // hold up the very loop that sends it. So it is for a stream a reactor serves, which
    // closes it from the reactor's thread: waiting there holds up every connection it watches.
    auto f = MakeFrame(kTypeWindowUpdate, flags, id_, 0);
    if (watched || detail::OnIoThread())
      s->PushFromStrand(f);
    else
      (void)s->WaitForSendErr(f);
  }
  {
    core::MutexLock l(mu_);
    WakeReadersLocked();
    WakeWritersLocked();
  }
  if (forget && s) s->CloseStream(id_);
  return nullptr;
}

void StreamImpl::Abandon() {
  (void)Close();
  core::MutexLock l(mu_);
  // A waiting async read finishes (with the end of the stream) before the handle goes.
  FinishReadLocked();
  abandoned_ = true;
  DropChunksLocked();
  buffered_ = 0;
  // What still arrives is dropped: nothing of the budget is needed any more.
  ReleaseChargeLocked(0);
  ReleaseFirstLocked(0);
  // The handle owns the descriptors: every watch on them went before it (its holder holds the
  // handle), and a stream the session still holds makes no new ones.
  for (int* fd : {&ready_fd_, &room_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void StreamImpl::MakeFdsLocked() {
  // Both or neither, once: a server that found the stream watchable (or not) keeps serving it
  // the same way, even when descriptors run short later.
  if (fds_tried_ || abandoned_) return;
  fds_tried_ = true;
  ready_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  room_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ready_fd_ < 0 || room_fd_ < 0) {
    for (int* fd : {&ready_fd_, &room_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    return;
  }
  ready_on_ = false;
  room_on_ = true;
  SyncFdsLocked();
}

int StreamImpl::ReadyFd() {
  core::MutexLock l(mu_);
  MakeFdsLocked();
  return ready_fd_;
}

int StreamImpl::RoomFd() {
  core::MutexLock l(mu_);
  MakeFdsLocked();
  return room_fd_;
}

core::Result<size_t> StreamImpl::ReadNow(char* p, size_t n) {
  auto s = sess_.lock();
  core::Error err;
  size_t got = 0;
  {
    core::MutexLock l(mu_);
    if (read_) return ErrReadPending;
    if (pending_grant_err_) {
      err = std::move(pending_grant_err_);
      pending_grant_err_ = nullptr;
      SyncFdsLocked();
      return err;
    }
    // As a read: a reset wins over what is buffered.
    if (state_ == State::Reset) return ErrConnectionReset;
    if (buffered_ > 0 && n > 0) {
      got = CopyOutLocked(p, n);
    } else if (ReadableLocked()) {
      return size_t{0};  // the end of the stream
    } else if (!s) {
      return ErrSessionShutdown;
    } else {
      return net::ErrWouldBlock;
    }
  }
  if (s) GrantFromStrand(*s);
  return got;
}

core::Result<size_t> StreamImpl::WriteNow(std::string_view p) {
  size_t sent = 0;
  core::Error err;
  while (sent < p.size()) {
    // The connection idle this moment takes a frame straight from p without a copy; a busy
    // one a copy, within the copy bounds.
    size_t n = TryWrite(p.substr(sent), &err);
    if (n == 0 && !err) n = TryWriteQueued(p.substr(sent), &err);
    sent += n;
    if (err || n == 0) break;
  }
  if (err && sent == 0) return err;
  if (sent < p.size() && !err) {
    auto s = sess_.lock();
    bool wait_copies = false;
    {
      core::MutexLock l(mu_);
      // Window left and nothing taken: the copy bounds are spent (or the stream's first frame
      // is still to go). No room shows until the session frees some, or the peer grants more.
      if (send_window_.load() > 0 && sent == 0) {
        copy_short_ = true;
        wait_copies = s != nullptr;
      }
      SyncFdsLocked();
    }
    if (wait_copies) s->WaitCopyRoom(shared_from_this());
  }
  return sent;
}

core::Duration StreamImpl::WriteWaitLeft() {
  int64_t limit;
  {
    core::MutexLock l(mu_);
    limit = write_timeout_;
  }
  // As a blocking write's limit: the waits count until one is over the limit ago.
  if (limit <= 0) return 24 * 3600 * core::Second;
  const core::Duration lim(limit);
  const core::Time now = core::Now();
  if (!last_wait_.IsZero() && now.Sub(last_wait_) > lim) waited_ = {};
  core::Duration left = lim - waited_;
  if (left.Nanoseconds() <= 0) {
    last_wait_ = now;
    return {};
  }
  return left;
}

void StreamImpl::WriteWaited(core::Duration d) {
  waited_ = waited_ + d;
  last_wait_ = core::Now();
}

namespace {

class StreamHandle : public Stream {
 public:
  explicit StreamHandle(std::shared_ptr<StreamImpl> s) : s_(std::move(s)) {}
  ~StreamHandle() override { s_->Abandon(); }
  core::Result<size_t> Read(char* p, size_t n) override { return s_->Read(p, n); }
  void AsyncRead(char* p, size_t n, ReadDone done) override { s_->AsyncRead(p, n, std::move(done)); }
  void AsyncWaitReadable(std::function<void(core::Error)> done) override {
    s_->AsyncWaitReady(std::move(done), nullptr);
  }
  void AsyncReadOn(Strand& on, char* p, size_t n, ReadDone done) override {
    s_->AsyncRead(p, n, std::move(done), false, &on);
  }
  void AsyncWaitReadableOn(Strand& on, std::function<void(core::Error)> done) override {
    s_->AsyncWaitReady(std::move(done), &on);
  }
  void AsyncWrite(std::string_view p, WriteDone done) override { s_->AsyncWrite(p, std::move(done)); }
  void AsyncWriteInPlace(std::string_view p, WriteDone done) override { s_->AsyncWrite(p, std::move(done), true); }
  size_t TryWrite(std::string_view p, core::Error* err) override { return s_->TryWrite(p, err); }
  size_t TryWriteQueued(std::string_view p, core::Error* err) override { return s_->TryWriteQueued(p, err); }
  size_t TryRead(char* p, size_t n, core::Error* err) override { return s_->TryRead(p, n, err); }
  core::Error Write(std::string_view p) override {
    core::Error e;
    (void)s_->WriteCounted(p, &e);
    return e;
  }
  size_t WriteCounted(std::string_view p, core::Error* err) override { return s_->WriteCounted(p, err); }
  // A stream's readiness is kept above the agent's socket; descriptors of its own show it, so
  // a server waits for the stream on the reactor as for a socket.
  int PollFd() const override { return s_->ReadyFd(); }
  int PollWriteFd() const override { return s_->RoomFd(); }
  core::Result<size_t> ReadNow(char* p, size_t n) override { return s_->ReadNow(p, n); }
  core::Result<size_t> WriteNow(std::string_view p) override { return s_->WriteNow(p); }
  core::Duration WriteWaitLeft() override { return s_->WriteWaitLeft(); }
  void WriteWaited(core::Duration d) override { s_->WriteWaited(d); }
  core::Error Close() override { return s_->Close(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  core::Error SetReadTimeout(core::Duration d) override {
    s_->SetReadTimeout(d.Nanoseconds());
    return nullptr;
  }
  core::Error SetWriteTimeout(core::Duration d) override {
    s_->SetWriteTimeout(d.Nanoseconds());
    return nullptr;
  }
  uint32_t StreamID() const override { return s_->id(); }
  void SetDeadline(core::Time t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void SetReadDeadline(core::Time t) override { s_->SetReadDeadline(t.IsZero() ? 0 : t.UnixNano()); }
  void SetWriteDeadline(core::Time t) override { s_->SetWriteDeadline(t.IsZero() ? 0 : t.UnixNano()); }
  void Shrink() override { s_->Shrink(); }
  size_t BufferBytes() const override { return s_->BufferBytes(); }
  bool PeerEnded() const override { return s_->PeerEnded(); }

 private:
  std::shared_ptr<StreamImpl> s_;
};

class SessionHandle : public Session {
 public:
  explicit SessionHandle(std::shared_ptr<SessionImpl> s) : s_(std::move(s)) {}
  ~SessionHandle() override { s_->Shutdown(nullptr); }
  core::Result<std::unique_ptr<Stream>> OpenStream() override {
    auto r = s_->OpenStream();
    if (!r.ok()) return r.error();
    return std::unique_ptr<Stream>(std::make_unique<StreamHandle>(std::move(*r)));
  }
  core::Result<std::unique_ptr<Stream>> TryOpenStream() override {
    auto r = s_->TryOpenStream();
    if (!r.ok()) return r.error();
    if (!*r) return std::unique_ptr<Stream>();
    return std::unique_ptr<Stream>(std::make_unique<StreamHandle>(std::move(*r)));
  }
  void AsyncOpenStream(OpenDone done) override {
    s_->AsyncOpenStream([done = std::move(done)](core::Result<std::shared_ptr<StreamImpl>> r) {
      if (!r.ok()) return done(r.error());
      done(std::unique_ptr<Stream>(std::make_unique<StreamHandle>(std::move(*r))));
    });
  }
  core::Result<std::unique_ptr<Stream>> AcceptStream() override {
    auto r = s_->AcceptStream();
    if (!r.ok()) return r.error();
    return std::unique_ptr<Stream>(std::make_unique<StreamHandle>(std::move(*r)));
  }
  void Close() override { s_->Shutdown(nullptr); }
  bool IsClosed() const override { return s_->closed(); }
  void OnClose(std::function<void()> fn) override { s_->OnClose(std::move(fn)); }
  bool WaitClosed(core::Duration timeout) override { return s_->WaitClosed(timeout); }
  core::Error CloseReason() const override { return s_->CloseReason(); }
  int NumStreams() const override { return s_->NumStreams(); }
  core::Error GoAway() override { return s_->GoAway(); }
  core::Result<core::Duration> Ping() override { return s_->Ping(); }
  std::string LocalAddr() const override { return s_->local_addr(); }
  std::string RemoteAddr() const override { return s_->remote_addr(); }

 private:
  std::shared_ptr<SessionImpl> s_;
};

core::Result<std::shared_ptr<Session>> NewSession(std::unique_ptr<ByteConn> conn, const Config* config, bool client) {
  Config cfg = config ? *config : DefaultConfig();
  if (auto e = VerifyConfig(cfg)) return e;
  std::shared_ptr<LoopHold> hold = HoldLoop(conn->strand());
  auto impl = std::make_shared<SessionImpl>(std::move(conn), cfg, client);
  impl->OnClose([hold]() mutable { hold.reset(); });
  impl->Start();
  return std::shared_ptr<Session>(std::make_shared<SessionHandle>(std::move(impl)));
}

}  // namespace

core::Result<std::shared_ptr<Session>> Client(std::unique_ptr<ByteConn> conn, const Config* config) {
  return NewSession(std::move(conn), config, true);
}

core::Result<std::shared_ptr<Session>> Server(std::unique_ptr<ByteConn> conn, const Config* config) {
  return NewSession(std::move(conn), config, false);
}

}  // namespace local_tarvocloud::lib::mux
