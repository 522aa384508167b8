#pragma once
// The engine's view of the dictionary: how each field maps onto the storage, where a field
// may be used, and the checks every name, alias, prefix and function of a query passes
// before it reaches SQL text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/core.h"
#include "platform/dyn/fields.h"

namespace tarvodata::internal::pkg::engine {

// One of "set", "json", "number", "string", "complex", "datetime", "composite",
// "dictionary", "datetimeperiod".
using FieldType = std::string;

inline constexpr std::string_view kFieldSet = "set", kFieldJSON = "json", kFieldNumber = "number",
                                  kFieldString = "string", kFieldComplex = "complex", kFieldDatetime = "datetime",
                                  kFieldComposite = "composite", kFieldDictionary = "dictionary",
                                  kFieldDatetimePeriod = "datetimeperiod";

extern const core::Error ErrInvalidFieldType;  // "invalid field type"
extern const core::Error ErrInvalidField;      // "invalid field"

// The field type the text names, or ErrInvalidFieldType.
core::Result<FieldType> ParseFieldType(std::string_view s);

struct FieldDescriptor {
  std::string Key;  // the storage column
  std::string Value;
  FieldType Type;
  std::string Parent;
  std::vector<std::string> Children;
  std::vector<std::string> Fields;
  std::string ResultType;
  // Absent (null) and empty both mean every events table.
  std::optional<std::vector<std::string>> Tables;

  bool operator==(const FieldDescriptor&) const = default;

  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("key", &FieldDescriptor::Key), dyn::F("value", &FieldDescriptor::Value, dyn::kOmitEmpty),
        dyn::F("type", &FieldDescriptor::Type), dyn::F("parent", &FieldDescriptor::Parent, dyn::kOmitEmpty),
        dyn::F("childs", &FieldDescriptor::Children, dyn::kOmitEmpty),
        dyn::F("fields", &FieldDescriptor::Fields, dyn::kOmitEmpty),
        dyn::F("result_type", &FieldDescriptor::ResultType, dyn::kOmitEmpty),
        dyn::F("tables", &FieldDescriptor::Tables));
  }
};

// Field name to descriptor; the set of events table names.
using EventsFieldsDescriptors = std::unordered_map<std::string, FieldDescriptor>;
using EventsTables = std::unordered_set<std::string>;

using fieldValidator = bool (*)(std::string_view type);
// Select lists, join conditions, grouping, ordering, relations to sets.
bool isValidTypeForQuery(std::string_view type);
// Filter clauses.
bool isValidTypeForFilter(std::string_view type);

// How a storage column is written in a dialect's SQL (bare, or in double quotes).
class ColumnDialect {
 public:
  virtual ~ColumnDialect() = default;
  virtual std::string ColumnForDialect(std::string_view column) const = 0;
};

// "@name" (letters, digits, underscores) without its "@"; else "invalid alias: %s".
core::Result<std::string> sanitizeAlias(std::string_view s);
// Letters, digits and underscores (the empty text included); else "invalid prefix: %s".
core::Result<std::string> sanitizePrefix(std::string_view s);
// "$name()" (a bare name of letters, digits, underscores) as "name()"; else "invalid builtin function: %s".
core::Result<std::string> sanitizeBuiltinFunction(std::string_view s);
// The SQL of one field name: a descriptor's column (a composite's components joined with
// ","), or an at-name's column.
core::Result<std::string> sanitizeField(std::string_view name, const ColumnDialect& dialect,
                                        const EventsFieldsDescriptors& descriptors,
                                        std::initializer_list<fieldValidator> validators);

}  // namespace tarvodata::internal::pkg::engine
