// Replies go out only after the commit: a request whose COMMIT fails is answered 500 in its
// group's envelope, keeps nothing of its changes and has none of its after-effects (mail,
// removed photographs, the signed reply of a connection). The commit is made to fail by a
// deferred constraint trigger, so every statement of the request succeeds and only the
// COMMIT itself is refused by the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/tvn/testing/onsite.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/url/url.h"

namespace local_tarvocloud::handler::cloud::testing {
namespace {

namespace onsite = tvn::testing;
using v3::testing::At;

std::string Str(int64_t v) { return std::to_string(v); }

// The upload double that also answers the quota of a user, as face uploads ask.
class Uploads : public v3::testing::UploaderDouble {
 public:
  core::Result<model::StorageQuota> GetQuotaForUser(model::TVCContext&, int64_t) override {
    return model::StorageQuota{};
  }
};

class Commit : public WebTest {
 protected:
  void SetUpDatabase() override {
    mail_ = Recorder::Subscribe("cloud.notification.email");
    ASSERT_NE(mail_, nullptr);
    WebTest::SetUpDatabase();
    // A fatal assertion in the base returns from the base's own function only; without this check
    // the lines below would go on with an engine that may not have been set up.
    if (HasFatalFailure()) return;
    // Replace hands back the function that restores the slot, and TearDown runs it. The cast is
    // needed because the slot holds the base type, while uploader_ keeps the concrete one so that
    // tests can call Deleted().
    undo_.push_back(E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(uploader_)));
    // Domain ids of their own: the shared Redis keeps node reports by domain id for a minute.
    std::random_device rd;
    // Starts lie 1000 apart: a draw of 7 gives 1,007,000 and a draw of 8 gives 1,008,000, so runs
    // with different draws do not overlap within their first thousand domains. The largest start
    // is past 32 bits, hence the cast before the multiplication.
    int64_t start = 1'000'000 + static_cast<int64_t>(rd() % 1'000'000'000u) * 1000;
    ASSERT_FALSE(E().DB().Exec("SELECT setval('domain_id_seq', $1)", start).error());
    // The function does nothing until FailCommitsOn ties it to a table. An exception raised
    // without a code carries SQLSTATE P0001, which the backend API's fault bodies below show.
    ASSERT_FALSE(E().DB()
                     .Exec("CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS "
                           "$$ BEGIN RAISE EXCEPTION 'refused at commit'; END $$")
                     .error());
  }
  void TearDown() override {
    for (auto& u : undo_) u();
    WebTest::TearDown();
  }

  // Until the returned function runs, every transaction that wrote to table fails at COMMIT.
  std::function<void()> FailCommitsOn(const std::string& table) {
    const std::string name = "refuse_" + table;
    // A deferred trigger must be a constraint trigger, which PostgreSQL allows only as AFTER and
    // FOR EACH ROW. It is therefore queued per row: a statement that touches no row of the table
    // leaves the COMMIT alone. Table and trigger names cannot be query parameters, so they are
    // joined into the text.
    EXPECT_FALSE(E().DB()
                     .Exec("CREATE CONSTRAINT TRIGGER " + name + " AFTER INSERT OR UPDATE OR DELETE ON " + table +
                           " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()")
                     .error());
    // The caller has to run this: the trigger is not in undo_, so TearDown does not drop it. It
    // captures this and must run while the fixture lives.
    return [this, name, table] { EXPECT_FALSE(E().DB().Exec("DROP TRIGGER " + name + " ON " + table).error()); };
  }

  int64_t Count(const std::string& sql, int64_t arg) {
    // Starting from -1 keeps a failed query from passing as a count of zero.
    int64_t n = -1;
    EXPECT_FALSE(E().DB().QueryRow(sql, arg).Scan(n)) << sql;
    return n;
  }
  int64_t Count(const std::string& sql, const std::string& arg) {
    int64_t n = -1;
    EXPECT_FALSE(E().DB().QueryRow(sql, arg).Scan(n)) << sql;
    return n;
  }
  size_t MailsTo(const std::string& address) {
    size_t n = 0;
    for (const auto& m : mail_->Messages()) n += m.find(address) != std::string::npos;
    return n;
  }

