// The synchronizer client against a stand-in synchronizer on loopback: what each operation
// sends, how each answer is read, and the texts of its results.
#include "local-tarvocloud/configsync/rest/client/client.h"
#include "local-tarvocloud/configsync/rest/client/client_amount.h"
#include "local-tarvocloud/configsync/rest/client/client_cameras.h"
#include "local-tarvocloud/configsync/rest/client/client_description.h"
#include "local-tarvocloud/configsync/rest/client/client_objects.h"
#include "local-tarvocloud/configsync/rest/client/client_synchronize.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/util/http_util.h"
#include "platform/http/client.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::configsync::rest::client {
namespace {

namespace m = ::local_tarvocloud::configsync::rest::models;
using tctest::fakehttp::Reply;

class Token : public openapi::AuthInfoWriter {
 public:
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"tok"});
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : http_client(util::GetHTTPClientWithTimeOut(180 * core::Second)), cs(New(nullptr)) {
    transport = openapi::httpapi::NewTransport(
        {.host = fake.Addr(), .base_path = std::string(DefaultBasePath), .schemes = DefaultSchemes()},
        http_client.get());
    cs = New(transport.get());
  }

  tctest::fakehttp::Server fake;
  std::shared_ptr<http::Client> http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  ConfigurationSynchronizer cs;
  Token auth;
};

template <class R>
core::Error Take(R r, std::string* text) {
  if (!r.ok()) return r.error();
  *text = (*r)->Error();
  return nullptr;
}

using Call = std::function<core::Error(ConfigurationSynchronizer&, const openapi::AuthInfoWriter*, std::string*)>;

struct OpCase {
  std::string name, method, path, query;
  bool auth;
  int ok;
  std::string ok_text;                            // for an empty reply body
  std::vector<std::pair<int, std::string>> errs;  // declared error codes, texts for {"key":"k","description":"d"}
  Call call;
};

// The synchronize group's seven operations share their error answers.
std::vector<std::pair<int, std::string>> SyncErrs(const std::string& head, const std::string& name) {
  return {{400, head + "[400] " + name + "BadRequest  {Code:0 Description:d Key:k Message: Values:map[]}"},
          {403, head + "[403] " + name + "Forbidden  {Code:0 Description:d Key:k Message: Values:map[]}"},
          {500, head + "[500] " + name + "InternalServerError "}};
}

