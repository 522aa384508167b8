#pragma once
// The on-site end of the tunnel: asks the cloud where its tunnel server is, dials it (in
// clear or TLS), says hello and serves the multiplexer streams the server opens, each as
// one HTTP exchange: its control routes, or a request relayed to the installation.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/model/tunnel.h"
#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/ctx/ctx.h"
#include "platform/http/request.h"
#include "platform/log/log.h"
#include "platform/url/url.h"

namespace http {
class Server;
}

namespace local_tarvocloud::tarvorp::agent {

namespace loop {
class SitePool;
class TexSlot;
}  // namespace loop

struct VersionInfo {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
};

struct Config {
  std::string DomainID, AuthToken;
  bool JobControl = false;
  std::map<std::string, std::string> PrefixesToPrivateURLs;
  std::vector<std::string> PrivateURLPrefixes;
  std::string DefaultPrivateURL, CloudEndpoint, NBLEndpoint;
  url::URL CloudURL;
  std::string ProxyURL, LogDir;
  VersionInfo Version;
  std::optional<model::VMSInfo> VMSInfo;
  std::optional<model::AgentCapabilities> VMSCapabilities;
  std::string Area;
  // The certificate the NBL endpoint presents (PEM), its only trusted root; empty: the one
  // built in.
  std::string NBLRootPEM;

  // Normalises the private URLs and lists the prefixes.
  core::Error Validate();
};

// Without scheme and trailing "/": "https://h:8080/" is "h:8080".
core::Result<std::string> CheckPrivateURL(std::string_view u);

struct DomainTvrConnectAddrInfo {
  std::string TvrConnectAddr;
  bool TvrConnectSecured = true;
  std::string Reason;
  bool RunProxy = false, RunDataLoader = false, RunConfigSync = false;
  std::string GetAllUnitsInterval;
};

struct AgentStatus {
  std::string CloudEndpoint, DomainID;
  uint32_t State = 0;
};

inline constexpr uint32_t kDisconnected = 0, kConnected = 1, kConnecting = 2;

// The waits between attempts: from about a second, growing by 1.3 up to 5 seconds, each
// drawn within 20 % of the current interval; none once stopped.
class Backoff {
 public:
  std::optional<core::Duration> Next();
  void Reset() { current_ = core::Second; }
  bool stop = false;

 private:
  core::Duration current_ = core::Second;
  std::mt19937_64 rng_{std::random_device{}()};
};

// What the on-site video server answers for exchanged credentials: the header to set and
// its value.
struct TokenAnswer {
  std::string TokenName, TokenValue;
};

// Swaps cloud credentials for a token of the on-site video server (installed by an
// embedding program).
class TokenExchanger {
 public:
  virtual ~TokenExchanger() = default;
  virtual void Clear() = 0;
  virtual core::Result<TokenAnswer> ExchangeLoginPass(const std::string& user, const std::string& password) = 0;
  virtual core::Result<TokenAnswer> ExchangeToken(const std::string& cloudToken) = 0;
};

class Agent {
 public:
  // cc: the on-site cloud-client API under "/api/v1/cc/", when given.
  static core::Result<std::unique_ptr<Agent>> New(Config cfg, logging::Logger log,
                                                  std::shared_ptr<http::Handler> cc = nullptr);
  ~Agent();

  // Attempts until the cycle ends: stopped, disconnected, or told by the cloud to stop.
  core::Error RunConnectionToServer();
  core::Error RunConnectionToServerOnce(const ctx::Context& c);
  core::Error ServeInConnection(const ctx::Context& c, std::unique_ptr<lib::mux::ByteConn> conn);
  void Disconnect(const std::string& reason);
  AgentStatus GetStatus() const;
  void Clean();
  void SetDomainInfoMsg(model::DomainInfoMsg m);
  void SetTokenExchanger(std::shared_ptr<TokenExchanger> tex);

  core::Result<DomainTvrConnectAddrInfo> GetTvrConnAddr();
  core::Result<std::unique_ptr<lib::mux::ByteConn>> ConnectToServer();

  std::function<void()> OnConnect, OnDisconnect;

 private:
  Agent(Config cfg, logging::Logger log);
  void Serve(http::ResponseWriter& w, http::Request& r);
  void ProxyHandler(http::ResponseWriter& w, http::Request& r);

  Config cfg_;
  logging::Logger log_;
  std::shared_ptr<http::Handler> cc_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
  std::atomic<uint32_t> state_{kDisconnected};
  mutable core::Mutex mu_;
  model::DomainInfoMsg msg_ TC_GUARDED_BY(mu_);
  core::Error connectionError_ TC_GUARDED_BY(mu_);
  bool gotInvalidSign_ TC_GUARDED_BY(mu_) = false;
  bool shutdown_ TC_GUARDED_BY(mu_) = false;
  std::shared_ptr<lib::mux::Session> session_ TC_GUARDED_BY(mu_);
  std::shared_ptr<http::Server> server_ TC_GUARDED_BY(mu_);
  std::shared_ptr<http::Handler> reverseProxy_, wsReverseProxy_, rtspReverseProxy_, nblProxy_;
  std::unique_ptr<Backoff> backoff_;
  std::shared_ptr<TokenExchanger> tex_;
  // The serving on the loop: its blocking steps, the site's idle connections, the exchanger.
  std::shared_ptr<core::TaskPool> pool_, closer_;
  std::shared_ptr<loop::SitePool> sites_;
  std::shared_ptr<loop::TexSlot> texSlot_;
  // Disconnects started by a route or the caller's signal; the agent outlives them.
  void Background(std::function<void()> fn);
  core::Mutex tasks_mu_;
  std::vector<std::thread> tasks_ TC_GUARDED_BY(tasks_mu_);
};

// The part of the agent's routing the tests look at: (prefix, path past it), and a private
// URL's host and path.
std::pair<std::string, std::string> SplitToPrefixAndNewPath(const Config& c, std::string_view path);
std::pair<std::string, std::string> SplitHostAndSuffix(std::string_view privateURL);

}  // namespace local_tarvocloud::tarvorp::agent
