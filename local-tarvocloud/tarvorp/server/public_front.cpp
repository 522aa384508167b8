#include "local-tarvocloud/tarvorp/server/public_front.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/lib/mux/relay.h"
#include "local-tarvocloud/tarvorp/server/conn_service.h"
#include "local-tarvocloud/tarvorp/server/metrics.h"
#include "local-tarvocloud/tarvorp/server/public.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "local-tarvocloud/util/middleware/middleware.h"
#include "platform/core/block_cache.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/core/thread_owned.h"
#include "platform/http/budget.h"
#include "platform/http/canonical.h"
#include "platform/http/conn_transport.h"
#include "platform/http/parser.h"
#include "platform/http/recorder.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/shares.h"
#include "platform/net/conncap.h"
#include "platform/url/url.h"

namespace local_tarvocloud::tarvorp::server {

namespace mux = lib::mux;
using local_tarvocloud::util::middleware::RequestLog;

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\n";
constexpr size_t kReadChunk = 16 << 10;
constexpr size_t kBodyChunk = 32 << 10;
// Reads from the agent start small and double while a reply keeps filling them: ten
// thousand small exchanges hold little, one long download reads in big pieces.
constexpr size_t kAgentFirstChunk = 16 << 10;
constexpr size_t kAgentMaxChunk = 256 << 10;
// Pieces of a reply processed one inside another within one job, at most: past it the
// next read of the agent completes in a job of its own.
constexpr int kReplyDepth = 4;
constexpr size_t kMaxReplyHead = 64 << 10;
// Unread request body dropped after a reply so the connection can be reused.
constexpr size_t kMaxDrain = 256 << 10;
// A client write that is not taken at once goes in pieces of at most this, each one
// re-arming the write timer: a slow client that keeps reading is not one that stopped.
constexpr size_t kWriteSlice = 64 << 10;

const core::Error ErrFramingTooLong = core::errors::New("http: chunk-size line or trailer too long");

// What an exchange's buffers for reads from the agent hold of the process's budget for
// bodies: a reply read ahead of a client that takes it slowly is a body held in memory like
// any other.
struct readLease {
  int64_t held = 0;
  readLease() = default;
  readLease(const readLease&) = delete;
  readLease& operator=(const readLease&) = delete;
  ~readLease() {
    if (held > 0) http::BodyBudget::Process().Give(held);
  }
  // To total bytes; false (and unchanged) when growing finds no room.
  bool Cover(size_t total) {
    const int64_t n = static_cast<int64_t>(total);
    if (n > held && !http::BodyBudget::Process().Take(n - held)) return false;
    if (n < held) http::BodyBudget::Process().Give(held - n);
    held = n;
    return true;
  }
};

// A connection handed to the HTTP server: what was read already comes first.
class replayConn : public mux::ByteNetConn {
 public:
  // open counts the handed connections not yet closed.
  replayConn(std::unique_ptr<mux::ByteConn> c, std::string prefix, std::shared_ptr<std::atomic<size_t>> open)
      : ByteNetConn(std::move(c), std::move(prefix)), open_(std::move(open)) {
    open_->fetch_add(1);
  }
  ~replayConn() override { (void)Close(); }
  core::Error Close() override {
    if (!closed_.exchange(true)) {
      (void)ByteNetConn::Close();
      open_->fetch_sub(1);
    }
    return nullptr;
  }

 private:
  std::shared_ptr<std::atomic<size_t>> open_;
  std::atomic<bool> closed_{false};
};

// The HTTP server's reply rules over gathered writes: the head waits for the first
// bytes of the body (a Content-Length when the reply ends within them, else chunks).
// Pieces written are views that stay the caller's until the write of Take's buffers ends.
// A reply's pieces and their list, kept by the thread once the reply is gone: the next
// exchange's reply writes into their room instead of asking the heap.
using keptReplyText = core::KeptBuffers<std::string, struct replyTextTag, 16>;
using keptReplyList = core::KeptBuffers<std::vector<std::string_view>, struct replyListTag, 8>;
constexpr size_t kKeptReplyText = 16 * 1024;
// Room for a client's next head, kept by the thread while its connection waits for it.
using keptClientText = core::KeptBuffers<std::string, struct clientTextTag, 16>;
constexpr size_t kKeptClientText = 2 * kReadChunk;

class replyWriter {
 public:
  replyWriter() = default;
  replyWriter(replyWriter&&) = default;
  replyWriter& operator=(replyWriter&&) = default;
  ~replyWriter() {
    keptReplyText::Put(body_buf_, kKeptReplyText);
    for (auto& f : few_) keptReplyText::Put(f, kKeptReplyText);
    keptReplyList::Put(bufs_, 64);
  }
  // The list a Take handed out, once its write is over.
  static void GiveBack(std::vector<std::string_view>& bufs) { keptReplyList::Put(bufs, 64); }

  void Begin(int status, http::Header h, bool head, bool close) {
    status_ = status;
    sent_ = std::move(h);
    head_ = head;
    close_ = close;
    const auto* cls = sent_.Values("Content-Length");
    if (cls && !cls->empty() && !cls->front().empty()) {
      const std::string& cl = cls->front();
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == 0 && v >= 0)
        declared_ = v;
      else
        sent_.Del("Content-Length");
    }
  }
  // false: the piece may not go out (no body for the status, past the declared length).
  bool Write(std::string_view p) {
    if (p.empty()) return true;
    if (!http::BodyAllowedForStatus(status_)) return false;
    written_ += static_cast<int64_t>(p.size());
    if (declared_ >= 0 && written_ > declared_) return false;
    if (head_) return true;
    if (!committed_) {
      keptReplyText::Take(body_buf_);
      body_buf_.append(p);
      if (body_buf_.size() > http::kBufferBeforeChunking) Commit(false);
    } else {
      Emit(p);
    }
    return true;
  }
  void Flush() {
    if (!committed_) Commit(false);
  }
  void Finish() {
    if (!committed_) Commit(true);
    if (chunked_) Add("0\r\n\r\n");
  }
  // A reply cut short: what was written goes, without its end.
  void Cut() {
    if (!committed_) Commit(false);
    close_after_ = true;
  }
  std::vector<std::string_view> Take() { return std::move(bufs_); }
  // The buffers of the last Take went out.
  void Sent() {
    for (size_t i = 0; i < few_used_; i++) few_[i].clear();
    few_used_ = 0;
    store_.clear();
    bufs_.clear();
  }
  bool committed() const { return committed_; }
  bool pending() const { return !bufs_.empty(); }
  bool close_after() const { return close_after_; }
  int status() const { return status_; }
  int64_t written() const { return written_; }

 private:
  void Add(std::string s) { Push(Keep(std::move(s))); }
  // A small reply's pieces (head, body, perhaps a chunk's framing) fit the first room.
  void Push(std::string_view p) {
    keptReplyList::Take(bufs_);
    if (bufs_.capacity() == 0) bufs_.reserve(4);
    bufs_.push_back(p);
  }
  // Held until the write of the buffers that view it ends.
  std::string_view Keep(std::string s) {
    if (few_used_ < few_.size()) {
      // Swapped, not assigned: the room the slot had stays with the reply.
      few_[few_used_].swap(s);
      keptReplyText::Put(s, kKeptReplyText);
      return few_[few_used_++];
    }
    store_.push_back(std::move(s));
    return store_.back();
  }
  void Commit(bool final) {
    committed_ = true;
    bool body_ok = http::BodyAllowedForStatus(status_);
    bool keep = !close_;
    if (body_ok) {
      if (declared_ >= 0) {
        // framing by the reply's own length
      } else if (final) {
        if (!head_ || written_ > 0) {
          sent_.Set("Content-Length", std::to_string(head_ ? written_ : static_cast<int64_t>(body_buf_.size())));
          declared_ = head_ ? written_ : static_cast<int64_t>(body_buf_.size());
        }
      } else if (!head_) {
        chunked_ = true;
        sent_.Set("Transfer-Encoding", "chunked");
        sent_.Del("Content-Length");
      }
      if (!body_buf_.empty() && !sent_.Has("Content-Type") && (chunked_ || !sent_.Has("Transfer-Encoding")))
        sent_.Set("Content-Type", http::DetectContentType(body_buf_));
    }
    if (!sent_.Has("Date")) sent_.Set("Date", http::HTTPDate(core::Now()));
    if (!keep) {
      close_after_ = true;
      sent_.Set("Connection", "close");
    }
    std::string s;
    keptReplyText::Take(s);
    s.reserve(256);  // most heads whole: the lines below grow it no further
    fmt::format_to(std::back_inserter(s), "HTTP/1.1 {} {}\r\n", status_, http::StatusText(status_));
    http::AppendHeaderLines(s, sent_);
    s += "\r\n";
    Add(std::move(s));
    if (!head_ && body_ok && !body_buf_.empty()) {
      std::string_view b = Keep(std::move(body_buf_));
      Emit(b);
    }
    body_buf_.clear();
  }
  void Emit(std::string_view p) {
    if (chunked_) Add(fmt::format("{:x}\r\n", p.size()));
    Push(p);
    if (chunked_) Add("\r\n");
  }

