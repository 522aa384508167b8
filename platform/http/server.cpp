#include "platform/http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>

#include "platform/core/block_cache.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/core/scope_exit.h"
#include "platform/core/strings.h"
#include "platform/http/budget.h"
#include "platform/http/parser.h"
#include "platform/http/shares.h"
#include "platform/http/spill.h"
#include "platform/net/ip.h"
#include "platform/net/rate.h"
#include "platform/net/reactor.h"

namespace http {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrServerClosedSentinel("http: Server closed");
const core::errors::Sentinel kErrBodyTooSlowSentinel("http: request body arrived too slowly");
}  // namespace
constinit const core::Error& ErrServerClosed = kErrServerClosedSentinel.error;
constinit const core::Error& ErrBodyTooSlow = kErrBodyTooSlowSentinel.error;

namespace {

// Socket reads go straight into the connection's buffer. A head is read the small size at a
// time, so requests pipelined behind the one being answered are read ahead by no more than
// that. A body's reads start at the small size and double each time one fills what it was
// given, up to the large one: large bodies then cost few system calls.
constexpr size_t kReadChunk = 64 << 10;
constexpr size_t kFirstReadChunk = 4 << 10;
// Unread body bytes are dropped this much at a time, from the heap: the connection's thread
// keeps no large array on its stack.
constexpr size_t kDropChunk = 8 << 10;
// A reply copied from a reader (ReadFrom) takes at most this much of it at a time.
constexpr size_t kReadFromPiece = 32 << 10;
// What ends a chunk's data.
constexpr std::string_view kChunkEnd = "\r\n";
constexpr size_t kWireFlush = 16384;
// A framing buffer up to this size is kept for the connection's next reply.
constexpr size_t kKeptWire = 4096;
// And a field of the reply's header whose value holds no more than this.
constexpr size_t kKeptFieldValue = 128;
// Unread request body drained after the handler so the connection can be reused.
constexpr size_t kMaxDrain = 256 << 10;
// How soon a connection closing after its reply first looks again whether the peer has all of
// it, and the longest it waits between looks.
constexpr core::Duration kAckLookFirst = 5 * core::Millisecond;
constexpr core::Duration kAckLookMost = 200 * core::Millisecond;

// Whether the peer has acknowledged everything written to the socket: from then on a reset
// loses nothing of the reply. A descriptor that cannot tell has nothing to wait for.
bool AllAcknowledged(int fd) {
  int queued = 0;
  return fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0;
}
// A connection waiting with its reply (parked, or pulled from a source with nothing yet) whose
// peer sent more ahead (its next request, which waits) shows its bytes at once: whether the peer
// went is looked at this soon, and again each time twice as late, up to the longest.
constexpr core::Duration kPeerLookFirst = 100 * core::Millisecond;
constexpr core::Duration kPeerLookMost = 2 * core::Second;
// A look at a connection waiting with its reply (parked, or pulled from a source that has nothing
// yet): nullopt once its peer went (a close, a reset, the server's Close), else how long until the
// next look: none (a watch on the descriptor) while nothing has come, a timer growing from look
// while bytes the peer sent ahead wait unread.
std::optional<core::Duration> NextPeerLook(int fd, core::Duration look) {
  pollfd f{fd, POLLIN | POLLRDHUP, 0};
  const int n = ::poll(&f, 1, 0);
  if (n > 0 && (f.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) return std::nullopt;
  if (n > 0 && (f.revents & POLLIN)) return look.Nanoseconds() > 0 ? std::min(look * 2, kPeerLookMost) : kPeerLookFirst;
  return core::Duration();
}
// Calls fn at the next look NextPeerLook gave: once fd shows something, or after look. False when
// it cannot be watched.
bool WatchPeerEnd(int fd, core::Duration look, net::Reactor::Callback fn) {
  if (look.Nanoseconds() > 0) return net::Reactor::Process().Watch(-1, core::Now().Add(look), std::move(fn));
  return net::Reactor::Process().Watch(fd, core::Time(), std::move(fn));
}
const core::Duration kNewConnGrace = 5 * core::Second;
// A connection that has waited this long for its next request gives back what the requests
// before touched (its read buffer, its thread's stack below the wait) before it waits out the
// rest of its idle limit: thousands may wait at once, and a busy one never gets there.
const core::Duration kRestAfter = core::Second;
// Threads of the process that keep their connections between requests (waiting out that first
// second), at most a quarter of the handler pool. Past it a served connection waits for its next
// request on the reactor at once: a busy few skip the hand-off to a handler thread, thousands of
// kept-alive ones hold no thread each.
constexpr int kMostWaitingThreads = 128;
int MostWaitingThreads() { return static_cast<int>(std::min<size_t>(kMostWaitingThreads, HandlerThreadsMax() / 4)); }
std::atomic<int> g_waiting_threads{0};

// A thread's place among those, taken at its first wait on a connection and kept while it serves
// that connection's next requests, until the connection leaves the thread: every thread of the
// process counts on the one place, and a count per request would have them queue on it.
class WaitingPlace {
 public:
  WaitingPlace() = default;
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() { Release(); }
  // False when the process has as many as it keeps.
  bool Take() {
    if (held_) return true;
    if (g_waiting_threads.fetch_add(1, std::memory_order_relaxed) >= MostWaitingThreads()) {
      g_waiting_threads.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    held_ = true;
    return true;
  }
  void Release() {
    if (held_) g_waiting_threads.fetch_sub(1, std::memory_order_relaxed);
    held_ = false;
  }

 private:
  bool held_ = false;
};
// A body of up to this much (by its declared length) is read whole by the reactor before a
// thread serves its request, for as long as it keeps the floor on its rate: form posts, sign-ins
// and uploads of a megabyte hold no thread while their bytes arrive, however slowly. What has come
// of it is held under the body budget, in its client's share (past the share it is refused 503),
// until its handler has read it or the request ends. Larger bodies within the spill limit (or
// within their route's cap, when it states one) and chunked ones are read whole too, into a file
// (below), unless their route says otherwise (Handler::RouteBody: it streams them, or caps them
// below their declared length); larger still, by their handler as they come. A body asking to
// continue is read the same way once the reactor has told it 100, unless its route streams it or
// caps it below its length (then its handler answers before it is sent). A route that refuses a
// declared length at once without saying so answers a body read whole only once it has come.
constexpr uint64_t kReadAheadBody = 1 << 20;
// A larger body, declared within the spill limit or its route's cap, or a chunked one, is read by
// the reactor too, through a buffer of kSpillPiece, into a temporary file (SpillFile): memory per
// connection stays this much whatever the body's size.
// What of a reply the socket could not take at once is kept to be written by the reactor: this
// much freely, and up to kWriteBehind more held under the body budget, in its client's share.
// Past it the rest goes to a temporary file (SpillFile) leased of the spill budget in the same
// client's share, which the reactor writes from as the peer takes it, while the handler goes on:
// a peer slow to read a reply holds no thread. A writer past the share (or without a file) waits
// for the peer itself. A reply its handler hands over as a source (PullFrom: a download) keeps
// neither: the reactor asks the pool for its next read only once the socket has room for it, or
// reads it itself from a source that wakes its reader (a relayed reply), which no thread waits on.
constexpr size_t kTail = 16 << 10;
constexpr size_t kWriteBehind = 1 << 20;
// Reads of a pulled source that wakes its reader made in one turn of the thread writing the
// reply, before the loop's other connections get theirs.
constexpr int kPullRound = 16;
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrReplyTooSlowSentinel("http: the peer took the reply too slowly");
constinit const core::Error& ErrReplyTooSlow = kErrReplyTooSlowSentinel.error;
// Of a head still being read, what is past this much is held under the body budget, in its
// client's share: heads of up to the header limit on every connection a client may open would
// otherwise hold far more than its bodies may. Most heads never get there.
constexpr size_t kFreeHead = 16 << 10;

// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrContentLengthSentinel("http: wrote more than the declared Content-Length");
constinit const core::Error& ErrContentLength = kErrContentLengthSentinel.error;
constexpr std::string_view kPrefaceLine = "PRI * HTTP/2.0\r\n\r\n";
constexpr std::string_view kContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::string HTTPDate(core::Time t) {
  std::time_t s = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

namespace {

void AppendHeaderLine(std::string& out, std::string_view k, std::string_view v) {
  using namespace std::string_view_literals;
  out += k;
  out += ": "sv;
  const size_t at = out.size();
  out += v;
  // Most values hold neither: two scans of the whole value cost less than a look at each byte.
  if (v.find('\r') != std::string_view::npos || v.find('\n') != std::string_view::npos)
    std::replace_if(
        out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  out += "\r\n"sv;
}

}  // namespace

void AppendHeaderLines(std::string& out, const Header& h) {
  // Grown once, with room left for the lines a head ends with.
  size_t size = out.size() + 64;
  for (const auto& [k, vs] : h.map())
    for (const auto& v : vs) size += k.size() + v.size() + 4;
  out.reserve(size);
  for (const auto& [k, vs] : h.map())
    for (const auto& v : vs) AppendHeaderLine(out, k, v);
}

namespace {

bool HasToken(const Header& h, std::string_view key, std::string_view token) {
  auto vs = h.Values(key);
  if (!vs) return false;
  for (std::string_view v : *vs) {
    for (bool more = true; more;) {
      auto [part, rest, found] = core::strings::Cut(v, ",");
      if (core::strings::EqualFold(core::strings::Trim(part, " \t"), token)) return true;
      v = rest;
      more = found;
    }
  }
  return false;
}

}  // namespace

struct Track {
  core::Mutex mu;
  net::Conn* conn TC_GUARDED_BY(mu) = nullptr;
  ConnState state TC_GUARDED_BY(mu) = ConnState::kNew;
  // When it came; kept up to date only while it is new (CloseIdle reads it then).
  core::Time since TC_GUARDED_BY(mu);
  bool closing TC_GUARDED_BY(mu) = false;
};

struct Server::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<Handler> handler;
  ServerOptions opt;
  mutable core::Mutex mu;
  std::condition_variable cv;
  std::vector<net::Listener*> listeners TC_GUARDED_BY(mu);
  std::set<std::shared_ptr<Track>> conns TC_GUARDED_BY(mu);
  // Read on every request without the lock.
  std::atomic<bool> shutting_down{false};
  bool closed TC_GUARDED_BY(mu) = false;
  int threads TC_GUARDED_BY(mu) = 0;
  ctx::Context base;
  ctx::CancelFunc cancel;
  // Places for connections handed in without one of their own.
  std::shared_ptr<net::ConnCap> handed;

  void Log(const std::string& s) const {
    if (opt.error_log)
      opt.error_log(s);
    else
      std::fprintf(stderr, "%s\n", s.c_str());
  }

  void SetState(Track& t, ConnState s) {
    net::Conn* conn;
    {
      core::MutexLock lk(t.mu);
      t.state = s;
      t.since = core::Now();
      conn = t.conn;
    }
    if (opt.conn_state && conn) opt.conn_state(*conn, s);
  }

  bool ShuttingDown() const { return shutting_down.load(std::memory_order_relaxed); }

  // Serves the connection on a thread of its own; without one it is answered 503 and closed.
  // Its place under the cap is given back when it ends (or goes with it when taken over).
  void StartConn(std::unique_ptr<net::Conn> conn, net::ConnSlot slot);
  // Forgets a connection that has ended (or never started).
  void EndConn(const std::shared_ptr<Track>& t);
  void Refuse(net::Conn& c, core::Duration limit = core::Second);
  // Closes idle connections; true when none are left at all.
  bool CloseIdle();
};

namespace {

class ConnServer;

class ServerBody;

// A reply its handler parked (ServerResponse::Park): the handler's return and the resume, in
// whichever order they come, meet here, and so does the peer's end while the reply waits.
struct ParkedReply {
  core::Mutex mu;
  bool returned TC_GUARDED_BY(mu) = false;
  bool resumed TC_GUARDED_BY(mu) = false;
  // The peer went, the handler threw, or the connection could not wait: a resume does nothing.
  bool ended TC_GUARDED_BY(mu) = false;
  // A resume that came before the handler returned.
  std::function<void(ResponseWriter&)> fn TC_GUARDED_BY(mu);
  // The connection, from the handler's return until the resume or the peer's end takes it: the
  // one who takes it serves it on.
  std::shared_ptr<ConnServer> conn TC_GUARDED_BY(mu);
  // Its descriptor, watched for the peer's end while the reply waits.
  int fd TC_GUARDED_BY(mu) = -1;
  // A loop still reads the body through its gate: the descriptor is the gate's to watch, and the
  // peer's end is looked at on a timer, since a reader held up elsewhere (a window shut at the far
  // end) may not ask for the body's next bytes for as long as that lasts.
  bool streaming TC_GUARDED_BY(mu) = false;
};

// The resume of a parked reply (ResponseWriter::Park).
void ResumeParked(const std::shared_ptr<ParkedReply>& p, std::function<void(ResponseWriter&)> fn);
bool WatchPeer(const std::shared_ptr<ParkedReply>& p, core::Duration look) TC_REQUIRES(p->mu);
bool WatchStreamingPeer(const std::shared_ptr<ParkedReply>& p, core::Duration look) TC_REQUIRES(p->mu);

// What a loop reading a body without a thread (io::Reader::ReadOrWake: a dialled call relaying
// it) shares with the body: the body itself while its handler runs (and, once the handler
// parked its reply, until that reply's exchange ends), and the watch on the connection for its
// next bytes. Shared: the loop's reader and the watch's call may outlive the body.
struct BodyGate {
  core::Mutex mu;
  // Null once the exchange let the body go: the server reads the connection again.
  ServerBody* body TC_GUARDED_BY(mu) = nullptr;
  int fd = -1;
  // A watch for the body's bytes is on the connection's descriptor.
  bool armed TC_GUARDED_BY(mu) = false;
  // What the last watch came to, for the next read: how long it waited for the peer, whether
  // its deadline came, and whether that deadline was the per-read limit's.
  core::Duration waited TC_GUARDED_BY(mu);
  bool deadline TC_GUARDED_BY(mu) = false;
  bool per_read TC_GUARDED_BY(mu) = false;
};

// Made for every request on its handler's thread; a parked exchange's goes elsewhere.
constexpr size_t kKeptBodies = 8;

class ServerBody : public io::Reader, public core::ThreadKept<ServerBody, kKeptBodies> {
 public:
  ServerBody(ConnServer& c, detail::RequestParser& p, bool expect_continue, int64_t min_rate, core::Duration window)
      : c_(c), p_(p), expect_continue_(expect_continue), min_rate_(min_rate), window_(window) {}
  ~ServerBody() override { Detach(); }
  core::Result<size_t> Read(char* p, size_t n) override;
  // The gate for reads without a thread, made on the first ask; null when the connection
  // cannot wait on the reactor (no descriptor shows its bytes).
  std::shared_ptr<BodyGate> Gate();
  // Reads what has come, else watches the connection and has wake called (io::Reader::ReadOrWake).
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake);
  // The exchange let the body go: readers through the gate find it closed, and a watch still on
  // the connection goes, so that the server may watch it again.
  void Detach();
  // A loop reads the body through the gate and more of it is still to come: a parked reply keeps
  // the gate open. Asked on the handler's thread.
  bool Streams() const;
  // Whether the reply may park with the body as it stands: what is left waits on no peer, or a
  // loop reads it through the gate (the part of it in the spill file through the gate's reader
  // of the file, not the file itself, which the exchange lets go).
  bool Parkable() const;
  // The reply parked while the body still comes: p waits with self, and the body's end starts
  // the watch on the peer. False when the body ended meanwhile or the reply was resumed.
  bool ParkStreaming(const std::shared_ptr<ParkedReply>& p, std::shared_ptr<ConnServer> self);
  bool sent_continue() const { return sent_continue_; }
  bool expect_continue() const { return expect_continue_; }
  void Invalidate() { invalid_ = true; }
  // What is left is read to be dropped, within the linger limit rather than the floor.
  void Draining() { draining_ = true; }
  const core::Error& error() const { return err_; }
  bool too_slow() const { return err_ == ErrBodyTooSlow; }
  // A read met the body's broken framing (a spilled body's reader meets it only past the file).
  bool met_bad_framing() const { return met_bad_framing_; }
  // Whether more than n bytes of a body of declared length are still to come.
  bool LeftPast(size_t n) const {
    const auto& h = p_.Head();
    return !p_.Done() && !h.chunked && h.has_length && h.length > read_ && h.length - read_ > n;
  }
  // The body is whole in this file (the parser is done with it): reads come from there.
  void Spilled(SpillFile* f) { spill_ = f; }
  // The body ran past its route's cap while the reactor read it: nothing of it is read here.
  void Refused(core::Error e) { err_ = std::move(e); }
  // What is left of the body is in the connection's buffer (or there is nothing left): its
  // reads wait on nothing. A spilled body's are the disk's.
  bool Here() const;
  // What is left of it waits on no peer: it is here, or whole in its file.
  bool Whole() const { return Here() || (!invalid_ && !err_ && spill_ && p_.Done()); }
  // The file of a body whole in it (Whole, not Here), taken: nothing more of it is read here.
  std::shared_ptr<SpillFile> TakeSpill();
  bool Done() const { return p_.Done(); }

 private:
  ConnServer& c_;
  detail::RequestParser& p_;
  SpillFile* spill_ = nullptr;
  // What is left in the file of a body still coming that a loop reads (Gate): read back a piece
  // at a time off the loop, the rest then read from the connection.
  std::unique_ptr<io::Reader> spilled_;
  bool expect_continue_;
  bool sent_continue_ = false;
  bool invalid_ = false;
  bool met_bad_framing_ = false;
  bool draining_ = false;
  // Body bytes read from the connection.
  uint64_t read_ = 0;
  // The body's floor, made at its first wait for the peer: most requests have no body, and
  // the floor's count would be cleared for nothing.
  int64_t min_rate_;
  core::Duration window_;
  std::optional<net::RateFloor> rate_;
  core::Error err_;
  std::shared_ptr<BodyGate> gate_;
  // The reply parked while the body streams, under the gate's lock: the body's end hands the
  // peer's watch to it.
  std::shared_ptr<ParkedReply> parked_;

  core::Result<size_t> ReadOrWakeHere(char* p, size_t n, std::function<void()> wake);
  // What comes from the spilled file (nullopt: nothing more there, read the connection).
  std::optional<core::Result<size_t>> FromSpill(char* p, size_t n);
  // The same from spilled_, through ReadOrWake when wake is given (nullopt: the file is read).
  std::optional<core::Result<size_t>> FromSpilled(char* p, size_t n, std::function<void()>* wake);
  // The file is read of a body still coming: the rest comes from the connection (nullopt), or
  // the framing the file's part ended in is broken.
  std::optional<core::Result<size_t>> PastSpill();
  // What the bytes the connection has read give the body's buffer (bytes, the end, a framing
  // fault); nullopt when more must be read.
  std::optional<core::Result<size_t>> FromPending();
};

class ServerResponse : public ResponseWriter {
 public:
  ServerResponse(ConnServer& c, Request& req);
  ServerResponse(ServerResponse&&) = default;
  ~ServerResponse();
  ::http::Header& Header() override {
    // What was set before WriteHeader is what goes out: a handler that still reaches the
    // header until the head is written gets it kept aside first.
    if (wrote_header_ && !committed_ && !kept_) {
      sent_ = hdr_;
      kept_ = true;
    }
    return hdr_;
  }
  core::Result<size_t> Write(std::string_view p) override;
  void WriteHeader(int status) override;
  void Flush() override;
  bool CanFlush() const override { return true; }
  core::Result<Hijacked> Hijack() override;
  core::Result<int64_t> ReadFrom(io::Reader& r) override;
  bool PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) override;
  Resume Park() override;
  bool SetIfAbsent(const std::string& key, std::string_view value) override;

  // A reply to a request whose body the server gives through body: it may park.
  void Parks(const ServerBody& body) { parks_ = &body; }
  // Where the handler's return meets its resume, once it parked.
  const std::shared_ptr<ParkedReply>& parked() const { return parked_; }
  // A parked reply outlives its request: what its framing reads of the request is kept.
  void Outlive() {
    req_close_ = req_->close;
    req_11_ = req_->ProtoAtLeast(1, 1);
    req_ = nullptr;
    parks_ = nullptr;
  }

  // After the handler returned.
  void Finish();
  // Writes whatever was committed and stops (after a handler that threw).
  void Abandon();
  // A reply aborted by its handler: what it wrote goes out as far as it got, never
  // completed (no chunk terminator; a declared length stays short), and the connection ends.
  void Cut();
  bool hijacked() const { return hijacked_; }
  bool close_after() const { return close_after_; }
  bool committed() const { return committed_; }

 private:
  void Commit(bool final);
  void EmitBody(std::string_view p);
  void FlushWire();

  bool ReqClose() const { return req_ ? req_->close : req_close_; }
  bool Req11() const { return req_ ? req_->ProtoAtLeast(1, 1) : req_11_; }

  ConnServer& c_;
  Request* req_;
  bool req_close_ = false, req_11_ = true;
  const ServerBody* parks_ = nullptr;
  std::shared_ptr<ParkedReply> parked_;
  ::http::Header hdr_;
  // The header as it was at WriteHeader, once the handler reached hdr_ after it.
  ::http::Header sent_;
  bool kept_ = false;
  // The handler's Content-Length was no length: it is not sent.
  bool drop_length_ = false;
  bool head_ = false;
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool close_after_ = false;
  // The body is the server's to pull from the handler's source (PullFrom): nothing more is
  // written here, nor framed at the end.
  bool pulled_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string body_buf_;
  std::string wire_;
};

// A connection's requests, served on a thread while one is being answered and on the process's
// reactor while the connection waits for a head (or a body read whole first): a waiting
// connection, however slowly its peer sends, holds no thread.
class ConnServer : public std::enable_shared_from_this<ConnServer> {
 public:
  ConnServer(std::shared_ptr<Server::Impl> srv, std::shared_ptr<Track> t, std::unique_ptr<net::Conn> conn,
             net::ConnSlot slot)
      : srv_(std::move(srv)), t_(std::move(t)), conn_(std::move(conn)), slot_(std::move(slot)) {
    // The requests' context, a child of the server's made once per connection: a copy per
    // request of the server's own would have every connection's thread count on one shared
    // reference count.
    auto [c, cancel] = srv_->base.WithCancel();
    ctx_ = std::move(c);
    cancel_ = std::move(cancel);
  }
  // Untracks the connection before it is destroyed, so Close never reaches a dead one; the
  // server forgets it once it is gone.
  ~ConnServer() {
    parked_body_.reset();
    parked_w_.reset();  // it gives its buffers back here
    if (conn_) (void)conn_->Close();
    Forget();
    conn_.reset();
    slot_ = net::ConnSlot();
  }
  // The server no longer counts the connection (once only); one that never got a thread
  // reports its end.
  void Forget(bool report = false) {
    if (forgotten_) return;
    forgotten_ = true;
    if (!report) {
      core::MutexLock lk(t_->mu);
      t_->conn = nullptr;
    }
    srv_->EndConn(t_);
  }

  // Sets the connection's write limits; false when they cannot be set.
  bool Begin();
  // On a thread: serves requests until the connection ends, is taken over, or goes to wait on
  // the reactor. With ready, the head the reactor read is served first.
  enum class HeadResult { kOk, kEOF, kFailed, kPreface, kPark };
  enum class Served { kNext, kEnd, kTakenOver, kParked };
  // With after, the exchange just served (a resumed reply's) is gone on from first.
  void Run(std::optional<HeadResult> ready = std::nullopt, std::optional<Served> after = std::nullopt);
  // Reads what has come of a new connection's first head and waits on the reactor for the
  // rest (or hands a whole one to a thread); false when the connection cannot wait there.
  bool WaitFirstHead();
  // Runs fn on a connection's thread. A thread that started where memory then failed it (a
  // process at its limits) answers 503 when nothing of the reply has gone yet; the connection
  // ends either way.
  template <typename Fn>
  void Guarded(Fn fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      waiting_.Release();
      if (conn_ && !forgotten_ && !wrote_) {
        (void)FlushTail();  // the replies before it, whole
        Refuse(e.what(), core::Millisecond);
      }
    }
  }
  // Answers 503 for want of a thread; the connection ends with this object.
  void Refuse(std::string_view why, core::Duration limit = core::Second) {
    // Forgotten first: a peer told to come back finds the server counting it no more. The
    // reply goes before the log line, which needs memory a process out of threads may lack.
    Forget(true);
    srv_->Refuse(*conn_, limit);
    try {
      Log(fmt::format("http: no thread for a connection from {}: {}", conn_->RemoteAddr(), why));
    } catch (const std::exception&) {
    }
  }
  // One request whose head has been read: kNext when the connection goes on to the next one,
  // kTakenOver when its handler took the connection, kParked when its reply waits for its
  // resume (parked_w_).
  [[gnu::noinline]] Served ServeOne(detail::RequestParser& parser, bool& unread, core::Time& linger_until);
  // The end of an exchange whose handler (or its resume) returned, threw, or cut the reply: the
  // reply finished, and whether the connection goes on. body is null for a resumed reply,
  // whose body was all read before it parked.
  Served Answered(ServerResponse& w, ServerBody* body, detail::RequestParser& parser, bool threw, bool cut,
                  bool expect_continue, bool& unread, core::Time& linger_until);
  // Runs serve as a handler is run: false when it threw (cut: to cut the reply off), what it
  // threw logged unless it cut the reply on purpose.
  template <typename Fn>
  bool RunHandler(Fn&& serve, const std::string& remote, bool& cut) {
    try {
      serve();
      return true;
    } catch (const AbortHandler&) {
      cut = true;  // the reply is cut off on purpose: no log line
    } catch (const std::exception& e) {
      Log(fmt::format("http: panic serving {}: {}", remote, e.what()));
    } catch (...) {
      Log(fmt::format("http: panic serving {}: unknown exception", remote));
    }
    return false;
  }
  // Whether a reply to a request with body may park: the connection waits on the reactor,
  // nothing more of the body is to come from it (what is left of it is in memory), and nothing
  // of a reply waits to be written.
  bool CanParkReply(const ServerBody& body) const;
  // The handler's thread, its handler returned with the reply parked: the connection waits for
  // the resume, its peer's end watched for, and the thread goes back; a resume that came
  // meanwhile is served here.
  void Parked();
  // The resume of a parked reply whose handler had returned (this one's to serve on): fn runs
  // on the handler pool in the client's share, a 503 in its place past the share or without a
  // thread in time.
  void Resumed(int fd, std::function<void(ResponseWriter&)> fn);
  void ServeResumed(std::function<void(ResponseWriter&)> fn);
  void ResumedLate();
  // The peer of a parked reply went: what the reply waits on is cancelled, and the connection ends.
  void PeerGone();

  // Reads more bytes of a head (or of a body) into the buffer, at most most of them; 0 at the
  // end of the stream. The buffer keeps its size, so a read costs no clearing of the space it
  // reads into.
  core::Result<size_t> Fill(bool body) {
    // The reactor writes the reply's end (behind_): the connection is read once it is out.
    if (behind_.load(std::memory_order_acquire))
      if (auto e = FlushTail()) return e;
    return FillWith(body, false);
  }
  core::Result<size_t> FillWith(bool body, bool now, size_t most = SIZE_MAX) {
    if (roff_ == rlen_) {
      rlen_ = 0;
      roff_ = 0;
    } else if (roff_ >= rlen_ - roff_) {
      // What is left is no more than what was parsed since: moving it costs less than that,
      // and the buffer stays within twice a read.
      std::memmove(rbuf_.data(), rbuf_.data() + roff_, rlen_ - roff_);
      rlen_ -= roff_;
      roff_ = 0;
    }
    size_t want = std::min(body ? read_chunk_ : kFirstReadChunk, most);
    Room(want, most);
    auto n = now ? conn_->ReadNow(rbuf_.data() + rlen_, want) : conn_->Read(rbuf_.data() + rlen_, want);
    if (n.ok()) rlen_ += *n;
    if (body && n.ok() && *n == want && read_chunk_ < kReadChunk) read_chunk_ *= 2;
    return n;
  }
  // Room in the buffer for want more bytes after what it holds. It grows by doubling, as a
  // string does, but no further than most bytes more: a body read whole before its handler
  // starts holds a buffer of its own size, not up to twice that.
  void Room(size_t want, size_t most) {
    const size_t need = rlen_ + want;
    if (rbuf_.size() >= need) return;
    if (rbuf_.capacity() < need) {
      size_t cap = std::max(need, 2 * rbuf_.capacity());
      if (cap - need > most - want) cap = need + (most - want);
      std::string grown;
      grown.reserve(cap);
      grown.append(rbuf_.data(), rlen_);
      rbuf_.swap(grown);
    }
    rbuf_.resize(need);
  }
  // Reads more of a body under the floor on its rate: the read waits no longer than the floor
  // allows (nor than the per-read limit), and ErrBodyTooSlow once the body fell below it.
  core::Result<size_t> FillBody(net::RateFloor& rate) {
    if (!rate.on()) return Fill(true);
    for (;;) {
      core::Duration left = rate.Left();
      if (left.Nanoseconds() <= 0) return ErrBodyTooSlow;
      // Whole seconds, so that a read's limit mostly stays what it was (no system call).
      core::Duration d((left.Nanoseconds() + core::Second.Nanoseconds() - 1) / core::Second.Nanoseconds() *
                       core::Second.Nanoseconds());
      const core::Duration per_read = BodyTimeout();
      const bool bound_by_read = per_read.Nanoseconds() > 0 && per_read < d;
      if (bound_by_read) d = per_read;
      if (conn_->SetReadTimeout(d)) return Fill(true);
      core::Time start = core::Now();
      auto n = Fill(true);
      rate.Waited(core::Now().Sub(start));
      if (n.ok()) {
        rate.Moved(static_cast<int64_t>(*n));
        return n;
      }
      if (!core::errors::Is(n.error(), net::ErrTimeout) || bound_by_read) return n;
      if (rate.Left().Nanoseconds() <= 0) return ErrBodyTooSlow;
    }
  }
  // Between requests, with nothing read ahead: what a body grew the buffer to is given back,
  // so a connection that waits (thousands may) holds no more than a head's read.
  void Shrink() {
    read_chunk_ = kFirstReadChunk;
    if (roff_ != rlen_) {
      ShrinkGrown();
      return;
    }
    if (rbuf_.capacity() <= kFirstReadChunk) return;
    std::string().swap(rbuf_);
    rlen_ = roff_ = 0;
  }
  // A buffer that a body read ahead grew past what a body read on a thread keeps (twice a read)
  // goes: what it holds of the requests after moves to a buffer of its own size.
  void ShrinkGrown() {
    if (rbuf_.capacity() > 2 * kReadChunk) HoldLittle();
  }
  // The handler has taken n more bytes of the body from the buffer (done: the whole of it). What
  // the reactor leased of them goes back: a route that keeps them leases them as it reads, and
  // counting them here too would count them twice. Once the body is taken, so does the buffer it
  // grew.
  void BodyTaken(size_t n, bool done) {
    if (!done) {
      body_lease_.Give(static_cast<int64_t>(n));
      return;
    }
    body_lease_.Release();
    ShrinkGrown();
  }

  // Before a long wait for a next request, with nothing of it read: the read buffer and the
  // stack the last request touched are given back.
  void Rest() {
    if (roff_ == rlen_) {
      std::string().swap(rbuf_);
      rlen_ = roff_ = 0;
    }
    std::string().swap(wire_spare_);
    for (; spare_fields_n_ > 0; spare_fields_n_--) spare_fields_[spare_fields_n_ - 1] = {};
    core::GiveBackStack();
  }
  // The wait after a rest: for the first byte of the next request, without a buffer, which is
  // made only once the byte has come (the rest of the request is read as usual).
  core::Result<size_t> Wake() {
    char first;
    auto n = conn_->Read(&first, 1);
    if (!n.ok() || *n == 0) return n;
    if (rbuf_.size() < rlen_ + kFirstReadChunk) rbuf_.resize(rlen_ + kFirstReadChunk);
    rbuf_[rlen_++] = first;
    return n;
  }

  // The buffer a reply is framed in, the last reply's while it stays small: a kept-alive
  // connection frames each reply in the same memory.
  // Moved, not swapped: a move costs less.
  void LendWire(std::string& w) {
    w = std::move(wire_spare_);
    w.clear();
    wire_spare_.clear();
  }
  void ReturnWire(std::string& w) {
    if (w.capacity() > kKeptWire) return;
    w.clear();
    wire_spare_ = std::move(w);
  }
  // The same for the fields of a reply's header: a few small ones of the last reply, whose
  // node, value list and value the next reply's field of the same kind (its Content-Type) is
  // made in, instead of three allocations.
  void ReturnFields(Header::Map& m) {
    for (auto it = m.begin(); it != m.end() && spare_fields_n_ < spare_fields_.size();) {
      const auto& vs = it->second;
      if (vs.size() != 1 || vs.front().capacity() > kKeptFieldValue) {
        ++it;
        continue;
      }
      auto next = std::next(it);
      spare_fields_[spare_fields_n_++] = m.extract(it);
      it = next;
    }
  }
  Header::Map::node_type SpareField() {
    if (spare_fields_n_ == 0) return {};
    return std::move(spare_fields_[--spare_fields_n_]);
  }

  std::string_view Pending() const { return std::string_view(rbuf_.data() + roff_, rlen_ - roff_); }
  void Consume(size_t n) { roff_ += n; }
  core::Error WriteRaw(std::string_view s) {
    if (write_err_) return write_err_;
    wrote_ = true;
    if (!CanPark()) {
      write_err_ = conn_->Write(s);
      return write_err_;
    }
    for (;;) {
      if (behind_.load(std::memory_order_acquire)) {
        Behind b = WriteBehind(s);
        if (b == Behind::kTaken) return write_err_;
        // Past the client's share of the disk: the handler waits for the peer to take what is
        // kept, as it would have for the whole reply, and goes on from there.
        if (b == Behind::kFull && FlushTail()) return write_err_;
      }
      if (!out_.empty()) {
        // What the peer took meanwhile: a fast reader's socket that was full for a moment keeps
        // little here.
        auto n = conn_->WriteNow(out_);
        if (!n.ok()) return write_err_ = n.error();
        out_.erase(0, *n);
      }
      if (out_.empty()) {
        auto n = conn_->WriteNow(s);
        if (!n.ok()) return write_err_ = n.error();
        s.remove_prefix(std::min(*n, s.size()));
        if (s.empty()) return nullptr;
      }
      // A piece read with room leased on disk for it (ReadRoom) goes there, not to memory.
      if (!next_file_ && KeepOut(out_.size() + s.size())) {
        out_.append(s);
        return nullptr;
      }
      if (!StartBehind(s)) break;
      if (write_err_ || s.empty()) return write_err_;
    }
    if (auto e = FlushTail()) return e;
    write_err_ = conn_->Write(s);
    return write_err_;
  }
  // What became of bytes offered to the reactor's file: all taken (or the reply failed), none
  // (the reactor has written all it had, and the handler writes again itself), or some, the
  // file having no more room (s keeps the rest).
  enum class Behind { kTaken, kDirect, kFull };
  // The handler's thread, with behind_ set: s goes to the end of the file, a piece at a time,
  // so that the reactor writing from it never waits long for the lock.
  Behind WriteBehind(std::string_view& s) {
    while (!s.empty()) {
      core::MutexLock lk(behind_mu_);
      if (behind_err_) {
        write_err_ = behind_err_;
        return Behind::kTaken;
      }
      if (!behind_.load(std::memory_order_relaxed)) return Behind::kDirect;
      const size_t piece = std::min(s.size(), kSpillPiece);
      if (out_file_full_ || !Room(*out_file_, piece)) return Behind::kFull;
      const int64_t had = out_file_->size();
      if (auto e = out_file_->Append(s.data(), piece)) {
        // A file that cannot take more (a full disk) is written out as far as it got, and the
        // handler writes the rest once the peer has taken it.
        Log(e.Message());
        out_file_full_ = true;
        s.remove_prefix(static_cast<size_t>(out_file_->size() - had));
        return Behind::kFull;
      }
      s.remove_prefix(piece);
    }
    return Behind::kTaken;
  }
  // The handler's thread, out_ full: the first piece of s goes to a new file, and the reactor
  // writes out_ and then the file as the peer takes them. False (nothing taken) without room in
  // the client's share of the disk budget, or without a file.
  bool StartBehind(std::string_view& s) {
    if (opt().spill_limit <= 0 || s.empty()) return false;
    std::unique_ptr<SpillFile> f = std::move(next_file_);
    if (!f) f = std::make_unique<SpillFile>(share_key_.empty() ? peer_key_ : share_key_);
    const size_t first = std::min(s.size(), kSpillPiece);
    if (!Room(*f, first)) return false;
    if (auto e = f->Open(opt().spill_dir)) {
      Log(e.Message());
      return false;
    }
    if (auto e = f->Append(s.data(), first)) {
      Log(e.Message());
      return false;
    }
    s.remove_prefix(first);
    const core::Duration left = conn_->WriteWaitLeft();
    if (left.Nanoseconds() <= 0) {
      write_err_ = ErrReplyTooSlow;
      return true;
    }
    out_file_ = std::move(f);
    out_file_full_ = false;
    out_piece_ = std::make_unique_for_overwrite<char[]>(kSpillPiece);
    piece_off_ = piece_len_ = 0;
    handler_done_ = false;
    behind_.store(true, std::memory_order_release);
    core::MutexLock lk(behind_mu_);
    WatchBehind(core::Now(), left);
    return true;
  }
  // Whether f has room for n more bytes: what it leased ahead first (ReadRoom), then more.
  static bool Room(SpillFile& f, size_t n) {
    const int64_t ahead = f.want() - f.size();
    return static_cast<int64_t>(n) <= ahead || f.Reserve(static_cast<int64_t>(n) - ahead);
  }
  // For a reply copied from a reader: how many of most bytes it may read now without any of
  // them waiting in memory for the peer. With a file to write from, as many as the client's
  // share of the disk lets it lease ahead, whether the socket has room or not (what it takes
  // goes out at once, the rest to the file); else, waiting for the peer, what the socket takes.
  core::Result<size_t> ReadRoom(size_t most) {
    if (write_err_) return write_err_;
    if (CanPark() && opt().spill_limit > 0) {
      if (behind_.load(std::memory_order_acquire)) {
        core::MutexLock lk(behind_mu_);
        if (behind_err_) return write_err_ = behind_err_;
        if (behind_.load(std::memory_order_relaxed) && !out_file_full_ && Room(*out_file_, most)) return most;
      } else {
        if (!next_file_) next_file_ = std::make_unique<SpillFile>(share_key_.empty() ? peer_key_ : share_key_);
        if (Room(*next_file_, most)) return most;
        next_file_.reset();
      }
    }
    return WaitRoom(most);
  }
  // The reply copied from a reader is done: the room it leased ahead for a file goes back.
  void DropNextFile() { next_file_.reset(); }
  // Waits (on the reactor) for room to write the rest; the writes' limits count the wait.
  void WatchBehind(core::Time began, core::Duration left) TC_REQUIRES(behind_mu_) {
    try {
      auto self = shared_from_this();
      if (WatchConn(
              began.Add(left), [self, began](net::Reactor::Wake) { self->SendBehind(began); }, true))
        return;
    } catch (const std::exception&) {
      // Out of memory: the reply ends as one past its limits does.
    }
    FailBehind(conn_->PollWriteFd() < 0 ? net::ErrClosed : ErrReplyTooSlow);
  }
  // On the reactor: what the socket takes of out_, then of the file, read a piece at a time into
  // the connection's buffer. Once all of it is out the file goes, and either the handler writes
  // again itself or, once it is done, the connection goes on to its next request.
  void SendBehind(core::Time began) {
    conn_->WriteWaited(core::Now().Sub(began));
    core::MutexLock lk(behind_mu_);
    int pulled = 0;
    for (;;) {
      if (behind_err_) return;  // the reply ended; the connection ends with this object
      std::string_view next;
      if (!out_.empty()) {
        next = out_;
      } else if (piece_off_ < piece_len_) {
        next = std::string_view(out_piece_.get() + piece_off_, piece_len_ - piece_off_);
      } else if (out_file_ && out_file_->unread() > 0) {
        const size_t want =
            LeasePiece(static_cast<size_t>(std::min(out_file_->unread(), static_cast<int64_t>(kSpillPiece))));
        auto n = out_file_->Read(out_piece_.get(), want);
        if (!n.ok()) {
          Log(n.error().Message());
          FailBehind(n.error());
          return;
        }
        piece_off_ = 0;
        piece_len_ = *n;
        continue;
      } else if (pull_armed_) {
        // The next bytes of the handler's source: the socket has room for them.
        if (pull_reading_ || pull_waiting_) return;
        pull_reading_ = true;
        lk.unlock();
        if (!pull_wakes_) {
          // Read on the pool, started outside the lock: the pool may run other connections'
          // fallbacks meanwhile.
          AskPull();
          return;
        }
        // A source that wakes its reader is read here, without waiting. One that keeps up with a
        // peer that does too would keep this thread for the whole reply: the loop's other
        // connections get their turn between rounds.
        if (++pulled > kPullRound) {
          PullSoon();
          return;
        }
        if (!PullWoken()) return;
        lk.lock();
        continue;
      } else {
        break;
      }
      auto n = conn_->WriteNow(next);
      if (!n.ok()) {
        FailBehind(n.error());
        return;
      }
      if (*n == 0) {
        const core::Duration left = conn_->WriteWaitLeft();
        if (left.Nanoseconds() <= 0) {
          FailBehind(ErrReplyTooSlow);  // past the writes' limits
          return;
        }
        WatchBehind(core::Now(), left);
        return;
      }
      if (!out_.empty()) {
        out_.erase(0, *n);
        if (out_.empty()) DropOut();
      } else {
        piece_off_ += *n;
        if (piece_off_ == piece_len_) piece_lease_.Release();
      }
    }
    out_file_.reset();
    out_piece_.reset();
    piece_lease_.Release();
    piece_off_ = piece_len_ = 0;
    // Read and reset before behind_ clears: from then on a handler still running may start
    // another spill (StartBehind), which writes these without the lock.
    const bool handler_done = handler_done_;
    handler_done_ = false;
    behind_.store(false, std::memory_order_release);
    if (!handler_done) {
      behind_cv_.notify_all();
      return;
    }
    lk.unlock();
    Drain();
  }
  // The reply cannot be written: what is kept of it goes, and the connection ends (with this
  // object once the handler is done, else after the handler, whose writes fail from here).
  void FailBehind(core::Error e) TC_REQUIRES(behind_mu_) {
    behind_err_ = std::move(e);
    // An armed source is the reactor's: dropped here, or by its read once that returns. One not
    // armed yet is still the handler's thread's, which reads it without the lock (HasPull):
    // StartPull or DropPull let it go there.
    if (pull_armed_ && !pull_reading_) pull_src_.reset();
    pull_armed_ = false;
    out_file_.reset();
    out_piece_.reset();
    piece_lease_.Release();
    piece_off_ = piece_len_ = 0;
    DropOut();
    behind_cv_.notify_all();
  }
  // A piece read back from the reply's file is memory the peer makes this end hold: leased of the
  // body budget, against the share of the client being answered, until written. At most n
  // bytes, fewer when the budget has no room for n; when it has none even for the least piece,
  // that piece is taken anyway: a reply never waits for the budget, and one past it holds one
  // least piece at most. Its size.
  size_t LeasePiece(size_t n) TC_REQUIRES(behind_mu_) {
    if (piece_lease_.held() == 0)
      piece_lease_ = BodyLease(BodyBudget::Process(), share_key_.empty() ? peer_key_ : share_key_);
    const auto most = static_cast<int64_t>(n);
    const int64_t got =
        TakeSome(most, static_cast<int64_t>(kLeastSpillPiece), [&](int64_t k) { return piece_lease_.Grow(k); });
    if (got > 0) return static_cast<size_t>(got);
    const int64_t least = std::min(most, static_cast<int64_t>(kLeastSpillPiece));
    piece_lease_.GrowAnyway(least);
    return static_cast<size_t>(least);
  }
  // The handler's thread, from PullFrom: the reply's body is src's, length bytes of it (-1: to
  // its end, in chunks when chunked), read once the handler has returned (StartPull).
  void SetPull(std::unique_ptr<io::Reader> src, int64_t length, bool chunked) {
    core::MutexLock lk(behind_mu_);
    pull_src_ = std::move(src);
    pull_left_ = length;
    pull_chunked_ = chunked;
    pull_armed_ = pull_reading_ = pull_waiting_ = false;
    // Asked here, by the handler's thread that owned it, before the reactor reads it.
    pull_wakes_ = pull_src_ && pull_src_->Wakes();
  }
  // A reply may be pulled where the reactor can write it.
  bool CanPull() const { return CanPark(); }
  // The handler's thread, before StartPull: only it has set the source.
  bool HasPull() const TC_NO_THREAD_SAFETY_ANALYSIS { return static_cast<bool>(pull_src_); }
  // A pull the reply will not have (its handler threw, the connection ends unwritten): the
  // source goes now.
  void DropPull() {
    if (!HasPull()) return;
    std::unique_ptr<io::Reader> src;
    core::MutexLock lk(behind_mu_);
    if (!pull_armed_) src = std::move(pull_src_);
  }
  // The handler's thread, its request served with a pulled reply: the reactor writes what is
  // kept of the head, then pulls the source a piece at a time, and goes on from there (to the
  // next request, or to the connection's end with end) as a reply written behind does. The
  // thread goes back to the pool at once. False without a pull, or when the reply failed.
  bool StartPull(bool end) {
    core::MutexLock lk(behind_mu_);
    if (!pull_src_) return false;
    if (behind_err_) {
      if (!write_err_) write_err_ = behind_err_;
      pull_src_.reset();
      return false;
    }
    end_after_out_ = end;
    handler_done_ = true;
    pull_armed_ = true;
    if (!out_piece_) out_piece_ = std::make_unique_for_overwrite<char[]>(kSpillPiece);
    if (behind_.load(std::memory_order_relaxed)) return true;  // the reactor's write gets to it
    piece_off_ = piece_len_ = 0;
    behind_.store(true, std::memory_order_release);
    // Written from here as the reactor would: what is kept of the head, then the first piece.
    lk.unlock();
    SendBehind(core::Now());
    return true;
  }
  // Starts the read of the next piece on the handler pool, the client's turn among its others
  // (pull_reading_ set).
  void AskPull() {
    try {
      auto self = shared_from_this();
      HandlerJob job;
      job.run = [self] { self->PullPiece(); };
      // Waited past the pool's limit: the read is short, a connection's thread does it.
      job.late = [self] { self->PullPiece(); };
      job.lost = [self] {
        core::MutexLock lk(self->behind_mu_);
        self->pull_reading_ = false;
        self->FailBehind(ErrServerClosed);
      };
      if (!start_client_ || start_key_ != share_key_) {
        start_key_ = share_key_;
        start_client_ = HandlerClientOf(start_key_);
      }
      if (StartHandler(start_client_, std::move(job))) return;
    } catch (const std::exception&) {
      // Out of memory: the reply ends as one that cannot be written does.
    }
    core::MutexLock lk(behind_mu_);
    pull_reading_ = false;
    FailBehind(ErrServerClosed);
  }
  // On the pool: the next read of the source, framed, then written as the socket takes it.
  void PullPiece() {
    size_t want = kSpillPiece;
    int64_t left;
    bool chunked;
    io::Reader* src;
    {
      core::MutexLock lk(behind_mu_);
      left = pull_left_;
      chunked = pull_chunked_;
      src = pull_src_.get();
    }
    // The head and the chunk's size line share the piece's buffer with nothing: the data is read
    // straight into it, the framing goes to out_ (and a chunk's closing line after the data).
    if (chunked) want -= kChunkEnd.size();
    if (left >= 0) want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
    core::Result<size_t> n = size_t{0};
    if (want > 0) {
      try {
        n = src->Read(out_piece_.get(), want);
      } catch (const std::exception& e) {
        n = core::errors::New(e.what());
      }
    }
    if (TookRead(std::move(n), left, chunked)) SendBehind(core::Now());
  }
  // What a read of the source came to (pull_reading_ set, left and chunked as it was started with):
  // its bytes framed for SendBehind to write, or the source's end. A source that fails, or ends
  // short of its length, ends the connection: the client never takes a cut reply for a whole. True
  // when the reply goes on.
  bool TookRead(core::Result<size_t> n, int64_t left, bool chunked) {
    std::unique_ptr<io::Reader> done;  // closed outside the lock
    core::MutexLock lk(behind_mu_);
    pull_reading_ = false;
    if (behind_err_) {
      done = std::move(pull_src_);
      return false;
    }
    if (!n.ok() || (*n == 0 && left > 0)) {
      // A source that wakes its reader is a relayed reply, whose relay tells of its failure
      // itself, as of one it copies: told here as well, it would be told twice.
      if (n.ok() || !pull_wakes_)
        Log(fmt::format("http: the reply's source to {} failed: {}", conn_->RemoteAddr(),
                        n.ok() ? std::string("it ended short of its length") : n.error().Message()));
      done = std::move(pull_src_);
      FailBehind(n.ok() ? io::ErrUnexpectedEOF : n.error());
      return false;
    }
    if (*n == 0) {
      done = std::move(pull_src_);
      pull_armed_ = false;
      if (chunked) out_ = "0\r\n\r\n";
    } else {
      if (left >= 0) pull_left_ -= static_cast<int64_t>(*n);
      // The whole length read: the source goes now, not after one more read finds its end.
      if (pull_left_ == 0) {
        done = std::move(pull_src_);
        pull_armed_ = false;
      }
      piece_off_ = 0;
      piece_len_ = *n;
      if (chunked) {
        // Each chunk goes out whole: a source that then falls quiet leaves the client nothing
        // of it to wait for.
        out_ = fmt::format("{:x}\r\n", *n);
        std::memcpy(out_piece_.get() + *n, kChunkEnd.data(), kChunkEnd.size());
        piece_len_ += kChunkEnd.size();
      }
    }
    return true;
  }
  // The next bytes of a source that wakes its reader (pull_reading_ set), read without waiting on
  // whatever thread writes the reply: true when it came (or the source's end), framed for
  // SendBehind; false when the reply ended, or when the source has nothing yet. The connection
  // then holds itself (pull_self_) and no thread until the source's wake, or its peer's end, which
  // is watched for meanwhile as a parked reply's is: the reply ends with its peer, and the source
  // with it.
  bool PullWoken() {
    for (;;) {
      int64_t left;
      bool chunked;
      io::Reader* src;
      uint64_t wait;
      {
        core::MutexLock lk(behind_mu_);
        left = pull_left_;
        chunked = pull_chunked_;
        src = pull_src_.get();
        wait = ++pull_wait_;
        pull_woke_ = false;
      }
      size_t want = kSpillPiece;
      if (chunked) want -= kChunkEnd.size();
      if (left >= 0) want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(want)));
      core::Result<size_t> n = size_t{0};
      if (want > 0) {
        try {
          n = src->ReadOrWake(out_piece_.get(), want, WakePull(wait));
        } catch (const std::exception& e) {
          n = core::errors::New(e.what());
        }
      }
      if (n.ok() || !core::errors::Is(n.error(), io::ErrNotReady)) return TookRead(std::move(n), left, chunked);
      std::shared_ptr<ConnServer> self = shared_from_this();
      std::unique_ptr<io::Reader> done;  // both let go outside the lock
      core::MutexLock lk(behind_mu_);
      pull_reading_ = false;
      if (behind_err_) {
        done = std::move(pull_src_);
        return false;
      }
      if (pull_woke_) {
        // The wake came while the read returned: read again.
        pull_reading_ = true;
        continue;
      }
      pull_waiting_ = true;
      pull_self_ = std::move(self);
      pull_fd_ = conn_->PollFd();
      if (pull_fd_ < 0 || !WatchPullPeer(wait, core::Duration())) {
        // Closed meanwhile (the server's Close), or not to be watched.
        pull_waiting_ = false;
        self = std::move(pull_self_);
        done = std::move(pull_src_);
        FailBehind(net::ErrClosed);
      }
      return false;
    }
  }
  // What the source calls once it has more after the read of wait found nothing: the pull goes on
  // on the connection's loop, never on the source's thread. Held weakly: the connection may be
  // gone by then.
  std::function<void()> WakePull(uint64_t wait) {
    std::weak_ptr<ConnServer> weak = weak_from_this();
    const int near = conn_->PollFd();
    return [weak, wait, near] {
      try {
        (void)net::Reactor::Process().Soon(near, [weak, wait](net::Reactor::Wake) {
          if (auto c = weak.lock()) c->PullWoke(wait);
        });
      } catch (const std::exception&) {
        // Out of memory: the reply waits on, until its peer's end.
      }
    };
  }
  // On the loop: the source has more for the read of wait.
  void PullWoke(uint64_t wait) {
    std::shared_ptr<ConnServer> self;
    int fd;
    {
      core::MutexLock lk(behind_mu_);
      if (wait != pull_wait_) return;  // an earlier wait's, over already
      if (!pull_waiting_) {
        if (pull_reading_) pull_woke_ = true;  // its read is still returning
        return;
      }
      pull_waiting_ = false;
      self = std::move(pull_self_);
      fd = pull_fd_;
    }
    // The look at the peer ends with the wait; one already due finds the wait over.
    (void)net::Reactor::Process().Unwatch(fd);
    SendBehind(core::Now());
  }
  // Watches the peer of a reply waiting for its source's wake, as a parked reply's is.
  bool WatchPullPeer(uint64_t wait, core::Duration look) TC_REQUIRES(behind_mu_) {
    try {
      std::weak_ptr<ConnServer> weak = weak_from_this();
      return WatchPeerEnd(pull_fd_, look, [weak, wait, look](net::Reactor::Wake) {
        if (auto c = weak.lock()) c->LookAtPullPeer(wait, look);
      });
    } catch (const std::exception&) {
      return false;  // out of memory: the reply ends
    }
  }
  void LookAtPullPeer(uint64_t wait, core::Duration look) {
    std::shared_ptr<ConnServer> self;
    std::unique_ptr<io::Reader> done;  // both let go outside the lock
    core::MutexLock lk(behind_mu_);
    if (wait != pull_wait_ || !pull_waiting_) return;
    if (auto next = NextPeerLook(pull_fd_, look); next && WatchPullPeer(wait, *next)) return;
    // The peer went, or the server closed the connection: the reply ends, and the relayed call
    // with its source.
    pull_waiting_ = false;
    self = std::move(pull_self_);
    done = std::move(pull_src_);
    FailBehind(net::ErrClosed);
  }
  // The next round of a pull, in the loop's next turn (pull_reading_ set).
  void PullSoon() {
    try {
      auto self = shared_from_this();
      if (net::Reactor::Process().Soon(conn_->PollFd(), [self](net::Reactor::Wake) {
            {
              core::MutexLock lk(self->behind_mu_);
              self->pull_reading_ = false;
            }
            self->SendBehind(core::Now());
          }))
        return;
    } catch (const std::exception&) {
      // Out of memory: the reply ends as one that cannot be written does.
    }
    core::MutexLock lk(behind_mu_);
    pull_reading_ = false;
    FailBehind(ErrServerClosed);
  }
  // The handler's thread, its request served: the reactor, writing the rest of the reply, goes
  // on from there (to the next request, or to the connection's end with end). False when it
  // has written it all already, or failed.
  bool HandBehind(bool end) {
    if (!behind_.load(std::memory_order_acquire)) return false;
    core::MutexLock lk(behind_mu_);
    if (behind_err_) {
      if (!write_err_) write_err_ = behind_err_;
      return false;
    }
    if (!behind_.load(std::memory_order_relaxed)) return false;
    end_after_out_ = end;
    handler_done_ = true;
    return true;
  }
  // Whether n bytes of a reply may wait for the reactor: the first kTail freely, the rest
  // leased, against the share of the client being answered.
  bool KeepOut(size_t n) {
    if (n <= kTail) return true;
    if (n > kTail + kWriteBehind) return false;
    const int64_t want = static_cast<int64_t>(n - kTail) - out_lease_.held();
    if (want <= 0) return true;
    if (out_lease_.held() == 0)
      out_lease_ = BodyLease(BodyBudget::Process(), share_key_.empty() ? peer_key_ : share_key_);
    return out_lease_.Grow(want);
  }
  void DropOut() {
    std::string().swap(out_);
    out_lease_.Release();
  }
  // What is kept of a reply goes out now, the writer waiting for the peer (for the reactor to
  // have written it, when it writes).
  core::Error FlushTail() {
    if (behind_.load(std::memory_order_acquire)) {
      core::MutexLock lk(behind_mu_);
      auto written = [this]() TC_REQUIRES(behind_mu_) {
        return !behind_.load(std::memory_order_relaxed) || static_cast<bool>(behind_err_);
      };
      // A wait past the rest mark gives back the stack the handler touched, as a write's does.
      if (!behind_cv_.wait_for(lk, std::chrono::nanoseconds(kRestAfter.Nanoseconds()), written)) {
        lk.unlock();
        core::GiveBackStack();
        lk.lock();
        behind_cv_.wait(lk, written);
      }
      if (behind_err_ && !write_err_) write_err_ = behind_err_;
      if (write_err_) return write_err_;
    }
    if (out_.empty()) return write_err_;
    if (!write_err_) write_err_ = conn_->Write(out_);
    DropOut();
    return write_err_;
  }
  // Waits until the connection takes more, under the write deadline: how many of most bytes
  // it takes at once. A failure counts as a failed write.
  core::Result<size_t> WaitRoom(size_t most) {
    if (auto e = FlushTail()) return e;
    auto n = conn_->WaitRoom(most);
    if (!n.ok()) write_err_ = n.error();
    return n;
  }
  bool WriteFailed() const { return static_cast<bool>(write_err_); }
  // Before what may be a long wait: requests read ahead move to a buffer of their own size.
  void HoldLittle() {
    size_t pending = rlen_ - roff_;
    if (rbuf_.capacity() <= pending + kFirstReadChunk / 4) return;
    std::string keep(rbuf_.data() + roff_, pending);
    rbuf_.swap(keep);
    roff_ = 0;
    rlen_ = pending;
  }
  void Log(const std::string& s) { srv_->Log(s); }
  const ServerOptions& opt() const { return srv_->opt; }
  bool keep_alives() const { return srv_->opt.keep_alives && !srv_->ShuttingDown(); }
  // A spilled body its handler has left unread past what would be drained: the connection ends
  // after the reply, which says so, so that the client does not send its next request on it.
  bool SpillLeftUnread() const { return spill_ && spill_->unread() > static_cast<int64_t>(kMaxDrain); }

