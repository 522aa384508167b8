// The generated client against the served API over loopback: what one side writes, the other
// reads back unchanged (a list query of integers, a text body, spreadsheet uploads and
// downloads as byte streams, a reply of its own status, the description itself).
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
#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/handler/backend/restapi/operations_auth.h"
#include "local-tarvocloud/handler/backend/restapi/operations_description.h"
#include "local-tarvocloud/handler/backend/restapi/operations_lpr.h"
#include "local-tarvocloud/handler/backend/restapi/operations_notifications.h"
#include "local-tarvocloud/handler/backend/restapi/operations_uploader.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::handler::backend::restapi {
namespace {

namespace models = ::local_tarvocloud::handler::backend::models;
namespace cl = ::local_tarvocloud::handler::backend::client;

// Adds an Authorization header holding "Bearer " and a fixed token to an outgoing client request.
// Calls take it by pointer, so the object must live until the call returns.
class Bearer : public openapi::AuthInfoWriter {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer " + token_});
  }

 private:
  std::string token_;
};

// The check compares the whole header value, scheme included, because Bearer sends it that way.
// Accept("user") passes "Bearer user" with the bare word "user" as principal, and answers "Bearer
// domain" with a 401. The lambda holds its own copy of the word, since it runs long after this
// function has returned.
openapi::TokenCheck<std::any> Accept(std::string want) {
  return [want](std::string_view t) {
    openapi::AuthResult<std::any> r;
    if (t == "Bearer " + want)
      r.principal = std::any(want);
    else
      r.err = openapi::NewAPIError(401, "refused");
    return r;
  };
}

class RoundTrip : public ::testing::Test {
 protected:
  // The order matters: token checks and handlers are set on api first, configureAPI then turns it
  // into the served handler, and only a running server has an address to give the transport. The
  // handlers keep what they receive in the fixture's fields, where a test reads it once its call
  // has returned.
  RoundTrip() : api(std::string(DescriptionJSON)) {
    api.AuthTokenAuth = Accept("user");
    api.DomainTokenAuth = Accept("domain");
    api.ApplicationVndMsExcelProducer = std::make_shared<openapi::MediaCodec>("bytes");
    api.UploaderQuotaRequestHandler =
        std::make_shared<uploader::QuotaRequestHandlerFunc>([this](uploader::QuotaRequestParams p, const std::any&) {
          quota_domains = p.DomainsID;
          quota_user = p.UserID;
          models::QuotaResponse q;
          q.EntityID = "d1";
          q.EntityType = "domain";
          q.DailySize = 5;
          q.DailyUsed = 0;
          auto r = uploader::NewQuotaRequestOK();
          // An empty element beside a filled one: the client must read back a list of two whose
          // second entry is still empty, not a list of one.
          r->Payload = {q, std::nullopt};
          return r;
        });
    api.AuthPassRecoveryRequestHandler =
        std::make_shared<auth::PassRecoveryRequestHandlerFunc>([this](auth::PassRecoveryRequestParams p) {
          email = p.Email;
          auto r = auth::NewPassRecoveryRequestCreated();
          r->Payload = models::Ok{.Description = "sent <ok>"};
          return r;
        });
    api.LprAddNumberToLPRListFromExcelHandler = std::make_shared<lpr::AddNumberToLPRListFromExcelHandlerFunc>(
        [this](lpr::AddNumberToLPRListFromExcelParams p, const std::any&) {
          // The body arrives unread; the handler reads it.
          auto all = io::ReadAll(*p.BinaryFile);
          // A failed read leaves a text that cannot equal the uploaded file, so the test's
          // comparison fails instead of the handler dereferencing an error.
          uploaded = all.ok() ? *all : "read failed";
          upload_list = p.LprListID;
          return lpr::NewAddNumberToLPRListFromExcelCreated();
        });
    api.LprGetLPRListNumbersInExcelFileHandler = std::make_shared<lpr::GetLPRListNumbersInExcelFileHandlerFunc>(
        [this](lpr::GetLPRListNumbersInExcelFileParams, const std::any&) {
          auto r = lpr::NewGetLPRListNumbersInExcelFileOK();
          r->Payload.reader = std::make_unique<io::StringReader>(sheet);
          // The length goes along with the reader: 4 + 300000 + 3 = 300007 bytes for this sheet.
          r->Payload.size = static_cast<int64_t>(sheet.size());
          return r;
        });
    api.NotificationsNotificationTestHandler = std::make_shared<notifications::NotificationTestHandlerFunc>(
        [](notifications::NotificationTestParams, const std::any&) {
          return notifications::NewNotificationTestStatus512();
        });
    api.DescriptionGetAPIHandler = std::make_shared<description::GetAPIHandlerFunc>([this](description::GetAPIParams) {
      auto r = description::NewGetAPIOK();
      r->Payload = *json::Compact(api.Description());
      return r;
    });
    srv = std::make_unique<httptest::Server>(configureAPI(api));
    // The base path is the client's own default, so a call reaches its handler only if the client
    // and the served API agree on where the API is mounted.
    transport = openapi::httpapi::NewTransport({.host = srv->Addr(), .base_path = std::string(cl::DefaultBasePath)},
                                               &http_client);
    root = cl::New(transport.get());
  }

