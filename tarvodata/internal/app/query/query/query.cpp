/*
 * Runs event queries and completes the rows they return with data from two remote services.
 * ExecuteQuery, ExecuteBatchQuery and GetQueryPreview first read tables and field descriptors from
 * the dictionary and hand them to the engine with the query; the first two then pass the rows to
 * loadImages. That step works in place: row by row it adds list names and snapshot addresses and
 * gathers face ids, and afterwards it asks for the previews of those faces together. Dictionary
 * and engine errors end a call, while errors of the completion step are only logged.
 */
#include "tarvodata/internal/app/query/query/query.h"

#include <set>

#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::query::query {

namespace {

namespace cast = sharedutil::cast;
namespace next = pkg::client::tarvonext;
namespace net = pkg::client::tarvonet;

constexpr std::string_view kListedFace = "listed_face_detected";
constexpr std::string_view kListedLPR = "listed_lpr_detected";

// Puts the concrete query engine behind the Engine interface that the service depends on. Calls
// are forwarded unchanged, and the adapter shares ownership of the engine.
class engineAdapter final : public Engine {
 public:
  explicit engineAdapter(std::shared_ptr<const engine::QueryEngine> e) : e_(std::move(e)) {}
  core::Result<std::vector<Object>> Exec(const engine::EventsTables& t, const engine::EventsFieldsDescriptors& d,
                                         const engine::Query& q, pkg::storage::ResultBudget* budget) const override {
    return e_->Exec(t, d, q, budget);
  }
  core::Result<engine::QueryPreview> GetQueryPreview(const engine::EventsTables& t,
                                                     const engine::EventsFieldsDescriptors& d,
                                                     const engine::Query& q) const override {
    return e_->GetQueryPreview(t, d, q);
  }

 private:
  std::shared_ptr<const engine::QueryEngine> e_;
};

// What the engine needs from the dictionary besides the query. It is read anew for each service
// call, so all items of one batch work with the same tables and descriptors.
struct catalogue {
  engine::EventsTables tables;
  engine::EventsFieldsDescriptors descriptors;
};

core::Result<catalogue> readCatalogue(DictionaryClient& dict) {
  catalogue c;
  auto tables = dict.GetEventsTables();
  if (!tables.ok()) return core::Errorf("failed to get tables from dictionary: %w", tables.error());
  c.tables = std::move(*tables);
  auto d = dict.GetFieldsDescriptors();
  if (!d.ok()) return core::Errorf("failed to get events fields descriptor from dictionary: %w", d.error());
  c.descriptors = std::move(*d);
  return c;
}

// Accepts a time value or text in the kDateTimeLayout form. Any other kind, and text that does not
// parse, gives no time rather than an error, so callers need to test for absence only.
std::optional<core::Time> timeAt(const Object& row, std::string_view key) {
  cast::Value v = row.GetField(key);
  if (v.kind() == cast::Kind::kTime) return v.AsTime();
  if (v.kind() != cast::Kind::kString) return std::nullopt;
  auto t = cast::ParseTime(cast::kDateTimeLayout, v.AsText());
  if (!t.ok()) return std::nullopt;
  return *t;
}

cast::Value metaValue(const std::shared_ptr<net::FaceMetaInfo>& m) {
  // A face without meta information yields a null value, and the caller still puts "meta" on its
  // row; a row with no matching preview does not get that far.
  if (!m) return nullptr;
  auto map = std::make_shared<cast::Map>();
  (*map)["name"] = m->Name;
  (*map)["comment"] = m->Comment;
  (*map)["surname"] = m->Surname;
  (*map)["title"] = m->Title;
  (*map)["additionalComment"] = m->AdditionalComment;
  (*map)["department"] = m->Department;
  (*map)["gender"] = m->Gender;
  (*map)["age"] = static_cast<long long>(m->Age);
  (*map)["thumbnail_url"] = m->ThumbnailURL;
  return cast::Value::PlainMap(std::move(map));
}

// Turns the lists into a lookup from id to name. If an id occurs twice, the later name wins.
std::map<std::string, std::string> convertDetectorItemsListToMap(const std::vector<net::DetectorItemList>& lists) {
  std::map<std::string, std::string> out;
  for (const auto& l : lists) out[l.ID] = l.Name;
  return out;
}

}  // namespace