  Hijacked TakeConn() {
    (void)FlushTail();  // the new owner writes after what was answered
    {
      core::MutexLock lk(t_->mu);
      t_->conn = nullptr;
      t_->state = ConnState::kHijacked;
    }
    // The taken connection is its new owner's to time: a websocket or a tunnel may stay
    // quiet far longer than a request may.
    (void)conn_->SetReadTimeout({});
    (void)conn_->SetWriteTimeout({});
    // The place under the cap stays taken for as long as the taken connection lives.
    slot_.SetShedder(nullptr);
    conn_->Keep(std::make_shared<net::ConnSlot>(std::move(slot_)));
    Hijacked h;
    // From here the connection is forgotten once both this object and whoever serves it on
    // have let their holds go.
    forgotten_ = true;
    hold_ = std::make_shared<TakenOver>(srv_, t_);
    h.hold = hold_;
    h.buffered = std::string(Pending());
    // A session taken over may run long on this thread: its read buffer is given back, and the
    // thread leaves the handlers' pool and the client's share of it, which the cap on
    // connections bounds from here.
    body_lease_.Release();
    handler_place_.Release();
    waiting_.Release();
    LeaveHandlerThreads();
    std::string().swap(rbuf_);
    rlen_ = 0;
    roff_ = 0;
    h.conn = std::move(conn_);
    return h;
  }

