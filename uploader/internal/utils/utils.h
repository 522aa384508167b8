#pragma once
// Small routines the whole service shares: the error value with an HTTP status, file keys,
// name cleaning, unique ids and request signatures.
#include <string>
#include <string_view>

#include "platform/core/core.h"
#include "platform/openapi/document.h"

namespace uploader::internal::utils {

// An error that carries the HTTP status of its reply. Its text is the description.
class HTTPError : public core::ErrorBase {
 public:
  HTTPError(int code, std::string description, core::Error inner = nullptr)
      : code(code), description(std::move(description)), inner(std::move(inner)) {}
  std::string Message() const override { return description; }
  core::Error Unwrap() const override { return inner; }
  int code;
  std::string description;
  core::Error inner;
};

// With an inner error the description becomes "<description>: <inner>".
core::Error NewHTTPError(int code, std::string description, core::Error inner = nullptr);
// The status to answer an error with: its own, or 500 (also for a code of 0 or below).
int StatusOf(const core::Error& err);
// The JSON error body: "description", "inner" (always null) and "stacktrace" (kept, empty:
// call stacks are not for clients), with a line feed.
std::string ErrorBodyJSON(const core::Error& err);

// A new file key: a random version-4 UUID in lower-case text.
core::Result<std::string> GenerateFileKey();
// Drops every byte that does not begin a valid UTF-8 sequence.
std::string CleanUTF8(std::string_view s);
// A 20-character process-wide unique id in base-32 ("0-9a-v").
std::string RandomString();

// HMAC-SHA256 of text in the base64 URL alphabet with "=" padding.
std::string HMACSign(std::string_view secret, std::string_view text);
// Whether sign is the sign of text, letter case ignored, in constant time.
bool ValidateSign(std::string_view secret, std::string_view sign, std::string_view text);

// Loads the API description as written and flattened, which must both load and serve one base
// path; gives the written one (what the description routes serve).
core::Result<openapi::Document> ValidateSpec(std::string_view full, std::string_view flattened);

}  // namespace uploader::internal::utils
