#pragma once
// The trace line of an answer.
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace tarvodata::internal::app::dictionary::rest {

// Written only at trace level: encoding a whole catalogue costs more than the request.
template <class T>
void TraceAnswer(const logging::Logger& log, std::string_view msg, std::string_view field, const T& list) {
  if (!log.Enabled(logging::Level::kTrace)) return;
  log.With(field, logging::RawJSON{json::Marshal(list)}).Trace(msg);
}

}  // namespace tarvodata::internal::app::dictionary::rest
