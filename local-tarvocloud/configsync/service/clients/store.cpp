/*
 * Keeps the mirror of each domain's groups, cameras, archives and detectors in PostgreSQL. The
 * Apply methods take lists of added, changed and removed records, turn each list into parallel
 * column arrays and send it as one statement, all inside one transaction. Removed groups are
 * deleted, while removed cameras, archives and detectors stay as rows with history_time set, and
 * "live" below means that this column is NULL. Other methods count live rows, retire what belongs
 * to a node or look up roles. NewStore runs the schema migrations before it hands out a store,
 * because the upserts depend on the partial unique indexes.
 */
#include "local-tarvocloud/configsync/service/clients/store.h"

#include <optional>

#include "local-tarvocloud/configsync/service/clients/schema.h"
#include "local-tarvocloud/configsync/service/clients/store_columns.h"
#include "local-tarvocloud/util/wait_until.h"
#include "platform/json/json.h"

namespace local_tarvocloud::configsync::service::clients {
namespace {

using columns::kArchiveRows;
using columns::kCameraRows;
using columns::kCameraSelect;
using columns::kDetectorRows;
using columns::kGroupRows;
using model::CFCamera;
using OptText = std::optional<std::string>;
using OptTime = std::optional<core::Time>;

// Zero values travel as NULL, so the column's default or NULL takes their place.
OptText Text(const std::string& s) { return s.empty() ? OptText() : OptText(s); }
// A zero time becomes NULL, which the statements turn into now() or the stored value through
// COALESCE.
OptTime When(const core::Time& t) { return t.IsZero() ? OptTime() : OptTime(t); }
// Only an exact 0 becomes NULL, so a coordinate of 0 and one that was not given are stored alike.
std::optional<double> Num(double d) { return d == 0 ? std::optional<double>() : std::optional<double>(d); }
// A missing list becomes NULL and an empty one the JSON text "[]", so the difference survives in
// the database and is restored on reading.
OptText List(const std::optional<std::vector<std::string>>& l) {
  if (!l) return std::nullopt;
  return json::Marshal(*l);
}

// The columns of a camera as parallel arrays, one element per record, for unnest().
struct CameraColumns {
  // The arrays have to be of equal length, and position i in each has to belong to the same
  // camera. unnest() pads a shorter array with NULL and reports no error.
  std::vector<std::string> id;
  std::vector<OptText> vms_uid, node_name, display_name, comment, group_ids, version, ip_address;
  // Columns that refuse NULL take the empty text as it is, so one camera without a model does
  // not fail the whole apply.
  std::vector<std::string> access_point, display_id, model, vendor;
  std::vector<int64_t> domain_id;
  std::vector<std::optional<double>> lat, lon, az;
  // NULL in history means a live camera.
  std::vector<OptTime> created, updated, history;

