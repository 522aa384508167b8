/*
 * Implements scripted clients and an in-process server for exercising the query routes. Several
 * methods log their arguments first, then return a configured error if one is set, and otherwise
 * hand back canned data. API::Do joins the parts: its first call wires the doubles into real
 * services, binds the routes and starts a loopback server, while later calls only send requests.
 * Client pointers and the token check must therefore be replaced before that first call, whereas
 * the data inside a double can change between requests.
 */
#include "tarvodata/internal/app/query/rest/query/testing/fakes.h"

#include "platform/io/io.h"
#include "tarvodata/internal/app/query/field/field.h"
#include "tarvodata/internal/app/query/heatmap/heatmap.h"
#include "tarvodata/internal/app/query/rest/heatmap/heatmap.h"
#include "tarvodata/internal/app/query/rest/query/query.h"
#include "tarvodata/internal/app/query/rest/rest.h"
#include "tarvodata/internal/app/query/rest/restapi/operations.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"

namespace tarvodata::internal::app::query::rest::query::testing {

namespace net = pkg::client::tarvonet;

// The statement is logged before an answer is chosen, so a query that fails still shows up in
// Seen(). `real` wins over `answer`, and with neither set the result is a successful, empty row
// set.
core::Result<std::vector<engine::Object>> RecordingEngine::Exec(const engine::EventsTables& t,
                                                                const engine::EventsFieldsDescriptors& d,
                                                                const engine::Query& q,
                                                                pkg::storage::ResultBudget* budget) const {
  {
    // The lock covers only the append. Holding it during the query would serialise parallel
    // queries and would deadlock an `answer` callback that calls Seen().
    std::lock_guard l(mu_);
    seen_.push_back(q.MarshalJSON());
  }
  if (real) return real->Exec(t, d, q, budget);
  if (answer) return answer(q);
  return std::vector<engine::Object>{};
}

// Previews are not logged and never consult `answer`; without `real` each query gets the same
// fixed statement.
core::Result<engine::QueryPreview> RecordingEngine::GetQueryPreview(const engine::EventsTables& t,
                                                                    const engine::EventsFieldsDescriptors& d,
                                                                    const engine::Query& q) const {
  if (real) return real->GetQueryPreview(t, d, q);
  return engine::QueryPreview{"SELECT 1", {}};
}

std::vector<std::string> RecordingEngine::Seen() const {
  std::lock_guard l(mu_);
  return seen_;
}

// Succeeds even when `fail` is set, as does GetFieldsValuesTranslations; `fail` governs only the
// descriptors and the tables.
core::Result<pkg::storage::datatype::StorageColumnsTypes> Dictionary::GetSchemaColumns() {
  return pkg::storage::datatype::StorageColumnsTypes{};
}
core::Result<engine::EventsFieldsDescriptors> Dictionary::GetFieldsDescriptors() {
  if (fail) return fail;
  return descriptors;
}
core::Result<pkg::client::dictionary::FieldsValuesTranslations> Dictionary::GetFieldsValuesTranslations() {
  return translations;
}
core::Result<engine::EventsTables> Dictionary::GetEventsTables() {
  if (fail) return fail;
  return tables;
}

// The call is logged before the failure check, so a refused lookup still leaves its entry, such as
// "facesByUser:7" for id 7. The differing prefixes show whether the lookup went by user id or by
// token.
core::Result<std::vector<net::DetectorItemList>> Cloud::GetFacesListsByUserID(int64_t id) {
  calls.push_back("facesByUser:" + std::to_string(id));
  if (listsFail) return listsFail;
  return faces;
}
core::Result<std::vector<net::DetectorItemList>> Cloud::GetFacesLists(const std::string& t) {
  calls.push_back("faces:" + t);
  if (listsFail) return listsFail;
  return faces;
}
core::Result<std::vector<net::DetectorItemList>> Cloud::GetLPRListsByUserID(int64_t id) {
  calls.push_back("lprsByUser:" + std::to_string(id));
  if (listsFail) return listsFail;
  return lprs;
}
core::Result<std::vector<net::DetectorItemList>> Cloud::GetLPRLists(const std::string& t) {
  calls.push_back("lprs:" + t);
  if (listsFail) return listsFail;
  return lprs;
}
core::Result<std::vector<net::FacePreview>> Cloud::GetFacesPreviews(
    const std::optional<std::vector<std::string>>& ids) {
  // An absent id list and an empty one both log "previews:0"; three ids log "previews:3". The ids
  // do not filter what is returned.
  calls.push_back("previews:" + std::to_string(ids ? ids->size() : 0));
  if (previewsFail) return previewsFail;
  return previews;
}
core::Result<std::vector<net::Domain>> Cloud::GetDomains(const std::string& t) {
  calls.push_back("domains:" + t);
  return domains;
}
core::Result<std::map<std::string, net::Camera>> Cloud::GetDomainCameras(int64_t, const std::string&) {
  return std::map<std::string, net::Camera>{};
}
core::Result<std::vector<net::DomainField>> Cloud::GetDomainFields(int64_t) { return std::vector<net::DomainField>{}; }

core::Result<std::pair<std::string, std::string>> Video::GetEventSnapshotURL(const std::string& token, int64_t domain,
                                                                             const std::string& camera, core::Time at,
                                                                             const pkg::client::tarvonext::ROI* roi) {
  // Values follow the field order of Call, where camera precedes domain, not the parameter order.
  // The region is copied because the pointer belongs to the caller and may not outlive the call;
  // null becomes an empty optional.
  calls.push_back({token, camera, domain, at, roi ? std::optional(*roi) : std::nullopt});
  if (fail) return fail;
  std::string plain = "https://relay/" + camera + "?t=" + at.FormatRFC3339Nano();
  // The first URL carries the region's parameters and the second never does; without a region the
  // two are equal.
  return std::pair{roi ? plain + "&" + roi->ToQueryParams() : plain, plain};
}
core::Result<std::shared_ptr<pkg::client::tarvonext::HeatMap>> Video::GetHeatMap(const std::string& token,
                                                                                 int64_t domain,
                                                                                 const std::string& node,
                                                                                 const std::string& device,
                                                                                 const engine::TimePeriod& period) {
  heatCalls.push_back({token, node, device, domain, period});
  if (fail) return fail;
  auto h = std::make_shared<pkg::client::tarvonext::HeatMap>();
  // The two payloads differ, so a test can notice if picture and snapshot are swapped.
  h->Heatmap = "aGVhdA==";
  h->Snapshot = "c25hcA==";
  return h;
}

core::Result<std::vector<int64_t>> Teams::GetSharedUserDomains(const ctx::Context&, int64_t cloud) {
  // Indexing inserts an empty list for an unknown cloud id, so that case is a success with no
  // domains, unlike an unknown team below.
  return shared[cloud];
}
core::Result<rest::field::Team> Teams::GetTeamByID(const ctx::Context&, const std::string& id) {
  auto it = teams.find(id);
  if (it == teams.end()) return core::Errorf("team not found");
  return it->second;
}

core::Result<std::vector<std::shared_ptr<pkg::client::vmsmanager::VsaasSite>>> VMS::GetVsaasSites(
    const std::string& customer) {
  calls.push_back("sites:" + customer);
  return sites;
}
core::Result<std::shared_ptr<const std::vector<std::string>>> VMS::GetVsaasSiteCamerasIDs(const std::string& site) {
  calls.push_back("cameras:" + site);
  // The ids derive from the site: "s1" gives "s1-c1" and "s1-c2", whatever `sites` holds.
  return std::make_shared<const std::vector<std::string>>(std::vector<std::string>{site + "-c1", site + "-c2"});
}

core::Result<std::vector<int64_t>> Accounts::GetSharedUserDomains(const ctx::Context&, int64_t cloud) {
  if (fail) return fail;
  return shared[cloud];
}
core::Result<int64_t> Accounts::GetUserByID(const ctx::Context&, const std::string& id) {
  if (fail) return fail;
  auto it = users.find(id);
  // An unknown user is a success with cloud id 0, not an error; only `fail` makes this lookup
  // fail.
  return it == users.end() ? int64_t{0} : it->second;
}

core::Result<std::vector<std::string>> Sites::GetVsaasSiteCamerasIDs(const std::string& site) {
  auto it = cameras.find(site);
  if (it == cameras.end()) return core::Errorf("no site %s", site);
  return it->second;
}

// Registers one ready caller under the same text that Post sends by default, so simple requests
// are accepted without setup. The key is the whole header value, "Bearer " included.
API::API() {
  claims::TarvoDataClaims a;
  a.TeamID = "team-a";
  a.Domains = {1};
  callers["Bearer a"] = a;
}

Reply API::Do(const std::string& method, const std::string& target, const std::string& body,
              const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!server_) {
    // The base-class pointer lets `catalogue` stand in for `dict`; both services below get the
    // same choice.
    std::shared_ptr<pkg::test::client::DictionaryClient> d = catalogue;
    if (!d) d = dict;
    auto service = std::make_shared<app::query::query::Service>(engine, d, video, cloud);
    auto histograms = metrics::prometheus::NewPrometheusMetricsRegistry(registry);
    auto api = std::make_shared<restapi::TarvoDataQueryAPI>(std::string(Description()));
    bindApi(*api, service, accounts, sites, *histograms);
    auto fields = std::make_shared<app::query::field::Service>(engine, d, cloud, vms, vendor);
    rest::field::bindApi(*api, fields, teams, *histograms);
    rest::heatmap::bindApi(*api, std::make_shared<app::query::heatmap::Service>(video), *histograms);
    auto requests = pkg::prometheus::NewMetricsRegistry(registry, "query");
    api->AuthTokenAuth = tokenCheck;
    if (!tokenCheck) {
      // Reads `callers` on each request, so callers can be added after the server has started. An
      // unknown token still counts as applied but carries no principal, which is what gets it
      // refused. The lambda holds `this`, so the API object must stay at its address while the
      // server runs.
      api->AuthTokenAuth = [this](std::string_view token) {
        checked.emplace_back(token);
        openapi::AuthResult<std::any> r;
        r.applied = true;
        auto it = callers.find(std::string(token));
        if (it != callers.end())
          r.principal = std::any(claims::Principal(std::make_shared<const claims::TarvoDataClaims>(it->second)));
        return r;
      };
    }
    // Comes last because NewHandler initialises the API, which needs the token check and the
    // operation handlers already bound.
    server_ = std::make_unique<httptest::Server>(NewHandler(*requests, (*requests)->Handler(), api));
  }
  auto req = http::Request::New(method, server_->URL() + target, body);
  // A request that cannot be built or sent yields code 0, which no HTTP response has; a refusal
  // such as 401 is an ordinary reply.
  if (!req.ok()) return {};
  for (const auto& [k, v] : headers) req->header.Add(k, v);
  auto resp = client_.Do(*req);
  if (!resp.ok()) return {};
  return {(*resp)->status_code, *io::ReadAll(*(*resp)->body), (*resp)->header};
}

// Sends no Authorization header, and starts the server if no request has been made yet.
std::string API::Metrics() { return Do("GET", std::string(kBasePath) + "/metrics", "").body; }

}  // namespace tarvodata::internal::app::query::rest::query::testing
