#pragma once
// Connections that are set up by blocking code (the blocking HTTP server, a websocket
// handshake) and then relayed without a thread: once the set-up is over, a relay drives
// their async side from the I/O threads and the handler returns.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/lib/mux/mux.h"
#include "platform/core/core.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/net/net.h"
#include "platform/net/rate.h"

namespace local_tarvocloud::lib::mux {

// The thread-free side of a connection. One read and one write at a time; done runs on
// an I/O thread and must not block.
class AsyncConn {
 public:
  using Done = std::function<void(core::Error, size_t)>;
  virtual ~AsyncConn() = default;
  // At least one byte, or 0 with a nil error at the end of the stream. p stays the
  // caller's until done.
  virtual void AsyncReadSome(char* p, size_t n, Done done) = 0;
  // All of p, or the error; p stays the caller's until done.
  virtual void AsyncWriteAll(std::string_view p, Done done) = 0;
  // What the connection takes of p at once, from any thread and without waiting (0 with a
  // nil error when it takes nothing, and always for those that cannot); only while no
  // AsyncWriteAll is outstanding. A relay that writes so on the thread it read on wakes no
  // other thread while there is room.
  virtual size_t TryWrite(std::string_view p, core::Error* err) {
    *err = nullptr;
    return 0;
  }
};

// The async side of c: c itself when it has one, a view of it when it is a Stream, null
// for any other connection (which keeps being relayed by blocking copies). Borrowed: c
// outlives it.
std::shared_ptr<AsyncConn> AsyncSideOf(net::Conn& c);

// The ByteConn operations as AsyncConn's: started on the connection's strand, the end of
// the stream reported as 0.
void AsyncReadSome(ByteConn& c, char* p, size_t n, AsyncConn::Done done);
void AsyncWriteAll(ByteConn& c, std::string_view p, AsyncConn::Done done);
// The Stream operations the same way.
void AsyncReadSome(Stream& s, char* p, size_t n, AsyncConn::Done done);
void AsyncWriteAll(Stream& s, std::string_view p, AsyncConn::Done done);
size_t TryWrite(Stream& s, std::string_view p, core::Error* err);

// Bytes already read from a connection, handed out before its own.
class ReadPrefix {
 public:
  explicit ReadPrefix(std::string b = {}) : b_(std::move(b)) {}
  // Some of them into p: the count, 0 once they are used up.
  size_t Take(char* p, size_t n);
  bool Empty() const { return off_ >= b_.size(); }

 private:
  std::string b_;
  size_t off_ = 0;
};

// A relay's read buffer: small while reads come in small pieces, doubled (up to max) while
// they fill it, so a quiet session holds little and a busy one reads in big pieces.
class ReadBuffer {
 public:
  explicit ReadBuffer(size_t first = 16 << 10, size_t max = 256 << 10)
      : first_(first), max_(max), size_(first), p_(std::make_unique_for_overwrite<char[]>(first)) {}
  char* data() { return p_.get(); }
  size_t size() const { return size_; }
  // After a read of n bytes, before the next read: the size for it. Bytes read stay valid
  // only until then.
  void Filled(size_t n) {
    size_t next = n == size_ ? std::min(size_ * 2, max_) : n < size_ / 8 ? first_ : size_;
    if (next == size_) return;
    size_ = next;
    p_ = std::make_unique_for_overwrite<char[]>(size_);
  }

 private:
  size_t first_, max_, size_;
  std::unique_ptr<char[]> p_;
};

// A ByteConn for blocking users, bytes already read from it (prefix) coming first, with
// its async side open to a relay.
class ByteNetConn : public net::Conn, public AsyncConn {
 public:
  explicit ByteNetConn(std::unique_ptr<ByteConn> c, std::string prefix = {})
      : c_(std::move(c)), prefix_(std::move(prefix)) {}
  ~ByteNetConn() override;
  core::Result<size_t> Read(char* p, size_t n) override;
  core::Error Write(std::string_view p) override;
  // A connection a reactor may watch is only shut down here, its descriptor kept until the
  // destructor: a watch on a closed descriptor could end up on another connection's.
  core::Error Close() override;
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  core::Error SetReadTimeout(core::Duration d) override {
    read_timeout_ = d;
    return nullptr;
  }
  core::Error SetWriteTimeout(core::Duration d) override {
    write_timeout_ = d;
    return nullptr;
  }
  // The floor a server holds its replies' writes to, as a socket of its own would: a peer
  // that takes them slower is ended, not kept until the whole write limit has passed.
  core::Error SetWriteRate(int64_t min_bytes, core::Duration window) override;
  // A socket, plain or under TLS, can wait for its next bytes on a reactor: a server handed
  // this connection then holds no thread while its peer is quiet.
  int PollFd() const override;
  bool HasBuffered() const override { return !prefix_.Empty() || c_->HasBuffered(); }
  core::Result<size_t> ReadNow(char* p, size_t n) override;
  // What the connection takes of p now. Bytes a TLS session sealed but could not send yet are
  // not out: the last byte taken is reported not taken until they are, so a writer that waits
  // for room (and closes once all is out) waits for them; its next write, of the rest of p,
  // starts with that byte.
  core::Result<size_t> WriteNow(std::string_view p) override;
  core::Duration WriteWaitLeft() override;
  void WriteWaited(core::Duration d) override;
  void AsyncReadSome(char* p, size_t n, Done done) override;
  void AsyncWriteAll(std::string_view p, Done done) override { mux::AsyncWriteAll(*c_, p, std::move(done)); }
  size_t TryWrite(std::string_view p, core::Error* err) override;

