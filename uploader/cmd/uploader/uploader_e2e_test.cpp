// Black-box tests: the built program against PostgreSQL, each store, the NATS Streaming
// stand-in and a fake cloud answering "/uploader/auth".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/core/strings.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/image/image.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "platform/url/url.h"
#include "testing/edge/edge.h"
#include "testing/edge/idle_expect.h"
#include "testing/netns/netns.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"
#include "uploader/internal/testing/images.h"
#include "uploader/internal/utils/utils.h"

namespace {

namespace fs = std::filesystem;
using uploader::internal::utils::HMACSign;

constexpr const char* kSecret = "e2e-secret";

using tctest::subprocess::FreePort;

std::string TempDir(const std::string& tag) {
  std::string d = "/tmp/upl-e2e-" + tag + "-" + core::NewUUID().substr(0, 8);
  fs::create_directories(d);
  return d;
}

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
};

Reply Do(const std::string& method, const std::string& url, std::string body = {},
         std::map<std::string, std::string> headers = {}) {
  static http::Client client(http::ClientOptions{60 * core::Second});
  Reply out;
  auto req = http::Request::New(method, url, std::move(body));
  if (!req.ok()) return out;
  for (auto& [k, v] : headers) req->header.Set(k, v);
  auto resp = client.Do(*req);
  if (!resp.ok()) {
    out.body = resp.error().Message();
    return out;
  }
  out.status = (*resp)->status_code;
  out.header = (*resp)->header;
  auto b = io::ReadAll(*(*resp)->body);
  if (b.ok()) out.body = *b;
  return out;
}

// The fake cloud: answers "/uploader/auth" as the test tells it.
class FakeCloud {
 public:
  FakeCloud() {
    auto l = net::Listen("127.0.0.1:0");
    addr_ = (*l)->Addr();
    server_ = std::make_unique<http::Server>(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      auto body = io::ReadAll(*r.body);
      {
        std::lock_guard lk(mu_);
        last_body_ = body.ok() ? *body : "";
        last_path_ = r.url.path;
        calls_++;
      }
      int status = status_.load();
      if (status == 0) {  // too slow to answer
        core::SleepFor(12 * core::Second);
        status = 204;
      }
      if (status != 204) w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      std::lock_guard lk(mu_);
      if (status != 204) (void)w.Write(reply_);
    }));
    auto* srv = server_.get();
    auto listener = std::make_shared<std::unique_ptr<net::Listener>>(std::move(*l));
    thread_ = core::Spawn("fake-cloud", [srv, listener](std::stop_token) { (void)srv->Serve(std::move(*listener)); });
  }
  ~FakeCloud() {
    (void)server_->Close();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::string URL() const { return "http://" + addr_ + "/api/v1"; }
  std::string LastBody() {
    std::lock_guard lk(mu_);
    return last_body_;
  }
  std::string LastPath() {
    std::lock_guard lk(mu_);
    return last_path_;
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::string addr_;
  std::unique_ptr<http::Server> server_;
  std::jthread thread_;
  std::atomic<int> status_{204};
  std::mutex mu_;
  std::string reply_, last_body_, last_path_;
  int calls_ = 0;
};

// One running program with its own database, store and settings.
class Program {
 public:
  // With a runner, the program runs as its user.
  static std::unique_ptr<Program> Start(std::map<std::string, std::string> env,
                                        const tctest::edge::Runner* runner = nullptr) {
    auto p = std::unique_ptr<Program>(new Program());
    auto d = tctest::pg::CloudDatabase();
    if (!d.ok()) {
      ADD_FAILURE() << d.error().Message();
      return nullptr;
    }
    p->db_ = std::move(*d);
    p->logdir_ = TempDir("log");
    p->port_ = FreePort();
    std::map<std::string, std::string> all = {
        {"UPLOADER_DB_URL", p->db_->URL()},
        {"UPLOADER_LOG_DIR", p->logdir_},
        {"UPLOADER_REQUESTS_SIGN_SECRET", kSecret},
        {"UPLOADER_AUTHORIZER_TYPE", "noop"},
        {"UPLOADER_NATS_THUMBS_WORKERS_COUNT", "0"},
        {"UPLOADER_PORT", std::to_string(p->port_)},
        {"HOSTNAME", "e2e-host"},
    };
    for (auto& [k, v] : env) all[k] = v;
    std::string envfile = p->logdir_ + "/env";
    std::ofstream f(envfile);
    for (auto& [k, v] : all) f << k << "=" << v << "\n";
    f.close();
    p->env_ = all;
    std::string prog = tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader");
    std::string run = "exec \"$0\" -env-file \"$1\" >\"$2\" 2>&1";
    if (runner) {
      if (auto e = tctest::edge::GiveTo(*runner, p->logdir_)) ADD_FAILURE() << e.Message();
      std::string prefix;
      for (const auto& a : runner->prefix) prefix += a + " ";
      run = "exec " + prefix + run.substr(5);
    }
    auto c = tctest::subprocess::Child::Start({"/bin/sh", "-c", run, prog, envfile, p->logdir_ + "/stdout"});
    if (!c.ok()) {
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    p->child_ = std::move(*c);
    for (int i = 0; i < 200; ++i) {
      if (Do("GET", p->Base() + "/heartbeat?hostname=e2e-host").status == 200) return p;
      if (p->child_->Wait(50 * core::Millisecond)) break;
    }
    ADD_FAILURE() << "uploader did not start: " << ReadFile(p->logdir_ + "/stdout");
    return nullptr;
  }
  ~Program() {
    if (child_) {
      child_->Kill(SIGTERM);
      if (!child_->Wait(10 * core::Second)) child_->Kill(SIGKILL);
    }
    std::error_code ec;
    fs::remove_all(logdir_, ec);
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/uploader"; }
  db::Pool& DB() { return db_->Pool(); }
  std::string Log() { return ReadFile(logdir_ + "/uploader.log"); }
  std::string Stdout() { return ReadFile(logdir_ + "/stdout"); }
  tctest::subprocess::Child& Child() { return *child_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::map<std::string, std::string>& Env() const { return env_; }

 private:
  Program() = default;
  std::unique_ptr<tctest::pg::Database> db_;
  std::unique_ptr<tctest::subprocess::Child> child_;
  std::string logdir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
};

std::string QuotaSign(const std::string& type, const std::string& id, int64_t daily, int64_t monthly) {
  return HMACSign(kSecret, core::Sprintf("%s,%s,%d,%d", type, id, daily, monthly));
}

// A signed single upload; returns the reply.
Reply SignedUpload(Program& p, const std::string& body, const std::string& name, const std::string& mime,
                   const std::string& entity = "7", int64_t daily = 1 << 30, int64_t monthly = 1LL << 34,
                   const std::string& extra = "", int64_t declared = -1) {
  std::string url =
      p.Base() + "/file?name=" + url::QueryEscape(name) + "&type=report&mimeType=" + url::QueryEscape(mime) +
      "&fileSize=" + std::to_string(declared < 0 ? body.size() : declared) + "&entityType=domain&entityId=" + entity +
      "&dailySize=" + std::to_string(daily) + "&monthlySize=" + std::to_string(monthly) + extra;
  return Do(
      "POST", url, body,
      {{"Content-Type", "application/octet-stream"}, {"X-Uploader-Sign", QuotaSign("domain", entity, daily, monthly)}});
}

struct Parsed {
  json::Value v;
  bool good = false;
  bool ok() const { return good; }
  json::Value& operator*() { return v; }
};
Parsed Parse(const std::string& text) {
  Parsed p;
  p.good = !json::Unmarshal(text, p.v);
  return p;
}

std::string KeyOf(const Reply& r) {
  auto v = Parse(r.body);
  if (!v.ok() || !v.v.IsObject() || !v.v.Find("key")) return "";
  return (*v)["key"].AsString();
}

std::string KeySign(const std::string& key) { return HMACSign(kSecret, key); }

// Test images made with the vips tool, 640 x 480.
std::string MakeImage(const std::string& dir, const std::string& ext) {
  std::string v = dir + "/xyz.v", u8 = dir + "/xyz8.v", out = dir + "/img." + ext;
  if (!fs::exists(u8)) {
    if (std::system(("vips xyz " + v + " 640 480 && vips cast " + v + " " + u8 + " uchar").c_str()) != 0) return "";
  }
  if (std::system(("vips copy " + u8 + " " + out).c_str()) != 0) return "";
  return ReadFile(out);
}

struct StoreCase {
  std::string name;
};

class Stores : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    std::map<std::string, std::string> env;
    if (GetParam() == "s3") {
      const char* ep = std::getenv("TC_S3_ENDPOINT");
      TC_REQUIRE(ep, "TC_S3_ENDPOINT not set");
      env = {{"UPLOADER_STORAGE_TYPE", "aws"},
             {"UPLOADER_MINIO_ENDPOINT", ep},
             {"UPLOADER_MINIO_ACCESS_KEY", std::getenv("TC_S3_ACCESS_KEY")},
             {"UPLOADER_MINIO_SECRET_KEY", std::getenv("TC_S3_SECRET_KEY")},
             {"UPLOADER_MINIO_BUCKET", "e2e-" + core::NewUUID().substr(0, 8)},
             {"UPLOADER_MINIO_REGION", "us-east-1"}};
    } else {
      dir_ = TempDir("store");
      env = {{"UPLOADER_STORAGE_TYPE", "local"}, {"UPLOADER_LOCAL_STORAGE_DIR", dir_}};
    }
    p_ = Program::Start(env);
    ASSERT_TRUE(p_);
  }
  void TearDown() override {
    p_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  int64_t Count(const std::string& sql, const std::string& arg) {
    int64_t n = -1;
    EXPECT_FALSE(p_->DB().QueryRow(sql, arg).Scan(n));
    return n;
  }
  std::unique_ptr<Program> p_;
  std::string dir_;
};

TEST_P(Stores, SignedUploadDownloadsTheSameBytes) {
  std::string body;
  for (int i = 0; i < 300000; ++i) body.push_back(static_cast<char>(i * 7 + i / 256));
  Reply up = SignedUpload(*p_, body, "report \"Q1\".zip", "application/zip");
  ASSERT_EQ(up.status, 200) << up.body;
  auto v = Parse(up.body);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE((*v)["id"].IsNumber());
  std::string key = KeyOf(up);
  ASSERT_EQ(key.size(), 36u);
  EXPECT_EQ(up.body.find("\"id\""), 1u);  // "id" then "key"

  Reply down = Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key));
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.body, body);
  EXPECT_EQ(down.header.Get("Content-Type"), "application/zip");
  EXPECT_EQ(down.header.Get("Content-Disposition"), "attachment; filename=\"report Q1.zip\"");
  EXPECT_FALSE(down.header.Has("Cache-Control"));

  // The same sign in the header, in other letter case, also admits.
  std::string upper = core::strings::ToUpper(KeySign(key));
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key, "", {{"X-Uploader-Sign", upper}}).status, 200);
}