  // Pushes exactly one element to every array for each camera, also when the value is empty;
  // skipping one would shift the values of all later cameras in that column.
  explicit CameraColumns(const std::vector<CFCamera>& cams) {
    for (const auto& c : cams) {
      id.push_back(c.ID);
      vms_uid.push_back(Text(c.VmsUid));
      node_name.push_back(Text(c.NodeName));
      domain_id.push_back(c.DomainID);
      access_point.push_back(c.AccessPoint);
      display_id.push_back(c.DisplayID);
      display_name.push_back(Text(c.DisplayName));
      comment.push_back(Text(c.Comment));
      group_ids.push_back(List(c.GroupsIDs));
      lat.push_back(Num(c.GeoLatitude));
      lon.push_back(Num(c.GeoLongitude));
      az.push_back(Num(c.GeoAzimuth));
      model.push_back(c.Model);
      vendor.push_back(c.Vendor);
      version.push_back(Text(c.Version));
      ip_address.push_back(Text(c.IpAddress));
      created.push_back(When(c.Created));
      updated.push_back(When(c.Updated));
      history.push_back(When(c.HistoryTime));
    }
  }
};

// The arguments are bound by position, from $1 for id to $19 for history. The row source that the
// statement reads from has to number its arrays in the same order, so a new column must be added
// in both places.
template <class Q>
core::Result<db::ExecResult> ExecCameras(Q& q, std::string_view sql, const CameraColumns& c) {
  return q.Exec(sql, c.id, c.vms_uid, c.node_name, c.domain_id, c.access_point, c.display_id, c.display_name, c.comment,
                c.group_ids, c.lat, c.lon, c.az, c.model, c.vendor, c.version, c.ip_address, c.created, c.updated,
                c.history);
}

// Expects the columns in the order of kCameraSelect. One row that cannot be scanned or decoded
// fails the whole read, so a caller never gets a partial list.
core::Result<std::vector<CFCamera>> ReadCameras(db::Rows rows) {
  std::vector<CFCamera> out;
  while (rows.Next()) {
    CFCamera c;
    OptText groups;
    OptTime history;
    if (core::Error e = rows.Scan(c.ID, c.VmsUid, c.NodeName, c.DomainID, c.AccessPoint, c.DisplayID, c.DisplayName,
                                  c.Comment, groups, c.GeoLatitude, c.GeoLongitude, c.GeoAzimuth, c.Model, c.Vendor,
                                  c.Version, c.IpAddress, c.Created, c.Updated, history)) {
      return e;
    }
    // A NULL column leaves GroupsIDs unset; "[]" sets it to an empty list.
    if (groups) {
      std::vector<std::string> ids;
      if (core::Error e = json::Unmarshal(*groups, ids)) return e;
      c.GroupsIDs = std::move(ids);
    }
    // For a live row HistoryTime keeps its default value.
    if (history) c.HistoryTime = *history;
    out.push_back(std::move(c));
  }
  return out;
}

// The same layout as CameraColumns, for groups: one element per group in each array.
struct GroupColumns {
  std::vector<std::string> id, group_id;
  std::vector<int64_t> domain_id;
  // These columns accept NULL, so empty text is stored as NULL and ListGroups turns it back into
  // empty text.
  std::vector<OptText> name, description, parent, groups;
  std::vector<OptTime> created, updated;

