// Exported media files, the shared download, plate lists, the upload service's callback
// and the mail hook, through the web API over the real services.
#include "local-tarvocloud/model/files.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/lpr/lpr_internal.h"
#include "local-tarvocloud/service/uploader/uploader.h"
#include "local-tarvocloud/util/excel.h"
#include "platform/crypto/hash.h"
#include "platform/http/client.h"
#include "platform/net/net.h"
#include "testing/subprocess/subprocess.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::Headers;
using cloud::testing::Reply;
using cloud::testing::WebTest;
using v3::testing::At;

const json::Value& El(const json::Value& v, size_t i) { return v.AsArray()[i]; }

std::vector<std::string> Strings(const json::Value& array, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& e : array.AsArray()) out.push_back(At(e, key).AsString());
  return out;
}

// The tests send many requests as one user: limits that never refuse them.
const std::map<std::string, std::string> kRoomyLimits = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1000"},
                                                         {"TARVOCLOUD_RATE_LIMIT_BURST", "1000"}};

class FileRoutes : public WebTest {
 protected:
  cloud::testing::EngineOptions WebOptions() override { return {.env = kRoomyLimits}; }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    if (!engine_) return;
    alice_ = E().CreateUser();
    bob_ = E().CreateUser();
    domain_ = E().CreateDomain(alice_);
  }
  void TearDown() override {
    for (auto& u : undo_) u();
    WebTest::TearDown();
  }
  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return E().Services().DoInNewContext(fn); }
  // An exported file of the domain as an on-site server leaves it, stored through a double.
  model::MmExportFile Export(const model::Domain& d, const std::string& name, const std::string& mime) {
    auto undo = E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(uploader_));
    model::MmExportFile f;
    f.Reason = "alarm";
    f.File.FileInfo.OriginalName = name;
    f.File.FileInfo.MimeType = mime;
    f.File.FileInfo.Size = 3;
    f.File.FileInfo.DomainID = d.ID;
    f.File.FileInfo.OwnerID = d.UserID.value_or(0);
    // The file service keeps its own scope.
    auto c = E().Services().CreateContext();
    io::StringReader content("abc");
    auto out = c->Services().FileService()->UploadMMExportFile(*c, d.ID, f, content);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    undo();
    return out.ok() ? *out : model::MmExportFile{};
  }
  void Member(const model::Domain& d, const model::User& u, bool admin) {
    ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      auto& roles = *c.Services().RoleService();
      model::User owner;
      owner.ID = d.UserID.value_or(0);
      if (admin) {
        auto r = TC_TRY(roles.FindOrCreateDefaultRole(c, d));
        TC_TRY(roles.AssignRole(c, model::User{}, u, r));
      } else {
        TC_TRY(roles.CreateAndAssignRole(c, owner, u, d, "viewer-" + std::to_string(u.ID)));
      }
      return nullptr;
    }));
  }
  Reply As(const model::User& u, const std::string& method, const std::string& path, const std::string& body = "") {
    return Api(method, path, body, Auth(u));
  }

  std::shared_ptr<v3::testing::UploaderDouble> uploader_ = std::make_shared<v3::testing::UploaderDouble>();
  std::vector<std::function<void()>> undo_;
  model::User alice_, bob_;
  model::Domain domain_;
};

