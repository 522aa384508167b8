#include "platform/http/conn_transport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/ctx/ctx.h"
#include "platform/http/header_check.h"
#include "platform/http/parser.h"
#include "platform/http/server.h"
#include "platform/http/shares.h"
#include "platform/net/rate.h"
#include "platform/net/reactor.h"

namespace http {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrSiteTooSlowSentinel("http: the site took the request too slowly");
}  // namespace
constinit const core::Error& ErrSiteTooSlow = kErrSiteTooSlowSentinel.error;

// dial and max_idle are set before the state is shared and only read after.
struct ConnTransport::State {
  Dialer dial;
  AsyncDialer async_dial;
  size_t max_idle;
  int64_t max_idle_ns = 0;  // 0: no limit
  int64_t wait_ns = 0;      // the waits without a thread; 0: no limit
  // The floor on a request's rate while it waits for room (bytes a second over the window).
  int64_t min_rate = ServerOptions{}.min_rate;
  core::Duration rate_window = ServerOptions{}.rate_window;
  // Exchanges on many threads take and put back connections of one transport all the
  // time: each thread keeps to a shard of its own (and its lock and cache lines), and
  // looks at the others only when its own is empty. The cap counts all of them.
  static constexpr size_t kShards = 8;  // the 3 bits ShardIndex takes
  struct Idle {
    std::unique_ptr<net::Conn> conn;
    int64_t since;  // when it was put back, on the steady clock
  };
  struct alignas(64) Shard {
    core::Mutex mu;
    // Oldest first: a shard's back is its newest.
    std::vector<Idle> idle TC_GUARDED_BY(mu);
  };
  Shard shards[kShards];
  std::atomic<size_t> count{0};
  // Set when the transport goes away: a body finished later closes its connection.
  // Read under a shard's lock by Put, so a close that swaps every shard misses none.
  std::atomic<bool> closed{false};
  // Set while a sweep of expired connections is due on the scheduler.
  Scheduler schedule;
  std::atomic<bool> sweep_due{false};
  std::weak_ptr<State> self;

  // Thread ids are aligned addresses alike in their low bits: their high bits after a
  // multiplication pick the shard.
  static size_t ShardIndex() {
    return (uint64_t{std::hash<std::thread::id>{}(std::this_thread::get_id())} * 0x9E3779B97F4A7C15ull) >> 61;
  }
  static int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Put(std::unique_ptr<net::Conn> c) {
    int64_t now = max_idle_ns > 0 ? SteadyNanos() : 0;
    size_t n = count.load(std::memory_order_relaxed);
    while (n < max_idle && !count.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    if (n < max_idle) {
      Shard& s = shards[ShardIndex()];
      core::MutexLock l(s.mu);
      if (!closed.load(std::memory_order_relaxed)) {
        s.idle.push_back({std::move(c), now});
        l.unlock();
        // Read first: most puts find a sweep due and write nothing shared.
        if (schedule && !sweep_due.load(std::memory_order_relaxed) && !sweep_due.exchange(true)) Schedule(max_idle_ns);
        return;
      }
      count.fetch_sub(1, std::memory_order_relaxed);
    }
    (void)c->Close();
  }
  // A kept connection that took bytes while it waited (its peer's stray bytes, or its end)
  // answers no request of ours: the next reply would be read behind them, and a request whose
  // body cannot be sent again would meet the end. It is closed, and another taken.
  std::unique_ptr<net::Conn> Take() {
    for (;;) {
      auto c = TakeKept();
      if (!c || Quiet(*c)) return c;
      (void)c->Close();
    }
  }
  // Whether nothing came on c, looked at without waiting. The byte this takes is lost, which
  // costs nothing: a connection that had one is dropped. One that cannot tell is taken as quiet.
  static bool Quiet(net::Conn& c) {
    if (c.HasBuffered()) return false;
    char b;
    auto n = c.ReadNow(&b, 1);
    return !n.ok() && core::errors::Is(n.error(), net::ErrWouldBlock);
  }
  std::unique_ptr<net::Conn> TakeKept() {
    if (count.load(std::memory_order_relaxed) == 0) return nullptr;
    int64_t oldest = max_idle_ns > 0 ? SteadyNanos() - max_idle_ns : 0;
    std::vector<Idle> expired;
    std::unique_ptr<net::Conn> got;
    size_t first = ShardIndex();
    for (size_t i = 0; i < kShards && !got; i++) {
      Shard& s = shards[(first + i) % kShards];
      core::MutexLock l(s.mu);
      if (s.idle.empty()) continue;
      if (max_idle_ns > 0 && s.idle.back().since < oldest) {
        // The newest waited too long: so did all the shard's others.
        count.fetch_sub(s.idle.size(), std::memory_order_relaxed);
        for (auto& c : s.idle) expired.push_back(std::move(c));
        s.idle.clear();
        continue;
      }
      got = std::move(s.idle.back().conn);
      s.idle.pop_back();
      count.fetch_sub(1, std::memory_order_relaxed);
    }
    for (auto& c : expired) (void)c.conn->Close();
    return got;
  }
  void Schedule(int64_t after_ns) {
    schedule(core::Duration(std::max<int64_t>(after_ns, 0)), [weak = self] {
      if (auto st = weak.lock()) st->Sweep();
    });
  }
  // Closes the idle connections that waited their time, and has the next sweep due when the
  // oldest of the rest will have.
  void Sweep() {
    int64_t now = SteadyNanos();
    int64_t oldest = now - max_idle_ns;
    int64_t next = INT64_MAX;
    std::vector<Idle> expired;
    for (auto& s : shards) {
      core::MutexLock l(s.mu);
      auto keep = std::find_if(s.idle.begin(), s.idle.end(), [&](const Idle& c) { return c.since >= oldest; });
      for (auto it = s.idle.begin(); it != keep; ++it) expired.push_back(std::move(*it));
      count.fetch_sub(static_cast<size_t>(keep - s.idle.begin()), std::memory_order_relaxed);
      s.idle.erase(s.idle.begin(), keep);
      if (!s.idle.empty()) next = std::min(next, s.idle.front().since);
    }
    for (auto& c : expired) (void)c.conn->Close();
    if (next == INT64_MAX) {
      sweep_due.store(false);
      // A put since the look above found the sweep still due. Looked at once more under the
      // shards' locks: a put after this sees it not due and asks for it itself.
      next = OldestIdle();
      if (next == INT64_MAX || sweep_due.exchange(true)) return;
    }
    Schedule(next + max_idle_ns - now);
  }
  // When the longest waiting idle connection was put back (INT64_MAX: none is).
  int64_t OldestIdle() {
    int64_t oldest = INT64_MAX;
    for (auto& s : shards) {
      core::MutexLock l(s.mu);
      if (!s.idle.empty()) oldest = std::min(oldest, s.idle.front().since);
    }
    return oldest;
  }
  std::vector<std::unique_ptr<net::Conn>> TakeAll() {
    std::vector<std::unique_ptr<net::Conn>> all;
    for (auto& s : shards) {
      core::MutexLock l(s.mu);
      count.fetch_sub(s.idle.size(), std::memory_order_relaxed);
      for (auto& c : s.idle) all.push_back(std::move(c.conn));
      s.idle.clear();
    }
    return all;
  }
};

namespace {

constexpr size_t kMaxHead = 64 * 1024;

// Buffered reading over the connection, shared by the head parser and the body.
// With nowait, reads take only what has arrived and fail with net::ErrWouldBlock when
// nothing has, having used up nothing.
struct Wire {
  std::unique_ptr<net::Conn> conn;
  std::string buf;
  size_t off = 0;
  bool nowait = false;

