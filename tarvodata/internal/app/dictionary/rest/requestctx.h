#pragma once
// The context of the HTTP request behind a bound operation.
#include "platform/ctx/ctx.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace tarvodata::internal::app::dictionary::rest {

inline ctx::Context RequestContext(openapi::ServerRequest* r) {
  if (auto* h = dynamic_cast<openapi::httpapi::Request*>(r)) return h->Underlying().Context();
  return ctx::Context::Background();
}

}  // namespace tarvodata::internal::app::dictionary::rest
