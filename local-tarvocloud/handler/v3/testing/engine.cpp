/*
 * Stands up the backend API for a component test and talks to it over loopback HTTP. Start reads
 * the server addresses from the environment, builds the services on the given database, fills
 * their slots, begins recording audit messages and then opens the HTTP server. Requests end in
 * DoRaw, while users and domains are inserted with SQL and read back through the services, so a
 * test holds the records as the services see them. Audit messages arrive in a queue callback and
 * reach waiting tests through the recorder's mutex and condition variable. Teardown closes the
 * HTTP server before it stops the upload process.
 */
#include "local-tarvocloud/handler/v3/testing/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "local-tarvocloud/handler/v3/v3.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/init/init.h"
#include "local-tarvocloud/service/uploader/uploader.h"
#include "local-tarvocloud/service/user/user.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/http/client.h"
#include "platform/http/engine.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/net/net.h"
#include "platform/queue/queue.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::handler::v3::testing {

namespace {

// An unset variable and an empty one both come back as "", so Missing treats them alike.
std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

std::string Unique() { return core::NewUUID().substr(0, 12); }

// One DSA key for every test process of a build, made once in the build folder (the domain
// service signs with it): a key per process was one more file in the temporary folder each.
// A process that finds none makes one under a name of its own and links it into place: of
// processes starting together the first one's key stays, and none reads a half-written one.
const std::string& DSAKeyFile() {
  // The lambda runs once per process, and C++ makes other threads wait for that first run, so the
  // pid alone is enough to tell the half-made files apart.
  static const std::string path = [] {
    std::filesystem::path dir = tctest::subprocess::BuiltProgram("local-tarvocloud/handler/v3/testing");
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path();
    const std::string key = (dir / "tc-v3-dsa.pem").string();
    // The error_code overload reports an absent file through ec instead of throwing, which makes
    // the first run fall through to key generation.
    if (auto size = std::filesystem::file_size(key, ec); !ec && size > 0) return key;
    // The file sits in the same folder as the final key because a hard link cannot cross file
    // systems.
    const std::string made = key + "." + std::to_string(::getpid());
    std::string cmd = "/usr/bin/openssl dsaparam -genkey -noout 1024 2>/dev/null | "
                      "/usr/bin/openssl pkey -traditional -out '" +
                      made + "' 2>/dev/null";
    // link never overwrites: EEXIST means another process placed its key first, which counts as
    // success, and that key is the one used.
    if (std::system(cmd.c_str()) != 0 || (::link(made.c_str(), key.c_str()) != 0 && errno != EEXIST))
      ADD_FAILURE() << "could not make a DSA key in " << dir.string();
    // Removes just the process's own name for the file; a key linked above lives on under its
    // shared name.
    std::filesystem::remove(made, ec);
    return key;
  }();
  return path;
}

// Returns true, with a test failure recorded, when value is empty. Callers chain the calls with
// ||, so the first missing variable is the one reported.
bool Missing(const std::string& what, const std::string& value) {
  if (!value.empty()) return false;
  // The servers come from scripts/services; without them the engine cannot stand.
  if (!Env("CI").empty()) {
    ADD_FAILURE() << what << " not set";
  } else {
    ADD_FAILURE() << what << " not set (source the servers' env file)";
  }
  return true;
}

}  // namespace

json::Value Reply::JSON() const {
  json::Value v;
  // Unmarshal's result is true on error; a fresh null is returned then, so a partly filled v never
  // gets out.
  if (json::Unmarshal(body, v)) return json::Value();
  return v;
}

// ---- Recorder ----

Recorder::~Recorder() {
  // Closing here, in the destructor's body, happens while the mutex, the condition variable and
  // the message list still exist, and the callback uses all three. The subscription goes before
  // the connection it was made on.
  if (sub_) (void)sub_->Close();
  if (conn_) (void)conn_->Close();
}

