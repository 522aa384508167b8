#include "local-tarvocloud/tarvorp/agent/serving.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <list>
#include <thread>

#include "local-tarvocloud/lib/mux/relay.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "platform/core/block_cache.h"
#include "platform/core/path.h"
#include "platform/core/strings.h"
#include "platform/core/thread_owned.h"
#include "platform/http/fields.h"
#include "platform/http/header_check.h"
#include "platform/http/middleware.h"
#include "platform/http/parser.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/net/net.h"
#include "platform/url/url.h"

namespace local_tarvocloud::tarvorp::agent::loop {

namespace mux = lib::mux;

namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kStreamRead = 64 << 10;
constexpr size_t kSiteRead = 256 << 10;
constexpr size_t kUpload = 256 << 10;
// A fresh buffer starts at this: most heads and small replies fit, and a kept-alive stream
// lets its buffers go between exchanges, so a large first one would be made and freed
// (and its pages given back) on every exchange. It grows once a reply keeps coming.
constexpr size_t kFirstRead = 16 << 10;
// Small pieces travel with what precedes them in one write.
constexpr size_t kCoalesce = 16 << 10;

// First reads' buffers: a kept-alive stream lets its buffers go between exchanges, so
// without this each exchange would make and free them anew.
using firstReads = core::BlockCache<struct firstReadTag, 64>;

struct bufFree {
  size_t cap = 0;
  void operator()(char* q) const {
    if (cap != kFirstRead || !firstReads::Put(q, cap)) ::operator delete(q);
  }
};

// The strings of an exchange's heads: few hundred bytes each, let go while the stream waits.
using keptStrings = core::KeptBuffers<std::string, struct keptStringTag, 256>;
constexpr size_t kKeptString = 4 << 10;
// A kept string, with room for a small head: strings of every use share the cache, so each
// taken has at least this much, and one that grew to a head's size is not grown again.
void TakeString(std::string& s) {
  keptStrings::Take(s);
  s.reserve(512);
}

// A byte buffer read into at its end and taken from its front.
struct Buf {
  std::unique_ptr<char[], bufFree> p;
  size_t cap = 0, beg = 0, end = 0;
  std::string_view View() const { return {p.get() + beg, end - beg}; }
  size_t Size() const { return end - beg; }
  void Consume(size_t n) {
    beg += n;
    if (beg == end) beg = end = 0;
  }
  // Room for at least want more bytes at the end (moving what is held to the front).
  char* Room(size_t want, size_t* got) {
    if (cap - end < want) {
      if (beg > 0) {
        std::memmove(p.get(), p.get() + beg, end - beg);
        end -= beg;
        beg = 0;
      }
      if (cap - end < want) {
        size_t nc = std::max(cap * 2, end + want);
        void* block = nc == kFirstRead ? firstReads::Take(nc) : nullptr;
        std::unique_ptr<char[], bufFree> q(static_cast<char*>(block ? block : ::operator new(nc)), bufFree{nc});
        if (end) std::memcpy(q.get(), p.get(), end);
        p = std::move(q);
        cap = nc;
      }
    }
    *got = cap - end;
    return p.get() + end;
  }
  void Wrote(size_t n) { end += n; }
};

// A stream handed to the HTTP server with the bytes already taken from it.
class PrefixedStream : public net::Conn, public mux::AsyncConn {
 public:
  PrefixedStream(std::unique_ptr<mux::Stream> st, std::string prefix)
      : st_(std::move(st)), prefix_(std::move(prefix)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (size_t k = prefix_.Take(p, n)) return k;
    return st_->Read(p, n);
  }
  void AsyncReadSome(char* p, size_t n, Done done) override {
    if (size_t k = prefix_.Take(p, n)) return done(nullptr, k);
    mux::AsyncReadSome(*st_, p, n, std::move(done));
  }
  void AsyncWriteAll(std::string_view p, Done done) override { mux::AsyncWriteAll(*st_, p, std::move(done)); }
  size_t TryWrite(std::string_view p, core::Error* err) override { return mux::TryWrite(*st_, p, err); }
  core::Error Write(std::string_view p) override { return st_->Write(p); }
  core::Error Close() override { return st_->Close(); }
  std::string LocalAddr() const override { return st_->LocalAddr(); }
  std::string RemoteAddr() const override { return st_->RemoteAddr(); }
  core::Error SetReadTimeout(core::Duration d) override { return st_->SetReadTimeout(d); }
  core::Error SetWriteTimeout(core::Duration d) override { return st_->SetWriteTimeout(d); }
  bool CloseWrite() override { return st_->CloseWrite(); }
  // The stream's readiness, so that the server waits for it on its reactor; the bytes read
  // ahead are read first.
  int PollFd() const override { return st_->PollFd(); }
  int PollWriteFd() const override { return st_->PollWriteFd(); }
  bool HasBuffered() const override { return !prefix_.Empty() || st_->HasBuffered(); }
  core::Result<size_t> ReadNow(char* p, size_t n) override {
    if (size_t k = prefix_.Take(p, n)) return k;
    return st_->ReadNow(p, n);
  }
  core::Result<size_t> WriteNow(std::string_view p) override { return st_->WriteNow(p); }
  core::Duration WriteWaitLeft() override { return st_->WriteWaitLeft(); }
  void WriteWaited(core::Duration d) override { st_->WriteWaited(d); }
  core::Result<core::Duration> TakenNow() override { return st_->TakenNow(); }

