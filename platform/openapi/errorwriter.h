#pragma once
// The error writer of failed requests: the failure is flattened, only its first single
// failure is reported, with status = its code below 600, else 422; no code: 500 "internal
// server error"; nothing left: 500 "Unknown error". Errors listing methods set "Allow".
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace openapi {

struct ErrorReply {
  int status = 500;
  int code = 500;
  std::string message = "Unknown error";
  std::vector<std::string> allow;
};

ErrorReply ErrorReplyFor(const core::Error& err);

}  // namespace openapi
