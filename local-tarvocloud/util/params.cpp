/*
 * Turns the text of one HTTP request into typed values: path parameters, query, form body and
 * headers. Form readers go through FormValue, which keeps three results apart: a value, no value
 * and an unreadable form. Numbers and flags then pass through ParseInt64 and ParseBool. Readers
 * that take a default return it without saying why, while the Ensure readers return an error the
 * caller must check.
 */
#include "local-tarvocloud/util/params.h"

#include "local-tarvocloud/util/reader_error.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::util {

namespace {

// The form value: body fields first, then the query; first value of the key. A body
// or query that does not parse is refused with 400 rather than read as no value.
core::Result<std::optional<std::string>> FormValue(http::Context& c, std::string_view name) {
  auto& r = c.Request();
  // Every form reader comes through here, so several readers on one request each report the same
  // unreadable form.
  if (auto err = r.ParseForm())
    return NewReaderError("form", "unreadable", "the form cannot be read: " + err.Message(), 400);
  auto* vs = r.form.Find(name);
  // An empty optional means the key is absent; "count=" still yields a value, the empty string.
  // Callers that need content test for both.
  if (!vs || vs->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*vs)[0]);
}

}  // namespace

core::Result<int64_t> ParseInt64(std::string_view s) { return core::strconv::ParseInt(s, 10, 64); }

core::Result<bool> ParseBool(std::string_view s) { return core::strconv::ParseBool(s); }

core::Result<ListPageParamsImpl> ParsePageParamsFromContextOrDefault(http::Context& c) {
  ListPageParamsImpl p;
  core::Error form_err;
  // A false result has two meanings: with form_err set the form was unreadable, without it the
  // value was no number.
  auto read = [&](std::string_view key, int64_t& out) {
    auto fv = FormValue(c, key);
    if (!fv.ok()) {
      form_err = fv.error();
      return false;
    }
    // Absent and empty both count as 0, which for the limit later becomes the default of 20.
    auto v = fv->value_or("");
    if (v.empty()) {
      out = 0;
      return true;
    }
    auto n = ParseInt64(v);
    if (!n.ok()) return false;
    out = *n;
    return true;
  };
  int64_t offset = 0, limit = 0;
  // One bad number discards both values: offset 30 with limit "abc" gives 0 and 20, not 30 and 20.
  if (!read("page[offset]", offset) || !read("page[limit]", limit)) {
    if (form_err) return form_err;
    p.OffsetInternal = 0;
    p.LimitInternal = kDefaultPageLimit;
    return p;
  }
  // A negative page would reach the query as a negative LIMIT or OFFSET.
  if (offset < 0 || limit < 0)
    return NewReaderError("page", "negative", "page[offset] and page[limit] must not be negative", 400);
  p.OffsetInternal = offset;
  // The cap is applied in 64 bits before the cast, so 5000000000 becomes 200 instead of losing its
  // high bits.
  p.LimitInternal = static_cast<int>(std::min<int64_t>(limit, kMaxPageLimit));
  if (p.LimitInternal == 0) p.LimitInternal = kDefaultPageLimit;
  return p;
}

// Only a single occurrence counts: "a=1&a=2" gives def, as a missing key does.
std::string GetString(http::Context& c, std::string_view name, std::string_view def) {
  auto vs = c.QueryArray(name);
  if (vs.size() != 1) return std::string(def);
  return vs[0];
}

// A missing or repeated parameter reaches Unix2time as an empty string, so its error is the one
// returned.
core::Result<core::Time> GetTime(http::Context& c, std::string_view name) { return Unix2time(GetString(c, name, "")); }

int64_t GetPathInt64Param(http::Context& c, std::string_view name, int64_t def) {
  auto n = ParseInt64(c.Param(name));
  return n.ok() ? *n : def;
}

// Looks the name up first, so that an absent parameter gets its own error instead of a failure to
// parse.
core::Result<int64_t> GetPathInt64ParamEnsure(http::Context& c, std::string_view name) {
  bool found = false;
  for (const auto& p : c.Params())
    if (p.key == name) found = true;
  if (!found) return core::Errorf("no such parameter: %v", name);
  return ParseInt64(c.Param(name));
}

