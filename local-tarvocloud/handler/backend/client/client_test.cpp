// The generated backend client against a recording fake server: what each call puts on the
// wire and how each kind of reply comes back.
#include "local-tarvocloud/handler/backend/client/client.h"
#include "local-tarvocloud/handler/backend/client/client_audit.h"
#include "local-tarvocloud/handler/backend/client/client_auth.h"
#include "local-tarvocloud/handler/backend/client/client_calculator.h"
#include "local-tarvocloud/handler/backend/client/client_description.h"
#include "local-tarvocloud/handler/backend/client/client_diagnostics.h"
#include "local-tarvocloud/handler/backend/client/client_domains.h"
#include "local-tarvocloud/handler/backend/client/client_faces.h"
#include "local-tarvocloud/handler/backend/client/client_lpr.h"
#include "local-tarvocloud/handler/backend/client/client_mmexport_files.h"
#include "local-tarvocloud/handler/backend/client/client_notifications.h"
#include "local-tarvocloud/handler/backend/client/client_plenzor.h"
#include "local-tarvocloud/handler/backend/client/client_role.h"
#include "local-tarvocloud/handler/backend/client/client_site.h"
#include "local-tarvocloud/handler/backend/client/client_synchronization.h"
#include "local-tarvocloud/handler/backend/client/client_uploader.h"
#include "local-tarvocloud/handler/backend/client/client_user.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::handler::backend::client {
namespace {

using tctest::fakehttp::Reply;
namespace models = ::local_tarvocloud::handler::backend::models;

class Bearer : public openapi::AuthInfoWriter {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer " + token_});
  }

 private:
  std::string token_;
};

class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    transport =
        openapi::httpapi::NewTransport({.host = fake.Addr(), .base_path = std::string(DefaultBasePath)}, &http_client);
    root = New(transport.get());
    fake.Answer(Reply{.status = 200, .body = "{}"});
  }

  tctest::fakehttp::Server fake;
  http::Client http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  Backend root;
  Bearer user{"user"};
};

