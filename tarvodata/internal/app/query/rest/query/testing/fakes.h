/*
 * Declares doubles that are steered through public fields: a test fills in rows, lists or an
 * error, sends requests through API, then reads the recorded calls. API creates each double up
 * front and shares it with the services built at the first request, so a test and the server work
 * on the same objects. Only the engine's log is guarded by a mutex; the other logs are plain
 * vectors, to be read once the request has returned.
 */
#pragma once
// Doubles of what the query routes call: an engine that records the statements it is given and
// answers scripted rows, a dictionary with a fixed catalogue, the cloud and video-server clients,
// the accounts and the VMS manager; and the whole query API over loopback HTTP.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/metrics/metrics.h"
#include "platform/openapi/security.h"
#include "tarvodata/internal/app/query/metrics/prometheus/prometheus.h"
#include "tarvodata/internal/app/query/query/query.h"
#include "tarvodata/internal/app/query/rest/field/field.h"
#include "tarvodata/internal/app/query/rest/query/query.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/client/vmsmanager/vmsmanager.h"

namespace tarvodata::internal::app::query::rest::query::testing {

namespace engine = pkg::engine;
namespace claims = pkg::auth::claims;

// Answers every query with `answer` (or the engine's own store when `real` is set).
class RecordingEngine final : public app::query::query::Engine {
 public:
  // Runs outside the engine's lock, so a callback that keeps state must guard it itself if queries
  // run in parallel.
  std::function<core::Result<std::vector<engine::Object>>(const engine::Query&)> answer;
  // When set, takes over both execution and previews, and `answer` is ignored.
  std::shared_ptr<const engine::QueryEngine> real;
  core::Result<std::vector<engine::Object>> Exec(const engine::EventsTables& t,
                                                 const engine::EventsFieldsDescriptors& d, const engine::Query& q,
                                                 pkg::storage::ResultBudget* budget) const override;
  core::Result<engine::QueryPreview> GetQueryPreview(const engine::EventsTables& t,
                                                     const engine::EventsFieldsDescriptors& d,
                                                     const engine::Query& q) const override;
  // Returns a copy taken under the lock, so the caller can walk it while queries are still
  // arriving.
  std::vector<std::string> Seen() const;

 private:
  // Mutable, like the log below, because Exec is const yet has to record.
  mutable std::mutex mu_;
  // The JSON form of each executed query, in the order the lock was taken; for parallel queries
  // that order can vary between runs.
  mutable std::vector<std::string> seen_;
};

class Dictionary final : public pkg::test::client::DictionaryClient {
 public:
  // ConvertFilterFromRequest compares a table name with "audit_events" when it decides whether the
  // full-audit right applies.
  engine::EventsTables tables = {"events", "alerts", "audit_events"};
  engine::EventsFieldsDescriptors descriptors;
  pkg::client::dictionary::FieldsValuesTranslations translations;
  // Once set, descriptors and tables fail with this error, while schema columns and translations
  // still succeed.
  core::Error fail;
  core::Result<pkg::storage::datatype::StorageColumnsTypes> GetSchemaColumns() override;
  core::Result<engine::EventsFieldsDescriptors> GetFieldsDescriptors() override;
  core::Result<pkg::client::dictionary::FieldsValuesTranslations> GetFieldsValuesTranslations() override;
  core::Result<engine::EventsTables> GetEventsTables() override;
};

// Records what reaches the cloud and the video servers.
class Cloud final : public pkg::client::tarvonet::RestClient {
 public:
  std::vector<pkg::client::tarvonet::DetectorItemList> faces, lprs;
  std::vector<pkg::client::tarvonet::FacePreview> previews;
  std::vector<pkg::client::tarvonet::Domain> domains;
  // `listsFail` covers the four face and plate list lookups together; `previewsFail` covers
  // previews alone, so lists can succeed while previews fail.
  core::Error listsFail, previewsFail;
  // Domain lookups add "domains:<token>"; camera and domain-field lookups leave no entry.
  std::vector<std::string> calls;  // "faces:<token>", "facesByUser:<id>", "lprs:..", "previews:<n>"
  core::Result<std::vector<pkg::client::tarvonet::DetectorItemList>> GetFacesListsByUserID(int64_t id) override;
  core::Result<std::vector<pkg::client::tarvonet::DetectorItemList>> GetFacesLists(const std::string& t) override;
  core::Result<std::vector<pkg::client::tarvonet::DetectorItemList>> GetLPRListsByUserID(int64_t id) override;
  core::Result<std::vector<pkg::client::tarvonet::DetectorItemList>> GetLPRLists(const std::string& t) override;
  core::Result<std::vector<pkg::client::tarvonet::FacePreview>> GetFacesPreviews(
      const std::optional<std::vector<std::string>>& ids) override;
  core::Result<std::vector<pkg::client::tarvonet::Domain>> GetDomains(const std::string& t) override;
  core::Result<std::map<std::string, pkg::client::tarvonet::Camera>> GetDomainCameras(int64_t d,
                                                                                      const std::string& t) override;
  core::Result<std::vector<pkg::client::tarvonet::DomainField>> GetDomainFields(int64_t d) override;
};

class Video final : public pkg::client::tarvonext::Client {
 public:
  // Filled by position in GetEventSnapshotURL. Swapping the two strings would still compile and
  // would silently mix up token and camera.
  struct Call {
    std::string token, camera;
    int64_t domain;
    core::Time at;
    // Empty when the caller passed no region.
    std::optional<pkg::client::tarvonext::ROI> roi;
  };
  std::vector<Call> calls;
  // Shared by snapshots and heat maps; the attempt is recorded before the error is returned.
  core::Error fail;
  // Also filled by position, with the three strings first although the method takes the domain
  // second.
  struct HeatCall {
    std::string token, node, device;
    int64_t domain;
    engine::TimePeriod period;
  };
  std::vector<HeatCall> heatCalls;
  core::Result<std::pair<std::string, std::string>> GetEventSnapshotURL(
      const std::string& token, int64_t domain, const std::string& camera, core::Time at,
      const pkg::client::tarvonext::ROI* roi) override;
  core::Result<std::shared_ptr<pkg::client::tarvonext::HeatMap>> GetHeatMap(const std::string&, int64_t,
                                                                            const std::string&, const std::string&,
                                                                            const engine::TimePeriod&) override;
};

// Serves the query routes, while Teams below serves the field routes. Each has its own `shared`
// map, so a test that covers both must fill both.
class Accounts final : public AccountClient {
 public:
  std::map<std::string, int64_t> users;  // user id -> cloud id
  // Cloud id to the domains shared with it; a missing key reads as an empty list.
  std::map<int64_t, std::vector<int64_t>> shared;
  core::Error fail;
  core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context&, int64_t cloud) override;
  core::Result<int64_t> GetUserByID(const ctx::Context&, const std::string& id) override;
};

