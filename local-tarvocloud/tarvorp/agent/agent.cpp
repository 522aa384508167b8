#include "local-tarvocloud/tarvorp/agent/agent.h"

#include "local-tarvocloud/tarvorp/agent/serving.h"

#include <random>
#include <thread>

#include "local-tarvocloud/handler/backend/client/client.h"
#include "local-tarvocloud/handler/backend/client/client_domains.h"
#include "local-tarvocloud/lib/mux/conn.h"
#include "local-tarvocloud/lib/mux/relay.h"
#include "local-tarvocloud/lib/websocketproxy/websocketproxy.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/tarvorp/util/proxy.h"
#include "local-tarvocloud/tarvorp/util/util.h"
#include "platform/core/asset.h"
#include "platform/core/path.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/http/middleware.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/tls/tls.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/socks/socks.h"

namespace local_tarvocloud::tarvorp::agent {

namespace assets {
core::AssetDir Files();
}

namespace mux = lib::mux;
namespace bc = ::local_tarvocloud::handler::backend::client;

namespace {

constexpr std::string_view kHello = "HelloFromTvrAgent";
// The cloud ends a relayed exchange after this long without a byte from the site.
constexpr core::Duration kRelayIdle = 5 * core::Minute;
const core::Error ErrNotConnected = core::errors::New("not connected");
const core::Error ErrServerAskedDisconnect = core::errors::New("server asked disconnect");

class BearerAuth : public openapi::AuthInfoWriter {
 public:
  explicit BearerAuth(std::string token) : token_(std::move(token)) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer " + token_});
  }

 private:
  std::string token_;
};

std::string Masked(const Config& c) {
  return core::Sprintf("{DomainID:%s AuthToken:*** DefaultPrivateURL:%s CloudURL:%s ProxyURL:%s}", c.DomainID,
                       c.DefaultPrivateURL, c.CloudURL.String(), c.ProxyURL);
}

void Empty200(http::ResponseWriter& w) { w.WriteHeader(200); }

// The CONNECT dialer of the tunnel's utilities; a proxy URL without a port takes its
// scheme's.
core::Result<std::unique_ptr<mux::ByteConn>> DialViaHTTPProxy(url::URL proxy, const std::string& address,
                                                              util::ProxyReply* reply = nullptr) {
  if (proxy.Port().empty()) proxy.host = net::JoinHostPort(proxy.Hostname(), proxy.scheme == "https" ? "443" : "80");
  return util::DialHTTPProxy(proxy, address, reply);
}

core::Result<std::unique_ptr<mux::ByteConn>> DialViaSocks(const url::URL& proxy, const std::string& address) {
  auto [proxy_addr, auth] = TC_TRY(socks::FromURL(proxy));
  auto c = TC_TRY(mux::DialTCP(proxy_addr, 10 * core::Second));
  mux::ByteConn* raw = c.get();
  TC_CHECK(socks::Handshake([raw](std::string_view b) { return mux::WriteAll(*raw, b, 30 * core::Second); },
                            [raw](char* p, size_t n) { return mux::ReadFull(*raw, p, n, 30 * core::Second); }, address,
                            auth));
  return c;
}

}  // namespace

std::optional<core::Duration> Backoff::Next() {
  if (stop) return std::nullopt;
  double base = static_cast<double>(current_.Nanoseconds());
  std::uniform_real_distribution<double> jitter(base * 0.8, base * 1.2);
  core::Duration wait(static_cast<int64_t>(jitter(rng_)));
  current_ = std::min(core::Duration(static_cast<int64_t>(base * 1.3)), 5 * core::Second);
  return wait;
}

core::Result<std::string> CheckPrivateURL(std::string_view u) {
  const core::Error missing = core::errors::New("privateUrl param not specified");
  if (u.empty()) return missing;
  std::string s(u);
  if (s.rfind("https://", 0) == 0) s.erase(0, 8);
  if (s.rfind("http://", 0) == 0) s.erase(0, 7);
  if (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty()) return missing;
  return s;
}

core::Error Config::Validate() {
  if (DomainID.empty()) return core::errors::New("domainId param not specified");
  for (auto& [prefix, u] : PrefixesToPrivateURLs) u = TC_TRY(CheckPrivateURL(u));
  DefaultPrivateURL = TC_TRY(CheckPrivateURL(DefaultPrivateURL));
  PrivateURLPrefixes.clear();
  for (auto& [prefix, u] : PrefixesToPrivateURLs) PrivateURLPrefixes.push_back(prefix);
  return nullptr;
}

