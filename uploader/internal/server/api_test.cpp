// The upload API's handler over a service whose flows the test controls: what a failing
// operation answers whatever it throws, what the request log keeps of signed requests, and
// which descriptions the handler refuses.
#include "uploader/internal/server/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "platform/core/fmt.h"
#include "platform/core/panic.h"
#include "platform/http/client.h"
#include "platform/http/clientaddr.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/shares.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "testing/rawhttp/rawhttp.h"
#include "uploader/internal/metrics/metrics.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::server {
namespace {

const char* kDescription = R"({"swagger":"2.0","info":{"title":"Uploader files storage","version":"1.0.0"},
  "basePath":"/api/v1/uploader","paths":{}})";

class Flows : public RequestsHandler {
 public:
  std::function<core::Result<FileDownload>(const std::string&)> get;
  std::function<core::Result<File>(io::Reader&)> upload;
  // A part's body, for the first part of a file and the others.
  std::function<core::Error(io::Reader&)> part;
  core::Result<File> HandleFileUpload(const std::string&, const std::string&, const std::string&, int64_t,
                                      io::Reader& body, const std::optional<Quota>&,
                                      const std::optional<ConvertationParams>&,
                                      const std::optional<core::Time>&) override {
    if (upload) return upload(body);
    return core::errors::New("not here");
  }
  core::Result<File> HandlePartialFileUploadInit(const std::string&, const std::string&, const std::string&, int64_t,
                                                 int64_t, io::Reader& body, const std::optional<Quota>&) override {
    if (part) return part(body);
    return core::errors::New("not here");
  }
  core::Error HandleFilePartUpload(const std::string&, int, int64_t, io::Reader& body,
                                   const std::optional<Quota>&) override {
    if (part) return part(body);
    return core::errors::New("not here");
  }
  core::Error HandlePartialFileCommit(const std::string&) override { return core::errors::New("not here"); }
  core::Result<FileDownload> HandleFileGet(const std::string& key) override { return get(key); }
  core::Result<FileDownload> HandleFileThumbnailGet(const std::string& key) override { return get(key); }
  core::Error HandleFileRemove(const std::string&) override { return core::errors::New("not here"); }
  core::Error HandleFileDelete(const std::string&) override { return core::errors::New("not here"); }
  core::Result<bool> HandleExpiredPartialFileDelete(const File&, core::Time) override {
    return core::errors::New("not here");
  }
};

// Signs are good when they read "good".
class Signs : public Authorizer {
 public:
  core::Result<std::optional<model::Quota>> Authorize(const http::Request&) override {
    return std::optional<model::Quota>();
  }
  std::string CalculateSign(std::string_view) const override { return "good"; }
  bool ValidateSign(std::string_view sign, std::string_view) const override { return sign == "good"; }
};

class Service : public Uploader {
 public:
  RequestsHandler& Flows() override { return flows; }
  Storage& GetStorage() override { core::Panic("no storage here"); }
  Repository& GetRepository() override { core::Panic("no repository here"); }
  Thumbnailer& GetThumbnailer() override { core::Panic("no thumbnailer here"); }
  Authorizer& GetAuthorizer() override { return signs; }
  MetricsRegistry& GetMetrics() override { return *metrics; }
  const std::string& GetHostName() const override { return host; }
  logging::Logger Log() const override {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({log, logging::NewJSONFormatter()});
    return logging::Logger(o);
  }
  core::Error Shutdown() override { return nullptr; }

  server::Flows flows;
  Signs signs;
  std::unique_ptr<MetricsRegistry> metrics = std::move(*metrics::InitUploaderMetrics());
  std::string host = "h";
  std::shared_ptr<logging::MemorySink> log = std::make_shared<logging::MemorySink>();
};

struct Fixture {
  Service service;
  std::shared_ptr<logging::MemorySink> log = std::make_shared<logging::MemorySink>();
  std::unique_ptr<httptest::Server> server;
  http::Client client;

  Fixture() {
    logging::Options o;
    o.level = logging::Level::kDebug;
    o.outputs.push_back({log, logging::NewJSONFormatter()});
    auto h = BindAPI(service, logging::Logger(o), kDescription);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    server = std::make_unique<httptest::Server>(*h);
  }
  struct Reply {
    int status = 0;
    std::string content_type, body;
  };
  Reply Get(const std::string& target, const std::string& header_sign = "") {
    auto req = http::Request::New("GET", server->URL() + "/api/v1/uploader" + target);
    if (!header_sign.empty()) req->header.Set("X-Uploader-Sign", header_sign);
    auto r = client.Do(*req);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    return {(*r)->status_code, (*r)->header.Get("Content-Type"), io::ReadAll(*(*r)->body).value_or("")};
  }
};

