/*
 * Gives connections a completion-driven side, so that a relay can move bytes without holding a
 * thread. A connection's own async side, or a view of a stream, starts each operation and reports
 * through done. The wrapper for blocking users serves three callers from one connection: blocking
 * reads and writes, a reactor's non-blocking calls, and a relay's async ones; bytes read ahead go
 * out first on all three read paths. Closing is split between Close and the destructor, with one
 * mutex keeping sends and the close apart. A timer-driven watch ends sessions that go quiet or
 * whose writes stall.
 */
#include "local-tarvocloud/lib/mux/relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace local_tarvocloud::lib::mux {

namespace {

class StreamSide : public AsyncConn {
 public:
  explicit StreamSide(Stream& s) : s_(s) {}
  // The mux:: is needed: a plain AsyncReadSome would find this member and hide the free function.
  void AsyncReadSome(char* p, size_t n, Done done) override { mux::AsyncReadSome(s_, p, n, std::move(done)); }
  void AsyncWriteAll(std::string_view p, Done done) override { mux::AsyncWriteAll(s_, p, std::move(done)); }
  size_t TryWrite(std::string_view p, core::Error* err) override { return mux::TryWrite(s_, p, err); }

 private:
  Stream& s_;
};

}  // namespace

std::shared_ptr<AsyncConn> AsyncSideOf(net::Conn& c) {
  // The pointer shares an empty owner, so it is non-null yet frees nothing: the caller must keep c
  // alive.
  if (auto* a = dynamic_cast<AsyncConn*>(&c)) return std::shared_ptr<AsyncConn>(std::shared_ptr<void>(), a);
  if (auto* s = dynamic_cast<Stream*>(&c)) return std::make_shared<StreamSide>(*s);
  return nullptr;
}

// A relay's next read mostly starts from the completion of the last one, on the strand
// already: it needs no hop.
template <typename F>
void OnStrand(ByteConn& c, F&& fn) {
  if (c.strand().InThisThread())
    fn();
  else
    c.strand().Post(std::forward<F>(fn));
}

void AsyncReadSome(ByteConn& c, char* p, size_t n, AsyncConn::Done done) {
  OnStrand(c, [&c, p, n, done = std::move(done)]() mutable {
    c.ReadSome(p, n, [done = std::move(done)](core::Error e, size_t k) {
      // Bytes win over an error that came with them. ErrEOF becomes 0 with a nil error, the end of
      // the stream for AsyncConn.
      if (k > 0) return done(nullptr, k);
      if (!e || core::errors::Is(e, ErrEOF)) return done(nullptr, 0);
      done(std::move(e), 0);
    });
  });
}

void AsyncWriteAll(ByteConn& c, std::string_view p, AsyncConn::Done done) {
  OnStrand(c, [&c, p, done = std::move(done)]() mutable { c.Write({p}, std::move(done)); });
}

void AsyncReadSome(Stream& s, char* p, size_t n, AsyncConn::Done done) {
  s.AsyncRead(p, n, [done = std::move(done)](core::Error e, size_t k) {
    if (k > 0) return done(nullptr, k);
    done(std::move(e), 0);
  });
}

void AsyncWriteAll(Stream& s, std::string_view p, AsyncConn::Done done) { s.AsyncWriteInPlace(p, std::move(done)); }

size_t TryWrite(Stream& s, std::string_view p, core::Error* err) { return s.TryWrite(p, err); }

size_t ReadPrefix::Take(char* p, size_t n) {
  if (off_ >= b_.size()) return 0;
  size_t k = std::min(n, b_.size() - off_);
  std::memcpy(p, b_.data() + off_, k);
  off_ += k;
  // The swap gives the memory back, which clear() need not do. A prefix of 10 bytes read 4 at a
  // time gives 4, 4, 2, then 0.
  if (off_ == b_.size()) std::string().swap(b_), off_ = 0;
  return k;
}

core::Result<size_t> ByteNetConn::Read(char* p, size_t n) {
  if (size_t k = prefix_.Take(p, n)) return k;
  // A plain socket is waited for here, so a read past its limit leaves the connection as it
  // was: the blocking helpers can only end a wait by closing it.
  if (int fd = PollFd(); fd >= 0) {
    detail::NoteBlockingCall("ReadSome");
    const core::Duration limit = read_timeout_.load();
    const core::Time end = limit.Nanoseconds() > 0 ? core::Now().Add(limit) : core::Time();
    for (;;) {
      // Tried before the limit is looked at, so bytes that arrive just as poll times out are still
      // returned.
      auto got = ReadNow(p, n);
      if (got.ok() || !core::errors::Is(got.error(), net::ErrWouldBlock)) return got;
      int wait_ms = -1;
      if (!end.IsZero()) {
        const int64_t left = end.Sub(core::Now()).Nanoseconds();
        if (left <= 0) return core::Errorf("read %s: %w", c_->RemoteAddr(), net::ErrTimeout);
        // Rounded up: with 0.3 ms left poll waits 1 ms, where 0 would spin until the limit.
        wait_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, INT32_MAX));
      }
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, wait_ms) < 0 && errno != EINTR) return core::Errorf("read %s: poll failed", c_->RemoteAddr());
    }
  }
  auto r = ReadSome(*c_, p, n, read_timeout_.load());
  if (!r.ok()) {
    if (core::errors::Is(r.error(), ErrEOF)) return size_t{0};
    return r.error();
  }
  return *r;
}

