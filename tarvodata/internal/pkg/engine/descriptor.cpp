/*
 * Decides which field types may stand where in a query and turns the names a query uses into text
 * for SQL. A field name is looked up in the descriptors first: a known one must pass the caller's
 * validators and becomes its storage column, an unknown one must be a valid at-name. Composite
 * fields expand recursively into the columns of their components. The type checks read one table
 * and the sanitizers share one character check, so each of those rules changes in one place.
 */
#include "tarvodata/internal/pkg/engine/descriptor.h"

namespace tarvodata::internal::pkg::engine {

const core::Error ErrInvalidFieldType = core::errors::New("invalid field type");
const core::Error ErrInvalidField = core::errors::New("invalid field");

namespace {

// ASCII only, checked byte by byte: a newline or any other byte outside the set fails.
bool Word(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Empty text passes, so "@" is a valid alias with an empty name; a caller that needs at least one
// character has to check the length itself.
bool AllWord(std::string_view s) {
  for (unsigned char c : s)
    if (!Word(c)) return false;
  return true;
}

struct TypeUse {
  std::string_view type;
  bool query, filter;
};
// A type that is not listed here cannot be parsed and is refused for both uses, so a new field
// type needs its row first.
constexpr TypeUse kTypes[] = {
    {kFieldSet, true, true},        {kFieldJSON, true, false},      {kFieldNumber, true, true},
    {kFieldString, true, true},     {kFieldComplex, false, false},  {kFieldDatetime, true, false},
    {kFieldComposite, true, false}, {kFieldDictionary, true, true}, {kFieldDatetimePeriod, false, false},
};

core::Result<std::string> Field(std::string_view name, const ColumnDialect& dialect, const EventsFieldsDescriptors& d,
                                std::initializer_list<fieldValidator> validators, int depth) {
  auto it = d.find(std::string(name));
  if (it == d.end()) {
    std::string col = TC_TRY(sanitizeAlias(name));
    return dialect.ColumnForDialect(col);
  }
  const FieldDescriptor& fd = it->second;
  // The validators see the composite's own type as well as each component's, because every
  // recursive call comes through here. With the filter validator a composite therefore fails
  // before its components are looked at.
  for (fieldValidator v : validators)
    if (!v(fd.Type)) return core::Errorf("field [%s] can't be used for query. %w", name, ErrInvalidField);
  if (fd.Type != kFieldComposite) return dialect.ColumnForDialect(fd.Key);
  // The dictionary never holds a cycle; a depth bound keeps a broken one from recursing forever.
  if (depth > 32) return core::Errorf("field [%s] can't be used for query. %w", name, ErrInvalidField);
  std::string out;
  for (size_t i = 0; i < fd.Fields.size(); i++) {
    // An error in one component ends the whole expansion, so a partial column list is never
    // returned.
    std::string part = TC_TRY(Field(fd.Fields[i], dialect, d, validators, depth + 1));
    if (i) out += ',';
    out += part;
  }
  return out;
}

}  // namespace

core::Result<FieldType> ParseFieldType(std::string_view s) {
  for (const auto& t : kTypes)
    if (t.type == s) return FieldType(s);
  return ErrInvalidFieldType;
}

bool isValidTypeForQuery(std::string_view type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.query;
  return false;
}

bool isValidTypeForFilter(std::string_view type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.filter;
  return false;
}

core::Result<std::string> sanitizeAlias(std::string_view s) {
  if (s.empty() || s[0] != '@' || !AllWord(s.substr(1))) return core::Errorf("invalid alias: %s", s);
  return std::string(s.substr(1));
}

core::Result<std::string> sanitizePrefix(std::string_view s) {
  if (!AllWord(s)) return core::Errorf("invalid prefix: %s", s);
  return std::string(s);
}

core::Result<std::string> sanitizeBuiltinFunction(std::string_view s) {
  // Only a bare function name may stand between "$" and "()": the text goes into SQL as it is.
  if (s.size() < 4 || s[0] != '$' || !s.ends_with("()") || !AllWord(s.substr(1, s.size() - 3)))
    return core::Errorf("invalid builtin function: %s", s);
  // Drops the "$" but keeps the parentheses. "$now()" has 6 characters, so the check above reads
  // the 3 from index 1, "now", and the result is "now()".
  return std::string(s.substr(1));
}

core::Result<std::string> sanitizeField(std::string_view name, const ColumnDialect& dialect,
                                        const EventsFieldsDescriptors& descriptors,
                                        std::initializer_list<fieldValidator> validators) {
  return Field(name, dialect, descriptors, validators, 0);
}

}  // namespace tarvodata::internal::pkg::engine
