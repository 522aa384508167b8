// Request queries into engine queries: clause values, the scope of every level, the order of
// the conversion's refusals, which join wins, the image flags, the field view, the site merge
// and the presets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/json/json.h"
#include "tarvodata/internal/app/query/rest/query/internal.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/pkg/engine/filter.h"

namespace tarvodata::internal::app::query::rest::query {
namespace {

namespace cast = sharedutil::cast;

// As the API reads bodies: numbers keep their text.
template <class T>
core::Error readBody(const std::string& text, T& v) {
  json::Decoder d(text);
  // The refusal messages checked below quote a number as it was written, such as 1e3 or 5.5, so
  // its text has to survive decoding instead of being rounded into a double.
  d.UseNumber();
  return d.Decode(v);
}

models::Query parse(const std::string& text) {
  models::Query q;
  // A gtest ASSERT can't be used in a function that returns a value, so a body that fails to
  // decode is recorded here and the caller goes on with whatever q holds.
  EXPECT_FALSE(readBody(text, q)) << text;
  return q;
}

// Converts a filter with one clause on field "a". The value is spliced into the body as raw JSON,
// so the argument 5 is a number while a string has to bring its own quotes.
core::Result<pkg::engine::Filter> convertClause(const std::string& value) {
  models::Filter f;
  EXPECT_FALSE(readBody(R"({"period":{"type":"today"},"clauses":[{"field":"a","op":"eq","value":)" + value + "}]}", f))
      << value;
  // The scope is fixed to team "t", domain 1, no audit right and the events table, since only the
  // clause value matters to callers.
  return ConvertFilterFromRequest(&f, "t", {1}, false, "events");
}

// A bare number outside a list must parse whole as a signed 64-bit integer: -9223372036854775808
// just fits, 9223372036854775808 is one past the top and is out of range, and 5.5 and 1e3 are
// refused as syntax. Quoted numbers stay strings.
TEST(Convert, ClauseValues) {
  struct Case {
    std::string value;
    std::string err;  // empty: converts
    // Compared only for rows that convert; the refused rows leave it value-initialised because the
    // loop moves on after checking their message.
    cast::Kind kind;
  } cases[] = {
      {"5", "", cast::Kind::kInt64},
      {"\"5\"", "", cast::Kind::kString},
      {"-9223372036854775808", "", cast::Kind::kInt64},
      {"5.5", "strconv.ParseInt: parsing \"5.5\": invalid syntax", {}},
      {"1e3", "strconv.ParseInt: parsing \"1e3\": invalid syntax", {}},
      {"9223372036854775808", "strconv.ParseInt: parsing \"9223372036854775808\": value out of range", {}},
      {"[1, 2]", "", cast::Kind::kList},
      {"true", "", cast::Kind::kBool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The request body as the API reads it keeps numbers as their text.
    models::Filter f;
    ASSERT_FALSE(
        readBody(R"({"period":{"type":"today"},"clauses":[{"field":"a","op":"eq","value":)" + c.value + "}]}", f));
    auto r = ConvertFilterFromRequest(&f, "t", {1}, false, "events");
    // A refused row ends here, since its result holds no filter whose clauses could be read.
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // Fatal on purpose: the checks after it index the first clause.
    ASSERT_EQ(r->Clauses.size(), 1u);
    EXPECT_EQ(r->Clauses[0].Value.kind(), c.kind);
    if (c.kind == cast::Kind::kList) {
      // Numbers inside a list keep their text.
      EXPECT_EQ(r->Clauses[0].Value.AsList()[0].kind(), cast::Kind::kNumber);
    }
  }
  // The table compares kinds alone, so this call also shows that the number itself comes through
  // as 5.
  auto five = convertClause("5");
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->Clauses[0].Value.AsInt(), 5);
}

// The team scope is lifted only when the audit right and the audit table come together. The table
// name is matched without regard to case, and either condition alone leaves the level scoped, as
// the last two rows show.
TEST(Convert, ScopeAndAuditLift) {
  struct Case {
    bool audit;
    std::string table;
    bool scoped;
  } cases[] = {{true, "audit_events", false},
               {true, "AUDIT_EVENTS", false},
               {true, "Audit_Events", false},
               {true, "events", true},
               {false, "audit_events", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + (c.audit ? " with the right" : ""));
    // A null filter is accepted here and still gets its scope, so the scope does not depend on the
    // request having sent a filter.
    auto r = ConvertFilterFromRequest(nullptr, "team", {1, 2}, c.audit, c.table);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Scoped(), c.scoped);
    // The lift is the engine's to see: only it lets a level read without a team.
    EXPECT_EQ(r->FullAudit, !c.scoped);
    if (c.scoped) {
      // The fallback "?" makes a missing team fail the comparison instead of reading an empty
      // optional.
      EXPECT_EQ(r->TeamID.value_or("?"), "team");
      // Fatal because the next check reads the second domain.
      ASSERT_EQ(r->Domains.size(), 2u);
      EXPECT_EQ(r->Domains[1].AsInt(), 2);
    }
  }
  // With no filter, no team and no domains the level stays scoped: the team is present and holds
  // "", which differs from having no team at all. A null filter also leaves the period unset.
  auto empty = ConvertFilterFromRequest(nullptr, "", {}, false, "");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->TeamID.has_value());
  EXPECT_EQ(*empty->TeamID, "");
  EXPECT_TRUE(empty->Domains.empty());
  EXPECT_FALSE(empty->Period.has_value());
}

// Period bounds are read as RFC 3339 timestamps. "2024-03-02" has no time or zone, so To stays
// unset without an error, and From is kept regardless.
TEST(Convert, Periods) {
  models::TimePeriod p;
  p.Type = "userdefined";
  p.From = "2024-03-01T10:00:00+03:00";
  p.To = "2024-03-02";
  auto e = ConvertTimePeriodFromRequest(p);
  EXPECT_EQ(e.Type, "userdefined");
  ASSERT_TRUE(e.From.has_value());
  // The +03:00 offset has to survive; the same instant rewritten in UTC would fail this check.
  EXPECT_EQ(e.From->FormatRFC3339(), "2024-03-01T10:00:00+03:00");
  EXPECT_FALSE(e.To.has_value());
  p.From = "2024-03-01T07:00:00.5Z";
  EXPECT_EQ(ConvertTimePeriodFromRequest(p).From->UnixNano(), ConvertTimePeriodFromRequest(p).From->UnixNano());
  // The fraction must come back as .5, neither dropped nor padded with zeros.
  EXPECT_EQ(ConvertTimePeriodFromRequest(p).From->FormatRFC3339Nano(), "2024-03-01T07:00:00.5Z");
}

