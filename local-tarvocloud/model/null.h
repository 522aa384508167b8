#pragma once
// Nullable database values whose JSON form is an object of the value and its flag
// ({"String": "x", "Valid": true}), as the older replies and stored documents carry them.
// Plain nullable values (null or the value in JSON) are std::optional.
#include <cstdint>
#include <string>

#include "platform/db/db.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

struct NullString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullString&) const = default;
  static NullString Of(std::string s) { return {std::move(s), true}; }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("String", &NullString::String), dyn::F("Valid", &NullString::Valid));
  }
};

struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullInt64&) const = default;
  static NullInt64 Of(int64_t v) { return {v, true}; }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Int64", &NullInt64::Int64), dyn::F("Valid", &NullInt64::Valid));
  }
};

struct NullBool {
  bool Bool = false;
  bool Valid = false;
  bool operator==(const NullBool&) const = default;
  static NullBool Of(bool v) { return {v, true}; }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Bool", &NullBool::Bool), dyn::F("Valid", &NullBool::Valid));
  }
};

}  // namespace local_tarvocloud::model

namespace db {

// NULL <-> Valid false; otherwise the value.
template <class N, class V, V N::*Value>
struct NullCodec {
  static void Encode(const N& n, Arg& a) {
    if (!n.Valid) {
      a.SetNull();
      return;
    }
    Codec<V>::Encode(n.*Value, a);
  }
  static core::Error Decode(const Cell& c, N& n) {
    n = N{};
    if (c.null) return nullptr;
    TC_CHECK(Codec<V>::Decode(c, n.*Value));
    n.Valid = true;
    return nullptr;
  }
};

template <>
struct Codec<local_tarvocloud::model::NullString>
    : NullCodec<local_tarvocloud::model::NullString, std::string, &local_tarvocloud::model::NullString::String> {};
template <>
struct Codec<local_tarvocloud::model::NullInt64>
    : NullCodec<local_tarvocloud::model::NullInt64, int64_t, &local_tarvocloud::model::NullInt64::Int64> {};
template <>
struct Codec<local_tarvocloud::model::NullBool>
    : NullCodec<local_tarvocloud::model::NullBool, bool, &local_tarvocloud::model::NullBool::Bool> {};

}  // namespace db
