#include "platform/http2/http2.h"

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/core/block_cache.h"
#include "platform/core/go.h"
#include "platform/core/mutex.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/core/thread_owned.h"
#include "platform/crypto/hash.h"
#include "platform/http/budget.h"
#include "platform/http/header_check.h"
#include "platform/http/server.h"
#include "platform/http/shares.h"
#include "platform/http/spill.h"
#include "platform/io/io.h"
#include "platform/net/net.h"
#include "platform/net/reactor.h"

namespace http2 {

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Body bytes a writer may have queued for one stream before it waits for the window.
constexpr size_t kOutLimit = 256 << 10;
// Body bytes all streams of one connection may have queued: a peer that opens every stream
// it may and takes nothing holds this much of the process, not streams times kOutLimit.
constexpr size_t kConnOutBudget = 1 << 20;
// Body bytes queued to send by every connection of the process (QueuedBytes).
std::atomic<int64_t> g_queued{0};
// A writer waiting for the process's body budget looks again this often: room comes back from
// other connections, which do not wake it.
constexpr auto kBudgetRecheck = std::chrono::milliseconds(50);
constexpr size_t kReadChunk = 64 << 10;
// A server's writer waits this long for more to send before its thread goes back to the pool.
constexpr auto kWriterLinger = std::chrono::seconds(1);
// Wakes with room in a row at which a connection's socket took nothing before its next looks
// wait on a timer instead (a TLS session's record the socket takes only in part, a connection
// that shows room it does not have): from kFirstPace, doubling up to kMostPace, each counted
// as a write's wait, so a peer that takes nothing ends at the write limit.
constexpr int kEmptyWakes = 4;
constexpr auto kFirstPace = 10 * core::Millisecond;
constexpr auto kMostPace = 500 * core::Millisecond;
// A connection's reads start at this size and double while they fill what they were given;
// one that takes less falls back to it, so a quiet connection holds a small buffer.
constexpr size_t kFirstRead = 1 << 10;
// The size of the read after one that got `got` of `want` bytes.
size_t NextRead(size_t got, size_t want) {
  if (got == want && want < kReadChunk) return want * 2;
  return got < kFirstRead ? kFirstRead : want;
}
// Reads one wake of the reactor makes for a connection before the others watched with it get
// their turn.
constexpr int kReadsPerWake = 16;
// An upgrading request's body is read before the switch; bigger ones stay on HTTP/1.1.
constexpr size_t kMaxUpgradeBody = 1 << 20;
// A request body read whole before its handler starts is held in memory up to this much (as on
// HTTP/1.1), past it in a file; one of unknown length takes room in the file this much at a time.
constexpr size_t kMemBody = 1 << 20;
constexpr int64_t kSpillPiece = static_cast<int64_t>(http::kSpillPiece);
// What of a body on its way to its file memory may hold with its windows opened: a piece being
// written and one filling. Past it the windows open only as the disk takes the body.
constexpr size_t kSpillHeld = 2 * http::kSpillPiece;

// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrConnClosedSentinel("http2: client connection lost");
const core::errors::Sentinel kErrStreamResetSentinel("http2: stream reset");
const core::errors::Sentinel kErrNoCapacitySentinel("http2: connection refuses new streams");
const core::errors::Sentinel kErrWriteStalledSentinel("http2: peer took nothing of the stream in time");
constinit const core::Error& ErrConnClosed = kErrConnClosedSentinel.error;
constinit const core::Error& ErrStreamReset = kErrStreamResetSentinel.error;
constinit const core::Error& ErrNoCapacity = kErrNoCapacitySentinel.error;
constinit const core::Error& ErrWriteStalled = kErrWriteStalledSentinel.error;
// Arrivals of a body closer than this share one slice of its rate window.
constexpr auto kArrivalSlice = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;
std::chrono::nanoseconds Std(core::Duration d) { return std::chrono::nanoseconds(d.Nanoseconds()); }

// What the process's budget for bodies held in memory has left, and of it the client's share
// (when the stream counts against one); no bound while it is off. Queued bytes are bodies held
// like any other: every connection's together stay within it. A writer that saw room here the
// lease then refuses would go round without waiting.
size_t BudgetRoom(const std::string* client, const http::BodyBudget::Share* count = nullptr) {
  const http::BodyBudget& b = http::BodyBudget::Process();
  size_t room = SIZE_MAX;
  if (int64_t limit = b.Limit(); limit > 0) {
    int64_t held = b.Held();
    room = held < limit ? static_cast<size_t>(limit - held) : 0;
  }
  if (client && !client->empty()) {
    if (int64_t share = b.ClientShare(); share >= 0) {
      int64_t held = count ? count->held.load(std::memory_order_relaxed) : b.HeldBy(*client);
      room = std::min(room, held < share ? static_cast<size_t>(share - held) : 0);
    }
  }
  return room;
}
// Leases count against the client's share of the budget too (a server's streams; a client's
// own calls have none). A stream passes its client's count as well, kept by its connection:
// a lease per stream then takes no process-wide lock.
bool Lease(size_t n, const std::string* client, http::BodyBudget::Share* share = nullptr) {
  if (share) return http::BodyBudget::Process().Take(static_cast<int64_t>(n), *share);
  return http::BodyBudget::Process().Take(static_cast<int64_t>(n), client ? std::string_view(*client) : "");
}
// Past the budget: counted as a lease, so that Unlease gives back exactly what it took.
void LeaseAnyway(size_t n, const std::string* client, http::BodyBudget::Share* share = nullptr) {
  if (share) return http::BodyBudget::Process().TakeAnyway(static_cast<int64_t>(n), *share);
  http::BodyBudget::Process().TakeAnyway(static_cast<int64_t>(n), client ? std::string_view(*client) : "");
}
void Unlease(size_t n, const std::string* client, http::BodyBudget::Share* share = nullptr) {
  if (share) return http::BodyBudget::Process().Give(static_cast<int64_t>(n), *share);
  http::BodyBudget::Process().Give(static_cast<int64_t>(n), client ? std::string_view(*client) : "");
}

// Server: a piece of a body on its way to its file, written on the spill threads: the bytes it
// holds stay leased of the memory budget until the write is over, whether or not its stream
// still is (a stream reset meanwhile leaves the piece in the write's hands, a queued one for as
// long as the disk keeps the others). Touched by the loop only while it keeps its own reference.
struct PieceWrite {
  ~PieceWrite() {
    if (leased > 0) Unlease(leased, client.get(), budget.get());
  }
  std::shared_ptr<http::SpillFile> file;
  std::shared_ptr<const std::string> client;
  std::shared_ptr<http::BodyBudget::Share> budget;
  size_t leased = 0;
};

// Server: the next piece of a spilled reply, read from its file on the spill threads so that
// the data callback never waits for the disk under the connection's lock (Core::ReadOut).
// Shared with the read in flight, which may outlive its stream; under the connection's lock,
// but while reading, when the read alone touches piece, got and err. The piece is held only from
// its read until it is sent, leased of the body budget in the stream's client's share meanwhile
// (until the read ends, whatever became of its stream).
struct OutBack {
  ~OutBack() { Drop(); }
  // The piece leaves memory, and its lease goes back.
  void Drop() {
    piece.reset();
    if (leased > 0) Unlease(leased, client.get(), budget.get());
    leased = 0;
  }
  std::unique_ptr<char[]> piece;
  std::shared_ptr<const std::string> client;
  std::shared_ptr<http::BodyBudget::Share> budget;
  size_t leased = 0;
  // What of the piece is left to send.
  size_t off = 0, len = 0;
  bool reading = false;
  // What the read got: bytes, or why none.
  size_t got = 0;
  core::Error err;
};

// A connection's streams, all under the connection's one lock. nghttp2 calls back into
// the connection from inside the calls made under that lock, so the state is plain members
// reached only with the lock held (noted per function).
struct Stream {
  ~Stream() {
    if (in_held > 0) Unlease(in_held, client.get(), budget.get());
    if (in_leased > 0) Unlease(in_leased, client.get(), budget.get());
  }
  int32_t id = 0;
  // Server side: the client whose shares the stream counts against (null: none), and its
  // place among the requests that client has served at once, across its connections.
  std::shared_ptr<const std::string> client;
  // That client's count of the body budget (null: none), for leases without the budget's lock.
  std::shared_ptr<http::BodyBudget::Share> budget;
  http::RequestPlace share_place;
  // The count of that client's requests and handlers, looked up once for the stream.
  std::shared_ptr<http::ClientCount> count;
  // Server side: from a trusted proxy that names no client, the system's own caller.
  bool own = false;
  // What came in: the request body (server) or the reply body (client).
  std::string in;
  size_t in_off = 0;
  bool in_end = false;
  // What `in` holds of the process's budget for bodies held in memory. Past the budget the
  // reader's next read fails and what still arrives is dropped, as for a body read whole.
  size_t in_held = 0;
  bool over_budget = false;
  // The reader is gone: what still arrives is released at once.
  bool discard = false;
  // Server: the body came too slowly for the handler reading it (EndSlowBody): its reads fail
  // as timeouts.
  bool too_slow = false;
  // Server: the peer asks to be told to continue, and is told at the body's first read (by its
  // handler or a loop relaying it) unless told already or answered first.
  bool continue_owed = false, continued = false;
  // Server: a reader that pulls the body without a thread (io::Reader::ReadOrWake) found
  // nothing: what resumes it, called once, with the connection's lock let go, when DATA, the
  // body's end or the stream's end comes. rate_look: a look at the body's floor on the reactor
  // is pending for it (one at a time: the floor's deadline only moves later).
  std::function<void()> wake;
  bool rate_look = false;
  // Server: the body is read whole before its handler starts (its route takes it whole), its
  // windows opened as it is held: in `in` up to kMemBody and the client's share, past that in
  // in_spill (read before `in`), up to spill_most bytes. One of unknown length that goes past
  // it is handed to its handler, which reads the rest as it comes.
  bool whole = false, handed = false;
  int64_t spill_most = 0;
  // What of the body is held whole so far, in memory and in the file.
  int64_t in_whole = 0;
  // Shared with a write of it in flight, which may outlive the stream.
  std::shared_ptr<http::SpillFile> in_spill;
  // Server: in_spill's reader once the body is whole (made at its first read, both kept until
  // it is read to its end): read with the connection's lock let go, so a slow disk holds up no
  // other stream; shared with a read under way, which a reset meanwhile does not cut short.
  std::shared_ptr<io::Reader> in_back;
  // Server: the file went unread (the stream ended, the connection did): the reader is told,
  // never shown the bytes after it as the whole body.
  bool in_lost = false;
  // Server: what of a body held whole is on its way to in_spill, written off the loop
  // (Core::WriteSpilled); the handler starts once all of it is there. in_owed: its latest bytes,
  // whose windows wait for the disk to take the ones before (past kSpillHeld in memory);
  // in_leased: what the pieces hold that no write has taken yet, every byte of it leased of the
  // body budget in the client's share (in_write holds the lease of the piece being written).
  std::unique_ptr<http::SpillPieces> in_pieces;
  size_t in_owed = 0, in_leased = 0;
  std::shared_ptr<PieceWrite> in_write;
  // Bytes of `in` whose windows were opened as they came: a reader taking them opens none.
  size_t in_granted = 0;
  // What goes out, waiting for the peer's window; out.size() is what the stream holds of
  // its connection's budget (bytes already sent stay counted until they are cut off).
  std::string out;
  size_t out_off = 0;
  // A writer waits for room in the connection's shared part of the budget.
  bool waits_pool = false;
  // Client: a request body whose rest is in memory (io::Reader::InMemory), read straight into
  // its frames as the windows and the socket let them out, by whichever thread sends: it holds
  // no thread of its own and queues nothing in `out`. Held until the body ended, or its
  // stream did; the connection's timer resets a stream whose windows keep it shut for the
  // write limit (ReplyDeadline).
  std::shared_ptr<io::Reader> src;
  // Client: src is a body from elsewhere that wakes its reader (io::Reader::Wakes), read the
  // same way as far as it has come; when nothing has, the stream defers until its wake.
  bool wakes = false;
  // Server: a reply pulled from a source that wakes its reader (StreamWriter::PullFrom: a
  // relayed call's reply, fed by another connection's loop). Its bytes are moved into `out` off
  // this connection's lock (Core::Pump), so the source's connection is never locked under this
  // one's, and only while `out` has room: a peer whose windows stay shut stops the reading, and
  // the source's own windows shut in turn. pull_left: what is still to come (-1: to its end).
  // pumping: a step holds the source; pump_again: more may be there for it; pump_room: it
  // stopped for room, which the queue's draining gives it back.
  std::unique_ptr<io::Reader> pull;
  int64_t pull_left = -1;
  bool pulls = false, pumping = false, pump_again = false, pump_room = false;
  // Server: what the reply has past what memory holds, sent after `out` as the peer's windows
  // open, so the handler need not wait for them. New bytes go here while it holds any (its
  // piece read back included). Shared with a read of it in flight, which a reset meanwhile
  // does not cut short: the file and its lease go once that read ended.
  std::shared_ptr<http::SpillFile> out_spill;
  std::shared_ptr<OutBack> out_back;
  // Bytes the stream holds of the process's body budget: what it queued, and at least its
  // floor (a server's stream holds its even share from its first HEADERS on) until it ends.
  size_t leased = 0, lease_floor = 0;
  bool out_end = false;
  bool deferred = false;
  bool has_provider = false;
  // Server: the handler returned and its stream was told so (Core::Done).
  bool handler_done = false;
  // Server: the reply's head went out with a body to follow, so the exchange runs both ways.
  bool replied = false;
  // Server: a final head was submitted on the stream (its handler's, or one the server answered
  // in its place): no other may follow it.
  bool answered = false;
  http::Header out_trailer;
  bool closed = false;
  uint32_t close_code = 0;
  // This end reset the stream (the peer has yet to hear it).
  bool reset = false;
  std::condition_variable cv;
  // The head that came in: the request (server) or the reply with its trailer (client).
  std::string method, path, scheme, authority;
  int status = 0;
  bool got_head = false;
  bool head_ended_stream = false;
  http::Header header, trailer;
  int64_t content_length = -1;
  // Server: ends the request's context when the stream goes; gone says it went. Both under
  // the connection's queue lock, so a handler's start hands its context over without the
  // connection's lock.
  ctx::CancelFunc cancel;
  bool gone = false;
  // Server: the stream holds its even share of the connection's budget from its first HEADERS
  // (every stream but an upgrade's), so a reply within it is queued without waiting.
  bool floored = false;
  // Bytes that came before an upgrade never passed the window.
  bool counted = true;
  // Decoded header bytes so far, trailers included.
  size_t header_bytes = 0;
  // Server: the stream holds one of the connection's places from its first HEADERS; once
  // complete the place is its body's while the body comes before the handler starts (kBody),
  // then its handler's, given back when the handler ends.
  enum class Place { kNone, kHeaders, kBody, kHandler } place = Place::kNone;
  // Body bytes the peer's window let out, so a wait can tell a stall from slow progress.
  uint64_t taken = 0;
  // Since when the queued bytes wait with none taken: room that others give back to the
  // budget does not start the write limit again.
  std::chrono::steady_clock::time_point stalled_from;
  // Server: when the request's HEADERS began, and the body bytes that came within the last
  // rate window, in slices of kArrivalSlice each stamped with its latest arrival.
  std::chrono::steady_clock::time_point began;
  // A list, not a deque: a deque allocates twice as it is made, and most streams have no body.
  std::list<std::pair<std::chrono::steady_clock::time_point, size_t>> arrivals;
  // Server: when a reader last took bytes while the peer's windows were shut (this end, not the
  // peer, held the body back): the floor judges the window after that afresh.
  std::chrono::steady_clock::time_point held_back;
  // Server: the request's fields, given back by its handler's thread once the handler returned
  // (touched by nothing else until the stream goes): the reactor made them, and lets them go
  // with the stream.
  http::Header spent;
};

// A server's streams are made on the reactor, and mostly let go there once their replies went
// (Core::DrainOnLoop): kept by the thread for the next ones rather than freed. Those a handler's
// thread lets go last, and a loop's surplus when many streams of its connections end at once,
// go back to the loops through the depot.
constexpr size_t kKeptStreams = 64;
constexpr size_t kDepotStreams = 4 * kKeptStreams;
using StreamAlloc = core::CachedAllocator<Stream, struct streamTag, kKeptStreams, kDepotStreams>;
using StreamMap = std::map<int32_t, std::shared_ptr<Stream>, std::less<>,
                           core::CachedAllocator<std::pair<const int32_t, std::shared_ptr<Stream>>,
                                                 struct streamNodeTag, kKeptStreams, kDepotStreams>>;

bool IsConnectionHeader(std::string_view lower, std::string_view value) {
  if (lower == "te") return !core::strings::EqualFold(core::strings::TrimSpace(value), "trailers");
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "host" || lower == "http2-settings";
}

// Name and value texts kept alive while nghttp2 copies them: in place for a head of a few short
// fields (a reply's is made for every request, and may be let go on another thread than the one
// that made it), on the heap past that.
struct NV {
  void Add(std::string_view name, std::string_view value) {
    const size_t at = text.size();
    text.insert(text.end(), name.begin(), name.end());
    text.insert(text.end(), value.begin(), value.end());
    fields.push_back({at, name.size(), at + name.size(), value.size()});
  }
  void AddHeader(const http::Header& h) {
    for (const auto& [k, vs] : h.map()) {
      for (const auto& v : vs) {
        const size_t at = text.size();
        for (char c : k) text.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        if (IsConnectionHeader(std::string_view(text.data() + at, k.size()), v)) {
          text.resize(at);
          continue;
        }
        for (char c : v) text.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
        fields.push_back({at, k.size(), at + k.size(), v.size()});
      }
    }
  }
  nghttp2_nv* Build() {
    nva.clear();
    auto* base = reinterpret_cast<uint8_t*>(text.data());
    for (const Field& f : fields)
      nva.push_back({base + f.name, base + f.value, f.name_len, f.value_len, NGHTTP2_NV_FLAG_NONE});
    return nva.data();
  }
  size_t size() const { return fields.size(); }

