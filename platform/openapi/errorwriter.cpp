#include "platform/openapi/errorwriter.h"

#include "platform/openapi/errors.h"

namespace openapi {

ErrorReply ErrorReplyFor(const core::Error& err) {
  ErrorReply r;
  if (!err) return r;
  auto flat = Flatten(err);
  if (flat.empty()) return r;  // an empty composite
  const core::Error& first = flat.front();
  int code = CodeOf(first);
  // An error without a code is a fault of a handler or a store: its text is not for clients.
  if (code == 0) {
    r.message = "internal server error";
    return r;
  }
  r.message = first.Message();
  r.code = code;
  r.status = code < 600 ? code : 422;
  if (auto* a = dynamic_cast<const APIError*>(first.get())) r.allow = a->Allowed();
  return r;
}

}  // namespace openapi
