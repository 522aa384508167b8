#pragma once
// Runs engine queries for the query API: the first page with its total, batches, statement
// previews and the teams that have events; result rows are completed with snapshot
// addresses, list names and face previews.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "tarvodata/internal/pkg/client/tarvonet/tarvonet.h"
#include "tarvodata/internal/pkg/client/tarvonext/tarvonext.h"
#include "tarvodata/internal/pkg/engine/query_engine.h"
#include "tarvodata/internal/pkg/test/client/client.h"

namespace tarvodata::internal::app::query::query {

namespace engine = pkg::engine;
using Object = engine::Object;

// What the service needs of the engine.
class Engine {
 public:
  virtual ~Engine() = default;
  // With a budget, the rows are read within what is left of it.
  virtual core::Result<std::vector<Object>> Exec(const engine::EventsTables& tables,
                                                 const engine::EventsFieldsDescriptors& descriptors,
                                                 const engine::Query& q,
                                                 pkg::storage::ResultBudget* budget = nullptr) const = 0;
  virtual core::Result<engine::QueryPreview> GetQueryPreview(const engine::EventsTables& tables,
                                                             const engine::EventsFieldsDescriptors& descriptors,
                                                             const engine::Query& q) const = 0;
};

// The engine of one events store as the service runs it.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<const engine::QueryEngine> e);

using DictionaryClient = pkg::test::client::DictionaryClient;
using TarvoNextClient = pkg::client::tarvonext::Client;
using TarvoNetClient = pkg::client::tarvonet::RestClient;

struct LoadImagesSettings {
  bool LoadSnapshots = false;
  bool LoadThumbnails = false;
  bool LoadMetainfo = false;
};

struct BatchItem {
  std::shared_ptr<const engine::Query> Query;
  LoadImagesSettings Settings;
};

struct ExecuteResult {
  std::vector<Object> rows;
  int64_t total = 0;
  engine::EventsFieldsDescriptors descriptors;
};

struct BatchResult {
  // One entry per item; absent when the item's query found no rows.
  std::vector<std::optional<std::vector<Object>>> rows;
  engine::EventsFieldsDescriptors descriptors;
};

// Holds its four references only; shared by every request.
class Service {
 public:
  Service(std::shared_ptr<Engine> engine, std::shared_ptr<DictionaryClient> dict, std::shared_ptr<TarvoNextClient> next,
          std::shared_ptr<TarvoNetClient> net)
      : queryEngine_(std::move(engine)),
        dictClient_(std::move(dict)),
        tarvoNextClient_(std::move(next)),
        tarvoNetClient_(std::move(net)) {}

  // The total is counted for a first page only (offset 0), before the page runs.
  core::Result<ExecuteResult> ExecuteQuery(const ctx::Context& c, const engine::Query& q, bool load_snapshots,
                                           bool load_thumbnails, bool load_metainfo, const std::string& token) const;
  // The first failing item fails the whole batch; later items do not run. The items' results
  // together are held to what one reply may carry (pkg::storage::ErrResultTooLarge).
  core::Result<BatchResult> ExecuteBatchQuery(const ctx::Context& c, const std::vector<BatchItem>& items,
                                              const std::string& token, std::optional<int64_t> cloud_user_id) const;
  core::Result<engine::QueryPreview> GetQueryPreview(const ctx::Context& c, const engine::Query& q) const;
  // Distinct team ids of the events table; a limit of 0 or less lists all.
  core::Result<std::vector<std::string>> SecuredGetTeams(int64_t limit) const;

  // Completes the rows in place; nothing here fails the query.
  void loadImages(const LoadImagesSettings& s, std::vector<Object>& rows, const std::string& token,
                  std::optional<int64_t> cloud_user_id) const;

 private:
  core::Result<int64_t> getTotal(engine::Query q, const engine::EventsTables& tables,
                                 const engine::EventsFieldsDescriptors& descriptors) const;
  core::Error setEventSnapshotURL(Object& row, const std::string& token) const;
  void addListNameForListedEvent(Object& row, const std::string& token, std::optional<int64_t> cloud_user_id,
                                 std::vector<std::string>& face_ids) const;
  core::Result<std::map<std::string, std::string>> getTeamFacesLists(const std::string& token,
                                                                     std::optional<int64_t> cloud_user_id) const;
  core::Result<std::map<std::string, std::string>> getTeamLPRLists(const std::string& token,
                                                                   std::optional<int64_t> cloud_user_id) const;

  std::shared_ptr<Engine> queryEngine_;
  std::shared_ptr<DictionaryClient> dictClient_;
  std::shared_ptr<TarvoNextClient> tarvoNextClient_;
  std::shared_ptr<TarvoNetClient> tarvoNetClient_;
};

// The snapshot time of an event row: "time_utc" (or the matched event's time of a listed
// event) to the whole second plus "utc_nanoseconds".
std::optional<core::Time> timeUTCForEventSnapshot(const Object& row);
// The crop region of an event row, or none when a rectangle value is missing.
std::optional<pkg::client::tarvonext::ROI> roiForEvent(const Object& row);

extern const core::Error ErrCameraIDNotFound;  // "camera id not found at event"
extern const core::Error ErrTimeUTCInvalid;    // "time.utc invalid or absent"
extern const core::Error ErrDomainIDNotFound;  // "domain id not found at event"

}  // namespace tarvodata::internal::app::query::query