 private:
  HeadResult ReadHead(detail::RequestParser& p, bool first);
  // What the bytes read so far make of a head.
  // kSlowBody: a small body the reactor waited for fell below the floor on its rate;
  // kOverShare: the head has outgrown what its client may hold of the budget.
  enum class HeadStep { kNeedMore, kOk, kPreface, kTooLarge, kBad, kSlowBody, kOverShare };
  HeadStep ParseHead(detail::RequestParser& p, bool first);
  // The connection waits on the reactor until its next bytes or until deadline.
  bool Park(core::Time deadline);
  // On the reactor: what the connection's bytes (or its deadline) call for.
  void OnReady(net::Reactor::Wake w);
  void Ready(net::Reactor::Wake w);
  // A small body the head announces, whole in the buffer (or no body at all).
  bool BodyHere() const;
  // Leases what the head being read holds past kFreeHead; false when its client (or the
  // process) has no room for it.
  bool LeaseHead();
  // The same for what has come of a body being read ahead.
  bool LeaseBody();
  // Whether the body the head announces goes to a file as it comes (SpillFile): its length
  // is past the read-ahead and within the spill limit, and its route (RouteOf) neither
  // streams it nor caps it below its length.
  bool Spills();
  // What the handler says of the body from the request's head (Handler::RouteBody); none for
  // a head no handler would be given as it stands.
  std::optional<BodyRoute> RouteOf() const;
  // Whether the reactor reads the body of a head asking to continue whole first: a small one
  // within its route's cap that the route does not stream and its client's share of the body
  // budget has room for (larger ones ask Spills).
  bool ContinuesSmall();
  // Tells the peer to send the body the reactor is about to read; false when the socket takes
  // none of it now, and the handler's first read of the body tells it instead.
  bool SendContinue();
  // The request line's parts and the peer, as a request made from a head has them.
  void RequestLine(Request& req, const detail::ParsedHead& ph) const {
    req.method = ph.method;
    req.request_uri = ph.target;
    req.proto_major = 1;
    req.proto_minor = ph.version == 10 ? 0 : 1;
    req.proto = ph.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remote_addr = conn_->RemoteAddr();
  }
  // Makes the body's file and writes to it what has come of the body; none (spill_ left empty)
  // when its client or the process has no room for the body or the file cannot be made. A
  // file that fails a write is given up, and the body is refused once it has come.
  HeadStep StartSpill();
  HeadStep SpillPending();
  // What of the body the file holds or is to hold.
  int64_t SpillHeld() const { return spill_->size() + static_cast<int64_t>(spill_pieces_ ? spill_pieces_->held() : 0); }
  // A full piece goes to the file off the loop (SpillWriting), on SpillThreads(), and the loop
  // reads the connection again once it is written (SpillWritten).
  void WriteSpillPiece();
  bool SpillWriting() const { return spill_pieces_ && spill_pieces_->writing(); }
  // The write and the code that started it, once that has let go of the connection (it may run
  // on another thread than the connection's loop), meet here: the second to come has the loop
  // go on from the written piece.
  void SpillMet();
  void SpillWritten();
  // On the handler's thread: what is left in the piece goes to the file; false when the body,
  // whole, could not all go there.
  bool FlushSpill();
  // The small body's floor on its rate, its clock moved on to now, and until when the reactor
  // waits for more of it.
  void BodyWaited(core::Time now);
  void SetBodyWait();
  // On to a thread with what the reactor read; false when no thread could be had.
  bool Dispatch(HeadStep step);
  // The request's handler, or the answer the step gives in its place.
  void ServeStep(HeadStep step);
  friend class StepTask;
  friend class ServerBody;
  // Whether a whole head's body is read here first: none when the reactor reads on (it owns the
  // connection then), else the step its thread takes with the request.
  std::optional<HeadStep> ReadAhead(HeadStep st);
  // Answers a head the reactor (or its thread) refused before its handler: what its body holds
  // goes back first.
  void ReplyStep(HeadStep step);
  // Reads (when read) and parses on the reactor until a request is whole, the connection
  // waits again, or it ends.
  void Advance(bool read);
  // On the reactor: the kept tail of the last reply out, then what the kernel holds of the
  // replies taken by the peer, then on to the next request.
  void Drain();
  // The next request, on the reactor.
  void Continue();
  // A parser for the next request: the last one's, made afresh in its memory.
  void NextParser() {
    past_cap_ = false;
    continue_written_ = 0;
    if (parser_)
      parser_->Reset();
    else
      parser_ = std::make_unique<detail::RequestParser>(opt().max_header_bytes, true);
  }
  // A connection that may wait on the reactor: one whose readiness its descriptor shows.
  bool CanPark() const { return conn_ && conn_->PollFd() >= 0; }
  // Waits on the reactor for the connection's bytes (or room, with write); false when it cannot.
  // A connection closed meanwhile (the server's Close, from another thread) shows no descriptor,
  // and a watch on none is a timer alone: the close would wait out the deadline, a linger's 5 s.
  bool WatchConn(core::Time until, net::Reactor::Callback fn, bool write = false) {
    const int fd = write ? conn_->PollWriteFd() : conn_->PollFd();
    return fd >= 0 && net::Reactor::Process().Watch(fd, until, std::move(fn), write);
  }
  // Out of line, as ServeOne is: its request and reply would stay in the frame of the wait.
  [[gnu::noinline]] void ServePreface();
  // Half-closes and drops what the peer still sends, within the server's bounds.
  void Linger(core::Time until);
  // The same on the reactor, for a connection that can wait there, once its last reply is out:
  // the connection ends (with this object) when the peer stops, or past either bound.
  void StartLinger();
  void LingerRead();
  // On the reactor, once the reply is out: drops what the handler left of a body of up to
  // kMaxDrain more bytes, within the linger's deadline, then goes on to the next request; past
  // either bound (or at broken framing) the connection ends, lingering.
  void DropBody();
  // Limits the next read to what is left until then; false when nothing is (or the limit
  // cannot be set). Without a linger limit, reads keep the server's read timeout.
  bool LingerTimeout(core::Time until) {
    if (opt().linger_timeout.Nanoseconds() <= 0) return true;
    core::Duration left = until.Sub(core::Now());
    if (core::Duration rt = BodyTimeout(); rt.Nanoseconds() > 0 && rt.Nanoseconds() < left.Nanoseconds()) left = rt;
    return left.Nanoseconds() > 0 && !conn_->SetReadTimeout(left);
  }
  // How long one read of a body may wait for its next bytes.
  core::Duration BodyTimeout() const {
    return opt().read_timeout.Nanoseconds() ? opt().read_timeout : opt().body_read_timeout;
  }
  void ReplyError(int code, std::string_view text) {
    std::string msg =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", code,
                    StatusText(code), text);
    (void)WriteRaw(msg);
  }
  // Only a new connection's time is read (CloseIdle): an active or idle one's is not kept, so
  // a request costs no clock reading for it.
  bool Activate() {
    core::MutexLock lk(t_->mu);
    if (t_->closing) return false;
    t_->state = ConnState::kActive;
    return true;
  }

  std::shared_ptr<Server::Impl> srv_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::shared_ptr<Track> t_;
  std::unique_ptr<net::Conn> conn_;
  net::ConnSlot slot_;
  // The request being read or served, its head's deadline, whether its first byte came, and
  // (once its head is whole) until when the reactor waits for the rest of a small body: while
  // the body keeps the floor on its rate (body_rate_, its clock last moved at body_seen_) and
  // a read of it would not have timed out (body_read_end_).
  std::unique_ptr<detail::RequestParser> parser_;
  core::Time head_end_, body_end_, park_until_;
  net::RateFloor body_rate_;
  core::Time body_seen_, body_read_end_;
  // Bytes of the head being read that the parser has taken (with those in the buffer, what the
  // head holds), and what of them is leased.
  size_t head_seen_ = 0;
  BodyLease head_lease_;
  // What the body being read ahead holds, until its handler starts.
  BodyLease body_lease_;
  // A body past the read-ahead, in its file until the request ends, and the piece of it the
  // parser hands over to be written there.
  // Shared with the reader of a body a loop reads on past the handler's return (Gate).
  std::shared_ptr<SpillFile> spill_;
  // What of the piece the file has yet to be given, and whether it is being written (the
  // connection is not read meanwhile: its memory stays the one piece).
  std::optional<SpillPieces> spill_pieces_;
  std::atomic<int> spill_meet_{0};
  // A chunked body goes to its handler unfinished once its file holds more than this, or
  // when the disk budget has no more room for it (spill_handed_).
  int64_t spill_most_ = 0;
  bool spill_handed_ = false;
  // The route's cap on a chunked body, and whether the body ran past it on the reactor: its
  // request then reaches the handler as one declared past the cap, its body unread.
  int64_t spill_cap_ = 0;
  bool past_cap_ = false;
  // How much of "100 Continue" the reactor wrote for a body it reads whole before the handler.
  size_t continue_written_ = 0;
  // The end of a reply the socket has not taken yet, and what of it is leased.
  std::string out_;
  BodyLease out_lease_;
  // Set by the handler's thread once a reply outgrows out_ (StartBehind), cleared by the reactor
  // once it has written out_ and the file: while set, out_ and the file are the reactor's to
  // write, both sides take behind_mu_ for them, and the handler's thread reads nothing of the
  // connection. Clear, the handler's thread writes (and reads) as before, without the lock.
  std::atomic<bool> behind_{false};
  core::Mutex behind_mu_;
  std::condition_variable behind_cv_;
  // The rest of the reply on disk, and the piece of it read to be written.
  std::unique_ptr<SpillFile> out_file_;
  // Room a reply copied from a reader leased on disk before it read a piece (ReadRoom), for
  // the file the rest of the reply goes to should the socket not take it (StartBehind): the
  // handler's thread's alone.
  std::unique_ptr<SpillFile> next_file_;
  bool out_file_full_ = false;
  std::unique_ptr<char[]> out_piece_;
  size_t piece_off_ = 0, piece_len_ = 0;
  // What the piece read back from out_file_ holds of the body budget while it waits to be written.
  BodyLease piece_lease_;
  // The handler is done: the reactor goes on to the next request once the reply is out.
  bool handler_done_ = false;
  // A reply pulled from its handler's source (PullFrom): the source, what is left of its length
  // (-1: to its end), whether it goes in chunks and one went. Armed once the handler returned
  // (StartPull): the reactor then asks for the next piece when all before is written, and one
  // pool task at a time reads it (reading: the source is the task's, without the lock).
  std::unique_ptr<io::Reader> pull_src_;
  int64_t pull_left_ = -1;
  bool pull_chunked_ = false;
  bool pull_armed_ = false, pull_reading_ = false;
  // A source that wakes its reader (io::Reader::Wakes: a relayed reply, whose bytes come from a
  // peer of its own) is read where the reply is written instead, never on the pool. A read that
  // found nothing waits for the wake (waiting: the connection holds itself meanwhile, in self,
  // its descriptor fd watched for the peer's end); each read has its number (wait), so that a wake
  // or a look of an earlier one does nothing, and woke says the wake came while its read returned.
  bool pull_wakes_ = false, pull_waiting_ = false, pull_woke_ = false;
  uint64_t pull_wait_ = 0;
  std::shared_ptr<ConnServer> pull_self_;
  int pull_fd_ = -1;
  core::Error behind_err_;
  // The connection ends once the reactor has written out_.
  bool end_after_out_ = false;
  bool started_ = false;
  bool first_ = true;
  bool forgotten_ = false;
  // A connection taken over: the server forgets it when the last hold goes.
  struct TakenOver {
    TakenOver(std::shared_ptr<Server::Impl> s, std::shared_ptr<Track> t) : srv(std::move(s)), track(std::move(t)) {}
    ~TakenOver() { srv->EndConn(track); }
    std::shared_ptr<Server::Impl> srv;
    std::shared_ptr<Track> track;
  };
  std::shared_ptr<TakenOver> hold_;
  // Something of the reply to the request being served has been written (or kept to be).
  bool wrote_ = false;
  // The connection ends with the body of the last request still coming.
  bool unread_ = false;
  // The last exchange ended the connection after writing (a reply that closes, an error).
  bool reply_closes_ = false;
  // The linger ends once the peer has acknowledged the whole reply; how long until the next look.
  bool linger_acks_ = false;
  core::Duration ack_look_;
  core::Time linger_until_;
  // The reactor drops the rest of the body the handler left unread, then serves the next
  // request: whether it is to, how much more it may, what it has, and the piece it drops through.
  bool drop_body_ = false;
  size_t drop_most_ = 0, drop_dropped_ = 0;
  std::unique_ptr<char[]> drop_piece_;
  // The reactor drops the unread body once the last reply is out, and how much more it may.
  bool linger_ = false;
  size_t linger_left_ = 0;
  // The head's wait went to the reactor before any of the idle limit was waited out.
  bool park_whole_idle_ = false;
  // The place of the thread serving the connection among those keeping theirs.
  WaitingPlace waiting_;
  // The framing buffer between replies (LendWire), and the last reply's fields (ReturnFields).
  std::string wire_spare_;
  std::array<Header::Map::node_type, 2> spare_fields_;
  size_t spare_fields_n_ = 0;
  // Bytes [roff_, rlen_) of rbuf_ are read and not yet parsed.
  std::string rbuf_;
  size_t roff_ = 0, rlen_ = 0;
  size_t read_chunk_ = kFirstReadChunk;
  core::Error write_err_;
  int64_t date_sec_ = -1;
  std::string date_;
  // The client the last request counted against, and its count, kept while the key holds.
  std::string share_key_;
  std::shared_ptr<ClientCount> share_count_;
  // The running handler's place in its client's share of the handler pool.
  HandlerPlace handler_place_;
  // A reply parked by its handler, its writer and its request's place while it waits for its
  // resume, and whether the request is the system's own (served outside the pool's bound).
  std::shared_ptr<ParkedReply> parked_;
  std::unique_ptr<ServerResponse> parked_w_;
  RequestPlace parked_place_;
  bool parked_own_ = false;
  // The request's body, when a loop still reads it through its gate while the reply waits.
  std::unique_ptr<ServerBody> parked_body_;
  // The client the last handler started for on the pool, kept while the key holds: a start
  // then looks nothing up.
  std::string start_key_;
  std::shared_ptr<HandlerClient> start_client_;
  // The peer's own share key and whether it is a trusted proxy, read once: most requests come
  // from a peer that is its own client, or from a proxy that names none.
  std::string peer_key_;
  bool peer_trusted_ = false;
  std::string ClientKey(const Header& h) const {
    // The parser stores names canonical, so the map is looked up as it stands.
    static const std::string kRealIP = "X-Real-Ip", kForwardedFor = "X-Forwarded-For";
    if (!peer_trusted_ || h.empty() || (!h.map().contains(kRealIP) && !h.map().contains(kForwardedFor)))
      return peer_key_;
    return ClientShares::Process().KeyOf(conn_->RemoteAddr(), h);
  }
  // A trusted proxy that names no client is the system's own caller: one program's service
  // calling another's, often from inside a handler of the same process.
  bool OwnCaller(const Header& h) const { return peer_trusted_ && ClientKey(h) == peer_key_; }

 public:
  // The Date header, formatted once a second.
  const std::string& Date() {
    core::Time now = core::Now();
    if (now.Unix() != date_sec_) {
      date_sec_ = now.Unix();
      date_ = HTTPDate(now);
    }
    return date_;
  }
};

