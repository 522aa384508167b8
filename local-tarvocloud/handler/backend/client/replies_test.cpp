// How the generated backend client reads replies, what its texts say (tokens never among
// them), how its inline bodies validate and how calls are bounded in time.
#include <gtest/gtest.h>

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
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::handler::backend::client {
namespace {

using tctest::fakehttp::Reply;

class Bearer : public openapi::AuthInfoWriter {
 public:
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer user"});
  }
};

class RepliesTest : public ::testing::Test {
 protected:
  RepliesTest() {
    transport =
        openapi::httpapi::NewTransport({.host = fake.Addr(), .base_path = std::string(DefaultBasePath)}, &http_client);
    root = New(transport.get());
  }
  void Answer(int status, std::string body, std::string type = "application/json") {
    fake.Answer(Reply{.status = status, .content_type = std::move(type), .body = std::move(body)});
  }

  tctest::fakehttp::Server fake;
  http::Client http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  Backend root;
  Bearer user;
};

template <class T>
const T* As(const core::Error& e) {
  return dynamic_cast<const T*>(e.get());
}

TEST_F(RepliesTest, DeclaredUndeclaredEmptyAndMalformed) {
  Answer(200, "{\"description\":\"up\"}");
  auto about = root.Description->GetAbout(std::nullopt);
  ASSERT_TRUE(about.ok()) << about.error().Message();
  EXPECT_EQ((*about)->Payload->Description, "up");

  // An empty body gives a present, empty payload; a list stays an empty list.
  Answer(200, "");
  about = root.Description->GetAbout(std::nullopt);
  ASSERT_TRUE(about.ok());
  ASSERT_TRUE((*about)->Payload.has_value());
  EXPECT_EQ((*about)->Payload->Description, "");
  auto sites = root.Domains->ListDomainSites(std::nullopt, &user);
  ASSERT_TRUE(sites.ok());
  EXPECT_TRUE((*sites)->Payload.empty());

  // A status without schema reads nothing of the body, whatever it is.
  Answer(200, "<html>fine</html>", "text/html");
  EXPECT_TRUE(root.Domains->UpdateDomainFields(std::nullopt, &user).ok());
  Answer(400, "not json at all", "text/plain");
  auto dev = root.Notifications->DeleteUserDevice(std::nullopt, &user);
  ASSERT_FALSE(dev.ok());
  EXPECT_NE(As<notifications::DeleteUserDeviceBadRequest>(dev.error()), nullptr);

  // Malformed JSON on a declared status is the decoding failure, not the typed reply.
  Answer(500, "{\"code\":");
  auto bad = root.Domains->GetDomain(std::nullopt, &user);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(As<domains::GetDomainInternalServerError>(bad.error()), nullptr);

  struct Undeclared {
    std::string name;
    int status;
    std::function<core::Error()> call;
  };
  for (const auto& c : std::vector<Undeclared>{
           {"404 to getDomain", 404, [&] { return root.Domains->GetDomain(std::nullopt, &user).error(); }},
           {"200 to signUpRequest", 200, [&] { return root.Auth->SignUpRequest(std::nullopt).error(); }},
           {"201 to getAbout", 201, [&] { return root.Description->GetAbout(std::nullopt).error(); }}}) {
    SCOPED_TRACE(c.name);
    Answer(c.status, "{\"key\":\"k\"}");
    core::Error e = c.call();
    auto* api = As<openapi::ClientAPIError>(e);
    ASSERT_NE(api, nullptr) << (e ? e.Message() : "no error");
    EXPECT_EQ(api->Code(), c.status);
    EXPECT_EQ(api->OperationName(), "unknown error");
    EXPECT_NE(e.Message().find("{\"key\":\"k\"}"), std::string::npos);  // the raw body stays readable
  }
}

TEST_F(RepliesTest, StatusesOfTheirOwn) {
  Answer(512, "{\"description\":\"gone\"}");
  auto t = root.Notifications->NotificationTest(std::nullopt, &user);
  ASSERT_FALSE(t.ok());
  auto* s512 = As<notifications::NotificationTestStatus512>(t.error());
  ASSERT_NE(s512, nullptr);
  EXPECT_EQ(s512->Payload->Description, "gone");
  EXPECT_EQ(s512->Error(), "[POST /notifications/test][512] notificationTestStatus512  &{Description:gone}");

  Answer(204, "");
  auto q = root.Uploader->QuotaRequest(std::nullopt, &user);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_NE(q->NoContent, nullptr);
  EXPECT_EQ(q->OK, nullptr);
  Answer(200, "[{}]");
  q = root.Uploader->QuotaRequest(std::nullopt, &user);
  ASSERT_TRUE(q.ok());
  ASSERT_NE(q->OK, nullptr);
  EXPECT_EQ(q->OK->Payload.size(), 1u);
  EXPECT_EQ(q->NoContent, nullptr);
}

TEST_F(RepliesTest, ListsOfTextsAndOfInlineItems) {
  Answer(200, "[\"vms-1\",\"vms-2\"]");
  auto vms = root.Faces->GetFaceListsVMS(std::nullopt, &user);
  ASSERT_TRUE(vms.ok()) << vms.error().Message();
  EXPECT_EQ((*vms)->Payload, (std::vector<std::string>{"vms-1", "vms-2"}));

  Answer(200, "[{\"fromEmail\":\"a@b\",\"role\":\"view\"},null]");
  auto lists = root.Lpr->GetLPRListsByUser(std::nullopt, &user);
  ASSERT_TRUE(lists.ok()) << lists.error().Message();
  ASSERT_EQ((*lists)->Payload.size(), 2u);
  EXPECT_EQ((*lists)->Payload[0]->FromEmail, "a@b");
  EXPECT_FALSE((*lists)->Payload[1].has_value());
  lpr::GetLPRListsByUserOKBodyItems0 item;  // the items' record, named after the reply
  EXPECT_FALSE(item.Validate());
}

TEST_F(RepliesTest, TunnelAddressKeepsMissingKeysAbsent) {
  Answer(200, "{\"connAddr\":\"host:1\"}");
  auto r = root.Domains->GetTVRConnectAddr(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->Payload->ConnAddr, "host:1");
  EXPECT_FALSE((*r)->Payload->ConnSecured.has_value());
  Answer(200, "{\"connAddr\":\"host:1\",\"connSecured\":false}");
  r = root.Domains->GetTVRConnectAddr(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Payload->ConnSecured, std::optional<bool>(false));
}

TEST_F(RepliesTest, DescriptionTakesAnyBody) {
  struct Case {
    std::string body, type;
    bool ok;
    json::Value::Kind kind;
  };
  for (const auto& c : std::vector<Case>{{"{\"a\":1}", "application/json", true, json::Value::Kind::kObject},
                                         {"[1,2]", "application/json", true, json::Value::Kind::kArray},
                                         {"plain words", "text/plain", true, json::Value::Kind::kString},
                                         {"", "application/json", true, json::Value::Kind::kNull},
                                         {"<xml/>", "application/json", false, json::Value::Kind::kNull}}) {
    SCOPED_TRACE(c.body);
    Answer(200, c.body, c.type);
    auto r = root.Description->GetAPI(std::nullopt);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*r)->Payload.kind(), c.kind);
    }
  }
}