// Several rows break more than one rule at once, and the message shows which step comes first. The
// first query lacks a table, fields and a filter, and the table is reported; the second adds the
// table and the missing fields are reported; the third adds a field and the missing filter is
// reported.
TEST(Convert, RefusalsInStepOrder) {
  struct Case {
    const char* query;
    // The whole refusal text. A refusal inside a nested subquery surfaces with the same words as
    // one at the top, so the text does not tell the level.
    const char* want;
  } cases[] = {
      {R"({"fields":[]})", "table or subquery should be specified"},
      {R"({"table":"events","fields":[]})", "at least one field should be specified"},
      {R"({"table":"events","fields":[{"field":"a"}]})", "filter or at least one relation to set should be specified"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a","expression":{}}]})",
       "only field name or expression can be specified same time"},
      {R"({"table":"events","filter":{},"fields":[{"aggregationFunc":"sum","expression":{}}]})",
       "aggregation function can't be applied to expression"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a"}],"joinSubquery":{"alias":"@x","subquery":{}}})",
       "at least one join condition should be specified"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a"}],"joins":[{}]})",
       "at least one join condition should be specified"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a"}],"joins":[{"conditions":[{"left":"a","right":"b"}]}]})",
       "query or table should be specified for join"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a"}],"subquery":{"fields":[]}})",
       "table or subquery should be specified"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a"}],"joins":[null]})", "null element in joins"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a"}],"orderBy":[null]})", "null element in orderBy"},
      {R"({"table":"events","filter":{},"fields":[{"field":"a"}],"relatesToSet":[null]})",
       "null element in relatesToSet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = convertQueryFromRequest(parse(c.query), "t", {1}, false);
    // A refusal leaves the converted query empty and puts its text in failure, so callers have to
    // check converted before reading it.
    EXPECT_FALSE(r.converted.has_value());
    EXPECT_EQ(r.failure, c.want);
  }
}

// The request carries both joinTable and joinSubquery, and later joins as well. One form wins:
// joins over joinSubquery, and joinSubquery over joinTable. The losing forms are dropped without a
// refusal.
TEST(Convert, JoinsOverJoinSubqueryOverJoinTableAndTopLevelFlags) {
  auto q = parse(R"({"table":"events","filter":{"period":{"type":"today"}},
    "fields":[{"field":"snapshot_url"},{"field":"meta"},{"expression":{"left":{"field":"thumbnail_url"},"right":{"field":"b"},"operator":"add"}}],
    "joinTable":{"table":"alerts","joinType":"LEFT","conditions":[{"left":"a","right":"b","condition":"eq"}]},
    "joinSubquery":{"alias":"@s","joinType":"INNER","conditions":[{"left":"a","right":"b","condition":"eq"}],
      "subquery":{"table":"alerts","fields":[{"field":"thumbnail_url"}],"filter":{}}}})");
  auto r = convertQueryFromRequest(q, "t", {1}, false);
  ASSERT_TRUE(r.converted) << r.failure;
  // The image flags follow the plain fields of the top level: snapshot_url sets one and meta sets
  // another. Here thumbnail_url appears only inside an expression and in the join's subquery, so
  // its flag stays off.
  EXPECT_TRUE(r.converted->settings.LoadSnapshots);
  EXPECT_TRUE(r.converted->settings.LoadMetainfo);
  EXPECT_FALSE(r.converted->settings.LoadThumbnails) << "neither an expression nor a nested level sets it";
  // The engine query is checked through its JSON text, which lets the test look for a join by its
  // alias or table without walking the structure.
  auto text = r.converted->query.MarshalJSON();
  EXPECT_NE(text.find("\"Alias\":\"@s\""), std::string::npos) << text;
  // This is how the joinTable form would look, a table with no query, so its absence shows that
  // the losing join was not added beside the winner.
  EXPECT_EQ(text.find("\"Table\":\"alerts\",\"Query\":null"), std::string::npos) << text;

  // The joins list is optional, so it has to be created before an element can be added. The
  // joinSubquery stays in q, which makes the next conversion a contest between the two.
  q.Joins.emplace();
  models::Join j;
  j.Type = "LEFT";
  // No other part of the request names this table, so finding it in the output proves that this
  // join was converted.
  j.Table = "audit_events";
  j.Conditions.emplace();
  j.Conditions->emplace_back(models::QueryJoinCondition{"eq", "a", "b"});
  q.Joins->emplace_back(j);
  // Converts the same request object a second time, now with joins filled in; r is overwritten, so
  // the checks that follow concern only this conversion.
  r = convertQueryFromRequest(q, "t", {1}, false);
  ASSERT_TRUE(r.converted) << r.failure;
  text = r.converted->query.MarshalJSON();
  EXPECT_NE(text.find("audit_events"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"Alias\":\"@s\""), std::string::npos) << text;
}

// The three levels here are an outer query, its subquery, and a set that the subquery relates to.
// Neither the outer level nor the subquery has a filter, so their scope can't come from one the
// request supplied.
TEST(Convert, EveryLevelIsScoped) {
  auto q =
      parse(R"({"subquery":{"table":"events","fields":[{"field":"a"}],"relatesToSet":[{"fields":["a"],"relation":"IN",
    "set":{"table":"events","fields":[{"field":"a"}],"filter":{}}}]},"fields":[{"field":"a"}],"table":"events"})");
  auto r = convertQueryFromRequest(q, "team-a", {7}, false);
  ASSERT_TRUE(r.converted) << r.failure;
  auto text = r.converted->query.MarshalJSON();
  // The inner level and its set are held to the team; the outer level reads the inner rows.
  size_t n = 0;
  // Counts the occurrences of the team condition by resuming the search one character past each
  // match. A count of 1 would mean that a level reading a table had lost its scope.
  for (size_t at = text.find("\"team_id\":\"team-a\""); at != std::string::npos;
       at = text.find("\"team_id\":\"team-a\"", at + 1))
    ++n;
  EXPECT_EQ(n, 2u) << text;
}