ServerResponse::ServerResponse(ConnServer& c, Request& req) : c_(c), req_(&req) {
  head_ = req.method == "HEAD";
  c_.LendWire(wire_);
}

ServerResponse::~ServerResponse() {
  if (hijacked_) return;  // a connection taken over frames no more replies here
  c_.ReturnWire(wire_);
  c_.ReturnFields(hdr_.map());
}

bool ServerResponse::SetIfAbsent(const std::string& key, std::string_view value) {
  auto& m = Header().map();  // as the handler would reach it: kept aside after WriteHeader
  auto at = m.lower_bound(key);
  if (at != m.end() && at->first == key) return false;
  auto field = c_.SpareField();
  if (field.empty()) {
    m.emplace_hint(at, key, std::vector<std::string>{})->second.emplace_back(value);
    return true;
  }
  field.key() = key;
  field.mapped().front().assign(value);
  m.insert(at, std::move(field));
  return true;
}

// A thread serves one request at a time; a few more for views let go here from other threads.
constexpr size_t kKeptBodyViews = 8;

// What the request holds of the server's body. Once a loop reads it without a thread (Wakes),
// it reads through the gate, which the handler's return closes.
// Made and let go on a handler's thread for every request: the thread keeps the room.
class BodyView final : public io::Reader, public core::ThreadKept<BodyView, kKeptBodyViews> {
 public:
  explicit BodyView(ServerBody& b) : b_(b) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    if (gate_) {
      core::MutexLock l(gate_->mu);
      if (!gate_->body) return ErrBodyReadAfterClose;
    }
    return b_.Read(p, n);
  }
  bool Wakes() override {
    if (!gate_) gate_ = b_.Gate();
    return gate_ != nullptr;
  }
  // Asked on the handler's thread, while the handler runs.
  bool Here() const { return b_.Here(); }
  bool Whole() const { return b_.Whole(); }
  std::shared_ptr<SpillFile> TakeSpill() { return b_.TakeSpill(); }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    if (!gate_) return io::Reader::ReadOrWake(p, n, std::move(wake));
    core::MutexLock l(gate_->mu);
    if (!gate_->body) return ErrBodyReadAfterClose;
    return gate_->body->ReadOrWake(p, n, std::move(wake));
  }

 private:
  ServerBody& b_;
  std::shared_ptr<BodyGate> gate_;
};

bool ServerBody::Here() const {
  if (invalid_ || err_ || spill_ || spilled_) return false;
  if (p_.Done()) return true;
  const auto& h = p_.Head();
  return !h.chunked && h.has_length && h.length >= read_ && h.length - read_ <= c_.Pending().size();
}

bool ServerBody::Streams() const {
  if (!gate_) return false;
  core::MutexLock l(gate_->mu);
  return gate_->body && !invalid_ && !err_ && !spill_ && !p_.Done();
}

bool ServerBody::Parkable() const {
  if (!gate_) return Done() || Here();
  core::MutexLock l(gate_->mu);
  return p_.Done() || (gate_->body && !spill_) || Here();
}

bool ConnServer::CanParkReply(const ServerBody& body) const {
  return CanPark() && body.Parkable() && out_.empty() && !behind_.load(std::memory_order_acquire) && !HasPull();
}

}  // namespace

bool BodyHere(const Request& r) {
  const auto* v = dynamic_cast<const BodyView*>(r.body.get());
  return v && v->Here();
}

bool BodyWhole(const Request& r) {
  const auto* v = dynamic_cast<const BodyView*>(r.body.get());
  return v && v->Whole();
}

bool BodyStreams(Request& r) {
  auto* v = dynamic_cast<BodyView*>(r.body.get());
  return v && !v->Whole() && v->Wakes();
}

std::unique_ptr<io::Reader> TakeSpilledBody(Request& r) {
  auto* v = dynamic_cast<BodyView*>(r.body.get());
  if (!v) return nullptr;
  std::shared_ptr<SpillFile> f = v->TakeSpill();
  if (!f) return nullptr;
  return NewSpilledBody(std::move(f));
}