 private:
  std::unique_ptr<mux::Stream> st_;
  mux::ReadPrefix prefix_;
};

bool BodyAllowed(int status) { return http::BodyAllowedForStatus(status); }

// The methods a site acts on the same however often they come: the only ones sent again
// on a new connection when a kept one closed before any reply.
bool SafeToRepeat(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

std::string Hex(size_t n) { return core::Sprintf("%x", n); }

// The text changes once a second; a small reply need not format it anew.
// The thread's own text: valid until its next call.
const std::string& DateNow() {
  thread_local int64_t sec = -1;
  constinit thread_local core::ThreadOwned<std::string> t_text;
  auto& text = t_text.Get();
  core::Time now = core::Now();
  if (now.Unix() != sec) {
    sec = now.Unix();
    text = http::HTTPDate(now);
  }
  return text;
}

}  // namespace

void CloseLater(std::unique_ptr<mux::ByteConn> c, const std::shared_ptr<TaskPool>& pool) {
  if (!c) return;
  std::shared_ptr<mux::ByteConn> s(std::move(c));
  mux::Strand& strand = s->strand();
  // Closed on its strand (an operation may be outstanding), let go on the pool: not from
  // within a job of the strand the connection owns.
  strand.Post([s, pool]() mutable {
    s->Close();
    pool->Post([s = std::move(s)] {});
  });
}

SitePool::~SitePool() { CloseAll(); }

SitePool::Queue& SitePool::QueueLocked(Shard& s, const std::string& addr) {
  auto it = s.idle.find(addr);
  if (it != s.idle.end()) return it->second;
  Queue q;
  {
    core::MutexLock l(totals_mu_);
    auto& t = totals_[addr];
    if (!t) t = std::make_shared<std::atomic<size_t>>(0);
    q.total = t;
  }
  return s.idle.emplace(addr, std::move(q)).first->second;
}

std::unique_ptr<mux::ByteConn> SitePool::TakeFrom(Shard& s, const std::string& addr, std::thread::id near,
                                                  Clock::time_point now,
                                                  std::vector<std::unique_ptr<mux::ByteConn>>& old) {
  core::MutexLock l(s.mu);
  SweepLocked(s, now, old, false);
  auto it = s.idle.find(addr);
  if (it == s.idle.end() || it->second.q.empty()) return nullptr;
  auto& q = it->second.q;
  auto pick = std::prev(q.end());
  if (near != std::thread::id{}) {
    auto k = std::find_if(q.rbegin(), q.rend(), [&](const Kept& e) { return e.thread == near; });
    if (k == q.rend()) return nullptr;
    pick = std::prev(k.base());
  }
  auto c = std::move(pick->c);
  q.erase(pick);
  it->second.total->fetch_sub(1, std::memory_order_relaxed);
  // An emptied queue stays for the connection that comes back next (the periodic sweep
  // lets it go): else each exchange would make and free the address's entry.
  return c;
}

std::unique_ptr<mux::ByteConn> SitePool::Take(const std::string& addr, std::thread::id near) {
  for (;;) {
    std::vector<std::unique_ptr<mux::ByteConn>> old;
    auto now = Clock::now();
    // The most recently used of those near (in the caller's loop's shard), else the most
    // recently used of any shard's.
    std::unique_ptr<mux::ByteConn> c;
    if (near != std::thread::id{}) c = TakeFrom(ShardOf(near), addr, near, now, old);
    while (!c) {
      Shard* best = nullptr;
      uint64_t best_seq = 0;
      for (auto& s : shards_) {
        core::MutexLock l(s.mu);
        auto it = s.idle.find(addr);
        if (it == s.idle.end() || it->second.q.empty()) continue;
        if (!best || it->second.q.back().seq > best_seq) best = &s, best_seq = it->second.q.back().seq;
      }
      if (!best) break;
      // Another taker may have emptied it meanwhile: then look again.
      c = TakeFrom(*best, addr, {}, now, old);
    }
    SweepOthers(now, old);
    for (auto& o : old) CloseLater(std::move(o), pool_);
    if (!c) return nullptr;
    // A site that closed an idle connection (or sent on it unasked) left it useless; a
    // live one has nothing to read. Nothing is outstanding on an idle connection.
    if (c->CanTryRead()) {
      char probe;
      core::Error err;
      size_t n = c->TryRead(&probe, 1, &err);
      if (err || n > 0) {
        CloseLater(std::move(c), pool_);
        continue;
      }
    }
    return c;
  }
}

void SitePool::Put(const std::string& addr, std::unique_ptr<mux::ByteConn> c, std::thread::id thread) {
  std::vector<std::unique_ptr<mux::ByteConn>> old;
  auto now = Clock::now();
  {
    Shard& s = ShardOf(thread);
    core::MutexLock l(s.mu);
    SweepLocked(s, now, old, false);
    auto& q = QueueLocked(s, addr);
    // The cap counts every shard's: a place is claimed before the connection is kept.
    size_t n = q.total->load(std::memory_order_relaxed);
    while (n < per_site_ && !q.total->compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    if (n < per_site_) {
      q.q.push_back(Kept{std::move(c), thread, now, seq_.fetch_add(1, std::memory_order_relaxed) + 1});
    } else {
      old.push_back(std::move(c));
      if (q.q.empty()) s.idle.erase(addr);
    }
  }
  SweepOthers(now, old);
  for (auto& o : old) CloseLater(std::move(o), pool_);
}

size_t SitePool::Idle(const std::string& addr) {
  // The shared count: a sum over the shards in turn could see a connection twice, taken
  // from one and put back in another meanwhile.
  core::MutexLock l(totals_mu_);
  auto it = totals_.find(addr);
  return it == totals_.end() ? 0 : it->second->load(std::memory_order_relaxed);
}

void SitePool::SweepLocked(Shard& s, Clock::time_point now, std::vector<std::unique_ptr<mux::ByteConn>>& out,
                           bool drop_empty) {
  auto limit = std::chrono::nanoseconds(max_idle_.Nanoseconds());
  for (auto it = s.idle.begin(); it != s.idle.end();) {
    auto& q = it->second.q;
    while (!q.empty() && now - q.front().since >= limit) {
      out.push_back(std::move(q.front().c));
      q.pop_front();
      it->second.total->fetch_sub(1, std::memory_order_relaxed);
    }
    it = q.empty() && drop_empty ? s.idle.erase(it) : std::next(it);
  }
}

void SitePool::SweepOthers(Clock::time_point now, std::vector<std::unique_ptr<mux::ByteConn>>& out) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t due = next_sweep_ns_.load(std::memory_order_relaxed);
  if (ns < due) return;
  const int64_t every = std::min<int64_t>(core::Second.Nanoseconds(), max_idle_.Nanoseconds());
  if (!next_sweep_ns_.compare_exchange_strong(due, ns + every, std::memory_order_relaxed)) return;
  for (auto& s : shards_) {
    core::MutexLock l(s.mu);
    SweepLocked(s, now, out);
  }
}

void SitePool::Sweep(Clock::time_point now) {
  std::vector<std::unique_ptr<mux::ByteConn>> old;
  for (auto& s : shards_) {
    core::MutexLock l(s.mu);
    SweepLocked(s, now, old);
  }
  for (auto& o : old) CloseLater(std::move(o), pool_);
}

void SitePool::CloseAll() {
  std::vector<std::unique_ptr<mux::ByteConn>> all;
  for (auto& s : shards_) {
    std::map<std::string, Queue, std::less<>> idle;
    {
      core::MutexLock l(s.mu);
      idle.swap(s.idle);
    }
    for (auto& [a, q] : idle) {
      q.total->fetch_sub(q.q.size(), std::memory_order_relaxed);
      for (auto& k : q.q) all.push_back(std::move(k.c));
    }
  }
  for (auto& c : all) CloseLater(std::move(c), pool_);
}

class Exchange;

struct StreamServer::Live {
  core::Mutex mu;
  std::map<Exchange*, std::weak_ptr<Exchange>> refs TC_GUARDED_BY(mu);
  bool closed TC_GUARDED_BY(mu) = false;
};

// One stream's exchanges, one after another. Every step runs on the exchange's strand;
// the completions of the stream and of the site connection are posted back to it.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Env> env, std::shared_ptr<StreamServer::Live> live, std::unique_ptr<mux::Stream> st)
      : env_(std::move(env)),
        live_(std::move(live)),
        st_(std::move(st)),
        strand_(mux::NewStrand()),
        timer_(mux::NewTimer(*strand_)) {}