TEST(UploadAPI, AFailingOperationAnswersAsTheSharedRecoveryWhateverItThrows) {
  struct Case {
    std::function<void()> fail;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[] { core::Panic("storage broke"); }, "storage broke"},
      {[] { throw std::runtime_error("bad state"); }, "bad state"},
      {[] { throw 7; }, "unknown failure"},
  };
  Fixture f;
  for (const auto& c : cases) {
    f.service.flows.get = [&](const std::string&) -> core::Result<FileDownload> {
      c.fail();
      return core::errors::New("unreachable");
    };
    auto r = f.Get("/file/k1?uploaderSign=good");
    EXPECT_EQ(r.status, 500) << c.message;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    json::Value v;
    ASSERT_FALSE(json::Unmarshal(r.body, v)) << r.body;
    ASSERT_TRUE(v.Find("Message")) << r.body;
    // What failed and where stays in the log.
    EXPECT_EQ(v.Find("Message")->AsString(), "internal server error");
    EXPECT_FALSE(v.Find("Location")) << r.body;
    EXPECT_EQ(r.body.find(c.message), std::string::npos) << r.body;
    EXPECT_NE(f.log->Text().find("panic while serving request"), std::string::npos);
    EXPECT_NE(f.log->Text().find(c.message), std::string::npos);
  }
  // The server goes on.
  f.service.flows.get = [](const std::string& key) -> core::Result<FileDownload> {
    FileDownload d;
    d.mime_type = "text/plain";
    d.original_name = key;
    return d;
  };
  EXPECT_EQ(f.Get("/file/k1?uploaderSign=good").status, 200);
}

