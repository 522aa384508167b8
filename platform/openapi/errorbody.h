#pragma once
// The JSON body of an error reply and the writing of the whole reply.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dyn/fields.h"
#include "platform/json/json.h"
#include "platform/openapi/errorwriter.h"
#include "platform/openapi/response.h"

namespace openapi {

struct ErrorBody {
  int64_t code = 0;
  std::string message;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("code", &ErrorBody::code), dyn::F("message", &ErrorBody::message));
  }
};

// {"code":602,"message":"..."}: compact, "<" ">" "&" escaped, no line end.
inline std::string ErrorBodyJSON(const ErrorReply& r) { return json::Marshal(ErrorBody{r.code, r.message}); }

// A HEAD request gets the status alone.
inline void ServeError(ResponseSink& w, std::string_view method, const core::Error& err) {
  ErrorReply r = ErrorReplyFor(err);
  w.SetHeader("Content-Type", "application/json");
  if (!r.allow.empty()) {
    std::string joined;
    for (const auto& a : r.allow) joined += (joined.empty() ? "" : ",") + a;
    w.SetHeader("Allow", joined);
  }
  w.WriteHeader(r.status);
  if (method == "HEAD") return;
  (void)w.Write(ErrorBodyJSON(r));
}

}  // namespace openapi