 private:
  struct Field {
    size_t name, name_len, value, value_len;
  };
  boost::container::small_vector<char, 192> text;
  boost::container::small_vector<Field, 6> fields;
  boost::container::small_vector<nghttp2_nv, 6> nva;
};

// nghttp2's own allocations: a stream's state, each frame it queues, the copies of a reply's
// fields, several for every request; made on one thread and let go on another, or in bursts
// of a connection's streams, they miss the allocator's per-thread cache. Blocks of a few sizes
// are kept by each thread for the next (core::BlockCache, with a depot for what one thread
// makes and another lets go), each with its class in front of it.
namespace ngmem {
constexpr size_t kHead = alignof(std::max_align_t);
constexpr size_t kClasses = 5, kLarge = kClasses;
constexpr size_t kKept = 64;
constexpr size_t BlockSize(size_t cls) { return size_t{64} << cls; }
template <size_t I>
struct tag;
template <size_t I>
using Cache = core::BlockCache<tag<I>, kKept, 4 * kKept>;

template <size_t... I>
void* TakeOf(size_t cls, std::index_sequence<I...>) {
  void* p = nullptr;
  ((cls == I ? (p = Cache<I>::Take(BlockSize(I))) : nullptr), ...);
  return p;
}
template <size_t... I>
bool PutOf(size_t cls, void* p, std::index_sequence<I...>) {
  bool kept = false;
  ((cls == I ? (kept = Cache<I>::Put(p, BlockSize(I))) : false), ...);
  return kept;
}

size_t& ClassOf(void* block) { return *static_cast<size_t*>(block); }
size_t Room(void* block) {
  const size_t cls = ClassOf(block);
  return cls == kLarge ? static_cast<size_t*>(block)[1] - kHead : BlockSize(cls) - kHead;
}

void* Malloc(size_t n, void*) {
  if (n > SIZE_MAX - kHead) return nullptr;
  size_t cls = 0;
  while (cls < kClasses && n + kHead > BlockSize(cls)) cls++;
  void* b = cls < kClasses ? TakeOf(cls, std::make_index_sequence<kClasses>()) : nullptr;
  if (!b) {
    const size_t size = cls < kClasses ? BlockSize(cls) : n + kHead;
    b = ::operator new(size, std::nothrow);
    if (!b) return nullptr;
    if (cls == kLarge) static_cast<size_t*>(b)[1] = size;
  }
  ClassOf(b) = cls;
  return static_cast<char*>(b) + kHead;
}
void Free(void* p, void*) {
  if (!p) return;
  void* b = static_cast<char*>(p) - kHead;
  const size_t cls = ClassOf(b);
  if (cls < kClasses && PutOf(cls, b, std::make_index_sequence<kClasses>())) return;
  ::operator delete(b);
}
void* Calloc(size_t k, size_t n, void* u) {
  if (n && k > SIZE_MAX / n) return nullptr;
  void* p = Malloc(k * n, u);
  if (p) std::memset(p, 0, k * n);
  return p;
}
void* Realloc(void* p, size_t n, void* u) {
  if (!p) return Malloc(n, u);
  if (n == 0) {
    Free(p, u);
    return nullptr;
  }
  const size_t room = Room(static_cast<char*>(p) - kHead);
  if (n <= room) return p;
  void* q = Malloc(n, u);
  if (!q) return nullptr;
  std::memcpy(q, p, room);
  Free(p, u);
  return q;
}

nghttp2_mem* Mem() {
  static nghttp2_mem m{nullptr, Malloc, Free, Calloc, Realloc};
  return &m;
}
}  // namespace ngmem

core::Error NgError(std::string_view what, int rv) { return core::Errorf("http2: %s: %s", what, nghttp2_strerror(rv)); }

// Server: a reply whose handler returned, handed to its connection whole (Core::Hand): its
// head (fields made on the handler's thread), a body its stream's even share holds, its end.
struct Finished {
  enum class Kind { kHead, kReply, kEnd } kind;
  std::shared_ptr<Stream> st;
  NV head;
  std::string body;
  http::Header trailer;
};

// Server: what a stream's handler starts with, taken from the stream as the reader hands it
// over, so the handler's start needs no lock of the connection's. The head no longer changes
// by then; content_length is final when the body had ended (body_known), else read at the start.
struct HandlerStart {
  std::shared_ptr<Stream> st;
  std::string method, path, authority;
  http::Header header;
  int64_t content_length = -1;
  bool body_known = false;
  std::shared_ptr<http::ClientCount> count;
  // The system's own caller, and the key its places were taken under.
  bool own = false;
  std::string client;
  // Its client's place on the handler pool (none for the system's own caller).
  std::shared_ptr<http::HandlerClient> starts;
};

// Lists a connection's steps fill and empty again, kept by each thread between its steps.
constinit thread_local core::ThreadOwned<std::vector<Finished>> t_batch;
constinit thread_local core::ThreadOwned<std::vector<HandlerStart>> t_ready;
constinit thread_local core::ThreadOwned<std::vector<ctx::CancelFunc>> t_cancels;
// A connection's read buffer while it waits: kept by the thread that read it last for the next
// connection it reads (a small one only), not by the connection.
constinit thread_local core::ThreadOwned<std::string> t_rbuf;
constexpr size_t kKeptRead = 4 * kFirstRead;

class StreamTask;
class Core;
class StreamWriter;
void ServeAndEnd(Core& c, StreamWriter& w, const std::string& remote, const std::function<void()>& serve);
void LogPanic(const Core& c, const std::string& remote, const std::exception& e);

class Core : public std::enable_shared_from_this<Core> {
  // A stream's handler runs on the connection's behalf, and so does a parked reply's rest.
  friend class StreamTask;
  friend void ServeAndEnd(Core& c, StreamWriter& w, const std::string& remote, const std::function<void()>& serve);
  friend void LogPanic(const Core& c, const std::string& remote, const std::exception& e);

 public:
  Core(bool server, std::unique_ptr<net::Conn> conn, Options opt)
      : server_(server),
        conn_(std::move(conn)),
        parks_(conn_->PollFd() >= 0),
        opt_(std::move(opt)),
        share_(std::max<size_t>(kConnOutBudget / 2 / std::max<uint32_t>(opt_.max_concurrent_streams, 1), 1 << 10)),
        hold_(HoldLimit(opt_)) {}
  ~Core() {
    // A callback running elsewhere found no connection to end; this one may be running it.
    stop_.reset();
    core::MutexLock l(mu_);
    for (auto& [id, st] : streams_) Release(*st);
    if (s_) nghttp2_session_del(s_);
    core::MutexLock t(task_mu_);
    for (size_t i = 0; i < task_kept_; i++) ::operator delete(task_room_[i]);
  }

