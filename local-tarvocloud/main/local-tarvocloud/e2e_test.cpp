// The program as an operator runs it: an environment file, the local PostgreSQL, nginx and
// a stand-in upload service beside the executable. The back end, the tunnel, the
// synchronizer and nginx listen on ports picked free for each test and passed by setting, so
// runs never need the programs' default ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/tarvorp/server/testing/scripted_agent.h"
#include "local-tarvocloud/util/jws.h"
#include "platform/core/scope_exit.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/http/shares.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "platform/ws/ws.h"
#include "testing/edge/edge.h"
#include "testing/edge/idle_expect.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/netns/netns.h"
#include "testing/pg/pg.h"
#include "testing/rawhttp/rawhttp.h"
#include "testing/require/require.h"
#include "testing/stan/server.h"
#include "testing/subprocess/subprocess.h"

namespace fs = std::filesystem;

namespace {

// One HTTP/1.0 exchange; the whole reply, or empty when nothing answers.
std::string Get(const std::string& hostport, const std::string& target) {
  auto r = tctest::rawhttp::Get(hostport, target, {.dial_timeout = core::Second});
  return r.ok() ? *r : "";
}

std::string WaitFor(const std::string& hostport, const std::string& target, const std::string& want) {
  std::string got;
  for (int i = 0; i < 300; i++) {
    got = Get(hostport, target);
    if (got.find(want) != std::string::npos) return got;
    ::usleep(50000);
  }
  return got;
}

struct ProcInfo {
  pid_t pid = 0, ppid = 0, pgid = 0;
  std::string comm;
  char state = '?';
};

std::vector<ProcInfo> Processes() {
  std::vector<ProcInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcInfo p;
    p.pid = std::stoi(line.substr(0, open));
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    rest >> p.state >> p.ppid >> p.pgid;
    out.push_back(p);
  }
  return out;
}

struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
  json::Value JSON() const {
    json::Value v;
    (void)json::Unmarshal(body, v);
    return v;
  }
};

// One request through the HTTP client, no redirects followed.
Answer Send(const std::string& method, const std::string& url, const std::string& body = "",
            const std::map<std::string, std::string>& headers = {}) {
  Answer out;
  http::ClientOptions o;
  o.timeout = 20 * core::Second;
  o.follow_redirects = false;
  http::Client client(o);
  auto req = http::Request::New(method, url, body);
  if (!req.ok()) return out;
  if (!body.empty()) req->header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  auto resp = client.Do(*req);
  if (!resp.ok()) return out;
  out.status = (*resp)->status_code;
  out.header = (*resp)->header;
  auto b = io::ReadAll(*(*resp)->body);
  if (b.ok()) out.body = *b;
  return out;
}

std::string Member(const json::Value& v, std::initializer_list<const char*> path) {
  const json::Value* at = &v;
  for (const char* k : path) {
    at = at->Find(k);
    if (!at) return "<none>";
  }
  return at->IsString() ? at->AsString() : json::Marshal(*at);
}

// Gone, or a zombie nobody reaps in this container.
bool Gone(pid_t pid) {
  for (int i = 0; i < 200; i++) {
    bool alive = false;
    for (const auto& p : Processes())
      if (p.pid == pid && p.state != 'Z') alive = true;
    if (!alive) return true;
    ::usleep(20000);
  }
  return false;
}

