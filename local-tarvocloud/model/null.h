#pragma once
// Nullable database values whose JSON form is an object of the value and its flag
// ({"String": "x", "Valid": true}), as the older replies and stored documents carry them.
// Plain nullable values (null or the value in JSON) are std::optional.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <cstdint>
#include <string>

namespace local_tarvocloud::model {

struct NullString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullString&) const = default;
  static NullString Of(std::string s) { return {std::move(s), true}; }
  using FieldsApart = void;
};

struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullInt64&) const = default;
  static NullInt64 Of(int64_t v) { return {v, true}; }
  using FieldsApart = void;
};

struct NullBool {
  bool Bool = false;
  bool Valid = false;
  bool operator==(const NullBool&) const = default;
  static NullBool Of(bool v) { return {v, true}; }
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
