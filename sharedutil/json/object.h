#pragma once
// Object: a decoded JSON object read with dotted paths and typed getters, flattened into
// one-level rows for the events storage and nested again, encoded as JSON and stored in a
// json/jsonb column.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "sharedutil/cast/cast.h"

namespace sharedutil::json {

// A handle to a map from text keys to dynamic values. Copies share the map. An absent
// object (no map) reads as empty, encodes as null and cannot take entries.
class Object {
 public:
  Object() = default;
  explicit Object(cast::MapPtr m) : m_(std::move(m)) {}
  // A present, empty object.
  static Object Make() { return Object(std::make_shared<cast::Map>()); }

  bool IsNil() const { return !m_; }
  size_t size() const { return m_ ? m_->size() : 0; }
  bool empty() const { return size() == 0; }
  const cast::MapPtr& map() const { return m_; }
  // This object as a dynamic value (sharing the map).
  cast::Value AsValue() const { return cast::Value::ObjectMap(m_); }

  // The value at the dotted path; absent when any step is missing or no nested object.
  cast::Value GetField(std::string_view path) const;
  // Stores the value at the dotted path, creating nested objects on the way; returns this
  // object as a dynamic value. Panics on an absent object (it has no storage).
  cast::Value PutField(std::string_view path, cast::Value v);
  // Top-level key, dots not interpreted.
  void Put(std::string key, cast::Value v);
  void Remove(std::string_view key);

  // The nested object at the path (the same storage), absent when there is none.
  Object GetFieldAsObject(std::string_view path) const;
  // A time at the path: a time value as it is, a text parsed with the first layout given
  // (default "2006-01-02T15:04:05.999999999", UTC without a zone); otherwise nothing.
  std::optional<core::Time> GetFieldAsTime(std::string_view path,
                                           std::initializer_list<std::string_view> layouts = {}) const;

  // Removes top-level entries whose value is absent; returns this object.
  Object& OmitEmpty();
  // Removes each named top-level key; returns this object.
  Object& OmitKey(std::initializer_list<std::string_view> keys);

  // One level of keys: underscores in keys doubled, nested keys joined with sep.
  Object Flatten(std::string_view sep = "_") const;
  // Undoes Flatten with the separator "_".
  Object Nested() const;

  // JSON text, keys in byte order; an absent object is null.
  core::Result<std::string> JSON() const;
  // Column form: nullopt (SQL NULL) when absent or empty, else the JSON text.
  core::Result<std::optional<std::string>> Value() const;
  // Fills the object from a column read as bytes (a byte-string value); merges a JSON object,
  // leaves the object as it is for JSON null.
  core::Error Scan(const cast::Value& src);

  // Typed getters: the zero value when the conversion fails (a missing key included).
  std::string GetFieldAsString(std::string_view p) const { return cast::TryString(GetField(p)).value_or(""); }
  int64_t GetFieldAsInt(std::string_view p) const { return cast::TryInt64(GetField(p)).value_or(0); }
  int8_t GetFieldAsInt8(std::string_view p) const { return cast::TryInt8(GetField(p)).value_or(0); }
  int16_t GetFieldAsInt16(std::string_view p) const { return cast::TryInt16(GetField(p)).value_or(0); }
  int32_t GetFieldAsInt32(std::string_view p) const { return cast::TryInt32(GetField(p)).value_or(0); }
  int64_t GetFieldAsInt64(std::string_view p) const { return cast::TryInt64(GetField(p)).value_or(0); }
  uint8_t GetFieldAsUint8(std::string_view p) const { return cast::TryUInt8(GetField(p)).value_or(0); }
  uint16_t GetFieldAsUint16(std::string_view p) const { return cast::TryUInt16(GetField(p)).value_or(0); }
  uint32_t GetFieldAsUint32(std::string_view p) const { return cast::TryUInt32(GetField(p)).value_or(0); }
  uint64_t GetFieldAsUint64(std::string_view p) const { return cast::TryUInt64(GetField(p)).value_or(0); }
  float GetFieldAsFloat32(std::string_view p) const { return cast::TryFloat32(GetField(p)).value_or(0); }
  double GetFieldAsFloat64(std::string_view p) const { return cast::TryFloat64(GetField(p)).value_or(0); }
  std::string GetFieldAsUUID(std::string_view p) const { return cast::TryUUID(GetField(p)).value_or(""); }

  // The conversion's result and error, unchanged (they never abort).
  core::Result<std::string> MustGetFieldAsString(std::string_view p) const { return cast::TryString(GetField(p)); }
  core::Result<int64_t> MustGetFieldAsInt(std::string_view p) const { return cast::TryInt64(GetField(p)); }
  core::Result<int8_t> MustGetFieldAsInt8(std::string_view p) const { return cast::TryInt8(GetField(p)); }
  core::Result<int16_t> MustGetFieldAsInt16(std::string_view p) const { return cast::TryInt16(GetField(p)); }
  core::Result<int32_t> MustGetFieldAsInt32(std::string_view p) const { return cast::TryInt32(GetField(p)); }
  core::Result<int64_t> MustGetFieldAsInt64(std::string_view p) const { return cast::TryInt64(GetField(p)); }
  core::Result<uint8_t> MustGetFieldAsUint8(std::string_view p) const { return cast::TryUInt8(GetField(p)); }
  core::Result<uint16_t> MustGetFieldAsUint16(std::string_view p) const { return cast::TryUInt16(GetField(p)); }
  core::Result<uint32_t> MustGetFieldAsUint32(std::string_view p) const { return cast::TryUInt32(GetField(p)); }
  core::Result<uint64_t> MustGetFieldAsUint64(std::string_view p) const { return cast::TryUInt64(GetField(p)); }
  core::Result<float> MustGetFieldAsFloat32(std::string_view p) const { return cast::TryFloat32(GetField(p)); }
  core::Result<double> MustGetFieldAsFloat64(std::string_view p) const { return cast::TryFloat64(GetField(p)); }
  core::Result<std::string> MustGetFieldAsUUID(std::string_view p) const { return cast::TryUUID(GetField(p)); }
  core::Result<core::Time> MustGetFieldAsTime(std::string_view p) const { return cast::TryDateTime(GetField(p)); }

 private:
  cast::MapPtr m_;
};

// Cuts a flat key back into path segments ("a_b__c_d" -> a, b_c, d).
std::vector<std::string> SplitFlatKey(std::string_view key);

// A dynamic value from decoded JSON: numbers as float64, objects as plain maps, arrays as lists.
cast::Value FromJSON(const ::json::Value& v);

}  // namespace sharedutil::json

namespace json {

// Dynamic values in the system's JSON form.
template <>
struct Codec<sharedutil::cast::Value> {
  static void Encode(Writer& w, const sharedutil::cast::Value& v);
  static void Decode(Reader& r, sharedutil::cast::Value& v);
  static bool IsEmpty(const sharedutil::cast::Value& v) { return v.IsNil(); }
  static std::string GoName() { return "interface {}"; }
};

template <>
struct Codec<sharedutil::json::Object> {
  static void Encode(Writer& w, const sharedutil::json::Object& v);
  static void Decode(Reader& r, sharedutil::json::Object& v);
  static bool IsEmpty(const sharedutil::json::Object& v) { return v.empty(); }
  static std::string GoName() { return "json.Object"; }
};

}  // namespace json