namespace {

std::shared_ptr<SpillFile> ServerBody::TakeSpill() {
  if (invalid_ || err_ || !spill_ || !p_.Done()) return nullptr;
  spill_ = nullptr;
  return std::move(c_.spill_);
}

std::optional<core::Result<size_t>> ServerBody::FromSpill(char* p, size_t n) {
  auto got = spill_->Read(p, n);
  if (!got.ok()) err_ = got.error();
  if (!got.ok() || *got > 0 || n == 0 || p_.Done()) return got;
  // A chunked body handed over before its end: the rest comes from the connection, as a
  // longer body's does.
  spill_ = nullptr;
  return PastSpill();
}

std::optional<core::Result<size_t>> ServerBody::FromSpilled(char* p, size_t n, std::function<void()>* wake) {
  auto got = wake ? spilled_->ReadOrWake(p, n, *wake) : spilled_->Read(p, n);
  if (!got.ok()) {
    if (!core::errors::Is(got.error(), io::ErrNotReady)) err_ = got.error();
    return got;
  }
  if (*got > 0 || n == 0) return got;
  // The file and its lease of the spill budget go back as soon as it is read.
  spilled_.reset();
  return PastSpill();
}

std::optional<core::Result<size_t>> ServerBody::PastSpill() {
  if (p_.BadFraming()) {
    size_t used = 0;
    std::string why;
    (void)p_.Put({}, &used, &why);
    met_bad_framing_ = true;
    return core::Result<size_t>(err_ = core::Errorf("http: malformed request body: %s", why));
  }
  return std::nullopt;
}

std::optional<core::Result<size_t>> ServerBody::FromPending() {
  for (;;) {
    auto pending = c_.Pending();
    if (pending.empty()) return std::nullopt;
    size_t used = 0;
    std::string why;
    auto st = p_.Put(pending, &used, &why);
    c_.Consume(used);
    c_.BodyTaken(used, p_.Done());
    if (st == detail::RequestParser::Status::kError) {
      met_bad_framing_ = true;
      return core::Result<size_t>(err_ = core::Errorf("http: malformed request body: %s", why));
    }
    if (p_.BodyWritten() > 0 || p_.Done()) {
      read_ += p_.BodyWritten();
      return core::Result<size_t>(p_.BodyWritten());
    }
    if (st != detail::RequestParser::Status::kOk || used == 0) return std::nullopt;
  }
}

std::shared_ptr<BodyGate> ServerBody::Gate() {
  if (gate_) return gate_;
  if (!c_.CanPark()) return nullptr;
  gate_ = std::make_shared<BodyGate>();
  gate_->fd = c_.conn_->PollFd();
  // A body whose first part is in its file and whose rest still comes: the loop reads the file's
  // part back a piece at a time off the loop (the file is the reader's once the reply parks),
  // then the connection.
  if (spill_ && !err_ && !invalid_ && !p_.Done()) {
    spilled_ = NewSpilledBody(c_.spill_);
    spill_ = nullptr;
  }
  // The peer is told to send now, from the handler's thread: the loop's first read may come
  // only once the handler writes its reply, and the two would write at once.
  if (!err_ && !p_.Done() && expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (auto e = c_.WriteRaw(kContinueLine)) err_ = e;
  }
  core::MutexLock l(gate_->mu);
  gate_->body = this;
  return gate_;
}

void ServerBody::Detach() {
  if (!gate_) return;
  core::MutexLock l(gate_->mu);
  gate_->body = nullptr;
  parked_ = nullptr;
  spilled_.reset();
  if (std::exchange(gate_->armed, false)) (void)net::Reactor::Process().Unwatch(gate_->fd);
}

bool ServerBody::ParkStreaming(const std::shared_ptr<ParkedReply>& p, std::shared_ptr<ConnServer> self) {
  // The gate's lock first, as the body's end takes it before the reply's.
  core::MutexLock g(gate_->mu);
  if (!gate_->body || err_ || p_.Done()) return false;
  core::MutexLock l(p->mu);
  if (p->resumed || p->ended) return false;
  p->fd = gate_->fd;
  // Without the timer (out of memory) the peer's end is seen only through the body's reads.
  p->streaming = WatchStreamingPeer(p, core::Duration());
  p->returned = true;
  p->conn = std::move(self);
  parked_ = p;
  return true;
}

core::Result<size_t> ServerBody::ReadOrWake(char* p, size_t n, std::function<void()> wake) {
  gate_->mu.AssertHeld();
  auto got = ReadOrWakeHere(p, n, std::move(wake));
  if (parked_ && p_.Done()) {
    // The body has come whole while its reply waits: from here the peer's end is watched, as
    // for any parked reply (the gate watches the descriptor no more).
    std::shared_ptr<ParkedReply> r = std::move(parked_);
    core::MutexLock l(r->mu);
    r->streaming = false;
    // A watch that cannot be set leaves the exchange to end with its resume.
    if (!r->resumed && !r->ended) (void)WatchPeer(r, core::Duration());
  }
  return got;
}

core::Result<size_t> ServerBody::ReadOrWakeHere(char* p, size_t n, std::function<void()> wake) {
  gate_->mu.AssertHeld();
  if (invalid_) return ErrBodyReadAfterClose;
  if (err_) return err_;
  if (gate_->armed) return io::ErrNotReady;  // the watch's call has yet to come
  if (spill_)
    if (auto got = FromSpill(p, n)) return *got;
  if (spilled_)
    if (auto got = FromSpilled(p, n, &wake)) return *got;
  if (p_.Done() || n == 0) return 0;
  if (!rate_) {
    rate_.emplace();
    if (min_rate_ > 0 && window_.Nanoseconds() > 0)
      rate_->Set(min_rate_ * window_.Nanoseconds() / core::Second.Nanoseconds(), window_);
  }
  // The last watch's wait counts against the floor; the time its caller took to read again
  // (its own peer's windows shut) does not.
  const bool timed_out = std::exchange(gate_->deadline, false);
  const bool per_read = std::exchange(gate_->per_read, false);
  if (gate_->waited.Nanoseconds() > 0) rate_->Waited(std::exchange(gate_->waited, core::Duration()));
  p_.SetBodyBuffer(p, n);
  for (;;) {
    if (auto got = FromPending()) return *got;
    // Unlike Fill, no wait for a reply's tail the reactor writes: the connection may be read
    // while it is written, and the caller must not wait here.
    auto got = c_.FillWith(true, true);
    if (got.ok()) {
      if (*got == 0) return err_ = io::ErrUnexpectedEOF;
      rate_->Moved(static_cast<int64_t>(*got));
      continue;
    }
    if (!core::errors::Is(got.error(), net::ErrWouldBlock)) return err_ = got.error();
    if (rate_->on() && rate_->Left().Nanoseconds() <= 0) return err_ = ErrBodyTooSlow;
    if (timed_out && per_read) return err_ = core::Errorf("http: request body: %w", net::ErrTimeout);
    // Nothing has come: the reactor watches for it, as long as the floor and the per-read limit
    // let the peer wait.
    core::Duration d = rate_->on() ? rate_->Left() : core::Duration();
    const core::Duration limit = c_.BodyTimeout();
    bool bound_by_read = false;
    if (limit.Nanoseconds() > 0 && (d.Nanoseconds() <= 0 || limit < d)) {
      d = limit;
      bound_by_read = true;
    }
    const core::Time began = core::Now();
    std::weak_ptr<BodyGate> weak = gate_;
    auto woke = [weak, began, bound_by_read, wake = std::move(wake)](net::Reactor::Wake w) {
      if (auto g = weak.lock()) {
        core::MutexLock l(g->mu);
        if (!g->armed) return;  // let go by the handler's return
        g->armed = false;
        g->waited = core::Now().Sub(began);
        g->deadline = w == net::Reactor::Wake::kDeadline;
        g->per_read = bound_by_read;
      }
      wake();
    };
    if (!net::Reactor::Process().Watch(gate_->fd, d.Nanoseconds() > 0 ? began.Add(d) : core::Time(), std::move(woke)))
      return err_ = core::Errorf("http: request body: the connection cannot be watched");
    gate_->armed = true;
    return io::ErrNotReady;
  }
}

core::Result<size_t> ServerBody::Read(char* p, size_t n) {
  if (invalid_) return ErrBodyReadAfterClose;
  if (err_) return err_;
  if (spill_)
    if (auto got = FromSpill(p, n)) return *got;
  if (spilled_)
    if (auto got = FromSpilled(p, n, nullptr)) return *got;
  if (p_.Done() || n == 0) return 0;
  if (expect_continue_ && !sent_continue_) {
    sent_continue_ = true;
    if (auto e = c_.WriteRaw(kContinueLine)) return err_ = e;
  }
  p_.SetBodyBuffer(p, n);
  for (;;) {
    if (auto got = FromPending()) return *got;
    if (!draining_ && !rate_) {
      rate_.emplace();
      if (min_rate_ > 0 && window_.Nanoseconds() > 0)
        rate_->Set(min_rate_ * window_.Nanoseconds() / core::Second.Nanoseconds(), window_);
    }
    auto got = draining_ ? c_.Fill(true) : c_.FillBody(*rate_);
    if (!got.ok()) return err_ = got.error();
    if (*got == 0) return err_ = io::ErrUnexpectedEOF;
  }
}

void ServerResponse::WriteHeader(int code) {
  if (hijacked_) {
    c_.Log("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wrote_header_) {
    c_.Log(fmt::format("http: superfluous response.WriteHeader call ({} after {})", code, status_));
    return;
  }
  if (code < 100 || code > 999) core::Panic(fmt::format("invalid WriteHeader code {}", code));
  if (code >= 100 && code <= 199 && code != 101) {
    // Informational replies go out at once; the real one follows.
    std::string s = fmt::format("HTTP/1.1 {} {}\r\n", code, StatusText(code));
    AppendHeaderLines(s, hdr_);
    s += "\r\n";
    (void)c_.WriteRaw(s);
    return;
  }
  wrote_header_ = true;
  status_ = code;
  // Header keys are stored canonical: the map is looked up as it stands, and the value read
  // where it is, not copied out.
  static const std::string kContentLength = "Content-Length";
  if (auto it = hdr_.map().find(kContentLength);
      it != hdr_.map().end() && !it->second.empty() && !it->second.front().empty()) {
    const std::string& cl = it->second.front();
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    if (end && *end == 0 && v >= 0)
      declared_ = v;
    else
      drop_length_ = true;
  }
}

core::Result<size_t> ServerResponse::Write(std::string_view p) {
  if (hijacked_) return ErrHijacked;
  if (pulled_) return ErrBodyNotAllowed;
  if (!wrote_header_) WriteHeader(StatusOK);
  if (p.empty()) return size_t{0};
  if (!BodyAllowedForStatus(status_)) return ErrBodyNotAllowed;
  written_ += static_cast<int64_t>(p.size());
  if (declared_ >= 0 && written_ > declared_) return ErrContentLength;
  if (head_) {
    if (!committed_ && body_buf_.size() < 512) body_buf_.append(p.substr(0, 512 - body_buf_.size()));
    return p.size();
  }
  if (!committed_) {
    if (body_buf_.size() + p.size() <= kBufferBeforeChunking) {
      body_buf_.append(p);
      return p.size();
    }
    // Only the head is kept, to frame the reply and sniff its type; the rest of a large piece
    // goes out as it is, not copied first (a peer that reads nothing would hold the copy).
    size_t head = kBufferBeforeChunking - body_buf_.size();
    body_buf_.append(p.substr(0, head));
    Commit(false);
    EmitBody(p.substr(head));
    return p.size();
  }
  EmitBody(p);
  return p.size();
}

core::Result<int64_t> ServerResponse::ReadFrom(io::Reader& r) {
  if (hijacked_) return ErrHijacked;
  if (!wrote_header_) WriteHeader(StatusOK);
  if (head_ || !BodyAllowedForStatus(status_)) return ResponseWriter::ReadFrom(r);
  int64_t total = 0;
  struct Done {
    ConnServer& c;
    ~Done() { c.DropNextFile(); }
  } done{c_};
  for (bool first = true;; first = false) {
    // What is buffered goes first, and the next piece is read only once there is room for it
    // in the socket or, once the head has gone, leased in the reply's file (a reply's first
    // ones too: the one before may have filled the socket): a download whose peer reads
    // nothing holds no piece of it in memory, nor buffers of the reply, while it waits. A
    // failed write ends the reply as it does for Write, without an error for the handler.
    if (committed_) {
      FlushWire();
      std::string().swap(wire_);
      std::string().swap(body_buf_);
    }
    if (first) c_.HoldLittle();
    // Once the head has gone, a piece may be read with room for it on disk rather than in the
    // socket: the reactor writes it from there, so the handler goes on to the reply's end.
    auto room = committed_ ? c_.ReadRoom(kReadFromPiece) : c_.WaitRoom(kReadFromPiece);
    if (!room.ok() || c_.WriteFailed()) {
      close_after_ = true;
      return total;
    }
    // Before the head has gone, the first bytes settle the reply's framing as Write has it:
    // one past what is buffered before chunking commits the head.
    size_t want = committed_ ? *room : std::min(*room, kBufferBeforeChunking + 1 - body_buf_.size());
    auto piece = std::make_unique_for_overwrite<char[]>(want);
    auto n = r.Read(piece.get(), want);
    if (!n.ok()) return n.error();
    if (*n == 0) return total;
    auto w = Write(std::string_view(piece.get(), *n));
    if (!w.ok()) return w.error();
    total += static_cast<int64_t>(*n);
  }
}

bool ServerResponse::PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) {
  if (hijacked_ || pulled_ || !src || !c_.CanPull()) return false;
  if (!wrote_header_) WriteHeader(StatusOK);
  if (committed_ || !body_buf_.empty() || !BodyAllowedForStatus(status_)) return false;
  if (size >= 0 && declared_ >= 0 && size != declared_) return false;
  if (size >= 0 && declared_ < 0) {
    // The length goes out in the head, as the handler's own Content-Length would.
    (kept_ ? sent_ : hdr_).Set("Content-Length", std::to_string(size));
    declared_ = size;
    drop_length_ = false;
  }
  if (head_) {
    // The head says all there is: nothing of the source is read.
    if (declared_ < 0) return false;
    Commit(true);
    pulled_ = true;
    src.reset();
    return true;
  }
  Commit(false);
  pulled_ = true;
  // The head goes now; the reactor writes what the socket does not take before the first piece.
  FlushWire();
  c_.SetPull(std::move(src), declared_, chunked_);
  return true;
}

void ServerResponse::Commit(bool final) {
  committed_ = true;
  const ::http::Header& sent = kept_ ? sent_ : hdr_;
  // The fields the server frames the reply with, in name order (as the map sorts), each in
  // place of the handler's field of that name: merged into the handler's lines as they are
  // written, not set in a copy of its map.
  struct Field {
    std::string_view key, value;
  };
  std::optional<std::string> length, type;
  std::string_view connection;
  bool chunked_field = false;
  bool body_ok = BodyAllowedForStatus(status_);
  // Which of the fields the server frames with the handler set, in one pass over its few.
  bool has_connection = false, has_type = false, has_encoding = false, has_date = false;
  // Compared as views: each compare is a length first, with no scan of the literal's length.
  using namespace std::string_view_literals;
  for (const auto& [k, vs] : sent.map()) {
    const std::string_view key = k;
    has_connection |= key == "Connection"sv;
    has_type |= key == "Content-Type"sv;
    has_encoding |= key == "Transfer-Encoding"sv;
    has_date |= key == "Date"sv;
  }
  bool keep = !ReqClose() && c_.keep_alives() && !c_.SpillLeftUnread() &&
              !(has_connection && HasToken(sent, "Connection", "close"));
  if (body_ok) {
    if (declared_ >= 0) {
      // framing by the handler's own length
    } else if (final) {
      if (!head_ || written_ > 0) {
        declared_ = head_ ? written_ : static_cast<int64_t>(body_buf_.size());
        length = std::to_string(declared_);
      }
    } else if (Req11() && !head_) {
      chunked_ = chunked_field = true;
      drop_length_ = true;
    } else if (!head_) {
      keep = false;  // the end of the body is the end of the connection
    }
    if (!has_type && !body_buf_.empty() && (chunked_ || !has_encoding)) type = DetectContentType(body_buf_);
  }
  if (!keep) {
    close_after_ = true;
    connection = "close";
  } else if (!Req11() && declared_ >= 0) {
    connection = "keep-alive";
  }
  std::array<Field, 5> fields;
  size_t nf = 0;
  if (!connection.empty()) fields[nf++] = {"Connection", connection};
  if (length) fields[nf++] = {"Content-Length", *length};
  if (type) fields[nf++] = {"Content-Type", *type};
  if (!has_date) fields[nf++] = {"Date", c_.Date()};
  if (chunked_field) fields[nf++] = {"Transfer-Encoding", "chunked"};

  std::string& s = wire_;
  // Room for a usual head and what of the body goes with it, in one allocation.
  s.reserve(s.size() + 256 + body_buf_.size());
  s += Req11() ? "HTTP/1.1 "sv : "HTTP/1.0 "sv;
  char code[4];
  s.append(code, static_cast<size_t>(std::to_chars(code, code + sizeof code, status_).ptr - code));
  s += ' ';
  s += StatusText(status_);
  s += "\r\n"sv;
  auto line = [&s](std::string_view k, std::string_view v) { AppendHeaderLine(s, k, v); };
  // The server's own values (a length, a date, a type it sniffed, tokens) hold no CR or LF: they
  // go out as they are, unscanned.
  auto own = [&s](const Field& fl) {
    s += fl.key;
    s += ": "sv;
    s += fl.value;
    s += "\r\n"sv;
  };
  size_t f = 0;
  for (const auto& [k, vs] : sent.map()) {
    while (f < nf && fields[f].key < k) own(fields[f++]);
    if (f < nf && fields[f].key == k) {
      own(fields[f++]);
      continue;
    }
    if (drop_length_ && k == "Content-Length") continue;
    for (const auto& v : vs) line(k, v);
  }
  for (; f < nf; ++f) own(fields[f]);
  s += "\r\n"sv;
  if (!head_ && body_ok && !body_buf_.empty()) EmitBody(body_buf_);
  body_buf_.clear();
}

void ServerResponse::EmitBody(std::string_view p) {
  if (chunked_) wire_ += fmt::format("{:x}\r\n", p.size());
  if (p.size() >= kWireFlush) {
    // Large pieces go to the socket as they are instead of through the buffer.
    FlushWire();
    if (c_.WriteRaw(p)) close_after_ = true;
  } else {
    wire_ += p;
  }
  if (chunked_) wire_ += "\r\n";
  if (wire_.size() >= kWireFlush) FlushWire();
}

void ServerResponse::FlushWire() {
  if (wire_.empty()) return;
  if (c_.WriteRaw(wire_)) close_after_ = true;
  wire_.clear();
}

void ServerResponse::Flush() {
  if (hijacked_) return;
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!committed_) Commit(false);
  FlushWire();
}

core::Result<Hijacked> ServerResponse::Hijack() {
  if (hijacked_) return ErrHijacked;
  if (committed_) FlushWire();
  hijacked_ = true;
  return c_.TakeConn();
}

void ServerResponse::Finish() {
  if (hijacked_) return;
  if (pulled_) {
    FlushWire();
    return;
  }
  if (!wrote_header_) WriteHeader(StatusOK);
  if (!committed_) {
    Commit(true);
  } else if (chunked_) {
    wire_ += "0\r\n\r\n";
  }
  if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowedForStatus(status_)) close_after_ = true;
  FlushWire();
}

void ServerResponse::Cut() {
  if (hijacked_) return;
  if (wrote_header_ && !committed_) Commit(false);
  FlushWire();
  close_after_ = true;
}

void ServerResponse::Abandon() {
  if (hijacked_) return;
  if (committed_) FlushWire();
  close_after_ = true;
}

ResponseWriter::Resume ServerResponse::Park() {
  // Not once anything of the reply is settled, nor while the connection still has the request's
  // body to give or a reply to write: the connection waits for the resume reading nothing.
  if (!parks_ || hijacked_ || pulled_ || wrote_header_ || parked_ || !c_.CanParkReply(*parks_)) return nullptr;
  parked_ = std::make_shared<ParkedReply>();
  return [p = parked_](std::function<void(ResponseWriter&)> fn) { ResumeParked(p, std::move(fn)); };
}

void LookAtPeer(const std::shared_ptr<ParkedReply>& p, core::Duration look);

// Watches a parked reply's connection for its peer's end: its descriptor (with look, a timer
// that long instead). False when it cannot be watched.
bool WatchPeer(const std::shared_ptr<ParkedReply>& p, core::Duration look) TC_REQUIRES(p->mu) {
  try {
    return WatchPeerEnd(p->fd, look, [p, look](net::Reactor::Wake) { LookAtPeer(p, look); });
  } catch (const std::exception&) {
    return false;  // out of memory: the connection ends
  }
}

// On the reactor: whether the peer of a parked reply went (a close, a reset). Bytes it sent
// ahead wait for the reply, unread; the peer is looked at again a while later.
void LookAtPeer(const std::shared_ptr<ParkedReply>& p, core::Duration look) {
  std::shared_ptr<ConnServer> gone;
  {
    core::MutexLock l(p->mu);
    if (p->resumed || p->ended) return;
    if (auto next = NextPeerLook(p->fd, look); next && WatchPeer(p, *next)) return;
    p->ended = true;
    gone = std::move(p->conn);
  }
  if (gone) gone->PeerGone();
}

// On the reactor: whether the peer of a reply parked while its body streams went (a close, a
// reset), whatever the body's reader waits on meanwhile. Once the body came whole the watch on the
// descriptor has taken over.
void LookAtStreamingPeer(const std::shared_ptr<ParkedReply>& p, core::Duration look) {
  std::shared_ptr<ConnServer> gone;
  {
    core::MutexLock l(p->mu);
    if (p->resumed || p->ended || !p->streaming) return;
    if (NextPeerLook(p->fd, look) && WatchStreamingPeer(p, look)) return;
    p->ended = true;
    gone = std::move(p->conn);
  }
  if (gone) gone->PeerGone();
}

bool WatchStreamingPeer(const std::shared_ptr<ParkedReply>& p, core::Duration look) TC_REQUIRES(p->mu) {
  const core::Duration next = look.Nanoseconds() > 0 ? std::min(look * 2, kPeerLookMost) : kPeerLookFirst;
  try {
    return WatchPeerEnd(-1, next, [p, next](net::Reactor::Wake) { LookAtStreamingPeer(p, next); });
  } catch (const std::exception&) {
    return false;  // out of memory: the connection ends
  }
}

void ResumeParked(const std::shared_ptr<ParkedReply>& p, std::function<void(ResponseWriter&)> fn) {
  std::shared_ptr<ConnServer> c;
  int fd;
  {
    core::MutexLock l(p->mu);
    if (p->resumed || p->ended) return;
    p->resumed = true;
    if (!p->returned) {
      p->fn = std::move(fn);  // the handler's thread runs it once the handler returns
      return;
    }
    c = std::move(p->conn);
    fd = p->fd;
  }
  c->Resumed(fd, std::move(fn));
}

void ConnServer::Parked() {
  std::shared_ptr<ParkedReply> p = parked_;
  // A body still coming is read on through its gate, which watches the connection meanwhile.
  if (parked_body_ && parked_body_->ParkStreaming(p, shared_from_this())) return;
  std::function<void(ResponseWriter&)> fn;
  {
    core::MutexLock l(p->mu);
    if (!p->resumed) {
      p->fd = conn_->PollFd();
      if (p->fd >= 0 && WatchPeer(p, core::Duration())) {
        // From here the resume, or the peer's end, serves the connection on.
        p->returned = true;
        p->conn = shared_from_this();
        return;
      }
      p->ended = true;  // closed meanwhile (the server's Close), or not to be watched
    } else {
      fn = std::move(p->fn);
    }
  }
  if (!fn) {
    PeerGone();
    return;
  }
  // Resumed while this thread was letting the handler go: served here, in the client's share
  // again.
  ServeResumed(std::move(fn));
}