std::unique_ptr<Recorder> Recorder::Subscribe(const std::string& subject) {
  std::string url = Env("TC_NATS_URL"), cluster = Env("TC_STAN_CLUSTER");
  if (Missing("TC_NATS_URL", url) || Missing("TC_STAN_CLUSTER", cluster)) return nullptr;
  std::unique_ptr<Recorder> r(new Recorder());
  ::queue::ConnectOptions o;
  o.url = url;
  o.cluster_id = cluster;
  // The streaming server refuses a second client with an id already in use, so recorders running
  // side by side need ids of their own.
  o.client_id = "v3-recorder-" + Unique();
  auto conn = ::queue::Connect(o);
  if (!conn.ok()) {
    ADD_FAILURE() << "streaming stand-in: " << conn.error().Message();
    return nullptr;
  }
  r->conn_ = std::move(*conn);
  // The callback keeps a plain pointer. It stays valid when the unique_ptr is handed to the
  // caller, since the Recorder itself does not move on the heap.
  Recorder* self = r.get();
  auto sub = r->conn_->Subscribe(subject, "", ::queue::SubOptions{}, [self](const ::queue::Message& m) {
    {
      // The inner scope frees the mutex before notify_all, so a woken waiter does not run straight
      // into a held lock.
      std::lock_guard l(self->mu_);
      self->messages_.emplace_back(m.Data());
    }
    self->cv_.notify_all();
  });
  // Returning here destroys r, whose destructor closes the connection opened above.
  if (!sub.ok()) {
    ADD_FAILURE() << "subscribe " << subject << ": " << sub.error().Message();
    return nullptr;
  }
  r->sub_ = std::move(*sub);
  return r;
}

// Returns a copy made under the lock, so the caller can walk it while new messages keep arriving.
std::vector<std::string> Recorder::Messages() const {
  std::lock_guard l(mu_);
  return messages_;
}

// Messages recorded before the call count too, as the whole list is scanned. The result may hold
// more than count messages, or fewer when the limit passes. match runs with mu_ held, so it must
// not call Messages or WaitFor on the same recorder.
std::vector<std::string> Recorder::WaitFor(const std::function<bool(const std::string&)>& match, size_t count,
                                           core::Duration limit) const {
  std::vector<std::string> out;
  std::unique_lock l(mu_);
  cv_.wait_for(l, std::chrono::nanoseconds(limit.Nanoseconds()), [&] {
    // The predicate runs again on each wake-up and rescans from the start; without the clear,
    // earlier matches would be added twice.
    out.clear();
    for (const auto& m : messages_)
      if (match(m)) out.push_back(m);
    return out.size() >= count;
  });
  return out;
}

// ---- Engine ----

Engine::~Engine() {
  // The server goes first, so requests stop coming in before the upload service behind them is
  // shut down.
  server_.reset();
  if (uploader_) {
    uploader_->Kill(SIGTERM);
    // Wait returns true once the process has exited; after ten seconds without that, SIGKILL ends
    // it. The folder is removed afterwards because the process keeps its log and store there.
    if (!uploader_->Wait(10 * core::Second)) uploader_->Kill(SIGKILL);
  }
  std::error_code ec;
  if (!uploader_dir_.empty()) std::filesystem::remove_all(uploader_dir_, ec);
}