  explicit GroupColumns(const std::vector<model::CFGroup>& gs) {
    for (const auto& g : gs) {
      id.push_back(g.ID);
      domain_id.push_back(g.DomainID);
      group_id.push_back(g.GroupID);
      name.push_back(Text(g.Name));
      description.push_back(Text(g.Description));
      parent.push_back(Text(g.Parent));
      groups.push_back(List(g.Groups));
      created.push_back(When(g.Created));
      updated.push_back(When(g.Updated));
    }
  }
};

// Binds $1 for id to $9 for updated; the order has to match the row source in kGroupRows.
core::Result<db::ExecResult> ExecGroups(db::Tx& tx, std::string_view sql, const GroupColumns& g) {
  return tx.Exec(sql, g.id, g.domain_id, g.group_id, g.name, g.description, g.parent, g.groups, g.created, g.updated);
}

// Runs in the caller's transaction, so the record of a synchronization is stored only if its
// changes are.
core::Error InsertSync(db::Tx& tx, const model::CFSync& sync) {
  auto r = tx.Exec(
      "INSERT INTO cf_syncs (id, domain_id, started, finished, added, changed, removed) VALUES ($1, $2, $3, $4, $5, "
      "$6, $7)",
      sync.ID, sync.DomainID, sync.Started, sync.Finished, sync.Added, sync.Changed, sync.Removed);
  return r.ok() ? core::Error() : r.error();
}

}  // namespace

core::Result<std::vector<model::CFGroup>> PGStore::ListGroups(int64_t domain_id) {
  // The table has no history_time, so every row of the domain is a current group. The groups
  // column is read without COALESCE, to keep NULL apart from an empty list.
  db::Rows rows =
      TC_TRY(db_->Query("SELECT id::text, domain_id, group_id, COALESCE(name, ''), COALESCE(description, ''), "
                        "COALESCE(parent, ''), groups::text, created, updated FROM cf_groups WHERE domain_id = $1",
                        domain_id));
  std::vector<model::CFGroup> out;
  while (rows.Next()) {
    model::CFGroup g;
    OptText groups;
    if (core::Error e =
            rows.Scan(g.ID, g.DomainID, g.GroupID, g.Name, g.Description, g.Parent, groups, g.Created, g.Updated)) {
      return e;
    }
    if (groups) {
      std::vector<std::string> ids;
      if (core::Error e = json::Unmarshal(*groups, ids)) return e;
      g.Groups = std::move(ids);
    }
    out.push_back(std::move(g));
  }
  return out;
}

core::Result<model::CFGroupTree> PGStore::GetGroupsTree(int64_t domain_id) {
  std::vector<model::CFGroup> groups = TC_TRY(ListGroups(domain_id));
  model::CFGroupTree tree;
  // The query has no ORDER BY, so groups reach the tree in whatever order the server returns them,
  // and a child may come before its parent.
  for (const auto& g : groups) tree.Add(g);
  return tree;
}

core::Error PGStore::ApplyGroupChanges(const model::CFSync& sync, const std::vector<model::CFGroup>& added,
                                       const std::vector<model::CFGroup>& changed,
                                       const std::vector<model::CFGroup>& removed) {
  // All three steps and the sync record share this transaction; a return before Commit leaves none
  // of them stored.
  std::unique_ptr<db::Tx> tx = TC_TRY(db_->Begin());
  if (!added.empty()) {
    auto r = ExecGroups(*tx,
                        "INSERT INTO cf_groups (id, domain_id, group_id, name, description, parent, groups, created, "
                        "updated) SELECT id, domain_id, group_id, name, description, parent, groups, "
                        "COALESCE(created, now()), COALESCE(updated, now()) FROM " +
                            std::string(kGroupRows),
                        GroupColumns(added));
    if (!r.ok()) return r.error();
  }
  if (!changed.empty()) {
    // Matches by id. Name, description, parent and groups are overwritten even with NULL, so an
    // empty value clears the stored one. A missing creation time keeps the stored one, and a
    // missing update time becomes now().
    auto r = ExecGroups(*tx,
                        "UPDATE cf_groups g SET group_id = x.group_id, name = x.name, description = x.description, "
                        "parent = x.parent, groups = x.groups, created = COALESCE(x.created, g.created), updated = "
                        "COALESCE(x.updated, now()) FROM " +
                            std::string(kGroupRows) + " WHERE g.id = x.id",
                        GroupColumns(changed));
    if (!r.ok()) return r.error();
  }
  if (!removed.empty()) {
    // Only the ids of the removed groups are used, and they go as one array. An id that is no
    // longer in the table is simply not matched.
    std::vector<std::string> ids;
    for (const auto& g : removed) ids.push_back(g.ID);
    auto r = tx->Exec("DELETE FROM cf_groups WHERE id = ANY($1::uuid[])", ids);
    if (!r.ok()) return r.error();
  }
  // With three empty lists no sync record is written, and the commit below ends a transaction that
  // changed nothing.
  if (!added.empty() || !changed.empty() || !removed.empty()) {
    if (core::Error e = InsertSync(*tx, sync)) return e;
  }
  return tx->Commit();
}

namespace {

// Units sorted by the table they belong to, since archives and detectors are written by separate
// statements.
struct Split {
  std::vector<model::CFArchive> archives;
  std::vector<model::CFDetector> detectors;
};

// A unit is taken only if its type and the part it carries agree. One of another type, or with the
// matching part missing, ends up in neither list and is passed over without an error.
Split castUnits(const std::vector<model::CFUnit>& units) {
  Split s;
  for (const auto& u : units) {
    std::string t = u.GetType();
    if (u.detector && (t == model::kAVDetector || t == model::kAppDataDetector)) {
      s.detectors.push_back(*u.detector);
    } else if (u.archive && t == model::kMultimediaStorage) {
      s.archives.push_back(*u.archive);
    }
  }
  return s;
}

// Turns the archives into eight parallel arrays, bound from $1 for id to $8 for updated. Unit id
// and node name go as they are, because their columns refuse NULL.
core::Error ExecArchives(db::Tx& tx, std::string_view sql, const std::vector<model::CFArchive>& l) {
  std::vector<std::string> id, uid, node;
  std::vector<int64_t> domain;
  std::vector<OptText> display;
  std::vector<std::optional<int64_t>> size;
  std::vector<OptTime> created, updated;
  for (const auto& a : l) {
    id.push_back(a.ID);
    domain.push_back(a.DomainID);
    display.push_back(Text(a.DisplayID));
    uid.push_back(a.VmsUid);
    node.push_back(a.NodeName);
    // An unknown size of 0 is stored as NULL; the reading queries turn it back into 0.
    size.push_back(a.Size == 0 ? std::optional<int64_t>() : std::optional<int64_t>(a.Size));
    created.push_back(When(a.Created));
    updated.push_back(When(a.Updated));
  }
  auto r = tx.Exec(sql, id, domain, display, uid, node, size, created, updated);
  return r.ok() ? core::Error() : r.error();
}

// The counterpart for detectors, also with eight arrays. All five text columns are NOT NULL, so
// empty text is sent as empty text; only the times may be NULL.
core::Error ExecDetectors(db::Tx& tx, std::string_view sql, const std::vector<model::CFDetector>& l) {
  std::vector<std::string> id, uid, node, type, dtype;
  std::vector<int64_t> domain;
  std::vector<OptTime> created, updated;
  for (const auto& d : l) {
    id.push_back(d.ID);
    domain.push_back(d.DomainID);
    uid.push_back(d.VmsUid);
    node.push_back(d.NodeName);
    type.push_back(d.Type);
    dtype.push_back(d.DetectorType);
    created.push_back(When(d.Created));
    updated.push_back(When(d.Updated));
  }
  auto r = tx.Exec(sql, id, domain, uid, node, type, dtype, created, updated);
  return r.ok() ? core::Error() : r.error();
}

// Marks rows as removed without deleting them. The list must not be empty, since the time is read
// from its first element.
template <class T>
core::Error Retire(db::Tx& tx, std::string_view table, const std::vector<T>& l) {
  // One time serves the whole batch: the first unit's HistoryTime, or now() when that is zero. The
  // times of the other units are not looked at.
  std::vector<std::string> ids;
  for (const auto& u : l) ids.push_back(u.ID);
  auto r = tx.Exec("UPDATE " + std::string(table) +
                       " SET history_time = COALESCE($2::timestamptz, now()) WHERE id = ANY($1::uuid[])",
                   ids, When(l.front().HistoryTime));
  return r.ok() ? core::Error() : r.error();
}

}  // namespace

// Returns the live detectors first and then the live archives, each wrapped in a unit with just
// that one part set.
core::Result<std::vector<model::CFUnit>> PGStore::ListUnits(int64_t domain_id) {
  std::vector<model::CFUnit> out;
  {
    // The inner block ends the life of the first result before the second query is sent.
    db::Rows rows =
        TC_TRY(db_->Query("SELECT id::text, domain_id, vms_uid, node_name, type, detector_type, created, updated FROM "
                          "cf_detectors WHERE domain_id = $1 AND history_time IS NULL",
                          domain_id));
    while (rows.Next()) {
      model::CFDetector d;
      if (core::Error e =
              rows.Scan(d.ID, d.DomainID, d.VmsUid, d.NodeName, d.Type, d.DetectorType, d.Created, d.Updated)) {
        return e;
      }
      out.push_back(model::CFUnit{.detector = std::move(d)});
    }
  }
  // COALESCE undoes the NULLs that ExecArchives writes for an empty display id and a size of 0.
  db::Rows rows =
      TC_TRY(db_->Query("SELECT id::text, domain_id, COALESCE(display_id, ''), vms_uid, node_name, COALESCE(size, 0), "
                        "created, updated FROM cf_archives WHERE domain_id = $1 AND history_time IS NULL",
                        domain_id));
  while (rows.Next()) {
    model::CFArchive a;
    if (core::Error e = rows.Scan(a.ID, a.DomainID, a.DisplayID, a.VmsUid, a.NodeName, a.Size, a.Created, a.Updated)) {
      return e;
    }
    out.push_back(model::CFUnit{.archive = std::move(a)});
  }
  return out;
}

core::Error PGStore::ApplyUnitChanges(const std::vector<model::CFUnit>& added,
                                      const std::vector<model::CFUnit>& changed,
                                      const std::vector<model::CFUnit>& removed) {
  // Split before the transaction begins, so the checks below see what will really be written. A
  // list with only unsuitable units counts as empty.
  Split a = castUnits(added), c = castUnits(changed), r = castUnits(removed);
  std::unique_ptr<db::Tx> tx = TC_TRY(db_->Begin());
  // A live archive with the same domain and unit id is updated in place: sent first with size 1
  // and then with size 2, it remains one row with its first id and creation time and size 2. The
  // WHERE after ON CONFLICT has to repeat the index condition, or PostgreSQL would not find the
  // partial index. One list must not name the same live unit twice, as a single upsert cannot
  // change a row a second time.
  if (!a.archives.empty()) {
    TC_CHECK(ExecArchives(
        *tx,
        "INSERT INTO cf_archives (id, domain_id, display_id, vms_uid, node_name, size, created, updated) SELECT id, "
        "domain_id, display_id, vms_uid, node_name, size, COALESCE(created, now()), COALESCE(updated, now()) FROM " +
            std::string(kArchiveRows) +
            " ON CONFLICT (domain_id, vms_uid) WHERE history_time IS NULL DO UPDATE SET display_id = "
            "EXCLUDED.display_id, size = EXCLUDED.size, updated = EXCLUDED.updated",
        a.archives));
  }
  // Works like the archive upsert, but on a conflict only detector_type and updated are taken
  // over; type, node name, id and creation time stay as stored.
  if (!a.detectors.empty()) {
    TC_CHECK(ExecDetectors(
        *tx,
        "INSERT INTO cf_detectors (id, domain_id, vms_uid, node_name, type, detector_type, created, updated) SELECT "
        "id, domain_id, vms_uid, node_name, type, detector_type, COALESCE(created, now()), COALESCE(updated, now()) "
        "FROM " +
            std::string(kDetectorRows) +
            " ON CONFLICT (domain_id, vms_uid) WHERE history_time IS NULL DO UPDATE SET detector_type = "
            "EXCLUDED.detector_type, updated = EXCLUDED.updated",
        a.detectors));
  }
  // Changes are matched by id and not by unit id, so the unit id itself can change. Domain and
  // node name are not in the SET list and keep their values.
  if (!c.archives.empty()) {
    TC_CHECK(ExecArchives(*tx,
                          "UPDATE cf_archives t SET display_id = x.display_id, vms_uid = x.vms_uid, size = x.size, "
                          "created = COALESCE(x.created, t.created), updated = COALESCE(x.updated, now()) FROM " +
                              std::string(kArchiveRows) + " WHERE t.id = x.id",
                          c.archives));
  }
  // A zero creation time arrives as NULL and keeps the stored value, so a caller that does not
  // know it cannot erase it.
  if (!c.detectors.empty()) {
    TC_CHECK(ExecDetectors(*tx,
                           "UPDATE cf_detectors t SET vms_uid = x.vms_uid, type = x.type, detector_type = "
                           "x.detector_type, created = COALESCE(x.created, t.created), updated = COALESCE(x.updated, "
                           "now()) FROM " +
                               std::string(kDetectorRows) + " WHERE t.id = x.id",
                           c.detectors));
  }
  // The emptiness checks are needed here and not just a saving, because Retire reads the first
  // element.
  if (!r.archives.empty()) TC_CHECK(Retire(*tx, "cf_archives", r.archives));
  if (!r.detectors.empty()) TC_CHECK(Retire(*tx, "cf_detectors", r.detectors));
  return tx->Commit();
}

namespace {

// The ids travel as one array parameter rather than text spliced into the statement.
core::Result<std::vector<model::CFObjectsAmountDB>> Amounts(db::Pool& pool, std::string_view count,
                                                            std::string_view table, const std::vector<int64_t>& ids) {
  // Gives one row per domain and node, and none for a domain without live rows, so callers have to
  // treat a missing entry as 0. SUM over sizes that are all NULL is NULL, which COALESCE makes 0.
  // The cast is needed because PostgreSQL sums bigint values into numeric, while the count is read
  // as an integer. The count expression and the table name are spliced in as text and come from
  // the fixed strings in the callers below.
  db::Rows rows = TC_TRY(pool.Query("SELECT domain_id, COALESCE(node_name, ''), COALESCE(" + std::string(count) +
                                        ", 0)::bigint FROM " + std::string(table) +
                                        " WHERE domain_id = ANY($1::bigint[]) AND history_time IS NULL GROUP BY "
                                        "node_name, domain_id",
                                    ids));
  std::vector<model::CFObjectsAmountDB> out;
  while (rows.Next()) {
    model::CFObjectsAmountDB a;
    if (core::Error e = rows.Scan(a.DomainID, a.NodeName, a.Count)) return e;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

core::Result<std::vector<model::CFObjectsAmountDB>> PGStore::GetCamerasAmount(const std::vector<int64_t>& ids) {
  return Amounts(*db_, "COUNT(*)", "cf_cameras", ids);
}

core::Result<std::vector<model::CFObjectsAmountDB>> PGStore::GetArchivesAmount(const std::vector<int64_t>& ids) {
  // The total of the sizes and not the number of archives: two archives of 100 and 50 on one node
  // give 150.
  return Amounts(*db_, "SUM(size)", "cf_archives", ids);
}

core::Result<std::vector<model::CFObjectsAmountDB>> PGStore::GetDetectorsAmount(const std::vector<int64_t>& ids) {
  return Amounts(*db_, "COUNT(*)", "cf_detectors", ids);
}

// Counts per domain and detector type across all nodes, unlike the amounts above, which are split
// by node.
core::Result<std::vector<model::CFDetectorTypesAmountDB>> PGStore::GetDetectorTypesAmount(
    const std::vector<int64_t>& ids) {
  // detector_type is NOT NULL, so counting that column counts every row of the group.
  db::Rows rows = TC_TRY(
      db_->Query("SELECT domain_id, detector_type, COUNT(detector_type) AS amount FROM cf_detectors WHERE domain_id = "
                 "ANY($1::bigint[]) AND history_time IS NULL GROUP BY domain_id, detector_type",
                 ids));
  std::vector<model::CFDetectorTypesAmountDB> out;
  while (rows.Next()) {
    model::CFDetectorTypesAmountDB a;
    if (core::Error e = rows.Scan(a.DomainID, a.DetectorType, a.Amount)) return e;
    out.push_back(std::move(a));
  }
  return out;
}

// Retired cameras are left out, so HistoryTime is unset in each returned record.
core::Result<std::vector<CFCamera>> PGStore::ListCameras(int64_t domain_id) {
  return ReadCameras(
      TC_TRY(db_->Query(std::string(kCameraSelect) + "WHERE domain_id = $1 AND history_time IS NULL", domain_id)));
}

// Searches all domains and does not filter on history_time, so retired cameras come back too;
// their HistoryTime tells them apart from live ones.
core::Result<std::vector<CFCamera>> PGStore::GetCamerasByParams(const std::string& display_id) {
  return ReadCameras(TC_TRY(db_->Query(std::string(kCameraSelect) + "WHERE display_id = $1", display_id)));
}

core::Result<std::string> PGStore::GetCameraUIDByDeviceID(const std::string& device_id) {
  // The id is matched as the tail of the unit id: "7" must not find "DeviceIpint.17". Only
  // live rows count, so a camera that came back is not ambiguous with its old row.
  db::Rows rows = TC_TRY(db_->Query("SELECT vms_uid FROM cf_cameras WHERE vms_uid LIKE $1 AND history_time IS NULL",
                                    "%DeviceIpint." + device_id));
  // All matches are collected, because the answer depends on whether there is none, one or
  // several.
  std::vector<std::string> found;
  while (rows.Next()) {
    std::string s;
    if (core::Error e = rows.Scan(s)) return e;
    found.push_back(std::move(s));
  }
  // A separate error value, so that a caller can tell an unknown device from an ambiguous one.
  if (found.empty()) return db::ErrNoRows;
  // The search is not limited to one domain or node: "hosts/N1/DeviceIpint.1" and
  // "hosts/N2/DeviceIpint.1" both match device "1" and end here.
  if (found.size() > 1) return core::errors::New("not unique value found");
  return found[0];
}

core::Error PGStore::ApplyCameraChanges(const model::CFSync& sync, const std::vector<CFCamera>& added,
                                        const std::vector<CFCamera>& changed, const std::vector<CFCamera>& removed) {
  // Returns before a transaction is opened. This is why the sync record further down can be
  // written without another check: at least one list has entries there.
  if (added.empty() && changed.empty() && removed.empty()) return nullptr;
  std::unique_ptr<db::Tx> tx = TC_TRY(db_->Begin());
  // A plain insert without ON CONFLICT: a second live camera at the same domain and access point
  // breaks the unique index and fails the whole apply.
  if (!added.empty()) {
    auto r = ExecCameras(
        *tx,
        "INSERT INTO cf_cameras (id, vms_uid, node_name, domain_id, access_point, display_id, display_name, comment, "
        "group_ids, geo_latitude, geo_longitude, geo_azimuth, model, vendor, version, ip_address, created, updated, "
        "history_time) SELECT id, vms_uid, node_name, domain_id, access_point, display_id, display_name, comment, "
        "group_ids, geo_latitude, geo_longitude, geo_azimuth, model, vendor, version, ip_address, "
        "COALESCE(created, now()), COALESCE(updated, now()), history_time FROM " +
            std::string(kCameraRows),
        CameraColumns(added));
    if (!r.ok()) return r.error();
  }
  // Matches by id and leaves domain and access point alone. history_time is overwritten as it
  // comes, so a changed record with a zero HistoryTime turns a retired camera live again. Empty
  // optional values clear the stored ones, as with groups.
  if (!changed.empty()) {
    auto r = ExecCameras(*tx,
                         "UPDATE cf_cameras c SET vms_uid = x.vms_uid, node_name = x.node_name, display_id = "
                         "x.display_id, display_name = x.display_name, comment = x.comment, group_ids = x.group_ids, "
                         "geo_latitude = x.geo_latitude, geo_longitude = x.geo_longitude, geo_azimuth = "
                         "x.geo_azimuth, model = x.model, vendor = x.vendor, version = x.version, ip_address = "
                         "x.ip_address, created = COALESCE(x.created, c.created), updated = COALESCE(x.updated, "
                         "now()), history_time = x.history_time FROM " +
                             std::string(kCameraRows) + " WHERE c.id = x.id",
                         CameraColumns(changed));
    if (!r.ok()) return r.error();
  }
  if (!removed.empty()) {
    std::vector<std::string> ids;
    for (const auto& c : removed) ids.push_back(c.ID);
    // The first camera's time is used for the whole batch, and now() replaces it if it is zero.
    // The list is known to be non-empty here.
    OptTime at = When(removed.front().HistoryTime);
    auto r = tx->Exec(
        "UPDATE cf_cameras SET history_time = COALESCE($2::timestamptz, now()) WHERE id = ANY($1::uuid[])", ids, at);
    if (!r.ok()) return r.error();
  }
  // Last step before the commit, so the counts and the camera changes become visible together.
  if (core::Error e = InsertSync(*tx, sync)) return e;
  return tx->Commit();
}

// Gives a store only when the database answers and its schema is up to date; otherwise the caller
// gets the error from the wait.
core::Result<std::shared_ptr<PGStore>> NewStore(const std::string& url, const logging::Logger& log, int attempts) {
  std::shared_ptr<db::Pool> pool;
  SchemaVersions versions;
  core::Error err =
      ::local_tarvocloud::util::WaitUntil(ctx::Context::Background(), attempts, core::Second, core::Duration(),
                                          "connecting DB", [&](const ctx::Context&) -> std::pair<bool, core::Error> {
                                            // One try covers both opening the pool and migrating,
                                            // so a failure in either makes the try unsuccessful. A
                                            // repeated try is harmless to the schema, because
                                            // createSchema goes on from the recorded version.
                                            auto p = db::Pool::Open(url);
                                            if (!p.ok()) return {false, p.error()};
                                            auto v = createSchema(**p);
                                            if (!v.ok()) return {false, v.error()};
                                            // Handed to the outer variables only after both steps
                                            // succeeded; the pool of a failed try is local to the
                                            // lambda and goes away with it.
                                            pool = std::move(*p);
                                            versions = *v;
                                            return {true, nullptr};
                                          });
  if (err) return err;
  log.WithFields({{"oldVersion", versions.old_version}, {"newVersion", versions.new_version}})
      .Info("config sync db schema migrated");
  return std::make_shared<PGStore>(std::move(pool));
}

// The same live rows as the archive half of ListUnits, but as plain archives without the unit
// wrapper.
core::Result<std::vector<model::CFArchive>> PGStore::ListArchives(int64_t domain_id) {
  db::Rows rows =
      TC_TRY(db_->Query("SELECT id::text, domain_id, COALESCE(display_id, ''), vms_uid, node_name, COALESCE(size, 0), "
                        "created, updated FROM cf_archives WHERE domain_id = $1 AND history_time IS NULL",
                        domain_id));
  std::vector<model::CFArchive> out;
  while (rows.Next()) {
    model::CFArchive a;
    if (core::Error e = rows.Scan(a.ID, a.DomainID, a.DisplayID, a.VmsUid, a.NodeName, a.Size, a.Created, a.Updated))
      return e;
    out.push_back(std::move(a));
  }
  return out;
}

// The same live rows as the detector half of ListUnits, without the unit wrapper.
core::Result<std::vector<model::CFDetector>> PGStore::ListDetectors(int64_t domain_id) {
  db::Rows rows =
      TC_TRY(db_->Query("SELECT id::text, domain_id, vms_uid, node_name, type, detector_type, created, updated "
                        "FROM cf_detectors WHERE domain_id = $1 AND history_time IS NULL",
                        domain_id));
  std::vector<model::CFDetector> out;
  while (rows.Next()) {
    model::CFDetector d;
    if (core::Error e = rows.Scan(d.ID, d.DomainID, d.VmsUid, d.NodeName, d.Type, d.DetectorType, d.Created, d.Updated))
      return e;
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// Only live rows of the live managed domain whose own node it is: a server name alone would
// reach every tenant whose server happens to carry it, managed ones included.
core::Result<int64_t> RetireNode(db::Pool& pool, std::string_view table, const std::string& node_name) {
  // The name is checked twice, on the row itself and on its domain. The domain table is not among
  // those createSchema makes and has to exist already. Rows that are already retired are not
  // matched, so a second call for the same node returns 0 and keeps the first removal time.
  auto r = pool.Exec("UPDATE " + std::string(table) +
                         " SET history_time = now() WHERE node_name = $1 AND history_time IS NULL AND domain_id IN "
                         "(SELECT id FROM domain WHERE type = 'vms/managed' AND history_time IS NULL "
                         "AND node_name = $1)",
                     node_name);
  if (!r.ok()) return r.error();
  return r->RowsAffected();
}

}  // namespace

// Despite the name no row is deleted: this and the two methods below set history_time and return
// how many rows were marked. Each is a statement of its own outside any shared transaction, so one
// can succeed while another fails.
core::Result<int64_t> PGStore::DeleteArchives(const std::string& node_name) {
  return RetireNode(*db_, "cf_archives", node_name);
}
core::Result<int64_t> PGStore::DeleteCameras(const std::string& node_name) {
  return RetireNode(*db_, "cf_cameras", node_name);
}
core::Result<int64_t> PGStore::DeleteDetectors(const std::string& node_name) {
  return RetireNode(*db_, "cf_detectors", node_name);
}

// A role counts only while it is assigned, with no to_time, and the role itself has not been
// deleted.
core::Result<bool> PGStore::UserHasRoleInDomain(int64_t user_id, int64_t domain_id) {
  bool found = false;
  // EXISTS yields one row in either case, so a user without a role gives false and not a
  // missing-row error.
  TC_CHECK(db_->QueryRow("SELECT EXISTS (SELECT 1 FROM user_role ur JOIN role r ON r.id = ur.role_id WHERE "
                         "ur.user_id = $1 AND r.domain_id = $2 AND ur.to_time IS NULL AND r.delete_time IS NULL)",
                         user_id, domain_id)
               .Scan(found));
  return found;
}

}  // namespace local_tarvocloud::configsync::service::clients
