// Pushed events of the older nested layout renamed to the V2 keys: one old event per
// detector type, alert and alert state, and the events that must pass through untouched.
#include "tarvodata/internal/app/supplier/event/v2.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/json/json.h"
#include "tarvodata/internal/app/supplier/event/event.h"

namespace tarvodata::internal::app::supplier::event {
namespace {

using sharedutil::json::Object;

// A parse error is recorded together with the text but does not stop the test, so the caller still
// gets an object.
Object Parse(const std::string& text) {
  Object o;
  EXPECT_FALSE(json::Unmarshal(text, o)) << text;
  return o;
}

// Events are compared as text. That works although expected and converted events are filled in
// different orders, because the encoder writes keys sorted. If encoding fails, the failure is
// recorded first and the empty text only lets the test go on.
std::string Text(const Object& o) {
  auto t = o.JSON();
  EXPECT_TRUE(t.ok());
  return t.ok() ? *t : "";
}

// Every key the common steps write: null unless the case says otherwise.
const char* const kCommonKeys[] = {"server_id",      "server_name",    "camera_id",       "camera_name",   "date",
                                   "datetime",       "hour",           "hour_x2",         "hour_x4",       "min_of_day",
                                   "min_of_day_x10", "min_of_day_x15", "min_of_day_x30",  "min_of_day_x5", "month",
                                   "nanoseconds",    "time",           "utc_nanoseconds", "weekday",       "year"};

// The expected event: the common keys (plus extra) as null, then the case's members over them.
std::string Expected(std::initializer_list<const char*> nullKeys, const std::string& members) {
  // Starts from the keys that a conversion writes for any event, so a case spells out only what
  // differs. A key missing from the output then shows up as a difference, which a check of the
  // values alone would miss.
  Object want = Object::Make();
  for (const char* k : kCommonKeys) want.Put(k, nullptr);
  for (const char* k : nullKeys) want.Put(k, nullptr);
  Object over = Parse(members);
  // Comes after both null loops so that the case's values replace the nulls. A case may also add a
  // null of its own, as QueueDetected does for its missing phase.
  for (const auto& [k, v] : *over.map()) want.Put(k, v);
  return Text(want);
}

Service NewService() { return Service(nullptr, nullptr, nullptr, nullptr); }

// The name appears in failure messages only; in is the nested event and want the exact text after
// conversion.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// What the detector step writes beyond the twenty common keys, null when absent.
const std::initializer_list<const char*> kDetectorKeys = {"detector_type", "detector_id", "detector_name"};
const std::initializer_list<const char*> kRect = {"phase",       "rectangle_h", "rectangle_w",
                                                  "rectangle_x", "rectangle_y", "rectangle_index"};

// Wraps a type's own members in a complete nested event. The detector argument is a bare member
// such as "People":{...}, placed beside the type object, and the closing braces end detector,
// event and the root. The type's name is set to "gone" since it must not survive, while version is
// renamed by no table and must.
std::string Old(const std::string& type, const std::string& detector) {
  return R"({"type":"detector","version":2,"source":{"server":{"id":"srv","name":"Server"},"video":{"id":"hosts/cam"},)"
         R"("detector":{"id":"d1","name":"Door"}},"time":{"hour_x4":3,"utc_nano":17,"datetime":"2024-01-02T03:04:05"},)"
         R"("event":{"detector":{"type":{"id":")" +
         type + R"(","name":"gone"},)" + detector + "}}}";
}

// The V2 counterpart of what Old builds: time.utc_nano 17 is expected as utc_nanoseconds 17, and
// source.video.id as camera_id. The extra text is appended directly after the detector_type value,
// so it has to begin with a comma.
std::string OldCommon(const std::string& type, const std::string& extra) {
  return R"({"type":"detector","version":2,"server_id":"srv","server_name":"Server","camera_id":"hosts/cam",)"
         R"("detector_id":"d1","detector_name":"Door","hour_x4":3,"utc_nanoseconds":17,)"
         R"("datetime":"2024-01-02T03:04:05","detector_type":")" +
         type + "\"" + extra + "}";
}