  int status_ = 200;
  http::Header sent_;
  bool head_ = false, close_ = false, committed_ = false, chunked_ = false, close_after_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string body_buf_;
  // A small reply's pieces (head, body) in place; more go to the list, whose elements stay
  // where they are as it grows (and which, unlike a deque, allocates nothing while empty).
  std::array<std::string, 3> few_;
  size_t few_used_ = 0;
  std::list<std::string> store_;
  std::vector<std::string_view> bufs_;
};

// A deadline kept on a timer that is seldom touched. Exchanges move the deadline many
// times a second; the timer is started again only when the deadline comes nearer than the
// wait already pending, and a wait that ends early waits out the rest. Never cancelled:
// each cancel would cost the strand a wake-up. Everything runs on the owner's strand.
class lazyDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit lazyDeadline(std::unique_ptr<mux::Timer> t) : t_(std::move(t)) {}
  // fire runs on the strand once a deadline has passed, while owner lives; whether it
  // still matters is the owner's to check.
  void Bind(std::weak_ptr<void> owner, std::function<void()> fire) {
    owner_ = std::move(owner);
    fire_ = std::move(fire);
  }
  void Set(core::Duration d) {
    if (d.Nanoseconds() <= 0) return Clear();
    deadline_ = Clock::now() + std::chrono::nanoseconds(d.Nanoseconds());
    set_ = true;
    if (pending_ && pending_at_ <= deadline_) return;
    Wait();
  }
  void Clear() { set_ = false; }
  // No wait fires from now on.
  void Reset() {
    set_ = false;
    t_.reset();
  }

 private:
  void Wait() {
    if (!t_) return;
    pending_ = true;
    pending_at_ = deadline_;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - Clock::now()).count();
    t_->Start(core::Duration(std::max<int64_t>(left, 0)), [this, owner = owner_](bool fired) {
      // A wait started again in its place, or a timer gone with its owner, reports false.
      if (!fired) return;
      auto keep = owner.lock();
      if (!keep) return;
      pending_ = false;
      if (!set_ || !t_) return;
      if (Clock::now() < deadline_) return Wait();
      set_ = false;
      fire_();
    });
  }

  std::unique_ptr<mux::Timer> t_;
  std::weak_ptr<void> owner_;
  std::function<void()> fire_;
  Clock::time_point deadline_{}, pending_at_{};
  bool set_ = false, pending_ = false;
};

bool StreamsAtOnce(const http::Response& resp) {
  if (resp.content_length == -1) return true;
  auto ct = core::strings::ToLower(resp.header.Get("Content-Type"));
  return core::strings::TrimSpace(ct.substr(0, ct.find(';'))) == "text/event-stream";
}

struct DecideCall {
  std::optional<PublicDecision>* d;
  bool* would_block;
  static thread_local DecideCall* current;
};
thread_local DecideCall* DecideCall::current = nullptr;

// Reply parsers, kept by a thread when their exchange ends: the next exchange takes one
// made ready by Reset, with the room its lists grew to.
class replyParsers {
 public:
  static std::unique_ptr<http::detail::ResponseParser> Take() {
    auto* c = dead_ ? nullptr : &cache_.Get();
    if (!c || c->n == 0) return std::make_unique<http::detail::ResponseParser>(kMaxReplyHead);
    auto p = std::move(c->kept[--c->n]);
    p->Reset();
    return p;
  }
  // An exchange may end on a thread that is going away: its cache may be gone already.
  static void Put(std::unique_ptr<http::detail::ResponseParser> p) {
    if (dead_ || !p) return;
    auto& c = cache_.Get();
    if (c.n < kKept) c.kept[c.n++] = std::move(p);
  }

 private:
  static constexpr size_t kKept = 64;
  struct Cache {
    size_t n = 0;
    std::array<std::unique_ptr<http::detail::ResponseParser>, kKept> kept;
    ~Cache() { dead_ = true; }
  };
  static thread_local core::ThreadOwned<Cache> cache_;
  // Trivially destroyed, so it is still there for exchanges that end after the cache.
  static thread_local bool dead_;
};
constinit thread_local core::ThreadOwned<replyParsers::Cache> replyParsers::cache_;
thread_local bool replyParsers::dead_ = false;

// One request carried on the loop.
struct Exchange {
  http::Request req;
  std::optional<RequestLog> log;
  std::optional<PublicDecision> d;
  bool serving = false;  // counted as a public request being served
  // A reply made here (a refusal, a proxy error), not the agent's.
  http::ResponseRecorder rec;
  bool recorded = false;
  std::unique_ptr<mux::Stream> stream;
  // A stream kept from an earlier exchange, which the agent may have let go meanwhile;
  // attempt tells the callbacks of a retried exchange's first stream from the second's.
  bool reused = false, agent_bytes = false, reusable = false;
  // The exchange ended cleanly but the body's last write has not told its end yet: the
  // stream goes back once it has.
  bool keep_after_write = false;
  int attempt = 0;
  std::string head;
  // The request body on its way to the agent.
  bool chunked = false, body_done = false, writing_body = false, body_failed = false;
  // Writes of a body-less request's head not yet done (their completion runs on the session's strand).
  std::atomic<int> head_writes{0};
  std::string bodybuf, frame;
  // The reply on its way to the client. A read that leaves nothing over from the last one
  // is parsed and written from in place (held: hbuf's first hlen bytes, the client write
  // holding views into them); bytes left over (a head or chunk line cut by a read) join the
  // next read's in sbuf instead. abuf takes the next read from the agent meanwhile.
  std::unique_ptr<http::detail::ResponseParser> rpar;
  std::shared_ptr<char[]> abuf;
  size_t acap = 0, asize = 0;  // the size wanted for the next read, abuf's size
  bool agent_reading = false, client_writing = false;
  // A read from the agent that ended while the client write was pending.
  bool ready = false;
  size_t ready_n = 0;
  core::Error ready_err;
  std::string sbuf;
  size_t soff = 0;  // the parser's place in what is parsed (hbuf's or sbuf's bytes)
  std::shared_ptr<char[]> hbuf;
  size_t hsize = 0, hlen = 0;
  bool held = false;
  // abuf's and hbuf's sizes, as far as the budget had room for them.
  readLease lease;
  bool got_head = false, reply_done = false, finished = false, audited = false;
  replyWriter reply;

  ~Exchange() {
    replyParsers::Put(std::move(rpar));
    keptReplyText::Put(head, kKeptReplyText);
  }
};

// An exchange and its first read buffer are made for every request and are large enough
// that the allocator would sort its free lists each time: the thread keeps them.
using exchangeAlloc = core::CachedAllocator<Exchange, struct exchangeTag>;
using readBlocks = core::BlockCache<struct readTag, 16>;

// A buffer for reads from the agent; the first size comes from the cache.
std::shared_ptr<char[]> NewAgentBuffer(size_t n) {
  if (n != kAgentFirstChunk) return std::shared_ptr<char[]>(new char[n]);
  void* p = readBlocks::Take(n);
  if (!p) p = ::operator new(n);
  // Its count block too comes from the thread's blocks.
  return std::shared_ptr<char[]>(
      static_cast<char*>(p),
      [](char* q) {
        if (!readBlocks::Put(q, kAgentFirstChunk)) ::operator delete(q);
      },
      core::CachedAllocator<char, struct agentBufferCountTag>());
}

}  // namespace

