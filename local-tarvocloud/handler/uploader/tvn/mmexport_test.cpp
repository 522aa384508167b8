// Exported media of on-site servers, whole and in parts, into the real upload service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/handler/tvn/testing/onsite.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/http/budget.h"
#include "platform/http/shares.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::uploader::tvn {
namespace {

using cloud::testing::Headers;
using cloud::testing::MessageKey;
using cloud::testing::Reply;
namespace onsite = handler::tvn::testing;

class Exports : public cloud::testing::WebTest {
 protected:
  cloud::testing::EngineOptions WebOptions() override {
    cloud::testing::EngineOptions o;
    o.uploader = true;
    o.env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "10000"}, {"TARVOCLOUD_RATE_LIMIT_BURST", "100000"}};
    return o;
  }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    if (HasFatalFailure()) return;
    std::random_device rd;
    int64_t start = 1'000'000 + static_cast<int64_t>(rd() % 1'000'000'000u) * 1000;
    ASSERT_FALSE(E().DB().Exec("SELECT setval('domain_id_seq', $1)", start).error());
    owner_ = E().CreateUser();
    domain_ = E().CreateDomain(owner_);
    // Room in the domain's storage quota.
    ASSERT_FALSE(E().DB().Exec("UPDATE domain SET mm_size = $2 WHERE id = $1", domain_.ID, int64_t{1} << 30).error());
    secret_ = SetDomainSecret(domain_);
  }
  Reply Signed(const std::string& method, const std::string& target, const std::string& body = "") {
    Headers h = onsite::Signed(domain_.ID, secret_, body, target);
    h["Content-Type"] = "application/octet-stream";
    return Raw(method, target, body, h);
  }
  int64_t Rows(const std::string& where) {
    int64_t n = -1;
    EXPECT_FALSE(E().DB()
                     .QueryRow("SELECT count(*) FROM mm_export_file m JOIN file_info f ON f.id = m.file_info_id "
                               "WHERE f.domain_id = $1 AND " +
                                   where,
                               domain_.ID)
                     .Scan(n));
    return n;
  }

  model::User owner_;
  model::Domain domain_;
  std::string secret_;
};

// The record the handler makes, seen by a double of the file service.
class ExportRecords : public Exports {
 protected:
  class Files : public model::testsupport::FileServiceStub {
   public:
    core::Result<model::MmExportFile> UploadMMExportFile(model::TVCContext&, int64_t, const model::MmExportFile& f,
                                                         io::Reader& content) override {
      auto bytes = io::ReadAll(content);
      if (!bytes.ok()) return bytes.error();
      model::MmExportFile out = f;
      out.ID = static_cast<int64_t>(seen.size()) + 1;
      seen.push_back(f);
      return out;
    }
    core::Result<model::MmExportFile> InitMMExportPartialFileUpload(model::TVCContext&, int64_t domain_id,
                                                                    const model::MmExportFile& f, int64_t file_size,
                                                                    int64_t part_size, io::Reader& first) override {
      calls.push_back(core::Sprintf("init %d %d %d %d %d %s", domain_id, f.File.FileInfo.Size,
                                    f.File.FileInfo.PartIndex, file_size, part_size, Read(first)));
      model::MmExportFile out = f;
      out.ID = 500;
      return out;
    }
    core::Result<model::MmExportFile> MMExportFilePartUpload(model::TVCContext&, int64_t domain_id, int64_t file_id,
                                                             int64_t part_index, int64_t part_size,
                                                             io::Reader& part) override {
      calls.push_back(core::Sprintf("part %d %d %d %d %s", domain_id, file_id, part_index, part_size, Read(part)));
      if (file_id != 500) return util::AsError(std::make_shared<util::Error>("not.found", "not found", 404));
      model::MmExportFile out;
      out.ID = file_id;
      out.File.FileInfo.Size = 10;  // as it was before this part
      out.File.FileInfo.MimeType = "application/pdf";
      return out;
    }
    core::Result<model::MmExportFile> CommitMMExportPartialFileUpload(model::TVCContext&, int64_t domain_id,
                                                                      int64_t file_id) override {
      calls.push_back(core::Sprintf("commit %d %d", domain_id, file_id));
      model::MmExportFile out;
      out.ID = file_id;
      out.File.FileInfo.Size = 15;
      out.File.FileInfo.MimeType = "application/pdf";
      out.File.FileInfo.DomainID = domain_id;
      return out;
    }
    static std::string Read(io::Reader& r) {
      auto b = io::ReadAll(r);
      return b.ok() ? *b : "?";
    }
    std::vector<model::MmExportFile> seen;
    std::vector<std::string> calls;
  };
  void SetUpDatabase() override {
    Exports::SetUpDatabase();
    if (HasFatalFailure()) return;
    undo_ = E().Replace(&model::ServiceSlots::FileService, std::shared_ptr<model::FileService>(files_));
  }
  void TearDown() override {
    if (undo_) undo_();
    Exports::TearDown();
  }
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  std::function<void()> undo_;
};

