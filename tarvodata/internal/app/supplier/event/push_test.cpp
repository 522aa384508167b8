// A push as the route decodes it is published as exactly the text its events make when
// converted to objects first, whichever way the supplier writes it.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tarvodata/internal/app/supplier/event/event.h"

namespace tarvodata::internal::app::supplier::event {
namespace {

// Keeps a copy of each published payload in order of arrival, so a test can compare both the
// number of messages and their exact bytes. The null error it returns reads as success.
class Pub final : public QueuePublisher {
 public:
  core::Error Publish(std::string_view p) override {
    // Copied into a string because the view is only known to be valid during the call.
    sent.emplace_back(p);
    return nullptr;
  }
  std::vector<std::string> sent;
};

// Accepts the subscription and drops the handler, so no queue message reaches the service and the
// only events are those a test pushes directly.
class Sub final : public pkg::queue::QueueSubscriber {
 public:
  core::Error Subscribe(int, pkg::queue::MessageHandler) override { return nullptr; }
  core::Error Unsubscribe() override { return nullptr; }
};

// Answers any user id with default claims and no error, so authentication does not influence the
// result.
class Teams final : public Authenticator {
 public:
  core::Result<pkg::auth::claims::TarvoDataClaims> AuthByTarvoNetUserID(int64_t) override {
    return pkg::auth::claims::TarvoDataClaims{};
  }
};

// Tallies what the service reports. RegisterEvents adds up its argument while the error and DTO
// counters count calls, so a push of two events reported once would give events 2 and dtos 1.
class Counters final : public MetricsRegisterer {
 public:
  void RegisterError() override { errors++; }
  void RegisterEvents(int64_t n) override { events += n; }
  void RegisterEventsDTO() override { dtos++; }
  void RegisterMessageAckError() override {}
  int errors = 0, dtos = 0;
  int64_t events = 0;
};

class Sync final : public ConfigSyncClient {
 public:
  // With fail set, each camera lookup returns an error instead of the map, which lets both ways of
  // pushing be compared when the lookup breaks.
  explicit Sync(bool fail) : fail_(fail) {}
  core::Result<std::map<std::string, Camera>> GetDomainCameras(const std::string&) override {
    if (fail_) return core::errors::New("synchronizer down");
    // The map key is matched against an event's camera_id. Of the values, the second, fourth and
    // fifth show up in the event as display id, group id and group name. They carry quotes, angle
    // brackets, an ampersand and non-ASCII text so that escaping of inserted values is exercised
    // too.
    return std::map<std::string, Camera>{
        {"cam-7", {"hosts/cam-7", "7", "Gate", "g1", "Yard <north> & \"east\""}},
        {"cam-\u00e9", {"hosts/cam-\u00e9", "\u00e9", "E", "g\u00e9", "\xf0\x9f\x98\x80"}},
        // Reached by an event without a camera, which reads as the empty id.
        {"", {"hosts/", "0", "None", "g0", "nowhere"}},
    };
  }

