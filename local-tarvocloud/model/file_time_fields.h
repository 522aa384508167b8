#pragma once
// How the columns and JSON of file_time.h's time are read and written, for the sources
// that encode, decode or scan it.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <string>

#include "local-tarvocloud/model/file_time.h"
#include "platform/db/db.h"
#include "platform/json/json.h"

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
