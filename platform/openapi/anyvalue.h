#pragma once
// Free-form fields of generated records (a schema without a type, or an object without
// properties): their required check and their %v text.
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/fmt.h"
#include "platform/json/json.h"

namespace openapi {

// Required for a free-form value: absent (null) fails, and so does the zero value of its kind
// (false, "", a numeric zero built by code). A number read from JSON keeps its text and passes,
// as do an empty object and an empty array.
core::Error RequiredAny(std::string_view name, std::string_view in, const json::Value& v);

// The value as Go's %v prints an interface{}: <nil>, true, 1.5, text, [a b], map[k:v].
void FormatAny(std::string& out, const json::Value& v, const core::FmtSpec& spec);
std::string AnyText(const json::Value& v);

}  // namespace openapi
