#pragma once
// Go's path package: slash-separated names, lexically (nothing touches the file system).
#include <initializer_list>
#include <string>
#include <string_view>

namespace core::path {

// The shortest name equal to p: one slash between elements, no "." elements, no "inner/.."
// pairs, no ".." at the start of a rooted name; "." for an empty result.
std::string Clean(std::string_view p);
// The non-empty elements joined with slashes and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
// All but the last element, cleaned.
std::string Dir(std::string_view p);

}  // namespace core::path
