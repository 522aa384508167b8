#pragma once
// A time kept in a nullable column where NULL means "not known".
#include <string>

#include "platform/core/time.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

namespace local_tarvocloud::model {

// NULL reads as the zero time and the zero time is written as NULL, so an unknown time
// neither fails a scan nor reaches the table as the year 1. JSON sees a plain time.
struct NullAsZeroTime : core::Time {
  NullAsZeroTime() = default;
  NullAsZeroTime(const core::Time& t) : core::Time(t) {}
};

}  // namespace local_tarvocloud::model

namespace db {

template <>
struct Codec<local_tarvocloud::model::NullAsZeroTime> {
  static void Encode(const local_tarvocloud::model::NullAsZeroTime& v, Arg& a) {
    if (v.IsZero()) {
      a.SetNull();
      return;
    }
    Codec<core::Time>::Encode(v, a);
  }
  static core::Error Decode(const Cell& c, local_tarvocloud::model::NullAsZeroTime& v) {
    v = {};
    if (c.null) return nullptr;
    return Codec<core::Time>::Decode(c, v);
  }
};

}  // namespace db

namespace json {

template <>
struct Codec<local_tarvocloud::model::NullAsZeroTime> {
  static void Encode(Writer& w, const local_tarvocloud::model::NullAsZeroTime& v) { Codec<core::Time>::Encode(w, v); }
  static void Decode(Reader& r, local_tarvocloud::model::NullAsZeroTime& v) { Codec<core::Time>::Decode(r, v); }
  static std::string GoName() { return "time.Time"; }
};

}  // namespace json