// Covers the 18 types that have a step, plus one that has none, 19 cases in all. A type added to
// the step table needs a case here, as nothing compares the two lists.
std::vector<Case> DetectorCases() {
  // The first eight types have tables of their own and are written out. Most give every field a
  // value, so a misspelt old key turns up as null. QueueDetected leaves out phase and queue_min to
  // show the nulls, and the version 7 of plateRecognized must be gone from the result.
  std::vector<Case> cases = {
      {"People", Old("People", R"("People":{"state":"in","phase":1})"),
       Expected(kDetectorKeys, OldCommon("People", R"(,"detector_people_state":"in","phase":1)"))},
      {"oneLine",
       Old("oneLine", R"("oneLine":{"multi_phase_id":"m","phase":0,"rectangle":{"h":1,"w":2,"x":3,"y":4,"index":5}})"),
       Expected(kDetectorKeys,
                OldCommon("oneLine", R"(,"multi_phase_id":"m","phase":0,"rectangle_h":1,"rectangle_w":2,)"
                                     R"("rectangle_x":3,"rectangle_y":4,"rectangle_index":5)"))},
      {"QueueLength", Old("QueueLength", R"("QueueLength":{"phase":1,"queue_max":9,"queue_min":2})"),
       Expected(kDetectorKeys,
                OldCommon("QueueLength", R"(,"phase":1,"detector_queue_max":9,"detector_queue_min":2)"))},
      {"QueueDetected", Old("QueueDetected", R"("QueueDetected":{"queue_max":9})"),
       Expected(kDetectorKeys,
                OldCommon("QueueDetected", R"(,"phase":null,"detector_queue_max":9,"detector_queue_min":null)"))},
      {"faceAppeared",
       Old("faceAppeared",
           R"("faceAppeared":{"age":30,"gender2":"f","phase":1,"quality":0.5,"rectangle":{"h":1,"index":2,"w":3,"x":4,"y":5},)"
           R"("time_begin":{"datetime":"a","utc":"b"}})"),
       Expected(kDetectorKeys,
                OldCommon("faceAppeared", R"(,"detector_face_age":30,"detector_face_gender":"f","phase":1,)"
                                          R"("recognition_quality":0.5,"rectangle_h":1,"rectangle_index":2,)"
                                          R"("rectangle_w":3,"rectangle_x":4,"rectangle_y":5,)"
                                          R"("detector_face_time_begin":"a","detector_face_time_begin_utc":"b")"))},
      {"plateRecognized",
       Old("plateRecognized",
           R"("plateRecognized":{"country":"de","direction":1,"phase":0,"plate_full":"AB123","version":7,)"
           R"("plate_rectangle":{"h":1,"index":2,"w":3,"x":4,"y":5},"quality":0.9,)"
           R"("time_begin":{"datetime":"b","utc":"bu"},"time_best":{"datetime":"s","utc":"su"},)"
           R"("time_end":{"datetime":"e","utc":"eu"}})"),
       Expected(kDetectorKeys,
                OldCommon("plateRecognized",
                          R"(,"detector_lpr_country":"de","detector_lpr_direction":1,"phase":0,)"
                          R"("detector_lpr_plate":"AB123","rectangle_h":1,"rectangle_index":2,"rectangle_w":3,)"
                          R"("rectangle_x":4,"rectangle_y":5,"recognition_quality":0.9,)"
                          R"("detector_lpr_begin_datetime":"b","detector_lpr_begin_utc":"bu",)"
                          R"("detector_lpr_best_datetime":"s","detector_lpr_best_utc":"su",)"
                          R"("detector_lpr_end_datetime":"e","detector_lpr_end_utc":"eu")"))},
      {"listed_lpr_detected",
       Old("listed_lpr_detected", R"("listed_lpr_detected":{"list_id":"l","listed_item_id":"i","matched_event_id":"m",)"
                                  R"("matched_event_time":{"datetime":"d","utc":"u"},"phase":1,"plate":"P",)"
                                  R"("plate_rectangle":{"h":1,"index":2,"w":3,"x":4,"y":5}})"),
       Expected(kDetectorKeys,
                OldCommon("listed_lpr_detected",
                          R"(,"detector_listedItem_list_id":"l","detector_listedItem_item_id":"i",)"
                          R"("detector_listedItem_matched_event_id":"m",)"
                          R"("detector_listedItem_matched_event_time_datetime":"d",)"
                          R"("detector_listedItem_matched_event_time_utc":"u","phase":1,"detector_lpr_plate":"P",)"
                          R"("rectangle_h":1,"rectangle_index":2,"rectangle_w":3,"rectangle_x":4,"rectangle_y":5)"))},
      {"listed_face_detected",
       Old("listed_face_detected",
           R"("listed_face_detected":{"list_id":"l","listed_item_id":"i","matched_event_id":"m",)"
           R"("matched_event_time":{"datetime":"d","utc":"u"},"phase":1,"score":0.75,)"
           R"("rectangle":{"h":1,"index":2,"w":3,"x":4,"y":5}})"),
       Expected(kDetectorKeys,
                OldCommon("listed_face_detected",
                          R"(,"detector_listedItem_list_id":"l","detector_listedItem_item_id":"i",)"
                          R"("detector_listedItem_matched_event_id":"m",)"
                          R"("detector_listedItem_matched_event_time_datetime":"d",)"
                          R"("detector_listedItem_matched_event_time_utc":"u","phase":1,)"
                          R"("detector_listedFace_score":0.75,)"
                          R"("rectangle_h":1,"rectangle_index":2,"rectangle_w":3,"rectangle_x":4,"rectangle_y":5)"))},
  };
  // These seven share the suffix table, so one template serves them all.
  for (const char* t : {"EvasionDetected", "NoHeadSegment", "NoBodySegment", "NoHipsSegment", "NoHandSegment",
                        "NoFootSegment", "NoOtherSegment"}) {
    // The rectangle comes without an index on purpose: rectangle_index must still be there, as
    // null.
    cases.push_back(
        {t, Old(t, "\"" + std::string(t) + R"(":{"phase":2,"rectangle":{"h":1,"w":2,"x":3,"y":4}})"),
         Expected(kDetectorKeys, OldCommon(t, R"(,"phase":2,"rectangle_h":1,"rectangle_w":2,)"
                                              R"("rectangle_x":3,"rectangle_y":4,"rectangle_index":null)"))});
  }
  // For these types only the phase moves. The extra member, 5, has to remain under its flattened
  // name, which shows that nothing else is renamed or dropped.
  for (const char* t : {"peopleDistance", "bodyTemperature", "lotsObjects"}) {
    cases.push_back(
        {t, Old(t, "\"" + std::string(t) + R"(":{"phase":1,"other":5})"),
         Expected(kDetectorKeys, OldCommon(t, R"(,"phase":1,"event_detector_)" + std::string(t) + R"(_other":5)"))});
  }
  // Unknown or wrongly cased types: only the common renames; the rest keep their flat names.
  cases.push_back({"people in lower case", Old("people", R"("people":{"state":"in"})"),
                   Expected(kDetectorKeys, OldCommon("people", R"(,"event_detector_people_state":"in")"))});
  // The last case differs from "People" in case alone. It gets the common renames, its state stays
  // under event_detector_people_state, and no detector_people_state key appears.
  return cases;
}