  core::Error Fill() {
    if (off == buf.size()) {
      buf.clear();
      off = 0;
    }
    char tmp[16 * 1024];
    auto r = nowait ? conn->ReadNow(tmp, sizeof tmp) : conn->Read(tmp, sizeof tmp);
    if (!r.ok()) return r.error();
    if (*r == 0) return io::ErrUnexpectedEOF;
    buf.append(tmp, *r);
    return nullptr;
  }
  // One line, at most max bytes of it before its end.
  core::Result<std::string> Line(size_t max = kMaxHead, const char* too_long = "http: reply head too large") {
    for (;;) {
      auto nl = buf.find('\n', off);
      if (nl != std::string::npos) {
        if (nl - off > max + 1) return core::errors::New(too_long);
        std::string line = buf.substr(off, nl - off);
        off = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf.size() - off > max) return core::errors::New(too_long);
      if (auto e = Fill()) return e;
    }
  }
  // Up to n bytes, from the buffer first; 0 at the end of the connection.
  core::Result<size_t> Some(char* p, size_t n) {
    if (off < buf.size()) {
      size_t k = std::min(n, buf.size() - off);
      std::memcpy(p, buf.data() + off, k);
      off += k;
      return k;
    }
    return nowait ? conn->ReadNow(p, n) : conn->Read(p, n);
  }
};

bool WouldBlock(const core::Error& e) { return e && core::errors::Is(e, net::ErrWouldBlock); }

// The reply body: by length, chunked or to the end of the connection. A body read to its
// end hands a reusable connection back. Over a connection that shows its readiness it wakes
// its reader: its framing is then parsed as far as what has arrived goes, and taken up there.
class Body : public io::Reader {
 public:
  enum Mode { kLength, kChunked, kToEOF };
  Body(std::shared_ptr<Wire> w, Mode m, uint64_t length, bool reuse, std::weak_ptr<ConnTransport::State> st,
       int64_t wait_ns)
      : w_(std::move(w)), mode_(m), left_(length), reuse_(reuse), st_(std::move(st)), wait_ns_(wait_ns) {
    if (mode_ == kLength && left_ == 0) Finish();
  }
  ~Body() override {
    if (!w_) return;
    // A watch still waiting goes first; one whose call is due holds the connection until then.
    if (watching_) (void)net::Reactor::Process().Unwatch(w_->conn->PollFd());
    (void)w_->conn->Close();
  }