// Each test's program gets an empty database of its own (it migrates it on start).
class Program : public tctest::pg::DatabaseTest {
 protected:
  Program() : DatabaseTest(Schema::kEmpty) {}
  void SetUpDatabase() override {
    char tmpl[] = "/tmp/lt-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::copy_file(TC_PROGRAM, dir_ + "/local-tarvocloud");
    // The upload service's binary is not in the tree yet: a stand-in that reports its
    // environment and stays up.
    std::ofstream up(dir_ + "/uploader");
    up << "#!/bin/sh\nenv > \"" << dir_ << "/uploader.env\"\necho uploader stand-in >&2\nexec sleep 600\n";
    up.close();
    fs::permissions(dir_ + "/uploader", fs::perms::owner_all);
    // A streaming cluster of the test's own on the shared NATS server: the program's client id
    // follows its host name, so runs side by side on one cluster would refuse each other.
    tctest::stan::Options so;
    so.nats_url = tctest::require::Env("TC_NATS_URL");
    so.cluster_id = "lt-e2e-" + core::NewUUID();
    auto st = tctest::stan::Start(so);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    stan_ = std::move(*st);
    nginx_port_ = std::to_string(tctest::subprocess::FreePort(&held_));
    back_port_ = std::to_string(tctest::subprocess::FreePort(&held_));
    agent_port_ = std::to_string(tctest::subprocess::FreePort(&held_));
    internal_port_ = std::to_string(tctest::subprocess::FreePort(&held_));
    public_port_ = std::to_string(tctest::subprocess::FreePort(&held_));
    grpc_port_ = std::to_string(tctest::subprocess::FreePort(&held_));
    vars_ = {{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access"},
             {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "refresh"},
             {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "device"},
             {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "domain"},
             {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", std::string(64, '7')},
             {"TARVOCLOUD_ADMIN1_PASSWORD", "first pass"},
             {"TARVOCLOUD_ADMIN2_PASSWORD", "second pass"},
             {"TARVOCLOUD_NGINX_PORT", nginx_port_},
             {"HOSTNAME", "node-e2e"},
             {"TARVOCLOUD_BACKEND_ADDR", ":" + back_port_},
             {"TARVORP_PUBLIC_ADDR", "tunnel.e2e"},
             {"TARVORP_AGENT_PORT", agent_port_},
             {"TARVORP_INTERNAL_PORT", internal_port_},
             {"TARVORP_PUBLIC_PORT", public_port_},
             {"TARVORP_GRPC_PORT", grpc_port_},
             {"TVR_SERVER_ADDR", "127.0.0.1:" + internal_port_},
             {"ALLUSERSPROFILE", dir_ + "/all"},
             {"UPLOADER_LOG_DIR", "uploader-logs"},
             {"TARVOCLOUD_QUEUE_URL", tctest::require::Env("TC_NATS_URL")},
             {"TARVOCLOUD_STAN_CLUSTER_ID", so.cluster_id},
             {"TARVOCLOUD_DSA_KEY_FILE", dir_ + "/dsa.pem"}};
    configsync_port_ = std::to_string(tctest::subprocess::FreePort(&held_));
    vars_["CONFIG_SYNC_PORT"] = configsync_port_;
    vars_["CONFIG_SYNC_QUEUE_URL"] = tctest::require::Env("TC_NATS_URL");
    vars_["CONFIG_SYNC_STAN_CLUSTER_ID"] = so.cluster_id;
    vars_["CONFIG_SYNC_BACKEND_ADDR"] = Back();
    vars_["CONFIG_SYNC_TVR_SERVER_ADDR"] = "127.0.0.1:" + internal_port_;
    vars_["CONFIG_SYNC_DB_URL"] = DB().URL();
    // The signing key the domains use, in the traditional form the start-up reads.
    std::string cmd =
        "/usr/bin/openssl dsaparam -genkey -noout 1024 2>/dev/null | /usr/bin/openssl pkey "
        "-traditional -out " +
        dir_ + "/dsa.pem 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    if (child_) {
      child_->Kill(SIGKILL);
      child_->Wait(5 * core::Second);
    }
    if (stan_) stan_->Shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void WithNginx() { fs::copy(TC_NGINX_DIR, dir_ + "/nginx", fs::copy_options::recursive); }
  bool WithDatabase() {
    vars_["TARVOCLOUD_DB_URL"] = DB().URL();
    return true;
  }
  // prefix goes before the command line (another user to run it as).
  void Start(const std::vector<std::string>& prefix = {}) {
    held_.clear();
    std::ofstream env(dir_ + "/env");
    for (const auto& [k, v] : vars_) env << k << "=" << v << "\n";
    env.close();
    std::vector<std::string> argv = prefix;
    for (const std::string& a : {dir_ + "/local-tarvocloud", std::string("--pathToEnv"), dir_ + "/env"})
      argv.push_back(a);
    auto c = tctest::subprocess::Child::Start(argv);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    child_ = std::move(*c);
  }
  // Exit status after the end; stdout lines collected.
  int Finish(core::Duration limit = 20 * core::Second) {
    for (;;) {
      auto l = child_->ReadLine(limit);
      if (!l) break;
      stdout_ += *l + "\n";
    }
    auto st = child_->Wait(limit);
    stderr_ = child_->Stderr();
    return st.value_or(-1);
  }
  // The back end's host:port as its peers reach it.
  std::string Back() const { return "127.0.0.1:" + back_port_; }
  // The tunnel server "tvr-e2e", whose cloud (a stand-in) gives every agent the key 17_0.
  void WithTunnel(tctest::fakehttp::Server& cloud) {
    cloud.Answer({.body = R"({"resultObject":{"key":"17_0","auth_error":""}})"});
    vars_["TARVORP_TARVOCLOUD_ADDR"] = cloud.Addr();
    vars_["TARVORP_SERVER_NAME"] = "tvr-e2e";
  }
  // Connects the agent as the installation of domain 17 through the agent port.
  void ConnectAgent17(local_tarvocloud::tarvorp::server::testsupport::Agent& agent) {
    local_tarvocloud::model::DomainInfoMsg info;
    info.DomainID = "17";
    info.Version = "1.0.0";
    info.SignToken = "sign";
    agent.info_json = json::Marshal(info);
    agent.Connect("127.0.0.1:" + agent_port_, {"HelloFromTvrAgent"});
  }
  // A device token of domain 17.
  static std::string DeviceToken17() {
    const std::string input = local_tarvocloud::util::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              local_tarvocloud::util::Base64URLEncode(R"({"DomainID":17,"Type":"device"})");
    return input + "." + local_tarvocloud::util::Base64URLEncode(*crypto::HMAC(crypto::Hash::kSHA256, "device", input));
  }
  pid_t ChildOf(const std::string& comm) {
    for (const auto& p : Processes())
      if (p.ppid == child_->pid() && p.comm == comm) return p.pid;
    return 0;
  }

  std::string dir_, nginx_port_, configsync_port_, stdout_, stderr_;
  std::string back_port_, agent_port_, internal_port_, public_port_, grpc_port_;
  // The picked ports' listeners, closed when the program starts.
  std::vector<std::unique_ptr<net::Listener>> held_;
  std::unique_ptr<tctest::stan::Server> stan_;
  std::map<std::string, std::string> vars_;
  std::unique_ptr<tctest::subprocess::Child> child_;
};

// The front folder's start script points nginx at the back end's listen address; a host of
// every interface is reached on loopback.
TEST(NginxFolder, BackendUpstreamFollowsTheListenAddress) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string server;
  } cases[] = {
      {{}, "127.0.0.1:8000"},
      {{{"TARVOCLOUD_BACKEND_ADDR", ":9001"}}, "127.0.0.1:9001"},
      {{{"TARVOCLOUD_BACKEND_ADDR", "0.0.0.0:9002"}}, "127.0.0.1:9002"},
      {{{"TARVOCLOUD_BACKEND_ADDR", "[::]:9003"}}, "127.0.0.1:9003"},
      {{{"TARVOCLOUD_BACKEND_ADDR", "10.1.2.3:9004"}}, "10.1.2.3:9004"},
      {{{"BACKEND_ADDR", ":9005"}}, "127.0.0.1:9005"},
      {{{"TARVOCLOUD_BACKEND_ADDR", "127.0.0.1:9006"}, {"BACKEND_ADDR", ":9007"}}, "127.0.0.1:9006"},
  };
  char tmpl[] = "/tmp/lt-nginx-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  fs::copy(TC_NGINX_DIR, dir + "/nginx", fs::copy_options::recursive);
  for (const auto& c : cases) {
    std::string cmd = "env -i NGINX_BIN=/bin/true";
    for (const auto& [k, v] : c.env) cmd += " " + k + "='" + v + "'";
    cmd += " /bin/sh " + dir + "/nginx/nginx";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dir + "/nginx/conf/upstreams.conf");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("upstream backend { server " + c.server + "; }\n"), std::string::npos) << cmd << "\n" << text;
    EXPECT_NE(text.find("upstream uploader { server localhost:8001; }\n"), std::string::npos) << text;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST_F(Program, StartsServesAndStopsOnSIGTERM) {
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  Start();

  std::string hb = WaitFor(Back(), "/tvc/v1/heartbeat/backend", "OK hostname node-e2e");
  EXPECT_NE(hb.find("200 OK"), std::string::npos) << hb;
  EXPECT_NE(Get(Back(), "/tvc/v1/heartbeat/backend?hostname=other").find("host names not match"), std::string::npos);
  // nginx on its configured port, in front of the back end.
  EXPECT_NE(WaitFor("127.0.0.1:" + nginx_port_, "/nginx-health", "ok").find("200 OK"), std::string::npos);
  EXPECT_NE(Get("127.0.0.1:" + nginx_port_, "/tvc/v1/heartbeat/backend").find("OK hostname node-e2e"),
            std::string::npos);

  // Migrations and both accounts.
  int64_t migrations = 0, admins = 0;
  ASSERT_FALSE(db_->Pool().QueryRow("SELECT count(*) FROM gorp_migrations").Scan(migrations));
  EXPECT_GE(migrations, 139);
  ASSERT_FALSE(db_->Pool()
                   .QueryRow("SELECT count(*) FROM users WHERE email IN ('admin1','admin2') AND is_admin AND "
                             "password <> '' AND salt <> ''")
                   .Scan(admins));
  EXPECT_EQ(admins, 2);

  // The children: nginx leading its own process group with its worker, and the uploader.
  pid_t nginx = ChildOf("nginx");
  ASSERT_GT(nginx, 0);
  std::vector<pid_t> group;
  for (const auto& p : Processes())
    if (p.pgid == nginx) group.push_back(p.pid);
  EXPECT_GE(group.size(), 2u);  // master and worker
  pid_t uploader = 0;
  for (int i = 0; i < 200 && !uploader; i++) {
    uploader = ChildOf("sleep");
    if (!uploader) ::usleep(20000);
  }
  ASSERT_GT(uploader, 0);
  // The upload service inherits the environment file and the resolved log directory.
  std::ifstream upenv(dir_ + "/uploader.env");
  std::string envtext((std::istreambuf_iterator<char>(upenv)), std::istreambuf_iterator<char>());
  EXPECT_NE(envtext.find("UPLOADER_LOG_DIR=" + dir_ + "/all/uploader-logs\n"), std::string::npos);
  EXPECT_NE(envtext.find("TARVOCLOUD_NGINX_PORT=" + nginx_port_ + "\n"), std::string::npos);

  // The configuration synchronizer on its own port, its tables beside the cloud's.
  std::string sync = WaitFor("127.0.0.1:" + configsync_port_, "/api/v1/configsync/heartbeat?hostname=NODE-E2E", "200");
  EXPECT_NE(sync.find(" 200 OK"), std::string::npos) << sync;
  int64_t mirror_tables = 0;
  ASSERT_FALSE(db_->Pool()
                   .QueryRow("SELECT count(*) FROM information_schema.tables WHERE table_name IN ('cf_cameras', "
                             "'cf_groups', 'cf_archives', 'cf_detectors', 'cf_syncs')")
                   .Scan(mirror_tables));
  EXPECT_EQ(mirror_tables, 5);

  child_->Kill(SIGTERM);
  EXPECT_EQ(Finish(), 0) << stderr_;
  EXPECT_TRUE(Get("127.0.0.1:" + configsync_port_, "/api/v1/configsync/heartbeat").empty());
  for (pid_t p : group) EXPECT_TRUE(Gone(p)) << p;
  EXPECT_TRUE(Gone(uploader));
  EXPECT_TRUE(Get(Back(), "/tvc/v1/heartbeat/backend").empty());

  for (const char* line :
       {"[info] interactive mode: true", "[info] Create Tarvonet server...if the base is unavailable",
        "[info] TarvoNet starting...", "[info] TarvoNet started", "[info] Nginx started", "[info] Uploader started",
        "[info] all services started", "[info] change: {Cmd:1 ", "[info] stop nginx successfully",
        "[info] stop uploader successfully", "Serving configuration synchronizer at http://", "Shutting down... \n",
        "Stopped serving configuration synchronizer at http://"})
    EXPECT_NE(stderr_.find(line), std::string::npos) << line << "\n" << stderr_;
  EXPECT_NE(stderr_.find("[info] killing nginx process: " + std::to_string(nginx)), std::string::npos);
  EXPECT_NE(stdout_.find("\"app\":\"backend\""), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find("application starting"), std::string::npos);
  // The synchronizer is built between start and stop lines of its own, its service logged.
  for (const char* msg : {"application starting", "exit with ok"})
    EXPECT_NE(stdout_.find(R"({"app":"configsync","level":"debug","msg":")" + std::string(msg) + "\""),
              std::string::npos)
        << msg << "\n"
        << stdout_;
  EXPECT_NE(stdout_.find(R"("level":"debug","msg":"createConfigServer","svc":"0x)"), std::string::npos) << stdout_;
  EXPECT_EQ(stdout_.find("first pass"), std::string::npos);  // no password in the logs
  EXPECT_EQ(stderr_.find("first pass"), std::string::npos);
}