TEST_P(Stores, WrongSignaturesAreRefused) {
  Reply up = SignedUpload(*p_, "hello", "a.txt", "text/plain");
  ASSERT_EQ(up.status, 200);
  std::string key = KeyOf(up);
  // The header wins over a right query sign.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/file/" + key},
                                                        {"GET", "/file/" + key + "/thumbnail"},
                                                        {"DELETE", "/file/" + key},
                                                        {"DELETE", "/file/" + key + "/thumbnail"},
                                                        {"PUT", "/partial_file/" + key + "/commit"}}) {
    Reply r = Do(method, p_->Base() + path + "?uploaderSign=" + KeySign(key), "",
                 {{"X-Uploader-Sign", KeySign(key + "x")}, {"Accept", "application/json"}});
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_NE(r.body.find("invalid request sign"), std::string::npos) << r.body;
  }
  // An upload signed for other sizes.
  Reply bad =
      Do("POST",
         p_->Base() + "/file?name=a&type=t&mimeType=text/plain&fileSize=1&entityType=domain&entityId=7&dailySize=5",
         "x", {{"Content-Type", "application/octet-stream"}, {"X-Uploader-Sign", QuotaSign("domain", "7", 6, 0)}});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, "{\"description\":\"invalid request sign\",\"inner\":null,\"stacktrace\":\"\"}\n");
  // The file is still there.
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).body, "hello");
}

TEST_P(Stores, QuotaReadsAndRefusals) {
  // Daily allowance 10: 6 then 4 fit exactly, one more byte does not.
  EXPECT_EQ(SignedUpload(*p_, "123456", "a", "text/plain", "q1", 10, 100).status, 200);
  EXPECT_EQ(SignedUpload(*p_, "1234", "b", "text/plain", "q1", 10, 100).status, 200);
  Reply over = SignedUpload(*p_, "x", "c", "text/plain", "q1", 10, 100);
  EXPECT_EQ(over.status, 413);
  EXPECT_NE(over.body.find("request violates daily quota. allowed: 10, used: 10, need: 1 bytes"), std::string::npos)
      << over.body;
  Reply monthly = SignedUpload(*p_, "xyz", "c", "text/plain", "q2", 10, 2);
  EXPECT_EQ(monthly.status, 413);
  EXPECT_NE(monthly.body.find("monthly quota. allowed: 2, used: 0, need: 3"), std::string::npos) << monthly.body;

  Reply q = Do("GET", p_->Base() + "/quota?entityId=q1&entityType=domain");
  ASSERT_EQ(q.status, 200);
  auto v = Parse(q.body);
  ASSERT_TRUE(v.ok()) << q.body;
  EXPECT_EQ((*v)["dailyUsed"].AsInt(), 10);
  EXPECT_EQ((*v)["monthlyUsed"].AsInt(), 10);
  EXPECT_EQ((*v)["entityID"].AsString(), "q1");
  EXPECT_EQ((*v)["entityType"].AsString(), "domain");
  // A refused monthly charge leaves nothing behind (a counter row at 0 at most).
  Reply q2 = Do("GET", p_->Base() + "/quota?entityId=q2&entityType=domain");
  EXPECT_EQ(q2.body.find("dailyUsed"), std::string::npos) << q2.body;

  Reply none = Do("GET", p_->Base() + "/quota?entityId=nobody&entityType=domain");
  EXPECT_EQ(none.body,
            "{\"dailyStarted\":\"0001-01-01T00:00:00.000Z\",\"monthlyStarted\":\"0001-01-01T00:00:00.000Z\"}\n");
  Reply missing = Do("GET", p_->Base() + "/quota");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body, "{\"code\":602,\"message\":\"entityId in query is required\"}");

  // A signed upload without sizes has no allowance at all.
  Reply zero =
      Do("POST", p_->Base() + "/file?name=a&type=t&mimeType=text/plain&fileSize=1&entityType=user&entityId=7", "x",
         {{"Content-Type", "application/octet-stream"}, {"X-Uploader-Sign", QuotaSign("user", "7", 0, 0)}});
  EXPECT_EQ(zero.status, 413);
}