std::pair<std::string, std::string> SplitToPrefixAndNewPath(const Config& c, std::string_view path) {
  if (!c.PrefixesToPrivateURLs.empty()) {
    auto parts = core::strings::Split(path, "/");
    size_t first = 0;
    while (first < parts.size() && parts[first].empty()) first++;
    std::string seg = first < parts.size() ? std::string(parts[first]) : "";
    if (c.PrefixesToPrivateURLs.count(seg)) {
      std::vector<std::string_view> rest(parts.begin() + static_cast<long>(first) + 1, parts.end());
      return {seg, "/" + core::strings::Join(rest, "/")};
    }
  }
  std::string p(path);
  if (p.empty() || p[0] != '/') p = "/" + p;
  return {"", p};
}

std::pair<std::string, std::string> SplitHostAndSuffix(std::string_view privateURL) {
  // The host is what comes before the first "/", the suffix the rest from that "/" on:
  // cut in place, as splitting at every "/" and joining again would give it.
  std::string_view u = privateURL;
  if (!u.empty() && u.back() == '/') u.remove_suffix(1);
  size_t slash = u.find('/');
  if (slash == std::string_view::npos) return {std::string(u), ""};
  return {std::string(u.substr(0, slash)), std::string(u.substr(slash))};
}

std::pair<std::string, std::string> HostAndSuffix(const Config& c, const std::string& prefix) {
  auto it = c.PrefixesToPrivateURLs.find(prefix);
  return SplitHostAndSuffix(it != c.PrefixesToPrivateURLs.end() ? it->second : c.DefaultPrivateURL);
}

Agent::Agent(Config cfg, logging::Logger log)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      backoff_(std::make_unique<Backoff>()),
      pool_(std::make_shared<core::TaskPool>("agent-work", 4)),
      closer_(std::make_shared<core::TaskPool>("agent-close", 2)),
      sites_(std::make_shared<loop::SitePool>(closer_)),
      texSlot_(std::make_shared<loop::TexSlot>()) {}

void Agent::Background(std::function<void()> fn) {
  core::MutexLock l(tasks_mu_);
  tasks_.emplace_back(std::move(fn));
}