  bool Wakes() override { return w_ && w_->conn->PollFd() >= 0; }

  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    if (!w_ || n == 0) return size_t{0};
    watching_ = false;
    const int fd = w_->conn->PollFd();
    if (fd < 0) return core::errors::New("http: reply body cannot be waited on");
    std::shared_ptr<Wire> w = w_;
    w->nowait = true;
    auto r = Read(p, n);
    w->nowait = false;
    if (r.ok() || !WouldBlock(r.error())) {
      waited_out_->store(false);
      return r;
    }
    if (waited_out_->exchange(false)) return net::ErrTimeout;
    core::Time deadline = wait_ns_ > 0 ? core::Now().Add(core::Duration(wait_ns_)) : core::Time();
    // The call holds the connection, whose descriptor must outlive the watch.
    watching_ = net::Reactor::Process().Watch(fd, deadline,
                                              [w, out = waited_out_, wake = std::move(wake)](net::Reactor::Wake k) {
                                                if (k == net::Reactor::Wake::kDeadline) out->store(true);
                                                wake();
                                              });
    if (!watching_) return core::errors::New("http: reply body cannot be waited on");
    return io::ErrNotReady;
  }

  core::Result<size_t> Read(char* p, size_t n) override {
    if (!w_ || n == 0) return size_t{0};
    if (crlf_due_) {
      auto crlf = w_->Line(detail::kMaxChunkLine, "http: chunk line too long");
      if (!crlf.ok()) return crlf.error();
      crlf_due_ = false;
    }
    if (mode_ == kChunked && left_ == 0) {
      if (auto e = NextChunk()) return e;
      if (!w_) return size_t{0};
    }
    size_t want = mode_ == kToEOF ? n : static_cast<size_t>(std::min<uint64_t>(n, left_));
    auto r = w_->Some(p, want);
    if (!r.ok()) return r.error();
    if (*r == 0) {
      if (mode_ == kToEOF) {
        (void)w_->conn->Close();
        w_.reset();
        return size_t{0};
      }
      return io::ErrUnexpectedEOF;
    }
    if (mode_ != kToEOF) {
      left_ -= *r;
      if (left_ == 0 && mode_ == kLength) Finish();
      if (left_ == 0 && mode_ == kChunked) {
        // A line not here yet is read first by the next read: these bytes are the reader's.
        crlf_due_ = true;
        auto crlf = w_->Line(detail::kMaxChunkLine, "http: chunk line too long");
        if (crlf.ok())
          crlf_due_ = false;
        else if (!WouldBlock(crlf.error()))
          return crlf.error();
      }
    }
    return *r;
  }

 private:
  // Each line is used up only once it is whole: a read without waiting that stops in the
  // middle of the framing goes on there.
  core::Error NextChunk() {
    if (!trailers_) {
      auto line = w_->Line(detail::kMaxChunkLine, "http: chunk line too long");
      if (!line.ok()) return line.error();
      auto size_text = line->substr(0, line->find(';'));
      uint64_t size = 0;
      if (size_text.empty()) return core::errors::New("http: bad chunk size");
      for (char c : size_text) {
        int d = std::isxdigit(static_cast<unsigned char>(c))
                    ? (std::isdigit(c) ? c - '0' : (std::tolower(c) - 'a' + 10))
                    : -1;
        if (d < 0 || size > (UINT64_MAX >> 4)) return core::errors::New("http: bad chunk size");
        size = size * 16 + static_cast<uint64_t>(d);
      }
      if (size != 0) {
        left_ = size;
        return nullptr;
      }
      trailers_ = true;
    }
    for (;;) {  // trailers up to the empty line, no more of them than of a head
      auto t = w_->Line(kMaxHead - std::min(trailer_, kMaxHead), "http: reply trailer too large");
      if (!t.ok()) return t.error();
      if (t->empty()) break;
      trailer_ += t->size() + 2;
    }
    Finish();
    return nullptr;
  }
  void Finish() {
    auto st = st_.lock();
    if (reuse_ && st && w_->off == w_->buf.size()) {
      st->Put(std::move(w_->conn));
    } else {
      (void)w_->conn->Close();
    }
    w_.reset();
  }