void ConnServer::Resumed(int fd, std::function<void(ResponseWriter&)> fn) {
  // The watch on the peer goes first: the connection is watched again once the reply is out.
  (void)net::Reactor::Process().Unwatch(fd);
  try {
    auto self = shared_from_this();
    auto run = [self, fn = std::move(fn)]() mutable { self->Guarded([&] { self->ServeResumed(std::move(fn)); }); };
    if (parked_own_) {
      // The system's own caller, as its requests are: outside the pool's bound.
      if (ConnThreads().TryPost(std::move(run))) return;
    } else {
      HandlerJob job;
      job.run = std::move(run);
      job.late = [self] { self->Guarded([&] { self->ResumedLate(); }); };
      job.lost = [self] { self->Refuse("no handler thread in time", core::Millisecond); };
      if (!start_client_ || start_key_ != share_key_) {
        start_key_ = share_key_;
        start_client_ = HandlerClientOf(start_key_);
      }
      if (StartHandler(start_client_, std::move(job))) return;
    }
  } catch (const std::exception&) {
    // Out of memory: the peer is told to come back, as for want of a thread.
  }
  Refuse("the system refused a thread", core::Millisecond);
}

void ConnServer::ServeResumed(std::function<void(ResponseWriter&)> fn) {
  std::unique_ptr<ServerResponse> w = std::move(parked_w_);
  RequestPlace place = std::move(parked_place_);
  std::unique_ptr<ServerBody> body = std::move(parked_body_);
  parked_.reset();
  Served served = Served::kEnd;
  {
    core::ScopeExit handled([this] { handler_place_.Release(); });
    if (!parked_own_ && !ClientShares::Process().TakeHandler(*share_count_, handler_place_)) {
      // Past its client's share of the pool: refused as a request past it is.
      w.reset();
      body.reset();
      body_lease_.Release();
      ReplyError(503, "503 Service Unavailable");
    } else {
      bool cut = false;
      const bool threw = !RunHandler([&] { fn(*w); }, conn_->RemoteAddr(), cut);
      // A body its loop still read goes back to the server once the reply is made, as when a
      // handler returns: what is left of it is drained or ends the connection, a body too slow
      // is answered 408.
      if (body) {
        body->Detach();
        body_lease_.Release();
      }
      served = Answered(*w, body.get(), *parser_, threw, cut, body && body->expect_continue(), unread_, linger_until_);
      w.reset();
    }
    body.reset();
    // What the resume held (the relayed call's reply) goes with the exchange, not with the
    // connection's next ones served on this thread.
    fn = nullptr;
  }
  place.Release();
  Run(std::nullopt, served);
}

void ConnServer::ResumedLate() {
  parked_body_.reset();
  body_lease_.Release();
  parked_w_.reset();
  parked_place_.Release();
  parked_.reset();
  // No thread within the pool's wait: answered as a request that waited as long.
  ReplyError(503, "503 Service Unavailable");
  Run(std::nullopt, Served::kEnd);
}

void ConnServer::PeerGone() {
  // The call the reply waits on ends with its caller.
  cancel_();
  parked_body_.reset();
  parked_w_.reset();
  parked_place_.Release();
  parked_.reset();
  (void)conn_->Close();
}

ConnServer::HeadResult ConnServer::ReadHead(detail::RequestParser& p, bool first) {
  const auto& o = opt();
  core::Duration idle = o.idle_timeout.Nanoseconds() ? o.idle_timeout : o.read_timeout;
  core::Duration head = o.read_header_timeout.Nanoseconds() ? o.read_header_timeout : o.read_timeout;
  bool started = !Pending().empty();
  Shrink();
  // The head has one deadline for all its reads, so a peer sending a byte now and then
  // cannot hold the thread; a new connection's first head counts from the accept.
  core::Time head_end;
  auto start_head = [&](core::Time now) {
    if (head.Nanoseconds()) head_end = now.Add(head);
  };
  if (started || first) start_head(core::Now());
  // Waiting for a next request: the first kRestAfter of the idle limit, then (resting) the rest.
  const bool rests = !idle.Nanoseconds() || idle > kRestAfter;
  bool resting = false;
  // A connection whose deadline cannot be set could hold its thread forever.
  auto arm = [&] {
    core::Duration d = idle;
    if (!head_end.IsZero()) {
      d = head_end.Sub(core::Now());
      if (d.Nanoseconds() <= 0) return false;
    } else if (rests) {
      d = !resting ? kRestAfter : idle.Nanoseconds() ? idle - kRestAfter : core::Duration();
    }
    return !conn_->SetReadTimeout(d);
  };
  if (started && !Activate()) return HeadResult::kEOF;
  for (;;) {
    switch (ParseHead(p, first)) {
      case HeadStep::kOk:
        return HeadResult::kOk;
      case HeadStep::kPreface:
        return HeadResult::kPreface;
      case HeadStep::kTooLarge:
        ReplyError(431, "431 Request Header Fields Too Large");
        return HeadResult::kFailed;
      case HeadStep::kOverShare:
        ReplyError(503, "503 Service Unavailable");
        return HeadResult::kFailed;
      case HeadStep::kBad:
      case HeadStep::kSlowBody:  // the reactor's alone: a head parses to none
        ReplyError(400, "400 Bad Request");
        return HeadResult::kFailed;
      case HeadStep::kNeedMore:
        break;
    }
    // Waiting for a next request on this thread, while few others do.
    if (!started && head_end.IsZero() && rests && !resting && CanPark() && !waiting_.Take()) {
      park_whole_idle_ = true;
      return HeadResult::kPark;
    }
    // The head's deadline counts from its first byte, read once the head needs another read:
    // most come whole with it, and cost no clock reading.
    if (started && head_end.IsZero() && head.Nanoseconds()) start_head(core::Now());
    if (!arm()) return started ? HeadResult::kFailed : HeadResult::kEOF;
    auto got = resting && !started ? Wake() : Fill(false);
    if (!got.ok() && !started && head_end.IsZero() && rests && !resting &&
        core::errors::Is(got.error(), net::ErrTimeout)) {
      // The rest of the wait is the reactor's, where it holds no thread.
      if (CanPark()) return HeadResult::kPark;
      resting = true;
      Rest();
      continue;
    }
    if (!got.ok()) return started ? HeadResult::kFailed : HeadResult::kEOF;
    if (*got == 0) return HeadResult::kEOF;
    if (!started) {
      started = true;
      if (!Activate()) return HeadResult::kEOF;
    }
  }
}

ConnServer::HeadStep ConnServer::ParseHead(detail::RequestParser& p, bool first) {
  for (;;) {
    auto pending = Pending();
    // A connection may open with HTTP/2's preface (prior knowledge), which is no HTTP/1.1
    // request: it goes to the handler as the method PRI, for one that speaks HTTP/2 to take
    // the connection over.
    if (first && pending.starts_with(kPrefaceLine)) {
      Consume(kPrefaceLine.size());
      return HeadStep::kPreface;
    }
    bool maybe_preface = first && pending.size() < kPrefaceLine.size() && kPrefaceLine.starts_with(pending);
    if (pending.empty() || maybe_preface) return HeadStep::kNeedMore;
    size_t used = 0;
    std::string why;
    auto st = p.Put(pending, &used, &why);
    Consume(used);
    head_seen_ += used;
    if (p.HeaderDone()) {
      // What the head made is the request's now, held under the client's share of requests.
      head_seen_ = 0;
      head_lease_.Release();
    } else if (head_seen_ + Pending().size() > kFreeHead && !LeaseHead()) {
      return HeadStep::kOverShare;
    }
    switch (st) {
      case detail::RequestParser::Status::kOk:
        if (p.HeaderDone()) return HeadStep::kOk;
        continue;
      case detail::RequestParser::Status::kHeaderTooLarge:
        return HeadStep::kTooLarge;
      case detail::RequestParser::Status::kError:
        return HeadStep::kBad;
      default:
        return HeadStep::kNeedMore;
    }
  }
}

bool ConnServer::LeaseHead() {
  // The parser takes a head's fields only once the head is whole: until then it is the bytes
  // waiting in the buffer.
  const int64_t want = static_cast<int64_t>(head_seen_ + Pending().size() - kFreeHead) - head_lease_.held();
  if (want <= 0) return true;
  if (head_lease_.held() == 0) {
    // A trusted proxy's connections carry many clients' heads: they count against no share.
    std::string peer = conn_->RemoteAddr();
    head_lease_ = BodyLease(BodyBudget::Process(), peer_trusted_ || peer.empty() ? std::string() : PeerKey(peer));
  }
  return head_lease_.Grow(want);
}

bool ConnServer::LeaseBody() {
  const uint64_t here = std::min<uint64_t>(Pending().size(), parser_->Head().length);
  const int64_t want = static_cast<int64_t>(here) - body_lease_.held();
  if (want <= 0) return true;
  if (body_lease_.held() == 0) body_lease_ = BodyLease(BodyBudget::Process(), ClientKey(parser_->Head().header));
  return body_lease_.Grow(want);
}

bool ConnServer::Spills() {
  const auto& h = parser_->Head();
  const int64_t most = opt().spill_limit;
  if (most <= 0) return false;
  if (!h.chunked && h.length <= kReadAheadBody) return false;
  // The route decides from the head: a body it reads as it comes, or one longer than it takes
  // (which its handler refuses unread, as it always has), goes to its handler at once.
  auto route = RouteOf();
  if (!route || route->streams) return false;
  // A route that states a cap past the spill limit has that much read whole too: its handler
  // would otherwise wait on the client for the rest, holding a pool thread.
  const int64_t whole = route->cap > 0 ? route->cap : most;
  if (!h.chunked) return h.length <= static_cast<uint64_t>(whole);
  // A chunked body is read until it is whole or past the route's cap (or the spill limit,
  // when the route states none); then its handler reads what the file holds and the rest as
  // it comes, and refuses it there as it always has.
  spill_most_ = whole;
  spill_cap_ = route->cap;
  return true;
}

bool ConnServer::ContinuesSmall() {
  const auto& h = parser_->Head();
  auto route = RouteOf();
  if (!route || route->streams || (route->cap > 0 && h.length > static_cast<uint64_t>(route->cap))) return false;
  // Without room for all of it in its client's share the body goes to its handler as it comes,
  // as it did before: told to come, it would only be refused part way.
  return BodyBudget::Process().Fits(static_cast<int64_t>(h.length), ClientKey(h.header));
}

bool ConnServer::SendContinue() {
  auto n = conn_->WriteNow(kContinueLine);
  continue_written_ = n.ok() ? *n : 0;
  return continue_written_ > 0;
}

std::optional<BodyRoute> ConnServer::RouteOf() const {
  const auto& ph = parser_->Head();
  if (ph.method == "CONNECT") return std::nullopt;
  auto u = url::ParseRequestURI(ph.target);
  if (!u.ok()) return std::nullopt;  // answered 400 by its thread, unread
  Request req;
  RequestLine(req, ph);
  req.url = std::move(*u);
  req.header = ph.header;
  // The parser keeps the head's Host fields apart from the others.
  if (!req.url.host.empty())
    req.host = req.url.host;
  else if (ph.hosts > 0)
    req.host = ph.host;
  req.content_length = ph.chunked ? -1 : static_cast<int64_t>(ph.length);
  req.client = ClientKey(ph.header);
  return srv_->handler->RouteBody(req);
}

ConnServer::HeadStep ConnServer::StartSpill() {
  spill_handed_ = false;
  spill_pieces_.reset();
  spill_ = std::make_unique<SpillFile>(ClientKey(parser_->Head().header));
  // A client past its share of the disk (or the whole budget spent) is refused, as one past its
  // share of memory is: read as it comes, its body would hold a pool thread for as long as the
  // client takes to send it.
  if (!spill_->Lease(parser_->Head().chunked ? 0 : static_cast<int64_t>(parser_->Head().length))) {
    spill_.reset();
    return HeadStep::kOverShare;
  }
  // Without a file the body goes to its handler as it comes, as a longer one does.
  if (auto e = spill_->Open(opt().spill_dir)) {
    Log(e.Message());
    spill_.reset();
    return HeadStep::kOk;
  }
  spill_pieces_.emplace(kSpillPiece);
  return HeadStep::kOk;
}

ConnServer::HeadStep ConnServer::SpillPending() {
  const bool chunked = parser_->Head().chunked;
  while (!Pending().empty() && !parser_->Done()) {
    if (chunked && !spill_->failed() && SpillHeld() > spill_most_) {
      spill_handed_ = true;
      break;
    }
    // The piece's room, with what it holds already, is kSpillPiece past what the file has.
    if (chunked && !spill_->failed() && spill_->size() + static_cast<int64_t>(kSpillPiece) > spill_->want() &&
        !spill_->Reserve(kSpillPiece))
      return HeadStep::kOverShare;
    size_t room;
    char* at = spill_pieces_->Room(&room);
    parser_->SetBodyBuffer(at, room);
    size_t used = 0;
    std::string why;
    auto st = parser_->Put(Pending(), &used, &why);
    Consume(used);
    if (st == detail::RequestParser::Status::kError) {
      if (!chunked) return HeadStep::kBad;
      // Broken chunks reach the handler where they break, and are answered as they always are.
      spill_handed_ = true;
      return HeadStep::kOk;
    }
    spill_->Came(parser_->BodyWritten());
    // A file that failed has what comes dropped, the piece only passing it through.
    if (!spill_->failed()) spill_pieces_->Filled(parser_->BodyWritten());
    // A full piece goes to the file now, unless the body ends with it or its handler goes on
    // from it: the handler's thread writes that one (FlushSpill).
    if (spill_pieces_->full() && !parser_->Done() && !(chunked && SpillHeld() > spill_most_)) {
      WriteSpillPiece();
      return HeadStep::kOk;
    }
    if (used == 0) break;
  }
  if (chunked && !parser_->Done() && !spill_->failed() && SpillHeld() > spill_most_) spill_handed_ = true;
  // Past its route's cap nothing more of it is read: the route refuses it as one declared that
  // long, and its handler never waits for the rest.
  if (spill_handed_ && !parser_->Done() && spill_cap_ > 0 && SpillHeld() > spill_cap_) past_cap_ = true;
  return HeadStep::kOk;
}

void ConnServer::WriteSpillPiece() {
  spill_meet_.store(0, std::memory_order_relaxed);
  auto self = shared_from_this();
  if (core::Error e = spill_pieces_->Write(*spill_, self, [self] { self->SpillMet(); }))
    Refuse(e.Message(), core::Millisecond);
}

void ConnServer::SpillMet() {
  if (spill_meet_.fetch_add(1, std::memory_order_acq_rel) != 1) return;
  // Back to the connection's own loop, which reads it from there.
  try {
    auto self = shared_from_this();
    if (net::Reactor::Process().Soon(conn_->PollFd(), [self](net::Reactor::Wake) { self->SpillWritten(); })) return;
  } catch (const std::exception&) {
  }
  // Nowhere to go on: the connection ends with this object.
}

void ConnServer::SpillWritten() {
  try {
    if (core::Error e = spill_pieces_->Wrote()) {
      Log(e.Message());
      spill_->Fail();
    }
    // The time the disk took is not the peer's: the floor and a read's limit count from now.
    const core::Time now = core::Now();
    body_seen_ = now;
    body_end_ = body_rate_.on() ? now.Add(body_rate_.Left()) : now.Add(opt().rate_window);
    if (core::Duration rt = BodyTimeout(); rt.Nanoseconds() > 0) body_read_end_ = now.Add(rt);
    SetBodyWait();
    if (HeadStep st = SpillPending(); st != HeadStep::kOk || spill_handed_) {
      (void)Dispatch(st);
      return;
    }
    if (SpillWriting()) return SpillMet();
    Advance(true);
  } catch (const std::exception& ex) {
    // Out of memory, as in OnReady.
    if (conn_ && !forgotten_) Refuse(ex.what(), core::Millisecond);
  }
}

bool ConnServer::FlushSpill() {
  if (spill_pieces_ && !spill_->failed()) {
    if (auto e = spill_pieces_->WriteHere(*spill_)) {
      Log(e.Message());
      spill_->Fail();
    }
  }
  spill_pieces_.reset();
  return !(spill_->failed() && parser_->Done());
}

bool ConnServer::Begin() {
  const std::string peer = conn_->RemoteAddr();
  peer_trusted_ = ClientShares::Process().Trusted(peer);
  peer_key_ = ClientShares::Process().KeyOf(peer, Header());
  // From the first byte out: the refusal of a broken head is a write too.
  const int64_t floor =
      opt().min_rate > 0 ? opt().min_rate * opt().rate_window.Nanoseconds() / core::Second.Nanoseconds() : 0;
  return !conn_->SetWriteTimeout(opt().write_timeout) && !conn_->SetWriteRate(floor, opt().rate_window);
}

bool ConnServer::WaitFirstHead() {
  if (!CanPark()) return false;
  const auto& o = opt();
  parser_ = std::make_unique<detail::RequestParser>(o.max_header_bytes, true);
  // The first head counts from the accept, as on a thread.
  core::Duration head = o.read_header_timeout.Nanoseconds() ? o.read_header_timeout : o.read_timeout;
  core::Duration idle = o.idle_timeout.Nanoseconds() ? o.idle_timeout : o.read_timeout;
  if (head.Nanoseconds()) head_end_ = core::Now().Add(head);
  park_until_ = !head_end_.IsZero() ? head_end_ : idle.Nanoseconds() ? core::Now().Add(idle) : core::Time();
  // Most clients send their request with the connection: what has come is read at once, and
  // only a connection with nothing (or not all) of its head waits on the reactor.
  OnReady(net::Reactor::Wake::kReady);
  return true;
}

bool ConnServer::Park(core::Time deadline) {
  // Nothing of a next request read: the buffer goes back while the connection waits (and one a
  // body grew does, for what has come).
  if (roff_ == rlen_) {
    std::string().swap(rbuf_);
    rlen_ = roff_ = 0;
  } else if (body_end_.IsZero()) {
    ShrinkGrown();
  }
  std::string().swap(wire_spare_);
  park_until_ = deadline;
  int fd = conn_->PollFd();
  if (fd < 0) return false;
  auto self = shared_from_this();
  return net::Reactor::Process().Watch(fd, deadline, [self](net::Reactor::Wake w) { self->OnReady(w); });
}

bool ConnServer::BodyHere() const {
  const auto& h = parser_->Head();
  if (h.chunked) return false;
  return !h.has_length || h.length == 0 || Pending().size() >= h.length;
}

void ConnServer::OnReady(net::Reactor::Wake w) {
  try {
    Ready(w);
  } catch (const std::exception& e) {
    // Out of memory, as a process out of threads is: the peer is told to come back.
    if (conn_ && !forgotten_) Refuse(e.what(), core::Millisecond);
  }
}

void ConnServer::BodyWaited(core::Time now) {
  if (!body_rate_.on()) return;
  body_rate_.Waited(now.Sub(body_seen_));
  body_seen_ = now;
  body_end_ = now.Add(body_rate_.Left());
}

void ConnServer::SetBodyWait() {
  park_until_ = body_end_;
  if (!body_read_end_.IsZero() && body_read_end_.Before(park_until_)) park_until_ = body_read_end_;
}

void ConnServer::Ready(net::Reactor::Wake w) {
  if (w == net::Reactor::Wake::kDeadline) {
    // A head past its deadline, or a wait for one past the idle limit, ends the connection.
    if (body_end_.IsZero()) return;
    // A small body is waited for here for as long as it keeps its floor: a peer trickling it
    // holds no thread, and one below the floor is told so.
    const core::Time now = core::Now();
    if (body_rate_.on()) {
      BodyWaited(now);
      if (!now.Before(body_end_)) {
        // The reactor takes its deadlines after it last looked for bytes, and a busy one runs
        // the call later still: what came meanwhile is the peer's on time. It is read and
        // counted first; the read judges the body once nothing more is there.
        Advance(true);
        return;
      }
      if (body_read_end_.IsZero() || now.Before(body_read_end_)) {
        SetBodyWait();
        if (!Park(park_until_)) (void)Dispatch(spill_ ? HeadStep::kOverShare : HeadStep::kOk);
        return;
      }
    }
    if (spill_) {
      // A spilled body's handler starts only once it is whole: past the limit of a read it is
      // answered as one below the floor; without a floor it waits on, a window at a time.
      if (!body_read_end_.IsZero() && !now.Before(body_read_end_)) {
        (void)Dispatch(HeadStep::kSlowBody);
        return;
      }
      if (!body_rate_.on()) body_end_ = now.Add(opt().rate_window);
      SetBodyWait();
      if (!Park(park_until_)) (void)Dispatch(HeadStep::kOverShare);
      return;
    }
    // Past the limit of a read (or without a floor, past the window): the body's reader on a
    // thread meets it and answers.
    (void)Dispatch(HeadStep::kOk);
    return;
  }
  Advance(true);
}