int64_t GetGetInt64Param(http::Context& c, std::string_view name, int64_t def) {
  auto v = c.GetQuery(name);
  if (!v) return def;
  auto n = ParseInt64(*v);
  return n.ok() ? *n : def;
}

// Both errors here are plain ones, without the 400 that the form and header readers attach.
core::Result<int64_t> GetGetInt64ParamEnsure(http::Context& c, std::string_view name) {
  auto v = c.GetQuery(name);
  if (!v) return core::Errorf("query parameter %s doesn't exist", name);
  return ParseInt64(*v);
}

core::Result<std::vector<int64_t>> GetGetInt64ParamManyValuesEnsure(http::Context& c, std::string_view name) {
  auto v = c.GetQuery(name);
  if (!v) return core::Errorf("query parameter %s doesn't exist", name);
  std::string s;
  // Spaces go before the split, so " 1, 2,3" reads as 1, 2 and 3.
  for (char ch : *v)
    if (ch != ' ') s.push_back(ch);
  if (s.empty()) return core::errors::New("domain ids not set");
  std::vector<int64_t> out;
  // The first bad item ends the call and no partial list is returned: "1,,2" fails on its empty
  // middle item.
  for (std::string_view id : core::strings::Split(s, ",")) out.push_back(TC_TRY(ParseInt64(id)));
  return out;
}

core::Result<std::string> GetPostParamStringEnsure(http::Context& c, std::string_view name) {
  auto v = TC_TRY(FormValue(c, name));
  if (!v || v->empty()) return NewReaderError(name, "Post param not found", std::string(name) + " is not found", 400);
  return *v;
}

// An unreadable form, a missing or empty value and an unparsable time give three different errors.
core::Result<core::Time> GetPostParamTimeEnsure(http::Context& c, std::string_view name) {
  auto v = TC_TRY(FormValue(c, name));
  if (!v || v->empty()) return NewReaderError(name, "no.such.parameter", std::string(name) + " no such parameter", 400);
  auto t = Unix2time(*v);
  if (!t.ok()) return NewReaderValidationError(name, "parsing time with err", t.error());
  return *t;
}

core::Result<int64_t> GetPostParamInt64Ensure(http::Context& c, std::string_view name) {
  auto v = TC_TRY(FormValue(c, name));
  if (!v || v->empty()) return NewReaderError(name, "Post param not found", std::string(name) + "is not found", 400);
  auto n = ParseInt64(*v);
  // The rejected text goes into the error key and the description stays empty: "count=12x" gives
  // "count.Unable to parse int: 12x".
  if (!n.ok()) return NewReaderError(name, "Unable to parse int: " + *v, "", 400);
  return *n;
}

core::Result<bool> GetPostParamBoolEnsure(http::Context& c, std::string_view name) {
  auto v = TC_TRY(FormValue(c, name));
  if (!v || v->empty()) return NewReaderError(name, "Post param not found", std::string(name) + "is not found", 400);
  // Takes the spellings of strconv.ParseBool, so "True" and "1" pass while "yes" and "no" are
  // refused.
  auto b = ParseBool(*v);
  if (!b.ok()) return NewReaderError(name, "Unable to parse bool: " + *v, "", 400);
  return *b;
}

core::Result<int64_t> GetHeaderInt64Ensure(http::Context& c, std::string_view name) {
  auto v = c.GetHeader(name);
  if (v.empty()) return NewReaderError(name, "Header not found", std::string(name) + "is not found", 400);
  auto n = ParseInt64(v);
  // Unlike the form reader, the parser's own text ends up in the error key, with "value not
  // parsed" as the description.
  if (!n.ok()) return NewReaderValidationError(name, "value not parsed", n.error());
  return *n;
}

core::Result<std::string> GetHeaderStringEnsure(http::Context& c, std::string_view name) {
  auto v = c.GetHeader(name);
  if (v.empty()) return NewReaderError(name, "Header not found", std::string(name) + "is not found", 400);
  return v;
}

}  // namespace local_tarvocloud::util