  std::shared_ptr<Wire> w_;
  Mode mode_;
  uint64_t left_;
  bool reuse_;
  std::weak_ptr<ConnTransport::State> st_;
  int64_t wait_ns_;
  bool crlf_due_ = false;  // the line after a chunk's data is still to be read
  bool trailers_ = false;  // the last chunk came; its trailers are being read
  size_t trailer_ = 0;
  bool watching_ = false;  // a watch for the reader may wait still
  // Set by a watch that ended at its deadline: the next read that finds nothing fails.
  std::shared_ptr<std::atomic<bool>> waited_out_ = std::make_shared<std::atomic<bool>>(false);
};

// The reply to req whose status line came: the rest of its head, read from w, and its body
// over w.
core::Result<std::unique_ptr<Response>> ReadReply(std::shared_ptr<Wire> w, const std::string& line, const Request& req,
                                                  const std::shared_ptr<ConnTransport::State>& st) {
  auto resp = std::make_unique<Response>();
  // "HTTP/1.1 200 OK"
  auto sp = line.find(' ');
  if (line.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos)
    return core::Errorf("http: malformed reply status line %q", line);
  resp->proto = line.substr(0, sp);
  resp->status = line.substr(sp + 1);
  auto code = core::strconv::Atoi(resp->status.substr(0, 3));
  if (!code.ok() || resp->status.size() < 3) return core::Errorf("http: malformed reply status line %q", line);
  resp->status_code = static_cast<int>(*code);
  size_t head_bytes = 0;
  for (;;) {
    auto h = w->Line();
    if (!h.ok()) return h.error();
    head_bytes += h->size();
    if (head_bytes > kMaxHead) return core::errors::New("http: reply head too large");
    if (h->empty()) break;
    auto colon = h->find(':');
    if (colon == std::string::npos) return core::Errorf("http: malformed reply header %q", *h);
    std::string_view field = *h;
    resp->header.Add(h->substr(0, colon), std::string(core::strings::Trim(field.substr(colon + 1), " \t")));
  }
  bool keep =
      resp->proto == "HTTP/1.1" && core::strings::ToLower(resp->header.Get("Connection")) != "close" && !req.close;
  Body::Mode mode = Body::kToEOF;
  uint64_t length = 0;
  bool no_body = req.method == "HEAD" || resp->status_code == 204 || resp->status_code == 304 ||
                 (resp->status_code >= 100 && resp->status_code < 200);
  if (no_body) {
    mode = Body::kLength;
  } else if (core::strings::ToLower(resp->header.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    mode = Body::kChunked;
  } else if (resp->header.Has("Content-Length")) {
    auto n = core::strconv::Atoi(resp->header.Get("Content-Length"));
    if (!n.ok() || *n < 0) return core::errors::New("http: bad Content-Length in reply");
    mode = Body::kLength;
    length = static_cast<uint64_t>(*n);
    resp->content_length = *n;
  } else {
    keep = false;
  }
  resp->url = req.url.String();
  resp->body = std::make_unique<Body>(std::move(w), mode, length, keep, st, st->wait_ns);
  return resp;
}

// Runs fn on a reactor thread soon: work handed on from another loop (a session's strand)
// goes on where the exchange's waits end.
void OnReactor(std::function<void()> fn) {
  auto shared = std::make_shared<std::function<void()>>(std::move(fn));
  if (!net::Reactor::Process().Watch(-1, core::Now(), [shared](net::Reactor::Wake) { (*shared)(); })) (*shared)();
}

// One exchange of RoundTripAsync, from its connection on: the request written as the
// connection takes it and the reply's head gathered as it comes, each wait on the reactor.
// The reactor's calls hold the exchange; each step runs in one of them (or in the caller's
// first) under the exchange's lock, one at a time. The request's context ending (its client
// went) is one more step: the connection goes at once, not when the peer answers or the wait
// limit passes, and done hears the context's error. A body that is not in memory follows the
// head a piece at a time, each read when the connection took the last (the reader's wake
// holding the exchange meanwhile): one piece of it is held here at most, whatever its size.
class AsyncTrip : public std::enable_shared_from_this<AsyncTrip> {
 public:
  // pulls: req's body wakes its reader and goes out after the head out holds, framed by its
  // declared length (chunked when it has none).
  AsyncTrip(std::shared_ptr<ConnTransport::State> st, std::shared_ptr<Request> req, std::string out,
            ConnTransport::Done done, bool pulls)
      : st_(std::move(st)),
        req_(std::move(req)),
        out_(std::move(out)),
        done_(std::move(done)),
        pulls_(pulls),
        left_(pulls_ ? req_->content_length : 0) {}

  // Once the exchange is shared: its context's end cancels it from then on (at once when it
  // has ended already).
  void WatchContext() {
    std::stop_token token = req_->Context().StopToken();
    if (!token.stop_possible()) return;
    std::weak_ptr<AsyncTrip> weak = weak_from_this();
    auto stop = std::make_unique<std::stop_callback<std::function<void()>>>(
        std::move(token), std::function<void()>([weak] {
          // Run on the reactor: the canceller (a connection's loop letting a request go, or a
          // thread of the server's) does not wait for the exchange's lock.
          if (auto self = weak.lock()) OnReactor([self] { self->Step([&] { self->Cancel(); }); });
        }));
    core::MutexLock l(mu_);
    if (finished_) return;  // stop, made outside the lock, goes outside it too
    stop_ = std::move(stop);
  }

  void Begin(std::unique_ptr<net::Conn> c, bool reused) {
    Step([&] { BeginLocked(std::move(c), reused); });
  }

  // Dials for the exchange: on the dialer's own terms when it has an async one.
  void Dial() {
    Step([&] { DialLocked(); });
  }

 private:
  // Runs a step under the lock; what the exchange held once it finished goes, and done is
  // called, once the lock is let go.
  template <class F>
  void Step(F&& step) {
    ConnTransport::Done done;
    std::optional<core::Result<std::unique_ptr<Response>>> result;
    std::unique_ptr<std::stop_callback<std::function<void()>>> stop;
    std::shared_ptr<Request> req;
    std::string out;
    {
      core::MutexLock l(mu_);
      if (!finished_) {
        if (cancelled_ && w_ && !watch_) {
          CancelNow();  // a call that was due when the context ended
        } else {
          step();
        }
      }
      if (finished_ && done_) {
        done = std::move(done_);
        done_ = nullptr;
        result = std::move(result_);
        stop = std::move(stop_);
        req = std::move(req_);
        out = std::move(out_);
      }
    }
    // A cancel running now on another thread is waited for here, outside the lock it would ask.
    stop.reset();
    // What the request holds (its body's file and lease) goes before the caller hears.
    req.reset();
    if (done) done(std::move(*result));
  }

  // The step of a reactor call: its watch is over.
  void Woken() { watch_ = false; }

  // The context ended.
  void Cancel() {
    cancelled_ = true;
    if (!w_) return CancelNow();  // dialing: the connection, once it comes, is closed unused
    // A watch still waiting goes with the connection; one whose call is due holds the
    // connection until then, and that call ends the exchange.
    const int fd = watch_write_ ? w_->conn->PollWriteFd() : w_->conn->PollFd();
    if (watch_ && !net::Reactor::Process().Unwatch(fd, watch_write_)) {
      watch_ = false;
      return;
    }
    watch_ = false;
    CancelNow();
  }

  void CancelNow() {
    if (w_) {
      (void)w_->conn->Close();
      w_.reset();
    }
    core::Error e = req_->Context().Err();
    Finish(e ? e : ctx::Canceled);
  }

  void BeginLocked(std::unique_ptr<net::Conn> c, bool reused) {
    if (cancelled_) {
      (void)c->Close();
      return CancelNow();
    }
    reused_ = reused;
    // Each connection is held to the floor from its start: a retry's count begins afresh.
    send_rate_.Set(st_->min_rate * st_->rate_window.Nanoseconds() / core::Second.Nanoseconds(), st_->rate_window);
    w_ = std::make_shared<Wire>();
    w_->conn = std::move(c);
    w_->nowait = true;
    pending_ = out_;
    scan_ = 0;
    status_in_ = false;
    // Asked first: a tunnel stream shows its readiness from then on, and closes without waiting.
    if (w_->conn->PollFd() < 0) {
      (void)w_->conn->Close();
      w_.reset();
      return Finish(core::errors::New("http: connection cannot be waited on"));
    }
    Write();
  }

  void DialLocked() {
    auto self = shared_from_this();
    if (st_->async_dial) {
      st_->async_dial([self](core::Result<std::unique_ptr<net::Conn>> c) { self->Dialed(std::move(c)); });
      return;
    }
    // The dialer waits for its peer, and this may be a reactor's call (a kept connection found
    // gone): the dial goes to a thread that may wait.
    if (!ConnThreads().TryPost([self] { self->Dialed(self->st_->dial()); }))
      Finish(core::errors::New("http: no thread to dial on"));
  }
  // The exchange goes on with its dial's outcome, on the reactor.
  void Dialed(core::Result<std::unique_ptr<net::Conn>> c) {
    auto got = std::make_shared<core::Result<std::unique_ptr<net::Conn>>>(std::move(c));
    OnReactor([self = shared_from_this(), got] {
      self->Step([&] {
        if (!got->ok()) return self->Finish(got->error());
        self->BeginLocked(std::move(**got), false);
      });
    });
  }

  core::Time Deadline() const {
    return st_->wait_ns > 0 ? core::Now().Add(core::Duration(st_->wait_ns)) : core::Time();
  }

  void Write() {
    while (!pending_.empty()) {
      auto n = w_->conn->WriteNow(pending_);
      if (!n.ok()) return Failed(n.error(), true);
      if (*n == 0) break;
      send_rate_.Moved(static_cast<int64_t>(*n));
      pending_.remove_prefix(*n);
    }
    if (pending_.empty()) {
      if (pulls_ && !body_sent_) return NextPiece();
      head_by_ = Deadline();
      return ReadHead();
    }
    // Each wait for room ends at the wait limit, which a few bytes taken renew, or where the
    // waits so far would fall below the floor, whichever is first.
    const core::Duration left = send_rate_.Left();
    if (left.Nanoseconds() <= 0) return Failed(ErrSiteTooSlow, false);
    const core::Time began = core::Now();
    core::Time by = Deadline();
    const bool floor_first = send_rate_.on() && (by.IsZero() || began.Add(left).Before(by));
    if (floor_first) by = began.Add(left);
    auto self = shared_from_this();
    watch_ = watch_write_ = true;
    bool watched = net::Reactor::Process().Watch(
        w_->conn->PollWriteFd(), by,
        [self, began, floor_first](net::Reactor::Wake k) {
          self->Step([&] {
            self->Woken();
            self->send_rate_.Waited(core::Now().Sub(began));
            if (k == net::Reactor::Wake::kDeadline && !floor_first) return self->Failed(net::ErrTimeout, false);
            // At the floor's deadline the next round finds the floor passed, unless room came.
            self->Write();
          });
        },
        true);
    if (!watched) {
      watch_ = false;
      Failed(core::errors::New("http: connection cannot be waited on"), false);
    }
  }

  // The body's next piece, framed, for Write; once the body ended, its end (chunked) and the
  // reply's head. A reader with nothing yet calls back when it has.
  void NextPiece() {
    size_t want = kPiece;
    if (left_ >= 0) want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(want)));
    if (want == 0) return BodySent({});
    if (!piece_) piece_ = std::make_unique_for_overwrite<char[]>(kSizeRoom + kPiece + 2);
    char* data = piece_.get() + kSizeRoom;
    auto self = shared_from_this();
    auto n =
        req_->body->ReadOrWake(data, want, [self] { OnReactor([self] { self->Step([&] { self->NextPiece(); }); }); });
    if (!n.ok()) {
      if (core::errors::Is(n.error(), io::ErrNotReady)) return;
      return Failed(n.error(), false);
    }
    // Some of the body is gone from its reader: the request cannot be sent again.
    body_started_ = true;
    if (*n == 0) {
      if (left_ > 0) return Failed(io::ErrUnexpectedEOF, false);
      return BodySent("0\r\n\r\n");
    }
    if (left_ >= 0) {
      left_ -= static_cast<int64_t>(*n);
      pending_ = std::string_view(data, *n);
      if (left_ == 0) BodyDone();
      return Write();
    }
    // A chunk: its size line just before its bytes, its line end just after.
    char line[kSizeRoom];
    auto [end, ec] = std::to_chars(line, line + sizeof line, *n, 16);
    (void)ec;
    size_t size_line = static_cast<size_t>(end - line) + 2;
    char* start = data - size_line;
    std::memcpy(start, line, size_line - 2);
    std::memcpy(data - 2, "\r\n", 2);
    std::memcpy(data + *n, "\r\n", 2);
    pending_ = std::string_view(start, size_line + *n + 2);
    Write();
  }