// Descriptors map a field name to its storage key and type. The view renames each key that has a
// descriptor, turns text of type json into real JSON, and keeps that text as a string when it does
// not parse. The key "other" has no descriptor and passes through.
TEST(FieldView, RenamesByDescriptorAndParsesJSON) {
  pkg::engine::EventsFieldsDescriptors d;
  d["camera"] = {.Key = "camera_id", .Type = "dictionary"};
  d["detector.meta"] = {.Key = "detector_meta", .Type = "json"};
  d["bad.meta"] = {.Key = "bad_meta", .Type = "json"};
  auto row = sharedutil::json::Object::Make();
  row.Put("camera_id", "c1");
  row.Put("detector_meta", R"({"a":1})");
  row.Put("bad_meta", "{not json");
  row.Put("other", 3LL);
  std::vector<sharedutil::json::Object> rows = {row};
  // The rows are rewritten in place, so the check reads the same vector that was passed in.
  replaceEventKeysWithFields(rows, d);
  // The expected text lists the keys alphabetically, not in the order they were put into the row.
  EXPECT_EQ(json::Marshal(rows[0]), R"({"bad.meta":"{not json","camera":"c1","detector.meta":{"a":1},"other":3})");
}

// The cameras of the chosen sites are merged into the caller's "camera" clause. An eq clause
// becomes in, with its old value after the new cameras: c0 with c1 and c2 gives c1, c2, c0. An in
// clause keeps its values first and gets the cameras appended, with duplicates kept. A neq clause
// is left alone, and other fields such as prefix survive.
TEST(Sites, CameraClauseMerge) {
  struct Case {
    std::string name;
    std::string clauses;  // JSON map
    // An empty list returns before the clause is looked at: "in" with the text "c0" passes
    // untouched in the last row, while the same clause with one camera is refused.
    std::vector<std::string> cameras;
    std::string want;  // the "camera" entry after, or the failure
  } cases[] = {
      {"no clause", "{}", {"c1", "c2"}, R"({"field":"camera","op":"in","value":["c1","c2"]})"},
      {"eq to in",
       R"({"camera":{"field":"camera","op":"eq","value":"c0","prefix":"p"}})",
       {"c1", "c2"},
       R"({"field":"camera","op":"in","prefix":"p","value":["c1","c2","c0"]})"},
      {"in appended, repeats kept",
       R"({"camera":{"field":"camera","op":"in","value":["c0"]}})",
       {"c1", "c1"},
       R"({"field":"camera","op":"in","value":["c0","c1","c1"]})"},
      {"neq untouched",
       R"({"camera":{"field":"camera","op":"neq","value":"c0"}})",
       {"c1"},
       R"({"field":"camera","op":"neq","value":"c0"})"},
      {"eq of a number",
       R"({"camera":{"field":"camera","op":"eq","value":5}})",
       {"c1"},
       "invalid clause value 5 for EQ operation"},
      {"in of a text",
       R"({"camera":{"field":"camera","op":"in","value":"c0"}})",
       {"c1"},
       "invalid clause value \"c0\" for IN operation"},
      {"no cameras",
       R"({"camera":{"field":"camera","op":"in","value":"c0"}})",
       {},
       R"({"field":"camera","op":"in","value":"c0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clauses m;
    ASSERT_FALSE(json::Unmarshal(c.clauses, m));
    // Works on the map in place and returns an empty string on success or the refusal text
    // otherwise.
    auto failure = appendSitesCamerasToClauses(m, c.cameras);
    // An unexpected refusal still fails here, because its text is compared with the JSON the row
    // wanted.
    if (!failure.empty()) {
      EXPECT_EQ(failure, c.want);
      continue;
    }
    // Has to come before the subscript below, which would insert an empty "camera" entry and hide
    // the fact that it was missing.
    ASSERT_TRUE(m.count("camera"));
    EXPECT_EQ(json::Marshal(m["camera"]), c.want);
  }
}

// Checks the registry as a whole and the number of queries per preset, then the parts of single
// presets that depend on the caller's clauses.
TEST(Presets, LookupAndShapes) {
  const auto& b = reportBuilders();
  EXPECT_EQ(b.size(), 23u);
  // Ids are matched character for character. These are a registered id in upper case, with a
  // leading space and without its dashes, and none of them may be found.
  for (std::string bad : {"33F12F32-6DB8-47A2-9AA7-B07F51B8699A", " 33f12f32-6db8-47a2-9aa7-b07f51b8699a",
                          "33f12f326db847a29aa7b07f51b8699a"})
    EXPECT_EQ(b.count(bad), 0u) << bad;
  models::TimePeriod period;
  period.Type = "today";
  struct Case {
    const char* id;
    // A preset can expand to several queries that run as one batch, so the number is part of what
    // the report's consumer relies on.
    size_t queries;
  } counts[] = {{"c5335b44-8f38-4c45-ab22-38bb63f6f2b9", 1}, {"42b20f41-81e2-429d-bc3a-699b04f22e03", 3},
                {"00e2b668-af77-458c-acd9-78debc9e94da", 4}, {"74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa", 2},
                {"f493d185-0ef1-410e-8785-d7273fc1a7d7", 2}, {"68f905ad-f247-4d78-b3c7-f781f2d3caa1", 2},
                {"285e2164-e305-4dea-8217-7174729e46ba", 1}, {"6661af42-39e6-4266-9744-e50c5c1e0c5a", 1}};
  // The map's at throws for an unknown id, so a removed preset can't pass as an empty one.
  for (const auto& c : counts) EXPECT_EQ(b.at(c.id)(period, {}).size(), c.queries) << c.id;

  // Every preset converts, with an empty and with a full clause map, and leaves the map as it was.
  Clauses full;
  // Keys are clause names, not field names. "camera", "cameraIn" and "cameraOut" all filter the
  // field "camera", but with the values c1, i and o, so the checks further down can tell from a
  // value which clause a builder used.
  ASSERT_FALSE(json::Unmarshal(
      R"({"camera":{"field":"camera","op":"in","value":["c1"]},"cameraGroup":{"field":"camera.group","op":"in","value":["g"]},
          "detectorType":{"field":"detector.type","op":"in","value":["x"]},"cameraIn":{"field":"camera","op":"in","value":["i"]},
          "cameraOut":{"field":"camera","op":"in","value":["o"]},"detectorLprList":{"field":"detector.listedLpr.list","op":"in","value":["l"]},
          "detectorFaceList":{"field":"detector.listedFace.list","op":"in","value":["f"]},
          "detectorFaceGender":{"field":"detector.face.gender","op":"in","value":["male"]},
          "alertDetectorType":{"field":"alert.detector.type","op":"in","value":["a"]},
          "alertReviewer":{"field":"alert.reviewer","op":"eq","value":"r"},"alertSeverity":{"field":"alert.severity","op":"eq","value":"s"},
          "server":{"field":"server","op":"in","value":["sv"]}})",
      full));
  // Taken before any builder runs, for the comparison after the loop.
  std::string before = json::Marshal(full);
  for (const auto& [id, builder] : b) {
    SCOPED_TRACE(id);
    // The null pointer stands for the run with no clauses. The casts give both list elements the
    // same pointer type, which the loop needs to deduce its element type.
    for (const Clauses* m : {static_cast<const Clauses*>(&full), static_cast<const Clauses*>(nullptr)}) {
      auto qs = builder(period, m ? *m : Clauses{});
      // The batch conversion takes optional queries, so the builder's plain ones are copied into
      // that form first.
      std::vector<std::optional<models::Query>> batch(qs.begin(), qs.end());
      std::vector<app::query::query::BatchItem> items;
      // An empty string means that the whole batch converted.
      EXPECT_EQ(convertQueriesFromRequest(batch, "t", {1}, false, items), "");
      for (const auto& q : qs) {
        // Validation is a separate call on the request query, so a preset has to pass both it and
        // the conversion.
        auto v = q.Validate();
        // The message is read only when there is an error to describe.
        EXPECT_FALSE(v) << (v ? v.Message() : "");
      }
    }
  }
  // The same map was handed to each builder in turn. A builder that set a prefix or changed an
  // operation in it would alter the reports built afterwards, and would show up here.
  EXPECT_EQ(json::Marshal(full), before);

  // Demography: the fixed clause, then the gender and the camera clause, in every query.
  auto demo = b.at("42b20f41-81e2-429d-bc3a-699b04f22e03")(period, full);
  for (const auto& q : demo) {
    // Fatal because the three checks below index the clauses directly.
    ASSERT_EQ(q.Filter->Clauses->size(), 3u);
    EXPECT_EQ(json::Marshal((*q.Filter->Clauses)[0]), R"({"field":"detector.type","op":"eq","value":"faceAppeared"})");
    // The gender clause comes before the camera clause whatever the order of the caller's map,
    // because the builder sets the order.
    EXPECT_EQ((*q.Filter->Clauses)[1]->Field.value_or(""), "detector.face.gender");
    EXPECT_EQ((*q.Filter->Clauses)[2]->Field.value_or(""), "camera");
  }
  // PPE without clauses: the period alone.
  auto ppe = b.at("4aeba262-c61b-4aa0-aa29-6e7e305cc2b4")(period, {});
  // The clause list exists and is empty, which is different from being absent; dereferencing it
  // relies on that.
  EXPECT_TRUE(ppe[0].Filter->Clauses->empty());
  EXPECT_EQ(ppe[0].Limit, 500);
  // Alerts: the camera three times (A and B with the prefix "alerts", C unchanged).
  auto alerts = json::Marshal(b.at("6661af42-39e6-4266-9744-e50c5c1e0c5a")(period, full)[0]);
  size_t n = 0;
  // Counts the appearances of the camera clause's value. The three places are the main alert
  // query, the joined alert states and the joined events, so a missing filter in any of them
  // lowers the count.
  for (size_t at = alerts.find(R"("value":["c1"])"); at != std::string::npos;
       at = alerts.find(R"("value":["c1"])", at + 1))
    ++n;
  EXPECT_EQ(n, 3u) << alerts;
  EXPECT_EQ(alerts.find(R"("value":["sv"])"), std::string::npos) << "the full report ignores the server clause";
  // The light report is the other way round from the full one: it reads the server clause and
  // leaves the camera group clause out.
  auto light = json::Marshal(b.at("75850a1f-3411-494d-a042-b4c2ad0a81d4")(period, full)[0]);
  EXPECT_EQ(light.find(R"("value":["g"])"), std::string::npos) << "the light report ignores the camera groups";
  // Parking: the outer filter holds the integer 0, the entries carry only "cameraIn".
  auto parking = json::Marshal(b.at("285e2164-e305-4dea-8217-7174729e46ba")(period, full)[0]);
  // The zero has to be a JSON number; the text "0" would not match this pattern.
  EXPECT_NE(parking.find(R"({"field":"@diff","op":"gt","value":0})"), std::string::npos) << parking;
  EXPECT_NE(parking.find(R"("value":["i"])"), std::string::npos);
  // The general "camera" clause is not read by this report, so its value c1 must not appear
  // although the caller supplied it.
  EXPECT_EQ(parking.find(R"("value":["c1"])"), std::string::npos);
}

