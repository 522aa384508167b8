/*
 * Serves the query routes: it turns request models into engine queries held to the caller's team
 * and domains, runs them through the service and shapes the rows into replies. A request query
 * enters the converter at top, which bounds its nesting before the recursive conversion starts;
 * batch and report routes reach the same converter through convertQueriesFromRequest. Conversion
 * reports failure as text, where an empty string means success, and service errors go through
 * convertToQueryError to pick the status. A report is a batch whose queries come from a preset
 * builder, after its clauses and domain scope are settled. bindApi builds one handler and shares
 * it among the routes.
 */
#include "tarvodata/internal/app/query/rest/query/query.h"

#include <unordered_map>

#include "platform/http/budget.h"
#include "platform/json/json.h"
#include "platform/openapi/bind.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/query/rest/query/internal.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/storage/storage.h"

namespace tarvodata::internal::app::query::rest::query {

namespace {

namespace ops = restapi::query;
namespace cast = sharedutil::cast;
using Responder = std::unique_ptr<openapi::Responder>;

// The refusal shared by the three join forms, which all pass their conditions through
// converter::conditions.
constexpr std::string_view kNoCondition = "at least one join condition should be specified";
// Levels a request query may nest, the query itself the first: subqueries, joined queries,
// sets and expressions each open one.
constexpr int kMaxNesting = 16;
// What one request may ask for: queries of a batch, sites of a report.
constexpr size_t kMaxBatchQueries = 100;
constexpr size_t kMaxReportSites = 1000;

// The caller's claims; none only if the check let a request through without them, which is
// then refused rather than read without a scope.
const pkg::auth::claims::TarvoDataClaims* claimsOf(const std::any& principal) {
  // A principal of another type and an empty pointer both come out as null. The returned pointer
  // is still owned by the principal, so it must not be kept beyond the request call that holds it.
  if (auto* p = std::any_cast<pkg::auth::claims::Principal>(&principal); p && *p) return p->get();
  return nullptr;
}

// Returns the refusal text for a list holding a null element, or an empty string. An absent list
// passes, so a caller that requires the list has to test that separately. Code that dereferences
// the elements without a test of its own relies on this having run first.
template <class T>
std::string nullIn(const std::optional<std::vector<std::optional<T>>>& list, std::string_view name) {
  if (!list) return "";
  for (const auto& e : *list)
    if (!e) return core::Sprintf("null element in %s", name);
  return "";
}

// Whether the query nests deeper than kMaxNesting, found without recursion: the conversion and
// the statement that follow it recurse once per level.
bool tooDeep(const models::Query& top) {
  // One pending step of the walk: exactly one of q and f is set, and depth is the level that query
  // or field sits on.
  struct node {
    const models::Query* q = nullptr;
    const models::QueryField* f = nullptr;
    int depth;
  };
  // The explicit stack replaces the call stack, so a hostile depth costs heap entries instead of
  // frames. The top query starts at level 1: with a limit of 16, it may hold a chain of 15 nested
  // subqueries, and a 16th would land on level 17 and be refused.
  std::vector<node> todo{{&top, nullptr, 1}};
  // Absent inner queries are dropped here, which keeps the rule that a node without a field has a
  // query.
  auto query = [&](const models::Query* q, int depth) {
    if (q) todo.push_back({q, nullptr, depth});
  };
  while (!todo.empty()) {
    node n = todo.back();
    todo.pop_back();
    if (n.depth > kMaxNesting) return true;
    if (n.f) {
      if (n.f->Expression) {
        const auto* e = &*n.f->Expression;
        // Tested here as well as on popping, because an expression with neither operand pushes
        // nothing, yet the conversion still descends one level into empty operands. An expression
        // found at level 16 is therefore refused even when it is empty.
        if (n.depth + 1 > kMaxNesting) return true;
        if (e->Left) todo.push_back({nullptr, &*e->Left, n.depth + 1});
        if (e->Right) todo.push_back({nullptr, &*e->Right, n.depth + 1});
      }
      continue;
    }
    const models::Query& q = *n.q;
    // A field shares its query's level, and only an expression inside it opens the next. In the
    // top query, 15 expressions nested in one another put the innermost operand on level 16 and
    // pass; one more is refused.
    if (q.Fields)
      for (const auto& f : *q.Fields)
        if (f) todo.push_back({nullptr, &*f, n.depth});
    if (q.Having && q.Having->Field) todo.push_back({nullptr, &*q.Having->Field, n.depth});
    auto inner = [](const openapi::Box<models::Query>& b) { return b ? &*b : nullptr; };
    query(inner(q.Subquery), n.depth + 1);
    if (q.JoinSubquery) query(inner(q.JoinSubquery->Subquery), n.depth + 1);
    if (q.Joins)
      for (const auto& j : *q.Joins)
        if (j) query(inner(j->Query), n.depth + 1);
    if (q.RelatesToSet)
      for (const auto& r : *q.RelatesToSet)
        if (r) query(inner(r->Set), n.depth + 1);
  }
  return false;
}

// Converts one request for one caller. The members are references, so the claims must outlive the
// converter; the callers here use it as a temporary within a single expression. The methods that
// return a string give the refusal text, empty on success, and may leave out partly filled when
// they refuse, so a failed result has to be dropped.
struct converter {
  const std::string& team;
  const std::vector<int64_t>& domains;
  bool audit;