TEST_P(Stores, BodyOfAnotherLengthIsRefusedAndNotCharged) {
  for (auto [declared, want] : std::vector<std::pair<int64_t, std::string>>{
           {3, "the body is longer than the declared size 3"}, {9, "the body is shorter than the declared size 9"}}) {
    Reply r = SignedUpload(*p_, "12345", "a", "text/plain", "len", 100, 100, "", declared);
    EXPECT_EQ(r.status, 400) << declared << " " << r.body;
    EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE original_name = $1", "a"), 0);
  Reply q = Do("GET", p_->Base() + "/quota?entityId=len&entityType=domain");
  EXPECT_EQ(q.body.find("dailyUsed"), std::string::npos) << q.body;
  if (!dir_.empty()) {
    EXPECT_TRUE(fs::is_empty(dir_));
  }
}

int64_t DailyUsed(Program& p, const std::string& entity) {
  Reply r = Do("GET", p.Base() + "/quota?entityId=" + entity + "&entityType=domain");
  auto v = Parse(r.body);
  if (!v.ok() || !(*v).Find("dailyUsed")) return 0;
  return (*v)["dailyUsed"].AsInt();
}

TEST_P(Stores, BadSizesAreRefusedBeforeAnyCharge) {
  struct Case {
    std::string path, method, body, want;
  } cases[] = {
      {"/file?name=a&type=t&mimeType=text/plain&fileSize=-5", "POST", "12345", "File size must be greater than 0"},
      {"/partial_file?name=a&type=t&mimeType=text/plain&fileSize=-5&partSize=5", "POST", "12345",
       "File size must be greater than 0"},
      {"/partial_file?name=a&type=t&mimeType=text/plain&fileSize=10&partSize=-5", "POST", "12345",
       "File part size must be greater than 0"},
      {"/partial_file?name=a&type=t&mimeType=text/plain&fileSize=4&partSize=5", "POST", "12345",
       "File part size 5 is larger than the file size 4"},
      {"/partial_file/" + core::NewUUID() + "?index=1&partSize=-5", "PUT", "12345",
       "File part size must be greater than 0"},
  };
  std::string quota = "&entityType=domain&entityId=sz&dailySize=100&monthlySize=100";
  for (const auto& c : cases) {
    Reply r = Do(c.method, p_->Base() + c.path + quota, c.body,
                 {{"Content-Type", "application/octet-stream"},
                  {"X-Uploader-Sign", QuotaSign("domain", "sz", 100, 100)},
                  {"Accept", "application/json"}});
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.path << " " << r.body;
  }
  EXPECT_EQ(DailyUsed(*p_, "sz"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE original_name = $1", "a"), 0);
}

TEST_P(Stores, ConvertedUploadIsChargedAndRefundedItsStoredSize) {
  std::string dir = TempDir("img");
  std::string png = MakeImage(dir, "png");
  fs::remove_all(dir);
  ASSERT_FALSE(png.empty());
  Reply conv = SignedUpload(*p_, png, "c.png", "image/png", "conv", 1 << 30, 1LL << 34, "&scaleTo=100");
  ASSERT_EQ(conv.status, 200) << conv.body;
  std::string key = KeyOf(conv);
  int64_t stored = Count("SELECT size FROM files WHERE key = $1", key);
  EXPECT_EQ(static_cast<size_t>(stored),
            Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).body.size());
  EXPECT_NE(static_cast<size_t>(stored), png.size());
  EXPECT_EQ(DailyUsed(*p_, "conv"), stored);
  ASSERT_EQ(Do("DELETE", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).status, 204);
  EXPECT_EQ(DailyUsed(*p_, "conv"), 0);
}

TEST_P(Stores, DeleteAndRemove) {
  // Deleting a file the cloud keeps a row for marks only that row.
  Reply a = SignedUpload(*p_, "aaaa", "a.txt", "text/plain", "del", 100, 100);
  std::string ka = KeyOf(a);
  // The row's domain does not matter here.
  ASSERT_FALSE(p_->DB().Exec("ALTER TABLE file_info DISABLE TRIGGER ALL").error());
  bool have_row = true;
  ASSERT_FALSE(
      p_->DB().Exec("INSERT INTO file_info (key, size, domain_id, create_time) VALUES ($1, 4, 1, now())", ka).error());
  Reply del = Do("DELETE", p_->Base() + "/file/" + ka + "?uploaderSign=" + KeySign(ka));
  EXPECT_EQ(del.status, 204) << del.body;
  EXPECT_FALSE(del.header.Has("Content-Type"));
  if (have_row) {
    EXPECT_EQ(Count("SELECT count(*) FROM file_info WHERE key = $1 AND history_time IS NOT NULL", ka), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM file_info WHERE key = $1 AND size = 4", ka), 1);
  }
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + ka + "?uploaderSign=" + KeySign(ka)).status, 404);
  // The charge was given back.
  auto q = Parse(Do("GET", p_->Base() + "/quota?entityId=del&entityType=domain").body);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)["dailyUsed"].AsInt(), 0);

  // Without a cloud row the file is deleted all the same.
  Reply b = SignedUpload(*p_, "bbbb", "b.txt", "text/plain");
  std::string kb = KeyOf(b);
  EXPECT_EQ(Do("DELETE", p_->Base() + "/file/" + kb + "?uploaderSign=" + KeySign(kb)).status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM files WHERE key = $1 AND deleted_at IS NULL", kb), 0);
  // A second deletion fails.
  Reply again = Do("DELETE", p_->Base() + "/file/" + kb + "?uploaderSign=" + KeySign(kb));
  EXPECT_EQ(again.status, 500);
  // The service's own failures are answered with a fixed text; the cause stays in its log.
  EXPECT_NE(again.body.find("\"description\":\"internal server error\""), std::string::npos) << again.body;
  EXPECT_EQ(again.body.find("file metadata not found"), std::string::npos) << again.body;

  // Removal takes the file and its record.
  Reply c = SignedUpload(*p_, "cccc", "c.txt", "text/plain");
  std::string kc = KeyOf(c);
  EXPECT_EQ(Do("DELETE", p_->Base() + "/file/" + kc + "/thumbnail?uploaderSign=" + KeySign(kc)).status, 204);
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + kc + "?uploaderSign=" + KeySign(kc)).status, 404);
  if (!dir_.empty()) {
    EXPECT_TRUE(fs::is_empty(dir_));
  }

  // Blank keys.
  Reply blank = Do("DELETE", p_->Base() + "/file/%20", "", {{"Accept", "application/json"}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_NE(blank.body.find("File key parameter is not specified"), std::string::npos);
}

TEST_P(Stores, DownloadErrorsAndRouting) {
  std::string k = core::NewUUID();
  Reply r = Do("GET", p_->Base() + "/file/" + k + "?uploaderSign=" + KeySign(k));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "file metadata not found by key=" + k);
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  Reply j = Do("GET", p_->Base() + "/file/" + k + "?uploaderSign=" + KeySign(k), "", {{"Accept", "application/json"}});
  EXPECT_EQ(j.body,
            "{\"description\":\"file metadata not found by key=" + k + "\",\"inner\":null,\"stacktrace\":\"\"}\n");
  EXPECT_EQ(Do("PUT", p_->Base() + "/file/" + k).header.Get("Allow"), "DELETE,GET");
  EXPECT_EQ(Do("POST", p_->Base() + "/file", "x", {{"Content-Type", "application/json"}}).status, 415);
  Reply nobody = Do("POST", p_->Base() + "/file", "", {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(nobody.body, "{\"code\":602,\"message\":\"file in body is required\"}");
  Reply noquery = Do("POST", p_->Base() + "/file", "x", {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(noquery.body, "{\"code\":602,\"message\":\"fileSize in query is required\"}");
  EXPECT_EQ(Do("GET", p_->Base() + "/heartbeat?hostname=E2E-host").status, 400);
  EXPECT_EQ(Do("GET", p_->Base() + "/heartbeat").status, 422);
  EXPECT_EQ(Do("POST", "http://127.0.0.1" + p_->Base().substr(p_->Base().find(':', 6), 6) + "/swagger.json").status,
            200);
  // Both description routes serve the written form: the same document.
  auto written =
      Parse(Do("GET", "http://127.0.0.1" + p_->Base().substr(p_->Base().find(':', 6), 6) + "/swagger.json").body);
  auto served = Parse(Do("GET", p_->Base() + "/swagger").body);
  ASSERT_TRUE(written.ok() && served.ok());
  EXPECT_EQ((*written)["info"]["title"].AsString(), "Uploader files storage");
  EXPECT_EQ(json::Marshal(*written), json::Marshal(*served));
  Reply metrics = Do("GET", p_->Base() + "/metrics");
  EXPECT_NE(metrics.body.find("bytes_sent_total 0"), std::string::npos);
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                           "process_max_fds ", "process_virtual_memory_bytes ", "process_start_time_seconds "})
    EXPECT_NE(metrics.body.find(std::string("\n") + name), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Both, Stores, ::testing::Values("local", "s3"));

class RemoteAuthorizer : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    dir_ = TempDir("store");
    p_ = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"},
                         {"UPLOADER_LOCAL_STORAGE_DIR", dir_},
                         {"UPLOADER_AUTHORIZER_TYPE", "default"},
                         {"UPLOADER_AUTHORIZER_URL", cloud_.URL()}});
    ASSERT_TRUE(p_);
  }
  void TearDown() override {
    p_.reset();
    fs::remove_all(dir_);
  }
  Reply Upload(const std::string& body) {
    return Do("POST", p_->Base() + "/file?name=n&type=t&mimeType=text/plain&fileSize=" + std::to_string(body.size()),
              body, {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer tok"}});
  }
  FakeCloud cloud_;
  std::unique_ptr<Program> p_;
  std::string dir_;
};

TEST_F(RemoteAuthorizer, AnswersMapAsTheCloudSays) {
  cloud_.Answer(200, R"({"entityType":"domain","entityId":"42","dailySize":5,"monthlySize":50})");
  EXPECT_EQ(Upload("12345").status, 200);
  EXPECT_EQ(cloud_.LastPath(), "/api/v1/uploader/auth");
  auto hdrs = Parse(cloud_.LastBody());
  ASSERT_TRUE(hdrs.ok()) << cloud_.LastBody();
  EXPECT_EQ((*hdrs)["Authorization"].AsArray().at(0).AsString(), "Bearer tok");
  Reply over = Upload("1");
  EXPECT_EQ(over.status, 413) << over.body;

  cloud_.Answer(200, R"({"entityType":"domain","entityId":"","dailySize":5,"monthlySize":50})");
  EXPECT_EQ(Upload("123456789").status, 200);  // no entity: nothing charged
  cloud_.Answer(204, "");
  EXPECT_EQ(Upload("abc").status, 200);

  cloud_.Answer(400, R"({"error":"bad.request.key","result":"error"})");
  Reply r400 = Upload("abc");
  EXPECT_EQ(r400.status, 400);
  EXPECT_NE(r400.body.find("\"description\":\"bad.request.key\""), std::string::npos) << r400.body;
  cloud_.Answer(403, R"({"error":"access.denied","result":"error"})");
  Reply r403 = Upload("abc");
  EXPECT_EQ(r403.status, 403);
  EXPECT_NE(r403.body.find("access.denied"), std::string::npos);
  cloud_.Answer(500, R"({"error":"cloud broke","result":"error"})");
  Reply r500 = Upload("abc");
  EXPECT_EQ(r500.status, 500);
  EXPECT_EQ(r500.body.find("cloud broke"), std::string::npos) << r500.body;
  EXPECT_NE(r500.body.find("internal server error"), std::string::npos) << r500.body;
  cloud_.Answer(418, R"({})");
  EXPECT_EQ(Upload("abc").status, 500);

  // Downloads without a sign ask the cloud too.
  cloud_.Answer(204, "");
  std::string key = KeyOf(Upload("payload"));
  ASSERT_FALSE(key.empty());
  int before = cloud_.Calls();
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key).body, "payload");
  EXPECT_EQ(cloud_.Calls(), before + 1);
  cloud_.Answer(403, R"({"error":"no","result":"error"})");
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key).status, 403);
  // A signed request never asks.
  before = cloud_.Calls();
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).status, 200);
  EXPECT_EQ(cloud_.Calls(), before);
}

TEST_F(RemoteAuthorizer, OverlongReplyIsRefused) {
  cloud_.Answer(200, R"({"entityType":"domain","entityId":"42","dailySize":5,"monthlySize":50,"pad":")" +
                         std::string(1 << 20, 'x') + "\"}");
  Reply r = Upload("abc");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("internal server error"), std::string::npos) << r.body.substr(0, 200);
}

TEST_F(RemoteAuthorizer, TimeOutIsAnInternalError) {
  cloud_.Answer(0, "");
  core::Time start = core::Now();
  Reply r = Upload("abc");
  EXPECT_EQ(r.status, 500);
  EXPECT_LT(core::Now().Sub(start).Seconds(), 11.5);
  EXPECT_GE(core::Now().Sub(start).Seconds(), 9.5);
}