// The upload service of the tree, started by the program with the environment file's
// settings; nginx forwards its routes.
TEST_F(Program, RealUploadServiceRunsBesideIt) {
  std::string built = tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader");
  TC_REQUIRE(fs::exists(built), "uploader is not built");
  ASSERT_TRUE(WithDatabase());
  tctest::pg::Database* updb = AddDatabase(Schema::kEmpty);
  ASSERT_NE(updb, nullptr);
  WithNginx();
  fs::remove(dir_ + "/uploader");
  fs::copy_file(built, dir_ + "/uploader");
  std::string up_port = std::to_string(tctest::subprocess::FreePort());
  fs::create_directories(dir_ + "/files");
  vars_["UPLOADER_DB_URL"] = updb->URL();
  vars_["UPLOADER_STORAGE_TYPE"] = "local";
  vars_["UPLOADER_LOCAL_STORAGE_DIR"] = dir_ + "/files";
  vars_["UPLOADER_AUTHORIZER_TYPE"] = "noop";
  vars_["UPLOADER_REQUESTS_SIGN_SECRET"] = "sign";
  vars_["UPLOADER_NATS_THUMBS_WORKERS_COUNT"] = "0";
  vars_["UPLOADER_PORT"] = up_port;
  vars_["UPLOADER_ADDR"] = "127.0.0.1:" + up_port;
  Start();
  std::string hb = WaitFor("127.0.0.1:" + up_port, "/api/v1/uploader/heartbeat?hostname=node-e2e", "200 OK");
  EXPECT_NE(hb.find("200 OK"), std::string::npos) << hb;
  WaitFor("127.0.0.1:" + nginx_port_, "/nginx-health", "ok");
  EXPECT_NE(Get("127.0.0.1:" + nginx_port_, "/api/v1/uploader/heartbeat?hostname=node-e2e").find("200 OK"),
            std::string::npos);
  pid_t uploader = ChildOf("uploader");
  ASSERT_GT(uploader, 0);
  child_->Kill(SIGTERM);
  EXPECT_EQ(Finish(), 0) << stderr_;
  EXPECT_TRUE(Gone(uploader));
  EXPECT_NE(stderr_.find("[info] stop uploader successfully"), std::string::npos) << stderr_;
  // Its logs went to the directory resolved against the all-users profile.
  EXPECT_TRUE(fs::exists(dir_ + "/all/uploader-logs")) << stderr_;
}

// A child's end is no stop: nginx killed by hand is only logged, the back end serves on
// and the later stop still goes through.
TEST_F(Program, NginxKilledByHandLeavesTheServerRunning) {
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  Start();
  WaitFor("127.0.0.1:" + nginx_port_, "/nginx-health", "ok");
  pid_t nginx = ChildOf("nginx");
  ASSERT_GT(nginx, 0);
  ASSERT_EQ(::kill(nginx, SIGKILL), 0);
  ASSERT_TRUE(Gone(nginx));
  ::usleep(200000);
  EXPECT_NE(Get(Back(), "/tvc/v1/heartbeat/backend").find("OK hostname node-e2e"), std::string::npos);
  child_->Kill(SIGTERM);
  EXPECT_EQ(Finish(), 0) << stderr_;
  EXPECT_NE(stderr_.find("[info] nginx call failed with error signal: killed"), std::string::npos) << stderr_;
  EXPECT_NE(stderr_.find("[info] killing nginx process: " + std::to_string(nginx)), std::string::npos);
}