  core::Error Tx(const std::function<core::Error(model::TVCContext&)>& fn) { return E().Services().DoInNewContext(fn); }
  model::FaceListDescription List(const model::User& owner, const std::string& name) {
    model::FaceListDescription l;
    // The result leaves through the captured variable, since the callback can return only an
    // error. When the service fails, TC_TRY returns early, l stays empty and the expectation
    // around Tx reports it. The return type is spelled out because the body returns both an error
    // and nullptr.
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      l = TC_TRY(c.Services().FaceService()->CreateFaceListDescription(c, owner, name, "about " + name, 0.5));
      return nullptr;
    }));
    return l;
  }
  // A face whose photograph the upload double holds under "key-<name>".
  model::FaceDescription Face(const model::FaceListDescription& l, const std::string& name) {
    model::FaceDescription f;
    f.FaceListID = l.ID;
    f.FaceListVmsID = l.VmsID;
    f.VmsID = "vms-" + name + "-" + Str(l.ID);
    f.Name = name;
    // For "Ann" the key is "key-Ann", the one the deletion case expects to see removed.
    f.File.FileInfo.Key = "key-" + name;
    f.File.FileInfo.OwnerID = l.OwnerID;
    f.File.FileInfo.CreationTime = core::Time::Date(2026, 1, 1);
    f.File.FileInfo.MimeType = "image/jpeg";
    f.File.FileInfo.OriginalName = name + ".jpg";
    model::FaceDescription out;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      out = TC_TRY(c.Services().FaceService()->CreateFaceDescription(c, f));
      return nullptr;
    }));
    return out;
  }
  std::string AddCode(const model::User& u) {
    std::string code;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      code = TC_TRY(c.Services().UserService()->GetOrGenerateDomainAddToken(c, u));
      return nullptr;
    }));
    return code;
  }

  std::unique_ptr<Recorder> mail_;
  std::shared_ptr<Uploads> uploader_ = std::make_shared<Uploads>();
  std::vector<std::function<void()>> undo_;
};

// The envelope of a fault of ours that carries no status of its own, as a refused COMMIT.
constexpr std::string_view kFault = R"({"Body":{"result":"Error","error":"internal.server.error"}})";

