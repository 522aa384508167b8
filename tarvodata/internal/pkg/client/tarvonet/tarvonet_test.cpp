// The cloud client against a stand-in cloud: what each method sends, how replies become the
// callers' records, what is cached for how long, and how failures read.
#include "tarvodata/internal/pkg/client/tarvonet/tarvonet.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/json/json.h"
#include "platform/openapi/client.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/fakehttp.h"

namespace tarvodata::internal::pkg::client::tarvonet {
namespace {

using tctest::fakehttp::Reply;

// Each test gets a new server, clock and client, so no cached answer carries over from one test to
// another. The client is declared last and so is released before the clock it was given.
class TarvoNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extra /cloud shows that the base path of the URL is put before the path of each
    // operation.
    auto c = NewRestClient(fake.URL() + "/cloud", clock);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client = *c;
  }
  tctest::fakehttp::Server fake;
  tctest::clock::FakeClock clock;
  std::shared_ptr<RestClient> client;
};

// One row of the request table. An empty query, authorization or body means that the request must
// carry none.
struct Call {
  std::string name;
  std::function<core::Error(RestClient&)> call;
  std::string method, path, query, authorization, body;
  std::string reply;  // a well-formed answer
};

// Drops the value and keeps the error, so that methods with different result types fit the one
// function type of the tables.
template <class T>
core::Error Err(const core::Result<T>& r) {
  return r.ok() ? core::Error() : r.error();
}

// The replies follow the shape each operation decodes, an object or a list. The rows share one
// client within a test, so no two cached rows may build the same key; a repeated key would send no
// request.
std::vector<Call> Calls() {
  return {
      {"faces by user", [](RestClient& c) { return Err(c.GetFacesListsByUserID(7)); }, "GET", "/cloud/tvc/v1/faceLists",
       "userId=7", "", "", R"({"result":"ok","statusCode":200})"},
      {"faces by token", [](RestClient& c) { return Err(c.GetFacesLists("tok")); }, "GET", "/cloud/api/v1/faceLists",
       "", "Bearer tok", "", "{}"},
      {"plates by user, zero id sent", [](RestClient& c) { return Err(c.GetLPRListsByUserID(0)); }, "GET",
       "/cloud/tvc/v1/lprLists", "userId=0", "", "", "[]"},
      {"plates by token, no paging", [](RestClient& c) { return Err(c.GetLPRLists("tok")); }, "GET",
       "/cloud/api/v3/tvc-backend/lpr/list", "", "Bearer tok", "", "[]"},
      {"domains", [](RestClient& c) { return Err(c.GetDomains("tok")); }, "GET", "/cloud/api/v3/tvc-backend/domains",
       "", "Bearer tok", "", "{}"},
      {"cameras", [](RestClient& c) { return Err(c.GetDomainCameras(42, "tok")); }, "GET",
       "/cloud/api/v3/tvc-backend/domains/42/cameras", "", "Bearer tok", "", "[]"},
      {"fields", [](RestClient& c) { return Err(c.GetDomainFields(42)); }, "GET", "/cloud/tvc/v1/domains/42/fields", "",
       "", "", "[]"},
      {"previews",
       [](RestClient& c) {
         return Err(c.GetFacesPreviews(std::vector<std::string>{"a", "b"}));
       },
       "POST", "/cloud/tvc/v1/faces/previews", "", "", R"({"vmsIDs":["a","b"]})", "{}"},
      {"previews of no list", [](RestClient& c) { return Err(c.GetFacesPreviews(std::nullopt)); }, "POST",
       "/cloud/tvc/v1/faces/previews", "", "", R"({"vmsIDs":null})", "{}"},
  };
}

TEST_F(TarvoNetTest, EachMethodSendsItsRequest) {
  for (const auto& c : Calls()) {
    SCOPED_TRACE(c.name);
    // Resets the request count, so that the check for exactly one request holds for each row by
    // itself.
    fake.Clear();
    fake.Answer({.body = c.reply});
    auto err = c.call(*client);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(fake.Count(), 1u);
    auto s = fake.Last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.path, c.path);
    EXPECT_EQ(s.raw_query, c.query);
    EXPECT_EQ(s.header.Get("Authorization"), c.authorization);
    EXPECT_EQ(s.header.Get("Accept"), "application/json");
    if (c.body.empty()) {
      EXPECT_EQ(s.body, "");
    } else {
      // Both sides are compacted first, so spacing in the JSON does not count as a difference.
      EXPECT_EQ(*json::Compact(s.body), *json::Compact(c.body));
    }
  }
}