ByteNetConn::~ByteNetConn() {
  (void)ByteNetConn::Close();
  bool shut;
  {
    core::MutexLock l(send_mu_);
    // Set only if Close stopped at the shutdown; otherwise the connection has been closed in full
    // already and nothing is left to do.
    shut = shut_;
  }
  if (!shut) return;
  // The descriptor closes on the connection's strand; an I/O thread must not wait for one.
  if (c_->strand().InThisThread()) {
    c_->Close();
  } else if (detail::OnIoThread()) {
    // The job's reference keeps the connection alive, past this object's end, until its Close has
    // run.
    std::shared_ptr<ByteConn> c(std::move(c_));
    c->strand().Post([c] { c->Close(); });
  } else {
    CloseConn(*c_);
  }
}

core::Error ByteNetConn::Close() {
  int fd = c_->PollFd();
  {
    core::MutexLock l(send_mu_);
    if (closed_) return nullptr;
    closed_ = true;
    // Wakes a reactor's watch and every outstanding operation as a close would.
    if (fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0) {
      shut_ = true;
      return nullptr;
    }
  }
  // Reached when there is no descriptor or the shutdown failed. Called without send_mu_, since it
  // waits for the strand, where a job may itself want that lock.
  CloseConn(*c_);
  return nullptr;
}

int ByteNetConn::PollFd() const {
  core::MutexLock l(send_mu_);
  // Reads as -1 from Close on, though the descriptor stays open until the destructor, so no new
  // watch starts on it.
  return closed_ ? -1 : c_->PollFd();
}

core::Result<size_t> ByteNetConn::ReadNow(char* p, size_t n) {
  if (size_t k = prefix_.Take(p, n)) return k;
  {
    core::MutexLock l(send_mu_);
    if (closed_) return net::ErrClosed;
  }
  core::Error err;
  ByteConn::ReadBuf b{p, n};
  size_t k = c_->TryReadV(&b, 1, &err);
  if (k > 0) return k;
  // Zero bytes has three meanings here: no error is "nothing yet", ErrEOF is the end (0), anything
  // else is a failure.
  if (!err) return net::ErrWouldBlock;
  if (core::errors::Is(err, ErrEOF)) return size_t{0};
  return err;
}

core::Error ByteNetConn::Write(std::string_view p) {
  // The byte WriteNow held back is with the connection already.
  if (held_.exchange(false) && !p.empty()) p.remove_prefix(1);
  return WriteAll(*c_, p, write_timeout_.load());
}

// Say p is 100 bytes, all taken but partly unsent: 99 is reported and held_ set. The next call
// gets the last byte again; it returns 0 while bytes are still unsent, then drops that byte from p
// and counts it as 1.
core::Result<size_t> ByteNetConn::WriteNow(std::string_view p) {
  core::Error err;
  size_t done = 0;
  if (held_.load()) {
    (void)TryWrite({}, &err);  // what is held goes first
    if (err) return err;
    if (c_->HoldsUnsent() || p.empty()) return size_t{0};
    held_ = false;
    p.remove_prefix(1);
    done = 1;
  }
  size_t k = TryWrite(p, &err);
  if (err) return err;
  if (k > 0 && c_->HoldsUnsent()) {
    held_ = true;
    k--;
  }
  if (done + k > 0) rate_.Moved(static_cast<int64_t>(done + k));
  return done + k;
}

core::Error ByteNetConn::SetWriteRate(int64_t min_bytes, core::Duration window) {
  // Setting the same floor again leaves rate_ untouched, so its count carries on.
  if (min_bytes == rate_min_ && window == rate_window_) return nullptr;
  rate_min_ = min_bytes;
  rate_window_ = window;
  rate_.Set(min_bytes, window);
  return nullptr;
}