TEST(StartUp, UnknownAuthorizerTypeStops) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::CloudDatabase();
  ASSERT_TRUE(d.ok());
  std::string dir = TempDir("cfg");
  std::ofstream(dir + "/env") << "UPLOADER_DB_URL=" << (*d)->URL() << "\nUPLOADER_STORAGE_TYPE=local\n"
                              << "UPLOADER_LOCAL_STORAGE_DIR=" << dir << "\nUPLOADER_AUTHORIZER_TYPE=whatever\n"
                              << "UPLOADER_NATS_THUMBS_WORKERS_COUNT=0\nUPLOADER_PORT=" << FreePort() << "\n";
  auto c = tctest::subprocess::Child::Start(
      {tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader"), "-env-file", dir + "/env"});
  ASSERT_TRUE(c.ok());
  auto status = (*c)->Wait(20 * core::Second);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_NE((*c)->Stderr().find("unknown authorizer type"), std::string::npos) << (*c)->Stderr();
  fs::remove_all(dir);
}

// Started under a low soft limit on open descriptors, the service lifts it to the hard one:
// at the usual default of 1024 it would refuse connections long before their shares do.
TEST(StartUp, OpenFileLimitIsRaised) {
  TC_REQUIRE_PG();
  auto d = tctest::pg::CloudDatabase();
  ASSERT_TRUE(d.ok());
  std::string dir = TempDir("cfg");
  std::ofstream(dir + "/env") << "UPLOADER_DB_URL=" << (*d)->URL() << "\nUPLOADER_STORAGE_TYPE=local\n"
                              << "UPLOADER_LOCAL_STORAGE_DIR=" << dir << "\nUPLOADER_AUTHORIZER_TYPE=noop\n"
                              << "UPLOADER_LOG_DIR=" << dir << "\nUPLOADER_REQUESTS_SIGN_SECRET=" << kSecret
                              << "\nUPLOADER_NATS_THUMBS_WORKERS_COUNT=0\nUPLOADER_PORT=" << FreePort() << "\n";
  auto c = tctest::subprocess::Child::Start({"/bin/sh", "-c", "ulimit -Sn 256 && exec \"$0\" -env-file \"$1\"",
                                             tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader"),
                                             dir + "/env"});
  ASSERT_TRUE(c.ok());
  // "Max open files  <soft>  <hard>  files"
  auto limits = [&]() -> std::pair<std::string, std::string> {
    std::istringstream in(ReadFile("/proc/" + std::to_string((*c)->pid()) + "/limits"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Max open files", 0) != 0) continue;
      std::istringstream f(line.substr(14));
      std::string soft, hard;
      f >> soft >> hard;
      return {soft, hard};
    }
    return {};
  };
  std::pair<std::string, std::string> got;
  for (core::Time until = core::Now().Add(10 * core::Second); core::Now().Before(until);
       core::SleepFor(50 * core::Millisecond)) {
    // Before the exec the shell still has the test's own limit.
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string((*c)->pid()) + "/exe", ec).filename() != "uploader") continue;
    got = limits();
    if (!got.first.empty() && got.first != "256") break;
  }
  EXPECT_FALSE(got.first.empty());
  EXPECT_EQ(got.first, got.second);
  (*c)->Kill(SIGKILL);
  (*c)->Wait(10 * core::Second);
  fs::remove_all(dir);
}

// ---- partial uploads, thumbnails and their queue ----

std::map<std::string, std::string> S3Env() {
  const char* ep = std::getenv("TC_S3_ENDPOINT");
  if (!ep) return {};
  return {{"UPLOADER_STORAGE_TYPE", "aws"},
          {"UPLOADER_MINIO_ENDPOINT", ep},
          {"UPLOADER_MINIO_ACCESS_KEY", std::getenv("TC_S3_ACCESS_KEY")},
          {"UPLOADER_MINIO_SECRET_KEY", std::getenv("TC_S3_SECRET_KEY")},
          {"UPLOADER_MINIO_BUCKET", "e2e-" + core::NewUUID().substr(0, 8)}};
}

std::map<std::string, std::string> QueueEnv(int workers) {
  const char* url = std::getenv("TC_NATS_URL");
  const char* cluster = std::getenv("TC_STAN_CLUSTER");
  if (!url || !cluster) return {};
  return {{"UPLOADER_NATS_URL", url},
          {"UPLOADER_NATS_CLUSTER_ID", cluster},
          {"UPLOADER_NATS_THUMBS_WORKERS_COUNT", std::to_string(workers)},
          {"UPLOADER_NATS_THUMBS_QUEUE", "thumbs-" + core::NewUUID().substr(0, 8)}};
}

class Partial : public ::testing::Test {
 protected:
  void Start(int workers) {
    auto env = S3Env();
    TC_REQUIRE(!env.empty(), "TC_S3_ENDPOINT not set");
    if (workers > 0) {
      auto q = QueueEnv(workers);
      TC_REQUIRE(!q.empty(), "TC_NATS_URL/TC_STAN_CLUSTER not set");
      env.insert(q.begin(), q.end());
    }
    p_ = Program::Start(env);
    ASSERT_TRUE(p_);
  }
  std::string Sign() { return QuotaSign("domain", "mp", 1LL << 30, 1LL << 34); }
  std::string Quota() { return "&entityType=domain&entityId=mp&dailySize=1073741824&monthlySize=17179869184"; }
  Reply Init(const std::string& part, int64_t full, const std::string& mime = "application/octet-stream") {
    return Do("POST",
              p_->Base() + "/partial_file?name=video.mp4&type=mmexport&mimeType=" + url::QueryEscape(mime) +
                  "&fileSize=" + std::to_string(full) + "&partSize=" + std::to_string(part.size()) + Quota(),
              part, {{"Content-Type", "application/octet-stream"}, {"X-Uploader-Sign", Sign()}});
  }
  Reply Part(const std::string& key, int index, const std::string& part) {
    return Do("PUT",
              p_->Base() + "/partial_file/" + key + "?index=" + std::to_string(index) +
                  "&partSize=" + std::to_string(part.size()) + Quota(),
              part, {{"Content-Type", "application/octet-stream"}, {"X-Uploader-Sign", Sign()}});
  }
  Reply Commit(const std::string& key) {
    return Do("PUT", p_->Base() + "/partial_file/" + key + "/commit", "", {{"X-Uploader-Sign", KeySign(key)}});
  }
  bool WaitFor(const std::function<bool()>& f, core::Duration limit = 20 * core::Second) {
    core::Time end = core::Now().Add(limit);
    while (core::Now().Sub(end) < core::Duration()) {
      if (f()) return true;
      core::SleepFor(100 * core::Millisecond);
    }
    return f();
  }
  static size_t Occurrences(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t i = hay.find(needle); i != std::string::npos; i = hay.find(needle, i + 1)) ++n;
    return n;
  }
  std::unique_ptr<Program> p_;
};

std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

TEST_F(Partial, ThreePartsCommitAndDownloadByteIdentical) {
  TC_REQUIRE_PG();
  Start(0);
  std::string a = Bytes(5 << 20, 1), b = Bytes(5 << 20, 2), c = Bytes(12345, 3);
  Reply init = Init(a, static_cast<int64_t>(a.size() + b.size() + c.size()));
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  // Not downloadable yet.
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).status, 400);
  EXPECT_EQ(Commit(key).status, 400);  // not all parts yet
  Reply r1 = Part(key, 1, b);
  EXPECT_EQ(r1.status, 204) << r1.body;
  EXPECT_FALSE(r1.header.Has("Content-Type"));
  EXPECT_EQ(Part(key, 2, c + "x").status, 400);  // too big
  EXPECT_EQ(Part(key, 2, c).status, 204);
  EXPECT_EQ(Part(key, 0, c).status, 422);
  Reply cm = Commit(key);
  EXPECT_EQ(cm.status, 204) << cm.body;
  Reply down = Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key));
  ASSERT_EQ(down.status, 200);
  EXPECT_TRUE(down.body == a + b + c) << down.body.size();
  EXPECT_EQ(Commit(key).status, 400);  // no longer partial
  // The full size was charged once, at the start.
  auto q = Parse(Do("GET", p_->Base() + "/quota?entityId=mp&entityType=domain").body);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)["dailyUsed"].AsInt(), static_cast<int64_t>(a.size() + b.size() + c.size()));
  // mmexport files expire 31 days after the commit.
  int64_t days = 0;
  ASSERT_FALSE(p_->DB()
                   .QueryRow("SELECT round(extract(epoch FROM expire_time - now()) / 86400)::bigint FROM files "
                             "WHERE key = $1",
                             key)
                   .Scan(days));
  EXPECT_EQ(days, 31);
  // The commit's queue was not there (no workers): the upload stays, the failure is logged.
  EXPECT_NE(p_->Log().find("file thumbnail generation failed"), std::string::npos);
}

TEST_F(Partial, ResentPartReplacesTheEarlierOne) {
  TC_REQUIRE_PG();
  Start(0);
  std::string a = Bytes(5 << 20, 4), b1 = Bytes(1000, 5), b2 = Bytes(1000, 6);
  Reply init = Init(a, static_cast<int64_t>(a.size() + b1.size()));
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  EXPECT_EQ(Part(key, 1, b1).status, 204);
  EXPECT_EQ(Part(key, 1, b2).status, 204);  // sent again, not too big
  Reply cm = Commit(key);
  ASSERT_EQ(cm.status, 204) << cm.body;
  EXPECT_TRUE(Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).body == a + b2);
  int64_t live = 0;
  ASSERT_FALSE(p_->DB()
                   .QueryRow("SELECT count(*) FROM file_parts p JOIN files f ON f.id = p.file_id WHERE f.key = $1 "
                             "AND p.deleted_at IS NULL",
                             key)
                   .Scan(live));
  EXPECT_EQ(live, 2);
}

TEST_F(Partial, UndeclaredSizeIsRefundedWhatItWasCharged) {
  TC_REQUIRE_PG();
  Start(0);
  // Charged part by part; a part sent again replaces its charge.
  std::string a = Bytes(5 << 20, 7), b = Bytes(1000, 8), b2 = Bytes(700, 9);
  Reply init = Init(a, 0);
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  ASSERT_EQ(Part(key, 1, b).status, 204);
  ASSERT_EQ(Part(key, 1, b2).status, 204);
  EXPECT_EQ(DailyUsed(*p_, "mp"), static_cast<int64_t>(a.size() + b2.size()));
  Reply del = Do("DELETE", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key));
  ASSERT_EQ(del.status, 204) << del.body;
  EXPECT_EQ(DailyUsed(*p_, "mp"), 0);

  // Committed, it keeps the sum as its size and gives that back.
  init = Init(a, 0);
  key = KeyOf(init);
  ASSERT_EQ(Part(key, 1, b).status, 204);
  ASSERT_EQ(Commit(key).status, 204);
  EXPECT_EQ(DailyUsed(*p_, "mp"), static_cast<int64_t>(a.size() + b.size()));
  ASSERT_EQ(Do("DELETE", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).status, 204);
  EXPECT_EQ(DailyUsed(*p_, "mp"), 0);
}

