#include "local-tarvocloud/service/customer/store.h"

#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/service/customer/machine.h"
#include "local-tarvocloud/service/customer/store_columns.h"
#include "platform/core/strings.h"
#include "platform/db/find.h"

namespace local_tarvocloud::service::customer::store {
namespace {

using model::Site;

// A list's names after its leading "id".
std::vector<std::string_view> AllButID(std::string_view list) {
  auto names = core::strings::Split(list, ", ");
  names.erase(names.begin());
  return names;
}

// The insert of every column but the id, returning the new id.
std::string InsertStatement(std::string_view table, std::string_view list) {
  std::string cols, marks;
  int n = 0;
  for (std::string_view c : AllButID(list)) {
    if (n++) cols += ", ", marks += ", ";
    cols += c;
    marks += "$" + std::to_string(n);
  }
  return core::Sprintf("INSERT INTO %s (%s) VALUES (%s) RETURNING id", table, cols, marks);
}

const std::string& SiteSelect() {
  static const std::string sql = "SELECT " + std::string(columns::kSite) + " FROM site ";
  return sql;
}

template <class... A>
core::Result<std::vector<Site>> SelectSites(db::Queryer& q, std::string_view where, const A&... a) {
  auto rows = TC_TRY(q.Query(SiteSelect() + std::string(where), a...));
  std::vector<Site> out;
  while (rows.Next()) {
    Site& s = out.emplace_back();
    TC_CHECK(rows.Scan(s.ID, s.Status, s.DomainID, s.ArchiveDepth, s.Name, s.Description, s.Contacts, s.Address,
                       s.ErrorKey, s.ErrorDescription, s.VMSNodeName, s.CountCamerasWithFace, s.CountCamerasWithTracker,
                       s.CountCamerasWithConstRec, s.CountCamerasWithEmbeddedDetector, s.CountCamerasWithPeopleCounter,
                       s.CountCamerasWithLPR, s.Created, s.HistoryTime, s.ObjectsLimitExceededTime));
  }
  return out;
}

template <class... A>
core::Result<std::optional<Site>> SelectSite(db::Queryer& q, std::string_view where, const A&... a) {
  auto r = TC_TRY(SelectSites(q, where, a...));
  if (r.empty()) return std::optional<Site>();
  return std::optional<Site>(std::move(r.front()));
}

}  // namespace

core::Result<std::optional<Site>> getSite(db::Queryer& q, int64_t id) {
  return SelectSite(q, "WHERE id = $1 AND history_time IS NULL", id);
}

core::Result<std::optional<Site>> getSiteForUpdate(db::Queryer& q, int64_t id) {
  return SelectSite(q, "WHERE id = $1 AND history_time IS NULL FOR UPDATE", id);
}

core::Result<std::optional<Site>> getSiteWithGroups(db::Queryer& q, int64_t id) {
  auto s = TC_TRY(getSite(q, id));
  if (s) s->CameraGroups = TC_TRY(listCameraGroups(q, s->ID));
  return s;
}

core::Result<std::vector<Site>> listDomainSites(db::Queryer& q, int64_t domain_id) {
  return SelectSites(q, "WHERE domain_id = $1 AND history_time IS NULL ORDER BY name ASC", domain_id);
}

core::Result<std::vector<Site>> findSitesByName(db::Queryer& q, int64_t domain_id, const std::string& name) {
  return SelectSites(q, "WHERE name = $1 AND domain_id = $2 AND history_time IS NULL", name, domain_id);
}

core::Result<std::vector<Site>> findModifyingSites(db::Queryer& q, int64_t domain_id) {
  return SelectSites(q,
                     "WHERE domain_id = $1 AND history_time IS NULL AND status IN "
                     "('creating','updating','deleting','activating','deactivating') LIMIT 1",
                     domain_id);
}

core::Result<std::optional<Site>> findExistingSite(db::Queryer& q, int64_t domain_id, std::optional<int64_t> except) {
  for (std::string status : {"active", "error"}) {
    auto r =
        except
            ? SelectSite(q, "WHERE domain_id = $1 AND history_time IS NULL AND status = $2 AND id <> $3 LIMIT 1",
                         domain_id, status, *except)
            : SelectSite(q, "WHERE domain_id = $1 AND history_time IS NULL AND status = $2 LIMIT 1", domain_id, status);
    if (!r.ok() || r->has_value()) return r;
  }
  return std::optional<Site>();
}

core::Result<std::vector<model::SiteCameraGroup>> listCameraGroups(db::Queryer& q, int64_t site_id) {
  std::vector<model::SiteCameraGroup> out;
  {
    auto rows = TC_TRY(q.Query(
        "SELECT " + std::string(columns::kCameraGroup) + " FROM site_camera_groups WHERE site_id = $1 ORDER BY id",
        site_id));
    while (rows.Next()) {
      auto& g = out.emplace_back();
      TC_CHECK(rows.Scan(g.ID, g.SiteID, g.CamerasCount, g.PercentRecordsPerDay));
    }
  }
  for (auto& g : out)
    g.Streams = TC_TRY(db::Select<model::SiteCameraGroupStream>(
        q, "SELECT * FROM site_camera_group_streams WHERE camera_group_id = $1 ORDER BY id", g.ID));
  return out;
}

core::Error insertSite(db::Queryer& q, Site& s) {
  TC_CHECK(q.QueryRow("INSERT INTO site (name, status, description, domain_id, vms_node_name, archive_depth, "
                      "count_cams_with_face, count_cams_with_tracker, count_cams_with_const_rec, "
                      "count_cams_with_emd_detector, count_cams_with_people_counter, count_cams_with_lpr, address, "
                      "contacts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) RETURNING id, "
                      "create_time",
                      s.Name, s.Status, s.Description, s.DomainID, s.VMSNodeName, s.ArchiveDepth,
                      s.CountCamerasWithFace, s.CountCamerasWithTracker, s.CountCamerasWithConstRec,
                      s.CountCamerasWithEmbeddedDetector, s.CountCamerasWithPeopleCounter, s.CountCamerasWithLPR,
                      s.Address, s.Contacts)
               .Scan(s.ID, s.Created));
  return q
      .QueryRow("UPDATE site SET vms_node_name = $2 WHERE id = $1 RETURNING vms_node_name", s.ID,
                CreateVmsNodeName(s.DomainID, s.ID))
      .Scan(s.VMSNodeName);
}

core::Error insertCameraGroups(db::Queryer& q, int64_t site_id, std::vector<model::SiteCameraGroup>& groups) {
  static const std::string sql = InsertStatement("site_camera_groups", columns::kCameraGroup);
  for (auto& g : groups) {
    g.SiteID = site_id;
    TC_CHECK(q.QueryRow(sql, g.SiteID, g.CamerasCount, g.PercentRecordsPerDay).Scan(g.ID));
    if (!g.Streams) continue;
    for (auto& st : *g.Streams) st.CameraGroupID = g.ID;
    TC_CHECK(insertCameraGroupStreams(q, *g.Streams));
  }
  return nullptr;
}

core::Error insertCameraGroupStreams(db::Queryer& q, std::vector<model::SiteCameraGroupStream>& streams) {
  static const std::string sql = InsertStatement("site_camera_group_streams", columns::kCameraGroupStream);
  for (auto& st : streams)
    TC_CHECK(q.QueryRow(sql, st.CameraGroupID, st.Resolution, st.FPS, st.Codec, st.Bitrate, st.Detectors).Scan(st.ID));
  return nullptr;
}

core::Error updateSiteColumns(db::Queryer& q, int64_t id, const Columns& cols) {
  if (cols.empty()) return nullptr;
  std::string sql = "UPDATE site SET ";
  std::vector<db::Arg> args{db::Arg(id)};
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) sql += ", ";
    sql += cols[i].first + " = $" + std::to_string(i + 2);
    args.push_back(cols[i].second);
  }
  sql += " WHERE id = $1";
  return q.ExecArgs(sql, args).error();
}

