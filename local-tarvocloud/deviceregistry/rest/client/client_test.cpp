// The device registry client against a stand-in registry on loopback.
#include "local-tarvocloud/deviceregistry/rest/client/client.h"
#include "local-tarvocloud/deviceregistry/rest/client/client_description.h"
#include "local-tarvocloud/deviceregistry/rest/client/client_device.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/util/http_util.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::deviceregistry::rest::client {
namespace {

namespace m = ::local_tarvocloud::deviceregistry::rest::models;
using tctest::fakehttp::Reply;

// Signs a request with a fixed token. A call carries it only when the row or test hands the writer
// over, so one instance also serves the checks that no token goes out.
class Bearer : public openapi::AuthInfoWriter {
 public:
  explicit Bearer(std::string token) : token_(std::move(token)) {}
  // The header setter's own error is passed on, so a failure to set it reaches the caller instead
  // of being swallowed. The registry argument is not needed here.
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer " + token_});
  }

 private:
  std::string token_;
};

// Each test gets its own fake server and a client wired to it, so replies set in one test cannot
// reach another.
class RegistryTest : public ::testing::Test {
 protected:
  // The registry starts on a null transport because the real one is built in the body, from the
  // fake's address; it is replaced before any test makes a call. The client's 180 second limit is
  // far above every delay used here, so a shorter timeout seen in a test must come from the call
  // itself.
  RegistryTest() : http_client(util::GetHTTPClientWithTimeOut(180 * core::Second)), reg(New(nullptr)) {
    transport = openapi::httpapi::NewTransport(
        {.host = fake.Addr(), .base_path = std::string(DefaultBasePath), .schemes = DefaultSchemes()},
        http_client.get());
    reg = New(transport.get());
  }

  // Declaration order matters: the transport is given a raw pointer to the HTTP client, and the
  // registry one to the transport. Members are destroyed in reverse, so each user goes before what
  // it points to, and the server goes last.
  tctest::fakehttp::Server fake;
  std::shared_ptr<http::Client> http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  DeviceRegistry reg;
  Bearer auth{"tok"};
};

// Flattens the differently typed results of the operations into one shape, so that a single loop
// can check them all. Successful replies have an Error() text too, and that is what lands in text.
// On failure text is left as it was, so it means something only after a null error.
template <class R>
core::Error Take(R r, std::string* text) {
  if (!r.ok()) return r.error();
  *text = (*r)->Error();
  return nullptr;
}

// One operation: the request it must send, the texts its declared replies must give, and the call
// itself. Path and query are compared as whole strings, so the order of query entries counts.
struct OpCase {
  std::string name, method, path, query, body;
  bool auth;
  int ok;
  std::string ok_text;                            // for an empty reply body
  std::vector<std::pair<int, std::string>> errs;  // declared error codes, texts for {"key":"k","description":"d"}
  // Gets the auth writer for every row; a row with auth false ignores it, which is how the loop
  // can expect an empty Authorization header there.
  std::function<core::Error(DeviceRegistry&, const openapi::AuthInfoWriter*, std::string*)> call;
};

