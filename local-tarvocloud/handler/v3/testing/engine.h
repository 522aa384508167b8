#pragma once
// The component-test engine of the backend API: the real API mounted on the cloud's HTTP
// engine on a loopback port of its own, over a locator with the real services on the test's
// PostgreSQL database and the shared Redis and streaming stand-in. Any service can be
// replaced by a double; helpers make users, domains and their tokens.
//
//   class Login : public v3::testing::EngineTest {};
//   TEST_F(Login, ...) {
//     auto u = E().CreateUser();
//     auto r = E().Do("GET", "/users/" + std::to_string(u.ID), "", {{"Authorization", E().AccessToken(u)}});
//     EXPECT_EQ(r.status, 200) << r.body;
//   }
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/service/container/container.h"
#include "platform/http/header.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "testing/pg/pg.h"

namespace http {
class Engine;
class Client;
class Handler;
}  // namespace http
namespace httptest {
class Server;
}
namespace queue {
class Connection;
class Subscription;
}  // namespace queue
namespace tctest::subprocess {
class Child;
}
namespace local_tarvocloud::util {
class LogMap;
}
namespace local_tarvocloud::util::config {
class Config;
}
namespace local_tarvocloud::util::metrics {
class BackendRegistry;
}

namespace local_tarvocloud::handler::v3::testing {

// The value at a dotted path of object keys ("resultObject.items"); null when a step is missing.
json::Value At(const json::Value& v, const std::string& path);

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  // The body as JSON; null when it is none.
  json::Value JSON() const;
};

// The client API's "messageKey" of the reply; "" when it has none.
std::string MessageKey(const Reply& r);

// The messages of one subject of the streaming stand-in, as they arrive.
class Recorder {
 public:
  ~Recorder();
  // Empty when the stand-in cannot be reached (the test then fails).
  static std::unique_ptr<Recorder> Subscribe(const std::string& subject);
  std::vector<std::string> Messages() const;
  // The messages that match, once count of them arrived or limit passed.
  std::vector<std::string> WaitFor(const std::function<bool(const std::string&)>& match, size_t count = 1,
                                   core::Duration limit = 5 * core::Second) const;

 private:
  Recorder() = default;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::unique_ptr<queue::Connection> conn_;
  std::unique_ptr<queue::Subscription> sub_;
};

class Engine;

// What the test server serves in place of the backend API alone, built once the services are
// in place ("engineLogger" and "engineRecovery" of the log map write to Logs() too).
using ServeFn = std::function<std::shared_ptr<http::Handler>(Engine&, const util::LogMap&)>;

struct EngineOptions {
  bool vsaas = false;
  bool audit_mode = true;
  // Runs the built upload service (local store, on the test's database) and puts the real
  // upload client into the locator.
  bool uploader = false;
  // No debug lines and nothing kept in memory, as in production (benchmarks).
  bool quiet = false;
  // More settings of the cloud ("TARVOCLOUD_..."), over the engine's own.
  std::map<std::string, std::string> env;
  // Unset: the backend API on its group of an engine of its own.
  ServeFn serve;
};

class Engine {
 public:
  ~Engine();
  // nullptr (and a test failure) when something it needs is missing.
  static std::unique_ptr<Engine> Start(const std::string& db_url, EngineOptions options = {});

  service::container::ServicesContainer& Services() { return *services_; }
  // Puts a double into a service's slot until the returned function puts the old one back:
  //   auto undo = E().Replace(&model::ServiceSlots::AuthService, double);
  template <class T>
  std::function<void()> Replace(std::shared_ptr<T> model::ServiceSlots::*slot, std::shared_ptr<T> with) {
    auto kept = std::exchange(services_->slots.*slot, std::move(with));
    return [this, slot, kept] { services_->slots.*slot = kept; };
  }
  // The lines of the "backendLogs" logger (JSON).
  logging::MemorySink& Logs() { return *log_sink_; }
  ::db::Pool& DB() { return *services_->db; }
  util::config::Config& Config() { return *cfg_; }
  const std::shared_ptr<util::metrics::BackendRegistry>& Registry() const { return registry_; }

  // With options.uploader: "http://127.0.0.1:<port>" of the upload service, and the secret
  // its requests are signed with.
  const std::string& UploaderURL() const { return uploader_url_; }
  static constexpr std::string_view kUploaderSignSecret = "v3-upload-secret";

  // "http://127.0.0.1:<port>"; paths below are relative to "/api/v3/tvc-backend".
  const std::string& URL() const;
  static constexpr std::string_view kBase = "/api/v3/tvc-backend";
  Reply Do(const std::string& method, const std::string& path, const std::string& body = "",
           const std::map<std::string, std::string>& headers = {});
  // The path as it is, not below the API's base.
  Reply DoRaw(const std::string& method, const std::string& full_path, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {});

  // ---- accounts and domains ----
  struct UserOptions {
    std::string email;  // unique when empty
    std::string password = "Secret-pass1";
    bool admin = false;
    bool blocked = false;
    std::string phone;
  };
  model::User CreateUser(UserOptions o);
  model::User CreateUser() { return CreateUser(UserOptions{}); }
  model::User CreateAdmin() { return CreateUser(UserOptions{.admin = true}); }
  model::User CreateBlockedUser() { return CreateUser(UserOptions{.blocked = true}); }
  // A fresh access token ("Bearer ..." when bearer) of a new session for client_id.
  std::string AccessToken(const model::User& u, const std::string& client_id = "", bool bearer = true);
  // A domain owned by owner, who holds its role "admin".
  model::Domain CreateDomain(const model::User& owner, std::string name = "");
  std::string DomainToken(const model::Domain& d, bool bearer = true);
  // An address unique to this process.
  static std::string UniqueEmail(const std::string& prefix = "user");

  // The audit subject "tarvodata.cloud.audit", recorded from the start.
  Recorder& Audit() { return *audit_; }
  // The audit records of one user e-mail ("user_name").
  std::vector<json::Value> AuditOf(const std::string& email, size_t count = 1, core::Duration limit = 5 * core::Second);
  // The audit records that match, once count of them arrived or limit passed.
  std::vector<json::Value> AuditWhere(const std::function<bool(const json::Value&)>& match, size_t count = 1,
                                      core::Duration limit = 5 * core::Second);

 private:
  Engine() = default;
  std::shared_ptr<void> metrics_;  // the container points into it: goes after it
  std::shared_ptr<util::metrics::BackendRegistry> registry_;
  std::shared_ptr<util::config::Config> cfg_;
  std::shared_ptr<service::container::ServicesContainer> services_;
  std::shared_ptr<logging::MemorySink> log_sink_ = std::make_shared<logging::MemorySink>();
  std::shared_ptr<http::Engine> engine_;
  std::unique_ptr<httptest::Server> server_;
  std::unique_ptr<http::Client> client_;
  std::unique_ptr<Recorder> audit_;
  std::unique_ptr<tctest::subprocess::Child> uploader_;
  std::string uploader_dir_;
  std::string uploader_url_;
  bool StartUploader(const std::string& db_url);
};

// A test with its own database and an engine on it.
class EngineTest : public tctest::pg::DatabaseTest {
 protected:
  virtual EngineOptions Options() { return {}; }
  void SetUpDatabase() override {
    engine_ = Engine::Start(DB().URL(), Options());
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override { engine_.reset(); }
  Engine& E() { return *engine_; }
  std::unique_ptr<Engine> engine_;
};

}  // namespace local_tarvocloud::handler::v3::testing