TEST_F(TarvoNetTest, RepliesBecomeRecords) {
  // Three entries give two records: the unknown field extra is ignored, the entry without faceList
  // is dropped, and the empty faceList becomes a record with an empty ID.
  fake.Answer({.body = R"({"result":"ok","statusCode":200,"resultObject":[
      {"faceList":{"vms_id":"v1","name":"VIP","extra":1}},{"other":true},{"faceList":{}}]})"});
  auto faces = client->GetFacesListsByUserID(1);
  ASSERT_TRUE(faces.ok()) << faces.error().Message();
  ASSERT_EQ(faces->size(), 2u);
  EXPECT_EQ((*faces)[0].ID, "v1");
  EXPECT_EQ((*faces)[0].Name, "VIP");
  EXPECT_EQ((*faces)[1].ID, "");

  // Plate lists spell the id vmsId where face lists spell it vms_id. The numeric id of 9 must not
  // end up in the record.
  fake.Answer({.body = R"([{"lprList":{"vmsId":"p1","name":"Plates","id":9}},{"role":"owner"}])"});
  auto plates = client->GetLPRLists("t");
  ASSERT_TRUE(plates.ok()) << plates.error().Message();
  ASSERT_EQ(plates->size(), 1u);
  EXPECT_EQ((*plates)[0].ID, "p1");

  // The empty domain object is kept and reads as ID 0, unlike an entry that has no domain object.
  fake.Answer({.body = R"({"domains":[{"domain":{"domainId":5,"name":"D","status":"active"}},{"domain":{}}]})"});
  auto domains = client->GetDomains("t");
  ASSERT_TRUE(domains.ok()) << domains.error().Message();
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_EQ((*domains)[0].ID, 5);
  EXPECT_EQ((*domains)[0].Status, "active");
  EXPECT_EQ((*domains)[1].ID, 0);

  // Of four cameras one is left: the second has no access point, the third an empty one, and the
  // fourth replaces the first under ap1.
  fake.Answer({.body = R"([{"accessPoint":"ap1","displayId":"1","displayName":"first"},
      {"displayId":"2"},{"accessPoint":"","displayId":"3"},
      {"accessPoint":"ap1","displayId":"4","displayName":"later"}])"});
  auto cams = client->GetDomainCameras(1, "t");
  ASSERT_TRUE(cams.ok()) << cams.error().Message();
  ASSERT_EQ(cams->size(), 1u);
  EXPECT_EQ(cams->at("ap1").DisplayID, "4");
  EXPECT_EQ(cams->at("ap1").DisplayName, "later");

  fake.Answer({.body = R"([{"id":3,"name":"site","value":"x"},{"id":4,"name":"none","value":null}])"});
  // A field whose value is null still makes a record; the null is passed on and not turned into an
  // empty text.
  auto fields = client->GetDomainFields(1);
  ASSERT_TRUE(fields.ok()) << fields.error().Message();
  ASSERT_EQ(fields->size(), 2u);
  EXPECT_EQ(json::Marshal((*fields)[0].Value), R"("x")");
  EXPECT_TRUE((*fields)[1].Value.IsNull());

  // A null age reads as 0, and comment, title and department, which are absent, read as empty
  // texts.
  fake.Answer({.body = R"({"facePreviews":[{"vmsID":"f1","previewLink":"http://img/1","name":"Ann","age":null,
      "surname":"S","gender":"f"}]})"});
  auto previews = client->GetFacesPreviews(std::vector<std::string>{"f1"});
  ASSERT_TRUE(previews.ok()) << previews.error().Message();
  ASSERT_EQ(previews->size(), 1u);
  const auto& p = (*previews)[0];
  EXPECT_EQ(p.VmsID, "f1");
  ASSERT_TRUE(p.Meta);
  // Comparing the marshalled text also fixes the JSON names and their order, which follow
  // FaceMetaInfo::fields(). The preview link shows up again as thumbnail_url.
  EXPECT_EQ(json::Marshal(*p.Meta),
            R"({"name":"Ann","comment":"","surname":"S","title":"","additionalComment":"","department":"",)"
            R"("gender":"f","age":0,"thumbnail_url":"http://img/1"})");
}

TEST_F(TarvoNetTest, EmptyRepliesGiveEmptyResults) {
  // An empty body and a JSON null both count as successful answers without content. With the
  // repeated camera call served from the memo, the test makes three calls and two requests.
  fake.Answer({.body = ""});
  auto faces = client->GetFacesLists("t");
  ASSERT_TRUE(faces.ok()) << faces.error().Message();
  EXPECT_TRUE(faces->empty());
  fake.Answer({.body = "null"});
  auto cams = client->GetDomainCameras(1, "t");
  ASSERT_TRUE(cams.ok()) << cams.error().Message();
  EXPECT_TRUE(cams->empty());
  // The empty answer is kept like any other.
  EXPECT_TRUE(client->GetDomainCameras(1, "t").ok());
  EXPECT_EQ(fake.Count(), 2u);
}