TEST_F(FileRoutes, ADomainsFilesAreFilteredByKindAndPaged) {
  Export(domain_, "a.pdf", "application/pdf");
  Export(domain_, "b.jpg", "image/jpeg");
  Export(domain_, "c.mp4", "video/mp4");
  Export(domain_, "d.mkv", "video/x-matroska");
  Export(E().CreateDomain(bob_), "theirs.pdf", "application/pdf");
  const std::string base = "/domains/" + std::to_string(domain_.ID) + "/files";
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;
    int64_t total;
  };
  std::vector<Case> cases = {
      {"?sort=name", 200, {"a.pdf", "b.jpg", "c.mp4", "d.mkv"}, 4},
      {"?sort=-name&filter[fileType]=pdf,video", 200, {"d.mkv", "c.mp4", "a.pdf"}, 3},
      {"?sort=name&filter[fileType]=image", 200, {"b.jpg"}, 1},
      {"?sort=name&page[limit]=2&page[offset]=1", 200, {"b.jpg", "c.mp4"}, 4},
      {"?sort=name&filter[name]=c.mp", 200, {"c.mp4"}, 1},
      {"?filter[fileType]=pdf,audio", 400, {}, 0},
  };
  for (const auto& tc : cases) {
    auto r = As(alice_, "GET", base + tc.query);
    ASSERT_EQ(r.status, tc.status) << tc.query << ": " << r.body;
    json::Value v = r.JSON();
    if (tc.status != 200) {
      EXPECT_EQ(At(v, "messageKey").AsString(), "unknown.field") << r.body;
      continue;
    }
    EXPECT_EQ(Strings(At(v, "resultObject"), "name"), tc.names) << tc.query;
    EXPECT_EQ(At(v, "totalCount").AsInt(), tc.total) << tc.query;
    EXPECT_EQ(At(v, "countInPage").AsInt(), static_cast<int64_t>(tc.names.size())) << tc.query;
  }
  EXPECT_EQ(As(bob_, "GET", base).status, 403);
}

TEST_F(FileRoutes, MetadataNeedsARoleAndDeletionTheAdministrator) {
  auto f = Export(domain_, "a.pdf", "application/pdf");
  auto theirs = Export(E().CreateDomain(bob_), "b.pdf", "application/pdf");
  auto viewer = E().CreateUser();
  Member(domain_, viewer, false);
  const std::string path = "/files/" + std::to_string(f.ID);

  auto meta = As(viewer, "GET", path);
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(At(meta.JSON(), "resultObject.name").AsString(), "a.pdf");
  EXPECT_EQ(At(meta.JSON(), "resultObject.mimeType").AsString(), "application/pdf");
  EXPECT_EQ(At(meta.JSON(), "resultObject.domainId").AsInt(), domain_.ID);

  struct Case {
    model::User who;
    std::string method, path;
    int status;
    std::string key;
  };
  std::vector<Case> refused = {
      {viewer, "DELETE", path, 403, "not.authenticated"},
      {alice_, "GET", "/files/" + std::to_string(theirs.ID), 403, "error.file.export.meta"},
      {alice_, "DELETE", "/files/" + std::to_string(theirs.ID), 403, "not.authenticated"},
      {bob_, "GET", path, 403, "error.file.export.meta"},
  };
  for (const auto& tc : refused) {
    auto r = As(tc.who, tc.method, tc.path);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << ": " << r.body;
    EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), tc.key) << r.body;
  }

  auto gone = As(alice_, "DELETE", path);
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_EQ(At(gone.JSON(), "resultObject.id").AsInt(), f.ID);
  // A deleted file belongs to no domain any more: the checks refuse it like a stranger's.
  EXPECT_EQ(As(alice_, "DELETE", path).status, 403);
  EXPECT_EQ(As(alice_, "GET", path).status, 403);
  auto bad = As(alice_, "GET", "/files/abc");
  EXPECT_EQ(bad.status, 403) << bad.body;
  auto listed = As(alice_, "GET", "/domains/" + std::to_string(domain_.ID) + "/files");
  EXPECT_EQ(At(listed.JSON(), "totalCount").AsInt(), 0) << listed.body;
}

