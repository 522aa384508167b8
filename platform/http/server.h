#pragma once
// The HTTP/1.1 server with blocking handlers, over any net::Listener or net::Conn. A
// connection whose descriptor shows its readiness (TCP, unix sockets) waits on the process's
// reactor, holding no thread, for its first head, the rest of a head, its body (in memory up to
// 1 MiB, past it spilled to a temporary file up to ServerOptions::spill_limit), the end of a
// reply its peer is slow to take (in memory up to 1 MiB, past it in a temporary file under the
// disk budget in its client's share, while the handler is done or goes on) and (after a second
// idle) its next request; a thread serves it while a request is answered, and not while a reply
// its handler parked (ResponseWriter::Park) waits for its resume, reading nothing of the
// connection but watching for its peer's end. Shutdown stops accepting, closes idle connections
// and waits for active ones up to a limit.
#include <functional>
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"
#include "platform/net/conncap.h"
#include "platform/net/net.h"

namespace http {

extern const core::Error& ErrServerClosed;  // "http: Server closed"
// A request body read fails so once its peer sends it slower than the server's floor
// (ServerOptions::min_rate); the server answers 408 when the handler's reply has not gone yet.
extern const core::Error& ErrBodyTooSlow;  // "http: request body arrived too slowly"

// The reply-writing rules of the server, for fronts that write replies themselves.
// Replies that end within this many bytes get a Content-Length instead of chunks.
inline constexpr size_t kBufferBeforeChunking = 2048;
std::string HTTPDate(core::Time t);
bool BodyAllowedForStatus(int status);
// "Key: value" lines; a CR or LF in a value goes out as a space.
void AppendHeaderLines(std::string& out, const Header& h);

enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };

// Whether what is left of the body of a request this server gives its handler is in the
// server's memory (it came with its head, or was read whole first), so that reading it waits on
// no peer. Asked on the handler's thread; false for a body the handler replaced.
bool BodyHere(const Request& r);
// Whether what is left of it waits on no peer, being in memory (BodyHere) or whole in the
// server's temporary file (ServerOptions::spill_limit: a body past the read-ahead, or a chunked
// one, read whole before its handler started). Asked on the handler's thread.
bool BodyWhole(const Request& r);
// Hands what is left of a body still coming (not BodyWhole) to a loop that reads it without a
// thread (io::Reader::Wakes; a client asking to continue is told to now): a reply parked after
// this (ResponseWriter::Park) leaves the body to that loop, read through the connection until
// its end or the end of the exchange, the server's floor and limits applying as to any read of
// it. A chunked body handed over past the spill limit is read from its file first, a piece at a
// time off the loop under the body budget (as TakeSpilledBody's reader reads), the file and its
// lease going back once read or once the exchange ends. Asked on the handler's thread; false
// when the connection cannot be waited on so.
bool BodyStreams(Request& r);
// What is left of a body whole in the server's file (BodyWhole, not BodyHere), taken from the
// request, which reads nothing more of it: a reader a loop may relay without a thread
// (io::Reader::Wakes), the file and its lease of the spill budget going with it. Null for any
// other body.
std::unique_ptr<io::Reader> TakeSpilledBody(Request& r);