 private:
  bool fail_;
};

class Cloud final : public TarvoNetClient {
 public:
  // One field with a non-ASCII value, so the account number also has to pass through the encoder.
  core::Result<std::vector<pkg::client::tarvonet::DomainField>> GetDomainFields(int64_t) override {
    return std::vector<pkg::client::tarvonet::DomainField>{{1, "account_number", ::json::Value(std::string("A-\u00e91"))}};
  }
};

// Which collaborators the service gets: no camera source, a working one, a failing one, or a
// working one with the account number switched on.
enum class Wiring { kNoSync, kSync, kSyncFails, kSyncAndAccount };

// All that one push leaves behind: the published texts and the final counters.
struct Sent {
  std::vector<std::string> messages;
  int errors = 0, dtos = 0;
  int64_t events = 0;
};

// Runs one push through a newly built service. Publisher and counters are new as well, so the
// numbers start at zero and two calls can be compared directly.
Sent Push(Wiring setup, bool objects, const std::vector<::json::Value>& events) {
  auto pub = std::make_shared<Pub>();
  auto counters = std::make_shared<Counters>();
  std::shared_ptr<ConfigSyncClient> sync;
  // Under kNoSync the pointer stays null, which is how the service is told that there is no camera
  // source.
  if (setup != Wiring::kNoSync) sync = std::make_shared<Sync>(setup == Wiring::kSyncFails);
  Service svc{pub, std::make_shared<Sub>(), std::make_shared<Teams>(), counters, sync, std::make_shared<Cloud>(),
              setup == Wiring::kSyncAndAccount};
  core::Error err;
  // Both branches take the same decoded values and the same team and ids. Only the first converts
  // each event to an object before the service sees it.
  if (objects) {
    std::vector<sharedutil::json::Object> converted;
    for (const auto& e : events) converted.emplace_back(sharedutil::json::FromJSON(e).AsMap());
    err = svc.ProcessDataloaderEvents("Bearer t", "team-\u00e9", 17, -5, std::move(converted));
  } else {
    err = svc.ProcessDataloaderPush("Bearer t", "team-\u00e9", 17, -5, events);
  }
  // Success is expected in every setup, including the one whose camera lookup fails.
  EXPECT_FALSE(err) << err.Message();
  return {pub->sent, counters->errors, counters->dtos, counters->events};
}

std::vector<::json::Value> Decode(std::string_view body, bool use_number) {
  std::vector<::json::Value> out;
  ::json::Decoder d(body);
  // Has to be set before Decode, which reads the whole body in one call.
  if (use_number) d.UseNumber();
  EXPECT_FALSE(d.Decode(out)) << body;
  return out;
}

TEST(Push, PublishedTextEqualsTheTextOfTheConvertedObjects) {
  const std::string_view kBodies[] = {
      // The plain pushes of a loader.
      R"([{"type":"detector","detector_type":"People","detector_name":"door 1","detector_id":"d1",)"
      R"("camera_id":"cam-7","server_id":"srv","datetime":"2024-01-02T03:04:05"},)"
      R"({"type":"detector","detector_type":"People","camera_id":"cam-unknown"}])",
      // Escapes, unicode, text the encoder escapes (HTML, line separators), lone surrogates.
      R"([{"s":"q\"b\\s\/n\n\t\r\b\f\u0000\u001f","u":"\u00e9\u4e2d\ud83d\ude00","raw":"é中😀",)"
      R"("html":"<script>&amp;</script>","ls":"\u2028\u2029","lone":"\ud800x\udfff","bad":"\u00ff\ufffd"}])",
      // Keys spelt with escapes or beyond ASCII, sorting by their bytes.
      R"([{"k\u00e9y":1,"é":2,"a\"b":3,"Z":4,"a":5,"_":6,"\u0001":7,"😀":8,"~":9}])",
      // Numbers at the edges.
      R"([{"z":0,"nz":-0,"big":12345678901234567890123,"min":-9223372036854775808,"max":18446744073709551615,)"
      R"("over":18446744073709551616,"small":1.5e-10,"tenth":0.1,"e":1E+2,"neg":-1e-7,"frac":2.50,)"
      R"("huge":1e308,"tiny":5e-324,"list":[1,-2.5,3e3,0.000001]}])",
      // Nesting, unsorted nested keys, empties, nulls and literals.
      R"([{"n":{"b":{"y":[{"q":1,"p":[]}],"x":{}},"a":null},"t":true,"f":false,"nil":null,"arr":[[],[{}],"x"]},{}])",
      // Duplicate keys.
      R"([{"a":1,"a":2,"b":{"c":1,"c":"two"}}])",
      // The camera's entries around, before, after and over the event's own keys.
      R"([{"camera_id":"cam-7","camera_display_id":"old","camera_group_idx":1,"camera_group_id":"x",)"
      R"("camera_e":2,"camera_group_name":null,"camera_h":3,"a":0,"zz":1},)"
      R"({"camera_id":"cam-\u00e9"},{"detector_type":"x"},{"camera_id":""}])",
      // The older layout, and keys the general path reads by conversion.
      R"([{"type":"detector","event":{"detector":{"type_id":"People","People":{"phase":"begin"}}},)"
      R"("source":{"video":{"id":"cam-7"}},"time":{"datetime":"2024-01-02T03:04:05"}}])",
      R"([{"type":"alert","source":{"server":{"id":"s1"}}},{"type":"alert","server_id":"s1","camera_id":"cam-7"}])",
      R"([{"type":"alert_state","server_id":""},{"type":"alert_state","server_id":"s","x":1}])",
      R"([{"type":"detector","detector_type":""},{"type":"detector","detector_type":7}])",
      R"([{"type":7,"camera_id":"cam-7"},{"type":null},{"type":["alert"]}])",
      R"([{"camera_id":7},{"camera_id":{"id":"cam-7"}}])",
      R"([{"camera_id":null,"camera_group_id":"x"}])",
      R"([{"type":"detector","detector_type":"People","camera_id":"cam-7"},{"type":"alert","camera_id":"cam-7"}])",
      R"([{"type":"audit2","camera_id":"cam-7"},{"type":"Detector","camera_id":"cam-7"}])",
  };
  // Each body runs with 2 number modes and 4 setups, so 8 comparisons per body.
  for (auto body : kBodies) {
    for (bool use_number : {true, false}) {
      auto events = Decode(body, use_number);
      for (Wiring setup : {Wiring::kNoSync, Wiring::kSync, Wiring::kSyncFails, Wiring::kSyncAndAccount}) {
        SCOPED_TRACE(::testing::Message() << body << " numbers kept: " << use_number
                                          << " setup: " << static_cast<int>(setup));
        // The object path gives the expected result and the direct path is measured against it, so
        // no expected text is spelt out here. Both read the same events through a const reference.
        Sent want = Push(setup, true, events), got = Push(setup, false, events);
        // One push makes one message however many events it holds. Without this check two empty
        // lists would compare equal and the test would prove nothing.
        ASSERT_EQ(want.messages.size(), 1u);
        EXPECT_EQ(got.messages, want.messages);
        EXPECT_EQ(got.errors, want.errors);
        EXPECT_EQ(got.dtos, want.dtos);
        EXPECT_EQ(got.events, want.events);
      }
    }
  }
}