core::Duration ByteNetConn::WriteWaitLeft() {
  // As a blocking write's limit: the waits count until one is over the limit ago.
  const core::Duration limit = write_timeout_.load();
  const core::Time now = core::Now();
  // With no limit set the caller still needs a positive wait to build its deadline from; zero
  // would mean timed out.
  core::Duration left = 24 * 3600 * core::Second;
  if (limit.Nanoseconds() > 0) {
    // With a 30 s limit, waits of 12 s and 10 s leave 8 s; once the last wait is over 30 s ago the
    // count starts afresh.
    if (!last_wait_.IsZero() && now.Sub(last_wait_) > limit) waited_ = {};
    left = limit - waited_;
  }
  if (rate_.on()) left = std::min(left, rate_.Left());
  if (left.Nanoseconds() <= 0) {
    // Keeps the spent time from being forgotten: a retry within the limit is refused too.
    last_wait_ = now;
    return {};
  }
  return left;
}

void ByteNetConn::WriteWaited(core::Duration d) {
  waited_ = waited_ + d;
  rate_.Waited(d);
  last_wait_ = core::Now();
}

size_t ByteNetConn::TryWrite(std::string_view p, core::Error* err) {
  *err = nullptr;
  // 0 with a nil error sends the caller to AsyncWriteAll instead.
  if (!c_->CanTrySend()) return 0;
  core::MutexLock l(send_mu_);
  if (closed_) {
    *err = net::ErrClosed;
    return 0;
  }
  return c_->TrySend({p}, err);
}

void ByteNetConn::AsyncReadSome(char* p, size_t n, Done done) {
  if (size_t k = prefix_.Take(p, n)) {
    // Posted, not called, so done runs on the strand as for any other read and does not nest in
    // the caller's stack.
    c_->strand().Post([k, done = std::move(done)] { done(nullptr, k); });
    return;
  }
  mux::AsyncReadSome(*c_, p, n, std::move(done));
}

int64_t RelayWatch::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<RelayWatch> RelayWatch::Start(core::Duration idle, core::Duration write_timeout,
                                              std::function<void(Why)> end) {
  std::shared_ptr<RelayWatch> w(new RelayWatch());
  w->idle_ = idle.Nanoseconds();
  w->write_ = write_timeout.Nanoseconds();
  // Limits of 60 s idle and 10 s per write give a tick of 2.5 s, so a stalled write is seen after
  // 10 to 12.5 s. The tick is never under 1 ms.
  int64_t shortest = 0;
  for (int64_t d : {w->idle_, w->write_})
    if (d > 0 && (shortest == 0 || d < shortest)) shortest = d;
  // This watch has no strand or timer; Heard, WriteBegun and Stop still work on it, and end is
  // dropped.
  if (shortest == 0) return w;  // nothing to watch
  // A quarter of the shortest limit: a limit is seen passed within a quarter more of it.
  w->tick_ = std::max<int64_t>(shortest / 4, 1000000);
  w->end_ = std::move(end);
  // Idle time counts from the start; left at 0, the first check would see a huge silence.
  w->heard_ = Now();
  w->strand_ = NewStrand();
  w->timer_ = NewTimer(*w->strand_);
  w->strand_->Post([w] { w->Arm(w); });
  return w;
}

RelayWatch::~RelayWatch() = default;

void RelayWatch::Arm(const std::shared_ptr<RelayWatch>& self) {
  // The watch owns the timer, so a strong reference in its callback would keep both alive for
  // good.
  std::weak_ptr<RelayWatch> weak = self;
  timer_->Start(core::Duration(tick_), [weak](bool fired) {
    if (!fired) return;
    if (auto w = weak.lock()) w->Check(w);
  });
}

void RelayWatch::Check(const std::shared_ptr<RelayWatch>& self) {
  if (stopped_.load()) return;
  int64_t now = Now();
  for (auto& since : since_) {
    // Loaded once: a WriteEnded between the test and the subtraction would otherwise make now - 0
    // look like a stall.
    int64_t s = since.load(std::memory_order_relaxed);
    if (write_ > 0 && s != 0 && now - s >= write_) {
      stopped_ = true;
      return end_(Why::kStalledWrite);
    }
  }
  if (idle_ > 0 && !idle_told_ && now - heard_.load(std::memory_order_relaxed) >= idle_) {
    idle_told_ = true;
    end_(Why::kIdle);
    // end_ may have called Stop. If not, the timer goes on, so that a goodbye that stalls is still
    // caught.
    if (stopped_.load()) return;
  }
  Arm(self);
}

core::Result<std::unique_ptr<net::Conn>> DialByteNetConn(std::string_view address, core::Duration timeout) {
  // A failed dial returns its error here; ByteNetConn uses c_ without a null check.
  auto c = TC_TRY(DialTCP(address, timeout));
  return std::unique_ptr<net::Conn>(std::make_unique<ByteNetConn>(std::move(c)));
}

core::TaskPool& RelayCloser() {
  // Never destroyed: a relay may still let go of its state while the process exits.
  static auto* pool = new core::TaskPool("relay-close", 4);
  return *pool;
}

}  // namespace local_tarvocloud::lib::mux