const core::Error ErrCameraIDNotFound = core::errors::New("camera id not found at event");
const core::Error ErrTimeUTCInvalid = core::errors::New("time.utc invalid or absent");
const core::Error ErrDomainIDNotFound = core::errors::New("domain id not found at event");

std::shared_ptr<Engine> NewEngine(std::shared_ptr<const engine::QueryEngine> e) {
  return std::make_shared<engineAdapter>(std::move(e));
}

core::Result<ExecuteResult> Service::ExecuteQuery(const ctx::Context&, const engine::Query& q, bool load_snapshots,
                                                  bool load_thumbnails, bool load_metainfo,
                                                  const std::string& token) const {
  auto cat = TC_TRY(readCatalogue(*dictClient_));
  auto total = getTotal(q, cat.tables, cat.descriptors);
  if (!total.ok()) return core::Errorf("failed to get total rows count from query: %w", total.error());
  auto rows = queryEngine_->Exec(cat.tables, cat.descriptors, q);
  if (!rows.ok()) return core::Errorf("query execution failed: %w", rows.error());
  // There is no cloud user id on this path, so list names are looked up with the token even when
  // it is empty.
  loadImages({load_snapshots, load_thumbnails, load_metainfo}, *rows, token, std::nullopt);
  ExecuteResult r;
  r.rows = std::move(*rows);
  r.total = *total;
  r.descriptors = std::move(cat.descriptors);
  return r;
}

// Takes the query by value because it is changed and then moved into the counting query; the
// caller's query keeps its limit for reading the page.
core::Result<int64_t> Service::getTotal(engine::Query q, const engine::EventsTables& tables,
                                        const engine::EventsFieldsDescriptors& descriptors) const {
  // For a later page 0 means "not counted", not "no rows".
  if (q.GetOffset() != 0) return int64_t{0};
  // The page limit must go before the query is wrapped. If 250 events match and the page holds 50,
  // counting with the limit left in would give 50 instead of 250.
  q.Limit(0);
  engine::Query count;
  count.SelectRaw("count(*) AS total").FromSubquery(std::move(q), "@dataset");
  auto rows = TC_TRY(queryEngine_->Exec(tables, descriptors, count));
  if (rows.empty()) return int64_t{0};
  return rows.front().GetFieldAsInt64("total");
}

core::Result<BatchResult> Service::ExecuteBatchQuery(const ctx::Context&, const std::vector<BatchItem>& items,
                                                     const std::string& token,
                                                     std::optional<int64_t> cloud_user_id) const {
  auto cat = TC_TRY(readCatalogue(*dictClient_));
  BatchResult out;
  out.rows.reserve(items.size());
  auto log = pkg::logger::Log();
  // Counted as the rows arrive, across the items: a hundred items never hold a hundred results.
  pkg::storage::ResultBudget budget;
  // Each pass appends exactly one entry, so out.rows[i] belongs to items[i]. An item without rows
  // takes its place with an empty entry, as skipping it would shift the later ones.
  for (const auto& item : items) {
    log.With("query", item.Query->MarshalJSON()).Debug("trying to execute query");
    auto rows = queryEngine_->Exec(cat.tables, cat.descriptors, *item.Query, &budget);
    if (!rows.ok()) {
      log.WithFields({{"query", item.Query->MarshalJSON()}, {"error", rows.error()}}).Error("query execution failed");
      return core::Errorf("query execution failed: %w", rows.error());
    }
    // Rows are completed per item with that item's own settings, so face ids are merged within an
    // item but not across the batch: five items with listed faces and thumbnails wanted make five
    // preview requests.
    loadImages(item.Settings, *rows, token, cloud_user_id);
    if (rows->empty())
      out.rows.emplace_back(std::nullopt);
    else
      out.rows.emplace_back(std::move(*rows));
  }
  out.descriptors = std::move(cat.descriptors);
  return out;
}

core::Result<engine::QueryPreview> Service::GetQueryPreview(const ctx::Context&, const engine::Query& q) const {
  auto cat = TC_TRY(readCatalogue(*dictClient_));
  return queryEngine_->GetQueryPreview(cat.tables, cat.descriptors, q);
}

