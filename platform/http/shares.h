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
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/ip.h"

namespace core {
class TaskPool;
}

namespace http {

// The threads the process's HTTP handlers run on (HTTP/1.1 requests and HTTP/2 streams of
// every server): a thread whose handler is done waits a few seconds for the next one, so a
// request does not start a thread of its own. As many as there are handlers at once, which
// the shares of requests per client and the body budget bound.
core::TaskPool& HandlerThreads();

class Header;
class Request;

class ClientShares;

// What one client has running at once; a connection keeps its client's, so a request
// counts with one atomic step instead of a look-up every connection shares.
struct ClientCount {
  std::atomic<size_t> running{0};
};

// One request counted against its client's share, given back when destroyed. Move-only.
class RequestPlace {
 public:
  RequestPlace() = default;
  RequestPlace(RequestPlace&& o) noexcept : c_(std::move(o.c_)) {}
  RequestPlace& operator=(RequestPlace&& o) noexcept;
  ~RequestPlace() { Release(); }
  void Release();

 private:
  friend class ClientShares;
  explicit RequestPlace(std::shared_ptr<ClientCount> c) : c_(std::move(c)) {}
  std::shared_ptr<ClientCount> c_;
};

class ClientShares {
 public:
  static constexpr size_t kDefaultConnsPerListener = 256;
  static constexpr size_t kDefaultRequests = 512;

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
  size_t RequestsOf(const std::string& client) const;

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

}  // namespace http