TEST_F(FileRoutes, ADownloadRedirectsAMemberToTheSignedLinkAndHidesTheRest) {
  auto f = Export(domain_, "clip.mp4", "video/mp4");
  auto viewer = E().CreateUser();
  Member(domain_, viewer, false);
  const std::string path = "/download/files/" + std::to_string(f.ID);
  auto ok = As(viewer, "GET", path);
  ASSERT_EQ(ok.status, 307) << ok.body;
  std::string location = ok.header.Get("Location");
  EXPECT_EQ(location.rfind("https://web.example/api/v1/uploader/file/", 0), 0u) << location;
  EXPECT_NE(location.find("uploaderSign="), std::string::npos) << location;
  std::string raw = E().AccessToken(alice_, "", false);
  EXPECT_EQ(Api("GET", path + "?authToken=" + raw).status, 307);

  struct Case {
    std::string name, path;
    Headers headers;
  };
  std::vector<Case> hidden = {
      {"no token", path, {}},
      {"no role", path, Auth(bob_)},
      {"bad token", path, {{"Authorization", "Bearer nonsense"}}},
      {"not a number", "/download/files/abc", Auth(alice_)},
      {"no such file", "/download/files/999999", Auth(alice_)},
  };
  for (const auto& tc : hidden) {
    auto r = Api("GET", tc.path, "", tc.headers);
    EXPECT_EQ(r.status, 404) << tc.name;
    EXPECT_EQ(r.body, "Not found") << tc.name;
  }
  ASSERT_EQ(As(alice_, "DELETE", "/files/" + std::to_string(f.ID)).status, 200);
  auto after = As(alice_, "GET", path);
  EXPECT_EQ(after.status, 404) << after.body;
}

// On-site servers that answer with their plate lists, or fail.
class TvrLists : public model::testsupport::TVRServerClientStub {
 public:
  std::map<int64_t, std::vector<model::LPRListWithNumbers>> lists;
  core::Result<std::vector<model::LPRListWithNumbers>> GetLPRLists(const model::Domain& d) override {
    auto it = lists.find(d.ID);
    if (it == lists.end()) return core::errors::New("domain is not connected");
    return it->second;
  }
};

TEST_F(FileRoutes, PlateListsComeFromEveryConnectedServerOfTheUser) {
  auto tvr = std::make_shared<TvrLists>();
  auto second = E().CreateDomain(alice_);
  E().CreateDomain(alice_);  // offline
  tvr->lists[domain_.ID] = {{"l1", "Staff", "", 0.5, {"n1", "n2"}}};
  tvr->lists[second.ID] = {{"l2", "Guests", "g", 0.9, {}}};
  undo_.push_back(E().Replace(&model::ServiceSlots::TVRServerClient, std::shared_ptr<model::TVRServerClient>(tvr)));
  auto r = As(alice_, "GET", "/lists/lpr");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Strings(At(r.JSON(), "resultObject"), "name"), (std::vector<std::string>{"Staff", "Guests"}));
  auto none = As(bob_, "GET", "/lists/lpr");
  EXPECT_EQ(none.body, R"({"result":"Ok","statusCode":200,"resultObject":[]})");
}