class clientConn;

namespace {

// A connection past its client's share: told to come back, then closed, on its own strand, so
// the accept loop never waits on its reading.
void RefuseAtShare(std::unique_ptr<mux::ByteConn> c) {
  static constexpr std::string_view k503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable\n";
  std::shared_ptr<mux::ByteConn> bc(std::move(c));
  bc->strand().Post([bc] { bc->Write({k503}, [bc](core::Error, size_t) { bc->Close(); }); });
}

}  // namespace

struct PublicFront::Impl {
  Impl(ConnService& conns, logging::Logger log, std::shared_ptr<Registry> registry,
       std::shared_ptr<PublicAuthChecker> checker, std::shared_ptr<AuditSender> audit, PublicFrontOptions o)
      : log(log),
        registry(registry),
        relay(conns, log, registry, checker, audit),
        opt(std::move(o)),
        relayIdle(conns.RelayIdle()),
        pool("tvr-public-work", static_cast<size_t>(std::max(opt.workers, 1))),
        cap(std::make_shared<net::ConnCap>(opt.server.max_conns)) {
    http::ServerOptions so = opt.server;
    // RTSP legs are relayed here; their POST bodies are streams of commands.
    if (!so.streamed_body) so.streamed_body = util::IsRTSPOverHTTP;
    fallback = std::make_shared<http::Server>(NewPublicHandler(conns, log, registry, checker, audit), std::move(so));
    decide = local_tarvocloud::util::middleware::RecoveryWithWriter(log)(
        http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
          DecideCall& c = *DecideCall::current;
          *c.d = relay.Decide(w, r, c.would_block);
        }));
  }

  void Remove(const clientConn* c) {
    {
      core::MutexLock l(mu);
      std::erase_if(conns, [c](const auto& p) { return p.get() == c; });
    }
    cv.notify_all();
  }

  logging::Logger log;
  std::shared_ptr<Registry> registry;
  PublicRelay relay;
  PublicFrontOptions opt;
  core::Duration relayIdle;
  std::shared_ptr<http::Server> fallback;
  // Connections handed to it and still open; counted apart from its states, which a
  // connection moves through between any two looks.
  std::shared_ptr<std::atomic<size_t>> handed = std::make_shared<std::atomic<size_t>>(0);
  // The decision inside the recovery, one chain for all: a decision's own state rides in
  // DecideCall::current while it runs on the calling thread.
  std::shared_ptr<http::Handler> decide;
  // What may block: decisions that need the back end, the audit.
  core::TaskPool pool;
  // The port's places: each connection holds one until it ends, wherever it is served by
  // then (a hand-off to the HTTP server, a session that took the connection over).
  std::shared_ptr<net::ConnCap> cap;
  mutable core::Mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<clientConn>> conns TC_GUARDED_BY(mu);
  std::shared_ptr<mux::Listener> listener TC_GUARDED_BY(mu);
  bool closed TC_GUARDED_BY(mu) = false;
};

// One client connection. Everything but the constructor, Close and the pool's jobs runs
// on the connection's strand.
class clientConn : public std::enable_shared_from_this<clientConn> {
 public:
  clientConn(std::shared_ptr<PublicFront::Impl> f, std::unique_ptr<mux::ByteConn> bc, net::ConnSlot slot)
      : f_(std::move(f)),
        slot_(std::move(slot)),
        bc_(std::move(bc)),
        timer_(mux::NewTimer(bc_->strand())),
        atimer_(mux::NewTimer(bc_->strand())),
        wtimer_(mux::NewTimer(bc_->strand())) {}

  void Start() {
    // Near the cap a connection waiting for its next request is the first to go.
    slot_.SetShedder([weak = weak_from_this()] {
      auto c = weak.lock();
      return c && c->ShedIfIdle();
    });
    core::MutexLock l(hmu_);
    bc_->strand().Post([self = shared_from_this()] {
      self->timer_.Bind(self, [s = self.get()] {
        if (s->phase_ != Phase::kDone) s->OnClientTimer();
      });
      // The site sent nothing for too long: its exchange ends.
      self->atimer_.Bind(self, [s = self.get()] {
        auto ex = s->aex_.lock();
        if (ex && s->ex_ == ex) s->AgentFailed(ex, net::ErrTimeout);
      });
      // The client took nothing of a write for too long: the connection ends.
      self->wtimer_.Bind(self, [s = self.get()] { s->Shut(); });
      self->NextRequest(true);
    });
  }
  // From any thread, and must not wait: the cap asks it while it makes room.
  bool ShedIfIdle() {
    core::MutexLock l(hmu_);
    if (handed_ || !idle_.exchange(false)) return false;
    bc_->strand().Post([self = shared_from_this()] {
      if (self->phase_ == Phase::kHead && !self->head_started_) self->Shut();
    });
    return true;
  }
  // From any thread.
  void Close() {
    core::MutexLock l(hmu_);
    if (handed_) return;
    bc_->strand().Post([self = shared_from_this()] { self->Shut(); });
  }

 private:
  enum class Phase { kHead, kDecide, kExchange, kDrain, kDone };

  const http::ServerOptions& opt() const { return f_->opt.server; }
  void Post(std::function<void()> fn) { bc_->strand().Post(std::move(fn)); }

  // The client's timer: the head, the idle wait, a stalled body, the linger.
  void Arm(core::Duration d) { timer_.Set(d); }
  void Disarm() { timer_.Clear(); }
  void ArmAgent(const std::shared_ptr<Exchange>& ex) {
    aex_ = ex;
    atimer_.Set(f_->relayIdle);
  }
  void DisarmAgent() { atimer_.Clear(); }

  void NextRequest(bool first) {
    if (phase_ == Phase::kDone) return;
    in_.erase(0, pos_);
    pos_ = 0;
    // An idle connection holds no room for the next head: the thread keeps it meanwhile.
    if (in_.empty()) keptClientText::Put(in_, kKeptClientText);
    first_ = first;
    ex_.reset();
    // The connection's one parser, made anew in place for each request.
    if (rp_)
      rp_->Reset();
    else
      // Host apart: the request takes it out of its header anyway, so it never goes in.
      rp_ = std::make_unique<http::detail::RequestParser>(opt().max_header_bytes, true);
    phase_ = Phase::kHead;
    head_started_ = first || !in_.empty();
    idle_ = !head_started_;
    // A new connection's first head counts from the accept; a later one from its first byte.
    Arm(head_started_ ? opt().read_header_timeout : opt().idle_timeout);
    ParseHead();
  }

  void ParseHead() {
    for (;;) {
      std::string_view pending = std::string_view(in_).substr(pos_);
      if (first_ && !pending.empty() && (pending.starts_with(kPreface) || kPreface.starts_with(pending))) {
        if (pending.starts_with(kPreface)) return HandOff();
        return ReadClient();
      }
      if (pending.empty()) return ReadClient();
      size_t used = 0;
      std::string why;
      auto st = rp_->Put(pending, &used, &why);
      pos_ += used;
      if (st == http::detail::RequestParser::Status::kOk) {
        if (rp_->HeaderDone()) return OnHead();
        if (used > 0) continue;
        return ReadClient();
      }
      if (st == http::detail::RequestParser::Status::kNeedMore) return ReadClient();
      // The HTTP server answers what it cannot parse, in its own words.
      return HandOff();
    }
  }

  void ReadClient() {
    if (reading_ || phase_ == Phase::kDone) return;
    reading_ = true;
    auto self = shared_from_this();
    if (bc_->CanTryRead()) {
      // Nothing is held for an idle connection until bytes are there. The connection holds
      // itself while the wait lasts (the wait always ends, a close ends it), so the callback
      // is one plain pointer, kept with no allocation.
      wait_hold_ = std::move(self);
      bc_->WaitReadable([raw = this](core::Error e) {
        auto self = std::move(raw->wait_hold_);
        self->reading_ = false;
        if (self->phase_ == Phase::kDone) return;
        if (e) return self->OnClientEnd();
        // The loop thread's own buffer: growing in_ by a chunk would clear the chunk first.
        constinit thread_local core::ThreadOwned<std::unique_ptr<char[]>> t_scratch;
        auto& scratch = t_scratch.Get();
        if (!scratch) scratch.reset(new char[kReadChunk]);
        core::Error err;
        size_t n = self->bc_->TryRead(scratch.get(), kReadChunk, &err);
        if (n > 0 && self->in_.empty()) keptClientText::Take(self->in_);
        self->in_.append(scratch.get(), n);
        if (n == 0) {
          if (err) return self->OnClientEnd();
          return self->ReadClient();
        }
        self->OnClientData();
      });
      return;
    }
    size_t old = in_.size();
    in_.resize(old + kReadChunk);
    bc_->ReadSome(in_.data() + old, kReadChunk, [self, old](core::Error e, size_t n) {
      self->reading_ = false;
      self->in_.resize(old + n);
      if (self->phase_ == Phase::kDone) return;
      if (n == 0) return self->OnClientEnd();
      self->OnClientData();
    });
  }