  // Converts a field and, through its expression, both operands by calling itself. The recursion
  // has no limit of its own and relies on the check made in top. A field with neither a name nor
  // an expression is accepted here.
  std::string field(const models::QueryField& f, engine::QueryField& out) const {
    if (!f.Field.empty() && f.Expression) return "only field name or expression can be specified same time";
    if (f.Expression && !f.AggregationFunc.empty()) return "aggregation function can't be applied to expression";
    out.Field = f.Field;
    out.Alias = f.Alias;
    out.Prefix = f.Prefix;
    out.AggregationFunc = f.AggregationFunc;
    out.BuiltinFunc = f.BuiltinFunc;
    if (f.Expression) {
      auto e = std::make_shared<engine::QueryFieldExpression>();
      // An operand left out becomes an empty engine field and raises no refusal.
      if (auto m = field(f.Expression->Left.value_or(models::QueryField{}), e->Left); !m.empty()) return m;
      if (auto m = field(f.Expression->Right.value_or(models::QueryField{}), e->Right); !m.empty()) return m;
      e->Operator = f.Expression->Operator;
      e->Alias = f.Expression->Alias;
      out.Expression = std::move(e);
    }
    return "";
  }

  // The caller's scope for a joined table: the full-audit right lifts it for the audit table
  // alone, whatever the level it is joined from reads.
  std::optional<engine::Filter> joinScope(const std::string& table) const {
    auto f = ConvertFilterFromRequest(nullptr, team, domains, audit, table);
    if (!f.ok()) return engine::Filter{.TeamID = team};
    return std::move(*f);
  }

  // Appends to out, and treats an absent list like an empty one: a join without conditions is
  // refused. A missing side of a condition becomes an empty string.
  std::string conditions(const std::optional<std::vector<std::optional<models::QueryJoinCondition>>>& in,
                         std::vector<engine::JoinCondition>& out) const {
    if (!in || in->empty()) return std::string(kNoCondition);
    if (auto m = nullIn(in, "conditions"); !m.empty()) return m;
    for (const auto& c : *in) out.push_back({c->Left.value_or(""), c->Right.value_or(""), c->Condition});
    return "";
  }

  // A request query as it came: its nesting is bounded before any level is converted.
  std::string top(const models::Query& q, engine::Query& out, svc::LoadImagesSettings* flags) const {
    if (tooDeep(q)) return core::Sprintf("query nesting deeper than %d levels", kMaxNesting);
    return query(q, out, flags);
  }