TEST_F(Partial, CommitWithoutQueueKeepsTheUploadAndThumbnailComesOnDemand) {
  TC_REQUIRE_PG();
  Start(0);
  std::string dir = TempDir("img");
  std::string png = MakeImage(dir, "png");
  ASSERT_FALSE(png.empty());
  Reply init = Init(png, static_cast<int64_t>(png.size()), "image/png");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  ASSERT_EQ(Commit(key).status, 204);
  EXPECT_TRUE(Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).body == png);
  Reply t = Do("GET", p_->Base() + "/file/" + key + "/thumbnail?uploaderSign=" + KeySign(key));
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.header.Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(t.header.Get("Cache-Control"), "public, max-age=31536000");
  auto size = image::Probe(t.body);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->width, 400);
  EXPECT_EQ(size->height, 300);
  fs::remove_all(dir);
}

// Many requests for the thumbnail of a fresh large image at once: it is made once, and
// every request gets it.
TEST_F(Partial, ConcurrentThumbnailRequestsShareOneDecode) {
  TC_REQUIRE_PG();
  Start(0);
  std::string bmp = uploader::internal::testsupport::Bitmap(5120, 4096);  // 60 MiB
  ASSERT_GT(bmp.size(), size_t{60} << 20);
  Reply init = Init(bmp, static_cast<int64_t>(bmp.size()), "image/bmp");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  ASSERT_EQ(Commit(key).status, 204);
  std::vector<int> statuses(50);
  std::vector<std::thread> ts;
  std::atomic<bool> go{false};
  for (size_t i = 0; i < statuses.size(); ++i)
    ts.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      Reply t = Do("GET", p_->Base() + "/file/" + key + "/thumbnail?uploaderSign=" + KeySign(key));
      auto size = image::Probe(t.body);
      statuses[i] = size.ok() && size->width == 400 ? t.status : -t.status;
    });
  go = true;
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << "request " << i;
  Reply m = Do("GET", p_->Base() + "/metrics");
  EXPECT_NE(m.body.find("thumbnail_time_count{mimetype=\"mmexport\"} 1\n"), std::string::npos) << m.body;
  int64_t thumbs = -1;
  ASSERT_FALSE(p_->DB()
                   .QueryRow("SELECT count(*) FROM thumbnails t JOIN files f ON f.id = t.file_id WHERE f.key = $1", key)
                   .Scan(thumbs));
  EXPECT_EQ(thumbs, 1);
}

TEST_F(Partial, FailedThumbnailOnDemandIsNotRetriedOnEveryRequest) {
  TC_REQUIRE_PG();
  Start(0);
  std::string junk = "no image in here";
  Reply init = Init(junk, static_cast<int64_t>(junk.size()), "image/png");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  ASSERT_EQ(Commit(key).status, 204);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key + "/thumbnail?uploaderSign=" + KeySign(key)).status, 404);
  // Every attempt is timed: one attempt, not one per request.
  Reply m = Do("GET", p_->Base() + "/metrics");
  EXPECT_NE(m.body.find("thumbnail_time_count{mimetype=\"mmexport\"} 1\n"), std::string::npos) << m.body;
}

TEST_F(Partial, QueuedThumbnailIsMade) {
  TC_REQUIRE_PG();
  Start(1);
  std::string dir = TempDir("img");
  std::string jpg = MakeImage(dir, "jpg");
  Reply init = Init(jpg, static_cast<int64_t>(jpg.size()), "image/jpeg");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  ASSERT_EQ(Commit(key).status, 204);
  EXPECT_TRUE(WaitFor([&] {
    int64_t n = 0;
    (void)p_->DB().QueryRow("SELECT thumbnail_id FROM files WHERE key = $1", key).Scan(n);
    return n != 0;
  })) << p_->Log();
  Reply t = Do("GET", p_->Base() + "/file/" + key + "/thumbnail?uploaderSign=" + KeySign(key));
  ASSERT_EQ(t.status, 200);
  auto size = image::Probe(t.body);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size->width, 400);
  fs::remove_all(dir);
}

TEST_F(Partial, FailingThumbnailIsRetriedUpToTheLimit) {
  TC_REQUIRE_PG();
  Start(1);
  std::string junk = "this is no image at all";
  Reply init = Init(junk, static_cast<int64_t>(junk.size()), "image/png");
  ASSERT_EQ(init.status, 200) << init.body;
  std::string key = KeyOf(init);
  ASSERT_EQ(Commit(key).status, 204);
  EXPECT_TRUE(WaitFor([&] { return p_->Log().find("failed too many times") != std::string::npos; })) << p_->Log();
  core::SleepFor(500 * core::Millisecond);
  std::string log = p_->Log();
  EXPECT_EQ(Occurrences(log, "\"msg\":\"async thumbnail creation failed\""), 3u) << log;
  EXPECT_EQ(Occurrences(log, "file requeue successful"), 2u);
  // The upload itself stays.
  EXPECT_EQ(Do("GET", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).body, junk);
}

TEST_P(Stores, ThumbnailsOfEveryInputFormat) {
  std::string dir = TempDir("img");
  for (const char* ext : {"jpg", "png", "gif", "tif", "bmp"}) {
    std::string img = MakeImage(dir, ext);
    ASSERT_FALSE(img.empty()) << ext;
    Reply up = SignedUpload(*p_, img, std::string("img.") + ext, std::string("image/") + ext);
    ASSERT_EQ(up.status, 200) << ext << " " << up.body;
    std::string key = KeyOf(up);
    Reply t = Do("GET", p_->Base() + "/file/" + key + "/thumbnail?uploaderSign=" + KeySign(key));
    ASSERT_EQ(t.status, 200) << ext << " " << t.body;
    auto size = image::Probe(t.body);
    ASSERT_TRUE(size.ok()) << ext;
    EXPECT_EQ(size->width, 400) << ext;
    EXPECT_EQ(size->height, 300) << ext;
    // Deletion takes the thumbnail along.
    EXPECT_EQ(Do("DELETE", p_->Base() + "/file/" + key + "?uploaderSign=" + KeySign(key)).status, 204);
    EXPECT_EQ(Count("SELECT count(*) FROM thumbnails t JOIN files f ON f.id = t.file_id WHERE f.key = $1 AND "
                    "t.deleted_at IS NULL",
                    key),
              0);
  }
  // A video is refused and leaves nothing behind; a text file gets no thumbnail.
  Reply video = SignedUpload(*p_, "not really", "v.mp4", "video/mp4", "vid", 100, 100);
  EXPECT_EQ(video.status, 500);
  EXPECT_NE(video.body.find("internal server error"), std::string::npos) << video.body;
  auto q = Parse(Do("GET", p_->Base() + "/quota?entityId=vid&entityType=domain").body);
  EXPECT_EQ((*q).Find("dailyUsed"), nullptr);
  // Conversion with scaling.
  std::string png = MakeImage(dir, "png");
  Reply conv = SignedUpload(*p_, png, "c.png", "image/png", "7", 1 << 30, 1LL << 34, "&scaleTo=100");
  ASSERT_EQ(conv.status, 200) << conv.body;
  std::string ck = KeyOf(conv);
  Reply cd = Do("GET", p_->Base() + "/file/" + ck + "?uploaderSign=" + KeySign(ck));
  EXPECT_EQ(cd.header.Get("Content-Type"), "image/jpeg");
  auto cs = image::Probe(cd.body);
  ASSERT_TRUE(cs.ok());
  EXPECT_EQ(cs->width, 133);
  EXPECT_EQ(cs->height, 100);
  Reply gif = SignedUpload(*p_, png, "c.png", "image/png", "7", 1 << 30, 1LL << 34, "&convert=image/gif");
  EXPECT_EQ(gif.status, 500);
  EXPECT_NE(gif.body.find("internal server error"), std::string::npos) << gif.body;
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A stop asked for while an upload is still arriving lets that upload finish, so its
// charge and its file stay together.
TEST(GracefulStop, RunningUploadFinishesBeforeTheProcessEnds) {
  TC_REQUIRE_PG();
  std::string dir = TempDir("store");
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"},
                           {"UPLOADER_LOCAL_STORAGE_DIR", dir},
                           {"UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", "30"}});
  ASSERT_TRUE(p);
  std::string base = p->Base();
  std::string hostport = base.substr(7, base.find('/', 7) - 7);
  auto conn = net::Dial(hostport, 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  const std::string body(4 << 20, 'z');
  const int64_t daily = 1 << 30, monthly = 1LL << 34;
  std::string head =
      "POST /api/v1/uploader/file?name=slow.bin&type=report&mimeType=application/octet-stream&fileSize=" +
      std::to_string(body.size()) + "&entityType=domain&entityId=slow&dailySize=" + std::to_string(daily) +
      "&monthlySize=" + std::to_string(monthly) + " HTTP/1.1\r\nHost: " + hostport +
      "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nX-Uploader-Sign: " + QuotaSign("domain", "slow", daily, monthly) + "\r\n\r\n";
  ASSERT_FALSE((*conn)->Write(head + body.substr(0, body.size() / 2)));
  core::SleepFor(500 * core::Millisecond);  // the upload is under way and charged
  p->Child().Kill(SIGTERM);
  core::SleepFor(500 * core::Millisecond);
  EXPECT_FALSE(p->Child().Wait(core::Duration())) << "the process ended with an upload running";
  ASSERT_FALSE((*conn)->Write(body.substr(body.size() / 2)));
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << reply;
  auto status = p->Child().Wait(30 * core::Second);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p->Stdout();
  // The charge and the file it paid for.
  int64_t used = -1, files = -1;
  EXPECT_FALSE(
      p->DB().QueryRow("SELECT daily_used FROM quota WHERE entity_type = 'domain' AND entity_id = 'slow'").Scan(used));
  EXPECT_EQ(used, static_cast<int64_t>(body.size()));
  EXPECT_FALSE(p->DB()
                   .QueryRow("SELECT count(*) FROM files WHERE original_name = 'slow.bin' AND deleted_at IS NULL")
                   .Scan(files));
  EXPECT_EQ(files, 1);
  p.reset();
  fs::remove_all(dir);
}