Agent::~Agent() {
  std::vector<std::thread> tasks;
  {
    core::MutexLock l(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  std::shared_ptr<http::Server> server;
  {
    core::MutexLock l(mu_);
    server = server_;
  }
  if (server) (void)server->Close();
}

core::Result<std::unique_ptr<Agent>> Agent::New(Config cfg, logging::Logger log, std::shared_ptr<http::Handler> cc) {
  log.With("conf", Masked(cfg)).Debug("Agent initialized");
  TC_CHECK(cfg.Validate());
  // An HTTP proxy that will not carry the agent to the cloud fails the construction.
  if (auto pu = url::Parse(cfg.ProxyURL);
      !cfg.ProxyURL.empty() && pu.ok() && !pu->host.empty() && (pu->scheme == "http" || pu->scheme == "https")) {
    std::string cloud = cfg.CloudURL.host;
    if (cfg.CloudURL.Port().empty())
      cloud = net::JoinHostPort(cfg.CloudURL.Hostname(), cfg.CloudURL.scheme == "http" ? "80" : "443");
    util::ProxyReply reply;
    auto probe = DialViaHTTPProxy(*pu, cloud, &reply);
    if (!probe.ok()) {
      auto e = core::Errorf("Failed to init swagger client:  %s, status code: %s", probe.error().Message(),
                            reply.code ? reply.String() : std::string("<nil>"));
      logging::StderrLine(e.Message());
      return e;
    }
    mux::CloseConn(**probe);
  }
  std::unique_ptr<Agent> a(new Agent(std::move(cfg), std::move(log)));
  a->cc_ = std::move(cc);
  model::DomainInfoMsg m;
  m.DomainID = a->cfg_.DomainID;
  m.Version = "1.0.0";
  m.AuthToken = a->cfg_.AuthToken;
  m.VMSInfo = a->cfg_.VMSInfo;
  m.PrivateURLPrefixes = a->cfg_.PrivateURLPrefixes;
  m.VersionProtocol = "v4";
  m.AgentVersion = model::AgentVersionInfo{a->cfg_.Version.PlanKey, a->cfg_.Version.BuildNumber,
                                           a->cfg_.Version.BranchName, a->cfg_.Version.RevisionNumber};
  m.Capabilities = a->cfg_.VMSCapabilities;
  {
    // Nobody else sees the agent yet; the lock only keeps the rule for msg_ uniform.
    core::MutexLock l(a->mu_);
    a->msg_ = std::move(m);
  }
  auto [c, cancel] = ctx::Context::Background().WithCancel();
  a->ctx_ = c;
  a->cancel_ = cancel;
  Agent* self = a.get();
  if (!a->cfg_.NBLEndpoint.empty()) {
    std::string root = a->cfg_.NBLRootPEM;
    if (root.empty()) root = std::string(assets::Files().Find("nbl_root.pem").value_or(""));
    net::tls::ClientConfig tc{.server_name = "Anonymous", .root_pem = root, .alpn = {"h2"}};
    // Refused here rather than on the first call.
    if (!tc.root_pem.empty() && tc.root_pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return core::errors::New("credentials: failed to append certificates");
    std::string endpoint = a->cfg_.NBLEndpoint;
    auto tr = std::make_shared<http2::Transport>([endpoint, tc]() -> core::Result<std::unique_ptr<net::Conn>> {
      auto c = TC_TRY(net::Dial(endpoint, 10 * core::Second));
      return net::tls::Client(std::move(c), tc);
    });
    auto nbl = std::make_shared<http::ReverseProxy>();
    nbl->Director = [self](http::Request& r) {
      r.url.scheme = "https";
      r.url.host = self->cfg_.NBLEndpoint;
      r.host.clear();
      r.proto = "HTTP/2.0";
      r.proto_major = 2;
      r.proto_minor = 0;
      std::string headers;
      for (const auto& [k, vs] : r.header.map())
        headers += http::IsSecretHeader(k) ? k + ":*** " : core::Sprintf("%s:%v ", k, vs);
      self->log_
          .WithFields({{"url", http::MaskTarget(r.url.String())},
                       {"headers", headers},
                       {"method", r.method},
                       {"xRequestId", r.header.Get("X-Request-Id")}})
          .Debug("request to nbl");
    };
    nbl->Transport = [tr](http::Request& r) { return tr->RoundTrip(r); };
    nbl->FlushInterval = core::Duration(-1);
    nbl->ErrorLog = [](std::string_view) {};
    a->nblProxy_ = nbl;
  }

  // Downloads of recordings pass here: large reads save system calls. A relayed stream may
  // stay quiet as long as the cloud side lets it.
  auto client = std::make_shared<http::Client>(
      http::ClientOptions{.idle_timeout = kRelayIdle, .follow_redirects = false, .buffer_size = 256 << 10});
  auto plain = std::make_shared<http::ReverseProxy>();
  plain->Director = [self](http::Request& r) {
    auto [prefix, path] = SplitToPrefixAndNewPath(self->cfg_, r.url.path);
    auto [host, suffix] = HostAndSuffix(self->cfg_, prefix);
    r.url.scheme = "http";
    r.url.host = host;
    r.url.path = suffix + path;
    r.url.raw_path.clear();
    // Every relayed request passes here: its fields are built only when they are written.
    if (self->log_.Enabled(logging::Level::kDebug))
      self->log_.WithFields({{"method", r.method}, {"url", http::MaskTarget(r.url.String())}}).Debug("request to private");
  };
  plain->Transport = [client](http::Request& r) { return client->Do(r); };
  plain->ErrorLog = [](std::string_view) {};
  a->reverseProxy_ = plain;

  auto wsp = std::make_shared<lib::websocketproxy::WebsocketProxy>();
  wsp->Logger = a->log_;
  wsp->Upgrader.CheckOrigin = [](const http::Request&) { return true; };
  wsp->Backend = [self](const http::Request& r) -> std::optional<std::string> {
    auto [prefix, path] = SplitToPrefixAndNewPath(self->cfg_, r.url.path);
    auto [host, suffix] = HostAndSuffix(self->cfg_, prefix);
    return "ws://" + host + suffix + path;
  };
  wsp->Director = [](const http::Request& r, http::Header& h) {
    if (auto a = r.header.Get("Authorization"); !a.empty()) h.Set("Authorization", a);
  };
  // The site's websocket on the I/O loops, so a live session is relayed without a thread.
  wsp->Dialer = [](const std::string& rawurl, const http::Header& h, ws::HandshakeReply* reply) {
    return ws::DialWith(
        [](std::string_view address, core::Duration limit) { return lib::mux::DialByteNetConn(address, limit); },
        rawurl, h, reply);
  };
  a->wsReverseProxy_ = wsp;

  a->rtspReverseProxy_ = std::make_shared<util::RTSPProxy>(
      // A connection of the I/O loops, so a live leg is relayed without a thread.
      [](std::string_view, std::string_view address) { return lib::mux::DialByteNetConn(address, 2 * core::Second); },
      a->log_.With("proxy", "rtsp-over-http"),
      [self](http::Request& r) -> core::Error {
        auto [prefix, path] = SplitToPrefixAndNewPath(self->cfg_, r.url.path);
        auto [host, suffix] = HostAndSuffix(self->cfg_, prefix);
        r.url.scheme = "http";
        r.url.path = path;
        r.url.raw_path.clear();
        r.url.host = host;
        r.host = host;
        r.header.Set("Host", host);
        self->log_.WithFields({{"url", http::MaskTarget(r.url.String())}, {"method", r.method}}).Debug("request to private");
        return nullptr;
      });
  return a;
}

void Agent::SetDomainInfoMsg(model::DomainInfoMsg m) {
  core::MutexLock l(mu_);
  msg_ = std::move(m);
}

AgentStatus Agent::GetStatus() const { return {cfg_.CloudURL.String(), cfg_.DomainID, state_.load()}; }

void Agent::Clean() {
  std::shared_ptr<TokenExchanger> tex;
  {
    core::MutexLock l(mu_);
    shutdown_ = true;
    tex = tex_;
  }
  if (tex) tex->Clear();
}

void Agent::SetTokenExchanger(std::shared_ptr<TokenExchanger> tex) {
  texSlot_->Set(tex);
  core::MutexLock l(mu_);
  tex_ = std::move(tex);
}

namespace {

void UpdateAuthHeader(http::Request& r, const TokenAnswer& a) {
  r.header.Del("Authorization");
  r.header.Set("Authorization", "Bearer " + a.TokenValue);
  if (!a.TokenName.empty()) r.header.Set(a.TokenName, a.TokenValue);
}

}  // namespace

void Agent::Serve(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.url.path;
  if (std::string clean = core::path::Clean(p); clean != p && !(p.size() > 1 && p.back() == '/' && clean + "/" == p)) {
    http::Redirect(w, r, clean, 301);
    return;
  }
  if (p == "/_tarvocloud/domainInfo") {
    model::DomainInfoMsg m;
    {
      core::MutexLock l(mu_);
      m = msg_;
    }
    model::DomainInfoMsg shown = m;
    if (!shown.AuthToken.empty()) shown.AuthToken = "***";
    shown.SignToken.clear();
    log_.With("domainInfo", logging::RawJSON{json::Marshal(shown)}).Debug("Served domainInfo request");
    (void)w.Write(json::Marshal(m));
    return;
  }
  if (p == "/_tarvocloud/agentMessage") {
    model::AgentMsg m;
    auto body = io::ReadAll(*r.body);
    if (!body.ok() || json::Unmarshal(*body, m)) {
      log_.WithError(body.ok() ? core::errors::New("bad message") : body.error())
          .Error("agentMessageHandler util.ReadMsg(r.Body, msg).");
      Empty200(w);
      return;
    }
    if (m.Message.find("invalid sign") != std::string::npos) {
      core::MutexLock l(mu_);
      gotInvalidSign_ = true;
    }
    if (m.Message.find("Agent connected with key") != std::string::npos) {
      {
        core::MutexLock l(mu_);
        connectionError_ = nullptr;
      }
      state_ = kConnected;
      if (OnConnect) OnConnect();
    }
    log_.With("msg", m.Message).Info("Got message from tvr-server");
    Empty200(w);
    return;
  }
  if (p == "/_tarvocloud/disconnect") {
    log_.Info("Received disconnect command");
    model::AgentMsg m;
    if (auto body = io::ReadAll(*r.body); body.ok()) (void)json::Unmarshal(*body, m);
    {
      core::MutexLock l(mu_);
      connectionError_ = core::errors::New(m.Message);
    }
    Background([this] { Disconnect("server asked disconnect"); });
    Empty200(w);
    return;
  }
  if (cc_ && (p.rfind("/api/v1/cc/", 0) == 0 || p == "/api/v1/cc")) {
    if (p == "/api/v1/cc") {
      http::Redirect(w, r, "/api/v1/cc/", 301);
      return;
    }
    cc_->ServeHTTP(w, r);
    return;
  }
  ProxyHandler(w, r);
}

void Agent::ProxyHandler(http::ResponseWriter& w, http::Request& r) {
  core::Time start = core::Now();
  std::shared_ptr<TokenExchanger> tex;
  {
    core::MutexLock l(mu_);
    tex = tex_;
  }
  if (std::string auth = r.header.Get("Authorization"); tex && auth.rfind("Bearer ", 0) == 0) {
    log_.Debug("try exchange cloud token to tvn token");
    auto answer = tex->ExchangeToken(auth.substr(7));
    if (!answer.ok()) {
      log_.WithError(answer.error()).Error("failed exchange cloud token to tvn token");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.Write("failed exchange cloud token to tvn token with error: " + answer.error().Message());
      return;
    }
    UpdateAuthHeader(r, *answer);
  }
  auto line = [&](const char* what, std::optional<int> status = std::nullopt) {
    if (!log_.Enabled(logging::Level::kDebug)) return;
    auto l =
        log_.WithFields({{"url", http::MaskTarget(r.url.String())}, {"method", r.method}, {"latency", core::Now().Sub(start).String()}});
    if (status) l = l.With("status", *status);
    l.Debug(what);
  };
  if (!r.header.Get("X-Cloud-Nbl").empty()) {
    auto nbl_line = [&] {
      log_.WithFields({{"url", http::MaskTarget(r.url.String())},
                       {"method", r.method},
                       {"latency", core::Now().Sub(start).String()},
                       {"xRequestId", r.header.Get("X-Request-Id")}})
          .Debug("nblProxy");
    };
    if (!nblProxy_) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(501);
      (void)w.Write("NBL proxy not initialized");
      nbl_line();
      return;
    }
    log_.Debug("nbl proxy called");
    if (std::string auth = r.header.Get("Authorization"); tex && auth.rfind("Basic ", 0) == 0) {
      log_.Debug("try exchange cloud login pass to tvn token");
      // Malformed credentials are exchanged as empty ones: the on-site server refuses them.
      auto cred = r.BasicAuth().value_or(http::BasicCredentials{});
      auto answer = tex->ExchangeLoginPass(cred.username, cred.password);
      if (!answer.ok()) {
        log_.WithError(answer.error()).Error("failed exchange cloud login pass to auth token");
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(500);
        (void)w.Write("failed exchange cloud login pass to auth token with error: " + answer.error().Message());
        return;
      }
      UpdateAuthHeader(r, *answer);
    }
    nblProxy_->ServeHTTP(w, r);
    nbl_line();
    return;
  }
  if (util::IsWebSocketRequest(r)) {
    wsReverseProxy_->ServeHTTP(w, r);
    line("wsProxyHandler");
  } else if (util::IsRTSPOverHTTPRequest(r)) {
    rtspReverseProxy_->ServeHTTP(w, r);
    line("rtspProxyHandler");
  } else if (util::HeaderContains(r, "Accept", "text/event-stream")) {
    reverseProxy_->ServeHTTP(w, r);
    line("sseProxyHandler");
  } else {
    http::StatusRecorder rec(w);
    reverseProxy_->ServeHTTP(rec, r);
    line("proxyHandler", rec.Status());
  }
}

core::Result<DomainTvrConnectAddrInfo> Agent::GetTvrConnAddr() {
  if (cfg_.AuthToken.empty()) return core::errors::New("cloud token not specified");
  http::ClientOptions co;
  // The cloud is asked through the same outbound proxy.
  if (auto pu = url::Parse(cfg_.ProxyURL);
      !cfg_.ProxyURL.empty() && pu.ok() && !pu->host.empty() &&
      (pu->scheme == "http" || pu->scheme == "https" || pu->scheme == "socks5" || pu->scheme == "socks5h"))
    co.proxy = cfg_.ProxyURL;
  http::Client client(co);
  auto tr = openapi::httpapi::NewTransport({.host = cfg_.CloudURL.host,
                                            .base_path = std::string(bc::DefaultBasePath),
                                            .schemes = {cfg_.CloudURL.scheme},
                                            .default_auth = std::make_shared<BearerAuth>(cfg_.AuthToken)},
                                           &client);
  auto api = bc::domains::New(tr.get(), nullptr);
  bc::domains::GetTVRConnectAddrBody body;
  body.Area = cfg_.Area;
  body.TvrAgent = bc::domains::GetTVRConnectAddrParamsBodyTvrAgent{cfg_.Version.BranchName, cfg_.Version.BuildNumber,
                                                                   cfg_.Version.PlanKey, cfg_.Version.RevisionNumber};
  body.Version = "v3";
  if (cfg_.VMSInfo)
    body.Vms = bc::domains::GetTVRConnectAddrParamsBodyVms{
        cfg_.VMSInfo->CurrentNode.Name, cfg_.VMSInfo->Version.ProductName, cfg_.VMSInfo->Version.RevisionNumber,
        cfg_.VMSInfo->Version.Version};
  auto r = api->GetTVRConnectAddr(bc::domains::NewGetTVRConnectAddrParams()
                                              .WithAuthorization(cfg_.AuthToken)
                                              .WithBody(body)
                                              .WithTimeout(30 * core::Second));
  if (!r.ok()) return r.error();
  DomainTvrConnectAddrInfo info;
  if (const auto& p = (*r)->Payload) {
    info.TvrConnectAddr = p->ConnAddr;
    info.TvrConnectSecured = p->ConnSecured.value_or(true);
    info.Reason = p->Reason;
    info.RunProxy = p->RunProxy;
    info.RunDataLoader = p->RunDataLoader;
    info.RunConfigSync = p->RunConfigSync;
    info.GetAllUnitsInterval = p->GetAllUnitsInterval;
  }
  return info;
}

core::Result<std::unique_ptr<mux::ByteConn>> Agent::ConnectToServer() {
  auto l = log_.With("config", Masked(cfg_));
  auto info = GetTvrConnAddr();
  auto fields = l.With(
      "connInfo", info.ok() ? core::Sprintf("{TvrConnectAddr:%s TvrConnectSecured:%t Reason:%s "
                                            "RunProxy:%t}",
                                            info->TvrConnectAddr, info->TvrConnectSecured, info->Reason, info->RunProxy)
                            : std::string());
  if (!info.ok()) {
    fields.WithError(info.error()).Error("completed GetTvrConnAddr");
    return info.error();
  }
  fields.Debug("completed GetTvrConnAddr");
  if (!info->Reason.empty()) return core::Errorf("reason not empty: %s, %w", info->Reason, util::ErrStopConnection);
  if (!info->RunProxy)
    return core::Errorf("server said not to run proxy: %s, %w", info->Reason, util::ErrHangExecution);
  l.With("cloudURL", cfg_.CloudURL.String()).Debug("tlsConnector started connecting");
  core::Result<std::unique_ptr<mux::ByteConn>> c = core::errors::New("no dial");
  if (cfg_.ProxyURL.empty()) {
    c = mux::DialTCP(info->TvrConnectAddr, 10 * core::Second);
  } else {
    auto pu = url::Parse(cfg_.ProxyURL);
    if (!pu.ok()) {
      l.WithFields({{"proxyURL", cfg_.ProxyURL}, {"error", pu.error()}}).Error("Can't parse proxy url");
      return pu.error();
    }
    if (pu->scheme == "socks5" || pu->scheme == "socks5h") {
      c = DialViaSocks(*pu, info->TvrConnectAddr);
    } else if (pu->scheme == "http" || pu->scheme == "https") {
      c = DialViaHTTPProxy(*pu, info->TvrConnectAddr);
    } else {
      auto e = core::Errorf("proxy: unknown scheme: %s", pu->scheme);
      l.WithFields({{"proxyURL", cfg_.ProxyURL}, {"error", e}}).Error("Can't create proxy dialer");
      return e;
    }
  }
  if (!c.ok()) {
    l.With("error", c.error()).Error("Error connecting");
    return c.error();
  }
  if (info->TvrConnectSecured) {
    auto host = info->TvrConnectAddr.substr(0, info->TvrConnectAddr.find(':'));
    c = mux::WrapTLSClient(std::move(*c), host);
    if (!c.ok()) {
      l.With("error", c.error()).Error("Error connecting");
      return c.error();
    }
  }
  l.With("secured", info->TvrConnectSecured).Debug("Connected successfully");
  return std::move(*c);
}

core::Error Agent::ServeInConnection(const ctx::Context& c, std::unique_ptr<mux::ByteConn> conn) {
  log_.Debug("started serving in connection");
  TC_CHECK(mux::WriteAll(*conn, kHello, 10 * core::Second));
  mux::Config mc;
  mc.AcceptBacklog = 256;
  mc.EnableKeepAlive = true;
  mc.KeepAliveInterval = 5 * core::Second;
  mc.ConnectionWriteTimeout = 10 * core::Second;
  mc.MaxStreamWindowSize = 16000000;
  mc.LogOutput = nullptr;
  auto session = TC_TRY(mux::Server(std::move(conn), &mc));
  log_.Debug("Server connection established");
  // Each stream carries HTTP/1.1 or, for the gRPC port's calls, HTTP/2 in clear.
  // RTSP legs are relayed to the site from here; their POST bodies are streams of commands.
  http::ServerOptions so;
  so.streamed_body = util::IsRTSPOverHTTP;
  http2::Options h2o;
  h2o.streamed_body = util::IsRTSPOverHTTP;
  auto server = std::make_shared<http::Server>(
      http2::NewH2CHandler(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }),
                           std::move(h2o)),
      std::move(so));
  {
    core::MutexLock l(mu_);
    session_ = session;
    server_ = server;
    connectionError_ = ErrNotConnected;
  }
  auto env = std::make_shared<loop::Env>();
  env->cfg = cfg_;
  env->log = log_;
  env->has_cc = cc_ != nullptr;
  env->limits.site = kRelayIdle;
  env->fallback = server;
  env->pool = pool_;
  env->closer = closer_;
  env->sites = sites_;
  env->tex = texSlot_;
  loop::StreamServer streams(env);
  // The caller's signal ends the attempt.
  std::stop_callback watcher(c.StopToken(), [this] { Background([this] { Disconnect("root context is done"); }); });
  for (;;) {
    auto st = session->AcceptStream();
    if (!st.ok()) {
      // The serving's end, through the outcome logging of every step: with its error, at
      // error level.
      log_.WithError(st.error()).Error("agent server stopped");
      break;
    }
    streams.Serve(std::move(*st));
  }
  streams.CloseAll();
  (void)server->Shutdown(3 * core::Second);
  core::MutexLock l(mu_);
  return connectionError_;
}

