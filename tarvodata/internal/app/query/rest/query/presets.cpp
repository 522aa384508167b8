// The built-in reports: each preset id names a builder that turns the period and the caller's
// named clauses into the preset's ordered queries. The order of the queries, their fields and
// aliases are what the stored report layouts read by position and key.
#include "tarvodata/internal/app/query/rest/query/internal.h"

namespace tarvodata::internal::app::query::rest::query {

namespace {

using models::Query;
using models::QueryField;

// The basis of each selected column. An empty aggregation leaves a plain column, which in a
// grouped query must also be named in the grouping. The alias is the name by which outer queries,
// sorts and report layouts refer to the column.
QueryField F(std::string field, std::string agg = "", std::string alias = "") {
  QueryField f;
  f.Field = std::move(field);
  f.AggregationFunc = std::move(agg);
  f.Alias = std::move(alias);
  return f;
}
// A count has to be given an alias here, unlike in F, where it may be left out.
QueryField count(std::string field, std::string alias) { return F(std::move(field), "count", std::move(alias)); }
// Takes the field by value and hands back the changed copy, so it can be wrapped round F inside a
// field list. The prefix says which side of a join the field is read from.
QueryField withPrefix(QueryField f, std::string prefix) {
  f.Prefix = std::move(prefix);
  return f;
}
// Also used on an empty QueryField, where the function stands alone without a field, as for
// "$now()" in parking.
QueryField withBuiltin(QueryField f, std::string fn) {
  f.BuiltinFunc = std::move(fn);
  return f;
}

models::Clause eq(std::string field, json::Value v) {
  models::Clause c;
  c.Field = std::move(field);
  c.Op = "eq";
  c.Value = std::move(v);
  return c;
}

// Starts a filter with the period and the clauses the preset always has.
models::Filter newFilter(const models::TimePeriod& period, std::vector<models::Clause> fixed) {
  models::Filter f;
  f.Period = period;
  // The clause list is created even when there is nothing to put in it. appendClauses and
  // appendCopy write through it without a check, so a filter not made here must be given a list
  // first.
  f.Clauses.emplace();
  for (auto& c : fixed) f.Clauses->emplace_back(std::move(c));
  return f;
}

// Copies of the named clauses, in name order; names without an entry are skipped.
void appendClauses(models::Filter& f, const Clauses& clauses, std::initializer_list<std::string_view> names) {
  // The order comes from the names and not from the map. A name the caller did not give adds no
  // restriction, so the report then covers more rows instead of failing: without "camera" it reads
  // all cameras.
  for (auto n : names)
    if (auto it = clauses.find(std::string(n)); it != clauses.end()) f.Clauses->emplace_back(it->second);
}

// The common form of a single-table query. The table is "events" unless the caller changes it
// afterwards, as alerts does.
Query q(models::Filter filter, std::vector<QueryField> fields, std::vector<std::string> group = {}) {
  Query r;
  r.Table = "events";
  r.Filter = std::move(filter);
  r.Fields.emplace(fields.begin(), fields.end());
  // With no grouping the member is left unset rather than set to an empty list.
  if (!group.empty()) r.GroupBy = std::move(group);
  return r;
}

// Turns a query into a list of at most 500 rows, latest first. It replaces an order set earlier.
// The sort field may be an alias, such as "@raised_at", or a field that is not selected, such as
// "detector.lpr.best_utc".
Query newestFirst(Query r, std::string sortField) {
  models::Sort s;
  s.Field = std::move(sortField);
  s.Desc = true;
  r.OrderBy.emplace();
  r.OrderBy->emplace_back(std::move(s));
  r.Limit = 500;
  return r;
}

// An equality between the two sides of a join. In the uses below the left name belongs to the
// enclosing query and the right one to the joined query, so the right one must be among the fields
// or aliases that the joined query selects.
models::QueryJoinCondition cond(std::string left, std::string right) {
  models::QueryJoinCondition c;
  c.Condition = "eq";
  c.Left = std::move(left);
  c.Right = std::move(right);
  return c;
}

using Fixed = std::vector<models::Clause>;
// The fixed clause most presets start from; the caller's clauses are added after it and cannot
// remove it.
Fixed detector(std::string t) { return {eq("detector.type", std::move(t))}; }
// Narrows to one phase as well, so that an event reported in several phases is not counted once
// for each.
Fixed detectorPhase(std::string t, std::string phase) {
  return {eq("detector.type", std::move(t)), eq("phase", std::move(phase))};
}

// Makes a builder for presets that run several queries over one filter. The shape receives the
// finished filter and copies it into each query, so the counts of one report are always taken over
// the same conditions. The names are views and the builder outlives this call, so they must point
// at string literals.
ReportBuilderFunc counting(Fixed fixed, std::vector<std::string_view> names,
                           std::function<std::vector<Query>(const models::Filter&)> shape) {
  // Captured by value, because the returned function is stored and called long after the arguments
  // are gone.
  return [fixed, names, shape](const models::TimePeriod& period, const Clauses& clauses) {
    // Built anew on each call from a copy of the fixed clauses, so one request's clauses never
    // reach the next.
    auto f = newFilter(period, fixed);
    // One name at a time, since appendClauses takes an initializer list and a vector cannot be
    // passed as one.
    for (auto n : names) appendClauses(f, clauses, {n});
    return shape(f);
  };
}

// Shared by three presets, so a change here changes all three. The first query counts per hour of
// the day over the whole period, the second per date. Both use the alias "@camera_count", so only
// the position tells the results apart.
std::vector<Query> hourAndDateCounts(const models::Filter& f) {
  return {q(f, {F("time.hour"), F("camera"), count("camera", "@camera_count")}, {"time.hour", "camera"}),
          q(f, {F("time.date"), F("camera"), count("camera", "@camera_count")}, {"time.date", "camera"})};
}

// The first query of one visitors preset and the only query of another. Each state gets its own
// row, so one camera can have several rows for the same hour.
Query visitorsStates(const models::Filter& f) {
  return q(f,
           {F("time.date"), F("time.hour"), F("camera"), F("detector.people.state"),
            count("detector.people.state", "@state_count")},
           {"time.date", "time.hour", "camera", "detector.people.state"});
}

// Finds the cars still inside as one nested query. e takes each plate's latest entrance and x its
// latest exit; l joins them and subtracts exit from entrance; dq turns the difference into
// seconds; r keeps the positive ones and adds the entrance picture from s. In at 10:00 and out at
// 09:00 gives 3600, so the car is listed; out at 11:00 gives -3600, so it is not. Without
// "cameraIn" or "cameraOut" that side reads all cameras.
std::vector<Query> parking(const models::TimePeriod& period, const Clauses& clauses) {
  auto f1 = newFilter(period, detector("plateRecognized"));
  appendClauses(f1, clauses, {"cameraIn"});
  auto f2 = newFilter(period, detector("plateRecognized"));
  appendClauses(f2, clauses, {"cameraOut"});
  // A strict comparison: a car whose entrance and exit times are equal has a difference of 0 and
  // is left out.
  models::Clause diff;
  diff.Field = "@diff";
  diff.Op = "gt";
  // Held as a number read from JSON, so the conversion makes it the integer 0.
  diff.Value = json::Value(json::Number("0"));
  // f3 belongs to the outermost query, the first level at which "@diff" is already a number of
  // seconds. f4 holds the period alone and serves the picture lookup, which is narrowed by its
  // join instead.
  auto f3 = newFilter(period, {diff});
  auto f4 = newFilter(period, {});

  // The time spent is now minus the latest entrance. Its right side needs the max: e is grouped by
  // plate, so a bare time would be neither grouped nor aggregated.
  models::QueryFieldExpression spent;
  spent.Left = withBuiltin(QueryField{}, "$now()");
  spent.Operator = "subtract";
  spent.Right = F("time.utc", "max");
  spent.Alias = "@time_spent";
  // The field is only a carrier for the expression; its own name and alias stay empty, as the
  // alias sits in the expression.
  QueryField spentField;
  spentField.Expression = spent;
  Query e = q(f1, {F("time.datetime", "max", "@time_in"), F("detector.lpr.plate"), spentField}, {"detector.lpr.plate"});
  models::Sort byIn;
  // Ascending, and only inside the subquery. The order of the report is set again on r at the end.
  byIn.Field = "@time_in";
  e.OrderBy.emplace();
  e.OrderBy->emplace_back(byIn);

  // The plate is renamed to "@plate" so that the join condition can tell it from the plate of the
  // entrance side.
  Query x =
      q(f2, {F("time.datetime", "max", "@time_out"), F("detector.lpr.plate", "", "@plate")}, {"detector.lpr.plate"});

  models::QueryFieldExpression d;
  d.Left = F("@time_in");
  d.Operator = "subtract";
  // Only the exit is wrapped, as the LEFT join below can leave it without a matching row, while an
  // entrance is always there.
  d.Right = withBuiltin(F("@time_out"), "coalesce_date");
  d.Alias = "@diff";
  QueryField diffField;
  diffField.Expression = d;
  // Reads from both sides at once: "@time_in" and "@time_spent" come from e, "@time_out" from the
  // joined x.
  Query l;
  l.Subquery = e;
  l.SubqueryAlias = "@cars_left";
  l.Fields.emplace(std::initializer_list<std::optional<QueryField>>{F("@time_in"), F("detector.lpr.plate"),
                                                                    F("@time_out"), F("@time_spent"), diffField});
  // LEFT, so that a car with an entrance and no exit stays in. An INNER join would lose just the
  // cars that have not driven out.
  models::QueryJoinSubquery out;
  out.JoinType = "LEFT";
  out.Alias = "@cars_out";
  out.Conditions.emplace();
  out.Conditions->emplace_back(cond("detector.lpr.plate", "@plate"));
  out.Subquery = x;
  l.JoinSubquery = out;

  Query dq;
  dq.Subquery = l;
  dq.SubqueryAlias = "@cars_left_with_in_out_diff";
  // Each level passes on only what it selects, so the columns wanted at the top have to be
  // repeated here. The converted difference keeps the name "@diff", which f3 filters by.
  dq.Fields.emplace(std::initializer_list<std::optional<QueryField>>{
      F("@time_in"), F("detector.lpr.plate"), F("@time_out"), F("@time_spent"),
      withBuiltin(F("@diff", "", "@diff"), "extract_seconds")});

  // Plate and time.datetime must stay selected, since the join below compares them.
  Query s = q(f4, {F("snapshot_url"), F("detector.lpr.plate"), F("camera.name"), F("@team__id"), F("time.datetime"),
                   F("@utc_offset")});

  Query r;
  r.Subquery = dq;
  r.SubqueryAlias = "@cars_on_parking";
  r.Table = "events";
  r.Filter = f3;
  // The plate is prefixed because the subquery and the joined events both have a field of that
  // name. The prefix is written without the "@" that the subquery alias carries.
  r.Fields.emplace(std::initializer_list<std::optional<QueryField>>{
      withPrefix(F("detector.lpr.plate", "", "@plate"), "cars_on_parking"), F("@time_in"),
      withBuiltin(F("@time_spent", "", "@time_spent"), "extract_seconds"), F("snapshot_url"),
      withPrefix(F("@time_out"), "cars_on_parking"), F("camera.name"), F("@diff")});
  // INNER, so a car is dropped if no event matches its plate and entrance time within the period.
  models::QueryJoinSubquery snap;
  snap.Alias = "@lpr_with_snapshot";
  snap.JoinType = "INNER";
  snap.Conditions.emplace();
  snap.Conditions->emplace_back(cond("detector.lpr.plate", "detector.lpr.plate"));
  // Ties the picture to the very event that was the latest entrance. With the plate alone there
  // would be a row for each event of that plate in the period.
  snap.Conditions->emplace_back(cond("@time_in", "time.datetime"));
  snap.Subquery = s;
  r.JoinSubquery = snap;
  models::Sort byInDesc;
  byInDesc.Field = "@time_in";
  byInDesc.Desc = true;
  // The newest entrance comes first. No limit is set, unlike in the list presets.
  r.OrderBy.emplace();
  r.OrderBy->emplace_back(byInDesc);
  return {r};
}

// A copy of the named clause with a prefix (or a field) of its own.
void appendCopy(models::Filter& f, const Clauses& clauses, const std::string& name, std::optional<std::string> prefix,
                std::optional<std::string> field = std::nullopt) {
  // A clause the caller did not give is passed over, as in appendClauses.
  auto it = clauses.find(name);
  if (it == clauses.end()) return;
  // Works on a copy, so the caller's clause is unchanged and can be used again with another
  // prefix, as alerts does with "camera". Where prefix or field is nullopt the clause keeps its
  // own.
  models::Clause c = it->second;
  if (prefix) c.Prefix = *prefix;
  if (field) c.Field = *field;
  f.Clauses->emplace_back(std::move(c));
}

// Builds one query over three sources: the alerts, their states and the detector events that
// raised them. Each has its own filter (a, b and c) for the same period, and some of the caller's
// clauses go into more than one, so each joined read is narrowed before the join. full selects
// between the two presets: it adds the rectangle, time and camera group columns and uses the
// server's name in place of its id.
std::vector<Query> alerts(const models::TimePeriod& period, const Clauses& clauses, bool full) {
  auto a = newFilter(period, {eq("event.type", "alert")});
  appendCopy(a, clauses, "alertDetectorType", std::nullopt);
  appendCopy(a, clauses, "alertReviewer", "alerts_states");
  appendCopy(a, clauses, "alertSeverity", "alerts_states");
  appendCopy(a, clauses, "camera", "alerts");
  // Each form accepts one of the two names and ignores the other: a "server" clause has no effect
  // on the full report, nor "cameraGroup" on the light one.
  appendCopy(a, clauses, full ? "cameraGroup" : "server", "alerts");
  auto b = newFilter(period, {eq("event.type", "alert_state")});
  appendCopy(b, clauses, "alertReviewer", "alerts");
  appendCopy(b, clauses, "alertSeverity", "alerts");
  appendCopy(b, clauses, "camera", "alerts");
  auto c = newFilter(period, {});
  // The same caller clause as in a, pointed at another field: a keeps the clause's own field,
  // while the event rows are filtered by "detector.type". The operator and the value stay as
  // given.
  appendCopy(c, clauses, "alertDetectorType", std::nullopt, "detector.type");
  appendCopy(c, clauses, "camera", std::nullopt);

  auto P = [](std::string field, std::string prefix, std::string alias) {
    return withPrefix(F(std::move(field), "", std::move(alias)), std::move(prefix));
  };
  // The prefixes name the sides of the joins: "alerts" is the main table, the other two are the
  // join aliases below without their "@". Each field taken from a joined side must also be
  // selected by that side's query.
  std::vector<QueryField> fields = {P("event.id", "alerts", "@id"), P("time.datetime", "alerts", "@raised_at"),
                                    P("camera", "events", "@camera_id"), P("camera.name", "events", "@camera_name")};
  if (full)
    fields.push_back(P("server.name", "events", "@server_name"));
  else
    fields.push_back(P("server", "events", "@server_id"));
  for (auto f : {P("alert.severity", "alerts_states", "@severity"),
                 P("alert.bookmark.message", "alerts_states", "@bookmark_message"),
                 P("alert.reviewer", "alerts_states", "@reviewer"), P("time.datetime", "alerts_states", "@reacted_at")})
    fields.push_back(f);
  if (full) {
    // What is needed to find and crop the picture of the event: its camera's domain, its time and
    // its rectangle.
    for (auto f :
         {P("rectangle.x", "events", "@rectangle_x"), P("rectangle.y", "events", "@rectangle_y"),
          P("rectangle.w", "events", "@rectangle_w"), P("rectangle.h", "events", "@rectangle_h"),
          P("@domain__id", "events", "@domain__id"), P("time.utc", "events", "@time_utc"),
          P("detector.type", "events", "@detector_event_type"), P("@utc_nanoseconds", "events", "@utc_nanoseconds"),
          P("camera.group", "events", "@camera_group_id")})
      fields.push_back(f);
  } else {
    for (auto f : {P("@domain__id", "events", "@domain__id"), P("detector.type", "events", "@detector_event_type"),
                   P("@utc_nanoseconds", "events", "@utc_nanoseconds")})
      fields.push_back(f);
  }
  Query main = q(a, fields);
  // Replaces the "events" that q sets.
  main.Table = "alerts";
  // The joins can give the same row more than once; Distinct merges rows that are equal in all
  // selected columns. An alert with two different states still has two rows.
  main.Distinct = true;

  // "alert.bookmark.alert_id" is selected for the join condition and does not appear in the
  // report.
  Query states = q(b, {F("alert.severity"), F("alert.bookmark.alert_id"), F("alert.reviewer"), F("time.datetime"),
                       F("alert.bookmark.message")});
  states.Table = "alerts";
  // "event.id" is here for the join. The others are read by the main query under the "events"
  // prefix, so a field added there needs to be added here too.
  std::vector<QueryField> eventFields = {F("event.id"), F("camera"), F("camera.group"), F("camera.name")};
  eventFields.push_back(F(full ? "server.name" : "server"));
  for (auto n : {"rectangle.x", "rectangle.y", "rectangle.w", "rectangle.h", "@domain__id"})
    eventFields.push_back(F(n));
  // Follows the main query, which asks for "time.utc" only in the full form.
  if (full) eventFields.push_back(F("time.utc"));
  eventFields.push_back(F("detector.type"));
  eventFields.push_back(F("@utc_nanoseconds"));
  Query events = q(c, eventFields);

  // Attaches the states: the id of the alert equals the alert id kept in the state. INNER, so an
  // alert nobody has reacted to is not in the report.
  models::Join j1;
  j1.Type = "INNER";
  j1.Table = "alerts";
  j1.Alias = "@alerts_states";
  j1.Conditions.emplace();
  j1.Conditions->emplace_back(cond("event.id", "alert.bookmark.alert_id"));
  j1.Query = states;
  // Attaches the detector event behind the alert. Clauses on the events act on the whole report
  // through this join, since an alert without a matching event drops out.
  models::Join j2;
  j2.Type = "INNER";
  j2.Alias = "@events";
  j2.Conditions.emplace();
  j2.Conditions->emplace_back(cond("alert.detector.event.id", "event.id"));
  j2.Query = events;
  main.Joins.emplace();
  main.Joins->emplace_back(std::move(j1));
  main.Joins->emplace_back(std::move(j2));
  // Sorted by the time the alert was raised and not by the time of the reaction.
  return {newestFirst(std::move(main), "@raised_at")};
}

// Makes a builder for presets that list single events: one ungrouped query with the given fields
// in the given order, the newest 500 by the sort field. With an empty fixed list only the period
// and the caller's clauses restrict the events. As in counting, the names must be literals.
ReportBuilderFunc eventList(Fixed fixed, std::vector<std::string_view> names, std::vector<std::string> fields,
                            std::string sort) {
  // The copies made by [=] keep the lists alive for as long as the builder is in the map.
  return [=](const models::TimePeriod& period, const Clauses& clauses) {
    auto f = newFilter(period, fixed);
    for (auto n : names) appendClauses(f, clauses, {n});
    std::vector<QueryField> qf;
    for (const auto& n : fields) qf.push_back(F(n));
    return std::vector<Query>{newestFirst(q(f, qf), sort)};
  };
}

// Fills the table once for reportBuilders, which keeps it. Ids are assigned by key, so repeating
// one would silently replace the earlier preset.
std::map<std::string, ReportBuilderFunc>* makeBuilders() {
  auto* m = new std::map<std::string, ReportBuilderFunc>();
  auto& b = *m;
  b["c5335b44-8f38-4c45-ab22-38bb63f6f2b9"] =  // NewAllVehiclesQuery
      eventList(detector("plateRecognized"), {},
                {"detector.lpr.best_datetime", "detector.lpr.plate", "camera.name", "snapshot_url"},
                "detector.lpr.best_utc");
  // Shown and sorted by the time of the matched event, which for listed events is the moment of
  // the recognition itself. The same holds for the faces below.
  b["68955233-314c-4ba8-946b-be188e5628bf"] =  // NewLprListQuery
      eventList(detector("listed_lpr_detected"), {"detectorLprList"},
                {"listedItem.matchedEvent.time.datetime", "detector.lpr.plate", "camera.name", "snapshot_url"},
                "listedItem.matchedEvent.time.datetime");
  b["71bfe27d-1465-4bb0-b7d4-fb7859c7907c"] =  // NewFacesListQuery
      eventList(detector("listed_face_detected"), {"detectorFaceList"},
                {"meta", "listedItem.matchedEvent.time.datetime", "detector.listedFace.score", "camera.name",
                 "snapshot_url", "thumbnail_url"},
                "listedItem.matchedEvent.time.datetime");
  // Three cuts of one set of events that agree with each other. For a camera with two women and
  // one man, all aged 30, the first query gives counts 2 and 1, the second 3 and the third 3.
  b["42b20f41-81e2-429d-bc3a-699b04f22e03"] =  // NewDemographyQueries
      counting(detector("faceAppeared"), {"detectorFaceGender", "camera"}, [](const models::Filter& f) {
        return std::vector<Query>{q(f,
                                    {F("camera"), F("detector.face.age"), F("detector.face.gender"),
                                     count("detector.face.gender", "@gender_count")},
                                    {"camera", "detector.face.age", "detector.face.gender"}),
                                  q(f, {F("camera"), count("camera", "@camera_count")}, {"camera"}),
                                  q(f, {F("camera"), F("detector.face.age"), count("detector.face.age", "@age_count")},
                                    {"camera", "detector.face.age"})};
      });
  // Four queries from fine to coarse. The last two leave out the camera, so they hold the totals
  // over all selected cameras.
  b["00e2b668-af77-458c-acd9-78debc9e94da"] =  // NewVisitorsQuery
      counting(detector("People"), {"camera"}, [](const models::Filter& f) {
        return std::vector<Query>{
            visitorsStates(f),
            q(f, {F("time.date"), F("time.hour"), F("camera"), count("camera", "@camera_count")},
              {"time.date", "time.hour", "camera"}),
            q(f, {F("time.date"), F("time.hour"), count("time.hour", "@hour_count")}, {"time.date", "time.hour"}),
            q(f, {F("time.date"), count("time.date", "@date_count")}, {"time.date"})};
      });
  // The average by hour is taken over the events, so it cannot be worked out from the averages by
  // camera. One event of 10 on one camera and three of 2 on another give 16 / 4 = 4, while the
  // mean of the two averages is 6.
  b["74e3b4a5-7c5e-4f09-b474-cdf3bb4d51aa"] =  // NewQueueDetectedQuery
      counting(detector("QueueDetected"), {"camera"}, [](const models::Filter& f) {
        return std::vector<Query>{
            q(f, {F("time.hour"), F("camera"), F("detector.queue.max", "avg", "@avg_queue_by_camera")},
              {"time.hour", "camera"}),
            q(f, {F("time.hour"), F("detector.queue.max", "avg", "@avg_queue_by_hour")}, {"time.hour"})};
      });
  b["29850751-b277-4943-b9cb-d8959fb93ab1"] =  // NewFaceMaskAbsenceQueries
      counting(detector("EvasionDetected"), {"camera"}, hourAndDateCounts);
  b["5811d98e-eb1b-433d-8091-079b13e79c3c"] =  // NewSocialDistanceQueries
      counting(detector("peopleDistance"), {"camera"}, hourAndDateCounts);
  b["0ce5ee9c-a076-49cf-a971-4689439bff86"] =  // NewBodyTemperatureQueries
      counting(detector("bodyTemperature"), {"camera"}, hourAndDateCounts);
  // No fixed detector type: if the caller gives no "detectorType" clause, events of all types are
  // listed.
  b["4aeba262-c61b-4aa0-aa29-6e7e305cc2b4"] =  // NewPPEViolationQuery
      eventList({}, {"camera", "cameraGroup", "detectorType"},
                {"time.datetime", "camera", "camera.name", "detector.type", "snapshot_url", "camera.group"},
                "time.datetime");
  // Takes no clauses from the caller, so it always covers all cameras. The second query is the
  // hourly total of the first.
  b["f493d185-0ef1-410e-8785-d7273fc1a7d7"] =  // NewLineCrossingQueries
      counting(detectorPhase("oneLine", "began"), {}, [](const models::Filter& f) {
        return std::vector<Query>{
            q(f, {F("time.hour"), F("camera"), count("camera", "@camera_count")}, {"time.hour", "camera"}),
            q(f, {F("time.hour"), count("time.hour", "@hour_count")}, {"time.hour"})};
      });
  b["685c8ec6-2f2f-4f5c-9a68-796901489e64"] =  // NewTotalPPEViolations
      counting({}, {"camera", "cameraGroup", "detectorType"}, [](const models::Filter& f) {
        return std::vector<Query>{q(f, {F("detector.type"), count("detector.type", "@count")}, {"detector.type"})};
      });
  b["96205ba9-211e-4277-a746-601f5d488291"] =  // NewVisitorsTableQuery
      counting(detector("faceAppeared"), {"camera"}, [](const models::Filter& f) {
        return std::vector<Query>{q(f, {F("camera"), count("camera", "@count")}, {"camera"})};
      });
  b["68f905ad-f247-4d78-b3c7-f781f2d3caa1"] =  // NewExportPeopleCountQueries
      counting(detectorPhase("faceAppeared", "happened"), {}, [](const models::Filter& f) {
        return std::vector<Query>{
            q(f, {F("camera"), F("time.min_of_day_x10"), count("time.min_of_day_x10", "@by_min_count")},
              {"camera", "time.min_of_day_x10"}),
            q(f, {F("camera"), count("camera", "@camera_count")}, {"camera"})};
      });
  b["6661af42-39e6-4266-9744-e50c5c1e0c5a"] =  // NewAlertsQuery
      [](const models::TimePeriod& p, const Clauses& c) { return alerts(p, c, true); };
  b["75850a1f-3411-494d-a042-b4c2ad0a81d4"] =  // NewAlertsLightQuery
      [](const models::TimePeriod& p, const Clauses& c) { return alerts(p, c, false); };
  // Stored as it is, since its signature already matches; alerts above needs the small lambdas to
  // fix its third argument.
  b["285e2164-e305-4dea-8217-7174729e46ba"] = parking;  // NewParkingCarsQuery
  b["33f12f32-6db8-47a2-9aa7-b07f51b8699a"] =           // NewPeopleCounterTotal
      counting(detector("People"), {}, [](const models::Filter& f) {
        return std::vector<Query>{q(f, {F("camera"), F("detector.people.state"), count("camera", "@count")},
                                    {"camera", "detector.people.state"})};
      });
  // The same query as the first of the line crossing preset, but here the caller can restrict the
  // cameras.
  b["9d3fb963-d890-4cc1-be88-07c8ee8cdf2a"] =  // NewVisitorsByHourQuery
      counting(detectorPhase("oneLine", "began"), {"camera"}, [](const models::Filter& f) {
        return std::vector<Query>{
            q(f, {F("time.hour"), F("camera"), count("camera", "@camera_count")}, {"time.hour", "camera"})};
      });
  // Keeps entrances only. As the state is fixed to "in", the state counts in the two presets below
  // are numbers of entrances, and no grouping by state is needed.
  Fixed peopleIn = {eq("detector.type", "People"), eq("phase", "happened"), eq("detector.people.state", "in")};
  b["7831eb0c-c6e2-4974-98e9-41694c524348"] =  // NewVisitorsByDayQuery
      counting(peopleIn, {"camera"}, [](const models::Filter& f) {
        return std::vector<Query>{q(f, {F("time.date"), F("camera"), count("detector.people.state", "@state_count")},
                                    {"time.date", "camera"})};
      });
  // Grouped by year as well as month, so that January of two different years stays apart.
  b["108cf065-5a13-4ef5-8091-f40bf15e55d2"] =  // NewVisitorsByMonthQuery
      counting(peopleIn, {"camera"}, [](const models::Filter& f) {
        return std::vector<Query>{
            q(f, {F("time.year"), F("time.month"), F("camera"), count("detector.people.state", "@state_count")},
              {"time.year", "time.month", "camera"})};
      });
  b["b6549249-fa13-4b3e-8be9-0f715a549a8f"] =  // NewElevatedTemperatureQuery
      eventList(detector("bodyTemperature"), {},
                {"time.datetime", "camera", "detector.temperature.unit", "detector.temperature.value", "snapshot_url",
                 "original_snapshot_url"},
                "time.datetime");
  b["1a8841c5-e0eb-4a66-bdda-4bcc5edec2ed"] =  // NewVisitorCountPerDayByHour
      counting(detector("People"), {"camera"},
               [](const models::Filter& f) { return std::vector<Query>{visitorsStates(f)}; });
  return m;
}

}  // namespace

const std::map<std::string, ReportBuilderFunc>& reportBuilders() {
  // Built on the first call, and only once even if several threads arrive together. It is never
  // deleted, so references to the map stay valid until the process ends.
  static const std::map<std::string, ReportBuilderFunc>* b = makeBuilders();
  return *b;
}

}  // namespace tarvodata::internal::app::query::rest::query
