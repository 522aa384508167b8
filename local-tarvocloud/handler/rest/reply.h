#pragma once
// The typed replies of the client handlers ("result", "statusCode", then "resultObject";
// pages put "countInPage" and "totalCount" before it), and the request readers they share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/response.h"
#include "local-tarvocloud/util/params.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::handler::rest {

using service::helper::TVCContext;

// A typed reply with its status.
using service::helper::Typed;

template <class T>
struct PageBody {
  service::helper::CommonPageResponseFields Page;
  std::vector<T> ResultObject;  // never null: an empty page is []
  int HTTPStatus() const { return Page.HTTPStatus(); }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &PageBody::Page, dyn::kInline), dyn::F("resultObject", &PageBody::ResultObject));
  }
};

template <class T>
struct PageResponse {
  PageBody<T> Body;
  const PageBody<T>& ResponseBody() const { return Body; }
};

// A page reply of status 200 with the page's counts.
template <class T>
PageResponse<T> Paged(long long count, int64_t total, std::vector<T> items) {
  PageResponse<T> r;
  r.Body.Page.Common.FillCommonFields(200);
  r.Body.Page.CountInPage = static_cast<int>(count);
  r.Body.Page.TotalCount = total;
  r.Body.ResultObject = std::move(items);
  return r;
}

// "page[offset]" and "page[limit]": a value that is no number, or a negative one, gives
// offset 0 and limit 20; a limit over 200 is 200 and 0 is 20.
util::ListPageParamsImpl ReadPage(TVCContext& c);

// A 400 whose message key is the error's own text (binding and number parsing).
core::Error BadRequest(const core::Error& err);
// An application failure with its key, description and status.
core::Error AppError(std::string key, std::string description, int status);

// The decimal path value; its parse failure is the number parser's own error.
core::Result<int64_t> PathInt(TVCContext& c, std::string_view name);

// The whole raw body, refused past limit bytes (by Content-Length, then while reading)
// with BodyTooLargeError(); a failed read is the reader's own error.
core::Result<std::string> ReadRawBody(TVCContext& c, int64_t limit);

}  // namespace local_tarvocloud::handler::rest
