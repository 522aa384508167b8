#pragma once
// Failures of request checking and model validation, shared by every generated API and client.
// A single failure carries its code, the checked name, the location ("body", "query", ...),
// the offending value where the kind keeps one, and its text; a composite holds an ordered
// list of failures under the code 422 and the text "validation failure list".
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace openapi {

enum Code : int {
  kCompositeErrorCode = 422,
  kInvalidTypeCode = 601,
  kRequiredFailCode = 602,
  kTooLongFailCode = 603,
  kTooShortFailCode = 604,
  kPatternFailCode = 605,
  kEnumFailCode = 606,
  kMultipleOfFailCode = 607,
  kMaxFailCode = 608,
  kMinFailCode = 609,
  kUniqueFailCode = 610,
  kMaxItemsFailCode = 611,
  kMinItemsFailCode = 612,
};

// One failed check.
class ValidationError : public core::ErrorBase {
 public:
  ValidationError(int code, std::string name, std::string in, std::string value, std::string message)
      : code_(code),
        name_(std::move(name)),
        in_(std::move(in)),
        value_(std::move(value)),
        message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }
  const std::string& Name() const { return name_; }
  const std::string& In() const { return in_; }
  // The offending value as text, where the kind keeps one.
  const std::string& Value() const { return value_; }

 private:
  int code_;
  std::string name_, in_, value_, message_;
};

// An ordered list of failures (single failures or composites).
class CompositeError : public core::ErrorBase {
 public:
  explicit CompositeError(std::vector<core::Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override;
  std::vector<core::Error> UnwrapAll() const override { return errors_; }
  const std::vector<core::Error>& Errors() const { return errors_; }
  int Code() const { return kCompositeErrorCode; }

 private:
  std::vector<core::Error> errors_;
};

// A failure with an HTTP-ish code of its own: parse errors (400), unsupported media type
// (415), not acceptable (406), not found (404), method not allowed (405, with the methods).
class APIError : public core::ErrorBase {
 public:
  APIError(int code, std::string message, std::vector<std::string> allowed = {})
      : code_(code), message_(std::move(message)), allowed_(std::move(allowed)) {}
  std::string Message() const override { return message_; }
  int Code() const { return code_; }
  const std::vector<std::string>& Allowed() const { return allowed_; }

 private:
  int code_;
  std::string message_;
  std::vector<std::string> allowed_;
};

core::Error NewValidationError(int code, std::string name, std::string in, std::string value, std::string message);
core::Error NewAPIError(int code, std::string message, std::vector<std::string> allowed = {});
// A composite of errs; nil when errs is empty (what Validate returns when nothing failed).
core::Error CompositeOrNil(std::vector<core::Error> errs);
// A composite even when empty.
core::Error NewComposite(std::vector<core::Error> errs);

// The code an error carries (single, composite or API error), or 0 when it carries none.
int CodeOf(const core::Error& err);
// Composites replaced by their members at any depth, nil entries and empty composites dropped.
std::vector<core::Error> Flatten(const core::Error& err);

// Texts of the runtime, with and without location.
core::Error Required(std::string_view name, std::string_view in, std::string value = "");
core::Error InvalidType(std::string_view name, std::string_view in, std::string_view type, std::string_view value);
// The item of a list that is not of its type, named by its index: "%s in %s must be of type %s",
// the item's text left out.
core::Error InvalidTypeOfItem(std::string_view name, std::string_view in, std::string_view type);
core::Error ParseError(std::string_view name, std::string_view in, std::string_view value, const core::Error& reason);
core::Error TooLong(std::string_view name, std::string_view in, int64_t max, std::string_view value);
core::Error TooShort(std::string_view name, std::string_view in, int64_t min, std::string_view value);
core::Error FailedPattern(std::string_view name, std::string_view in, std::string_view pattern, std::string_view value);
core::Error EnumFail(std::string_view name, std::string_view in, std::string_view value, std::string_view allowed);
core::Error ExceedsMaximum(std::string_view name, std::string_view in, std::string_view max, std::string_view value);
core::Error ExceedsMinimum(std::string_view name, std::string_view in, std::string_view min, std::string_view value);
core::Error DuplicateItems(std::string_view name, std::string_view in);
core::Error TooManyItems(std::string_view name, std::string_view in, int64_t max);
core::Error TooFewItems(std::string_view name, std::string_view in, int64_t min);
core::Error InvalidFormat(std::string_view name, std::string_view in, std::string_view format, std::string_view value);

}  // namespace openapi
