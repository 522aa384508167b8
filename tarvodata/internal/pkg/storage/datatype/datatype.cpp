/*
 * Turns a raw event value into the exact type of its column, choosing the conversion by the column
 * type's name. EncodeValue hands the value to the matching cast, and Wrap brings the differently
 * typed results back to one common type. A name that is not in the list ends in ErrUnknownType.
 */
#include "tarvodata/internal/pkg/storage/datatype/datatype.h"

#include "sharedutil/json/convert.h"

namespace tarvodata::internal::pkg::storage::datatype {

namespace cast = sharedutil::cast;

// One shared object, so callers can recognise it with errors::Is instead of comparing texts.
const core::Error ErrUnknownType = core::errors::New("unknown type or codec absent");

// Compares whole names, case included. A new type has to be added both here and to the chain in
// EncodeValue, or the two would disagree on it.
bool IsKnown(std::string_view t) {
  for (std::string_view k : {kInt8, kInt16, kInt32, kInt64, kUInt8, kUInt16, kUInt32, kUInt64, kFloat32, kFloat64,
                             kString, kDate, kDateTime, kUUID, kJson})
    if (t == k) return true;
  return false;
}

namespace {
// Building the Value from T itself keeps the width: an int8_t result stays an 8-bit value.
template <class T>
core::Result<cast::Value> Wrap(core::Result<T> r) {
  if (!r.ok()) return r.error();
  return cast::Value(std::move(r).value());
}
}  // namespace

core::Result<cast::Value> EncodeValue(std::string_view t, const cast::Value& v) {
  if (t == kInt8) return Wrap(cast::TryInt8(v));
  if (t == kInt16) return Wrap(cast::TryInt16(v));
  if (t == kInt32) return Wrap(cast::TryInt32(v));
  if (t == kInt64) return Wrap(cast::TryInt64(v));
  if (t == kUInt8) return Wrap(cast::TryUInt8(v));
  if (t == kUInt16) return Wrap(cast::TryUInt16(v));
  if (t == kUInt32) return Wrap(cast::TryUInt32(v));
  if (t == kUInt64) return Wrap(cast::TryUInt64(v));
  if (t == kFloat32) return Wrap(cast::TryFloat32(v));
  if (t == kFloat64) return Wrap(cast::TryFloat64(v));
  if (t == kString) return Wrap(cast::TryString(v));
  if (t == kDate) return Wrap(cast::TryDate(v));
  if (t == kDateTime) return Wrap(cast::TryDateTime(v));
  if (t == kUUID) return Wrap(cast::TryUUID(v));
  if (t == kJson) return Wrap(cast::TryJSON(v));
  return ErrUnknownType;
}

}  // namespace tarvodata::internal::pkg::storage::datatype