// Calls the detector conversion directly, so the choice by event type plays no part here; the
// tests of the whole list cover that.
TEST(V2Conversion, EveryDetectorTypeGetsItsRenames) {
  Service svc = NewService();
  for (const auto& c : DetectorCases()) {
    // Kept in a variable so that its map can be compared with the result's afterwards.
    Object in = Parse(c.in);
    Object out = svc.convertDetectorEventForV2SchemaIfNeeded(in);
    EXPECT_EQ(Text(out), c.want) << c.name;
    EXPECT_NE(out.map(), in.map()) << c.name;  // a new object; the pushed one is left alone
  }
}

// Goes through the list conversion, so the choice by type is tested together with the renames.
TEST(V2Conversion, AlertsAndAlertStates) {
  // A fragment of members without outer braces, shared by two cases. The server has no name, so
  // server_name is expected as null, and domain_id is expected as domain__id because flattening
  // doubles its underscore and no table renames it back.
  const std::string common =
      R"("source":{"server":{"id":"srv"},"archive":{"id":"a1","name":"Arch"},"video":{"id":"c","name":"Cam"}},)"
      R"("time":{"year":2024,"min_of_day_x15":60},"domain_id":7)";
  // The first and last cases fill every field of their own tables, so a wrong old key would give
  // null. The second has only an initiator and must list the remaining alert and archive keys as
  // null. In the state case the two alert ids differ, "al" and "bal", so that swapping alert_id
  // with bookmark_alert_id would be noticed.
  Case cases[] = {
      {"alert",
       R"({"type":"alert",)" + common +
           R"(,"event":{"initiator":"u","initiator_type":"user","reason_mask":3,)"
           R"("detector_event":{"id":"e","type":"t"},"macro_event":{"id":"m"}}})",
       Expected({"archive_id", "archive_name"},
                R"({"type":"alert","server_id":"srv","archive_id":"a1","archive_name":"Arch","camera_id":"c",)"
                R"("camera_name":"Cam","year":2024,"min_of_day_x15":60,"domain__id":7,"initiator":"u",)"
                R"("initiator_type":"user","reason_mask":3,"detector_event_id":"e","detector_event_type":"t",)"
                R"("macro_event_id":"m"})")},
      {"alert without archive", R"({"type":"alert","source":{"server":{"id":"srv"}},"event":{"initiator":"u"}})",
       Expected({"archive_id", "archive_name", "initiator_type", "reason_mask", "detector_event_id",
                 "detector_event_type", "macro_event_id"},
                R"({"type":"alert","server_id":"srv","initiator":"u"})")},
      {"alert state",
       R"({"type":"alert_state",)" + common +
           R"(,"event":{"severity":"hi","reviewer":"r","reviewer_type":"user","state":"closed","alert_id":"al",)"
           R"("bookmark":{"id":"b","message":"m","time":{"utc":"u","datetime":"d"},)"
           R"("source":{"server":{"id":"bs","name":"BS"},"video":{"id":"bv","name":"BV"},"archive":{"id":"ba","name":"BA"}},)"
           R"("is_protected":true,"alert_id":"bal","group_id":"g","user":"usr",)"
           R"("boundary":{"x":1,"y":2,"w":3,"h":4,"index":5},"range":{"time_begin":"tb","time_end":"te"},)"
           R"("geometry":{"id":"gi","alpha":0.5,"type":"ellipse","value":{"ellipse":{"center":{"x":1,"y":2},"xr":3,"yr":4},)"
           R"("point":{"x":5,"y":6},"rectangle":{"x":7,"y":8,"w":9,"h":10,"index":11}}}}}})",
       Expected({"archive_id", "archive_name"},
                R"({"type":"alert_state","server_id":"srv","archive_id":"a1","archive_name":"Arch","camera_id":"c",)"
                R"("camera_name":"Cam","year":2024,"min_of_day_x15":60,"domain__id":7,"severity":"hi",)"
                R"("reviewer":"r","reviewer_type":"user","state":"closed","alert_id":"al","bookmark_id":"b",)"
                R"("bookmark_message":"m","bookmark_time_utc":"u","bookmark_time_datetime":"d",)"
                R"("bookmark_server_id":"bs","bookmark_server_name":"BS","bookmark_camera_id":"bv",)"
                R"("bookmark_camera_name":"BV","bookmark_archive_id":"ba","bookmark_archive_name":"BA",)"
                R"("bookmark_is_protected":true,"bookmark_alert_id":"bal","bookmark_group_id":"g",)"
                R"("bookmark_user":"usr","bookmark_boundary_x":1,"bookmark_boundary_y":2,"bookmark_boundary_w":3,)"
                R"("bookmark_boundary_h":4,"bookmark_boundary_index":5,"bookmark_range_time_begin":"tb",)"
                R"("bookmark_range_time_end":"te","bookmark_geometry_id":"gi","bookmark_geometry_alpha":0.5,)"
                R"("bookmark_geometry_type":"ellipse","bookmark_geometry_ellipse_center_x":1,)"
                R"("bookmark_geometry_ellipse_center_y":2,"bookmark_geometry_ellipse_xr":3,)"
                R"("bookmark_geometry_ellipse_yr":4,"bookmark_geometry_point_x":5,"bookmark_geometry_point_y":6,)"
                R"("bookmark_geometry_rectangle_x":7,"bookmark_geometry_rectangle_y":8,)"
                R"("bookmark_geometry_rectangle_w":9,"bookmark_geometry_rectangle_h":10,)"
                R"("bookmark_geometry_rectangle_index":11})")},
  };
  Service svc = NewService();
  for (const auto& c : cases) {
    // Each event goes in as a list of one, so the result at index 0 belongs to this case.
    std::vector<Object> out = svc.convertEventsForV2SchemaIfNeeded({Parse(c.in)});
    // Fatal on failure, because the next line reads the first element.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Text(out[0]), c.want) << c.name;
  }
}

