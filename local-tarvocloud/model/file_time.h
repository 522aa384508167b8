#pragma once
// A time kept in a nullable column where NULL means "not known".
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <string>

#include "platform/core/time.h"

namespace local_tarvocloud::model {

// NULL reads as the zero time and the zero time is written as NULL, so an unknown time
// neither fails a scan nor reaches the table as the year 1. JSON sees a plain time.
struct NullAsZeroTime : core::Time {
  NullAsZeroTime() = default;
  NullAsZeroTime(const core::Time& t) : core::Time(t) {}
};

}  // namespace local_tarvocloud::model