  void OnClientData() {
    switch (phase_) {
      case Phase::kHead:
        if (!head_started_) {
          head_started_ = true;
          idle_ = false;
          Arm(opt().read_header_timeout);
        }
        return ParseHead();
      case Phase::kExchange:
        return PumpBody(ex_);
      case Phase::kDrain:
        return Drain();
      default:
        return;
    }
  }

  void OnClientEnd() {
    if (phase_ == Phase::kExchange && ex_ && !ex_->body_done) {
      // The client went before its body was whole.
      return BodyFailed(ex_, io::ErrUnexpectedEOF);
    }
    Shut();
  }

  void OnClientTimer() {
    switch (phase_) {
      case Phase::kExchange:
        if (ex_ && !ex_->body_done) return BodyFailed(ex_, net::ErrTimeout);
        return;
      case Phase::kHead:
      case Phase::kDrain:
        return Shut();
      default:
        return;
    }
  }

  // What the loop carries: a plain exchange of HTTP/1.1 with the relay. The rest keeps
  // the blocking path, which answers it as it always has.
  bool LoopServes(const http::Request& r) {
    std::string scratch;
    auto path = http::CanonicalPath(r.url.EscapedPathView(scratch));
    if (size_t slash = path.find('/'); slash != std::string::npos) {
      std::string_view first = std::string_view(path).substr(slash + 1);
      first = first.substr(0, first.find('/'));
      // The engine's own routes ("/api/v1/about", "/debug/download") and their redirects.
      if (core::strings::EqualFold(first, "api") || core::strings::EqualFold(first, "debug")) return false;
    }
    // A websocket's request names its upgrade: the check above has sent it on already.
    if (r.header.Has("Expect") || r.header.Has("Upgrade")) return false;
    if (util::IsRTSPOverHTTPRequest(r)) return false;
    return true;
  }

  void OnHead() {
    Disarm();
    auto& ph = rp_->Head();
    if (ph.version == 10 || ph.method == "CONNECT") return HandOff();
    auto ex = std::allocate_shared<Exchange>(exchangeAlloc());
    http::Request& req = ex->req;
    auto u = url::ParseRequestURI(ph.target);
    if (!u.ok()) return HandOff();
    if (ph.hosts != 1) return HandOff();
    // The parsed head is not read again (a hand-off replays the bytes): its parts move.
    req.method = std::move(ph.method);
    req.request_uri = std::move(ph.target);
    req.proto_major = 1;
    req.proto_minor = 1;
    req.proto = "HTTP/1.1";
    req.remote_addr = bc_->RemoteAddr();
    req.url = std::move(*u);
    req.header = std::move(ph.header);
    req.host = !req.url.host.empty() ? req.url.host : std::move(ph.host);
    req.close = !ph.keep_alive;
    if (ph.chunked) {
      req.content_length = -1;
      req.transfer_encoding = {"chunked"};
    } else {
      req.content_length = ph.has_length ? static_cast<int64_t>(ph.length) : 0;
    }
    if (!LoopServes(req)) return HandOff();
    req.SetContext(opt().base_context);
    ex->chunked = ph.chunked;
    ex->body_done = rp_->Done();
    // The head is the loop's from now on: nothing before this request is replayed.
    in_.erase(0, pos_);
    pos_ = 0;
    ex_ = ex;
    phase_ = Phase::kDecide;
    Decide(ex, false);
  }

  // The relay's decision and the outgoing head: on the strand while the decision needs
  // nothing of the back end, else (pooled) on the pool; then the stream, on the strand.
  void Decide(const std::shared_ptr<Exchange>& ex, bool pooled) {
    auto& f = *f_;
    auto self = shared_from_this();
    auto next = [&](void (clientConn::*step)(const std::shared_ptr<Exchange>&)) {
      if (pooled) return Post([self, ex, step] { (self.get()->*step)(ex); });
      (this->*step)(ex);
    };
    auto to_pool = [&] {
      f.pool.Post([self, ex] {
        try {
          self->Decide(ex, true);
        } catch (...) {
          self->Post([self] { self->Shut(); });
        }
      });
    };
    if (!ex->log) ex->log.emplace(f.log, f.registry, ex->req);
    if (!ex->d) {
      // The decision lands in the exchange itself: moved on, it would move its claims again.
      bool would_block = false;
      DecideCall call{&ex->d, pooled ? nullptr : &would_block};
      DecideCall::current = &call;
      try {
        f.decide->ServeHTTP(ex->rec, ex->req);
      } catch (const http::AbortHandler&) {
        if (!ex->rec.wrote_header()) ex->rec.WriteHeader(500);
      }
      DecideCall::current = nullptr;
      if (would_block) return to_pool();
      if (!ex->d) {
        ex->recorded = true;
        return next(&clientConn::WriteRecorded);
      }
      f.registry->StartServingPublicRequest();
      ex->serving = true;
      auto& conn = ex->d->conn;
      if (conn->Log.Enabled(logging::Level::kDebug)) conn->Log.With("path", ex->d->path).Debug("Serve simple request");
      auto& rp = *conn->reverseProxy;
      http::Request out;
      out.SetContext(ex->req.Context());
      out.method = ex->req.method;
      out.url = ex->req.url;
      // Nothing reads the request's header from here on; the outgoing head takes it.
      out.header = std::move(ex->req.header);
      out.host = ex->req.host;
      out.remote_addr = ex->req.remote_addr;
      out.content_length = ex->req.content_length;
      core::Error err = http::PrepareOutgoing(rp.Director, out, ex->req.remote_addr);
      if (!err) {
        ex->head.clear();
        keptReplyText::Take(ex->head);
        err = http::AppendConnTransportHead(ex->head, out, ex->req.content_length < 0 ? -1 : ex->req.content_length);
      }
      if (err) {
        ProxyError(*ex, err);
        return next(&clientConn::WriteRecorded);
      }
    }
    next(&clientConn::OpenStream);
  }

  // A kept stream the agent has not ended: the pool hands out none that took bytes or its end
  // while it waited (a request sent on it would meet the end, or have its reply read behind
  // them).
  static bool TakeIdleStream(Exchange& ex) {
    for (;;) {
      auto c = ex.d->conn->proxyTr->TakeIdle();
      if (!c) return false;
      if (auto* st = dynamic_cast<mux::Stream*>(c.get())) {
        (void)c.release();
        ex.stream.reset(st);
        ex.reused = true;
        return true;
      }
    }
  }
  // Whether the stream holds bytes no exchange asked for. The byte this takes is lost, which
  // costs nothing: a stream that had one is dropped.
  static bool HasStray(mux::Stream& st) {
    char c;
    core::Error e;
    return st.TryRead(&c, 1, &e) > 0 || e;
  }
  // A kept stream of the connection (shared with its blocking proxy), else a new one. An
  // open that must wait for a slot of the agent's backlog waits without a thread, in turn
  // with the connection's other opens; when a backlog of them waits already, or the wait
  // passes its limit, the exchange is refused.
  void OpenStream(const std::shared_ptr<Exchange>& ex) {
    if (phase_ == Phase::kDone || ex_ != ex) return Finished(ex, false);
    // Only a request without a body can be sent again when the kept stream turns out gone:
    // one with a body may have been acted on, so it takes only a stream the agent has not
    // ended (and the transport lets none age near the agent's limit); a close on its way is
    // its risk, whether the body came with the head or comes later, sized or chunked. The
    // stream goes back only once the reply and all of the body went (ReplyDone).
    if (ex->attempt == 0 && TakeIdleStream(*ex)) return StartExchange(ex);
    auto& sess = *ex->d->conn->session;
    auto st = sess.TryOpenStream();
    if (!st.ok()) return OpenFailed(ex, st.error());
    if (*st) return Opened(ex, std::move(*st));
    auto self = shared_from_this();
    int a = ex->attempt;
    sess.AsyncOpenStream([self, ex, a](core::Result<std::unique_ptr<mux::Stream>> r) {
      auto box = std::make_shared<core::Result<std::unique_ptr<mux::Stream>>>(std::move(r));
      self->Post([self, ex, a, box] {
        if (ex->attempt != a) return;
        if (!box->ok()) return self->OpenFailed(ex, box->error());
        self->Opened(ex, std::move(**box));
      });
    });
  }
  void Opened(const std::shared_ptr<Exchange>& ex, std::unique_ptr<mux::Stream> st) {
    // As the connection's own proxy opens them: kept, it may serve that proxy next.
    (void)st->SetReadTimeout(f_->relayIdle);
    ex->stream = std::move(st);
    ex->reused = false;
    StartExchange(ex);
  }
  void OpenFailed(const std::shared_ptr<Exchange>& ex, const core::Error& err) {
    if (phase_ == Phase::kDone || ex_ != ex) return Finished(ex, false);
    ProxyError(*ex, err);
    WriteRecorded(ex);
  }