// The request queries of every preset, with no clauses and with every named clause, against
// the reviewed forms in testdata (one "<id> <json>" line each, in id order). Regenerate with
// TC_WRITE_GOLDEN=1 after a deliberate change, and review the difference.
TEST(Presets, GoldenRequests) {
  const char* src = std::getenv("TC_SOURCE_DIR");
  // Fatal because building a std::string from a null pointer further down would be undefined
  // behaviour.
  ASSERT_NE(src, nullptr) << "run under ctest";
  models::TimePeriod period;
  period.Type = "today";
  Clauses full;
  // Each clause gets a field and a value made from its own name: "camera" becomes field f.camera,
  // operation in, value ["camera-1"]. A clause that lands in the wrong place can then be
  // recognised in the output.
  for (const char* name :
       {"camera", "cameraGroup", "detectorType", "cameraIn", "cameraOut", "detectorLprList", "detectorFaceList",
        "detectorFaceGender", "alertDetectorType", "alertReviewer", "alertSeverity", "server"}) {
    models::Clause c;
    c.Field = std::string("f.") + name;
    c.Op = "in";
    c.Value = json::Value::Array{json::Value(std::string(name) + "-1")};
    full[name] = c;
  }
  // Only the first element spells out std::pair. The loop's element type is deduced from it, and
  // the bare braces after it are converted to that type.
  for (const auto& [file, clauses] : {std::pair{"presets_empty.txt", Clauses{}}, {"presets_full.txt", full}}) {
    SCOPED_TRACE(file);
    std::string got;
    // Each line holds one preset with its queries as a single JSON array, so a changed preset
    // shows up as one changed line.
    for (const auto& [id, builder] : reportBuilders()) got += id + " " + json::Marshal(builder(period, clauses)) + "\n";
    std::string path = std::string(src) + "/tarvodata/internal/app/query/rest/query/testdata/" + file;
    // Only the presence of the variable counts, not its value. The temporary stream is destroyed
    // at the end of this statement, which flushes and closes the file before it is opened for
    // reading below; a regenerating run therefore compares the text with what it has just written.
    if (std::getenv("TC_WRITE_GOLDEN")) std::ofstream(path) << got;
    std::ifstream in(path);
    std::stringstream want;
    // If the file can't be opened nothing is copied, want stays empty and the comparison fails,
    // since got has a line for each preset.
    want << in.rdbuf();
    EXPECT_EQ(got, want.str());
  }
}

