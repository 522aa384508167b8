// The cc API client against a stand-in agent on loopback.
#include "local-tarvocloud/client/cloudclient/client/client.h"
#include "local-tarvocloud/client/cloudclient/client/client_description.h"
#include "local-tarvocloud/client/cloudclient/client/client_domain.h"
#include "local-tarvocloud/client/cloudclient/client/client_faces.h"
#include "local-tarvocloud/client/cloudclient/client/client_lpr.h"
#include "local-tarvocloud/client/cloudclient/client/client_security.h"
#include "local-tarvocloud/client/cloudclient/client/client_tvd.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::client::cloudclient::client {
namespace {

namespace m = ::local_tarvocloud::client::cloudclient::models;
using tctest::fakehttp::Reply;

// Drives the API client over real HTTP against a fake server on loopback. A test sets the next
// reply with fake.Answer, makes a call through one of the client's groups, and reads what was sent
// with fake.Last. Cases() lists the operations as a table that one test runs through success,
// declared errors and undeclared codes; other tests cover parameters, payload decoding, time
// limits and the constructors. The model tests need no server, and the last test swaps in a
// transport that returns a result of the wrong type.
class CCTest : public ::testing::Test {
 protected:
  // The client starts with a null transport because the real one is built only in the body, where
  // the fake server's address is put into its configuration. The 1200 second limit is far above
  // any delay used here, so the shorter limits set by a test decide when a call ends.
  CCTest() : http_client(http::ClientOptions{.timeout = 1200 * core::Second}), cc(New(nullptr)) {
    // The transport is given the address of http_client, so that client has to outlive it.
    transport = openapi::httpapi::NewTransport(
        {.host = fake.Addr(), .base_path = std::string(DefaultBasePath), .schemes = DefaultSchemes()}, &http_client);
    // New takes a plain pointer; the unique_ptr in the fixture remains the owner.
    cc = New(transport.get());
  }