core::Result<std::vector<std::string>> Service::SecuredGetTeams(int64_t limit) const {
  auto tables = dictClient_->GetEventsTables();
  if (!tables.ok()) return core::Errorf("failed to get tables from dictionary: %w", tables.error());
  engine::Query q;
  q.FromTable("events").AllTeams().Distinct().SelectRaw("team__id");
  if (limit > 0) q.Limit(limit);
  // The column is named through SelectRaw, so the query runs with empty descriptors and the
  // dictionary is asked for the tables only.
  auto rows = TC_TRY(queryEngine_->Exec(*tables, {}, q));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.GetFieldAsString("team__id"));
  return out;
}

// ---- images and list names ----

std::optional<core::Time> timeUTCForEventSnapshot(const Object& row) {
  auto t = timeAt(row, "time_utc");
  std::string type = row.GetFieldAsString("detector_type");
  // For a listed event the matched event's time replaces "time_utc" altogether. If it is absent or
  // unreadable the result is empty; there is no falling back to the row's own time.
  if (type == kListedLPR || type == kListedFace) t = timeAt(row, "detector_listedItem_matched_event_time_utc");
  if (!t) return std::nullopt;
  uint64_t ns = row.GetFieldAsUint64("utc_nanoseconds");
  // Cutting to the second first keeps the fraction from being added twice: 12:00:05.250 with
  // 250000000 nanoseconds gives 12:00:05.250, not 12:00:05.500.
  return t->Truncate(core::Second).Add(core::Duration(static_cast<int64_t>(ns)));
}

std::optional<next::ROI> roiForEvent(const Object& row) {
  static constexpr std::pair<std::string_view, std::string_view> keys[] = {
      {"rectangle_x", "x ROI field absent or invalid"},
      {"rectangle_y", "y ROI field absent or invalid"},
      {"rectangle_w", "w ROI field absent or invalid"},
      {"rectangle_h", "h ROI field absent or invalid"}};
  double v[4];
  for (int i = 0; i < 4; ++i) {
    auto d = row.MustGetFieldAsFloat64(keys[i].first);
    // One unreadable side drops the whole region, since a partial rectangle cannot be used. The
    // caller then asks for the snapshot without a region.
    if (!d.ok()) {
      pkg::logger::Log().With("func", "setEventSnapshotURLFunc").Error(keys[i].second);
      return std::nullopt;
    }
    v[i] = *d;
  }
  return next::ROI{v[0], v[1], v[2], v[3]};
}

// Checks camera, time and domain in that order before the remote call and writes to the row only
// after the call succeeds, so an error leaves the row as it was.
core::Error Service::setEventSnapshotURL(Object& row, const std::string& token) const {
  auto log = pkg::logger::Log().With("func", "setEventSnapshotURLFunc");
  std::string camera = row.GetFieldAsString("camera_id");
  log.With("camera.id", camera).Trace("camera.id for event snapshot");
  if (camera.empty()) return ErrCameraIDNotFound;
  auto at = timeUTCForEventSnapshot(row);
  log.With("time_utc", at ? at->FormatRFC3339Nano() : std::string()).Trace("time.utc for event snapshot");
  if (!at) return ErrTimeUTCInvalid;
  int64_t domain = row.GetFieldAsInt64("domain__id");
  log.With("domain.id", std::to_string(domain)).Trace("domain.id for event snapshot");
  // A domain id of 0 is treated as absent.
  if (domain == 0) return ErrDomainIDNotFound;
  auto roi = roiForEvent(row);
  // A missing region is passed as a null pointer. Otherwise the pointer leads into the local
  // optional and is valid only until this method returns.
  auto urls = tarvoNextClient_->GetEventSnapshotURL(token, domain, camera, *at, roi ? &*roi : nullptr);
  log.With("snapshotURL", urls.ok() ? urls->first : std::string()).Trace("snapshot URL for event");
  if (!urls.ok()) return urls.error();
  row.Put("snapshot_url", urls->first);
  row.Put("original_snapshot_url", urls->second);
  return nullptr;
}