TEST_F(FileRoutes, TheAnalyticsProgramReadsAUsersStoredPlateLists) {
  auto none = Raw("GET", "/tvc/v1/lprLists?userId=" + std::to_string(bob_.ID));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, "null");
  EXPECT_EQ(Raw("GET", "/tvc/v1/lprLists").status, 500);
  auto c = E().Services().CreateContext();
  for (const char* name : {"b", "a", "c"}) {
    auto made = c->Services().LPRService()->CreateLPRList(*c, alice_, {.Name = name, .Description = "", .Score = 0.5});
    ASSERT_TRUE(made.ok()) << made.error().Message();
  }
  auto r = Raw("GET", "/tvc/v1/lprLists?userId=" + std::to_string(alice_.ID) + "&page[limit]=2&page[offset]=x");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  ASSERT_EQ(v.size(), 2u) << r.body;
  EXPECT_EQ(Strings(v, "lprList.name"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(At(El(v, 0), "lprList.ownerId").AsInt(), alice_.ID);
  EXPECT_EQ(El(v, 0).Find("role"), nullptr) << r.body;
  EXPECT_EQ(At(El(v, 0), "lprList").Find("description"), nullptr) << r.body;
  EXPECT_EQ(At(El(v, 0), "lprList.vmsId").AsString().size(), 36u) << r.body;
  // A page that cannot be meant is the default one.
  auto negative =
      Raw("GET", "/tvc/v1/lprLists?userId=" + std::to_string(alice_.ID) + "&page[limit]=-5&page[offset]=-1");
  ASSERT_EQ(negative.status, 200) << negative.body;
  EXPECT_EQ(Strings(negative.JSON(), "lprList.name"), (std::vector<std::string>{"a", "b", "c"}));
}

// A plate list from the first number to the on-site server: Cyrillic look-alikes folded,
// a workbook in and out, a viewer refused the export, the analytics program's read.
TEST_F(FileRoutes, PlatesFromTheListToTheOnSiteServer) {
  constexpr std::string_view kXLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  Headers alice = Auth(alice_);
  auto made = E().Do("POST", "/lpr/list", R"({"name":"Staff","description":"cars"})", alice);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string list = "/lpr/list/" + std::to_string(At(made.JSON(), "id").AsInt());
  auto added = E().Do("POST", list + "/number", R"([{"number":"а123вс77"}])", alice);
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(At(El(added.JSON(), 0), "number").AsString(), "A123BC77");

  model::LPRNumber row;
  row.Number = "B777OP";
  auto book = service::lpr::internal::WriteNumbersWorkbook({row});
  ASSERT_TRUE(book.ok()) << book.error().Message();
  Headers upload = alice;
  upload["Content-Type"] = std::string(kXLSX);
  ASSERT_EQ(E().Do("POST", list + "/excel", *book, upload).status, 201);
  auto exported = E().Do("GET", list + "/excel", "", alice);
  ASSERT_EQ(exported.status, 200) << exported.body;
  io::StringReader in(exported.body);
  auto rows = util::ParseExcel(in);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(*rows, (std::map<std::string, std::string>{{"A123BC77", ""}, {"B777OP", ""}}));

  auto shared = E().Do("POST", "/lpr/share",
                       R"({"lprListIds":[)" + std::to_string(At(made.JSON(), "id").AsInt()) +
                           R"(],"users":[{"email":")" + bob_.Email + R"(","role":"view"}]})",
                       alice);
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(E().Do("GET", list + "/excel", "", Auth(bob_)).status, 403);
  auto bobs = Raw("GET", "/tvc/v1/lprLists?userId=" + std::to_string(bob_.ID));
  ASSERT_EQ(bobs.status, 200) << bobs.body;
  ASSERT_EQ(bobs.JSON().size(), 1u) << bobs.body;
  EXPECT_EQ(At(El(bobs.JSON(), 0), "role").AsString(), "view");
  EXPECT_EQ(At(El(bobs.JSON(), 0), "fromEmail").AsString(), alice_.Email);

  auto diff = E().Do("GET", "/lpr/diff?serverName=node-1", "", {{"Authorization", E().DomainToken(domain_)}});
  ASSERT_EQ(diff.status, 200) << diff.body;
  std::vector<std::string> numbers = Strings(At(At(diff.JSON(), "numbers"), "changed"), "number");
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"A123BC77", "B777OP"})) << diff.body;
}

