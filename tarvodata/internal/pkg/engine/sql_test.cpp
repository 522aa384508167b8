#include <gtest/gtest.h>

#include <thread>

#include "tarvodata/internal/pkg/engine/query.h"

namespace tarvodata::internal::pkg::engine {
namespace {

const DialectQueryBuilder& CH = NewQueryBuilderForDialect(DialectClickHouse);
const DialectQueryBuilder& PG = NewQueryBuilderForDialect(DialectPostgres);

const EventsTables kTables = {"events", "alerts", "pos_events", "audit_events", "counter_events"};

EventsFieldsDescriptors Descriptors() {
  EventsFieldsDescriptors d;
  d["camera"] = {.Key = "camera_id", .Type = "dictionary"};
  d["time.utc"] = {.Key = "time_utc", .Type = "datetime"};
  d["rectangle.x"] = {.Key = "rectangle_x", .Type = "number"};
  d["rectangle.y"] = {.Key = "rectangle_y", .Type = "number"};
  d["rectangle"] = {.Key = "", .Type = "composite", .Fields = {"rectangle.x", "rectangle.y"}};
  d["audit.event.params"] = {.Key = "params", .Type = "json"};
  d["severity"] = {.Key = "severity", .Type = "number"};
  d["dotted"] = {.Key = "a.b", .Type = "string"};
  return d;
}

std::string Args(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) out += (i ? ", " : "") + args[i].GoSyntax();
  return out;
}

struct Want {
  std::string text, args;
};

Want Gen(const DialectQueryBuilder& d, const Query& q) {
  auto r = q.ToSQL(d, kTables, Descriptors());
  if (!r.ok()) return {"error: " + r.error().Message(), ""};
  return {r->text, Args(r->args)};
}

std::shared_ptr<const Query> Ptr(Query q) { return std::make_shared<const Query>(std::move(q)); }

Query WorkedExample() {
  Query q;
  q.Select({{.Field = "camera", .Alias = "@camera", .Prefix = "events"},
            {.Field = "@id", .Alias = "@n", .AggregationFunc = "count"}})
      .FromTable("events")
      .Joins({{.Type = "LEFT", .Alias = "@a", .Table = "alerts", .Conditions = {{"@id", "@detector_event_id", "eq"}}}})
      .RelatesToSet({{{"camera"}, "IN", Ptr(Query().Select({{.Field = "camera"}}).FromTable("alerts").Limit(5))}})
      .GroupBy({"camera"})
      .Having({.Field = {.Field = "@id", .AggregationFunc = "count"}, .Operation = "gt", .Value = 10})
      .OrderBy({{"@n", true}})
      .Limit(100);
  return q;
}

Filter ExampleFilter() {
  Filter f;
  f.TeamID = "T";
  f.Domains = {5LL, 7LL};
  f.Period = TimePeriod{.Type = "last_1_hour"};
  f.Clauses = {{"@camera", "eq", "", "c1"}, {"@severity", "in", "", Value(sharedutil::cast::List{1LL, 2LL})}};
  return f;
}

struct Case {
  std::string name;
  Query q;
  Want ch, pg;
};

TEST(QueryToSQL, Golden) {
  Query composite;
  composite.Select({{.Field = "rectangle", .Alias = "@r", .Prefix = "events", .AggregationFunc = "max"}})
      .FromTable("events");
  Query expr;
  expr.Select({{.Expression = std::make_shared<QueryFieldExpression>(
                    QueryFieldExpression{.Left = {.BuiltinFunc = "$now()"},
                                         .Right = {.Field = "time.utc", .AggregationFunc = "max"},
                                         .Operator = "subtract",
                                         .Alias = "@time_spent"})}})
      .FromTable("events");
  Query total;
  total.SelectRaw("count(*) AS total")
      .FromSubquery(Query().FromTable("events").WhereRaw("a = ?", {Value("x")}).Limit(3), "@dataset");
  Query filtered = WorkedExample();
  filtered.Where(ExampleFilter());
  Query emptyFilter;
  emptyFilter.FromTable("events")
      .Where(Filter{.Period = TimePeriod{.Type = "forever"}})
      .RelatesToSet({{{"rectangle.x", "@b"}, "NOT IN", Ptr(Query().SelectRaw("x,y").FromTable("alerts"))},
                     {{"@c"}, "EQUAL", Ptr(Query().SelectRaw("max(c)").FromTable("alerts"))}});
  Query paged;
  paged.FromTable("events").OrderBy({{"severity", false}, {"@id", true}}).Limit(10).Offset(20);
  Query joinSub;
  joinSub.FromSubquery(Query().FromTable("events"), "@s")
      .JoinTable("INNER", "pos_events", {{"@x", "@y", "eq"}})
      .JoinSubquery("RIGHT", Query().FromTable("alerts").Limit(1), "@j", {{"@x", "@y", "in"}, {"@p", "@q", "lte"}});
  Query builtinPrefix;
  builtinPrefix
      .Select({{.Field = "time.utc", .Alias = "@t", .Prefix = "events", .BuiltinFunc = "coalesce_date"},
               {.Field = "@time_utc", .BuiltinFunc = "$now()"}})
      .FromTable("events");

  std::vector<Case> cases = {
      {"worked example",
       WorkedExample(),
       {"SELECT events.camera_id AS camera,count(*) AS n FROM events ANY LEFT JOIN alerts a ON "
        "events.id=a.detector_event_id WHERE camera_id IN (SELECT camera_id FROM alerts LIMIT ?) GROUP BY camera_id "
        "HAVING count(*)>? ORDER BY n DESC LIMIT ?",
        "5, 10, 100"},
       {"SELECT \"events\".\"camera_id\" AS camera,count(*) AS n FROM events LEFT JOIN alerts a ON "
        "\"events\".\"id\"=\"a\".\"detector_event_id\" WHERE \"camera_id\" IN (SELECT \"camera_id\" FROM alerts "
        "LIMIT ?) GROUP BY \"camera_id\" HAVING count(*)>? ORDER BY \"n\" DESC LIMIT ?",
        "5, 10, 100"}},
      {"worked example with the example filter, the join scoped",
       filtered,
       {"SELECT events.camera_id AS camera,count(*) AS n FROM events ANY LEFT JOIN (SELECT * FROM alerts WHERE "
        "(alerts.team__id=? OR alerts.domain__id IN (?,?))) AS a ON events.id=a.detector_event_id WHERE "
        "(events.team__id=? OR events.domain__id IN (?,?)) AND events.time_utc >= toTimeZone(now(), 'UTC') - "
        "INTERVAL 1 hour AND events.time_utc <= toTimeZone(now(), 'UTC') AND events.camera=? AND events.severity IN "
        "(?,?) AND camera_id IN (SELECT camera_id FROM alerts LIMIT ?) GROUP BY camera_id HAVING count(*)>? ORDER BY "
        "n DESC LIMIT ?",
        "\"T\", 5, 7, \"T\", 5, 7, \"c1\", 1, 2, 5, 10, 100"},
       {"SELECT \"events\".\"camera_id\" AS camera,count(*) AS n FROM events LEFT JOIN (SELECT * FROM alerts WHERE "
        "(alerts.\"team__id\"=? OR alerts.\"domain__id\" IN (?,?))) AS a ON "
        "\"events\".\"id\"=\"a\".\"detector_event_id\" WHERE (events.\"team__id\"=? OR events.\"domain__id\" IN "
        "(?,?)) AND events.time_utc >= timezone('UTC', now()) - INTERVAL '1 hour' AND events.time_utc <= "
        "timezone('UTC', now()) AND events.\"camera\"=? AND events.\"severity\" IN (?,?) AND \"camera_id\" IN "
        "(SELECT \"camera_id\" FROM alerts LIMIT ?) GROUP BY \"camera_id\" HAVING count(*)>? ORDER BY \"n\" DESC "
        "LIMIT ?",
        "\"T\", 5, 7, \"T\", 5, 7, \"c1\", 1, 2, 5, 10, 100"}},
      {"no fields", Query().FromTable("events"), {"SELECT * FROM events", ""}, {"SELECT * FROM events", ""}},
      {"distinct raw",
       Query().Distinct().SelectRaw("team__id").FromTable("events").Limit(10),
       {"SELECT DISTINCT team__id FROM events LIMIT ?", "10"},
       {"SELECT DISTINCT team__id FROM events LIMIT ?", "10"}},
      {"total over a dataset",
       total,
       {"SELECT count(*) AS total FROM (SELECT * FROM events a = ? LIMIT ?) AS dataset", "\"x\", 3"},
       {"SELECT count(*) AS total FROM (SELECT * FROM events a = ? LIMIT ?) AS dataset", "\"x\", 3"}},
      {"composite ignores prefix, aggregation and alias",
       composite,
       {"SELECT rectangle_x,rectangle_y FROM events", ""},
       {"SELECT \"rectangle_x\",\"rectangle_y\" FROM events", ""}},
      {"expression",
       expr,
       {"SELECT now()-max(time_utc) AS time_spent FROM events", ""},
       {"SELECT now()-max(\"time_utc\") AS time_spent FROM events", ""}},
      {"empty filter, relations open WHERE",
       emptyFilter,
       {"SELECT * FROM events WHERE (rectangle_x,b) NOT IN (SELECT x,y FROM alerts) AND c = (SELECT max(c) FROM "
        "alerts)",
        ""},
       {"SELECT * FROM events WHERE (\"rectangle_x\",\"b\") NOT IN (SELECT x,y FROM alerts) AND \"c\" = (SELECT "
        "max(c) FROM alerts)",
        ""}},
      {"order and paging",
       paged,
       {"SELECT * FROM events ORDER BY severity ASC,id DESC LIMIT ?,?", "20, 10"},
       {"SELECT * FROM events ORDER BY \"severity\" ASC,\"id\" DESC LIMIT ? OFFSET ?", "10, 20"}},
      {"joins on a subquery source, word operator",
       joinSub,
       {"SELECT * FROM (SELECT * FROM events) AS s ANY RIGHT JOIN (SELECT * FROM alerts LIMIT ?) AS j ON s.x IN "
        "j.y AND s.p<=j.q",
        "1"},
       {"SELECT * FROM (SELECT * FROM events) AS s RIGHT JOIN (SELECT * FROM alerts LIMIT ?) AS j ON \"s\".\"x\" "
        "IN \"j\".\"y\" AND \"s\".\"p\"<=\"j\".\"q\"",
        "1"}},
      {"built-in with prefix goes inside, $now() with a field",
       builtinPrefix,
       {"SELECT coalesce(events.time_utc, toDateTime(0)) AS t,now() FROM events", ""},
       {"SELECT coalesce(\"events\".\"time_utc\", to_timestamp(0)) AS t,now() FROM events", ""}},
      {"dotted key",
       Query().Select({{.Field = "dotted"}}).FromTable("events"),
       {"SELECT `a.b` FROM events", ""},
       {"SELECT \"a.b\" FROM events", ""}},
  };
  for (const auto& c : cases) {
    Want ch = Gen(CH, c.q), pg = Gen(PG, c.q);
    EXPECT_EQ(ch.text, c.ch.text) << c.name;
    EXPECT_EQ(ch.args, c.ch.args) << c.name;
    EXPECT_EQ(pg.text, c.pg.text) << c.name;
    EXPECT_EQ(pg.args, c.pg.args) << c.name;
  }
}

TEST(QueryToSQL, Errors) {
  Query badExpr;
  badExpr
      .Select({{.Expression = std::make_shared<QueryFieldExpression>(
                    QueryFieldExpression{.Left = {.Field = "bad-"}, .Right = {.Field = "x"}, .Operator = "mod"})}})
      .FromTable("events");
  Query likeRel;
  likeRel.FromTable("events").RelatesToSet({{{"@a"}, "LIKE", Ptr(Query().FromTable("alerts"))}});
  Query likeRelBadSet;
  likeRelBadSet.FromTable("events").RelatesToSet({{{"@a"}, "LIKE", Ptr(Query().FromTable("nope"))}});
  auto aliased = [](QueryField f) { return Query().Select({std::move(f)}).FromTable("events"); };
  struct E {
    std::string name;
    Query q;
    std::string want;
  } cases[] = {
      {"no source", Query(), "table or subquery should be specified"},
      {"unknown table", Query().FromTable("users"), "unknown table users"},
      {"unknown join table", Query().FromTable("events").JoinTable("LEFT", "users", {{"@a", "@b", "eq"}}),
       "unknown table users"},
      {"join without source", Query().FromTable("events").Joins({{.Type = "LEFT"}}),
       "table or query for join should be specified"},
      {"bad join type", Query().FromTable("events").JoinTable("FULL", "alerts", {{"@a", "@b", "eq"}}),
       "invalid join type"},
      {"join condition op", Query().FromTable("events").JoinTable("LEFT", "alerts", {{"@a", "@b", "contains"}}),
       "invalid operation"},
      {"subquery join alias", Query().FromTable("events").JoinSubquery("LEFT", Query().FromTable("alerts"), "", {}),
       "subquery alias should be specified"},
      {"relation without set", Query().FromTable("events").RelatesToSet({{{"@a"}, "IN", nullptr}}),
       "subquery and field should be specified"},
      {"relation LIKE", likeRel, "unknown set relation operator"},
      {"nested error first", likeRelBadSet, "unknown table nope"},
      {"mod before sides", badExpr, "invalid math operator"},
      {"offset without limit", Query().FromTable("events").Offset(20), "offset without limit is not supported"},
      {"field no alias", Query().Select({{.Field = "camera_id"}}).FromTable("events"), "invalid alias: camera_id"},
      {"json in filter", Query().FromTable("events").Where(Filter{.Clauses = {{"audit.event.params", "eq", "", "x"}}}),
       "field [audit.event.params] can't be used for query. invalid field"},
      {"bad prefix", Query().Select({{.Field = "@a", .Prefix = "events-1"}}).FromTable("events"),
       "invalid prefix: events-1"},
      {"in needs a list", Query().FromTable("events").Where(Filter{.Clauses = {{"@a", "in", "", 1LL}}}),
       "failed to convert set values"},
      {"clause prefix", Query().FromTable("events").Where(Filter{.Clauses = {{"@a", "eq", "x;y", 1LL}}}),
       "invalid prefix: x;y"},
      {"shadowing team alias", aliased({.Field = "@id", .Alias = "@team__id"}), "invalid alias: @team__id"},
      {"shadowing domain via aggregation",
       aliased({.Field = "@domain__id", .Alias = "@domain__id", .AggregationFunc = "max"}),
       "invalid alias: @domain__id"},
      {"shadowing time via builtin",
       aliased({.Field = "@time_utc", .Alias = "@time_utc", .BuiltinFunc = "coalesce_date"}),
       "invalid alias: @time_utc"},
      {"shadowing by expression",
       aliased(
           {.Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{.Left = {.Field = "@utc_offset"},
                                                                                      .Right = {.Field = "@x"},
                                                                                      .Operator = "add",
                                                                                      .Alias = "@utc_offset"})}),
       "invalid alias: @utc_offset"},
      {"shadowing in a nested query", Query().FromSubquery(aliased({.Field = "@x", .Alias = "@datetime"}), "@s"),
       "invalid alias: @datetime"},
      {"guarded alias qualified by a joined table",
       Query()
           .Select({{.Field = "@team__id", .Alias = "@team__id", .Prefix = "a"}})
           .FromTable("events")
           .Joins({{.Type = "LEFT", .Alias = "@a", .Table = "alerts", .Conditions = {{"@id", "@id", "eq"}}}}),
       "invalid alias: @team__id"},
      {"guarded alias qualified by another table",
       aliased({.Field = "@domain__id", .Alias = "@domain__id", .Prefix = "alerts"}), "invalid alias: @domain__id"},
      {"join alias spelling a table",
       Query().FromTable("events").Joins(
           {{.Type = "LEFT", .Alias = "@Events", .Table = "alerts", .Conditions = {{"@id", "@id", "eq"}}}}),
       "invalid alias: @Events"},
      {"subquery join alias spelling another table",
       Query().FromTable("events").JoinSubquery("LEFT", Query().FromTable("pos_events"), "@alerts",
                                                {{"@a", "@b", "eq"}}),
       "invalid alias: @alerts"},
      {"subquery join alias spelling the level's table",
       Query().FromTable("events").JoinSubquery("LEFT", Query().FromTable("events"), "@events", {{"@a", "@b", "eq"}}),
       "invalid alias: @events"},
      {"subquery alias spelling another table", Query().FromSubquery(Query().FromTable("events"), "@alerts"),
       "invalid alias: @alerts"},
      {"shadowing in a set",
       Query().FromTable("events").RelatesToSet({{{"@a"}, "IN", Ptr(aliased({.Field = "@x", .Alias = "@team__id"}))}}),
       "invalid alias: @team__id"},
      {"period without bounds", Query().FromTable("events").Where(Filter{.Period = TimePeriod{.Type = "userdefined"}}),
       "period start or period end should be specified. invalid period value"},
      {"period type", Query().FromTable("events").Where(Filter{.Period = TimePeriod{.Type = "Today"}}),
       "invalid period type"},
      {"builtin alone", Query().Select({{.BuiltinFunc = "now()"}}).FromTable("events"),
       "invalid builtin function: now()"},
      {"aggregation", Query().Select({{.Field = "@a", .AggregationFunc = "AVG"}}).FromTable("events"),
       "invalid aggregation function"},
      {"builtin", Query().Select({{.Field = "@a", .BuiltinFunc = "upper"}}).FromTable("events"),
       "invalid builtin function"},
  };
  for (const auto& c : cases)
    for (const auto* d : {&CH, &PG}) {
      auto r = c.q.ToSQL(*d, kTables, Descriptors());
      ASSERT_FALSE(r.ok()) << c.name << ": " << r->text;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
}

TEST(QueryToSQL, ColumnAliasesThatAreTheColumnPass) {
  Query q;
  q.Select({{.Field = "@team__id", .Alias = "@team__id", .Prefix = "events"},
            {.Field = "time.utc", .Alias = "@time_utc"},
            {.Field = "@domain__id", .Alias = "@domain__id"}})
      .FromTable("events");
  EXPECT_EQ(Gen(CH, q).text,
            "SELECT events.team__id AS team__id,time_utc AS time_utc,domain__id AS domain__id FROM events");
}

TEST(QueryToSQL, JoinsCarryTheirOwnScope) {
  // A level over a subquery has no filter of its own; its joined table is scoped all the same,
  // and an empty scope (the audit table under the full-audit right) reads the table whole.
  Query q;
  q.Select({{.Field = "@team__id", .Alias = "@team__id", .Prefix = "s"}})
      .FromSubquery(Query().FromTable("events"), "@s")
      .Joins({{.Type = "RIGHT",
               .Alias = "@a",
               .Table = "alerts",
               .Conditions = {{"@id", "@id", "eq"}},
               .Scope = Filter{.TeamID = "T"}},
              {.Type = "LEFT", .Table = "audit_events", .Conditions = {{"@id", "@id", "eq"}}, .Scope = Filter{}}});
  auto r = Gen(CH, q);
  EXPECT_EQ(r.text,
            "SELECT s.team__id AS team__id FROM (SELECT * FROM events) AS s ANY RIGHT JOIN (SELECT * FROM alerts WHERE "
            "alerts.team__id=?) AS a ON s.id=a.id ANY LEFT JOIN audit_events ON s.id=audit_events.id");
  // A join's own scope wins over the level's filter.
  Query audit;
  audit.FromTable("audit_events")
      .Where(Filter{})
      .JoinTable("INNER", "events", {{"@id", "@id", "eq"}}, Filter{.TeamID = "T", .Domains = {3LL}});
  EXPECT_EQ(Gen(PG, audit).text,
            "SELECT * FROM audit_events INNER JOIN (SELECT * FROM events WHERE (events.\"team__id\"=? OR "
            "events.\"domain__id\" IN (?))) AS events ON \"audit_events\".\"id\"=\"events\".\"id\"");
}

TEST(QueryToSQL, SharedErrorsSurviveWrapping) {
  auto r = Query().FromTable("events").JoinTable("FULL", "alerts", {}).ToSQL(CH, kTables, Descriptors());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(core::Errorf("x: %w", r.error()), ErrInvalidJoinType));
  auto p = Query()
               .FromTable("events")
               .Where(Filter{.Period = TimePeriod{.Type = "userdefined"}})
               .ToSQL(PG, kTables, Descriptors());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(core::errors::Is(p.error(), ErrInvalidPeriodValue));
  auto b = CH.BuiltinFuncToColumn("extract_seconds", {});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(core::errors::Is(b.error(), ErrInvalidBuiltinFunction));
  EXPECT_EQ(b.error().Message(), "empty arguments list for builtin function. invalid builtin function");
}