  core::Error Init() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
    nghttp2_option* o;
    nghttp2_option_new(&o);
    // Windows open as readers take bytes, not as they arrive: that is the back-pressure.
    nghttp2_option_set_no_auto_window_update(o, 1);
    // A closed stream keeps nothing: a peer that opens and resets streams without end would
    // otherwise leave their state behind on every connection.
    nghttp2_option_set_no_closed_streams(o, 1);
    int rv = server_ ? nghttp2_session_server_new3(&s_, cb, this, o, ngmem::Mem())
                     : nghttp2_session_client_new3(&s_, cb, this, o, ngmem::Mem());
    nghttp2_option_del(o);
    nghttp2_session_callbacks_del(cb);
    if (rv) return NgError("session", rv);
    std::vector<nghttp2_settings_entry> iv = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(opt_.stream_window)}};
    if (opt_.max_header_list_bytes)
      iv.push_back({NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                    static_cast<uint32_t>(std::min<size_t>(opt_.max_header_list_bytes, UINT32_MAX))});
    if (server_)
      iv.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt_.max_concurrent_streams});
    else
      iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
    // A peer that takes nothing must not hold the writer (a server's reads are armed by ArmRead).
    if (auto e = conn_->SetWriteTimeout(opt_.write_timeout)) return e;
    core::MutexLock l(mu_);
    preface_end_ = last_frame_ = Clock::now();
    if (opt_.preface_timeout.Nanoseconds() > 0) preface_end_ += Std(opt_.preface_timeout);
    if ((rv = nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()))) return NgError("settings", rv);
    if ((rv = nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, opt_.conn_window)))
      return NgError("window", rv);
    return nullptr;
  }

  // The writer, for a connection the reactor cannot wait on (one without a descriptor):
  // whatever nghttp2 has to send goes out from this thread, so a reader never blocks on the
  // network's other direction. A server starts it when a stream opens and lets it go once the
  // connection has had no stream, handler or output for kWriterLinger (SendInline sends from
  // the reader meanwhile). A connection on the reactor has none (FlushLocked), even one that
  // shows room and takes nothing (WatchRoom). Fails when no thread can start; the connection
  // is then ended.
  core::Error StartWriter() {
    auto err = TryStartWriter();
    if (err) Fail(err);
    return err;
  }
  // The same, leaving the connection as it was when no thread can start. One writer at most:
  // a second would interleave its frames with the first's.
  core::Error TryStartWriter() {
    {
      core::MutexLock l(mu_);
      if (writer_running_) return nullptr;
      writer_running_ = true;
    }
    return PostWriter();
  }
  // Starts the writer claimed with writer_running_; the claim goes when no thread can start.
  core::Error PostWriter() {
    auto self = shared_from_this();
    if (http::ConnThreads().TryPost([self] { self->WriteLoop(); })) return nullptr;
    {
      core::MutexLock l(mu_);
      writer_running_ = false;
      wcv_.notify_all();
    }
    return core::Errorf("http2: no thread for the writer");
  }

  // Server, while no writer runs: sends what the session has to send from the calling thread
  // (the reader's: a stream's handler would start the writer first). False once the
  // connection has ended.
  bool SendInline() {
    if (parks_) return SendNow();
    std::string out;
    bool finished = false;
    {
      core::MutexLock l(mu_);
      if (dead_) return false;
      want_write_ = false;
      finished = !TakeOutput(out, SIZE_MAX);
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) finished = true;
    }
    if (!out.empty())
      if (auto e = conn_->Write(out)) {
        Fail(e);
        return false;
      }
    if (finished || closing_) {
      Fail(nullptr);
      return false;
    }
    return true;
  }
  bool WriterRunning() {
    core::MutexLock l(mu_);
    return writer_running_;
  }

  // A connection on the reactor holds no writer: the thread that has frames to send (the
  // reactor with its answers, a handler with its reply, a client's caller with its request)
  // sends what the socket takes at once, and a watch for room on the reactor sends the rest,
  // and what comes meanwhile, as the socket takes it. The write itself goes outside the lock:
  // whatever other streams give the session meanwhile goes out in the same thread's next
  // write, so replies finished together share one. False once the connection is to end (err
  // says why; none: it ended in order, its GOAWAY out).
  bool FlushLocked(core::MutexLock& l, core::Error* err) TC_REQUIRES(mu_) {
    if (dead_) return false;
    // Who writes, or waits for room, sends it.
    if (flushing_ || room_watch_ || writer_running_) return true;
    flushing_ = true;
    bool finished = false;
    for (;;) {
      if (!unsent_.empty()) {
        wbuf_.swap(unsent_);
      } else {
        want_write_ = false;
        // A piece at a time: what the socket cannot take stays with its streams, where the
        // budgets count it.
        if (!TakeOutput(wbuf_, kReadChunk)) {
          finished = true;
          break;
        }
        if (wbuf_.empty()) break;
      }
      auto n = WriteUnlocked(l, wbuf_);
      if (n.ok()) wbuf_.erase(0, *n);
      if (n.ok() && *n > 0) empty_wakes_ = 0;
      if (dead_ || !n.ok()) {
        flushing_ = false;
        wbuf_.clear();
        if (!n.ok()) *err = n.error();
        return false;
      }
      if (wbuf_.empty()) continue;
      // What is left goes first, whoever sends next.
      unsent_.swap(wbuf_);
      if (*n == 0) {
        flushing_ = false;
        return WatchRoom(err);
      }
    }
    flushing_ = false;
    // Thousands of connections may wait: none keeps a large buffer meanwhile.
    if (wbuf_.capacity() > 4 * kFirstRead) std::string().swap(wbuf_);
    if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) finished = true;
    return !finished && !closing_;
  }
  // One write with the lock let go; flushing_ keeps the buffer this thread's meanwhile. The
  // analysis cannot follow a lock object of the caller's that is let go and taken again.
  core::Result<size_t> WriteUnlocked(core::MutexLock& l, std::string_view p)
      TC_REQUIRES(mu_) TC_NO_THREAD_SAFETY_ANALYSIS {
    l.unlock();
    auto n = conn_->WriteNow(p);
    l.lock();
    return n;
  }
  // The socket is full: the reactor sends the rest once it has room, within what the writes'
  // limits leave. The watch is on a copy of the descriptor, which the connection's reads wait
  // on meanwhile; the copy goes once the watch has fired. A socket that shows room it does not
  // take (empty_wakes_) is looked at again on a timer instead.
  bool WatchRoom(core::Error* err) TC_REQUIRES(mu_) {
    const core::Duration left = conn_->WriteWaitLeft();
    if (left.Nanoseconds() <= 0) {
      *err = core::Errorf("http2: write: %w", net::ErrTimeout);
      return false;
    }
    if (empty_wakes_ >= kEmptyWakes) {
      const int over = empty_wakes_ - kEmptyWakes;
      const core::Duration pace = std::min(core::Duration(kFirstPace.Nanoseconds() << over), kMostPace);
      const core::Time began = core::Now();
      auto self = shared_from_this();
      if (!net::Reactor::Process().Watch(-1, began.Add(std::min(pace, left)),
                                         [self, began](net::Reactor::Wake w) { self->OnRoom(w, -1, began); })) {
        *err = core::Errorf("http2: the reactor refused the connection");
        return false;
      }
      room_watch_ = true;
      return true;
    }
    const int fd = ::fcntl(conn_->PollWriteFd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      *err = core::Errorf("http2: no descriptor to wait for room: %s", net::ErrnoText(errno));
      return false;
    }
    const core::Time began = core::Now();
    auto self = shared_from_this();
    if (!net::Reactor::Process().Watch(
            fd, began.Add(left), [self, fd, began](net::Reactor::Wake w) { self->OnRoom(w, fd, began); }, true)) {
      ::close(fd);
      *err = core::Errorf("http2: the reactor refused the connection");
      return false;
    }
    room_watch_ = true;
    return true;
  }
  // On the reactor, once the socket has room or the writes' limits passed, or (fd -1) at a
  // paced look.
  void OnRoom(net::Reactor::Wake w, int fd, core::Time began) {
    if (fd >= 0) ::close(fd);
    core::Error err;
    bool on = false;
    {
      core::MutexLock l(mu_);
      room_watch_ = false;
      if (dead_) return;
      conn_->WriteWaited(core::Now().Sub(began));
      const bool look = w == net::Reactor::Wake::kReady || fd < 0;
      bool took = true;
      on = !look || unsent_.empty() || TookAtRoom(&err, &took);
      // Nothing taken: the next look waits again (WatchRoom says how), within the write limit.
      if (on) on = took ? FlushLocked(l, &err) : WatchRoom(&err);
    }
    if (!on) Fail(err);
  }
  // At a wake with room: what the socket takes of what was left; took false when nothing.
  bool TookAtRoom(core::Error* err, bool* took) TC_REQUIRES(mu_) {
    auto n = conn_->WriteNow(unsent_);
    if (!n.ok()) {
      *err = n.error();
      return false;
    }
    unsent_.erase(0, *n);
    *took = *n > 0;
    if (*took)
      empty_wakes_ = 0;
    else if (empty_wakes_ < kEmptyWakes + 8)
      empty_wakes_++;
    return true;
  }
  // FlushLocked for a caller that does not hold the lock.
  bool Flush() {
    core::Error err;
    {
      core::MutexLock l(mu_);
      if (FlushLocked(l, &err)) return true;
    }
    Fail(err);
    return false;
  }
  bool SendNow() { return Flush(); }
  // After a handler's step: what it gave the session goes now, from its thread.
  bool PushLocked(core::MutexLock& l, core::Error* err) TC_REQUIRES(mu_) {
    return !parks_ || !want_write_ || FlushLocked(l, err);
  }

  // Server: the owner of the connection's end when the server's context ends, and so of the
  // end of every stream's context, which is not linked to it itself (Fail ends them). It holds
  // the connection weakly: it is the connection's own, and goes with it.
  void EndWithContext() {
    std::weak_ptr<Core> weak = weak_from_this();
    stop_.emplace(opt_.base_context.StopToken(), std::function<void()>([weak] {
                    if (auto c = weak.lock()) c->Fail(nullptr);
                  }));
  }
  bool Parks() const { return parks_; }
  bool Server() const { return server_; }

  // Server: the connection waits for its peer on the process's reactor, holding no thread.
  // Whoever holds it last (the reactor's watch, the writer, a handler) ends it. heard says
  // whether the peer has sent anything yet: until it has, nothing goes out, as a TLS session's
  // first write must follow its handshake, which the first reads make.
  void Start(std::string preread, bool heard) {
    // The server's SETTINGS go now unless an upgrade's stream already started the writer;
    // without them, with the first answer.
    if (heard && !WriterRunning() && !SendInline()) return;
    if (!preread.empty() && !Feed(preread.data(), preread.size())) return;
    // What a TLS session holds above the socket is read before the wait.
    Readable();
  }

  // On the reactor: what the peer sent is read and fed until nothing more is there, and the
  // connection waits again; a wake at a deadline looks at the limits first.
  void OnWake(net::Reactor::Wake w) {
    try {
      if (w == net::Reactor::Wake::kDeadline && server_ && !LookAtLimits()) return;
      Readable();
    } catch (const std::exception& e) {
      Fail(core::Errorf("http2: %s", e.what()));
    }
  }
  void Readable() {
    for (int reads = 0;; reads++) {
      if (reads == kReadsPerWake) {
        // Others watched with it get their turn; it comes back in the reactor's next round,
        // whether the bytes left are in the socket or above it.
        auto self = shared_from_this();
        if (!net::Reactor::Process().Watch(-1, core::Now(), [self](net::Reactor::Wake) {
              try {
                self->Readable();
              } catch (const std::exception& e) {
                self->Fail(core::Errorf("http2: %s", e.what()));
              }
            }))
          Fail(core::Errorf("http2: the reactor refused the connection"));
        return;
      }
      if (rbuf_.empty()) rbuf_.swap(t_rbuf.Get());
      if (rbuf_.size() != want_) {
        rbuf_.resize(want_);
        rbuf_.shrink_to_fit();
      }
      auto n = conn_->ReadNow(rbuf_.data(), want_);
      if (!n.ok()) {
        // A TLS session read all it could decrypt: what it holds past that needs more bytes.
        if (core::errors::Is(n.error(), net::ErrWouldBlock)) {
          Park();
          return;
        }
        Fail(n.error());
        return;
      }
      if (*n == 0) {
        Fail(io::ErrUnexpectedEOF);
        return;
      }
      if (!Feed(rbuf_.data(), *n)) return;
      // A read that took less than it was given found the socket empty: the wait starts now
      // rather than after one more read to be told so (its readiness shows what comes next,
      // as on HTTP/1.1), unless bytes are held above it.
      const bool drained = *n < want_ && !conn_->HasBuffered();
      want_ = NextRead(*n, want_);
      if (drained) {
        Park();
        return;
      }
    }
  }
  // Waits on the reactor for the peer's next bytes, or until the limit that applies now.
  void Park() {
    Clock::time_point until;
    // Made once, never assigned: g++ 12 takes a variant's move-assignment here for a read of
    // what was never set.
    std::optional<core::Result<core::Duration>> taken;
    {
      core::MutexLock l(mu_);
      if (dead_) return;
      bool ping;
      // A client's connection sets no limit of its own on a quiet peer: its calls wait as long
      // as their callers let them.
      until = server_ ? std::min({NextLimit(&ping), BodyDeadline(), ReplyDeadline()}) : Clock::time_point::max();
      // Replies the kernel took that wait there for a peer that takes none of them keep the
      // writes' floor while the connection waits, as a blocking read's wait would: looked at
      // again now and then, the connection ending once they fall below it. Asked here, where
      // no write runs beside it (while one does, the writes are moving).
      if (!flushing_ && !writer_running_) taken.emplace(conn_->TakenNow());
    }
    if (taken && !taken->ok()) {
      Fail(taken->error());
      return;
    }
    if (taken && (*taken)->Nanoseconds() > 0) until = std::min(until, Clock::now() + Std(**taken));
    // Thousands of connections may wait: none keeps a buffer meanwhile.
    if (auto& kept = t_rbuf.Get(); kept.empty() && rbuf_.size() <= kKeptRead) kept.swap(rbuf_);
    std::string().swap(rbuf_);
    core::Time deadline;
    if (until != Clock::time_point::max()) {
      // A millisecond late rather than early: the reactor keeps another clock, and a wake
      // before the limit only waits again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration{}));
      deadline = core::Now().Add(core::Duration((left.count() + 1) * core::Millisecond.Nanoseconds()));
    }
    const int fd = conn_->PollFd();
    auto self = shared_from_this();
    if (fd < 0 || !net::Reactor::Process().Watch(fd, deadline, [self](net::Reactor::Wake w) { self->OnWake(w); }))
      Fail(core::Errorf("http2: the reactor refused the connection"));  // or it was closed meanwhile
  }
  // At a deadline on the reactor: the limits that apply now; false once the connection ends.
  // Past one, the GOAWAY goes as far as the socket takes it now and the connection ends; one
  // the socket has no room for goes out as it makes room, given a second for it.
  bool LookAtLimits() {
    bool expired, on, pending;
    core::Error err;
    {
      core::MutexLock l(mu_);
      if (dead_) return false;
      Clock::time_point until;
      expired = LimitPassed(Clock::now(), &until);
      if (expired) {
        nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
        closing_ = true;
        Kick();
      }
      // A PING that came due goes from here too.
      on = FlushLocked(l, &err);
      pending = on && (flushing_ || room_watch_ || writer_running_);
    }
    if (!expired) {
      if (!on) Fail(err);
      return on;
    }
    if (pending) {
      auto self = shared_from_this();
      if (net::Reactor::Process().Watch(-1, core::Now().Add(core::Second),
                                        [self](net::Reactor::Wake) { self->Fail(nullptr); }))
        return false;
    }
    Fail(err);
    return false;
  }

  // The reader, on the caller's thread, until the connection ends.
  void ReadLoop(std::string preread) {
    if (!preread.empty() && !Feed(preread.data(), preread.size())) return;
    std::string().swap(preread);  // the connection may last: it keeps only its own buffer
    std::string buf;
    size_t want = kFirstRead;
    for (;;) {
      bool armed = false;
      if (server_ && !ArmRead(&armed)) return;
      if (buf.size() != want) {
        buf.resize(want);
        buf.shrink_to_fit();
      }
      auto n = conn_->Read(buf.data(), want);
      if (!n.ok()) {
        // The deadline set for the next limit passed: ArmRead looks at the limits again.
        if (armed && core::errors::Is(n.error(), net::ErrTimeout)) continue;
        Fail(n.error());
        return;
      }
      if (*n == 0) {
        Fail(io::ErrUnexpectedEOF);
        return;
      }
      if (!Feed(buf.data(), *n)) return;
      want = NextRead(*n, want);
    }
  }

  // Server: sets the next read's deadline from the limits that apply now, sending the
  // PING of a quiet connection on the way; false once a limit has passed, after the GOAWAY
  // went out (or could not within a second). armed says whether the read got a deadline.
  bool ArmRead(bool* armed) {
    core::Duration wait{};
    bool expired = false, goaway_here = false, send_here = false;
    {
      core::MutexLock l(mu_);
      if (dead_) return false;
      auto now = Clock::now();
      auto until = Clock::time_point::max();
      expired = LimitPassed(now, &until);
      if (!expired && until != Clock::time_point::max()) {
        // Whole seconds, rounded up: the deadline never comes back early, and reads within
        // one second set the same value, which costs the socket nothing.
        auto secs = std::chrono::ceil<std::chrono::seconds>(until - now).count();
        wait = core::Duration(secs * core::Second.Nanoseconds());
      }
      // A PING or a 408 to a slow body, on a connection whose streams have no handler yet.
      send_here = !expired && want_write_ && !writer_running_;
      if (expired) {
        nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
        closing_ = true;
        Kick();
        // The writer sends the GOAWAY, then ends the connection; without one it goes from here.
        goaway_here = !writer_running_;
        wcv_.wait_for(l, std::chrono::seconds(1), [&]() TC_REQUIRES(mu_) { return !writer_running_ || dead_; });
      }
    }
    if (expired) {
      if (goaway_here && !conn_->SetWriteTimeout(core::Second)) (void)SendInline();
      Fail(nullptr);
      return false;
    }
    if (send_here && !SendInline()) return false;
    if (auto e = conn_->SetReadTimeout(wait)) {
      Fail(e);
      return false;
    }
    *armed = wait.Nanoseconds() > 0;
    return true;
  }

  // Server: when the peer's next frame must come by under the limits that apply now: the
  // preface's end, the PING of a quiet connection with streams or handlers (ping says so), or
  // the idle limit; max() when none applies.
  Clock::time_point NextLimit(bool* ping) TC_REQUIRES(mu_) {
    *ping = false;
    if (!got_settings_) return opt_.preface_timeout.Nanoseconds() > 0 ? preface_end_ : Clock::time_point::max();
    if (opt_.idle_timeout.Nanoseconds() <= 0) return Clock::time_point::max();
    if (!pinged_ && (!streams_.empty() || handlers_ > 0)) {
      *ping = true;
      return last_frame_ + Std(opt_.idle_timeout) / 2;
    }
    return last_frame_ + Std(opt_.idle_timeout);
  }
  // The limits at now, the PING sent once it is due and the bodies that came too slowly for
  // their handlers to start ended: true once a limit of the connection has passed; else until
  // says when to look again (max(): never).
  bool LimitPassed(Clock::time_point now, Clock::time_point* until) TC_REQUIRES(mu_) {
    EndSlowBodies();
    EndStalledReplies();
    bool ping;
    *until = NextLimit(&ping);
    if (ping && now >= *until) {
      pinged_ = true;
      nghttp2_submit_ping(s_, NGHTTP2_FLAG_NONE, nullptr);
      Kick();
      *until = NextLimit(&ping);
    }
    if (*until != Clock::time_point::max() && now >= *until) return true;
    *until = std::min({*until, BodyDeadline(), ReplyDeadline()});
    return false;
  }
  // Server: the earliest time a body that comes before its handler starts falls below the
  // floor on its rate; max() when none waits.
  Clock::time_point BodyDeadline() TC_REQUIRES(mu_) {
    auto until = Clock::time_point::max();
    if (waiting_ == 0) return until;
    for (auto& [id, st] : streams_)
      if (st->place == Stream::Place::kBody && !st->discard) until = std::min(until, BodyRateDeadline(*st));
    return until;
  }
  // Server: a reply its handler finished waits for the peer's windows with no thread: the
  // stream is reset once the peer took none of it for the write limit, as a writer waiting
  // for the window would be. It applies to a reply that holds a file, or whose windows are
  // shut (one waiting in memory on a slow socket is the socket's deadline's). Client: a
  // request body in memory (Stream::src) has no thread either, and the same limit while any
  // of it is left: looked at whenever it is due, since a window may shut without a frame of
  // this stream's (another's took the connection's), and let be while its windows are open.
  // When the stream is due; max() when it is not waiting.
  Clock::time_point ReplyDeadline(const Stream& st) TC_REQUIRES(mu_) {
    if (st.closed || st.reset || opt_.write_timeout.Nanoseconds() <= 0) return Clock::time_point::max();
    if (!server_) return st.src ? st.stalled_from + Std(opt_.write_timeout) : Clock::time_point::max();
    if (!(st.out_end || st.pulls) || st.place != Stream::Place::kNone) return Clock::time_point::max();
    if (!SpillsOut(st) &&
        (st.out.size() == st.out_off || (nghttp2_session_get_stream_remote_window_size(s_, st.id) > 0 &&
                                         nghttp2_session_get_remote_window_size(s_) > 0)))
      return Clock::time_point::max();
    return st.stalled_from + Std(opt_.write_timeout);
  }
  Clock::time_point ReplyDeadline() TC_REQUIRES(mu_) {
    auto until = Clock::time_point::max();
    if (streams_.size() <= places_) return until;  // every stream has a head, body or handler
    for (auto& [id, st] : streams_) until = std::min(until, ReplyDeadline(*st));
    return until;
  }
  void EndStalledReplies() TC_REQUIRES(mu_) {
    if (streams_.size() <= places_) return;
    const auto now = Clock::now();
    for (auto& [id, st] : streams_) {
      if (ReplyDeadline(*st) > now) continue;
      // A slow socket with open windows is the socket's deadline's.
      if (nghttp2_session_get_stream_remote_window_size(s_, st->id) <= 0 ||
          nghttp2_session_get_remote_window_size(s_) <= 0)
        ResetLocked(*st, NGHTTP2_CANCEL);
      else
        st->stalled_from = now;
    }
  }
  // The bodies that came too slowly for their handlers to start are ended.
  void EndSlowBodies() TC_REQUIRES(mu_) {
    if (waiting_ == 0) return;
    for (auto& [id, st] : streams_) {
      if (st->place != Stream::Place::kBody || st->discard) continue;
      // The deadline of a body already too slow is the moment it was looked at.
      const auto until = BodyRateDeadline(*st);
      if (until <= Clock::now()) EndSlowBody(*st);
    }
  }

  void Fail(const core::Error& err) {
    std::vector<ctx::CancelFunc> cancels;
    std::vector<std::function<void()>> wakes;
    std::vector<std::unique_ptr<io::Reader>> pulls;
    {
      core::MutexLock l(mu_);
      if (dead_) return;
      WillWake();
      dead_ = true;
      dead_err_ = err ? err : ErrConnClosed;
      std::string().swap(unsent_);
      for (auto& [id, st] : streams_) {
        st->closed = true;
        if (st->pull) pulls.push_back(std::move(st->pull));
        if (st->place == Stream::Place::kHeaders || st->place == Stream::Place::kBody)
          SetPlace(*st, Stream::Place::kNone);
        Release(*st);
        if (auto cancel = Gone(*st)) cancels.push_back(std::move(cancel));
        st->cv.notify_all();
        WakeReader(*st);
      }
      streams_.clear();
      wcv_.notify_all();
      wakes = TakeWakes();
    }
    (void)conn_->Close();  // wakes the reader and the writer; a second close only fails
    pulls.clear();         // off the lock: their connections hear that the calls ended
    for (auto& c : cancels) c();
    for (auto& w : wakes) w();
  }

  bool Dead() {
    core::MutexLock l(mu_);
    return dead_;
  }

  void WaitWriter() {
    core::MutexLock l(mu_);
    wcv_.wait(l, [&]() TC_REQUIRES(mu_) { return !writer_running_; });
  }

  // --- server ---

  std::shared_ptr<http::Handler> handler;
  std::string remote_addr;
  // The peer's shares key (http::PeerKey); none from a trusted proxy, whose streams are many
  // clients': each of those counts against the forwarded client's share once its head is whole.
  std::shared_ptr<const std::string> client_;
  // client_'s count of the body budget, for its streams' leases.
  std::shared_ptr<http::BodyBudget::Share> budget_;
  // Its count, which every stream takes its places on.
  std::shared_ptr<http::ClientCount> count_;
  // A trusted peer's keys, set with it: KeyOf of its address alone, and PeerKey.
  std::string peer_key_, peer_share_key_;
  void SetPeer(std::string remote) {
    remote_addr = std::move(remote);
    if (!http::ClientShares::Process().Trusted(remote_addr) && !remote_addr.empty()) {
      client_ = std::make_shared<const std::string>(http::PeerKey(remote_addr));
      count_ = http::ClientShares::Process().CountOf(*client_);
      budget_ = http::BodyBudget::Process().ShareOf(*client_);
    } else if (!remote_addr.empty()) {
      // Made once: parsing and printing the peer's address per stream cost more than serving
      // a small one.
      peer_key_ = http::ClientShares::Process().KeyOf(remote_addr, http::Header());
      peer_share_key_ = http::PeerKey(remote_addr);
    }
  }
  // The key a trusted peer's stream counts against: the peer's own unless its head names a
  // client (what KeyOf reads), as KeyOf gives it.
  std::string StreamKey(const http::Header& h) const {
    if (!peer_key_.empty() && !h.Has("X-Real-Ip") && !h.Has("X-Forwarded-For")) return peer_key_;
    return http::ClientShares::Process().KeyOf(remote_addr, h);
  }
  bool OwnKey(const std::string& key) const {
    return peer_key_.empty() ? key == http::PeerKey(remote_addr) : key == peer_share_key_;
  }

  void HandlerStarted() {
    core::MutexLock l(mu_);
    handlers_++;
  }
  void HandlerDone(Stream& st) {
    Clock::time_point due;
    {
      core::MutexLock l(mu_);
      handlers_--;
      if (st.place == Stream::Place::kHandler) SetPlace(st, Stream::Place::kNone);
      wcv_.notify_all();
      due = ReplyDeadline(st);
    }
    if (due != Clock::time_point::max()) WatchReplies(due);
  }
  // Server: the handler returned: Discard and HandlerDone in one step.
  void Done(const std::shared_ptr<Stream>& st) {
    Clock::time_point due;
    core::Error why;
    bool on;
    {
      core::MutexLock l(mu_);
      DoneLocked(*st);
      due = ReplyDeadline(*st);
      on = PushLocked(l, &why);
    }
    Pushed(on, why, due);
  }
  void DoneLocked(Stream& st) TC_REQUIRES(mu_) {
    if (st.handler_done) return;  // a step that went with the reply's end, then threw
    st.handler_done = true;
    // A reply still pulled from its source is the call's: the request body goes on with it (a
    // two-way call's later messages), read by whoever took it.
    if (!st.pulls) {
      st.discard = true;
      DropIn(st);
    }
    st.cv.notify_all();
    // A call still pulling the body learns that it ended with the handler.
    WakeReader(st);
    handlers_--;
    if (st.place == Stream::Place::kHandler) SetPlace(st, Stream::Place::kNone);
    wcv_.notify_all();
  }
  // After a push with the lock let go: the connection ends when it failed, and the reactor
  // looks at a reply left waiting for the peer's windows when it is due (max(): none).
  void Pushed(bool on, const core::Error& why, Clock::time_point due) {
    if (!on) Fail(why);
    if (due != Clock::time_point::max()) WatchReplies(due);
  }
  // The reactor looks at replies (a client's: request bodies in memory) left waiting for the
  // peer's windows at `until` (and on from there while some wait), whatever the connection's
  // reads wait for meanwhile.
  void WatchReplies(Clock::time_point until) {
    {
      core::MutexLock l(mu_);
      if (dead_ || reply_watch_) return;
      reply_watch_ = true;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration{}));
    auto deadline = core::Now().Add(core::Duration((left.count() + 1) * core::Millisecond.Nanoseconds()));
    // Held weakly: a connection that ends meanwhile needs no look.
    std::weak_ptr<Core> weak = weak_from_this();
    if (!net::Reactor::Process().Watch(-1, deadline, [weak](net::Reactor::Wake) {
          if (auto c = weak.lock()) c->LookAtReplies();
        })) {
      core::MutexLock l(mu_);
      reply_watch_ = false;
    }
  }
  void LookAtReplies() {
    Clock::time_point next;
    bool send;
    {
      core::MutexLock l(mu_);
      reply_watch_ = false;
      if (dead_) return;
      EndStalledReplies();
      next = ReplyDeadline();
      send = want_write_ && !writer_running_;
    }
    if (send) {
      if (parks_)
        (void)Flush();
      else
        (void)TryStartWriter();
    }
    if (next != Clock::time_point::max()) WatchReplies(next);
  }
  void WaitHandlers() {
    core::MutexLock l(mu_);
    wcv_.wait(l, [&]() TC_REQUIRES(mu_) { return handlers_ == 0; });
  }

  // Stream 1 of a connection upgraded from HTTP/1.1: the request came before the switch.
  core::Error Upgrade(const std::string& settings, const http::Request& r, std::string body) {
    std::shared_ptr<Stream> st = std::make_shared<Stream>();
    st->id = 1;
    st->method = r.method;
    st->path = r.url.RequestURI();
    st->scheme = "http";
    st->authority = r.host;
    st->header = r.header;
    for (const char* h : {"Connection", "Upgrade", "Http2-Settings", "Content-Length"}) st->header.Del(h);
    st->in = std::move(body);
    // Leased by the caller, in the request's client's share: given back as the handler reads
    // it, or when the stream goes.
    if (!r.client.empty()) {
      st->client = std::make_shared<const std::string>(r.client);
      st->budget = http::BodyBudget::Process().ShareOf(r.client);
    }
    st->in_held = st->in.size();
    st->in_end = true;
    st->counted = false;
    st->content_length = static_cast<int64_t>(st->in.size());
    bool placed;
    {
      core::MutexLock l(mu_);
      int rv = nghttp2_session_upgrade2(s_, reinterpret_cast<const uint8_t*>(settings.data()), settings.size(),
                                        r.method == "HEAD", st.get());
      if (rv) return NgError("upgrade", rv);
      streams_[1] = st;
      SetPlace(*st, Stream::Place::kHandler);
      placed = TakeShare(*st);
      if (!placed) {
        SetPlace(*st, Stream::Place::kNone);
        RefuseLocked(*st);
      }
    }
    // A connection on the reactor sends from whoever has frames; another needs its writer.
    if (!parks_) TC_CHECK(StartWriter());
    if (placed) {
      HandlerStart s;
      {
        core::MutexLock l(mu_);
        s = Prepare(st);
      }
      Dispatch(std::move(s));
    }
    return nullptr;
  }

  // --- client ---

  // A client on the reactor: the preface and SETTINGS go now, from the dialling thread, and
  // the connection waits for its peer holding no thread; what a TLS session holds already is
  // read before the wait. Calls send from their callers' threads, and the reactor sends the
  // answers to what the peer sent.
  void StartClient() {
    if (Flush()) Readable();
  }

  bool CanTakeStream() {
    core::MutexLock l(mu_);
    if (dead_ || goaway_) return false;
    uint32_t max = nghttp2_session_get_remote_settings(s_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() + reserved_ < max && nghttp2_session_get_next_stream_id(s_) < (1u << 31) - 2;
  }
  bool Idle() {
    core::MutexLock l(mu_);
    return streams_.empty() && reserved_ == 0;
  }
  void Reserve() {
    core::MutexLock l(mu_);
    reserved_++;
  }

  // src: the body when it is in memory or wakes its reader (Stream::src, Stream::wakes); else
  // one with_body is sent with Send.
  core::Result<std::shared_ptr<Stream>> Submit(http::Request& req, bool with_body,
                                               std::shared_ptr<io::Reader> src = nullptr, bool wakes = false) {
    NV nv;
    nv.Add(":method", req.method);
    nv.Add(":scheme", req.url.scheme.empty() ? "http" : req.url.scheme);
    nv.Add(":authority", req.host.empty() ? req.url.host : req.host);
    nv.Add(":path", req.url.RequestURI());
    http::Header h = req.header;
    h.Del("Content-Length");
    nv.AddHeader(h);
    if (with_body && req.content_length > 0) nv.Add("content-length", std::to_string(req.content_length));
    auto st = std::make_shared<Stream>();
    st->has_provider = with_body;
    st->src = std::move(src);
    st->wakes = st->src && wakes;
    // Until the peer takes some, the body waits from now (ReplyDeadline).
    st->stalled_from = Clock::now();
    nghttp2_data_provider prd{};
    prd.source.ptr = st.get();
    prd.read_callback = ReadBody;
    core::Error why;
    bool on;
    Clock::time_point due;
    {
      core::MutexLock l(mu_);
      reserved_--;
      if (dead_) return dead_err_;
      if (goaway_) return ErrNoCapacity;
      int32_t id = nghttp2_submit_request(s_, nullptr, nv.Build(), nv.size(), with_body ? &prd : nullptr, st.get());
      if (id < 0) return NgError("request", id);
      st->id = id;
      streams_[id] = st;
      Kick();
      // On the reactor the head goes from the caller's thread.
      on = PushLocked(l, &why);
      // A body in memory that did not go out whole with it is watched for the write limit.
      due = ReplyDeadline(*st);
    }
    // A failed push: the caller hears it from the stream, as from a connection lost after the
    // request went.
    Pushed(on, why, due);
    return st;
  }

  core::Error WaitHead(const std::shared_ptr<Stream>& st) {
    core::MutexLock l(mu_);
    st->cv.wait(l, [&]() TC_REQUIRES(mu_) { return st->got_head || st->closed; });
    return HeadErrorLocked(*st);
  }
  // WaitHead without the wait: true once the head came or the stream ended (*err says which),
  // else false and wake runs once either may have, never under the lock.
  bool HeadOrWake(const std::shared_ptr<Stream>& st, std::function<void()> wake, core::Error* err) {
    core::MutexLock l(mu_);
    if (st->got_head || st->closed) {
      *err = HeadErrorLocked(*st);
      return true;
    }
    st->wake = std::move(wake);
    return false;
  }
  core::Error HeadErrorLocked(const Stream& st) TC_REQUIRES(mu_) {
    if (st.got_head) return nullptr;
    if (dead_) return dead_err_;
    return core::Errorf("%v (code %d)", ErrStreamReset, st.close_code);
  }

  // --- both ---

  // Queues body bytes: in memory while the stream and its connection have room, then (a
  // server's reply) in the stream's file, waiting only once neither has room. A stream whose
  // peer takes none of it for the write limit is reset.
  core::Error Send(const std::shared_ptr<Stream>& st, std::string_view p) {
    core::Error err, why;
    bool on = true;
    {
      core::MutexLock l(mu_);
      err = SendLocked(l, st, p, &on, &why);
      if (on) on = PushLocked(l, &why);
    }
    if (!on) Fail(why);
    return err;
  }
  // The body is complete; the trailer (when any) follows it. done: the handler returned, and
  // Done goes in the same step.
  void CloseSend(const std::shared_ptr<Stream>& st, http::Header trailer, bool done = false) {
    core::Error why;
    bool on;
    auto due = Clock::time_point::max();
    {
      core::MutexLock l(mu_);
      if (!st->closed && !st->out_end) {
        st->out_end = true;
        st->out_trailer = std::move(trailer);
        Resume(*st);
      } else if (!done) {
        return;
      }
      if (done) DoneLocked(*st);
      on = PushLocked(l, &why);
      if (done) due = ReplyDeadline(*st);
    }
    Pushed(on, why, due);
  }
  // Server: st's reply is pulled from src (StreamWriter::PullFrom), its head sent already; size
  // bytes of it, or to its end when negative. The writer's trailer goes out after the body,
  // with the source's own (http::TrailingReader).
  void StartPull(const std::shared_ptr<Stream>& st, std::unique_ptr<io::Reader> src, int64_t size,
                 http::Header trailer) {
    {
      core::MutexLock l(mu_);
      st->pulls = true;
      st->pull_left = size;
      st->out_trailer = std::move(trailer);
      if (!st->closed && !dead_) st->pull = std::move(src);
    }
    src.reset();  // a stream that ended already: off the lock, as Pump lets it go
    Pump(st);
  }
  void Reset(const std::shared_ptr<Stream>& st, uint32_t code) {
    core::Error why;
    {
      core::MutexLock l(mu_);
      ResetLocked(*st, code);
      if (PushLocked(l, &why)) return;
    }
    Fail(why);
  }

  // Send under the lock; on goes false when the connection is to end (why says why).
  // may_wait false: a caller that cannot wait (it queues within what the stream holds).
  core::Error SendLocked(core::MutexLock& l, const std::shared_ptr<Stream>& st, std::string_view p, bool* on,
                         core::Error* why, bool may_wait = true) TC_REQUIRES(mu_) {
    bool pushed = false;
    while (!p.empty()) {
      if (st->closed) return dead_ ? dead_err_ : ErrStreamReset;
      if (!SpillsOut(*st)) {
        size_t covered = Covered(*st);
        // What the stream leased covers needs no look at the process's budget, whose lock every
        // connection shares.
        size_t k = std::min(p.size(), Room(*st));
        if (k > covered) k = std::min(k, LeaseRoom(*st));
        // What the stream has not leased yet is taken here, given back by Held as the bytes
        // leave; another connection may have taken the room since, and then this one looks on.
        if (k > 0 && (k <= covered || Lease(k - covered, st->client.get(), st->budget.get()))) {
          if (k > covered) st->leased += k - covered;
          size_t before = st->out.size();
          if (before == st->out_off) st->stalled_from = Clock::now();
          st->out.append(p.substr(0, k));
          Held(*st, before);
          p.remove_prefix(k);
          Resume(*st);
          pushed = false;
          continue;
        }
        // What the socket takes now makes room, before bytes go to a file or wait.
        if (parks_ && !pushed) {
          pushed = true;
          if (!(*on = PushLocked(l, why))) return *why ? *why : ErrConnClosed;
          continue;
        }
      }
      core::Error err;
      if (SpillOut(*st, p, &err)) {
        Resume(*st);
        return nullptr;
      }
      if (err) {
        ResetLocked(*st, NGHTTP2_INTERNAL_ERROR);
        return err;
      }
      if (!may_wait || !WaitRoom(l, *st)) {
        ResetLocked(*st, NGHTTP2_CANCEL);
        return ErrWriteStalled;
      }
    }
    return nullptr;
  }

  // Server: when a handler waiting for st's body gives up on it if nothing more comes; max()
  // when no rate applies. The windows judged lie after the first: from then on every window
  // must have brought its bytes, so the wait lasts until the newest arrivals that still make
  // up a window's worth fall out of it.
  Clock::time_point BodyRateDeadline(Stream& st) TC_REQUIRES(mu_) {
    // Once the reply is under way the call runs both ways (a bidirectional gRPC stream, a
    // media feed): a request side that stays quiet is the protocol's, not a trickle, and what
    // it holds is its stream's place, which the per-connection and per-peer caps bound.
    if (!server_ || opt_.min_body_rate <= 0 || opt_.body_rate_window.Nanoseconds() <= 0 || st.in_end || st.replied)
      return Clock::time_point::max();
    // The peer waits for windows that wait for the disk: the time is this end's.
    if (st.in_owed > 0 && st.in_pieces && st.in_pieces->writing()) return Clock::time_point::max();
    const auto window = Std(opt_.body_rate_window);
    const auto now = Clock::now();
    while (!st.arrivals.empty() && st.arrivals.front().first <= now - window) st.arrivals.pop_front();
    const double need = static_cast<double>(opt_.min_body_rate) * std::chrono::duration<double>(window).count();
    Clock::time_point until = now;
    double sum = 0;
    for (auto it = st.arrivals.rbegin(); it != st.arrivals.rend(); ++it) {
      sum += static_cast<double>(it->second);
      if (sum >= need) {
        until = it->first + window;
        break;
      }
    }
    return std::max({until, st.began + 2 * window, st.held_back + window});
  }
  void Arrived(Stream& st, size_t n) TC_REQUIRES(mu_) {
    if (!server_) return;
    const auto now = Clock::now();
    if (!st.arrivals.empty() && now - st.arrivals.back().first < kArrivalSlice) {
      st.arrivals.back().first = now;
      st.arrivals.back().second += n;
      return;
    }
    st.arrivals.emplace_back(now, n);
    // At most a window's slices are kept: older ones cannot matter.
    const auto window = Std(opt_.body_rate_window);
    while (st.arrivals.front().first <= now - window) st.arrivals.pop_front();
  }

  // Takes up to n received bytes; 0 at the end. Bytes taken open the window again.
  core::Result<size_t> Receive(const std::shared_ptr<Stream>& st, char* p, size_t n) {
    core::Error why;
    core::Result<size_t> r = size_t{0};
    {
      core::MutexLock l(mu_);
      // A peer waiting to be told to continue is told before this waits for what it sends.
      if (n > 0 && TellToContinue(*st) && !PushLocked(l, &why)) {
        r = why ? why : ErrConnClosed;
      } else {
        r = ReceiveLocked(l, st, p, n);
        // The windows the bytes taken opened go out now.
        if (PushLocked(l, &why)) return r;
      }
    }
    Fail(why);
    return r;
  }
  // Server: Receive for a loop that pulls the body (io::Reader::ReadOrWake): what has come,
  // else io::ErrNotReady and wake is called once more has (WakeReader). It runs on the loop of
  // the connection that relays the body, under that connection's lock: nothing here waits,
  // takes that connection's lock or ends a context, so the windows the bytes taken open go out
  // from here, and a failure ends this connection from the reactor.
  core::Result<size_t> ReceiveOrWake(const std::shared_ptr<Stream>& st, char* p, size_t n, std::function<void()> wake) {
    core::Error why;
    core::Result<size_t> r = size_t{0};
    auto look = Clock::time_point::max();
    {
      core::MutexLock l(mu_);
      // The reader is here: a wake it was promised before is moot.
      st->wake = nullptr;
      r = ReceiveOrWakeLocked(l, *st, p, n, std::move(wake), &look);
      if (!PushLocked(l, &why)) {
        // The relaying connection's lock is held: the end of this one's contexts and its
        // readers' wakes must not run here.
        FailLater(why);
        return r;
      }
    }
    if (look != Clock::time_point::max()) WatchBody(st, look);
    return r;
  }
  core::Result<size_t> ReceiveOrWakeLocked(core::MutexLock& l, Stream& st, char* p, size_t n,
                                           std::function<void()> wake, Clock::time_point* look) TC_REQUIRES(mu_) {
    if (n == 0) return size_t{0};
    TellToContinue(st);
    if (st.in_spill) {
      // Its disk reads are on the spill threads; one under way wakes this reader once it is over.
      auto r = ReadBack(l, st, [&](io::Reader& back) { return back.ReadOrWake(p, n, wake); });
      if (!r.ok() || *r > 0) return r;
    }
    if (BodyHasSome(st)) return TakeLocked(st, p, n);
    // The floor on the body's rate holds while this reader waits, as it does for a handler's
    // thread waiting in Receive: the reactor looks at it when it is due.
    const auto until = BodyRateDeadline(st);
    if (until != Clock::time_point::max() && Clock::now() >= until) {
      EndSlowBody(st);
      return TakeLocked(st, p, n);
    }
    st.wake = std::move(wake);
    if (until != Clock::time_point::max() && !st.rate_look) {
      st.rate_look = true;
      *look = until;
    }
    return io::ErrNotReady;
  }
  // Server: a reader pulling st's body without a thread is resumed, never under the lock:
  // by a step that takes the queue once it lets the lock go (WillWake, TakeWakes; the
  // connection's reads among them), else from the reactor (a stream that ends as frames go
  // out, a handler's return).
  void WakeReader(Stream& st) TC_REQUIRES(mu_) {
    if (!st.wake) return;
    std::function<void()> w = std::move(st.wake);
    st.wake = nullptr;
    RunLater(std::move(w));
  }
  // Runs w with the lock let go: in the next step that takes the queue, else on the reactor.
  void RunLater(std::function<void()> w) TC_REQUIRES(mu_) {
    if (wakers_ == 0) {
      auto posted = std::make_shared<std::function<void()>>(std::move(w));
      bool ok = false;
      try {
        ok = net::Reactor::Process().Watch(-1, core::Now(), [posted](net::Reactor::Wake) { (*posted)(); });
      } catch (const std::exception&) {
      }
      if (ok) return;
      w = std::move(*posted);
    }
    // The next step that takes the queue runs it.
    wakes_.push_back(std::move(w));
  }
  // A step that will take the queue (TakeWakes) before it lets the lock go for good: wakes
  // made meanwhile, by it or by others in the gaps of its writes, wait for it there.
  void WillWake() TC_REQUIRES(mu_) { wakers_++; }
  std::vector<std::function<void()>> TakeWakes() TC_REQUIRES(mu_) {
    wakers_--;
    std::vector<std::function<void()>> w;
    w.swap(wakes_);
    return w;
  }
  // Fail, from the reactor: for a caller that holds another connection's lock.
  void FailLater(const core::Error& why) {
    auto self = shared_from_this();
    (void)net::Reactor::Process().Watch(-1, core::Now(), [self, why](net::Reactor::Wake) { self->Fail(why); });
  }
  // Server: the reactor looks at the floor of st's body at `until`, while a reader pulling it
  // waits (ReceiveOrWake).
  void WatchBody(const std::shared_ptr<Stream>& st, Clock::time_point until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration{}));
    auto deadline = core::Now().Add(core::Duration((left.count() + 1) * core::Millisecond.Nanoseconds()));
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Stream> stream = st;
    if (!net::Reactor::Process().Watch(-1, deadline, [weak, stream](net::Reactor::Wake) {
          auto c = weak.lock();
          auto s = stream.lock();
          if (c && s) c->LookAtBody(s);
        })) {
      core::MutexLock l(mu_);
      st->rate_look = false;
    }
  }
  void LookAtBody(const std::shared_ptr<Stream>& st) {
    core::Error why;
    bool on = true;
    auto next = Clock::time_point::max();
    std::vector<std::function<void()>> wakes;
    {
      core::MutexLock l(mu_);
      st->rate_look = false;
      // No reader waits: its next ReadOrWake looks again.
      if (dead_ || !st->wake) return;
      WillWake();
      const auto until = BodyRateDeadline(*st);
      if (until <= Clock::now()) {
        EndSlowBody(*st);
      } else if (until != Clock::time_point::max()) {
        st->rate_look = true;
        next = until;
      }
      on = PushLocked(l, &why);
      wakes = TakeWakes();
    }
    for (auto& w : wakes) w();
    if (!on) Fail(why);
    if (next != Clock::time_point::max()) WatchBody(st, next);
  }
  core::Result<size_t> ReceiveLocked(core::MutexLock& l, const std::shared_ptr<Stream>& st, char* p, size_t n)
      TC_REQUIRES(mu_) {
    auto ready = [&]() TC_REQUIRES(mu_) { return BodyHasSome(*st); };
    if (st->in_spill) {
      // What came first is in the file (a body read whole before its handler started); its
      // windows opened as it came.
      auto r = ReadBack(l, *st, [&](io::Reader& back) { return back.Read(p, n); });
      if (!r.ok() || *r > 0) return r;
    }
    while (!ready()) {
      auto until = BodyRateDeadline(*st);
      if (until == Clock::time_point::max()) {
        st->cv.wait(l);
        continue;
      }
      if (Clock::now() < until) {
        st->cv.wait_until(l, until);
        continue;
      }
      // The body came too slowly for the handler that waits for it.
      EndSlowBody(*st);
      return core::Errorf("http2: request body slower than %d bytes a second: %w", opt_.min_body_rate, net::ErrTimeout);
    }
    return TakeLocked(*st, p, n);
  }
  // Server: a reader wants the body its peer waits to be told to send; true when told now.
  bool TellToContinue(Stream& st) TC_REQUIRES(mu_) {
    if (!st.continue_owed) return false;
    st.continue_owed = false;
    if (st.closed || dead_ || st.in_end) return false;
    SendContinue(st);
    return true;
  }
  // What a reader gets from a stream that has something for it (BodyHasSome).
  static bool BodyHasSome(const Stream& st) {
    return st.in_off < st.in.size() || st.in_end || st.closed || st.discard || st.over_budget;
  }
  core::Result<size_t> TakeLocked(Stream& stream, char* p, size_t n) TC_REQUIRES(mu_) {
    Stream* st = &stream;
    if (st->too_slow)
      return core::Errorf("http2: request body slower than %d bytes a second: %w", opt_.min_body_rate, net::ErrTimeout);
    if (st->discard) return http::ErrBodyReadAfterClose;
    if (st->over_budget) {
      DropIn(*st);
      return http::ErrBodyBudget;
    }
    if (st->in_lost) return dead_ ? dead_err_ : core::Errorf("%v (code %d)", ErrStreamReset, st->close_code);
    if (st->in_off < st->in.size()) {
      size_t k = std::min(n, st->in.size() - st->in_off);
      std::memcpy(p, st->in.data() + st->in_off, k);
      st->in_off += k;
      if (st->in_off == st->in.size()) {
        st->in.clear();
        st->in_off = 0;
      }
      Taken(*st, k);
      return k;
    }
    if (st->in_end) return size_t{0};
    if (dead_) return dead_err_;
    return core::Errorf("%v (code %d)", ErrStreamReset, st->close_code);
  }
  // Server: read(in_back) with the lock let go, so that a slow disk holds up no other stream of
  // the connection; the reader keeps the file's position, and one read at a time. Read to its
  // end, the file and its lease go. Dropped meanwhile (reset, discarded, the connection ended):
  // the stream says what the read gets, not the bytes the file gave. A piece read ahead is
  // leased of the body budget in the client's share: past it the body is over the budget, as
  // one held in memory would be. The analysis cannot follow a lock object of the caller's that
  // is let go and taken again.
  template <typename F>
  core::Result<size_t> ReadBack(core::MutexLock& l, Stream& st, F read) TC_REQUIRES(mu_) TC_NO_THREAD_SAFETY_ANALYSIS {
    if (!st.in_back) st.in_back = http::NewSpilledBody(st.in_spill, st.budget);
    std::shared_ptr<io::Reader> back = st.in_back;
    l.unlock();
    core::Result<size_t> r = read(*back);
    l.lock();
    if (st.in_back != back) return size_t{0};
    if (!r.ok() && r.error() == http::ErrBodyBudget) {
      st.over_budget = true;
      return TakeLocked(st, nullptr, 0);
    }
    if (r.ok() && *r == 0) {
      st.in_back.reset();
      st.in_spill.reset();
    }
    return r;
  }
  // The reader leaves: what is buffered and what still comes is released.
  void Discard(const std::shared_ptr<Stream>& st) {
    core::Error why;
    bool on;
    std::vector<std::function<void()>> wakes;
    {
      core::MutexLock l(mu_);
      WillWake();
      st->discard = true;
      DropIn(*st);
      st->cv.notify_all();
      WakeReader(*st);
      on = PushLocked(l, &why);
      wakes = TakeWakes();
    }
    for (auto& w : wakes) w();
    if (!on) Fail(why);
  }
  bool InEnded(const std::shared_ptr<Stream>& st) {
    core::MutexLock l(mu_);
    return st->in_end;
  }
  http::Header TakeTrailer(const std::shared_ptr<Stream>& st) {
    core::MutexLock l(mu_);
    return std::move(st->trailer);
  }

  // The reply's head (server); with_body false ends the stream with it. done: as for CloseSend.
  core::Error SubmitResponse(const std::shared_ptr<Stream>& st, NV& head, bool with_body, bool push = true,
                             bool done = false) {
    core::Error err, why;
    bool on = true;
    auto due = Clock::time_point::max();
    {
      core::MutexLock l(mu_);
      err = SubmitHead(*st, head, with_body);
      if (done) DoneLocked(*st);
      // The head goes out from here (a handler may flush it and wait), or with the body's first
      // bytes that follow at once.
      if (done || (!err && push)) on = PushLocked(l, &why);
      if (done) due = ReplyDeadline(*st);
    }
    Pushed(on, why, due);
    return err;
  }
  // A whole reply, its head, body and trailer, handed over in one step once its handler has
  // returned.
  // done: as for CloseSend.
  core::Error Reply(const std::shared_ptr<Stream>& st, NV& head, std::string_view body, http::Header trailer,
                    bool done = false) {
    core::Error err, why;
    bool on = true;
    auto due = Clock::time_point::max();
    {
      core::MutexLock l(mu_);
      if ((err = SubmitHead(*st, head, true)) && !done) return err;
      if (!err) err = SendLocked(l, st, body, &on, &why);
      if (!err && on && !st->closed && !st->out_end) {
        st->out_end = true;
        st->out_trailer = std::move(trailer);
        Resume(*st);
      }
      if (done) DoneLocked(*st);
      if (on) on = PushLocked(l, &why);
      if (done) due = ReplyDeadline(*st);
    }
    Pushed(on, why, due);
    return err;
  }
  static NV HeadFields(int status, const http::Header& h) {
    NV nv;
    char code[16];
    const int n = std::snprintf(code, sizeof code, "%d", status);
    nv.Add(":status", std::string_view(code, n > 0 ? static_cast<size_t>(n) : 0));
    nv.AddHeader(h);
    return nv;
  }
  core::Error SubmitHead(Stream& st, NV& nv, bool with_body) TC_REQUIRES(mu_) {
    if (st.closed) return dead_ ? dead_err_ : ErrStreamReset;
    // Answered in the handler's place (a body below its floor): the stream ends with that.
    if (st.answered) return ErrStreamReset;
    st.continue_owed = false;  // answered: the body it asked about is not wanted any more
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = ReadBody;
    st.has_provider = with_body;
    st.replied = with_body;
    int rv = nghttp2_submit_response(s_, st.id, nv.Build(), nv.size(), with_body ? &prd : nullptr);
    if (rv) return NgError("response", rv);
    st.answered = true;
    Kick();
    return nullptr;
  }

  // Server: the most body a finished reply hands over with its head (Hand): what its stream's
  // even share of the budget holds, leased since its first HEADERS, so queueing it never waits.
  size_t HandableBody(const Stream& st) const { return st.floored ? std::min(share_, kOutLimit) : 0; }
  // Server: a handler's finished reply. Handlers put theirs on the connection's queue under a
  // lock of its own, and the first to find no one draining it has it drained: it takes the
  // connection's lock once for every reply queued by then, and one write sends all their
  // frames, while the others return at once. A connection on the reactor drains it there, in
  // its loop's next round: the handler's thread then takes neither the connection's lock nor a
  // write, replies that finish meanwhile share that write, and what the loop made for the
  // streams (their state, the session's) is let go on the loop's own thread. The session frames
  // the replies in the order they were queued, and its header encoder sees them in the order
  // the frames go out.
  void Hand(Finished f) {
    {
      core::MutexLock q(q_mu_);
      finished_.push_back(std::move(f));
      if (draining_) return;
      draining_ = true;
    }
    if (parks_) {
      {
        core::MutexLock q(q_mu_);
        drain_self_ = shared_from_this();
      }
      bool soon = false;
      try {
        // The connection is held by drain_self_, not by the call: a call holding it would be
        // one more allocation for every drain.
        soon = net::Reactor::Process().Soon(conn_->PollFd(), [this](net::Reactor::Wake) {
          std::shared_ptr<Core> self;
          {
            core::MutexLock q(q_mu_);
            self = std::move(drain_self_);
          }
          DrainOnLoop();
        });
      } catch (const std::exception&) {
      }
      if (soon) return;
      std::shared_ptr<Core> drop;
      core::MutexLock q(q_mu_);
      drop = std::move(drain_self_);
    }
    std::vector<Finished> batch;
    try {
      for (;;) {
        {
          core::MutexLock q(q_mu_);
          if (finished_.empty()) {
            draining_ = false;
            return;
          }
          batch.swap(finished_);
        }
        core::Error why;
        bool on = true;
        auto due = Clock::time_point::max();
        {
          core::MutexLock l(mu_);
          for (auto& r : batch) Apply(l, r, &on, &why, &due);
          if (on) on = PushLocked(l, &why);
        }
        batch.clear();
        Pushed(on, why, due);
      }
    } catch (...) {
      // What others queue meanwhile is drained by the next to hand one over.
      core::MutexLock q(q_mu_);
      draining_ = false;
      throw;
    }
  }
  // On the reactor: every reply queued by now, applied and sent in one step. The queue is taken
  // under the connection's lock, so batches are applied in the order they were queued; one
  // queued after it was taken has its own round.
  void DrainOnLoop() {
    // The loop's thread keeps the room of its last batch for the next, and the queue takes the
    // room of the one before: handlers queue without growing it.
    std::vector<Finished> batch = std::move(t_batch.Get());
    batch.clear();
    core::Error why;
    bool on = true;
    auto due = Clock::time_point::max();
    {
      core::MutexLock l(mu_);
      {
        core::MutexLock q(q_mu_);
        batch.swap(finished_);
        draining_ = false;
      }
      for (auto& r : batch) Apply(l, r, &on, &why, &due);
      if (on) on = PushLocked(l, &why);
    }
    batch.clear();
    t_batch.Get() = std::move(batch);
    Pushed(on, why, due);
  }
  // One finished reply, as Reply, SubmitResponse or CloseSend with done would give it.
  void Apply(core::MutexLock& l, Finished& f, bool* on, core::Error* why, Clock::time_point* due) TC_REQUIRES(mu_) {
    Stream& st = *f.st;
    bool end = f.kind == Finished::Kind::kEnd;
    if (!end) {
      const bool body = f.kind == Finished::Kind::kReply;
      core::Error err = SubmitHead(st, f.head, body);
      if (body && !err && *on) err = SendLocked(l, f.st, f.body, on, why, false);
      end = body && !err && *on;
    }
    if (end && !st.closed && !st.out_end) {
      st.out_end = true;
      st.out_trailer = std::move(f.trailer);
      Resume(st);
    }
    DoneLocked(st);
    *due = std::min(*due, ReplyDeadline(st));
  }

  void Terminate() {
    core::Error why;
    {
      core::MutexLock l(mu_);
      if (dead_) return;
      goaway_ = true;
      nghttp2_session_terminate_session(s_, NGHTTP2_NO_ERROR);
      Kick();
      // Without a writer the GOAWAY goes from here; the connection ends once it is out.
      if (PushLocked(l, &why)) return;
    }
    Fail(why);
  }

  net::Conn& conn() { return *conn_; }
  const Options& opt() const { return opt_; }

  void Dispatch(HandlerStart s);
  // Server: the room of a stream's task, kept by the connection between its streams: a task is
  // made on the reactor and let go on its handler's thread, and a block freed on another thread
  // than the one that made it costs the allocator its arena's lock, which the reactor's own
  // allocations (the session's frames) then wait on.
  void* TakeTaskRoom();
  void KeepTaskRoom(void* p);
  // A stream counted as started that cannot be served for want of a thread: the peer may send
  // it again, and nothing of it stays counted.
  void Refused(const std::shared_ptr<Stream>& st, const std::string& why);

 private:
  // The connection's budget: half of it goes to whichever streams come first, the other half
  // is split evenly among the streams a connection may have, and a stream always has its even
  // share whatever the shared half holds. So streams stalled on shut windows can hold at most
  // the shared half and their own shares; a stream whose window is open still gets its share
  // out, refills it, and moves on. Bytes of a stream past its share are the shared half's.
  size_t Pooled(size_t held) const { return held > share_ ? held - share_ : 0; }
  // What the stream may queue now.
  size_t Room(const Stream& st) const TC_REQUIRES(mu_) {
    size_t held = st.out.size();
    size_t free_pool = kConnOutBudget / 2 > pool_used_ ? kConnOutBudget / 2 - pool_used_ : 0;
    size_t most = std::min(kOutLimit, share_ + Pooled(held) + free_pool);
    return most > held ? most - held : 0;
  }
  // Accounts for the stream's queue having held `before` bytes (Send took what it grew by from
  // the process's budget; what it shrank by goes back); wakes the writers waiting for the
  // shared half when it gave some back.
  void Held(Stream& st, size_t before) TC_REQUIRES(mu_) {
    size_t now = st.out.size();
    if (now == before) return;
    g_queued.fetch_add(static_cast<int64_t>(now) - static_cast<int64_t>(before), std::memory_order_relaxed);
    if (size_t keep = std::max(now, st.lease_floor); st.leased > keep) {
      Unlease(st.leased - keep, st.client.get(), st.budget.get());
      st.leased = keep;
    }
    size_t was = Pooled(before), is = Pooled(now);
    pool_used_ = pool_used_ + is - was;
    if (is < was && pool_waiters_ > 0)
      for (auto& [id, other] : streams_)
        if (other->waits_pool) other->cv.notify_all();
  }
  // A stream that ends gives back what it held.
  void Release(Stream& st) TC_REQUIRES(mu_) {
    st.out_spill.reset();
    st.out_back.reset();
    DropSpilled(st);
    size_t before = st.out.size();
    std::string().swap(st.out);
    st.out_off = 0;
    st.lease_floor = 0;
    Held(st, before);
    if (st.leased) {
      Unlease(st.leased, st.client.get(), st.budget.get());
      st.leased = 0;
    }
  }
  // What the stream has leased beyond what it queued, and what it may queue under the
  // process's budget now.
  static size_t Covered(const Stream& st) { return st.leased > st.out.size() ? st.leased - st.out.size() : 0; }
  static size_t LeaseRoom(const Stream& st) {
    size_t room = BudgetRoom(st.client.get(), st.budget.get());
    return room == SIZE_MAX ? room : room + Covered(st);
  }

  // Waits until the stream has room for more, in its connection's budget and the process's, or
  // is closed; false when the peer's windows stayed shut for the write limit, or the process's
  // budget had no room for that long. A writer slowed by the socket is the socket's deadline's.
  bool WaitRoom(core::MutexLock& l, Stream& st) TC_REQUIRES(mu_) {
    auto own = [&]() TC_REQUIRES(mu_) { return Room(st) > 0; };
    // A stream whose file holds bytes goes on in memory only once they are gone.
    auto room = [&]() TC_REQUIRES(mu_) { return st.closed || (!SpillsOut(st) && own() && LeaseRoom(st) > 0); };
    if (room()) return true;
    // Only the shared half can be what it waits for in its connection: its own share is gone
    // only while it holds that much itself.
    st.waits_pool = st.out.size() < kOutLimit;
    if (st.waits_pool) pool_waiters_++;
    // With bytes queued stalled_from is theirs; with none only the process's budget holds it
    // back, from now on.
    if (st.out.size() == st.out_off) st.stalled_from = Clock::now();
    const bool timed = opt_.write_timeout.Nanoseconds() > 0;
    bool ok = true;
    while (!room()) {
      auto now = Clock::now();
      bool for_budget = own();
      auto until = st.stalled_from + Std(opt_.write_timeout);
      if (timed && now >= until) {
        if (for_budget || nghttp2_session_get_stream_remote_window_size(s_, st.id) <= 0 ||
            nghttp2_session_get_remote_window_size(s_) <= 0) {
          ok = false;
          break;
        }
        st.stalled_from = now;  // the socket is slow, not the window: that is its own deadline's
        continue;
      }
      uint64_t seen = st.taken;
      auto woken = [&]() TC_REQUIRES(mu_) { return room() || st.taken != seen; };
      if (for_budget)
        st.cv.wait_until(l, timed ? std::min(until, now + kBudgetRecheck) : now + kBudgetRecheck, woken);
      else if (timed)
        st.cv.wait_until(l, until, woken);
      else
        st.cv.wait(l, woken);
    }
    if (st.waits_pool) pool_waiters_--;
    st.waits_pool = false;
    return ok;
  }
  static bool SpillsOut(const Stream& st) {
    if (!st.out_spill) return false;
    if (st.out_spill->unread() > 0) return true;
    const auto& b = st.out_back;
    return b && (b->reading || b->off < b->len);
  }
  // Server: keeps p, which memory has no room for, in the stream's file after what it holds;
  // false when the spill budget, the client's share of it or the stream's spill limit has no
  // room (err set when the file failed: its bytes are lost, and the stream with them).
  bool SpillOut(Stream& st, std::string_view p, core::Error* err) TC_REQUIRES(mu_) {
    if (!server_ || opt_.spill_limit <= 0) return false;
    auto& f = st.out_spill;
    const auto n = static_cast<int64_t>(p.size());
    if ((f ? f->size() : 0) + n > opt_.spill_limit) return false;
    const bool fresh = !f;
    if (fresh) f = std::make_shared<http::SpillFile>(st.client ? *st.client : std::string());
    if (f->size() + n > f->want() && !f->Reserve(std::max(n, kSpillPiece))) {
      if (fresh) f.reset();
      return false;
    }
    if (fresh && f->Open(opt_.spill_dir)) {
      f.reset();
      return false;
    }
    if (st.out.size() == st.out_off && (fresh || !SpillsOut(st))) st.stalled_from = Clock::now();
    if (auto e = f->Append(p.data(), p.size())) {
      *err = e;
      f.reset();
      st.out_back.reset();
      return false;
    }
    return true;
  }
  // Server: the next piece of st's spilled reply is read on the spill threads, never under the
  // lock, while the stream waits deferred; ReadOutBack resumes it on the connection's loop. One
  // read at a time: true when one is under way. False when no thread would take it.
  bool ReadOut(Stream& st) TC_REQUIRES(mu_) {
    auto& b = st.out_back;
    if (b && b->reading) return true;
    if (!b) {
      b = std::make_shared<OutBack>();
      b->client = st.client;
      b->budget = st.budget;
    }
    b->Drop();
    b->off = b->len = 0;
    // A smaller piece while the budget has no room for a whole one, and with no room even for the
    // least piece that one anyway: the reply goes on slower but never waits for the budget, and
    // one past it holds one least piece at most.
    const int64_t most = std::min(st.out_spill->unread(), kSpillPiece);
    auto want = static_cast<size_t>(http::TakeSome(most, http::kLeastSpillPiece, [&](int64_t k) {
      return Lease(static_cast<size_t>(k), st.client.get(), st.budget.get());
    }));
    if (want == 0) {
      want = static_cast<size_t>(std::min(most, static_cast<int64_t>(http::kLeastSpillPiece)));
      LeaseAnyway(want, st.client.get(), st.budget.get());
    }
    b->leased = want;
    try {
      b->piece = std::make_unique_for_overwrite<char[]>(want);
    } catch (const std::exception&) {
      b->Drop();
      return false;  // out of memory: the stream ends as one whose read failed
    }
    b->reading = true;
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Stream> stream = Find(st.id);
    const int near = conn_->PollFd();
    auto read = [weak, stream, near, want, back = b, file = st.out_spill]() mutable {
      auto r = file->Read(back->piece.get(), want);
      back->got = r.ok() ? *r : 0;
      back->err = r.ok() ? nullptr : r.error();
      // Let go of by its stream meanwhile: the file and its lease go now.
      file.reset();
      auto go = [weak, stream, back](net::Reactor::Wake) {
        auto c = weak.lock();
        auto s = stream.lock();
        if (c && s) c->ReadOutBack(s, back);
      };
      bool posted = false;
      try {
        posted = net::Reactor::Process().Soon(near, go) || net::Reactor::Process().Watch(-1, core::Now(), go);
      } catch (const std::exception&) {
      }
      if (posted) return;
      // No loop to go on from (out of memory): the stream ends from here rather than wait
      // deferred for a resume that never comes.
      back->err = core::errors::New("http2: no loop to go on with a spilled reply");
      go(net::Reactor::Wake::kDeadline);
    };
    try {
      if (http::SpillThreads().TryPost(std::move(read))) return true;
    } catch (const std::exception&) {
    }
    b->reading = false;
    b->Drop();
    return false;
  }
  // Server: on the connection's loop, a piece of st's spilled reply was read (ReadOut): the
  // stream goes on sending; one whose read failed ends as one whose write failed.
  void ReadOutBack(const std::shared_ptr<Stream>& st, const std::shared_ptr<OutBack>& back) {
    Step([&]() TC_REQUIRES(mu_) {
      // Gone meanwhile (reset, the connection ended): the read kept what it needed.
      if (st->out_back != back || !back->reading) return;
      back->reading = false;
      if (back->err || back->got == 0) {
        st->out_spill.reset();
        st->out_back.reset();
        ResetLocked(*st, NGHTTP2_INTERNAL_ERROR);
        return;
      }
      back->len = back->got;
      Resume(*st);
    });
  }
  // Client: what resumes stream id once its body's source has more (io::Reader::ReadOrWake),
  // on whatever thread the source wakes it from. Held weakly: the call may be gone by then.
  std::function<void()> WakeBody(int32_t id) {
    std::weak_ptr<Core> weak = weak_from_this();
    return [weak, id] {
      if (auto c = weak.lock()) c->WokenBody(id);
    };
  }
  void WokenBody(int32_t id) {
    core::Error why;
    bool on;
    Clock::time_point due;
    {
      core::MutexLock l(mu_);
      if (dead_) return;
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      // The push may end the stream (its source failed: it is reset), which takes it out of
      // the map: held here past that.
      std::shared_ptr<Stream> st = it->second;
      Resume(*st);
      on = PushLocked(l, &why);
      due = ReplyDeadline(*st);
    }
    Pushed(on, why, due);
  }
  // What resumes st's pump once its source has more, from the source's side; held weakly.
  std::function<void()> WakePull(const std::shared_ptr<Stream>& st) {
    std::weak_ptr<Core> weak = weak_from_this();
    std::weak_ptr<Stream> ws = st;
    return [weak, ws] {
      auto c = weak.lock();
      auto s = ws.lock();
      if (c && s) c->Pump(s);
    };
  }
  void PumpLater(std::shared_ptr<Stream> st) TC_REQUIRES(mu_) {
    if (!st) return;
    std::weak_ptr<Core> weak = weak_from_this();
    RunLater([weak, st = std::move(st)] {
      if (auto c = weak.lock()) c->Pump(st);
    });
  }
  // Server: moves what st's source has into its queue, as far as the queue has room, reading
  // the source with this connection's lock let go. One step at a time holds the source; a call
  // that finds it held leaves that step more to do. The source goes, off the lock, once it
  // ended, failed or the stream did.
  void Pump(const std::shared_ptr<Stream>& st) {
    std::unique_ptr<io::Reader> src;
    {
      core::MutexLock l(mu_);
      if (st->pumping) {
        st->pump_again = true;
        return;
      }
      if (!st->pull) return;
      src = std::move(st->pull);
      st->pumping = true;
    }
    char buf[16 << 10];
    bool on = true;
    core::Error why;
    auto due = Clock::time_point::max();
    for (;;) {
      size_t want = 0;
      {
        core::MutexLock l(mu_);
        st->pump_again = false;
        if (st->closed || st->reset || dead_ || st->out_end) break;
        if (st->pull_left != 0) {
          const size_t queued = st->out.size() - st->out_off;
          want = queued >= kOutLimit ? 0 : std::min({sizeof buf, Room(*st), kOutLimit - queued});
          if (st->pull_left > 0) want = std::min(want, static_cast<size_t>(st->pull_left));
          if (want == 0) {
            // The queue's draining (ReadBody) starts the pump again.
            st->pump_room = true;
            st->pull = std::move(src);
            st->pumping = false;
            return;
          }
        }
      }
      core::Result<size_t> r = size_t{0};
      if (want > 0) r = src->ReadOrWake(buf, want, WakePull(st));
      if (!r.ok() && core::errors::Is(r.error(), io::ErrNotReady)) {
        core::MutexLock l(mu_);
        if (st->pump_again) continue;
        st->pull = std::move(src);
        st->pumping = false;
        return;
      }
      if (r.ok() && *r > 0) {
        core::MutexLock l(mu_);
        if (st->closed) break;
        if (st->pull_left > 0) st->pull_left -= static_cast<int64_t>(*r);
        (void)SendLocked(l, st, std::string_view(buf, *r), &on, &why, false);
        if (on) on = PushLocked(l, &why);
        due = ReplyDeadline(*st);
        if (!on) break;
        continue;
      }
      // The end, or a body cut short: a part must not reach the peer looking whole.
      const bool whole = r.ok() && st->pull_left <= 0;
      http::Header trailer;
      if (whole)
        if (auto* t = dynamic_cast<http::TrailingReader*>(src.get())) trailer = t->TakeTrailer();
      core::MutexLock l(mu_);
      if (!whole) {
        ResetLocked(*st, NGHTTP2_INTERNAL_ERROR);
      } else if (!st->closed && !st->out_end) {
        st->out_end = true;
        for (const auto& [k, vs] : trailer.map())
          for (const auto& v : vs) st->out_trailer.Add(k, v);
        Resume(*st);
      }
      on = PushLocked(l, &why);
      due = ReplyDeadline(*st);
      break;
    }
    src.reset();  // off the lock: the source's connection hears that the call ended
    {
      core::MutexLock l(mu_);
      st->pumping = false;
    }
    Pushed(on, why, due);
  }
  void Kick() TC_REQUIRES(mu_) {
    want_write_ = true;
    wcv_.notify_all();
  }
  void Resume(Stream& st) TC_REQUIRES(mu_) {
    if (st.deferred) {
      st.deferred = false;
      nghttp2_session_resume_data(s_, st.id);
    }
    Kick();
  }
  // k received bytes left `in`: their part of the budget goes back, and the windows open.
  void Taken(Stream& st, size_t k) TC_REQUIRES(mu_) {
    if (server_ && st.counted && !st.closed && HeldBack(st)) st.held_back = Clock::now();
    const size_t back = std::min(st.in_held, k);
    st.in_held -= back;
    Unlease(back, st.client.get(), st.budget.get());
    const size_t granted = std::min(st.in_granted, k);
    st.in_granted -= granted;
    if (k > granted) Consume(st, k - granted);
  }
  // Server: the peer can send less than a frame more of st's body before this end opens a
  // window (the stream's or the connection's).
  bool HeldBack(const Stream& st) TC_REQUIRES(mu_) {
    constexpr int32_t kFrame = 16 << 10;
    const int32_t stream = nghttp2_session_get_stream_local_window_size(s_, st.id);
    const int32_t conn = nghttp2_session_get_local_window_size(s_);
    return (stream >= 0 && stream < kFrame) || (conn >= 0 && conn < kFrame);
  }
  void DropIn(Stream& st) TC_REQUIRES(mu_) {
    DropSpilled(st);
    size_t left = st.in.size() - st.in_off;
    std::string().swap(st.in);
    st.in_off = 0;
    if (left) Taken(st, left);
  }
  // Server: a body on its way to its file goes, with what memory held of it; a write in flight
  // keeps its own piece and the file until it ends. The windows of the bytes that waited for
  // the disk open: the connection's at least, since the peer sent them.
  void DropSpilled(Stream& st) TC_REQUIRES(mu_) {
    if (st.in_spill) st.in_lost = true;
    st.in_spill.reset();
    st.in_back.reset();
    st.in_pieces.reset();
    st.in_write.reset();
    if (st.in_leased > 0) Unlease(st.in_leased, st.client.get(), st.budget.get());
    st.in_leased = 0;
    if (const size_t owed = std::exchange(st.in_owed, 0)) Consume(st, owed);
  }
  void Consume(Stream& st, size_t k) TC_REQUIRES(mu_) {
    if (!st.counted) return;
    nghttp2_session_consume_connection(s_, k);
    if (!st.closed) nghttp2_session_consume_stream(s_, st.id, k);
    Kick();
  }
  void ResetLocked(Stream& st, uint32_t code) TC_REQUIRES(mu_) {
    if (st.closed || dead_) return;
    st.reset = true;
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
    Kick();
  }

  // Server: the stream went: the end of its handler's context is the caller's to run (none
  // before its handler started, which then ends it at once).
  ctx::CancelFunc Gone(Stream& st) TC_REQUIRES(mu_) {
    core::MutexLock q(q_mu_);
    st.gone = true;
    ctx::CancelFunc cancel = std::move(st.cancel);
    st.cancel = nullptr;
    return cancel;
  }
  // Server: the stream goes to its handler: counted as started (HandlerStarted), its head
  // taken for the handler's start.
  HandlerStart Prepare(const std::shared_ptr<Stream>& st) TC_REQUIRES(mu_) {
    handlers_++;
    HandlerStart s;
    s.st = st;
    s.own = st->own;
    // The key its places were taken under, the request's own: the same as KeyOf gives.
    s.client = st->client ? *st->client : client_ ? *client_ : StreamKey(st->header);
    // The connection's streams mostly share their client: its place on the pool is kept.
    if (!s.own) {
      if (!start_client_ || start_key_ != s.client) {
        start_client_ = http::HandlerClientOf(s.client);
        start_key_ = s.client;
      }
      s.starts = start_client_;
    }
    s.method = std::move(st->method);
    s.path = std::move(st->path);
    s.authority = std::move(st->authority);
    // The expectation to continue is this server's to meet, as on HTTP/1.1: the handler (a
    // relay among them) sees none, so nothing after it answers it again.
    const bool asks = AsksToContinue(*st);
    s.header = std::move(st->header);
    if (asks) {
      s.header.Del("Expect");
      st->continue_owed = !st->continued && !st->in_end;
    }
    s.body_known = st->in_end;
    s.content_length = st->in_end && st->in.empty() && !st->in_spill ? 0 : st->content_length;
    s.count = st->count;
    return s;
  }

  // Server: moves the stream to another place, keeping the counts of the connection's places
  // and of the streams that have no handler yet.
  void SetPlace(Stream& st, Stream::Place to) TC_REQUIRES(mu_) {
    auto waits = [](Stream::Place p) { return p == Stream::Place::kHeaders || p == Stream::Place::kBody; };
    if (st.place != Stream::Place::kNone) places_--;
    if (to != Stream::Place::kNone) places_++;
    if (waits(st.place)) waiting_--;
    if (waits(to)) waiting_++;
    st.place = to;
  }
  // Server: what a stream's body may hold before its handler starts: its window, and at most
  // an even part, among the streams a connection may have, of half the connection's window. That
  // window opens again only once half of it was read, so the bodies waiting for their handlers
  // never shut it on the handlers that read.
  static size_t HoldLimit(const Options& o) {
    const size_t per =
        static_cast<size_t>(std::max(o.conn_window, 0)) / 2 / std::max<uint32_t>(o.max_concurrent_streams, 1);
    return std::max<size_t>(std::min(static_cast<size_t>(std::max(o.stream_window, 0)), per), 1);
  }
  // Server: whether the stream's handler starts as soon as its head is complete: there is no
  // body to wait for, or the body is a stream the handler answers as it comes (gRPC, a tunnel,
  // CONNECT), or the peer waits for an answer its handler gives (an expectation other than to
  // continue).
  bool StartsAtOnce(const Stream& st) const TC_REQUIRES(mu_) {
    if (st.in_end || st.method == "CONNECT" || (st.header.Has("Expect") && !AsksToContinue(st))) return true;
    if (IsGRPC(st.header.Get("Content-Type"))) return true;
    return opt_.streamed_body && opt_.streamed_body(st.header);
  }
  // Server: the peer waits to be told to continue before it sends the body.
  static bool AsksToContinue(const Stream& st) {
    const auto* vs = st.header.Values("Expect");
    return vs && vs->size() == 1 && core::strings::EqualFold((*vs)[0], "100-continue");
  }
  // Server: tells the peer to send its body: one the reader is to hold whole, so that its handler
  // starts once it has come and a peer trickling it holds no thread, or one a reader has come for.
  void SendContinue(Stream& st) TC_REQUIRES(mu_) {
    st.continued = true;
    NV nv;
    nv.Add(":status", "100");
    if (nghttp2_submit_headers(s_, NGHTTP2_FLAG_NONE, st.id, nullptr, nv.Build(), nv.size(), nullptr) == 0) Kick();
  }
  static bool IsGRPC(std::string_view type) {
    constexpr std::string_view kGRPC = "application/grpc";
    if (type.size() < kGRPC.size() || !core::strings::EqualFold(type.substr(0, kGRPC.size()), kGRPC)) return false;
    return type.size() == kGRPC.size() || type[kGRPC.size()] == '+' || type[kGRPC.size()] == ';';
  }
  // Server: a body that comes before its handler starts is ready for it once whole, once it
  // holds what it may without a reader, or once the budget dropped some of it (the handler's
  // read tells).
  bool BodyReady(const Stream& st) const TC_REQUIRES(mu_) {
    if (st.place != Stream::Place::kBody || st.discard) return false;
    if (st.whole) return (st.in_end || st.handed) && !st.in_pieces;
    return st.in_end || st.over_budget || st.in.size() - st.in_off >= hold_;
  }
  // Server: the stream's body came too slowly. While no reply head was submitted on it (its
  // handler not started, or not answering yet: one that parked its reply, one that waits for
  // the body before it replies), the peer is told 408 and the stream ends; the handler's later
  // head and writes go nowhere. Once a head was, the stream is reset instead. Either way what it
  // holds and what still comes are released, and a handler reading the body fails as a timeout.
  void EndSlowBody(Stream& st) TC_REQUIRES(mu_) {
    st.too_slow = true;
    if (!st.answered) {
      AnswerEarly(st, "408");
      return;
    }
    ResetLocked(st, NGHTTP2_CANCEL);
    DropIn(st);
    st.discard = true;
    st.cv.notify_all();
    WakeReader(st);
  }
  // Server: a stream nothing was answered on yet is answered status with no body, in its
  // handler's place; what it holds and what still comes are released.
  void AnswerEarly(Stream& st, const char* status) TC_REQUIRES(mu_) {
    st.continue_owed = false;
    if (!st.closed && !dead_ && !st.answered) {
      st.answered = true;
      NV nv;
      nv.Add(":status", status);
      nv.Add("content-length", "0");
      if (nghttp2_submit_response(s_, st.id, nv.Build(), nv.size(), nullptr) != 0)
        nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
      Kick();
    }
    DropIn(st);
    st.discard = true;
    st.cv.notify_all();
    WakeReader(st);
  }

  enum class BodyPlan { kStream, kWhole, kAtOnce };
  // Server: what becomes of a body that does not start its handler at once, from what its
  // route says of the head (http::Handler::RouteBody), as on HTTP/1.1: one declared past the
  // route's cap goes to its handler at once, which refuses it unread; one the route streams, or
  // one declared past the spill limit, is held up to what a stream may before its handler reads
  // on (hold_); any other is read whole first (whole).
  BodyPlan PlanBody(Stream& st) TC_REQUIRES(mu_) {
    if (opt_.spill_limit <= 0 || !handler) return BodyPlan::kStream;
    auto u = url::ParseRequestURI(st.path);
    if (!u.ok() || st.method.empty()) return BodyPlan::kStream;  // its handler's thread resets it
    http::Request req;
    req.method = st.method;
    req.url = std::move(*u);
    req.request_uri = st.path;
    req.host = st.authority;
    req.header = st.header;
    req.proto = "HTTP/2.0";
    req.proto_major = 2;
    req.proto_minor = 0;
    req.remote_addr = remote_addr;
    req.client = st.client ? *st.client : std::string();
    req.content_length = st.content_length;
    const http::BodyRoute route = handler->RouteBody(req);
    if (route.streams) return BodyPlan::kStream;
    if (route.cap > 0 && st.content_length > route.cap) return BodyPlan::kAtOnce;
    if (st.content_length > opt_.spill_limit) return BodyPlan::kStream;
    st.whole = true;
    st.spill_most = st.content_length >= 0 ? st.content_length
                                           : (route.cap > 0 ? std::min(route.cap, opt_.spill_limit) : opt_.spill_limit);
    return BodyPlan::kWhole;
  }
  // Server: len more bytes of a body read whole before its handler starts, held (in memory
  // within kMemBody and the client's share, past that in a file) and their windows opened at
  // once, so the peer sends the rest while no thread waits for it. Past the spill budget or
  // when the file fails, the stream is answered 503. False when they go past what the route
  // takes whole: the handler then starts with what came, and reads the rest as it comes.
  bool HoldWhole(Stream& st, const uint8_t* data, size_t len) TC_REQUIRES(mu_) {
    const auto n = static_cast<int64_t>(len);
    if (st.in_whole + n > st.spill_most) {
      st.handed = true;
      // What is on its way to the file goes there whole before the handler starts.
      if (st.in_pieces) WriteSpilled(st);
      return false;
    }
    Arrived(st, len);
    st.in_whole += n;
    const char* p = reinterpret_cast<const char*>(data);
    if (!st.in_spill) {
      if (st.in.size() + len <= kMemBody && st.content_length <= static_cast<int64_t>(kMemBody) &&
          Lease(len, st.client.get(), st.budget.get())) {
        Consume(st, len);
        st.in.append(p, len);
        st.in_held += len;
        st.in_granted += len;
        return true;
      }
      if (!SpillIn(st)) {
        Consume(st, len);
        AnswerEarly(st, "503");
        return true;
      }
    }
    // Held in memory until the disk takes them, so leased as the bytes before them were: past
    // the budget or the client's share the body is refused as one past the spill budget is.
    if (!Lease(len, st.client.get(), st.budget.get())) {
      Consume(st, len);
      AnswerEarly(st, "503");
      return true;
    }
    st.in_leased += len;
    st.in_pieces->Put(p, len);
    st.in_owed += len;
    GrantSpilled(st);
    WriteSpilled(st);
    return true;
  }
  // Server: the body goes on in a file, what memory held of it first; false when the spill
  // budget (or the client's share of it) has no room for it, or no file could be made.
  bool SpillIn(Stream& st) TC_REQUIRES(mu_) {
    auto f = std::make_shared<http::SpillFile>(st.client ? *st.client : std::string());
    const auto have = static_cast<int64_t>(st.in.size());
    if (!(st.content_length >= 0 ? f->Lease(st.content_length) : f->Reserve(have + kSpillPiece))) return false;
    if (f->Open(opt_.spill_dir)) return false;
    st.in_pieces = std::make_unique<http::SpillPieces>();
    // Their windows opened as they came; their lease of memory goes as they are written.
    if (have > 0) st.in_pieces->Put(st.in.data(), st.in.size());
    st.in_leased = st.in_held;
    st.in_held = 0;
    std::string().swap(st.in);
    st.in_off = 0;
    st.in_granted = 0;
    st.in_spill = std::move(f);
    return true;
  }
  // Server: the windows of st's bytes waiting for the disk open as far as memory may hold them.
  void GrantSpilled(Stream& st) TC_REQUIRES(mu_) {
    if (st.in_owed == 0) return;
    const size_t opened = st.in_pieces->held() - st.in_owed;
    if (opened >= kSpillHeld) return;
    const size_t k = std::min(st.in_owed, kSpillHeld - opened);
    st.in_owed -= k;
    // The peer waited on this end: the floor on its rate judges it afresh from here.
    if (st.counted && !st.closed && HeldBack(st)) st.held_back = Clock::now();
    Consume(st, k);
  }
  // Server: the next piece of st's body goes to its file: one that is full, or once the body
  // ended (or went past what is held whole) what is left. On a connection on the reactor it is
  // written on the spill threads, and SpillWritten goes on from there on the connection's loop;
  // one with a thread of its own writes it there, as it reads. Once the file has it all, the
  // pieces go, and the body is ready for its handler.
  void WriteSpilled(Stream& st) TC_REQUIRES(mu_) {
    auto& w = *st.in_pieces;
    const bool last = st.in_end || st.handed;
    while (!w.writing() && (w.full() || (last && w.held() > 0))) {
      auto& f = *st.in_spill;
      const auto n = static_cast<int64_t>(parks_ ? w.first() : w.held());
      if (f.size() + n > f.want() && !f.Reserve(std::max(n, kSpillPiece))) return AnswerEarly(st, "503");
      if (!parks_) {
        if (w.WriteHere(f)) return AnswerEarly(st, "503");
        Spilled(st, static_cast<size_t>(n));
        continue;
      }
      std::weak_ptr<Core> weak = weak_from_this();
      std::weak_ptr<Stream> stream = Find(st.id);
      const int near = conn_->PollFd();
      auto written = [weak, stream, near] {
        auto go = [weak, stream](net::Reactor::Wake) {
          auto c = weak.lock();
          auto s = stream.lock();
          if (c && s) c->SpillWritten(s);
        };
        // Nowhere to go on: the connection ends, and the stream with it.
        try {
          if (!net::Reactor::Process().Soon(near, go)) (void)net::Reactor::Process().Watch(-1, core::Now(), go);
        } catch (const std::exception&) {
        }
      };
      // The piece's lease goes with the write, which may outlast the stream.
      auto piece = std::make_shared<PieceWrite>();
      piece->file = st.in_spill;
      piece->client = st.client;
      piece->budget = st.budget;
      piece->leased = std::min(st.in_leased, static_cast<size_t>(n));
      st.in_leased -= piece->leased;
      st.in_write = piece;
      if (w.Write(f, std::move(piece), std::move(written))) return AnswerEarly(st, "503");
      return;
    }
    if (last && !w.writing() && w.held() == 0) st.in_pieces.reset();
  }
  // Server: n bytes of st's body left memory for its file.
  void Spilled(Stream& st, size_t n) TC_REQUIRES(mu_) {
    size_t back = 0;
    if (auto piece = std::move(st.in_write)) {
      back = std::exchange(piece->leased, 0);
    } else {
      back = std::min(st.in_leased, n);
      st.in_leased -= back;
    }
    if (back > 0) Unlease(back, st.client.get(), st.budget.get());
    GrantSpilled(st);
  }
  // Server: on the connection's loop, a piece of st's body was written (WriteSpilled).
  void SpillWritten(const std::shared_ptr<Stream>& st) {
    Step([&]() TC_REQUIRES(mu_) {
      // Gone meanwhile (reset, refused, the connection ended): the write kept what it needed.
      if (!st->in_pieces || !st->in_pieces->writing()) return;
      size_t n = 0;
      if (st->in_pieces->Wrote(&n)) return AnswerEarly(*st, "503");
      Spilled(*st, n);
      WriteSpilled(*st);
      if (BodyReady(*st)) {
        SetPlace(*st, Stream::Place::kHandler);
        ready_.push_back(st);
      }
      st->cv.notify_all();
    });
  }
  // Server: the stream is refused before its handler starts, as for a peer past its share:
  // reset without a word in the log, what it holds and what still comes released.
  void RefuseLocked(Stream& st) TC_REQUIRES(mu_) {
    ResetLocked(st, NGHTTP2_REFUSED_STREAM);
    DropIn(st);
    st.discard = true;
    st.cv.notify_all();
    WakeReader(st);
  }
  // Server: the stream's place among the requests its client has served at once, taken once its
  // head is whole; false past the client's share. A trusted proxy's stream counts against the
  // client its head names: what it leased before that moves to that client's share of the
  // budget, and what it leases from here on counts there too. An upgrade's body came leased in
  // its client's share already. Past the share the bytes stay where they were (even if others
  // took the room meanwhile: they are held all the same).
  bool TakeShare(Stream& st) TC_REQUIRES(mu_) {
    if (client_ || remote_addr.empty()) return true;
    auto& shares = http::ClientShares::Process();
    // A proxy's streams mostly speak for the client before them: its key and count are kept, not
    // made and looked up again.
    std::string named = StreamKey(st.header);
    auto key = last_key_ && *last_key_ == named ? last_key_ : std::make_shared<const std::string>(std::move(named));
    st.own = OwnKey(*key);
    if (!last_count_ || last_key_ != key) {
      last_count_ = shares.CountOf(*key);
      last_budget_ = http::BodyBudget::Process().ShareOf(*key);
      last_key_ = key;
    }
    bool placed = shares.TakeRequest(last_count_, st.share_place);
    const auto held = st.client ? 0 : static_cast<int64_t>(st.leased + st.in_held);
    if (placed && held > 0) {
      auto& budget = http::BodyBudget::Process();
      budget.Give(held);
      if (!(last_budget_ ? budget.Take(held, *last_budget_) : budget.Take(held, *key))) {
        budget.TakeAnyway(held);
        st.share_place.Release();
        placed = false;
      }
    }
    if (placed && !st.client) {
      st.client = std::move(key);
      st.budget = last_budget_;
      st.count = last_count_;
    }
    return placed;
  }

  bool Feed(const char* p, size_t n) {
    return Step([&]() TC_REQUIRES(mu_) {
      ssize_t rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(p), n);
      if (rv < 0) {
        nghttp2_session_terminate_session(s_, NGHTTP2_PROTOCOL_ERROR);
        closing_ = true;
      }
    });
  }
  // One step of the connection under its lock (inside: what the peer sent, a piece of a body
  // written), then what it made: the answers go out, the readers it resumed wake, and the
  // handlers whose streams became ready start.
  template <typename Inside>
  bool Step(Inside&& inside) {
    // The room of the last step's lists is kept by the thread for its next (taken out, so a
    // step within this one starts from none).
    std::vector<ctx::CancelFunc> cancels = std::move(t_cancels.Get());
    std::vector<HandlerStart> ready = std::move(t_ready.Get());
    cancels.clear();
    ready.clear();
    bool start_writer = false, send_here = false, on = true;
    core::Error err;
    std::vector<std::function<void()>> wakes;
    {
      core::MutexLock l(mu_);
      if (dead_) return false;
      // The readers that DATA, an end or a reset resumes are woken once the lock is let go.
      WillWake();
      inside();
      cancels.swap(cancels_);
      // Each handler starts from what its stream's head held, taken in this step.
      for (auto& st : ready_) ready.push_back(Prepare(st));
      ready_.clear();
      Kick();
      if (parks_) {
        // The answers go from here, in the same step as the frames that asked for them.
        on = FlushLocked(l, &err);
      } else if (server_ && !writer_running_) {
        // Streams whose bodies still come before their handlers start need no writer: what
        // goes out for them goes from the reader.
        start_writer = (streams_.size() > waiting_ || !ready.empty()) && !closing_;
        send_here = !start_writer;
      }
      wakes = TakeWakes();
    }
    for (auto& c : cancels) c();
    for (auto& w : wakes) w();
    if (!on) {
      Fail(err);
      return false;
    }
    if (start_writer) {
      if (auto e = TryStartWriter()) {
        // As for a stream whose own thread cannot start: refused, and the connection goes on.
        for (auto& s : ready) Refused(s.st, e.Message());
        ready.clear();
        send_here = true;
      }
    }
    if (send_here && !SendInline()) return false;
    for (auto& s : ready) Dispatch(std::move(s));
    ready.clear();
    cancels.clear();
    t_ready.Get() = std::move(ready);
    t_cancels.Get() = std::move(cancels);
    return true;
  }

  // Appends what the session has to send to out, up to about most bytes (more is left for the
  // next round); false once the session has failed.
  bool TakeOutput(std::string& out, size_t most) TC_REQUIRES(mu_) {
    for (;;) {
      const uint8_t* d = nullptr;
      ssize_t n = nghttp2_session_mem_send(s_, &d);
      if (n < 0) return false;
      if (n == 0) return true;
      out.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
      if (out.size() >= most) {
        want_write_ = true;
        return true;
      }
    }
  }

  void WriteLoop() {
    std::string buf;
    for (;;) {
      buf.clear();
      bool finished = false;
      {
        core::MutexLock l(mu_);
        const auto woken = [&]() TC_REQUIRES(mu_) { return want_write_ || dead_ || !unsent_.empty(); };
        if (!server_ && !parks_) {
          wcv_.wait(l, woken);
        } else if (!wcv_.wait_for(l, kWriterLinger, woken) && streams_.size() == waiting_ && handlers_ == 0 &&
                   !closing_) {
          // Quiet: the reader sends what comes next until a stream starts a writer again.
          writer_running_ = false;
          wcv_.notify_all();
          return;
        }
        if (dead_) break;
        if (!want_write_ && unsent_.empty()) continue;
        // What the socket did not take of the reactor's send goes first.
        buf.swap(unsent_);
        want_write_ = false;
        finished = !TakeOutput(buf, kReadChunk);
        if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_) && !want_write_) finished = true;
      }
      if (!buf.empty())
        if (auto e = conn_->Write(buf)) {
          Fail(e);
          break;
        }
      if (finished || closing_) {
        Fail(nullptr);
        break;
      }
    }
    core::MutexLock l(mu_);
    writer_running_ = false;
    wcv_.notify_all();
  }

  static Stream* Of(nghttp2_session* s, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }
  std::shared_ptr<Stream> Find(int32_t id) TC_REQUIRES(mu_) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Core*>(user);
    c->mu_.AssertHeld();  // nghttp2 calls back from within a call made under it
    if (!c->server_ || f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    // Streams the peer closed while their handlers still run hold their places: a peer that
    // resets and opens again gets no more threads than the limit.
    // Nor does a peer get a new stream while the process's bodies fill its budget: the stream
    // holds nothing yet, and its peer may send it again. One that is let in holds its even
    // share of the budget until it ends, so that streams opened together are counted before
    // their handlers write, and a short reply is queued at once rather than waited for.
    // A client past its share of the streams served at once (on all its connections) or of the
    // budget is refused the same way, while other clients' streams are let in.
    auto st = std::allocate_shared<Stream>(StreamAlloc());
    st->client = c->client_;
    st->budget = c->budget_;
    st->count = c->count_;
    if (c->places_ >= c->opt_.max_concurrent_streams ||
        (c->count_ && !http::ClientShares::Process().TakeRequest(c->count_, st->share_place)) ||
        !Lease(c->share_, st->client.get(), st->budget.get())) {
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    st->began = Clock::now();
    st->leased = st->lease_floor = c->share_;
    st->floored = true;
    st->id = f->hd.stream_id;
    c->SetPlace(*st, Stream::Place::kHeaders);
    c->streams_[st->id] = st;
    nghttp2_session_set_stream_user_data(s, st->id, st.get());
    return 0;
  }

  static int OnHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<Core*>(user);
    c->mu_.AssertHeld();  // nghttp2 calls back from within a call made under it
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* st = Of(s, f->hd.stream_id);
    if (!st) return 0;
    // Counted as they are decoded: a small block can name large fields of the table many times.
    st->header_bytes += namelen + valuelen + 32;
    if (c->opt_.max_header_list_bytes && st->header_bytes > c->opt_.max_header_list_bytes) {
      st->header = {};
      st->trailer = {};
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    bool trailer = c->server_ ? f->headers.cat != NGHTTP2_HCAT_REQUEST : st->got_head;
    if (trailer) {
      if (!c->server_) st->trailer.AddCopy(n, v);
      return 0;
    }
    if (!n.empty() && n[0] == ':') {
      if (n == ":method") st->method.assign(v);
      if (n == ":path") st->path.assign(v);
      if (n == ":scheme") st->scheme.assign(v);
      if (n == ":authority") st->authority.assign(v);
      if (n == ":status") {
        auto code = core::strconv::Atoi(v);
        st->status = code.ok() ? static_cast<int>(*code) : 0;
      }
      return 0;
    }
    if (n == "content-length") {
      auto len = core::strconv::Atoi(v);
      if (len.ok()) st->content_length = *len;
    }
    // An informational reply's fields are not the reply's.
    if (!c->server_ && st->status >= 100 && st->status < 200) return 0;
    // Into the room of fields the thread kept from heads it let go (the reactor's, mostly).
    st->header.AddCopy(n, v);
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Core*>(user);
    c->mu_.AssertHeld();  // nghttp2 calls back from within a call made under it
    c->last_frame_ = Clock::now();
    c->pinged_ = false;
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) c->got_settings_ = true;
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c->goaway_ = true;
      return 0;
    }
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto st = c->Find(f->hd.stream_id);
    if (!st) return 0;
    bool end = f->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (f->hd.type == NGHTTP2_HEADERS) {
      if (c->server_ && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        if (end) {
          st->in_end = true;
          st->content_length = 0;
        }
        // A client past its share is refused before its body is held; the place stays the
        // head's until the stream closes.
        if (!c->TakeShare(*st)) {
          c->RefuseLocked(*st);
          return 0;
        }
        if (c->StartsAtOnce(*st)) {
          c->SetPlace(*st, Stream::Place::kHandler);
          c->ready_.push_back(st);
        } else if (const BodyPlan plan = c->PlanBody(*st);
                   plan == BodyPlan::kAtOnce || (plan == BodyPlan::kStream && AsksToContinue(*st))) {
          // Its handler refuses it unread, or (streamed, asking to continue) reads it as it
          // comes, the peer waiting for it.
          c->SetPlace(*st, Stream::Place::kHandler);
          c->ready_.push_back(st);
        } else {
          // The reader holds the body as it comes; the handler starts once it is ready.
          if (plan == BodyPlan::kWhole && AsksToContinue(*st)) c->SendContinue(*st);
          c->SetPlace(*st, Stream::Place::kBody);
        }
        return 0;
      } else if (!c->server_ && !st->got_head) {
        if (st->status >= 100 && st->status < 200) {
          st->status = 0;  // the real reply follows
          return 0;
        }
        st->got_head = true;
        if (end) {
          st->head_ended_stream = true;
          st->content_length = 0;
        }
        // A call that waits for its head without a thread (Transport::RoundTripAsync) goes on.
        c->WakeReader(*st);
      }
    }
    if (end) st->in_end = true;
    if (end && st->in_pieces) c->WriteSpilled(*st);
    if (c->BodyReady(*st)) {
      c->SetPlace(*st, Stream::Place::kHandler);
      c->ready_.push_back(st);
    }
    st->cv.notify_all();
    if (end) c->WakeReader(*st);
    return 0;
  }

  static int OnDataChunk(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Core*>(user);
    c->mu_.AssertHeld();  // nghttp2 calls back from within a call made under it
    auto st = c->Find(id);
    if (st && !st->discard && !st->over_budget && st->whole && st->place == Stream::Place::kBody &&
        c->HoldWhole(*st, data, len)) {
      st->cv.notify_all();
      return 0;
    }
    if (!st || st->discard || st->over_budget || !Lease(len, st->client.get(), st->budget.get())) {
      nghttp2_session_consume_connection(s, len);
      if (st) nghttp2_session_consume_stream(s, id, len);
      if (st && !st->discard && !st->over_budget) {
        st->over_budget = true;
        st->cv.notify_all();
        c->WakeReader(*st);
      }
      return 0;
    }
    st->in_held += len;
    st->in.append(reinterpret_cast<const char*>(data), len);
    c->Arrived(*st, len);
    st->cv.notify_all();
    c->WakeReader(*st);
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* c = static_cast<Core*>(user);
    c->mu_.AssertHeld();  // nghttp2 calls back from within a call made under it
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto st = it->second;
    c->streams_.erase(it);
    // A stream that ended before its head or its body was complete never got a handler.
    if (st->place == Stream::Place::kHeaders || st->place == Stream::Place::kBody)
      c->SetPlace(*st, Stream::Place::kNone);
    st->closed = true;
    st->close_code = code;
    st->src.reset();  // what the peer will not take goes now, not with the caller's reply
    // A pulled reply's source goes off the lock: its connection hears that the call ended.
    if (st->pull) c->PumpLater(st);
    c->Release(*st);
    if (auto cancel = c->Gone(*st)) c->cancels_.push_back(std::move(cancel));
    st->cv.notify_all();
    c->WakeReader(*st);
    return 0;
  }

  static int OnFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Core*>(user);
    c->mu_.AssertHeld();  // nghttp2 calls back from within a call made under it
    if (!c->server_ || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    // The reply is complete while the caller still sends: tell it to stop.
    if (auto st = c->Find(f->hd.stream_id); st && !st->in_end)
      nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void* user) {
    auto* c = static_cast<Core*>(user);
    c->mu_.AssertHeld();  // nghttp2 calls back from within a call made under it
    auto* st = static_cast<Stream*>(src->ptr);
    if (st->src && length > 0) {
      auto r = st->wakes ? st->src->ReadOrWake(reinterpret_cast<char*>(buf), length, c->WakeBody(st->id))
                         : st->src->Read(reinterpret_cast<char*>(buf), length);
      if (!r.ok()) {
        if (st->wakes && core::errors::Is(r.error(), io::ErrNotReady)) {
          // Its wake resumes it; the peer's windows and the socket set the pace as before.
          st->deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        }
        st->src.reset();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
      }
      if (*r > 0) {
        st->taken += *r;
        st->stalled_from = Clock::now();
        return static_cast<ssize_t>(*r);
      }
      st->src.reset();
      st->out_end = true;
    }
    size_t avail = st->out.size() - st->out_off;
    if (avail == 0 && SpillsOut(*st)) {
      // Memory's bytes are gone: the file's follow them, a piece at a time read off the lock.
      auto& b = st->out_back;
      if (!b || b->reading || b->off == b->len) {
        if (!c->ReadOut(*st)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      const size_t k = std::min(b->len - b->off, length);
      std::memcpy(buf, b->piece.get() + b->off, k);
      b->off += k;
      if (b->off == b->len) {
        b->Drop();  // sent: memory holds none of it until the next piece's read
        if (st->out_spill->unread() == 0) {
          st->out_spill.reset();  // its lease goes back
          b.reset();
        }
      }
      st->taken += k;
      st->stalled_from = Clock::now();
      st->cv.notify_all();
      return static_cast<ssize_t>(k);
    }
    if (avail == 0) {
      if (!st->out_end) {
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st->out_trailer.empty()) {
        NV nv;
        nv.AddHeader(st->out_trailer);
        if (nghttp2_submit_trailer(s, id, nv.Build(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return 0;
    }
    size_t k = std::min(avail, length);
    std::memcpy(buf, st->out.data() + st->out_off, k);
    st->out_off += k;
    st->taken += k;
    st->stalled_from = Clock::now();
    size_t before = st->out.size();
    if (st->out_off == st->out.size()) {
      // A drained queue keeps no large buffer: a stalled stream holds only what it queued.
      if (st->out.capacity() > kReadChunk)
        std::string().swap(st->out);
      else
        st->out.clear();
      st->out_off = 0;
    } else if (st->out_off * 2 >= st->out.size()) {
      // What went out leaves the budget once it is at least what is left: each byte is moved
      // at most once more on average.
      st->out.erase(0, st->out_off);
      st->out_off = 0;
    }
    c->Held(*st, before);
    st->cv.notify_all();
    if (st->pump_room) {
      st->pump_room = false;
      c->PumpLater(c->Find(id));
    }
    return static_cast<ssize_t>(k);
  }

  bool server_;
  std::unique_ptr<net::Conn> conn_;
  // The connection waits for its peer on the reactor (its descriptor shows readiness).
  const bool parks_;
  Options opt_;
  // Server: ends the connection when the server's context ends.
  std::optional<std::stop_callback<std::function<void()>>> stop_;
  // On the reactor, whose calls for one connection come one at a time: the read buffer (none
  // while the connection waits) and the size of the next read.
  std::string rbuf_;
  size_t want_ = kFirstRead;
  // Guards the session and the connection's state, and the streams' fields too (the
  // analysis cannot name it from a Stream: their accesses are not checked).
  core::Mutex mu_;
  nghttp2_session* s_ TC_GUARDED_BY(mu_) = nullptr;
  StreamMap streams_ TC_GUARDED_BY(mu_);
  std::vector<ctx::CancelFunc> cancels_ TC_GUARDED_BY(mu_);
  // Server: the wakes of readers pulling bodies, due once the lock is let go (WakeReader).
  std::vector<std::function<void()>> wakes_ TC_GUARDED_BY(mu_);
  int wakers_ TC_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<Stream>> ready_ TC_GUARDED_BY(mu_);
  // Server: the queue lock, taken alone or inside mu_, never around it: the finished replies
  // handlers handed over (Hand) and whether one of them drains them, and each stream's
  // handover of its context (Stream::cancel, gone).
  core::BriefMutex q_mu_ TC_ACQUIRED_AFTER(mu_);
  std::vector<Finished> finished_ TC_GUARDED_BY(q_mu_);
  bool draining_ TC_GUARDED_BY(q_mu_) = false;
  // The connection, held for the drain its loop is to run (Hand).
  std::shared_ptr<Core> drain_self_ TC_GUARDED_BY(q_mu_);
  // The rooms TakeTaskRoom hands out again: as many as a busy client's streams at once
  // (a few KiB, which an idle connection keeps).
  static constexpr size_t kKeptTasks = 16;
  core::BriefMutex task_mu_ TC_ACQUIRED_AFTER(mu_);
  std::array<void*, kKeptTasks> task_room_ TC_GUARDED_BY(task_mu_);
  size_t task_kept_ TC_GUARDED_BY(task_mu_) = 0;
  std::condition_variable wcv_;
  bool want_write_ TC_GUARDED_BY(mu_) = false;
  // Bytes the reactor's send left that the writer sends before anything else.
  std::string unsent_ TC_GUARDED_BY(mu_);
  bool writer_running_ TC_GUARDED_BY(mu_) = false;
  // On the reactor: a thread writes what is in wbuf_ outside the lock (FlushLocked).
  bool flushing_ TC_GUARDED_BY(mu_) = false;
  std::string wbuf_;
  // On the reactor: a watch for room in the socket is out (it sends what is left), and
  // the wakes in a row with room at which the socket took nothing.
  bool room_watch_ TC_GUARDED_BY(mu_) = false;
  int empty_wakes_ TC_GUARDED_BY(mu_) = 0;
  bool dead_ TC_GUARDED_BY(mu_) = false;
  bool goaway_ TC_GUARDED_BY(mu_) = false;
  std::atomic<bool> closing_{false};
  core::Error dead_err_ TC_GUARDED_BY(mu_);
  int handlers_ TC_GUARDED_BY(mu_) = 0;
  size_t reserved_ TC_GUARDED_BY(mu_) = 0;
  // The even share of the budget each stream has, what the streams hold past theirs, and the
  // writers waiting for the shared half.
  const size_t share_;
  // The client whose count a trusted proxy's stream took last, and that count.
  std::shared_ptr<const std::string> last_key_ TC_GUARDED_BY(mu_);
  std::shared_ptr<http::ClientCount> last_count_ TC_GUARDED_BY(mu_);
  std::shared_ptr<http::BodyBudget::Share> last_budget_ TC_GUARDED_BY(mu_);
  // The client the last stream started for on the handler pool, and its place there.
  std::string start_key_ TC_GUARDED_BY(mu_);
  std::shared_ptr<http::HandlerClient> start_client_ TC_GUARDED_BY(mu_);
  size_t pool_used_ TC_GUARDED_BY(mu_) = 0;
  int pool_waiters_ TC_GUARDED_BY(mu_) = 0;
  // Server: streams that hold a place (Stream::place), and of them those without a handler
  // yet (their head or body still coming).
  uint32_t places_ TC_GUARDED_BY(mu_) = 0;
  size_t waiting_ TC_GUARDED_BY(mu_) = 0;
  // Server: what a stream's body may hold before its handler starts (HoldLimit).
  const size_t hold_;
  // The peer's first SETTINGS (server: the preface is complete), and when its last frame came.
  bool got_settings_ TC_GUARDED_BY(mu_) = false;
  Clock::time_point preface_end_ TC_GUARDED_BY(mu_), last_frame_ TC_GUARDED_BY(mu_);
  bool pinged_ TC_GUARDED_BY(mu_) = false;
  // Server: the reactor will look at replies waiting for the peer's windows (WatchReplies).
  bool reply_watch_ TC_GUARDED_BY(mu_) = false;
};

// The request body a handler reads (server) or the reply body a caller reads (client).
// Made and let go on a handler's thread for every request: the thread keeps the room.
class StreamBody : public io::Reader, public core::ThreadKept<StreamBody, kKeptStreams> {
 public:
  StreamBody(std::shared_ptr<Core> c, std::shared_ptr<Stream> st, http::Response* resp = nullptr)
      : c_(std::move(c)), st_(std::move(st)), resp_(resp) {}
  // Client: the caller's context ending resets the call for as long as the reply is read.
  void ResetWhenDone(const ctx::Context& rc) {
    auto c = c_;
    auto st = st_;
    stop_.emplace(rc.StopToken(), std::function<void()>([c, st] { c->Reset(st, NGHTTP2_CANCEL); }));
  }
  ~StreamBody() override {
    stop_.reset();
    if (resp_) {
      // The caller is done with the reply: a call still running is cancelled.
      if (!c_->InEnded(st_)) c_->Reset(st_, NGHTTP2_CANCEL);
      c_->Discard(st_);
    }
  }
  core::Result<size_t> Read(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    auto r = c_->Receive(st_, p, n);
    if (r.ok() && *r == 0 && resp_ && !trailer_taken_) {
      trailer_taken_ = true;
      resp_->trailer = c_->TakeTrailer(st_);
    }
    return r;
  }
  // Fed by its connection's loop as DATA comes, the body can be pulled by a loop relaying it
  // without a thread: a server's request body by a dialled call, a call's reply by the server
  // that answers with it.
  bool Wakes() override { return resp_ ? !c_->Server() : c_->Server(); }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    if (!Wakes()) return io::Reader::ReadOrWake(p, n, std::move(wake));
    auto r = c_->ReceiveOrWake(st_, p, n, std::move(wake));
    if (r.ok() && *r == 0 && n > 0 && resp_ && !trailer_taken_) {
      trailer_taken_ = true;
      resp_->trailer = c_->TakeTrailer(st_);
    }
    return r;
  }

 private:
  std::shared_ptr<Core> c_;
  std::shared_ptr<Stream> st_;
  http::Response* resp_;
  bool trailer_taken_ = false;
  std::optional<std::stop_callback<std::function<void()>>> stop_;
};

struct ParkedReply;

class StreamWriter : public http::ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<Core> c, std::shared_ptr<Stream> st, bool head)
      : c_(std::move(c)), st_(std::move(st)), head_(head) {}
  http::Header& Header() override { return header_; }
  http::Header* Trailer() override { return &trailer_; }
  // A reply helper's Content-Type, made in the room of a field the thread kept from the last
  // reply's head (the header goes with this writer, on this thread).
  bool SetIfAbsent(const std::string& key, std::string_view value) override {
    if (header_.map().contains(key)) return false;
    header_.AddCopy(key, value);
    return true;
  }
  bool CanFlush() const override { return true; }
  void WriteHeader(int code) override {
    if (wrote_ || code < 200) return;  // informational replies are not relayed
    wrote_ = true;
    status_ = code;
    // The head as it is now: what the handler sets after this does not go out.
    head_fields_ = Core::HeadFields(code, header_);
  }
  core::Result<size_t> Write(std::string_view p) override {
    if (!wrote_) WriteHeader(200);
    if (err_) return err_;
    if (p.empty()) return size_t{0};
    if (status_ == 204 || status_ == 304) return http::ErrBodyNotAllowed;
    if (head_) return p.size();
    if (!committed_) {
      // As on HTTP/1.1, the first bytes wait for the handler to go on (Flush sends them): a
      // reply done by then goes out whole, head, body and end, in one step and one write.
      if (held_.size() + p.size() <= http::kBufferBeforeChunking) {
        held_.append(p);
        return p.size();
      }
      if ((err_ = Commit(true, false))) return err_;
      if (!held_.empty() && (err_ = SendHeld())) return err_;
    }
    if ((err_ = c_->Send(st_, p))) return err_;
    return p.size();
  }
  void Flush() override {
    if (!wrote_) WriteHeader(200);
    if (committed_ || err_) return;
    err_ = Commit(true, held_.empty());
    if (!err_ && !held_.empty()) err_ = SendHeld();
  }
  // A source that wakes its reader (a relayed call's reply) is pulled by the connection as it
  // has bytes and the peer's windows let them out; the head goes now. Any other is the caller's.
  bool PullFrom(std::unique_ptr<io::Reader>& src, int64_t size) override {
    if (!src || committed_ || !held_.empty() || head_ || err_ || !st_) return false;
    if (!wrote_) WriteHeader(200);
    if (status_ == 204 || status_ == 304 || !src->Wakes()) return false;
    if ((err_ = Commit(true))) return false;
    pulled_ = true;
    c_->StartPull(st_, std::move(src), size, std::move(trailer_));
    return true;
  }
  // After the handler returned; true when the stream's Done went with the reply's end, in the
  // same step (else the caller's to make).
  bool Finish() {
    if (!wrote_) WriteHeader(200);
    if (err_) return false;
    // The source ends the reply (Core::Pump).
    if (pulled_) return false;
    if (!committed_) {
      committed_ = true;
      // Nothing to follow the head: it ends the stream (gRPC's reply of headers alone).
      if (held_.empty() && trailer_.empty()) {
        c_->Hand({Finished::Kind::kHead, std::move(st_), std::move(head_fields_), {}, {}});
        return true;
      }
      // A reply past what its stream holds may have to wait for room, on this thread.
      if (held_.size() > c_->HandableBody(*st_)) {
        (void)c_->Reply(st_, head_fields_, held_, trailer_, true);
        return true;
      }
      c_->Hand(
          {Finished::Kind::kReply, std::move(st_), std::move(head_fields_), std::move(held_), std::move(trailer_)});
      return true;
    }
    c_->Hand({Finished::Kind::kEnd, std::move(st_), {}, {}, std::move(trailer_)});
    return true;
  }
  void Abort() {
    if (st_) c_->Reset(st_, NGHTTP2_INTERNAL_ERROR);
  }
  // The stream, until a finished reply took it to its connection.
  const std::shared_ptr<Stream>& stream() const { return st_; }
  Resume Park() override;
  // Where the handler's resume meets its return, once it parked.
  const std::shared_ptr<ParkedReply>& parked() const { return parked_; }
  // Who the stream's handler runs for, so a parked reply resumes in the same share.
  void ServedFor(const std::string* client, bool own, const std::shared_ptr<http::ClientCount>* count) {
    client_ = client;
    own_ = own;
    count_ = count;
  }

 private:
  core::Error Commit(bool body, bool push = true) {
    committed_ = true;
    return c_->SubmitResponse(st_, head_fields_, body, push);
  }
  core::Error SendHeld() {
    auto e = c_->Send(st_, held_);
    std::string().swap(held_);
    return e;
  }
  std::shared_ptr<Core> c_;
  std::shared_ptr<Stream> st_;
  bool head_;
  http::Header header_, trailer_;
  NV head_fields_;
  // Body bytes written before the head was sent.
  std::string held_;
  bool wrote_ = false, committed_ = false, pulled_ = false;
  int status_ = 200;
  core::Error err_;
  std::shared_ptr<ParkedReply> parked_;
  const std::string* client_ = nullptr;
  bool own_ = false;
  const std::shared_ptr<http::ClientCount>* count_ = nullptr;
};

// A reply its handler parked (StreamWriter::Park): the writer, held here once the handler
// returned, meets the work that resumes it, once that came.
struct ParkedReply {
  core::Mutex mu;
  bool returned TC_GUARDED_BY(mu) = false;
  bool resumed TC_GUARDED_BY(mu) = false;
  std::function<void(http::ResponseWriter&)> fn TC_GUARDED_BY(mu);
  std::shared_ptr<StreamWriter> w TC_GUARDED_BY(mu);
  std::shared_ptr<Core> c;
  std::string client;
  bool own = false;
  std::shared_ptr<http::ClientCount> count;
};

// The rest of a parked reply, on the handler pool in its client's share.
void ResumeParked(const std::shared_ptr<ParkedReply>& p, std::shared_ptr<StreamWriter> w,
                  std::function<void(http::ResponseWriter&)> fn);

http::ResponseWriter::Resume StreamWriter::Park() {
  if (wrote_ || committed_ || parked_ || !st_) return nullptr;
  parked_ = std::make_shared<ParkedReply>();
  parked_->c = c_;
  if (client_) parked_->client = *client_;
  parked_->own = own_;
  if (count_) parked_->count = *count_;
  return [p = parked_](std::function<void(http::ResponseWriter&)> fn) {
    std::shared_ptr<StreamWriter> w;
    {
      core::MutexLock l(p->mu);
      if (p->resumed) return;
      p->resumed = true;
      if (!p->returned) {
        // The handler's thread runs it once the handler returns.
        p->fn = std::move(fn);
        return;
      }
      w = std::move(p->w);
    }
    ResumeParked(p, std::move(w), std::move(fn));
  };
}

// A stream's handler and what answers it in its place, in the one allocation a stream makes
// to start it.
class StreamTask final : public http::HandlerTask {
 public:
  StreamTask(std::shared_ptr<Core> c, HandlerStart s) : self(std::move(c)), s(std::move(s)) {}
  void Run() override;
  // A stream that waited past its deadline for a thread is refused as one past its client's
  // share, its handler never run.
  void Late() override {
    self->Reset(s.st, NGHTTP2_REFUSED_STREAM);
    self->Discard(s.st);
    self->HandlerDone(*s.st);
  }
  void Lost() override {
    self->Refused(s.st, core::Sprintf("http2: no thread for a stream from %s", self->remote_addr));
  }

  std::shared_ptr<Core> self;
  HandlerStart s;

  // Made in room from Core::TakeTaskRoom, and its room goes back there, whichever thread lets
  // it go (the pool's, through a HandlerTask pointer).
  static void operator delete(StreamTask* t, std::destroying_delete_t) {
    std::shared_ptr<Core> c = std::move(t->self);
    t->~StreamTask();
    c->KeepTaskRoom(t);
  }
};

void* Core::TakeTaskRoom() {
  {
    core::MutexLock l(task_mu_);
    if (task_kept_ > 0) return task_room_[--task_kept_];
  }
  return ::operator new(sizeof(StreamTask));
}

void Core::KeepTaskRoom(void* p) {
  {
    core::MutexLock l(task_mu_);
    if (task_kept_ < kKeptTasks) {
      task_room_[task_kept_++] = p;
      return;
    }
  }
  ::operator delete(p);
}

// s comes from Prepare, which counted the handler as started.
void Core::Dispatch(HandlerStart s) {
  const std::shared_ptr<Stream> st = s.st;
  const bool own = s.own;
  std::shared_ptr<http::HandlerClient> starts = std::move(s.starts);
  std::unique_ptr<StreamTask> task(new (TakeTaskRoom()) StreamTask(shared_from_this(), std::move(s)));
  // As on HTTP/1.1, the system's own callers are served outside the pool's bound: their callers
  // may be the handlers that fill it.
  if (own) {
    // A bare pointer: std::function keeps it in place, with no allocation of its own.
    StreamTask* t = task.get();
    bool posted = false;
    try {
      posted = http::ConnThreads().TryPost([t] { std::unique_ptr<StreamTask>(t)->Run(); });
    } catch (const std::exception&) {
    }
    if (posted)
      (void)task.release();  // the post owns it, and may have run it already
    else
      Refused(st, core::Sprintf("http2: no thread for a stream from %s", remote_addr));
    return;
  }
  if (!http::StartHandler(starts, std::move(task)))
    Refused(st, core::Sprintf("http2: no thread for a stream from %s", remote_addr));
}

void StreamTask::Run() {
  {
    // The handler's references to the stream go before its reply is handed over (the writer's
    // goes with it), so the connection's loop, not this thread, lets go of the stream.
    std::shared_ptr<Stream> st = std::move(s.st);
    http::Request req;
    ctx::Context rc;
    {
      // Not linked to the connection's parent: the connection ends every stream's context
      // when that ends (EndWithContext, Fail), from its one callback there.
      auto [c, cancel] = self->opt_.base_context.WithCancelUnlinked();
      rc = c;
      bool gone;
      {
        core::MutexLock q(self->q_mu_);
        gone = st->gone;
        if (!gone) st->cancel = std::move(cancel);
      }
      if (gone) cancel();
    }
    req.method = std::move(s.method);
    req.request_uri = std::move(s.path);
    req.host = std::move(s.authority);
    req.header = std::move(s.header);
    if (s.body_known) {
      req.content_length = s.content_length;
    } else {
      core::MutexLock l(self->mu_);
      req.content_length = st->in_end && st->in.empty() && !st->in_spill ? 0 : st->content_length;
    }
    const std::shared_ptr<http::ClientCount>& count = s.count;
    const bool own = s.own;
    const std::string& client = s.client;
    req.proto = "HTTP/2.0";
    req.proto_major = 2;
    req.proto_minor = 0;
    req.remote_addr = self->remote_addr;
    req.client = client;
    // As on HTTP/1.1, a trusted proxy that names no client takes no share of the pool. The
    // place goes before the task, which keeps the count: it takes no reference of its own,
    // which every stream of the client would move.
    http::HandlerPlace handling;
    auto& shares = http::ClientShares::Process();
    if (!req.client.empty() && !own &&
        !(count ? shares.TakeHandler(*count, handling) : shares.TakeHandler(req.client, handling))) {
      // Past its client's share of the handler pool: told to come back, as past its share of
      // streams.
      self->Reset(st, NGHTTP2_REFUSED_STREAM);
      self->Discard(st);
      self->HandlerDone(*st);
      return;
    }
    req.SetContext(rc);
    req.body = std::make_unique<StreamBody>(self, st);
    StreamWriter w(self, st, req.method == "HEAD");
    w.ServedFor(&client, own, &count);
    bool done = false;
    std::shared_ptr<StreamWriter> held;
    std::function<void(http::ResponseWriter&)> resumed;
    auto u = url::ParseRequestURI(req.request_uri);
    if (!u.ok() || req.method.empty()) {
      w.Abort();
    } else {
      // As on HTTP/1.1, the URL holds what the path gave; the authority is in host.
      req.url = std::move(*u);
      try {
        self->handler->ServeHTTP(w, req);
        req.body.reset();
        st->spent = std::move(req.header);
        st.reset();
        if (const std::shared_ptr<ParkedReply> p = w.parked()) {
          // The reply waits for its resume, which may have come already; until it does no
          // thread holds it.
          held = std::make_shared<StreamWriter>(std::move(w));
          done = true;
          core::MutexLock l(p->mu);
          p->returned = true;
          if (p->resumed)
            resumed = std::move(p->fn);
          else
            p->w = held;
        } else {
          done = w.Finish();
        }
      } catch (const http::AbortHandler&) {
        w.Abort();  // a reply cut off on purpose: the stream is reset, nothing logged
      } catch (const std::exception& e) {
        w.Abort();
        LogPanic(*self, req.remote_addr, e);
      }
    }
    if (resumed) ServeAndEnd(*self, *held, self->remote_addr, [&] { resumed(*held); });
    if (!done)
      if (const std::shared_ptr<Stream>& left = st ? st : w.stream()) self->Done(left);
  }
}

// A handler that threw: the line goes to the server's error log, else to standard error.
void LogPanic(const Core& c, const std::string& remote, const std::exception& e) {
  if (c.opt_.error_log)
    c.opt_.error_log(core::Sprintf("http2: panic serving %s: %s", remote, e.what()));
  else
    std::fprintf(stderr, "http2: panic serving %s: %s\n", remote.c_str(), e.what());
}

// Runs serve, then ends the reply as a handler's return ends it: the reply whole, or the stream
// reset when serve threw.
void ServeAndEnd(Core& c, StreamWriter& w, const std::string& remote, const std::function<void()>& serve) {
  bool done = false;
  try {
    serve();
    done = w.Finish();
  } catch (const http::AbortHandler&) {
    w.Abort();
  } catch (const std::exception& e) {
    w.Abort();
    LogPanic(c, remote, e);
  }
  if (!done)
    if (const std::shared_ptr<Stream>& left = w.stream()) c.Done(left);
}

void ResumeParked(const std::shared_ptr<ParkedReply>& p, std::shared_ptr<StreamWriter> w,
                  std::function<void(http::ResponseWriter&)> fn) {
  std::shared_ptr<Core> c = p->c;
  // Refused as a stream past its client's share is: the client may call again.
  auto refuse = [c, w] {
    if (const std::shared_ptr<Stream>& st = w->stream()) {
      c->Reset(st, NGHTTP2_REFUSED_STREAM);
      c->Done(st);
    }
  };
  auto run = [p, c, w, fn = std::move(fn), refuse] {
    http::HandlerPlace handling;
    auto& shares = http::ClientShares::Process();
    if (!p->client.empty() && !p->own &&
        !(p->count ? shares.TakeHandler(*p->count, handling) : shares.TakeHandler(p->client, handling)))
      return refuse();
    ServeAndEnd(*c, *w, c->remote_addr, [&] { fn(*w); });
  };
  bool started = false;
  try {
    started = p->own ? http::ConnThreads().TryPost(std::move(run))
                     : http::StartHandler(p->client, http::HandlerJob{std::move(run), refuse, refuse});
  } catch (const std::exception&) {
  }
  if (!started) refuse();
}

void Core::Refused(const std::shared_ptr<Stream>& st, const std::string& why) {
  Reset(st, NGHTTP2_REFUSED_STREAM);
  Discard(st);
  HandlerDone(*st);
  if (opt_.error_log)
    opt_.error_log(why);
  else
    std::fprintf(stderr, "%s\n", why.c_str());
}

bool HasToken(const http::Header& h, std::string_view key, std::string_view token) {
  const auto* vs = h.Values(key);
  if (!vs) return false;
  for (const auto& v : *vs)
    for (std::string_view part : core::strings::Split(v, ","))
      if (core::strings::EqualFold(core::strings::TrimSpace(part), token)) return true;
  return false;
}

class H2CHandler : public http::Handler {
 public:
  H2CHandler(std::shared_ptr<http::Handler> h, Options opt) : h_(std::move(h)), opt_(std::move(opt)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.method == "PRI" && r.url.path == "*" && r.proto_major == 2) {
      auto hj = w.Hijack();
      if (!hj.ok()) return;
      // The server counts the connection as long as it is served, past this return.
      hj->conn->Keep(std::move(hj->hold));
      Serve(std::move(hj->conn), std::string(kPreface.substr(0, 18)) + hj->buffered, r, nullptr);
      return;
    }
    const auto* settings = r.header.Values("Http2-Settings");
    if (HasToken(r.header, "Upgrade", "h2c") && HasToken(r.header, "Connection", "upgrade") && settings &&
        settings->size() == 1) {
      std::string text = (*settings)[0];
      while (text.size() % 4) text += '=';
      auto payload = crypto::Base64URLDecode(text);
      // The body is read whole before the switch and held of the process's budget until its
      // stream's handler takes it. One of unknown length, too large, or past what the budget
      // has room for now stays on HTTP/1.1 unread: the handler streams it there.
      // It counts against the share of the client the request came from.
      // What the server read of it before the handler started is leased already, and goes back
      // as it is read here: that much is leased again once it has been read.
      const int64_t declared = r.content_length;
      const std::string* client = r.client.empty() ? nullptr : &r.client;
      const size_t held = static_cast<size_t>(std::clamp<int64_t>(r.body_held, 0, std::max<int64_t>(declared, 0)));
      if (payload.ok() && declared >= 0 && declared <= static_cast<int64_t>(kMaxUpgradeBody) &&
          (static_cast<size_t>(declared) == held || Lease(static_cast<size_t>(declared) - held, client))) {
        const size_t first = static_cast<size_t>(declared) - held;
        auto body = io::ReadLimited(*r.body, static_cast<size_t>(declared));
        if (!body.ok() || body->size() != static_cast<size_t>(declared)) {
          if (first > 0) Unlease(first, client);
          http::Error(w, "400 Bad Request", 400);
          return;
        }
        if (held > 0 && !Lease(held, client)) {
          // Others took the room meanwhile: the request stays on HTTP/1.1 with what was read.
          if (first > 0) Unlease(first, client);
          r.body = std::make_unique<io::StringReader>(std::move(*body));
          r.body_held = 0;
          h_->ServeHTTP(w, r);
          return;
        }
        auto hj = w.Hijack();
        if (!hj.ok() ||
            hj->conn->Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n")) {
          Unlease(body->size(), client);
          return;
        }
        hj->conn->Keep(std::move(hj->hold));
        Serve(std::move(hj->conn), std::move(hj->buffered), r, &*payload, &*body);
        return;
      }
    }
    h_->ServeHTTP(w, r);
  }
  // A request that stays on HTTP/1.1 is its handler's, and so is what its route makes of the body.
  http::BodyRoute RouteBody(const http::Request& r) const override { return h_->RouteBody(r); }

 private:
  // The connection's limits are HTTP/2's from here (Core::Init and ArmRead set them).
  // An upgrade's body comes leased: it is the stream's to give back, or given back here.
  void Serve(std::unique_ptr<net::Conn> conn, std::string preread, http::Request& r, const std::string* settings,
             std::string* body = nullptr) {
    Options o = opt_;
    // The server's context (it ends when the server closes) is this connection's parent.
    if (!o.base_context.StopToken().stop_possible()) o.base_context = r.Context();
    auto core = std::make_shared<Core>(true, std::move(conn), o);
    core->handler = h_;
    core->SetPeer(r.remote_addr);
    if (core->Init()) {
      if (body) Unlease(body->size(), r.client.empty() ? nullptr : &r.client);
      return;
    }
    if (settings && core->Upgrade(*settings, r, std::move(*body))) return;
    Run(core, std::move(preread), true);
  }

 public:
  // heard: the peer has sent something already (the bytes of its HTTP/1.1 request, say).
  static void Run(const std::shared_ptr<Core>& core, std::string preread, bool heard) {
    core->EndWithContext();
    if (core->Parks()) {
      core->Start(std::move(preread), heard);
      return;
    }
    // A stream whose readiness no descriptor shows is read on this thread to its end.
    // The server's SETTINGS go from here unless an upgrade's stream already started the writer.
    if (core->WriterRunning() || core->SendInline()) core->ReadLoop(std::move(preread));
    core->Fail(nullptr);
    core->WaitWriter();
    core->WaitHandlers();
  }

 private:
  std::shared_ptr<http::Handler> h_;
  Options opt_;
};

}  // namespace