core::Result<std::map<std::string, std::string>> Service::getTeamFacesLists(
    const std::string& token, std::optional<int64_t> cloud_user_id) const {
  // The user id counts only when the token is empty; a token wins if both are given, and with
  // neither the request goes out with the empty token. getTeamLPRLists chooses the same way.
  auto lists = token.empty() && cloud_user_id ? tarvoNetClient_->GetFacesListsByUserID(*cloud_user_id)
                                              : tarvoNetClient_->GetFacesLists(token);
  if (!lists.ok()) return lists.error();
  return convertDetectorItemsListToMap(*lists);
}

core::Result<std::map<std::string, std::string>> Service::getTeamLPRLists(const std::string& token,
                                                                          std::optional<int64_t> cloud_user_id) const {
  auto lists = token.empty() && cloud_user_id ? tarvoNetClient_->GetLPRListsByUserID(*cloud_user_id)
                                              : tarvoNetClient_->GetLPRLists(token);
  if (!lists.ok()) return lists.error();
  return convertDetectorItemsListToMap(*lists);
}

// Handles listed face and LPR events and leaves other rows alone. It puts the list's name on the
// row and, for faces, adds the item id to face_ids for the preview request in loadImages.
void Service::addListNameForListedEvent(Object& row, const std::string& token, std::optional<int64_t> cloud_user_id,
                                        std::vector<std::string>& face_ids) const {
  std::string type = row.GetFieldAsString("detector_type");
  bool face = type == kListedFace;
  if (!face && type != kListedLPR) return;
  if (face) {
    // The id is collected before the lists are fetched, so a failed fetch costs the row its list
    // name but not its face preview.
    if (auto id = row.MustGetFieldAsString("detector_listedItem_item_id"); id.ok()) face_ids.push_back(*id);
  }
  auto lists = face ? getTeamFacesLists(token, cloud_user_id) : getTeamLPRLists(token, cloud_user_id);
  if (!lists.ok()) {
    pkg::logger::Log()
        .WithError(lists.error())
        .Error(face ? "failed to fetch faces lists from cloud" : "failed to fetch lpr lists from cloud");
    return;
  }
  auto list = row.MustGetFieldAsString("detector_listedItem_list_id");
  if (!list.ok()) return;
  if (auto it = lists->find(*list); it != lists->end()) row.Put("detector_listedItem_list_name", it->second);
}

void Service::loadImages(const LoadImagesSettings& s, std::vector<Object>& rows, const std::string& token,
                         std::optional<int64_t> cloud_user_id) const {
  std::vector<std::string> face_ids;
  for (auto& row : rows) {
    // List names are filled in whatever the settings say; the settings govern snapshots,
    // thumbnails and meta information. This call must also come before the face_ids test below, as
    // it is what fills that vector.
    addListNameForListedEvent(row, token, cloud_user_id, face_ids);
    if (s.LoadSnapshots) {
      if (auto err = setEventSnapshotURL(row, token))
        pkg::logger::Log().WithError(err).Error("failed to perform post-query operation for result row");
    }
  }
  // Without a wish for previews, or without any listed face among the rows, the remote request is
  // saved.
  if (!(s.LoadThumbnails || s.LoadMetainfo) || face_ids.empty()) return;
  // One request per result list, each id once.
  std::set<std::string> unique(face_ids.begin(), face_ids.end());
  auto previews = tarvoNetClient_->GetFacesPreviews(std::vector<std::string>(unique.begin(), unique.end()));
  if (!previews.ok()) {
    pkg::logger::Log().WithError(previews.error()).Error("failed to get face previews");
    return;
  }
  // The map points into the previews, which must therefore stay alive and unchanged until the last
  // loop is done.
  std::map<std::string, const net::FacePreview*> byID;
  for (const auto& p : *previews) byID[p.VmsID] = &p;
  pkg::logger::Log().Trace("found face previews");
  // A second pass is needed because one face may occur on several rows: an id found on three rows
  // is requested once and written three times.
  for (auto& row : rows) {
    auto id = row.MustGetFieldAsString("detector_listedItem_item_id");
    if (!id.ok()) continue;
    auto it = byID.find(*id);
    if (it == byID.end()) continue;
    if (s.LoadThumbnails) row.Put("thumbnail_url", it->second->PreviewLink);
    if (s.LoadMetainfo) row.Put("meta", metaValue(it->second->Meta));
  }
}

}  // namespace tarvodata::internal::app::query::query