  // Converts one level and calls itself for the subquery, the related sets and the joined queries.
  // The first refusal found at any depth is returned unchanged, so its text does not say which
  // level it came from. Enter through top, since nothing here limits the depth.
  std::string query(const models::Query& q, engine::Query& out, svc::LoadImagesSettings* flags) const {
    if (q.Table.empty() && !q.Subquery) return "table or subquery should be specified";
    if (!q.Fields || q.Fields->empty()) return "at least one field should be specified";
    // A level may omit its filter only if something else narrows it or feeds it: a subquery, a
    // non-empty list of set relations, or a joined subquery. A plain table with just JoinTable or
    // Joins still needs one.
    if (!q.Filter && !q.Subquery && !(q.RelatesToSet && !q.RelatesToSet->empty()) && !q.JoinSubquery)
      return "filter or at least one relation to set should be specified";
    // Must come before the loops below, which dereference the elements of these four lists
    // unchecked. Absent lists pass, and when several hold nulls the first in this order is named.
    for (const auto& [m, name] : {std::pair{nullIn(q.Fields, "fields"), 0},
                                  {nullIn(q.Joins, "joins"), 0},
                                  {nullIn(q.OrderBy, "orderBy"), 0},
                                  {nullIn(q.RelatesToSet, "relatesToSet"), 0}})
      if (!m.empty()) return m;
    if (q.Distinct) out.Distinct();
    std::vector<engine::QueryField> fields;
    for (const auto& f : *q.Fields) {
      engine::QueryField ef;
      if (auto m = field(*f, ef); !m.empty()) return m;
      // Only the top level receives flags, as the recursive calls pass null. Selecting
      // thumbnail_url inside a subquery alone therefore does not turn thumbnail loading on; the
      // outer query has to select it too. Names used inside an expression are not looked at
      // either, because only the field's own name is compared.
      if (flags) {
        if (f->Field == "snapshot_url" || f->Field == "original_snapshot_url" || f->Field == "rectangle.x")
          flags->LoadSnapshots = true;
        if (f->Field == "thumbnail_url") flags->LoadThumbnails = true;
        if (f->Field == "meta") flags->LoadMetainfo = true;
      }
      fields.push_back(std::move(ef));
    }
    out.Select(std::move(fields));
    // When both a subquery and a table are given, the subquery is the source that gets read.
    if (q.Subquery) {
      engine::Query sub;
      if (auto m = query(*q.Subquery, sub, nullptr); !m.empty()) return m;
      out.FromSubquery(std::move(sub), q.SubqueryAlias);
    } else {
      out.FromTable(q.Table);
    }
    // Every level that reads a table is held to the caller's scope; a level over a subquery
    // reads rows already held to it.
    if (!q.Subquery || q.Filter) {
      auto f = ConvertFilterFromRequest(q.Filter ? &*q.Filter : nullptr, team, domains, audit, q.Table);
      if (!f.ok()) return f.error().Message();
      out.Where(std::move(*f));
    }
    if (q.RelatesToSet && !q.RelatesToSet->empty()) {
      std::vector<engine::RelationToSet> rels;
      for (const auto& r : *q.RelatesToSet) {
        engine::Query set;
        // A relation without a set is converted as an empty query, which is refused with the table
        // or subquery message, so no separate null check is needed.
        if (auto m = query(r->Set ? *r->Set : models::Query{}, set, nullptr); !m.empty()) return m;
        // The set is moved into a shared constant query, so it cannot be altered through the
        // relation once it is attached.
        rels.push_back({r->Fields.value_or(std::vector<std::string>{}), r->Relation,
                        std::make_shared<const engine::Query>(std::move(set))});
      }
      out.RelatesToSet(std::move(rels));
    }
    if (q.GroupBy && !q.GroupBy->empty()) out.GroupBy(*q.GroupBy);
    if (q.Having) {
      engine::Having h;
      // A missing field in the having clause is converted as an empty field and is not refused.
      if (auto m = field(q.Having->Field.value_or(models::QueryField{}), h.Field); !m.empty()) return m;
      h.Operation = q.Having->Op;
      h.Prefix = q.Having->Prefix;
      h.Value = EngineValue(q.Having->Value);
      out.Having(std::move(h));
    }
    // Limit and offset are handed on as they came, with no bounds applied at this level.
    out.Limit(q.Limit).Offset(q.Offset);
    if (q.OrderBy) {
      std::vector<engine::Sort> sorts;
      for (const auto& s : *q.OrderBy) sorts.push_back({s->Field.value_or(""), s->Desc});
      out.OrderBy(std::move(sorts));
    }
    if (q.JoinTable) {
      std::vector<engine::JoinCondition> conds;
      if (auto m = conditions(q.JoinTable->Conditions, conds); !m.empty()) return m;
      std::string table = q.JoinTable->Table.value_or("");
      // The joined table gets a scope of its own, as the filter set on this level was built for
      // q.Table.
      out.JoinTable(q.JoinTable->JoinType, table, std::move(conds), joinScope(table));
    }
    if (q.JoinSubquery) {
      std::vector<engine::JoinCondition> conds;
      if (auto m = conditions(q.JoinSubquery->Conditions, conds); !m.empty()) return m;
      engine::Query sub;
      // As with sets, a missing subquery becomes an empty query and is refused by the nested call.
      if (auto m = query(q.JoinSubquery->Subquery ? *q.JoinSubquery->Subquery : models::Query{}, sub, nullptr);
          !m.empty())
        return m;
      out.JoinSubquery(q.JoinSubquery->JoinType, std::move(sub), q.JoinSubquery->Alias.value_or(""), std::move(conds));
    }
    if (q.Joins && !q.Joins->empty()) {
      std::vector<engine::Join> joins;
      for (const auto& j : *q.Joins) {
        engine::Join ej;
        // Conditions are checked before the source, so a join lacking both is refused for its
        // conditions.
        if (auto m = conditions(j->Conditions, ej.Conditions); !m.empty()) return m;
        if (j->Table.empty() && !j->Query) return "query or table should be specified for join";
        ej.Type = j->Type;
        ej.Alias = j->Alias;
        ej.Table = j->Table;
        // Only a joined table needs a scope here; a joined query receives its own while it is
        // converted below. A join that names both a table and a query is passed on with both.
        if (!j->Table.empty()) ej.Scope = joinScope(j->Table);
        if (j->Query) {
          engine::Query sub;
          if (auto m = query(*j->Query, sub, nullptr); !m.empty()) return m;
          ej.Query = std::make_shared<const engine::Query>(std::move(sub));
        }
        joins.push_back(std::move(ej));
      }
      out.Joins(std::move(joins));
    }
    return "";
  }
};

// Packs the rows of one query into a single JSON array, so that in a batch reply each query takes
// one element. Rows are marshaled here, so any renaming of their keys has to be done beforehand.
json::Value rowsValue(const std::vector<svc::Object>& rows) {
  json::Value::Array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.emplace_back(json::RawMessage(json::Marshal(r)));
  return a;
}

// The single-query counterpart of rowsValue: the rows themselves are the elements of the result,
// with no outer array per query. Three rows give a result of three elements here, where a batch of
// one query would give one element holding three.
std::vector<json::Value> rowsList(const std::vector<svc::Object>& rows) {
  std::vector<json::Value> a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.emplace_back(json::RawMessage(json::Marshal(r)));
  return a;
}

models::Error errorOf(std::string message) {
  models::Error e;
  e.Message = std::move(message);
  return e;
}

// The 400 reply for a request refused before it reached the store; it carries a message and leaves
// the query preview unset.
Responder queryErrorReply(std::string message) {
  models::QueryError e;
  e.ErrorMessage = std::move(message);
  auto r = ops::NewExecuteQueryBadRequest();
  r->Payload = std::move(e);
  return r;
}

// A result over the bound of a reply: refused whole, never cut.
class resultTooLarge final : public openapi::Responder {
 public:
  void WriteResponse(openapi::ResponseSink& w, std::string_view) override {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(413);
    (void)openapi::WriteJSONPayload(w, errorOf(pkg::storage::ErrResultTooLarge.Message()));
  }
};

// A result the process has no room to hold now: refused as a body over its budget is.
class resultOverBudget final : public openapi::Responder {
 public:
  void WriteResponse(openapi::ResponseSink& w, std::string_view) override {
    w.SetHeader("Content-Type", "application/json");
    w.WriteHeader(503);
    (void)openapi::WriteJSONPayload(w, errorOf("Service Unavailable"));
  }
};

// A statement the store refused is the caller's (400 with the server's message and the
// statement), and so is a query the statement builder refused for what it names, a table in
// a letter case of its own among them (400 with the builder's message); a result too large to
// answer is 413, one the process cannot hold now 503; anything else is ours (500).
Responder convertToQueryError(const core::Error& err) {
  if (core::errors::Is(err, pkg::storage::ErrResultTooLarge)) return std::make_unique<resultTooLarge>();
  if (core::errors::Is(err, http::ErrBodyBudget)) return std::make_unique<resultOverBudget>();
  if (auto* refused = core::errors::As<engine::RefusedQuery>(err)) return queryErrorReply(refused->Message());
  if (auto* qe = core::errors::As<engine::QueryError>(err)) {
    models::QueryError e;
    e.ErrorMessage = qe->ErrorMessage;
    e.QueryPreview = qe->QueryPreview;
    auto r = ops::NewExecuteQueryBadRequest();
    r->Payload = std::move(e);
    return r;
  }
  auto r = ops::NewExecuteQueryInternalServerError();
  // The cause is kept out of the reply. The routes log a service error before they call this, so a
  // new caller should do the same or the cause is lost.
  r->Payload = errorOf("internal server error");
  return r;
}

// Holds the collaborators of all the routes. The methods are const and keep nothing between
// requests; the pointers are filled in by bindApi before any route is bound.
class handler {
 public:
  std::shared_ptr<svc::Service> service;
  std::shared_ptr<AccountClient> accounts;
  std::shared_ptr<VMSManagerClient> vms;
  std::shared_ptr<metrics::prometheus::Registry> registry;

