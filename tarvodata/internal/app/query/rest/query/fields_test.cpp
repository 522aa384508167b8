// The field-value and heat-map routes over doubles: which failures answer what and before
// which call, the outside sources, the merge across tables, and the durations recorded.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/query/rest/query/testing/fakes.h"
#include "tarvodata/internal/app/query/rest/rest.h"

namespace tarvodata::internal::app::query::rest::query {
namespace {

using testing::API;
// Held as a std::string so that the tests can build each route with + and a literal.
const std::string kBase(kBasePath);
// Strips the layout of a JSON body so that it can be compared as exact text. Text that does not
// parse comes back unchanged, so a failed comparison still shows the real body.
std::string compact(const std::string& s) { return json::Compact(s).value_or(s); }

// Fills the dictionary double for the tests of this file. One field has a Parent and needs a
// parent value, one is a set, and the rest are dictionaries. Two tables are listed, so a field
// read from the engine is asked for once per table; tests that want a single answer cut the list
// down to "events" after this call.
void catalogue(API& api) {
  auto& d = api.dict->descriptors;
  d["camera"] = {.Key = "camera_id", .Value = "camera_name", .Type = "dictionary"};
  d["cloud.domain"] = {.Key = "domain__id", .Type = "dictionary"};
  d["cloud.domain.cameras"] = {.Key = "camera_id", .Type = "dictionary", .Parent = "cloud.domain"};
  d["pos.event.function"] = {.Key = "pos_function", .Type = "dictionary"};
  d["listedItem.item_id"] = {.Key = "item_id", .Value = "item_name", .Type = "dictionary"};
  d["detector.type"] = {.Key = "detector_type", .Type = "set"};
  d["vsaas.site"] = {.Key = "site", .Type = "dictionary"};
  api.dict->tables = {"events", "alerts"};
}

// Sends six bad requests and checks the status and exact body of each, then checks what they left
// behind: no engine query and four timed errors. The first two cases stop at the field type in the
// path. The other four get further and differ in cause: an unknown field, a type that does not fit
// the field, a missing parent value and a parent value that cannot be used.
TEST(Fields, RefusalsAndTheirStatuses) {
  API api;
  catalogue(api);
  struct Case {
    std::string path;
    int code;
    std::string want;
  } cases[] = {
      {"/field/integer/camera", 400, R"({"message":"invalid field type"})"},
      {"/field/json/camera", 400, R"({"message":"invalid field type"})"},
      {"/field/dictionary/nothing", 404, R"({"message":"field not found"})"},
      {"/field/string/camera", 400, R"({"message":"invalid field type"})"},
      {"/field/dictionary/cloud.domain.cameras", 400, R"({"message":"parent field value not specified"})"},
      {"/field/dictionary/cloud.domain.cameras?parentValue=x", 500, R"({"message":"internal server error"})"},
  };
  // The metric count below is the sum over this whole loop, so a case added to the table may
  // change the expected 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = api.Post(kBase + c.path, "");
    EXPECT_EQ(r.code, c.code) << r.body;
    EXPECT_EQ(compact(r.body), c.want);
  }
  // Checked once after the loop, so it covers all six cases: a refusal must come before anything
  // is sent to the engine.
  EXPECT_TRUE(api.engine->Seen().empty());
  auto metrics = api.Metrics();
  // The two types refused before the service are not timed; the four service failures are.
  EXPECT_NE(metrics.find("query_events_fields_requests_duration_sec_count{status=\"error\"} 4"), std::string::npos)
      << metrics;
}

// These fields take their values from the cloud, a built-in list or the site manager. The engine
// double is given no answer here, so values in the responses come from those sources.
TEST(Fields, OutsideSources) {
  API api;
  catalogue(api);
  // Only the exact status "online" passes. "Online" and "offline" are both left out, which is why
  // the total is 1 and not 2.
  api.cloud->domains = {{1, "one", "online"}, {2, "two", "Online"}, {3, "three", "offline"}};
  auto r = api.Post(kBase + "/field/dictionary/cloud.domain", "");
  EXPECT_EQ(compact(r.body), R"({"result":[{"key":"1","value":"one"}],"status":200,"total":1})");
  EXPECT_EQ(api.cloud->calls.back(), "domains:a") << "the token without its prefix";

  // The language is matched by exact text: "ru" gives Russian, while "RU" and the unsupported "de"
  // both give the English names that "en" gives. The total is 10 in each language.
  for (const char* lang : {"ru", "RU", "en", "de"}) {
    SCOPED_TRACE(lang);
    auto p = api.Post(kBase + "/field/dictionary/pos.event.function?lang=" + std::string(lang), "");
    bool ru = std::string(lang) == "ru";
    EXPECT_NE(p.body.find(ru ? "Вход пользователя" : "User login"), std::string::npos) << p.body;
    EXPECT_NE(p.body.find("\"total\":10"), std::string::npos);
  }
  // The same route is called before and after the team is registered, so the only difference
  // between the 400 and the list of sites is the team entry added between them.
  auto sites = api.Post(kBase + "/secured/teams/t1/field/dictionary/vsaas.site", "", "");
  EXPECT_EQ(sites.code, 400) << "an unknown team";
  EXPECT_EQ(compact(sites.body), R"({"message":"team not found"})");
  api.teams->teams["t1"] = {"t1", "Team one", 77};
  api.vms->sites = {
      std::make_shared<pkg::client::vmsmanager::VsaasSite>(pkg::client::vmsmanager::VsaasSite{"s1", "Site"})};
  sites = api.Post(kBase + "/secured/teams/t1/field/dictionary/vsaas.site", "", "");
  EXPECT_EQ(compact(sites.body), R"({"result":[{"key":"s1","value":"Site"}],"status":200,"total":1})");
  EXPECT_EQ(api.vms->calls.back(), "sites:") << "no team name on the secured path";
}

// Each table is queried on its own and the answers are merged by key. The double returns c1 and c2
// for one table and c2 and c3 for the other, so four rows must become three values.
TEST(Fields, LatestValuePerKeyMergedAcrossTables) {
  API api;
  catalogue(api);
  // The answer is chosen by the query's JSON text, because both queries arrive through the same
  // engine call.
  api.engine->answer = [](const pkg::engine::Query& q) {
    auto row = [](std::string k, std::string v) {
      auto r = sharedutil::json::Object::Make();
      r.Put("key", k);
      r.Put("value", v);
      return r;
    };
    // The first answer needs the events table and a max_time in the query and no mention of
    // alerts, so a query that touched both tables would fall to the second answer and the merged
    // total would change.
    std::string text = q.MarshalJSON();
    if (text.find("\"Table\":\"events\"") != std::string::npos && text.find("max_time") != std::string::npos &&
        text.find("\"Table\":\"alerts\"") == std::string::npos)
      return std::vector<pkg::engine::Object>{row("c1", "Camera 1"), row("c2", "Camera 2")};
    return std::vector<pkg::engine::Object>{row("c2", "Camera 2"), row("c3", "Camera 3")};
  };
  auto r = api.Post(kBase + "/field/dictionary/camera", R"({"period":{"type":"today"}})");
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("\"total\":3"), std::string::npos) << r.body;
  auto seen = api.engine->Seen();
  // An ASSERT, since the loop below would pass without checking anything if no query had been
  // recorded.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    // Both the outer read and the per-key latest moments keep the caller's team.
    size_t n = 0;
    // Counts the occurrences by searching again from one character past the last hit. Two are
    // required in each query: losing the team in the inner read would let another team's rows
    // decide which moment is the latest.
    for (size_t at = s.find("\"team_id\":\"team-a\""); at != std::string::npos;
         at = s.find("\"team_id\":\"team-a\"", at + 1))
      ++n;
    EXPECT_EQ(n, 2u) << s;
  }
  // Two engine queries were run but one duration is recorded, so the timer covers the request and
  // not the single query.
  EXPECT_NE(api.Metrics().find("query_events_fields_requests_duration_sec_count{status=\"ok\"} 1"), std::string::npos);
}