TEST_F(FileRoutes, TheUploadCallbackNamesWhoseQuotaARequestUses) {
  const std::string token = E().AccessToken(alice_, "", false);
  const std::string domain_token = E().DomainToken(domain_, false);
  struct Case {
    std::string name, body;
    int status;
    std::string entity, error;
  };
  std::vector<Case> cases = {
      {"nothing", "{}", 400, "", "outer.request.parameters.not.provided"},
      {"bare bearer", R"({"Authorization":["Bearer "]})", 403, "", "auth token not provided"},
      {"lower-case name", R"({"authorization":["Bearer )" + token + R"("]})", 403, "", "auth token not provided"},
      {"header", R"({"Authorization":["Bearer )" + token + R"("]})", 200, "user", ""},
      {"query token", R"({"Authorization":[""],"authToken":[")" + token + R"("]})", 200, "user", ""},
      {"domain token", R"({"Authorization":[")" + domain_token + R"("]})", 200, "domain", ""},
      {"not json", "[", 400, "", ""},
  };
  for (const auto& tc : cases) {
    auto r = Api("POST", "/uploader/auth", tc.body);
    ASSERT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    json::Value v = r.JSON();
    if (tc.status == 200) {
      EXPECT_EQ(At(v, "entityType").AsString(), tc.entity) << r.body;
      int64_t id = tc.entity == "user" ? alice_.ID : domain_.ID;
      EXPECT_EQ(At(v, "entityId").AsString(), std::to_string(id)) << r.body;
      EXPECT_TRUE(At(v, "dailySize").IsNumber()) << r.body;
      EXPECT_TRUE(At(v, "monthlySize").IsNumber()) << r.body;
      EXPECT_FALSE(r.header.Get("X-Request-Id").empty());
      continue;
    }
    EXPECT_EQ(At(v, "httpStatus").AsInt(), tc.status) << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(At(v, "error").AsString(), tc.error) << r.body;
    }
    if (tc.status == 403) {
      EXPECT_EQ(At(v, "description").AsString(), "client activity is forbidden") << r.body;
    }
    EXPECT_EQ(v.Find("result"), nullptr) << r.body;
  }
  auto forged = Api("POST", "/uploader/auth", R"({"Authorization":["Bearer )" + token + R"(x"]})");
  EXPECT_EQ(forged.status, 403) << forged.body;
  EXPECT_FALSE(At(forged.JSON(), "error").AsString().empty());
  auto outside = Api("POST", "/uploader/auth", "{}", {{"X-Forwarded-For", "203.0.113.9"}});
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, "");
}

TEST_F(FileRoutes, AHookWithoutConfiguredCredentialsAdmitsNobody) {
  for (const auto& cred : {std::string(":"), std::string("a:b")}) {
    auto r = Api("POST", "/mailjetEvents", "[]", {{"Authorization", "Basic " + crypto::Base64Encode(cred)}});
    EXPECT_EQ(r.status, 403) << cred;
    EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), "basic auth not valid") << r.body;
  }
}

// The built upload service with the cloud as its authorizer: an unsigned request is
// admitted or refused by what the callback answers for its token.
class UploadServiceAsksTheCloud : public FileRoutes {
 protected:
  void SetUpDatabase() override {
    FileRoutes::SetUpDatabase();
    if (!engine_) return;
    port_ = std::to_string(tctest::subprocess::FreePort());
    dir_ = ::testing::TempDir() + "/web-uploader-" + core::NewUUID().substr(0, 8);
    std::filesystem::create_directories(dir_ + "/store");
    std::ofstream(dir_ + "/env") << "UPLOADER_DB_URL=" << DB().URL() << "\nUPLOADER_LOG_DIR=" << dir_
                                 << "\nUPLOADER_REQUESTS_SIGN_SECRET=web-sign\nUPLOADER_AUTHORIZER_TYPE=default"
                                 << "\nUPLOADER_AUTHORIZER_URL=" << E().URL() << "/api/v1"
                                 << "\nUPLOADER_NATS_THUMBS_WORKERS_COUNT=0\nUPLOADER_STORAGE_TYPE=local"
                                 << "\nUPLOADER_LOCAL_STORAGE_DIR=" << dir_ << "/store\nUPLOADER_PORT=" << port_
                                 << "\nHOSTNAME=web-host\n";
    std::string prog = tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader");
    auto child = tctest::subprocess::Child::Start(
        {"/bin/sh", "-c", "exec \"$0\" -env-file \"$1\" >\"$2\" 2>&1", prog, dir_ + "/env", dir_ + "/stdout"});
    ASSERT_TRUE(child.ok()) << child.error().Message();
    child_ = std::move(*child);
    http::Client hc;
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      auto r = hc.Get(Base() + "/heartbeat?hostname=web-host");
      up = r.ok() && (*r)->status_code == 200;
      if (!up && child_->Wait(50 * core::Millisecond)) break;
    }
    ASSERT_TRUE(up) << "the upload service did not come up";
  }
  void TearDown() override {
    if (child_) {
      child_->Kill(SIGTERM);
      if (!child_->Wait(10 * core::Second)) child_->Kill(SIGKILL);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    FileRoutes::TearDown();
  }
  std::string Base() const { return "http://127.0.0.1:" + port_ + "/api/v1/uploader"; }
  Reply Upload(const std::string& authorization, const std::string& body) {
    auto req = http::Request::New(
        "POST", Base() + "/file?name=n&type=t&mimeType=text/plain&fileSize=" + std::to_string(body.size()), body);
    Reply out;
    if (!req.ok()) return out;
    req->header.Set("Content-Type", "application/octet-stream");
    if (!authorization.empty()) req->header.Set("Authorization", authorization);
    http::Client hc;
    auto resp = hc.Do(*req);
    if (!resp.ok()) return out;
    out.status = (*resp)->status_code;
    auto b = io::ReadAll(*(*resp)->body);
    if (b.ok()) out.body = *b;
    return out;
  }
  std::string port_, dir_;
  std::unique_ptr<tctest::subprocess::Child> child_;
};

