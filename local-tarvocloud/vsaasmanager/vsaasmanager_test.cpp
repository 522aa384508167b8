// The VSaaS manager client, built as the cloud builds it, against a stand-in manager.
#include "local-tarvocloud/vsaasmanager/vsaasmanager.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/openapi/errors.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::vsaasmanager {
namespace {

namespace c = handlers::client;
namespace mm = handlers::models;
using tctest::fakehttp::Reply;

// Folds the result of an operation, whatever its response type, into the one signature OpCase
// needs. A success leaves the response's own text in *text; a failure comes back as the error and
// *text keeps its former value.
template <class R>
core::Error Take(R r, std::string* text) {
  if (!r.ok()) return r.error();
  *text = (*r)->Error();
  return nullptr;
}

// One operation: the call to make, the request the fake must have seen afterwards, and the text of
// the successful response. path includes the base path, the path inside ok_text doesn't.
struct OpCase {
  std::string name, method, path, query, body;
  // The declared success status, which the fake is also told to send: 201 for domainCreate, 200
  // for the others.
  int ok;
  std::string ok_text;
  bool errors;  // 400, 404 and 500 declared with the Error payload
  std::function<core::Error(APIDescriptionOfVsaasManagerByTarvoSoft&, std::string*)> call;
};

// Passing std::nullopt as the parameters can still send a body, such as {"nodeNames":null}. In
// these bodies null is a list that was not set, and [] one that is set but empty.
std::vector<OpCase> Cases() {
  using V = std::vector<std::string>;
  return {
      {"addArchiveToNode", "POST", "/api/v1/vsaasmgr/nodes/addArchive", "", R"({"nodeNames":null})", 200,
       "[POST /nodes/addArchive][200] addArchiveToNodeOK ", true,
       [](auto& m, std::string* t) { return Take(m.Admin->AddArchiveToNode(std::nullopt), t); }},
      {"changeNodeArchiveState", "POST", "/api/v1/vsaasmgr/nodes/changeArchiveState", "",
       R"({"arhiveReadOnly":false,"nodeNames":["n1"]})", 200,
       "[POST /nodes/changeArchiveState][200] changeNodeArchiveStateOK ", true,
       [](auto& m, std::string* t) {
         // A set false must reach the manager as false; an unset flag would be sent as null.
         return Take(m.Admin->ChangeNodeArchiveState(c::admin::NewChangeNodeArchiveStateParams().WithBody(
                         c::admin::ChangeNodeArchiveStateBody{.ArhiveReadOnly = false, .NodeNames = V{"n1"}})),
                     t);
       }},
      {"cloneNodeArchiveVolumes", "POST", "/api/v1/vsaasmgr/nodes/cloneArchiveVolumes", "",
       R"({"nodeNames":[],"volumesPath":"/v"})", 200,
       "[POST /nodes/cloneArchiveVolumes][200] cloneNodeArchiveVolumesOK ", true,
       [](auto& m, std::string* t) {
         return Take(m.Admin->CloneNodeArchiveVolumes(c::admin::NewCloneNodeArchiveVolumesParams().WithBody(
                         c::admin::CloneNodeArchiveVolumesBody{.NodeNames = V{}, .VolumesPath = "/v"})),
                     t);
       }},
      {"removeNodeArchivesReadOnlyVolumes", "DELETE", "/api/v1/vsaasmgr/nodes/readOnlyVolumes", "",
       R"({"nodeNames":null})", 200, "[DELETE /nodes/readOnlyVolumes][200] removeNodeArchivesReadOnlyVolumesOK ", true,
       [](auto& m, std::string* t) { return Take(m.Admin->RemoveNodeArchivesReadOnlyVolumes(std::nullopt), t); }},
      {"changeCameraParams", "PUT", "/api/v1/vsaasmgr/camera/params", "", R"({"filter":{}})", 200,
       "[PUT /camera/params][200] changeCameraParamsOK ", true,
       [](auto& m, std::string* t) {
         c::camera::ChangeCameraParamsBody b;
         // Sets the filter without filling it, so it goes out as {}.
         b.Filter.emplace();
         return Take(m.Camera->ChangeCameraParams(c::camera::NewChangeCameraParamsParams().WithBody(b)), t);
       }},
      {"mergeCameras", "POST", "/api/v1/vsaasmgr/domain/cameras/vmsconnect", "", R"({"cameraUrls":null})", 200,
       "[POST /domain/cameras/vmsconnect][200] mergeCamerasOK ", false,
       [](auto& m, std::string* t) { return Take(m.Camera->MergeCameras(std::nullopt), t); }},
      {"getApi", "GET", "/api/v1/vsaasmgr/swagger", "", "", 200, "[GET /swagger][200] getApiOK  <nil>", false,
       [](auto& m, std::string* t) { return Take(m.Description->GetAPI(std::nullopt), t); }},
      {"heartbeat", "GET", "/api/v1/vsaasmgr/heartbeat", "hostname=node1", "", 200,
       "[GET /heartbeat][200] heartbeatOK ", false,
       [](auto& m, std::string* t) {
         return Take(m.Description->Heartbeat(c::description::NewHeartbeatParams().WithHostname("node1")), t);
       }},
      {"createDomainTemplates", "POST", "/api/v1/vsaasmgr/domain/templates", "nodeName=node1",
       R"({"nodes":[{"depth":7}],"templates":["t"]})", 200, "[POST /domain/templates][200] createDomainTemplatesOK ",
       true,
       [](auto& m, std::string* t) {
         c::domain::CreateDomainTemplatesBody b;
         // List items are optional themselves, hence the nested type. 7 is one of the depths that
         // validation accepts.
         b.Nodes = std::vector<std::optional<c::domain::NodesItems0>>{c::domain::NodesItems0{.Depth = 7}};
         b.Templates = V{"t"};
         return Take(m.Domain->CreateDomainTemplates(
                         c::domain::NewCreateDomainTemplatesParams().WithBody(b).WithNodeName("node1")),
                     t);
       }},
      {"domainCreate", "POST", "/api/v1/vsaasmgr/domain", "", R"({"name":"abc"})", 201,
       "[POST /domain][201] domainCreateCreated  {NodeName:}", false,
       [](auto& m, std::string* t) {
         // The fake answers without a body, so the expected text shows an empty NodeName.
         return Take(
             m.Domain->DomainCreate(c::domain::NewDomainCreateParams().WithBody(mm::DomainCreateParams{.Name = "abc"})),
             t);
       }},
      {"getDomainTemplates", "GET", "/api/v1/vsaasmgr/domain/templates", "", "", 200,
       "[GET /domain/templates][200] getDomainTemplatesOK  {Actual:<nil> CreatedOnDomain:<nil> "
       "NotCreatedOrRenamed:<nil>}",
       true, [](auto& m, std::string* t) { return Take(m.Domain->GetDomainTemplates(std::nullopt), t); }},
      {"overwriteDomainTemplates", "PUT", "/api/v1/vsaasmgr/domain/templates", "nodeName=n+2", "[]", 200,
       "[PUT /domain/templates][200] overwriteDomainTemplatesOK ", true,
       [](auto& m, std::string* t) {
         // The empty list is sent as [], and the space in the node name is encoded as a plus sign:
         // "n 2" becomes nodeName=n+2.
         return Take(m.Domain->OverwriteDomainTemplates(
                         c::domain::NewOverwriteDomainTemplatesParams().WithBody(V{}).WithNodeName("n 2")),
                     t);
       }},
  };
}

// Gives each test its own fake manager and a client that points at it.
class VSaaSTest : public ::testing::Test {
 protected:
  VSaaSTest() : mgr(NewClient(fake.Addr(), 180 * core::Second)) {}
  // Must stay declared before mgr: members are built in declaration order, and mgr's initializer
  // asks fake for its address.
  tctest::fakehttp::Server fake;
  APIDescriptionOfVsaasManagerByTarvoSoft mgr;
};

// Takes each case through three rounds: a success whose request is compared part by part, then the
// declared errors where there are any, then statuses the operation doesn't declare.
TEST_F(VSaaSTest, EveryOperationSendsAndReads) {
  for (const auto& k : Cases()) {
    // A failed ASSERT ends the whole test, not just this case, so the trace has to name the case
    // it happened in.
    SCOPED_TRACE(k.name);
    fake.Answer(Reply{.status = k.ok});
    std::string text;
    core::Error err = k.call(mgr, &text);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(text, k.ok_text);
    auto s = fake.Last();
    EXPECT_EQ(s.method, k.method);
    EXPECT_EQ(s.path, k.path);
    EXPECT_EQ(s.raw_query, k.query);
    EXPECT_EQ(s.body, k.body);
    // NewClient sets no credentials, so no Authorization header may go out.
    EXPECT_EQ(s.header.Get("Authorization"), "");
    // The GET cases send no body and so must name no content type either.
    EXPECT_EQ(s.header.Get("Content-Type"), k.body.empty() ? "" : "application/json");

    // Keeps the text up to and including "][", for example "[POST /domain/templates][", so that
    // another status code can be put behind it.
    std::string stem = k.ok_text.substr(0, k.ok_text.find("][") + 2);
    if (k.errors) {
      for (auto [code, kind] : {std::pair{400, "BadRequest"}, {404, "NotFound"}, {500, "InternalServerError"}}) {
        // The reply leaves out code and description, which is why the expected text shows Code:0
        // and an empty Description.
        fake.Answer(Reply{.status = code, .body = R"({"key":"key1","message":"text1","values":{"a":"b"}})"});
        err = k.call(mgr, &text);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Message(),
                  core::Sprintf("%s%d] %s%s  {Code:0 Description: Key:key1 Message:text1 Values:map[a:b]}", stem, code,
                                k.name, kind));
      }
    }
    // Undeclared, redirects included (never followed).
    std::vector<int> undeclared = {302, 418, k.ok == 201 ? 200 : 201};
    // heartbeat is left out because it declares 400, though without a payload. That leaves
    // mergeCameras, getApi and domainCreate to get the extra code.
    if (!k.errors && k.name != "heartbeat") undeclared.push_back(400);  // mergeCameras declares no error
    for (int code : undeclared) {
      fake.Answer(Reply{.status = code, .location = fake.URL() + "/x"});
      err = k.call(mgr, &text);
      ASSERT_TRUE(err);
      // An undeclared status must arrive as the general ClientAPIError with its code kept, even
      // when it is a 2xx.
      auto* api = core::errors::As<openapi::ClientAPIError>(err);
      ASSERT_NE(api, nullptr) << err.Message();
      EXPECT_EQ(api->Code(), code);
    }
  }
}