TEST(Fields, TranslationsByVendorThenDefault) {
  API api;
  catalogue(api);
  api.dict->tables = {"events"};
  namespace dc = pkg::client::dictionary;
  api.dict->translations[dc::FieldsValuesTranslations::Key("detector.type", "ru", "People", "default")] = "Люди";
  api.dict->translations[dc::FieldsValuesTranslations::Key("detector.type", "en", "People", "default")] =
      "People (all)";
  api.dict->translations[dc::FieldsValuesTranslations::Key("detector.type", "en", "People", "default")] = "Visitors";
  // The rows carry only "value" and no "key", as a set field has no separate name. One value has a
  // translation, one has none and one is a number.
  api.engine->answer = [](const pkg::engine::Query&) {
    std::vector<pkg::engine::Object> rows;
    auto a = sharedutil::json::Object::Make();
    a.Put("value", "People");
    auto b = sharedutil::json::Object::Make();
    b.Put("value", "Nobody");
    auto n = sharedutil::json::Object::Make();
    n.Put("value", 7LL);
    return std::vector<pkg::engine::Object>{a, b, n};
  };
  auto r = api.Post(kBase + "/field/set/detector.type?lang=ru", "");
  EXPECT_EQ(r.code, 200) << r.body;
  // The engine gave People, Nobody, 7 and the response lists Nobody, People, 7, so the order is
  // not the engine's. A value without a translation leaves the entry out instead of sending it
  // empty, and the number stays a number.
  EXPECT_EQ(compact(r.body),
            R"({"result":[{"key":"Nobody"},{"key":"People","translation":"Люди"},{"key":7}],"status":200,"total":3})");
  r = api.Post(kBase + "/field/set/detector.type", "");
  EXPECT_NE(r.body.find(R"("translation":"Visitors")"), std::string::npos) << "\"en\" without a language";
}

