/*
 * Checks the parameter readers against real requests instead of hand-made contexts. Each test
 * gives With a target and a lambda; With routes the request through an engine, and the
 * expectations run inside the handler, where path, query, form and headers are in place. RE then
 * opens a returned error so that its status, key and description can be compared. Each With call
 * builds its own engine and request, so cases share no state.
 */
#include "local-tarvocloud/util/params.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/util/reader_error.h"
#include "platform/http/httptest/httptest.h"

namespace u = local_tarvocloud::util;

namespace {

// Runs fn inside the engine for a request, as handlers see it.
void With(const std::string& target, const std::function<void(http::Context&)>& fn, std::string form = "",
          http::Header header = {}) {
  http::Engine e;
  // Both routes lead to fn, so a target may carry an id or not. A target outside them would not
  // reach fn, and its expectations would never run.
  e.Any("/items/:id", {fn});
  e.Any("/items", {fn});
  http::Request r;
  // A non-empty form makes the request a POST; the content type set below is what lets the form
  // parser read the body as fields.
  r.method = form.empty() ? "GET" : "POST";
  r.url = *url::ParseRequestURI(target);
  r.header = std::move(header);
  if (!form.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.content_length = static_cast<int64_t>(form.size());
  r.body = std::make_unique<io::StringReader>(form);
  httptest::Recorder w;
  e.ServeHTTP(w, r);
}

const u::Error& RE(const core::Error& e) {
  auto* re = core::errors::As<u::Error>(e);
  EXPECT_NE(re, nullptr) << e.Message();
  // Stands in when the error is of another type: the test is already marked failed, and the caller
  // can still read fields without a null dereference.
  static u::Error none;
  return re ? *re : none;
}

}  // namespace

TEST(Paging, DefaultsCeilingAndRefusals) {
  // The cases cover the cap (500 to 200), zero and absent (both 20), a bad limit that also drops
  // the valid offset 30, and a key with escaped brackets.
  struct Case {
    std::string query;
    int64_t offset;
    int limit;
  } cases[] = {{"page[limit]=500", 0, 200},
               {"page[limit]=0", 0, 20},
               {"", 0, 20},
               {"page[limit]=7", 0, 7},
               {"page[offset]=30&page[limit]=abc", 0, 20},
               {"page%5Boffset%5D=5", 5, 20}};
  for (const auto& c : cases) {
    With("/items?" + c.query, [&](http::Context& ctx) {
      auto p = u::ParsePageParamsFromContextOrDefault(ctx);
      // ASSERT leaves only the lambda, so the remaining cases still run after a failure.
      ASSERT_TRUE(p.ok()) << c.query;
      EXPECT_EQ(p->Offset(), c.offset) << c.query;
      EXPECT_EQ(p->Limit(), c.limit) << c.query;
    });
  }
  // ErrorStr joins the parameter name and the code with a dot, here "page" and "negative".
  for (std::string q : {"page[limit]=-5", "page[offset]=-1"}) {
    With("/items?" + q, [&](http::Context& ctx) {
      auto p = u::ParsePageParamsFromContextOrDefault(ctx);
      ASSERT_FALSE(p.ok()) << q;
      EXPECT_EQ(RE(p.error()).HTTPStatus, 400);
      EXPECT_EQ(RE(p.error()).ErrorStr, "page.negative");
    });
  }
  // A form body counts too.
  With(
      "/items", [](http::Context& ctx) { EXPECT_EQ(u::ParsePageParamsFromContextOrDefault(ctx)->Limit(), 9); },
      "page%5Blimit%5D=9");
}

TEST(Readers, QueryAndPath) {
  // One target holds every case: a is repeated, bad is no number, ids has escaped spaces, empty
  // has no value and two has a gap between commas.
  With("/items/12?a=1&a=2&n=5&bad=x&ids=%201,%202,3&empty=&two=1,,2", [](http::Context& c) {
    EXPECT_EQ(u::GetString(c, "a", "dflt"), "dflt");
    EXPECT_EQ(u::GetString(c, "n", "dflt"), "5");
    EXPECT_EQ(u::GetPathInt64Param(c, "id", -1), 12);
    EXPECT_EQ(u::GetPathInt64Param(c, "nope", -1), -1);
    EXPECT_EQ(*u::GetPathInt64ParamEnsure(c, "id"), 12);
    EXPECT_EQ(u::GetPathInt64ParamEnsure(c, "nope").error().Message(), "no such parameter: nope");
    EXPECT_EQ(u::GetGetInt64Param(c, "bad", 3), 3);
    EXPECT_EQ(*u::GetGetInt64ParamEnsure(c, "n"), 5);
    // The parser's text arrives unchanged, with no parameter name in front.
    EXPECT_EQ(u::GetGetInt64ParamEnsure(c, "bad").error().Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
    EXPECT_EQ(*u::GetGetInt64ParamManyValuesEnsure(c, "ids"), (std::vector<int64_t>{1, 2, 3}));
    // A key that is present but empty gets a different error from one that is absent, as domainIds
    // below shows.
    EXPECT_EQ(u::GetGetInt64ParamManyValuesEnsure(c, "empty").error().Message(), "domain ids not set");
    EXPECT_EQ(u::GetGetInt64ParamManyValuesEnsure(c, "two").error().Message(),
              "strconv.ParseInt: parsing \"\": invalid syntax");
    EXPECT_EQ(u::GetGetInt64ParamManyValuesEnsure(c, "domainIds").error().Message(),
              "query parameter domainIds doesn't exist");
    EXPECT_FALSE(u::GetTime(c, "since").ok());
  });
}

TEST(Readers, UnreadableFormIsRefused) {
  // Every form reader answers 400 for a body or query that does not parse, where it
  // once read an empty form (and so defaults or "not found").
  struct Case {
    // In the second case only the query is broken, and in the third count=1 is readable by itself;
    // both are still refused, since a partly parsed form is not used.
    std::string target, body;
  } cases[] = {{"/items", "page%5Blimit%5D=%zz"}, {"/items?x=%zz", "page%5Blimit%5D=5"}, {"/items", "count=1&%"}};
  for (const auto& tc : cases) {
    With(
        tc.target,
        [&](http::Context& c) {
          // All five readers run on the same context, so this also shows that a failed parse is
          // reported again on later calls and not just on the first.
          std::vector<core::Error> errs = {
              u::ParsePageParamsFromContextOrDefault(c).error(), u::GetPostParamStringEnsure(c, "count").error(),
              u::GetPostParamInt64Ensure(c, "count").error(), u::GetPostParamBoolEnsure(c, "count").error(),
              u::GetPostParamTimeEnsure(c, "count").error()};
          for (const auto& err : errs) {
            ASSERT_TRUE(err) << tc.target << " " << tc.body;
            EXPECT_EQ(RE(err).HTTPStatus, 400);
            EXPECT_EQ(RE(err).ErrorStr, "form.unreadable");
            // The description keeps the parser's reason after the fixed opening words.
            EXPECT_NE(RE(err).Description.find("invalid URL escape"), std::string::npos) << RE(err).Description;
          }
        },
        tc.body);
  }
}

TEST(Readers, FormAndHeaderErrors) {
  http::Header h;
  h.Set("X-Num", "12x");
  h.Set("X-Empty", "");
  With(
      "/items?flag=yes",
      [](http::Context& c) {
        // The bad text appears in the key, and the description is empty because the reader passes
        // none.
        auto bad = u::GetPostParamInt64Ensure(c, "count");
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(RE(bad.error()).ErrorStr, "count.Unable to parse int: 12x");
        EXPECT_EQ(RE(bad.error()).Description, "");
        EXPECT_EQ(RE(bad.error()).HTTPStatus, 400);
        auto missing = u::GetPostParamInt64Ensure(c, "other");
        EXPECT_EQ(RE(missing.error()).ErrorStr, "other.Post param not found");
        EXPECT_EQ(RE(missing.error()).Description, "otheris not found");
        EXPECT_EQ(RE(u::GetPostParamStringEnsure(c, "other").error()).Description, "other is not found");
        EXPECT_TRUE(*u::GetPostParamBoolEnsure(c, "yes"));
        // The body wins over the query.
        EXPECT_EQ(RE(u::GetPostParamBoolEnsure(c, "flag").error()).ErrorStr, "flag.Unable to parse bool: no");
        // "2020" is present but Unix2time rejects it, which gives a different error from the
        // absent "none" below.
        auto t = u::GetPostParamTimeEnsure(c, "when");
        EXPECT_EQ(RE(t.error()).Description, "parsing time with err");
        EXPECT_EQ(RE(u::GetPostParamTimeEnsure(c, "none").error()).ErrorStr, "none.no.such.parameter");
        // X-Empty was sent with an empty value and is reported just like a header that was not
        // sent.
        EXPECT_EQ(RE(u::GetHeaderStringEnsure(c, "X-Empty").error()).ErrorStr, "X-Empty.Header not found");
        // Header lookup ignores case, so "x-num" finds "X-Num"; the error key keeps the spelling
        // the caller used.
        auto hn = u::GetHeaderInt64Ensure(c, "x-num");
        EXPECT_EQ(RE(hn.error()).ErrorStr, "x-num.strconv.ParseInt: parsing \"12x\": invalid syntax");
        EXPECT_EQ(RE(hn.error()).Description, "value not parsed");
      },
      "count=12x&yes=True&flag=no&when=2020", h);
}
