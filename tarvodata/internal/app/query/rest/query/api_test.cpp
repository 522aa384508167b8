// The query API on the wire over doubles of the engine and the outside services: the caller
// check before binding, the binding and validation replies, the routes' own failures, the
// description routes, and what the routes hand on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/http/budget.h"
#include "platform/json/json.h"
#include "tarvodata/internal/app/query/rest/query/internal.h"
#include "tarvodata/internal/app/query/rest/query/testing/fakes.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::app::query::rest::query {
namespace {

using testing::API;
const std::string kBase(kBasePath);

// Text that is not JSON comes back unchanged, so a failed comparison shows what the server really
// sent.
std::string compact(const std::string& s) { return json::Compact(s).value_or(s); }

// Passes binding, validation and conversion, so a test that sends it fails only through what that
// test sets up itself.
constexpr const char* kQuery =
    R"({"table":"events","fields":[{"field":"camera"}],"filter":{"period":{"type":"today"}}})";

// The rows pin the order of the checks. A request with neither token nor body answers 401, not
// 422, because the caller is checked before the body is bound. A body of the wrong type then gives
// 415, broken JSON 400, and a readable but invalid body 422. In the batch row the null element is
// passed over, so the bad view of the second element is reported and the missing fields of the
// third are not.
TEST(Wire, RefusalsBeforeTheHandler) {
  API api;
  struct Case {
    const char* name;
    std::string method, target, body, contentType, token;
    int code;
    std::string want;  // compact body
  } cases[] = {
      {"no token, no body", "POST", "/query", "", "application/json", "", 401,
       R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"refused token", "POST", "/query", kQuery, "application/json", "Bearer nobody", 401,
       R"({"code":401,"message":"unauthenticated for invalid credentials"})"},
      {"no body", "POST", "/query", "", "application/json", "Bearer a", 422,
       R"({"code":602,"message":"query in body is required"})"},
      {"upper-case aggregate", "POST", "/query", R"({"fields":[{"aggregationFunc":"SUM"}]})", "application/json",
       "Bearer a", 422, R"({"code":606,"message":"aggregationFunc in body should be one of [sum avg max min count]"})"},
      {"broken JSON", "POST", "/query", "{", "application/json", "Bearer a", 400, ""},
      {"text body", "POST", "/query", kQuery, "text/plain", "Bearer a", 415, ""},
      {"fields missing before view", "POST", "/query", R"({"view":"x"})", "application/json", "Bearer a", 422,
       R"({"code":602,"message":"fields in body is required"})"},
      {"empty period", "POST", "/query", R"({"fields":[],"filter":{"period":{}}})", "application/json", "Bearer a", 422,
       ""},
      {"join without type", "POST", "/query", R"({"fields":[],"joins":[{"conditions":[]}]})", "application/json",
       "Bearer a", 422, R"({"code":606,"message":"type in body should be one of [LEFT RIGHT INNER]"})"},
      {"batch reports its first invalid element", "POST", "/query/batch", R"([null,{"fields":[],"view":"COLUMNS"},{}])",
       "application/json", "Bearer a", 422,
       R"({"code":606,"message":"view in body should be one of [columns fields]"})"},
      {"letters in domainID hide the missing period", "POST", "/heatmap/n/d/s?domainID=abc", "", "application/json",
       "Bearer a", 422, R"({"code":601,"message":"domainID in query must be of type int64: \"abc\""})"},
      {"empty report clause", "POST", "/reports/x", R"({"period":{"type":"today"},"clauses":{"camera":{}}})",
       "application/json", "Bearer a", 422, R"({"code":602,"message":"clauses.camera in body is required"})"},
      {"report without period", "POST", "/reports/x", R"({})", "application/json", "Bearer a", 422,
       R"({"code":602,"message":"period in body is required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", c.contentType}};
    // An empty token means that no Authorization header is sent at all, which is a different
    // request from one with an empty header.
    if (!c.token.empty()) h.emplace_back("Authorization", c.token);
    auto r = api.Do(c.method, kBase + c.target, c.body, h);
    EXPECT_EQ(r.code, c.code) << r.body;
    // An empty want leaves the body unchecked, for replies where the status alone matters to this
    // test.
    if (!c.want.empty()) {
      EXPECT_EQ(compact(r.body), c.want);
    }
  }
  // Nothing was run for any of them.
  EXPECT_TRUE(api.engine->Seen().empty());
  // The period's error lists the 25 names in their order.
  auto r = api.Post(kBase + "/query", R"({"fields":[],"filter":{"period":{}}})");
  // Checking both ends of the list is enough here, as the model test PeriodNamesInOrder compares
  // the whole text.
  EXPECT_NE(r.body.find("type in body should be one of [today this_week"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("last_10_years forever userdefined]"), std::string::npos) << r.body;
}

TEST(Wire, MethodsDescriptionAndVersion) {
  API api;
  auto get = api.Do("GET", kBase + "/query", "");
  EXPECT_EQ(get.code, 405);
  EXPECT_EQ(get.header.Get("Allow"), "POST");
  // The description is served in two forms: byte for byte at the root, and under the base path
  // compacted with a newline at the end. A change to either form shows up as an exact mismatch.
  auto spec = api.Do("GET", "/swagger.json", "");
  EXPECT_EQ(spec.code, 200);
  EXPECT_EQ(spec.body, std::string(Description()));
  auto flat = api.Do("GET", kBase + "/openapi-spec", "");
  EXPECT_EQ(flat.code, 200);
  EXPECT_EQ(flat.body, compact(std::string(Description())) + "\n");
  auto docs = api.Do("GET", kBase + "/docs", "");
  EXPECT_EQ(docs.code, 200);
  EXPECT_NE(docs.body.find("<title>TarvoData Query"), std::string::npos) << docs.body.substr(0, 400);
  EXPECT_EQ(docs.body.find("https://"), std::string::npos) << "the page loads nothing from outside";
  auto version = api.Do("GET", kBase, "");
  EXPECT_EQ(version.code, 200);
  json::Value v;
  ASSERT_FALSE(json::Unmarshal(version.body, v)) << version.body;
  for (const char* k : {"branch", "build", "planKey", "revision"}) EXPECT_NE(v.Find(k), nullptr) << k;
  EXPECT_EQ(api.Do("GET", kBase + "/heartbeat", "").code, 200);
}

// The request carries two Authorization headers. The one that was checked must also be the one
// used for outside calls, or a caller accepted as a could read data as b.
TEST(Wire, TheCheckedAuthorizationIsTheOneHandedOn) {
  API api;
  api.engine->answer = [](const engine::Query&) {
    auto row = sharedutil::json::Object::Make();
    // The detector type and list id are there to make the route ask the cloud double, whose
    // recorded call shows which token was handed on. The entry lprs:a holds the token without its
    // Bearer prefix.
    row.Put("detector_type", "listed_lpr_detected");
    row.Put("detector_listedItem_list_id", "l1");
    return std::vector<engine::Object>{row};
  };
  auto r = api.Do("POST", kBase + "/query", kQuery,
                  {{"Content-Type", "application/json"}, {"Authorization", "Bearer a"}, {"Authorization", "Bearer b"}});
  EXPECT_EQ(r.code, 200) << r.body;
  // One request leads to exactly one caller check, made on the first header. The second is never
  // put to the checker.
  ASSERT_EQ(api.checked.size(), 1u);
  EXPECT_EQ(api.checked[0], "Bearer a");
  ASSERT_FALSE(api.cloud->calls.empty());
  EXPECT_EQ(api.cloud->calls[0], "lprs:a");
}

TEST(Wire, TeamsLimitIsKept) {
  API api;
  // The answer function keeps a reference to this list, so the list must outlive the requests made
  // below.
  std::vector<std::string> seen;
  api.engine->answer = [&](const engine::Query& q) {
    seen.push_back(q.MarshalJSON());
    return std::vector<engine::Object>{};
  };
  // The empty string stands for a request without the limit parameter. A limit of -5 and a missing
  // one both reach the engine as 0, while 2 passes unchanged.
  for (const char* limit : {"-5", "2", ""}) {
    SCOPED_TRACE(limit);
    auto r = api.Do("GET", kBase + "/secured/teams" + (*limit ? std::string("?limit=") + limit : ""), "");
    EXPECT_EQ(r.code, 200) << r.body;
    // A result without rows is written as an empty array here, not as null.
    EXPECT_EQ(compact(r.body), "[]");
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].find("\"Limit\":0"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("\"Limit\":2"), std::string::npos) << seen[1];
  EXPECT_NE(seen[2].find("\"Limit\":0"), std::string::npos) << seen[2];
}

TEST(Wire, ConversionFailuresInTheRoutesForms) {
  API api;
  struct Case {
    std::string target, body;
    std::string want;
  } cases[] = {
      {"/query", R"({"fields":[{"field":"camera"}]})", R"({"errorMessage":"table or subquery should be specified"})"},
      {"/query/preview", R"({"fields":[{"field":"camera"}]})",
       R"({"message":"table or subquery should be specified"})"},
      {"/query/batch", R"([{"table":"events","fields":[],"filter":{"period":{"type":"today"}}}])",
       R"({"errorMessage":"at least one field should be specified"})"},
      {"/query", R"({"table":"events","fields":[null],"filter":{"period":{"type":"today"}}})",
       R"({"errorMessage":"null element in fields"})"},
      {"/query", R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"today"},"clauses":[null]}})",
       R"({"errorMessage":"null element in clauses"})"},
      {"/query",
       R"({"table":"events","fields":[{"field":"a"}],"filter":{"period":{"type":"today"},"clauses":[{"field":"a","op":"eq","value":5.5}]}})",
       R"({"errorMessage":"strconv.ParseInt: parsing \"5.5\": invalid syntax"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = api.Post(kBase + c.target, c.body);
    EXPECT_EQ(r.code, 400) << r.body;
    EXPECT_EQ(compact(r.body), c.want);
  }
  // Conversion must finish before anything is executed, so the engine has seen no query from any
  // row.
  EXPECT_TRUE(api.engine->Seen().empty());
}

