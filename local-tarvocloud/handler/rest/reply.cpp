/*
 * Turns the path, query and body of a request into checked values, and failures into errors that
 * carry a key and an HTTP status. Bad page parameters quietly give the default page, while a bad
 * path number or an oversized body comes back as an error for the handler to answer.
 */
#include "local-tarvocloud/handler/rest/reply.h"

#include "local-tarvocloud/handler/rest/middleware.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::rest {

util::ListPageParamsImpl ReadPage(TVCContext& c) {
  util::ListPageParamsImpl p;
  p.LimitInternal = util::kDefaultPageLimit;
  auto read = [&](std::string_view key, int64_t& out) {
    auto v = c.Engine()->GetQuery(key);
    if (!v || v->empty()) return true;
    auto n = util::ParseInt64(*v);
    if (!n.ok() || *n < 0) return false;
    out = *n;
    return true;
  };
  int64_t offset = 0, limit = 0;
  // One bad value discards both, so limit=1 with offset=-1 gives the default page.
  if (!read("page[offset]", offset) || !read("page[limit]", limit)) return p;
  p.OffsetInternal = offset;
  // Capped before the cast, so a huge limit cannot overflow the int.
  p.LimitInternal = static_cast<int>(std::min<int64_t>(limit, util::kMaxPageLimit));
  if (p.LimitInternal == 0) p.LimitInternal = util::kDefaultPageLimit;
  return p;
}

core::Error BadRequest(const core::Error& err) {
  return util::AsError(std::make_shared<util::Error>(err.Message(), "", 400));
}

core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

core::Result<int64_t> PathInt(TVCContext& c, std::string_view name) {
  return util::GetPathInt64ParamEnsure(*c.Engine(), name);
}

core::Result<std::string> ReadRawBody(TVCContext& c, int64_t limit) {
  http::Request& r = c.Engine()->Request();
  // Refuses by declared length before reading; the count in the loop catches the rest.
  if (r.content_length > limit) return BodyTooLargeError();
  std::string out;
  if (!r.body) return out;
  char buf[16 << 10];
  while (true) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    if (static_cast<int64_t>(out.size()) > limit) return BodyTooLargeError();
  }
}

}  // namespace local_tarvocloud::handler::rest
