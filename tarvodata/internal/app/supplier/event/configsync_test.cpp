// The synchronizer's client against a stand-in synchronizer on loopback: what it sends, the
// camera map it builds, its statuses and texts, how long answers and failures are kept, and
// the enrichment of pushed events with it.
#include "tarvodata/internal/app/supplier/event/configsync.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/openapi/client.h"
#include "tarvodata/internal/app/supplier/event/event.h"
#include "testing/clock/fake_clock.h"
#include "testing/fakehttp/configsync.h"

namespace tarvodata::internal::app::supplier::event {
namespace {

using sharedutil::json::Object;

// Each test gets its own clock, fake and client. The client comes last because its initializer
// uses the other two.
struct Client : ::testing::Test {
  tctest::clock::FakeClock clock;
  tctest::fakehttp::ConfigSync fake;
  std::shared_ptr<ConfigSyncClient> client = *NewConfigSyncRestClient(fake.URL(), clock);
};

// Flattens a map into one line so that a whole result is compared at once: key, access point,
// display id, display name, group id, group name. An absent value shows as nothing between its
// bars, as in "[cam]=cam|1|A||;". The order is the map's key order, not that of the reply.
std::string Describe(const std::map<std::string, Camera>& m) {
  std::string out;
  for (const auto& [k, c] : m)
    out += "[" + k + "]=" + c.AccessPoint + "|" + c.DisplayID + "|" + c.DisplayName + "|" + c.GroupID + "|" +
           c.GroupName + ";";
  return out;
}

TEST_F(Client, SendsTheRouteWithTheBearerToken) {
  fake.SetCameras("t 1", "{}");
  ASSERT_TRUE(client->GetDomainCameras("t 1").ok());
  auto seen = fake.server.Last();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/api/v1/configsync/camerasDomain");
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer t 1");  // the token exactly as given
  EXPECT_FALSE(seen.has_body);

  // A path in the address prefixes the route.
  auto prefixed = NewConfigSyncRestClient(fake.URL() + "/sync", clock);
  ASSERT_TRUE(prefixed.ok());
  // This call is expected to fail; only the path it asked for matters here.
  EXPECT_FALSE((*prefixed)->GetDomainCameras("t 1").ok());
  EXPECT_EQ(fake.server.Last().path, "/sync/api/v1/configsync/camerasDomain");

  // The first has a malformed percent escape, the second no scheme before its colon. Both are
  // refused when the client is made, before any request.
  for (const char* bad : {"http://x/%zz", ":nope"}) EXPECT_FALSE(NewConfigSyncRestClient(bad, clock).ok()) << bad;
}

TEST_F(Client, TheCameraMap) {
  // Each body is the synchronizer's reply, and want is the text Describe makes of the resulting
  // map. The last two rows expect an empty map and still a successful call.
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"prefix taken off the key only",
       R"({"cameras":[{"accessPoint":"hosts/cam-7","displayId":"7","displayName":"Gate","groups":[{"groupId":"g","groupName":"G"}]}]})",
       "[cam-7]=hosts/cam-7|7|Gate|g|G;"},
      {"exactly the prefix: the empty key", R"({"cameras":[{"accessPoint":"hosts/","displayId":"0"}]})",
       "[]=hosts/|0|||;"},
      {"no prefix, no groups", R"({"cameras":[{"accessPoint":"cam","displayId":"1","displayName":"A","groups":[]}]})",
       "[cam]=cam|1|A||;"},
      {"empty, absent and null entries skipped",
       R"({"cameras":[null,{"accessPoint":"","displayId":"x"},{"displayId":"y"},{"accessPoint":"c","extra":5}]})",
       "[c]=c||||;"},
      {"first group only; a null first group is none",
       R"({"cameras":[{"accessPoint":"a","groups":[{"groupId":"1","groupName":"one"},{"groupId":"2","groupName":"two"}]},)"
       R"({"accessPoint":"b","groups":[null,{"groupId":"2","groupName":"two"}]}]})",
       "[a]=a|||1|one;[b]=b||||;"},
      {"a later duplicate key wins",
       R"({"cameras":[{"accessPoint":"hosts/d","displayId":"first"},{"accessPoint":"d","displayId":"second"}]})",
       "[d]=d|second|||;"},
      {"empty body", "", ""},
      {"no list", R"({"cameras":null})", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own token, "map-0", "map-1" and so on, because replies are kept by token:
    // with a shared one the second case would be given the first case's reply.
    std::string token = "map-" + std::to_string(n++);
    fake.SetCameras(token, c.body);
    auto m = client->GetDomainCameras(token);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error().Message();
    EXPECT_EQ(Describe(*m), c.want) << c.name;
  }
}

TEST_F(Client, StatusesAndTheirTexts) {
  // A 403 and a 400 carry their decoded body in the text; the 500 is recognized by its status
  // although its body is no JSON.
  struct Case {
    tctest::fakehttp::Reply reply;
    std::string want;
  } cases[] = {
      {{.status = 403, .body = R"({"description":"access denied","key":"forbidden"})"},
       "[GET /api/v1/configsync/camerasDomain][403] getCamerasWithGroupsByDomainIdForbidden  "
       "{Description:access denied Key:forbidden}"},
      {{.status = 400, .body = R"({"description":"bad"})"},
       "[GET /api/v1/configsync/camerasDomain][400] getCamerasWithGroupsByDomainIdBadRequest  {Description:bad Key:}"},
      {{.status = 500, .body = "not even json"},
       "[GET /api/v1/configsync/camerasDomain][500] getCamerasWithGroupsByDomainIdInternalServerError "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Failures are kept by token as well, and the fake clock stands still here, so these cases
    // also need separate tokens.
    std::string token = "status-" + std::to_string(n++);
    fake.SetReply(token, c.reply);
    auto m = client->GetDomainCameras(token);
    ASSERT_FALSE(m.ok()) << c.want;
    // Position 0 means that the message begins with the wanted text; whatever follows it is left
    // open.
    EXPECT_EQ(m.error().Message().rfind(c.want, 0), 0u) << m.error().Message();
  }
  // Any other status: the API error with the status.
  fake.SetReply("teapot", {.status = 418, .body = "{}"});
  auto other = client->GetDomainCameras("teapot");
  ASSERT_FALSE(other.ok());
  // The status is read from the typed error, so the test does not depend on this message's
  // wording.
  const auto* api = core::errors::As<openapi::ClientAPIError>(other.error());
  ASSERT_NE(api, nullptr) << other.error().Message();
  EXPECT_EQ(api->Code(), 418);
  // A number where the access point should be text fails the whole call; the camera is not just
  // skipped.
  fake.SetCameras("broken", R"({"cameras":[{"accessPoint":5}]})");
  EXPECT_FALSE(client->GetDomainCameras("broken").ok());
}

TEST_F(Client, AnswersKeptFifteenMinutesFailuresFiveSecondsPerToken) {
  fake.SetCameras("a", R"({"cameras":[{"accessPoint":"c","displayId":"old"}]})");
  ASSERT_TRUE(client->GetDomainCameras("a").ok());
  fake.SetCameras("a", R"({"cameras":[{"accessPoint":"c","displayId":"new"}]})");
  // One second short of the 900: the old display id is still returned and the request count stays
  // at 1.
  clock.Advance(899 * core::Second);
  EXPECT_EQ((*client->GetDomainCameras("a"))["c"].DisplayID, "old");
  EXPECT_EQ(fake.CameraRequests(), 1u);
  // Now 901 seconds have passed since the first answer, so the synchronizer is asked again and the
  // new id appears.
  clock.Advance(2 * core::Second);
  EXPECT_EQ((*client->GetDomainCameras("a"))["c"].DisplayID, "new");
  EXPECT_EQ(fake.CameraRequests(), 2u);

  // "b" is refused; the refusal is kept briefly, then the synchronizer is asked again.
  EXPECT_FALSE(client->GetDomainCameras("b").ok());
  EXPECT_FALSE(client->GetDomainCameras("b").ok());
  // Two requests were made for "a" and one for "b"; the second refusal came from the memo.
  EXPECT_EQ(fake.CameraRequests(), 3u);
  fake.SetCameras("b", "{}");
  // Six seconds are past the five a failure is kept, so the reply set just above is fetched.
  clock.Advance(6 * core::Second);
  EXPECT_TRUE(client->GetDomainCameras("b").ok());
  EXPECT_EQ(fake.CameraRequests(), 4u);
}

// Counts only errors; the other calls are accepted and ignored.
class Counters final : public MetricsRegisterer {
 public:
  void RegisterError() override { errors++; }
  void RegisterEvents(int64_t) override {}
  void RegisterEventsDTO() override {}
  void RegisterMessageAckError() override {}
  int errors = 0;
};

// Keeps each published body so that the test can decode what was really sent.
class Pub final : public QueuePublisher {
 public:
  core::Error Publish(std::string_view p) override {
    sent.emplace_back(p);
    return nullptr;
  }
  std::vector<std::string> sent;
};

TEST_F(Client, PushedEventsGetTheirCamerasDisplayIdAndGroup) {
  // These three are found under the keys "cam-7", "12" and the empty string.
  fake.SetCameras(
      "tok",
      R"({"cameras":[{"accessPoint":"hosts/cam-7","displayId":"7","displayName":"Gate","groups":[{"groupId":"g","groupName":"G"}]},)"
      R"({"accessPoint":"12","displayId":"twelve"},{"accessPoint":"hosts/","displayId":"none"}]})");
  auto pub = std::make_shared<Pub>();
  auto counters = std::make_shared<Counters>();
  // The subscriber and the authenticator are null because the push path uses neither.
  Service svc(pub, nullptr, nullptr, counters, client);
  // The prefix is taken off the map's key but not off the event's id, so "hosts/cam-7" finds
  // nothing. The number 12 is looked up as "12", and an event without a camera id finds the camera
  // with the empty key. In the first row the stale group id is replaced.
  struct Case {
    const char* event;
    const char* want;  // the three keys, or "" for an event left as it was
  } cases[] = {
      {R"({"type":"counter","camera_id":"cam-7","camera_group_id":"stale"})", "7|g|G"},
      {R"({"type":"counter","camera_id":"hosts/cam-7"})", ""},
      {R"({"type":"counter","camera_id":12})", "twelve||"},
      {R"({"type":"counter"})", "none||"},
      {R"({"type":"counter","camera_id":"elsewhere"})", ""},
      {R"({"type":"detector","source":{"video":{"id":"cam-7"}}})", "7|g|G"},  // converted first
  };
  // Sends all the cases as one push and returns the events decoded from the published body, in the
  // same order.
  auto push = [&](const std::string& token) {
    // Fresh objects per push: the enrichment writes into the pushed objects themselves.
    std::vector<Object> events;
    for (const auto& c : cases) {
      Object o;
      EXPECT_FALSE(json::Unmarshal(c.event, o));
      events.push_back(o);
    }
    // Cleared so that the first entry read below belongs to this push.
    pub->sent.clear();
    EXPECT_FALSE(svc.ProcessDataloaderEvents(token, "team", 3, 4, events));
    pkg::event::EventsDTO dto;
    EXPECT_FALSE(json::Unmarshal(pub->sent.at(0), dto));
    return dto.Events;
  };
  auto out = push("tok");
  ASSERT_EQ(out.size(), std::size(cases));
  for (size_t i = 0; i < out.size(); ++i) {
    // An event without a display id was not enriched and is compared as the empty string; a match
    // without a group still shows its bars, as in "twelve||".
    std::string got = out[i].GetField("camera_display_id").IsNil()
                          ? ""
                          : out[i].GetFieldAsString("camera_display_id") + "|" +
                                out[i].GetFieldAsString("camera_group_id") + "|" +
                                out[i].GetFieldAsString("camera_group_name");
    EXPECT_EQ(got, cases[i].want) << cases[i].event;
  }
  EXPECT_EQ(counters->errors, 0);

  // A refused token: published unenriched, logged and counted on every push, asked once.
  size_t before = fake.CameraRequests();
  for (int i = 0; i < 2; ++i) {
    for (const auto& e : push("refused")) EXPECT_TRUE(e.GetField("camera_display_id").IsNil());
  }
  // Every push adds an error, even when the refusal comes from the memo.
  EXPECT_EQ(counters->errors, 2);
  // The clock does not move between the two pushes, so the first refusal is still kept for the
  // second and only one request goes out.
  EXPECT_EQ(fake.CameraRequests(), before + 1);
}

}  // namespace
}  // namespace tarvodata::internal::app::supplier::event