// Each case sends one request twice: first while the trigger refuses the commit, then with the
// trigger gone. The cases run in order on a shared owner, domain, list and uploader, so a new case
// must not disturb what later ones count.
TEST_F(Commit, AFailedCommitIsAnErrorAndLeavesNothingBehind) {
  auto owner = E().CreateUser();
  auto d = E().CreateDomain(owner, "Before");
  auto site = E().CreateDomain(owner, "Reporting");
  auto list = List(owner, "Staff");
  auto face = Face(list, "Ann");
  // One user per flow: the cases count sessions and tokens by user id or address, so a shared user
  // would carry rows from one case into the next.
  auto forgetful = E().CreateUser();
  auto signing_in = E().CreateUser();
  auto backend_user = E().CreateUser();
  auto backend_forgetful = E().CreateUser();
  const std::string newcomer = E().UniqueEmail("newcomer");
  // The same code goes into both attempts to connect, so the second succeeds only if the refused
  // one did not use it up.
  const std::string code = AddCode(owner);
  ASSERT_FALSE(code.empty());
  onsite::KeyAgreement dh, browser_dh;
  json::Value connect;
  connect["userToken"] = json::Value(code);
  connect["publicA"] = json::Value(dh.PublicA());
  connect["name"] = json::Value("Site A");

  // Cases are filled in member order. The two strings at the end have defaults and can be left
  // out, but a case whose success looks different has to spell out the fault as well, because it
  // comes before ok.
  struct Case {
    // The table must be one the request writes to, or the trigger never fires and the first
    // attempt succeeds. Deleting a face, for one, is refused through file_info, not through face.
    std::string name, table;
    std::function<Reply()> send;
    int ok_status;
    // What the database and the after-effects show, committed or not.
    std::function<void(bool committed)> state;
    // The fault's body and a piece of the success's, in the group's own form.
    std::string fault = std::string(kFault), ok = R"("result":"Ok")";
  };
  std::vector<Case> cases = {
      {"rename a domain", "domain",
       [&] { return Api("PATCH", "/domains/" + Str(d.ID), R"({"newName":"After"})", Auth(owner)); }, 200,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = $1 AND name = 'After'", d.ID), committed ? 1 : 0);
       }},
      {"change a face list", "face_list",
       [&] { return Api("PATCH", "/faceLists/" + Str(list.ID), R"({"name":"Guests"})", Auth(owner)); }, 200,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM face_list WHERE id = $1 AND name = 'Guests'", list.ID),
                   committed ? 1 : 0);
       }},
      {"make a face list", "face_list",
       [&] { return Api("POST", "/faceLists", R"({"name":"Fresh","description":"","score":0.7})", Auth(owner)); }, 201,
       [&](bool committed) {
         // The count would be 2 after the second attempt if the refused one had left its row.
         EXPECT_EQ(Count("SELECT count(*) FROM face_list WHERE name = $1", std::string("Fresh")), committed ? 1 : 0);
       }},
      {"delete a face", "file_info", [&] { return Api("DELETE", "/faces/" + Str(face.ID), "", Auth(owner)); }, 200,
       [&](bool committed) {
         // The photograph goes with the committed deletion and never before it.
         EXPECT_EQ(uploader_->Deleted(), committed ? std::vector<std::string>{"key-Ann"} : std::vector<std::string>{});
         // Ann is the only face of the list so far, so the total goes from 1 to 0. The exact
         // comparison of removed keys above also needs this case to run before the uploads, which
         // add keys of their own.
         auto r = Api("GET", "/faceLists/" + Str(list.ID) + "/faces", "", Auth(owner));
         EXPECT_EQ(At(r.JSON(), "resultObject.totalCount").AsInt(), committed ? 0 : 1) << r.body;
       }},
      {"ask for a password recovery", "token_confirm",
       [&] { return Api("POST", "/users/passwordRecovery", R"({"email":")" + forgetful.Email + R"("})"); }, 201,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM token_confirm WHERE email = $1", forgetful.Email), committed ? 1 : 0);
         // Mail arrives in its own time, so the committed run waits for it before counting. The
         // refused run has nothing to wait for; a late mail from it could still raise the second
         // count to 2.
         if (committed)
           mail_->WaitFor([&](const std::string& m) { return m.find(forgetful.Email) != std::string::npos; });
         EXPECT_EQ(MailsTo(forgetful.Email), committed ? 1u : 0u);
       }},
      {"sign up", "token_confirm",
       [&] {
         return Api("POST", "/users", R"({"email":")" + newcomer + R"(","password":"Abcdef-12345","clientId":"web"})");
       },
       201,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM token_confirm WHERE email = $1", newcomer), committed ? 1 : 0);
         if (committed) mail_->WaitFor([&](const std::string& m) { return m.find(newcomer) != std::string::npos; });
         EXPECT_EQ(MailsTo(newcomer), committed ? 1u : 0u);
       }},
      {"sign in", "user_session",
       [&] {
         return Api("POST", "/users/login",
                    R"({"email":")" + signing_in.Email + R"(","password":"Secret-pass1","clientId":"web-9"})");
       },
       200,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM user_session WHERE user_id = $1", signing_in.ID), committed ? 1 : 0);
       }},
      {"connect an on-site server", "domain",
       [&] { return Raw("POST", "/tvn/api/v2/domains", json::Marshal(connect)); }, 201,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE name = $1", std::string("Site A")), committed ? 1 : 0);
       }},
      {"upload a backup", "backup",
       [&] {
         return Api("POST", "/domains/" + Str(d.ID) + "/backups/files?name=b&local=1&shared=1&tickets=1", "tar data",
                    {{"Authorization", E().AccessToken(owner)}, {"Content-Type", "application/tar"}});
       },
       200,
       [&](bool committed) {
         EXPECT_EQ(
             Count("SELECT count(*) FROM backup b JOIN file_info f ON f.id = b.file_info_id WHERE f.domain_id = $1",
                   d.ID),
             committed ? 1 : 0);
         // The stored file of the refused upload went again; the committed one stays.
         auto deleted = uploader_->Deleted();
         // The upload double numbers what it stores: key1 is the refused attempt's file and key2
         // the repeated one's. A case that uploads something earlier in the table would shift
         // these numbers.
         EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "key1"), 1);
         EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "key2"), 0);
       }},
      {"upload a face", "face",
       [&] {
         return Api("POST", "/faceLists/" + Str(list.ID) + "/faces?name=Bea", "jpeg bytes",
                    {{"Authorization", E().AccessToken(owner)}, {"Content-Type", "image/jpeg"}});
       },
       201,
       [&](bool committed) {
         // The key the uploader gave is not predicted here; it is read from the face's row, which
         // exists only after the commit.
         std::string key;
         if (committed) {
           ASSERT_FALSE(E().DB()
                            .QueryRow("SELECT fi.key FROM face f JOIN file_info fi ON fi.id = f.file_info_id "
                                      "WHERE f.name = 'Bea'")
                            .Scan(key));
         }
         // Earlier cases have left keys in this list too, so the refused attempt's own key is
         // looked for at the end, where the latest removal stands.
         auto deleted = uploader_->Deleted();
         ASSERT_FALSE(deleted.empty());
         if (committed) {
           EXPECT_EQ(std::count(deleted.begin(), deleted.end(), key), 0) << "the stored photograph of the face stays";
         } else {
           // The photograph stored for the refused face went again; no row names it.
           EXPECT_EQ(Count("SELECT count(*) FROM file_info WHERE key = $1", deleted.back()), 0);
           EXPECT_NE(deleted.back(), "key-Ann");
         }
       }},
      {"report an on-site status", "domain_node",
       [&] {
         return Raw("POST", "/tvn/api/v2/syncDomainStatus", R"({"nodes":[{"id":1,"name":"node-1","status":"ok"}]})",
                    {{"Authorization", E().DomainToken(site)}});
       },
       200,
       [&](bool committed) {
         // The repeated report is applied: the refused one left no cached copy behind.
         EXPECT_EQ(Count("SELECT count(*) FROM domain_node WHERE domain_id = $1", site.ID), committed ? 1 : 0);
       }},
      {"ask to add a domain from a browser", "add_domain_request",
       [&] {
         return Raw("GET", "/domain/add?domainName=Shop&uuid=req-77&A=" + url::QueryEscape(browser_dh.PublicA()), "",
                    Auth(owner));
       },
       200,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM add_domain_request WHERE uuid = $1", std::string("req-77")),
                   committed ? 1 : 0);
       },
       std::string(kFault), "msg.add.domain.old.info.received.wait.approve"},
      {"sign in by the backend API", "user_session",
       [&] {
         return E().Do("POST", "/users/login",
                       R"({"clientID":"web-3","email":")" + backend_user.Email + R"(","password":"Secret-pass1"})");
       },
       200,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM user_session WHERE user_id = $1", backend_user.ID), committed ? 1 : 0);
       },
       // The backend API's faults carry their text.
       R"x({"description":"","key":"commit transaction: ERROR: refused at commit (SQLSTATE P0001)","inner":null})x"
       "\n",
       R"("accessToken":")"},
      {"ask for a recovery by the backend API", "token_confirm",
       [&] { return E().Do("POST", "/users/passwordRecovery", "\"" + backend_forgetful.Email + "\""); }, 201,
       [&](bool committed) {
         EXPECT_EQ(Count("SELECT count(*) FROM token_confirm WHERE email = $1", backend_forgetful.Email),
                   committed ? 1 : 0);
         if (committed)
           mail_->WaitFor([&](const std::string& m) { return m.find(backend_forgetful.Email) != std::string::npos; });
         EXPECT_EQ(MailsTo(backend_forgetful.Email), committed ? 1u : 0u);
       },
       R"x({"description":"","key":"commit transaction: ERROR: refused at commit (SQLSTATE P0001)","inner":null})x"
       "\n",
       ""},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto allow = FailCommitsOn(tc.table);
    Reply failed = tc.send();
    // The trigger is dropped before anything is checked, so the requests the checks make, and the
    // second attempt, can commit.
    allow();
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(failed.body, tc.fault);
    EXPECT_EQ(failed.header.Get("X-TarvoCloud-Sign"), "") << "nothing is signed for a connection that failed";
    tc.state(false);

    // The same request succeeds once the database lets it commit: it was refused for the
    // commit alone, and its first attempt used nothing up.
    Reply done = tc.send();
    EXPECT_EQ(done.status, tc.ok_status) << done.body;
    EXPECT_NE(done.body.find(tc.ok), std::string::npos) << done.body;
    tc.state(true);
  }
}