TEST_F(UploadServiceAsksTheCloud, AlicesTokenIsAdmittedAndAForgedOneRefused) {
  auto alice = Upload(E().AccessToken(alice_), "hello");
  EXPECT_EQ(alice.status, 200) << alice.body;
  // The domain's quota applies to its own token: the test domain has none to spend.
  auto domain = Upload(E().DomainToken(domain_), "hello");
  EXPECT_EQ(domain.status, 413) << domain.body;
  EXPECT_NE(domain.body.find("daily quota"), std::string::npos) << domain.body;
  auto forged = Upload(E().AccessToken(alice_) + "x", "hello");
  EXPECT_EQ(forged.status, 403) << forged.body;
  auto none = Upload("", "hello");
  EXPECT_EQ(none.status, 403) << none.body;
  EXPECT_NE(none.body.find("auth token not provided"), std::string::npos) << none.body;
}

TEST_F(UploadServiceAsksTheCloud, ADownloadRedirectLeadsToTheStoredBytes) {
  auto real = service::uploader::NewDefaultUploader(service::uploader::Settings{
      .BasePath = "http://127.0.0.1:" + port_, .UploaderAddress = "127.0.0.1:" + port_, .SignSecret = "web-sign"});
  ASSERT_TRUE(real.ok()) << real.error().Message();
  undo_.push_back(E().Replace(&model::ServiceSlots::UploaderService, *real));
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET mm_size = 1073741824 WHERE id = $1", domain_.ID).error());
  std::string bytes;
  for (int i = 0; i < 70000; i++) bytes.push_back(static_cast<char>(i * 7 % 256));
  model::MmExportFile f;
  f.Reason = "alarm";
  f.File.FileInfo.OriginalName = "report.pdf";
  f.File.FileInfo.MimeType = "application/pdf";
  f.File.FileInfo.Size = static_cast<int64_t>(bytes.size());
  f.File.FileInfo.DomainID = domain_.ID;
  f.File.FileInfo.OwnerID = alice_.ID;
  auto c = E().Services().CreateContext();
  io::StringReader content(bytes);
  auto stored = c->Services().FileService()->UploadMMExportFile(*c, domain_.ID, f, content);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();

  auto r = Api("GET", "/download/files/" + std::to_string(stored->ID), "", Auth(alice_));
  ASSERT_EQ(r.status, 307) << r.body;
  std::string location = r.header.Get("Location");
  ASSERT_EQ(location.rfind(Base() + "/file/", 0), 0u) << location;
  http::Client hc;
  auto got = hc.Get(location);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->status_code, 200);
  auto body = io::ReadAll(*(*got)->body);
  ASSERT_TRUE(body.ok());
  EXPECT_TRUE(*body == bytes) << body->size() << " bytes";
}