TEST_F(ExportRecords, WholeFileParameters) {
  const std::string video = "&recordingStart=20240101T100000&recordingEnd=20240101T101000";
  struct Case {
    std::string name, query;
    int status;
    std::string key_or_type;
  };
  const Case cases[] = {
      {"video", "name=cam%2Fclip.MP4&reason=theft" + video, 200, "video/mp4"},
      {"exe counts as video", "name=clip.exe&reason=theft" + video, 200, "video/x-msvideo"},
      {"pdf without times", "name=report.pdf&reason=theft", 200, "application/pdf"},
      {"jpeg", "name=shot.jpeg&reason=theft", 200, "image/jpeg"},
      {"invalid UTF-8 dropped", "name=a%FFb.jpg&reason=theft", 200, "image/jpeg"},
      {"video without start", "name=clip.mkv&reason=theft", 400, "recordingStart.recordingStart.no.such.parameter"},
      {"video without end", "name=clip.avi&reason=theft&recordingStart=20240101T100000", 400,
       "recordingEnd.recordingEnd.no.such.parameter"},
      {"no name", "reason=theft", 400, "name.name.Post param not found"},
      {"no reason", "name=report.pdf", 400, "reason.reason.Post param not found"},
      {"other type", "name=notes.txt&reason=theft", 415, "unsupported mime-type"},
      {"no extension", "name=notes&reason=theft", 415, "unsupported mime-type"},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = "bytes of " + c.name;
    Reply r = Signed("POST", "/tvn/api/v2/mmexport?" + c.query, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(MessageKey(r), c.key_or_type);
      continue;
    }
    json::Value v = r.JSON();
    EXPECT_EQ(v["messageKey"].AsString(), "");
    EXPECT_EQ(v["resultObject"]["mime-type"].AsString(), c.key_or_type);
    EXPECT_EQ(v["resultObject"]["size"].AsInt(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(v["resultObject"]["domainID"].AsInt(), domain_.ID);
    ASSERT_EQ(files_->seen.size(), ++stored);
    const model::MmExportFile& f = files_->seen.back();
    EXPECT_EQ(f.Reason, "theft");
    EXPECT_EQ(f.File.FileInfo.OwnerID, owner_.ID);
    EXPECT_EQ(f.File.FileInfo.DomainID, domain_.ID);
    bool is_video = c.key_or_type.rfind("video/", 0) == 0;
    EXPECT_EQ(f.RecordingEnd.IsZero(), !is_video);
  }
  EXPECT_EQ(files_->seen[0].File.FileInfo.OriginalName, "cam/clip.MP4");
  EXPECT_EQ(files_->seen[4].File.FileInfo.OriginalName, "ab.jpg");
}

TEST_F(Exports, WholeFileIntoTheUploader) {
  std::string body(4096, 'p');
  Reply r = Signed("POST", "/tvn/api/v2/mmexport?name=report.pdf&reason=theft", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["resultObject"]["size"].AsInt(), 4096);
  EXPECT_EQ(Rows("f.ready AND f.size = 4096"), 1);
}

TEST_F(Exports, Removal) {
  Reply up = Signed("POST", "/tvn/api/v2/mmexport?name=report.pdf&reason=theft", "pdf bytes");
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id = std::to_string(up.JSON()["resultObject"]["id"].AsInt());
  Reply r = Signed("DELETE", "/tvn/api/v2/mmexport/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(std::to_string(r.JSON()["resultObject"]["id"].AsInt()), id);
  EXPECT_EQ(r.JSON()["resultObject"]["mime-type"].AsString(), "application/pdf");
  // The file service removes the stored object with the row's mark, so a removed file is
  // gone for a second removal.
  Reply again = Signed("DELETE", "/tvn/api/v2/mmexport/" + id);
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(Rows("f.history_time IS NOT NULL"), 1);
  // Another domain's file, or none at all, is not found.
  model::Domain other = E().CreateDomain(owner_);
  Reply foreign = Raw("DELETE", "/tvn/api/v2/mmexport/" + id, "", {{"Authorization", E().DomainToken(other)}});
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(MessageKey(foreign), "not.found");
  EXPECT_EQ(Signed("DELETE", "/tvn/api/v2/mmexport/999999999").status, 404);
}

// A stored export is fetched by its domain's server through a redirect to the upload
// service; another domain's server does not find it.
TEST_F(Exports, DownloadRedirectsWithinTheDomain) {
  Reply up = Signed("POST", "/tvn/api/v2/mmexport?name=report.pdf&reason=theft", "pdf bytes");
  ASSERT_EQ(up.status, 200) << up.body;
  std::string path = "/tvn/api/v2/download/files/" + std::to_string(up.JSON()["resultObject"]["id"].AsInt());
  Reply r = Signed("GET", path);
  ASSERT_EQ(r.status, 307) << r.body;
  EXPECT_FALSE(r.header.Get("Location").empty());
  model::Domain other = E().CreateDomain(owner_);
  Reply foreign = Raw("GET", path, "", {{"Authorization", E().DomainToken(other)}});
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  EXPECT_EQ(MessageKey(foreign), "not.found");
}

TEST_F(ExportRecords, PartsOfBothFamilies) {
  const std::string d = std::to_string(domain_.ID);
  Reply first =
      Signed("PUT", "/tvn/api/v2/mmexport/partial_upload?partIndex=1&size=15&name=long.pdf&reason=r", "0123456789");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.JSON()["resultObject"]["id"].AsInt(), 500);
  Reply second = Signed("PUT", "/tvn/api/v2/mmexport/partial_upload?uploadId=500&partIndex=2", "abcde");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.JSON()["resultObject"]["size"].AsInt(), 10);
  Reply unknown = Signed("PUT", "/tvn/api/v2/mmexport/partial_upload?uploadId=501&partIndex=2", "abcde");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  Reply done = Signed("POST", "/tvn/api/v2/mmexport/partial_upload_commit?uploadId=500");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.JSON()["resultObject"]["size"].AsInt(), 15);
  EXPECT_EQ(done.JSON()["resultObject"]["domainID"].AsInt(), domain_.ID);

  // The older family: no index and no whole size; the replies are bare.
  std::string base = "/domain/" + d + "/mmexport";
  auto put = [&](const std::vector<std::pair<std::string, std::string>>& form, const std::string& body) {
    return Raw("PUT", base + "/partial_upload?" + onsite::FormSignedQuery(secret_, form), body,
               {{"ContentSign", onsite::SignV1(secret_, body)}, {"Content-Type", "application/octet-stream"}});
  };
  // An upload id that is no number starts an upload.
  Reply legacy = put({{"name", "a.pdf"}, {"reason", "r"}, {"uploadId", "new"}}, "0123456789");
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_EQ(legacy.body, R"({"uploadId":500,"offset":10})");
  Reply legacy_part = put({{"uploadId", "500"}}, "abcde");
  ASSERT_EQ(legacy_part.status, 200) << legacy_part.body;
  EXPECT_EQ(legacy_part.body, R"({"uploadId":500,"offset":10})");
  Reply legacy_done =
      Raw("POST", base + "/partial_upload_commit?" + onsite::FormSignedQuery(secret_, {{"uploadId", "500"}}), "");
  ASSERT_EQ(legacy_done.status, 200) << legacy_done.body;
  EXPECT_EQ(legacy_done.body, R"({"id":500,"mime-type":"application/pdf","size":15,"domainID":)" + d + "}");

  EXPECT_EQ(files_->calls, (std::vector<std::string>{
                               "init " + d + " 10 1 15 10 0123456789",
                               "part " + d + " 500 2 5 abcde",
                               "part " + d + " 501 2 5 abcde",
                               "commit " + d + " 500",
                               "init " + d + " 10 0 0 10 0123456789",
                               "part " + d + " 500 -1 5 abcde",
                               "commit " + d + " 500",
                           }));
}