  // The body's last bytes (tail) go, then the reply's head is waited for.
  void BodySent(std::string_view tail) {
    BodyDone();
    pending_ = tail;
    Write();
  }
  // Nothing more is read of the body: its reader (a file, with its lease) goes now rather than
  // when the reply came.
  void BodyDone() {
    body_sent_ = true;
    req_->body.reset();
  }

  // Whether the head is all in: its status line, then lines up to an empty one. Each line is
  // looked at once, however the head comes in pieces.
  bool HeadIn() {
    const std::string& b = w_->buf;
    if (scan_ < w_->off) scan_ = w_->off;
    for (;;) {
      auto nl = b.find('\n', scan_);
      if (nl == std::string::npos) return false;
      size_t len = nl - scan_;
      bool empty = len == 0 || (len == 1 && b[scan_] == '\r');
      scan_ = nl + 1;
      if (status_in_ && empty) return true;
      status_in_ = true;
    }
  }

  void ReadHead() {
    // What RoundTrip takes at most: the status line, and lines of a head of kMaxHead with their ends.
    constexpr size_t kMaxWhole = 3 * kMaxHead + 2;
    char tmp[16 * 1024];
    for (;;) {
      if (HeadIn()) return Got();
      if (w_->buf.size() - w_->off > kMaxWhole) return Failed(core::errors::New("http: reply head too large"), false);
      auto r = w_->conn->ReadNow(tmp, sizeof tmp);
      if (!r.ok() && WouldBlock(r.error())) break;
      // A kept connection that ends or fails before its status line is one the peer let go.
      if (!r.ok()) return Failed(r.error(), !status_in_);
      if (*r == 0) return Failed(io::ErrUnexpectedEOF, !status_in_);
      w_->buf.append(tmp, *r);
    }
    auto self = shared_from_this();
    watch_ = true;
    watch_write_ = false;
    bool watched = net::Reactor::Process().Watch(w_->conn->PollFd(), head_by_, [self](net::Reactor::Wake k) {
      self->Step([&] {
        self->Woken();
        // A peer that took the request and said nothing for so long may be acting on it: not
        // sent again.
        if (k == net::Reactor::Wake::kDeadline) return self->Failed(net::ErrTimeout, false);
        self->ReadHead();
      });
    });
    if (!watched) {
      watch_ = false;
      Failed(core::errors::New("http: connection cannot be waited on"), false);
    }
  }

