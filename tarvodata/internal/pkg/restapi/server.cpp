#include "tarvodata/internal/pkg/restapi/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "platform/core/fmt.h"
#include "platform/core/mutex.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/net/tls/tls.h"
#include "platform/net/unix.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/proc/proc.h"

namespace tarvodata::internal::pkg::restapi {

std::string DescriptionBasePath(std::string_view description) {
  json::Value doc;
  if (!json::Unmarshal(description, doc))
    if (const json::Value* b = doc.Find("basePath"); b && b->IsString()) return b->AsString();
  return "";
}

std::shared_ptr<http::Handler> APIRouter(std::string_view description,
                                         std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&)> serve,
                                         std::function<::openapi::BodyRule(std::string_view, std::string_view)> rules) {
  return openapi::httpapi::NewHandler(DescriptionBasePath(description), std::move(serve), std::move(rules));
}

APIServer::APIServer(std::string name, DefaultHandler default_handler)
    : name_(std::move(name)), default_handler_(std::move(default_handler)) {}

APIServer::~APIServer() {
  (void)Shutdown();
  WaitStopped();
}

void APIServer::Logf(std::string_view text) { logging::StderrLine(text); }

void APIServer::Fatalf(std::string_view text) {
  Logf(text);
  proc::Exit(1);
}

bool APIServer::enabled(std::string_view kind) const {
  if (EnabledListeners.empty()) return kind == "http";
  return std::find(EnabledListeners.begin(), EnabledListeners.end(), kind) != EnabledListeners.end();
}