  // Declaration order matters: members are destroyed in reverse, so cc and the transport go before
  // the HTTP client and the server they use.
  tctest::fakehttp::Server fake;
  http::Client http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  TarvoNetClient cc;
};

// One call of every operation: what it must send, and the texts of its declared replies.
struct OpCase {
  // Also used in the test to single out getApi, which has a reply body and sends no key.
  std::string name;
  // The path includes the base path /api/v1/cc, while the expected texts show the operation's path
  // without it.
  std::string method, path, query, body;  // body "" = none sent
  // The success status that the fake server is told to send.
  int ok;
  std::string ok_text;   // text of the success record
  int err;               // a declared error code, 0 when none
  std::string err_text;  // its text with the error body {"key":"k","description":"d"}
  // Makes the call and returns a null error on success, with the record's text in *text.
  std::function<core::Error(TarvoNetClient&, std::string* text)> call;
};

// Reduces the differently typed results to one form, so that all operations fit the same
// std::function. A success record also gives its text through Error(). On failure the error is
// returned first and *text keeps its former value.
template <class R>
core::Error Take(R r, std::string* text) {
  if (!r.ok()) return r.error();
  *text = (*r)->Error();
  return nullptr;
}

// Builds the table. The calls capture dev, uid and cs by value, because these locals are gone by
// the time the test runs the lambdas.
std::vector<OpCase> Cases() {
  m::TunnelDeviceParams dev{
      .DeviceURL = "rtsp://cam", .DisplayName = "Cam", .Firmware = "1.0", .Model = "M", .Vendor = "V"};
  m::DeviceUIDParams uid{.DeviceUID = "d1"};
  m::SecurityChangeset cs;
  // Roles is left unset on purpose: the expected body then shows "Roles":null beside the two
  // filled lists.
  cs.Users = std::vector<std::optional<m::UserDiff>>{
      m::UserDiff{.ID = 5, .IsActive = true, .Login = "l", .Name = "n", .Password = "p"}};
  // RoleID is set to 0 explicitly, so it appears in the body as "RoleID":0; left unset it would be
  // omitted, as JSONForms shows.
  cs.UserRoles = std::vector<std::optional<m::UserRoleDiff>>{m::UserRoleDiff{.RoleID = 0, .UserID = 5}};
  return {
      {"changeDataLoaderState", "POST", "/api/v1/cc/domains/data-loader", "enabled=false", "", 204,
       "[POST /domains/data-loader][204] changeDataLoaderStateNoContent ", 500,
       "[POST /domains/data-loader][500] changeDataLoaderStateInternalServerError ",
       [](TarvoNetClient& c, std::string* t) {
         // WithEnabled is not called, yet the expected query is enabled=false: the flag goes out
         // with its default value.
         return Take(
             c.Tvd->ChangeDataLoaderState(tvd::NewChangeDataLoaderStateParams().WithXCloudClientConnKey("key1")), t);
       }},
      {"getApi", "GET", "/api/v1/cc/swagger", "", "", 200, "[GET /swagger][200] getApiOK  map[a:1]", 0, "",
       [](TarvoNetClient& c, std::string* t) { return Take(c.Description->GetAPI(std::nullopt), t); }},
      {"createTunnelDevice", "POST", "/api/v1/cc/domain/tunnelDevice", "",
       R"({"deviceUrl":"rtsp://cam","displayName":"Cam","firmware":"1.0","model":"M","vendor":"V"})", 200,
       "[POST /domain/tunnelDevice][200] createTunnelDeviceOK  {DeviceUID:}", 500,
       "[POST /domain/tunnelDevice][500] createTunnelDeviceInternalServerError  {Description:d Key:k}",
       [dev](TarvoNetClient& c, std::string* t) {
         // The reply has an empty body, so the expected text shows an empty DeviceUID although the
         // request was fully filled in.
         return Take(c.Domain->CreateTunnelDevice(
                         domain::NewCreateTunnelDeviceParams().WithXCloudClientConnKey("key1").WithBody(dev)),
                     t);
       }},
      {"getCameraEmbeddedStorage", "GET", "/api/v1/cc/domain/tunnelDevice/embeddedStorage", "", R"({"deviceUID":"d1"})",
       200, "[GET /domain/tunnelDevice/embeddedStorage][200] getCameraEmbeddedStorageOK  {State:false}", 500,
       "[GET /domain/tunnelDevice/embeddedStorage][500] getCameraEmbeddedStorageInternalServerError  {Description:d "
       "Key:k}",
       [uid](TarvoNetClient& c, std::string* t) {
         // This operation is a GET that carries a JSON body, so the transport must not drop bodies
         // by method.
         return Take(c.Domain->GetCameraEmbeddedStorage(
                         domain::NewGetCameraEmbeddedStorageParams().WithXCloudClientConnKey("key1").WithBody(uid)),
                     t);
       }},
      {"getDomainCameras", "GET", "/api/v1/cc/domain/cameras", "", "", 200,
       "[GET /domain/cameras][200] getDomainCamerasOK  {Cameras:<nil> NodeName:}", 0, "",
       [](TarvoNetClient& c, std::string* t) {
         // With an empty reply the camera list stays unset and prints as <nil>, not as an empty
         // list.
         return Take(c.Domain->GetDomainCameras(domain::NewGetDomainCamerasParams().WithXCloudClientConnKey("key1")),
                     t);
       }},
      {"getDomainGroups", "GET", "/api/v1/cc/domain/groups", "", "", 200,
       "[GET /domain/groups][200] getDomainGroupsOK  {Groups:<nil> NodeName:}", 0, "",
       [](TarvoNetClient& c, std::string* t) {
         return Take(c.Domain->GetDomainGroups(domain::NewGetDomainGroupsParams().WithXCloudClientConnKey("key1")), t);
       }},
      {"removeTunnelDevice", "DELETE", "/api/v1/cc/domain/tunnelDevice", "", R"({"deviceUID":"d1"})", 200,
       "[DELETE /domain/tunnelDevice][200] removeTunnelDeviceOK ", 500,
       "[DELETE /domain/tunnelDevice][500] removeTunnelDeviceInternalServerError  {Description:d Key:k}",
       [uid](TarvoNetClient& c, std::string* t) {
         // A DELETE with a body, the same uid parameters as for the embedded storage query.
         return Take(c.Domain->RemoveTunnelDevice(
                         domain::NewRemoveTunnelDeviceParams().WithXCloudClientConnKey("key1").WithBody(uid)),
                     t);
       }},
      {"unbindVMS", "DELETE", "/api/v1/cc/domain/unbind", "", "", 200, "[DELETE /domain/unbind][200] unbindVmSOK ", 0,
       "",
       [](TarvoNetClient& c, std::string* t) {
         return Take(c.Domain->UnbindVMS(domain::NewUnbindVMSParams().WithXCloudClientConnKey("key1")), t);
       }},
      {"updateCameraEmbeddedStorage", "POST", "/api/v1/cc/domain/tunnelDevice/embeddedStorage", "",
       R"({"deviceUID":"d1","state":true})", 200,
       "[POST /domain/tunnelDevice/embeddedStorage][200] updateCameraEmbeddedStorageOK ", 500,
       "[POST /domain/tunnelDevice/embeddedStorage][500] updateCameraEmbeddedStorageInternalServerError  "
       "{Description:d "
       "Key:k}",
       [](TarvoNetClient& c, std::string* t) {
         return Take(c.Domain->UpdateCameraEmbeddedStorage(
                         domain::NewUpdateCameraEmbeddedStorageParams().WithXCloudClientConnKey("key1").WithBody(
                             m::EmbeddedStorageParams{.DeviceUID = "d1", .State = true})),
                     t);
       }},
      {"applyFacesChanges", "POST", "/api/v1/cc/faces/sync", "", "", 200,
       "[POST /faces/sync][200] applyFacesChangesOK ", 500,
       "[POST /faces/sync][500] applyFacesChangesInternalServerError  {Description:d Key:k}",
       [](TarvoNetClient& c, std::string* t) {
         // No body is set, so the POST is expected to go out with neither a body nor a
         // Content-Type.
         return Take(c.Faces->ApplyFacesChanges(faces::NewApplyFacesChangesParams().WithXCloudClientConnKey("key1")),
                     t);
       }},
      {"getLprLists", "GET", "/api/v1/cc/lpr/lists", "", "", 200, "[GET /lpr/lists][200] getLprListsOK  []", 500,
       "[GET /lpr/lists][500] getLprListsInternalServerError  {Description:d Key:k}",
       [](TarvoNetClient& c, std::string* t) {
         // This payload is itself a list, so an empty reply prints as [], unlike the <nil> of a
         // list inside a record.
         return Take(c.Lpr->GetLprLists(lpr::NewGetLprListsParams().WithXCloudClientConnKey("key1")), t);
       }},
      {"syncLPR", "POST", "/api/v1/cc/lpr/sync", "", "", 200, "[POST /lpr/sync][200] syncLPROK ", 500,
       "[POST /lpr/sync][500] syncLPRInternalServerError  {Description:d Key:k}",
       [](TarvoNetClient& c, std::string* t) {
         return Take(c.Lpr->SyncLPR(lpr::NewSyncLPRParams().WithXCloudClientConnKey("key1")), t);
       }},
      {"applyDomainSecurityConfig", "POST", "/api/v1/cc/domain/security", "",
       R"({"Roles":null,"UserRoles":[{"RoleID":0,"UserID":5,"isActive":false}],"Users":[{"id":5,"isActive":true,"login":"l","name":"n","password":"p"}]})",
       200, "[POST /domain/security][200] applyDomainSecurityConfigOK ", 500,
       "[POST /domain/security][500] applyDomainSecurityConfigInternalServerError  {Description:d Key:k}",
       [cs](TarvoNetClient& c, std::string* t) {
         // The expected body contains the user's password, while the formatted text of a UserDiff
         // leaves it out.
         return Take(
             c.Security->ApplyDomainSecurityConfig(
                 security::NewApplyDomainSecurityConfigParams().WithXCloudClientConnKey("key1").WithChangeset(cs)),
             t);
       }},
  };
}

// Takes each case through up to three rounds: the declared success, the declared error if there is
// one, and three undeclared codes. A failed ASSERT ends the whole test, so later cases are then
// not run; the trace names the case that failed.
TEST_F(CCTest, EveryOperationSendsAndReads) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Success with an empty body (the payload stays empty), except getApi's value.
    fake.Answer(Reply{.status = c.ok, .body = c.name == "getApi" ? R"({"a":1})" : ""});
    std::string text;
    core::Error err = c.call(cc, &text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, c.ok_text);
    auto s = fake.Last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.raw_query, c.query);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
    // The content type is expected only together with a body.
    EXPECT_EQ(s.header.Get("Content-Type"), c.body.empty() ? "" : "application/json");
    if (c.name != "getApi") {
      EXPECT_EQ(s.header.Get("X-CloudClient-ConnKey"), "key1");
      // map() is searched by exact key, so this pins the canonical spelling in which the header is
      // stored: a capital after each hyphen and small letters elsewhere.
      ASSERT_NE(s.header.map().find("X-Cloudclient-Connkey"), s.header.map().end());
    }

    // A declared error code: the typed record is the error.
    if (c.err) {
      fake.Answer(Reply{.status = c.err, .body = R"({"key":"k","description":"d"})"});
      err = c.call(cc, &text);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.err_text);
      // The typed record must be distinguishable from the general API error, which is kept for
      // undeclared codes.
      EXPECT_EQ(core::errors::As<openapi::ClientAPIError>(err), nullptr);
    }

    // A code the operation does not declare: the runtime's "unknown error" with the code.
    for (int code : {502, c.ok == 204 ? 200 : 201, c.err ? 404 : 500}) {
      fake.Answer(Reply{.status = code, .content_type = "text/plain", .body = "Proxy with key key1 not found"});
      err = c.call(cc, &text);
      ASSERT_TRUE(err);
      auto* api = core::errors::As<openapi::ClientAPIError>(err);
      ASSERT_NE(api, nullptr) << code << " " << err.Message();
      EXPECT_EQ(api->Code(), code);
      // Only the start of the message is compared, for example "unknown error (status 502): ";
      // what follows is left open.
      EXPECT_EQ(err.Message().rfind(core::Sprintf("unknown error (status %d): ", code), 0), 0u) << err.Message();
    }
  }
}