class Teams final : public rest::field::AccountClient {
 public:
  // Keyed by team id; a lookup of an id that is not here fails with an error.
  std::map<std::string, rest::field::Team> teams;
  std::map<int64_t, std::vector<int64_t>> shared;
  core::Result<std::vector<int64_t>> GetSharedUserDomains(const ctx::Context&, int64_t cloud) override;
  core::Result<rest::field::Team> GetTeamByID(const ctx::Context&, const std::string& id) override;
};

// Backs the field service, whereas Sites below is handed to the query routes.
class VMS final : public pkg::client::vmsmanager::RestClient {
 public:
  // Returned whole for any customer; only the log shows which customer was asked for.
  std::vector<std::shared_ptr<pkg::client::vmsmanager::VsaasSite>> sites;
  std::vector<std::string> calls;
  core::Result<std::vector<std::shared_ptr<pkg::client::vmsmanager::VsaasSite>>> GetVsaasSites(
      const std::string& customer) override;
  core::Result<std::shared_ptr<const std::vector<std::string>>> GetVsaasSiteCamerasIDs(
      const std::string& site) override;
};

class Sites final : public VMSManagerClient {
 public:
  // A site without an entry is an error, while an entry with an empty list is a site with no
  // cameras.
  std::map<std::string, std::vector<std::string>> cameras;
  core::Result<std::vector<std::string>> GetVsaasSiteCamerasIDs(const std::string& site) override;
};

// The defaults double as the failure value: code 0 means that no response arrived.
struct Reply {
  int code = 0;
  std::string body;
  http::Header header;
};

// The query API as the program serves it, over the doubles; callers by token text.
class API {
 public:
  API();
  std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();
  std::shared_ptr<Dictionary> dict = std::make_shared<Dictionary>();
  std::shared_ptr<Cloud> cloud = std::make_shared<Cloud>();
  std::shared_ptr<Video> video = std::make_shared<Video>();
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
  std::shared_ptr<Sites> sites = std::make_shared<Sites>();
  std::shared_ptr<Teams> teams = std::make_shared<Teams>();
  std::shared_ptr<VMS> vms = std::make_shared<VMS>();
  std::string vendor = "default";
  // Each API object gets its own registry by default, so counts from one test do not leak into
  // another's.
  std::shared_ptr<::metrics::Registry> registry = std::make_shared<::metrics::Registry>();
  // Token text (as sent) -> caller; other tokens are refused with 401.
  std::map<std::string, claims::TarvoDataClaims> callers;
  // When set before the first request: the caller check and the dictionary the program would
  // use, in place of `callers` and `dict`.
  std::function<openapi::AuthResult<std::any>(std::string_view)> tokenCheck;
  // When non-null it replaces `dict`, and later edits to `dict` no longer reach the services.
  std::shared_ptr<pkg::test::client::DictionaryClient> catalogue;
  // Filled only by the built-in check; it stays empty when `tokenCheck` is set.
  std::vector<std::string> checked;  // tokens given to the check, in order

  // Starts serving on first use.
  Reply Do(const std::string& method, const std::string& target, const std::string& body,
           const std::vector<std::pair<std::string, std::string>>& headers = {});
  // The token goes out exactly as given, so it must include any "Bearer " prefix; an empty one
  // sends no Authorization header at all.
  Reply Post(const std::string& target, const std::string& body, const std::string& token = "Bearer a") {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (!token.empty()) h.emplace_back("Authorization", token);
    return Do("POST", target, body, h);
  }
  std::string Metrics();

 private:
  // Null until the first Do. Declared after the fields its handler uses, it is destroyed before
  // them, so `callers` and `checked` outlive the server.
  std::unique_ptr<httptest::Server> server_;
  http::Client client_;
};

}  // namespace tarvodata::internal::app::query::rest::query::testing
