#pragma once
// An app API's HTTP server record: Unix-domain, plain HTTP and HTTPS listeners with the limits
// the host sets, keep-alives only with a keep-alive period, and a graceful stop bounded by
// GracefulTimeout.
// Its own lines ("Serving tarvo data <name> at http://...") go to the standard error as Go's
// standard logger writes them, not to the program's log. The stop signals are the host's: its
// stop calls Shutdown.
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/http/server.h"
#include "platform/net/net.h"
#include "platform/openapi/server.h"
#include "tarvodata/internal/pkg/restapi/restapi.h"

namespace tarvodata::internal::pkg::restapi {

class APIServer {
 public:
  // What Serve serves when no handler was set; null: there is no API object to serve.
  using DefaultHandler = std::function<std::shared_ptr<http::Handler>()>;
  // `name` completes "tarvo data <name>" in the server's lines.
  APIServer(std::string name, DefaultHandler default_handler);
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Listeners to start, among "unix", "http" and "https"; empty means "http". Others are
  // refused by Listen.
  std::vector<std::string> EnabledListeners;
  // The Unix-domain socket of "unix".
  std::string SocketPath;
  // Most connections "http" takes at a time, when above zero.
  int ListenLimit = 0;
  // Idle limit of kept-alive connections, when above zero.
  core::Duration CleanupTimeout{};
  // Limit of the graceful stop.
  core::Duration GracefulTimeout{};
  // Limit of the request line and headers; zero: the HTTP server's own.
  size_t MaxHeaderSize = 0;
  // Where to listen: every interface when empty; after Listen, the listener's own.
  std::string Host;
  int Port = 0;
  // HTTP keep-alives are on only when above zero.
  core::Duration KeepAlive{};
  core::Duration ReadTimeout{};
  core::Duration WriteTimeout{};
  // "https": empty or zero settings take the plain ones at Listen.
  std::string TLSHost;
  int TLSPort = 0;
  std::string TLSCertificate, TLSCertificateKey, TLSCACertificate;  // PEM files
  int TLSListenLimit = 0;
  core::Duration TLSKeepAlive{};
  core::Duration TLSReadTimeout{};
  core::Duration TLSWriteTimeout{};

  // Listens when not yet listening and serves until the graceful stop ended; no error then.
  core::Error Serve();
  // Starts the graceful stop once; always no error. Before Serve, a later Serve stops at once.
  core::Error Shutdown();
  // Returns once a Serve that began has returned (at once when none began).
  void WaitStopped();
  // Opens the listener once.
  core::Error Listen();
  // "host:port" of the listener (Listen first when not yet listening).
  core::Result<std::string> HTTPListener();
  std::shared_ptr<http::Handler> GetHandler();
  void SetHandler(std::shared_ptr<http::Handler> h);
  // The fatal text of TLS settings without a certificate, or empty when they have one.
  static std::string MissingCertificateText(const std::string& certificate, const std::string& key);
  // One line on the standard error, date and time first.
  static void Logf(std::string_view text);
  // Logf, then the process ends with status 1.
  [[noreturn]] static void Fatalf(std::string_view text);

 private:
  std::string name_;
  DefaultHandler default_handler_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<http::Handler> handler_ TC_GUARDED_BY(mu_);
  bool enabled(std::string_view kind) const;
  std::unique_ptr<net::Listener> unix_ TC_GUARDED_BY(mu_);
  std::unique_ptr<net::Listener> listener_ TC_GUARDED_BY(mu_);
  std::unique_ptr<net::Listener> tls_ TC_GUARDED_BY(mu_);
  bool has_listeners_ TC_GUARDED_BY(mu_) = false;
  bool shutting_down_ TC_GUARDED_BY(mu_) = false;
  bool serving_ TC_GUARDED_BY(mu_) = false;
  std::vector<std::unique_ptr<http::Server>> servers_ TC_GUARDED_BY(mu_);
};

// The description's base path ("" when it names none).
std::string DescriptionBasePath(std::string_view description);

// The router of an API object under its description's base path; rules (its BodyRuleFor) tell
// the server each operation's body cap from a request's head.
std::shared_ptr<http::Handler> APIRouter(
    std::string_view description, std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&)> serve,
    std::function<::openapi::BodyRule(std::string_view, std::string_view)> rules = nullptr);

// What an app's server serves when the host set no handler: its API object's router, the
// route table built first.
template <class API>
APIServer::DefaultHandler RouterOf(std::shared_ptr<API> api) {
  return [api]() -> std::shared_ptr<http::Handler> {
    if (!api) return nullptr;
    api->Init();
    return APIRouter(
        api->Description(), [api](::openapi::ResponseSink& w, ::openapi::ServerRequest& r) { api->ServeHTTP(w, r); },
        [api](std::string_view method, std::string_view path) { return api->BodyRuleFor(method, path); });
  };
}

// The router of an API object with the four common routes bound and its route table built.
template <class API>
std::shared_ptr<http::Handler> RouterWithCommonRoutes(std::shared_ptr<API> api, std::shared_ptr<http::Handler> metrics,
                                                      std::string_view description) {
  BindCommonRoutes(*api, std::move(metrics), description);
  api->Init();
  return APIRouter(
      description, [api](::openapi::ResponseSink& w, ::openapi::ServerRequest& r) { api->ServeHTTP(w, r); },
      [api](std::string_view method, std::string_view path) { return api->BodyRuleFor(method, path); });
}

}  // namespace tarvodata::internal::pkg::restapi