// A stop whose limit passes with uploads still arriving ends them before the queue and the
// store go, and no charge stays without its file: one read whole before its handler starts was
// never charged; a chunked one stating more than the operation takes, refused at its handler's
// first read without waiting for its body, was given back its charge at once.
TEST(GracefulStop, UploadPastTheLimitIsUndoneBeforeTheProcessEnds) {
  TC_REQUIRE_PG();
  std::string dir = TempDir("store");
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"},
                           {"UPLOADER_LOCAL_STORAGE_DIR", dir},
                           {"UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", "1"}});
  ASSERT_TRUE(p);
  std::string base = p->Base();
  std::string hostport = base.substr(7, base.find('/', 7) - 7);
  const int64_t daily = 1 << 30, monthly = 1LL << 34;
  auto head = [&](const std::string& entity, int64_t size, const std::string& framing) {
    return "POST /api/v1/uploader/file?name=late.bin&type=report&mimeType=application/octet-stream&fileSize=" +
           std::to_string(size) + "&entityType=domain&entityId=" + entity + "&dailySize=" + std::to_string(daily) +
           "&monthlySize=" + std::to_string(monthly) + " HTTP/1.1\r\nHost: " + hostport +
           "\r\nContent-Type: application/octet-stream\r\n" + framing +
           "\r\nX-Uploader-Sign: " + QuotaSign("domain", entity, daily, monthly) + "\r\n\r\n";
  };
  const int64_t whole = 4 << 20, streamed = int64_t{80} << 20;
  auto read_whole = net::Dial(hostport, 5 * core::Second);
  ASSERT_TRUE(read_whole.ok()) << read_whole.error().Message();
  ASSERT_FALSE(
      (*read_whole)
          ->Write(head("late", whole, "Content-Length: " + std::to_string(whole)) + std::string(whole / 2, 'l')));
  auto as_it_comes = net::Dial(hostport, 5 * core::Second);
  ASSERT_TRUE(as_it_comes.ok()) << as_it_comes.error().Message();
  ASSERT_FALSE((*as_it_comes)->Write(head("later", streamed, "Transfer-Encoding: chunked")));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'm') + "\r\n";
  for (int i = 0; i < 8; i++) ASSERT_FALSE((*as_it_comes)->Write(chunk));
  core::SleepFor(500 * core::Millisecond);  // half of one read, the other refused
  EXPECT_EQ(DailyUsed(*p, "late"), 0);
  EXPECT_EQ(DailyUsed(*p, "later"), 0);
  p->Child().Kill(SIGTERM);
  auto status = p->Child().Wait(20 * core::Second);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << p->Stdout();
  EXPECT_NE(p->Stdout().find("HTTP server Shutdown"), std::string::npos) << p->Stdout();
  for (const std::string entity : {"late", "later"}) {
    int64_t used = -1;
    auto e =
        p->DB()
            .QueryRow("SELECT coalesce(sum(daily_used), 0) FROM quota WHERE entity_type = 'domain' AND entity_id = $1",
                      entity)
            .Scan(used);
    EXPECT_FALSE(e) << e.Message();
    EXPECT_EQ(used, 0) << entity;
  }
  int64_t files = -1;
  EXPECT_FALSE(p->DB().QueryRow("SELECT count(*) FROM files WHERE original_name = 'late.bin'").Scan(files));
  EXPECT_EQ(files, 0);
  p.reset();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The most the process has held resident so far.
int64_t PeakResidentKiB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6);
}

// A conversion too large to read whole is refused before it is charged or read: the
// service does not grow by the upload's size, and the entity's counters stay as they were.
TEST(Conversion, OversizedUploadIsRefusedWithoutReadingIt) {
  TC_REQUIRE_PG();
  std::string dir = TempDir("store");
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"}, {"UPLOADER_LOCAL_STORAGE_DIR", dir}});
  ASSERT_TRUE(p);
  std::string base = p->Base();
  std::string hostport = base.substr(7, base.find('/', 7) - 7);
  const int64_t size = int64_t{200} << 20, daily = int64_t{1} << 40, monthly = int64_t{1} << 41;
  int64_t before = PeakResidentKiB(p->Child().pid());
  ASSERT_GT(before, 0);
  for (const std::string extra : {"&convert=image/png", "&scaleTo=100"}) {
    auto conn = net::Dial(hostport, 5 * core::Second);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    std::string head =
        "POST /api/v1/uploader/file?name=big.png&type=report&mimeType=image/png&fileSize=" + std::to_string(size) +
        "&entityType=domain&entityId=big&dailySize=" + std::to_string(daily) +
        "&monthlySize=" + std::to_string(monthly) + extra + " HTTP/1.1\r\nHost: " + hostport +
        // Chunked: a declared length over the API's own body cap would be refused before the
        // conversion bound is asked.
        "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked" +
        "\r\nX-Uploader-Sign: " + QuotaSign("domain", "big", daily, monthly) + "\r\n\r\n";
    ASSERT_FALSE((*conn)->Write(head));
    // The reply is read while the body is still being sent: the service answers early.
    std::string reply;
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        auto n = (*conn)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        reply.append(buf, *n);
      }
    });
    const std::string chunk = "100000\r\n" + std::string(1 << 20, '\x89') + "\r\n";
    for (int64_t sent = 0; sent < size; sent += int64_t{1} << 20)
      if ((*conn)->Write(chunk)) break;
    (void)(*conn)->Write("0\r\n\r\n");
    (void)(*conn)->CloseWrite();
    reader.join();
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << extra << " " << reply.substr(0, 300);
    EXPECT_NE(reply.find("too large to convert"), std::string::npos) << reply;
  }
  int64_t after = PeakResidentKiB(p->Child().pid());
  EXPECT_LT(after - before, 100 * 1024) << "peak resident KiB before " << before << ", after " << after;
  EXPECT_EQ(DailyUsed(*p, "big"), 0);
  int64_t files = -1;
  EXPECT_FALSE(p->DB().QueryRow("SELECT count(*) FROM files WHERE original_name = 'big.png'").Scan(files));
  EXPECT_EQ(files, 0);
  p.reset();
  fs::remove_all(dir);
}

// A conversion whose result would pass the pixel bound is refused from the image's header
// (400), before anything is decoded or charged: the process does not grow.
TEST(Conversion, ScaleBeyondThePixelBoundIsRefusedFromTheHeader) {
  TC_REQUIRE_PG();
  std::string dir = TempDir("store");
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"}, {"UPLOADER_LOCAL_STORAGE_DIR", dir}});
  ASSERT_TRUE(p);
  ASSERT_EQ(std::system(("vips black " + dir + "/dot.png 1 1").c_str()), 0);
  std::string dot = ReadFile(dir + "/dot.png");
  int64_t before = PeakResidentKiB(p->Child().pid());
  for (const char* extra : {"&convert=image/png&scaleTo=100000", "&scaleTo=9223372036854775807"}) {
    Reply r = SignedUpload(*p, dot, "dot.png", "image/png", "dot", 1 << 30, 1LL << 34, extra);
    EXPECT_EQ(r.status, 400) << extra << " " << r.body;
    EXPECT_NE(r.body.find("gives an image of more than 100000000 pixels"), std::string::npos) << r.body;
  }
  int64_t after = PeakResidentKiB(p->Child().pid());
  EXPECT_LT(after - before, 50 * 1024) << "peak resident KiB before " << before << ", after " << after;
  EXPECT_EQ(DailyUsed(*p, "dot"), 0);
  Reply ok = SignedUpload(*p, dot, "dot.png", "image/png", "dot", 1 << 30, 1LL << 34, "&scaleTo=100");
  EXPECT_EQ(ok.status, 200) << ok.body;
  p.reset();
  fs::remove_all(dir);
}

// Content that is no JPEG, PNG, GIF, BMP or TIFF reaches no decoder, whatever type it is sent
// as: its upload (which makes a thumbnail at once) and its conversion fail, and nothing stays.
TEST(Conversion, DocumentsAndVectorImagesAreNeverDecoded) {
  TC_REQUIRE_PG();
  std::string dir = TempDir("store");
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"}, {"UPLOADER_LOCAL_STORAGE_DIR", dir}});
  ASSERT_TRUE(p);
  const std::string svg =
      "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
      "<rect width=\"64\" height=\"64\" fill=\"red\"/></svg>";
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 64 64]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";
  struct Case {
    std::string name, body, mime, extra;
  };
  const std::vector<Case> cases = {
      {"svg", svg, "image/svg+xml", ""},
      {"svg as png", svg, "image/png", ""},
      {"svg converted", svg, "image/svg+xml", "&convert=image/png"},
      {"pdf as png", pdf, "image/png", ""},
      {"pdf converted", pdf, "application/pdf", "&scaleTo=100"},
  };
  for (const auto& c : cases) {
    Reply r = SignedUpload(*p, c.body, "doc", c.mime, "docs", 1 << 30, 1LL << 34, c.extra);
    EXPECT_EQ(r.status, 500) << c.name << " " << r.body;
  }
  int64_t files = -1, thumbs = -1;
  EXPECT_FALSE(p->DB().QueryRow("SELECT count(*) FROM files WHERE deleted_at IS NULL").Scan(files));
  EXPECT_EQ(files, 0);
  EXPECT_FALSE(p->DB().QueryRow("SELECT count(*) FROM thumbnails").Scan(thumbs));
  EXPECT_EQ(thumbs, 0);
  EXPECT_EQ(DailyUsed(*p, "docs"), 0);
  EXPECT_NE(p->Log().find("not a JPEG, PNG, GIF, BMP or TIFF image"), std::string::npos);
  p.reset();
  fs::remove_all(dir);
}

}  // namespace