namespace {

// "host:port" with an IPv6 host in brackets.
std::string listenAddress(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// At most `limit` connections accepted and open at a time; the next accept waits for one to
// close.
class limitListener final : public net::Listener {
 public:
  limitListener(std::unique_ptr<net::Listener> inner, int limit)
      : inner_(std::move(inner)), state_(std::make_shared<state>(limit)) {}
  core::Result<std::unique_ptr<net::Conn>> Accept() override {
    {
      core::MutexLock l(state_->mu);
      state_->cv.wait(l, [&]() TC_REQUIRES(state_->mu) { return state_->free > 0 || state_->closed; });
      if (state_->closed) return net::ErrClosed;
      --state_->free;
    }
    auto c = inner_->Accept();
    if (!c.ok()) {
      release(*state_);
      return c.error();
    }
    return std::unique_ptr<net::Conn>(std::make_unique<conn>(std::move(*c), state_));
  }
  core::Error Close() override {
    {
      core::MutexLock l(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
    return inner_->Close();
  }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  struct state {
    explicit state(int n) : free(n) {}
    core::Mutex mu;
    std::condition_variable cv;
    int free TC_GUARDED_BY(mu);
    bool closed TC_GUARDED_BY(mu) = false;
  };
  static void release(state& s) {
    {
      core::MutexLock l(s.mu);
      ++s.free;
    }
    s.cv.notify_one();
  }
  class conn final : public net::Conn {
   public:
    conn(std::unique_ptr<net::Conn> c, std::shared_ptr<state> s) : c_(std::move(c)), s_(std::move(s)) {}
    ~conn() override {
      if (!released_.exchange(true)) release(*s_);
    }
    core::Result<size_t> Read(char* p, size_t n) override { return c_->Read(p, n); }
    core::Error Write(std::string_view p) override { return c_->Write(p); }
    core::Error Close() override {
      auto err = c_->Close();
      if (!released_.exchange(true)) release(*s_);
      return err;
    }
    std::string LocalAddr() const override { return c_->LocalAddr(); }
    std::string RemoteAddr() const override { return c_->RemoteAddr(); }
    core::Error SetReadTimeout(core::Duration d) override { return c_->SetReadTimeout(d); }
    core::Error SetWriteTimeout(core::Duration d) override { return c_->SetWriteTimeout(d); }
    core::Error SetWriteRate(int64_t min_bytes, core::Duration window) override {
      return c_->SetWriteRate(min_bytes, window);
    }
    bool CloseWrite() override { return c_->CloseWrite(); }
    core::Result<size_t> WaitRoom(size_t most) override { return c_->WaitRoom(most); }
    int PollFd() const override { return c_->PollFd(); }
    int PollWriteFd() const override { return c_->PollWriteFd(); }
    bool HasBuffered() const override { return c_->HasBuffered(); }
    core::Result<size_t> ReadNow(char* p, size_t n) override { return c_->ReadNow(p, n); }
    core::Result<size_t> WriteNow(std::string_view p) override { return c_->WriteNow(p); }
    core::Duration WriteWaitLeft() override { return c_->WriteWaitLeft(); }
    void WriteWaited(core::Duration d) override { c_->WriteWaited(d); }
    core::Result<core::Duration> TakenNow() override { return c_->TakenNow(); }

   private:
    std::unique_ptr<net::Conn> c_;
    std::shared_ptr<state> s_;
    std::atomic<bool> released_{false};
  };
  std::unique_ptr<net::Listener> inner_;
  std::shared_ptr<state> state_;
};

}  // namespace

std::string APIServer::MissingCertificateText(const std::string& certificate, const std::string& key) {
  if (certificate.empty() && key.empty())
    return "the required flags `--tls-certificate` and `--tls-key` were not specified";
  if (certificate.empty()) return "the required flag `--tls-certificate` was not specified";
  if (key.empty()) return "the required flag `--tls-key` was not specified";
  return "";
}

core::Error APIServer::Listen() {
  core::MutexLock l(mu_);
  if (has_listeners_) return nullptr;
  for (const auto& name : EnabledListeners)
    if (name != "unix" && name != "http" && name != "https")
      return core::Errorf("listener %q is not offered; only \"unix\", \"http\" and \"https\" are", name);
  if (enabled("https")) {
    if (TLSHost.empty()) TLSHost = Host;
    if (TLSListenLimit == 0) TLSListenLimit = ListenLimit;
    if (TLSKeepAlive == core::Duration{}) TLSKeepAlive = KeepAlive;
    if (TLSReadTimeout == core::Duration{}) TLSReadTimeout = ReadTimeout;
    if (TLSWriteTimeout == core::Duration{}) TLSWriteTimeout = WriteTimeout;
  }
  std::unique_ptr<net::Listener> un, plain, secure;
  if (enabled("unix")) un = TC_TRY(net::ListenUnix(SocketPath));
  auto bound = [](std::unique_ptr<net::Listener>& lis, std::string& host, int& port) {
    auto hp = net::SplitHostPort(lis->Addr());
    if (hp.ok()) {
      host = hp->first;
      port = std::stoi(hp->second);
    }
  };
  if (enabled("http")) {
    plain = TC_TRY(net::Listen(listenAddress(Host, Port)));
    bound(plain, Host, Port);
  }
  if (enabled("https")) {
    secure = TC_TRY(net::Listen(listenAddress(TLSHost, TLSPort)));
    bound(secure, TLSHost, TLSPort);
  }
  unix_ = std::move(un);
  listener_ = std::move(plain);
  tls_ = std::move(secure);
  has_listeners_ = true;
  return nullptr;
}

core::Result<std::string> APIServer::HTTPListener() {
  TC_CHECK(Listen());
  core::MutexLock l(mu_);
  if (!listener_) return core::errors::New("the listener is serving already");
  return listener_->Addr();
}

std::shared_ptr<http::Handler> APIServer::GetHandler() {
  core::MutexLock l(mu_);
  return handler_;
}

void APIServer::SetHandler(std::shared_ptr<http::Handler> h) {
  core::MutexLock l(mu_);
  handler_ = std::move(h);
}

core::Error APIServer::Shutdown() {
  core::MutexLock l(mu_);
  if (shutting_down_) return nullptr;
  shutting_down_ = true;
  cv_.notify_all();
  return nullptr;
}

void APIServer::WaitStopped() {
  core::MutexLock l(mu_);
  cv_.wait(l, [&]() TC_REQUIRES(mu_) { return !serving_; });
}

core::Error APIServer::Serve() {
  TC_CHECK(Listen());
  core::MutexLock l(mu_);
  if (!handler_) {
    if (default_handler_) handler_ = default_handler_();
    if (!handler_) return core::errors::New("can't create the default handler, as no api is set");
  }
  if (!unix_ && !listener_ && !tls_) return core::errors::New("the server serves already");
  if (tls_) {
    if (auto text = MissingCertificateText(TLSCertificate, TLSCertificateKey); !text.empty()) Fatalf(text);
    auto secure = TC_TRY(net::tls::NewListener(
        std::move(tls_),
        {.certificate_file = TLSCertificate, .key_file = TLSCertificateKey, .ca_file = TLSCACertificate}));
    tls_ = std::move(secure);
  }
  struct kind {
    std::string scheme, addr;
    std::unique_ptr<net::Listener> lis;
    http::Server* srv;
  };
  std::vector<kind> kinds;
  auto add = [&](std::string scheme, std::unique_ptr<net::Listener> lis, core::Duration read, core::Duration write,
                 core::Duration keep, int limit) TC_REQUIRES(mu_) {
    if (!lis) return;
    http::ServerOptions o;
    o.read_timeout = read;
    // Unset keeps the server's own deadline: a write that moves nothing never waits for ever.
    if (write > core::Duration{}) o.write_timeout = write;
    if (CleanupTimeout > core::Duration{}) o.idle_timeout = CleanupTimeout;
    if (MaxHeaderSize > 0) o.max_header_bytes = MaxHeaderSize;
    o.keep_alives = keep > core::Duration{};
    o.error_log = [](const std::string& msg) { Logf(msg); };
    std::string addr = scheme == "unix" ? SocketPath : lis->Addr();
    if (limit > 0) lis = std::make_unique<limitListener>(std::move(lis), limit);
    servers_.push_back(std::make_unique<http::Server>(handler_, o));
    kinds.push_back({std::move(scheme), std::move(addr), std::move(lis), servers_.back().get()});
  };
  // The Unix-domain listener takes only the head limit, the idle limit and the server's own write
  // deadline.
  add("unix", std::move(unix_), {}, {}, KeepAlive, 0);
  add("http", std::move(listener_), ReadTimeout, WriteTimeout, KeepAlive, ListenLimit);
  add("https", std::move(tls_), TLSReadTimeout, TLSWriteTimeout, TLSKeepAlive, TLSListenLimit);
  serving_ = true;
  core::Duration graceful = GracefulTimeout;
  l.unlock();

  std::vector<std::thread> serving;
  for (auto& k : kinds) {
    Logf(core::Sprintf("Serving tarvo data %s at %s://%s", name_, k.scheme, k.addr));
    serving.emplace_back(
        [srv = k.srv, lis = std::move(k.lis), scheme = k.scheme, addr = k.addr, name = name_]() mutable {
          core::Error err = srv->Serve(std::move(lis));
          if (err && err != http::ErrServerClosed) Fatalf(core::Sprintf("%v", err));
          Logf(core::Sprintf("Stopped serving tarvo data %s at %s://%s", name, scheme, addr));
        });
  }
  {
    l.lock();
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return shutting_down_; });
    l.unlock();
  }
  // Open requests get the graceful limit, every server at once; whatever still runs then is cut
  // off.
  std::vector<std::thread> stopping;
  for (auto& k : kinds)
    stopping.emplace_back([srv = k.srv, graceful] {
      if (core::Error err = srv->Shutdown(graceful)) {
        Logf(core::Sprintf("HTTP server Shutdown: %v", err));
        (void)srv->Close();
      }
    });
  for (auto& t : stopping) t.join();
  for (auto& t : serving) t.join();
  l.lock();
  serving_ = false;
  cv_.notify_all();
  return nullptr;
}

}  // namespace tarvodata::internal::pkg::restapi