TEST_F(RepliesTest, TextsAndNameQuirks) {
  Answer(401, "{\"message\":\"no\",\"code\":3}");
  auto login = root.Auth->LoginByEmail(std::nullopt);
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().Message(),
            "[POST /users/login][401] loginByEmailUnauthorized  &{CaptchaID:<nil> Code:3 Description:<nil> Key:<nil> "
            "Message:no}");

  struct Case {
    std::string name;
    int status;
    std::function<core::Error()> call;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"no payload", 200,
            [&] {
              auto r = root.Notifications->DeleteUserDevice(std::nullopt, &user);
              return r.ok() ? core::Errorf("%s", (*r)->Error()) : r.error();
            },
            "[DELETE /devices/{deviceToken}][200] deleteUserDeviceOK "},
           {"faces vms", 404, [&] { return root.Faces->GetFaceListsVMS(std::nullopt, &user).error(); },
            "[GET /faces/list/vms][404] getFaceListsVmSNotFound  &{Code:0 Description: Key: Message: Values:map[]}"},
           {"lpr vms", 403, [&] { return root.Lpr->GetLPRListsVMS(std::nullopt, &user).error(); },
            "[GET /lpr/list/vms][403] getLPRListsVmSForbidden  &{Code:0 Description: Key: Message: Values:map[]}"},
           {"facebook mobile", 400, [&] { return root.Auth->FBLoginMobile(std::nullopt).error(); },
            "[POST /users/fbLoginMobile][400] fBLoginMobileBadRequest "},
           {"vk", 400, [&] { return root.Auth->VKLogin(std::nullopt).error(); },
            "[POST /users/loginByVKToken][400] vKLoginBadRequest "},
           {"vk mobile", 400, [&] { return root.Auth->VKLoginMobile(std::nullopt).error(); },
            "[POST /users/vkLoginMobile][400] vKLoginMobileBadRequest "},
           {"camera uid", 404, [&] { return root.Domains->GetCameraUIDByDeviceID(std::nullopt, &user).error(); },
            "[GET /cameras/uid][404] getCameraUidByDeviceIdNotFound  &{Code:0 Description: Key: Message: "
            "Values:map[]}"},
           {"face list shares", 400, [&] { return root.Faces->GetFaceListShares(std::nullopt, &user).error(); },
            "[GET /faces/share][400] getFaceListSharesBadRequest  &{Code:0 Description: Key: Message: Values:map[]}"},
       }) {
    SCOPED_TRACE(c.name);
    Answer(c.status, "{}");
    core::Error e = c.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(), c.text);
  }
}