// Two odd inputs: a detector event without a type id, and one that already holds keys the
// conversion writes.
TEST(V2Conversion, EdgesOfTheOldLayout) {
  Service svc = NewService();
  // No type id: a null detector type and no per-type renames; arrays moved whole; empty
  // nested objects vanish; top-level underscores doubled, "type" kept.
  Object out = svc.convertDetectorEventForV2SchemaIfNeeded(
      Parse(R"({"type":"detector","domain_id":3,"tags":[{"a":1}],"empty":{},"source":{"detector":{"id":"d"}},)"
            R"("event":{"detector":{"People":{"phase":1}}}})"));
  // The People phase is present, but with no type id no step is chosen. So it keeps its flattened
  // name, no phase key is created, and detector_type is null.
  EXPECT_EQ(Text(out), Expected(kDetectorKeys, R"({"type":"detector","domain__id":3,"tags":[{"a":1}],)"
                                               R"("detector_id":"d","event_detector_People_phase":1})"));
  // A new key already present is overwritten by its old key's value, even a missing one.
  out = svc.convertDetectorEventForV2SchemaIfNeeded(Parse(R"({"type":"detector","detector_type":"","phase":9,)"
                                                          R"("event":{"detector":{"type":{"id":"People"}}}})"));
  // The empty detector_type sends the event through conversion, and the nested id then takes its
  // place.
  EXPECT_EQ(out.GetFieldAsString("detector_type"), "People");
  // The pushed 9 is lost: the People step finds no old phase and writes null over it.
  EXPECT_TRUE(out.GetField("phase").IsNil());
  // Checks that the key exists, which the null check alone does not show if an absent field also
  // reads as null.
  EXPECT_EQ(out.map()->count("phase"), 1u);
  EXPECT_EQ(out.map()->count("detector__type"), 1u);  // the old top-level empty marker, flattened
}