// Needs services_ to be set, as the client ends up in its slots. On failure the child and its
// folder are left to the destructor, which runs when Start drops the engine.
bool Engine::StartUploader(const std::string& db_url) {
  const std::string kSecret(kUploaderSignSecret);
  // Below the ephemeral range: a port the system hands out may be some connection's by the
  // time the program binds it.
  int port = tctest::subprocess::FreePort();
  uploader_dir_ = "/tmp/v3-uploader-" + Unique();
  std::filesystem::create_directories(uploader_dir_ + "/store");
  // The temporary stream is closed at the end of this statement, so the settings are fully written
  // before the child starts and reads them.
  std::ofstream(uploader_dir_ + "/env") << "UPLOADER_DB_URL=" << db_url << "\nUPLOADER_LOG_DIR=" << uploader_dir_
                                        << "\nUPLOADER_REQUESTS_SIGN_SECRET=" << kSecret
                                        << "\nUPLOADER_AUTHORIZER_TYPE=noop\nUPLOADER_NATS_THUMBS_WORKERS_COUNT=0"
                                        << "\nUPLOADER_STORAGE_TYPE=local\nUPLOADER_LOCAL_STORAGE_DIR=" << uploader_dir_
                                        << "/store\nUPLOADER_PORT=" << port << "\nHOSTNAME=v3-host\n";
  std::string prog = tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader");
  // The arguments after the script become $0, $1 and $2, so paths need no quoting inside it. exec
  // replaces the shell with the program, and the signals sent by ~Engine then reach the program
  // itself.
  auto child = tctest::subprocess::Child::Start({"/bin/sh", "-c", "exec \"$0\" -env-file \"$1\" >\"$2\" 2>&1", prog,
                                                 uploader_dir_ + "/env", uploader_dir_ + "/stdout"});
  if (!child.ok()) {
    ADD_FAILURE() << "uploader: " << child.error().Message();
    return false;
  }
  uploader_ = std::move(*child);
  http::Client hc;
  std::string beat = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/uploader/heartbeat?hostname=v3-host";
  bool up = false;
  // Wait doubles as the pause between tries: 200 tries of 50 ms give about 10 seconds plus the
  // time of the requests. If the child exits early, Wait returns true and the loop ends at once.
  for (int i = 0; i < 200 && !up; ++i) {
    auto r = hc.Get(beat);
    up = r.ok() && (*r)->status_code == 200;
    if (!up && uploader_->Wait(50 * core::Millisecond)) break;
  }
  if (!up) {
    // The child's output was redirected to this file, so the failure message can show why it did
    // not start.
    std::ifstream f(uploader_dir_ + "/stdout");
    ADD_FAILURE() << "the upload service did not come up: " << std::string(std::istreambuf_iterator<char>(f), {});
    return false;
  }
  auto client = service::uploader::NewDefaultUploader(
      service::uploader::Settings{.BasePath = "https://web.example",
                                  .UploaderAddress = "127.0.0.1:" + std::to_string(port),
                                  .SignSecret = kSecret});
  if (!client.ok()) {
    ADD_FAILURE() << client.error().Message();
    return false;
  }
  services_->slots.UploaderService = *client;
  uploader_url_ = "http://127.0.0.1:" + std::to_string(port);
  return true;
}