TEST_F(CCTest, ParametersOnTheWire) {
  fake.Answer(Reply{.status = 204});
  // A required boolean is always sent; an empty required header is still sent, empty.
  auto r = cc.Tvd->ChangeDataLoaderState(tvd::NewChangeDataLoaderStateParams().WithEnabled(true));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(fake.Last().raw_query, "enabled=true");
  // Get returns an empty string for a missing header too, so only a non-null Values shows that the
  // header was really sent.
  ASSERT_NE(fake.Last().header.Values("X-CloudClient-ConnKey"), nullptr);
  EXPECT_EQ(fake.Last().header.Get("X-CloudClient-ConnKey"), "");

  // No body field set: no body at all, also for the body-carrying operations.
  fake.Answer(Reply{.status = 200});
  auto d = cc.Domain->RemoveTunnelDevice(domain::NewRemoveTunnelDeviceParams().WithXCloudClientConnKey("k"));
  ASSERT_TRUE(d.ok());
  // has_body separates no body at all from one of zero length, which a comparison with "" could
  // not do.
  EXPECT_FALSE(fake.Last().has_body);
  EXPECT_EQ(fake.Last().header.Get("Content-Type"), "");
}

TEST_F(CCTest, PayloadsAreDecoded) {
  fake.Answer(Reply{.body = R"({"nodeName":"n1","cameras":[{"accessPoint":"ap","displayId":"1","groupIds":["g"],
      "geoLatitude":1.5,"vmsUid":"v"},null]})"});
  // Parameters are optional: an operation called with nullopt still goes out and is decoded as
  // usual.
  auto r = cc.Domain->GetDomainCameras(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& p = *(*r)->GetPayload();
  EXPECT_EQ(p.NodeName, "n1");
  // The null element counts: it keeps its place in the list as an empty optional, checked below.
  ASSERT_EQ(p.Cameras->size(), 2u);
  EXPECT_EQ(*(*p.Cameras)[0]->AccessPoint, "ap");
  EXPECT_EQ(*(*p.Cameras)[0]->GeoLatitude, 1.5);
  EXPECT_FALSE((*p.Cameras)[0]->Model.has_value());
  EXPECT_FALSE((*p.Cameras)[1].has_value());
  // The camera lacking model, vendor and version fails validation with its own composite.
  core::Error v = p.Validate();
  ASSERT_TRUE(v);
  auto* comp = core::errors::As<openapi::CompositeError>(v);
  ASSERT_NE(comp, nullptr);
  // One error for two cameras: the first fails and the null one is skipped. The inner composite
  // then holds one error for each of the three missing fields.
  ASSERT_EQ(comp->Errors().size(), 1u);
  auto* inner = core::errors::As<openapi::CompositeError>(comp->Errors()[0]);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Errors().size(), 3u);

  // An explicit false and a missing key give the same State, so a caller cannot tell them apart.
  for (std::string body : {R"({"state":false})", "{}"}) {
    fake.Answer(Reply{.body = body});
    auto s = cc.Domain->GetCameraEmbeddedStorage(std::nullopt);
    ASSERT_TRUE(s.ok());
    EXPECT_FALSE((*s)->Payload->State);
  }
  // The counterpart with true shows that State is really read from the body; the two replies above
  // would also pass if it were ignored.
  fake.Answer(Reply{.body = R"({"state":true})"});
  EXPECT_TRUE((*cc.Domain->GetCameraEmbeddedStorage(std::nullopt))->Payload->State);

  fake.Answer(Reply{.body = R"([{"id":"1","items":["A1",null],"score":0.5},null])"});
  auto l = cc.Lpr->GetLprLists(std::nullopt);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_EQ((*l)->Payload.size(), 2u);
  EXPECT_EQ((*l)->Payload[0]->ID, "1");
  EXPECT_FALSE((*l)->Payload[1].has_value());

  // A body that is not JSON for the payload: the decoder's error, not the typed record.
  fake.Answer(Reply{.body = "not json"});
  auto bad = cc.Domain->GetDomainGroups(std::nullopt);
  ASSERT_FALSE(bad.ok());
  // A decoding failure is not reported as the general API error either, so callers must not expect
  // a status code in it.
  EXPECT_EQ(core::errors::As<openapi::ClientAPIError>(bad.error()), nullptr);
  fake.Answer(Reply{.status = 500, .body = "{"});
  auto bad500 = cc.Lpr->SyncLPR(std::nullopt);
  ASSERT_FALSE(bad500.ok());
  // 500 is declared for this operation, but its body is cut off, so the decoding error takes the
  // place of the typed record.
  EXPECT_EQ(core::errors::As<lpr::SyncLPRInternalServerError>(bad500.error()), nullptr);
}

