/*
 * Builds the errors of parameter and body checks and takes lists of them apart again. The builders
 * from Required on make no comparison themselves: the caller has already found the failure, and
 * they put together its text and code. Nearly all of them end in NewValidationError; ParseError
 * goes through NewAPIError instead. CompositeOrNil and NewComposite gather errors into one,
 * Flatten undoes the nesting, and CodeOf reads the code back from any of the three error classes.
 */
#include "platform/openapi/errors.h"

#include "platform/core/fmt.h"

namespace openapi {

// Each error goes on its own line after the colon; an empty list gives the heading alone, without
// a colon.
std::string CompositeError::Message() const {
  std::string out = "validation failure list";
  if (errors_.empty()) return out;
  out += ':';
  for (const auto& e : errors_) {
    out += '\n';
    out += e.Message();
  }
  return out;
}

core::Error NewValidationError(int code, std::string name, std::string in, std::string value, std::string message) {
  return core::MakeError<ValidationError>(code, std::move(name), std::move(in), std::move(value), std::move(message));
}

core::Error NewAPIError(int code, std::string message, std::vector<std::string> allowed) {
  return core::MakeError<APIError>(code, std::move(message), std::move(allowed));
}

// No failures give the null error, so a validator can collect into a list and return this result
// directly.
core::Error CompositeOrNil(std::vector<core::Error> errs) {
  if (errs.empty()) return nullptr;
  return core::MakeError<CompositeError>(std::move(errs));
}

// Unlike CompositeOrNil, an empty list still gives an error here.
core::Error NewComposite(std::vector<core::Error> errs) { return core::MakeError<CompositeError>(std::move(errs)); }

// Gives 0 both for no error and for an error of another class, so 0 does not mean success. Only
// the error itself is examined, not the members of a composite.
int CodeOf(const core::Error& err) {
  if (!err) return 0;
  if (auto* v = dynamic_cast<const ValidationError*>(err.get())) return v->Code();
  if (auto* c = dynamic_cast<const CompositeError*>(err.get())) return c->Code();
  if (auto* a = dynamic_cast<const APIError*>(err.get())) return a->Code();
  return 0;
}

// Goes depth first and keeps the order: a composite of A and a composite of B and C gives A, B, C.
// Null members and empty composites leave nothing behind.
static void FlattenInto(const core::Error& err, std::vector<core::Error>& out) {
  if (!err) return;
  if (auto* c = dynamic_cast<const CompositeError*>(err.get())) {
    for (const auto& e : c->Errors()) FlattenInto(e, out);
    return;
  }
  out.push_back(err);
}

// The result holds no composites, and a null error gives an empty list.
std::vector<core::Error> Flatten(const core::Error& err) {
  std::vector<core::Error> out;
  FlattenInto(err, out);
  return out;
}

namespace {
// Errors own their texts, because the views passed to the builders may end before the error does.
std::string Str(std::string_view s) { return std::string(s); }
}  // namespace

// With an empty in, the text leaves out the place: "name is required" instead of "name in body is
// required". The other validation builders below choose between their two texts in the same way.
core::Error Required(std::string_view name, std::string_view in, std::string value) {
  std::string msg =
      in.empty() ? core::Sprintf("%s is required", name) : core::Sprintf("%s in %s is required", name, in);
  return NewValidationError(kRequiredFailCode, Str(name), Str(in), std::move(value), std::move(msg));
}

// The refused value appears quoted in the text and is also stored in the error.
core::Error InvalidType(std::string_view name, std::string_view in, std::string_view type, std::string_view value) {
  std::string msg = in.empty() ? core::Sprintf("%s must be of type %s: %q", name, type, value)
                               : core::Sprintf("%s in %s must be of type %s: %q", name, in, type, value);
  return NewValidationError(kInvalidTypeCode, Str(name), Str(in), Str(value), std::move(msg));
}

// For cases with no single value to show: the text ends after the type, and the stored value is
// empty.
core::Error InvalidTypeOfItem(std::string_view name, std::string_view in, std::string_view type) {
  std::string msg = in.empty() ? core::Sprintf("%s must be of type %s", name, type)
                               : core::Sprintf("%s in %s must be of type %s", name, in, type);
  return NewValidationError(kInvalidTypeCode, Str(name), Str(in), "", std::move(msg));
}

// Makes an APIError with code 400, not a ValidationError. Only the message of the reason is kept,
// so its own code is lost; that is why ReadJSONBody returns errors with code 413 or 503 as they
// are instead of passing them through here. The place is printed even when empty.
core::Error ParseError(std::string_view name, std::string_view in, std::string_view value, const core::Error& reason) {
  return NewAPIError(400, core::Sprintf("parsing %s %s from %q failed, because %s", name, in, value, reason.Message()));
}

// The limit appears in the text, while the value is only stored in the error.
core::Error TooLong(std::string_view name, std::string_view in, int64_t max, std::string_view value) {
  std::string msg = in.empty() ? core::Sprintf("%s should be at most %d chars long", name, max)
                               : core::Sprintf("%s in %s should be at most %d chars long", name, in, max);
  return NewValidationError(kTooLongFailCode, Str(name), Str(in), Str(value), std::move(msg));
}

core::Error TooShort(std::string_view name, std::string_view in, int64_t min, std::string_view value) {
  std::string msg = in.empty() ? core::Sprintf("%s should be at least %d chars long", name, min)
                               : core::Sprintf("%s in %s should be at least %d chars long", name, in, min);
  return NewValidationError(kTooShortFailCode, Str(name), Str(in), Str(value), std::move(msg));
}

// The pattern is placed between single quotes as it is, without escaping.
core::Error FailedPattern(std::string_view name, std::string_view in, std::string_view pattern,
                          std::string_view value) {
  std::string msg = in.empty() ? core::Sprintf("%s should match '%s'", name, pattern)
                               : core::Sprintf("%s in %s should match '%s'", name, in, pattern);
  return NewValidationError(kPatternFailCode, Str(name), Str(in), Str(value), std::move(msg));
}

// The allowed values arrive as one finished text, so the caller decides how the list looks.
core::Error EnumFail(std::string_view name, std::string_view in, std::string_view value, std::string_view allowed) {
  std::string msg = in.empty() ? core::Sprintf("%s should be one of %s", name, allowed)
                               : core::Sprintf("%s in %s should be one of %s", name, in, allowed);
  return NewValidationError(kEnumFailCode, Str(name), Str(in), Str(value), std::move(msg));
}

// The limit comes as text, so one builder serves integers and decimals, and the caller chooses how
// the number is written.
core::Error ExceedsMaximum(std::string_view name, std::string_view in, std::string_view max, std::string_view value) {
  std::string msg = in.empty() ? core::Sprintf("%s should be less than or equal to %s", name, max)
                               : core::Sprintf("%s in %s should be less than or equal to %s", name, in, max);
  return NewValidationError(kMaxFailCode, Str(name), Str(in), Str(value), std::move(msg));
}

// Counterpart of ExceedsMaximum, with its own code so that callers can tell the two bounds apart.
core::Error ExceedsMinimum(std::string_view name, std::string_view in, std::string_view min, std::string_view value) {
  std::string msg = in.empty() ? core::Sprintf("%s should be greater than or equal to %s", name, min)
                               : core::Sprintf("%s in %s should be greater than or equal to %s", name, in, min);
  return NewValidationError(kMinFailCode, Str(name), Str(in), Str(value), std::move(msg));
}

// Neither the text nor the stored value says which item was repeated.
core::Error DuplicateItems(std::string_view name, std::string_view in) {
  std::string msg = in.empty() ? core::Sprintf("%s shouldn't contain duplicates", name)
                               : core::Sprintf("%s in %s shouldn't contain duplicates", name, in);
  return NewValidationError(kUniqueFailCode, Str(name), Str(in), "", std::move(msg));
}

// The list itself is not stored; the error carries the limit in its text and an empty value.
core::Error TooManyItems(std::string_view name, std::string_view in, int64_t max) {
  std::string msg = in.empty() ? core::Sprintf("%s should have at most %d items", name, max)
                               : core::Sprintf("%s in %s should have at most %d items", name, in, max);
  return NewValidationError(kMaxItemsFailCode, Str(name), Str(in), "", std::move(msg));
}

core::Error TooFewItems(std::string_view name, std::string_view in, int64_t min) {
  std::string msg = in.empty() ? core::Sprintf("%s should have at least %d items", name, min)
                               : core::Sprintf("%s in %s should have at least %d items", name, in, min);
  return NewValidationError(kMinItemsFailCode, Str(name), Str(in), "", std::move(msg));
}

// Shares its wording and its code with InvalidType, with the format name in place of the type: id
// in path must be of type uuid: "x". The code alone therefore does not separate a wrong type from
// a wrong format.
core::Error InvalidFormat(std::string_view name, std::string_view in, std::string_view format, std::string_view value) {
  std::string msg = in.empty() ? core::Sprintf("%s must be of type %s: %q", name, format, value)
                               : core::Sprintf("%s in %s must be of type %s: %q", name, in, format, value);
  return NewValidationError(kInvalidTypeCode, Str(name), Str(in), Str(value), std::move(msg));
}

}  // namespace openapi