  Responder executeQuery(ops::ExecuteQueryParams p, const std::any& principal) const {
    const auto* caller = claimsOf(principal);
    // An error that matches none of the known kinds, so the caller sees a plain 500.
    if (!caller) return convertToQueryError(core::errors::New("no caller"));
    const auto& claims = *caller;
    auto log = pkg::logger::Log().With("team_id", claims.TeamID);
    log.Debug("trying to execute query");
    std::string token = TokenFromHeader(p.Authorization);
    Converted conv;
    const models::Query& rq = *p.Query;
    // The settings are gathered during the conversion and decide below which images and metadata
    // the service is asked to load.
    if (auto m = converter{claims.TeamID, claims.Domains, claims.CanViewFullAudit}.top(rq, conv.query, &conv.settings);
        !m.empty()) {
      log.With("error", m).Error("failed to convert query from request");
      return queryErrorReply(m);
    }
    // The timing starts after the conversion, so refused requests are not recorded, and the
    // measured span covers the service call alone.
    auto start = core::Now();
    auto res = service->ExecuteQuery(p.HTTPRequest->Context(), conv.query, conv.settings.LoadSnapshots,
                                     conv.settings.LoadThumbnails, conv.settings.LoadMetainfo, token);
    // Recorded before the outcome is tested, so failed executions count too; a null error marks
    // success.
    registry->RegisterExecQueryRequestDuration(res.ok() ? nullptr : res.error(), core::Now().Sub(start));
    if (!res.ok()) {
      log.WithFields({{"error", res.error()}, {"query", conv.query.MarshalJSON()}}).Error("query execution failed");
      return convertToQueryError(res.error());
    }
    // Has to happen before rowsList, which freezes the rows as marshaled text.
    if (rq.View == "fields") replaceEventKeysWithFields(res->rows, res->descriptors);
    models::QueryResult out;
    out.Result = rowsList(res->rows);
    out.Total = res->total;
    log.Debug("query successfully executed");
    auto r = ops::NewExecuteQueryOK();
    r->Payload = std::move(out);
    return r;
  }