// The reply is held back for 2 seconds and serves all three calls, each of which has to give up
// earlier because of a different limit.
TEST_F(CCTest, TimeLimitsAndContexts) {
  fake.Answer(Reply{.status = 200, .delay = 2 * core::Second});
  auto start = core::Now();
  auto r = cc.Lpr->SyncLPR(lpr::NewSyncLPRParams().WithTimeout(200 * core::Millisecond));
  ASSERT_FALSE(r.ok());
  // The bound lies well above the 200 ms limit to allow for a slow machine, and still below the 2
  // second delay, so the call cannot have waited for the reply.
  EXPECT_LT(core::Now().Sub(start), 1500 * core::Millisecond);

  // With a context the record's timeout is not applied: the context bounds the call.
  auto [c, cancel] = ctx::Context::Background().WithTimeout(300 * core::Millisecond);
  start = core::Now();
  r = cc.Lpr->SyncLPR(lpr::NewSyncLPRParams().WithTimeout(1 * core::Millisecond).WithContext(c));
  ASSERT_FALSE(r.ok());
  auto took = core::Now().Sub(start);
  // The lower bound is the proof that the 1 ms of the record was ignored; it leaves 50 ms of slack
  // under the context's 300 ms.
  EXPECT_GE(took, 250 * core::Millisecond);
  EXPECT_LT(took, 1500 * core::Millisecond);
  // Releases the context once the call that used it has returned.
  cancel();

  // A per-call HTTP client replaces the transport's.
  http::Client quick(http::ClientOptions{.timeout = 100 * core::Millisecond});
  start = core::Now();
  // The transport's own client would allow 1200 seconds; here the 100 ms of the client passed in
  // must end the call.
  r = cc.Lpr->SyncLPR(lpr::NewSyncLPRParams().WithHTTPClient(&quick));
  ASSERT_FALSE(r.ok());
  EXPECT_LT(core::Now().Sub(start), 1500 * core::Millisecond);
}

