// Parsers of outside input in the runtime: date-times, media types and Accept headers,
// integer parameters, request paths, text lengths and patterns.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/openapi/datetime.h"
#include "platform/openapi/negotiate.h"
#include "platform/openapi/params.h"
#include "platform/openapi/router.h"
#include "platform/openapi/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto d = openapi::DateTime::Parse(s); d.ok()) {
    // What was read writes back as a valid date-time unless its year has more than 4 digits.
    (void)openapi::IsDateTime(d->String());
  }
  (void)openapi::ParseMediaType(s);
  (void)openapi::NegotiateContentType(s, {"application/json", "application/vnd.ms-excel"});
  (void)openapi::ReadInt64("n", "query", s);
  (void)openapi::SplitCSV(s);
  (void)openapi::RuneCount(s);
  (void)openapi::MatchPattern(s, "^[+]*[(]{0,1}[0-9]{1,4}[)]{0,1}[-\\s\\./0-9]*$");
  static openapi::Router* router = [] {
    auto* r = new openapi::Router;
    r->Add("GET", "/domains/{domainId}/users");
    r->Add("PUT", "/site/calc");
    r->Add("PUT", "/site/{siteId}");
    return r;
  }();
  (void)router->Match("GET", s, s);
  (void)openapi::UnescapePathSegment(s);
  return 0;
}
