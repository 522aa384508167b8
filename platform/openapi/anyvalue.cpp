/*
 * Decides whether a JSON value of run-time kind counts as missing, and renders such values as
 * text. Both jobs switch on the value's kind; rendering appends to one caller-owned string and
 * recurses through arrays and objects.
 */
#include "platform/openapi/anyvalue.h"

#include "platform/openapi/errors.h"

namespace openapi {

// Null, false, numeric zero and empty text yield Required's error even when the value was sent;
// nullptr means it passed.
core::Error RequiredAny(std::string_view name, std::string_view in, const json::Value& v) {
  using K = json::Value::Kind;
  bool zero = false;
  switch (v.kind()) {
    case K::kNull:
      zero = true;
      break;
    case K::kBool:
      zero = !v.AsBool();
      break;
    case K::kFloat:
      zero = v.AsFloat() == 0;
      break;
    case K::kInt:
      zero = v.AsInt() == 0;
      break;
    case K::kUint:
      zero = v.AsUint() == 0;
      break;
    // Judged by its text, so a kNumber "0" passes while a kInt 0 fails.
    case K::kNumber:
      zero = v.AsNumber()->String().empty();
      break;
    case K::kString:
      zero = v.AsString().empty();
      break;
    case K::kRaw:
      zero = v.AsRaw()->empty();
      break;
    // Containers pass even when empty, since zero stays false.
    case K::kArray:
    case K::kObject:
      break;
  }
  return zero ? Required(name, in) : nullptr;
}

// The spec affects only floats, ints and uints, nested ones included. Strings go in unquoted, so
// ["a b"] and ["a","b"] both give [a b].
void FormatAny(std::string& out, const json::Value& v, const core::FmtSpec& spec) {
  using K = json::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      out += "<nil>";
      return;
    case K::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case K::kFloat:
      core::FormatArg(out, core::MakeFmtArg(v.AsFloat()), spec);
      return;
    case K::kInt:
      core::FormatArg(out, core::MakeFmtArg(v.AsInt()), spec);
      return;
    case K::kUint:
      core::FormatArg(out, core::MakeFmtArg(v.AsUint()), spec);
      return;
    case K::kNumber:
      out += v.AsNumber()->String();
      return;
    case K::kString:
      out += v.AsString();
      return;
    // Copied unparsed: raw {"a":true} keeps its JSON form, while a kObject gives map[a:true].
    case K::kRaw:
      out += v.AsRaw()->bytes();
      return;
    case K::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        FormatAny(out, e, spec);
      }
      out += ']';
      return;
    }
    case K::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        FormatAny(out, e, spec);
      }
      out += ']';
      return;
    }
  }
}

std::string AnyText(const json::Value& v) {
  std::string out;
  FormatAny(out, v, {});
  return out;
}

}  // namespace openapi
