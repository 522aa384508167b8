#include "local-tarvocloud/lib/mux/relay.h"

#include <chrono>
#include <cstring>

namespace local_tarvocloud::lib::mux {

namespace {

class StreamSide : public AsyncConn {
 public:
  explicit StreamSide(Stream& s) : s_(s) {}
  void AsyncReadSome(char* p, size_t n, Done done) override { mux::AsyncReadSome(s_, p, n, std::move(done)); }
  void AsyncWriteAll(std::string_view p, Done done) override { mux::AsyncWriteAll(s_, p, std::move(done)); }
  size_t TryWrite(std::string_view p, core::Error* err) override { return mux::TryWrite(s_, p, err); }

 private:
  Stream& s_;
};

}  // namespace

std::shared_ptr<AsyncConn> AsyncSideOf(net::Conn& c) {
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
  if (off_ == b_.size()) std::string().swap(b_), off_ = 0;
  return k;
}

core::Result<size_t> ByteNetConn::Read(char* p, size_t n) {
  if (size_t k = prefix_.Take(p, n)) return k;
  auto r = ReadSome(*c_, p, n, read_timeout_.load());
  if (!r.ok()) {
    if (core::errors::Is(r.error(), ErrEOF)) return size_t{0};
    return r.error();
  }
  return *r;
}

core::Error ByteNetConn::Close() {
  {
    core::MutexLock l(send_mu_);
    if (closed_) return nullptr;
    closed_ = true;
  }
  CloseConn(*c_);
  return nullptr;
}

size_t ByteNetConn::TryWrite(std::string_view p, core::Error* err) {
  *err = nullptr;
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
  int64_t shortest = 0;
  for (int64_t d : {w->idle_, w->write_})
    if (d > 0 && (shortest == 0 || d < shortest)) shortest = d;
  if (shortest == 0) return w;  // nothing to watch
  // A quarter of the shortest limit: a limit is seen passed within a quarter more of it.
  w->tick_ = std::max<int64_t>(shortest / 4, 1000000);
  w->end_ = std::move(end);
  w->heard_ = Now();
  w->strand_ = NewStrand();
  w->timer_ = NewTimer(*w->strand_);
  w->strand_->Post([w] { w->Arm(w); });
  return w;
}

RelayWatch::~RelayWatch() = default;

void RelayWatch::Arm(const std::shared_ptr<RelayWatch>& self) {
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
    int64_t s = since.load(std::memory_order_relaxed);
    if (write_ > 0 && s != 0 && now - s >= write_) {
      stopped_ = true;
      return end_(Why::kStalledWrite);
    }
  }
  if (idle_ > 0 && !idle_told_ && now - heard_.load(std::memory_order_relaxed) >= idle_) {
    idle_told_ = true;
    end_(Why::kIdle);
    if (stopped_.load()) return;
  }
  Arm(self);
}

core::Result<std::unique_ptr<net::Conn>> DialByteNetConn(std::string_view address, core::Duration timeout) {
  auto c = TC_TRY(DialTCP(address, timeout));
  return std::unique_ptr<net::Conn>(std::make_unique<ByteNetConn>(std::move(c)));
}

core::TaskPool& RelayCloser() {
  // Never destroyed: a relay may still let go of its state while the process exits.
  static auto* pool = new core::TaskPool("relay-close", 4);
  return *pool;
}

}  // namespace local_tarvocloud::lib::mux