  Responder executeBatchQuery(ops::ExecuteBatchQueryParams p, const std::any& principal) const {
    const auto* caller = claimsOf(principal);
    if (!caller) return convertToQueryError(core::errors::New("no caller"));
    const auto& claims = *caller;
    auto log = pkg::logger::Log().With("team_id", claims.TeamID);
    log.Debug("trying to execute batch query");
    std::string token = TokenFromHeader(p.Authorization);
    // Checked before any conversion work: 100 queries pass, 101 are refused whole.
    if (p.Batch.size() > kMaxBatchQueries)
      return queryErrorReply(core::Sprintf("at most %d queries in a batch", kMaxBatchQueries));
    // The queries are kept after the conversion because each one's View is needed when the results
    // are shaped. They are wrapped as optionals to fit convertQueriesFromRequest, which the report
    // route also uses.
    std::vector<std::optional<models::Query>> batch;
    for (auto& q : p.Batch) batch.emplace_back(q);
    std::vector<svc::BatchItem> items;
    if (auto m = convertQueriesFromRequest(batch, claims.TeamID, claims.Domains, claims.CanViewFullAudit, items);
        !m.empty()) {
      log.With("error", m).Error("failed to convert queries batch from request");
      return queryErrorReply(m);
    }
    auto start = core::Now();
    auto res = service->ExecuteBatchQuery(p.HTTPRequest->Context(), items, token, std::nullopt);
    registry->RegisterExecQueryRequestDuration(res.ok() ? nullptr : res.error(), core::Now().Sub(start));
    if (!res.ok()) {
      log.WithError(res.error()).Error("batch execution failed");
      return convertToQueryError(res.error());
    }
    models::QueryResult out;
    // Makes the list present even if there are no results, so it is an empty list instead of an
    // unset one.
    out.Result.emplace();
    // Results are matched to queries by position, so the items, the batch and the returned rows
    // must keep one order.
    for (size_t i = 0; i < res->rows.size(); ++i) {
      auto& rows = res->rows[i];
      if (!rows) {
        // A query without rows data keeps its place as null. If the second of three has none, the
        // reply is an array, null, an array, and the caller can still match by index.
        out.Result->emplace_back(nullptr);
        continue;
      }
      if (batch[i] && batch[i]->View == "fields") replaceEventKeysWithFields(*rows, res->descriptors);
      out.Result->push_back(rowsValue(*rows));
    }
    log.Debug("batch successfully executed");
    auto r = ops::NewExecuteBatchQueryOK();
    r->Payload = std::move(out);
    return r;
  }

  // Converts exactly as execution does, scope included, then asks the service for the statement
  // text and arguments instead of rows. No image flags are collected, since no rows are loaded.
  Responder getQueryPreview(ops::GetQueryPreviewParams p, const std::any& principal) const {
    const auto* caller = claimsOf(principal);
    if (!caller) return convertToQueryError(core::errors::New("no caller"));
    const auto& claims = *caller;
    auto log = pkg::logger::Log().With("team_id", claims.TeamID);
    log.Debug("trying to get query preview");
    engine::Query q;
    if (auto m = converter{claims.TeamID, claims.Domains, claims.CanViewFullAudit}.top(*p.Query, q, nullptr);
        !m.empty()) {
      log.With("error", m).Error("failed to convert query from request");
      auto r = ops::NewGetQueryPreviewBadRequest();
      r->Payload = errorOf(m);
      return r;
    }
    auto res = service->GetQueryPreview(p.HTTPRequest->Context(), q);
    if (!res.ok()) {
      log.WithError(res.error()).Error("query preview rendering failed");
      return convertToQueryError(res.error());
    }
    models::QueryPreview out;
    out.Text = res->text;
    out.Args.emplace();
    // Each argument is marshaled on its own, so a number stays a number and a string stays quoted
    // in the list.
    for (const auto& a : res->args) out.Args->emplace_back(json::RawMessage(json::Marshal(a)));
    log.Debug("successfully got query preview");
    auto r = ops::NewGetQueryPreviewOK();
    r->Payload = std::move(out);
    return r;
  }