// Compares map pointers to tell an event handed back as it is from one rebuilt with equal content.
// The two input lists hold events on either side of that line.
TEST(V2Conversion, EventsAlreadyInV2OrOfOtherKindsPassAsTheSameObjects) {
  // The first four have a marker field that reads as non-empty, numbers included, and pass even
  // though old nested parts remain. The others have a type that is not converted, no type at all,
  // or "Detector" with a capital letter.
  const char* same[] = {
      R"({"type":"detector","detector_type":"People","source":{"server":{"id":"s"}}})",
      R"({"type":"detector","detector_type":5,"event":{"detector":{"type":{"id":"People"}}}})",
      R"({"type":"alert","server_id":"srv","source":{"archive":{"id":"a"}}})",
      R"({"type":"alert_state","server_id":12,"event":{"state":"x"}})",
      R"({"type":"counter","source":{"server":{"id":"s"}}})",
      R"({"type":"pos","time":{"hour":1}})",
      R"({"type":"audit","user_id":1})",
      R"({"source":{"server":{"id":"s"}}})",
      R"({"type":"Detector","source":{"server":{"id":"s"}}})",
  };
  // Here the marker field is present but reads as empty: booleans, null, an empty string and an
  // array all count as not set, so these events are converted.
  const char* converted[] = {
      R"({"type":"detector","detector_type":true})", R"({"type":"detector","detector_type":null})",
      R"({"type":"detector","detector_type":""})",   R"({"type":"alert","server_id":""})",
      R"({"type":"alert_state","server_id":false})", R"({"type":"alert","server_id":["s"]})",
  };
  // The unchanged ones go in first, so a position below the size of that list means the event must
  // be kept. Adding events in another order would break the check in the loop.
  std::vector<Object> in;
  for (const char* s : same) in.push_back(Parse(s));
  for (const char* s : converted) in.push_back(Parse(s));
  // Texts taken before the conversion, to show later that the inputs were not altered.
  std::vector<std::string> before;
  for (const auto& e : in) before.push_back(Text(e));
  Service svc = NewService();
  std::vector<Object> out = svc.convertEventsForV2SchemaIfNeeded(in);
  // Fatal on failure, since the loop uses one index for both lists.
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    bool keep = i < std::size(same);
    // Equal pointers are required for the kept events and different ones for the converted.
    EXPECT_EQ(out[i].map() == in[i].map(), keep) << before[i];
    EXPECT_EQ(Text(in[i]), before[i]);  // the pushed objects are never changed
    if (!keep) {
      // The common step writes server_id even for the detector events here, which had none, so its
      // presence shows that the step ran.
      EXPECT_EQ(out[i].map()->count("server_id"), 1u) << before[i];
    }
    // The type has no underscore and sits at the top level, so flattening keeps its name and no
    // table touches it.
    EXPECT_EQ(out[i].GetFieldAsString("type"), in[i].GetFieldAsString("type"));
  }
}

}  // namespace
}  // namespace tarvodata::internal::app::supplier::event