// The table behind EveryOperationSendsAndReads; an operation without a row is not covered by that
// loop. Expected texts are matched exactly: a reply without a payload ends in a blank after its
// name, and one with a payload goes on with a second blank and its fields.
std::vector<OpCase> Cases() {
  return {
      {"createDeviceDirect",
       "POST",
       "/api/v1/deviceregistry/devices/direct",
       "",
       R"({"address":null,"brandName":"b","login":"l","model":"m","password":null,"ports":{"http":0}})",
       false,
       201,
       "[POST /devices/direct][201] createDeviceDirectCreated  {DeviceID: DeviceURL: Type:}",
       {{400, "[POST /devices/direct][400] createDeviceDirectBadRequest  {Description:d Key:k}"},
        {500, "[POST /devices/direct][500] createDeviceDirectInternalServerError "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         // Address and Password stay unset and must go out as null. The call sends such a body
         // although Validate, checked in CreateBody below, reports both as required.
         device::CreateDeviceDirectBody b{.BrandName = "b", .Login = "l", .Model = "m"};
         // This ports type writes a zero, giving "http":0 in the body, whereas
         // m::DeviceDirectPorts drops it (see CreateBody).
         b.Ports = device::CreateDeviceDirectParamsBodyPorts{.HTTP = 0};
         return Take(r.Device->CreateDeviceDirect(device::NewCreateDeviceDirectParams().WithBody(b)), t);
       }},
      {"deleteDeviceDirect",
       "DELETE",
       "/api/v1/deviceregistry/devices/direct/d 1",
       "",
       "",
       false,
       200,
       "[DELETE /devices/direct/{deviceId}][200] deleteDeviceDirectOK ",
       {{404, "[DELETE /devices/direct/{deviceId}][404] deleteDeviceDirectNotFound "},
        {500, "[DELETE /devices/direct/{deviceId}][500] deleteDeviceDirectInternalServerError "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         // The blank in the id checks path escaping: the server must see "d 1" as the last
         // segment, neither cut nor still encoded.
         return Take(r.Device->DeleteDeviceDirect(device::NewDeleteDeviceDirectParams().WithDeviceID("d 1")), t);
       }},
      {"deleteDeviceVMSConnect",
       "DELETE",
       "/api/v1/deviceregistry/devices/vmsconnect/d1",
       "",
       "",
       false,
       200,
       "[DELETE /devices/vmsconnect/{deviceId}][200] deleteDeviceVmSConnectOK ",
       {{404, "[DELETE /devices/vmsconnect/{deviceId}][404] deleteDeviceVmSConnectNotFound "},
        {500, "[DELETE /devices/vmsconnect/{deviceId}][500] deleteDeviceVmSConnectInternalServerError "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         // The texts spell the name VmSConnect while the method says VMSConnect; both spellings
         // are compared as they stand, so making them alike breaks the row.
         return Take(r.Device->DeleteDeviceVMSConnect(device::NewDeleteDeviceVMSConnectParams().WithDeviceID("d1")), t);
       }},
      {"getCredentialsDeviceTunnel",
       "GET",
       "/api/v1/deviceregistry/devices/tunnel/credentials/d1",
       "internal=false",
       "",
       true,
       200,
       "[GET /devices/tunnel/credentials/{deviceId}][200] getCredentialsDeviceTunnelOK  {Brand: DeviceID: DeviceToken: "
       "Firmware: FullURL: Host: ID: Login: Model: Password: Path: ProtocolVersion: Schema:}",
       {{400,
         "[GET /devices/tunnel/credentials/{deviceId}][400] getCredentialsDeviceTunnelBadRequest  {Description:d "
         "Key:k}"},
        {404, "[GET /devices/tunnel/credentials/{deviceId}][404] getCredentialsDeviceTunnelNotFound "},
        {500, "[GET /devices/tunnel/credentials/{deviceId}][500] getCredentialsDeviceTunnelInternalServerError "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter* a, std::string* t) {
         // Internal is not set here, yet the query must hold internal=false: the value comes from
         // the record that the New function returns.
         return Take(
             r.Device->GetCredentialsDeviceTunnel(device::NewGetCredentialsDeviceTunnelParams().WithDeviceID("d1"), a),
             t);
       }},
      {"getDeviceDirect",
       "GET",
       "/api/v1/deviceregistry/devices/direct/d1",
       "",
       "",
       false,
       200,
       "[GET /devices/direct/{deviceId}][200] getDeviceDirectOK  {Address: BrandName: DeviceID: DeviceSerial: "
       "Firmware: Login: Model: Password: Ports:<nil> ProtocolVersion:}",
       {{400, "[GET /devices/direct/{deviceId}][400] getDeviceDirectBadRequest  {Description:d Key:k}"},
        {404, "[GET /devices/direct/{deviceId}][404] getDeviceDirectNotFound "},
        {500, "[GET /devices/direct/{deviceId}][500] getDeviceDirectInternalServerError "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         // An empty reply leaves the string fields blank in the text, but the unset Ports object
         // prints as <nil>.
         return Take(r.Device->GetDeviceDirect(device::NewGetDeviceDirectParams().WithDeviceID("d1")), t);
       }},
      {"getDeviceTunnel",
       "GET",
       "/api/v1/deviceregistry/devices/tunnel/d1",
       "internal=true",
       "",
       false,
       200,
       "[GET /devices/tunnel/{deviceId}][200] getDeviceTunnelOK  {Brand: DeviceID: DeviceToken: Firmware: FullURL: "
       "Host: ID: Login: Model: Password: Path: ProtocolVersion: Schema:}",
       {{400, "[GET /devices/tunnel/{deviceId}][400] getDeviceTunnelBadRequest  {Description:d Key:k}"},
        {404, "[GET /devices/tunnel/{deviceId}][404] getDeviceTunnelNotFound "},
        {500, "[GET /devices/tunnel/{deviceId}][500] getDeviceTunnelInternalServerError "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         // Sets the flag against its default of false, so internal=true in the query shows that
         // the caller's value wins.
         return Take(
             r.Device->GetDeviceTunnel(device::NewGetDeviceTunnelParams().WithDeviceID("d1").WithInternal(true)), t);
       }},
      {"getDeviceVMSConnect",
       "GET",
       "/api/v1/deviceregistry/devices/vmsconnect/d1",
       "",
       "",
       false,
       200,
       "[GET /devices/vmsconnect/{deviceId}][200] getDeviceVmSConnectOK  {CameraURL: DeviceID: DeviceToken: FullURL: "
       "Host: Login: Password: Path: ProtocolVersion: Schema:}",
       {{400, "[GET /devices/vmsconnect/{deviceId}][400] getDeviceVmSConnectBadRequest  {Description:d Key:k}"},
        {404, "[GET /devices/vmsconnect/{deviceId}][404] getDeviceVmSConnectNotFound "},
        {500, "[GET /devices/vmsconnect/{deviceId}][500] getDeviceVmSConnectInternalServerError "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         auto p = device::NewGetDeviceVMSConnectParams().WithDeviceID("d1");
         p.Internal.reset();  // absent: no query entry
         return Take(r.Device->GetDeviceVMSConnect(p), t);
       }},
      {"getDevicesByDomain",
       "GET",
       "/api/v1/deviceregistry/devices",
       "domainIds=3&domainIds=7&internal=false",
       "",
       true,
       200,
       "[GET /devices][200] getDevicesByDomainOK  {DomainDevices:<nil>}",
       {{500, "[GET /devices][500] getDevicesByDomainInternalServerError  {Description:d Key:k}"}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter* a, std::string* t) {
         // A list is sent as a repeated key in the order given: {3, 7} becomes
         // domainIds=3&domainIds=7, not one joined value.
         return Take(r.Device->GetDevicesByDomain(device::NewGetDevicesByDomainParams().WithDomainIds({3, 7}), a), t);
       }},
      {"updateDeviceTunnel",
       "PATCH",
       "/api/v1/deviceregistry/devices/tunnel/credentials/d1",
       "",
       "{}",
       true,
       200,
       "[PATCH /devices/tunnel/credentials/{deviceId}][200] updateDeviceTunnelOK ",
       {{400, "[PATCH /devices/tunnel/credentials/{deviceId}][400] updateDeviceTunnelBadRequest "},
        {403, "[PATCH /devices/tunnel/credentials/{deviceId}][403] updateDeviceTunnelForbidden "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter* a, std::string* t) {
         // No body is given, and the client must still send an empty object. Both error replies
         // are declared without a payload, so their texts leave out the key and description that
         // the loop puts into the body.
         return Take(r.Device->UpdateDeviceTunnel(device::NewUpdateDeviceTunnelParams().WithDeviceID("d1"), a), t);
       }},
      {"getApi",
       "GET",
       "/api/v1/deviceregistry/swagger",
       "",
       "",
       false,
       200,
       "[GET /swagger][200] getApiOK  <nil>",
       {},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         // Runs without any parameter record. With no declared error codes, this row skips the
         // second part of the loop and goes straight to the undeclared codes.
         return Take(r.Description->GetAPI(std::nullopt), t);
       }},
      {"heartbeat",
       "GET",
       "/api/v1/deviceregistry/heartbeat",
       "hostname=node1",
       "",
       false,
       200,
       "[GET /heartbeat][200] heartbeatOK ",
       {{400, "[GET /heartbeat][400] heartbeatBadRequest "}},
       [](DeviceRegistry& r, const openapi::AuthInfoWriter*, std::string* t) {
         return Take(r.Description->Heartbeat(description::NewHeartbeatParams().WithHostname("node1")), t);
       }},
  };
}

// Runs each row three ways: the declared success, each declared error, then codes the operation
// does not declare. A failed ASSERT ends the whole test, so later rows are not tried; the trace
// names the row that stopped it.
TEST_F(RegistryTest, EveryOperationSendsAndReads) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    fake.Answer(Reply{.status = c.ok});
    std::string text;
    core::Error err = c.call(reg, &auth, &text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, c.ok_text);
    auto s = fake.Last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.raw_query, c.query);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
    EXPECT_EQ(s.header.Get("Authorization"), c.auth ? "Bearer tok" : "");

    for (const auto& [code, want] : c.errs) {
      fake.Answer(Reply{.status = code, .body = R"({"key":"k","description":"d"})"});
      err = c.call(reg, &auth, &text);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), want);
      // A declared code must give its own error type. The generic ClientAPIError is kept for
      // undeclared codes, so finding it here would mean the code was not recognised.
      EXPECT_EQ(core::errors::As<openapi::ClientAPIError>(err), nullptr);
    }
    // Undeclared codes, a redirect among them (the cloud's client follows none).
    for (int code : {c.ok == 201 ? 200 : 201, 302, 418}) {
      // The first code is a success that the row does not declare: 200 for createDeviceDirect,
      // which declares 201, and 201 for the others. It must count as an error all the same. The
      // 302 points back at the fake, so a client that followed it would have a real target, and
      // the check for code 302 would show it.
      fake.Answer(Reply{.status = code, .location = code == 302 ? fake.URL() + "/elsewhere" : ""});
      err = c.call(reg, &auth, &text);
      ASSERT_TRUE(err);
      auto* api = core::errors::As<openapi::ClientAPIError>(err);
      ASSERT_NE(api, nullptr) << err.Message();
      EXPECT_EQ(api->Code(), code);
    }
  }
}

// Tells apart a default value, an unset one and an empty one by the raw query each produces.
TEST_F(RegistryTest, QueryEdges) {
  fake.Answer(Reply{.body = "{}"});
  ASSERT_TRUE(reg.Device->GetDevicesByDomain(device::NewGetDevicesByDomainParams(), &auth).ok());
  EXPECT_EQ(fake.Last().raw_query, "internal=false");
  // Built with plain braces instead of the New function, the record has no defaults, so internal
  // is missing from the query. The negative id must keep its sign.
  ASSERT_TRUE(reg.Device->GetDevicesByDomain(device::GetDevicesByDomainParams{}.WithDomainIds({-1}), &auth).ok());
  EXPECT_EQ(fake.Last().raw_query, "domainIds=-1");
  fake.Answer(Reply{});
  // An empty hostname is left out altogether rather than sent as "hostname=", so the query equals
  // that of a call without parameters.
  ASSERT_TRUE(reg.Description->Heartbeat(description::NewHeartbeatParams().WithHostname("")).ok());
  EXPECT_EQ(fake.Last().raw_query, "");
  ASSERT_TRUE(reg.Description->Heartbeat(std::nullopt).ok());
  EXPECT_EQ(fake.Last().raw_query, "");
  // The default is a set value of false, not an empty optional; that is why internal=false is sent
  // when the caller says nothing.
  EXPECT_EQ(device::NewGetDeviceTunnelParams().Internal, std::optional<bool>(false));
}

TEST_F(RegistryTest, PayloadsAndSecrets) {
  fake.Answer(Reply{.body = R"({"domainDevices":[{"domainId":42,"devices":[{"deviceId":"a","deviceUrl":"u","type":"t"},
      {"deviceId":"b"}]}]})"});
  auto r = reg.Device->GetDevicesByDomain(device::NewGetDevicesByDomainParams().WithDomainIds({42}), &auth);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The list sits behind a pointer-like field that is empty when the reply lacks it, so it is
  // dereferenced only after the call is known to have succeeded with this body.
  const auto& dd = *(*r)->Payload->DomainDevices;
  ASSERT_EQ(dd.size(), 1u);
  EXPECT_EQ(dd[0]->DomainID, 42);
  ASSERT_EQ(dd[0]->Devices->size(), 2u);
  EXPECT_EQ((*dd[0]->Devices)[0]->DeviceURL, "u");

  // Credentials are decoded but never written into a text.
  fake.Answer(
      Reply{.body = R"({"brand":"B","model":"M","password":"pw-secret","deviceToken":"tok-secret","login":"u"})"});
  auto t = reg.Device->GetDeviceTunnel(device::NewGetDeviceTunnelParams().WithDeviceID("x"));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->get()->Payload->Password, "pw-secret");
  EXPECT_EQ(t->get()->Payload->Brand, "B");
  std::string text = (*t)->Error();
  // Both the password and the token in the reply contain "secret", so one search catches either.
  // The search for Login:u then shows that the text really lists fields and does not pass merely
  // by being empty.
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("Login:u"), std::string::npos) << text;
  fake.Answer(Reply{.status = 400, .body = R"({"key":"k1","description":"d1"})"});
  t = reg.Device->GetDeviceTunnel(device::NewGetDeviceTunnelParams().WithDeviceID("x"));
  // The plain pointer is read before t is assigned again for the next case.
  auto* bad = core::errors::As<device::GetDeviceTunnelBadRequest>(t.error());
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Payload->Key, "k1");
  EXPECT_EQ(bad->Payload->Description, "d1");
  // A declared error without a payload does not read the body.
  fake.Answer(Reply{.status = 404, .body = "{not json"});
  // The body here would fail to parse, so getting the typed NotFound back proves that it was never
  // decoded.
  t = reg.Device->GetDeviceTunnel(device::NewGetDeviceTunnelParams().WithDeviceID("x"));
  ASSERT_NE(core::errors::As<device::GetDeviceTunnelNotFound>(t.error()), nullptr);
  EXPECT_EQ(t.error().Message(), "[GET /devices/tunnel/{deviceId}][404] getDeviceTunnelNotFound ");
  // A number too large for its field is refused, not cut.
  fake.Answer(Reply{.body = R"({"domainDevices":[{"domainId":1e30}]})"});
  // 1e30 is beyond even a 64-bit integer, whose largest value is about 9.2e18, so decoding must
  // fail and the whole call with it.
  EXPECT_FALSE(reg.Device->GetDevicesByDomain(std::nullopt, &auth).ok());
}