std::unique_ptr<Engine> Engine::Start(const std::string& db_url, EngineOptions options) {
  std::string redis = Env("TC_REDIS_ADDR"), nats = Env("TC_NATS_URL"), cluster = Env("TC_STAN_CLUSTER");
  if (Missing("TC_REDIS_ADDR", redis) || Missing("TC_NATS_URL", nats) || Missing("TC_STAN_CLUSTER", cluster))
    return nullptr;
  std::map<std::string, std::string> env{{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access-secret"},
                                         {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "refresh-secret"},
                                         {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "device-secret"},
                                         {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "domain-secret"},
                                         {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", std::string(64, '5')},
                                         {"TARVOCLOUD_DB_URL", db_url},
                                         {"TARVOCLOUD_RATE_LIMIT_REDIS_ADDR", redis},
                                         {"TARVOCLOUD_QUEUE_URL", nats},
                                         {"TARVOCLOUD_STAN_CLUSTER_ID", cluster},
                                         {"TARVOCLOUD_AUDIT_MODE", options.audit_mode ? "true" : "false"},
                                         {"HOSTNAME", "v3-" + Unique()},
                                         {"BASE_PATH", "https://web.example"}};
  // Applied last, so a test's setting replaces the engine's own value for the same name.
  for (const auto& [k, v] : options.env) env[k] = v;
  auto cfg = util::config::ReadConfig(::config::MapEnv(env));
  if (!cfg.ok()) {
    ADD_FAILURE() << "configuration: " << cfg.error().Message();
    return nullptr;
  }
  // Made this early because the loggers below write to its log_sink_. A later return of nullptr
  // destroys the half-built engine, so ~Engine has to cope with members that were never set.
  std::unique_ptr<Engine> e(new Engine());
  util::LogMap logs;
  logging::Options lo;
  lo.level = logging::Level::kDebug;
  lo.outputs.push_back({e->log_sink_, logging::NewJSONFormatter()});
  logs.Set("backendLogs", options.quiet ? logging::Logger() : logging::Logger(lo));
  if (options.serve) {
    logs.Set("engineLogger", options.quiet ? logging::Logger() : logging::Logger(lo));
    logs.Set("engineRecovery", options.quiet ? logging::Logger() : logging::Logger(lo));
  }
  e->cfg_ = *cfg;

  ::setenv("TARVOCLOUD_DSA_KEY_FILE", DSAKeyFile().c_str(), 1);
  service::init::StartupError failed;
  // Tests swap services while they run: no queue handler may read the slots meanwhile.
  auto built = service::init::InitServices(*cfg, logs, &failed, core::SystemClock(), /*subscribe=*/false);
  if (!built) {
    ADD_FAILURE() << "services: " << failed.label << " " << failed.err.Message();
    return nullptr;
  }
  e->services_ = built->services;
  // This and registry_ share one object. Both members are declared before services_ and are
  // therefore released after it.
  e->metrics_ = built->metrics;
  e->registry_ = built->metrics;
  auto& s = *e->services_;
  auto domains = service::domain::Service::New(s, s.dh, built->dsa, s.links);
  if (!domains.ok()) {
    ADD_FAILURE() << "domain service: " << domains.error().Message();
    return nullptr;
  }
  s.slots.DomainService = *domains;
  // Users numbered apart from other test programs': the per-user rate-limit windows live in
  // the shared Redis under "user:<id>", and every fresh database starts its users at 1.
  std::random_device rd;
  // The base lies between 2^40 and 2^41 in steps of 256. For example, a draw of 3 gives
  // 1099511627776 + 768 = 1099511628544, and since setval marks that value as used, the first user
  // gets 1099511628545. Different draws are thus at least 256 ids apart.
  int64_t base = (int64_t{1} << 40) + (static_cast<int64_t>(rd()) << 8);
  if (core::Error err = e->DB().Exec("SELECT setval(pg_get_serial_sequence('users', 'id'), $1)", base).error()) {
    ADD_FAILURE() << "users sequence: " << err.Message();
    return nullptr;
  }
  if (options.uploader && !e->StartUploader(db_url)) return nullptr;
    // What is not built yet answers failures, never a null service.
#define TC_SERVICE(accessor, interface) \
  if (!s.slots.accessor) s.slots.accessor = std::make_shared<model::testsupport::interface##Stub>();
#include "local-tarvocloud/model/services.def"

  // Subscribed before the server exists, so audit messages caused by the test's first request are
  // not missed.
  e->audit_ = Recorder::Subscribe("tarvodata.cloud.audit");
  if (!e->audit_) return nullptr;

  if (options.serve) {
    // The callback runs before server_ and client_ are set: it may use the services, the database
    // and the audit recorder, but not URL, Do or DoRaw.
    e->server_ = std::make_unique<httptest::Server>(options.serve(*e, logs));
  } else {
    e->engine_ = std::make_shared<http::Engine>();
    http::RouterGroup group = e->engine_->Group(std::string(kBase));
    AddClientRoutes(group, *e->services_, options.vsaas);
    e->server_ = std::make_unique<httptest::Server>(e->engine_);
  }
  http::ClientOptions co;
  co.timeout = 30 * core::Second;
  // A redirect comes back as the reply itself, so a test can check its status and Location header.
  co.follow_redirects = false;
  e->client_ = std::make_unique<http::Client>(co);
  return e;
}

// Each round looks up one key and moves past the dot. For "resultObject.items" the dot is at 12,
// so the second lookup starts at 13 and takes the rest. A missing key makes cur null and ends the
// loop. A key that itself contains a dot cannot be reached.
json::Value At(const json::Value& v, const std::string& path) {
  const json::Value* cur = &v;
  size_t from = 0;
  while (cur) {
    size_t dot = path.find('.', from);
    cur = cur->Find(path.substr(from, dot == std::string::npos ? std::string::npos : dot - from));
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return cur ? *cur : json::Value();
}

std::string MessageKey(const Reply& r) {
  json::Value k = At(r.JSON(), "messageKey");
  // A messageKey that is present but not a string reads as "" too.
  return k.IsString() ? k.AsString() : "";
}

const std::string& Engine::URL() const { return server_->URL(); }

Reply Engine::Do(const std::string& method, const std::string& path, const std::string& body,
                 const std::map<std::string, std::string>& headers) {
  return DoRaw(method, std::string(kBase) + path, body, headers);
}

// When the request cannot be built or sent, a test failure is recorded and the reply keeps status
// 0. An HTTP error status is no failure here; the test judges it.
Reply Engine::DoRaw(const std::string& method, const std::string& full_path, const std::string& body,
                    const std::map<std::string, std::string>& headers) {
  Reply out;
  auto req = http::Request::New(method, URL() + full_path, body);
  if (!req.ok()) {
    ADD_FAILURE() << req.error().Message();
    return out;
  }
  // Set before the caller's headers, so a test can replace it with a type of its own.
  if (!body.empty()) req->header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  auto resp = client_->Do(*req);
  if (!resp.ok()) {
    ADD_FAILURE() << method << " " << full_path << ": " << resp.error().Message();
    return out;
  }
  out.status = (*resp)->status_code;
  out.header = (*resp)->header;
  auto b = io::ReadAll(*(*resp)->body);
  if (b.ok()) out.body = std::move(*b);
  return out;
}

std::string Engine::UniqueEmail(const std::string& prefix) { return prefix + "-" + Unique() + "@example.com"; }

// Writes the row directly, so blocked and admin accounts need no sign-up flow. The address also
// serves as title, and an empty phone is stored as NULL.
model::User Engine::CreateUser(UserOptions o) {
  if (o.email.empty()) o.email = UniqueEmail();
  auto [hash, salt] = service::user::GeneratePasswordHashAndSalt(o.password);
  // Eight entries, of which the first holds the current password's hash and the other seven stay
  // empty.
  std::vector<std::string> history(8);
  history[0] = service::user::HashPassword(o.password);
  int64_t id = 0;
  core::Error err = DB().QueryRow(
                            "INSERT INTO users (create_time, title, password, email, salt, tvn_password, "
                            "tvn_change_time, locale, user_specified_password, reports, is_admin, is_blocked, "
                            "old_passwords, phone_number) VALUES (now(), $1, $2, $3, $4, '', now(), 'en', true, "
                            "true, $5, $6, $7, NULLIF($8, '')) RETURNING id",
                            o.email, hash, o.email, salt, o.admin, o.blocked, history, o.phone)
                        .Scan(id);
  EXPECT_FALSE(err) << err.Message();
  model::User u;
  err = services_->DoInNewContext([&](model::TVCContext& c) -> core::Error {
    auto got = services_->UserService()->GetUserByID(c, id);
    if (!got.ok()) return got.error();
    // If the service finds no such user, u keeps its default id and the comparison with the
    // inserted id below fails the test.
    if (*got) u = **got;
    return nullptr;
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(u.ID, id);
  return u;
}

std::string Engine::AccessToken(const model::User& u, const std::string& client_id, bool bearer) {
  model::OAuthTokens t;
  // A blocked account gets no new pair: its tokens are those it held when it was blocked.
  model::User before = u;
  // Only this copy is unblocked; the caller's u and the account's row are not changed here.
  before.IsBlocked = false;
  core::Error err = services_->DoInNewContext([&](model::TVCContext& c) -> core::Error {
    // Without a client_id each call makes up a new one, so repeated calls for one user do not
    // share a client. An error from GenerateTokens leaves the lambda at once, and t stays empty.
    auto issued = TC_TRY(services_->AuthService()->GenerateTokens(
        c, before, client_id.empty() ? "client-" + Unique() : client_id, "127.0.0.1"));
    // The tokens are stored before the warning is returned, so a warning fails the expectation
    // below but the caller still gets a token.
    t = issued.Tokens;
    return issued.Warning;
  });
  EXPECT_FALSE(err) << err.Message();
  return bearer ? "Bearer " + t.AccessToken : t.AccessToken;
}

// The rows go in by dependency: the domain gives the id for the role, and the role must exist
// before the owner can be given it.
model::Domain Engine::CreateDomain(const model::User& owner, std::string name) {
  if (name.empty()) name = "domain-" + Unique();
  int64_t id = 0;
  core::Error err = DB().QueryRow(
                            "INSERT INTO domain (create_user_id, create_time, name, mm_size, type) VALUES ($1, "
                            "now(), $2, 0, 'vms/on-site') RETURNING id",
                            owner.ID, name)
                        .Scan(id);
  EXPECT_FALSE(err) << err.Message();
  // An "admin" role that already exists for the domain is kept, which is why the next statement
  // looks the role up by name instead of using a returned id.
  err = DB().Exec("INSERT INTO role (name, domain_id) VALUES ('admin', $1) ON CONFLICT DO NOTHING", id).error();
  EXPECT_FALSE(err) << err.Message();
  // from_time is set a day back, so the assignment has already begun when the test makes its first
  // request.
  err = DB().Exec(
                "INSERT INTO user_role (user_id, role_id, from_time) SELECT $2, r.id, now() - interval '1 day' "
                "FROM role r WHERE r.domain_id = $1 AND r.name = 'admin'",
                id, owner.ID)
            .error();
  EXPECT_FALSE(err) << err.Message();
  model::Domain d;
  err = services_->DoInNewContext([&](model::TVCContext& c) -> core::Error {
    auto got = services_->DomainService()->FindByID(c, id);
    if (!got.ok()) return got.error();
    if (*got) d = **got;
    return nullptr;
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(d.ID, id);
  return d;
}

std::string Engine::DomainToken(const model::Domain& d, bool bearer) {
  std::string t = services_->AuthService()->GenerateDomainToken(d);
  // The token comes back as a plain string with no error beside it, so emptiness is what can be
  // checked.
  EXPECT_FALSE(t.empty());
  return bearer ? "Bearer " + t : t;
}

std::vector<json::Value> Engine::AuditOf(const std::string& email, size_t count, core::Duration limit) {
  return AuditWhere(
      [&](const json::Value& v) {
        // Records without a user_name, or with one that is not a string, are passed over.
        const json::Value* who = v.Find("user_name");
        return who && who->IsString() && who->AsString() == email;
      },
      count, limit);
}

// match is given JSON objects and nothing else. It runs under the recorder's lock and may see the
// same record several times while waiting, so it should have no side effects.
std::vector<json::Value> Engine::AuditWhere(const std::function<bool(const json::Value&)>& match, size_t count,
                                            core::Duration limit) {
  auto parsed = [](const std::string& m) {
    json::Value v;
    // Text that is not JSON, and JSON that is not an object, both become null, which the filter
    // below skips.
    if (json::Unmarshal(m, v) || !v.IsObject()) return json::Value();
    return v;
  };
  std::vector<json::Value> out;
  // WaitFor returns the raw text, so the messages that matched are parsed a second time to build
  // the result.
  for (const auto& m : audit_->WaitFor(
           [&](const std::string& m) {
             json::Value v = parsed(m);
             return v.IsObject() && match(v);
           },
           count, limit))
    out.push_back(parsed(m));
  return out;
}

}  // namespace local_tarvocloud::handler::v3::testing