class MailHook : public FileRoutes {
 protected:
  cloud::testing::EngineOptions WebOptions() override {
    auto env = kRoomyLimits;
    env["TARVOCLOUD_EMAIL_MAILJET_HOOK_USER"] = "hook";
    env["TARVOCLOUD_EMAIL_MAILJET_HOOK_PASSWORD"] = "s3cret";
    return {.env = env};
  }
  static Headers Basic(const std::string& user, const std::string& password) {
    return {{"Authorization", "Basic " + crypto::Base64Encode(user + ":" + password)}};
  }
  std::vector<std::string> Blocked() {
    std::vector<std::string> out;
    auto rows = E().DB().Query("SELECT email FROM blocked_email ORDER BY email");
    EXPECT_TRUE(rows.ok());
    while (rows.ok() && rows->Next()) {
      std::string e;
      EXPECT_FALSE(rows->Scan(e));
      out.push_back(e);
    }
    return out;
  }
};

TEST_F(MailHook, OnlyTheHookCredentialsPass) {
  struct Case {
    std::string name;
    Headers headers;
    std::string key;
  };
  std::vector<Case> cases = {
      {"none", {}, "basic auth not specified"},
      {"not basic", {{"Authorization", "Bearer hook"}}, "basic auth not specified"},
      {"wrong password", Basic("hook", "s3cre"), "basic auth not valid"},
      {"wrong user", Basic("Hook", "s3cret"), "basic auth not valid"},
  };
  for (const auto& tc : cases) {
    auto r = Api("POST", "/mailjetEvents", R"([{"event":"bounce","email":"x@example.com"}])", tc.headers);
    EXPECT_EQ(r.status, 403) << tc.name;
    EXPECT_EQ(At(r.JSON(), "messageKey").AsString(), tc.key) << tc.name << ": " << r.body;
  }
  EXPECT_TRUE(Blocked().empty());
}

TEST_F(MailHook, BlockingEventsBlockTheirAddressOnce) {
  auto h = Basic("hook", "s3cret");
  auto single = Api("POST", "/mailjetEvents", R"({"event":"bounce","email":"x@example.com"})", h);
  EXPECT_EQ(single.status, 400);
  EXPECT_EQ(single.body, "null");
  auto empty = Api("POST", "/mailjetEvents", "[]", h);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  auto r = Api("POST", "/mailjetEvents",
               R"([{"event":"bounce","email":"  Mixed.Case@Example.COM "},)"
               R"({"event":"blocked","email":"blocked@example.com"},)"
               R"({"event":"spam","email":"spam@example.com"},{"event":"unsub","email":"unsub@example.com"},)"
               R"({"event":"open","email":"open@example.com"},{"event":"sent","email":"sent@example.com"},)"
               R"({"email":"no-kind@example.com"},{"event":"bounce"},{"event":"bounce","email":7},)"
               R"({"event":"spam","email":"spam@example.com"}])",
               h);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Blocked(), (std::vector<std::string>{"blocked@example.com", "mixed.case@example.com", "no-kind@example.com",
                                                 "spam@example.com", "unsub@example.com"}));
}

class VsaasMailHook : public MailHook {
 protected:
  cloud::testing::EngineOptions WebOptions() override {
    auto o = MailHook::WebOptions();
    o.vsaas = true;
    o.env["VSAAS_MODE"] = "true";
    return o;
  }
};

TEST_F(VsaasMailHook, TheHookAndTheFilesAreNotRoutedInVsaasMode) {
  auto r = Api("POST", "/mailjetEvents", "[]", Basic("hook", "s3cret"));
  EXPECT_EQ(r.status, 404);
  for (const std::string path : {"/files/1", "/download/files/1", "/domains/1/files"})
    EXPECT_EQ(Api("GET", path, "", Auth(alice_)).status, 404) << path;
  // The plate lists and the face lists exist in both modes.
  EXPECT_EQ(Api("GET", "/lists/lpr", "", Auth(alice_)).status, 200);
  EXPECT_EQ(Api("GET", "/faceLists", "", Auth(alice_)).status, 200);
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
