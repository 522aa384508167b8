#include "tarvodata/internal/pkg/restapi/server.h"

#include "platform/core/fmt.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/proc/proc.h"

namespace tarvodata::internal::pkg::restapi {

std::string DescriptionBasePath(std::string_view description) {
  json::Value doc;
  if (!json::Unmarshal(description, doc))
    if (const json::Value* b = doc.Find("basePath"); b && b->IsString()) return b->AsString();
  return "";
}

std::shared_ptr<http::Handler> APIRouter(
    std::string_view description, std::function<void(::openapi::ResponseSink&, ::openapi::ServerRequest&)> serve) {
  return openapi::httpapi::NewHandler(DescriptionBasePath(description), std::move(serve));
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

core::Error APIServer::Listen() {
  core::MutexLock l(mu_);
  if (has_listeners_) return nullptr;
  for (const auto& name : EnabledListeners)
    if (name != "http") return core::Errorf("listener %q is not offered; only \"http\" is", name);
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  auto lis = net::Listen(host + ":" + std::to_string(Port));
  if (!lis.ok()) return lis.error();
  auto hp = net::SplitHostPort((*lis)->Addr());
  if (hp.ok()) {
    Host = hp->first;
    Port = std::stoi(hp->second);
  }
  listener_ = std::move(*lis);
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
  if (!listener_) return core::errors::New("the server serves already");
  http::ServerOptions o;
  o.read_timeout = ReadTimeout;
  o.write_timeout = WriteTimeout;
  if (CleanupTimeout > core::Duration{}) o.idle_timeout = CleanupTimeout;
  if (MaxHeaderSize > 0) o.max_header_bytes = MaxHeaderSize;
  o.keep_alives = KeepAlive > core::Duration{};
  o.error_log = [](const std::string& msg) { Logf(msg); };
  http_ = std::make_unique<http::Server>(handler_, o);
  http::Server* srv = http_.get();
  std::string addr = listener_->Addr();
  std::unique_ptr<net::Listener> lis = std::move(listener_);
  serving_ = true;
  core::Duration graceful = GracefulTimeout;
  l.unlock();

  Logf(core::Sprintf("Serving tarvo data %s at http://%s", name_, addr));
  std::thread serving([srv, lis = std::move(lis), addr, name = name_]() mutable {
    core::Error err = srv->Serve(std::move(lis));
    if (err && err != http::ErrServerClosed) Fatalf(core::Sprintf("%v", err));
    Logf(core::Sprintf("Stopped serving tarvo data %s at http://%s", name, addr));
  });
  {
    l.lock();
    cv_.wait(l, [&]() TC_REQUIRES(mu_) { return shutting_down_; });
    l.unlock();
  }
  // Open requests get the graceful limit; whatever still runs then is cut off.
  if (core::Error err = srv->Shutdown(graceful)) {
    Logf(core::Sprintf("HTTP server Shutdown: %v", err));
    (void)srv->Close();
  }
  serving.join();
  l.lock();
  serving_ = false;
  cv_.notify_all();
  return nullptr;
}

}  // namespace tarvodata::internal::pkg::restapi
