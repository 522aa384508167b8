#pragma once
// HTTP/2 over any net::Conn (cleartext by prior knowledge or upgrade, or inside TLS the
// caller made), behind the same Request, ResponseWriter and Response as HTTP/1.1. Bodies
// stream both ways under HTTP/2's flow control: a handler reads the request while it writes
// the reply, and the client hands the reply over while the request body is still going out,
// so a call whose every message waits for the previous answer never stalls.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/net/net.h"

namespace http2 {

struct Options {
  // Streams the peer may have open at once on one connection (advertised). A server counts
  // the streams whose handler still runs too, and refuses the rest with REFUSED_STREAM.
  uint32_t max_concurrent_streams = 100;
  // What this end takes in before the reader drains it (or, for a body read whole before its
  // handler starts, before the connection holds it): per stream and per connection.
  int32_t stream_window = 1 << 20;
  int32_t conn_window = 16 << 20;
  // Limits on what a peer can make a connection hold; zero turns one off.
  // Server side: the client's preface and first SETTINGS must arrive within this.
  core::Duration preface_timeout = 10 * core::Second;
  // Server side: no frame from the peer for this long ends the connection with GOAWAY.
  // While streams are open a PING goes out halfway, so a live but quiet peer answers it.
  core::Duration idle_timeout = 120 * core::Second;
  // A write to the connection that makes no progress for this long ends it; a stream whose
  // body waits that long for the peer's window is reset.
  core::Duration write_timeout = 60 * core::Second;
  // Server side: a request body that waits for more ends its stream once it has brought less
  // than min_body_rate bytes a second on average over a body_rate_window that lies after its
  // first body_rate_window (counted from the request's HEADERS): answered 408 while no reply
  // head was submitted on the stream (its handler not started, or one that parked its reply or
  // waits for the body first, its later head and writes then going nowhere), else reset with
  // CANCEL; a handler's read fails as a timeout. A peer that trickles a body holds its stream
  // no longer than that. It applies until the handler starts a reply with a body: from then on
  // a quiet request side is a two-way call's own.
  // Zero in either turns it off.
  int64_t min_body_rate = 1024;
  core::Duration body_rate_window = 10 * core::Second;
  // Server: says of a request's head that its body is a stream its handler reads as it comes
  // (a tunnel's leg), so the handler starts at once rather than once the body is whole, as for
  // gRPC, CONNECT and requests that expect 100-continue.
  std::function<bool(const http::Header&)> streamed_body;
  // Server: a request body of up to this much (by its declared length, or as it comes when it
  // declares none) that its route takes whole (http::Handler::RouteBody) is read whole before
  // its handler starts, past what it may hold in memory into a temporary file under
  // http::BodyBudget::Spill(); a reply the peer's windows hold back is kept the same way, up to
  // this much per stream, so its handler returns. Zero: no spilling (bodies past what a stream
  // holds are read by their handlers as they come, and replies wait for the peer).
  int64_t spill_limit = int64_t{64} << 20;
  // Where spilled bodies' files are made; empty: $TMPDIR, else /tmp.
  std::string spill_dir;
  // Decoded header fields of one stream, trailers included, counted as HTTP/2 counts them
  // (name, value and 32 bytes each); past it the stream is reset, the connection goes on.
  size_t max_header_list_bytes = 64 << 10;
  // Server side: the parent of every request's context (each stream's own ends with the
  // stream); when it ends, the connection is closed.
  ctx::Context base_context;
  // Failures of the server itself (a handler that threw); default: standard error.
  std::function<void(const std::string&)> error_log;
};

// Serves HTTP/2 on conn until the peer goes away, the connection fails or the context of
// opt ends; each stream runs the handler on a thread of the handler pool once its request body
// is whole (within Options::spill_limit and the route's cap; a body declared past the route's
// cap goes to its handler at once, unread), or, for a route that streams its bodies or one past
// the spill limit, once the body holds what a stream may before its handler reads (past that the
// handler reads the rest as it comes); while the body comes the connection's reader holds it and
// no thread waits for it, and one that comes slower than min_body_rate is answered 408. A
// request without a body, a gRPC call, a CONNECT and a streamed_body start at once. A stream
// asking to continue is told to once its body is to be held whole, or else at its body's first
// read (none when answered unread); its handler sees no Expect. A reply the
// peer's windows hold back is kept by the connection (in memory within its budget, then in a
// file), so its handler returns; a stream whose peer takes none of it for the write limit is
// reset. As on HTTP/1.1, a reply's first bytes (up to http::kBufferBeforeChunking) wait for
// the handler's Flush, its next write or its return, so a short reply goes out whole in one
// write. A handler may park its reply (http::ResponseWriter::Park): its stream then stays open
// with no thread until the handler's resume runs the rest on the pool. preread holds bytes
// already read from conn (the client's preface among them). A connection whose descriptor
// shows its readiness (net::Conn::PollFd) waits for its peer on the process's reactor, holding
// no thread, and this returns at once: what it sends goes from the thread that made it (the
// reactor, a handler), and what the socket had no room for from the reactor once it has; any
// other is read on the calling thread and written from a thread of its own, and this returns
// once every handler of the connection has returned.
void ServeConn(std::unique_ptr<net::Conn> conn, std::string preread, std::shared_ptr<http::Handler> handler,
               const Options& opt = {});

// Body bytes every HTTP/2 connection of the process has queued in memory to send (servers'
// replies, clients' requests) that its peer has not taken yet (what a server's reply keeps in
// its spill file is not counted here, but under http::BodyBudget::Spill()); one connection
// queues at most 1 MiB,
// all of them together at most what http::BodyBudget::Process() has room for. While that
// budget is spent, servers refuse new streams with REFUSED_STREAM, and writers wait for room
// under the write limit.
int64_t QueuedBytes();

// Lets an HTTP/1.1 server speak cleartext HTTP/2 too: a connection that opens with the
// HTTP/2 preface, or a request that asks to upgrade to "h2c", is taken over and served as
// HTTP/2 by the same handler (the upgrading request becomes its first stream, its body read
// before the switch and held of http::BodyBudget::Process() until the handler takes it). An
// upgrade whose body has no declared length, is over 1 MiB or finds no room in the budget
// stays on HTTP/1.1, as does every other request: to the handler unchanged. A connection
// taken over is served as ServeConn serves one, and the server counts it (as taken over, its
// destructor waiting for it) until it has ended and its handlers have returned.
std::shared_ptr<http::Handler> NewH2CHandler(std::shared_ptr<http::Handler> h, Options opt = {});

// The client: HTTP/2 connections made by a dialer (in clear or TLS, as the dialer decides),
// each carrying as many calls at once as its peer allows; another is dialled when every one
// is full or gone. A connection whose descriptor shows its readiness (net::Conn::PollFd: a
// socket, TLS over one) waits for its peer on the process's reactor, holding no thread: calls
// send from their callers' threads and wait there for their replies. Any other is read on a
// thread of its own and written from another.
class Transport {
 public:
  using Dialer = std::function<core::Result<std::unique_ptr<net::Conn>>()>;
  explicit Transport(Dialer dial, Options opt = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and returns once the reply's head arrived. A body is taken from the
  // request: one in memory (io::Reader::InMemory), or one that wakes its reader
  // (io::Reader::Wakes: a server's request body being relayed), goes out as the peer's windows,
  // the socket and its source let it, holding no thread; any other is sent as it is read, on a
  // pool thread of its own (http::ConnThreads) that ends with the body or the call. The
  // request's context ending resets the call. The reply's trailer fields are in its
  // trailer once its body was read to the end.
  core::Result<std::unique_ptr<http::Response>> RoundTrip(http::Request& req);
  // RoundTrip without a thread waiting for the head: done gets the reply once its head came,
  // or the error, on the thread that read the head or ended the call (a connection's reader,
  // the reactor), where it must not wait; or on this one, before this returns, when the call
  // failed to start. Reading the reply's body is the caller's, as after RoundTrip.
  void RoundTripAsync(http::Request& req, std::function<void(core::Result<std::unique_ptr<http::Response>>)> done);
  // Closes the connections that carry no call.
  void CloseIdleConnections();
  // Connections open now.
  size_t NumConns() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace http2
