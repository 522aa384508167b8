/*
 * Holds the parts of request binding that need no template. The decoders in bind.h call ReadBody
 * for whole bodies and pick a ParseScalar overload by field type. Page parameters go through the
 * full Bind first, and their limit is settled only once that succeeds.
 */
#include "local-tarvocloud/service/helper/bind.h"

#include <charconv>

#include "local-tarvocloud/util/params.h"

namespace local_tarvocloud::service::helper {

const core::Error ErrBodyTooLarge = core::errors::New("http: request body too large");
const core::Error ErrNotProtoMessage = core::errors::New("obj is not ProtoMessage");

namespace bind_detail {

core::Result<std::string> ReadBody(http::Request& r, int64_t limit) {
  std::string out;
  if (!r.body) return out;
  char buf[16 << 10];
  while (true) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    // Checked after each chunk, so a body of exactly limit bytes passes and at most one buffer
    // beyond it is held.
    if (static_cast<int64_t>(out.size()) > limit) return ErrBodyTooLarge;
  }
}

core::Error ParseScalar(std::string_view text, std::string& out) {
  out = std::string(text);
  return nullptr;
}

core::Error ParseScalar(std::string_view text, bool& out) {
  out = TC_TRY(util::ParseBool(text));
  return nullptr;
}

core::Error ParseScalar(std::string_view text, int64_t& out) {
  out = TC_TRY(util::ParseInt64(text));
  return nullptr;
}

core::Error ParseScalar(std::string_view text, double& out) {
  std::string s(text);
  char* end = nullptr;
  // strtod sets errno only on failure; a leftover ERANGE would reject a good number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE)
    return core::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s);
  out = v;
  return nullptr;
}

}  // namespace bind_detail

core::Error FillPageParamsFromContext(TVCContext& c, util::ListPageParamsImpl& p) {
  TC_CHECK(Bind(c, p));
  if (p.LimitInternal > util::kMaxPageLimit) p.LimitInternal = util::kMaxPageLimit;
  if (p.LimitInternal == 0) p.LimitInternal = util::kDefaultPageLimit;
  return nullptr;
}

}  // namespace local_tarvocloud::service::helper