// A statement the engine refuses is the client's to correct, so the reply is 400 with the engine's
// message and the statement. A failing helper service is answered with 500 and a fixed text that
// does not give the cause.
TEST(Wire, RefusedStatementAndServiceFailure) {
  API api;
  api.engine->answer = [](const engine::Query&) -> core::Result<std::vector<engine::Object>> {
    return core::Error(std::make_shared<engine::QueryError>("SELECT x", "no such column"));
  };
  auto r = api.Post(kBase + "/query", kQuery);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(compact(r.body), R"({"errorMessage":"no such column","queryPreview":"SELECT x"})");
  // The engine double still refuses statements at this point, so the 500 also shows that the
  // dictionary's failure is the one reported.
  api.dict->fail = core::Errorf("dictionary down");
  r = api.Post(kBase + "/query", kQuery);
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(compact(r.body), R"({"message":"internal server error"})");
  // Both timed, as errors.
  EXPECT_NE(api.Metrics().find("query_exec_query_duration_sec_count{status=\"error\"} 2"), std::string::npos);
}

TEST(Wire, BatchNullSlotsAndSecondItemFailure) {
  API api;
  // Counts the engine calls so the double can answer by position. For three items the second gets
  // no rows, and its slot in the reply is null while its neighbours stay in place, so results can
  // be matched to queries by index.
  int n = 0;
  api.engine->answer = [&](const engine::Query&) -> core::Result<std::vector<engine::Object>> {
    ++n;
    if (n == 2) return std::vector<engine::Object>{};
    auto row = sharedutil::json::Object::Make();
    row.Put("n", static_cast<long long>(n));
    return std::vector<engine::Object>{row};
  };
  std::string three = std::string("[") + kQuery + "," + kQuery + "," + kQuery + "]";
  auto r = api.Post(kBase + "/query/batch", three);
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(compact(r.body), R"({"result":[[{"n":1}],null,[{"n":3}]]})");
  // A batch without queries is valid and gives an empty list, not null.
  EXPECT_EQ(compact(api.Post(kBase + "/query/batch", "[]").body), R"({"result":[]})");

  // The counter stands at 3 after the first batch. Without the reset the next call would make it
  // 4, and the refusal meant for the second item would never fire.
  n = 0;
  api.engine->answer = [&](const engine::Query&) -> core::Result<std::vector<engine::Object>> {
    if (++n == 2) return core::Error(std::make_shared<engine::QueryError>("SELECT 2", "refused"));
    return std::vector<engine::Object>{};
  };
  r = api.Post(kBase + "/query/batch", three);
  EXPECT_EQ(r.code, 400);
  EXPECT_EQ(compact(r.body), R"({"errorMessage":"refused","queryPreview":"SELECT 2"})");
  // Items run one after another and the first failure ends the batch. The reply carries only that
  // failure, and the result of the first item is dropped.
  EXPECT_EQ(n, 2) << "the third item never runs";
}