namespace {

// The listener held by idle connections that sent half a head: the heartbeat answers within a
// second all along, and after. Then the program can start no thread: it answers 503, stays up
// and recovers. And an endless upload is refused at the cap with its memory within bounds.
TEST(Edge, IdleConnectionsNoThreadsAndEndlessBodiesLeaveItServing) {
  TC_REQUIRE_PG();
  tctest::edge::RaiseDescriptorLimit();
  auto runner = tctest::edge::Unprivileged();
  std::string store = TempDir("store");
  ASSERT_FALSE(tctest::edge::GiveTo(runner, store));
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"}, {"UPLOADER_LOCAL_STORAGE_DIR", store}}, &runner);
  ASSERT_TRUE(p);
  core::ScopeExit clean([&] { fs::remove_all(store); });
  pid_t pid = p->Child().pid();
  auto alive = [&] { return !p->Child().Wait(core::Duration(1)); };
  const std::vector<tctest::edge::Probe> probes = {{p->Addr(), "/api/v1/uploader/heartbeat?hostname=e2e-host", 200}};
  {
    auto idle = tctest::edge::Held::Open({{p->Addr()}}, 2000, {tctest::edge::HalfHead()});
    ASSERT_EQ(idle->Now().failed, 0) << idle->Now().String();
    auto failures = tctest::edge::ProbeFor(probes, tctest::edge::HoldTime(), alive);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    // Connections waiting for the rest of a head hold no thread.
    auto seen = idle->Now();
    EXPECT_LT(seen.peak_threads, seen.threads_before + 64) << seen.String();
  }
  auto after = tctest::edge::ProbeFor(probes, core::Duration(), alive);
  EXPECT_TRUE(after.empty()) << after.front();

  if (auto e = tctest::edge::Squeeze(pid, runner.uid, runner.gid)) FAIL() << e.Message();
  int refused = 0;
  for (int i = 0; i < 5; i++)
    if (tctest::edge::Ask(probes[0].address, probes[0].target).status == 503) refused++;
  if (auto e = tctest::edge::Release(pid, runner.uid, runner.gid)) FAIL() << e.Message();
  EXPECT_GT(refused, 0);
  auto recovered = tctest::edge::ProbeFor(probes, core::Duration(), alive);
  EXPECT_TRUE(recovered.empty()) << recovered.front() << p->Stdout();

  auto f = tctest::edge::Flood(
      {p->Addr(), pid},
      tctest::edge::EndlessChunks(
          "POST /api/v1/uploader/file?name=a.bin&type=report&mimeType=application%2Foctet-stream&entityType=domain"
          "&entityId=7&dailySize=1073741824&monthlySize=17179869184&fileSize=536870912 HTTP/1.1\r\nHost: edge\r\n"
          "Content-Type: application/octet-stream\r\nX-Uploader-Sign: " +
          QuotaSign("domain", "7", 1 << 30, 1LL << 34)));
  EXPECT_TRUE(f.status() == 413 || (f.status() == 0 && f.ended > 0)) << f.String();
  EXPECT_LT(f.Growth(), int64_t{100} << 20);
  EXPECT_LT(f.sent, int64_t{512} << 20);
  EXPECT_TRUE(alive());
}

}  // namespace

