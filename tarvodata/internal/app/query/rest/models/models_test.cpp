// The query API's records as the API reads, checks and writes them: the first failure a client
// is told about for each shape, and the written forms of absent, null and empty members.
#include "tarvodata/internal/app/query/rest/models/models.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/openapi/errors.h"

namespace tarvodata::internal::app::query::rest::models {
namespace {

// As the API reads bodies: numbers keep their text.
template <class T>
core::Error Read(const std::string& text, T& v) {
  json::Decoder d(text);
  // WrittenForms depends on this: a clause value read as 10.0 must be written back as 10.0, not as
  // 10.
  d.UseNumber();
  return d.Decode(v);
}

// The first leaf failure, as the API answers it: "<code> <message>", or "" when valid.
template <class T>
std::string FirstFailure(const std::string& text) {
  T v;
  // The prefix keeps a body that could not be decoded apart from one that was decoded and then
  // failed validation.
  if (auto err = Read(text, v)) return "read: " + err.Message();
  auto err = v.Validate();
  if (!err) return "";
  // Validation can return composites inside composites, and flattening them gives the leaves in
  // the order they are reported. A composite without leaves is still an error, so it gets a text
  // of its own and cannot pass for the empty string of a valid body.
  std::vector<core::Error> leaves = openapi::Flatten(err);
  if (leaves.empty()) return "empty composite";
  auto* ve = dynamic_cast<const openapi::ValidationError*>(leaves.front().get());
  return (ve ? std::to_string(ve->Code()) + " " : std::string("? ")) + leaves.front().Message();
}

// Code 602 marks a missing required member and 606 a value outside its list. An absent join type
// answers 606, because it is checked against the list as an empty string, whereas an empty view is
// accepted. A clause value of 0 or {} counts as present, but false, an empty string and null count
// as missing. An empty fields array is valid, null is not, and the key matches in any letter case.
TEST(Models, QueryEdges) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({"fields":[]})", ""},
      {R"({})", "602 fields in body is required"},
      {R"({"fields":null})", "602 fields in body is required"},
      {R"({"Fields":[]})", ""},
      {R"({"fields":[{"aggregationFunc":"SUM"}]})",
       "606 aggregationFunc in body should be one of [sum avg max min count]"},
      {R"({"fields":[],"view":""})", ""},
      {R"({"fields":[],"view":"COLUMNS"})", "606 view in body should be one of [columns fields]"},
      {R"({"fields":[],"joins":[{"conditions":[]}]})", "606 type in body should be one of [LEFT RIGHT INNER]"},
      {R"({"fields":[],"joins":[{"type":"LEFT"}]})", "602 conditions in body is required"},
      {R"({"fields":[],"filter":{"period":{"type":"today"},"clauses":[{"field":"camera","op":"in","value":[],"locked":true}]}})",
       ""},
      {R"({"fields":[],"filter":{"period":{"type":"today"},"clauses":[{"field":"a","op":"gt","value":0}]}})", ""},
      {R"({"fields":[],"filter":{"period":{"type":"today"},"clauses":[{"field":"a","op":"gt","value":{}}]}})", ""},
      {R"({"fields":[],"filter":{"period":{"type":"today"},"clauses":[{"field":"a","op":"gt","value":false}]}})",
       "602 value in body is required"},
      {R"({"fields":[],"filter":{"period":{"type":"today"},"clauses":[{"field":"a","op":"gt","value":""}]}})",
       "602 value in body is required"},
      {R"({"fields":[],"filter":{"period":{"type":"today"},"clauses":[{"field":"a","op":"gt","value":null}]}})",
       "602 value in body is required"},
      {R"({"fields":[],"filter":{"period":{"type":"today"},"clauses":[{"field":"a","op":"gt"}]}})",
       "602 value in body is required"},
      {R"({"fields":[],"filter":{}})", "602 period in body is required"},
      {R"({"fields":[],"relatesToSet":[{"fields":[],"relation":"NOT IN","set":{"fields":[]}}]})", ""},
      {R"({"fields":[],"relatesToSet":[{"fields":[],"relation":"not in","set":{"fields":[]}}]})",
       "606 relation in body should be one of [IN NOT IN EQUAL]"},
      {R"({"fields":[],"relatesToSet":[{"fields":[],"relation":"NOT_IN","set":{"fields":[]}}]})",
       "606 relation in body should be one of [IN NOT IN EQUAL]"},
      {R"({"fields":[],"orderBy":[null]})", ""},
      {R"({"fields":[],"orderBy":[{},{}]})", "602 field in body is required"},
      {R"({"fields":[],"subquery":{"fields":[],"joins":[{"conditions":[]}]}})",
       "606 type in body should be one of [LEFT RIGHT INNER]"},
      {R"({"fields":[],"joinSubquery":{"alias":"@a","conditions":[],"joinType":"LEFT","subquery":{}}})",
       "602 fields in body is required"},
      {R"({"fields":null,"view":"x"})", "602 fields in body is required"},
      {R"({"fields":[],"limit":-1,"offset":-5})", ""},
      {R"({"fields":[{"expression":{"left":{},"right":{}}}]})",
       "606 operator in body should be one of [add subtract multiply divide]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstFailure<Query>(c.body), c.want) << c.body;
  // A fractional limit fails while decoding, before validation is reached, so only the prefix is
  // compared and the decoder's own wording stays free to change.
  EXPECT_EQ(FirstFailure<Query>(R"({"fields":[],"limit":1.5})").rfind("read: ", 0), 0u);
  // Two failures held, the required one first.
  Query q;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the body was read.
  // Both faults are left for Validate to find.
  ASSERT_FALSE(Read(R"({"fields":null,"view":"x"})", q));
  EXPECT_EQ(openapi::Flatten(q.Validate()).size(), 2u);
  // orderBy [null] keeps its element.
  ASSERT_FALSE(Read(R"({"fields":[],"orderBy":[null]})", q));
  // The assertion guards the dereference that follows. The null element must stay in the list,
  // since a dropped one would turn the client's mistake into an empty orderBy.
  ASSERT_TRUE(q.OrderBy.has_value());
  EXPECT_EQ(q.OrderBy->size(), 1u);
}

// With no type given the empty string is checked against the list, and the message prints that
// list. The comparison is exact, so adding, removing or moving a period name changes the text
// clients see and fails here.
TEST(Models, PeriodNamesInOrder) {
  auto got = FirstFailure<TimePeriod>("{}");
  EXPECT_EQ(got,
            "606 type in body should be one of [today this_week this_month this_year yesterday day_before_yesterday "
            "this_day_last_week previous_week previous_month previous_year last_15_minutes last_30_minutes "
            "last_1_hour last_4_hours last_12_hours last_24_hours last_7_days last_30_days last_60_days "
            "last_90_days last_6_month last_year last_10_years forever userdefined]");
}

// Clauses that are absent, null or an empty object are all valid. A clause that is null or {} is
// reported under its own key, as clauses.camera, while one that holds only a prefix is no longer
// empty, so its check goes on and stops at the missing field.
TEST(Models, ReportFiltersEdges) {
  struct Case {
    const char* body;
    std::string want;
  } cases[] = {
      {R"({})", "602 period in body is required"},
      {R"({"period":{"type":"today"}})", ""},
      {R"({"period":{"type":"today"},"clauses":null})", ""},
      {R"({"period":{"type":"today"},"clauses":{}})", ""},
      {R"({"period":{"type":"today"},"clauses":{"camera":{}}})", "602 clauses.camera in body is required"},
      {R"({"period":{"type":"today"},"clauses":{"camera":null}})", "602 clauses.camera in body is required"},
      {R"({"period":{"type":"today"},"clauses":{"camera":{"prefix":"p"}}})", "602 field in body is required"},
      {R"({"period":{"type":"today"},"view":"fields"})", ""},
      {R"({"period":{"type":"today"},"view":"Fields"})", "606 view in body should be one of [columns fields]"},
      {R"({"period":{"type":"today"},"sites":null})", ""},
      {R"({"period":{"type":"today"},"sites":["a","b"]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstFailure<ReportFilters>(c.body), c.want) << c.body;
}

TEST(Models, WrittenForms) {
  QueryResult r;
  EXPECT_EQ(json::Marshal(r), R"({"result":null})");
  // An engaged but empty list is written as [], and an unset one as null. A total is left out
  // until it is set, so the three forms stay distinct for clients.
  r.Result.emplace();
  EXPECT_EQ(json::Marshal(r), R"({"result":[]})");
  r.Total = 35;
  EXPECT_EQ(json::Marshal(r), R"({"result":[],"total":35})");
  EXPECT_EQ(json::Marshal(Error{}), R"({"message":null})");
  // The clauses are read in the order z, a and written in the order a, z, so the output does not
  // depend on the order of the input. Absent sites are written as null, while an absent view is
  // left out.
  ReportFilters f;
  ASSERT_FALSE(Read(
      R"({"period":{"type":"today"},"clauses":{"z":{"field":"a","op":"eq","value":10.0},"a":{"field":"b","op":"eq","value":"x"}}})",
      f));
  EXPECT_EQ(
      json::Marshal(f),
      R"({"clauses":{"a":{"field":"b","op":"eq","value":"x"},"z":{"field":"a","op":"eq","value":10.0}},"period":{"type":"today"},"sites":null})");
  Query q;
  // The sub-query follows the same rules as the outer query: its absent lists are written as null,
  // its empty fields stay [], and its own absent subquery is left out.
  ASSERT_FALSE(Read(R"({"fields":[{"field":"a"}],"subquery":{"fields":[],"table":"events"}})", q));
  EXPECT_EQ(
      json::Marshal(q),
      R"({"fields":[{"field":"a"}],"groupBy":null,"joins":null,"orderBy":null,"relatesToSet":null,"subquery":{"fields":[],"groupBy":null,"joins":null,"orderBy":null,"relatesToSet":null,"table":"events"}})");
  // A copy of a query owns its sub-query.
  Query copy = q;
  // If the copy shared the sub-query with its source, this write would show up in q and the next
  // check would read alerts.
  copy.Subquery->Table = "alerts";
  EXPECT_EQ(q.Subquery->Table, "events");
}

}  // namespace
}  // namespace tarvodata::internal::app::query::rest::models
