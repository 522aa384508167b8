#pragma once
// What every writer of outbound header fields refuses before anything is sent: a name
// that is not a token and a value holding CR, LF or NUL, which would split the head and
// smuggle fields or a whole request past the caller.
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/header.h"

namespace http {

// A non-empty token: letters, digits and !#$%&'*+-.^_`|~.
bool ValidHeaderFieldName(std::string_view name);
// Free of CR, LF and NUL.
bool ValidHeaderFieldValue(std::string_view value);
// nil, else "net/http: invalid header field name %q" or "net/http: invalid header field
// value for %q" (the value itself is not repeated: it may be a secret).
core::Error CheckHeaderField(std::string_view name, std::string_view value);
// The first refusal among the fields of h, nil when all pass.
core::Error CheckHeader(const Header& h);

}  // namespace http
