#pragma once
// The calendar fields of an event, derived once from its time when it is stored, so that
// reports group by weekday, ISO week, month, hour or slot of the day without computing.
#include <string_view>

#include "sharedutil/json/object.h"

namespace tarvodata::pkg::json {

// Reads "datetime" (the event's local wall time, taken as UTC) and the UTC time of the event
// ("time_utc", or "detector_listedItem_matched_event_time_utc" for listed plate and face
// detections), and writes "weekday", "week", "year", "month", "year_month", "date", "time",
// "hour", "nanoseconds", "utc_nanoseconds", "utc_offset" (of the program's local zone),
// "min_of_day", "min_of_day_x5/10/15/30", "hour_x2" and "hour_x4". An event without a
// readable "datetime" is left as it is; an unreadable UTC time gives 0 nanoseconds.
void EnrichTime(sharedutil::json::Object& event);
// The same with "utc_offset" in the named zone (an IANA name); for tests and tools.
void EnrichTime(sharedutil::json::Object& event, std::string_view zone);

}  // namespace tarvodata::pkg::json
