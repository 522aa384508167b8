#pragma once
// The head that typed replies of the back end's handlers start with: the outcome and the
// status, and for lists the page counts. A reply's Body embeds one of them (dyn::kInline).
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "platform/dyn/fields.h"

namespace local_tarvocloud::service::helper {

struct CommonResponseFields {
  std::string Result;
  int StatusCode = 0;

  // Makes every record that embeds the head a body sent with its own status.
  int HTTPStatus() const { return StatusCode; }
  void FillCommonFields(int status) {
    StatusCode = status;
    Result = "Ok";
  }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("result", &CommonResponseFields::Result),
                           dyn::F("statusCode", &CommonResponseFields::StatusCode));
  }
};

struct CommonPageResponseFields {
  CommonResponseFields Common;
  int CountInPage = 0;
  int64_t TotalCount = 0;

  int HTTPStatus() const { return Common.HTTPStatus(); }
  // page: a page record or the paging helpers' Page; both report their counts through
  // CountInPage() and TotalCount().
  template <class Page>
  requires requires(const Page& p) {
    p.CountInPage();
    p.TotalCount();
  }
  void FillCommonFields(int status, const Page& page) {
    Common.FillCommonFields(status);
    TotalCount = static_cast<int64_t>(page.TotalCount());
    CountInPage = static_cast<int>(page.CountInPage());
  }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &CommonPageResponseFields::Common, dyn::kInline),
                           dyn::F("countInPage", &CommonPageResponseFields::CountInPage),
                           dyn::F("totalCount", &CommonPageResponseFields::TotalCount));
  }
};

// A typed success body: "result", "statusCode", then "resultObject"; sent with its own status.
template <class T>
struct TypedBody {
  CommonResponseFields Common;
  T ResultObject;
  int HTTPStatus() const { return Common.HTTPStatus(); }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &TypedBody::Common, dyn::kInline),
                           dyn::F("resultObject", &TypedBody::ResultObject));
  }
};

template <class T>
struct TypedResponse {
  TypedBody<T> Body;
  const TypedBody<T>& ResponseBody() const { return Body; }
};

template <class T>
TypedResponse<T> Typed(int status, T payload) {
  TypedResponse<T> r;
  r.Body.Common.FillCommonFields(status);
  r.Body.ResultObject = std::move(payload);
  return r;
}

}  // namespace local_tarvocloud::service::helper