std::vector<OpCase> Cases() {
  using namespace std::string_literals;
  return {
      {"getObjectsAmount", "GET", "/api/v1/configsync/objectsamount", "domainIds=3%2C7&include=cameras%2Carchives",
       false, 200, "[GET /objectsamount][200] getObjectsAmountOK  []",
       SyncErrs("[GET /objectsamount]", "getObjectsAmount"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter*, std::string* t) {
         return Take(c.Amount->GetObjectsAmount(amount::NewGetObjectsAmountParams().WithDomainIds({3, 7}).WithInclude(
                         {"cameras", "archives"})),
                     t);
       }},
      {"getCameraUIDByDeviceID",
       "GET",
       "/api/v1/configsync/cameras/uid",
       "deviceId=00000000",
       false,
       200,
       "[GET /cameras/uid][200] getCameraUidByDeviceIdOK  {UID:<nil>}",
       {{404,
         "[GET /cameras/uid][404] getCameraUidByDeviceIdNotFound  {Code:0 Description:d Key:k Message: Values:map[]}"},
        {500,
         "[GET /cameras/uid][500] getCameraUidByDeviceIdInternalServerError  {Code:0 Description:d Key:k Message: "
         "Values:map[]}"}},
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter*, std::string* t) {
         return Take(
             c.Cameras->GetCameraUIDByDeviceID(cameras::NewGetCameraUIDByDeviceIDParams().WithDeviceID("00000000")), t);
       }},
      {"getCamerasByParams",
       "GET",
       "/api/v1/configsync/cameras/common",
       "filter%5BdisplayId%5D=7",
       false,
       200,
       "[GET /cameras/common][200] getCamerasByParamsOK  {Cameras:<nil>}",
       {{500,
         "[GET /cameras/common][500] getCamerasByParamsInternalServerError  {Code:0 Description:d Key:k Message: "
         "Values:map[]}"}},
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter*, std::string* t) {
         return Take(c.Cameras->GetCamerasByParams(cameras::NewGetCamerasByParamsParams().WithFilterDisplayID("7")), t);
       }},
      {"getApi",
       "GET",
       "/api/v1/configsync/swagger",
       "",
       false,
       200,
       "[GET /swagger][200] getApiOK  <nil>",
       {},
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter*, std::string* t) {
         return Take(c.Description->GetAPI(std::nullopt), t);
       }},
      {"heartbeat",
       "GET",
       "/api/v1/configsync/heartbeat",
       "hostname=node1",
       false,
       200,
       "[GET /heartbeat][200] heartbeatOK ",
       {{400, "[GET /heartbeat][400] heartbeatBadRequest "}},
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter*, std::string* t) {
         return Take(c.Description->Heartbeat(description::NewHeartbeatParams().WithHostname("node1")), t);
       }},
      {"getObjects", "GET", "/api/v1/configsync/objects", "domainId=0&include=detectors", true, 200,
       "[GET /objects][200] getObjectsOK  {Archives:<nil> Cameras:<nil> Detectors:<nil>}",
       SyncErrs("[GET /objects]", "getObjects"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter* a, std::string* t) {
         return Take(
             c.Objects->GetObjects(objects::NewGetObjectsParams().WithDomainID(0).WithInclude({"detectors"}), a), t);
       }},
      {"getCamerasByDomainID", "GET", "/api/v1/configsync/cameras", "", true, 200,
       "[GET /cameras][200] getCamerasByDomainIdOK  {Cameras:<nil>}",
       SyncErrs("[GET /cameras]", "getCamerasByDomainId"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter* a, std::string* t) {
         return Take(c.Synchronize->GetCamerasByDomainID(std::nullopt, a), t);
       }},
      {"getCamerasByDomainIDInternal", "GET", "/api/v1/configsync/camerasInternal", "domainId=17", false, 200,
       "[GET /camerasInternal][200] getCamerasByDomainIdInternalOK  {Cameras:<nil>}",
       SyncErrs("[GET /camerasInternal]", "getCamerasByDomainIdInternal"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter*, std::string* t) {
         return Take(c.Synchronize->GetCamerasByDomainIDInternal(
                         synchronize::NewGetCamerasByDomainIDInternalParams().WithDomainID(17)),
                     t);
       }},
      {"getCamerasWithGroupsByDomainID", "GET", "/api/v1/configsync/camerasDomain", "", true, 200,
       "[GET /camerasDomain][200] getCamerasWithGroupsByDomainIdOK  {Cameras:<nil>}",
       SyncErrs("[GET /camerasDomain]", "getCamerasWithGroupsByDomainId"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter* a, std::string* t) {
         return Take(c.Synchronize->GetCamerasWithGroupsByDomainID(std::nullopt, a), t);
       }},
      {"getGroupsByDomainID", "GET", "/api/v1/configsync/groups", "", true, 200,
       "[GET /groups][200] getGroupsByDomainIdOK  {Groups:<nil>}", SyncErrs("[GET /groups]", "getGroupsByDomainId"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter* a, std::string* t) {
         return Take(c.Synchronize->GetGroupsByDomainID(std::nullopt, a), t);
       }},
      {"saveUnitSyncByDomainID", "POST", "/api/v1/configsync/unitsync", "", true, 201,
       "[POST /unitsync][201] saveUnitSyncByDomainIdCreated ", SyncErrs("[POST /unitsync]", "saveUnitSyncByDomainId"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter* a, std::string* t) {
         m::UnitDiffs d{.Added = std::vector<std::optional<m::Unit>>{m::Unit{.Type = "t", .UID = "u"}},
                        .Changed = std::vector<std::optional<m::Unit>>{},
                        .NodeName = "N1"};
         return Take(
             c.Synchronize->SaveUnitSyncByDomainID(synchronize::NewSaveUnitSyncByDomainIDParams().WithBody(d), a), t);
       }},
      {"startGroupSyncByDomainID", "POST", "/api/v1/configsync/groupsync", "", true, 201,
       "[POST /groupsync][201] startGroupSyncByDomainIdCreated ",
       SyncErrs("[POST /groupsync]", "startGroupSyncByDomainId"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter* a, std::string* t) {
         return Take(c.Synchronize->StartGroupSyncByDomainID(std::nullopt, a), t);
       }},
      {"startSyncByDomainID", "POST", "/api/v1/configsync/sync", "", true, 201,
       "[POST /sync][201] startSyncByDomainIdCreated ", SyncErrs("[POST /sync]", "startSyncByDomainId"),
       [](ConfigurationSynchronizer& c, const openapi::AuthInfoWriter* a, std::string* t) {
         return Take(c.Synchronize->StartSyncByDomainID(std::nullopt, a), t);
       }},
  };
}