  // The kept stream was gone before any reply: once more on a new one.
  void Retry(const std::shared_ptr<Exchange>& ex) {
    DisarmAgent();
    DropStream(ex);
    ex->attempt++;
    ex->reused = false;
    ex->sbuf.clear();
    ex->soff = 0;
    ex->held = false;
    // A read left on the old stream keeps its own buffer.
    if (ex->agent_reading) {
      ex->abuf.reset();
      Recount(*ex);
    }
    ex->agent_reading = ex->ready = false;
    ex->ready_err = nullptr;
    OpenStream(ex);
  }
  bool CanRetry(const Exchange& ex) const { return ex.reused && !ex.agent_bytes && ex.req.content_length == 0; }

  // The plain proxy's answer to a failed exchange (502, and the connection check's count).
  static void ProxyError(Exchange& ex, const core::Error& err) {
    auto& rp = *ex.d->conn->reverseProxy;
    ex.recorded = true;
    if (rp.ErrorHandler) {
      rp.ErrorHandler(ex.rec, ex.req, err);
      return;
    }
    if (rp.ErrorLog) rp.ErrorLog(core::Sprintf("http: proxy error: %v", err));
    ex.rec.WriteHeader(http::StatusBadGateway);
  }

  // On a loop thread dropping a stream only queues its end: nothing here waits for the
  // session.
  static void DropStream(const std::shared_ptr<Exchange>& ex) { ex->stream.reset(); }

  void WriteRecorded(const std::shared_ptr<Exchange>& ex) {
    if (phase_ == Phase::kDone || ex_ != ex) return Finished(ex, false);
    DisarmAgent();
    DropStream(ex);
    auto& rec = ex->rec;
    ex->reply = replyWriter();
    ex->reply.Begin(rec.code, rec.wrote_header() ? rec.sent_header : rec.Header(), ex->req.method == "HEAD",
                    ex->req.close || ex->body_failed);
    (void)ex->reply.Write(rec.body);
    ex->reply.Finish();
    ex->reply_done = true;
    WriteClient(ex, &clientConn::AfterReply);
  }

  void StartExchange(const std::shared_ptr<Exchange>& ex) {
    if (phase_ == Phase::kDone || ex_ != ex) {
      DropStream(ex);
      return Finished(ex, false);
    }
    phase_ = Phase::kExchange;
    if (ex->rpar)
      ex->rpar->Reset();
    else
      ex->rpar = replyParsers::Take();
    if (ex->req.method == "HEAD") ex->rpar->SkipBody();
    // Never a blocking write here: it may wait for the stream's window or for its last
    // frame to leave, and the session that sees to both may run on this very thread.
    auto self = shared_from_this();
    int a = ex->attempt;
    if (!ex->body_done && !BodyWithHead(ex)) return;
    if (ex->body_done) {
      // The head is the whole request: the idle connection takes it at once, a busy one
      // gets a copy queued, with no trip to the session's strand either way.
      core::Error err;
      size_t took = ex->stream->TryWriteQueued(ex->head, &err);
      if (err) return AgentFailed(ex, err);
      if (took == ex->head.size()) return ReadAgent(ex);
      // The rest: the reply tells that it went; only a failure needs the strand, so
      // success costs no trip back.
      ex->head_writes.fetch_add(1);
      ex->stream->AsyncWrite(std::string_view(ex->head).substr(took), [self, ex, a](core::Error e, size_t) {
        ex->head_writes.fetch_sub(1);
        if (!e) return;
        self->Post([self, ex, e, a] {
          if (ex->attempt != a || self->ex_ != ex || ex->reply_done) return;
          self->AgentFailed(ex, e);
        });
      });
      return ReadAgent(ex);
    }
    ex->writing_body = true;
    ex->stream->AsyncWrite(ex->head, [self, ex, a](core::Error e, size_t) {
      self->Post([self, ex, e, a] {
        if (ex->attempt != a) return;
        ex->writing_body = false;
        if (self->ex_ != ex || ex->reply_done) return;
        if (e) return self->AgentFailed(ex, e);
        self->PumpBody(ex);
      });
    });
    ReadAgent(ex);
  }

  // What of a sized body came with the head goes in the head's frame: a small request is
  // then one write, with no trip to the session's strand and back for each of its parts.
  // False when the body broke the rules (the exchange is answered).
  bool BodyWithHead(const std::shared_ptr<Exchange>& ex) {
    if (ex->chunked || ex->req.content_length <= 0 || pos_ == in_.size()) return true;
    if (ex->bodybuf.empty()) ex->bodybuf.resize(kBodyChunk);
    rp_->SetBodyBuffer(ex->bodybuf.data(), ex->bodybuf.size());
    size_t used = 0;
    std::string why;
    auto st = rp_->Put(std::string_view(in_).substr(pos_), &used, &why);
    pos_ += used;
    if (pos_ == in_.size()) {
      in_.clear();
      pos_ = 0;
    }
    if (st == http::detail::RequestParser::Status::kError) {
      BodyFailed(ex, core::Errorf("http: malformed request body: %s", why), true);
      return false;
    }
    ex->head.append(ex->bodybuf.data(), rp_->BodyWritten());
    ex->body_done = rp_->Done();
    return true;
  }

  // The request body, a piece at a time: read, framed as the transport frames it, written.
  void PumpBody(const std::shared_ptr<Exchange>& ex) {
    if (!ex || ex_ != ex || ex->writing_body || ex->reply_done || ex->body_failed) return;
    if (ex->body_done) return;  // a chunked body's end went with its last piece
    if (ex->bodybuf.empty()) ex->bodybuf.resize(kBodyChunk);
    rp_->SetBodyBuffer(ex->bodybuf.data(), ex->bodybuf.size());
    for (;;) {
      std::string_view pending = std::string_view(in_).substr(pos_);
      if (pending.empty()) {
        // Nothing new for too long ends the request.
        Arm(opt().body_read_timeout);
        return ReadClient();
      }
      size_t used = 0;
      std::string why;
      auto st = rp_->Put(pending, &used, &why);
      pos_ += used;
      if (pos_ == in_.size()) {
        in_.clear();
        pos_ = 0;
      }
      if (st == http::detail::RequestParser::Status::kError)
        return BodyFailed(ex, core::Errorf("http: malformed request body: %s", why), true);
      if (rp_->BodyWritten() > 0 || rp_->Done()) break;
      if (st == http::detail::RequestParser::Status::kOk && used > 0) continue;
      // The parser waits for the end of a chunk-size line or of the trailer: what it may
      // hold for them is bounded like a head.
      if (in_.size() - pos_ > MaxStalled()) return BodyFailed(ex, ErrFramingTooLong, true);
      Arm(opt().body_read_timeout);
      return ReadClient();
    }
    Disarm();
    size_t n = rp_->BodyWritten();
    bool done = rp_->Done();
    std::string_view piece(ex->bodybuf.data(), n);
    std::string_view out = piece;
    if (ex->chunked) {
      ex->frame.clear();
      if (n > 0) ex->frame = fmt::format("{:x}\r\n", n) + std::string(piece) + "\r\n";
      if (done) ex->frame += "0\r\n\r\n";
      out = ex->frame;
    }
    ex->body_done = done;
    if (out.empty() || !ex->stream) return;
    ex->writing_body = true;
    auto self = shared_from_this();
    ex->stream->AsyncWrite(out, [self, ex](core::Error e, size_t) {
      self->Post([self, ex, e] {
        ex->writing_body = false;
        if (ex->keep_after_write) {
          ex->keep_after_write = false;
          if (!e) return self->KeepStream(ex);
          return DropStream(ex);
        }
        if (self->ex_ != ex || ex->reply_done) return;
        // A site that answered and went may stop taking the body; its reply still counts.
        if (e) {
          if (!ex->got_head) return self->AgentFailed(ex, e);
          return;
        }
        self->PumpBody(ex);
      });
    });
  }

