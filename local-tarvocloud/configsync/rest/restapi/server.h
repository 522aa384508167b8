#pragma once
// The synchronizer's HTTP server: one plain listener (every interface unless Host is set),
// no keep-alives unless KeepAlive is positive, a graceful stop bounded by GracefulTimeout.
// Its own lines ("Serving configuration synchronizer at http://...") go to the standard error.
// The process's stop signals reach it through Interrupt: the first stops it, later ones are
// only logged.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/configsync/rest/restapi/configure_api.h"
#include "platform/core/core.h"
#include "platform/core/mutex.h"

namespace net {
class Listener;
}
namespace http {
class Server;
}

namespace local_tarvocloud::configsync::rest::restapi {

class Server {
 public:
  explicit Server(std::shared_ptr<ConfigurationSynchronizerAPI> api);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Schemes to serve; empty means "http", the only one offered.
  std::vector<std::string> EnabledListeners;
  core::Duration CleanupTimeout{};
  core::Duration GracefulTimeout{};
  size_t MaxHeaderSize = 0;
  std::string Host;
  int64_t Port = 0;
  core::Duration KeepAlive{};
  core::Duration ReadTimeout{};
  core::Duration WriteTimeout{};

  // The handler from configureAPI of the API object, when there is one.
  void ConfigureAPI(ConfigureOptions options = {});
  void SetAPI(std::shared_ptr<ConfigurationSynchronizerAPI> api, ConfigureOptions options = {});
  std::shared_ptr<http::Handler> GetHandler();
  void SetHandler(std::shared_ptr<http::Handler> h);

  // Opens the listener once; Host and Port become the bound ones.
  core::Error Listen();
  // "host:port" of the listener (Listen first when not yet listening).
  core::Result<std::string> HTTPListener();
  // Serves until the stop has completed; no error then.
  core::Error Serve();
  // Asks for the stop once; does not wait. Always no error.
  core::Error Shutdown();
  // A stop signal of the process.
  void Interrupt();

  static void Logf(std::string_view text);
  [[noreturn]] static void Fatalf(std::string_view text);

 private:
  std::shared_ptr<ConfigurationSynchronizerAPI> api_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<http::Handler> handler_ TC_GUARDED_BY(mu_);
  std::unique_ptr<net::Listener> listener_ TC_GUARDED_BY(mu_);
  bool has_listeners_ TC_GUARDED_BY(mu_) = false;
  bool serving_ TC_GUARDED_BY(mu_) = false;
  // Kept past Serve: a request still running when the stop came is not waited for there.
  std::shared_ptr<http::Server> http_ TC_GUARDED_BY(mu_);
  std::atomic<int32_t> shuttingDown_{0};
  std::atomic<bool> interrupted_{false};
};

}  // namespace local_tarvocloud::configsync::rest::restapi