  // Takes no principal, so no claims take part. An absent limit is passed to the service as 0.
  Responder securedGetTeams(ops::SecuredGetTeamsParams p) const {
    auto log = pkg::logger::Log();
    log.Debug("trying to get teams (secured)");
    auto res = service->SecuredGetTeams(p.Limit.value_or(0));
    if (!res.ok()) {
      log.WithError(res.error()).Error("failed to get teams (secured)");
      auto r = ops::NewSecuredGetTeamsInternalServerError();
      r->Payload = errorOf("internal server error");
      return r;
    }
    models::TeamsList teams;
    for (auto& t : *res) teams.push_back(std::move(t));
    log.Debug("successfully got teams (secured)");
    auto r = ops::NewSecuredGetTeamsOK();
    r->Payload = std::move(teams);
    return r;
  }

  // The common part of both report routes, after the scope was chosen.
  Responder report(openapi::ServerRequest* http, const models::ReportFilters& body, const std::string& preset,
                   const std::string& team, const std::vector<int64_t>& domains, bool audit, const std::string& token,
                   std::optional<int64_t> cloud_user_id, const logging::Logger& log, bool domains_first,
                   int64_t cloud_id) const {
    auto internal = [] {
      auto r = ops::NewGetReportDataInternalServerError();
      r->Payload = errorOf("internal server error");
      return Responder(std::move(r));
    };
    auto bad = [](std::string m) {
      auto r = ops::NewGetReportDataBadRequest();
      r->Payload = errorOf(std::move(m));
      return Responder(std::move(r));
    };
    const auto& builders = reportBuilders();
    // The preset is resolved before the camera and account lookups, so an unknown one is answered
    // with 404 without any outside call.
    auto it = builders.find(preset);
    if (it == builders.end()) {
      log.Error("preset not found");
      auto r = ops::NewGetReportDataNotFound();
      r->Payload = errorOf("preset not found");
      return r;
    }
    // Each site is one call to the VMS manager.
    if (body.Sites && body.Sites->size() > kMaxReportSites)
      return bad(core::Sprintf("at most %d sites in a report", kMaxReportSites));
    // A working copy, because the body is constant and the cameras of the sites are merged into
    // the clauses.
    Clauses clauses = body.Clauses;
    if (body.Sites && !body.Sites->empty()) {
      std::vector<std::string> cameras;
      for (const auto& site : *body.Sites) {
        auto ids = vms->GetVsaasSiteCamerasIDs(site);
        // One failed site fails the whole report, so it never comes back with a site silently left
        // out after an error.
        if (!ids.ok()) {
          log.WithFields({{"site_id", site}, {"error", ids.error()}}).Error("failed to fetch site cameras");
          return internal();
        }
        cameras.insert(cameras.end(), ids->begin(), ids->end());
      }
      if (auto m = appendSitesCamerasToClauses(clauses, cameras); !m.empty()) {
        log.With("error", m).Error("failed to append sites cameras to clauses");
        return bad(m);
      }
    }
    std::vector<int64_t> scope = domains;
    // With domains_first set, the domains shared with the cloud user replace the ones passed in;
    // they are not merged. This must be settled before the conversion, which writes the scope into
    // each query.
    if (domains_first) {
      auto shared = accounts->GetSharedUserDomains(http->Context(), cloud_id);
      if (!shared.ok()) {
        log.WithFields({{"cloud_id", std::to_string(cloud_id)}, {"error", shared.error()}})
            .Error("failed to fetch shared domains");
        return bad("failed to fetch shared domains");
      }
      scope = std::move(*shared);
    }
    auto queries = it->second(body.Period.value_or(models::TimePeriod{}), clauses);
    std::vector<std::optional<models::Query>> batch(queries.begin(), queries.end());
    std::vector<svc::BatchItem> items;
    // Preset queries take the same path as queries sent by a caller, so the nesting limit and the
    // scope hold for them too.
    if (auto m = convertQueriesFromRequest(batch, team, scope, audit, items); !m.empty()) {
      log.With("error", m).Error("failed to convert queries batch parameters");
      return bad(m);
    }
    auto start = core::Now();
    auto res = service->ExecuteBatchQuery(http->Context(), items, token, cloud_user_id);
    registry->RegisterExecQueryRequestDuration(res.ok() ? nullptr : res.error(), core::Now().Sub(start));
    if (!res.ok()) {
      log.WithError(res.error()).Error("failed to execute query for report");
      return convertToQueryError(res.error());
    }
    models::QueryResult out;
    out.Result.emplace();
    for (auto& rows : res->rows) {
      if (!rows) {
        out.Result->emplace_back(nullptr);
        continue;
      }
      // One View from the body applies to all queries of the report, unlike a batch, where each
      // query carries its own.
      if (body.View == "fields") replaceEventKeysWithFields(*rows, res->descriptors);
      out.Result->push_back(rowsValue(*rows));
    }
    auto r = ops::NewGetReportDataOK();
    r->Payload = std::move(out);
    return r;
  }