  void Got() {
    auto line = w_->Line();
    if (!line.ok()) return Failed(line.error(), false);
    auto resp = ReadReply(w_, *line, *req_, st_);
    // The body reads as its reader asks: waiting, or not (ReadOrWake).
    w_->nowait = false;
    w_.reset();
    Finish(std::move(resp));
  }

  void Failed(const core::Error& e, bool retriable) {
    (void)w_->conn->Close();
    w_.reset();
    if (!retriable || !reused_ || body_started_) return Finish(e);
    // As RoundTrip: a kept connection the peer dropped gets one fresh dial.
    reused_ = false;
    DialLocked();
  }

  // done is called by the step, once its lock is let go.
  void Finish(core::Result<std::unique_ptr<Response>> r) {
    finished_ = true;
    result_.emplace(std::move(r));
  }

  // A piece of a body the exchange reads as it goes, and the room before it for a chunk's size.
  static constexpr size_t kPiece = 32 << 10, kSizeRoom = 24;

  std::shared_ptr<ConnTransport::State> st_;
  core::Mutex mu_;
  std::shared_ptr<Request> req_;
  std::string out_;  // the head, and the body when it was in memory
  ConnTransport::Done done_;
  const bool pulls_;
  int64_t left_;  // of a body by its declared length, what is still to be read; < 0: chunked
  bool body_started_ = false;
  bool body_sent_ = false;
  std::unique_ptr<char[]> piece_;
  std::string_view pending_;  // what is still to be written: of out_, or of piece_
  // What the connection took of the request over the time it waited for room.
  net::RateFloor send_rate_;
  std::shared_ptr<Wire> w_;
  bool reused_ = false;
  core::Time head_by_;
  size_t scan_ = 0;  // where the next line of the head starts
  bool status_in_ = false;
  // A watch of the connection waits (for room with watch_write_), its call not started yet.
  bool watch_ = false, watch_write_ = false;
  bool cancelled_ = false, finished_ = false;
  std::optional<core::Result<std::unique_ptr<Response>>> result_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> stop_;
};

}  // namespace