// Pins the literal text, which the comparison of the two paths alone cannot do. The pushed
// camera_group_id "x" gives way to "g1", the camera keys stand in sorted order before "z", and the
// unknown camera "other" gains nothing. The account number is empty because this setup leaves it
// switched off.
TEST(Push, TheCameraOfTheDomainIsWrittenIntoTheEvent) {
  auto events = Decode(R"([{"camera_id":"cam-7","camera_group_id":"x","z":1},{"camera_id":"other"}])", true);
  Sent got = Push(Wiring::kSync, false, events);
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0],
            R"({"team":"team-é","team_cloud_id":-5,"domain_id":17,"events":[)"
            R"({"camera_display_id":"7","camera_group_id":"g1","camera_group_name":"Yard \u003cnorth\u003e \u0026 \"east\"",)"
            R"("camera_id":"cam-7","z":1},{"camera_id":"other"}],"account_number":""})");
}

// An empty push still returns success, as Push checks, but leaves no message and no counts.
TEST(Push, NothingToPushIsNeitherCountedNorSent) {
  Sent got = Push(Wiring::kSync, false, {});
  EXPECT_TRUE(got.messages.empty());
  EXPECT_EQ(got.dtos, 0);
  EXPECT_EQ(got.events, 0);
}

}  // namespace
}  // namespace tarvodata::internal::app::supplier::event