TEST_F(RepliesTest, NoTokenInAnyText) {
  const std::string tokens =
      "{\"accessToken\":\"SECRET-A\",\"refreshToken\":\"SECRET-R\",\"domainToken\":\"SECRET-D\","
      "\"tokens\":[\"SECRET-1\",\"\"],\"token\":\"SECRET-T\"}";
  Answer(200, tokens);
  std::vector<std::pair<std::string, std::function<core::Result<std::string>()>>> calls = {
      {"login",
       [&]() -> core::Result<std::string> {
         auto r = root.Auth->LoginByEmail(std::nullopt);
         if (!r.ok()) return r.error();
         return (*r)->Error();
       }},
      {"refresh",
       [&]() -> core::Result<std::string> {
         auto r = root.Auth->RefreshAccessToken(std::nullopt);
         if (!r.ok()) return r.error();
         return (*r)->Error();
       }},
      {"otp",
       [&]() -> core::Result<std::string> {
         auto r = root.Auth->OtpVerify(std::nullopt);
         if (!r.ok()) return r.error();
         return (*r)->Error();
       }},
      {"tunnel device",
       [&]() -> core::Result<std::string> {
         auto r = root.Plenzor->ConnectTunnelDevice(std::nullopt);
         if (!r.ok()) return r.error();
         return (*r)->Error();
       }},
      {"connect domain",
       [&]() -> core::Result<std::string> {
         auto r = root.Domains->ConnectDomain(std::nullopt);
         if (!r.ok()) return r.error();
         return (*r)->Error();
       }},
      {"domain tokens",
       [&]() -> core::Result<std::string> {
         auto r = root.Domains->GenerateDomainTokensByDomain(std::nullopt, &user);
         if (!r.ok()) return r.error();
         return (*r)->Error();
       }},
      {"domain add token",
       [&]() -> core::Result<std::string> {
         auto r = root.Domains->GetOrGenerateDomainAddToken(std::nullopt, &user);
         if (!r.ok()) return r.error();
         return (*r)->Error();
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto text = call();
    ASSERT_TRUE(text.ok()) << text.error().Message();
    EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
    EXPECT_NE(text->find("***"), std::string::npos) << *text;
  }
  // An empty token stays empty.
  Answer(200, "{\"accessToken\":\"\"}");
  auto r = root.Auth->RefreshAccessToken(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Error(),
            "[POST /auth/tokens][200] refreshAccessTokenOK  &{AccessToken: NeedOTPCheck:false RefreshToken:}");
}

std::vector<std::string> Names(const core::Error& e) {
  std::vector<std::string> out;
  if (auto* c = As<openapi::CompositeError>(e))
    for (const auto& x : c->Errors()) {
      if (auto* v = As<openapi::ValidationError>(x))
        out.push_back(v->Name());
      else
        out.push_back("(list)");
    }
  return out;
}

TEST(InlineBodies, Validation) {
  EXPECT_EQ(Names(notifications::SnoozeBody{}.Validate()),
            (std::vector<std::string>{"Body.serverId", "Body.timestamp", "Body.v", "Body.vmsLogin"}));

  lpr::ShareLPRListBody share;
  share.LprListIds = std::vector<int64_t>{1};
  share.Users = std::vector<std::optional<models::ShareUserItem>>{models::ShareUserItem{.Email = "a@b", .Role = "view"},
                                                                  models::ShareUserItem{.Role = "view"}};
  core::Error e = share.Validate();
  auto* list = As<openapi::CompositeError>(e);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->Errors().size(), 1u);
  // The failing element's own list comes back as it is.
  auto* inner = As<openapi::CompositeError>(list->Errors()[0]);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(Names(list->Errors()[0]), std::vector<std::string>{"email"});

  for (const auto& [phone, ok] : std::vector<std::pair<std::string, bool>>{{"+7 495 123-45-67", true},
                                                                           {"(495) 123-45-67", true},
                                                                           {"12345", true},
                                                                           {"+1 (555) 123-4567", false},
                                                                           {"abc", false},
                                                                           {"", false}}) {
    SCOPED_TRACE(phone);
    auth::ChangePhoneNumberBody b;
    b.PhoneNumber = phone;
    EXPECT_EQ(!b.Validate(), ok);
  }

  auto device = [](size_t code, size_t name) {
    plenzor::ConnectTunnelDeviceBody b;
    b.Description = plenzor::ConnectTunnelDeviceParamsBodyDescription{.Brand = "b", .Firmware = "f", .Model = "m"};
    std::string c, n;
    for (size_t i = 0; i < code; ++i) c += "\xc3\xa9";  // two bytes, one character
    for (size_t i = 0; i < name; ++i) n += "\xc3\xa9";
    b.UserCode = c;
    b.Name = n;
    return Names(b.Validate());
  };
  EXPECT_TRUE(device(32, 256).empty());
  EXPECT_EQ(device(33, 256), std::vector<std::string>{"Body.userCode"});
  EXPECT_EQ(device(32, 257), std::vector<std::string>{"Body.name"});

  site::UpdateSiteBody s;
  s.Address = std::string(2049, 'a');
  s.ArchiveDepth = 0;
  s.Name = std::string(101, 'n');
  EXPECT_EQ(Names(s.Validate()), (std::vector<std::string>{"body.address", "body.archiveDepth", "body.name"}));
  s = {};
  EXPECT_FALSE(s.Validate());
  s.ArchiveDepth = 14;
  EXPECT_FALSE(s.Validate());

  s.Name = "kept";
  EXPECT_TRUE(s.UnmarshalBinary("{not json"));
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.ArchiveDepth, 14);
}