void ConnServer::Advance(bool read) {
  for (;; read = true) {
    if (read) {
      if (!body_end_.IsZero() && (spill_ ? parser_->Done() : BodyHere())) {
        // A body whose file failed is refused whole: the peer, done sending, gets the reply.
        (void)Dispatch(spill_ && spill_->failed() ? HeadStep::kOverShare : HeadStep::kOk);
        return;
      }
      // A body's reads take no more than what is left of it: its buffer grows to its size (a
      // spilled body's to a read's).
      const bool body = !body_end_.IsZero();
      size_t most = SIZE_MAX;
      if (body && !parser_->Head().chunked)
        most = parser_->Head().length - Pending().size() - (spill_ ? spill_->came() : 0);
      auto n = FillWith(body, true, most);
      // All that came is read and counted: a body still below its floor ends here, whether
      // its peer waits or has gone.
      if ((!n.ok() || *n == 0) && body && body_rate_.on() && body_rate_.Left().Nanoseconds() <= 0) {
        (void)Dispatch(HeadStep::kSlowBody);
        return;
      }
      if (!n.ok() && core::errors::Is(n.error(), net::ErrWouldBlock)) {
        if (!Park(park_until_)) {
          // Not watched: a body's reader goes on on a thread; a head's wait ends. A spilled
          // body's handler starts only once it is whole.
          if (!body_end_.IsZero()) (void)Dispatch(spill_ ? HeadStep::kOverShare : HeadStep::kOk);
        }
        return;
      }
      if (!n.ok() || *n == 0) {
        // The body's reader on a thread meets the failure (or the end) and answers it. Nothing
        // is dispatched for a spilled body cut short: the connection ends here, its file and
        // leases with it.
        if (!body_end_.IsZero() && !spill_) (void)Dispatch(HeadStep::kOk);
        return;
      }
      if (!body_end_.IsZero()) {
        if (!spill_ && !LeaseBody()) {
          (void)Dispatch(HeadStep::kOverShare);
          return;
        }
        // A body that stops coming waits no longer than a read of it would.
        const core::Time now = core::Now();
        BodyWaited(now);
        body_rate_.Moved(static_cast<int64_t>(*n));
        if (body_rate_.on()) body_end_ = now.Add(body_rate_.Left());
        if (core::Duration rt = BodyTimeout(); rt.Nanoseconds() > 0) body_read_end_ = now.Add(rt);
        SetBodyWait();
        if (spill_) {
          if (HeadStep st = SpillPending(); st != HeadStep::kOk || spill_handed_) {
            (void)Dispatch(st);
            return;
          }
          if (SpillWriting()) return SpillMet();  // read again once the piece is written
        }
        continue;
      }
    }
    if (!started_) {
      started_ = true;
      if (!Activate()) return;
      const auto& o = opt();
      core::Duration head = o.read_header_timeout.Nanoseconds() ? o.read_header_timeout : o.read_timeout;
      if (head_end_.IsZero() && head.Nanoseconds()) head_end_ = core::Now().Add(head);
      park_until_ = head_end_;
    }
    HeadStep st = ParseHead(*parser_, first_);
    if (st == HeadStep::kNeedMore) continue;
    first_ = false;
    if (auto step = ReadAhead(st)) {
      (void)Dispatch(*step);
      return;
    }
    if (SpillWriting()) return SpillMet();
  }
}

std::optional<ConnServer::HeadStep> ConnServer::ReadAhead(HeadStep st) {
  const auto& h = parser_->Head();
  // A head asking to continue has its body read whole here too, as one that does not ask,
  // once the reactor has told it to come: a peer that trickles it holds no thread. One its
  // route refuses (past its cap) or streams, and any other expectation, go to the handler at
  // once, as before: the refusal goes out without a 100, and a streamed body's handler tells
  // it to come as it reads.
  const std::string expect = st == HeadStep::kOk ? h.header.Get("Expect") : std::string();
  const bool asks = !expect.empty();
  if (st == HeadStep::kOk && !BodyHere() && opt().rate_window.Nanoseconds() > 0 &&
      (!asks || (h.version == 11 && core::strings::ToLower(expect) == "100-continue")) &&
      !(opt().streamed_body && opt().streamed_body(h.header)) &&
      ((!h.chunked && h.length <= kReadAheadBody && (!asks || ContinuesSmall())) || Spills())) {
    const core::Time now = core::Now();
    const auto& o = opt();
    body_rate_.Set(o.min_rate > 0 ? o.min_rate * o.rate_window.Nanoseconds() / core::Second.Nanoseconds() : 0,
                   o.rate_window);
    body_seen_ = now;
    body_end_ = body_rate_.on() ? now.Add(body_rate_.Left()) : now.Add(o.rate_window);
    core::Duration rt = BodyTimeout();
    body_read_end_ = rt.Nanoseconds() > 0 ? now.Add(rt) : core::Time();
    SetBodyWait();
    if (h.chunked || h.length > kReadAheadBody) {
      if (HeadStep sst = StartSpill(); sst != HeadStep::kOk || !spill_) return sst;
    } else if (!LeaseBody()) {
      return HeadStep::kOverShare;
    }
    // Nothing has been answered yet, and nothing is until the body is whole: the 100 goes
    // out first. A socket with no room for it leaves it to the handler, as before.
    if (asks && !SendContinue()) {
      body_lease_.Release();
      spill_.reset();
      body_end_ = body_read_end_ = core::Time();
      return HeadStep::kOk;
    }
    // What came with the head goes to the file (from the loop, when a piece fills: SpillWriting).
    if (spill_)
      if (HeadStep sst = SpillPending(); sst != HeadStep::kOk || spill_handed_) return sst;
    return std::nullopt;
  }
  return st;
}

void ConnServer::Drain() {
  if (!out_.empty()) {
    auto n = conn_->WriteNow(out_);
    if (!n.ok()) return;  // the connection ends with this object
    out_.erase(0, *n);
    if (!out_.empty()) {
      core::Duration left = conn_->WriteWaitLeft();
      if (left.Nanoseconds() <= 0) return;  // past the writes' limits
      auto self = shared_from_this();
      core::Time began = core::Now();
      (void)WatchConn(
          began.Add(left),
          [self, began](net::Reactor::Wake) {
            self->conn_->WriteWaited(core::Now().Sub(began));
            self->Drain();
          },
          true);
      return;
    }
    DropOut();
  }
  if (end_after_out_) {
    if (linger_) {
      StartLinger();  // the reply is out; the body left unread goes now
      return;
    }
    (void)conn_->Close();  // the exchange is over; what the kernel holds still goes
    return;
  }
  auto t = conn_->TakenNow();
  if (!t.ok()) return;  // below the writes' floor
  if (t->Nanoseconds() > 0) {
    // The peer's next bytes end the wait, as they end a thread's read and an HTTP/2
    // connection's: a peer that took the reply and asks again (a proxy's kept connection)
    // would otherwise wait for the next look at the queue, up to a second per reply.
    // Requests already read (pipelined) still wait under the floor.
    auto self = shared_from_this();
    (void)WatchConn(core::Now().Add(*t), [self](net::Reactor::Wake w) {
      if (w == net::Reactor::Wake::kReady) {
        self->Continue();
      } else {
        self->Drain();
      }
    });
    return;
  }
  Continue();
}

void ConnServer::Continue() {
  if (drop_body_) {
    DropBody();
    return;
  }
  NextParser();
  started_ = false;
  head_end_ = body_end_ = core::Time();
  if (Pending().empty() && !conn_->HasBuffered()) {
    {
      core::MutexLock lk(t_->mu);
      if (t_->closing) return;
      t_->state = ConnState::kIdle;  // its time is not read (Activate)
    }
    if (srv_->ShuttingDown()) return;
    if (opt().conn_state) opt().conn_state(*conn_, ConnState::kIdle);
    const auto& o = opt();
    core::Duration idle = o.idle_timeout.Nanoseconds() ? o.idle_timeout : o.read_timeout;
    (void)Park(idle.Nanoseconds() ? core::Now().Add(idle) : core::Time());
    return;
  }
  Advance(false);  // the next request's bytes came with the last one's
}

void ConnServer::ReplyStep(HeadStep step) {
  // What the reactor read of a body stays leased until its handler takes it; a refused
  // request's goes back now.
  body_lease_.Release();
  spill_.reset();
  switch (step) {
    case HeadStep::kTooLarge:
      ReplyError(431, "431 Request Header Fields Too Large");
      break;
    case HeadStep::kSlowBody:
      ReplyError(408, "408 Request Timeout");
      break;
    case HeadStep::kOverShare:
      ReplyError(503, "503 Service Unavailable");
      break;
    default:
      ReplyError(400, "400 Bad Request");
      break;
  }
}

void ConnServer::ServeStep(HeadStep step) {
  Guarded([&] {
    switch (step) {
      case HeadStep::kOk:
        Run(HeadResult::kOk);
        return;
      case HeadStep::kPreface:
        Run(HeadResult::kPreface);
        return;
      default:
        ReplyStep(step);
        break;
    }
    Run(HeadResult::kFailed);
  });
}

// A request's start on the handler pool, in one allocation rather than a closure for each way
// it may go and the pool's own wrapper.
class StepTask final : public HandlerTask {
 public:
  StepTask(std::shared_ptr<ConnServer> c, ConnServer::HeadStep step) : c_(std::move(c)), step_(step) {}
  void Run() override { c_->ServeStep(step_); }
  // A request that waited past its deadline for a thread is answered as one past its client's
  // share, its handler never run.
  void Late() override { c_->ServeStep(ConnServer::HeadStep::kOverShare); }
  void Lost() override { c_->Refuse("no handler thread in time", core::Millisecond); }

 private:
  std::shared_ptr<ConnServer> c_;
  ConnServer::HeadStep step_;
};

bool ConnServer::Dispatch(ConnServer::HeadStep step) {
  auto self = shared_from_this();
  try {
    // The system's own callers are served outside the handler pool's bound: their callers may
    // be the handlers that fill it, waiting on them.
    std::string client = step == HeadStep::kOk ? ClientKey(parser_->Head().header) : peer_key_;
    if (step == HeadStep::kOk && peer_trusted_ && client == peer_key_) {
      if (ConnThreads().TryPost([self, step] { self->ServeStep(step); })) return true;
    } else {
      if (!start_client_ || client != start_key_) {
        start_client_ = HandlerClientOf(client);
        start_key_ = std::move(client);
      }
      if (StartHandler(start_client_, std::make_unique<StepTask>(self, step))) return true;
    }
    Refuse("the system refused a thread", core::Millisecond);
    return false;
  } catch (const std::exception& e) {
    // No thread to serve it (the process is out of threads or memory): the peer is told to
    // come back, without the reactor waiting on its reading.
    Refuse(e.what(), core::Millisecond);
    return false;
  }
}