TEST_F(CCTest, RootConstructors) {
  auto cfg = DefaultTransportConfig();
  EXPECT_EQ(cfg.Host, "localhost");
  EXPECT_EQ(cfg.BasePath, "/api/v1/cc");
  EXPECT_EQ(cfg.Schemes, std::vector<std::string>{"http"});
  // Host and base path are given here, while the transport is built inside the constructor and not
  // taken from the fixture.
  auto own = NewHTTPClientWithConfig(nullptr, TransportConfig{}.WithHost(fake.Addr()).WithBasePath("/api/v1/cc"));
  fake.Answer(Reply{.status = 200});
  auto r = own.Faces->ApplyFacesChanges(std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(fake.Last().path, "/api/v1/cc/faces/sync");

  // SetTransport reaches every group.
  own.SetTransport(transport.get());
  // From here own and cc share the fixture's transport, which the fixture still owns.
  EXPECT_EQ(own.Transport, transport.get());
  r = own.Faces->ApplyFacesChanges(std::nullopt);
  ASSERT_TRUE(r.ok());
}

TEST(CCModels, JSONForms) {
  // An unset RoleID is left out, while the next line shows that a RoleID set to 0 is kept, so zero
  // is a real value for this field.
  EXPECT_EQ(json::Marshal(m::UserRoleDiff{.UserID = 1}), R"({"UserID":1,"isActive":false})");
  EXPECT_EQ(json::Marshal(m::UserRoleDiff{.RoleID = 0, .UserID = 1}), R"({"RoleID":0,"UserID":1,"isActive":false})");
  EXPECT_EQ(json::Marshal(m::UserDiff{}), R"({"id":0,"isActive":false,"login":"","name":"","password":""})");
  EXPECT_EQ(json::Marshal(m::SecurityChangeset{}), R"({"Roles":null,"UserRoles":null,"Users":null})");
  m::TunnelDeviceParams t{.DeviceURL = "u", .Firmware = "f", .Model = "m", .Vendor = "v"};
  // A required field without a value is written as null and not left out; Validate is what reports
  // it.
  EXPECT_EQ(json::Marshal(t), R"({"deviceUrl":"u","displayName":null,"firmware":"f","model":"m","vendor":"v"})");
  core::Error e = t.Validate();
  ASSERT_TRUE(e);
  // The message is a heading followed by the failure on its own line.
  EXPECT_EQ(e.Message(), "validation failure list:\ndisplayName in body is required");
  m::DomainGroupsGroupsItems0 g{
      .Description = "", .GroupID = "", .Groups = std::vector<std::string>{}, .Name = "", .Parent = ""};
  // Empty strings and an empty list satisfy the check, because required means set, not filled.
  // Resetting the list below is enough to make it fail.
  EXPECT_FALSE(g.Validate());
  g.Groups.reset();
  EXPECT_TRUE(g.Validate());
  // Unlike RoleID above, a Score set to 0 is left out; the unset items are written as null.
  EXPECT_EQ(json::Marshal(m::LPRList{.Score = 0}), R"({"items":null})");
  // The password of a user never shows in a text.
  EXPECT_EQ(core::Sprintf("%+v", m::UserDiff{.Password = "secret"}).find("secret"), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::client::cloudclient::client

namespace local_tarvocloud::client::cloudclient::client {
namespace {

// A transport whose result is of another type than the operation's success record.
class OddTransport : public openapi::ClientTransport {
 public:
  // Records the operation and reports success with an int, a type that no operation expects.
  // Nothing is sent.
  core::Result<std::any> Submit(const openapi::ClientOperation& op) override {
    seen = op;
    return std::any(42);
  }
  // Holds a copy of the last submitted operation, so the test can read it after the call has
  // returned.
  openapi::ClientOperation seen;
};

// The client has to turn a success of the wrong type into an error that names the operation,
// instead of treating the value as its own record.
TEST(CCContract, UnexpectedSuccessNamesTheOperation) {
  OddTransport odd;
  auto cc = New(&odd);
  auto r = cc.Tvd->ChangeDataLoaderState(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("unexpected success response for changeDataLoaderState: API contract not "
                                      "enforced by server. Client expected to get an error, but got: ",
                                      0),
            0u)
      << r.error().Message();
  EXPECT_EQ(odd.seen.id, "changeDataLoaderState");
  EXPECT_EQ(odd.seen.method, "POST");
  // The operation carries its path without the base path, which the transport configuration
  // supplies.
  EXPECT_EQ(odd.seen.path, "/domains/data-loader");
  EXPECT_EQ(odd.seen.produces, std::vector<std::string>{"application/json"});
  // Without parameters there is no context, and the transport sees a null pointer.
  EXPECT_EQ(odd.seen.context, nullptr);
}

}  // namespace
}  // namespace local_tarvocloud::client::cloudclient::client
