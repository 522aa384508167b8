#pragma once
// What one client may hold of what every client of the process shares, keyed by its address
// (net::ShareKey: an IPv6 address by its /64): places under each listener's connection cap,
// and requests served at once (an HTTP/1.1 request from its head to its reply's end, an
// HTTP/2 stream from its HEADERS to its end), which is what holds handler threads. A client
// past its share is refused (503, REFUSED_STREAM for HTTP/2) while every other one is served.
// The body budget's share is the budget's own (BodyBudget::SetClientShare).
//
// Behind a trusted proxy every client arrives from one address: connections from one are not
// counted against a share at accept, and their requests count against the forwarded client's
// share once the head is read (as ClientAddress reads it).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/time.h"
#include "platform/net/ip.h"

namespace core {
class TaskPool;
}

namespace http {

// The threads the process's HTTP handlers run on (HTTP/1.1 requests and HTTP/2 streams of
// every server), at most HandlerThreadsMax() of them: past it a handler waits for a thread
// that is free, while its connection waits on the reactor. A thread whose handler is done
// waits a few seconds for the next one, so a request does not start a thread of its own. A
// handler that takes its connection over leaves the pool (TaskPool::Leave) with its thread.
core::TaskPool& HandlerThreads();
size_t HandlerThreadsMax();
// A handler for the pool, started through StartHandler.
struct HandlerJob {
  // The handler, on a thread of the pool.
  std::function<void()> run;
  // In its place once it has waited past HandlerWait(), on a connection's thread (ConnThreads),
  // run never called: it answers the request 503 and gives back what the request holds.
  std::function<void()> late;
  // In its place when no thread could be had for it (nor for late), on whatever thread finds
  // so, the reactor's among them: it must not wait.
  std::function<void()> lost;
};
struct HandlerClient;
// The same as one object, for a caller that makes one per request anyway (an HTTP/2 stream):
// the three closures and the pool's own wrapper would cost an allocation each.
class HandlerTask {
 public:
  virtual ~HandlerTask() = default;
  // HandlerJob's run, late and lost; exactly one of them is called.
  virtual void Run() = 0;
  virtual void Late() = 0;
  virtual void Lost() = 0;

 private:
  friend struct HandlerTasks;
  // Its client, kept while it waits or runs: the caller's reference may go first.
  std::shared_ptr<HandlerClient> client_;
};
// Starts a handler of client on HandlerThreads(): at once while the pool has a thread free;
// past it the handler waits, with each client's own, and as threads free the waiting client
// with the fewest handlers running goes first (among equals, the one started longest ago), so
// a client with nothing running waits only for the next thread that frees, whatever others
// queue. False (job dropped, nothing of it called) when no thread could be had now.
[[nodiscard]] bool StartHandler(const std::string& client, HandlerJob job);
// A client of the pool, for a caller that starts many of its handlers (a connection): kept, it
// spares each start the look-up by key. The same one while anyone keeps it.
struct HandlerClient;
std::shared_ptr<HandlerClient> HandlerClientOf(const std::string& client);
[[nodiscard]] bool StartHandler(const std::shared_ptr<HandlerClient>& client, HandlerJob job);
// As StartHandler of a job; false: task destroyed, nothing of it called.
[[nodiscard]] bool StartHandler(const std::shared_ptr<HandlerClient>& client, std::unique_ptr<HandlerTask> task);
// From a handler that takes its connection over: its thread leaves the pool (TaskPool::Leave)
// and gives its place to the next handler that waits.
void LeaveHandlerThreads();
// Handlers waiting for a thread of the pool.
size_t HandlersWaiting();
// Threads for work that lasts as long as a connection (a connection without a descriptor the
// reactor can watch, an HTTP/2 connection's writer): as many as there are, which the caps on
// connections bound. Never the handlers' pool: they would starve it, or wait on it.
core::TaskPool& ConnThreads();

class Header;
class Request;

class ClientShares;

// What one client has running at once; a connection keeps its client's, so a request
// counts with one atomic step instead of a look-up every connection shares.
struct ClientCount {
  // Each on a line of its own: a request takes and gives back both, from every thread serving
  // the client, and on one line each step would also wait for the other's.
  alignas(64) std::atomic<size_t> running{0};
  // Handlers of the client that run at once, each on a thread of the handler pool.
  alignas(64) std::atomic<size_t> handling{0};
};

// One place counted against a client's share (Count of its ClientCount), given back when
// destroyed. Move-only.
template <std::atomic<size_t> ClientCount::*Count>
class SharePlace {
 public:
  SharePlace() = default;
  SharePlace(SharePlace&& o) noexcept : c_(std::exchange(o.c_, nullptr)), keep_(std::move(o.keep_)) {}
  SharePlace& operator=(SharePlace&& o) noexcept {
    if (this != &o) {
      Release();
      c_ = std::exchange(o.c_, nullptr);
      keep_ = std::move(o.keep_);
    }
    return *this;
  }
  ~SharePlace() { Release(); }
  void Release() {
    if (c_) (c_->*Count).fetch_sub(1, std::memory_order_relaxed);
    c_ = nullptr;
    keep_.reset();
  }
  bool held() const { return c_ != nullptr; }