// A query with a limit and no offset is a first page: a count runs before it, and the reply
// carries the total. Later pages skip the count, so a client has to keep the total from the first
// one.
TEST(Wire, FirstPageCountsBeforeThePage) {
  API api;
  api.engine->answer = [](const engine::Query& q) {
    auto row = sharedutil::json::Object::Make();
    // Only the counting statement gets a total in its row, so the 35 in the reply can have come
    // from nowhere else.
    if (q.MarshalJSON().find("count(*)") != std::string::npos) row.Put("total", static_cast<long long>(35));
    return std::vector<engine::Object>{row};
  };
  auto r =
      api.Post(kBase + "/query",
               R"({"table":"events","fields":[{"field":"camera"}],"limit":10,"filter":{"period":{"type":"today"}}})");
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("\"total\":35"), std::string::npos) << r.body;
  auto seen = api.engine->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("count(*)"), std::string::npos) << seen[0];
  r = api.Post(
      kBase + "/query",
      R"({"table":"events","fields":[{"field":"camera"}],"limit":10,"offset":10,"filter":{"period":{"type":"today"}}})");
  EXPECT_EQ(r.body.find("total"), std::string::npos) << r.body;
  // Two statements for the first page and one for the second make three. A fourth would mean the
  // count had run again for offset 10.
  EXPECT_EQ(api.engine->Seen().size(), 3u);
}

