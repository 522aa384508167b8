/*
 * Pins the exact JSON, key order included, of bodies that embed the shared reply heads. Each body
 * lists its head in fields() as an inline entry; the test fills the head, marshals the body and
 * compares the whole string, so a renamed or moved key fails here.
 */
#include "local-tarvocloud/service/helper/response.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::helper {
namespace {

struct OkBody {
  CommonResponseFields Common;
  static constexpr auto fields() { return std::make_tuple(dyn::F("", &OkBody::Common, dyn::kInline)); }
  int HTTPStatus() const { return Common.HTTPStatus(); }
};

struct ListBody {
  CommonPageResponseFields Head;
  std::vector<std::string> ResultObject;
  int HTTPStatus() const { return Head.HTTPStatus(); }
  static constexpr auto fields() {
    // The order here is the output order: the head's four keys, then the list.
    return std::make_tuple(dyn::F("", &ListBody::Head, dyn::kInline), dyn::F("resultObject", &ListBody::ResultObject));
  }
};

// A record's own field wins over a head field of the same key.
struct OwnStatusBody {
  CommonResponseFields Common;
  std::string StatusCode;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &OwnStatusBody::Common, dyn::kInline),
                           dyn::F("statusCode", &OwnStatusBody::StatusCode));
  }
};

TEST(CommonResponseFields, GoldenJSON) {
  OkBody ok;
  ok.Common.FillCommonFields(200);
  EXPECT_EQ(json::Marshal(ok), R"({"result":"Ok","statusCode":200})");
  EXPECT_EQ(ok.HTTPStatus(), 200);
  static_assert(util::BodyWithStatus<OkBody>);

  ListBody list;
  model::UserSessionsPage page;
  // The counts differ, so swapping them would change the JSON.
  page.Page = model::CommonPage{2, 11};
  page.Sessions.resize(2);
  list.Head.FillCommonFields(201, page);
  // FillCommonFields takes only counts from the page; the items are set separately.
  list.ResultObject = {"a", "b"};
  EXPECT_EQ(json::Marshal(list),
            R"({"result":"Ok","statusCode":201,"countInPage":2,"totalCount":11,"resultObject":["a","b"]})");
  EXPECT_EQ(list.HTTPStatus(), 201);

  OwnStatusBody own;
  own.Common.FillCommonFields(200);
  // Common.StatusCode still holds 200, but the JSON carries one statusCode key, with this string.
  own.StatusCode = "mine";
  EXPECT_EQ(json::Marshal(own), R"({"result":"Ok","statusCode":"mine"})");
}

}  // namespace
}  // namespace local_tarvocloud::service::helper
