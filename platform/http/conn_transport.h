#pragma once
// HTTP/1.1 over connections the caller dials (multiplexed tunnel streams, which libcurl
// cannot use), with a few idle connections kept for reuse.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/http/client.h"
#include "platform/net/net.h"

namespace http {

// The request head as the transport writes it. body_length < 0: a chunked body follows.
core::Result<std::string> ConnTransportHead(const Request& req, int64_t body_length);
// The same head appended to out, whose room a caller may keep from one request to the next.
core::Error AppendConnTransportHead(std::string& out, const Request& req, int64_t body_length);

// RoundTripAsync fails so once its peer took the request slower than the transport's floor
// (ConnTransport::SetMinRate).
extern const core::Error& ErrSiteTooSlow;  // "http: the site took the request too slowly"

class ConnTransport {
 public:
  using Dialer = std::function<core::Result<std::unique_ptr<net::Conn>>()>;
  // At most max_idle connections wait for reuse; one that waited longer than max_idle_time
  // is closed instead of reused (zero: no limit), so a peer that lets idle connections go
  // after a limit of its own, longer than this, is not sent a request as it closes.
  explicit ConnTransport(Dialer dial, size_t max_idle = 2, core::Duration max_idle_time = {});
  // Runs fn once after d (on the caller's timer); fn must not block.
  using Scheduler = std::function<void(core::Duration d, std::function<void()> fn)>;
  // With max_idle_time set, an idle connection is closed once it has waited that long
  // rather than at the next TakeIdle, which may be long in coming; fn closes those due.
  ConnTransport(Dialer dial, size_t max_idle, core::Duration max_idle_time, Scheduler schedule);
  ~ConnTransport();

  // Sends the request (its body is read whole first) and returns once the reply's head
  // arrived; the connection goes back to the idle set when the body has been read to
  // its end.
  core::Result<std::unique_ptr<Response>> RoundTrip(Request& req);

  // How long a wait on the peer that holds no thread may last: RoundTripAsync's for room to
  // write and for the reply's head (the whole head, which a trickle does not renew), and a
  // reply body's for its next bytes when read with ReadOrWake. Zero: until the peer ends the
  // connection. Set before the transport is shared.
  void SetWaitLimit(core::Duration d);
  // RoundTripAsync's request keeps at least bytes_per_second on average over any window of the
  // time it waits for room at the peer, from the end of its first window on, or it fails with
  // ErrSiteTooSlow: a peer taking a few bytes now and then renews the wait limit, not this.
  // Zero: no floor. By default the server's floor (ServerOptions::min_rate over rate_window).
  // Set before the transport is shared.
  void SetMinRate(int64_t bytes_per_second, core::Duration window);
  // Dials without waiting: done gets the connection or the error once, on any thread, where it
  // must not wait. RoundTripAsync dials so when it has one; else with the dialer, on its
  // caller's thread, and, when a kept connection turns out gone, on a thread of ConnThreads()
  // (the reactor's must not wait for a dial). Set before the transport is shared.
  using AsyncDialer = std::function<void(std::function<void(core::Result<std::unique_ptr<net::Conn>>)>)>;
  void SetAsyncDialer(AsyncDialer dial);
  using Done = std::function<void(core::Result<std::unique_ptr<Response>>)>;
  // RoundTrip with no thread waiting on the peer: the request goes out and the reply's head is
  // waited for on the process's reactor, and done gets the reply (or the error, as RoundTrip
  // reports it) on the reactor's thread, where it must not wait; or on this one, before this
  // returns, when the exchange failed at once. A body whole in memory (io::Reader::InMemory)
  // goes out with the head; one that wakes its reader (io::Reader::Wakes: a body in the server's
  // file) follows it a piece at a time, each read without waiting once the connection took the
  // last, by its declared length (chunked without one), and is let go once sent; a request whose
  // body was under way is not sent again. Any other body, or a connection that shows no
  // readiness (net::Conn::PollFd), is served as RoundTrip serves it, on this thread. Reply
  // bodies of connections that show it wake their reader (io::Reader::Wakes).
  void RoundTripAsync(std::shared_ptr<Request> req, Done done);
  void CloseIdleConnections();
  // The idle set, for code that carries exchanges over the same connections itself: a
  // connection taken is the caller's; one put back must be between exchanges.
  std::unique_ptr<net::Conn> TakeIdle();
  void PutIdle(std::unique_ptr<net::Conn> c);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace http
