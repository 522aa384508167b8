#pragma once
// Request bodies of generated clients: JSON as the client runtime writes it, with "<", ">"
// and "&" left as they are (escaping them is for output that lands in HTML).
#include <string>

#include "platform/json/json.h"
#include "platform/openapi/client.h"

namespace openapi {

template <class T>
core::Error SetJSONBody(ClientRequest& req, const T& v) {
  auto body = json::Encode(v, {.escape_html = false});
  if (!body.ok()) return body.error();
  body->pop_back();  // the encoder ends each value with a newline; the body is the value alone
  return req.SetBody(std::move(*body));
}

}  // namespace openapi