// The confirmation store that writes the recovery token and then breaks.
class BreaksAfterWriting : public model::testsupport::ConfirmTokenServiceStub {
 public:
  explicit BreaksAfterWriting(std::shared_ptr<model::ConfirmTokenService> real) : real_(std::move(real)) {}
  core::Result<model::TokenConfirm> CreateRecoveryConfirmToken(model::DBContext& c, const std::string& email,
                                                               const std::string& locale) override {
    // The real store writes first, in the caller's context, and the token it returns is dropped;
    // an error of its own would return from here. The error below thus comes with a row already
    // written, which is what the rollback has to take back.
    TC_TRY(real_->CreateRecoveryConfirmToken(c, email, locale));
    return core::errors::New("the store broke after writing");
  }

 private:
  std::shared_ptr<model::ConfirmTokenService> real_;
};

// No trigger is involved here: a service fails in the middle of the request, so what is tested is
// the rollback after an error, not a refused COMMIT.
TEST_F(Commit, AFailedRecoveryRequestRollsBack) {
  auto u = E().CreateUser();
  // The argument E().Services().TokenConfirm() is evaluated before Replace changes the slot, so
  // the double wraps the real store and not itself.
  auto undo = E().Replace(
      &model::ServiceSlots::TokenConfirm,
      std::shared_ptr<model::ConfirmTokenService>(std::make_shared<BreaksAfterWriting>(E().Services().TokenConfirm())));
  Reply r = Api("POST", "/users/passwordRecovery", R"({"email":")" + u.Email + R"("})");
  // Run at once rather than left to undo_, because the follow-up request below needs the real
  // store.
  undo();
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"result":"Error","resultObject":null,"messageKey":"internal.server.error","statusCode":500})");
  EXPECT_EQ(Count("SELECT count(*) FROM token_confirm WHERE email = $1", u.Email), 0) << "the written token is gone";
  // A request that follows gets its mail, and only that one went out.
  ASSERT_EQ(Api("POST", "/users/passwordRecovery", R"({"email":")" + u.Email + R"("})").status, 201);
  mail_->WaitFor([&](const std::string& m) { return m.find(u.Email) != std::string::npos; });
  // Mail from the failed first request would make this 2.
  EXPECT_EQ(MailsTo(u.Email), 1u);
}

}  // namespace
}  // namespace local_tarvocloud::handler::cloud::testing
