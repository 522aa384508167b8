// The upload service: files in an object store or a local directory, their metadata and
// quotas in the cloud's PostgreSQL, thumbnails now or through the queue.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iostream>
#include <thread>

#include "platform/core/asset.h"
#include "platform/http/budget.h"
#include "platform/http/server.h"
#include "platform/http/shares.h"
#include "platform/log/log.h"
#include "platform/proc/proc.h"
#include "sharedutil/sharedutil.h"
#include "uploader/internal/config/config.h"
#include "uploader/internal/server/api.h"
#include "uploader/internal/service/service.h"
#include "uploader/internal/utils/utils.h"

namespace uploader_api {
core::AssetDir Files();
}

namespace {

logging::Logger ModuleLogger() { return logging::NewStdoutLogger(logging::Level::kDebug); }

// Serves a small index of what can be asked on the loopback profiling port.
void RunDebugHandlerIfNeeded(const std::string& address) {
  if (address.empty()) return;
  core::Go("pprof", [address] {
    auto h = http::MakeHandler([](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/debug/pprof/cmdline") {
        std::string cmd;
        if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
          char buf[4096];
          size_t n = std::fread(buf, 1, sizeof buf, f);
          std::fclose(f);
          cmd.assign(buf, n);
        }
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        (void)w.Write(cmd);
        return;
      }
      if (r.url.path.rfind("/debug/pprof", 0) != 0) return http::NotFound(w, r);
      std::string status;
      if (FILE* f = std::fopen("/proc/self/status", "rb")) {
        char buf[8192];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
        status.assign(buf, n);
      }
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(status);
    });
    http::Server s(h);
    (void)s.ListenAndServe(address);  // a taken port ends only the listener
  });
}

// How long the handlers of connections closed at the end of the graceful stop may take to end.
constexpr core::Duration kHandlersEndLimit = 5 * core::Second;

void WaitForHandlers(http::Server& server, core::Duration limit) {
  core::Time end = core::Now().Add(limit);
  for (;;) {
    size_t open = server.CountConns(http::ConnState::kNew) + server.CountConns(http::ConnState::kActive) +
                  server.CountConns(http::ConnState::kIdle);
    if (open == 0 || !core::Now().Before(end)) return;
    core::SleepFor(10 * core::Millisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  proc::RaiseOpenFileLimit();
  logging::Logger mlog = ModuleLogger();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string usage;
  if (core::Error e = uploader::internal::config::SetEnvFromFile(args, &usage)) {
    if (!usage.empty()) {
      std::cerr << usage << "Usage of uploader:\n  -env-file string\n    \tPath to file with env values\n";
      return 2;
    }
    mlog.Fatal("Failed to set environment variables from provided file:  " + e.Message());
  }
  auto cfg = uploader::internal::config::LoadConfig();
  if (!cfg.ok()) mlog.Fatal("Failed to load configuration:  " + cfg.error().Message());
  mlog.With("version", cfg->Version.String()).With("app", "uploader").Debug("application starting");
  auto fail = [&](const core::Error& e) {
    std::cerr << core::Now().FormatRFC3339() << " " << e.Message() << "\n";
    mlog.With("err", e.Message()).Error("exited with error");
    return 2;
  };

  // Signals go to the watcher thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (core::Error e = uploader::internal::service::Init(*cfg)) return fail(e);
  uploader::Uploader& u = *uploader::internal::service::Get();

  auto spec = uploader_api::Files().Find("swagger.json");
  auto flat = uploader_api::Files().Find("flat-swagger.json");
  if (!spec || !flat) mlog.Fatal("the embedded API description is missing");
  if (auto doc = uploader::internal::utils::ValidateSpec(*spec, *flat); !doc.ok()) mlog.Fatal(doc.error().Message());
  logging::Logger slog = logging::NewStdoutLogger(logging::Level::kDebug);
  // The request log goes through the shared module's logger, as the cloud's servers do.
  auto handler = uploader::internal::server::BindAPI(u, sharedutil::Log(), std::string(*spec));
  if (!handler.ok()) mlog.WithError(handler.error()).Fatal("failed to load API description");
  http::BodyBudget::Process().SetLimit(cfg->MaxBodyMemory);
  http::SetClientShares(cfg->MaxBodyMemoryPerClient, cfg->MaxConnsPerClient, cfg->MaxRequestsPerClient);
  http::SetHandlerThreads(cfg->HandlerThreads, cfg->MaxHandlersPerClient);
  http::SetHandlerWait(cfg->HandlerWait);
  http::ServerOptions so;
  so.keep_alives = false;
  so.error_log = [slog](const std::string& m) { slog.Debug(m); };
  http::Server server(*handler, so);

  const char* port_env = std::getenv("UPLOADER_PORT");
  std::string address = std::string(":") + (port_env && *port_env ? port_env : "8001");
  RunDebugHandlerIfNeeded("127.0.0.1:25835");

  std::atomic<bool> shutting{false};
  // Serving returns as soon as the listener closes; the requests still running are waited
  // for here, up to the limit, before the service object goes.
  std::promise<void> drained;
  std::future<void> drained_done = drained.get_future();
  core::Duration grace = cfg->GracefulShutdownTimeoutSec * core::Second;
  // A limit of 0 or less stops at once (to the server a zero limit means none).
  if (grace <= core::Duration()) grace = core::Nanosecond;
  core::Go("interrupts", [&] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (shutting.exchange(true)) {
        slog.Debug("Server already shutting down");
        continue;
      }
      slog.Debug("Shutting down... ");
      core::Go("shutdown", [&] {
        if (core::Error e = server.Shutdown(grace)) {
          slog.Debugf("HTTP server Shutdown: %v", e.Message());
          // Past the limit the connections still open are closed; their handlers then fail on
          // them and end, and are waited for, so that none meets a closed queue.
          (void)server.Close();
          WaitForHandlers(server, kHandlersEndLimit);
        }
        drained.set_value();
      });
    }
  });

  slog.Debugf("Serving uploader files storage at http://%s", address);
  core::Error serr = server.ListenAndServe(address);
  if (serr && serr != http::ErrServerClosed) {
    (void)u.Shutdown();
    return fail(serr);
  }
  slog.Debugf("Stopped serving uploader files storage at http://%s", address);
  if (shutting) drained_done.wait();
  if (core::Error e = u.Shutdown()) mlog.Fatal("Error during shutdown " + e.Message());
  mlog.Debug("exit with ok");
  std::printf("application %s with version %s exit with ok\n", "uploader", cfg->Version.String().c_str());
  std::fflush(stdout);
  usleep(1000);
  std::_Exit(0);
}
