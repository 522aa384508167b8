#pragma once
// Body binding of generated operations (needs the JSON package).
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/server.h"

namespace openapi {

// Reads the first JSON value of the body into v (what follows it is not examined). No body,
// or white space only: the required error when required, else absent (no body) or the parse
// error (white space). Sets *present when a value was read.
template <class T>
core::Error ReadJSONBody(ServerRequest& r, std::string_view param, bool required, T& v, bool* present) {
  *present = false;
  std::string name = BodyErrorName(param);
  if (!r.HasBody()) return required ? Required(name, "body") : nullptr;
  auto body = r.ReadBody();
  if (!body.ok()) {
    int code = CodeOf(body.error());
    return code == 413 || code == 503 ? body.error() : ParseError(name, "body", "", body.error());
  }
  json::Decoder d(*body);
  // Free-form values keep their numbers as sent (large integers, decimal fractions).
  d.UseNumber();
  core::Error e = d.Decode(v);
  if (e == json::ErrEOF) return required ? Required(name, "body") : ParseError(name, "body", "", e);
  if (e) return ParseError(name, "body", "", e);
  *present = true;
  return nullptr;
}

// A success payload: compact JSON without HTML escaping, then a line feed.
template <class T>
core::Error WriteJSONPayload(ResponseSink& w, const T& payload) {
  json::EncodeOptions opts;
  opts.escape_html = false;
  auto enc = json::Encode(payload, opts);
  if (!enc.ok()) return enc.error();
  auto n = w.Write(*enc);
  return n.ok() ? nullptr : n.error();
}

}  // namespace openapi