void ServeConn(std::unique_ptr<net::Conn> conn, std::string preread, std::shared_ptr<http::Handler> handler,
               const Options& opt) {
  std::string remote = conn->RemoteAddr();
  auto core = std::make_shared<Core>(true, std::move(conn), opt);
  core->handler = std::move(handler);
  core->SetPeer(std::move(remote));
  if (core->Init()) return;
  const bool heard = !preread.empty();
  H2CHandler::Run(core, std::move(preread), heard);
}

int64_t QueuedBytes() { return g_queued.load(std::memory_order_relaxed); }

std::shared_ptr<http::Handler> NewH2CHandler(std::shared_ptr<http::Handler> h, Options opt) {
  return std::make_shared<H2CHandler>(std::move(h), std::move(opt));
}

struct Transport::State {
  Dialer dial;
  Options opt;
  // Taken before a connection's own mutex.
  core::Mutex mu;
  std::vector<std::shared_ptr<Core>> conns TC_GUARDED_BY(mu);

  std::condition_variable cv;
  bool dialing TC_GUARDED_BY(mu) = false;

  // A connection with room for one more call (reserved for it), dialled when none has.
  // One dial at a time: calls that arrive together share the connection it makes.
  core::Result<std::shared_ptr<Core>> Pick() {
    {
      core::MutexLock l(mu);
      for (;;) {
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto& c) { return c->Dead(); }), conns.end());
        for (auto& c : conns)
          if (c->CanTakeStream()) {
            c->Reserve();
            return c;
          }
        if (!dialing) break;
        cv.wait(l);
      }
      dialing = true;
    }
    struct Done {
      State& s;
      ~Done() {
        core::MutexLock l(s.mu);
        s.dialing = false;
        s.cv.notify_all();
      }
    } done{*this};
    auto conn = TC_TRY(dial());
    auto c = std::make_shared<Core>(false, std::move(conn), opt);
    TC_CHECK(c->Init());
    c->Reserve();
    if (c->Parks()) {
      c->StartClient();
    } else {
      TC_CHECK(c->StartWriter());
      try {
        core::Go("http2-read", [c] {
          c->ReadLoop({});
          c->Fail(nullptr);
        });
      } catch (const std::exception& e) {
        auto err = core::Errorf("http2: no thread for the reader: %s", e.what());
        c->Fail(err);  // the writer ends with it
        return err;
      }
    }
    core::MutexLock l(mu);
    conns.push_back(c);
    return c;
  }
};