  // Members are destroyed in reverse order, which this order relies on: root goes before the
  // transport it points to, the transport before http_client, and the server before api.
  BackendAPI api;
  std::unique_ptr<httptest::Server> srv;
  http::Client http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  cl::Backend root;
  Bearer user{"user"}, domain{"domain"};

  // What the handlers saw. Each test gets a fresh fixture, so these start empty or zero and a
  // value found here came from that test's own call.
  std::vector<int64_t> quota_domains;
  std::optional<int64_t> quota_user;
  std::optional<std::string> email;
  std::string uploaded;
  int64_t upload_list = 0;
  // Bytes of 0xff never occur in valid UTF-8, so handling the download as text would show, and the
  // closing "end" reveals a cut tail.
  std::string sheet = std::string("PK\x03\x04", 4) + std::string(300000, '\xff') + "end";
};

// The negative id shows that the sign survives the query string, and the two ids that their order
// does.
TEST_F(RoundTrip, QuotaRequest) {
  auto got =
      root.Uploader->QuotaRequest(cl::uploader::NewQuotaRequestParams().WithDomainsID({3, -4}).WithUserID(9), &user);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(quota_domains, (std::vector<int64_t>{3, -4}));
  EXPECT_EQ(quota_user, 9);
  // These are ASSERTs because the lines below dereference OK and index Payload.
  ASSERT_TRUE(got->OK);
  ASSERT_EQ(got->OK->Payload.size(), 2u);
  ASSERT_TRUE(got->OK->Payload[0]);
  EXPECT_EQ(got->OK->Payload[0]->EntityID, "d1");
  EXPECT_EQ(got->OK->Payload[0]->DailyUsed, 0);
  EXPECT_FALSE(got->OK->Payload[1]);
}

TEST_F(RoundTrip, PassRecoveryRequest) {
  // No credentials are passed here. The quote and angle brackets are characters an encoder may
  // escape, so the handler must receive them restored, as the client must in the reply's "sent
  // <ok>".
  auto got = root.Auth->PassRecoveryRequest(cl::auth::NewPassRecoveryRequestParams().WithEmail("a\"<b>@c"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(email, "a\"<b>@c");
  ASSERT_TRUE((*got)->Payload);
  EXPECT_EQ((*got)->Payload->Description, "sent <ok>");
}

TEST_F(RoundTrip, Spreadsheets) {
  // 200004 bytes, different in content and length from sheet, so the upload and the download
  // cannot be mistaken for one another.
  std::string file = std::string("PK\x03\x04", 4) + std::string(200000, 'x');
  io::StringReader in(file);
  auto up = root.Lpr->AddNumberToLPRListFromExcel(
      cl::lpr::NewAddNumberToLPRListFromExcelParams().WithLprListID(12).WithBinaryFile(&in), &user);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(upload_list, 12);
  EXPECT_EQ(uploaded, file);

  io::StringWriter out;
  // The client writes the downloaded bytes into out, not into the returned value, so out is what
  // gets compared.
  auto down = root.Lpr->GetLPRListNumbersInExcelFile(cl::lpr::NewGetLPRListNumbersInExcelFileParams().WithLprListID(12),
                                                     &user, &out);
  ASSERT_TRUE(down.ok()) << down.error().Message();
  EXPECT_EQ(out.s, sheet);
}

TEST_F(RoundTrip, OwnStatusAndDescription) {
  // This call carries the domain token. Status 512 reaches the caller as an error, and As must
  // find the operation's own type for that status in it.
  auto t = root.Notifications->NotificationTest(cl::notifications::NewNotificationTestParams(), &domain);
  ASSERT_FALSE(t.ok());
  EXPECT_NE(core::errors::As<cl::notifications::NotificationTestStatus512>(t.error()), nullptr) << t.error().Message();

  auto d = root.Description->GetAPI(cl::description::NewGetAPIParams());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  json::Value want;
  // Unmarshal returns an error, so false means it parsed. Both sides are then marshalled by the
  // same code, which keeps the whitespace removed by the handler's Compact out of the comparison.
  ASSERT_FALSE(json::Unmarshal(DescriptionJSON, want));
  auto text = json::Marshal((*d)->Payload);
  EXPECT_EQ(text, json::Marshal(want));
  // Equality alone would also hold for two empty documents; a known title shows that a real
  // description arrived.
  EXPECT_NE(text.find("\"title\":\"Backend API\""), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::restapi