// Edge cases around bodies and queries: what is left out of a request, and how empty or broken
// response bodies are read. The fake gets a new answer before a call that needs a different one.
TEST_F(VSaaSTest, BodiesAndQueries) {
  fake.Answer(Reply{});
  // No body record, no list: nothing sent.
  ASSERT_TRUE(mgr.Domain->OverwriteDomainTemplates(std::nullopt).ok());
  // Compare the overwriteDomainTemplates case in the table, where a set but empty list does send
  // [].
  EXPECT_FALSE(fake.Last().has_body);
  fake.Answer(Reply{.status = 201, .body = R"({"nodeName":"node1"})"});
  auto d = mgr.Domain->DomainCreate(std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(fake.Last().has_body);
  EXPECT_EQ((*d)->GetPayload()->NodeName, "node1");
  fake.Answer(Reply{});
  ASSERT_TRUE(mgr.Description->Heartbeat(c::description::NewHeartbeatParams().WithHostname("")).ok());
  // A hostname set to empty text is dropped from the query, not sent as "hostname=".
  EXPECT_EQ(fake.Last().raw_query, "");
  // An empty error body leaves the payload empty.
  fake.Answer(Reply{.status = 404});
  auto a = mgr.Admin->AddArchiveToNode(std::nullopt);
  auto* nf = core::errors::As<c::admin::AddArchiveToNodeNotFound>(a.error());
  ASSERT_NE(nf, nullptr);
  // The payload object exists even though the reply had no body, so its fields can be read and
  // hold their empty defaults.
  EXPECT_EQ(nf->Payload->Key, "");
  // A declared error without payload leaves the body unread.
  fake.Answer(Reply{.status = 400, .body = "{broken"});
  auto h = mgr.Description->Heartbeat(std::nullopt);
  // Had the broken JSON been read, a decoding error would have come back in place of this one.
  EXPECT_EQ(h.error().Message(), "[GET /heartbeat][400] heartbeatBadRequest ");
  // A payload that does not decode.
  fake.Answer(Reply{.body = R"({"actual":"x"})"});
  auto g = mgr.Domain->GetDomainTemplates(std::nullopt);
  ASSERT_FALSE(g.ok());
  // The status was the declared 200, so the failure comes from decoding and must not look like an
  // unexpected status.
  EXPECT_EQ(core::errors::As<openapi::ClientAPIError>(g.error()), nullptr);
}

// Builds its own clients, since the one in the fixture has a valid address and a limit too long to
// wait for.
TEST_F(VSaaSTest, AddressAndTimeLimit) {
  auto none = NewClient("", 180 * core::Second);
  EXPECT_FALSE(none.Description->Heartbeat(std::nullopt).ok());
  auto quick = NewClient(fake.Addr(), 200 * core::Millisecond);
  fake.Answer(Reply{.delay = 1500 * core::Millisecond});
  core::Time start = core::Now();
  EXPECT_FALSE(quick.Description->Heartbeat(std::nullopt).ok());
  // The limit is 200 ms and the answer takes 1500 ms. Less than 1200 ms shows that the client gave
  // up by itself, with a second to spare for a slow machine.
  EXPECT_LT(core::Now().Sub(start), 1200 * core::Millisecond);
  // The package's own default has no host: an address must be configured.
  EXPECT_EQ(c::DefaultTransportConfig().Host, "");
  EXPECT_EQ(c::DefaultTransportConfig().BasePath, "/api/v1/vsaasmgr");
}

// Works on the models alone, without a server. The steps change the same objects one field at a
// time, so their order matters: a later message depends on what earlier steps have put right.
TEST(VSaaSModels, Validation) {
  // Names are compared with their case, so node1 and NODE1 are not duplicates and the unset flag
  // is the one thing reported. Marshal doesn't validate and writes that flag as null.
  c::admin::ChangeNodeArchiveStateBody s{.NodeNames = std::vector<std::string>{"node1", "NODE1"}};
  EXPECT_EQ(json::Marshal(s), R"({"arhiveReadOnly":null,"nodeNames":["node1","NODE1"]})");
  EXPECT_EQ(s.Validate().Message(), "validation failure list:\nbody.arhiveReadOnly in body is required");
  // Required means present, not true, so a set false passes.
  s.ArhiveReadOnly = false;
  EXPECT_FALSE(s.Validate());
  // The list is now node1, NODE1, node1, and the first and last are equal.
  s.NodeNames->push_back("node1");
  EXPECT_EQ(s.Validate().Message(), "validation failure list:\nbody.nodeNames in body shouldn't contain duplicates");
  s.NodeNames = std::vector<std::string>{};
  EXPECT_EQ(s.Validate().Message(), "validation failure list:\nbody.nodeNames in body should have at least 1 items");

  c::domain::CreateDomainTemplatesBody t;
  // 14 is allowed and 30 is not, so one item fails. Its failure is a list of its own inside the
  // outer one, which is why the heading appears twice; the empty templates add the last line.
  t.Nodes = std::vector<std::optional<c::domain::NodesItems0>>{c::domain::NodesItems0{.Depth = 14},
                                                               c::domain::NodesItems0{.Depth = 30}};
  t.Templates = std::vector<std::string>{};
  EXPECT_EQ(t.Validate().Message(),
            "validation failure list:\nvalidation failure list:\ndepth in body should be one of [7 14 28]\n"
            "body.templates in body should have at least 1 items");
  // A zero depth is left out of the JSON, so a reader can't tell it from one that was not set.
  EXPECT_EQ(json::Marshal(c::domain::NodesItems0{.Depth = 0}), "{}");

  // The length limit is inclusive: 100 characters pass and 101 fail.
  mm::DomainCreateParams d{.Name = std::string(100, 'a')};
  EXPECT_FALSE(d.Validate());
  d.Name = std::string(101, 'a');
  EXPECT_EQ(d.Validate().Message(), "validation failure list:\nname in body should be at most 100 chars long");
  d.Name = "a-b";
  EXPECT_EQ(d.Validate().Message(), "validation failure list:\nname in body should match '^[a-zA-Z0-9]+$'");
  // Without a name only its absence is reported, with no word on length or pattern.
  d.Name.reset();
  EXPECT_EQ(d.Validate().Message(), "validation failure list:\nname in body is required");
  EXPECT_EQ(json::Marshal(d), R"({"name":null})");
}

}  // namespace
}  // namespace local_tarvocloud::vsaasmanager