TEST_F(TarvoNetTest, OneRequestPerKeyPerLifetime) {
  fake.Answer({.body = "[]"});
  ASSERT_TRUE(client->GetDomainFields(1).ok());
  // At 299 seconds the answer is still within its 300, so the count stays at 1. Two more seconds
  // make 301, and the next call has to ask again.
  clock.Advance(299 * core::Second);
  ASSERT_TRUE(client->GetDomainFields(1).ok());
  EXPECT_EQ(fake.Count(), 1u);
  clock.Advance(2 * core::Second);
  ASSERT_TRUE(client->GetDomainFields(1).ok());
  EXPECT_EQ(fake.Count(), 2u);

  // Another domain, another token: keys of their own, so no user sees another's cameras.
  fake.Clear();
  ASSERT_TRUE(client->GetDomainCameras(1, "alice").ok());
  ASSERT_TRUE(client->GetDomainCameras(1, "bob").ok());
  // The third call repeats the first key and is answered from the memo, hence two requests for
  // three calls.
  ASSERT_TRUE(client->GetDomainCameras(1, "alice").ok());
  EXPECT_EQ(fake.Count(), 2u);

  // The id form and the token form of one user's lists are kept apart.
  fake.Clear();
  // Face lists arrive inside an object, so the list reply used so far in this test would not suit
  // them.
  fake.Answer({.body = "{}"});
  ASSERT_TRUE(client->GetFacesListsByUserID(5).ok());
  // The token is the text 5 and the user id the number 5, the pair that would meet if both forms
  // built their keys alike.
  ASSERT_TRUE(client->GetFacesLists("5").ok());
  EXPECT_EQ(fake.Count(), 2u);

  // Previews always ask.
  fake.Clear();
  ASSERT_TRUE(client->GetFacesPreviews(std::vector<std::string>{}).ok());
  ASSERT_TRUE(client->GetFacesPreviews(std::vector<std::string>{}).ok());
  EXPECT_EQ(fake.Count(), 2u);
}

TEST_F(TarvoNetTest, FailuresAreKeptFiveSeconds) {
  fake.Answer({.status = 500, .body = R"({"result":"down","statusCode":500})"});
  auto first = client->GetDomains("t");
  ASSERT_FALSE(first.ok());
  // The message names the operation's path without the /cloud prefix and includes the fields
  // decoded from the error body.
  EXPECT_EQ(first.error().Message(),
            "[GET /api/v3/tvc-backend/domains][500] getDomainsInternalServerError  {Result:down StatusCode:500}");
  // The server is already well again here, so the failure read at 4 seconds can only come from the
  // memo. At 6 seconds the 5 have passed and the good reply gets through.
  fake.Answer({.body = R"({"domains":[]})"});
  clock.Advance(4 * core::Second);
  auto again = client->GetDomains("t");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), first.error().Message());
  EXPECT_EQ(fake.Count(), 1u);
  clock.Advance(2 * core::Second);
  EXPECT_TRUE(client->GetDomains("t").ok());
  EXPECT_EQ(fake.Count(), 2u);
}

TEST_F(TarvoNetTest, StatusesReadAsTypedOrUnexpected) {
  struct Case {
    int status;
    std::function<core::Error(RestClient&)> call;
    std::string text;  // empty: an unexpected status
  };
  // Each cached row has a key of its own, such as domains 7 and 8 for cameras. With a shared key
  // the failure kept from the earlier row would be returned in place of the new status.
  std::vector<Case> cases = {
      {401, [](RestClient& c) { return Err(c.GetDomainCameras(7, "x")); },
       "[GET /api/v3/tvc-backend/domains/{domainId}/cameras][401] getDomainCamerasUnauthorized "},
      {403, [](RestClient& c) { return Err(c.GetDomainCameras(8, "x")); }, ""},
      {400, [](RestClient& c) { return Err(c.GetFacesLists("x")); },
       "[GET /api/v1/faceLists][400] getFacesListsBadRequest  {Result: StatusCode:0}"},
      {403, [](RestClient& c) { return Err(c.GetLPRLists("x")); },
       "[GET /api/v3/tvc-backend/lpr/list][403] getLPRListsByUserForbidden "},
      {400, [](RestClient& c) { return Err(c.GetLPRListsByUserID(3)); },
       "[GET /tvc/v1/lprLists][400] getLPRListsByUserIdBadRequest "},
      {500, [](RestClient& c) { return Err(c.GetDomainFields(3)); }, ""},
      {404, [](RestClient& c) { return Err(c.GetFacesPreviews(std::nullopt)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.Answer({.status = c.status, .body = "{}"});
    auto err = c.call(*client);
    ASSERT_TRUE(err);
    // A status the operation has no type for arrives as ClientAPIError, and the status is then
    // read from Code() and not from the text.
    if (c.text.empty()) {
      const auto* api = core::errors::As<openapi::ClientAPIError>(err);
      ASSERT_NE(api, nullptr) << err.Message();
      EXPECT_EQ(api->Code(), c.status);
    } else {
      EXPECT_EQ(err.Message(), c.text);
    }
  }
}

TEST_F(TarvoNetTest, UndecodableRepliesAreErrors) {
  // Valid JSON of the wrong shape must fail as well: here an object where a list is due, and below
  // a list where an object is due.
  fake.Answer({.body = R"({"not":"a list"})"});
  EXPECT_FALSE(client->GetDomainCameras(1, "t").ok());
  fake.Answer({.body = "[1,2]"});
  EXPECT_FALSE(client->GetDomains("t").ok());
}

// The %zz is not a valid percent escape, so parsing fails before anything is sent. No server is
// needed, hence no fixture.
TEST(TarvoNetURL, ABadURLMakesNoClient) { EXPECT_FALSE(NewRestClient("http://host/%zz").ok()); }

}  // namespace
}  // namespace tarvodata::internal::pkg::client::tarvonet