struct ServerOptions {
  // Every listener gets these unless it asks otherwise; zero means no limit.
  // The whole request head must arrive within this, counted from its first byte (from the
  // accept for a connection's first request): a peer trickling bytes gains nothing.
  core::Duration read_header_timeout = 10 * core::Second;
  // Each read of a request (the body included) may block this long; zero: body_read_timeout.
  core::Duration read_timeout{};
  // Writes of a reply that wait this long in all for the peer while less than 64 KiB goes out
  // end the connection (the waits add up across the reply's writes): a peer that never reads
  // (and pipelines requests) holds no thread for long, even one whose kernel takes a few bytes
  // now and then, while a slow reader that keeps taking bytes of a large reply is served to the
  // end. Zero: no limit.
  core::Duration write_timeout = 60 * core::Second;
  // Wait for the next request on a kept-alive connection; zero: read_timeout.
  core::Duration idle_timeout = 120 * core::Second;
  // A body read that makes no progress for this long ends the request (when read_timeout
  // is zero).
  core::Duration body_read_timeout = 60 * core::Second;
  // A request body and a reply each keep at least min_rate bytes a second on average over any
  // rate_window of the time the server waits on the peer for them, from the end of their first
  // window on, or the connection ends (a body with 408 while its reply can still go): a peer
  // trickling a byte now and then renews no per-read limit. The reply's count runs for the
  // connection's life, across its replies. Zero: no floor.
  int64_t min_rate = 1024;
  core::Duration rate_window = 10 * core::Second;
  // Connections one client address (an IPv6 address by its /64) holds at once under this
  // listener's cap; past it the next is answered 503 and closed. Connections from a trusted
  // proxy (ClientShares) are not counted so. Less than zero: the process's setting
  // (ClientShares::Process().ConnsPerListener()); zero: no share.
  int64_t max_conns_per_client = -1;
  // Connections served at once per listener, counted until each ends: a connection a
  // handler took over (websocket, RTSP, HTTP/2) keeps its place for as long as it lives.
  // The next one waits in the listen backlog; once within 10% of the cap the server closes
  // idle kept-alive connections first. Connections handed in by ServeConn without a place
  // of their own count against one more cap of this size. Zero: no cap.
  size_t max_conns = 4096;
  size_t max_header_bytes = 1 << 20;
  bool keep_alives = true;
  // A reply that leaves the request's body unread ends the connection: it is half-closed
  // and what the peer still sends is read and dropped, at most this many bytes for at
  // most this long, before the close. Closing on unread bytes resets the connection, and
  // a peer still sending (a proxy forwarding the body) loses the reply. Zero: close at once.
  size_t linger_bytes = 128 << 20;
  core::Duration linger_timeout = 5 * core::Second;
  // Says of a request's head that its body is a stream its handler reads as it comes and
  // answers long before the declared end (a tunnel's leg): such a body goes to its handler at
  // once instead of being read whole first. Unset: every small body is read whole first.
  std::function<bool(const Header&)> streamed_body;
  // A body past what the server reads ahead in memory (1 MiB), declared at most this long (or
  // chunked, up to this long), or at most its route's cap when the route states one (above this
  // limit too: such a route's handler never waits on its client), is still read whole before its
  // handler starts: the reactor writes it to an unlinked temporary file as it comes, under the
  // process's disk budget for such bodies (BodyBudget::Spill, in the client's share), and the
  // handler reads it from there. A slow upload then holds no thread. The handler's route is
  // asked first (Handler::RouteBody): a body it streams, or one declared longer than its cap,
  // goes to the handler at once, as do longer declared bodies, streamed ones (streamed_body)
  // and ones without a file (a body past its client's share of the disk budget, or with the
  // budget spent, is refused 503 from its head, a chunked one once it outgrows what it has of
  // it: read as it came, it would hold a handler's thread; a body asking to continue is told 100 by
  // the server first, unless it goes to its handler at once); a chunked one past its route's cap
  // goes to the handler as one declared that long, unread, and past this limit, when its route
  // states no cap, goes on from the file and then the connection. Zero: no spilling (of replies
  // either).
  int64_t spill_limit = int64_t{64} << 20;
  // Where spilled bodies' files are made; empty: $TMPDIR, else /tmp.
  std::string spill_dir;
  // Server-side failures (a handler that threw, broken requests); default: stderr.
  std::function<void(const std::string&)> error_log;
  // Every state change of a connection.
  std::function<void(const net::Conn&, ConnState)> conn_state;
  // The parent of every request's context; cancelled when the server closes.
  ctx::Context base_context;
};

class Server {
 public:
  explicit Server(std::shared_ptr<Handler> handler, ServerOptions options = {});
  ~Server();  // closes and waits for connection threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on address and serves until Shutdown or Close (then ErrServerClosed).
  core::Error ListenAndServe(std::string_view address);
  // Serves the listener until Shutdown or Close (then ErrServerClosed); the server
  // owns the listener.
  core::Error Serve(std::unique_ptr<net::Listener> listener);
  // Serves one connection, tracked like accepted ones. The slot is
  // the place the connection holds under the cap of the listener it came from (a front that
  // hands connections over keeps counting them so); it is given back when the connection
  // ends, or goes with it to a handler that takes it over. Without one the connection takes
  // a place under this server's own cap for handed connections, and when there is none it
  // is answered 503 and closed at once.
  void ServeConn(std::unique_ptr<net::Conn> conn, net::ConnSlot slot = {});

  // Stops accepting, closes idle connections (and new ones idle for 5 s), waits for
  // the others to finish their exchange; connections a handler took over are not waited for. Fails with
  // ctx::DeadlineExceeded when the limit (zero: none) passes first; the remaining connections are left running.
  core::Error Shutdown(core::Duration limit);
  // Closes listeners and every connection at once.
  core::Error Close();

  // Connections by state, for tests and metrics.
  size_t CountConns(ConnState state) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
