// Result rows completed after the query: snapshot addresses and their times and regions, list
// names, face thumbnails and meta, and what a failure leaves out.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tarvodata/internal/app/query/rest/query/testing/fakes.h"

namespace tarvodata::internal::app::query::rest::query {
namespace {

namespace svc = app::query::query;
using Object = sharedutil::json::Object;

// Holds the doubles beside the service that uses them, so a test can set their answers or failures
// and read their calls afterwards. The service must stay the last member: members are initialised
// in the order of declaration, and its initialiser reads video and cloud.
struct Fixture {
  std::shared_ptr<testing::Video> video = std::make_shared<testing::Video>();
  std::shared_ptr<testing::Cloud> cloud = std::make_shared<testing::Cloud>();
  svc::Service service{std::make_shared<testing::RecordingEngine>(), std::make_shared<testing::Dictionary>(), video,
                       cloud};
};

// Builds a result row from name and value pairs. A name that is left out is absent from the row,
// and several cases below rest on that absence.
Object row(std::initializer_list<std::pair<const char*, sharedutil::cast::Value>> kv) {
  auto r = Object::Make();
  for (const auto& [k, v] : kv) r.Put(k, v);
  return r;
}

// Six rows go in and three snapshot requests come out, for c1, c2 and c4. The rows for c3 and c5
// and the one without a camera are passed over, each for a different reason, without stopping the
// rows after them. The recorded calls are therefore numbered differently from the rows: call 2
// belongs to row 3.
TEST(Images, SnapshotTimesRegionsAndFailures) {
  Fixture f;
  std::vector<Object> rows = {
      // 12:00:05.900 with 250000000 ns: the second, then the nanoseconds.
      row({{"camera_id", "c1"},
           {"time_utc", "2024-05-01T12:00:05.900"},
           {"utc_nanoseconds", 250000000ULL},
           {"domain__id", 7LL},
           {"rectangle_x", 0.1},
           {"rectangle_y", 0.2},
           {"rectangle_w", 0.3},
           {"rectangle_h", 0.4}}),
      // No height: uncropped, both addresses equal.
      row({{"camera_id", "c2"},
           {"time_utc", "2024-05-01T12:00:00"},
           {"domain__id", 7LL},
           {"rectangle_x", 0.1},
           {"rectangle_y", 0.2},
           {"rectangle_w", 0.3}}),
      // Domain 0: no snapshot, the next row still runs.
      row({{"camera_id", "c3"}, {"time_utc", "2024-05-01T12:00:00"}, {"domain__id", 0LL}}),
      // A listed event takes the matched event's time; without it there is none.
      row({{"camera_id", "c4"},
           {"detector_type", "listed_lpr_detected"},
           {"time_utc", "2024-05-01T12:00:00"},
           {"detector_listedItem_matched_event_time_utc", "2024-05-01T11:00:00"},
           {"domain__id", 7LL}}),
      row({{"camera_id", "c5"},
           {"detector_type", "listed_lpr_detected"},
           {"time_utc", "2024-05-01T12:00:00"},
           {"domain__id", 7LL}}),
      row({{"time_utc", "2024-05-01T12:00:00"}, {"domain__id", 7LL}}),
  };
  f.service.loadImages({.LoadSnapshots = true}, rows, "tok", std::nullopt);
  // Stops here on a wrong count, since the lines below index the calls.
  ASSERT_EQ(f.video->calls.size(), 3u);
  // The nanoseconds replace the fraction of time_utc and are not added to it: 05.900 with
  // 250000000 ns gives 05.25, where a sum would give 06.15.
  EXPECT_EQ(f.video->calls[0].at.FormatRFC3339Nano(), "2024-05-01T12:00:05.25Z");
  ASSERT_TRUE(f.video->calls[0].roi.has_value());
  EXPECT_EQ(f.video->calls[0].roi->Height, 0.4);
  EXPECT_EQ(f.video->calls[0].token, "tok");
  // With a region the row gets a cropped address and an uncropped one, so the two must differ. Row
  // 1, with an incomplete rectangle, has them equal.
  EXPECT_NE(rows[0].GetFieldAsString("snapshot_url"), rows[0].GetFieldAsString("original_snapshot_url"));
  EXPECT_FALSE(f.video->calls[1].roi.has_value());
  EXPECT_EQ(rows[1].GetFieldAsString("snapshot_url"), rows[1].GetFieldAsString("original_snapshot_url"));
  EXPECT_TRUE(rows[2].GetField("snapshot_url").IsNil());
  EXPECT_EQ(rows[2].GetFieldAsString("camera_id"), "c3") << "the row keeps its values";
  EXPECT_EQ(f.video->calls[2].camera, "c4");
  // 11:00 is the matched event's time; the row's own time_utc of 12:00 is not used. Row 4 shows
  // that it is no fallback either.
  EXPECT_EQ(f.video->calls[2].at.FormatRFC3339Nano(), "2024-05-01T11:00:00Z");
  EXPECT_TRUE(rows[4].GetField("snapshot_url").IsNil());
  EXPECT_TRUE(rows[5].GetField("snapshot_url").IsNil());

  // The failure is set after the first batch, and a new row that would otherwise get an address is
  // left without one. loadImages reports nothing to the caller here; the absent field is the only
  // sign.
  f.video->fail = core::Errorf("tunnel down");
  std::vector<Object> one = {row({{"camera_id", "c1"}, {"time_utc", "2024-05-01T12:00:00"}, {"domain__id", 7LL}})};
  f.service.loadImages({.LoadSnapshots = true}, one, "tok", std::nullopt);
  EXPECT_TRUE(one[0].GetField("snapshot_url").IsNil());
}

// Follows the list and face lookups through three batches: one by user id with all answers
// present, one with nothing to look up, and one where the lists fail.
TEST(Images, ListNamesThumbnailsAndMeta) {
  Fixture f;
  // The same list id is given twice, and the later name is the one the row ends up with.
  f.cloud->faces = {{"fl1", "VIP"}, {"fl1", "VIP again"}};
  f.cloud->lprs = {{"ll1", "Stolen"}};
  pkg::client::tarvonet::FacePreview p;
  p.VmsID = "face1";
  p.PreviewLink = "https://preview/face1";
  f.cloud->previews = {p};
  std::vector<Object> rows = {
      row({{"detector_type", "listed_face_detected"},
           {"detector_listedItem_item_id", "face1"},
           {"detector_listedItem_list_id", "fl1"}}),
      row({{"detector_type", "listed_lpr_detected"}, {"detector_listedItem_list_id", "ll1"}}),
      row({{"detector_type", "listed_lpr_detected"}, {"detector_listedItem_list_id", "unknown"}}),
      // Not a listed kind: no list name, but the same face id still takes the preview.
      row({{"detector_type", "plateRecognized"},
           {"detector_listedItem_item_id", "face1"},
           {"detector_listedItem_list_id", "fl1"}}),
      row({{"detector_type", "listed_face_detected"},
           {"detector_listedItem_item_id", "face2"},
           {"detector_listedItem_list_id", "fl1"}}),
  };
  // The empty token and the user id 42 select the lookups by user; the later batches pass a token
  // and no user id and use the lookups by token.
  f.service.loadImages({.LoadThumbnails = true, .LoadMetainfo = true}, rows, "", 42);
  EXPECT_EQ(rows[0].GetFieldAsString("detector_listedItem_list_name"), "VIP again");
  EXPECT_EQ(rows[1].GetFieldAsString("detector_listedItem_list_name"), "Stolen");
  EXPECT_TRUE(rows[2].GetField("detector_listedItem_list_name").IsNil());
  EXPECT_TRUE(rows[3].GetField("detector_listedItem_list_name").IsNil());
  EXPECT_EQ(rows[0].GetFieldAsString("thumbnail_url"), "https://preview/face1");
  EXPECT_EQ(rows[3].GetFieldAsString("thumbnail_url"), "https://preview/face1");
  EXPECT_TRUE(rows[4].GetField("thumbnail_url").IsNil());
  // The preview for face1 has no meta, and with LoadMetainfo on the row still carries the key, as
  // null. A reader of the row can count on the key being there.
  EXPECT_EQ(json::Marshal(rows[0]).find("\"meta\":null") != std::string::npos, true) << json::Marshal(rows[0]);
  // By user id on the secured path (no token); one preview request for the whole list.
  std::vector<std::string> want = {"facesByUser:42", "lprsByUser:42", "lprsByUser:42", "facesByUser:42", "previews:2"};
  // The order follows the rows: the four listed rows fetch lists one after another, even when the
  // same list was already fetched, and the plateRecognized row fetches none. The previews come
  // last, after the ids of the whole batch are gathered.
  EXPECT_EQ(f.cloud->calls, want);

  // Cleared so that the next checks see only the calls of their own batch.
  f.cloud->calls.clear();
  std::vector<Object> none = {row({{"detector_type", "plateRecognized"}})};
  f.service.loadImages({.LoadThumbnails = true}, none, "tok", std::nullopt);
  EXPECT_TRUE(f.cloud->calls.empty()) << "no listed face: no preview request";

  // Lists that cannot be fetched: no name, the face id is still collected.
  f.cloud->listsFail = core::Errorf("cloud down");
  std::vector<Object> failing = {row({{"detector_type", "listed_face_detected"},
                                      {"detector_listedItem_item_id", "face1"},
                                      {"detector_listedItem_list_id", "fl1"}})};
  f.service.loadImages({.LoadThumbnails = true}, failing, "tok", std::nullopt);
  EXPECT_TRUE(failing[0].GetField("detector_listedItem_list_name").IsNil());
  // The thumbnail does not depend on the list lookup, so the row loses its list name and keeps its
  // picture.
  EXPECT_EQ(failing[0].GetFieldAsString("thumbnail_url"), "https://preview/face1");
  EXPECT_EQ(f.cloud->calls.front(), "faces:tok");
}

}  // namespace
}  // namespace tarvodata::internal::app::query::rest::query
