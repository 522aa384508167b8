#pragma once
// Dynamic values and their conversion to one fixed type, with range checks and refusals
// that name the offending value.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/core/strconv.h"
#include "platform/core/time.h"

namespace sharedutil::cast {

class Value;
using Map = std::unordered_map<std::string, Value>;
using MapPtr = std::shared_ptr<Map>;
using List = std::vector<Value>;

// The kinds a value can carry. kObject is a json::Object (a handle to a map), kMap a plain
// text-to-value map as JSON decoding makes it; both count as nested objects. kNumber (a
// decimal number held as text, as JSON decoding with numbers kept makes it) converts as the
// integer it spells when that fits 64 bits, else as a float64. kError is carried along but
// refused by every conversion.
enum class Kind {
  kNil,
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kBytes,
  kTime,
  kRef,
  kObject,
  kMap,
  kList,
  kNumber,
  kError,
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::kBool), v_(b) {}
  Value(int8_t i) : kind_(Kind::kInt8), v_(int64_t{i}) {}
  Value(int16_t i) : kind_(Kind::kInt16), v_(int64_t{i}) {}
  Value(int32_t i) : kind_(Kind::kInt32), v_(int64_t{i}) {}
  Value(long i) : kind_(Kind::kInt64), v_(static_cast<int64_t>(i)) {}
  Value(long long i) : kind_(Kind::kInt64), v_(static_cast<int64_t>(i)) {}
  Value(uint8_t u) : kind_(Kind::kUint8), v_(uint64_t{u}) {}
  Value(uint16_t u) : kind_(Kind::kUint16), v_(uint64_t{u}) {}
  Value(uint32_t u) : kind_(Kind::kUint32), v_(uint64_t{u}) {}
  Value(unsigned long u) : kind_(Kind::kUint64), v_(static_cast<uint64_t>(u)) {}
  Value(unsigned long long u) : kind_(Kind::kUint64), v_(static_cast<uint64_t>(u)) {}
  Value(float f) : kind_(Kind::kFloat32), v_(static_cast<double>(f)) {}
  Value(double f) : kind_(Kind::kFloat64), v_(f) {}
  Value(std::string s) : kind_(Kind::kString), v_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), v_(std::string(s)) {}
  Value(const char* s) : kind_(Kind::kString), v_(std::string(s)) {}
  Value(core::Time t) : kind_(Kind::kTime), v_(std::move(t)) {}
  Value(List l) : kind_(Kind::kList), v_(std::move(l)) {}

  static Value Bytes(std::string b);
  // A reference to another value; target may be null (a nil pointer).
  static Value Ref(std::shared_ptr<Value> target);
  // A json::Object's map (null: an absent object) and a plain decoded map.
  static Value ObjectMap(MapPtr m);
  static Value PlainMap(MapPtr m);
  static Value Number(std::string text);
  static Value Err(core::Error e);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kNil; }
  bool IsNestedObject() const { return kind_ == Kind::kObject || kind_ == Kind::kMap; }

  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  // Text of a string, byte string or number.
  const std::string& AsText() const { return std::get<std::string>(v_); }
  const core::Time& AsTime() const { return std::get<core::Time>(v_); }
  const std::shared_ptr<Value>& AsRef() const { return std::get<std::shared_ptr<Value>>(v_); }
  const MapPtr& AsMap() const { return std::get<MapPtr>(v_); }
  const List& AsList() const { return std::get<List>(v_); }
  const core::Error& AsError() const { return std::get<core::Error>(v_); }

  // Go's %#v of the value: texts quoted, numbers and booleans as they read, "<nil>".
  std::string GoSyntax() const;
  // Go's %T: "bool", "string", "int8".."uint64", "float32", "float64", "<nil>", ...
  std::string TypeName() const;
  // Go's %v (the default text form).
  std::string GoString() const;

 private:
  Kind kind_ = Kind::kNil;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, core::Time, std::shared_ptr<Value>, MapPtr,
               List, core::Error>
      v_;
};

// "desired type overflow": shared by every conversion, recognisable by identity.
extern const core::Error ErrOverflow;

core::Result<int8_t> TryInt8(const Value& v);
core::Result<int16_t> TryInt16(const Value& v);
core::Result<int32_t> TryInt32(const Value& v);
core::Result<int64_t> TryInt64(const Value& v);
core::Result<uint8_t> TryUInt8(const Value& v);
core::Result<uint16_t> TryUInt16(const Value& v);
core::Result<uint32_t> TryUInt32(const Value& v);
core::Result<uint64_t> TryUInt64(const Value& v);
core::Result<float> TryFloat32(const Value& v);
core::Result<double> TryFloat64(const Value& v);
core::Result<std::string> TryString(const Value& v);
core::Result<core::Time> TryDateTime(const Value& v);
core::Result<std::string> TryUUID(const Value& v);

// Go's time.Parse for the common layout elements (2006 01 1 Jan January 02 2 Mon Monday 15 03
// 3 04 4 05 5 PM pm 06 .000 .999 Z07:00 Z0700 Z07 -07:00 -0700 -07 MST); without a zone in the
// text the time is UTC.
core::Result<core::Time> ParseTime(std::string_view layout, std::string_view value);
// The layout TryDateTime reads.
inline constexpr std::string_view kDateTimeLayout = "2006-01-02T15:04:05.999999999";

// Go's strconv, shared with the rest of the tree.
using core::strconv::ParseFloat;
using core::strconv::ParseInt;
using core::strconv::ParseUint;

}  // namespace sharedutil::cast
