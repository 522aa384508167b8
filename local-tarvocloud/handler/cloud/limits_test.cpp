// The rate limits of the whole web API in the shared Redis, as every instance sees them:
// which requests draw on one window and which on windows of their own, and the download
// limit of a domain's shared files.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::cloud::testing {
namespace {

std::string Str(int64_t v) { return std::to_string(v); }

// Windows of a few requests that last long (0.001 a second): the limit, not the clock,
// decides every request of a test. Users are numbered apart by the engine and domains
// here, so no other test program's windows in the shared Redis are these.
class Limits : public WebTest {
 protected:
  EngineOptions WebOptions() override {
    return {.env = {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "0.001"}, {"TARVOCLOUD_RATE_LIMIT_BURST", "3"}}};
  }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    if (!engine_) return;
    std::random_device rd;
    int64_t base = (int64_t{1} << 40) + (static_cast<int64_t>(rd()) << 8);
    ASSERT_FALSE(E().DB().Exec("SELECT setval(pg_get_serial_sequence('domain', 'id'), $1)", base).error());
  }

  // An exported file of the domain as an on-site server leaves it, stored through a double.
  model::MmExportFile Export(const model::Domain& d) {
    auto undo = E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(uploader_));
    model::MmExportFile f;
    f.Reason = "alarm";
    f.File.FileInfo.OriginalName = "clip.mp4";
    f.File.FileInfo.MimeType = "video/mp4";
    f.File.FileInfo.Size = 3;
    f.File.FileInfo.DomainID = d.ID;
    f.File.FileInfo.OwnerID = d.UserID.value_or(0);
    auto c = E().Services().CreateContext();
    io::StringReader content("abc");
    auto out = c->Services().FileService()->UploadMMExportFile(*c, d.ID, f, content);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    undo();
    return out.ok() ? *out : model::MmExportFile{};
  }
  // u gets a role of its own in the domain.
  void Member(const model::Domain& d, const model::User& u) {
    ASSERT_FALSE(E().Services().DoInNewContext([&](model::TVCContext& c) -> core::Error {
      model::User owner;
      owner.ID = d.UserID.value_or(0);
      TC_TRY(c.Services().RoleService()->CreateAndAssignRole(c, owner, u, d, "viewer-" + Str(u.ID)));
      return nullptr;
    }));
  }
  Reply Download(const model::User& u, const model::MmExportFile& f) {
    return Api("GET", "/download/files/" + Str(f.ID), "", Auth(u));
  }
  // A request of the domain's on-site server, signed with its secret.
  Reply OnSite(const model::Domain& d, const std::string& secret, const std::string& target) {
    return Raw("GET", target, "", Signed(d, secret, "", target));
  }
  Reply SignIn(const std::string& email) {
    return Api("POST", "/users/login", R"({"email":")" + email + R"(","password":"wrong-1","clientId":"c"})");
  }
  // Sends the request until it is refused; the count it was let through, or -1 when it
  // never was refused.
  static int Exhaust(const std::function<Reply()>& send) {
    for (int allowed = 0; allowed < 10; allowed++) {
      Reply r = send();
      if (r.status == 429) return allowed;
    }
    return -1;
  }

  std::shared_ptr<v3::testing::UploaderDouble> uploader_ = std::make_shared<v3::testing::UploaderDouble>();
};

// Over the limit a member's download is refused with a bodiless 429; requests the checks
// before the limit refuse draw nothing from it.
TEST_F(Limits, DownloadsOfADomainShareOneWindowOfMembersRequests) {
  auto alice = E().CreateUser(), bob = E().CreateUser(), carol = E().CreateUser();
  auto d = E().CreateDomain(alice);
  Member(d, carol);
  auto f = Export(d), g = Export(d);
  for (int i = 0; i < 8; i++) {
    auto hidden = Download(bob, f);
    ASSERT_EQ(hidden.status, 404) << hidden.body;
    EXPECT_EQ(hidden.body, "Not found");
  }
  std::vector<int> seen;
  for (int i = 0; i < 6; i++) seen.push_back(Download(alice, f).status);
  const int first_refused = static_cast<int>(std::find(seen.begin(), seen.end(), 429) - seen.begin());
  ASSERT_LT(first_refused, 6) << "never limited";
  EXPECT_GE(first_refused, 3) << "the window's burst is 3";
  for (int i = 0; i < first_refused; i++) EXPECT_EQ(seen[i], 307) << i;
  for (size_t i = first_refused; i < seen.size(); i++) EXPECT_EQ(seen[i], 429) << i;

  auto over = Download(carol, g);
  EXPECT_EQ(over.status, 429) << "another member, another file, the same domain";
  EXPECT_EQ(over.body, "");
  EXPECT_EQ(over.header.Get("Location"), "");
  // Outsiders still get the plain 404, not a hint that the file exists.
  EXPECT_EQ(Download(bob, g).status, 404);
}