// The presets' registry and shape tables, row by row, as written for them: the fixed clauses
// and the caller's clauses read (in order), and for each query its fields (name, aggregation,
// alias), grouping, order and limit. The alert and parking reports have a test of their own below.
TEST(Presets, EveryRowOfThePresetTables) {
  // The expected form of one query. An empty sort marks a counting query, which must have neither
  // an order nor a limit.
  struct Q {
    std::vector<std::string> fields;  // "name" or "name aggregation @alias"
    std::vector<std::string> groupBy;
    std::string sort;  // event lists: newest first by this field, at most 500 rows
  };
  // One preset: its id, the clauses shared by its queries, and the queries in the order the
  // builder returns them.
  struct P {
    std::string id;
    std::vector<std::string> fixed;    // "field value", operation eq
    std::vector<std::string> callers;  // the caller's clauses read, in order
    std::vector<Q> queries;
  };
  // The third entry has the three-word form: field camera, aggregation count, alias @camera_count.
  const std::vector<std::string> hourCamera = {"time.hour", "camera", "camera count @camera_count"};
  const std::vector<std::string> dateCamera = {"time.date", "camera", "camera count @camera_count"};
  // Shared by two presets below, as the first of four queries in one and as the only query in the
  // other, so a change here affects both expectations.
  const Q visitors1{
      {"time.date", "time.hour", "camera", "detector.people.state", "detector.people.state count @state_count"},
      {"time.date", "time.hour", "camera", "detector.people.state"}};
  const std::vector<std::string> people = {"detector.type People"};
  const std::vector<std::string> began = {"detector.type oneLine", "phase began"};
  const std::vector<std::string> in = {"detector.type People", "phase happened", "detector.people.state in"};
  const std::vector<std::string> camera = {"camera"};
  const std::vector<std::string> ppe = {"camera", "cameraGroup", "detectorType"};
  // Describes the presets that differ only in detector type: one fixed clause, the camera clause,
  // and counts per camera by hour and then by date. The id is left blank for the loop below to
  // fill in.
  auto twoByHourAndDate = [&](std::string type) {
    return P{"",
             {"detector.type " + type},
             camera,
             {{hourCamera, {"time.hour", "camera"}}, {dateCamera, {"time.date", "camera"}}}};
  };
  // The order of the rows does not matter, because each is looked up by its id; the order of
  // clauses, fields and queries inside a row does.
  std::vector<P> rows = {
      {"c5335b44-8f38-4c45-ab22-38bb63f6f2b9",
       {"detector.type plateRecognized"},
       {},
       {{{"detector.lpr.best_datetime", "detector.lpr.plate", "camera.name", "snapshot_url"},
         {},
         "detector.lpr.best_utc"}}},
      {"68955233-314c-4ba8-946b-be188e5628bf",
       {"detector.type listed_lpr_detected"},
       {"detectorLprList"},
       {{{"listedItem.matchedEvent.time.datetime", "detector.lpr.plate", "camera.name", "snapshot_url"},
         {},
         "listedItem.matchedEvent.time.datetime"}}},
      {"71bfe27d-1465-4bb0-b7d4-fb7859c7907c",
       {"detector.type listed_face_detected"},
       {"detectorFaceList"},
       {{{"meta", "listedItem.matchedEvent.time.datetime", "detector.listedFace.score", "camera.name", "snapshot_url",
          "thumbnail_url"},
         {},
         "listedItem.matchedEvent.time.datetime"}}},
      {"42b20f41-81e2-429d-bc3a-699b04f22e03",
       {"detector.type faceAppeared"},
       {"detectorFaceGender", "camera"},
       {{{"camera", "detector.face.age", "detector.face.gender", "detector.face.gender count @gender_count"},
         {"camera", "detector.face.age", "detector.face.gender"}},
        {{"camera", "camera count @camera_count"}, {"camera"}},
        {{"camera", "detector.face.age", "detector.face.age count @age_count"}, {"camera", "detector.face.age"}}}},
      {"00e2b668-af77-458c-acd9-78debc9e94da",
       people,
       camera,
       {visitors1,
        {{"time.date", "time.hour", "camera", "camera count @camera_count"}, {"time.date", "time.hour", "camera"}},
        {{"time.date", "time.hour", "time.hour count @hour_count"}, {"time.date", "time.hour"}},
        {{"time.date", "time.date count @date_count"}, {"time.date"}}}},
      {"74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa",
       {"detector.type QueueDetected"},
       camera,
       {{{"time.hour", "camera", "detector.queue.max avg @avg_queue_by_camera"}, {"time.hour", "camera"}},
        {{"time.hour", "detector.queue.max avg @avg_queue_by_hour"}, {"time.hour"}}}},
      {"4aeba262-c61b-4aa0-aa29-6e7e305cc2b4",
       {},
       ppe,
       {{{"time.datetime", "camera", "camera.name", "detector.type", "snapshot_url", "camera.group"},
         {},
         "time.datetime"}}},
      {"f493d185-0ef1-410e-8785-d7273fc1a7d7",
       began,
       {},
       {{hourCamera, {"time.hour", "camera"}}, {{"time.hour", "time.hour count @hour_count"}, {"time.hour"}}}},
      {"685c8ec6-2f2f-4f5c-9a68-796901489e64",
       {},
       ppe,
       {{{"detector.type", "detector.type count @count"}, {"detector.type"}}}},
      {"96205ba9-211e-4277-a746-601f5d488291",
       {"detector.type faceAppeared"},
       camera,
       {{{"camera", "camera count @count"}, {"camera"}}}},
      {"68f905ad-f247-4d78-b3c7-f781f2d3caa1",
       {"detector.type faceAppeared", "phase happened"},
       {},
       {{{"camera", "time.min_of_day_x10", "time.min_of_day_x10 count @by_min_count"},
         {"camera", "time.min_of_day_x10"}},
        {{"camera", "camera count @camera_count"}, {"camera"}}}},
      {"33f12f32-6db8-47a2-9aa7-b07f51b8699a",
       people,
       {},
       {{{"camera", "detector.people.state", "camera count @count"}, {"camera", "detector.people.state"}}}},
      {"9d3fb963-d890-4cc1-be88-07c8ee8cdf2a", began, camera, {{hourCamera, {"time.hour", "camera"}}}},
      {"7831eb0c-c6e2-4974-98e9-41694c524348",
       in,
       camera,
       {{{"time.date", "camera", "detector.people.state count @state_count"}, {"time.date", "camera"}}}},
      {"108cf065-5a13-4ef5-8091-f40bf15e55d2",
       in,
       camera,
       {{{"time.year", "time.month", "camera", "detector.people.state count @state_count"},
         {"time.year", "time.month", "camera"}}}},
      {"b6549249-fa13-4b3e-8be9-0f715a549a8f",
       {"detector.type bodyTemperature"},
       {},
       {{{"time.datetime", "camera", "detector.temperature.unit", "detector.temperature.value", "snapshot_url",
          "original_snapshot_url"},
         {},
         "time.datetime"}}},
      {"1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed", people, camera, {visitors1}},
  };
  for (auto [id, type] : {std::pair{"29850751-b277-4943-b9cb-d8959fb93ab1", "EvasionDetected"},
                          {"5811d98e-eb1b-433d-8091-079b13e79c3c", "peopleDistance"},
                          {"0ce5ee9c-a076-49cf-a971-4689439bff86", "bodyTemperature"}}) {
    P p = twoByHourAndDate(type);
    p.id = id;
    rows.push_back(p);
  }
  // The 17 rows written out and the 3 added by the loop make 20, and 3 more make the 23
  // registered. A new preset without a row stops the test here.
  ASSERT_EQ(rows.size() + 3, reportBuilders().size());  // and the two alert reports and the parking

  models::TimePeriod period;
  period.Type = "today";
  // The map offers each named clause, including those a preset ignores, so a builder that reads
  // one too many is caught as well as one that reads too few.
  Clauses all;
  for (const char* name :
       {"camera", "cameraGroup", "detectorType", "cameraIn", "cameraOut", "detectorLprList", "detectorFaceList",
        "detectorFaceGender", "alertDetectorType", "alertReviewer", "alertSeverity", "server"}) {
    models::Clause c;
    c.Field = std::string("f.") + name;
    c.Op = "in";
    c.Value = json::Value::Array{json::Value(std::string(name) + "-1")};
    all[name] = c;
  }
  // Gives an empty string for a key that is absent, null or not a string, so optional members can
  // be compared without separate checks.
  auto text = [](const json::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); };
  for (const auto& p : rows) {
    SCOPED_TRACE(p.id);
    auto it = reportBuilders().find(p.id);
    // Fatal because the iterator is dereferenced next.
    ASSERT_NE(it, reportBuilders().end());
    json::Value got;
    // The queries go through JSON and back, so the checks see the members under their request
    // names and not the C++ structure.
    ASSERT_FALSE(json::Unmarshal(json::Marshal(it->second(period, all)), got));
    // Fatal because the loop below indexes the built queries by the expected count.
    ASSERT_EQ(got.size(), p.queries.size());
    std::vector<std::string> clauses = p.fixed;
    // Guards the split on the next line. Without a space, find gives npos, and adding 1 to it
    // wraps to 0, so the whole entry would be taken both as the field and as the value.
    for (const auto& c : clauses) ASSERT_NE(c.find(' '), std::string::npos);
    // Rewrites "detector.type People" as detector.type eq "People", the form in which the built
    // clauses are listed further down.
    for (auto& c : clauses) c = c.substr(0, c.find(' ')) + " eq \"" + c.substr(c.find(' ') + 1) + "\"";
    // The caller's clauses follow the fixed ones: "camera" becomes f.camera in ["camera-1"]. The
    // lists are compared in order, so a builder that puts them first fails.
    for (const auto& n : p.callers) clauses.push_back("f." + n + " in [\"" + n + "-1\"]");
    for (size_t i = 0; i < p.queries.size(); i++) {
      SCOPED_TRACE(i);
      const json::Value& q = got.AsArray()[i];
      const Q& want = p.queries[i];
      EXPECT_EQ(text(q.Find("table")), "events");
      std::vector<std::string> fields;
      for (const auto& f : q.Find("fields")->AsArray()) {
        // A plain field is written as its name alone; the aggregation and the alias are added
        // together, matching the two forms used in the rows.
        std::string one = text(f.Find("field"));
        if (!text(f.Find("aggregationFunc")).empty())
          one += " " + text(f.Find("aggregationFunc")) + " " + text(f.Find("alias"));
        fields.push_back(one);
      }
      EXPECT_EQ(fields, want.fields);
      std::vector<std::string> groupBy;
      // An absent or null grouping counts as an empty one, which is what the event lists expect.
      if (const json::Value* g = q.Find("groupBy"); g && g->IsArray())
        for (const auto& e : g->AsArray()) groupBy.push_back(e.AsString());
      EXPECT_EQ(groupBy, want.groupBy);
      const json::Value* order = q.Find("orderBy");
      const json::Value* limit = q.Find("limit");
      // An order may be absent or null and a limit may be absent or 0; both spellings mean that
      // the query has none.
      if (want.sort.empty()) {
        EXPECT_TRUE(!order || order->IsNull()) << json::Marshal(q);
        EXPECT_TRUE(!limit || json::Marshal(*limit) == "0") << json::Marshal(q);
      } else {
        // The size check and the fatal form protect the element access in the lines that follow.
        ASSERT_TRUE(order && order->IsArray() && order->size() == 1) << json::Marshal(q);
        EXPECT_EQ(text(order->AsArray()[0].Find("field")), want.sort);
        EXPECT_EQ(json::Marshal(*order->AsArray()[0].Find("desc")), "true");
        // The pointer is dereferenced next, so a missing limit has to stop the test here.
        ASSERT_NE(limit, nullptr);
        EXPECT_EQ(json::Marshal(*limit), "500");
      }
      const json::Value* filter = q.Find("filter");
      ASSERT_NE(filter, nullptr);
      // The period given to the builder has to reach the filter of each query, whatever its
      // clauses are.
      EXPECT_EQ(text(filter->Find("period")->Find("type")), "today");
      std::vector<std::string> gotClauses;
      if (const json::Value* cs = filter->Find("clauses"); cs && cs->IsArray())
        for (const auto& c : cs->AsArray())
          gotClauses.push_back(text(c.Find("field")) + " " + text(c.Find("op")) + " " +
                               json::Marshal(*c.Find("value")));
      // Both sides were brought to the form field, operation, value, so one comparison covers
      // content, count and order.
      EXPECT_EQ(gotClauses, clauses);
    }
  }
}