 private:
  friend class ClientShares;
  explicit SharePlace(std::shared_ptr<ClientCount> c) : c_(c.get()), keep_(std::move(c)) {}
  // A place on a count its caller keeps for longer (ClientShares::TakeRequest of a
  // ClientCount&): no reference of its own, which every request of the client would move.
  explicit SharePlace(ClientCount& c) : c_(&c) {}
  ClientCount* c_ = nullptr;
  std::shared_ptr<ClientCount> keep_;
};

// A request served: an HTTP/1.1 request from its head to its reply's end, an HTTP/2 stream
// from its HEADERS to its end.
using RequestPlace = SharePlace<&ClientCount::running>;
// A handler running on the handler pool, until it returns or takes its connection over.
using HandlerPlace = SharePlace<&ClientCount::handling>;

class ClientShares {
 public:
  static constexpr size_t kDefaultConnsPerListener = 256;
  static constexpr size_t kDefaultRequests = 512;
  static constexpr size_t kDefaultHandlerThreads = 256;

  ClientShares();
  ~ClientShares();
  ClientShares(const ClientShares&) = delete;
  ClientShares& operator=(const ClientShares&) = delete;

  // The process's own, which every server in it takes unless its options name others.
  static ClientShares& Process();

  // Set at start-up; zero: no share.
  void SetConnsPerListener(size_t n);
  size_t ConnsPerListener() const;
  void SetRequests(size_t n);
  size_t Requests() const;
  // Handlers at once (zero: no share); the default is an eighth of the handler pool.
  void SetHandlers(size_t n);
  size_t Handlers() const;
  // The proxies in front (default: loopback, the front web server on the same machine).
  void SetTrustedProxies(std::vector<net::IPNet> nets);
  // Whether a peer ("host:port" or a host) is one of the trusted proxies.
  bool Trusted(std::string_view peer) const;

  // The key a request's shares count against: the forwarded client's behind a trusted proxy,
  // else the peer's.
  std::string KeyOf(const Request& r) const;
  std::string KeyOf(std::string_view remote_addr, const Header& h) const;

  // The count of client's running requests; the same one while anyone keeps it.
  std::shared_ptr<ClientCount> CountOf(const std::string& client);
  // A place for one more request of client into place; false (place left empty) when the
  // client is at its share.
  bool TakeRequest(const std::string& client, RequestPlace& place);
  bool TakeRequest(const std::shared_ptr<ClientCount>& count, RequestPlace& place);
  // The same for a caller that keeps count for longer than the place (a connection keeps its
  // client's): the place holds no reference to it.
  bool TakeRequest(ClientCount& count, RequestPlace& place);
  size_t RequestsOf(const std::string& client) const;
  // A place for one more handler of client; false when the client is at its share.
  bool TakeHandler(const std::shared_ptr<ClientCount>& count, HandlerPlace& place);
  bool TakeHandler(ClientCount& count, HandlerPlace& place);
  bool TakeHandler(const std::string& client, HandlerPlace& place);
  size_t HandlersOf(const std::string& client) const;

  struct State;

 private:
  std::unique_ptr<State> st_;
};

// The key of a peer ("host:port", or a host) for its shares: net::ShareKey of its host.
std::string PeerKey(std::string_view peer);

// The program's settings for its shares, at start-up: bytes of the body budget (zero: an eighth
// of it), connections per listener and requests at once (zero: no share; less than zero is
// taken as zero).
void SetClientShares(int64_t body_bytes, int64_t conns_per_listener, int64_t requests);
// The longest body a route of the program takes whole, at start-up (a setting that raises a
// route's cap past the spill limit): the disk budget for spilled bodies (BodyBudget::Spill),
// which holds it until its handler starts, and the memory budget (BodyBudget::Process), which
// counts what the route reads of it, are each raised to hold one such body in a client's share,
// and in all, where they hold less. Past either share it would be refused 503 from its head,
// however little else the client held. Never lowers anything; zero or less changes nothing.
void SetLargestWholeBody(int64_t bytes);
// The handler pool's size (zero or less: the default) and each client's share of it (zero or
// less: an eighth of it).
void SetHandlerThreads(int64_t threads, int64_t per_client);
// How long a handler waits for a thread of the pool before its request is answered 503
// (REFUSED_STREAM for HTTP/2) without it; zero or less: the default.
inline constexpr core::Duration kDefaultHandlerWait = 10 * core::Second;
void SetHandlerWait(core::Duration wait);
core::Duration HandlerWait();

}  // namespace http
