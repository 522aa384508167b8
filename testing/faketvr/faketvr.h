#pragma once
// A loopback stand-in for the tunnel server: its internal list of domain connections, and
// the cloud-client agents' routes behind those connections. Connections it lists name the
// fake itself as their tunnel-server address, so calls to agents come back here, where each
// is recorded with its connection key and answered as the test scripted.
//
//   tctest::faketvr::Server tvr;
//   tvr.Connect(17, {});                                   // domain 17 gets key "17_0"
//   tvr.Answer("/api/v1/cc/domain/tunnelDevice", {.body = R"({"deviceUID":"u1"})"});
//   ... the client under test, pointed at tvr.Addr() ...
//   tvr.Calls()                                            // what reached the agents
#include <map>
#include <string>
#include <vector>

#include "local-tarvocloud/model/tunnel.h"
#include "platform/core/mutex.h"
#include "testing/fakehttp/fakehttp.h"

namespace tctest::faketvr {

// The tunnel server's route that lists the connections of domains.
inline constexpr std::string_view kConnectionsPath = "/tvr/api/v1/tvrDomainConnections";
// The header that names the connection an agent call goes through.
inline constexpr std::string_view kConnKeyHeader = "X-CloudClient-ConnKey";

// One call that reached an agent.
struct Call {
  std::string method, path, query, conn_key, body;
};

class Server {
 public:
  Server();
  // "127.0.0.1:port": the internal address and every connection's tunnel-server address.
  const std::string& Addr() const { return http_.Addr(); }

  // Adds a connection of the domain. An empty key becomes "<id>_<n>", the addresses the
  // fake's own; the other fields are listed as given.
  void Connect(int64_t domain_id, local_tarvocloud::model::ConnectionInfo c);
  void Disconnect(int64_t domain_id);
  // While down the connection list answers 503, as an unreachable tunnel server would fail.
  void SetDown(bool down);
  // The reply of an agent route (by path); unscripted routes answer 200 with "{}".
  void Answer(const std::string& path, tctest::fakehttp::Reply r);

  // Each agent call is answered only after this long (default none), so calls overlap.
  void SetAgentDelay(core::Duration d);
  // The most agent calls that were being answered at one time.
  int MostConcurrentAgentCalls() const;

  std::vector<Call> Calls() const;
  // The connection keys of the agent calls on one path, in arrival order.
  std::vector<std::string> KeysOf(std::string_view path) const;
  // The domain id lists the connection list was asked for, in order.
  std::vector<std::vector<int64_t>> Listed() const;
  void Clear();

 private:
  tctest::fakehttp::Reply Serve(const tctest::fakehttp::Seen& s);
  tctest::fakehttp::Reply ServeConnections(const tctest::fakehttp::Seen& s);

  mutable core::Mutex mu_;
  bool down_ TC_GUARDED_BY(mu_) = false;
  std::map<int64_t, std::vector<local_tarvocloud::model::ConnectionInfo>> conns_ TC_GUARDED_BY(mu_);
  std::map<std::string, tctest::fakehttp::Reply> replies_ TC_GUARDED_BY(mu_);
  std::vector<Call> calls_ TC_GUARDED_BY(mu_);
  std::vector<std::vector<int64_t>> listed_ TC_GUARDED_BY(mu_);
  core::Duration agent_delay_ TC_GUARDED_BY(mu_){};
  int in_flight_ TC_GUARDED_BY(mu_) = 0;
  int most_in_flight_ TC_GUARDED_BY(mu_) = 0;
  tctest::fakehttp::Server http_;  // last, so it stops before the state goes
};

}  // namespace tctest::faketvr