ConnTransport::ConnTransport(Dialer dial, size_t max_idle, core::Duration max_idle_time)
    : ConnTransport(std::move(dial), max_idle, max_idle_time, Scheduler()) {}

ConnTransport::ConnTransport(Dialer dial, size_t max_idle, core::Duration max_idle_time, Scheduler schedule)
    : st_(std::make_shared<State>()) {
  st_->dial = std::move(dial);
  st_->max_idle = max_idle;
  st_->max_idle_ns = std::max<int64_t>(max_idle_time.Nanoseconds(), 0);
  if (st_->max_idle_ns > 0) st_->schedule = std::move(schedule);
  st_->self = st_;
}

ConnTransport::~ConnTransport() {
  st_->closed = true;
  CloseIdleConnections();
}

void ConnTransport::CloseIdleConnections() {
  for (auto& c : st_->TakeAll()) (void)c->Close();
}

std::unique_ptr<net::Conn> ConnTransport::TakeIdle() { return st_->Take(); }

void ConnTransport::PutIdle(std::unique_ptr<net::Conn> c) { st_->Put(std::move(c)); }

void ConnTransport::SetWaitLimit(core::Duration d) { st_->wait_ns = std::max<int64_t>(d.Nanoseconds(), 0); }

void ConnTransport::SetMinRate(int64_t bytes_per_second, core::Duration window) {
  st_->min_rate = std::max<int64_t>(bytes_per_second, 0);
  st_->rate_window = window;
}

void ConnTransport::SetAsyncDialer(AsyncDialer dial) { st_->async_dial = std::move(dial); }

void ConnTransport::RoundTripAsync(std::shared_ptr<Request> req, Done done) {
  // A caller gone already is sent nothing.
  if (auto e = req->Context().Err()) return done(e);
  // A body in memory is read here without waiting on anybody, and one that wakes its reader (a
  // body in the server's file) is read by the exchange as the connection takes it; any other is
  // the blocking exchange's.
  const bool in_memory = req->body && req->body->InMemory();
  const bool pulls = req->body && req->content_length != 0 && !in_memory && req->body->Wakes();
  if (req->body && req->content_length != 0 && !in_memory && !pulls) return done(RoundTrip(*req));
  std::string body;
  if (in_memory) {
    auto got = io::ReadAll(*req->body);
    if (!got.ok()) return done(got.error());
    body = std::move(*got);
  }
  std::string out;
  const int64_t length =
      pulls ? (req->content_length < 0 ? -1 : req->content_length) : static_cast<int64_t>(body.size());
  if (auto e = AppendConnTransportHead(out, *req, length)) return done(e);
  out += body;
  auto c = st_->Take();
  const bool reused = c != nullptr;
  if (!c && !st_->async_dial) {
    auto dialed = st_->dial();
    if (!dialed.ok()) return done(dialed.error());
    c = std::move(*dialed);
  }
  if (c && c->PollFd() < 0) {
    // Nothing to wait on without a thread: the exchange RoundTrip makes, on this one.
    st_->Put(std::move(c));
    if (!pulls) {
      const auto size = static_cast<int64_t>(body.size());
      req->body = std::make_unique<io::StringReader>(std::move(body));
      req->content_length = size;
    }
    return done(RoundTrip(*req));
  }
  auto trip = std::make_shared<AsyncTrip>(st_, std::move(req), std::move(out), std::move(done), pulls);
  trip->WatchContext();
  if (c) return trip->Begin(std::move(c), reused);
  trip->Dial();
}