std::string Random(size_t n) {
  std::mt19937_64 g(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

TEST_F(BackendTest, RequestsOnTheWire) {
  struct Case {
    std::string name;
    std::function<core::Error(Backend&)> call;
    std::string method, path, query, body;
    bool has_body;
  };
  std::vector<Case> cases = {
      {"list user domains with defaults",
       [&](Backend& b) { return b.Domains->ListUserDomains(std::nullopt, &user).error(); }, "GET",
       "/api/v3/tvc-backend/domains", "page%5Blimit%5D=20&page%5Boffset%5D=0", "", false},
      {"login without captcha",
       [&](Backend& b) { return b.Auth->LoginByEmail(auth::NewLoginByEmailParams().WithCaptchaCode("")).error(); },
       "POST", "/api/v3/tvc-backend/users/login", "", "", false},
      {"login with captcha",
       [&](Backend& b) { return b.Auth->LoginByEmail(auth::NewLoginByEmailParams().WithCaptchaCode("abc")).error(); },
       "POST", "/api/v3/tvc-backend/users/login", "captchaCode=abc", "", false},
      {"password recovery sends one JSON text",
       [&](Backend& b) {
         return b.Auth->PassRecoveryRequest(auth::NewPassRecoveryRequestParams().WithEmail("a@b")).error();
       },
       "POST", "/api/v3/tvc-backend/users/passwordRecovery", "", "\"a@b\"", true},
      {"data loader state without state",
       [&](Backend& b) {
         return b.Domains
             ->ChangeDomainDataLoaderState(domains::NewChangeDomainDataLoaderStateParams().WithDomainID(3), &user)
             .error();
       },
       "PUT", "/api/v3/tvc-backend/domains/3/dataLoader", "", "{\"enabled\":null}", true},
      {"unassign role",
       [&](Backend& b) {
         role::UnassignRoleBody body;
         body.UserID = 7;
         return b.Role->UnassignRole(role::NewUnassignRoleParams().WithRoleID(42).WithBody(body), &user).error();
       },
       "DELETE", "/api/v3/tvc-backend/roles/42", "", "{\"userID\":7}", true},
      {"untouched sync status", [&](Backend& b) { return b.Lpr->SaveLPRSyncStatus(std::nullopt, &user).error(); },
       "POST", "/api/v3/tvc-backend/lpr/status", "", "{\"serverName\":null,\"version\":null}", true},
      {"quota of two domains",
       [&](Backend& b) {
         return b.Uploader->QuotaRequest(uploader::NewQuotaRequestParams().WithDomainsID({5, 7}), &user).error();
       },
       "GET", "/api/v3/tvc-backend/quota", "domainsId=5%2C7", "", false},
      {"camera list with a body on a GET",
       [&](Backend& b) {
         return b.Domains
             ->GetDomainCameraList(domains::NewGetDomainCameraListParams().WithDomainID(1).WithType("on-site"), &user)
             .error();
       },
       "GET", "/api/v3/tvc-backend/domains/1/cameras", "", "\"on-site\"", true},
      {"tunnel address without vms and area",
       [&](Backend& b) {
         domains::GetTVRConnectAddrBody body;
         body.Version = "1";
         return b.Domains->GetTVRConnectAddr(domains::NewGetTVRConnectAddrParams().WithBody(body)).error();
       },
       "POST", "/api/v3/tvc-backend/tvrConn", "", "{\"tvrAgent\":null,\"version\":\"1\"}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Clear();
    (void)c.call(root);
    ASSERT_EQ(fake.Count(), 1u);
    auto seen = fake.Last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.raw_query, c.query);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.has_body, c.has_body);
    EXPECT_EQ(seen.header.Get("Accept"), "application/json");
    if (c.method != "GET") {
      EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
    }
  }
}

// The package's own client: made once, on first use, with the defaults.
TEST(DefaultClient, MadeOnceOnFirstUse) {
  Backend& a = Default();
  Backend& b = Default();
  EXPECT_EQ(&a, &b);
  ASSERT_NE(a.Transport, nullptr);
  EXPECT_NE(a.Lpr, nullptr);
  EXPECT_NE(a.User, nullptr);
  EXPECT_EQ(DefaultTransportConfig().Host, "localhost");
  EXPECT_EQ(DefaultTransportConfig().BasePath, "/api/v3/tvc-backend");
}

TEST_F(BackendTest, SyncStatusTimeHasMilliseconds) {
  lpr::SaveLPRSyncStatusBody body;
  body.ServerName = "n";
  body.Version = core::Time::Date(2024, 1, 2, 3, 4, 5);
  ASSERT_TRUE(root.Lpr->SaveLPRSyncStatus(lpr::NewSaveLPRSyncStatusParams().WithBody(body), &user).ok());
  EXPECT_EQ(fake.Last().body, "{\"serverName\":\"n\",\"version\":\"2024-01-02T03:04:05.000Z\"}");
}

TEST_F(BackendTest, AuthorizationHeaderAndDefaultWriter) {
  struct Case {
    std::optional<std::string> value;
    bool sent;
  };
  for (const auto& c : std::vector<Case>{{"abc", true}, {"", true}, {std::nullopt, false}}) {
    fake.Clear();
    auto p = auth::NewRefreshAccessTokenParams();
    p.Authorization = c.value;
    ASSERT_TRUE(root.Auth->RefreshAccessToken(p).ok());
    auto seen = fake.Last();
    EXPECT_EQ(seen.header.Has("Authorization"), c.sent);
    if (c.sent) {
      EXPECT_EQ(seen.header.Get("Authorization"), *c.value);
    }
  }
  transport->SetDefaultAuthentication(std::make_shared<Bearer>("client"));
  ASSERT_TRUE(root.Auth->RefreshAccessToken(auth::NewRefreshAccessTokenParams().WithAuthorization("abc")).ok());
  EXPECT_EQ(fake.Last().header.Get("Authorization"), "Bearer client");
}

TEST_F(BackendTest, StreamsGoThroughUnchanged) {
  std::string data = Random(5 << 20);
  {
    io::StringReader in(data);
    ASSERT_TRUE(root.Auth->UploadAvatar(auth::NewUploadAvatarParams().WithUserID(1).WithBinaryFile(&in), &user).ok());
    EXPECT_EQ(fake.Last().body, data);
    EXPECT_EQ(fake.Last().header.Get("Content-Type"), "application/octet-stream");
  }
  {
    fake.Answer(Reply{.status = 201, .body = "[]"});
    io::StringReader in(data);
    auto r = root.Lpr->AddNumberToLPRListFromExcel(
        lpr::NewAddNumberToLPRListFromExcelParams().WithLprListID(2).WithBinaryFile(&in), &user);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(fake.Last().body, data);
    EXPECT_EQ(fake.Last().header.Get("Content-Type"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  }
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    std::string written;
  };
  for (const auto& c : std::vector<Case>{
           {"5 MiB", Reply{.status = 200, .content_type = "application/vnd.ms-excel", .body = data}, true, data},
           {"empty", Reply{.status = 200, .content_type = "application/vnd.ms-excel"}, true, ""},
           {"refused", Reply{.status = 400, .body = "{\"code\":1}"}, false, ""}}) {
    SCOPED_TRACE(c.name);
    fake.Answer(c.reply);
    io::StringWriter out;
    auto r = root.Lpr->GetLPRListNumbersInExcelFile(lpr::NewGetLPRListNumbersInExcelFileParams().WithLprListID(2),
                                                    &user, &out);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(out.s, c.written);
    EXPECT_EQ(fake.Last().header.Get("Accept"),
              "application/vnd.ms-excel, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    if (!c.ok) {
      auto* typed = dynamic_cast<const lpr::GetLPRListNumbersInExcelFileBadRequest*>(r.error().get());
      ASSERT_NE(typed, nullptr);
      EXPECT_EQ(typed->Payload->Code, 1);
    }
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::client
