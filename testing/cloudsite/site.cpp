/*
 * Lays out a folder with the program, nginx, an environment file and either the upload service or
 * a placeholder, starts the program there and waits until it answers over HTTP. Start fills a Site
 * step by step, since later settings hold the addresses of the databases, mail sink and ports made
 * earlier. Tests then send requests through Do and read mails from the sink, while the free
 * functions pick values out of replies. The destructor ends the program before it removes the
 * folder.
 */
#include "testing/cloudsite/site.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/http/request.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace tctest::cloudsite {
namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A file that cannot be opened gives an empty string, so Log works even before a log exists.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Single quotes for the shell.
std::string Quote(const std::string& s) {
  // A quote cannot be escaped inside single quotes, so each one closes the string, adds an escaped
  // quote and opens it again: a'b becomes 'a'\''b'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// An empty or malformed body gives null, and whatever a failed parse left in v is discarded.
json::Value Reply::JSON() const {
  json::Value v;
  if (body.empty() || json::Unmarshal(body, v)) return json::Value();
  return v;
}

// A value that is no object and a key that is absent both give null, so lookups can be chained on
// any reply without checks in between.
json::Value At(const json::Value& v, const std::string& key) {
  const json::Value* f = v.IsObject() ? v.Find(key) : nullptr;
  return f ? *f : json::Value();
}
std::string Str(const json::Value& v, const std::string& key) {
  const json::Value f = At(v, key);
  return f.IsString() ? f.AsString() : "";
}
std::string Key(const Reply& r) { return Str(r.JSON(), "messageKey"); }
json::Value Result(const Reply& r) { return At(r.JSON(), "resultObject"); }
std::string Num(int64_t v) { return std::to_string(v); }
// Values go in as strings, so a number passed through Num is quoted in the JSON: {"id", Num(5)}
// gives {"id":"5"}.
std::string Obj(std::initializer_list<std::pair<const char*, std::string>> kv) {
  json::Value::Object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return json::Marshal(json::Value(o));
}
Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string WordAfter(const std::string& text, const std::string& marker) {
  size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  // Moves at past the marker and starts end there. With marker "code=" the text "code=ab-1." gives
  // "ab-1"; a marker followed directly by another character gives an empty word. Only the first
  // occurrence of the marker counts.
  size_t end = at += marker.size();
  while (end < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_'))
    ++end;
  return text.substr(at, end - at);
}

// What is acquired goes into s at once, so an early return runs the destructor, which stops the
// child if there is one and removes the folder.
core::Result<std::unique_ptr<Site>> Site::Start(const Options& o) {
  for (const char* need : {"TC_PG_URL", "TC_REDIS_ADDR", "TC_NATS_URL", "TC_STAN_CLUSTER"})
    if (Env(need).empty()) return core::Errorf("%s not set: the servers of scripts/services are needed", need);
  std::unique_ptr<Site> s(new Site());
  // A writable array, because mkdtemp replaces the X's in place. The folder it makes is open to
  // its owner only, hence the chmod below.
  char tmpl[] = "/tmp/cloudsite-XXXXXX";
  if (!::mkdtemp(tmpl)) return core::Errorf("mkdtemp failed");
  s->dir_ = tmpl;
  const std::string& dir = s->dir_;
  // nginx's workers run as another user and keep request bodies below the folder.
  ::chmod(dir.c_str(), 0755);
  auto db = pg::Database::Empty();
  if (!db.ok()) return core::Errorf("database: %s", db.error().Message());
  s->db_ = std::move(*db);
  s->db_url_ = s->db_->URL();
  auto sink = smtp::Server::Start({});
  if (!sink.ok()) return core::Errorf("mail sink: %s", sink.error().Message());
  s->smtp_ = std::move(*sink);

  std::error_code ec;
  fs::copy_file(o.program, dir + "/local-tarvocloud", ec);
  if (ec) return core::Errorf("copy %s: %s", o.program, ec.message());
  fs::copy(o.nginx_dir, dir + "/nginx", fs::copy_options::recursive, ec);
  if (ec) return core::Errorf("copy %s: %s", o.nginx_dir, ec.message());
  fs::permissions(dir + "/nginx/nginx", fs::perms::owner_all, ec);
  fs::create_directories(dir + "/templates", ec);
  for (const auto& [rel, text] : o.templates) {
    // A template path may have folders of its own, and ofstream does not create them.
    fs::create_directories(fs::path(dir + "/templates/" + rel).parent_path(), ec);
    std::ofstream(dir + "/templates/" + rel) << text;
  }
  std::string key =
      "/usr/bin/openssl dsaparam -genkey -noout 1024 2>/dev/null | /usr/bin/openssl pkey "
      "-traditional -out " +
      dir + "/dsa.pem 2>/dev/null";
  // The shell reports the status of the last command in the pipe. If dsaparam fails, pkey gets no
  // key to read and fails too, so this one check covers both.
  if (std::system(key.c_str()) != 0) return core::Errorf("no DSA key made");

  // The listeners keep the picked ports occupied while the rest are chosen, so two settings do not
  // end up with the same port.
  std::vector<std::unique_ptr<net::Listener>> held;
  auto pick = [&held] { return std::to_string(tctest::subprocess::FreePort(&held)); };
  s->back_port_ = pick();
  s->front_port_ = pick();
  s->uploader_port_ = pick();
  // Picked once and kept, because the tunnel, the back end and the config sync settings must all
  // name the same port.
  const std::string back = "127.0.0.1:" + s->back_port_, tunnel_internal = pick();
  auto& env = s->env_;
  env = {{"TARVOCLOUD_DB_URL", s->db_url_},
         {"TARVOCLOUD_RATE_LIMIT_REDIS_ADDR", Env("TC_REDIS_ADDR")},
         {"TARVOCLOUD_QUEUE_URL", Env("TC_NATS_URL")},
         {"TARVOCLOUD_STAN_CLUSTER_ID", Env("TC_STAN_CLUSTER")},
         {"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "access-" + core::NewUUID()},
         {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "refresh-" + core::NewUUID()},
         {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "device-" + core::NewUUID()},
         {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "domain-" + core::NewUUID()},
         {"TARVOCLOUD_AUTH_PASSWORDS_AT_REST_KEY", std::string(64, '7')},
         {"TARVOCLOUD_ADMIN1_PASSWORD", "First-pass-1"},
         {"TARVOCLOUD_ADMIN2_PASSWORD", "Second-pass-2"},
         {"TARVOCLOUD_DSA_KEY_FILE", dir + "/dsa.pem"},
         {"TARVOCLOUD_NGINX_PORT", s->front_port_},
         {"TARVOCLOUD_EMAIL_TYPE", "smtp"},
         {"TARVOCLOUD_EMAIL_FROM", "noreply@cloud.test"},
         {"TARVOCLOUD_SMTP_SERVER", "127.0.0.1"},
         {"TARVOCLOUD_SMTP_PORT", std::to_string(s->smtp_->Port())},
         {"TARVOCLOUD_SMTP_USERNAME", "user"},
         {"TARVOCLOUD_SMTP_PASSWORD", "secret"},
         {"TARVOCLOUD_SMTP_TLS_SKIP_VERIFY", "true"},
         {"TARVOCLOUD_EMAIL_TEMPLATE_PATH", dir + "/templates"},
         {"HOSTNAME", "node-web"},
         {"BASE_PATH", "http://127.0.0.1:" + s->front_port_},
         // All addresses: the tests' outside hosts (testing/netns) reach it too.
         {"TARVOCLOUD_BACKEND_ADDR", ":" + s->back_port_},
         {"TARVORP_PUBLIC_ADDR", "tunnel.web.test"},
         {"TARVORP_AGENT_PORT", pick()},
         {"TARVORP_INTERNAL_PORT", tunnel_internal},
         {"TARVORP_PUBLIC_PORT", pick()},
         {"TARVORP_GRPC_PORT", pick()},
         // The back end's way to the tunnel's internal port (the bare name: the tunnel itself
         // reads only the prefixed one).
         {"TVR_SERVER_ADDR", "127.0.0.1:" + tunnel_internal},
         {"ALLUSERSPROFILE", dir + "/all"},
         {"CONFIG_SYNC_PORT", pick()},
         {"CONFIG_SYNC_QUEUE_URL", Env("TC_NATS_URL")},
         {"CONFIG_SYNC_STAN_CLUSTER_ID", Env("TC_STAN_CLUSTER")},
         {"CONFIG_SYNC_BACKEND_ADDR", back},
         {"CONFIG_SYNC_TVR_SERVER_ADDR", "127.0.0.1:" + tunnel_internal},
         {"CONFIG_SYNC_DB_URL", s->db_url_},
         {"UPLOADER_PORT", s->uploader_port_},
         {"UPLOADER_ADDR", "127.0.0.1:" + s->uploader_port_},
         {"UPLOADER_LOG_DIR", "uploader-logs"}};
  // With a real upload service, it gets a database of its own and a randomly named bucket, so runs
  // that share the S3 server do not mix their objects.
  if (!o.uploader.empty()) {
    if (Env("TC_S3_ENDPOINT").empty()) return core::Errorf("TC_S3_ENDPOINT not set: the upload service needs S3");
    auto updb = pg::Database::Empty();
    if (!updb.ok()) return core::Errorf("upload database: %s", updb.error().Message());
    s->updb_ = std::move(*updb);
    fs::copy_file(o.uploader, dir + "/uploader", ec);
    if (ec) return core::Errorf("copy %s: %s", o.uploader, ec.message());
    env["UPLOADER_DB_URL"] = s->updb_->URL();
    // The shared S3 server: uploads in parts need an object store.
    env["UPLOADER_STORAGE_TYPE"] = "aws";
    env["UPLOADER_MINIO_ENDPOINT"] = Env("TC_S3_ENDPOINT");
    env["UPLOADER_MINIO_ACCESS_KEY"] = Env("TC_S3_ACCESS_KEY");
    env["UPLOADER_MINIO_SECRET_KEY"] = Env("TC_S3_SECRET_KEY");
    env["UPLOADER_MINIO_BUCKET"] = "web-" + core::NewUUID().substr(0, 8);
    env["UPLOADER_MINIO_REGION"] = "us-east-1";
    // Unsigned uploads are admitted by the cloud's callback, as deployed.
    env["UPLOADER_AUTHORIZER_TYPE"] = "default";
    env["UPLOADER_AUTHORIZER_URL"] = "http://" + back + "/api/v1";
    // The cloud signs its requests to the upload service with its access-token secret.
    env["UPLOADER_REQUESTS_SIGN_SECRET"] = env["TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET"];
    env["UPLOADER_NATS_THUMBS_WORKERS_COUNT"] = "0";
  } else {
    // Without an upload service, a script that only sleeps takes its place in the folder. The file
    // is closed before it is made executable, so its text is on disk by the time anything runs it.
    std::ofstream up(dir + "/uploader");
    up << "#!/bin/sh\nexec sleep 600\n";
    up.close();
    fs::permissions(dir + "/uploader", fs::perms::owner_all, ec);
  }
  // Applied last so that the caller's settings win. Only the map changes: a value that is also
  // held under another name, such as the access token secret, must be overridden under both, and
  // FrontURL and the other URLs keep the picked ports.
  for (const auto& [k, v] : o.env) env[k] = v;
  // Frees the ports just before the start; while the listeners are open the program could not bind
  // them.
  held.clear();
  {
    // The block closes the file, and so flushes it, before the child reads it. Each setting takes
    // one line without escaping, so a value must not contain a line break.
    std::ofstream f(dir + "/env");
    for (const auto& [k, v] : env) f << k << "=" << v << "\n";
  }
  // Its output goes to files: a pipe nobody reads would stop a talkative program.
  std::string cmd = "exec " + Quote(dir + "/local-tarvocloud") + " --pathToEnv " + Quote(dir + "/env") + " >" +
                    Quote(dir + "/stdout.log") + " 2>" + Quote(dir + "/stderr.log");
  // The exec in cmd replaces the shell with the program, so signals sent through child_ reach the
  // program and not a shell around it.
  auto child = subprocess::Child::Start({"/bin/sh", "-c", cmd});
  if (!child.ok()) return core::Errorf("start: %s", child.error().Message());
  s->child_ = std::move(*child);
  s->client_ =
      std::make_unique<http::Client>(http::ClientOptions{.timeout = 60 * core::Second, .follow_redirects = false});

  // Up once the back end answers its heartbeat and the front forwards to it.
  const std::string hb = "/tvc/v1/heartbeat/backend?hostname=node-web";
  // 600 rounds with a pause of 100 ms give the program at least a minute; the time spent on the
  // requests comes on top.
  for (int i = 0; i < 600; i++) {
    // A zero wait only polls. A program that has already ended is reported at once with its log,
    // not after the whole wait.
    if (s->child_->Wait(core::Duration(0))) return core::Errorf("the program ended:\n%s", s->Log());
    // While nothing listens yet, Do returns status 0, which simply counts as not up.
    Reply b = s->Back("GET", hb), f = s->Front("GET", hb);
    bool up = b.status == 200 && f.status == 200;
    if (up && !o.uploader.empty())
      up = s->Do(s->UploaderURL(), "GET", "/api/v1/uploader/heartbeat?hostname=node-web").status == 200;
    if (up) {
      // Ids apart from other programs on the shared Redis, whose windows and caches are keyed
      // by user and domain id.
      std::random_device rd;
      // The base is a random multiple of 1000 above one million: a draw of 5 gives 1005000. Two
      // different draws are thus at least 1000 ids apart. The cast comes before the multiplication
      // because the product can reach about 10^12, too large for 32 bits.
      const int64_t base = 1'000'000 + static_cast<int64_t>(rd() % 1'000'000'000u) * 1000;
      // setval sets the last used value, so the next row gets base + 1. This runs only after the
      // heartbeat has answered, as the database was handed to the program empty.
      for (const char* table : {"users", "domain"})
        if (auto r = s->db_->Pool().Exec(
                std::string("SELECT setval(pg_get_serial_sequence('") + table + "', 'id'), $1)", base);
            r.error())
          return core::Errorf("numbering %s: %s", table, r.error().Message());
      return s;
    }
    ::usleep(100000);
  }
  return core::Errorf("the program did not come up:\n%s", s->Log());
}

// The program gets 20 seconds to end on SIGTERM before it is killed. It has to be gone before its
// folder is removed, and the databases and the mail sink, being members, are released only after
// this body. The error code overload keeps remove_all from throwing out of a destructor.
Site::~Site() {
  if (child_) {
    child_->Kill(SIGTERM);
    if (!child_->Wait(20 * core::Second)) {
      child_->Kill(SIGKILL);
      child_->Wait(5 * core::Second);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// A name that is not set gives an empty string, the same as a setting that is empty.
std::string Site::Setting(const std::string& name) const {
  auto it = env_.find(name);
  return it == env_.end() ? "" : it->second;
}

// Status 0 means that no response came; the body then holds the transport error, or is empty if
// the request could not be built. The caller's headers are set after Content-Type and so can
// replace it.
Reply Site::Do(const std::string& base, const std::string& method, const std::string& target, const std::string& body,
               const Headers& headers) {
  Reply out;
  auto req = http::Request::New(method, base + target, body);
  if (!req.ok()) return out;
  if (!body.empty()) req->header.Set("Content-Type", "application/json");
  for (const auto& [k, v] : headers) req->header.Set(k, v);
  auto resp = client_->Do(*req);
  if (!resp.ok()) {
    out.body = resp.error().Message();
    return out;
  }
  out.status = (*resp)->status_code;
  out.header = (*resp)->header;
  auto b = io::ReadAll(*(*resp)->body);
  if (b.ok()) out.body = std::move(*b);
  return out;
}

// Returns as soon as one mail matches, so a caller that expects a second may get only the first.
// The sink is read at least once, even with a limit of zero.
std::vector<smtp::Message> Site::MailsTo(const std::string& recipient, core::Duration limit) {
  std::vector<smtp::Message> out;
  for (core::Time end = core::Now().Add(limit);;) {
    // Each round reads the connections from the start, so the earlier result is cleared to avoid
    // duplicates.
    out.clear();
    for (const auto& c : smtp_->Connections(0, core::Duration(0)))
      for (const auto& m : c.messages)
        for (const auto& r : m.rcpt_tos)
          if (r == recipient) out.push_back(m);
    if (!out.empty() || core::Now().After(end)) return out;
    ::usleep(100000);
  }
}

std::string Site::Log() {
  return ReadFile(dir_ + "/stderr.log") + ReadFile(dir_ + "/stdout.log") + ReadFile(dir_ + "/nginx/logs/error.log");
}

}  // namespace tctest::cloudsite
