/*
 * Starts the apps of the table in one process and takes them down in order. Run sets the
 * process-wide logging and HTTP limits, connects the database, makes the shared clients, then
 * starts the apps and puts their servers on threads, and last the profiling server. What each
 * start gave back is kept in a list that Server::Shutdown walks. Servers stop in two steps, first
 * asked and then waited for, so they drain side by side. A failed database connection or a server
 * that cannot serve ends the process.
 */
#include "tarvodata/cmd/tarvodata/server.h"

#include "platform/core/mutex.h"
#include "platform/http/budget.h"
#include "platform/http/shares.h"
#include "platform/net/net.h"
#include "platform/proc/proc.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/profiler/profiler.h"
#include "tarvodata/internal/pkg/restapi/server.h"

namespace tarvodata::cmd::tarvodata {

namespace {

// Gives a generated API server the webServer interface, so starting and stopping need not know
// which app's server it is.
class appServer final : public webServer {
 public:
  explicit appServer(std::unique_ptr<internal::pkg::restapi::APIServer> s) : s_(std::move(s)) {}
  core::Error Serve() override { return s_->Serve(); }
  core::Error Shutdown() override { return s_->Shutdown(); }
  void WaitStopped() override { s_->WaitStopped(); }

 private:
  std::unique_ptr<internal::pkg::restapi::APIServer> s_;
};

}  // namespace

std::shared_ptr<webServer> NewAppServer(const std::string& name, std::unique_ptr<internal::pkg::restapi::APIServer> s,
                                        std::shared_ptr<http::Handler> handler, const std::string& address) {
  s->SetHandler(std::move(handler));
  s->GracefulTimeout = 15 * core::Second;
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) internal::pkg::logger::Fatal(name + " address: ", hp.error());
  s->Host = hp->first;
  // A port part of "8080" gives 8080. An empty one gives 0 and is tested first because std::stoi
  // throws on an empty string.
  s->Port = hp->second.empty() ? 0 : std::stoi(hp->second);
  return std::make_shared<appServer>(std::move(s));
}

namespace logger = internal::pkg::logger;

ApiServer::ApiServer(std::string name, std::shared_ptr<http::Handler> handler, std::string address,
                     core::Duration graceful)
    : name_(std::move(name)), address_(std::move(address)), graceful_(graceful) {
  http::ServerOptions o;
  // The callback carries a copy of the name, so it does not depend on this object.
  o.error_log = [name = name_](const std::string& msg) { logger::Log().With("server", name).Error(msg); };
  server_ = std::make_unique<http::Server>(std::move(handler), o);
}

// The stop thread uses server_ and the name, so it has to end before they are destroyed. Close
// then ends a server that was never asked to stop.
ApiServer::~ApiServer() {
  WaitStopped();
  (void)server_->Close();  // http::Server::Close reports nothing
}

core::Error ApiServer::Serve() {
  core::Error err = server_->ListenAndServe(address_);
  // This is the normal result of an orderly stop. Passed on as an error, it would make
  // runWebServer end the process in the middle of a shutdown.
  if (err == http::ErrServerClosed) return nullptr;
  return err;
}

core::Error ApiServer::Shutdown() {
  core::MutexLock l(mu_);
  // A stop is already under way, so a repeated call starts no second thread.
  if (stopper_.joinable()) return nullptr;
  stopper_ = core::Spawn(name_ + "-shutdown", [this](std::stop_token) {
    // Open requests get the graceful limit; whatever is left then is cut off.
    if (core::Error err = server_->Shutdown(graceful_)) {
      logger::Log().WithError(err).With("server", name_).Warn("graceful shutdown limit passed");
      (void)server_->Close();  // http::Server::Close reports nothing
    }
  });
  return nullptr;
}

void ApiServer::WaitStopped() {
  core::MutexLock l(mu_);
  // Joining under the lock cannot deadlock, since the stop thread never takes mu_. Without a stop
  // to wait for, the call returns at once.
  if (stopper_.joinable()) stopper_.join();
}

void runWebServer(std::shared_ptr<webServer> server) {
  // The thread shares ownership, so the server lives at least as long as Serve runs. After an
  // orderly stop Serve gives no error and the thread simply ends.
  core::Go("web-server", [server] {
    if (core::Error err = server->Serve()) {
      logger::Log().WithError(err).Error("web-server start error");
      proc::Exit(1);
    }
  });
}