namespace {

// Thousands of idle connections on each listener (the upload port, and the profiling port when
// this program got it), from loopback (held to no share at accept), silent, with half a head,
// or kept alive after an answer: none holds a thread. The count stays flat, and the heartbeat
// and a signed upload (a body) from another loopback address are answered within a second.
TEST(Edge, ThousandsOfIdleConnectionsHoldNoThread) {
  TC_REQUIRE_PG();
  tctest::edge::RaiseDescriptorLimit();
  std::string store = TempDir("store");
  core::ScopeExit clean([&] { fs::remove_all(store); });
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"}, {"UPLOADER_LOCAL_STORAGE_DIR", store}});
  ASSERT_TRUE(p);
  const pid_t pid = p->Child().pid();
  auto alive = [&] { return !p->Child().Wait(core::Duration(1)); };
  const std::string heartbeat = "/api/v1/uploader/heartbeat?hostname=e2e-host";
  const std::string other = "127.0.0.2";
  const std::string body = "sixteen bytes in";
  const std::string upload =
      "/api/v1/uploader/file?name=idle.bin&type=report&mimeType=application%2Foctet-stream&entityType=domain"
      "&entityId=7&dailySize=1073741824&monthlySize=17179869184&fileSize=" +
      std::to_string(body.size()) + "&uploaderSign=" + url::QueryEscape(QuotaSign("domain", "7", 1 << 30, 1LL << 34));
  const std::vector<tctest::edge::Probe> probes = {
      {p->Addr(), heartbeat, 200, "", false, other},
      {p->Addr(), upload, 200, body, false, other, "application/octet-stream"}};
  auto get = [](const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: edge\r\n\r\n"; };
  // The upload port closes every connection once it has answered (keep-alives are off), so none
  // idles after an answer there; the profiling port keeps them.
  std::vector<tctest::edge::IdleAt> at = {{p->Addr(), {tctest::edge::Opening(), tctest::edge::HalfHead()}}};
  // The profiling port is a fixed one: another uploader on this machine may hold it.
  const std::string profiler = "127.0.0.1:25835";
  const bool ours =
      Do("GET", "http://" + profiler + "/debug/pprof/cmdline").body.find(p->Env().at("UPLOADER_LOG_DIR")) !=
      std::string::npos;
  if (ours) at.push_back({profiler, tctest::edge::IdleHTTP1(get("/debug/pprof/cmdline"))});
  RecordProperty("profiling_port_held", ours ? "yes" : "no: another program has it");
  constexpr int kPerListener = 2000;
  auto o = tctest::edge::IdleHold(at, kPerListener, pid, probes, alive);
  tctest::edge::ExpectIdleHeld(o, static_cast<int>(at.size()) * kPerListener);
  EXPECT_TRUE(alive());
}

// The classes of hostile peer the upload port takes.
enum class Hostile {
  kSlowReader,
  kChunkSizeLine,
  kTrailer,
  // Thousands of small requests pipelined from a 2 KiB receive buffer that is never read.
  kPipelinedSlowReaders,
  // Uploads past the port's cap, a byte of each body sent and then nothing.
  kTrickledBodies,
  // Uploads of 1 MB half sent, then nothing.
  kHeldBodies,
  // The same without a valid signature: a body within the spill limit is read before its handler
  // checks the signature, so an outside peer without one meets the same shares.
  kUnsignedHeldBodies,
  // Signed uploads within the spill limit trickled just above the body's floor on its rate,
  // from eight addresses, each with as many as its share of the spill budget holds.
  kTrickledUploads,
  // All but the last byte of uploads, from one address, past the process's budget.
  kBudgetByHalfSentBodies,
  // Downloads of a large file that are never read, from several addresses, far past what each
  // address may keep of replies on disk.
  kSlowDownloads
};

std::string RowName(const ::testing::TestParamInfo<Hostile>& info) {
  static const std::map<Hostile, std::string> names = {{Hostile::kSlowReader, "SlowReaders"},
                                                       {Hostile::kChunkSizeLine, "EndlessChunkSizeLines"},
                                                       {Hostile::kTrailer, "EndlessTrailers"},
                                                       {Hostile::kPipelinedSlowReaders, "PipelinedSlowReaders"},
                                                       {Hostile::kTrickledBodies, "TrickledBodies"},
                                                       {Hostile::kHeldBodies, "HeldBodies"},
                                                       {Hostile::kUnsignedHeldBodies, "UnsignedHeldBodies"},
                                                       {Hostile::kTrickledUploads, "TrickledSignedUploads"},
                                                       {Hostile::kBudgetByHalfSentBodies, "BudgetByHalfSentBodies"},
                                                       {Hostile::kSlowDownloads, "SlowDownloads"}};
  return names.at(info.param);
}

class HostilePeers : public ::testing::TestWithParam<Hostile> {};

// Past the port's cap (or the memory budget), one class of hostile peer from outside: while the
// peer goes on the heartbeat and another client's upload answer within a second and the
// program holds fewer than 512 threads (or a row's tighter bound); once the class's limit has
// passed the heartbeat still answers while the peer holds on, the program has grown by less
// than the budget, held no more connections than the cap, and serves normally once the peer
// has gone.
TEST_P(HostilePeers, LeaveTheHeartbeatAnsweringAndMemoryFlat) {
  TC_REQUIRE_PG();
  TC_OUTSIDE_PEER(from);
  tctest::edge::RaiseDescriptorLimit();
  std::string store = TempDir("store");
  core::ScopeExit clean([&] { fs::remove_all(store); });
  auto p = Program::Start({{"UPLOADER_STORAGE_TYPE", "local"}, {"UPLOADER_LOCAL_STORAGE_DIR", store}});
  ASSERT_TRUE(p);
  const pid_t pid = p->Child().pid();
  const std::string heartbeat = "/api/v1/uploader/heartbeat?hostname=e2e-host";
  // Probes come from the outside link's host end, a client like any other: loopback is the
  // system's own caller, served outside the handler pool that a peer may fill.
  const std::vector<tctest::edge::Probe> heartbeats = {{from.HostEnd(p->Addr()), heartbeat, 200}};
  const tctest::edge::Target target{p->Addr(), pid, &from};
  // A signed upload, whose body is read.
  const std::string upload =
      "POST /api/v1/uploader/file?name=a.bin&type=report&mimeType=application%2Foctet-stream&entityType=domain"
      "&entityId=7&dailySize=1073741824&monthlySize=17179869184&fileSize=536870912 HTTP/1.1\r\nHost: edge\r\n"
      "Content-Type: application/octet-stream\r\nX-Uploader-Sign: " +
      QuotaSign("domain", "7", 1 << 30, 1LL << 34);
  // An upload of size bytes (its body not in the head) signed for a holder of its own, whose
  // quota the peer's uploads then spend, not the probe's.
  auto upload_of = [](int64_t size, bool signed_ = true) {
    return "POST /api/v1/uploader/file?name=a.bin&type=report&mimeType=application%2Foctet-stream&entityType=domain"
           "&entityId=9&dailySize=1099511627776&monthlySize=4398046511104&fileSize=" +
           std::to_string(size) +
           " HTTP/1.1\r\nHost: edge\r\nContent-Type: application/octet-stream\r\nX-Uploader-Sign: " +
           (signed_ ? QuotaSign("domain", "9", 1LL << 40, 1LL << 42) : QuotaSign("domain", "9", 1, 1));
  };
  tctest::edge::Row r{.name = RowName({GetParam(), 0})};
  std::vector<std::unique_ptr<tctest::netns::Peer>> hosts;  // the peer's other addresses
  // Past the cap of 4,096 connections, from one address.
  constexpr int kPastTheCap = 4500;
  // Every row is probed while the peer goes on, by another client (this side) with a signed
  // upload (a body) besides the heartbeat, within the program's threads.
  const std::string probe_body = "sixteen bytes in";
  const std::string probe_upload =
      "/api/v1/uploader/file?name=probe.bin&type=report&mimeType=application%2Foctet-stream&entityType=domain"
      "&entityId=7&dailySize=1073741824&monthlySize=17179869184&fileSize=" +
      std::to_string(probe_body.size()) +
      "&uploaderSign=" + url::QueryEscape(QuotaSign("domain", "7", 1 << 30, 1LL << 34));
  auto probed = [&](core::Duration start) {
    r.probe_from = start;
    r.probes = {{from.HostEnd(p->Addr()), probe_upload, 200, probe_body, true, "", "application/octet-stream"}};
    r.max_threads = 512;
  };
  switch (GetParam()) {
    case Hostile::kSlowReader: {
      // Past the cap of 4,096 connections, each asking for a file of 1 MiB.
      Reply up = SignedUpload(*p, std::string(1 << 20, 'f'), "big.bin", "application/octet-stream");
      ASSERT_EQ(up.status, 200) << up.body;
      const std::string key = KeyOf(up);
      r.limit = 60 * core::Second;  // the write deadline
      r.hold = [&, key] {
        return tctest::edge::Held::Open(
            {target}, 4500,
            {tctest::edge::SlowReader("GET /api/v1/uploader/file/" + key + "?uploaderSign=" + KeySign(key) +
                                          " HTTP/1.1\r\nHost: edge\r\n\r\n",
                                      2)});
      };
      probed(8 * core::Second);
      break;
    }
    case Hostile::kChunkSizeLine:
      r.flood = [&] { return tctest::edge::Flood(target, tctest::edge::EndlessChunkSizeLine(upload), 4, 64 << 20); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kTrailer:
      r.flood = [&] { return tctest::edge::Flood(target, tctest::edge::EndlessTrailer(upload), 4, 64 << 20); };
      probed(100 * core::Millisecond);
      break;
    case Hostile::kPipelinedSlowReaders:
      // The port answers one request a connection and closes; the reply's floor on its rate ends
      // those whose reply is not taken.
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open(
            {target}, kPastTheCap,
            {tctest::edge::SlowReader("GET " + heartbeat + " HTTP/1.1\r\nHost: edge\r\n\r\n", 3000)});
      };
      probed(8 * core::Second);
      break;
    case Hostile::kTrickledBodies:
      // Uploads trickled a byte every few seconds, never idle for long: the body's floor on its
      // rate ends them, their handlers with them.
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, kPastTheCap,
                                        {tctest::edge::TrickledBody(upload_of(64 << 10), 64 << 10)});
      };
      probed(8 * core::Second);
      break;
    case Hostile::kHeldBodies:
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, 1000,
                                        {tctest::edge::HeldBody(upload_of(1000000), 1000000, 512 << 10)});
      };
      probed(3 * core::Second);
      break;
    case Hostile::kUnsignedHeldBodies:
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, kPastTheCap,
                                        {tctest::edge::HeldBody(upload_of(1000000, false), 1000000, 512 << 10)});
      };
      probed(3 * core::Second);
      break;
    case Hostile::kTrickledUploads: {
      // Each body is read whole by the reactor before its handler starts, so none of these
      // holds a pool thread: were they on the pool, each address would hold its share of it
      // (1/8), and eight fill it. 2 MiB each: past what is read in memory, into a file, 64 of
      // them an address's share of the spill budget (1/8 of 1 GiB). 2 KiB/s keeps them above
      // the floor of 1 KiB/s, so they are held throughout.
      constexpr int kAddresses = 8, kPerAddress = 64;
      constexpr int64_t kDeclared = 2 << 20;
      for (int i = 1; i < kAddresses; i++) {
        auto h = tctest::netns::Peer::Make();
        ASSERT_TRUE(h.ok()) << h.error().Message();
        hosts.push_back(std::move(*h));
      }
      r.limit = core::Second;
      r.hold = [&] {
        std::vector<tctest::edge::Target> targets = {target};
        for (const auto& h : hosts) targets.push_back({p->Addr(), pid, h.get()});
        tctest::edge::Opening o = tctest::edge::HeldBody(upload_of(kDeclared), kDeclared, 2 << 10);
        o.read_head = false;
        o.trickle = 2 << 10;
        return tctest::edge::Held::Open(targets, kPerAddress, {o}, 2 * core::Second);
      };
      probed(core::Second);
      // No thread per upload: the pool's threads for the probes and what the program idles with.
      r.max_threads = 64;
      break;
    }
    case Hostile::kBudgetByHalfSentBodies:
      r.limit = 20 * core::Second;
      r.hold = [&] {
        return tctest::edge::Held::Open({target}, kPastTheCap,
                                        {tctest::edge::HeldBody(upload_of(64 << 10), 64 << 10, (64 << 10) - 1)});
      };
      probed(3 * core::Second);
      break;
    case Hostile::kSlowDownloads:
      break;  // set up below, apart
  }
  if (GetParam() == Hostile::kSlowDownloads) {
    // A 16 MiB file, asked by 64 connections from each of 8 addresses, none of which reads: each
    // address's replies pass its share of the disk (128 MiB) many times over, and 8 addresses'
    // handler shares (32 each) are the whole pool. The downloads are pulled from the store as
    // their peers take them, holding no thread meanwhile, so the heartbeat and another client's
    // upload are answered all along; the floor on a reply's rate ends them.
    Reply up = SignedUpload(*p, std::string(16 << 20, 'd'), "large.bin", "application/octet-stream");
    ASSERT_EQ(up.status, 200) << up.body;
    const std::string key = KeyOf(up);
    std::vector<tctest::edge::Target> targets = {target};
    for (int i = 0; i < 7; i++) {
      auto peer = tctest::netns::Peer::Make();
      ASSERT_TRUE(peer.ok()) << peer.error().Message();
      hosts.push_back(std::move(*peer));
      targets.push_back({p->Addr(), pid, hosts.back().get()});
    }
    r.limit = 10 * core::Second;  // the reply's floor: 1 KiB a second over 10 s
    r.hold = [targets, key] {
      return tctest::edge::Held::Open(targets, 64,
                                      {tctest::edge::SlowReader("GET /api/v1/uploader/file/" + key + "?uploaderSign=" +
                                                                    KeySign(key) + " HTTP/1.1\r\nHost: edge\r\n\r\n",
                                                                1)},
                                      2 * core::Second);
    };
    // Probed while the downloads come in, by a client the handler pool serves, which the
    // readers would fill.
    probed(core::Second);
    // The readers hold no threads of the pool (256).
    r.max_threads = 128;
  }
  auto alive = [&] { return !p->Child().Wait(core::Duration(1)); };
  auto o = tctest::edge::Play(r, heartbeats, pid, alive);
  RecordProperty("outcome", o.String());
  // A held download holds the stored file open beside its connection: two descriptors a place.
  const int cap = GetParam() == Hostile::kSlowReader ? 2 * 4096 : 4096;
  EXPECT_EQ(o.Failed(1, r.hold != nullptr, tctest::edge::kGrowthBudget, cap), std::vector<std::string>{})
      << r.name << ": " << o.String() << (o.alive ? "" : "\n" + p->Stdout());
  switch (GetParam()) {
    case Hostile::kChunkSizeLine:
    case Hostile::kTrailer:
    case Hostile::kTrickledBodies:
    case Hostile::kHeldBodies:
    case Hostile::kBudgetByHalfSentBodies:
      // Ended by the body's floor (or refused), whatever holds them.
      EXPECT_EQ(o.seen.ended, o.seen.opened) << r.name << ": " << o.String();
      break;
    case Hostile::kUnsignedHeldBodies:
      EXPECT_EQ(o.seen.ended, o.seen.opened) << r.name << ": " << o.String();
      // Those that find the address's share of the budget spent are refused before their body is
      // read.
      EXPECT_GT(o.seen.statuses[503], 0) << r.name << ": " << o.String();
      break;
    case Hostile::kTrickledUploads:
      // Every upload was let in and kept going: the threads stayed few while all of them came.
      EXPECT_EQ(o.seen.opened, 8 * 64) << r.name << ": " << o.String();
      EXPECT_EQ(o.seen.ended, 0) << r.name << ": " << o.String();
      break;
    default:
      break;  // the probes during the peer and the threads are the row's own, checked above
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeers,
                         ::testing::Values(Hostile::kSlowReader, Hostile::kChunkSizeLine, Hostile::kTrailer,
                                           Hostile::kPipelinedSlowReaders, Hostile::kTrickledBodies,
                                           Hostile::kHeldBodies, Hostile::kUnsignedHeldBodies,
                                           Hostile::kTrickledUploads, Hostile::kBudgetByHalfSentBodies,
                                           Hostile::kSlowDownloads),
                         RowName);

}  // namespace