TEST(QueryToSQL, JoinTableTwiceKeepsTheSecond) {
  Query q;
  q.FromTable("events")
      .JoinTable("LEFT", "alerts", {{"@a", "@b", "eq"}})
      .JoinTable("INNER", "pos_events", {{"@c", "@d", "eq"}});
  EXPECT_EQ(Gen(CH, q).text, "SELECT * FROM events INNER JOIN pos_events ON events.c=pos_events.d");
}

TEST(Filter, ScopingAndClauses) {
  struct C {
    std::string name;
    Filter f;
    std::string prefix;
    Want ch, pg;
  };
  Filter teamEmpty{.TeamID = "", .Domains = {5LL, 7LL}};
  Filter teamOnly{.TeamID = "T"};
  Filter none;
  Filter ops{.Clauses = {{"@a", "isnull", "", "ignored"},
                         {"@b", "notlike", "", "%x%"},
                         {"@c", "eq", "j", 1LL},
                         {"@d", "between", "", 1LL},
                         {"@e", "in", "", Value(sharedutil::cast::List{})},
                         {"@camera", "contains", "", "^cam"},
                         {"@camera", "notcontains", "", "x"},
                         {"severity", "nin", "", Value(sharedutil::cast::List{1LL, "two"})}}};
  C cases[] = {
      {"domains only when the team is empty",
       teamEmpty,
       "",
       {"domain__id IN (?,?)", "5, 7"},
       {"\"domain__id\" IN (?,?)", "5, 7"}},
      {"team only", teamOnly, "events", {"events.team__id=?", "\"T\""}, {"events.\"team__id\"=?", "\"T\""}},
      {"neither", none, "events", {"", ""}, {"", ""}},
      {"operations",
       ops,
       "events",
       {"events.a IS NULL AND events.b NOT LIKE ? AND j.c=? AND match(events.camera, ?)=1 AND match(events.camera, "
        "?)=0 AND events.severity NOT IN (?,?)",
        "\"%x%\", 1, \"^cam\", \"x\", 1, \"two\""},
       {"events.\"a\" IS NULL AND events.\"b\" NOT LIKE ? AND j.\"c\"=? AND (events.\"camera\" ~ ?)=true AND "
        "(events.\"camera\" ~ ?)=false AND events.\"severity\" NOT IN (?,?)",
        "\"%x%\", 1, \"^cam\", \"x\", 1, \"two\""}},
  };
  for (const auto& c : cases) {
    for (auto [d, want] : {std::pair{&CH, c.ch}, std::pair{&PG, c.pg}}) {
      auto r = c.f.ToSQL(*d, Descriptors(), c.prefix);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->text, want.text) << c.name;
      EXPECT_EQ(Args(r->args), want.args) << c.name;
    }
  }
  auto bad = Filter{.Period = TimePeriod{.Type = "forever"}}.ToSQL(CH, Descriptors(), "events-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid prefix: events-1");
}