  // client_fault: the body broke the rules (answered 400), not the agent's exchange.
  void BodyFailed(const std::shared_ptr<Exchange>& ex, const core::Error& err, bool client_fault = false) {
    if (ex_ != ex || ex->reply_done) return;
    ex->body_failed = true;
    Disarm();
    DisarmAgent();
    DropStream(ex);
    if (ex->reply.committed()) return Cut(ex);
    if (client_fault) {
      ex->recorded = true;
      http::Error(ex->rec, "400 Bad Request", 400);
    } else {
      ProxyError(*ex, err);
    }
    WriteRecorded(ex);
  }

  // Bytes held for a line or a trailer the parser cannot take yet.
  size_t MaxStalled() const { return std::max(opt().max_header_bytes, kReadChunk) + kReadChunk; }

  // The reply needs more from the agent.
  void ReadAgent(const std::shared_ptr<Exchange>& ex) {
    if (!ex->stream) return;
    if (ex->ready) return Absorb(ex);
    if (ex->agent_reading) return;  // its end carries on
    StartAgentRead(ex);
  }

  // ahead: the read runs beside the client write the caller starts next, whose bytes are
  // views into the last read; so what it brings waits for that write.
  void StartAgentRead(const std::shared_ptr<Exchange>& ex, bool ahead = false) {
    if (!ex->stream || ex->agent_reading || ex->ready) return;
    // Read apart and then appended: a string grown to the chunk would clear all of it first.
    if (ex->acap == 0) ex->acap = kAgentFirstChunk;
    if (!ex->abuf || ex->asize < ex->acap) {
      if (!ex->lease.Cover(ex->acap + (ex->hbuf ? ex->hsize : 0))) {
        // No room in the budget: reads stay the size they are, and none goes ahead of a
        // client write (it starts once the write is done). The one buffer a reply needs to
        // move at all is made all the same.
        if (ex->abuf)
          ex->acap = ex->asize;
        else if (ahead || ex->client_writing)
          return;
      }
      if (!ex->abuf || ex->asize < ex->acap) {
        ex->abuf = NewAgentBuffer(ex->acap);
        ex->asize = ex->acap;
      }
    }
    // Bytes the stream holds already are taken here: the read's completion would come
    // back through the session's loop, which is busy taking in the rest of the reply. Not
    // too deep in one job: each piece taken so is processed inside the last one.
    if (reply_depth_ < kReplyDepth) {
      core::Error te;
      size_t n = ex->stream->TryRead(ex->abuf.get(), ex->asize, &te);
      if (n > 0) {
        size_t cap = ex->asize;
        ex->agent_bytes = true;
        ex->ready = true;
        ex->ready_n = n;
        ex->ready_err = nullptr;
        if (n == cap && cap < kAgentMaxChunk) ex->acap = cap * 2;
        // Read ahead of a client write about to start, or under way: taken up once it is done.
        if (ahead || ex->client_writing) return;
        return Absorb(ex);
      }
    }
    ArmAgent(ex);
    ex->agent_reading = true;
    // The buffer rides with the read: a retried exchange reads into a fresh one while the
    // stream it left may still write into this. What the read holds lives in a block the
    // thread keeps, and the callback is one plain pointer to it, which the function keeps
    // in place: a read of every reply costs no allocation. The read always ends (dropping
    // the stream ends it), so the holds always go.
    agentReadAlloc alloc;
    agentRead* hold = alloc.allocate(1);
    new (hold) agentRead{shared_from_this(), ex, ex->abuf, ex->asize, ex->attempt};
    char* into = hold->buf.get();
    ex->stream->AsyncReadOn(bc_->strand(), into, hold->cap, [hold](core::Error e, size_t n) {
      agentRead r = std::move(*hold);
      hold->~agentRead();
      agentReadAlloc().deallocate(hold, 1);
      r.self->AgentRead(r, e, n);
    });
  }

  // What a pending read of the agent holds until it ends.
  struct agentRead {
    std::shared_ptr<clientConn> self;
    std::shared_ptr<Exchange> ex;
    std::shared_ptr<char[]> buf;
    size_t cap;
    int attempt;
  };
  using agentReadAlloc = core::CachedAllocator<agentRead, struct agentReadTag>;

  // A read of the agent ended, on this connection's strand.
  void AgentRead(const agentRead& r, const core::Error& e, size_t n) {
    const auto& ex = r.ex;
    if (ex->attempt != r.attempt) return;
    ex->agent_reading = false;
    if (n > 0) ex->agent_bytes = true;
    if (ex_ != ex || ex->reply_done || phase_ != Phase::kExchange) return;
    DisarmAgent();
    ex->ready = true;
    ex->ready_n = n;
    ex->ready_err = e;
    // A full read: the next one may take twice as much.
    if (n == r.cap && r.cap < kAgentMaxChunk) ex->acap = r.cap * 2;
    if (ex->client_writing) return;  // taken up once the client write is done
    Absorb(ex);
  }

  // What is read and not yet parsed.
  static std::string_view Unparsed(const Exchange& ex) {
    if (ex.held) return std::string_view(ex.hbuf.get(), ex.hlen).substr(ex.soff);
    return std::string_view(ex.sbuf).substr(ex.soff);
  }

  // The read that ended is what is parsed next; no client write holds views into the last
  // one's bytes now.
  void Absorb(const std::shared_ptr<Exchange>& ex) {
    ex->ready = false;
    size_t n = ex->ready_n;
    core::Error e = std::move(ex->ready_err);
    ex->ready_err = nullptr;
    if (n == 0) {
      if (e && !core::errors::Is(e, mux::ErrEOF)) return AgentFailed(ex, e);
      return AgentEOF(ex);
    }
    std::string_view left = Unparsed(*ex);
    if (left.empty()) {
      // The read's buffer is parsed in place; the one it replaces takes the next read.
      std::swap(ex->abuf, ex->hbuf);
      std::swap(ex->asize, ex->hsize);
      ex->hlen = n;
      ex->held = true;
      ex->sbuf.clear();
    } else if (ex->held) {
      ex->sbuf.assign(left);
      ex->held = false;
      ex->sbuf.append(ex->abuf.get(), n);
    } else {
      ex->sbuf.erase(0, ex->soff);
      ex->sbuf.append(ex->abuf.get(), n);
    }
    ex->soff = 0;
    ProcessReply(ex);
  }