// A commit of the older family whose form is declared past what the engine reads of any body,
// trickled a byte a second by a client of its own, holds no thread of the handler pool while it
// comes: the route refuses it 413 from its head. A signed form of 2 MiB sent at once (read whole
// first, into a file) still commits what it names. The client's share of the memory for bodies
// is set past 64 MiB (TARVOCLOUD_MAX_BODY_MEMORY_PER_CLIENT): at the shipped share the engine
// refuses such a length 503 from its head before any route is asked.
TEST_F(ExportRecords, ATrickledCommitFormPastTheBoundHoldsNoPoolThread) {
  struct Restore {
    ~Restore() { http::BodyBudget::Process().SetClientShare(0); }
  } restore;
  http::BodyBudget::Process().SetClientShare(int64_t{256} << 20);
  const std::string target = "/domain/" + std::to_string(domain_.ID) + "/mmexport/partial_upload_commit";
  const std::string url = E().URL();
  const std::string hostport = url.substr(url.find("//") + 2);
  const size_t busy_before = http::HandlerThreads().Busy();
  auto conn = net::Dial(hostport, 5 * core::Second);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_FALSE((*conn)->SetReadTimeout(30 * core::Second));
  ASSERT_FALSE((*conn)->Write("POST " + target +
                              " HTTP/1.1\r\nHost: cloud\r\nX-Real-Ip: 198.51.100.9\r\nConnection: close\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 104857600\r\n\r\n"
                              "uploadId=5"));
  size_t most_busy = 0;
  for (int i = 0; i < 3; i++) {
    core::SleepFor(core::Second);
    most_busy = std::max(most_busy, http::HandlerThreads().Busy());
    (void)(*conn)->Write("0");
  }
  EXPECT_EQ(most_busy, busy_before) << "a pool thread waited for the trickled form";
  (void)(*conn)->CloseWrite();
  auto reply = io::ReadAll(**conn);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(reply->substr(0, 12), "HTTP/1.1 413") << reply->substr(0, 300);
  EXPECT_NE(reply->find("request.body.too.large"), std::string::npos) << reply->substr(0, 300);
  EXPECT_TRUE(files_->calls.empty());

  const std::string form =
      onsite::FormSignedQuery(secret_, {{"uploadId", "500"}, {"note", std::string(size_t{2} << 20, 'n')}});
  Reply done = Raw("POST", target, form,
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Real-Ip", "198.51.100.10"}});
  ASSERT_EQ(done.status, 200) << done.body.substr(0, 300);
  EXPECT_EQ(done.body,
            R"({"id":500,"mime-type":"application/pdf","size":15,"domainID":)" + std::to_string(domain_.ID) + "}");
  EXPECT_EQ(files_->calls, (std::vector<std::string>{"commit " + std::to_string(domain_.ID) + " 500"}));
}

// The raw upload cap an operator raised past the spill limit (64 MiB), and past a client's share
// of the disk budget for spilled bodies at its shipped size (an eighth of 1 GiB).
constexpr int64_t kRaisedCap = int64_t{160} << 20;

// The bytes of an upload, made as they are sent and checked as they are stored, so that no
// large body is ever held whole by the test. Seeded by the upload's size.
class Pattern {
 public:
  explicit Pattern(int64_t seed) : x_(static_cast<uint32_t>(seed)) {}
  void Fill(char* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<char>((x_ = x_ * 1103515245u + 12345u) >> 24);
  }
  // The next n bytes.
  std::string Next(size_t n) {
    std::string s(n, '\0');
    Fill(s.data(), n);
    return s;
  }

 private:
  uint32_t x_;
};

// The export routes with the raw upload cap raised, over a file service that checks each whole
// file against its pattern as it reads it.
class RaisedCapExports : public Exports {
 protected:
  class Files : public model::testsupport::FileServiceStub {
   public:
    core::Result<model::MmExportFile> UploadMMExportFile(model::TVCContext&, int64_t, const model::MmExportFile& f,
                                                         io::Reader& content) override {
      const int64_t size = f.File.FileInfo.Size;
      {
        std::lock_guard l(mu);
        started.push_back(size);
      }
      Pattern want(size);
      std::string got(64 << 10, '\0'), expected(64 << 10, '\0');
      Stored s{size, 0, true};
      for (;;) {
        auto n = content.Read(got.data(), got.size());
        if (!n.ok()) return n.error();
        if (*n == 0) break;
        want.Fill(expected.data(), *n);
        s.intact = s.intact && std::memcmp(got.data(), expected.data(), *n) == 0;
        s.read += static_cast<int64_t>(*n);
      }
      std::lock_guard l(mu);
      stored.push_back(s);
      model::MmExportFile out = f;
      out.ID = static_cast<int64_t>(stored.size());
      return out;
    }
    struct Stored {
      int64_t declared, read;
      bool intact;
    };
    std::vector<int64_t> Started() {
      std::lock_guard l(mu);
      return started;
    }
    std::vector<Stored> All() {
      std::lock_guard l(mu);
      return stored;
    }
    std::mutex mu;
    std::vector<int64_t> started;
    std::vector<Stored> stored;
  };
  cloud::testing::EngineOptions WebOptions() override {
    cloud::testing::EngineOptions o = Exports::WebOptions();
    o.uploader = false;  // the file service is the double
    o.env["TARVOCLOUD_MAX_UPLOAD_BODY_SIZE"] = std::to_string(kRaisedCap);
    return o;
  }
  void SetUpDatabase() override {
    Exports::SetUpDatabase();
    if (HasFatalFailure()) return;
    undo_ = E().Replace(&model::ServiceSlots::FileService, std::shared_ptr<model::FileService>(files_));
  }
  void TearDown() override {
    if (undo_) undo_();
    Exports::TearDown();
  }
  // A connection of its own to the engine's server, its reads bounded.
  std::unique_ptr<net::Conn> Dial() {
    const std::string url = E().URL();
    auto conn = net::Dial(url.substr(url.find("//") + 2), 5 * core::Second);
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    if (!conn.ok()) return nullptr;
    EXPECT_FALSE((*conn)->SetReadTimeout(30 * core::Second));
    return std::move(*conn);
  }
  // The head of a whole export of size bytes from client, behind the front proxy.
  std::string Head(int64_t size, const std::string& client) {
    return "POST /tvn/api/v2/mmexport?name=big.pdf&reason=r HTTP/1.1\r\nHost: cloud\r\nAuthorization: " +
           E().DomainToken(domain_) + "\r\nX-Real-Ip: " + client +
           "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n";
  }
  // Sends n more bytes of p, a piece at a time.
  static core::Error Send(net::Conn& c, Pattern& p, int64_t n) {
    while (n > 0) {
      const size_t piece = static_cast<size_t>(std::min<int64_t>(n, 1 << 20));
      if (core::Error e = c.Write(p.Next(piece))) return e;
      n -= static_cast<int64_t>(piece);
    }
    return nullptr;
  }
  // The status line of the reply the connection ends with.
  static std::string StatusOf(net::Conn& c) {
    auto reply = io::ReadAll(c);
    if (!reply.ok()) return "no reply: " + reply.error().Message();
    return reply->substr(0, reply->find("\r\n"));
  }
  // The budgets the program sets at start with the setting raised (both the disk's and the
  // memory's shares rise to hold one upload); the shipped ones come back after.
  struct RaisedBudgets {
    RaisedBudgets() { http::SetLargestWholeBody(kRaisedCap); }
    ~RaisedBudgets() {
      for (http::BodyBudget* b : {&http::BodyBudget::Process(), &http::BodyBudget::Spill()}) b->SetClientShare(0);
      http::BodyBudget::Process().SetLimit(http::BodyBudget::kDefaultLimit);
      http::BodyBudget::Spill().SetLimit(http::BodyBudget::kDefaultSpillLimit);
    }
  };

  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  std::function<void()> undo_;
};

// An export between the spill limit and the raised cap, trickled by its client, holds no thread
// of the handler pool while it comes: the server reads it whole to disk first, and its handler
// then stores it byte for byte. Meanwhile the same client's next upload, past what is left of its
// share of the disk budget, is refused 503 from its head, and another client's is served. One
// upload past the shipped share, within the cap, fits the share the raised setting gives.
TEST_F(RaisedCapExports, ATrickledUploadPastTheSpillLimitHoldsNoPoolThread) {
  RaisedBudgets budgets;
  const std::string client = "198.51.100.21", other = "198.51.100.22";
  const int64_t trickled = (int64_t{80} << 20) + 3, past_share = int64_t{100} << 20, small = int64_t{3} << 20,
                large = int64_t{150} << 20;
  const size_t busy_before = http::HandlerThreads().Busy();

  auto slow = Dial();
  ASSERT_NE(slow, nullptr);
  Pattern slow_bytes(trickled);
  ASSERT_FALSE(slow->Write(Head(trickled, client)));
  ASSERT_FALSE(Send(*slow, slow_bytes, int64_t{2} << 20));
  int64_t sent = int64_t{2} << 20;
  auto on_disk = [&] { return http::BodyBudget::Spill().HeldBy(client); };
  // Its length is taken of the client's disk share at its head, once the server has read that.
  for (int i = 0; i < 1000 && on_disk() < trickled; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(on_disk(), trickled) << "the trickled upload is not on its way to disk";

  // 80 MiB of the client's share are taken by the trickled body: 100 more do not fit.
  {
    auto refused = Dial();
    ASSERT_NE(refused, nullptr);
    ASSERT_FALSE(refused->Write(Head(past_share, client)));
    EXPECT_EQ(StatusOf(*refused), "HTTP/1.1 503 Service Unavailable");
  }
  {
    auto served = Dial();
    ASSERT_NE(served, nullptr);
    Pattern bytes(small);
    ASSERT_FALSE(served->Write(Head(small, other)));
    ASSERT_FALSE(Send(*served, bytes, small));
    EXPECT_EQ(StatusOf(*served), "HTTP/1.1 200 OK");
  }

  size_t most_busy = 0;
  for (int i = 0; i < 3; i++) {
    core::SleepFor(core::Second);
    most_busy = std::max(most_busy, http::HandlerThreads().Busy());
    ASSERT_FALSE(Send(*slow, slow_bytes, 16 << 10));
    sent += 16 << 10;
  }
  EXPECT_EQ(most_busy, busy_before) << "a pool thread waited for the trickled upload";
  EXPECT_EQ(files_->Started(), std::vector<int64_t>{small}) << "the upload's handler started before it had come";

  ASSERT_FALSE(Send(*slow, slow_bytes, trickled - sent));
  EXPECT_EQ(StatusOf(*slow), "HTTP/1.1 200 OK");

  // Alone (once the trickled one's file has gone), an upload longer than the shipped share goes
  // through whole.
  for (int i = 0; i < 1000 && on_disk() != 0; i++) core::SleepFor(10 * core::Millisecond);
  ASSERT_EQ(on_disk(), 0);
  {
    auto conn = Dial();
    ASSERT_NE(conn, nullptr);
    Pattern bytes(large);
    ASSERT_FALSE(conn->Write(Head(large, client)));
    // A refusal from the head may cut the sending short; the reply says which.
    const core::Error sending = Send(*conn, bytes, large);
    EXPECT_EQ(StatusOf(*conn), "HTTP/1.1 200 OK") << (sending ? sending.Message() : "");
  }

  auto stored = files_->All();
  ASSERT_EQ(stored.size(), 3u);
  const int64_t want[] = {small, trickled, large};
  for (size_t i = 0; i < stored.size(); i++) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(stored[i].declared, want[i]);
    EXPECT_EQ(stored[i].read, want[i]);
    EXPECT_TRUE(stored[i].intact) << "the upload reached its handler altered";
  }
  // The files' leases of the disk budget went back with their requests.
  for (int i = 0; i < 1000 && on_disk() != 0; i++) core::SleepFor(10 * core::Millisecond);
  EXPECT_EQ(on_disk(), 0);
}

TEST_F(Exports, PartParameters) {
  struct Case {
    std::string name, method, target;
    std::string key;
  };
  const Case cases[] = {
      {"no part index", "PUT", "/tvn/api/v2/mmexport/partial_upload?size=3&name=a.pdf&reason=r",
       "partIndex.query parameter partIndex doesn't exist"},
      {"no size", "PUT", "/tvn/api/v2/mmexport/partial_upload?partIndex=1&name=a.pdf&reason=r",
       "size.query parameter size doesn't exist"},
      {"commit without id", "POST", "/tvn/api/v2/mmexport/partial_upload_commit",
       "uploadId.uploadId.Post param not found"},
      {"commit with a word", "POST", "/tvn/api/v2/mmexport/partial_upload_commit?uploadId=x",
       "uploadId.uploadId.Unable to parse int: x"},
      {"bad id", "DELETE", "/tvn/api/v2/mmexport/x", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Signed(c.method, c.target, c.method == "PUT" ? "abc" : "");
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.key != "?") {
      EXPECT_EQ(MessageKey(r), c.key);
    }
  }
  EXPECT_EQ(Rows("true"), 0);
}

TEST(DeclaredBody, EndsExactlyAtTheDeclaredLength) {
  struct Case {
    std::string body;
    int64_t declared;
    std::string err;
  };
  const Case cases[] = {
      {"abcdef", 6, ""},
      {"", 0, ""},
      {"abc", 6, "header and actual body len doesn't match 6 vs 3"},
      {"abcdefgh", 6, "header and actual body len doesn't match 6 vs 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " / " + std::to_string(c.declared));
    io::StringReader in(c.body);
    handler::tvn::DeclaredBody b(in, c.declared);
    auto all = io::ReadAll(b);
    EXPECT_EQ(all.ok() ? "" : all.error().Message(), c.err);
    if (all.ok()) {
      EXPECT_EQ(*all, c.body);
    }
    EXPECT_EQ(b.error() ? b.error().Message() : "", c.err);
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::uploader::tvn