 private:
  std::unique_ptr<ByteConn> c_;
  ReadPrefix prefix_;
  std::atomic<core::Duration> read_timeout_{}, write_timeout_{};
  // WriteNow reported the last byte it gave the connection as not taken (see there).
  std::atomic<bool> held_{false};
  // A send from another thread never runs beside the close.
  mutable core::Mutex send_mu_;
  bool closed_ TC_GUARDED_BY(send_mu_) = false;
  // Shut down only; the descriptor goes with the destructor.
  bool shut_ TC_GUARDED_BY(send_mu_) = false;
  // The reactor's waits for room, against the write limit and the floor (one reactor call at
  // a time).
  core::Duration waited_{};
  core::Time last_wait_;
  net::RateFloor rate_;
  int64_t rate_min_ = 0;
  core::Duration rate_window_{};
};

// Ends a relayed session that moves nothing: nothing heard from either side for idle, or a
// write to one side that has not completed for write_timeout (zero: no such limit). A timer
// of its own looks a few times per limit, so the relay's path only stores a time.
class RelayWatch {
 public:
  enum class Why { kIdle, kStalledWrite };
  // end runs on the watch's strand and must not block: once for kIdle (the session may
  // then still write its goodbye) and once for kStalledWrite, which ends the watch.
  static std::shared_ptr<RelayWatch> Start(core::Duration idle, core::Duration write_timeout,
                                           std::function<void(Why)> end);
  ~RelayWatch();
  RelayWatch(const RelayWatch&) = delete;
  RelayWatch& operator=(const RelayWatch&) = delete;
  // A side was heard from: bytes came, or (for a relay that counts frames) a whole frame.
  void Heard() { heard_.store(Now(), std::memory_order_relaxed); }
  // A write to side (0 or 1) waits for its peer, or it no longer does.
  void WriteBegun(int side) { since_[side].store(Now(), std::memory_order_relaxed); }
  void WriteEnded(int side) { since_[side].store(0, std::memory_order_relaxed); }
  // No end runs from now on.
  void Stop() { stopped_.store(true); }

 private:
  RelayWatch() = default;
  static int64_t Now();
  void Arm(const std::shared_ptr<RelayWatch>& self);
  void Check(const std::shared_ptr<RelayWatch>& self);

  int64_t idle_ = 0, write_ = 0, tick_ = 0;
  std::function<void(Why)> end_;
  std::unique_ptr<Strand> strand_;
  std::unique_ptr<Timer> timer_;
  std::atomic<int64_t> heard_{0};
  std::atomic<int64_t> since_[2] = {0, 0};
  std::atomic<bool> stopped_{false};
  bool idle_told_ = false;  // on the strand
};

// DialTCP as a ByteNetConn.
core::Result<std::unique_ptr<net::Conn>> DialByteNetConn(std::string_view address, core::Duration timeout);

// Where relays close and let go of their connections: closing a stream waits for its
// frame, and closing a ByteConn from blocking code waits for its strand, neither of which
// an I/O thread may do. A few threads for the whole process.
core::TaskPool& RelayCloser();

// Holds a relay's state while its operations are outstanding; the last holder's release
// runs on RelayCloser, so the connections the state owns are never closed on an I/O thread.
template <typename T, typename... Args>
std::shared_ptr<T> MakeRelayState(Args&&... args) {
  return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                            [](T* p) { RelayCloser().Post([p] { delete p; }); });
}

}  // namespace local_tarvocloud::lib::mux