// Where both the user and the preset are unknown, the reply names the user, which fixes the order
// of the two lookups. An unknown site is answered as an internal error, unlike an unknown preset.
// In the successful row the result is [null], one slot for a query that returned no rows.
TEST(Wire, ReportFailures) {
  API api;
  const std::string preset = "/reports/33f12f32-6db8-47a2-9aa7-b07f51b8699a";
  const std::string secured = "/secured/teams/t/users/u/reports/33f12f32-6db8-47a2-9aa7-b07f51b8699a";
  api.accounts->users["u"] = 9;
  api.sites->cameras["s1"] = {"c1", "c2"};
  struct Case {
    std::string name, target, body;
    int code;
    std::string want;
  } cases[] = {
      {"unknown preset", "/reports/nope", R"({"period":{"type":"today"}})", 404, R"({"message":"preset not found"})"},
      {"unknown site", preset, R"({"period":{"type":"today"},"sites":["s9"]})", 500,
       R"({"message":"internal server error"})"},
      {"camera clause of a number", preset,
       R"({"period":{"type":"today"},"sites":["s1"],"clauses":{"camera":{"field":"camera","op":"eq","value":5}}})", 400,
       R"({"message":"invalid clause value 5 for EQ operation"})"},
      {"no such user", "/secured/teams/t/users/x/reports/33f12f32-6db8-47a2-9aa7-b07f51b8699a",
       R"({"period":{"type":"today"}})", 404, R"({"message":"user not found"})"},
      {"user before preset", "/secured/teams/t/users/x/reports/nope", R"({"period":{"type":"today"}})", 404,
       R"({"message":"user not found"})"},
      {"secured ok", secured, R"({"period":{"type":"today"},"sites":["s1"]})", 200, R"({"result":[null]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Secured routes take the team and user from the path, so they are called with an empty token,
    // while the others go out as Bearer a.
    auto r = api.Post(kBase + c.target, c.body, c.target.rfind("/secured", 0) == 0 ? "" : "Bearer a");
    EXPECT_EQ(r.code, c.code) << r.body;
    EXPECT_EQ(compact(r.body), c.want);
  }
  // The secured report ran for the path's team; this preset reads no caller's clause, so the
  // camera clause made from the sites takes no part.
  auto seen = api.engine->Seen();
  // The checks read the last query seen, which belongs to the secured report only because that row
  // ends the table. A row added after it that reaches the engine would change what is checked
  // here.
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(seen.back().find(R"("team_id":"t")"), std::string::npos) << seen.back();
  EXPECT_EQ(seen.back().find(R"("c1")"), std::string::npos) << seen.back();
  // A failing account service must give 500. Answering 404, as for an unknown user, would tell the
  // client that the user does not exist.
  api.accounts->fail = core::Errorf("accounts down");
  auto r = api.Post(kBase + secured, R"({"period":{"type":"today"}})", "");
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(compact(r.body), R"({"message":"internal server error"})");
}

// Both caps are inclusive: 100 queries and 1000 sites are served, 101 and 1001 are refused with
// 400 in the form of the route concerned.
TEST(Wire, RequestsAndResultsAreBounded) {
  API api;
  auto batch = [](int n) {
    std::string b = "[";
    for (int i = 0; i < n; i++) b += std::string(i ? "," : "") + kQuery;
    return b + "]";
  };
  auto sites = [](int n) {
    std::string b = R"({"period":{"type":"today"},"sites":[)";
    for (int i = 0; i < n; i++) b += std::string(i ? "," : "") + "\"s" + std::to_string(i) + "\"";
    return b + "]}";
  };
  // Registers s0 to s999, because an unknown site would end the request with 500. The request for
  // 1001 sites also names s1000, which is not registered, so its 400 shows that the sites are
  // counted before they are looked up.
  for (int i = 0; i < 1000; i++) api.sites->cameras["s" + std::to_string(i)] = {"c"};
  const std::string preset = "/reports/33f12f32-6db8-47a2-9aa7-b07f51b8699a";
  struct Case {
    std::string name, target, body;
    int code;
    std::string want;  // empty: not compared
  } cases[] = {
      {"a batch at the cap", "/query/batch", batch(100), 200, ""},
      {"a batch over the cap", "/query/batch", batch(101), 400, R"({"errorMessage":"at most 100 queries in a batch"})"},
      {"sites at the cap", preset, sites(1000), 200, ""},
      {"sites over the cap", preset, sites(1001), 400, R"({"message":"at most 1000 sites in a report"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = api.Post(kBase + c.target, c.body);
    EXPECT_EQ(r.code, c.code) << r.body.substr(0, 300);
    if (!c.want.empty()) {
      EXPECT_EQ(compact(r.body), c.want);
    }
  }
  // A result the store could not hand over within its bound: refused whole on every route.
  api.engine->answer = [](const engine::Query&) -> core::Result<std::vector<engine::Object>> {
    // The cause is wrapped with %w, so the routes have to find it inside the chain and cannot rely
    // on comparing the outer error.
    return core::Errorf("query execution failed: %w", pkg::storage::ErrResultTooLarge);
  };
  for (const auto& [target, body] :
       {std::pair<std::string, std::string>{"/query", kQuery}, {"/query/batch", batch(1)}, {preset, sites(1)}}) {
    SCOPED_TRACE(target);
    auto r = api.Post(kBase + target, body);
    // The reply has the same message form on all three routes, even on those that report a refused
    // query under errorMessage.
    EXPECT_EQ(r.code, 413) << r.body;
    EXPECT_EQ(compact(r.body), R"({"message":"query.result.too.large"})");
  }
  // One the process had no room to hold just now: refused as a body over the budget is.
  api.engine->answer = [](const engine::Query&) -> core::Result<std::vector<engine::Object>> {
    return core::Errorf("query execution failed: %w", http::ErrBodyBudget);
  };
  for (const auto& [target, body] :
       {std::pair<std::string, std::string>{"/query", kQuery}, {"/query/batch", batch(1)}, {preset, sites(1)}}) {
    SCOPED_TRACE(target);
    auto r = api.Post(kBase + target, body);
    // A shortage of room may pass, so the status is 503. The 413 above is tied to the size of the
    // result itself.
    EXPECT_EQ(r.code, 503) << r.body;
    EXPECT_EQ(compact(r.body), R"({"message":"Service Unavailable"})");
  }
}

// Subqueries, joined queries, sets and expressions each open a level; past 16 the request is
// refused before anything is converted or written, on every route that takes a query.
TEST(Wire, QueryNestingIsBounded) {
  const std::string leaf = R"({"table":"events","fields":[{"field":"@id"}],"filter":{"period":{"type":"today"}}})";
  const std::string cond = R"("conditions":[{"left":"@id","right":"@id","condition":"eq"}])";
  // n levels, the query itself the first.
  auto nest = [&](int n, const std::string& kind) {
    // Expressions deepen inside a single query and grow only on the left side. The query is the
    // first level and each pass adds one expression, so n = 16 means fifteen nested expressions.
    if (kind == "expression") {
      std::string f = R"({"field":"@id"})";
      for (int i = 1; i < n; i++)
        f = R"({"expression":{"left":)" + f + R"(,"operator":"add","right":{"field":"@id"}}})";
      return R"({"table":"events","fields":[)" + f + R"(],"filter":{"period":{"type":"today"}}})";
    }
    std::string q = leaf;
    // The leaf is level one and each pass wraps it once more, so n = 3 wraps it twice. In the
    // mixed kind the odd passes also add an expression, but it sits beside the wrapped query and
    // not around it, so the depth still grows by one per pass.
    for (int i = 1; i < n; i++) {
      if (kind == "subquery")
        q = R"({"subquery":)" + q + R"(,"subqueryAlias":"@s","fields":[{"field":"@id"}]})";
      else if (kind == "joinSubquery")
        q = R"({"table":"events","fields":[{"field":"@id"}],"joinSubquery":{"alias":"@j","joinType":"LEFT",)" + cond +
            R"(,"subquery":)" + q + "}}";
      else if (kind == "joins")
        q = R"({"table":"events","fields":[{"field":"@id"}],"filter":{"period":{"type":"today"}},"joins":[{"type":"LEFT","alias":"@j",)" +
            cond + R"(,"query":)" + q + "}]}";
      else if (kind == "relatesToSet")
        q = R"({"table":"events","fields":[{"field":"@id"}],"relatesToSet":[{"fields":["@id"],"relation":"IN","set":)" +
            q + "}]}";
      else  // the kinds in turn
        q = i % 2
                ? R"({"subquery":)" + q +
                      R"(,"subqueryAlias":"@s","fields":[{"expression":{"left":{"field":"@id"},"operator":"add","right":{"field":"@id"}}}]})"
                : R"({"table":"events","fields":[{"field":"@id"}],"relatesToSet":[{"fields":["@id"],"relation":"IN","set":)" +
                      q + "}]}";
    }
    return q;
  };
  const std::string refused = R"({"errorMessage":"query nesting deeper than 16 levels"})";
  for (const char* kind : {"subquery", "joinSubquery", "joins", "relatesToSet", "expression", "mixed"}) {
    SCOPED_TRACE(kind);
    API api;
    auto at = api.Post(kBase + "/query", nest(16, kind));
    EXPECT_EQ(at.code, 200) << at.body;
    EXPECT_FALSE(api.engine->Seen().empty());
    // The engine double keeps the queries it has seen, so the refused requests need an API of
    // their own for the final check to show that none of them ran.
    API fresh;
    auto over = fresh.Post(kBase + "/query", nest(17, kind));
    EXPECT_EQ(over.code, 400) << over.body;
    EXPECT_EQ(compact(over.body), refused);
    // The first item is valid on its own, yet it must not run either: the depth of the whole batch
    // is checked before any item is executed.
    auto batch = fresh.Post(kBase + "/query/batch", "[" + leaf + "," + nest(17, kind) + "]");
    EXPECT_EQ(batch.code, 400) << batch.body;
    EXPECT_EQ(compact(batch.body), refused);
    auto preview = fresh.Post(kBase + "/query/preview", nest(17, kind));
    EXPECT_EQ(preview.code, 400) << preview.body;
    EXPECT_EQ(compact(preview.body), R"({"message":"query nesting deeper than 16 levels"})");
    EXPECT_TRUE(fresh.engine->Seen().empty());
  }
}

// Resident memory of this process, which serves the API in the tests.
int64_t residentBytes() {
  // The first two numbers in statm are total and resident size, counted in pages. The first is
  // read only to get past it, and the second is multiplied by the page size to give bytes.
  std::ifstream f("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// 10,000 levels in 120 KB, and 5,000 levels that each name a field: refused without converting
// or writing them level by level, with memory flat.
TEST(Wire, DeepQueriesAreRefusedWithMemoryFlat) {
  API api;
  const std::string leaf = R"({"table":"events","fields":[{"field":"@id"}],"filter":{"period":{"type":"today"}}})";
  // The opening text must leave exactly one brace unclosed, since one closing brace is added per
  // level. The bare opening has 12 characters, so 10,000 levels take 120,000 before the leaf and
  // the closing braces are added.
  auto deep = [&](int levels, const std::string& open) {
    std::string body;
    for (int i = 0; i < levels; i++) body += open;
    body += leaf;
    for (int i = 0; i < levels; i++) body += "}";
    return body;
  };
  // These outer levels lack the required fields, which validation would answer with 422. The 400
  // expected below shows that such a body is turned away before that check.
  const std::string bare = deep(10000, R"({"subquery":)");
  ASSERT_GE(bare.size(), 120000u);
  const std::string named = deep(5000, R"({"fields":[{"field":"@id"}],"subquery":)");
  // A served request comes first, so that memory taken once on first use is not counted as growth.
  // It has to succeed, or the baseline would be measured too early.
  auto warm = api.Post(kBase + "/query", leaf);
  ASSERT_EQ(warm.code, 200);
  int64_t before = residentBytes();
  for (const auto* body : {&bare, &named})
    for (const char* route : {"/query", "/query/preview"}) {
      SCOPED_TRACE(std::string(route) + " " + std::to_string(body->size()));
      // Repeating the request lets retained memory add up: with two bodies, two routes, ten rounds
      // and one batch each, 44 refused requests go through before the second measurement.
      for (int i = 0; i < 10; i++) {
        auto r = api.Post(kBase + route, *body);
        ASSERT_EQ(r.code, 400) << r.body.substr(0, 300);
      }
      auto batch = api.Post(kBase + "/query/batch", "[" + *body + "]");
      EXPECT_EQ(batch.code, 400) << batch.body.substr(0, 300);
    }
  // The bound is 64 MiB of growth over all of those requests together, wide enough for ordinary
  // allocator noise.
  EXPECT_LT(residentBytes() - before, int64_t{64} << 20);
  // Both queries come from the warm-up request, so the refused ones added nothing.
  EXPECT_EQ(api.engine->Seen().size(), 2u);
}

}  // namespace
}  // namespace tarvodata::internal::app::query::rest::query