// One query level as lines, nested levels indented below it: its table, fields (name, then
// aggregation, function, prefix and alias as set), filter, grouping, order, limit, joins and
// subquery.
void ShapeLines(const json::Value& q, const std::string& in, std::vector<std::string>& out) {
  // Absent and empty strings look alike here, and the code below uses that to leave out parts that
  // are not set.
  auto text = [](const json::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); };
  // Writes a field as its name followed by the parts that are set, for example "detector.lpr.plate
  // prefix:cars_on_parking @plate". With a function and no name the text begins with a space,
  // which is why the parking lines contain "( fn:$now())".
  auto field = [&](const json::Value& f) {
    std::string one = text(f.Find("field"));
    for (const auto& [key, mark] : {std::pair{"aggregationFunc", " "}, {"builtinFunc", " fn:"}, {"prefix", " prefix:"}})
      if (!text(f.Find(key)).empty()) one += mark + text(f.Find(key));
    if (!text(f.Find("alias")).empty()) one += " " + text(f.Find("alias"));
    return one;
  };
  // Joins the conditions with commas in the form left, operator, right, so two conditions of one
  // join stay on one line.
  auto conditions = [&](const json::Value* cs) {
    std::string all;
    for (const auto& c : cs->AsArray())
      all += (all.empty() ? "" : ", ") + text(c.Find("left")) + " " + text(c.Find("condition")) + " " +
             text(c.Find("right"));
    return all;
  };
  // A level that reads only from its subquery has no table and so gets no such line, as the middle
  // parking levels show.
  if (!text(q.Find("table")).empty()) out.push_back(in + "table " + text(q.Find("table")));
  if (const json::Value* d = q.Find("distinct"); d && json::Marshal(*d) == "true") out.push_back(in + "distinct");
  if (!text(q.Find("subqueryAlias")).empty()) out.push_back(in + "subqueryAlias " + text(q.Find("subqueryAlias")));
  for (const auto& f : q.Find("fields")->AsArray()) {
    // An expression is written as its two operands in brackets around the operator, then its
    // alias. The operands go through the same helper as plain fields, so their functions and
    // aggregations are shown too.
    if (const json::Value* e = f.Find("expression"))
      out.push_back(in + "field (" + field(*e->Find("left")) + ") " + text(e->Find("operator")) + " (" +
                    field(*e->Find("right")) + ") " + text(e->Find("alias")));
    else
      out.push_back(in + "field " + field(f));
  }
  // A level without a filter gets neither a period line nor clause lines, so adding a period to
  // such a level would change the outline.
  if (const json::Value* filter = q.Find("filter"); filter && !filter->IsNull()) {
    out.push_back(in + "period " + text(filter->Find("period")->Find("type")));
    if (const json::Value* cs = filter->Find("clauses"); cs && cs->IsArray())
      for (const auto& c : cs->AsArray())
        out.push_back(in + "clause " + text(c.Find("field")) + " " + text(c.Find("op")) + " " +
                      json::Marshal(*c.Find("value")) +
                      (text(c.Find("prefix")).empty() ? "" : " prefix:" + text(c.Find("prefix"))));
  }
  // The grouping goes on one line because the order of its keys is compared as well.
  if (const json::Value* g = q.Find("groupBy"); g && g->IsArray()) {
    std::string all;
    for (const auto& e : g->AsArray()) all += (all.empty() ? "" : ", ") + e.AsString();
    out.push_back(in + "groupBy " + all);
  }
  if (const json::Value* o = q.Find("orderBy"); o && o->IsArray())
    for (const auto& e : o->AsArray()) {
      // A missing direction is read as ascending.
      const json::Value* desc = e.Find("desc");
      out.push_back(in + "order " + text(e.Find("field")) +
                    (desc && json::Marshal(*desc) == "true" ? " desc" : " asc"));
    }
  // A limit of 0 is treated as no limit and leaves no line.
  if (const json::Value* l = q.Find("limit"); l && json::Marshal(*l) != "0")
    out.push_back(in + "limit " + json::Marshal(*l));
  if (const json::Value* js = q.Find("joins"); js && js->IsArray())
    for (const auto& j : js->AsArray()) {
      // A join may name a table as well as carry a query: the alert states join shows
      // table:alerts, the events join shows only its alias.
      out.push_back(in + "join " + text(j.Find("type")) +
                    (text(j.Find("table")).empty() ? "" : " table:" + text(j.Find("table"))) + " " +
                    text(j.Find("alias")) + " on " + conditions(j.Find("conditions")));
      // The joined query is dereferenced without a check, so each entry in joins must have one.
      // Two more spaces of indent mark its lines as belonging to the join above.
      ShapeLines(*j.Find("query"), in + "  ", out);
    }
  if (const json::Value* j = q.Find("joinSubquery"); j && !j->IsNull()) {
    // The join type is stored under joinType here, while an entry of joins keeps it under type.
    out.push_back(in + "joinSubquery " + text(j->Find("joinType")) + " " + text(j->Find("alias")) + " on " +
                  conditions(j->Find("conditions")));
    ShapeLines(*j->Find("subquery"), in + "  ", out);
  }
  // The subquery is written last, after the level's own lines and joins, whatever the order of the
  // keys in the JSON. The expected lists follow this order.
  if (const json::Value* sub = q.Find("subquery"); sub && !sub->IsNull()) {
    out.push_back(in + "subquery");
    ShapeLines(*sub, in + "  ", out);
  }
}