Transport::Transport(Dialer dial, Options opt) : st_(std::make_shared<State>()) {
  st_->dial = std::move(dial);
  st_->opt = std::move(opt);
}

Transport::~Transport() {
  std::vector<std::shared_ptr<Core>> conns;
  {
    core::MutexLock l(st_->mu);
    conns.swap(st_->conns);
  }
  for (auto& c : conns) c->Fail(nullptr);
}

void Transport::CloseIdleConnections() {
  std::vector<std::shared_ptr<Core>> idle;
  {
    core::MutexLock l(st_->mu);
    for (auto it = st_->conns.begin(); it != st_->conns.end();) {
      if ((*it)->Idle()) {
        idle.push_back(*it);
        it = st_->conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : idle) c->Terminate();
}

size_t Transport::NumConns() const {
  core::MutexLock l(st_->mu);
  size_t n = 0;
  for (auto& c : st_->conns)
    if (!c->Dead()) n++;
  return n;
}

namespace {

// Sends a request body as it is read; ends with the call.
void PumpBody(std::shared_ptr<Core> c, std::shared_ptr<Stream> st, std::shared_ptr<io::Reader> body) {
  std::string buf(16 << 10, '\0');
  for (;;) {
    auto n = body->Read(buf.data(), buf.size());
    if (!n.ok()) {
      c->Reset(st, NGHTTP2_CANCEL);
      return;
    }
    if (*n == 0) {
      c->CloseSend(st, {});
      return;
    }
    if (c->Send(st, std::string_view(buf.data(), *n))) return;
  }
}

// A call sent whose reply's head has yet to come: the reply made ready for it.
struct Sent {
  std::shared_ptr<Core> c;
  std::shared_ptr<Stream> st;
  std::unique_ptr<http::Response> resp;
};

// The reply's head, complete, into resp; it no longer changes.
void TakeHead(const Stream& st, std::string url, http::Response& resp) {
  resp.status_code = st.status;
  resp.header = st.header;
  resp.content_length = st.content_length;
  resp.status = core::Sprintf("%d %s", resp.status_code, http::StatusText(resp.status_code));
  resp.proto = "HTTP/2.0";
  resp.url = std::move(url);
}

// A call that waits for its head with no thread: woken by its stream, it looks again.
struct HeadWait : std::enable_shared_from_this<HeadWait> {
  Sent sent;
  std::string url;
  std::function<void(core::Result<std::unique_ptr<http::Response>>)> done;
  void Look() {
    core::Error err;
    auto self = shared_from_this();
    if (!sent.c->HeadOrWake(
            sent.st, [self] { self->Look(); }, &err))
      return;
    auto cb = std::move(done);
    if (err) {
      // The reply goes, and with it its stream: the caller hears the error alone.
      sent.resp.reset();
      return cb(err);
    }
    TakeHead(*sent.st, std::move(url), *sent.resp);
    cb(std::move(sent.resp));
  }
};

// Sends req on a connection of state with room for it; the reply's head is still to come.
core::Result<Sent> StartCall(Transport::State& state, http::Request& req) {
  // The fields may be turned back into HTTP/1 lines further on: none may hold a line break.
  TC_CHECK(http::CheckHeader(req.header));
  bool with_body = req.body && req.content_length != 0;
  std::shared_ptr<io::Reader> out;
  if (with_body) out = std::move(req.body);
  // A body in memory goes out as the connection sends, from whichever thread that is; so does
  // one that wakes its reader (a server's request body being relayed), as far as it has come.
  // Any other may wait on its producer at any read (a client's upload being relayed, of a
  // known length or not) while the reply already streams back to the caller: it is read on a
  // pool thread that lasts as long as the body, so neither end waits for the other.
  const bool in_memory = out && out->InMemory();
  const bool wakes = out && !in_memory && out->Wakes();
  const bool pulled = in_memory || wakes;
  std::shared_ptr<Core> c;
  std::shared_ptr<Stream> st;
  // A connection that went away between the choice and the request gets one more try.
  for (int attempt = 0;; attempt++) {
    c = TC_TRY(state.Pick());
    auto s = c->Submit(req, with_body, pulled ? out : nullptr, wakes);
    if (s.ok()) {
      st = std::move(*s);
      break;
    }
    if (attempt > 0) return s.error();
  }
  if (with_body && !pulled && !http::ConnThreads().TryPost([c, st, out] { PumpBody(c, st, out); })) {
    c->Reset(st, NGHTTP2_CANCEL);
    c->Discard(st);
    return core::Errorf("http2: no thread for the request body");
  }
  auto resp = std::make_unique<http::Response>();
  auto body = std::make_unique<StreamBody>(c, st, resp.get());
  // The caller giving up resets the call.
  body->ResetWhenDone(req.Context());
  resp->body = std::move(body);
  return Sent{std::move(c), std::move(st), std::move(resp)};
}

}  // namespace

core::Result<std::unique_ptr<http::Response>> Transport::RoundTrip(http::Request& req) {
  Sent sent = TC_TRY(StartCall(*st_, req));
  TC_CHECK(sent.c->WaitHead(sent.st));
  TakeHead(*sent.st, req.url.String(), *sent.resp);
  return std::move(sent.resp);
}

void Transport::RoundTripAsync(http::Request& req,
                               std::function<void(core::Result<std::unique_ptr<http::Response>>)> done) {
  auto sent = StartCall(*st_, req);
  if (!sent.ok()) return done(sent.error());
  auto wait = std::make_shared<HeadWait>();
  wait->sent = std::move(*sent);
  wait->url = req.url.String();
  wait->done = std::move(done);
  wait->Look();
}

}  // namespace http2