ConnServer::Served ConnServer::ServeOne(detail::RequestParser& parser, bool& unread, core::Time& linger_until) {
  wrote_ = false;
  auto& ph = parser.Head();

  Request req;
  RequestLine(req, ph);
  req.header = std::move(ph.header);
  if (req.method == "CONNECT" && !ph.target.empty() && ph.target[0] != '/') {
    req.url.host = ph.target;
  } else {
    // Parsed in place: a URL moved out of a result and in again costs more than the parse.
    if (url::ParseRequestURI(ph.target, req.url)) {
      ReplyError(400, "400 Bad Request");
      return Served::kEnd;
    }
  }
  // The parser keeps the head's Host fields apart from the others.
  if (req.ProtoAtLeast(1, 1) && ph.hosts == 0) {
    ReplyError(400, "400 Bad Request: missing required Host header");
    return Served::kEnd;
  }
  if (ph.hosts > 1) {
    ReplyError(400, "400 Bad Request: too many Host headers");
    return Served::kEnd;
  }
  if (!req.url.host.empty())
    req.host = req.url.host;
  else if (ph.hosts > 0)
    req.host = std::move(ph.host);
  req.close = !ph.keep_alive;
  if (ph.chunked) {
    req.content_length = -1;
    req.transfer_encoding = {"chunked"};
  } else {
    req.content_length = ph.has_length ? static_cast<int64_t>(ph.length) : 0;
  }
  // A chunked body the reactor stopped reading past its route's cap is, to the route, one
  // declared that long: refused at once in its own words, nothing more of it read.
  const bool past_cap = past_cap_ && spill_;
  if (past_cap) {
    req.content_length = SpillHeld();
    spill_.reset();
  }
  // The rest of a spilled body goes to its file here, off the loop: the last piece of a body
  // (all of a small chunked one) takes no trip to the spill threads of its own.
  if (spill_ && !FlushSpill()) {
    ReplyError(503, "503 Service Unavailable");
    return Served::kEnd;
  }
  // A spilled body holds nothing in memory: code that reads it whole asks room for all of it.
  req.body_held = body_lease_.held();
  // The request counts against its client's share of what is served at once, behind a trusted
  // proxy the forwarded client's: past it the client is told to come back, others are served.
  req.client = ClientKey(req.header);
  if (!share_count_ || req.client != share_key_) {
    share_key_ = req.client;
    share_count_ = ClientShares::Process().CountOf(share_key_);
  }
  RequestPlace place;
  core::ScopeExit handled([this] { handler_place_.Release(); });
  // The system's own caller takes no share of the handler pool, which would hold up its callers.
  const bool own = peer_trusted_ && req.client == peer_key_;
  // The connection keeps its client's count for longer than either place (share_count_ changes
  // only here, with both given back).
  if (!ClientShares::Process().TakeRequest(*share_count_, place) ||
      (!own && !ClientShares::Process().TakeHandler(*share_count_, handler_place_))) {
    ReplyError(503, "503 Service Unavailable");
    return Served::kEnd;
  }
  bool expect_continue = false;
  // The parser stores names canonical, so the map is looked up as it stands.
  if (auto ex = req.header.map().find("Expect");
      ex != req.header.map().end() && !ex->second.empty() && !ex->second.front().empty()) {
    const std::string& e = ex->second.front();
    std::string lower = core::strings::ToLower(e);
    if (lower == "100-continue" && continue_written_ > 0) {
      // The reactor told the peer to send the body, which it read whole; the rest of a 100 the
      // socket took only in part goes out before anything else.
      if (continue_written_ < kContinueLine.size() && WriteRaw(kContinueLine.substr(continue_written_)))
        return Served::kEnd;
    } else if (lower == "100-continue" && req.ProtoAtLeast(1, 1) && !parser.Done()) {
      expect_continue = true;
    } else if (lower != "100-continue") {
      (void)WriteRaw("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return Served::kEnd;
    }
    req.header.Del("Expect");
  }
  // A body's reads wait at most the body limit. A request without one reads nothing more
  // until the next head, which sets its own limit: the socket keeps the idle one meanwhile,
  // and a kept-alive connection pays no system call per request for its limits.
  if ((ph.chunked || ph.length > 0) && conn_->SetReadTimeout(BodyTimeout())) return Served::kEnd;
  if (conn_->SetWriteTimeout(opt().write_timeout)) return Served::kEnd;
  // The server keeps the body it reads: a handler may replace or drop the request's
  // reader, and what it left unread is still drained from here afterwards.
  // On the heap: a reply that parks while a loop still reads the body keeps it.
  auto owned = std::make_unique<ServerBody>(*this, parser, expect_continue, opt().min_rate, opt().rate_window);
  ServerBody& body = *owned;
  if (spill_) body.Spilled(spill_.get());
  if (past_cap) body.Refused(ErrBodyTooLarge);
  ServerBody* body_ptr = &body;
  req.body = std::make_unique<BodyView>(body);
  // Cancelled when the server closes. A context of its own per request would register with
  // its parent on every request.
  req.SetContext(ctx_);

  ServerResponse w(*this, req);
  w.Parks(body);
  bool cut = false;
  bool threw = !RunHandler([&] { srv_->handler->ServeHTTP(w, req); }, req.remote_addr, cut);
  // A loop still reading the body (a dialled call relaying it) reads no more of it, nor
  // watches the connection: the server does from here on. Unless the reply parked with the body
  // in the loop's hands: the loop reads on until the reply's exchange ends.
  const bool streams = !threw && !w.hijacked() && w.parked() && body_ptr->Streams();
  if (!streams) body_ptr->Detach();
  // A spilled body the loop reads on has its file in the loop's reader alone, which gives it
  // back once read.
  if (streams) spill_.reset();
  if (w.hijacked()) {
    body_ptr->Invalidate();
    return Served::kTakenOver;
  }
  if (std::shared_ptr<ParkedReply> p = w.parked()) {
    std::function<void(ResponseWriter&)> fn;
    {
      core::MutexLock l(p->mu);
      if (threw) p->ended = true;  // answered as a handler that threw; its resume does nothing
      fn = std::move(p->fn);
    }
    if (!threw && !fn && !streams && !parser.Done()) {
      // What the handler left of a body whole in memory goes now (its reads wait on nothing):
      // the next request's bytes follow it.
      auto scratch = std::make_unique_for_overwrite<char[]>(kDropChunk);
      for (;;) {
        auto n = body_ptr->Read(scratch.get(), kDropChunk);
        if (!n.ok() || *n == 0) break;
      }
      if (!parser.Done()) {
        core::MutexLock l(p->mu);
        p->ended = threw = true;
      }
    }
    if (!threw && !fn) {
      // The reply waits for its resume with the connection, which holds no thread meanwhile;
      // the request's place in its client's share stays taken until the reply ends.
      if (streams)
        parked_body_ = std::move(owned);
      else
        body_ptr->Invalidate();
      w.Outlive();
      parked_w_ = std::make_unique<ServerResponse>(std::move(w));
      parked_place_ = std::move(place);
      parked_own_ = own;
      parked_ = std::move(p);
      return Served::kParked;
    }
    // Resumed before the handler returned: the rest runs here, as if the handler had gone on.
    if (!threw) threw = !RunHandler([&] { fn(w); }, req.remote_addr, cut);
    if (streams) body_ptr->Detach();
  }
  return Answered(w, body_ptr, parser, threw, cut, expect_continue, unread, linger_until);
}

ConnServer::Served ConnServer::Answered(ServerResponse& w, ServerBody* body_ptr, detail::RequestParser& parser,
                                        bool threw, bool cut, bool expect_continue, bool& unread,
                                        core::Time& linger_until) {
  // What is left of the body is read within the linger limit, whether for the next request
  // or to be dropped before the close.
  if (!parser.Done()) linger_until = core::Now().Add(opt().linger_timeout);
  if (threw) {
    DropPull();
    if (cut)
      w.Cut();
    else
      w.Abandon();
    unread = !parser.Done();
    return Served::kEnd;
  }
  if (body_ptr && parser.BadFraming() && body_ptr->met_bad_framing() && !w.committed()) {
    // The handler answered a body that broke its framing: nothing of that reply went out,
    // and the request is what was wrong.
    ReplyError(400, "400 Bad Request: malformed chunked encoding");
    return Served::kEnd;
  }
  if (body_ptr && body_ptr->too_slow()) {
    DropPull();
    // The peer sent the body too slowly: what the handler made of the broken body is not
    // what the peer is told, and the connection ends.
    if (!w.committed())
      ReplyError(408, "408 Request Timeout");
    else
      w.Cut();
    return Served::kEnd;
  }
  w.Finish();
  bool reuse = !w.close_after() && !write_err_;
  // A spilled body its handler left unread past what would be drained ends the connection, as
  // one still coming would: the client sent what nobody wanted.
  if (SpillLeftUnread()) reuse = false;
  if (body_ptr && !parser.Done() && reuse) {
    if (expect_continue && !body_ptr->sent_continue()) {
      reuse = false;  // the client is still waiting to send a body nobody wants
    } else if (body_ptr->LeftPast(kMaxDrain + Pending().size() + kDropChunk)) {
      // More is to come than the drain below takes: the connection ends, and the rest is dropped
      // by its linger, which waits on the reactor rather than here.
      reuse = false;
    } else if (CanPark()) {
      // The reactor drops it once the reply is out (DropBody): a peer trickling it holds no
      // thread. What the reactor read ahead is here already: the bound is on what is still to
      // come.
      drop_body_ = true;
      drop_most_ = kMaxDrain + Pending().size();
      drop_dropped_ = 0;
    } else {
      size_t drained = 0;
      body_ptr->Draining();
      auto scratch = std::make_unique_for_overwrite<char[]>(kDropChunk);
      // What the reactor read ahead is here already: the bound is on what is still to come.
      const size_t here = Pending().size();
      while (!parser.Done() && drained <= kMaxDrain + here) {
        if (!LingerTimeout(linger_until)) break;
        auto n = body_ptr->Read(scratch.get(), kDropChunk);
        if (!n.ok() || *n == 0) break;
        drained += *n;
      }
      if (!parser.Done()) reuse = false;
    }
  }
  if (body_ptr) body_ptr->Invalidate();
  if (!reuse) {
    unread = !parser.Done() && !write_err_;
    return Served::kEnd;
  }
  // A connection whose next request is already here (pipelined) is not waiting for one: it
  // stays active, so that neither the shedding near the cap nor a shutdown closes it with a
  // request it was sent unanswered.
  // Nor is one whose reply the reactor has yet to write: the reply would be lost.
  // Nor is one whose body the reactor has yet to drop.
  const bool waiting =
      Pending().empty() && !behind_.load(std::memory_order_acquire) && out_.empty() && !drop_body_ && !HasPull();
  {
    core::MutexLock lk(t_->mu);
    if (t_->closing) return Served::kEnd;
    if (waiting) t_->state = ConnState::kIdle;  // its time is not read (Activate)
  }
  if (!waiting) return Served::kNext;
  if (srv_->ShuttingDown()) return Served::kEnd;
  if (opt().conn_state) opt().conn_state(*conn_, ConnState::kIdle);
  return Served::kNext;
}

void ConnServer::Run(std::optional<HeadResult> ready, std::optional<Served> after) {
  // The thread's place among those keeping their connections goes back before the connection
  // leaves it: the reactor may hand it to another thread at once.
  for (;;) {
    Served served;
    if (after) {
      // A resumed reply's exchange, ended: the connection goes on from there.
      served = *after;
      after.reset();
    } else {
      HeadResult hr;
      // A head read here (not one the reactor handed over with its body).
      bool read_here = false;
      if (ready) {
        hr = *ready;
        ready.reset();
      } else {
        read_here = true;
        NextParser();
        hr = ReadHead(*parser_, first_);
        first_ = false;
      }
      if (hr == HeadResult::kPark) {
        const auto& o = opt();
        core::Duration idle = o.idle_timeout.Nanoseconds() ? o.idle_timeout : o.read_timeout;
        started_ = false;
        head_end_ = body_end_ = core::Time();
        // What is left of the idle limit, all of it when none was waited out here.
        const core::Duration left = park_whole_idle_ ? idle : idle - kRestAfter;
        park_whole_idle_ = false;
        waiting_.Release();
        if (Park(idle.Nanoseconds() ? core::Now().Add(left) : core::Time())) return;  // the reactor's now
        break;
      }
      if (hr == HeadResult::kPreface) {
        waiting_.Release();
        ServePreface();
        return;
      }
      if (hr != HeadResult::kOk) break;
      // A next request whose body is still coming (pipelined, or sent soon after the last reply)
      // has it read by the reactor too, as a first request does: a peer trickling it, told to
      // continue or not, holds no thread of the pool.
      if (read_here && CanPark() && !BodyHere()) {
        body_end_ = body_read_end_ = core::Time();
        std::optional<HeadStep> step = ReadAhead(HeadStep::kOk);
        if (!step && SpillWriting()) {
          // A piece of it is being written, and the reactor reads on from there.
          waiting_.Release();
          started_ = true;
          SpillMet();
          return;
        }
        if (!step) {
          if (!(spill_ ? parser_->Done() : BodyHere())) {
            waiting_.Release();
            started_ = true;
            Advance(true);  // the reactor's from here, once it waits
            return;
          }
          // Whole already (a chunked one that came with its head): served here, as the reactor
          // would hand it on.
          step = spill_ && spill_->failed() ? HeadStep::kOverShare : HeadStep::kOk;
        }
        if (*step != HeadStep::kOk) {
          ReplyStep(*step);
          break;
        }
      }
      // The request is served in a frame of its own: the wait for the next one keeps none of it.
      served = ServeOne(*parser_, unread_, linger_until_);
    }
    // What the handler left of the body is no longer read; unless a parked exchange's loop reads
    // it on, taking its bytes off the lease as it goes (released once the exchange lets it go).
    if (!parked_body_) body_lease_.Release();
    if (served == Served::kParked) {
      waiting_.Release();
      Parked();
      return;
    }
    spill_.reset();
    if (served == Served::kTakenOver) return;
    if (served == Served::kEnd) {
      reply_closes_ = wrote_;
      break;
    }
    // A peer slow to take the reply is waited for on the reactor, not here.
    if (CanPark()) {
      if (HasPull()) {
        // The reply's body is pulled from its source by pool tasks as the peer takes it.
        waiting_.Release();
        if (StartPull(false)) {
          core::GiveBackStack();
          return;
        }
        if (write_err_) break;
      }
      if (behind_.load(std::memory_order_acquire)) {
        waiting_.Release();
        if (HandBehind(false)) {
          // The thread goes back to the pool, where it may wait a while: the stack its handler
          // touched goes back first, as it would have in a long write.
          core::GiveBackStack();
          return;
        }
        if (write_err_) break;
      }
      auto taken = out_.empty() ? conn_->TakenNow() : core::Result<core::Duration>(core::Nanosecond);
      if (!taken.ok()) break;
      if (taken->Nanoseconds() > 0) {
        waiting_.Release();
        Drain();
        return;
      }
      if (drop_body_) {
        waiting_.Release();
        DropBody();
        return;
      }
    }
  }
  waiting_.Release();
  // A body left unread is dropped on the reactor, once the last reply is out: a peer trickling
  // it holds no thread. Set before the reactor may read it (HandBehind's lock, or the watch).
  // A connection ended after a reply closes in stages too: closed with the peer's bytes unread,
  // or still coming (requests it pipelined or sent before it saw the end), the kernel resets it
  // and throws away what of the reply it still holds.
  const bool staged = reply_closes_ && !write_err_ && !srv_->ShuttingDown();
  if (staged && !unread_) {
    linger_until_ = core::Now().Add(opt().linger_timeout);
    // Nothing of the request is still to come: the close need wait only until the peer has the
    // reply, not for the peer to close, which would keep its place long after.
    linger_acks_ = true;
    ack_look_ = kAckLookFirst;
  }
  linger_ = conn_ && (unread_ || staged) && CanPark();
  // A last reply the peer is slow to take is written by the reactor, which then ends it.
  const bool ends = conn_ && (!unread_ || linger_) && !write_err_ && CanPark();
  if (ends && HasPull() && StartPull(true)) {
    core::GiveBackStack();
    return;
  }
  DropPull();
  if (ends && HandBehind(true)) {
    core::GiveBackStack();
    return;
  }
  if (ends && !out_.empty()) {
    end_after_out_ = true;
    Drain();
    return;
  }
  if (conn_) (void)FlushTail();
  if (linger_) {
    StartLinger();
    return;
  }
  if (conn_ && unread_) Linger(linger_until_);
  if (conn_) (void)conn_->Close();  // the exchange is over; a failed close leaves nothing to do
}

void ConnServer::DropBody() {
  try {
    if (!drop_piece_) drop_piece_ = std::make_unique_for_overwrite<char[]>(kDropChunk);
    for (bool broken = false;;) {
      while (!Pending().empty() && !parser_->Done()) {
        parser_->SetBodyBuffer(drop_piece_.get(), kDropChunk);
        size_t used = 0;
        std::string why;
        auto st = parser_->Put(Pending(), &used, &why);
        Consume(used);
        // Broken framing ends the connection, as a body still coming past the bound does.
        if (st == detail::RequestParser::Status::kError) {
          broken = true;
          break;
        }
        drop_dropped_ += parser_->BodyWritten();
        if (used == 0) break;
      }
      if (parser_->Done()) {
        drop_body_ = false;
        drop_piece_.reset();
        ShrinkGrown();
        Continue();
        return;
      }
      // Without a linger limit, reads keep the server's read timeout, as on a thread.
      const bool timed = opt().linger_timeout.Nanoseconds() > 0;
      const core::Time now = core::Now();
      if (broken || drop_dropped_ > drop_most_ || (timed && !now.Before(linger_until_))) break;
      auto n = FillWith(true, true);
      if (n.ok() && *n > 0) continue;
      if (n.ok() || !core::errors::Is(n.error(), net::ErrWouldBlock)) {
        (void)conn_->Close();  // the peer went: nothing is left to answer
        return;
      }
      // Within the linger's deadline, and no longer than one read of a body may wait.
      core::Time until = timed ? linger_until_ : core::Time();
      if (core::Duration rt = BodyTimeout(); rt.Nanoseconds() > 0 && (until.IsZero() || now.Add(rt).Before(until)))
        until = now.Add(rt);
      auto self = shared_from_this();
      if (WatchConn(until, [self](net::Reactor::Wake w) {
            if (w == net::Reactor::Wake::kReady) self->DropBody();
            // Past the deadline the connection ends with this object; its reply is out.
          }))
        return;
      break;
    }
  } catch (const std::exception&) {
    // Out of memory: the connection ends, as one past its bound does.
  }
  // Not all of it within the bounds: the connection ends, what still comes dropped by its
  // linger.
  drop_body_ = false;
  drop_piece_.reset();
  StartLinger();
}

void ConnServer::StartLinger() {
  const auto& o = opt();
  if (o.linger_bytes == 0 || o.linger_timeout.Nanoseconds() <= 0) {
    (void)conn_->Close();
    return;
  }
  // The peer sees the reply end here; what it still sends is dropped as it comes.
  (void)conn_->CloseWrite();
  std::string().swap(rbuf_);
  rlen_ = roff_ = 0;
  std::string().swap(wire_spare_);
  linger_left_ = o.linger_bytes;
  LingerRead();
}

void ConnServer::LingerRead() {
  try {
    char piece[kDropChunk];
    // A peer sending fast is read a while at a time, so the reactor's other connections wait
    // little on it.
    for (size_t round = 0; linger_left_ > 0;) {
      if (round >= kMaxDrain) {
        auto self = shared_from_this();
        if (net::Reactor::Process().Watch(-1, core::Now(), [self](net::Reactor::Wake) { self->LingerRead(); })) return;
        break;
      }
      auto n = conn_->ReadNow(piece, std::min(sizeof piece, linger_left_));
      if (n.ok() && *n > 0) {
        linger_left_ -= *n;
        round += *n;
        continue;
      }
      if (n.ok() || !core::errors::Is(n.error(), net::ErrWouldBlock)) break;  // the end, or a failure
      // Within the linger's deadline, and no longer than one read of a body may wait.
      const core::Time now = core::Now();
      core::Time until = linger_until_;
      if (core::Duration rt = BodyTimeout(); rt.Nanoseconds() > 0 && now.Add(rt).Before(until)) until = now.Add(rt);
      if (!now.Before(until)) break;
      bool look = false;
      if (linger_acks_) {
        if (AllAcknowledged(conn_->PollWriteFd())) break;
        // Acknowledgements wake nothing: the reactor looks again a little later each time.
        if (core::Time next = now.Add(ack_look_); next.Before(until)) {
          until = next;
          look = true;
          ack_look_ = std::min(ack_look_ * 2, kAckLookMost);
        }
      }
      auto self = shared_from_this();
      if (WatchConn(until, [self, look](net::Reactor::Wake w) {
            if (w == net::Reactor::Wake::kReady || look) self->LingerRead();
          }))
        return;
      break;
    }
  } catch (const std::exception&) {
    // Out of memory: the connection ends now, as one past its linger does.
  }
  (void)conn_->Close();
}

void ConnServer::Linger(core::Time until) {
  const auto& o = opt();
  if (o.linger_bytes == 0 || o.linger_timeout.Nanoseconds() <= 0) return;
  // The peer sees the reply end here. A stream without a half-close is still drained: the
  // reply's framing tells the peer where it ends.
  (void)conn_->CloseWrite();
  rlen_ = roff_ = 0;
  // Dropped through the buffer the body's reads left (at least a small piece), not a larger
  // one: thousands of connections may linger at once.
  if (rbuf_.size() < kDropChunk) rbuf_.resize(kDropChunk);
  const size_t piece = rbuf_.size();
  for (size_t dropped = 0; dropped < o.linger_bytes && LingerTimeout(until);) {
    auto n = conn_->Read(rbuf_.data(), std::min(piece, o.linger_bytes - dropped));
    if (!n.ok() || *n == 0) return;
    dropped += *n;
  }
}

void ConnServer::ServePreface() {
  Request req;
  req.method = "PRI";
  req.request_uri = "*";
  req.url.path = "*";
  req.proto = "HTTP/2.0";
  req.proto_major = 2;
  req.proto_minor = 0;
  req.remote_addr = conn_->RemoteAddr();
  req.body = std::make_unique<io::StringReader>("");
  req.SetContext(ctx_);
  ServerResponse w(*this, req);
  try {
    srv_->handler->ServeHTTP(w, req);
  } catch (const std::exception& e) {
    Log(fmt::format("http: panic serving {}: {}", req.remote_addr, e.what()));
  } catch (...) {
    Log(fmt::format("http: panic serving {}: unknown exception", req.remote_addr));
  }
  if (w.hijacked()) return;
  // Not taken over: the handler's answer, and HTTP/1.1 cannot go on after the preface.
  w.Finish();
  (void)FlushTail();
  if (conn_) (void)conn_->Close();
}

}  // namespace

void Server::Impl::StartConn(std::unique_ptr<net::Conn> conn, net::ConnSlot slot) {
  auto t = std::make_shared<Track>();
  {
    core::MutexLock tl(t->mu);  // nobody else sees it yet; the lock is for the analysis
    t->conn = conn.get();
    t->since = core::Now();
  }
  {
    core::MutexLock lk(mu);
    if (closed) {
      (void)conn->Close();  // refused: the server is closed
      return;
    }
    conns.insert(t);
    threads++;
  }
  // Near the cap, a connection waiting for its next request is the first to go.
  slot.SetShedder([t] {
    core::MutexLock tl(t->mu);
    if (t->state != ConnState::kIdle || t->closing || !t->conn) return false;
    t->closing = true;
    (void)t->conn->Close();  // wakes its thread, which ends it
    return true;
  });
  if (opt.conn_state) opt.conn_state(*conn, ConnState::kNew);
  auto cs = std::make_shared<ConnServer>(shared_from_this(), t, std::move(conn), std::move(slot));
  if (!cs->Begin()) return;  // ends with cs
  // The head is read on the reactor; a thread comes once there is a request to serve.
  if (cs->WaitFirstHead()) return;
  try {
    // Without the reactor the connection keeps its thread from here to its end.
    if (!ConnThreads().TryPost([cs] { cs->Guarded([&] { cs->Run(); }); })) cs->Refuse("the system refused a thread");
  } catch (const std::exception& e) {
    // No thread to serve it (the process is out of threads or memory): the peer is told to
    // come back, and the server forgets the connection as it ends.
    cs->Refuse(e.what());
  }
}

void Server::Impl::EndConn(const std::shared_ptr<Track>& t) {
  net::Conn* conn;
  {
    core::MutexLock lk(t->mu);
    conn = t->conn;
    t->conn = nullptr;
    t->state = ConnState::kClosed;
  }
  // A connection that never got its thread still reports its end.
  if (conn && opt.conn_state) opt.conn_state(*conn, ConnState::kClosed);
  core::MutexLock lk(mu);
  conns.erase(t);
  threads--;
  cv.notify_all();
}

void Server::Impl::Refuse(net::Conn& c, core::Duration limit) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 24\r\n"
      "Connection: close\r\n\r\n503 Service Unavailable\n";
  // Written from the accept loop: a peer that reads nothing must not hold it, nor one that
  // trickles its TLS hello (a blocking write would wait for the handshake first). Written
  // without waiting where the connection can, so a TLS connection before its handshake is
  // closed unanswered; a connection that cannot writes within the limit.
  auto now = c.WriteNow(kReply);
  if (now.ok() && *now == 0) {
    (void)c.SetReadTimeout(limit);
    (void)c.SetWriteTimeout(limit);
    (void)c.Write(kReply);
  }
  (void)c.CloseWrite();
  (void)c.Close();  // the reply is all it gets
}

bool Server::Impl::CloseIdle() {
  core::MutexLock lk(mu);
  core::Time now = core::Now();
  // Connections taken over (websockets, HTTP/2) are their handlers' to end, not waited for.
  bool left = false;
  for (const auto& t : conns) {
    core::MutexLock tl(t->mu);
    if (t->state != ConnState::kHijacked) left = true;
    bool idle = t->state == ConnState::kIdle || (t->state == ConnState::kNew && now.Sub(t->since) >= kNewConnGrace);
    if (idle && !t->closing && t->conn) {
      t->closing = true;
      (void)t->conn->Close();  // wakes its thread; ErrClosed if it closed itself meanwhile
    }
  }
  return !left;
}

Server::Server(std::shared_ptr<Handler> handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = std::move(options);
  impl_->handed = std::make_shared<net::ConnCap>(impl_->opt.max_conns);
  // Its threads start now: a process short of threads later still reads heads and refuses.
  (void)net::Reactor::Process();
  auto [c, cancel] = impl_->opt.base_context.WithCancel();
  impl_->base = c;
  impl_->cancel = cancel;
}

Server::~Server() {
  (void)Close();  // always nil
  core::MutexLock lk(impl_->mu);
  impl_->cv.wait(lk, [&]() TC_REQUIRES(impl_->mu) { return impl_->threads == 0; });
}

core::Error Server::ListenAndServe(std::string_view address) {
  if (impl_->ShuttingDown()) return ErrServerClosed;
  // Accepted connections keep TCP alive every three minutes, so dead peers go away.
  auto l = net::Listen(address, 180 * core::Second);
  if (!l.ok()) return l.error();
  return Serve(std::move(*l));
}

core::Error Server::Serve(std::unique_ptr<net::Listener> listener) {
  {
    core::MutexLock lk(impl_->mu);
    if (impl_->shutting_down) return ErrServerClosed;
    impl_->listeners.push_back(listener.get());
  }
  auto forget = [&] {
    core::MutexLock lk(impl_->mu);
    auto& ls = impl_->listeners;
    ls.erase(std::remove(ls.begin(), ls.end(), listener.get()), ls.end());
    return impl_->shutting_down.load();
  };
  net::ConnCap cap(impl_->opt.max_conns);
  // Nothing a peer does may end the loop: only a closed or broken listener does.
  for (;;) {
    try {
      // At the cap the next connection stays in the listen backlog until one ends.
      net::ConnSlot slot = cap.Take([&] { return impl_->ShuttingDown(); });
      if (!slot) {
        forget();
        return ErrServerClosed;
      }
      auto c = listener->Accept();
      if (!c.ok()) {
        bool down = forget();
        return down ? ErrServerClosed : c.error();
      }
      // One client holds at most its share of the cap; a trusted proxy brings every client's.
      const int64_t per = impl_->opt.max_conns_per_client;
      const size_t share = per < 0 ? ClientShares::Process().ConnsPerListener() : static_cast<size_t>(per);
      if (share > 0) {
        std::string peer = (*c)->RemoteAddr();
        if (!ClientShares::Process().Trusted(peer) && !cap.Claim(slot, PeerKey(peer), share)) {
          slot.Release();
          impl_->Refuse(**c);
          continue;
        }
      }
      impl_->StartConn(std::move(*c), std::move(slot));
    } catch (const std::exception& e) {
      // Out of memory, say: the line may fail too, the loop must not.
      try {
        impl_->Log(fmt::format("http: accept loop on {}: {}", listener->Addr(), e.what()));
      } catch (const std::exception&) {
      }
      core::SleepFor(100 * core::Millisecond);
    }
  }
}

void Server::ServeConn(std::unique_ptr<net::Conn> conn, net::ConnSlot slot) {
  if (!slot) slot = impl_->handed->TryTake();
  if (!slot) {
    impl_->Refuse(*conn);
    return;
  }
  impl_->StartConn(std::move(conn), std::move(slot));
}

core::Error Server::Shutdown(core::Duration limit) {
  {
    core::MutexLock lk(impl_->mu);
    impl_->shutting_down = true;
    for (auto* l : impl_->listeners) (void)l->Close();  // Serve sees ErrClosed and returns
  }
  core::Time deadline = core::Now().Add(limit);
  auto interval = core::Millisecond;
  for (;;) {
    if (impl_->CloseIdle()) return nullptr;
    if (limit.Nanoseconds() > 0 && !core::Now().Before(deadline)) return ctx::DeadlineExceeded;
    core::MutexLock lk(impl_->mu);
    impl_->cv.wait_for(lk, std::chrono::nanoseconds(interval.Nanoseconds()));
    interval = std::min(interval * 2, 500 * core::Millisecond);
  }
}

core::Error Server::Close() {
  {
    core::MutexLock lk(impl_->mu);
    impl_->shutting_down = true;
    impl_->closed = true;
    for (auto* l : impl_->listeners) (void)l->Close();  // Serve sees ErrClosed and returns
    for (const auto& t : impl_->conns) {
      core::MutexLock tl(t->mu);
      t->closing = true;
      if (t->conn) (void)t->conn->Close();  // wakes its thread; ErrClosed if it closed itself meanwhile
    }
  }
  // Outside the lock: a connection taken over that the context's end closes may be forgotten
  // from within the call, which takes the lock.
  if (impl_->cancel) impl_->cancel();
  return nullptr;
}

size_t Server::CountConns(ConnState state) const {
  core::MutexLock lk(impl_->mu);
  size_t n = 0;
  for (const auto& t : impl_->conns) {
    core::MutexLock tl(t->mu);
    if (t->state == state) n++;
  }
  return n;
}

}  // namespace http
