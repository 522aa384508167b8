/*
 * Takes the HTTP server through its life: bind, serve, wait for the stop, drain. Serve blocks its
 * caller while a second thread runs the HTTP server; Shutdown merely sets a flag and signals cv_,
 * and Serve, once woken, does the stopping. mu_ guards the handler, the listener and the serving
 * state, and Serve releases it while requests run or drain. The listener is given away once, so
 * one object can serve only once.
 */
#include "local-tarvocloud/configsync/rest/restapi/server.h"

#include <thread>

#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/net/net.h"
#include "platform/proc/proc.h"

namespace local_tarvocloud::configsync::rest::restapi {

Server::Server(std::shared_ptr<ConfigurationSynchronizerAPI> api) : api_(std::move(api)) {}

Server::~Server() {
  (void)Shutdown();
  core::MutexLock l(mu_);
  // Serve uses the members until it clears serving_, so they must not go away earlier. If Serve
  // never ran, this returns at once.
  cv_.wait(l, [&]() TC_REQUIRES(mu_) { return !serving_; });
}

void Server::Logf(std::string_view text) { logging::StderrLine(text); }

void Server::Fatalf(std::string_view text) {
  Logf(text);
  proc::Exit(1);
}

void Server::ConfigureAPI(ConfigureOptions options) {
  // Without an API object the present handler stays, whereas SetAPI with null clears it.
  if (api_) SetHandler(configureAPI(api_, std::move(options)));
}

void Server::SetAPI(std::shared_ptr<ConfigurationSynchronizerAPI> api, ConfigureOptions options) {
  api_ = std::move(api);
  if (!api_) {
    SetHandler(nullptr);
    return;
  }
  SetHandler(configureAPI(api_, std::move(options)));
}

std::shared_ptr<http::Handler> Server::GetHandler() {
  core::MutexLock l(mu_);
  return handler_;
}

void Server::SetHandler(std::shared_ptr<http::Handler> h) {
  core::MutexLock l(mu_);
  handler_ = std::move(h);
}

core::Error Server::Listen() {
  core::MutexLock l(mu_);
  // The flag is tested rather than listener_, since Serve moves the listener away and a later call
  // must not bind again.
  if (has_listeners_) return nullptr;
  for (const auto& name : EnabledListeners)
    if (name != "http") return core::Errorf("listener %q is not offered; only \"http\" is", name);
  // A colon marks an IPv6 literal, which needs brackets before the port is added: ::1 with port
  // 8080 becomes [::1]:8080. An empty Host gives :8080.
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  auto lis = net::Listen(host + ":" + std::to_string(Port));
  if (!lis.ok()) return lis.error();
  // Read back from the socket because port 0 lets the system choose one.
  auto hp = net::SplitHostPort((*lis)->Addr());
  if (!hp.ok()) return hp.error();
  Host = hp->first;
  Port = std::stoll(hp->second);
  listener_ = std::move(*lis);
  has_listeners_ = true;
  return nullptr;
}

core::Result<std::string> Server::HTTPListener() {
  // Listen takes mu_ itself, so it is called before the lock here.
  TC_CHECK(Listen());
  core::MutexLock l(mu_);
  if (!listener_) return core::errors::New("the listener is serving already");
  return listener_->Addr();
}

core::Error Server::Shutdown() {
  int32_t zero = 0;
  if (shuttingDown_.compare_exchange_strong(zero, 1)) {
    // Serve tests the flag under mu_ before it sleeps. Taking mu_ between setting the flag and
    // notifying means the signal cannot fall between that test and the sleep and be lost.
    core::MutexLock l(mu_);
    cv_.notify_all();
  }
  return nullptr;
}

void Server::Interrupt() {
  if (interrupted_.exchange(true)) {
    Logf("Server already shutting down");
    return;
  }
  Logf("Shutting down... ");
  (void)Shutdown();
}

core::Error Server::Serve() {
  TC_CHECK(Listen());
  core::MutexLock l(mu_);
  if (!handler_) {
    if (!api_) return core::errors::New("can't create the default handler, as no api is set");
    // The options are empty here, so this default handler admits no peer to the internal routes.
    handler_ = configureAPI(api_, {});
  }
  if (!listener_) return core::errors::New("the server serves already");
  http::ServerOptions o;
  o.read_timeout = ReadTimeout;
  // Unset keeps the server's own deadline: a write that moves nothing never waits for ever.
  if (WriteTimeout > core::Duration{}) o.write_timeout = WriteTimeout;
  if (CleanupTimeout > core::Duration{}) o.idle_timeout = CleanupTimeout;
  if (MaxHeaderSize > 0) o.max_header_bytes = MaxHeaderSize;
  // One request per connection unless keep-alives were asked for.
  o.keep_alives = KeepAlive > core::Duration{};
  o.error_log = [](const std::string& msg) { Logf(msg); };
  auto srv = std::make_shared<http::Server>(handler_, o);
  http_ = srv;
  std::string addr = listener_->Addr();
  // The address was copied first, as listener_ is null from here on; a second Serve is refused by
  // the test above.
  std::unique_ptr<net::Listener> lis = std::move(listener_);
  serving_ = true;
  core::Duration graceful = GracefulTimeout;
  // Released so that Shutdown, GetHandler and HTTPListener can take mu_ while the server runs.
  l.unlock();

  Logf(core::Sprintf("Serving configuration synchronizer at http://%s", addr));
  std::thread serving([srv, lis = std::move(lis), addr]() mutable {
    core::Error err = srv->Serve(std::move(lis));
    // ErrServerClosed is the normal end after a stop. Another error ends the whole process with
    // status 1.
    if (err && err != http::ErrServerClosed) Fatalf(core::Sprintf("%v", err));
    Logf(core::Sprintf("Stopped serving configuration synchronizer at http://%s", addr));
  });
  l.lock();
  // The flag is never reset, so a Shutdown made before Serve ends this wait at once.
  cv_.wait(l, [&]() TC_REQUIRES(mu_) { return shuttingDown_.load() != 0; });
  l.unlock();
  // Active requests get the graceful limit; a zero limit has passed already (the HTTP
  // server would read zero as no limit at all). What still runs is cut off.
  if (core::Error err = srv->Shutdown(graceful > core::Duration{} ? graceful : core::Duration(1))) {
    Logf(core::Sprintf("HTTP server Shutdown: %v", err));
    (void)srv->Close();
  }
  // Joined before serving_ is cleared, so the "Stopped serving" line is out by the time Serve
  // returns or a waiting destructor goes on.
  serving.join();
  l.lock();
  serving_ = false;
  cv_.notify_all();
  return nullptr;
}

}  // namespace local_tarvocloud::configsync::rest::restapi
