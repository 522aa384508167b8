#pragma once
// Media types of requests and replies: reading "Content-Type", admitting a body's type against
// an operation's consumed types, and choosing the reply type from "Accept".
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace openapi {

struct MediaType {
  std::string type, subtype;  // lower case
  std::map<std::string, std::string> params;
  std::string Base() const { return type + "/" + subtype; }
};

// RFC 7231 media type; parameters such as charset are kept but play no part in matching.
core::Result<MediaType> ParseMediaType(std::string_view s);

// Whether the body's media type is among the consumed ones (case ignored; "*/*" admits every
// type and "x/*" every subtype of x).
bool Admits(const std::vector<std::string>& consumes, const MediaType& mt);

// The reply type from an "Accept" header among offers: the acceptable offer of highest
// quality (q=0 excludes), then the more specific match, then the first offer. No header:
// the first offer. Empty result: nothing acceptable.
std::string NegotiateContentType(std::string_view accept, const std::vector<std::string>& offers);

struct RequestShape {
  bool has_body = false;
  std::string_view content_type;  // the header's text, empty when missing
  bool has_content_type = false;
  std::string_view accept;  // empty when missing
  bool has_accept = false;
};

// The checks before binding: an unreadable "Content-Type" (400), a type not consumed (415;
// an operation that declares none refuses none),
// a consumed type without a body reader (500), then nothing acceptable for a request without
// a body (406). Nil or a composite holding the failure; on success reply_type is set (a body
// with nothing acceptable falls back to its own type).
core::Error CheckMediaTypes(const RequestShape& req, const std::vector<std::string>& consumes,
                            const std::vector<std::string>& produces, const std::vector<std::string>& readers,
                            std::string* reply_type);

}  // namespace openapi