TEST(Filter, IsValid) {
  EXPECT_FALSE(Filter{}.IsValid());
  EXPECT_FALSE(Filter{.Period = TimePeriod{.Type = "userdefined"}}.IsValid());
  Filter from{.Period = TimePeriod{.Type = "userdefined", .From = core::Time::Date(2021, 1, 1)}};
  EXPECT_TRUE(from.IsValid());
  EXPECT_TRUE(Filter{.Period = TimePeriod{.Type = "forever"}}.IsValid());
}

TEST(Dialect, Pieces) {
  EXPECT_EQ(CH.ColumnForDialect("team__id"), "team__id");
  EXPECT_EQ(PG.ColumnForDialect("team__id"), "\"team__id\"");
  EXPECT_EQ(PG.ColumnForDialect("a.b"), "\"a.b\"");
  EXPECT_EQ(PG.ColumnForDialect("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(CH.ColumnForDialect("a`b"), "`a\\`b`");
  EXPECT_EQ(*CH.ApplyAggregationFuncToColumn("avg", "x"), "avg(x)");
  EXPECT_EQ(*PG.ApplyAggregationFuncToColumn("avg", "x"), "avg(x)::real");
  EXPECT_EQ(*PG.ApplyAggregationFuncToColumn("count", "x"), "count(*)");
  EXPECT_EQ(*CH.BuiltinFuncToColumn("extract_seconds", {"t"}), "t");
  EXPECT_EQ(*PG.BuiltinFuncToColumn("extract_seconds", {"t"}), "floor(extract(epoch from t))");
  EXPECT_EQ(*PG.BuiltinFuncToColumn("extract_minutes", {"t"}), "floor(extract(epoch from t)/60)");
  EXPECT_EQ(*CH.BuiltinFuncToColumn("now()", {}), "now()");
  struct L {
    int64_t limit, offset;
    std::string ch, chArgs, pg, pgArgs;
  } pages[] = {{10, 0, " LIMIT ?", "10", " LIMIT ?", "10"},
               {10, 20, " LIMIT ?,?", "20, 10", " LIMIT ? OFFSET ?", "10, 20"},
               {0, 0, "", "", "", ""},
               {-1, 0, "", "", "", ""},
               {0, 20, "error", "", "error", ""},
               {-1, 5, "error", "", " OFFSET ?", "5"}};
  for (const auto& p : pages) {
    auto c = CH.LimitAndOffsetClause(p.limit, p.offset);
    auto g = PG.LimitAndOffsetClause(p.limit, p.offset);
    EXPECT_EQ(c.ok() ? c->text : "error", p.ch) << p.limit << "," << p.offset;
    EXPECT_EQ(c.ok() ? Args(c->args) : "", p.chArgs);
    EXPECT_EQ(g.ok() ? g->text : "error", p.pg) << p.limit << "," << p.offset;
    EXPECT_EQ(g.ok() ? Args(g->args) : "", p.pgArgs);
  }
  EXPECT_EQ(NewQueryBuilderForDialect(7).GetDialect(), DialectClickHouse);
  EXPECT_EQ(*DialectForStorageType("postgres"), DialectPostgres);
  auto u = DialectForStorageType("mysql");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "mysql. unknown dialect");
  EXPECT_TRUE(core::errors::Is(u.error(), ErrUnknownDialect));
}

TEST(Dialect, PeriodTexts) {
  auto ch = CH.TimePeriodClause(TimePeriod{.Type = "last_4_hours"}, "events");
  EXPECT_EQ(ch->text,
            "events.time_utc >= toTimeZone(now(), 'UTC') - INTERVAL 4 hour AND events.time_utc <= toTimeZone(now(), "
            "'UTC')");
  auto today = PG.TimePeriodClause(TimePeriod{.Type = "today"}, "");
  EXPECT_EQ(today->text,
            "datetime::date=(timezone('UTC', now()) + coalesce(utc_offset, 0) * INTERVAL '1 second')::date");
  EXPECT_EQ(CH.TimePeriodClause(TimePeriod{.Type = "forever"}, "")->text, "");
  // Bounds go to the stores as UTC instants.
  TimePeriod ud{.Type = "userdefined", .To = core::Time::Date(2021, 3, 5, 10, 0, 0, 0, 3 * 3600)};
  auto pg = PG.TimePeriodClause(ud, "e");
  EXPECT_EQ(pg->text, "date_trunc('second', e.time_utc) <= date_trunc('second', ?::timestamp)");
  ASSERT_EQ(pg->args.size(), 1u);
  EXPECT_EQ(pg->args[0].AsTime().Offset(), 0);
  EXPECT_EQ(pg->args[0].AsTime().Hour(), 7);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::engine

namespace tarvodata::internal::pkg::engine {
namespace {

TEST(QueryToSQL, SameTextFromManyThreads) {
  Query q = WorkedExample();
  q.Where(ExampleFilter());
  Want want = Gen(PG, q);
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        Want got = Gen(t % 2 ? PG : CH, q);
        if (t % 2 && (got.text != want.text || got.args != want.args)) bad[t]++;
        if (!(t % 2) && got.text.empty()) bad[t]++;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << t;
}

TEST(QueryJSON, LogForm) {
  EXPECT_EQ(Query().MarshalJSON(),
            R"({"Distinct":false,"Fields":null,"RawFields":"","Table":"","Subquery":null,"SubqueryAlias":"",)"
            R"("Joins":null,"Filter":null,"RawWhereClauses":"","RawWhereArgs":null,"RelationsToSets":null,)"
            R"("GroupBy":null,"Limit":0,"Offset":0,"OrderBy":null,"RawText":"","RawArgs":null})");
  Query q;
  q.Select({{.Field = "@a", .Alias = "@b"}})
      .FromTable("events")
      .JoinSubquery("LEFT", Query().FromTable("alerts"), "@j", {{"@x", "@y", "eq"}})
      .Where(Filter{.Period = TimePeriod{"userdefined", core::Time::Date(2021, 3, 5, 10, 0, 0, 500000000, 10800), {}},
                    .Clauses = {{"@c", "in", "", Value(sharedutil::cast::List{1LL, "x"})}},
                    .TeamID = "T",
                    .Domains = {5LL}})
      .Having({.Field = {.Field = "@a"}, .Operation = "gt", .Value = 1LL})
      .OrderBy({{"@b", true}})
      .Limit(3);
  std::string j = q.MarshalJSON();
  EXPECT_NE(
      j.find(
          R"("Fields":[{"Field":"@a","Alias":"@b","Prefix":"","AggregationFunc":"","BuiltinFunc":"","Expression":null}])"),
      std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("Joins":[{"Type":"LEFT","Alias":"@j","Table":"","Query":{"Distinct":false,)"), std::string::npos)
      << j;
  EXPECT_NE(
      j.find(R"("Filter":{"version":0,"period":{"type":"userdefined","from":"2021-03-05T10:00:00.5+03:00","to":null},)"
             R"("clauses":[{"field":"@c","operation":"in","prefix":"","value":[1,"x"]}],"team_id":"T","Domains":[5]})"),
      std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("OrderBy":[{"field":"@b","desc":true}])"), std::string::npos) << j;
  EXPECT_EQ(j.find("Having"), std::string::npos) << j;
}

}  // namespace
}  // namespace tarvodata::internal::pkg::engine
