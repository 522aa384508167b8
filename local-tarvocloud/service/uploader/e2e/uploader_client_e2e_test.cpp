// The cloud's upload-service client against the built upload service on a free loopback
// port, on a database of its own and a local store.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/faces/faces.h"
#include "local-tarvocloud/service/files/files.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/uploader/uploader.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/uuid.h"
#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/multipart.h"
#include "platform/json/json.h"
#include "platform/net/net.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::service::uploader {
namespace {

namespace fs = std::filesystem;
// Goes both into the service's environment and into the client's settings: the two have to agree
// for a signed quota to be accepted.
constexpr const char* kSecret = "client-e2e-secret";

using tctest::subprocess::FreePort;

// A file that cannot be opened reads as an empty string, so this can be used in a failure message
// without a check.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs the built upload service as a child process for each test, with its own database,
// directory, port and bucket, and points up_ at it. SetUp may stop halfway, so TearDown copes with
// a child or a directory that was never made.
class RealUploader : public ::testing::Test {
 protected:
  // How the service authorizes an unsigned request.
  virtual std::string AuthorizerEnv() { return "UPLOADER_AUTHORIZER_TYPE=noop"; }
  void SetUp() override {
    TC_REQUIRE_PG();
    // Parts need the object store; the local store takes whole files only.
    const char* ep = std::getenv("TC_S3_ENDPOINT");
    TC_REQUIRE(ep, "TC_S3_ENDPOINT not set");
    auto d = tctest::pg::CloudDatabase();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    db_ = std::move(*d);
    // The random suffix keeps runs at the same time out of each other's files.
    dir_ = "/tmp/upl-client-e2e-" + core::NewUUID().substr(0, 8);
    fs::create_directories(dir_ + "/store");
    // Picked before the start, because the environment file, the heartbeat address and the client
    // all need the same number.
    port_ = FreePort();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the child reads it. AuthorizerEnv is virtual and lets a derived fixture
    // choose how unsigned requests are judged.
    std::ofstream(dir_ + "/env") << "UPLOADER_DB_URL=" << db_->URL() << "\nUPLOADER_LOG_DIR=" << dir_
                                 << "\nUPLOADER_REQUESTS_SIGN_SECRET=" << kSecret << "\n"
                                 << AuthorizerEnv() << "\nUPLOADER_NATS_THUMBS_WORKERS_COUNT=0"
                                 << "\nUPLOADER_STORAGE_TYPE=aws\nUPLOADER_MINIO_ENDPOINT=" << ep
                                 << "\nUPLOADER_MINIO_ACCESS_KEY=" << std::getenv("TC_S3_ACCESS_KEY")
                                 << "\nUPLOADER_MINIO_SECRET_KEY=" << std::getenv("TC_S3_SECRET_KEY")
                                 << "\nUPLOADER_MINIO_BUCKET=cl-e2e-" << core::NewUUID().substr(0, 8)
                                 << "\nUPLOADER_MINIO_REGION=us-east-1"
                                 << "\nUPLOADER_PORT=" << port_ << "\nHOSTNAME=e2e-host\n";
    std::string prog = tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader");
    // The shell is there for the redirection. It gets the program, the environment file and the
    // output file as $0, $1 and $2, so no path is pasted into the command, and exec puts the
    // service in the shell's place, so that TearDown's signals reach the service itself.
    auto c = tctest::subprocess::Child::Start(
        {"/bin/sh", "-c", "exec \"$0\" -env-file \"$1\" >\"$2\" 2>&1", prog, dir_ + "/env", dir_ + "/stdout"});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    child_ = std::move(*c);
    http::Client hc;
    std::string beat = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/uploader/heartbeat?hostname=e2e-host";
    bool up = false;
    // Asks up to 200 times with pauses of 50 ms, about ten seconds of waiting besides the
    // requests. Wait reports whether the child has ended, so a service that dies at startup stops
    // the loop at once and its output appears in the failure below.
    for (int i = 0; i < 200 && !up; ++i) {
      auto r = hc.Get(beat);
      up = r.ok() && (*r)->status_code == 200;
      if (!up && child_->Wait(50 * core::Millisecond)) break;
    }
    ASSERT_TRUE(up) << ReadFile(dir_ + "/stdout");
    auto u = NewDefaultUploader(Settings{.BasePath = "https://web.example",
                                         .UploaderAddress = "127.0.0.1:" + std::to_string(port_),
                                         .SignSecret = kSecret});
    ASSERT_TRUE(u.ok());
    up_ = *u;
    // User 7 goes in first, as the domain's row names it as its creator. The ids 7 and 17 return
    // in the quota, the tokens and the owner of the face lists.
    for (const char* q : {"INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, "
                          "tvn_change_time) VALUES (7, 't', 'u@x', 'en', 'p', 's', now(), 'x', now())",
                          "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) "
                          "VALUES (17, 'd', 'k', 'vms/on-site', now(), 7, 1073741824)"}) {
      auto r = db_->Pool().Exec(q);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    // The day's quota is 1 GiB and the month's is 30 times that: 30 * 1073741824 = 32212254720.
    quota_.DomainID = 17;
    quota_.DomainDailyQuota = 1073741824;
    quota_.DomainMonthlyQuota = 32212254720;
  }
  void TearDown() override {
    if (child_) {
      // SIGTERM lets the service end by itself; after ten seconds without an exit SIGKILL follows,
      // so a hanging service does not hold up the tests.
      child_->Kill(SIGTERM);
      if (!child_->Wait(10 * core::Second)) child_->Kill(SIGKILL);
    }
    // With an error code remove_all reports a failure instead of throwing, so a leftover file
    // cannot fail a test that has passed.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // Repeatable bytes from a seed: the same seed gives the same content and the tests use a
  // different seed for each piece, so parts joined in the wrong order would not compare equal. The
  // arithmetic is unsigned and wraps at 32 bits by design of the generator; the top byte is taken
  // because the low bits of such a generator repeat after a short cycle.
  static std::string Bytes(size_t n, int seed) {
    std::string s(n, '\0');
    uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
    for (auto& ch : s) {
      x = x * 1103515245u + 12345u;
      ch = static_cast<char>(x >> 24);
    }
    return s;
  }

  // Declared before child_, hence destroyed after it: the handle on the service goes before the
  // database it uses.
  std::unique_ptr<tctest::pg::Database> db_;
  std::unique_ptr<tctest::subprocess::Child> child_;
  std::string dir_;
  int port_ = 0;
  // Shared, because some tests also put it into a FakeServices slot.
  std::shared_ptr<model::Uploader> up_;
  model::StorageQuota quota_;
};

TEST_F(RealUploader, WholeAndPartialFilesComeBackByteForByte) {
  // 3 << 20 is 3145728 bytes, sent in a single request.
  std::string whole = Bytes(3 << 20, 1);
  io::StringReader body(whole);
  auto id = up_->UploadFile({.Name = "clip.bin",
                             .FileType = "mmexport",
                             .MimeType = "application/octet-stream",
                             .Size = static_cast<int64_t>(whole.size()),
                             .Body = &body,
                             .Quota = quota_});
  ASSERT_TRUE(id.ok()) << id.error().Message() << ReadFile(dir_ + "/stdout");
  auto back = up_->DownloadFile(id->Key);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(*back == whole);

  // The object store takes parts of 5 MiB at least, the last one aside.
  std::string a = Bytes(5 << 20, 2), b = Bytes(5 << 20, 3), c = Bytes(123, 4);
  io::StringReader first(a);
  // Starting the upload already sends part 0, so the later calls number their parts from 1. The
  // announced total is 5242880 + 5242880 + 123 = 10485883 bytes.
  auto p = up_->InitPartialFileUpload("video.mp4", "mmexport", "video/mp4",
                                      static_cast<int64_t>(a.size() + b.size() + c.size()), 5 << 20, quota_, first);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  io::StringReader second(b), third(c);
  ASSERT_FALSE(up_->PartialFileUpload(p->Key, 1, static_cast<int64_t>(b.size()), second, quota_));
  ASSERT_FALSE(up_->PartialFileUpload(p->Key, 2, static_cast<int64_t>(c.size()), third, quota_));
  // The file is downloaded only after the commit, which makes one file of the three parts under
  // the key given at the start.
  core::Error committed = up_->CommitPartialFileUpload(p->Key);
  ASSERT_FALSE(committed) << committed.Message();
  auto joined = up_->DownloadFile(p->Key);
  ASSERT_TRUE(joined.ok()) << joined.error().Message();
  EXPECT_TRUE(*joined == a + b + c);

  // Deleted: the download is the cloud's 404.
  ASSERT_FALSE(up_->DeleteFile(id->Key));
  auto gone = up_->DownloadFile(id->Key);
  ASSERT_FALSE(gone.ok());
  const auto* e = util::AsAppError(gone.error());
  // Checked before use, as the pointer is null when the error is not one of the cloud's own kind.
  ASSERT_TRUE(e) << gone.error().Message();
  EXPECT_EQ(e->HTTPStatus, 404);
  EXPECT_EQ(e->ErrorStr, "not.found");
}

TEST_F(RealUploader, AbortedAndRefusedUploadsLeaveNothing) {
  std::string a = Bytes(1000, 5);
  io::StringReader first(a);
  // Announces 2000 bytes in parts of 1000 and sends the first, so the upload is still one part
  // short when it is deleted.
  auto p = up_->InitPartialFileUpload("v.mp4", "mmexport", "video/mp4", 2000, 1000, quota_, first);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_FALSE(up_->DeleteFile(p->Key));
  // A new reader, because first has been read to its end; the part is thus refused for its deleted
  // key and not for a missing body.
  io::StringReader late(a);
  EXPECT_TRUE(up_->PartialFileUpload(p->Key, 1, 1000, late, quota_));
  // A quota the service did not sign is refused with its own text.
  model::StorageQuota forged = quota_;
  forged.DomainDailyQuota = 5;
  io::StringReader body(a);
  std::unique_ptr<model::Uploader> other;
  // This client signs with another secret than the service was started with, so its signature does
  // not match whatever quota it sends.
  auto wrong = NewDefaultUploader(Settings{.BasePath = "https://web.example",
                                           .UploaderAddress = "127.0.0.1:" + std::to_string(port_),
                                           .SignSecret = "not the secret"});
  ASSERT_TRUE(wrong.ok());
  auto refused = (*wrong)->UploadFile(
      {.Name = "x", .FileType = "mmexport", .MimeType = "video/mp4", .Size = 1000, .Body = &body, .Quota = forged});
  ASSERT_FALSE(refused.ok());
  const auto* e = util::AsAppError(refused.error());
  ASSERT_TRUE(e) << refused.error().Message();
  EXPECT_EQ(e->HTTPStatus, 403);
}

// Takes the notice that users' faces have changed and reports success, with nothing to pass it on
// to.
class Marks : public model::testsupport::SynchronizationServiceStub {
 public:
  core::Error MarkFacesConfigurationChangedForUsers(model::DBContext&, const std::vector<int64_t>&) override {
    return nullptr;
  }
};

// Faces over the real service: a photograph goes once no live row holds its key.
TEST_F(RealUploader, AFacesPhotographGoesWithItsLastRow) {
  // The image is made by the vips command, which has to be on the path. It lands in dir_, so
  // TearDown removes it with the rest.
  std::string jpeg = dir_ + "/face.jpg";
  ASSERT_EQ(std::system(("vips gaussnoise " + jpeg + " 320 240 >/dev/null 2>&1").c_str()), 0) << "vips";
  std::string bytes = ReadFile(jpeg);
  helper::testsupport::FakeServices s;
  // A second pool on the service's own database, so the face code and the upload service work on
  // the same rows.
  auto p = db_->NewPool();
  ASSERT_TRUE(p.ok());
  s.db = *p;
  auto files = files::NewFileInfoService();
  auto faces = faces::NewFaceService(files, core::SystemClock(), {.Workers = 2});
  s.slots.UploaderService = up_;
  s.slots.FileInfoService = files;
  s.slots.FaceService = faces;
  s.slots.SynchronizationService = std::make_shared<Marks>();
  model::User owner;
  owner.ID = 7;
  model::FaceListDescription a, c;
  // The descriptions are filled in through the captured references; their ids name the lists in
  // the steps below.
  ASSERT_FALSE(s.DoInNewContext([&](model::TVCContext& ctx) -> core::Error {
    a = TC_TRY(faces->CreateFaceListDescription(ctx, owner, "A", "", 0.5));
    c = TC_TRY(faces->CreateFaceListDescription(ctx, owner, "C", "", 0.5));
    return nullptr;
  }));
  // A form with one file, written by hand. The XB in the delimiter lines has to be the boundary
  // given to the reader, and the last line ends in two more dashes to close the form.
  std::string body =
      "--XB\r\nContent-Disposition: form-data; name=\"f\"; filename=\"Doe_Jane_Ops_1.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      bytes + "\r\n--XB--\r\n";
  io::StringReader in(body);
  http::MultipartReader mr(in, "XB");
  auto ctx = s.CreateContext();
  auto made = faces->BulkCreateFaces(*ctx, mr, a, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_EQ(made->size(), 1u) << s.sink->Text();
  // Kept from the first row, because the checks after the move and after the deletion ask for the
  // same stored file.
  std::string key = (*made)[0].File.FileInfo.Key;
  ASSERT_FALSE(
      s.DoInNewContext([&](model::TVCContext& t) { return faces->MoveFaces(t, owner, c.ID, {(*made)[0].ID}); }));
  // The old row is gone, the moved face holds the photograph.
  EXPECT_TRUE(up_->DownloadFile(key).ok());
  // The move gives the face a new row, and the call returns only an error, so the new id is read
  // back from list C, which holds this one face.
  int64_t moved = 0;
  ASSERT_FALSE(db_->Pool().QueryRow("SELECT id FROM face WHERE face_list_id = $1", c.ID).Scan(moved));
  // This was the last row with the key, so now the stored file has to go as well.
  ASSERT_FALSE(s.DoInNewContext([&](model::TVCContext& t) { return faces->DeleteManyFaces(t, owner, {moved}); }));
  auto gone = up_->DownloadFile(key);
  ASSERT_FALSE(gone.ok());
  // The 0 stands for an error of another kind: the comparison then fails instead of reading
  // through a null pointer.
  EXPECT_EQ(util::AsAppError(gone.error()) ? util::AsAppError(gone.error())->HTTPStatus : 0, 404);
}

// Tokens "domain:<id>" name a domain; every other token is refused.
class Tokens : public helper::testsupport::FakeAuthService {
 public:
  core::Result<model::CommonClaims> IntrospectJWT(model::DBContext&, const std::string& token) override {
    if (!token.starts_with("domain:")) return core::errors::New("token is invalid");
    model::CommonClaims c;
    c.UserID = 7;
    // The prefix is seven characters long, so "domain:17" leaves "17" and gives domain 17. What
    // follows the colon has to be a number, since stoll throws otherwise.
    c.DomainID = std::stoll(token.substr(7));
    return c;
  }
};

// The service calls the cloud back for requests without a signature; a test handler over
// Authorize answers as the cloud's route does.
class CalledBack : public RealUploader {
 protected:
  // The address is known by now: cloud_ is a member and already listens when SetUp asks for this
  // text.
  std::string AuthorizerEnv() override {
    return "UPLOADER_AUTHORIZER_TYPE=default\nUPLOADER_AUTHORIZER_URL=" + cloud_.URL();
  }
  void SetUp() override {
    RealUploader::SetUp();
    // A failed assertion in the base SetUp returns from that function only, so without this test
    // the lines below would go on with a null db_.
    if (HasFatalFailure() || IsSkipped()) return;
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    services_.db = *p;
    services_.slots.AuthService = std::make_shared<Tokens>();
    services_.slots.UploaderService = up_;
  }
  // Declared before cloud_, so the server is destroyed first and its handler cannot run on
  // services that are gone.
  helper::testsupport::FakeServices services_;
  // Plays the cloud's side of the callback. The body is a JSON map of header names to lists of
  // values; Authorize turns it into a quota or an error, and the answer is written in the form the
  // service reads.
  httptest::Server cloud_{[this](http::ResponseWriter& w, http::Request& r) {
    std::map<std::string, std::vector<std::string>> headers;
    auto body = io::ReadAll(*r.body);
    w.Header().Set("Content-Type", "application/json");
    if (!body.ok() || json::Unmarshal(*body, headers)) {
      w.WriteHeader(400);
      (void)w.Write(R"({"error":"bad body"})");
      return;
    }
    auto c = services_.CreateContext();
    auto q = up_->Authorize(*c, headers);
    if (!q.ok()) {
      const auto* e = util::AsAppError(q.error());
      // An error of the cloud's own kind keeps its status, which is how a refusal reaches the
      // service as such; anything else becomes 500.
      w.WriteHeader(e ? e->HTTPStatus : 500);
      (void)w.Write(json::Marshal(std::map<std::string, std::string>{{"error", q.error().Message()}}));
      return;
    }
    // A quota with a domain id is answered as the domain's, any other as the user's. For the token
    // domain:17 the type is "domain", the id the string "17", and the sizes are the numbers
    // 1073741824 and 32212254720.
    bool domain = q->DomainID.has_value();
    (void)w.Write(core::Sprintf(R"({"entityType":"%s","entityId":"%d","dailySize":%d,"monthlySize":%d})",
                                domain ? "domain" : "user", domain ? *q->DomainID : q->UserID.value_or(0),
                                domain ? q->DomainDailyQuota.value_or(0) : q->UserDailyQuota.value_or(0),
                                domain ? q->DomainMonthlyQuota.value_or(0) : q->UserMonthlyQuota.value_or(0)));
  }};
};

TEST_F(CalledBack, AnUnsignedUploadTakesTheQuotaOfItsToken) {
  std::string body = Bytes(4096, 6);
  // Without a token the callback refuses, and so does the service.
  io::StringReader in(body);
  // The empty quota names neither a domain nor a user, so this request has no signature and the
  // service asks the callback.
  auto refused = up_->UploadFile({.Name = "x.bin",
                                  .FileType = "mmexport",
                                  .MimeType = "application/octet-stream",
                                  .Size = 4096,
                                  .Body = &in,
                                  .Quota = model::StorageQuota{}});
  ASSERT_FALSE(refused.ok());
  const auto* e = util::AsAppError(refused.error());
  ASSERT_TRUE(e) << refused.error().Message();
  EXPECT_EQ(e->HTTPStatus, 403);
  // The text comes from Authorize and has passed through the callback, the service and the client
  // unchanged.
  EXPECT_EQ(e->ErrorStr, "auth token not provided");
  // With a domain's token the domain's quota applies, made on first use from its size.
  http::Client hc;
  // Built by hand to carry a token in its header. The slash of the MIME type is escaped as %2F
  // inside the query, and fileSize is the length of body.
  auto req = http::Request::New("POST",
                                "http://127.0.0.1:" + std::to_string(port_) +
                                    "/api/v1/uploader/file?name=x.bin&type=mmexport&mimeType=application%2Foctet-stream"
                                    "&fileSize=4096",
                                body);
  ASSERT_TRUE(req.ok());
  req->header.Set("Authorization", "Bearer domain:17");
  req->header.Set("Content-Type", "application/octet-stream");
  auto resp = hc.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->status_code, 200) << *io::ReadAll(*(*resp)->body);
  // The row was not inserted by SetUp. Its daily figure equals the domain's mm_size of 1073741824,
  // and the monthly one is 30 times that.
  int64_t daily = 0, monthly = 0;
  ASSERT_FALSE(db_->Pool()
                   .QueryRow("SELECT domain_daily_quota, domain_monthly_quota FROM storage_quota WHERE domain_id = 17")
                   .Scan(daily, monthly));
  EXPECT_EQ(daily, 1073741824);
  EXPECT_EQ(monthly, 32212254720);
}

}  // namespace
}  // namespace local_tarvocloud::service::uploader