TEST_F(RegistryTest, TransportFailures) {
  // No address configured: the call fails at the transport.
  auto none = openapi::httpapi::NewTransport({.host = "", .base_path = "/api/v1/deviceregistry"}, http_client.get());
  auto r = New(none.get()).Description->Heartbeat(std::nullopt);
  EXPECT_FALSE(r.ok());
  // The record's time limit.
  fake.Answer(Reply{.delay = 1500 * core::Millisecond});
  core::Time start = core::Now();
  // The limit belongs to this one call. The server answers after 1500 ms and the call gives up at
  // 200 ms; the 1200 ms bound leaves a slow machine a second to spare and still lies below the
  // reply time, so waiting for the reply cannot pass.
  r = reg.Description->Heartbeat(description::NewHeartbeatParams().WithTimeout(200 * core::Millisecond));
  ASSERT_FALSE(r.ok());
  EXPECT_LT(core::Now().Sub(start), 1200 * core::Millisecond);
}

// Needs no server, as it checks only validation and JSON output. Validate gathers every missing
// field into one message instead of stopping at the first.
TEST(RegistryModels, CreateBody) {
  device::CreateDeviceDirectBody b{.BrandName = "b", .Login = "l", .Model = "m"};
  core::Error e = b.Validate();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(),
            "validation failure list:\nbody.address in body is required\nbody.password in body is required");
  // Required means present, not filled: empty strings satisfy the check.
  b.Address = "";
  b.Password = "";
  EXPECT_FALSE(b.Validate());
  // Unset values are not treated alike across the types: a zero port is dropped and 554 kept, an
  // empty update body becomes {}, but a missing device list is written out as null.
  EXPECT_EQ(json::Marshal(m::DeviceDirectPorts{.HTTP = 0, .Rtsp = 554}), R"({"rtsp":554})");
  EXPECT_EQ(json::Marshal(device::UpdateDeviceTunnelBody{}), "{}");
  EXPECT_EQ(json::Marshal(device::GetDevicesByDomainOKBody{}), R"({"domainDevices":null})");
}

}  // namespace
}  // namespace local_tarvocloud::deviceregistry::rest::client