core::Error updateSite(db::Queryer& q, const Site& s) {
  static const std::string sql = [] {
    std::string sets;
    int n = 1;  // $1 is the id
    for (std::string_view c : AllButID(columns::kSite)) {
      if (n++ > 1) sets += ", ";
      sets += std::string(c) + " = $" + std::to_string(n);
    }
    return "UPDATE site SET " + sets + " WHERE id = $1";
  }();
  return q
      .Exec(sql, s.ID, s.Status, s.DomainID, s.ArchiveDepth, s.Name, s.Description, s.Contacts, s.Address, s.ErrorKey,
            s.ErrorDescription, s.VMSNodeName, s.CountCamerasWithFace, s.CountCamerasWithTracker,
            s.CountCamerasWithConstRec, s.CountCamerasWithEmbeddedDetector, s.CountCamerasWithPeopleCounter,
            s.CountCamerasWithLPR, s.Created, s.HistoryTime, s.ObjectsLimitExceededTime)
      .error();
}

core::Error updateSiteWithGroups(db::Queryer& q, const Site& s) {
  TC_CHECK(updateSite(q, s));
  if (!s.CameraGroups) return nullptr;
  for (const auto& g : *s.CameraGroups) {
    TC_CHECK(q.Exec("UPDATE site_camera_groups SET cameras_count = $2, percent_records_per_day = $3 WHERE id = $1",
                    g.ID, g.CamerasCount, g.PercentRecordsPerDay)
                 .error());
    if (!g.Streams) continue;
    for (const auto& st : *g.Streams)
      TC_CHECK(q.Exec("UPDATE site_camera_group_streams SET resolution = $2, fps = $3, codec = $4, bitrate = $5, "
                      "detectors = $6 WHERE id = $1",
                      st.ID, st.Resolution, st.FPS, st.Codec, st.Bitrate, st.Detectors)
                   .error());
  }
  return nullptr;
}

core::Error deleteSite(db::Queryer& q, int64_t id, core::Time now) {
  return q.Exec("UPDATE site SET status = 'deleted', history_time = $2 WHERE id = $1", id, now).error();
}

core::Error setSiteStatus(db::Queryer& q, int64_t id, const std::string& status) {
  int64_t got = 0;
  return q.QueryRow("UPDATE site SET status = $2 WHERE id = $1 RETURNING id", id, status).Scan(got);
}

core::Result<std::optional<model::SiteResources>> getSiteResources(db::Queryer& q) {
  return db::Find<model::SiteResources>(q, "SELECT * FROM site_resources LIMIT 1");
}

core::Error lockDomain(db::Queryer& q, int64_t domain_id) {
  return q.Exec("SELECT pg_advisory_xact_lock($1)", domain_id).error();
}

}  // namespace local_tarvocloud::service::customer::store
