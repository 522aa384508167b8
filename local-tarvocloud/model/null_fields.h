#pragma once
// The field tables of null.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/null.h"
#include "platform/db/db.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const NullString*) {
  return std::make_tuple(dyn::F("String", &NullString::String), dyn::F("Valid", &NullString::Valid));
}

constexpr auto FieldTable(const NullInt64*) {
  return std::make_tuple(dyn::F("Int64", &NullInt64::Int64), dyn::F("Valid", &NullInt64::Valid));
}

constexpr auto FieldTable(const NullBool*) {
  return std::make_tuple(dyn::F("Bool", &NullBool::Bool), dyn::F("Valid", &NullBool::Valid));
}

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