TEST(UploadAPI, RequestLogHoldsNoSignature) {
  Fixture f;
  f.service.flows.get = [](const std::string&) -> core::Result<FileDownload> {
    return core::errors::New("file metadata not found");
  };
  f.Get("/file/k2?uploaderSign=good&x=1", "good");
  f.Get("/file/k2?uploaderSign=wrong-sign-text");
  std::string text = f.log->Text();
  EXPECT_NE(text.find("completed handling request"), std::string::npos) << text;
  EXPECT_NE(text.find("/api/v1/uploader/file/k2?"), std::string::npos) << text;
  EXPECT_NE(text.find("x=1"), std::string::npos) << text;
  for (const char* secret : {"=good", "wrong-sign-text"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// A writer whose client has gone: every body write fails.
class GoneClient : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  core::Result<size_t> Write(std::string_view) override { return core::errors::New("write: broken pipe"); }
  void WriteHeader(int status) override { status_ = status; }
  int status_ = 0;

 private:
  http::Header header_;
};

TEST(UploadAPI, ClientGoneBeforeTheErrorReplyIsAClosedConnection) {
  Fixture f;
  f.service.flows.get = [](const std::string& key) -> core::Result<FileDownload> {
    return utils::NewHTTPError(404, "file metadata not found by key=" + key);
  };
  auto requests = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs.push_back({requests, logging::NewJSONFormatter()});
  auto h = BindAPI(f.service, logging::Logger(o), kDescription);
  ASSERT_TRUE(h.ok());
  for (const char* accept : {"application/json", "application/octet-stream"}) {
    auto req = http::Request::New("GET", "http://x/api/v1/uploader/file/k3?uploaderSign=good");
    ASSERT_TRUE(req.ok());
    req->header.Set("Accept", accept);
    GoneClient w;
    (*h)->ServeHTTP(w, *req);
    EXPECT_EQ(w.status_, 404) << accept;
  }
  EXPECT_EQ(requests->Text().find("panic"), std::string::npos) << requests->Text();
  EXPECT_NE(requests->Text().find("completed handling request"), std::string::npos);
  std::string text = f.service.log->Text();
  EXPECT_NE(text.find("connection closed by the client before the error reply"), std::string::npos) << text;
  EXPECT_NE(text.find("broken pipe"), std::string::npos) << text;
}

// The base path, the description and the documentation page are decided on the path the
// router matches: a target that resolves outside the base reaches no operation, however it
// is spelt, and the pages answer every spelling of their own paths.
TEST(UploadAPI, RoutesOnlyUnderTheBasePathHoweverSpelt) {
  Fixture f;
  f.service.flows.get = [](const std::string& key) -> core::Result<FileDownload> {
    FileDownload d;
    d.mime_type = "text/plain";
    d.original_name = key;
    d.stream = std::make_unique<io::StringReader>("stored bytes");
    d.size = 12;
    return d;
  };
  struct Case {
    std::string target;
    int status;
    std::string seen;  // in the reply
  };
  const std::vector<Case> cases = {
      {"/api/v1/uploader/file/k?uploaderSign=good", 200, "stored bytes"},
      {"//api/v1/uploader/./file/k?uploaderSign=good", 200, "stored bytes"},
      {"/file/k?uploaderSign=good", 404, "path /file/k was not found"},
      {"/api/v1/uploader/../../file/k?uploaderSign=good", 404, "was not found"},
      {"/api/v1/uploader/%2e%2e/%2E%2e/file/k?uploaderSign=good", 404, "was not found"},
      {"/api/v1/uploader/../../heartbeat?hostname=h", 404, "was not found"},
      {"/api/v1/uploaderx/file/k?uploaderSign=good", 404, "was not found"},
      {"/x/../swagger.json", 200, "\"basePath\":\"/api/v1/uploader\""},
      {"/api/v1/uploader/x/../docs", 200, "<title>Uploader files storage</title>"},
  };
  for (const auto& c : cases) {
    auto r = tctest::rawhttp::Send(f.server->Addr(), "GET", c.target);
    ASSERT_TRUE(r.ok()) << c.target << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.target << "\n" << r->whole;
    EXPECT_NE(r->whole.find(c.seen), std::string::npos) << c.target << "\n" << r->whole;
  }
}

// A stored file goes out under the type its uploader named, and browsers are told not to
// guess another, on both download routes, refusals included.
TEST(UploadAPI, DownloadsForbidTypeSniffing) {
  Fixture f;
  bool fail = false;
  f.service.flows.get = [&](const std::string& key) -> core::Result<FileDownload> {
    if (fail) return utils::NewHTTPError(404, "file metadata not found by key=" + key);
    FileDownload d;
    d.mime_type = "text/plain";
    d.original_name = key;
    d.stream = std::make_unique<io::StringReader>("<script>alert(1)</script>");
    d.size = 25;
    return d;
  };
  for (bool failing : {false, true}) {
    fail = failing;
    for (const char* route : {"/file/k?uploaderSign=good", "/file/k/thumbnail?uploaderSign=good"}) {
      auto req = http::Request::New("GET", f.server->URL() + "/api/v1/uploader" + route);
      ASSERT_TRUE(req.ok());
      auto r = f.client.Do(*req);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->status_code, failing ? 404 : 200) << route;
      EXPECT_EQ((*r)->header.Get("X-Content-Type-Options"), "nosniff") << route << " failing=" << failing;
    }
  }
}

TEST(UploadAPI, DescriptionsThatCannotServeAreRefused) {
  Service s;
  logging::Logger l{logging::Options{}};
  EXPECT_TRUE(BindAPI(s, l, kDescription).ok());
  for (const char* bad : {"", "{}", R"({"swagger":"2.0"})",
                          R"({"swagger":"2.0","info":{"title":"t","version":"1"},"basePath":"/other","paths":{}})"})
    EXPECT_FALSE(BindAPI(s, l, bad).ok()) << bad;
}

// An upload's handler, which charges its quota as it starts, starts only once the server has
// read its body whole (past 1 MiB into a file): no handler waits for an uploading client. A
// chunked one stating more than the operation takes reaches its handler at once, whichever way
// its path is spelt, to be refused there as past the cap at its first read, none of it read.
TEST(UploadAPI, AnUploadReachesItsHandlerOnceItsBodyCame) {
  Fixture f;
  std::atomic<int> started{0};
  std::atomic<int64_t> got{0};
  f.service.flows.upload = [&](io::Reader& body) -> core::Result<model::File> {
    started++;
    auto all = io::ReadAll(body);
    if (all.ok()) got = static_cast<int64_t>(all->size());
    return core::errors::New("stored nowhere");
  };
  auto head = [](const std::string& path, int64_t size, const std::string& framing) {
    return "POST " + path +
           "?name=a.bin&type=report&mimeType=application/octet-stream&fileSize=" + std::to_string(size) +
           " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n" + framing +
           "\r\n\r\n";
  };
  for (const std::string path : {"/api/v1/uploader/file", "//api/v1/uploader/./file"}) {
    SCOPED_TRACE(path);
    {
      started = 0;
      got = 0;
      const size_t size = size_t{3} << 20;
      const std::string body(size, 'u');
      auto conn = net::Dial(f.server->Addr(), core::Second);
      ASSERT_TRUE(conn.ok());
      ASSERT_FALSE((*conn)->SetReadTimeout(10 * core::Second));
      ASSERT_FALSE(
          (*conn)->Write(head(path, size, "Content-Length: " + std::to_string(size)) + body.substr(0, size / 2)));
      core::SleepFor(300 * core::Millisecond);
      EXPECT_EQ(started.load(), 0) << "the upload's handler started before its body had come";
      ASSERT_FALSE((*conn)->Write(body.substr(size / 2)));
      auto reply = io::ReadAll(**conn);
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      EXPECT_EQ(got.load(), static_cast<int64_t>(size));
      EXPECT_EQ(started.load(), 1);
    }
    {
      started = 0;
      got = 0;
      auto conn = net::Dial(f.server->Addr(), core::Second);
      ASSERT_TRUE(conn.ok());
      ASSERT_FALSE((*conn)->SetReadTimeout(10 * core::Second));
      const std::string chunk = "10000\r\n" + std::string(64 << 10, 'c') + "\r\n";
      ASSERT_FALSE((*conn)->Write(head(path, int64_t{80} << 20, "Transfer-Encoding: chunked") + chunk));
      auto reply = io::ReadAll(**conn);
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 413") << *reply;
      EXPECT_EQ(started.load(), 1);
      EXPECT_EQ(got.load(), 0);
    }
  }
}

// A client trickling a chunked upload that states more than its operation takes, a byte a
// second, holds no pool thread while it does, on each operation that reads its body as it comes:
// its handler finds it past the cap at once and it is answered 413. One stating its true size,
// sent at once, still reaches its handler byte for byte.
TEST(UploadAPI, ATrickledUploadPastItsCapHoldsNoPoolThread) {
  Fixture f;
  std::atomic<int> started{0};
  std::string got;
  f.service.flows.upload = [&](io::Reader& body) -> core::Result<model::File> {
    started++;
    auto all = io::ReadAll(body);
    if (all.ok()) got = *all;
    return core::errors::New("stored nowhere");
  };
  f.service.flows.part = [&](io::Reader& body) -> core::Error {
    started++;
    auto all = io::ReadAll(body);
    return all.ok() ? core::errors::New("stored nowhere") : all.error();
  };
  const std::string query = "name=a.bin&type=report&mimeType=application/octet-stream&index=1";
  auto head = [&](const std::string& method, const std::string& path, int64_t size) {
    return method + " " + path + "?" + query + "&fileSize=" + std::to_string(size) +
           "&partSize=" + std::to_string(size) +
           " HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
           "Transfer-Encoding: chunked\r\n\r\n";
  };
  // The test's peer is a client, not the front proxy whose requests are the system's own (served
  // outside the handler pool): its handlers take threads of the pool, as an uploader's do.
  struct Restore {
    ~Restore() { http::ClientShares::Process().SetTrustedProxies(http::LoopbackNetworks()); }
  } restore;
  http::ClientShares::Process().SetTrustedProxies({});
  const size_t busy_before = http::HandlerThreads().Busy();
  struct Op {
    std::string method, path;
  } ops[] = {{"POST", "/api/v1/uploader/file"},
             {"POST", "/api/v1/uploader/partial_file"},
             {"PUT", "/api/v1/uploader/partial_file/k1"}};
  for (const auto& op : ops) {
    SCOPED_TRACE(op.path);
    started = 0;
    auto conn = net::Dial(f.server->Addr(), core::Second);
    ASSERT_TRUE(conn.ok());
    ASSERT_FALSE((*conn)->SetReadTimeout(30 * core::Second));
    ASSERT_FALSE((*conn)->Write(head(op.method, op.path, int64_t{80} << 20) + "1\r\nu\r\n"));
    size_t most_busy = 0;
    for (int i = 0; i < 3; i++) {
      core::SleepFor(core::Second);
      most_busy = std::max(most_busy, http::HandlerThreads().Busy());
      // The refused body's rest is read and dropped by the server, or its connection is gone.
      (void)(*conn)->Write("1\r\nu\r\n");
    }
    EXPECT_EQ(most_busy, busy_before) << "a pool thread waited for the trickled body";
    // Ends the body for a handler that would still read it.
    (void)(*conn)->Write("0\r\n\r\n");
    auto reply = io::ReadAll(**conn);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 413") << *reply;
    EXPECT_NE(reply->find("request body too large"), std::string::npos) << *reply;
  }

  // The same route at full speed, stating its true size, chunked in uneven pieces.
  std::string body(size_t{3} << 20, '\0');
  uint32_t x = 12345;
  for (auto& c : body) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string request = head("POST", "/api/v1/uploader/file", static_cast<int64_t>(body.size()));
  for (size_t at = 0, n = 1; at < body.size(); at += n, n = n * 7 % 100003 + 1) {
    n = std::min(n, body.size() - at);
    request += core::Sprintf("%x\r\n", n) + body.substr(at, n) + "\r\n";
  }
  request += "0\r\n\r\n";
  started = 0;
  auto conn = net::Dial(f.server->Addr(), core::Second);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->SetReadTimeout(30 * core::Second));
  ASSERT_FALSE((*conn)->Write(request));
  auto reply = io::ReadAll(**conn);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(started.load(), 1) << *reply;
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the upload reached its handler altered";
}

}  // namespace
}  // namespace uploader::internal::server
