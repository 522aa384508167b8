/*
 * Pins the exact SQL text and the argument list that Query, Filter and the dialect builders write
 * for ClickHouse and for PostgreSQL, and the errors they give instead. Nothing is run on a server:
 * a statement counts as right when its text and arguments equal the expected ones. Most query
 * tests go through Gen, which writes a query against the shared table set and descriptors and
 * turns the result, or its error, into a pair of strings. A change in spacing, quoting or argument
 * order therefore fails here, even where a server would take both forms.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tarvodata/internal/pkg/engine/query.h"

namespace tarvodata::internal::pkg::engine {
namespace {

// Both builders are shared by the tests below, and by several threads at once in
// SameTextFromManyThreads.
const DialectQueryBuilder& CH = NewQueryBuilderForDialect(DialectClickHouse);
const DialectQueryBuilder& PG = NewQueryBuilderForDialect(DialectPostgres);

// The tables a query may name. "users" and "nope" are left out, and the error tests use them as
// unknown tables.
const EventsTables kTables = {"events", "alerts", "pos_events", "audit_events", "counter_events"};

// A field named without "@" is looked up here, so "camera" becomes camera_id. A name with "@"
// skips the lookup and loses the mark, so "@camera" becomes the column camera. The expected texts
// below rest on this difference.
EventsFieldsDescriptors Descriptors() {
  EventsFieldsDescriptors d;
  d["camera"] = {.Key = "camera_id", .Type = "dictionary"};
  d["time.utc"] = {.Key = "time_utc", .Type = "datetime"};
  d["rectangle.x"] = {.Key = "rectangle_x", .Type = "number"};
  d["rectangle.y"] = {.Key = "rectangle_y", .Type = "number"};
  // A composite has no column of its own: selecting it writes the columns of its Fields, here
  // rectangle_x,rectangle_y.
  d["rectangle"] = {.Key = "", .Type = "composite", .Fields = {"rectangle.x", "rectangle.y"}};
  // A field of type json is refused in a filter clause, which the Errors test relies on.
  d["audit.event.params"] = {.Key = "params", .Type = "json"};
  d["severity"] = {.Key = "severity", .Type = "number"};
  // The dot belongs to the column name, so it must come out quoted as one name and not as table
  // and column.
  d["dotted"] = {.Key = "a.b", .Type = "string"};
  return d;
}

// GoSyntax puts text in quotes and leaves numbers bare, so a value of the wrong type shows up: the
// text "x" and the number 3 give "x", 3 with the quotes kept.
std::string Args(const std::vector<Value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) out += (i ? ", " : "") + args[i].GoSyntax();
  return out;
}

struct Want {
  std::string text, args;
};

// An error becomes part of the text, so a query that fails by surprise shows its message in the
// comparison, where reading the missing result would break the test run.
Want Gen(const DialectQueryBuilder& d, const Query& q) {
  auto r = q.ToSQL(d, kTables, Descriptors());
  if (!r.ok()) return {"error: " + r.error().Message(), ""};
  return {r->text, Args(r->args)};
}

std::shared_ptr<const Query> Ptr(Query q) { return std::make_shared<const Query>(std::move(q)); }

// The shapes below read every team (as the program's own listings may), so that their texts
// are those of the statements alone; scoping has goldens of its own.
Query WorkedExample() {
  // Arguments are listed in the order of their marks in the text: 5 from the LIMIT inside the set,
  // 10 from HAVING, 100 from the outer LIMIT. The query inside the set is a level of its own, so
  // it calls AllTeams for itself.
  Query q;
  q.Select({{.Field = "camera", .Alias = "@camera", .Prefix = "events"},
            {.Field = "@id", .Alias = "@n", .AggregationFunc = "count"}})
      .FromTable("events")
      .AllTeams()
      .Joins({{.Type = "LEFT", .Alias = "@a", .Table = "alerts", .Conditions = {{"@id", "@detector_event_id", "eq"}}}})
      .RelatesToSet(
          {{{"camera"}, "IN", Ptr(Query().Select({{.Field = "camera"}}).FromTable("alerts").AllTeams().Limit(5))}})
      .GroupBy({"camera"})
      .Having({.Field = {.Field = "@id", .AggregationFunc = "count"}, .Operation = "gt", .Value = 10})
      .OrderBy({{"@n", true}})
      .Limit(100);
  return q;
}

// Meant to be laid over WorkedExample. Its clause fields carry "@", so they come out as
// events.camera and events.severity, while the selected "camera" of the same query comes out as
// camera_id.
Filter ExampleFilter() {
  Filter f;
  f.TeamID = "T";
  f.Domains = {5LL, 7LL};
  f.Period = TimePeriod{.Type = "last_1_hour"};
  f.Clauses = {{"@camera", "eq", "", "c1"}, {"@severity", "in", "", Value(sharedutil::cast::List{1LL, 2LL})}};
  return f;
}

// One query with the statement expected from each dialect.
struct Case {
  std::string name;
  Query q;
  Want ch, pg;
};

TEST(QueryToSQL, Golden) {
  // Prefix, alias and aggregation are set so that the expected text can show them dropped.
  Query composite;
  composite.Select({{.Field = "rectangle", .Alias = "@r", .Prefix = "events", .AggregationFunc = "max"}})
      .FromTable("events")
      .AllTeams();
  // The left side has a built-in and no field. The alias comes from the expression, since the
  // select item that holds it has none.
  Query expr;
  expr.Select({{.Expression = std::make_shared<QueryFieldExpression>(
                    QueryFieldExpression{.Left = {.BuiltinFunc = "$now()"},
                                         .Right = {.Field = "time.utc", .AggregationFunc = "max"},
                                         .Operator = "subtract",
                                         .Alias = "@time_spent"})}})
      .FromTable("events")
      .AllTeams();
  // WhereRaw text goes in as given, with no WHERE put before it, so "a = ?" directly follows the
  // table name. Its argument comes before that of the inner LIMIT.
  Query total;
  total.SelectRaw("count(*) AS total")
      .FromSubquery(Query().FromTable("events").AllTeams().WhereRaw("a = ?", {Value("x")}).Limit(3), "@dataset");
  // The filter holds although WorkedExample calls AllTeams: the table and the joined table are
  // both read within the team and domains. The period is written for the level's own table and not
  // for the join. That makes twelve arguments: "T", 5, 7 twice, three for the clauses, then 5, 10
  // and 100.
  Query filtered = WorkedExample();
  filtered.Where(ExampleFilter());
  // A "forever" period writes no condition, so the first relation has to open the WHERE itself.
  // Two fields are put in parentheses to match a set of two columns, while a single field stands
  // bare.
  Query emptyFilter;
  emptyFilter.FromTable("events")
      .AllTeams()
      .Where(Filter{.Period = TimePeriod{.Type = "forever"}})
      .RelatesToSet({{{"rectangle.x", "@b"}, "NOT IN", Ptr(Query().SelectRaw("x,y").FromTable("alerts").AllTeams())},
                     {{"@c"}, "EQUAL", Ptr(Query().SelectRaw("max(c)").FromTable("alerts").AllTeams())}});
  // The two dialects order the paging arguments differently: ClickHouse writes LIMIT ?,? with the
  // offset first, giving 20, 10, and PostgreSQL writes LIMIT ? OFFSET ?, giving 10, 20.
  Query paged;
  paged.FromTable("events").AllTeams().OrderBy({{"severity", false}, {"@id", true}}).Limit(10).Offset(20);
  // JoinSubquery replaces the join set just before it, so pos_events is missing from the expected
  // text. The left side of a condition belongs to the level's source "s", the right side to the
  // joined "j".
  Query joinSub;
  joinSub.FromSubquery(Query().FromTable("events").AllTeams(), "@s")
      .AllTeams()
      .JoinTable("INNER", "pos_events", {{"@x", "@y", "eq"}})
      .JoinSubquery("RIGHT", Query().FromTable("alerts").AllTeams().Limit(1), "@j",
                    {{"@x", "@y", "neq"}, {"@p", "@q", "lte"}});
  // The prefix has to end up inside the function call, next to the column. "$now()" takes no
  // column, so the field given with it leaves no trace.
  Query builtinPrefix;
  builtinPrefix
      .Select({{.Field = "time.utc", .Alias = "@t", .Prefix = "events", .BuiltinFunc = "coalesce_date"},
               {.Field = "@time_utc", .BuiltinFunc = "$now()"}})
      .FromTable("events")
      .AllTeams();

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
      {"worked example with the example filter: the level's table and the join each read in the scope",
       filtered,
       {"SELECT events.camera_id AS camera,count(*) AS n FROM (SELECT * FROM events WHERE (events.team__id=? OR "
        "events.domain__id IN (?,?)) AND events.time_utc >= toTimeZone(now(), 'UTC') - INTERVAL 1 hour AND "
        "events.time_utc <= toTimeZone(now(), 'UTC')) AS events ANY LEFT JOIN (SELECT * FROM alerts WHERE "
        "(alerts.team__id=? OR alerts.domain__id IN (?,?))) AS a ON events.id=a.detector_event_id WHERE "
        "events.camera=? AND events.severity IN (?,?) AND camera_id IN (SELECT camera_id FROM alerts LIMIT ?) GROUP "
        "BY camera_id HAVING count(*)>? ORDER BY n DESC LIMIT ?",
        "\"T\", 5, 7, \"T\", 5, 7, \"c1\", 1, 2, 5, 10, 100"},
       {"SELECT \"events\".\"camera_id\" AS camera,count(*) AS n FROM (SELECT * FROM events WHERE "
        "(events.\"team__id\"=? OR events.\"domain__id\" IN (?,?)) AND events.time_utc >= timezone('UTC', now()) - "
        "INTERVAL '1 hour' AND events.time_utc <= timezone('UTC', now())) AS events LEFT JOIN (SELECT * FROM alerts "
        "WHERE (alerts.\"team__id\"=? OR alerts.\"domain__id\" IN (?,?))) AS a ON "
        "\"events\".\"id\"=\"a\".\"detector_event_id\" WHERE events.\"camera\"=? AND events.\"severity\" IN (?,?) "
        "AND \"camera_id\" IN (SELECT \"camera_id\" FROM alerts LIMIT ?) GROUP BY \"camera_id\" HAVING count(*)>? "
        "ORDER BY \"n\" DESC LIMIT ?",
        "\"T\", 5, 7, \"T\", 5, 7, \"c1\", 1, 2, 5, 10, 100"}},
      {"no fields", Query().FromTable("events").AllTeams(), {"SELECT * FROM events", ""}, {"SELECT * FROM events", ""}},
      {"distinct raw",
       Query().Distinct().SelectRaw("team__id").FromTable("events").AllTeams().Limit(10),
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
      {"joins on a subquery source",
       joinSub,
       {"SELECT * FROM (SELECT * FROM events) AS s ANY RIGHT JOIN (SELECT * FROM alerts LIMIT ?) AS j ON s.x<>j.y AND "
        "s.p<=j.q",
        "1"},
       {"SELECT * FROM (SELECT * FROM events) AS s RIGHT JOIN (SELECT * FROM alerts LIMIT ?) AS j ON "
        "\"s\".\"x\"<>\"j\".\"y\" AND \"s\".\"p\"<=\"j\".\"q\"",
        "1"}},
      {"built-in with prefix goes inside, $now() with a field",
       builtinPrefix,
       {"SELECT coalesce(events.time_utc, toDateTime(0)) AS t,now() FROM events", ""},
       {"SELECT coalesce(\"events\".\"time_utc\", to_timestamp(0)) AS t,now() FROM events", ""}},
      {"dotted key",
       Query().Select({{.Field = "dotted"}}).FromTable("events").AllTeams(),
       {"SELECT `a.b` FROM events", ""},
       {"SELECT \"a.b\" FROM events", ""}},
  };
  // Text and arguments are compared apart, so a failure tells whether the statement or the order
  // of its values is wrong. In the ClickHouse texts LEFT and RIGHT joins carry ANY, and an INNER
  // join does not.
  for (const auto& c : cases) {
    Want ch = Gen(CH, c.q), pg = Gen(PG, c.q);
    EXPECT_EQ(ch.text, c.ch.text) << c.name;
    EXPECT_EQ(ch.args, c.ch.args) << c.name;
    EXPECT_EQ(pg.text, c.pg.text) << c.name;
    EXPECT_EQ(pg.args, c.pg.args) << c.name;
  }
}

// A level that reads every team: the errors below are those of the statement's shape.
Query Events() { return Query().FromTable("events").AllTeams(); }
// Like Events, but for a table of the caller's choice, which may also be one outside kTables.
Query Of(std::string table) { return Query().FromTable(std::move(table)).AllTeams(); }

TEST(QueryToSQL, Errors) {
  // Both sides name fields with neither "@" nor a descriptor, which would be errors too. The
  // expected message shows that the operator is checked before the sides are written.
  Query badExpr = Events();
  badExpr.Select({{.Expression = std::make_shared<QueryFieldExpression>(
                       QueryFieldExpression{.Left = {.Field = "bad-"}, .Right = {.Field = "x"}, .Operator = "mod"})}});
  // The set itself is valid, so the relation operator is the one thing to refuse.
  Query likeRel = Events();
  likeRel.RelatesToSet({{{"@a"}, "LIKE", Ptr(Of("alerts"))}});
  // Here the set is wrong as well. Its error is expected, as the nested query is written before
  // the operator is looked at.
  Query likeRelBadSet = Events();
  likeRelBadSet.RelatesToSet({{{"@a"}, "LIKE", Ptr(Of("nope"))}});
  // Puts a team into the filter, so the scope is complete and the clause or period under test is
  // what fails.
  auto all = [](Filter f) {
    f.TeamID = "T";
    return f;
  };
  // One message per query: the wording must be the same for both dialects.
  struct E {
    std::string name;
    Query q;
    std::string want;
  } cases[] = {
      {"no source", Query(), "table or subquery should be specified"},
      {"unknown table", Of("users"), "unknown table users"},
      {"unknown join table", Events().JoinTable("LEFT", "users", {{"@a", "@b", "eq"}}), "unknown table users"},
      {"join without source", Events().Joins({{.Type = "LEFT"}}), "table or query for join should be specified"},
      {"bad join type", Events().JoinTable("FULL", "alerts", {{"@a", "@b", "eq"}}), "invalid join type"},
      {"join condition op", Events().JoinTable("LEFT", "alerts", {{"@a", "@b", "contains"}}), "invalid operation"},
      {"join condition word op", Events().JoinTable("LEFT", "alerts", {{"@a", "@b", "eq"}, {"@a", "@b", "in"}}),
       "join condition operation in is not one of eq, neq, gt, gte, lt, lte"},
      {"subquery join condition word op", Events().JoinSubquery("LEFT", Of("alerts"), "@j", {{"@a", "@b", "like"}}),
       "join condition operation like is not one of eq, neq, gt, gte, lt, lte"},
      {"subquery join alias", Events().JoinSubquery("LEFT", Of("alerts"), "", {}),
       "subquery alias should be specified"},
      {"relation without set", Events().RelatesToSet({{{"@a"}, "IN", nullptr}}),
       "subquery and field should be specified"},
      {"relation LIKE", likeRel, "unknown set relation operator"},
      {"nested error first", likeRelBadSet, "unknown table nope"},
      {"mod before sides", badExpr, "invalid math operator"},
      {"offset without limit", Events().Offset(20), "offset without limit is not supported"},
      {"field no alias", Events().Select({{.Field = "camera_id"}}), "invalid alias: camera_id"},
      {"json in filter", Events().Where(all({.Clauses = {{"audit.event.params", "eq", "", "x"}}})),
       "field [audit.event.params] can't be used for query. invalid field"},
      {"bad prefix", Events().Select({{.Field = "@a", .Prefix = "events-1"}}), "invalid prefix: events-1"},
      {"in needs a list", Events().Where(all({.Clauses = {{"@a", "in", "", 1LL}}})), "failed to convert set values"},
      {"clause prefix", Events().Where(all({.Clauses = {{"@a", "eq", "x;y", 1LL}}})), "invalid prefix: x;y"},
      {"join alias spelling a table",
       Events().Joins({{.Type = "LEFT", .Alias = "@Events", .Table = "alerts", .Conditions = {{"@id", "@id", "eq"}}}}),
       "invalid alias: @Events"},
      {"subquery join alias spelling another table",
       Events().JoinSubquery("LEFT", Of("pos_events"), "@alerts", {{"@a", "@b", "eq"}}), "invalid alias: @alerts"},
      {"subquery join alias spelling the level's table",
       Events().JoinSubquery("LEFT", Events(), "@events", {{"@a", "@b", "eq"}}), "invalid alias: @events"},
      {"subquery alias spelling another table", Query().FromSubquery(Events(), "@alerts"), "invalid alias: @alerts"},
      {"period without bounds", Events().Where(all({.Period = TimePeriod{.Type = "userdefined"}})),
       "period start or period end should be specified. invalid period value"},
      {"period type", Events().Where(all({.Period = TimePeriod{.Type = "Today"}})), "invalid period type"},
      {"builtin alone", Events().Select({{.BuiltinFunc = "now()"}}), "invalid builtin function: now()"},
      {"aggregation", Events().Select({{.Field = "@a", .AggregationFunc = "AVG"}}), "invalid aggregation function"},
      {"builtin", Events().Select({{.Field = "@a", .BuiltinFunc = "upper"}}), "invalid builtin function"},
  };
  for (const auto& c : cases)
    for (const auto* d : {&CH, &PG}) {
      auto r = c.q.ToSQL(*d, kTables, Descriptors());
      // ASSERT ends the test here, since the next line reads an error that a successful result
      // does not have. The written text is read just when the assertion fails.
      ASSERT_FALSE(r.ok()) << c.name << ": " << r->text;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
    }
}

// Every read of a table carries a team or domain condition, at any level and in any join, but
// for the audit table under the full-audit right.
TEST(QueryToSQL, UnscopedReadsAreRefused) {
  // A team is scope enough by itself. An empty team id counts as no team, so it is refused alone
  // and passes when a domain stands beside it.
  Filter team{.TeamID = "T"};
  // This right opens the audit table and nothing else: "events" is refused under it, both as the
  // level's own table and as a table joined to an audit level.
  Filter audit{.FullAudit = true};
  // Unlike Events and Of, this does not call AllTeams, so the filter alone decides whether the
  // read is let through.
  auto level = [](std::string table, Filter f) { return Query().FromTable(std::move(table)).Where(std::move(f)); };
  // A joined table without a Scope borrows the one of the level's filter. A Scope that is present
  // but empty is not replaced by it and is refused. Each nested query, whether a source, a set or
  // a join, answers for its own table, and a filter on the level around it does not help.
  struct C {
    std::string name;
    Query q;
    bool refused;
  } cases[] = {
      {"no filter", Query().FromTable("events"), true},
      {"a filter without team or domains", level("events", {.Period = TimePeriod{.Type = "forever"}}), true},
      {"an empty team id", level("events", {.TeamID = ""}), true},
      {"an empty team id with domains", level("events", {.TeamID = "", .Domains = {5LL}}), false},
      {"full audit on another table", level("events", audit), true},
      {"full audit on the audit table", level("audit_events", audit), false},
      {"full audit on the audit table in any letter case", level("AUDIT_EVENTS", audit), false},
      {"a set without scope", level("events", team).RelatesToSet({{{"@id"}, "IN", Ptr(Query().FromTable("alerts"))}}),
       true},
      {"a join subquery without scope",
       level("events", team).JoinSubquery("LEFT", Query().FromTable("alerts"), "@j", {{"@id", "@id", "eq"}}), true},
      {"a subquery without scope", Query().FromSubquery(Query().FromTable("events"), "@s").Where(team), true},
      {"a join table under the level's scope", level("events", team).JoinTable("LEFT", "alerts", {{"@a", "@b", "eq"}}),
       false},
      {"a join table whose own scope is empty",
       level("events", team).JoinTable("LEFT", "alerts", {{"@a", "@b", "eq"}}, Filter{}), true},
      {"a join table from a full-audit level",
       level("audit_events", audit).JoinTable("LEFT", "events", {{"@a", "@b", "eq"}}), true},
      {"the audit table joined under the full-audit right",
       level("events", team).JoinTable("LEFT", "audit_events", {{"@a", "@b", "eq"}}, audit), false},
      {"a join table under a subquery level without scope",
       Query().FromSubquery(level("events", team), "@s").JoinTable("RIGHT", "alerts", {{"@a", "@b", "eq"}}), true},
  };
  for (const auto& c : cases)
    for (const auto* d : {&CH, &PG}) {
      // The set lists the audit table in both letter cases, so that the upper-case name gets past
      // the table check and reaches the scope rule under test.
      auto r = c.q.ToSQL(*d, {"events", "alerts", "audit_events", "AUDIT_EVENTS"}, Descriptors());
      if (c.refused) {
        ASSERT_FALSE(r.ok()) << c.name << ": " << r->text;
        // Comparing with ErrUnscoped and not just expecting an error keeps a query that fails for
        // another reason from counting as refused.
        EXPECT_TRUE(core::errors::Is(r.error(), ErrUnscoped)) << c.name << ": " << r.error().Message();
      } else {
        EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      }
    }
}

// Aliases that spell the scope's and the period's columns, on every kind of select item: the
// scope and the period are met inside the derived table, before any alias exists.
TEST(QueryToSQL, AliasesNeverReachTheScopeOrThePeriod) {
  // The alias given here sits on the whole expression. Operands may bring their own, which is then
  // written where the operand stands.
  auto expr = [](QueryField l, QueryField r, std::string alias = "") {
    return QueryField{.Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{
                          .Left = std::move(l), .Right = std::move(r), .Operator = "subtract", .Alias = alias})};
  };
  // `item` is the select item as it should come out; the rest of the statement is the same for all
  // cases.
  struct C {
    std::string name;
    QueryField f;
    std::string item;
  } cases[] = {
      {"another column", {.Field = "@id", .Alias = "@team__id"}, "id AS team__id"},
      {"an aggregation",
       {.Field = "@domain__id", .Alias = "@domain__id", .AggregationFunc = "max"},
       "max(domain__id) AS domain__id"},
      {"a built-in",
       {.Field = "@time_utc", .Alias = "@time_utc", .BuiltinFunc = "coalesce_date"},
       "coalesce(time_utc, toDateTime(0)) AS time_utc"},
      {"a joined column", {.Field = "@team__id", .Alias = "@team__id", .Prefix = "j"}, "j.team__id AS team__id"},
      {"an expression", expr({.Field = "@utc_offset"}, {.Field = "@x"}, "@utc_offset"), "utc_offset-x AS utc_offset"},
      {"an operand", expr({.Field = "@id"}, {.Field = "@domain__id", .Alias = "@domain__id"}),
       "id-domain__id AS domain__id"},
      {"inside a built-in",
       {.Alias = "@x",
        .BuiltinFunc = "extract_seconds",
        .Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{
            .Left = {.Field = "@datetime", .Alias = "@datetime"}, .Right = {.Field = "@id"}, .Operator = "add"})},
       "datetime AS datetime+id"},
  };
  for (const auto& c : cases) {
    Query q;
    // Team, domain, period and a join are all present, so each column an alias may spell
    // (team__id, domain__id, time_utc) is really used by a condition.
    q.Select({c.f})
        .FromTable("events")
        .Where(Filter{.Period = TimePeriod{.Type = "last_1_hour"}, .TeamID = "T", .Domains = {5LL}})
        .JoinTable("LEFT", "alerts", {{"@id", "@id", "eq"}});
    auto r = q.ToSQL(CH, kTables, Descriptors());
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    // The text after the select item is fixed. An alias that changed the scope or the period in
    // any way would break the comparison.
    EXPECT_EQ(r->text, "SELECT " + c.item +
                           " FROM (SELECT * FROM events WHERE (events.team__id=? OR events.domain__id IN (?)) AND "
                           "events.time_utc >= toTimeZone(now(), 'UTC') - INTERVAL 1 hour AND events.time_utc <= "
                           "toTimeZone(now(), 'UTC')) AS events ANY LEFT JOIN (SELECT * FROM alerts WHERE "
                           "(alerts.team__id=? OR alerts.domain__id IN (?))) AS alerts ON events.id=alerts.id")
        << c.name;
  }
}

// An alias may repeat the name of its own column, whether the column is given with a prefix,
// through a descriptor ("time.utc" is time_utc) or by its plain name.
TEST(QueryToSQL, ColumnAliasesThatAreTheColumnPass) {
  Query q;
  q.Select({{.Field = "@team__id", .Alias = "@team__id", .Prefix = "events"},
            {.Field = "time.utc", .Alias = "@time_utc"},
            {.Field = "@domain__id", .Alias = "@domain__id"}})
      .FromTable("events")
      .AllTeams();
  EXPECT_EQ(Gen(CH, q).text,
            "SELECT events.team__id AS team__id,time_utc AS time_utc,domain__id AS domain__id FROM events");
}

TEST(QueryToSQL, JoinsCarryTheirOwnScope) {
  // A level over a subquery has no filter of its own; its joined table is scoped all the same,
  // and an empty scope (the audit table under the full-audit right) reads the table whole.
  Query q;
  // Two joins, so on ClickHouse the first is wrapped together with the source and the wrap takes
  // the source's name "s". That is why both ON conditions can still say s.id.
  q.Select({{.Field = "@team__id", .Alias = "@team__id", .Prefix = "s"}})
      .FromSubquery(Query().FromTable("events").Where(Filter{.Domains = {4LL}}), "@s")
      .Joins({{.Type = "RIGHT",
               .Alias = "@a",
               .Table = "alerts",
               .Conditions = {{"@id", "@id", "eq"}},
               .Scope = Filter{.TeamID = "T"}},
              {.Type = "LEFT",
               .Table = "audit_events",
               .Conditions = {{"@id", "@id", "eq"}},
               .Scope = Filter{.FullAudit = true}}});
  auto r = Gen(CH, q);
  EXPECT_EQ(
      r.text,
      "SELECT s.team__id AS team__id FROM (SELECT * FROM (SELECT * FROM (SELECT * FROM events WHERE events.domain__id "
      "IN (?)) AS events) AS s ANY RIGHT JOIN (SELECT * FROM alerts WHERE alerts.team__id=?) AS a ON s.id=a.id) AS s "
      "ANY LEFT JOIN audit_events ON s.id=audit_events.id");
  // The value 4 comes from the innermost read of events and "T" from the scope of the alerts join.
  // The audit table is joined whole and adds no argument.
  EXPECT_EQ(r.args, "4, \"T\"");
  // A join's own scope wins over the level's filter.
  Query audit;
  audit.FromTable("audit_events")
      .Where(Filter{.FullAudit = true})
      .JoinTable("INNER", "events", {{"@id", "@id", "eq"}}, Filter{.TeamID = "T", .Domains = {3LL}});
  // With neither scope conditions nor a period to hold, audit_events is read directly and not
  // through a derived table. The joined table has no alias, so its derived table keeps the name
  // "events".
  EXPECT_EQ(Gen(PG, audit).text,
            "SELECT * FROM audit_events INNER JOIN (SELECT * FROM events WHERE (events.\"team__id\"=? OR "
            "events.\"domain__id\" IN (?))) AS events ON \"audit_events\".\"id\"=\"events\".\"id\"");
  // Under the full-audit right the audit table's period still holds, inside its derived table;
  // a level over a subquery keeps its period and clauses in its own WHERE.
  Query period;
  period.FromTable("audit_events")
      .Where(
          Filter{.Period = TimePeriod{.Type = "last_4_hours"}, .Clauses = {{"@a", "eq", "", 1LL}}, .FullAudit = true});
  // The period stands inside the derived table and the clause outside it, where a clause could
  // also name a joined source.
  EXPECT_EQ(Gen(CH, period).text,
            "SELECT * FROM (SELECT * FROM audit_events WHERE audit_events.time_utc >= toTimeZone(now(), 'UTC') - "
            "INTERVAL 4 hour AND audit_events.time_utc <= toTimeZone(now(), 'UTC')) AS audit_events WHERE "
            "audit_events.a=?");
  // "diff" stands for a column that a subquery may compute, so clauses on this level have to be
  // applied outside the subquery.
  Query over;
  over.FromSubquery(Query().FromTable("events").Where(Filter{.TeamID = "T"}), "@s")
      .Where(Filter{.Period = TimePeriod{.Type = "last_4_hours"},
                    .Clauses = {{"@diff", "gt", "", 0LL}},
                    .TeamID = "T",
                    .Domains = {3LL}});
  auto o = Gen(CH, over);
  EXPECT_EQ(
      o.text,
      "SELECT * FROM (SELECT * FROM (SELECT * FROM events WHERE events.team__id=?) AS events) AS s WHERE time_utc "
      ">= toTimeZone(now(), 'UTC') - INTERVAL 4 hour AND time_utc <= toTimeZone(now(), 'UTC') AND diff>?");
  // The single "T" is that of the inner read. Over a subquery the team and domain of the outer
  // filter are not written, so 3 is not among the arguments.
  EXPECT_EQ(o.args, "\"T\", 0");
}

// ClickHouse takes one JOIN per SELECT: the joins before the last go around the level's source
// under its own name, with the columns the level names through them given those names.
TEST(QueryToSQL, FurtherJoinsNestOnClickHouse) {
  Query q;
  // Three joins, with columns taken through each of them in different places: "s" in a select
  // item, in an expression and in a filter clause, "r" in an expression, "e" in a select item.
  q.Select({{.Field = "@id", .Alias = "@id", .Prefix = "alerts"},
            {.Field = "@severity", .Alias = "@severity", .Prefix = "s"},
            {.Field = "camera", .Alias = "@camera", .Prefix = "e"},
            {.Expression = std::make_shared<QueryFieldExpression>(QueryFieldExpression{
                 .Left = {.Field = "@x", .Prefix = "s"}, .Right = {.Field = "@y", .Prefix = "r"}, .Operator = "add"})}})
      .FromTable("alerts")
      .Where(Filter{.Clauses = {{"@reviewer", "eq", "s", "me"}}, .TeamID = "T"})
      .Joins({{.Type = "INNER", .Alias = "@s", .Table = "alerts", .Conditions = {{"@id", "@alert_id", "eq"}}},
              {.Type = "LEFT", .Alias = "@r", .Table = "pos_events", .Conditions = {{"@id", "@id", "eq"}}},
              {.Type = "INNER",
               .Alias = "@e",
               .Query = Ptr(Query().Select({{.Field = "camera"}}).FromTable("events").Where(Filter{.TeamID = "T"})),
               .Conditions = {{"@detector_event_id", "@id", "eq"}}}})
      .OrderBy({{"@id", true}});
  auto ch = Gen(CH, q);
  // ClickHouse joins "s" first, innermost, then "r" around it, and "e" last in the outer
  // statement. Once a join is wrapped its name is gone outside, so s.reviewer, s.severity and s.x
  // are each selected under an alias that spells the dotted name, as is r.y one level up. Columns
  // of "e" need no such alias, because that join is not wrapped.
  EXPECT_EQ(ch.text,
            "SELECT alerts.id AS id,s.severity AS severity,e.camera_id AS camera,s.x+r.y FROM (SELECT *,r.y AS `r.y` "
            "FROM (SELECT *,s.reviewer AS `s.reviewer`,s.severity AS `s.severity`,s.x AS `s.x` FROM (SELECT * FROM "
            "alerts WHERE alerts.team__id=?) AS alerts INNER JOIN (SELECT * FROM alerts WHERE alerts.team__id=?) AS s "
            "ON alerts.id=s.alert_id) AS alerts ANY LEFT JOIN (SELECT * FROM pos_events WHERE pos_events.team__id=?) "
            "AS r ON alerts.id=r.id) AS alerts INNER JOIN (SELECT camera_id FROM (SELECT * FROM events WHERE "
            "events.team__id=?) AS events) AS e ON alerts.detector_event_id=e.id WHERE s.reviewer=? ORDER BY id DESC");
  // One "T" for each of the four scoped reads, in the order of their marks, then the clause value
  // "me".
  EXPECT_EQ(ch.args, "\"T\", \"T\", \"T\", \"T\", \"me\"");
  auto pg = Gen(PG, q);
  // PostgreSQL takes the same joins side by side, so there is no nesting and no renamed column.
  EXPECT_EQ(pg.text,
            "SELECT \"alerts\".\"id\" AS id,\"s\".\"severity\" AS severity,\"e\".\"camera_id\" AS "
            "camera,\"s\".\"x\"+\"r\".\"y\" FROM (SELECT * FROM alerts WHERE alerts.\"team__id\"=?) AS alerts INNER "
            "JOIN (SELECT * FROM alerts WHERE alerts.\"team__id\"=?) AS s ON \"alerts\".\"id\"=\"s\".\"alert_id\" LEFT "
            "JOIN (SELECT * FROM pos_events WHERE pos_events.\"team__id\"=?) AS r ON \"alerts\".\"id\"=\"r\".\"id\" "
            "INNER JOIN (SELECT \"camera_id\" FROM (SELECT * FROM events WHERE events.\"team__id\"=?) AS events) AS e "
            "ON \"alerts\".\"detector_event_id\"=\"e\".\"id\" WHERE s.\"reviewer\"=? ORDER BY \"id\" DESC");
  // Nesting must not move a mark: both texts read alerts, "s", "r" and "e" in the same order.
  EXPECT_EQ(pg.args, ch.args);
}

// Callers recognise these errors by identity, not by wording, so an error must still be found
// after a layer has put its own text around it.
TEST(QueryToSQL, SharedErrorsSurviveWrapping) {
  auto r = Events().JoinTable("FULL", "alerts", {}).ToSQL(CH, kTables, Descriptors());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(core::Errorf("x: %w", r.error()), ErrInvalidJoinType));
  // This message has detail before the shared error's text, so the shared error is already wrapped
  // when it leaves the builder.
  auto p = Events().Where(Filter{.Period = TimePeriod{.Type = "userdefined"}}).ToSQL(PG, kTables, Descriptors());
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(core::errors::Is(p.error(), ErrInvalidPeriodValue));
  auto b = CH.BuiltinFuncToColumn("extract_seconds", {});
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(core::errors::Is(b.error(), ErrInvalidBuiltinFunction));
  // The form used for such errors: the detail, a full stop, then the text of the shared error.
  EXPECT_EQ(b.error().Message(), "empty arguments list for builtin function. invalid builtin function");
}

// JoinTable sets the list of joins and does not add to it, so alerts leaves no trace. To have
// several joins, pass them to Joins together.
TEST(QueryToSQL, JoinTableTwiceKeepsTheSecond) {
  Query q;
  q.FromTable("events")
      .AllTeams()
      .JoinTable("LEFT", "alerts", {{"@a", "@b", "eq"}})
      .JoinTable("INNER", "pos_events", {{"@c", "@d", "eq"}});
  EXPECT_EQ(Gen(CH, q).text, "SELECT * FROM events INNER JOIN pos_events ON events.c=pos_events.d");
}

// Calls Filter::ToSQL directly with a prefix. It gives the conditions without the word WHERE,
// joined by AND, or an empty text when there is nothing to hold.
TEST(Filter, ScopingAndClauses) {
  struct C {
    std::string name;
    Filter f;
    std::string prefix;
    Want ch, pg;
  };
  // The empty team is left out of the condition, and with it the OR and the parentheses seen when
  // team and domains are both set.
  Filter teamEmpty{.TeamID = "", .Domains = {5LL, 7LL}};
  Filter teamOnly{.TeamID = "T"};
  Filter none;
  // "isnull" takes no argument and drops the value given. A clause's own prefix "j" wins over that
  // of the call. The "between" clause and the "in" clause with an empty list write no condition.
  // "contains" is a regular expression match, so "^cam" is passed on unchanged. A list may mix
  // types: 1 and "two" each get a mark.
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
    // Pairs each dialect with its own expectation, so one body checks both.
    for (auto [d, want] : {std::pair{&CH, c.ch}, std::pair{&PG, c.pg}}) {
      auto r = c.f.ToSQL(*d, Descriptors(), c.prefix);
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->text, want.text) << c.name;
      EXPECT_EQ(Args(r->args), want.args) << c.name;
    }
  }
  // The prefix is checked even though this filter has no condition that would use it.
  auto bad = Filter{.Period = TimePeriod{.Type = "forever"}}.ToSQL(CH, Descriptors(), "events-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid prefix: events-1");
}

// Without a period a filter is not valid, and a user-defined period needs at least one bound.
// "forever" needs none.
TEST(Filter, IsValid) {
  EXPECT_FALSE(Filter{}.IsValid());
  EXPECT_FALSE(Filter{.Period = TimePeriod{.Type = "userdefined"}}.IsValid());
  // Just the start is given, which is enough.
  Filter from{.Period = TimePeriod{.Type = "userdefined", .From = core::Time::Date(2021, 1, 1)}};
  EXPECT_TRUE(from.IsValid());
  EXPECT_TRUE(Filter{.Period = TimePeriod{.Type = "forever"}}.IsValid());
}

TEST(Dialect, Pieces) {
  // ClickHouse leaves a plain name bare, while PostgreSQL puts it in quotes.
  EXPECT_EQ(CH.ColumnForDialect("team__id"), "team__id");
  EXPECT_EQ(PG.ColumnForDialect("team__id"), "\"team__id\"");
  EXPECT_EQ(PG.ColumnForDialect("a.b"), "\"a.b\"");
  // A quote character inside a name must not end the name. PostgreSQL doubles it, and ClickHouse
  // puts a backslash before its backtick.
  EXPECT_EQ(PG.ColumnForDialect("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(CH.ColumnForDialect("a`b"), "`a\\`b`");
  EXPECT_EQ(*CH.ApplyAggregationFuncToColumn("avg", "x"), "avg(x)");
  // PostgreSQL gets a cast to real on the average, which the ClickHouse form does without.
  EXPECT_EQ(*PG.ApplyAggregationFuncToColumn("avg", "x"), "avg(x)::real");
  // "count" counts rows, so the column passed in is dropped.
  EXPECT_EQ(*PG.ApplyAggregationFuncToColumn("count", "x"), "count(*)");
  // In ClickHouse the difference of two DateTime values is already a number of seconds, so the
  // argument passes through. PostgreSQL gives an interval, from which the seconds are extracted;
  // for minutes 150 seconds are divided by 60 and floored to 2.
  EXPECT_EQ(*CH.BuiltinFuncToColumn("extract_seconds", {"t"}), "t");
  EXPECT_EQ(*PG.BuiltinFuncToColumn("extract_seconds", {"t"}), "floor(extract(epoch from t))");
  EXPECT_EQ(*PG.BuiltinFuncToColumn("extract_minutes", {"t"}), "floor(extract(epoch from t)/60)");
  EXPECT_EQ(*CH.BuiltinFuncToColumn("now()", {}), "now()");
  // A limit of zero or less with no offset writes nothing. With an offset the two values part
  // ways: limit 0 is an error in both dialects, while limit -1 is an error in ClickHouse and a
  // plain OFFSET in PostgreSQL.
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
  // A dialect number that is not known falls back to ClickHouse, whereas an unknown storage name,
  // as "mysql" below, is an error.
  EXPECT_EQ(NewQueryBuilderForDialect(7).GetDialect(), DialectClickHouse);
  EXPECT_EQ(*DialectForStorageType("postgres"), DialectPostgres);
  auto u = DialectForStorageType("mysql");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().Message(), "mysql. unknown dialect");
  EXPECT_TRUE(core::errors::Is(u.error(), ErrUnknownDialect));
}

TEST(Dialect, PeriodTexts) {
  // A rolling period is bounded on both sides, so rows dated after the present moment are left out
  // too.
  auto ch = CH.TimePeriodClause(TimePeriod{.Type = "last_4_hours"}, "events");
  EXPECT_EQ(ch->text,
            "events.time_utc >= toTimeZone(now(), 'UTC') - INTERVAL 4 hour AND events.time_utc <= toTimeZone(now(), "
            "'UTC')");
  // "today" is the day at the place of the event. The row's utc_offset in seconds is added to the
  // present UTC time before the date is taken: at 22:30 UTC an offset of 10800 gives 01:30 of the
  // next day. A row without an offset counts as UTC.
  auto today = PG.TimePeriodClause(TimePeriod{.Type = "today"}, "");
  EXPECT_EQ(today->text,
            "datetime::date=(timezone('UTC', now()) + coalesce(utc_offset, 0) * INTERVAL '1 second')::date");
  // No bound means no text, and that is not an error.
  EXPECT_EQ(CH.TimePeriodClause(TimePeriod{.Type = "forever"}, "")->text, "");
  // Bounds go to the stores as UTC instants.
  TimePeriod ud{.Type = "userdefined", .To = core::Time::Date(2021, 3, 5, 10, 0, 0, 0, 3 * 3600)};
  auto pg = PG.TimePeriodClause(ud, "e");
  // With no start given there is one comparison. Both sides are cut to whole seconds, so an event
  // within the same second as the bound still counts.
  EXPECT_EQ(pg->text, "date_trunc('second', e.time_utc) <= date_trunc('second', ?::timestamp)");
  ASSERT_EQ(pg->args.size(), 1u);
  EXPECT_EQ(pg->args[0].AsTime().Offset(), 0);
  // 10:00 at an offset of 3 * 3600 seconds is 07:00 UTC.
  EXPECT_EQ(pg->args[0].AsTime().Hour(), 7);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::engine

namespace tarvodata::internal::pkg::engine {
namespace {

// Writing a statement must leave the query, the descriptors and the builders unchanged, as one
// query object is used here by eight threads for 200 statements each.
TEST(QueryToSQL, SameTextFromManyThreads) {
  Query q = WorkedExample();
  q.Where(ExampleFilter());
  // The reference is written before any thread starts.
  Want want = Gen(PG, q);
  std::vector<std::thread> threads;
  // One counter per thread, so no lock is needed: each thread writes its own element and the
  // vector does not grow.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) {
        // Odd threads write for PostgreSQL and compare with the reference. Even ones write for
        // ClickHouse at the same time, and for them a text that is not empty is enough.
        Want got = Gen(t % 2 ? PG : CH, q);
        if (t % 2 && (got.text != want.text || got.args != want.args)) bad[t]++;
        if (!(t % 2) && got.text.empty()) bad[t]++;
      }
    });
  // The counters are read after every thread has ended. A std::thread destroyed while still
  // joinable would also end the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << t;
}

TEST(QueryJSON, LogForm) {
  // An unset query still shows each key: lists and objects that were never set are null, texts are
  // empty and numbers zero.
  EXPECT_EQ(Query().MarshalJSON(),
            R"({"Distinct":false,"Fields":null,"RawFields":"","Table":"","Subquery":null,"SubqueryAlias":"",)"
            R"("Joins":null,"Filter":null,"RawWhereClauses":"","RawWhereArgs":null,"RelationsToSets":null,)"
            R"("GroupBy":null,"Limit":0,"Offset":0,"OrderBy":null,"RawText":"","RawArgs":null})");
  Query q;
  // Names are logged as they were given, with their "@", because marshalling does not go through a
  // dialect or the descriptors.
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
  // The fragments are searched for one by one, so a failure points at the part that changed.
  EXPECT_NE(
      j.find(
          R"("Fields":[{"Field":"@a","Alias":"@b","Prefix":"","AggregationFunc":"","BuiltinFunc":"","Expression":null}])"),
      std::string::npos)
      << j;
  // A joined query is logged in full inside its join, in the same form, and the join's Table is
  // then empty.
  EXPECT_NE(j.find(R"("Joins":[{"Type":"LEFT","Alias":"@j","Table":"","Query":{"Distinct":false,)"), std::string::npos)
      << j;
  // The time keeps its own offset in the log, unlike in the statement: 500000000 nanoseconds
  // become ".5" and 10800 seconds "+03:00". The missing end of the period is null.
  EXPECT_NE(
      j.find(R"("Filter":{"version":0,"period":{"type":"userdefined","from":"2021-03-05T10:00:00.5+03:00","to":null},)"
             R"("clauses":[{"field":"@c","operation":"in","prefix":"","value":[1,"x"]}],"team_id":"T","Domains":[5]})"),
      std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("OrderBy":[{"field":"@b","desc":true}])"), std::string::npos) << j;
  // The condition set above has to stay out of the log form.
  EXPECT_EQ(j.find("Having"), std::string::npos) << j;
}

}  // namespace
}  // namespace tarvodata::internal::pkg::engine