TEST_F(Program, MissingNginxExitsOne) {
  ASSERT_TRUE(WithDatabase());
  Start();
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(stderr_.find("[error] Nginx failed: fork/exec " + dir_ + "/nginx/nginx: No such file or directory"),
            std::string::npos)
      << stderr_;
  EXPECT_NE(stdout_.find("\"msg\":\"TarvoNet server start failed\""), std::string::npos) << stdout_;
  EXPECT_EQ(stderr_.find("Uploader starting"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/uploader.env"));
}

TEST_F(Program, TakenPort8000ExitsOne) {
  // The back end's port, held by someone else: a port of every interface, as 8000 is.
  auto taken = net::Listen(":0");
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  std::string addr = (*taken)->Addr();
  back_port_ = addr.substr(addr.rfind(':') + 1);
  vars_["TARVOCLOUD_BACKEND_ADDR"] = ":" + back_port_;
  vars_["CONFIG_SYNC_BACKEND_ADDR"] = Back();
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  Start();
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(stdout_.find("failed start backend server: listen tcp :" + back_port_ + ": bind: address already in use"),
            std::string::npos)
      << stdout_;
  EXPECT_NE(stdout_.find("\"msg\":\"TarvoNet server start failed\""), std::string::npos);
  // What was started is stopped; nothing is started once the failure came.
  if (stderr_.find("trying to invoke " + dir_ + "/nginx/nginx") != std::string::npos) {
    EXPECT_NE(stderr_.find("stop nginx successfully"), std::string::npos) << stderr_;
  }
}

TEST_F(Program, TakenConfigSyncPortExitsOne) {
  auto taken = net::Listen(":0");
  ASSERT_TRUE(taken.ok());
  std::string addr = (*taken)->Addr();
  vars_["CONFIG_SYNC_PORT"] = addr.substr(addr.rfind(':') + 1);
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  Start();
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(stdout_.find("failed start config sync server: failed start configsync server: listen tcp :" +
                         vars_["CONFIG_SYNC_PORT"] + ": bind: address already in use"),
            std::string::npos)
      << stdout_;
}

TEST_F(Program, MissingSynchronizerSettingStopsTheStart) {
  ASSERT_TRUE(WithDatabase());
  vars_["CONFIG_SYNC_BACKEND_ADDR"] = "  ";
  Start();
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(stderr_.find("CONFIG_SYNC_BACKEND_ADDR can`t be empty"), std::string::npos) << stderr_;
}

// The tunnel server runs inside: an agent registers through the agent port, the other
// ports answer, and the stop tells the agent "server shutdown".
TEST_F(Program, TunnelServerTakesAgentsAndTellsThemOfTheStop) {
  TC_REQUIRE_PG();
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  tctest::fakehttp::Server cloud;
  WithTunnel(cloud);
  vars_["TVRSERVER_LOG_DIR"] = "tvr-logs";
  vars_["TVRSERVER_LOG_LEVEL"] = "debug";
  Start();
  WaitFor(Back(), "/tvc/v1/heartbeat/backend", "OK hostname node-e2e");
  EXPECT_NE(WaitFor("127.0.0.1:" + public_port_, "/tvr-e2e/17_0/api/v1/about", "HTTP/").find("HTTP/"),
            std::string::npos);
  for (const std::string& port : {internal_port_, grpc_port_})
    EXPECT_NE(Get("127.0.0.1:" + port, "/").find("HTTP/"), std::string::npos) << port;

  local_tarvocloud::tarvorp::server::testsupport::Agent agent;
  agent.site = http::MakeHandler(
      [](http::ResponseWriter& w, http::Request& r) { (void)w.Write("installation " + r.url.RequestURI()); });
  ConnectAgent17(agent);
  EXPECT_TRUE(agent.WaitMessage("Agent connected with key 17_0"));
  auto seen = cloud.Last();
  EXPECT_EQ(seen.path, "/tvc/v1/tvr/domainLocations");
  EXPECT_EQ(seen.header.Get("X-TarvoCloud-DomainId"), "17");
  // A device token of the domain takes a request through the public port to the installation.
  const std::string token = DeviceToken17();
  auto relayed = tctest::rawhttp::Get("127.0.0.1:" + public_port_, "/tvr-e2e/17_0/hello?x=1&authToken=" + token,
                                      {.dial_timeout = core::Second});
  ASSERT_TRUE(relayed.ok());
  EXPECT_NE(relayed->find("200 OK"), std::string::npos) << *relayed;
  EXPECT_NE(relayed->find("installation /hello?x=1"), std::string::npos) << *relayed;
  // The internal port knows the connection as this server's own.
  EXPECT_NE(Get("127.0.0.1:" + internal_port_, "/tvr/api/v1/fullConnectionsInfo").find(R"("owned_ids":["17"])"),
            std::string::npos);

  child_->Kill(SIGTERM);
  EXPECT_TRUE(agent.WaitMessage("server shutdown"));
  EXPECT_EQ(Finish(), 0) << stderr_;
  // Its own JSON lines, in the log directory resolved against the all-users profile.
  std::ifstream log(dir_ + "/all/tvr-logs/tvrserver-node-e2e.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"key\":\"17_0\""), std::string::npos) << text;
  EXPECT_NE(stdout_.find("\"app\":\"tvr server\""), std::string::npos) << stdout_;
  EXPECT_EQ(text.find("\"sign\""), std::string::npos);  // no token in the log
}

TEST_F(Program, NoTunnelPublicAddressStopsTheStart) {
  vars_.erase("TARVORP_PUBLIC_ADDR");
  Start();
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(stderr_.find("publicAddr not specified"), std::string::npos) << stderr_;
  EXPECT_EQ(stderr_.find("TarvoNet starting"), std::string::npos);
}

TEST_F(Program, EmptyAdminPasswordStopsTheStartNamingTheSetting) {
  vars_["TARVOCLOUD_ADMIN2_PASSWORD"] = "";
  Start();
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(stderr_.find("[failed create test user] TARVOCLOUD_ADMIN2_PASSWORD can`t be empty"), std::string::npos)
      << stderr_;
  EXPECT_EQ(stderr_.find("Nginx starting"), std::string::npos);
}

TEST_F(Program, BrokenKeyOrRedisStopsTheStart) {
  TC_REQUIRE_PG();
  struct Case {
    std::string var, value, want;
  } cases[] = {
      {"TARVOCLOUD_DSA_KEY_FILE", "/nonexistent/dsa.pem",
       "[Unable to read dsaParams] Unable to read /nonexistent/dsa.pem, err: "},
      {"TARVOCLOUD_DSA_KEY_FILE", "", "[Unable to read dsaParams] Unable to read "},
      {"TARVOCLOUD_RATE_LIMIT_REDIS_ADDR", "127.0.0.1:1", "[] redis: dial 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WithDatabase());
    auto kept = vars_;
    if (c.value.empty() && c.var == "TARVOCLOUD_DSA_KEY_FILE") {
      std::ofstream(dir_ + "/bad.pem") << "-----BEGIN DSA PRIVATE KEY-----\nBAF4\n-----END DSA PRIVATE KEY-----\n";
      vars_[c.var] = dir_ + "/bad.pem";
      Start();
      EXPECT_EQ(Finish(), 1);
      EXPECT_NE(stderr_.find("[Unable to read dsaParams] Unable to unmarshal asn.1, err: "), std::string::npos)
          << stderr_;
    } else {
      vars_[c.var] = c.value;
      Start();
      EXPECT_EQ(Finish(), 1) << c.var;
      EXPECT_NE(stderr_.find(c.want), std::string::npos) << c.var << ": " << stderr_;
    }
    vars_ = kept;
    child_.reset();
  }
}

TEST_F(Program, APasswordsAtRestKeyThatIsNoAES256KeyStopsTheStart) {
  for (std::string key : {std::string(), std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    vars_["TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY"] = key;
    Start();
    EXPECT_EQ(Finish(), 1) << key;
    EXPECT_NE(stderr_.find("TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY: the passwords-at-rest key must be 64 hexadecimal "
                           "digits"),
              std::string::npos)
        << stderr_;
    EXPECT_EQ(stderr_.find("Nginx starting"), std::string::npos);
  }
}

// A start-up administrator signs in through nginx, is introspected, renews the pair and makes
// a user; a restart with other start-up passwords adds nobody and changes no password.
TEST_F(Program, StartupAdministratorSignsInThroughNginxAndSurvivesARestart) {
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  vars_["APP_MODE"] = "test";
  Start();
  ASSERT_NE(WaitFor("127.0.0.1:" + nginx_port_, "/tvc/v1/heartbeat/backend", "OK hostname").find("200 OK"),
            std::string::npos);
  std::string web = "http://127.0.0.1:" + nginx_port_;
  auto login = [&](const std::string& password, const std::string& client) {
    return Send("POST", web + "/api/v1/users/login",
                R"({"email":"Admin1","password":")" + password + R"(","clientId":")" + client + R"("})");
  };
  Answer r = login("first pass", "e2e-web");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string access = Member(r.JSON(), {"resultObject", "accessToken"});
  std::string refresh = Member(r.JSON(), {"resultObject", "refreshToken"});
  EXPECT_EQ(Member(r.JSON(), {"resultObject", "warning"}), "<none>");
  r = login("first pass", "e2e-web");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r.JSON(), {"resultObject", "warning"}), "suspicious.activity.detected");
  EXPECT_EQ(login("wrong", "e2e-web").status, 401);

  r = Send("POST", web + "/api/v1/auth/introspect", R"({"token":")" + access + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Member(r.JSON(), {"resultObject", "CanViewFullAudit"}), "true") << r.body;
  EXPECT_EQ(Member(r.JSON(), {"resultObject", "active"}), "true");
  std::string admin_id = Member(r.JSON(), {"resultObject", "UserID"});
  r = Send("POST", web + "/api/v1/auth/tokens", "", {{"Authorization", "Bearer " + refresh}});
  EXPECT_EQ(r.status, 401) << "the second sign-in of the client replaced that session: " << r.body;

  // The administrator makes a user through the backend API, who then signs in; his own
  // administrator flag is not his to change.
  std::string backend = web + "/api/v3/tvc-backend";
  Answer fresh = login("first pass", "e2e-admin");
  std::string admin_token = "Bearer " + Member(fresh.JSON(), {"resultObject", "accessToken"});
  r = Send("POST", backend + "/users", R"({"login":"bob-e2e@example.com","password":"Bob-pass-123"})",
           {{"Authorization", admin_token}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = Send("POST", web + "/api/v1/users/login",
           R"({"email":"bob-e2e@example.com","password":"Bob-pass-123","clientId":"bob"})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = Send("PATCH", backend + "/users/" + admin_id, R"({"admin":false})", {{"Authorization", admin_token}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Member(r.JSON(), {"key"}), "cant.update.admin.param.yourself") << r.body;
  std::string second = Member(login("first pass", "e2e-app").JSON(), {"resultObject", "refreshToken"});
  r = Send("POST", web + "/api/v1/auth/tokens", "", {{"Authorization", "Bearer " + second}});
  EXPECT_EQ(r.status, 200) << r.body;

  // The groups of the test mode, and the internal ones behind nginx.
  r = Send("GET", web + "/api/v1/trusted/tokens");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Member(r.JSON(), {"key"}), "customer_id not found") << r.body;
  EXPECT_EQ(Send("GET", web + "/tvc/v1/metrics").status, 200);
  EXPECT_EQ(Send("GET", web + "/tvc/v1/metrics", "", {{"X-Forwarded-For", "203.0.113.9"}}).status, 403);

  child_->Kill(SIGTERM);
  EXPECT_EQ(Finish(), 0) << stderr_;
  vars_["TARVOCLOUD_ADMIN1_PASSWORD"] = "changed pass";
  Start();
  ASSERT_NE(WaitFor(Back(), "/tvc/v1/heartbeat/backend", "OK hostname").find("200 OK"), std::string::npos);
  int64_t users = 0;
  ASSERT_FALSE(db_->Pool().QueryRow("SELECT count(*) FROM users").Scan(users));
  EXPECT_EQ(users, 3) << "the two start-up accounts and the one made";
  EXPECT_EQ(Send("POST", "http://" + Back() + "/api/v1/users/login",
                 R"({"email":"admin1","password":"first pass","clientId":"after"})")
                .status,
            200);
  EXPECT_EQ(Send("POST", "http://" + Back() + "/api/v1/users/login",
                 R"({"email":"admin1","password":"changed pass","clientId":"after2"})")
                .status,
            401);
}

}  // namespace

namespace {

bool Running(pid_t pid) {
  for (const auto& p : Processes())
    if (p.pid == pid) return p.state != 'Z';
  return false;
}

}  // namespace

// Every listener of the program but the tunnel's agent port, held by idle connections that
// sent half a head: the program answers its heartbeats in time all along and serves
// normally after. Then it can start no thread: it answers 503, stays up, and recovers.
TEST_F(Program, IdleConnectionsAndNoThreadsLeaveItServing) {
  TC_REQUIRE_PG();
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  tctest::edge::RaiseDescriptorLimit();
  auto runner = tctest::edge::Unprivileged();
  ASSERT_FALSE(tctest::edge::GiveTo(runner, dir_));
  Start(runner.prefix);
  ASSERT_NE(WaitFor(Back(), "/tvc/v1/heartbeat/backend", "OK hostname node-e2e").find("200 OK"), std::string::npos)
      << child_->Stderr();
  const std::vector<tctest::edge::Probe> probes = {
      {Back(), "/tvc/v1/heartbeat/backend", 200}, {"127.0.0.1:" + configsync_port_, "/swagger.json", 200},
      {"127.0.0.1:" + internal_port_, "/", 0},    {"127.0.0.1:" + public_port_, "/", 0},
      {"127.0.0.1:" + grpc_port_, "/", 0},
  };
  for (const auto& p : probes) ASSERT_NE(WaitFor(p.address, p.target, "HTTP/1."), "") << p.address;
  pid_t pid = child_->pid();
  std::vector<tctest::edge::Target> targets;
  for (const auto& p : probes) targets.push_back({p.address, targets.empty() ? pid : 0});
  {
    auto idle = tctest::edge::Held::Open(targets, 2000, {tctest::edge::HalfHead()});
    ASSERT_EQ(idle->Now().failed, 0) << idle->Now().String();
    auto failures = tctest::edge::ProbeFor(probes, tctest::edge::HoldTime(), [&] { return Running(pid); });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    // Connections waiting for the rest of a head hold no thread: the count stays flat, and
    // at rest the program holds few (queue subscriptions and pools take none while idle).
    auto seen = idle->Now();
    EXPECT_LT(seen.peak_threads, seen.threads_before + 64) << seen.String();
    EXPECT_LT(seen.threads_before, 64) << seen.String();
  }
  auto after = tctest::edge::ProbeFor(probes, core::Duration(), [&] { return Running(pid); });
  EXPECT_TRUE(after.empty()) << after.front();

  if (auto e = tctest::edge::Squeeze(pid, runner.uid, runner.gid)) FAIL() << e.Message();
  int refused = 0;
  for (int i = 0; i < 5; i++)
    if (tctest::edge::Ask(Back(), "/tvc/v1/heartbeat/backend").status == 503) refused++;
  if (auto e = tctest::edge::Release(pid, runner.uid, runner.gid)) FAIL() << e.Message();
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(Running(pid));
  auto recovered = tctest::edge::ProbeFor(probes, core::Duration(), [&] { return Running(pid); });
  EXPECT_TRUE(recovered.empty()) << recovered.front();
}

// Thousands of idle connections on every listener, from loopback (a trusted proxy, held to no
// share at accept), in every form a connection idles in: silent, half a head, kept alive after
// an answer, HTTP/2 after its preface and SETTINGS, part of an agent's hello. None of them
// holds a thread: the program's count stays flat, and its heartbeats and a sign-in from
// another loopback address are answered within a second meanwhile.
TEST_F(Program, ThousandsOfIdleConnectionsOnEveryListenerHoldNoThread) {
  TC_REQUIRE_PG();
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  tctest::fakehttp::Server cloud;
  WithTunnel(cloud);
  tctest::edge::RaiseDescriptorLimit();
  Start();
  ASSERT_NE(WaitFor(Back(), "/tvc/v1/heartbeat/backend", "OK hostname node-e2e").find("200 OK"), std::string::npos)
      << child_->Stderr();
  std::jthread drain = tctest::edge::Drain(*child_);
  const std::string other = "127.0.0.2";
  const std::vector<tctest::edge::Probe> probes = {
      {Back(), "/tvc/v1/heartbeat/backend", 200, "", false, other},
      {"127.0.0.1:" + configsync_port_, "/api/v1/configsync/heartbeat?hostname=NODE-E2E", 200, "", false, other},
      {"127.0.0.1:" + internal_port_, "/tvr/api/v1/fullConnectionsInfo", 200, "", false, other},
      {"127.0.0.1:" + public_port_, "/api/v1/about", 200, "", false, other},
      {"127.0.0.1:" + grpc_port_, "/", 0, "", false, other},
      // Refused (401), or past the sign-in limiter's rate (429): either once its body was read.
      {Back(), "/api/v1/users/login", 0,
       R"({"email":"idle-probe@example.com","password":"not this one","clientId":"idle"})", true, other},
  };
  for (const auto& p : probes) ASSERT_NE(WaitFor(p.address, p.target, "HTTP/1."), "") << p.address;
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: edge\r\n\r\n"; };
  std::vector<tctest::edge::IdleAt> at = {
      {Back(), tctest::edge::IdleHTTP1(get("/tvc/v1/heartbeat/backend"))},
      // The synchronizer closes every connection once it has answered (no keep-alive is set), so
      // none idles after an answer there.
      {"127.0.0.1:" + configsync_port_, {tctest::edge::Opening(), tctest::edge::HalfHead()}},
      {"127.0.0.1:" + internal_port_, tctest::edge::IdleHTTP1(get("/tvr/api/v1/fullConnectionsInfo"))},
      // What the front serves itself, and what it hands to the server behind it.
      {"127.0.0.1:" + public_port_, tctest::edge::IdleHTTP1(get("/edge/0/x"))},
      {"127.0.0.1:" + grpc_port_, tctest::edge::IdleHTTP1(get("/"))},
  };
  at[3].forms.push_back(tctest::edge::KeptAlive(get("/api/v1/about")));
  at[4].forms.push_back(tctest::edge::H2PrefaceAndSettings());
  // The agent port reads at most 64 hellos of one address at once, loopback's too (1,024 of
  // all): 16 addresses of 64 each, half of them with part of a hello, half silent.
  constexpr int kAgentAddresses = 16, kAgentHellosPerAddress = 64;
  for (int i = 1; i <= kAgentAddresses; i++)
    at.push_back({"127.0.0.1:" + agent_port_,
                  {{.bytes = "HelloFrom"}, {}},
                  kAgentHellosPerAddress,
                  core::Sprintf("127.0.1.%d", i)});
  constexpr int kPerListener = 2000;
  const pid_t pid = child_->pid();
  auto o = tctest::edge::IdleHold(at, kPerListener, pid, probes, [&] { return Running(pid); });
  tctest::edge::ExpectIdleHeld(o, 5 * kPerListener + kAgentAddresses * kAgentHellosPerAddress);
  EXPECT_TRUE(Running(pid));
}

// Bodies without end, where no token is needed and where a signature is checked: refused
// at the cap, and the program's memory stays within bounds.
TEST_F(Program, EndlessBodiesAreCutOff) {
  TC_REQUIRE_PG();
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  Start();
  ASSERT_NE(WaitFor(Back(), "/tvc/v1/heartbeat/backend", "OK hostname node-e2e").find("200 OK"), std::string::npos)
      << child_->Stderr();
  auto id = DB().Pool().Query(
      "INSERT INTO domain (create_user_id, create_time, name, secret, mm_size) "
      "SELECT id, now(), 'edge', 'edge-secret'::bytea, 0 FROM users ORDER BY id LIMIT 1 RETURNING id");
  ASSERT_TRUE(id.ok()) << id.error().Message();
  int64_t domain = 0;
  ASSERT_TRUE(id->Next());
  ASSERT_FALSE(id->Scan(domain));
  struct Case {
    std::string address, head;
  };
  const std::vector<Case> cases = {
      {Back(), "POST /api/v1/test HTTP/1.1\r\nHost: edge"},
      {Back(), core::Sprintf("POST /tvn/api/v2/events HTTP/1.1\r\nHost: edge\r\nContent-Type: application/json\r\n"
                             "X-TarvoCloud-DomainId: %d\r\nX-TarvoCloud-Sign: unsigned",
                             domain)},
  };
  for (const auto& c : cases) {
    auto f = tctest::edge::Flood({c.address, child_->pid()}, tctest::edge::EndlessChunks(c.head));
    EXPECT_TRUE(f.status() == 413 || (f.status() == 0 && f.ended > 0)) << c.head << ": " << f.String();
    EXPECT_LT(f.Growth(), int64_t{100} << 20) << c.head;
    EXPECT_LT(f.sent, int64_t{512} << 20) << c.head;
  }
  EXPECT_NE(Get(Back(), "/tvc/v1/heartbeat/backend").find("200 OK"), std::string::npos);
}

namespace {

// The classes of hostile peer, each at the listeners it fits.
enum class Hostile {
  kSlowReader,
  kChunkSizeLine,
  kTrailer,
  kHandedOffHeads,
  kH2PrefaceOnly,
  kH2ZeroWindowStreams,
  kH2HeaderFlood,
  kWebsocketGiantFragment,
  kIdleRTSPLeg,
  kHeldBodies,
  kAgentHellos,
  // Thousands of small requests pipelined from a 2 KiB receive buffer that is never read.
  kPipelinedSlowReaders,
  // Bodies past the listener's cap, a byte of each sent and then nothing.
  kTrickledBodies,
  // All but the last byte of large bodies, from one address, past the process's budget.
  kBudgetByHalfSentBodies,
  // gRPC calls relayed to an installation that never answers, each waiting for its reply.
  kH2CallsToASilentSite,
  // Sign-ins whose bodies cost far more to parse than to send: XML elements, form pairs, and
  // multipart parts with their headers, each some 15 MiB.
  kXMLSignIns,
  kFormSignIns,
  kMultipartSignIns
};

struct HostileRow {
  // "back", "sync", "internal", "public", "grpc", "agent"; slow readers go to several at once, as many
  // as the descriptors of this process and the program's allow.
  std::vector<std::string> listeners;
  Hostile peer;
};

std::string RowName(const ::testing::TestParamInfo<HostileRow>& info);
void PrintTo(const HostileRow& row, std::ostream* os) { *os << RowName({row, 0}); }

std::string RowName(const ::testing::TestParamInfo<HostileRow>& info) {
  static const std::map<Hostile, std::string> names = {{Hostile::kSlowReader, "SlowReaders"},
                                                       {Hostile::kChunkSizeLine, "EndlessChunkSizeLines"},
                                                       {Hostile::kTrailer, "EndlessTrailers"},
                                                       {Hostile::kHandedOffHeads, "HandedOffIdleHeads"},
                                                       {Hostile::kH2PrefaceOnly, "H2PrefacesOnly"},
                                                       {Hostile::kH2ZeroWindowStreams, "H2ZeroWindowStreams"},
                                                       {Hostile::kH2HeaderFlood, "H2HeaderFloods"},
                                                       {Hostile::kWebsocketGiantFragment, "WebsocketGiantFragments"},
                                                       {Hostile::kIdleRTSPLeg, "IdleRTSPLegs"},
                                                       {Hostile::kHeldBodies, "HeldBodies"},
                                                       {Hostile::kAgentHellos, "WrongAndSilentHellos"},
                                                       {Hostile::kPipelinedSlowReaders, "PipelinedSlowReaders"},
                                                       {Hostile::kTrickledBodies, "TrickledBodies"},
                                                       {Hostile::kBudgetByHalfSentBodies, "BudgetByHalfSentBodies"},
                                                       {Hostile::kH2CallsToASilentSite, "H2CallsToASilentSite"},
                                                       {Hostile::kXMLSignIns, "ExpandingXMLSignIns"},
                                                       {Hostile::kFormSignIns, "ExpandingFormSignIns"},
                                                       {Hostile::kMultipartSignIns, "ExpandingMultipartSignIns"}};
  return names.at(info.param.peer) + "At_" + core::strings::Join(info.param.listeners, "_");
}

// The installation behind the test's agent: websockets whose frames it reads and drops, RTSP
// legs it answers and then holds without a thread, gRPC calls it never answers (each holds its
// handler until the call ends or the site is let go), and plain requests answered.
class Installation {
 public:
  // The site stands for an installation's own server, not one of this system's: this process
  // holds it to no share of its handlers, so that what the program admits is what reaches it.
  Installation() { http::ClientShares::Process().SetHandlers(0); }
  std::shared_ptr<http::Handler> Handler() {
    return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      if (r.header.Get("Content-Type") == "application/grpc") {
        std::unique_lock l(mu_);
        calls_++;
        waiting_++;
        while (!let_go_ && !r.Context().Done()) cv_.wait_for(l, std::chrono::milliseconds(100));
        waiting_--;
        return;
      }
      if (r.header.Get("Upgrade") == "websocket") {
        auto c = ws::Upgrade({}, w, r, {});
        if (!c.ok()) return;
        auto [conn, buffered] = (*c)->Release();
        std::lock_guard l(mu_);
        drains_.emplace_back([conn = std::shared_ptr<net::Conn>(std::move(conn))] {
          char buf[65536];
          for (;;) {
            auto n = conn->Read(buf, sizeof buf);
            if (!n.ok() || *n == 0) return;
          }
        });
        return;
      }
      if (!r.header.Get("x-sessioncookie").empty()) {
        auto h = w.Hijack();
        if (!h.ok()) return;
        (void)h->conn->Write("HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n");
        std::lock_guard l(mu_);
        legs_.push_back(std::move(h->conn));
        return;
      }
      (void)w.Write("installation");
    });
  }
  ~Installation() {
    http::ClientShares::Process().SetHandlers(http::HandlerThreadsMax() / 8);
    LetGo();
    std::lock_guard l(mu_);
    for (auto& c : legs_) (void)c->Close();
    for (auto& t : drains_) t.detach();
  }
  // gRPC calls that reached it, and those still waiting for their reply.
  int Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  int Waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }
  // The calls that wait return, and those to come return at once.
  void LetGo() {
    std::lock_guard l(mu_);
    let_go_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0, waiting_ = 0;
  bool let_go_ = false;
  std::vector<std::unique_ptr<net::Conn>> legs_;
  std::vector<std::thread> drains_;
};

// Sign-ins of bodies built to expand, some 15 MiB each, from as many connections at once as the
// address may have handlers (half declare their length, half are chunked, so that neither the
// head's length nor the reading alone is what refuses them), in rounds for a few seconds: each
// should be refused long before what its parsing builds grows past its bytes.
tctest::edge::Seen ExpandingSignIns(const tctest::edge::Target& t, Hostile kind) {
  std::string type = "application/xml", prefix, unit;
  switch (kind) {
    case Hostile::kXMLSignIns:
      prefix = "<r>";
      unit = "<a/><a/><a/><a/>";
      break;
    case Hostile::kFormSignIns:
      type = "application/x-www-form-urlencoded";
      unit = "a&a&a&a&";
      break;
    default:
      type = "multipart/form-data; boundary=e";
      unit = "--e\r\nContent-Disposition: form-data; name=\"a\"\r\nA: a\r\nA: a\r\nA: a\r\nA: a\r\n\r\na\r\n";
      break;
  }
  std::string piece;
  while (piece.size() + unit.size() <= (64 << 10)) piece += unit;
  constexpr int64_t kBody = int64_t{15} << 20;
  // The address's share of the program's handler pool: past it the share, not the parsing,
  // refuses (503).
  constexpr int kAtOnce = static_cast<int>(http::ClientShares::kDefaultHandlerThreads / 8);
  const std::string head = "POST /api/v1/users/login HTTP/1.1\r\nHost: edge\r\nContent-Type: " + type;
  auto chunk = [](const std::string& bytes) { return core::Sprintf("%x\r\n", bytes.size()) + bytes + "\r\n"; };
  const tctest::edge::Endless declared{
      .opening = head + "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + prefix, .filler = piece};
  const tctest::edge::Endless chunked{
      .opening = head + "\r\nTransfer-Encoding: chunked\r\n\r\n" + (prefix.empty() ? "" : chunk(prefix)),
      .filler = chunk(piece)};
  tctest::edge::Seen all;
  bool first = true;
  const core::Time end = core::Now().Add(5 * core::Second);
  do {
    tctest::edge::Seen seen[2];
    {
      std::jthread a([&] { seen[0] = tctest::edge::Flood(t, declared, kAtOnce / 2, kBody); });
      std::jthread b([&] { seen[1] = tctest::edge::Flood(t, chunked, kAtOnce / 2, kBody); });
    }
    for (const auto& s : seen) {
      if (first)
        all = s;
      else
        all.Add(s);
      first = false;
    }
  } while (core::Now().Before(end));
  return all;
}

class HostilePeers : public Program, public ::testing::WithParamInterface<HostileRow> {};

// Past each listener's cap (or the memory budget), one class of hostile peer from outside:
// while the peer goes on, every heartbeat and another client's sign-in answer within a second
// and the program holds fewer than 512 threads; once the class's limit has passed the
// heartbeats still answer while the peer holds on, the program has grown by less than the
// budget, held no more connections than its cap, and serves normally once the peer has gone.
TEST_P(HostilePeers, LeaveEveryHeartbeatAnsweringAndMemoryFlat) {
  TC_REQUIRE_PG();
  TC_OUTSIDE_PEER(from);
  const HostileRow& row = GetParam();
  ASSERT_TRUE(WithDatabase());
  WithNginx();
  tctest::fakehttp::Server cloud;
  WithTunnel(cloud);
  // Every row runs at the shipped limits and budgets: one address's share is what holds it.
  tctest::edge::RaiseDescriptorLimit();
  Start();
  ASSERT_NE(WaitFor(Back(), "/tvc/v1/heartbeat/backend", "OK hostname node-e2e").find("200 OK"), std::string::npos)
      << child_->Stderr();
  std::jthread drain = tctest::edge::Drain(*child_);
  const std::map<std::string, std::string> at = {{"back", Back()},
                                                 {"sync", "127.0.0.1:" + configsync_port_},
                                                 {"internal", "127.0.0.1:" + internal_port_},
                                                 {"public", "127.0.0.1:" + public_port_},
                                                 {"grpc", "127.0.0.1:" + grpc_port_},
                                                 {"agent", "127.0.0.1:" + agent_port_}};
  // The heartbeats are asked as the machine's own monitoring asks them, from loopback (the
  // back end's answers internal callers only); the sign-in probe below comes from outside.
  const std::vector<tctest::edge::Probe> heartbeats = {
      {Back(), "/tvc/v1/heartbeat/backend", 200},
      {at.at("sync"), "/api/v1/configsync/heartbeat?hostname=NODE-E2E", 200},
      {at.at("internal"), "/tvr/api/v1/fullConnectionsInfo", 200},
      {at.at("public"), "/api/v1/about", 200},
      {at.at("grpc"), "/", 0},
  };
  for (const auto& p : heartbeats) ASSERT_NE(WaitFor(p.address, p.target, "HTTP/1."), "") << p.address;

  // The agent of domain 17 and a device token of the domain, for the sessions relayed to it.
  Installation site;
  local_tarvocloud::tarvorp::server::testsupport::Agent agent;
  agent.site = site.Handler();
  ConnectAgent17(agent);
  // The agent's server waits for its handlers when it goes, so the calls the site holds are let
  // go first, whatever ends the test.
  core::ScopeExit let_go([&] { site.LetGo(); });
  ASSERT_TRUE(agent.WaitMessage("Agent connected with key 17_0"));
  const std::string token = DeviceToken17();
  const std::string relayed = "/tvr-e2e/17_0";

  // What each listener answers with the most bytes for the least asked, and a route that
  // takes a body without a token (the synchronizer's ask for one first and close: bodies
  // without end are no peer of theirs).
  const std::map<std::string, std::string> asked = {{"back", "/tvc/v1/heartbeat/backend"},
                                                    {"sync", "/swagger.json"},
                                                    {"internal", "/tvr/api/v1/fullConnectionsInfo"},
                                                    {"public", "/edge/0/x"},
                                                    {"grpc", "/"},
                                                    {"agent", "/"}};
  const std::map<std::string, std::string> posted = {{"back", "/api/v1/test"},
                                                     {"sync", "/api/v1/configsync/sync"},
                                                     {"internal", "/tvr/api/v1/fullConnectionsInfo"},
                                                     {"public", "/edge/0/x"},
                                                     {"grpc", "/"},
                                                     {"agent", "/"}};
  // A small GET each listener answers without an account.
  const std::map<std::string, std::string> small = {{"back", "/api/v1/about"},
                                                    {"sync", "/api/v1/configsync/heartbeat?hostname=NODE-E2E"},
                                                    {"internal", "/tvr/api/v1/fullConnectionsInfo"},
                                                    {"public", "/api/v1/about"},
                                                    {"grpc", "/"}};
  const pid_t pid = child_->pid();
  const std::string& listener = row.listeners.front();
  const tctest::edge::Target target{at.at(listener), pid, &from};
  const std::string post = "POST " + posted.at(listener) + " HTTP/1.1\r\nHost: edge";
  // Past the listeners' cap of 4,096 connections.
  constexpr int kPastTheCap = 4500;
  tctest::edge::Row r{.name = RowName({row, 0})};
  // Outside hosts besides from, for the rows that come from several addresses.
  std::vector<std::unique_ptr<tctest::netns::Peer>> hosts;
  // Every row is probed while the peer goes on, by another client (this side) with a sign-in
  // that carries a body besides the heartbeats, within the program's threads; from when the
  // peer has opened what it opens first.
  auto probed = [&](core::Duration start) {
    r.probe_from = start;
    // From the outside link's host end, a client like any other: loopback is the system's own
    // caller, served outside the handler pool that a peer may fill.
    r.probes = {{from.HostEnd(Back()), "/api/v1/users/login", 0,
                 R"({"email":"edge-probe@example.com","password":"not this one","clientId":"edge"})", true}};
    r.max_threads = 512;
  };
  switch (row.peer) {
    case Hostile::kSlowReader:
      // Each listener asked again and again for what it answers at length.
      r.limit = 60 * core::Second;  // the write deadline
      r.hold = [&] {
        std::vector<tctest::edge::Target> targets;
        std::vector<tctest::edge::Opening> openings;
        for (const auto& l : row.listeners) {
          targets.push_back({at.at(l), pid, &from});
          openings.push_back(tctest::edge::SlowReader("GET " + asked.at(l) + " HTTP/1.1\r\nHost: edge\r\n\r\n", 400));
        }
        return tctest::edge::Held::Open(targets, kPastTheCap, [&](size_t t, int) { return openings[t]; });
      };
      probed(8 * core::Second);
      break;
    case Hostile::kChunkSizeLine:
      r.flood = [&] { return tctest::edge::Flood(target, tctest::edge::EndlessChunkSizeLine(post), 4, 64 << 20); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kTrailer:
      r.flood = [&] { return tctest::edge::Flood(target, tctest::edge::EndlessTrailer(post), 4, 64 << 20); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kHandedOffHeads:
      r.limit = 10 * core::Second;  // the head limit; idle ones go first near the cap
      r.hold = [&] { return tctest::edge::Held::Open({target}, 7500, tctest::edge::HandedOffHeads()); };
      probed(3 * core::Second);
      break;
    case Hostile::kH2PrefaceOnly:
      r.limit = 10 * core::Second;  // the preface and the first SETTINGS
      r.hold = [&] { return tctest::edge::Held::Open({target}, kPastTheCap, {tctest::edge::H2PrefaceOnly()}); };
      probed(3 * core::Second);
      break;
    case Hostile::kH2ZeroWindowStreams:
      // Every stream the port allows, each asking the reply that reflects what it was sent, the
      // longest it answers without a token (the authority is not this server's), and no window
      // for any of them. Nothing is taken, so the connections last until the idle limit; the
      // address's shares (connections, streams at once, the budget) are what it gets.
      r.limit = 120 * core::Second;
      probed(5 * core::Second);
      r.hold = [&] {
        return tctest::edge::Held::Open(
            {target}, kPastTheCap,
            {tctest::edge::H2ZeroWindowStreams(asked.at(listener), "x-cloud-authority", std::string(4000, 'a'))});
      };
      break;
    case Hostile::kH2HeaderFlood:
      r.flood = [&] { return tctest::edge::Flood(target, tctest::edge::H2HeaderFlood("edge"), 1, 16 << 20); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kWebsocketGiantFragment:
      r.flood = [&] {
        return tctest::edge::Flood(target,
                                   tctest::edge::WebsocketGiantFragment("GET " + relayed + "/ws?authToken=" + token +
                                                                        " HTTP/1.1\r\nHost: edge"),
                                   8, 64 << 20);
      };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kHeldBodies:
      // Bodies the route reads whole, at the echo's bound of 64 KiB and three quarters sent: more
      // than the address's share of connections, and held to it.
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, 2000, {tctest::edge::HeldBody(post, 64 << 10, 48 << 10)});
      };
      probed(3 * core::Second);
      break;
    case Hostile::kAgentHellos:
      // From 8 addresses, each with its share of the adding's slots in connections whose first
      // bytes are no hello (ended at once) and its share of the hellos read at once in silent
      // ones (ended at the hello's 5 s limit).
      r.limit = 5 * core::Second;
      for (int i = 1; i < 8; i++) {
        auto h = tctest::netns::Peer::Make();
        ASSERT_TRUE(h.ok()) << h.error().Message();
        hosts.push_back(std::move(*h));
      }
      r.hold = [&] {
        std::vector<tctest::edge::Target> targets = {target};
        for (const auto& h : hosts) targets.push_back({at.at(listener), pid, h.get()});
        return tctest::edge::Held::Open(targets, 8 + 64, [](size_t, int i) {
          // As many bytes as a hello, none of them a hello's, and then nothing.
          return i < 8 ? tctest::edge::Opening{.bytes = "GET / HTTP/1.1\r\nH"} : tctest::edge::Opening{};
        });
      };
      probed(3 * core::Second);
      break;
    case Hostile::kPipelinedSlowReaders:
      // Replies the kernel queues whole for a peer that takes none: the reply's floor on its
      // rate ends them (about 11 s), and the address's share keeps the cap for the others.
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open(
            {target}, kPastTheCap,
            {tctest::edge::SlowReader("GET " + small.at(listener) + " HTTP/1.1\r\nHost: edge\r\n\r\n", 3000)});
      };
      probed(8 * core::Second);
      break;
    case Hostile::kTrickledBodies:
      // Bodies (of 64 KiB: within the echo's bound on the back end) trickled a byte every few
      // seconds, never idle for long: the body's floor on its rate ends them with 408, or the
      // route answers from the head.
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, kPastTheCap, {tctest::edge::TrickledBody(post, 64 << 10)});
      };
      probed(8 * core::Second);
      break;
    case Hostile::kBudgetByHalfSentBodies:
      // All but the last byte of a body at the echo's bound each, past the cap: without a share
      // per address half the process's budget (and as much memory) is one peer's.
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, kPastTheCap,
                                        {tctest::edge::HeldBody(post, 64 << 10, (64 << 10) - 1)});
      };
      probed(3 * core::Second);
      break;
    case Hostile::kH2CallsToASilentSite:
      // 64 connections of 100 gRPC calls each (as many as a connection may have open), every one
      // relayed to the installation of domain 17 by the tunnel's name, the connection's key and a
      // device token of the domain. The site never answers and no limit of the program ends a call
      // that waits for its reply, so the peer holds them for the limit here and the margin: the
      // address's share of the handlers is what it may get, the calls past it refused with
      // REFUSED_STREAM.
      r.limit = 10 * core::Second;
      probed(3 * core::Second);
      r.hold = [&] {
        std::string message = "\x0a\x04";  // field 1, a string of 4 bytes
        message += "edge";
        return tctest::edge::Held::Open(
            {target}, 64,
            {tctest::edge::H2Calls(
                "/edge.Site/Wait",
                {{"x-cloud-authority", "tvr-e2e"}, {"x-cloud-connkey", "17_0"}, {"x-cloud-auth", token}}, message)});
      };
      break;
    case Hostile::kXMLSignIns:
    case Hostile::kFormSignIns:
    case Hostile::kMultipartSignIns:
      // Refused as they come: the probes run from the first round on, and the margin is the hold.
      r.flood = [&] { return ExpandingSignIns(target, row.peer); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kIdleRTSPLeg:
      // The relay's idle limit, which its watch sees passed within a quarter of the 60 s write
      // limit.
      r.limit = 5 * core::Minute + 15 * core::Second;
      r.hold = [&] {
        std::vector<tctest::edge::Opening> legs;
        for (int i = 0; i < 64; i++)
          legs.push_back(
              tctest::edge::IdleRTSPLeg("GET " + relayed + "/rtsp?authToken=" + token + " HTTP/1.1\r\nHost: edge"));
        return tctest::edge::Held::Open({target}, 6000, legs);
      };
      probed(3 * core::Second);
      break;
  }
  auto o = tctest::edge::Play(r, heartbeats, pid, [&] { return Running(pid); });
  RecordProperty("outcome", o.String());
  // Every connection counts against its listener's cap, also those handed off or taken over.
  EXPECT_EQ(o.Failed(static_cast<int>(row.listeners.size()), r.hold != nullptr, tctest::edge::kGrowthBudget),
            std::vector<std::string>{})
      << r.name << ": " << o.String();
  switch (row.peer) {
    case Hostile::kChunkSizeLine:
    case Hostile::kTrailer:
      EXPECT_EQ(o.seen.ended, o.seen.opened) << r.name << ": " << o.String();
      break;
    case Hostile::kH2HeaderFlood:
      // Each stream reset, or the connection ended.
      EXPECT_TRUE(o.seen.h2_frames.contains(3) || o.seen.h2_frames.contains(7) || o.seen.ended == o.seen.opened)
          << r.name << ": " << o.String();
      break;
    case Hostile::kWebsocketGiantFragment:
      EXPECT_EQ(o.seen.statuses, (std::map<int, int>{{101, o.seen.opened}})) << r.name << ": " << o.String();
      break;
    case Hostile::kHeldBodies:
    case Hostile::kBudgetByHalfSentBodies:
      // Those that find the address's share spent are refused before their body is read (how many
      // depends on how many were read meanwhile).
      EXPECT_GT(o.seen.statuses[503], 0) << r.name << ": " << o.String();
      break;
    case Hostile::kAgentHellos:
      EXPECT_EQ(o.seen.ended, o.seen.opened) << r.name << ": " << o.String();
      break;
    case Hostile::kPipelinedSlowReaders:
    case Hostile::kTrickledBodies:
      // Those the address's share let in are ended by the floor on their replies' (or bodies')
      // rate, or answered from the head, not kept until the peer goes (nor until the whole write
      // or read limit has passed).
      EXPECT_EQ(o.seen.ended, o.seen.opened) << r.name << ": " << o.String();
      break;
    case Hostile::kH2CallsToASilentSite: {
      // The calls reached the site, and those it still held ended with the peer's connections.
      EXPECT_GT(site.Calls(), 0) << r.name << ": " << o.String();
      int waiting = site.Waiting();
      for (int i = 0; i < 100 && waiting > 0; i++) {
        core::SleepFor(100 * core::Millisecond);
        waiting = site.Waiting();
      }
      EXPECT_EQ(waiting, 0) << r.name << ": " << site.Calls() << " calls reached the site";
      RecordProperty("site_calls", site.Calls());
      break;
    }
    case Hostile::kXMLSignIns:
    case Hostile::kFormSignIns:
    case Hostile::kMultipartSignIns: {
      // Every one refused for its size, none bound and none left unanswered.
      int refused = 0;
      for (const auto& [status, n] : o.seen.statuses) {
        EXPECT_TRUE(status == 413 || status == 400) << r.name << ": " << status << " (" << n << "): " << o.String();
        refused += n;
      }
      EXPECT_EQ(refused, o.seen.opened) << r.name << ": " << o.String();
      EXPECT_GT(o.seen.opened, 0) << r.name << ": " << o.String();
      break;
    }
    case Hostile::kIdleRTSPLeg:
      // Those the cap let in first have idled out.
      EXPECT_GE(o.seen.ended, 4096) << r.name << ": " << o.String();
      break;
    default:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostilePeers,
    // Of the four listeners the slow readers hold at once, none keeps a thread for a held
    // connection: the replies wait on the event loops, and the synchronizer answers once and
    // closes. The program as a whole keeps to one budget.
    ::testing::Values(
        HostileRow{{"back", "sync", "internal", "public"}, Hostile::kSlowReader},
        HostileRow{{"back"}, Hostile::kChunkSizeLine}, HostileRow{{"back"}, Hostile::kTrailer},
        HostileRow{{"internal"}, Hostile::kChunkSizeLine}, HostileRow{{"internal"}, Hostile::kTrailer},
        HostileRow{{"public"}, Hostile::kChunkSizeLine}, HostileRow{{"public"}, Hostile::kTrailer},
        HostileRow{{"public"}, Hostile::kWebsocketGiantFragment}, HostileRow{{"grpc"}, Hostile::kChunkSizeLine},
        HostileRow{{"grpc"}, Hostile::kTrailer}, HostileRow{{"grpc"}, Hostile::kH2HeaderFlood},
        HostileRow{{"back"}, Hostile::kHeldBodies}, HostileRow{{"grpc"}, Hostile::kSlowReader},
        HostileRow{{"public"}, Hostile::kHandedOffHeads}, HostileRow{{"grpc"}, Hostile::kH2PrefaceOnly},
        HostileRow{{"public"}, Hostile::kIdleRTSPLeg}, HostileRow{{"grpc"}, Hostile::kH2ZeroWindowStreams},
        HostileRow{{"agent"}, Hostile::kAgentHellos}, HostileRow{{"back"}, Hostile::kPipelinedSlowReaders},
        HostileRow{{"back"}, Hostile::kTrickledBodies}, HostileRow{{"back"}, Hostile::kBudgetByHalfSentBodies},
        HostileRow{{"grpc"}, Hostile::kH2CallsToASilentSite}, HostileRow{{"back"}, Hostile::kXMLSignIns},
        HostileRow{{"back"}, Hostile::kFormSignIns}, HostileRow{{"back"}, Hostile::kMultipartSignIns},
        HostileRow{{"sync"}, Hostile::kTrickledBodies}, HostileRow{{"internal"}, Hostile::kTrickledBodies},
        HostileRow{{"public"}, Hostile::kTrickledBodies}, HostileRow{{"grpc"}, Hostile::kTrickledBodies},
        HostileRow{{"sync"}, Hostile::kPipelinedSlowReaders}, HostileRow{{"internal"}, Hostile::kPipelinedSlowReaders},
        HostileRow{{"public"}, Hostile::kPipelinedSlowReaders}, HostileRow{{"grpc"}, Hostile::kPipelinedSlowReaders}),
    RowName);

}  // namespace
