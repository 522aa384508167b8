#pragma once
// An outside host for tests: a network namespace of the test process's own, joined to this
// machine by a veth pair whose two addresses (a /30 of 198.18.0.0/15, the range set aside
// for benchmarking, so no real network's) are picked free for the process. A program under
// test that listens on all addresses is reached at the host end of the pair and sees the
// peer's address, which no internal network of the programs' settings holds; the machine's
// own interface address would be its neighbour instead.
//
//   TC_OUTSIDE_PEER(peer);
//   auto c = peer.Dial(peer.HostEnd("127.0.0.1:8000"));
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "platform/net/net.h"
#include "testing/require/require.h"

namespace tctest::netns {

// Opens a connection to "host:port" within the time limit, as net::Dial does.
using Dialer = std::function<core::Result<std::unique_ptr<net::Conn>>(std::string_view, core::Duration)>;

class Peer {
 public:
  // Makes the namespace and its link; first removes those that test processes which have
  // ended (a crash included) left behind. Needs the rights to make namespaces (root).
  static core::Result<std::unique_ptr<Peer>> Make();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const std::string& Name() const { return name_; }  // of the namespace ("ip netns" lists it)
  const std::string& Address() const { return peer_; }
  const std::string& HostAddress() const { return host_; }
  // The host end with the port of address ("127.0.0.1:8000" -> "198.18.x.y:8000").
  std::string HostEnd(std::string_view address) const;

  // Runs fn on a thread that has entered the namespace and waits for it: the sockets fn
  // (and the threads it starts) opens are the peer's, and stay so in every thread.
  core::Error Run(const std::function<void()>& fn) const;
  core::Result<std::unique_ptr<net::Conn>> Dial(std::string_view address,
                                                core::Duration timeout = 5 * core::Second) const;
  Dialer Dial() const;

 private:
  Peer() = default;
  std::string name_, host_link_, host_, peer_;
  int fd_ = -1;  // the namespace
};

}  // namespace tctest::netns

// In a test: a Peer& named var, or the test ends, failed under CI and skipped
// elsewhere, with the reason the namespace could not be made.
#define TC_OUTSIDE_PEER(var)                                                              \
  auto var##_made_ = ::tctest::netns::Peer::Make();                                       \
  TC_REQUIRE(var##_made_.ok(), "no network namespace: " + var##_made_.error().Message()); \
  [[maybe_unused]] ::tctest::netns::Peer& var = **var##_made_
