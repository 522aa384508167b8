/*
 * Converts supplier events of the nested layout to flat V2 keys by means of rename tables. The
 * service methods at the end choose a path by the event's type and hand back events that already
 * carry a V2 marker field as they are. Otherwise the event is flattened into a new object, the
 * common table is applied, and then the tables for that kind of event. Detector events need this
 * order, because the common step writes the detector_type that selects the type's own step. All
 * renames go through one routine that changes the flattened object in place, and flat keys named
 * in no applied table stay as they are.
 */
#include "tarvodata/internal/app/supplier/event/v2.h"

#include <span>
#include <string>
#include <unordered_map>

#include "tarvodata/internal/app/supplier/event/event.h"

namespace tarvodata::internal::app::supplier::event {

using sharedutil::cast::Value;
using sharedutil::json::Object;

namespace {

// One rename: the old flattened key and the new key; no new key means the old one is dropped.
struct Rename {
  // Both members are views, so the text behind them must outlive the table. The constant tables
  // point at literals, while tables built at run time point at strings local to the building
  // function.
  std::string_view from;
  std::string_view to;
};

// Old keys are spelt as flattening leaves them: levels are joined by one underscore and an
// underscore inside a name is doubled. So hour_x4 under time arrives as time_hour__x4 and leaves
// as hour_x4. A row written with a single underscore there would find nothing and yield null.
constexpr Rename kCommon[] = {
    {"source_server_id", "server_id"},
    {"source_server_name", "server_name"},
    {"source_video_id", "camera_id"},
    {"source_video_name", "camera_name"},
    {"time_date", "date"},
    {"time_datetime", "datetime"},
    {"time_hour", "hour"},
    {"time_hour__x2", "hour_x2"},
    {"time_hour__x4", "hour_x4"},
    {"time_min__of__day", "min_of_day"},
    {"time_min__of__day__x10", "min_of_day_x10"},
    {"time_min__of__day__x15", "min_of_day_x15"},
    {"time_min__of__day__x30", "min_of_day_x30"},
    {"time_min__of__day__x5", "min_of_day_x5"},
    {"time_month", "month"},
    {"time_nano", "nanoseconds"},
    {"time_time", "time"},
    {"time_utc__nano", "utc_nanoseconds"},
    {"time_weekday", "weekday"},
    {"time_year", "year"},
};

// The first row turns the id under event, detector, type into detector_type, the value by which
// the per-type step is looked up. The type's name has no V2 key and is dropped.
constexpr Rename kDetector[] = {
    {"event_detector_type_id", "detector_type"},
    {"source_detector_id", "detector_id"},
    {"source_detector_name", "detector_name"},
    {"event_detector_type_name", {}},
};

// Applied to alerts and alert states only; a detector event keeps its flat source_archive_ keys.
constexpr Rename kArchive[] = {
    {"source_archive_id", "archive_id"},
    {"source_archive_name", "archive_name"},
};

// The part after event_detector_ is the type name with its exact case, since it was a key of the
// nested event.
constexpr Rename kPeople[] = {
    {"event_detector_People_state", "detector_people_state"},
    {"event_detector_People_phase", "phase"},
};

// Here multi_phase_id is a single name below oneLine, hence the doubled underscores, while
// rectangle_h is two levels and has one.
constexpr Rename kOneLine[] = {
    {"event_detector_oneLine_multi__phase__id", "multi_phase_id"},
    {"event_detector_oneLine_phase", "phase"},
    {"event_detector_oneLine_rectangle_h", "rectangle_h"},
    {"event_detector_oneLine_rectangle_w", "rectangle_w"},
    {"event_detector_oneLine_rectangle_x", "rectangle_x"},
    {"event_detector_oneLine_rectangle_y", "rectangle_y"},
    {"event_detector_oneLine_rectangle_index", "rectangle_index"},
};

// Writes the same three V2 keys as the table for QueueDetected. They need separate tables because
// the type name is part of each old key.
constexpr Rename kQueueLength[] = {
    {"event_detector_QueueLength_phase", "phase"},
    {"event_detector_QueueLength_queue__max", "detector_queue_max"},
    {"event_detector_QueueLength_queue__min", "detector_queue_min"},
};

constexpr Rename kQueueDetected[] = {
    {"event_detector_QueueDetected_phase", "phase"},
    {"event_detector_QueueDetected_queue__max", "detector_queue_max"},
    {"event_detector_QueueDetected_queue__min", "detector_queue_min"},
};

// The begin time is a nested object under time_begin, so its two members arrive as separate flat
// keys and each needs a row.
constexpr Rename kFace[] = {
    {"event_detector_faceAppeared_age", "detector_face_age"},
    {"event_detector_faceAppeared_gender2", "detector_face_gender"},
    {"event_detector_faceAppeared_phase", "phase"},
    {"event_detector_faceAppeared_quality", "recognition_quality"},
    {"event_detector_faceAppeared_rectangle_h", "rectangle_h"},
    {"event_detector_faceAppeared_rectangle_index", "rectangle_index"},
    {"event_detector_faceAppeared_rectangle_w", "rectangle_w"},
    {"event_detector_faceAppeared_rectangle_x", "rectangle_x"},
    {"event_detector_faceAppeared_rectangle_y", "rectangle_y"},
    {"event_detector_faceAppeared_time__begin_datetime", "detector_face_time_begin"},
    {"event_detector_faceAppeared_time__begin_utc", "detector_face_time_begin_utc"},
};

// The three times begin, best and end each give a datetime and a utc key. The last row has no new
// key, so the version is removed from the event.
constexpr Rename kPlate[] = {
    {"event_detector_plateRecognized_country", "detector_lpr_country"},
    {"event_detector_plateRecognized_direction", "detector_lpr_direction"},
    {"event_detector_plateRecognized_phase", "phase"},
    {"event_detector_plateRecognized_plate__full", "detector_lpr_plate"},
    {"event_detector_plateRecognized_plate__rectangle_h", "rectangle_h"},
    {"event_detector_plateRecognized_plate__rectangle_index", "rectangle_index"},
    {"event_detector_plateRecognized_plate__rectangle_w", "rectangle_w"},
    {"event_detector_plateRecognized_plate__rectangle_x", "rectangle_x"},
    {"event_detector_plateRecognized_plate__rectangle_y", "rectangle_y"},
    {"event_detector_plateRecognized_quality", "recognition_quality"},
    {"event_detector_plateRecognized_time__begin_datetime", "detector_lpr_begin_datetime"},
    {"event_detector_plateRecognized_time__begin_utc", "detector_lpr_begin_utc"},
    {"event_detector_plateRecognized_time__best_datetime", "detector_lpr_best_datetime"},
    {"event_detector_plateRecognized_time__best_utc", "detector_lpr_best_utc"},
    {"event_detector_plateRecognized_time__end_datetime", "detector_lpr_end_datetime"},
    {"event_detector_plateRecognized_time__end_utc", "detector_lpr_end_utc"},
    {"event_detector_plateRecognized_version", {}},
};

// The type name itself contains underscores, so listed_lpr_detected appears here as
// listed__lpr__detected. The plate text goes to the same V2 key as for plateRecognized, so readers
// find it in one place for both types.
constexpr Rename kListedPlate[] = {
    {"event_detector_listed__lpr__detected_list__id", "detector_listedItem_list_id"},
    {"event_detector_listed__lpr__detected_listed__item__id", "detector_listedItem_item_id"},
    {"event_detector_listed__lpr__detected_matched__event__id", "detector_listedItem_matched_event_id"},
    {"event_detector_listed__lpr__detected_matched__event__time_datetime",
     "detector_listedItem_matched_event_time_datetime"},
    {"event_detector_listed__lpr__detected_matched__event__time_utc", "detector_listedItem_matched_event_time_utc"},
    {"event_detector_listed__lpr__detected_phase", "phase"},
    {"event_detector_listed__lpr__detected_plate", "detector_lpr_plate"},
    {"event_detector_listed__lpr__detected_plate__rectangle_h", "rectangle_h"},
    {"event_detector_listed__lpr__detected_plate__rectangle_index", "rectangle_index"},
    {"event_detector_listed__lpr__detected_plate__rectangle_w", "rectangle_w"},
    {"event_detector_listed__lpr__detected_plate__rectangle_x", "rectangle_x"},
    {"event_detector_listed__lpr__detected_plate__rectangle_y", "rectangle_y"},
};

// Shares the detector_listedItem_ keys with the listed plate table, while the score gets a key of
// its own.
constexpr Rename kListedFace[] = {
    {"event_detector_listed__face__detected_list__id", "detector_listedItem_list_id"},
    {"event_detector_listed__face__detected_listed__item__id", "detector_listedItem_item_id"},
    {"event_detector_listed__face__detected_matched__event__id", "detector_listedItem_matched_event_id"},
    {"event_detector_listed__face__detected_matched__event__time_datetime",
     "detector_listedItem_matched_event_time_datetime"},
    {"event_detector_listed__face__detected_matched__event__time_utc", "detector_listedItem_matched_event_time_utc"},
    {"event_detector_listed__face__detected_phase", "phase"},
    {"event_detector_listed__face__detected_rectangle_h", "rectangle_h"},
    {"event_detector_listed__face__detected_rectangle_index", "rectangle_index"},
    {"event_detector_listed__face__detected_rectangle_w", "rectangle_w"},
    {"event_detector_listed__face__detected_rectangle_x", "rectangle_x"},
    {"event_detector_listed__face__detected_rectangle_y", "rectangle_y"},
    {"event_detector_listed__face__detected_score", "detector_listedFace_score"},
};

// The rectangle detectors share one table: "event_detector_" + type + "_" + suffix.
constexpr std::string_view kRectangleSuffixes[] = {"phase",       "rectangle_h", "rectangle_w",
                                                   "rectangle_x", "rectangle_y", "rectangle_index"};

// The doubled underscore in event_detector__event_id marks the object detector_event with a member
// id. It is not a member of event.detector, whose keys start with event_detector_ and a single
// underscore.
constexpr Rename kAlert[] = {
    {"event_initiator", "initiator"},
    {"event_initiator__type", "initiator_type"},
    {"event_reason__mask", "reason_mask"},
    {"event_detector__event_id", "detector_event_id"},
    {"event_detector__event_type", "detector_event_type"},
    {"event_macro__event_id", "macro_event_id"},
};

// The state's own alert id and the bookmark's alert id are different fields and go to alert_id and
// bookmark_alert_id. The geometry rows leave out the value level:
// event_bookmark_geometry_value_ellipse_xr becomes bookmark_geometry_ellipse_xr.
constexpr Rename kAlertState[] = {
    {"event_severity", "severity"},
    {"event_reviewer", "reviewer"},
    {"event_reviewer__type", "reviewer_type"},
    {"event_state", "state"},
    {"event_alert__id", "alert_id"},
    {"event_bookmark_id", "bookmark_id"},
    {"event_bookmark_message", "bookmark_message"},
    {"event_bookmark_time_utc", "bookmark_time_utc"},
    {"event_bookmark_time_datetime", "bookmark_time_datetime"},
    {"event_bookmark_source_server_id", "bookmark_server_id"},
    {"event_bookmark_source_server_name", "bookmark_server_name"},
    {"event_bookmark_source_video_id", "bookmark_camera_id"},
    {"event_bookmark_source_video_name", "bookmark_camera_name"},
    {"event_bookmark_source_archive_id", "bookmark_archive_id"},
    {"event_bookmark_source_archive_name", "bookmark_archive_name"},
    {"event_bookmark_is__protected", "bookmark_is_protected"},
    {"event_bookmark_alert__id", "bookmark_alert_id"},
    {"event_bookmark_group__id", "bookmark_group_id"},
    {"event_bookmark_user", "bookmark_user"},
    {"event_bookmark_boundary_x", "bookmark_boundary_x"},
    {"event_bookmark_boundary_y", "bookmark_boundary_y"},
    {"event_bookmark_boundary_w", "bookmark_boundary_w"},
    {"event_bookmark_boundary_h", "bookmark_boundary_h"},
    {"event_bookmark_boundary_index", "bookmark_boundary_index"},
    {"event_bookmark_range_time__begin", "bookmark_range_time_begin"},
    {"event_bookmark_range_time__end", "bookmark_range_time_end"},
    {"event_bookmark_geometry_id", "bookmark_geometry_id"},
    {"event_bookmark_geometry_alpha", "bookmark_geometry_alpha"},
    {"event_bookmark_geometry_type", "bookmark_geometry_type"},
    {"event_bookmark_geometry_value_ellipse_center_x", "bookmark_geometry_ellipse_center_x"},
    {"event_bookmark_geometry_value_ellipse_center_y", "bookmark_geometry_ellipse_center_y"},
    {"event_bookmark_geometry_value_ellipse_xr", "bookmark_geometry_ellipse_xr"},
    {"event_bookmark_geometry_value_ellipse_yr", "bookmark_geometry_ellipse_yr"},
    {"event_bookmark_geometry_value_point_x", "bookmark_geometry_point_x"},
    {"event_bookmark_geometry_value_point_y", "bookmark_geometry_point_y"},
    {"event_bookmark_geometry_value_rectangle_x", "bookmark_geometry_rectangle_x"},
    {"event_bookmark_geometry_value_rectangle_y", "bookmark_geometry_rectangle_y"},
    {"event_bookmark_geometry_value_rectangle_w", "bookmark_geometry_rectangle_w"},
    {"event_bookmark_geometry_value_rectangle_h", "bookmark_geometry_rectangle_h"},
    {"event_bookmark_geometry_value_rectangle_index", "bookmark_geometry_rectangle_index"},
};

// Every new key is written (null when its old key is missing) before any old key goes, so a
// table whose rows share a new key keeps the last row's value.
void renameAll(Object& e, std::span<const Rename> table) {
  // Bound by reference, so the edits land in the caller's object. The event must hold a map, as
  // the pointer is dereferenced without a check.
  auto& m = *e.map();
  for (const auto& r : table) {
    // A row without a new key writes nothing here; the second loop is what removes its old key.
    if (r.to.empty()) continue;
    auto it = m.find(std::string(r.from));
    // Copied rather than moved, since the old entry stays in the map until the second loop and a
    // later row may read it again. A missing old key yields null, and the insert below then
    // replaces even a value already stored under the new key: phase 9 becomes null when the event
    // has no old phase.
    Value v = it == m.end() ? Value() : it->second;
    m.insert_or_assign(std::string(r.to), std::move(v));
  }
  // Erasing an absent key does nothing, so rows need no check. Because this runs last, no new key
  // of a table may also be an old key in it, or the value just written would be erased.
  for (const auto& r : table) m.erase(std::string(r.from));
}

// Builds the six rows for one type. For NoHeadSegment the suffix rectangle_h gives
// event_detector_NoHeadSegment_rectangle_h, renamed to rectangle_h. The type goes in unchanged, so
// a name with underscores would have to be passed with them doubled to match flattened keys.
void applyRectangle(Object& e, std::string_view type) {
  std::vector<std::string> from;
  std::vector<Rename> table;
  from.reserve(std::size(kRectangleSuffixes));
  for (auto s : kRectangleSuffixes) from.push_back("event_detector_" + std::string(type) + "_" + std::string(s));
  // The rows view into the strings of from, so they are made only after that vector is complete;
  // growing it could move the strings and leave the views dangling. Both vectors live until the
  // renaming is done.
  for (size_t i = 0; i < from.size(); ++i) table.push_back({from[i], kRectangleSuffixes[i]});
  renameAll(e, table);
}

using Step = void (*)(Object&);

// Renames just the phase. Other members of the type keep their long names, such as
// event_detector_peopleDistance_other.
void phaseOnly(Object& e, std::string_view type) {
  // Held in a named variable because the row below only views it.
  std::string from = "event_detector_" + std::string(type) + "_phase";
  const Rename r[] = {{from, "phase"}};
  renameAll(e, r);
}

// Maps the value of detector_type to its step. The table is built on the first call and reused.
// Keys are compared exactly, so "people" does not find "People". They are field values, not
// flattened keys, which is why listed_lpr_detected has single underscores here but doubled ones in
// its table.
const std::unordered_map<std::string_view, Step>& detectorSteps() {
  static const std::unordered_map<std::string_view, Step> steps = {
      {"People", convertPeopleEventFieldsToV2Schema},
      {"oneLine", convertOneLineEventFieldsToV2Schema},
      {"QueueLength", convertQueueLengthEventFieldsToV2Schema},
      {"QueueDetected", convertQueueDetectedEventFieldsToV2Schema},
      {"faceAppeared", convertFaceAppearedEventFieldsToV2Schema},
      {"plateRecognized", convertPlateRecognizedEventFieldsToV2Schema},
      {"listed_lpr_detected", convertListedLprDetectedEventFieldsToV2Schema},
      {"listed_face_detected", convertListedFaceDetectedEventFieldsToV2Schema},
      {"EvasionDetected", convertEvasionDetectedEventFieldsToV2Schema},
      {"NoHeadSegment", convertNoHeadSegmentDetectedEventFieldsToV2Schema},
      {"NoBodySegment", convertNoBodySegmentDetectedEventFieldsToV2Schema},
      {"NoHipsSegment", convertNoHipsSegmentDetectedEventFieldsToV2Schema},
      {"NoHandSegment", convertNoHandSegmentDetectedEventFieldsToV2Schema},
      {"NoFootSegment", convertNoFootSegmentDetectedEventFieldsToV2Schema},
      {"NoOtherSegment", convertNoOtherSegmentDetectedEventFieldsToV2Schema},
      {"peopleDistance", [](Object& e) { phaseOnly(e, "peopleDistance"); }},
      {"bodyTemperature", [](Object& e) { phaseOnly(e, "bodyTemperature"); }},
      {"lotsObjects", [](Object& e) { phaseOnly(e, "lotsObjects"); }},
  };
  return steps;
}

}  // namespace

// Writes all twenty common keys on every call, null where the old event had no such field.
void convertCommonFieldsToV2Schema(Object& e) { renameAll(e, kCommon); }
// Must run before the per-type step is looked up, as it is what fills detector_type.
void convertCommonEventFieldsToV2Schema(Object& e) {
  convertCommonFieldsToV2Schema(e);
  renameAll(e, kDetector);
}
// Common and archive keys, the shared first half of the alert and alert state conversions.
void convertCommonAlertFieldsToV2Schema(Object& e) {
  convertCommonFieldsToV2Schema(e);
  renameAll(e, kArchive);
}
void convertPeopleEventFieldsToV2Schema(Object& e) { renameAll(e, kPeople); }
void convertOneLineEventFieldsToV2Schema(Object& e) { renameAll(e, kOneLine); }
void convertQueueLengthEventFieldsToV2Schema(Object& e) { renameAll(e, kQueueLength); }
void convertQueueDetectedEventFieldsToV2Schema(Object& e) { renameAll(e, kQueueDetected); }
void convertFaceAppearedEventFieldsToV2Schema(Object& e) { renameAll(e, kFace); }
void convertPlateRecognizedEventFieldsToV2Schema(Object& e) { renameAll(e, kPlate); }
void convertListedLprDetectedEventFieldsToV2Schema(Object& e) { renameAll(e, kListedPlate); }
void convertListedFaceDetectedEventFieldsToV2Schema(Object& e) { renameAll(e, kListedFace); }
// This and the six wrappers below differ only in the type name, which becomes part of the old
// keys. A rectangle without an index still gets rectangle_index, as null.
void convertEvasionDetectedEventFieldsToV2Schema(Object& e) { applyRectangle(e, "EvasionDetected"); }
void convertNoHeadSegmentDetectedEventFieldsToV2Schema(Object& e) { applyRectangle(e, "NoHeadSegment"); }
void convertNoBodySegmentDetectedEventFieldsToV2Schema(Object& e) { applyRectangle(e, "NoBodySegment"); }
void convertNoHipsSegmentDetectedEventFieldsToV2Schema(Object& e) { applyRectangle(e, "NoHipsSegment"); }
void convertNoHandSegmentDetectedEventFieldsToV2Schema(Object& e) { applyRectangle(e, "NoHandSegment"); }
void convertNoFootSegmentDetectedEventFieldsToV2Schema(Object& e) { applyRectangle(e, "NoFootSegment"); }
void convertNoOtherSegmentDetectedEventFieldsToV2Schema(Object& e) { applyRectangle(e, "NoOtherSegment"); }
void convertAlertEventFieldsToV2Schema(Object& e) { renameAll(e, kAlert); }
void convertAlertStateEventFieldsToV2Schema(Object& e) { renameAll(e, kAlertState); }

// A detector_type that reads as non-empty text marks an event as V2 already, even if it still has
// nested parts. The number 5 counts as such a value, while null, true and an empty string lead to
// conversion.
Object Service::convertDetectorEventForV2SchemaIfNeeded(const Object& event) const {
  if (!event.GetFieldAsString("detector_type").empty()) return event;
  // Flatten gives a new object, so the in-place renames below do not reach the caller's event.
  Object e = event.Flatten();
  convertCommonEventFieldsToV2Schema(e);
  const auto& steps = detectorSteps();
  // Reads detector_type from the converted copy, since on the input it was empty. An unlisted or
  // null type matches no step, and its own fields then keep their flattened names.
  if (auto it = steps.find(e.GetFieldAsString("detector_type")); it != steps.end()) it->second(e);
  return e;
}

// Alerts have no detector_type to go by, so a non-empty server_id is the sign of the V2 layout.
Object Service::convertAlertEventForV2SchemaIfNeeded(const Object& event) const {
  if (!event.GetFieldAsString("server_id").empty()) return event;
  Object e = event.Flatten();
  convertCommonAlertFieldsToV2Schema(e);
  convertAlertEventFieldsToV2Schema(e);
  return e;
}

// Same test and same common step as for alerts; only the last table differs.
Object Service::convertAlertStateEventForV2SchemaIfNeeded(const Object& event) const {
  if (!event.GetFieldAsString("server_id").empty()) return event;
  Object e = event.Flatten();
  convertCommonAlertFieldsToV2Schema(e);
  convertAlertStateEventFieldsToV2Schema(e);
  return e;
}

// Gives one result per input in the same order. Kinds other than the three named, a missing type,
// or a differently cased one such as "Detector" pass through without conversion.
std::vector<Object> Service::convertEventsForV2SchemaIfNeeded(const std::vector<Object>& events) const {
  std::vector<Object> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    std::string type = e.GetFieldAsString("type");
    if (type == "alert")
      out.push_back(convertAlertEventForV2SchemaIfNeeded(e));
    else if (type == "detector")
      out.push_back(convertDetectorEventForV2SchemaIfNeeded(e));
    else if (type == "alert_state")
      out.push_back(convertAlertStateEventForV2SchemaIfNeeded(e));
    else
      out.push_back(e);
  }
  return out;
}

}  // namespace tarvodata::internal::app::supplier::event