  void ProcessReply(const std::shared_ptr<Exchange>& ex) {
    ++reply_depth_;
    core::ScopeExit undepth([this] { --reply_depth_; });
    for (;;) {
      std::string_view pending = Unparsed(*ex);
      if (pending.empty()) return ReadAgent(ex);
      size_t used = 0;
      std::string why;
      auto st = ex->rpar->Put(pending, &used, &why);
      if (st == http::detail::ResponseParser::Status::kError ||
          st == http::detail::ResponseParser::Status::kHeaderTooLarge)
        return AgentFailed(ex, core::Errorf("http: malformed reply: %s", why));
      if (!ex->rpar->HeaderDone()) {
        if (used > 0) {
          ex->soff += used;
          continue;
        }
        return ReadAgent(ex);
      }
      if (!ex->got_head) {
        int code = ex->rpar->Head().status;
        if (code >= 100 && code < 200) {
          // An interim reply is the site's business; the final one follows.
          ex->soff += used;
          ex->rpar->Reset();
          if (ex->req.method == "HEAD") ex->rpar->SkipBody();
          continue;
        }
        if (!OnReplyHead(ex)) return;
      }
      for (auto piece : ex->rpar->Body())
        if (!ex->reply.Write(piece)) return Cut(ex);
      ex->soff += used;
      if (flush_) ex->reply.Flush();
      if (ex->rpar->Done()) return ReplyDone(ex, true);
      if (ex->reply.pending()) {
        // Everything read is taken and the reply wants more: the agent's next piece is read
        // while this one goes to the client. Never past the reply's end, so a kept stream
        // goes back with no read on it.
        if (Unparsed(*ex).empty()) StartAgentRead(ex, true);
        return WriteClient(ex, &clientConn::ProcessReply);
      }
      if (used == 0) {
        // The parser waits for the end of a chunk-size line or of the trailer: what is held
        // for them is bounded like the head.
        if (Unparsed(*ex).size() > kMaxReplyHead) return AgentFailed(ex, ErrFramingTooLong);
        return ReadAgent(ex);
      }
    }
  }

  bool OnReplyHead(const std::shared_ptr<Exchange>& ex) {
    ex->got_head = true;
    auto& ps = ex->rpar->Head();
    http::Response res;
    res.status_code = ps.status;
    // Nothing reads the parsed fields again: they move.
    res.header = std::move(ps.header);
    res.content_length = ps.has_length ? static_cast<int64_t>(ps.length) : -1;
    auto& rp = *ex->d->conn->reverseProxy;
    if (rp.ModifyResponse) {
      if (auto e = rp.ModifyResponse(res)) {
        DropStream(ex);
        ProxyError(*ex, e);
        WriteRecorded(ex);
        return false;
      }
    }
    http::RemoveHopHeaders(res.header);
    ex->reply.Begin(res.status_code, std::move(res.header), ex->req.method == "HEAD", ex->req.close);
    flush_ = StreamsAtOnce(res);
    if (flush_ && res.content_length != 0) ex->reply.Flush();
    return true;
  }

  void AgentEOF(const std::shared_ptr<Exchange>& ex) {
    if (!ex->got_head) return AgentFailed(ex, io::ErrUnexpectedEOF);
    if (ex->rpar->PutEOF()) return ReplyDone(ex, false);
    Cut(ex);
  }

  void AgentFailed(const std::shared_ptr<Exchange>& ex, const core::Error& err) {
    if (ex_ != ex || ex->reply_done) return;
    if (CanRetry(*ex)) return Retry(ex);
    DropStream(ex);
    DisarmAgent();
    if (ex->got_head) return Cut(ex);
    ProxyError(*ex, err);
    WriteRecorded(ex);
  }

  // The site's reply broke off: the client gets what came, then the connection ends, so a
  // cut-off body never looks whole.
  void Cut(const std::shared_ptr<Exchange>& ex) {
    ex->reply_done = true;
    DropStream(ex);
    DisarmAgent();
    GiveBack(*ex);
    ex->reply.Cut();
    // The connection lasts through its own shut-down, which may come before WriteClient returns.
    auto self = shared_from_this();
    WriteClient(ex, &clientConn::CutWritten);
  }
  void CutWritten(const std::shared_ptr<Exchange>& ex) {
    Finished(ex, false);
    Shut();
  }

  // framed: the reply ended by its own framing, so the stream can carry another.
  void ReplyDone(const std::shared_ptr<Exchange>& ex, bool framed) {
    ex->reply_done = true;
    DisarmAgent();
    GiveBack(*ex);
    // Bytes past the reply's framing, read already or waiting on the stream, would be taken
    // for the next exchange's reply: the client gets the reply as framed, the stream goes.
    bool clean = framed && ex->body_done && ex->head_writes.load() == 0 && ex->rpar->Head().keep_alive &&
                 Unparsed(*ex).empty() && ex->stream && !HasStray(*ex->stream);
    ex->reusable = clean && !ex->writing_body;
    // A reply may come in before the completion of the body's last write, which another
    // write on the stream must wait for.
    ex->keep_after_write = clean && ex->writing_body;
    // The agent's part is over: a kept stream goes back before the client sees the end of
    // the reply, so a request that follows at once finds it.
    if (ex->reusable)
      KeepStream(ex);
    else if (!ex->keep_after_write)
      DropStream(ex);
    ex->reply.Finish();
    if (PublicRelay::Audits(*ex->d)) {
      // The audit record is out before the client sees the end of the page.
      ex->audited = true;
      return f_->pool.Post([self = shared_from_this(), ex] {
        self->f_->relay.Audited(*ex->d);
        self->Post([self, ex] {
          if (self->phase_ == Phase::kDone) return self->Finished(ex, false);
          self->WriteClient(ex, &clientConn::AfterReply);
        });
      });
    }
    WriteClient(ex, &clientConn::AfterReply);
  }

  // What follows a client write: a step of the connection, so a write that the socket takes
  // at once makes no closure. It gets its own hold of the exchange, which the step may let go.
  using Then = void (clientConn::*)(const std::shared_ptr<Exchange>&);
  void Next(Then then, std::shared_ptr<Exchange> ex) { (this->*then)(ex); }

  // Writes what the reply gathered, then goes on; a client that went ends it all.
  void WriteClient(const std::shared_ptr<Exchange>& ex, Then then) {
    auto bufs = ex->reply.Take();
    if (bufs.empty()) return Next(then, ex);
    auto self = shared_from_this();
    auto fail = [self, ex] {
      ex->reply.Sent();
      self->DropStream(ex);
      self->Finished(ex, false);
      self->Shut();
    };
    if (bc_->CanTrySend()) {
      // What the socket takes at once needs no trip through the loop.
      core::Error err;
      size_t n = bc_->TrySend(bufs, &err);
      if (err) return fail();
      size_t i = 0;
      while (i < bufs.size() && n >= bufs[i].size()) n -= bufs[i++].size();
      bufs.erase(bufs.begin(), bufs.begin() + static_cast<std::ptrdiff_t>(i));
      if (!bufs.empty()) bufs.front().remove_prefix(n);
      if (bufs.empty()) {
        ex->reply.Sent();
        replyWriter::GiveBack(bufs);
        return Next(then, ex);
      }
    }
    ex->client_writing = true;
    WriteSlices(ex, std::move(bufs), then);
  }

  // What the socket did not take at once, a slice at a time under the write timer.
  void WriteSlices(const std::shared_ptr<Exchange>& ex, std::vector<std::string_view> bufs, Then then) {
    std::vector<std::string_view> now, rest;
    size_t n = 0;
    for (auto b : bufs) {
      if (n < kWriteSlice) {
        size_t k = std::min(b.size(), kWriteSlice - n);
        now.push_back(b.substr(0, k));
        n += k;
        b.remove_prefix(k);
      }
      if (!b.empty()) rest.push_back(b);
    }
    wtimer_.Set(opt().write_timeout);
    auto self = shared_from_this();
    bc_->Write(std::move(now), [self, ex, rest = std::move(rest), then](core::Error e, size_t) mutable {
      if (self->phase_ != Phase::kDone && !e && !rest.empty()) return self->WriteSlices(ex, std::move(rest), then);
      self->wtimer_.Clear();
      ex->client_writing = false;
      ex->reply.Sent();
      if (self->phase_ == Phase::kDone) return self->Finished(ex, false);
      if (e) {
        self->DropStream(ex);
        self->Finished(ex, false);
        return self->Shut();
      }
      self->Next(then, ex);
    });
  }

  // The agent's part of the reply is over: its read buffer goes (a read still pending
  // keeps its own until it ends).
  static void GiveBack(Exchange& ex) {
    ex.abuf.reset();
    ex.asize = ex.acap = 0;
    Recount(ex);
  }
  // The lease follows buffers let go.
  static void Recount(Exchange& ex) { (void)ex.lease.Cover((ex.abuf ? ex.asize : 0) + (ex.hbuf ? ex.hsize : 0)); }