core::Result<std::unique_ptr<Server>> Run(const Config& cfg, RunOptions opts) {
  logger::Init(cfg.LogLevel, {logger::NewRotateFileHook(cfg.LogDir)});
  // These limits hold for the whole process and are set before the first app begins to serve.
  http::BodyBudget::Process().SetLimit(cfg.MaxBodyMemory);
  http::SetClientShares(cfg.MaxBodyMemoryPerClient, cfg.MaxConnsPerClient, cfg.MaxRequestsPerClient);
  http::SetHandlerThreads(cfg.HandlerThreads, cfg.MaxHandlersPerClient);
  http::SetHandlerWait(cfg.HandlerWait);

  std::unique_ptr<Server> s(new Server());
  // Only the address is kept, so the configuration must outlive the Server; main holds it in a
  // static.
  s->shared_.cfg = &cfg;
  auto db = internal::pkg::postgres::Postgres::Connect(cfg.DbURL, false);
  if (!db.ok()) logger::Fatal("database connection failed: ", db.error());
  s->shared_.db = *db;
  // Has to come before the loop, because the apps copy the shared pointers while they start.
  MakeSharedClients(s->shared_);

  for (auto& spec : opts.apps) {
    if (!spec.start) continue;  // not part of this build
    auto registry = std::make_shared<metrics::Registry>();
    StartedApp started = spec.start(s->shared_, registry, opts.appAddress(spec.port));
    // Must come before the next line, which moves `started` away.
    if (started.server) runWebServer(started.server);
    s->apps_.push_back({spec, std::move(started)});
  }

  http::ServerOptions o;
  o.read_timeout = 15 * core::Second;
  o.write_timeout = 15 * core::Second;
  o.idle_timeout = 60 * core::Second;
  s->debugWebServer_ = std::make_unique<http::Server>(internal::pkg::profiler::Handler(), o);
  // Listening happens here, before Run returns, while a failure is reported by the thread below,
  // which then ends the process.
  auto listener = net::Listen(opts.debugAddress);
  http::Server* debug = s->debugWebServer_.get();
  // The listener sits behind a shared_ptr so that the lambda, whose captures are const, can still
  // move it out. The plain `debug` pointer stays valid because ~Server closes the server and joins
  // this thread before the members go.
  s->debugThread_ =
      core::Spawn("debug-web-server",
                  [debug, listener = std::make_shared<decltype(listener)>(std::move(listener))](std::stop_token) {
                    logger::Log().Info("starting debug and profiler web-server");
                    core::Error err = listener->ok() ? debug->Serve(std::move(**listener)) : listener->error();
                    if (err && err != http::ErrServerClosed) {
                      logger::Log().WithError(err).Error("debug and profiler web-server start error");
                      proc::Exit(1);
                    }
                    logger::Log().Info("debug and profiler web-server stopped");
                  });
  return s;
}

Server::~Server() {
  // Close makes Serve return; without it the join below would wait for a thread that is still
  // serving. After Shutdown the thread is already joined and the join is skipped.
  if (debugWebServer_) (void)debugWebServer_->Close();  // http::Server::Close reports nothing
  if (debugThread_.joinable()) debugThread_.join();
}

void Server::Shutdown() {
  auto log = logger::Log();
  log.Info("Shutting down TarvoData server");
  // Apps without a service are passed over, and an error is logged only when the row has a message
  // for it.
  auto stopService = [&](const App& a) {
    if (!a.started.stopService) return;
    if (core::Error err = a.started.stopService(); err && !a.spec.serviceError.empty())
      log.WithError(err).Error(a.spec.serviceError);
  };
  // First every server is asked to stop, and the waiting comes in a second loop. Three servers
  // that each need their full 15 seconds then take about 15 together, not 45.
  for (const auto& a : apps_) {
    if (a.spec.serviceFirst) stopService(a);
    if (a.started.server) {
      if (core::Error err = a.started.server->Shutdown()) log.WithError(err).Error(a.spec.serverError);
    }
    if (!a.spec.serviceFirst) stopService(a);
  }
  // Requests in flight finish (each server up to its graceful limit) before anything else stops.
  for (const auto& a : apps_)
    if (a.started.server) a.started.server->WaitStopped();
  if (debugWebServer_) {
    // Requests still open after the limit are cut off by Close, so the join that follows can end.
    if (core::Error err = debugWebServer_->Shutdown(15 * core::Second)) {
      log.WithError(err).Error("debug and profiler web-server shutdown error");
      (void)debugWebServer_->Close();  // http::Server::Close reports nothing
    }
  }
  if (debugThread_.joinable()) debugThread_.join();
}

}  // namespace tarvodata::cmd::tarvodata