// Which requests draw on one window. Every case starts with identities of its own: it
// spends the first request's window, then sends the second once.
TEST_F(Limits, WhichRequestsShareAWindow) {
  struct World {
    model::User a, b;
    model::Domain da, db;
    std::string secret_a, secret_b;
    model::MmExportFile fa, fa2, fb;
  };
  using Send = std::function<Reply(World&)>;
  auto domains = [this](const model::User& u, Headers more = {}) {
    Headers h = Auth(u);
    for (auto& [k, v] : more) h[k] = v;
    return Api("GET", "/domains", "", h);
  };
  const Send user_routes_a = [&](World& w) { return domains(w.a); };
  const Send own_record_a = [&](World& w) { return Api("GET", "/users/" + Str(w.a.ID), "", Auth(w.a)); };
  const Send user_routes_b = [&](World& w) { return domains(w.b); };
  const Send a_from_one_address = [&](World& w) { return domains(w.a, {{"X-Forwarded-For", "203.0.113.1"}}); };
  const Send a_from_another = [&](World& w) { return domains(w.a, {{"X-Forwarded-For", "203.0.113.2"}}); };
  const Send sign_in_a = [&](World& w) { return SignIn(w.a.Email); };
  const Send sign_in_b = [&](World& w) { return SignIn(w.b.Email); };
  const Send download_a = [&](World& w) { return Download(w.a, w.fa); };
  const Send download_b_same_domain = [&](World& w) { return Download(w.b, w.fa2); };
  const Send download_a_other_domain = [&](World& w) { return Download(w.a, w.fb); };
  const Send sync_roles = [&](World& w) { return OnSite(w.da, w.secret_a, "/tvn/api/v2/roles"); };
  const Send sync_user_roles = [&](World& w) { return OnSite(w.da, w.secret_a, "/tvn/api/v2/userRoles"); };
  const Send auth_token = [&](World& w) { return OnSite(w.da, w.secret_a, "/tvn/api/v2/authToken"); };
  const Send other_server_roles = [&](World& w) { return OnSite(w.db, w.secret_b, "/tvn/api/v2/roles"); };

  struct Case {
    std::string name;
    Send first, second;
    bool shared;
  } cases[] = {
      {"a user's routes: one window per user", user_routes_a, own_record_a, true},
      {"another user from the same address", user_routes_a, user_routes_b, false},
      {"the same user from another address", a_from_one_address, a_from_another, true},
      {"sign-ins with one e-mail", sign_in_a, sign_in_a, true},
      {"sign-ins with another e-mail", sign_in_a, sign_in_b, false},
      {"sign-ins and the signed-in user's routes", sign_in_a, user_routes_a, false},
      {"downloads of one domain by two members", download_a, download_b_same_domain, true},
      {"downloads of two domains", download_a, download_a_other_domain, false},
      {"downloads and the user's routes", download_a, user_routes_a, false},
      {"the user's routes and downloads", user_routes_a, download_a, false},
      {"an on-site server's synchronization routes", sync_roles, sync_user_roles, true},
      {"synchronization and the token of the server", sync_roles, auth_token, false},
      {"two on-site servers", sync_roles, other_server_roles, false},
  };
  for (const auto& c : cases) {
    World w;
    w.a = E().CreateUser();
    w.b = E().CreateUser();
    w.da = E().CreateDomain(w.a);
    w.db = E().CreateDomain(w.a);
    Member(w.da, w.b);
    w.secret_a = SetDomainSecret(w.da);
    w.secret_b = SetDomainSecret(w.db);
    w.fa = Export(w.da);
    w.fa2 = Export(w.da);
    w.fb = Export(w.db);
    EXPECT_GE(Exhaust([&] { return c.first(w); }), 3) << c.name << ": the first request is never refused";
    Reply second = c.second(w);
    if (c.shared) {
      EXPECT_EQ(second.status, 429) << c.name << ": " << second.body.substr(0, 200);
    } else {
      EXPECT_NE(second.status, 429) << c.name;
      EXPECT_LT(second.status, 500) << c.name << ": " << second.body.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::cloud::testing