core::Error Agent::RunConnectionToServerOnce(const ctx::Context& c) {
  if (cfg_.DomainID.empty() || cfg_.AuthToken.empty()) return core::errors::New("auth info not specified");
  state_ = kConnecting;
  auto conn = TC_TRY(ConnectToServer());
  return ServeInConnection(c, std::move(conn));
}

core::Error Agent::RunConnectionToServer() {
  backoff_->Reset();
  for (;;) {
    core::Error err = RunConnectionToServerOnce(ctx_);
    if (err) log_.WithError(err).Debug("run connection to server finished");
    bool shutdown, invalid;
    {
      core::MutexLock l(mu_);
      shutdown = shutdown_;
      invalid = gotInvalidSign_;
    }
    if (shutdown) {
      log_.Info("Application stopped.");
      return nullptr;
    }
    if (ctx_.Done()) return nullptr;
    if (err && core::errors::Is(err, util::ErrStopConnection)) {
      backoff_->stop = true;
      return err;
    }
    if (!err) {
      err = ErrServerAskedDisconnect;
    } else if (invalid) {
      log_.Debug("Got invalid sign message. Exit to be restarted with new sign.");
      return nullptr;
    }
    auto wait = backoff_->Next();
    if (!wait) return err;
    log_.WithFields({{"waitDuration", wait->String()}, {"error", err}})
        .Error("Serving connection finished. Wait and reconnect.");
    std::this_thread::sleep_for(std::chrono::nanoseconds(wait->Nanoseconds()));
  }
}

void Agent::Disconnect(const std::string& reason) {
  log_.With("reason", reason).Debug("got disconnect command");
  state_ = kDisconnected;
  if (OnDisconnect) OnDisconnect();
  cancel_();
  std::shared_ptr<http::Server> server;
  std::shared_ptr<mux::Session> session;
  {
    core::MutexLock l(mu_);
    server = server_;
    session = session_;
  }
  if (server) (void)server->Shutdown(3 * core::Second);
  if (session) {
    (void)session->GoAway();
    session->Close();
  }
  log_.Info("disconnect command completed");
}

}  // namespace local_tarvocloud::tarvorp::agent