  Responder getReportDataByPresetID(ops::GetReportDataParams p, const std::any& principal) const {
    const auto* caller = claimsOf(principal);
    if (!caller) return convertToQueryError(core::errors::New("no caller"));
    const auto& claims = *caller;
    auto log = pkg::logger::Log().WithFields({{"team_id", claims.TeamID}, {"preset_id", p.PresetID}});
    log.Debug("trying to get report data");
    // The scope comes from the claims. Without a cloud user and with domains_first off, the
    // accounts client is not called.
    return report(p.HTTPRequest, *p.Body, p.PresetID, claims.TeamID, claims.Domains, claims.CanViewFullAudit,
                  TokenFromHeader(p.Authorization), std::nullopt, log, false, 0);
  }

  // Team and user come from the request parameters here instead of claims. The user is first
  // resolved to a cloud id, which then selects the domains the report may read.
  Responder securedGetReportDataByPresetID(ops::SecuredGetReportDataParams p) const {
    auto log = pkg::logger::Log().WithFields({{"team_id", p.TeamID}, {"user_id", p.UserID}, {"preset_id", p.PresetID}});
    log.Debug("trying to get report data");
    auto cloud = accounts->GetUserByID(p.HTTPRequest->Context(), p.UserID);
    if (!cloud.ok()) {
      log.WithError(cloud.error()).Error("failed to get user");
      auto r = ops::NewSecuredGetReportDataInternalServerError();
      r->Payload = errorOf("internal server error");
      return r;
    }
    // The lookup succeeded but found nobody: an id of 0 is treated as an unknown user and answered
    // with 404, apart from the 500 for a failed lookup.
    if (*cloud == 0) {
      auto r = ops::NewSecuredGetReportDataNotFound();
      r->Payload = errorOf("user not found");
      return r;
    }
    // The empty domain list is only a placeholder, since report replaces it with the shared
    // domains. The audit right is off and the token is empty on this route.
    return report(p.HTTPRequest, *p.Body, p.PresetID, p.TeamID, {}, false, "", *cloud, log, true, *cloud);
  }
};

}  // namespace

Conversion convertQueryFromRequest(const models::Query& q, const std::string& team_id,
                                   const std::vector<int64_t>& domains, bool full_audit) {
  Conversion c;
  Converted out;
  c.failure = converter{team_id, domains, full_audit}.top(q, out.query, &out.settings);
  // Either failure has text or converted is set, never both, so a half-built query cannot reach
  // the caller.
  if (c.failure.empty()) c.converted = std::move(out);
  return c;
}

// Converts in order and stops at the first refusal, returning its text. By then out holds the
// items before the refused one, so it is usable only when the returned string is empty. On success
// out has one item per input, at the same index.
std::string convertQueriesFromRequest(const std::vector<std::optional<models::Query>>& qs, const std::string& team_id,
                                      const std::vector<int64_t>& domains, bool full_audit,
                                      std::vector<svc::BatchItem>& out) {
  out.clear();
  for (const auto& q : qs) {
    if (!q) return "null element in batch";
    auto c = convertQueryFromRequest(*q, team_id, domains, full_audit);
    if (!c.converted) return c.failure;
    out.push_back({std::make_shared<const engine::Query>(std::move(c.converted->query)), c.converted->settings});
  }
  return "";
}

// Renames stored keys to their descriptor names, in place. With a descriptor named color whose key
// is f1, a row {"f1": "red"} becomes {"color": "red"}; keys that no descriptor mentions stay as
// they are.
void replaceEventKeysWithFields(std::vector<svc::Object>& rows, const engine::EventsFieldsDescriptors& descriptors) {
  // The descriptors are indexed by name, so this turns them round. Several names may share a key,
  // hence a list for each.
  std::unordered_map<std::string, std::vector<std::string>> byKey;
  for (const auto& [name, d] : descriptors) byKey[d.Key].push_back(name);
  for (auto& row : rows) {
    if (!row.map()) continue;
    // The loop adds and removes keys of the row, so it walks a copy of the entries. Iterating the
    // row's own map while changing it could invalidate the iterators, and the copy also keeps
    // freshly added names from being visited.
    std::vector<std::pair<std::string, cast::Value>> entries(row.map()->begin(), row.map()->end());
    for (auto& [key, value] : entries) {
      auto it = byKey.find(key);
      if (it == byKey.end()) continue;
      cast::Value current = value;
      for (const auto& name : it->second) {
        const auto& d = descriptors.at(name);
        if (d.Type == "json" && current.kind() == cast::Kind::kString) {
          cast::Value parsed;
          // Unmarshal returns an error that tests false on success. The text {"a":1} is thus
          // replaced by an object, while text that does not parse stays a string.
          if (!json::Unmarshal(current.AsText(), parsed)) current = parsed;
        }
        if (name != key) {
          row.Put(name, current);
          row.Remove(key);
        }
      }
    }
  }
}

// Widens the camera clause by the given ids, so cameras already named there and those of the sites
// are both covered. Returns a refusal text, empty on success. Ids are not deduplicated.
std::string appendSitesCamerasToClauses(Clauses& clauses, const std::vector<std::string>& cameras) {
  if (cameras.empty()) return "";
  json::Value::Array ids(cameras.begin(), cameras.end());
  auto it = clauses.find("camera");
  if (it == clauses.end()) {
    models::Clause c;
    c.Field = "camera";
    c.Op = "in";
    c.Value = std::move(ids);
    clauses.emplace("camera", std::move(c));
    return "";
  }
  auto& c = it->second;
  if (c.Op == "eq") {
    if (!c.Value.IsString()) return core::Sprintf("invalid clause value %v for EQ operation", json::Marshal(c.Value));
    // An equality on A with site cameras B and C becomes an "in" over B, C, A. The type check
    // above runs before anything is changed, so a refused clause keeps its old form.
    ids.push_back(c.Value);
    c.Op = "in";
    c.Value = std::move(ids);
  } else if (c.Op == "in") {
    if (!c.Value.IsArray()) return core::Sprintf("invalid clause value %v for IN operation", json::Marshal(c.Value));
    // The list is extended in place: "in" over A with B and C added gives A, B, C.
    auto& list = c.Value.MutableArray();
    list.insert(list.end(), ids.begin(), ids.end());
  }
  return "";
}

void bindApi(restapi::TarvoDataQueryAPI& api, std::shared_ptr<svc::Service> service,
             std::shared_ptr<AccountClient> accounts, std::shared_ptr<VMSManagerClient> vms,
             std::shared_ptr<metrics::prometheus::Registry> registry) {
  // Each route's function captures this pointer by value, so the handler lives as long as any of
  // them does.
  auto h = std::make_shared<handler>();
  h->service = std::move(service);
  h->accounts = std::move(accounts);
  h->vms = std::move(vms);
  h->registry = std::move(registry);
  api.QueryExecuteQueryHandler = std::make_shared<ops::ExecuteQueryHandlerFunc>(
      [h](ops::ExecuteQueryParams p, const std::any& a) { return h->executeQuery(std::move(p), a); });
  api.QueryExecuteBatchQueryHandler = std::make_shared<ops::ExecuteBatchQueryHandlerFunc>(
      [h](ops::ExecuteBatchQueryParams p, const std::any& a) { return h->executeBatchQuery(std::move(p), a); });
  api.QueryGetQueryPreviewHandler = std::make_shared<ops::GetQueryPreviewHandlerFunc>(
      [h](ops::GetQueryPreviewParams p, const std::any& a) { return h->getQueryPreview(std::move(p), a); });
  api.QueryGetReportDataHandler = std::make_shared<ops::GetReportDataHandlerFunc>(
      [h](ops::GetReportDataParams p, const std::any& a) { return h->getReportDataByPresetID(std::move(p), a); });
  // The two secured routes are bound without a principal, so their handlers receive the parameters
  // alone.
  api.QuerySecuredGetTeamsHandler = std::make_shared<ops::SecuredGetTeamsHandlerFunc>(
      [h](ops::SecuredGetTeamsParams p) { return h->securedGetTeams(std::move(p)); });
  api.QuerySecuredGetReportDataHandler = std::make_shared<ops::SecuredGetReportDataHandlerFunc>(
      [h](ops::SecuredGetReportDataParams p) { return h->securedGetReportDataByPresetID(std::move(p)); });
}

}  // namespace tarvodata::internal::app::query::rest::query