TEST_F(RepliesTest, TimeLimits) {
  fake.Answer(Reply{.status = 200, .body = "{}", .delay = 300 * core::Millisecond});
  auto r = root.Description->GetAbout(description::NewGetAboutParams().WithTimeout(core::Duration(0)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ctx::DeadlineExceeded)) << r.error().Message();

  r = root.Description->GetAbout(description::NewGetAboutParams().WithTimeout(100 * core::Millisecond));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), ctx::DeadlineExceeded)) << r.error().Message();

  // A caller's context replaces the time-out; without a deadline it waits for the reply.
  r = root.Description->GetAbout(
      description::NewGetAboutParams().WithTimeout(100 * core::Millisecond).WithContext(ctx::Context::Background()));
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

// Records which operation reached it.
class Recording : public openapi::ClientTransport {
 public:
  core::Result<std::any> Submit(const openapi::ClientOperation& op) override {
    ids.push_back(op.id);
    return core::Errorf("recorded");
  }
  std::vector<std::string> ids;
};

TEST_F(RepliesTest, RootTransportReachesEveryGroup) {
  Recording rec;
  root.SetTransport(&rec);
  EXPECT_EQ(root.Transport, &rec);
  (void)root.Audit->SendAuditMessage(std::nullopt, &user);
  (void)root.Auth->UserLogout(std::nullopt);
  (void)root.Calculator->GetCalcDetectors(std::nullopt, &user);
  (void)root.Plenzor->ConnectTunnelDevice(std::nullopt);
  (void)root.Description->Settings(std::nullopt);
  (void)root.Diagnostics->GetDiagnosticsSummary(std::nullopt, &user);
  (void)root.Domains->GetDomain(std::nullopt, &user);
  (void)root.Faces->GetFaceDiff(std::nullopt, &user);
  (void)root.Lpr->GetLprLists(std::nullopt, &user);
  (void)root.MmexportFiles->BulkDeleteMMExport(std::nullopt, &user);
  (void)root.Notifications->Clear(std::nullopt, &user);
  (void)root.Role->CreateRole(std::nullopt, &user);
  (void)root.Site->DeleteSite(std::nullopt, &user);
  (void)root.Synchronization->RolesAndUserRoles(std::nullopt, &user);
  (void)root.Uploader->QuotaRequest(std::nullopt, &user);
  (void)root.User->GetAllUsers(std::nullopt, &user);
  EXPECT_EQ(rec.ids.size(), 16u);
  EXPECT_EQ(fake.Count(), 0u);
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::client
