#pragma once
// Storage column types: the fifteen type names the column catalogue stores, and the encoding
// of a raw event value into a value of exactly that type's width and signedness.
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/core.h"
#include "sharedutil/cast/cast.h"

namespace tarvodata::internal::pkg::storage::datatype {

// The name of a storage column's type, case-sensitive ("Int8" .. "Json").
using ColumnType = std::string;

inline constexpr std::string_view kInt8 = "Int8", kInt16 = "Int16", kInt32 = "Int32", kInt64 = "Int64",
                                  kUInt8 = "UInt8", kUInt16 = "UInt16", kUInt32 = "UInt32", kUInt64 = "UInt64",
                                  kFloat32 = "Float32", kFloat64 = "Float64", kString = "String", kDate = "Date",
                                  kDateTime = "DateTime", kUUID = "UUID", kJson = "Json";

// "unknown type or codec absent"
extern const core::Error ErrUnknownType;

// Whether the name is one of the fifteen.
bool IsKnown(std::string_view type);

// The value converted to the column type: Int8 gives an 8-bit integer, Date and DateTime a
// time, UUID and Json text. The conversion's error is returned unchanged.
core::Result<sharedutil::cast::Value> EncodeValue(std::string_view type, const sharedutil::cast::Value& v);

// "<table>.<column>" to the column's type, as the column catalogue lists them.
using StorageColumnsTypes = std::unordered_map<std::string, ColumnType>;

}  // namespace tarvodata::internal::pkg::storage::datatype