  void AfterReply(const std::shared_ptr<Exchange>& ex) {
    // What the client write used is free too.
    std::string().swap(ex->sbuf);
    ex->soff = 0;
    ex->hbuf.reset();
    ex->hsize = ex->hlen = 0;
    ex->held = false;
    Recount(*ex);
    Finished(ex, true);
    if (ex->reply.close_after() || ex->body_failed) return Shut();
    if (!rp_->Done()) {
      phase_ = Phase::kDrain;
      drained_ = 0;
      Arm(opt().linger_timeout);
      return Drain();
    }
    NextRequest(false);
  }

  // What is left of a body nobody wanted, within the linger limits, so the connection
  // can take the next request.
  void Drain() {
    char scratch[8192];
    for (;;) {
      if (rp_->Done()) return NextRequest(false);
      if (drained_ > kMaxDrain) return Shut();
      std::string_view pending = std::string_view(in_).substr(pos_);
      if (pending.empty()) {
        in_.clear();
        pos_ = 0;
        return ReadClient();
      }
      rp_->SetBodyBuffer(scratch, sizeof scratch);
      size_t used = 0;
      std::string why;
      auto st = rp_->Put(pending, &used, &why);
      pos_ += used;
      drained_ += rp_->BodyWritten();
      if (st == http::detail::RequestParser::Status::kError) return Shut();
      if (used == 0 && rp_->BodyWritten() == 0 && !rp_->Done()) {
        in_.erase(0, pos_);
        pos_ = 0;
        return ReadClient();
      }
    }
  }

  void KeepStream(const std::shared_ptr<Exchange>& ex) {
    if (!ex->stream || !ex->d) return DropStream(ex);
    ex->stream->Shrink();
    ex->d->conn->proxyTr->PutIdle(std::unique_ptr<net::Conn>(ex->stream.release()));
  }

  // Once per exchange: the log line and metrics of a reply that went out whole, the
  // count of public requests, the audit.
  void Finished(const std::shared_ptr<Exchange>& ex, bool whole) {
    if (ex->finished) return;
    ex->finished = true;
    if (!ex->log) return;
    auto f = f_;
    int status = ex->reply.status();
    int64_t size = ex->reply.written();
    // Nothing here blocks but the audit, which goes to the pool.
    if (ex->stream) {
      if (whole && ex->reusable)
        KeepStream(ex);
      else if (!ex->keep_after_write)
        DropStream(ex);
    }
    if (whole) ex->log->Finish(ex->req.method, status, size);
    if (ex->serving) f->registry->FinishServingPublicRequest();
    if (whole && ex->d && !ex->audited && PublicRelay::Audits(*ex->d))
      f->pool.Post([f, ex] { f->relay.Audited(*ex->d); });
  }

  void Shut() {
    if (phase_ == Phase::kDone) return;
    auto ex = ex_;
    bool deciding = phase_ == Phase::kDecide;
    phase_ = Phase::kDone;
    Disarm();
    DisarmAgent();
    wtimer_.Clear();
    if (ex && !deciding) {
      DropStream(ex);
      Finished(ex, false);
    }
    bc_->Close();
    slot_.Release();
    f_->Remove(this);
  }

  void HandOff() {
    Disarm();
    DisarmAgent();
    phase_ = Phase::kDone;
    std::unique_ptr<mux::ByteConn> bc;
    {
      core::MutexLock l(hmu_);
      handed_ = true;
      timer_.Reset();
      atimer_.Reset();
      wtimer_.Reset();
      bc = std::move(bc_);
    }
    std::string prefix = std::move(in_);
    in_.clear();
    // Its place goes with it, until the HTTP server or whoever takes it over is done.
    idle_ = false;
    f_->fallback->ServeConn(std::make_unique<replayConn>(std::move(bc), std::move(prefix), f_->handed),
                            std::move(slot_));
    f_->Remove(this);
  }

  std::shared_ptr<PublicFront::Impl> f_;
  net::ConnSlot slot_;
  // Waiting for the next request of a kept-alive connection (set on the strand, read by the cap).
  std::atomic<bool> idle_{false};
  core::Mutex hmu_;
  bool handed_ TC_GUARDED_BY(hmu_) = false;
  std::unique_ptr<mux::ByteConn> bc_;
  lazyDeadline timer_, atimer_, wtimer_;
  // The exchange the agent's deadline is for.
  std::weak_ptr<Exchange> aex_;
  Phase phase_ = Phase::kHead;
  int reply_depth_ = 0;  // ProcessReply calls within the job running now
  bool first_ = true, head_started_ = false, reading_ = false, flush_ = false;
  std::shared_ptr<clientConn> wait_hold_;  // while a wait for the client's bytes lasts
  // Client bytes: the current request's from the start (replayed on a hand-off), pos_ the
  // parser's place in them.
  std::string in_;
  size_t pos_ = 0;
  size_t drained_ = 0;
  std::unique_ptr<http::detail::RequestParser> rp_;
  std::shared_ptr<Exchange> ex_;
};

PublicFront::PublicFront(ConnService& conns, logging::Logger log, std::shared_ptr<Registry> registry,
                         std::shared_ptr<PublicAuthChecker> checker, std::shared_ptr<AuditSender> audit,
                         PublicFrontOptions options)
    : impl_(std::make_shared<Impl>(conns, std::move(log), std::move(registry), std::move(checker), std::move(audit),
                                   std::move(options))) {}

PublicFront::~PublicFront() {
  Close();
  {
    core::MutexLock l(impl_->mu);
    impl_->cv.wait_for(l, std::chrono::seconds(5), [&]() TC_REQUIRES(impl_->mu) { return impl_->conns.empty(); });
  }
  impl_->pool.Stop();
}

core::Error PublicFront::Serve(std::unique_ptr<mux::Listener> listener) {
  auto& f = *impl_;
  std::shared_ptr<mux::Listener> l(std::move(listener));
  {
    core::MutexLock g(f.mu);
    if (f.closed) {
      (void)l->Close();
      return http::ErrServerClosed;
    }
    f.listener = l;
  }
  core::Duration pause = 5 * core::Millisecond;
  for (;;) {
    // At the cap the next connection waits in the listen backlog.
    net::ConnSlot slot = f.cap->Take([&] {
      core::MutexLock g(f.mu);
      return f.closed;
    });
    if (!slot) return http::ErrServerClosed;
    auto c = l->Accept();
    if (!c.ok()) {
      {
        core::MutexLock g(f.mu);
        if (f.closed) return http::ErrServerClosed;
      }
      if (core::errors::Is(c.error(), net::ErrClosed)) return http::ErrServerClosed;
      // Out of descriptors, say: the port stays, the next try comes after a pause.
      f.log.WithError(c.error()).Error("public port accept failed, retrying");
      core::SleepFor(pause);
      pause = std::min(pause * 2, core::Second);
      continue;
    }
    pause = 5 * core::Millisecond;
    // One client holds at most its share of the cap; a trusted proxy brings every client's.
    const int64_t per = f.opt.server.max_conns_per_client;
    const size_t share = per < 0 ? http::ClientShares::Process().ConnsPerListener() : static_cast<size_t>(per);
    if (share > 0) {
      std::string peer = (*c)->RemoteAddr();
      if (!http::ClientShares::Process().Trusted(peer) && !f.cap->Claim(slot, http::PeerKey(peer), share)) {
        slot.Release();
        RefuseAtShare(std::move(*c));
        continue;
      }
    }
    auto conn = std::make_shared<clientConn>(impl_, std::move(*c), std::move(slot));
    {
      core::MutexLock g(f.mu);
      if (f.closed) return http::ErrServerClosed;
      f.conns.insert(conn);
    }
    conn->Start();
  }
}

void PublicFront::Close() {
  std::shared_ptr<mux::Listener> l;
  std::vector<std::shared_ptr<clientConn>> conns;
  {
    core::MutexLock g(impl_->mu);
    impl_->closed = true;
    l = std::move(impl_->listener);
    conns.assign(impl_->conns.begin(), impl_->conns.end());
  }
  impl_->cv.notify_all();
  if (l) (void)l->Close();
  for (auto& c : conns) c->Close();
  (void)impl_->fallback->Close();
}

size_t PublicFront::LoopConns() const {
  core::MutexLock g(impl_->mu);
  return impl_->conns.size();
}

size_t PublicFront::HandedOff() const { return impl_->handed->load(); }

}  // namespace local_tarvocloud::tarvorp::server