TEST_F(ClientTest, EveryOperationSendsAndReads) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    fake.Answer(Reply{.status = c.ok});
    std::string text;
    core::Error err = c.call(cs, &auth, &text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, c.ok_text);
    auto s = fake.Last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.raw_query, c.query);
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
    EXPECT_EQ(s.header.Get("Authorization"), c.auth ? "tok" : "");
    if (c.method == "POST") {
      EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
    }

    for (const auto& [code, want] : c.errs) {
      fake.Answer(Reply{.status = code, .body = R"({"key":"k","description":"d","inner":"x"})"});
      err = c.call(cs, &auth, &text);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), want);
    }
    for (int code : {301, 418}) {
      fake.Answer(Reply{.status = code, .location = code == 301 ? fake.URL() + "/elsewhere" : ""});
      err = c.call(cs, &auth, &text);
      ASSERT_TRUE(err);
      auto* api = core::errors::As<openapi::ClientAPIError>(err);
      ASSERT_NE(api, nullptr) << err.Message();
      EXPECT_EQ(api->Code(), code);
      EXPECT_EQ(err.Message().rfind("unknown error (status " + std::to_string(code) + "): ", 0), 0u) << err.Message();
    }
  }
}

TEST_F(ClientTest, UnitBodyIsWrittenWhole) {
  fake.Answer(Reply{.status = 201});
  m::UnitDiffs d{.Added = std::vector<std::optional<m::Unit>>{m::Unit{
                     .Archive = m::UnitArchive{.DisplayID = "A", .Size = 5}, .Type = "t", .UID = "u"}},
                 .NodeName = ""};
  ASSERT_TRUE(
      cs.Synchronize->SaveUnitSyncByDomainID(synchronize::NewSaveUnitSyncByDomainIDParams().WithBody(d), &auth).ok());
  EXPECT_EQ(fake.Last().body,
            R"({"added":[{"archive":{"displayID":"A","size":5},"type":"t","uid":"u"}],"changed":null,"nodeName":"",)"
            R"("removed":null})");
}

TEST_F(ClientTest, QueryEdges) {
  fake.Answer(Reply{.body = "[]"});
  ASSERT_TRUE(cs.Amount->GetObjectsAmount(amount::NewGetObjectsAmountParams()).ok());
  EXPECT_EQ(fake.Last().raw_query, "");
  fake.Answer(Reply{});
  ASSERT_TRUE(cs.Cameras->GetCameraUIDByDeviceID(cameras::NewGetCameraUIDByDeviceIDParams()).ok());
  EXPECT_EQ(fake.Last().raw_query, "");
  ASSERT_TRUE(cs.Description->Heartbeat(description::NewHeartbeatParams().WithHostname("")).ok());
  EXPECT_EQ(fake.Last().raw_query, "");
}

TEST_F(ClientTest, PayloadsAndReadFailures) {
  fake.Answer(Reply{.body = R"({"uid":"hosts/N1/DeviceIpint.3"})"});
  auto u = cs.Cameras->GetCameraUIDByDeviceID(cameras::NewGetCameraUIDByDeviceIDParams().WithDeviceID("3"));
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ((*u)->Payload->UID, "hosts/N1/DeviceIpint.3");

  fake.Answer(Reply{.body = R"([{"domainId":5,"nodes":[{"name":"N","amount":{"cameras":2}}]}])"});
  auto a = cs.Amount->GetObjectsAmount(amount::NewGetObjectsAmountParams().WithDomainIds({5}).WithInclude({"cameras"}));
  ASSERT_TRUE(a.ok()) << a.error().Message();
  const auto& items = (*a)->Payload;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->DomainID, 5);
  EXPECT_EQ((*items[0]->Nodes)[0]->Amount->Cameras, 2);

  // A 200 whose body is not JSON fails the call; a 500 of getObjects is not read.
  fake.Answer(Reply{.body = "{cut"});
  EXPECT_FALSE(cs.Synchronize->GetCamerasByDomainID(std::nullopt, &auth).ok());
  fake.Answer(Reply{.status = 500, .body = "{cut"});
  auto o = cs.Objects->GetObjects(objects::NewGetObjectsParams().WithDomainID(1), &auth);
  ASSERT_NE(core::errors::As<objects::GetObjectsInternalServerError>(o.error()), nullptr);
  EXPECT_EQ(o.error().Message(), "[GET /objects][500] getObjectsInternalServerError ");
}

TEST_F(ClientTest, ContextBoundsTheCallInsteadOfTheTimeout) {
  fake.Answer(Reply{.delay = 600 * core::Millisecond});
  auto r = cs.Description->Heartbeat(description::NewHeartbeatParams().WithTimeout(100 * core::Millisecond));
  EXPECT_FALSE(r.ok());
  auto ctx = ::ctx::Context::Background();
  r = cs.Description->Heartbeat(
      description::NewHeartbeatParams().WithTimeout(100 * core::Millisecond).WithContext(ctx));
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

}  // namespace
}  // namespace local_tarvocloud::configsync::rest::client