// The parking and the two alert reports level by level, as their descriptions write them: which
// of the caller's clauses reach which part (and with which prefix or field), every field with its
// aggregation, function, prefix and alias, the joins with their conditions, order and limit.
TEST(Presets, TheParkingAndAlertReportsLevelByLevel) {
  models::TimePeriod period;
  period.Type = "today";
  Clauses all;
  for (const char* name :
       {"camera", "cameraGroup", "detectorType", "cameraIn", "cameraOut", "detectorLprList", "detectorFaceList",
        "detectorFaceGender", "alertDetectorType", "alertReviewer", "alertSeverity", "server"}) {
    models::Clause c;
    c.Field = std::string("f.") + name;
    c.Op = "in";
    c.Value = json::Value::Array{json::Value(std::string(name) + "-1")};
    all[name] = c;
  }
  // Builds the line expected for a caller's clause: clause("camera", "alerts") gives clause
  // f.camera in ["camera-1"] prefix:alerts.
  auto clause = [](std::string name, std::string prefix = "") {
    return "clause f." + name + " in [\"" + name + "-1\"]" + (prefix.empty() ? "" : " prefix:" + prefix);
  };
  // Best read from the inside out. The innermost level takes the latest entry per plate, and the
  // LEFT join adds the latest exit while keeping plates that have none. @diff is entry minus exit,
  // so in at 10:00 and out at 09:00 is positive and passes "gt 0", while a car that left after
  // entering is dropped. The outer INNER join fetches the event with the same plate and entry time
  // for its snapshot.
  const std::vector<std::string> parking = {
      "table events",
      "subqueryAlias @cars_on_parking",
      "field detector.lpr.plate prefix:cars_on_parking @plate",
      "field @time_in",
      "field @time_spent fn:extract_seconds @time_spent",
      "field snapshot_url",
      "field @time_out prefix:cars_on_parking",
      "field camera.name",
      "field @diff",
      "period today",
      "clause @diff gt 0",
      "order @time_in desc",
      "joinSubquery INNER @lpr_with_snapshot on detector.lpr.plate eq detector.lpr.plate, @time_in eq time.datetime",
      "  table events",
      "  field snapshot_url",
      "  field detector.lpr.plate",
      "  field camera.name",
      "  field @team__id",
      "  field time.datetime",
      "  field @utc_offset",
      "  period today",
      "subquery",
      "  subqueryAlias @cars_left_with_in_out_diff",
      "  field @time_in",
      "  field detector.lpr.plate",
      "  field @time_out",
      "  field @time_spent",
      "  field @diff fn:extract_seconds @diff",
      "  subquery",
      "    subqueryAlias @cars_left",
      "    field @time_in",
      "    field detector.lpr.plate",
      "    field @time_out",
      "    field @time_spent",
      "    field (@time_in) subtract (@time_out fn:coalesce_date) @diff",
      "    joinSubquery LEFT @cars_out on detector.lpr.plate eq @plate",
      "      table events",
      "      field time.datetime max @time_out",
      "      field detector.lpr.plate @plate",
      "      period today",
      "      clause detector.type eq \"plateRecognized\"",
      "      " + clause("cameraOut"),
      "      groupBy detector.lpr.plate",
      "    subquery",
      "      table events",
      "      field time.datetime max @time_in",
      "      field detector.lpr.plate",
      "      field ( fn:$now()) subtract (time.utc max) @time_spent",
      "      period today",
      "      clause detector.type eq \"plateRecognized\"",
      "      " + clause("cameraIn"),
      "      groupBy detector.lpr.plate",
      "      order @time_in asc",
  };
  // The full and the light alert report share most of their lines. The flag switches the server's
  // name or id, the rectangle, time and camera group fields, and whether the camera group or the
  // server clause is applied.
  auto alerts = [&](bool full) {
    std::vector<std::string> l = {
        "table alerts",
        "distinct",
        "field event.id prefix:alerts @id",
        "field time.datetime prefix:alerts @raised_at",
        "field camera prefix:events @camera_id",
        "field camera.name prefix:events @camera_name",
        full ? "field server.name prefix:events @server_name" : "field server prefix:events @server_id",
        "field alert.severity prefix:alerts_states @severity",
        "field alert.bookmark.message prefix:alerts_states @bookmark_message",
        "field alert.reviewer prefix:alerts_states @reviewer",
        "field time.datetime prefix:alerts_states @reacted_at",
    };
    if (full)
      l.insert(l.end(),
               {"field rectangle.x prefix:events @rectangle_x", "field rectangle.y prefix:events @rectangle_y",
                "field rectangle.w prefix:events @rectangle_w", "field rectangle.h prefix:events @rectangle_h"});
    // Lines are added in sequence because the comparison is by position; the fields that only the
    // full report has sit between shared ones.
    l.push_back("field @domain__id prefix:events @domain__id");
    if (full) l.push_back("field time.utc prefix:events @time_utc");
    l.insert(l.end(), {"field detector.type prefix:events @detector_event_type",
                       "field @utc_nanoseconds prefix:events @utc_nanoseconds"});
    if (full) l.push_back("field camera.group prefix:events @camera_group_id");
    // The reviewer and severity clauses appear twice with different prefixes: alerts_states, the
    // name of the join, in the main query, and alerts inside the joined query, where that table is
    // read directly.
    l.insert(l.end(), {"period today",
                       "clause event.type eq \"alert\"",
                       clause("alertDetectorType"),
                       clause("alertReviewer", "alerts_states"),
                       clause("alertSeverity", "alerts_states"),
                       clause("camera", "alerts"),
                       full ? clause("cameraGroup", "alerts") : clause("server", "alerts"),
                       "order @raised_at desc",
                       "limit 500",
                       "join INNER table:alerts @alerts_states on event.id eq alert.bookmark.alert_id",
                       "  table alerts",
                       "  field alert.severity",
                       "  field alert.bookmark.alert_id",
                       "  field alert.reviewer",
                       "  field time.datetime",
                       "  field alert.bookmark.message",
                       "  period today",
                       "  clause event.type eq \"alert_state\"",
                       "  " + clause("alertReviewer", "alerts"),
                       "  " + clause("alertSeverity", "alerts"),
                       "  " + clause("camera", "alerts"),
                       "join INNER @events on alert.detector.event.id eq event.id",
                       "  table events",
                       "  field event.id",
                       "  field camera",
                       "  field camera.group",
                       "  field camera.name",
                       full ? "  field server.name" : "  field server",
                       "  field rectangle.x",
                       "  field rectangle.y",
                       "  field rectangle.w",
                       "  field rectangle.h",
                       "  field @domain__id"});
    if (full) l.push_back("  field time.utc");
    // The detector type clause is the one that changes its field: the main query keeps
    // f.alertDetectorType, while the joined events filter detector.type with the caller's
    // operation and value.
    l.insert(l.end(), {"  field detector.type", "  field @utc_nanoseconds", "  period today",
                       "  clause detector.type in [\"alertDetectorType-1\"]", "  " + clause("camera")});
    return l;
  };
  // The first id is written as a std::string so that the element type holds strings, and the
  // braces after it are converted to match.
  for (const auto& [id, want] : {std::pair{std::string("285e2164-e305-4dea-8217-7174729e46ba"), parking},
                                 {"6661af42-39e6-4266-9744-e50c5c1e0c5a", alerts(true)},
                                 {"75850a1f-3411-494d-a042-b4c2ad0a81d4", alerts(false)}}) {
    SCOPED_TRACE(id);
    auto it = reportBuilders().find(id);
    ASSERT_NE(it, reportBuilders().end());
    json::Value got;
    ASSERT_FALSE(json::Unmarshal(json::Marshal(it->second(period, all)), got));
    // Each of these reports is a single query, and the fatal check protects the access to element
    // 0.
    ASSERT_EQ(got.size(), 1u);
    std::vector<std::string> lines;
    ShapeLines(got.AsArray()[0], "", lines);
    EXPECT_EQ(lines, want);
    // Runs to the longer of the two lengths, so a missing or an extra line at the end counts as a
    // difference. Only the first one is reported, since a shifted line would make those after it
    // differ too.
    for (size_t i = 0; i < std::max(lines.size(), want.size()); i++)
      if (i >= lines.size() || i >= want.size() || lines[i] != want[i]) {
        // The bounds are tested again while printing because one side may have run out; its line
        // is then shown as empty.
        ADD_FAILURE() << "first difference at line " << i << ": got \"" << (i < lines.size() ? lines[i] : "")
                      << "\", want \"" << (i < want.size() ? want[i] : "") << "\"";
        break;
      }
  }
}

}  // namespace
}  // namespace tarvodata::internal::app::query::rest::query