core::Result<std::string> ConnTransportHead(const Request& req, int64_t body_length) {
  std::string head;
  TC_CHECK(AppendConnTransportHead(head, req, body_length));
  return head;
}

core::Error AppendConnTransportHead(std::string& head, const Request& req, int64_t body_length) {
  // The head is written by hand: nothing in it may end a line early.
  std::string target = req.url.RequestURI();
  std::string host = req.host.empty() ? req.url.host : req.host;
  TC_CHECK(CheckHeader(req.header));
  if (!ValidHeaderFieldName(req.method) || !ValidHeaderFieldValue(target) || !ValidHeaderFieldValue(host) ||
      target.find(' ') != std::string::npos)
    return core::errors::New("net/http: invalid request line or Host header");
  // One pass into one buffer sized for it up front.
  size_t size = req.method.size() + target.size() + host.size() + 64;
  for (const auto& [k, vs] : req.header.map())
    for (const auto& v : vs) size += k.size() + v.size() + 4;
  head.reserve(head.size() + size);
  auto add = [&head](std::initializer_list<std::string_view> parts) {
    for (auto p : parts) head.append(p);
  };
  add({req.method, " ", target, " HTTP/1.1\r\nHost: ", host, "\r\n"});
  for (const auto& [k, vs] : req.header.map())
    for (const auto& v : vs) add({k, ": ", v, "\r\n"});
  if (body_length < 0) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (body_length > 0 || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, body_length);
    (void)ec;
    add({"Content-Length: ", std::string_view(num, static_cast<size_t>(end - num)), "\r\n"});
  }
  if (req.close) head += "Connection: close\r\n";
  head += "\r\n";
  return {};
}

core::Result<std::unique_ptr<Response>> ConnTransport::RoundTrip(Request& req) {
  // Small bodies go with the head (and can be sent again on a fresh connection); larger
  // ones and those of unknown length stream as they are read, never held whole.
  constexpr int64_t kBufferedBody = 64 * 1024;
  bool stream = req.body && (req.content_length < 0 || req.content_length > kBufferedBody);
  std::string body;
  if (req.body && !stream) body = TC_TRY(io::ReadAll(*req.body));
  std::string head = TC_TRY(ConnTransportHead(req, stream ? req.content_length : static_cast<int64_t>(body.size())));
  head += body;

  auto send_body = [&](net::Conn& c) -> core::Error {
    std::string buf(32 * 1024, '\0');
    int64_t left = req.content_length;
    for (;;) {
      size_t want = left < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(left, buf.size()));
      if (want == 0) return nullptr;
      auto n = req.body->Read(buf.data(), want);
      if (!n.ok()) return n.error();
      if (*n == 0) {
        if (left > 0) return io::ErrUnexpectedEOF;
        return c.Write("0\r\n\r\n");
      }
      std::string_view chunk(buf.data(), *n);
      core::Error e = left < 0 ? c.Write(core::Sprintf("%x\r\n", *n) + std::string(chunk) + "\r\n") : c.Write(chunk);
      if (e) return e;
      if (left > 0) left -= static_cast<int64_t>(*n);
    }
  };

  auto w = std::make_shared<Wire>();
  // A reused connection the peer dropped fails at once; one fresh dial is the retry.
  w->conn = st_->Take();
  bool reused = w->conn != nullptr;
  for (;;) {
    if (!w->conn) w->conn = TC_TRY(st_->dial());
    auto e = w->conn->Write(head);
    if (!e && stream) {
      // The body is under way: it cannot be sent again.
      if (auto be = send_body(*w->conn)) {
        (void)w->conn->Close();
        return be;
      }
      reused = false;
    }
    core::Result<std::string> status = e ? core::Result<std::string>(e) : w->Line();
    if (status.ok()) return ReadReply(std::move(w), *status, req, st_);
    (void)w->conn->Close();
    w->conn.reset();
    w->buf.clear();
    w->off = 0;
    if (!reused) return status.error();
    reused = false;
  }
}

}  // namespace http