  ~Exchange() {
    {
      core::MutexLock l(live_->mu);
      live_->refs.erase(this);
    }
    CloseLater(std::move(site_), env_->closer);
  }

  void Start() {
    auto self = shared_from_this();
    strand_->Post([self] { self->BeginHead(true); });
  }

  // From any thread.
  void Kill() {
    auto self = shared_from_this();
    strand_->Post([self] { self->Abort(); });
  }

 private:
  using Step = std::function<void(core::Error, size_t)>;

  // ---- timers and the end --------------------------------------------------------------

  // A deadline moves far more often than it passes (every piece of a reply pushes it on), so
  // the timer is left running and, when it fires early, set again for what is left.
  void Arm(core::Duration d) {
    auto dl = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
    deadline_ = dl;
    armed_ = true;
    if (timer_on_ && timer_at_ <= dl) return;
    StartTimer(dl);
  }
  void Disarm() { armed_ = false; }
  void StartTimer(std::chrono::steady_clock::time_point at) {
    uint64_t g = ++timer_gen_;
    timer_on_ = true;
    timer_at_ = at;
    auto now = std::chrono::steady_clock::now();
    auto wait = at > now ? at - now : std::chrono::steady_clock::duration::zero();
    // Weak: an ended exchange does not wait for its timer to let go of it.
    std::weak_ptr<Exchange> weak = weak_from_this();
    timer_->Start(core::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()),
                  [weak, g](bool fired) {
                    auto self = weak.lock();
                    if (!self || !fired || g != self->timer_gen_) return;
                    self->timer_on_ = false;
                    if (self->dead_ || !self->armed_) return;
                    if (std::chrono::steady_clock::now() < self->deadline_) {
                      self->StartTimer(self->deadline_);
                      return;
                    }
                    self->Abort();
                  });
  }
  void StopTimer() {
    armed_ = false;
    if (!timer_on_) return;
    ++timer_gen_;
    timer_on_ = false;
    timer_->Cancel();
  }

  // Ends everything: the stream is closed without completing a reply in progress, so the
  // relay aborts its client rather than pass on something that looks whole.
  void Abort() {
    if (dead_) return;
    dead_ = true;
    StopTimer();
    // Closing waits for its frame to go out: not on the loop's threads.
    if (st_) {
      auto self = shared_from_this();
      env_->closer->Post([self] { (void)self->st_->Close(); });
    }
    CloseSite();
  }

  void CloseSite() { CloseLater(std::move(site_), env_->closer); }

  // The exchange is over and the stream stays open for the next one, or is closed.
  void Finish(bool keep) {
    if (dead_) return;
    if (!keep) {
      Abort();
      return;
    }
    BeginHead(false);
  }

  // ---- the stream ----------------------------------------------------------------------

  // first: the read that starts a head, which a small buffer holds.
  void StreamRead(Step k, bool first = false) {
    size_t room = 0;
    char* p = in_.Room(in_.cap == 0 || (first && in_.Size() == 0) ? kFirstRead : kStreamRead, &room);
    // Done is posted to this strand once, straight from where the read ends. The continuation
    // and the owner wait in the exchange, so the callback is a pointer, kept without heap.
    read_k_ = std::move(k);
    read_hold_ = shared_from_this();
    st_->AsyncReadOn(*strand_, p, room, [this](core::Error e, size_t n) {
      auto self = std::move(read_hold_);
      if (dead_) return;
      if (!e && n == 0) e = mux::ErrEOF;
      if (!e) in_.Wrote(n);
      auto k = std::move(read_k_);
      k(e, n);
    });
  }

  // Writes the parts one after another; each stays valid until k runs.
  // parts is left with the room of the list written before, for a caller that keeps it.
  void StreamWrite(std::vector<std::string_view>&& parts, Step k) {
    out_parts_.swap(parts);
    parts.clear();
    out_next_ = 0;
    out_done_ = std::move(k);
    WriteNextPart();
  }
  void WriteNextPart() {
    while (out_next_ < out_parts_.size() && out_parts_[out_next_].empty()) out_next_++;
    if (out_next_ == out_parts_.size()) {
      auto k = std::move(out_done_);
      k(nullptr, 0);
      return;
    }
    std::string_view p = out_parts_[out_next_++];
    // A small part goes from this strand: the idle connection takes it at once, a busy one
    // gets a copy queued, so there is no trip to the session's strand and back (the
    // session's thread, which every stream of the connection shares, is spared the send or
    // at least the completion). A large one is left to the session's thread, so that the
    // site's next piece is read here meanwhile.
    if (p.size() < kCoalesce) {
      core::Error e;
      size_t took = st_->TryWriteQueued(p, &e);
      if (e) {
        Abort();
        return;
      }
      if (took == p.size()) return WriteNextPart();
      p.remove_prefix(took);
    }
    auto self = shared_from_this();
    st_->AsyncWriteInPlace(p, [self](core::Error e, size_t n) {
      self->strand_->Post([self, e, n] {
        if (self->dead_) return;
        if (e) {
          self->Abort();
          return;
        }
        self->WriteNextPart();
      });
    });
  }

  // ---- the site connection -------------------------------------------------------------

  // What the socket takes at once goes from this strand; only the rest waits on the
  // connection's, which saves two hops for a request that fits.
  // bufs keeps its room when the socket takes it all at once.
  void SiteWrite(std::vector<std::string_view>&& bufs, Step k) {
    mux::ByteConn* c = site_.get();
    if (c->CanTrySend() && bufs.size() <= 8) {
      core::Error e;
      size_t n = c->TrySend(bufs, &e);
      if (e) {
        k(e, n);
        return;
      }
      size_t i = 0;
      while (i < bufs.size() && n >= bufs[i].size()) n -= bufs[i++].size();
      if (i == bufs.size()) {
        k(nullptr, 0);
        return;
      }
      bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(i));
      bufs.front().remove_prefix(n);
    }
    auto self = shared_from_this();
    if (mux::SameLoop(c->strand(), *strand_)) {
      // One loop: the write starts here and its end goes on in place, no post either way.
      c->Write(std::move(bufs), [self, k = std::move(k)](core::Error e, size_t n) mutable {
        if (self->dead_) return;
        k(e, n);
      });
      return;
    }
    c->strand().Post([self, c, bufs = std::move(bufs), k = std::move(k)]() mutable {
      c->Write(std::move(bufs), [self, k = std::move(k)](core::Error e, size_t n) mutable {
        self->strand_->Post([self, k = std::move(k), e, n] {
          if (self->dead_) return;
          k(e, n);
        });
      });
    });
  }

  void SiteRead(Step k) { SiteReadInto(rbuf_, std::move(k), false); }

  // now: bytes that are likely waiting (the next piece of a reply in full flow) are taken
  // on this strand without a hop; a read that would wait goes to the connection's strand.
  void SiteReadInto(Buf& b, Step k, bool now) {
    size_t room = 0;
    char* p = b.Room(b.cap == 0 ? kFirstRead : b.Size() == 0 ? kSiteRead : kCoalesce, &room);
    mux::ByteConn* c = site_.get();
    if (now && inline_depth_ < 4 && c->CanTryRead()) {
      core::Error e;
      size_t n = c->TryRead(p, room, &e);
      if (e || n > 0) {
        if (!e) b.Wrote(n);
        ++inline_depth_;
        k(e, n);
        --inline_depth_;
        return;
      }
    }
    // The continuation and the buffer wait in the exchange, so a callback holds no more than
    // a pointer, which a function keeps without heap.
    site_k_ = std::move(k);
    site_b_ = &b;
    if (mux::SameLoop(c->strand(), *strand_)) {
      // The connection is on this strand's loop (dialed beside it, or kept by this thread):
      // the read starts here and its end goes on in place, with no post either way.
      site_hold_ = shared_from_this();
      c->ReadSome(p, room, [this](core::Error e, size_t n) {
        auto self = std::move(site_hold_);
        SiteReadDone(std::move(e), n);
      });
      return;
    }
    // The read's arguments and outcome wait in the exchange too, so each hop's job is a
    // pointer as well; the owner is let go of back on this strand.
    site_hold_ = shared_from_this();
    site_rc_ = c;
    site_rp_ = p;
    site_rroom_ = room;
    // The hops are a job the exchange keeps, so neither takes a block of the loops'.
    site_hop_.step = &Exchange::SiteReadStart;
    c->strand().PostJob(site_hop_);
  }
  void SiteReadStart() {
    site_rc_->ReadSome(site_rp_, site_rroom_, [this](core::Error e, size_t n) {
      site_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      site_re_ = std::move(e);
      site_rn_ = n;
      // The job's post to the site's strand ran already: it may go again.
      site_hop_.step = &Exchange::SiteReadBack;
      strand_->PostJob(site_hop_);
    });
  }
  void SiteReadBack() {
    auto self = std::move(site_hold_);
    SiteReadDone(std::move(site_re_), site_rn_, false);
  }
  // here: on the connection's own thread.
  void SiteReadDone(core::Error e, size_t n, bool here = true) {
    if (here) site_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (dead_) return;
    if (!e && n == 0) e = mux::ErrEOF;
    if (!e) site_b_->Wrote(n);
    auto k = std::move(site_k_);
    k(e, n);
  }

  // ---- the request's head --------------------------------------------------------------

  void BeginHead(bool first) {
    if (!first && in_.Size() == 0) {
      // A kept-alive stream waits for its next request holding no buffer: its wait is for
      // readiness, and room is made once bytes are there.
      in_ = Buf{};
      rbuf_ = Buf{};
      next_ = Buf{};
      ubuf_.reset();
      for (std::string* b : {&out_buf_, &out_head_, &out_req_, &reply_fields_.names(), &field_copy_, &fields_.names(),
                             &req_copy_, &xff_})
        keptStrings::Put(*b, kKeptString);
      keptFieldLists::Put(reply_fields_.list(), kKeptFields);
      keptFieldLists::Put(fields_.list(), kKeptFields);
      ClearStash();
      st_->Shrink();
    }
    // The stream's one parser, made anew in place for each request.
    if (parser_) {
      parser_->Reset();
    } else {
      parser_ = std::make_unique<http::detail::RequestParser>(kMaxHead);
      // The fields stay views into in_ until the head for the site is written.
      parser_->InPlaceFields();
    }
    head_fed_ = 0;
    head_begun_ = first || in_.Size() > 0;
    Arm(head_begun_ ? env_->limits.head : env_->limits.idle);
    ParseHead();
  }

  void ParseHead() {
    while (in_.Size() > head_fed_) {
      // The parser takes the head a line at a time; what it took stays in the buffer until
      // the route is known, for the server may have to read it all.
      size_t used = 0;
      std::string why;
      auto s = parser_->Put(in_.View().substr(head_fed_), &used, &why);
      head_fed_ += used;
      if (parser_->HeaderDone()) {
        Disarm();
        OnHead(head_fed_);
        return;
      }
      if (s == http::detail::RequestParser::Status::kOk && used > 0) continue;
      if (s != http::detail::RequestParser::Status::kNeedMore || in_.Size() > kMaxHead + 4096) {
        // The server answers broken heads in its own words.
        Fallback();
        return;
      }
      break;
    }
    bool first = in_.Size() == 0;
    // No owner in the continuation: the read's callback holds the exchange.
    if (head_begun_ || in_.cap > 0) return StreamRead([this](core::Error e, size_t) { MoreHead(e); }, first);
    read_hold_ = shared_from_this();
    st_->AsyncWaitReadableOn(*strand_, [this](core::Error e) {
      auto self = std::move(read_hold_);
      if (dead_) return;
      if (e) return Abort();
      // What is there is taken at once; nothing there means the end or a fault, which the
      // read tells.
      size_t room = 0;
      char* p = in_.Room(kFirstRead, &room);
      core::Error err;
      size_t got = st_->TryRead(p, room, &err);
      if (err) return Abort();
      if (got == 0) return StreamRead([this](core::Error e, size_t) { MoreHead(e); }, true);
      in_.Wrote(got);
      MoreHead(nullptr);
    });
  }

  // More of the head came, or the stream failed.
  void MoreHead(const core::Error& e) {
    if (e) {
      Abort();
      return;
    }
    if (!head_begun_) {
      head_begun_ = true;
      Arm(env_->limits.head);
    }
    ParseHead();
  }

  void Fallback() {
    Disarm();
    dead_ = true;
    std::string prefix(in_.View());
    in_ = Buf{};
    env_->fallback->ServeConn(std::make_unique<PrefixedStream>(std::move(st_), std::move(prefix)));
  }

  // Whether the request is a plain one for the installation; all else is the server's.
  // The parsed head's fields stay in place, in fields_.
  bool Plain(http::detail::ParsedHead& ph) {
    if (ph.version != 11 || ph.method == "CONNECT" || ph.method == "PRI") return false;
    auto u = url::ParseRequestURI(ph.target);
    if (!u.ok() || !u->host.empty()) return false;
    TakeString(fields_.names());
    keptFieldLists::Take(fields_.list());
    fields_.Assign(ph.fields);
    if (fields_.Count("Host") != 1) return false;
    if (fields_.Has("Expect") || fields_.Has("Upgrade")) return false;
    const std::string& p = u->path;
    if (std::string clean = core::path::Clean(p); clean != p && !(p.size() > 1 && p.back() == '/' && clean + "/" == p))
      return false;
    if (p.rfind("/_tarvocloud/", 0) == 0) return false;
    if (env_->has_cc && (p.rfind("/api/v1/cc/", 0) == 0 || p == "/api/v1/cc")) return false;
    if (const auto* nbl = fields_.First("X-Cloud-Nbl"); nbl && !nbl->value.empty()) return false;
    if (util::IsWebSocketFields(fields_) || util::IsRTSPOverHTTPFields(fields_)) return false;
    // Each field of the request the exchange reads is set here, so it is not made anew
    // (a whole request, its maps and strings) for every exchange.
    req_.method = ph.method;
    req_.url = std::move(*u);
    req_.host = fields_.First("Host")->value;
    fields_.Drop("Host");
    req_.remote_addr = st_->RemoteAddr();
    req_.close = !ph.keep_alive;
    req_.content_length = ph.chunked ? -1 : ph.has_length ? static_cast<int64_t>(ph.length) : 0;
    return true;
  }

  // The fields leave the read buffer: the head for the site waits for the pool.
  void KeepRequestFields() {
    size_t n = 0;
    for (const auto& f : fields_.list()) n += f.value.size();
    req_copy_.clear();
    TakeString(req_copy_);
    req_copy_.reserve(n);
    for (auto& f : fields_.list()) {
      // Reserved ahead: nothing appended here moves what the views already point at.
      size_t at = req_copy_.size();
      req_copy_.append(f.value);
      f.value = std::string_view(req_copy_).substr(at, f.value.size());
    }
  }

  void OnHead(size_t head_len) {
    if (!Plain(parser_->Head())) {
      Fallback();
      return;
    }
    in_.Consume(head_len);
    start_ = core::Now();
    sse_ = util::HeaderContains(req_, "Accept", "text/event-stream");
    status_ = 0;
    std::shared_ptr<TokenExchanger> tex = env_->tex ? env_->tex->Get() : nullptr;
    if (const auto* auth = fields_.First("Authorization"); tex && auth && auth->value.starts_with("Bearer ")) {
      env_->log.Debug("try exchange cloud token to tvn token");
      auto self = shared_from_this();
      KeepRequestFields();
      env_->pool->Post([self, tex, token = std::string(auth->value.substr(7))] {
        auto answer = std::make_shared<core::Result<TokenAnswer>>(tex->ExchangeToken(token));
        self->strand_->Post([self, answer] {
          if (self->dead_) return;
          self->OnExchanged(*answer);
        });
      });
      return;
    }
    Direct();
  }

  void OnExchanged(const core::Result<TokenAnswer>& answer) {
    if (!answer.ok()) {
      env_->log.WithError(answer.error()).Error("failed exchange cloud token to tvn token");
      Reply(500, "failed exchange cloud token to tvn token with error: " + answer.error().Message());
      return;
    }
    // The new values are held beside the copied fields, whose views they join.
    fields_.Drop("Authorization");
    auth_ = "Bearer " + answer->TokenValue;
    fields_.Add("Authorization", auth_);
    if (!answer->TokenName.empty()) {
      fields_.Drop(http::CanonicalHeaderKey(answer->TokenName));
      token_value_ = answer->TokenValue;
      fields_.Add(answer->TokenName, token_value_);
    }
    Direct();
  }

  // A reply of the agent's own; the stream closes after it (the body may be unread).
  void Reply(int status, std::string text) {
    status_ = status;
    LogLine();
    out_head_ = core::Sprintf("HTTP/1.1 %d %s\r\n", status, http::StatusText(status));
    if (!text.empty()) out_head_ += "Content-Type: text/plain; charset=utf-8\r\n";
    out_head_ += core::Sprintf("Connection: close\r\nContent-Length: %d\r\nDate: %s\r\n\r\n", text.size(), DateNow());
    out_head_ += text;
    auto self = shared_from_this();
    StreamWrite({out_head_}, [self](core::Error, size_t) { self->Abort(); });
  }

  void LogLine() {
    if (!env_->log.Enabled(logging::Level::kDebug)) return;
    auto l = env_->log.WithFields({{"url", http::MaskTarget(req_.url.String())},
                                   {"method", req_.method},
                                   {"latency", core::Now().Sub(start_).String()}});
    if (sse_) {
      l.Debug("sseProxyHandler");
      return;
    }
    l.With("status", status_).Debug("proxyHandler");
  }

  // ---- the request to the site ---------------------------------------------------------

  void Direct() {
    auto [prefix, path] = SplitToPrefixAndNewPath(env_->cfg, req_.url.path);
    auto [host, suffix] = HostAndSuffix(env_->cfg, prefix);
    req_.url.scheme = "http";
    req_.url.host = host;
    req_.url.path = suffix + path;
    req_.url.raw_path.clear();
    if (env_->log.Enabled(logging::Level::kDebug))
      env_->log.WithFields({{"method", req_.method}, {"url", http::MaskTarget(req_.url.String())}})
          .Debug("request to private");

    // The request's fields, in place: the hop ones go, the framing is this side's.
    bool te_trailers = fields_.AnyHasToken("Te", "trailers");
    fields_.DropHop();
    if (te_trailers) fields_.Add("Te", "trailers");
    fields_.Drop("Content-Length");
    if (auto hp = net::SplitHostPort(req_.remote_addr); hp.ok() && !hp->first.empty()) {
      xff_.clear();
      TakeString(xff_);
      fields_.AppendJoined("X-Forwarded-For", xff_);
      if (!xff_.empty()) xff_ += ", ";
      xff_ += hp->first;
      fields_.Drop("X-Forwarded-For");
      fields_.Add("X-Forwarded-For", xff_);
    }
    if (fields_.Check() || !http::ValidHeaderFieldValue(req_.host) || req_.url.host.empty()) {
      Reply(502, "");
      return;
    }
    // One pass into the stream's buffer for it.
    std::string target = req_.url.RequestURI();
    const std::string& host_line = req_.host.empty() ? req_.url.host : req_.host;
    out_req_.clear();
    TakeString(out_req_);
    out_req_.reserve(req_.method.size() + target.size() + host_line.size() + 32);
    for (std::string_view p :
         {std::string_view(req_.method), std::string_view(" "), std::string_view(target),
          std::string_view(" HTTP/1.1\r\nHost: "), std::string_view(host_line), std::string_view("\r\n")})
      out_req_ += p;
    fields_.AppendLines(out_req_);
    if (req_.content_length > 0)
      out_req_ += core::Sprintf("Content-Length: %d\r\n", req_.content_length);
    else if (req_.content_length < 0)
      out_req_ += "Transfer-Encoding: chunked\r\n";
    else if (req_.method == "POST")
      out_req_ += "Content-Length: 0\r\n";
    out_req_ += "\r\n";
    req_head_sent_ = false;
    // A kept stream's requests go to the same site, mostly: its address is formed once.
    if (req_.url.host != site_host_) {
      std::string port = req_.url.Port();
      site_addr_ = net::JoinHostPort(req_.url.Hostname(), port.empty() ? "80" : port);
      site_host_ = req_.url.host;
    }
    reused_ = false;
    // This runs on the exchange's strand, so this thread is its loop's.
    site_thread_.store({}, std::memory_order_relaxed);
    if (auto c = env_->sites->Take(site_addr_, std::this_thread::get_id())) {
      site_ = std::move(c);
      reused_ = true;
      Upload();
      return;
    }
    Dial();
  }

  // Without a thread: a site that does not answer holds up no other dial. On this
  // exchange's loop, so the site's completions come back without waking another thread.
  void Dial() {
    auto self = shared_from_this();
    mux::AsyncDialTCPBeside(*strand_, site_addr_, env_->limits.connect,
                            [self](core::Result<std::unique_ptr<mux::ByteConn>> r) {
                              auto c = std::make_shared<core::Result<std::unique_ptr<mux::ByteConn>>>(std::move(r));
                              self->strand_->Post([self, c] {
                                if (self->dead_) {
                                  if (c->ok()) CloseLater(std::move(**c), self->env_->closer);
                                  return;
                                }
                                if (!c->ok()) {
                                  self->Reply(502, "");
                                  return;
                                }
                                self->site_ = std::move(**c);
                                self->Upload();
                              });
                            });
  }

  // Sends the head and what there is of the body, then waits for more of it.
  void Upload() {
    bool chunked = req_.content_length < 0;
    size_t got = 0;
    if (!parser_->Done()) {
      if (!ubuf_) ubuf_ = std::make_unique_for_overwrite<char[]>(kUpload);
      parser_->SetBodyBuffer(ubuf_.get(), kUpload);
      while (in_.Size() > 0 && !parser_->Done() && parser_->BodyWritten() < kUpload) {
        size_t used = 0;
        std::string why;
        auto s = parser_->Put(in_.View(), &used, &why);
        in_.Consume(used);
        if (s == http::detail::RequestParser::Status::kError) {
          Abort();
          return;
        }
        if (used == 0) break;
      }
      got = parser_->BodyWritten();
    }
    std::vector<std::string_view>& bufs = upload_bufs_;
    bufs.clear();
    if (!req_head_sent_) bufs.push_back(out_req_);
    if (got > 0) {
      if (chunked) {
        frame_ = Hex(got) + "\r\n";
        bufs.push_back(frame_);
      }
      bufs.emplace_back(ubuf_.get(), got);
      if (chunked) bufs.push_back("\r\n");
    }
    bool done = parser_->Done();
    if (done && chunked) bufs.push_back("0\r\n\r\n");
    if (bufs.empty()) {
      Arm(env_->limits.body);
      StreamRead([this](core::Error e, size_t) {
        if (e) {
          Abort();  // the body ended early
          return;
        }
        Upload();
      });
      return;
    }
    bool first = !req_head_sent_;
    req_head_sent_ = true;
    Arm(env_->limits.site);
    // As SiteRead's callback in ReadReply: the end holds the exchange, a function holds this
    // callback in place.
    SiteWrite(std::move(bufs), [this, done, first](core::Error e, size_t) {
      auto self = shared_from_this();
      if (e) {
        // A kept-alive connection the site closed meanwhile: one more try on a fresh one
        // when nothing of the body was taken yet and sending the request twice is harmless.
        if (first && self->reused_ && self->parser_->Done() && self->req_.content_length == 0 &&
            SafeToRepeat(self->req_.method)) {
          self->CloseSite();
          self->req_head_sent_ = false;
          self->reused_ = false;
          self->Dial();
          return;
        }
        self->SiteFailed();
        return;
      }
      if (done) {
        self->Disarm();
        self->BeginReply();
      } else {
        self->Upload();
      }
    });
  }

  void SiteFailed() {
    CloseSite();
    if (!head_out_) {
      Reply(502, "");
      return;
    }
    Abort();
  }

  // ---- the site's reply ----------------------------------------------------------------

  // The stream's one reply parser, made anew in place for each reply.
  void NewReplyParser() {
    fields_kept_ = false;
    if (rparser_) {
      rparser_->Reset();
      return;
    }
    rparser_ = std::make_unique<http::detail::ResponseParser>(kMaxHead);
    // The site's fields stay in the read buffer until the head for the relay is written.
    rparser_->InPlaceFields();
  }

  // The reply's fields leave the read buffer, which is about to take more of the reply.
  void KeepFields() {
    if (fields_kept_) return;
    fields_kept_ = true;
    auto& fields = rparser_->Head().fields;
    size_t n = 0;
    for (const auto& [k, v] : fields) n += k.size() + v.size();
    field_copy_.clear();
    TakeString(field_copy_);
    field_copy_.reserve(n);
    for (auto& [k, v] : fields) {
      // Reserved ahead: nothing appended here moves what the views already point at.
      size_t at = field_copy_.size();
      field_copy_.append(k);
      field_copy_.append(v);
      k = std::string_view(field_copy_).substr(at, k.size());
      v = std::string_view(field_copy_).substr(at + k.size(), v.size());
    }
  }

  // Whether the site's reply has a field of this name.
  bool HasField(std::string_view name) const {
    for (const auto& f : rparser_->Head().fields)
      if (core::strings::EqualFold(f.first, name)) return true;
    return false;
  }

  void BeginReply() {
    NewReplyParser();
    if (req_.method == "HEAD") rparser_->SkipBody();
    head_out_ = false;
    pre_.clear();
    got_reply_byte_ = false;
    if (rbuf_.Size() > 0) {
      Consume();
      return;
    }
    ReadReply();
  }

  void ReadReply() {
    Arm(env_->limits.site);
    auto self = shared_from_this();
    // No owner in the callback (a function then holds it in place): SiteReadInto calls it
    // either from here, where self is held, or from an end that holds the exchange itself.
    SiteRead([this](core::Error e, size_t) {
      auto self = shared_from_this();
      if (e) {
        self->Disarm();
        self->SiteEnded(e);
        return;
      }
      self->got_reply_byte_ = true;
      self->Consume();
    });
  }

  void SiteEnded(const core::Error& e) {
    if (!rparser_->HeaderDone()) {
      // A kept-alive connection closed before any reply: the request may have gone nowhere,
      // or the site may have acted on it; only a request that changes nothing goes again.
      if (!got_reply_byte_ && reused_ && req_.content_length == 0 && SafeToRepeat(req_.method) &&
          mux::IsOrdinaryEnd(e)) {
        CloseSite();
        req_head_sent_ = false;
        reused_ = false;
        rbuf_ = Buf{};
        Dial();
        return;
      }
      SiteFailed();
      return;
    }
    // A reply that runs to the end of the connection is whole only at a clean end: a reset
    // (or any other fault) cuts it off.
    if (core::errors::Is(e, mux::ErrEOF) && rparser_->PutEOF()) {
      CloseSite();
      site_close_ = true;
      Forward({}, true);
      return;
    }
    // Cut off mid-body: the client must not take it for the whole reply. What came is
    // passed on before the stream ends.
    if (!head_out_) {
      out_head_.clear();
      ClientHead(pre_, out_head_);
      head_out_ = true;
      if (BodyAllowed(status_) && req_.method != "HEAD") out_head_ += pre_;
      auto self = shared_from_this();
      StreamWrite({out_head_}, [self](core::Error, size_t) { self->Abort(); });
      return;
    }
    Abort();
  }

  // Feeds what arrived to the reply parser and forwards the head and body it yields.
  void Consume() {
    size_t used = 0;
    std::string why;
    auto s = rparser_->Put(rbuf_.View(), &used, &why);
    if (s == http::detail::ResponseParser::Status::kError ||
        s == http::detail::ResponseParser::Status::kHeaderTooLarge) {
      SiteFailed();
      return;
    }
    if (!rparser_->HeaderDone()) {
      ReadReply();
      return;
    }
    const auto& rh = rparser_->Head();
    if (rh.status >= 100 && rh.status <= 199) {
      rbuf_.Consume(used);
      if (rh.status == 101) {
        SiteFailed();  // nothing asked for a switch
        return;
      }
      // Interim replies stay between the agent and the site.
      NewReplyParser();
      if (req_.method == "HEAD") rparser_->SkipBody();
      if (rbuf_.Size() > 0)
        Consume();
      else
        ReadReply();
      return;
    }
    // Copied into room the exchange keeps from one reply to the next.
    std::vector<std::string_view>& pieces = pieces_;
    pieces.assign(rparser_->Body().begin(), rparser_->Body().end());
    bool done = rparser_->Done();
    if (!head_out_) {
      size_t have = pre_.size();
      for (auto v : pieces) have += v.size();
      if (!HeadReady(have, done)) {
        // The type is told from the first bytes: they wait for a few more.
        for (auto v : pieces) pre_.append(v);
        KeepFields();
        rbuf_.Consume(used);
        ReadReply();
        return;
      }
      if (!pre_.empty()) pieces.insert(pieces.begin(), std::string_view(pre_));
    }
    // The views stay valid until the writes are done: nothing reads into the buffer meanwhile.
    used_ = used;
    Forward(pieces, done);
  }

  // Whether the client's head can go: a reply without a type waits for the bytes that tell it.
  bool HeadReady(size_t have, bool done) {
    const auto& rh = rparser_->Head();
    if (done || HasField("Content-Type") || !BodyAllowed(rh.status) || req_.method == "HEAD") return true;
    if (!rh.has_length) return true;  // relayed as it comes, typed or not
    return have >= std::min<uint64_t>(rh.length, 512);
  }

  // The head for the relay, written in one pass into out: the site's fields less the hop
  // ones, in the order of their canonical names (a field's values in the order they came),
  // with the framing, type, date and close this side adds.
  void ClientHead(std::string_view first_bytes, std::string& out) {
    auto& rh = rparser_->Head();
    bool body_ok = BodyAllowed(rh.status);
    bool head_req = req_.method == "HEAD";
    bool keep = !req_.close;
    chunk_out_ = false;
    TakeString(reply_fields_.names());
    keptFieldLists::Take(reply_fields_.list());
    reply_fields_.Assign(rh.fields);
    reply_fields_.DropHop();
    int64_t declared = -1;
    if (const auto* cl = reply_fields_.First("Content-Length"); cl && !cl->value.empty()) {
      std::string_view v = cl->value;
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size() && n >= 0)
        declared = n;
      else
        reply_fields_.Drop("Content-Length");
    }
    // What this side adds, each under a name no field of the site's has by now.
    std::string_view ctype;
    if (body_ok && !head_req) {
      if (declared < 0) chunk_out_ = true;  // a reply of unknown length goes on as it comes
      if (!reply_fields_.Has("Content-Type") && !first_bytes.empty() && !chunk_out_)
        ctype = http::DetectContentTypeView(first_bytes);
    }
    // The thread's own text, unchanged until its next call: the head is written before.
    std::string_view date;
    if (!reply_fields_.Has("Date")) date = DateNow();
    if (chunk_out_) reply_fields_.Add("Transfer-Encoding", "chunked");
    if (!ctype.empty()) reply_fields_.Add("Content-Type", ctype);
    if (!date.empty()) reply_fields_.Add("Date", date);
    if (!keep) reply_fields_.Add("Connection", "close");
    std::string_view reason = http::StatusText(rh.status);
    char code[16];
    auto [cend, cec] = std::to_chars(code, code + sizeof code, rh.status);
    (void)cec;
    out.reserve(out.size() + 64);
    out += "HTTP/1.1 ";
    out.append(code, cend);
    out += ' ';
    out += reason;
    out += "\r\n";
    // As every head writer here does: nothing in a value ends its line early.
    reply_fields_.AppendLines(out);
    out += "\r\n";
    status_ = rh.status;
  }

  // s held until the write that views it ends; s is left empty.
  std::string_view Stash(std::string& s) {
    if (stash_spare_.empty())
      stash_.emplace_back();
    else
      stash_.splice(stash_.end(), stash_spare_, stash_spare_.begin());
    stash_.back().swap(s);
    s.clear();
    return stash_.back();
  }
  void ClearStash() {
    for (auto& x : stash_) keptStrings::Put(x, kKeptString);
    stash_spare_.splice(stash_spare_.end(), stash_);
  }

  void Forward(const std::vector<std::string_view>& pieces, bool done) {
    if (done) ReleaseSite();
    std::vector<std::string_view>& parts = fwd_parts_;
    parts.clear();
    out_buf_.clear();
    TakeString(out_buf_);
    if (!head_out_) {
      std::string_view first = !pieces.empty() ? pieces.front() : std::string_view(pre_);
      ClientHead(first, out_buf_);
      head_out_ = true;
    }
    bool body_ok = BodyAllowed(status_) && req_.method != "HEAD";
    if (body_ok) {
      if (chunk_out_) {
        for (auto v : pieces) {
          if (v.empty()) continue;
          out_buf_ += Hex(v.size());
          out_buf_ += "\r\n";
          out_buf_.append(v);
          out_buf_ += "\r\n";
        }
        if (done) out_buf_ += "0\r\n\r\n";
      } else {
        for (auto v : pieces) {
          if (v.size() < kCoalesce) {
            out_buf_.append(v);
          } else {
            if (!out_buf_.empty()) {
              parts.push_back(Stash(out_buf_));
            }
            parts.push_back(v);
          }
        }
      }
    }
    if (!out_buf_.empty()) parts.push_back(Stash(out_buf_));
    Arm(env_->limits.site);
    auto self = shared_from_this();
    // The next piece of the body is read while this one goes out; the write is started
    // first, so the read may complete at once.
    bool ahead = !done && site_;
    if (ahead) ahead_ = reading_ = true;
    writing_ = true;
    // No owner in the callback: it runs only from WriteNextPart, whose caller holds the
    // exchange, and a function keeps a pointer and a flag in place, with no heap.
    StreamWrite(std::move(parts), [this, done](core::Error, size_t) {
      auto self = shared_from_this();
      self->writing_ = false;
      self->ClearStash();
      self->pre_.clear();
      self->rbuf_.Consume(self->used_);
      self->used_ = 0;
      if (done) {
        self->Complete();
        return;
      }
      self->Resume();
    });
    // No owner in the continuation: self is held here, or by the read's callback.
    if (ahead && !dead_ && site_)
      SiteReadInto(
          next_,
          [this](core::Error e, size_t) {
            reading_ = false;
            ahead_err_ = e;
            Resume();
          },
          true);
  }

  // Once both the write and the read ahead are over.
  void Resume() {
    if (writing_ || reading_) return;
    if (!ahead_) {
      ReadReply();
      return;
    }
    ahead_ = false;
    if (ahead_err_) {
      Disarm();
      SiteEnded(std::exchange(ahead_err_, nullptr));
      return;
    }
    if (rbuf_.Size() == 0) {
      std::swap(rbuf_, next_);
    } else {
      size_t room = 0;
      char* p = rbuf_.Room(next_.Size(), &room);
      std::memcpy(p, next_.View().data(), next_.Size());
      rbuf_.Wrote(next_.Size());
      next_.beg = next_.end = 0;
    }
    Consume();
  }

  // The site's reply is whole: its connection goes back before the last bytes reach the
  // client, who may ask again at once. Only when the reply ended on its own framing with
  // nothing after it.
  void ReleaseSite() {
    const auto& rh = rparser_->Head();
    if (site_ && !site_close_ && rh.keep_alive && !rh.to_eof && used_ == rbuf_.Size()) {
      env_->sites->Put(site_addr_, std::move(site_), site_thread_.load(std::memory_order_relaxed));
    } else if (site_) {
      CloseSite();
    }
    site_close_ = false;
  }

  // The whole reply went out.
  void Complete() {
    Disarm();
    LogLine();
    rbuf_.beg = rbuf_.end = 0;
    reused_ = false;
    Finish(!req_.close);
  }

  std::shared_ptr<Env> env_;
  std::shared_ptr<StreamServer::Live> live_;
  std::unique_ptr<mux::Stream> st_;
  std::unique_ptr<mux::Strand> strand_;
  std::unique_ptr<mux::Timer> timer_;
  uint64_t timer_gen_ = 0;
  bool timer_on_ = false, armed_ = false;
  std::chrono::steady_clock::time_point timer_at_, deadline_;
  bool dead_ = false;

  Buf in_, rbuf_, next_;
  bool ahead_ = false, reading_ = false, writing_ = false;
  int inline_depth_ = 0;
  core::Error ahead_err_;
  std::unique_ptr<http::detail::RequestParser> parser_;
  std::unique_ptr<http::detail::ResponseParser> rparser_;
  bool head_begun_ = false;
  size_t head_fed_ = 0;
  http::Request req_;
  // The request's fields: views into in_ (or req_copy_ once the head waits for the pool),
  // and the values this side adds.
  http::FieldList fields_;
  std::string req_copy_, xff_, auth_, token_value_;
  core::Time start_;
  bool sse_ = false;
  int status_ = 0;

  std::unique_ptr<mux::ByteConn> site_;
  // Where the site connection's completions run, once one has.
  std::atomic<std::thread::id> site_thread_{};
  // The site's address, and the URL host it was formed from.
  std::string site_addr_, site_host_;
  bool reused_ = false, site_close_ = false;
  std::string out_req_, frame_;
  bool req_head_sent_ = false;
  std::unique_ptr<char[]> ubuf_;

  bool head_out_ = false, chunk_out_ = false, got_reply_byte_ = false;
  std::string pre_, out_buf_, out_head_;
  // The site's reply head while the head for the relay is written, and its fields' bytes
  // when the read buffer had to let them go.
  http::FieldList reply_fields_;
  std::string field_copy_;
  using keptFieldLists = core::KeptBuffers<std::vector<http::FieldList::Field>, struct keptFieldListsTag, 64>;
  static constexpr size_t kKeptFields = 64;
  bool fields_kept_ = false;
  // Pieces a write holds views into; a list stays where it is as it grows and holds nothing
  // while empty.
  // Strings the write in flight views; their nodes are kept for the next exchange on the
  // stream, and their room goes back to the thread's kept strings.
  std::list<std::string> stash_, stash_spare_;
  std::vector<std::string_view> fwd_parts_, pieces_, upload_bufs_;
  size_t used_ = 0;

  std::vector<std::string_view> out_parts_;
  size_t out_next_ = 0;
  Step out_done_;
  // The continuations of the stream's read and the site's read in flight (one of each at a
  // most), which hold no owner: the callbacks they wait for hold the exchange.
  Step read_k_, site_k_;
  Buf* site_b_ = nullptr;
  // A step of the exchange posted as a kept job: one read of the site is out at a time, and
  // its two hops follow one another.
  struct stepJob final : mux::Strand::Job {
    explicit stepJob(Exchange* e) : ex(e) {}
    void Run() override { (ex->*step)(); }
    Exchange* ex;
    void (Exchange::*step)() = nullptr;
  };
  stepJob site_hop_{this};
  // A read of the site connection on its own strand: what it reads into, and its outcome.
  mux::ByteConn* site_rc_ = nullptr;
  char* site_rp_ = nullptr;
  size_t site_rroom_ = 0, site_rn_ = 0;
  core::Error site_re_;
  // The owner while the stream's read (or wait) is out, and while the site's is; each is let
  // go by the callback it waits for. The stream and the site connection, which the exchange
  // owns, hold those callbacks: the same cycle a callback holding an owner makes, with no
  // heap for the callback.
  std::shared_ptr<Exchange> read_hold_, site_hold_;
};

StreamServer::StreamServer(std::shared_ptr<Env> env) : env_(std::move(env)), live_(std::make_shared<Live>()) {}

StreamServer::~StreamServer() = default;

void StreamServer::Serve(std::unique_ptr<mux::Stream> st) {
  auto ex = std::make_shared<Exchange>(env_, live_, std::move(st));
  {
    core::MutexLock l(live_->mu);
    if (live_->closed) return;
    live_->refs[ex.get()] = ex;
  }
  ex->Start();
}

void StreamServer::CloseAll() {
  std::vector<std::shared_ptr<Exchange>> all;
  {
    core::MutexLock l(live_->mu);
    live_->closed = true;
    for (auto& [p, w] : live_->refs)
      if (auto s = w.lock()) all.push_back(std::move(s));
  }
  for (auto& e : all) e->Kill();
}

}  // namespace local_tarvocloud::tarvorp::agent::loop