// The engine returns two faces but the cloud knows a preview for one of them. The face without a
// preview disappears from the list and from the total.
TEST(Fields, FacesWithoutPreviewAreDropped) {
  API api;
  catalogue(api);
  api.dict->tables = {"events"};
  api.engine->answer = [](const pkg::engine::Query&) {
    std::vector<pkg::engine::Object> rows;
    for (const char* id : {"f1", "f2"}) {
      auto r = sharedutil::json::Object::Make();
      r.Put("key", id);
      r.Put("value", "x");
      rows.push_back(r);
    }
    return rows;
  };
  pkg::client::tarvonet::FacePreview p;
  // The preview is tied to the row by this id, which equals the row's "key".
  p.VmsID = "f2";
  p.Meta = std::make_shared<pkg::client::tarvonet::FaceMetaInfo>();
  p.Meta->Name = "Ann";
  api.cloud->previews = {p};
  auto r = api.Post(kBase + "/field/dictionary/listedItem.item_id", "");
  EXPECT_EQ(r.code, 200) << r.body;
  EXPECT_NE(r.body.find("\"total\":1"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"name\":\"Ann\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("f1"), std::string::npos) << r.body;
}

// Two good requests and one failing one go through the same route, and the double records the
// arguments it was given. The metrics at the end depend on all three.
TEST(Heatmap, PassesOnAndTimes) {
  API api;
  // The end of the period, "x", is not a time. The request is still answered with 200, and the
  // checks below show that From is set while To stays empty.
  auto a = api.Post(kBase + "/heatmap/n1/d1/s1", R"({"type":"userdefined","from":"2024-01-01T00:00:00Z","to":"x"})");
  auto b = api.Post(kBase + "/heatmap/n1/d1/s2?domainID=5", R"({"type":"today"})");
  EXPECT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(compact(a.body), R"({"heatmap":"aGVhdA==","snapshot":"c25hcA=="})");
  ASSERT_EQ(api.video->heatCalls.size(), 2u);
  const auto& first = api.video->heatCalls[0];
  EXPECT_EQ(first.token, "a");
  EXPECT_EQ(first.domain, 0) << "no domainID gives 0";
  EXPECT_EQ(first.node, "n1");
  EXPECT_EQ(first.device, "d1");
  EXPECT_TRUE(first.period.From.has_value());
  EXPECT_FALSE(first.period.To.has_value());
  EXPECT_EQ(api.video->heatCalls[1].domain, 5);
  // Set only after the first two calls, so the counts below come to 2 ok and 1 error. The text of
  // the error must not reach the client, who sees only the general message.
  api.video->fail = core::Errorf("tunnel down");
  auto c = api.Post(kBase + "/heatmap/n1/d1/s1", R"({"type":"today"})");
  EXPECT_EQ(c.code, 500);
  EXPECT_EQ(compact(c.body), R"({"message":"internal server error"})");
  auto metrics = api.Metrics();
  EXPECT_NE(metrics.find("query_heatmap_requests_duration_sec_count{status=\"ok\"} 2"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("query_heatmap_requests_duration_sec_count{status=\"error\"} 1"), std::string::npos);
}

TEST(Histograms, BucketsOfASecondAndAHalf) {
  auto reg = std::make_shared<::metrics::Registry>();
  auto r = metrics::prometheus::NewPrometheusMetricsRegistry(reg);
  // Must stop the test on failure, as the next line dereferences the result.
  ASSERT_TRUE(r.ok());
  (*r)->RegisterExecQueryRequestDuration(nullptr, 1500 * core::Millisecond);
  EXPECT_FALSE(metrics::prometheus::NewPrometheusMetricsRegistry(reg).ok()) << "names taken";
  testing::API api;
  std::string text;
  {
    // The histogram is read back over HTTP, so the check is on the exported text and not on the
    // registry's inner state. The server and client live only in this block; the text outlives
    // them.
    auto h = ::metrics::Handler(reg);
    httptest::Server s(h);
    http::Client c;
    auto req = http::Request::New("GET", s.URL() + "/metrics");
    auto resp = c.Do(*req);
    ASSERT_TRUE(resp.ok());
    text = *io::ReadAll(*(*resp)->body);
  }
  // Buckets are cumulative: an observation is counted in each bucket whose limit is at or above
  // it. 1.5 s is over 1 and under 2.5, so the first shows 0 and the second 1. The null error is
  // what puts it under status "ok".
  EXPECT_NE(text.find("query_exec_query_duration_sec_bucket{status=\"ok\",le=\"1\"} 0"), std::string::npos) << text;
  EXPECT_NE(text.find("query_exec_query_duration_sec_bucket{status=\"ok\",le=\"2.5\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP query_exec_query_duration_sec Duration of queries execution requests processing"),
            std::string::npos);
}

}  // namespace
}  // namespace tarvodata::internal::app::query::rest::query
