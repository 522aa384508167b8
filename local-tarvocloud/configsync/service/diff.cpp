/*
 * Sorts what an installation sends against a domain's stored rows into added, changed and removed
 * lists. Cameras and groups come as full lists: both sides are sorted by key, unusable remote
 * entries are filtered out, and a two-cursor merge decides the rest. The sort has to come first,
 * because the filter finds repeats as neighbours and the merge steps through both lists in one
 * order. Units come already split into pushed lists and are looked up by uid instead. The camera
 * and group paths edit the caller's stored rows and return copies, while the unit path leaves its
 * stored rows untouched.
 */
#include "local-tarvocloud/configsync/service/diff.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace local_tarvocloud::configsync::service {

namespace {

// The database's text cannot hold a NUL byte: an entry with one would fail the whole apply.
bool Unstorable(std::string_view s) { return s.find('\0') != std::string_view::npos; }
template <class List>
bool AnyUnstorable(const List& l) {
  return std::any_of(l.begin(), l.end(), [](std::string_view s) { return Unstorable(s); });
}

}  // namespace

using ::local_tarvocloud::model::RemoteCamera;
using model::CFCamera;

// DomainID and HistoryTime keep their defaults, so the domain has to be set before the row is
// stored. GroupsIDs is set even when the remote list is empty, giving an empty list rather than an
// absent one.
model::CFCamera newCameraFromRemote(const RemoteCamera& r, core::Time now) {
  return CFCamera{.ID = core::NewUUID(),
                  .VmsUid = r.VMSUid,
                  .NodeName = r.NodeName,
                  .AccessPoint = r.AccessPoint,
                  .DisplayID = r.DisplayID,
                  .DisplayName = r.DisplayName,
                  .Comment = r.Comment,
                  .GroupsIDs = std::vector<std::string>(r.GroupsIDs.begin(), r.GroupsIDs.end()),
                  .GeoLatitude = r.GeoLatitude,
                  .GeoLongitude = r.GeoLongitude,
                  .GeoAzimuth = r.GeoAzimuth,
                  .Model = r.Model,
                  .Vendor = r.Vendor,
                  .Version = r.Version,
                  .IpAddress = r.IpAddress,
                  .Created = now,
                  .Updated = now};
}

bool slicesEqual(std::vector<std::string>& a, std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// VmsUid, NodeName and AccessPoint are not compared, so a camera that differs in those alone
// counts as unchanged and keeps its stored values.
bool compareCameras(CFCamera& s, const RemoteCamera& r, core::Time now) {
  bool changed = false;
  auto take = [&](auto& mine, const auto& theirs) {
    if (!(mine == theirs)) {
      mine = theirs;
      changed = true;
    }
  };
  take(s.GeoLatitude, r.GeoLatitude);
  take(s.GeoLongitude, r.GeoLongitude);
  take(s.GeoAzimuth, r.GeoAzimuth);
  take(s.Version, r.Version);
  take(s.Model, r.Model);
  take(s.Vendor, r.Vendor);
  take(s.Comment, r.Comment);
  take(s.DisplayName, r.DisplayName);
  take(s.DisplayID, r.DisplayID);
  take(s.IpAddress, r.IpAddress);
  std::vector<std::string> remote(r.GroupsIDs.begin(), r.GroupsIDs.end());
  // An absent list compares as an empty one; when the remote list is empty too, the stored field
  // stays absent.
  std::vector<std::string> mine = s.GroupsIDs.value_or(std::vector<std::string>{});
  if (!slicesEqual(mine, remote)) {
    // Copied from r again because slicesEqual may have sorted `remote`; the row takes the
    // installation's order.
    s.GroupsIDs = std::vector<std::string>(r.GroupsIDs.begin(), r.GroupsIDs.end());
    changed = true;
  } else if (s.GroupsIDs) {
    // Equal lists leave the row in memory with its ids sorted, without counting as a change.
    s.GroupsIDs = std::move(mine);
  }
  // Stamped even when nothing differed, so the return value, not Updated, tells whether the row
  // changed.
  s.Updated = now;
  return changed;
}

CameraDiff domainCamerasDiff(core::Time now, std::vector<CFCamera>& stored, std::vector<RemoteCamera>& remote) {
  CameraDiff d;
  // byte order: std::string compares as unsigned chars through char_traits
  std::sort(stored.begin(), stored.end(),
            [](const CFCamera& a, const CFCamera& b) { return a.AccessPoint < b.AccessPoint; });
  // Stability keeps entries with the same access point in listed order, which is what lets the
  // first listed one win below.
  std::stable_sort(remote.begin(), remote.end(),
                   [](const RemoteCamera& a, const RemoteCamera& b) { return a.AccessPoint < b.AccessPoint; });
  // One bad entry must not block the domain: empty keys and repeated keys (first kept) drop out
  // before the merge instead of failing the whole apply on the unique index.
  // An entry with text the database cannot hold drops out too, and its stored row, if any,
  // stays as it is rather than being taken for removed.
  std::vector<const RemoteCamera*> rs;
  // Keys of unstorable entries. remove() checks them, so a row with no partner in rs for this
  // reason is not reported as removed.
  std::set<std::string> kept_as_stored;
  for (const auto& r : remote) {
    // Sorting puts repeats side by side, so a look at the last kept entry is enough. An unstorable
    // entry never enters rs and does not count as the first: a usable entry with the same key
    // after it is still kept and merged.
    if (r.AccessPoint.empty() || (!rs.empty() && rs.back()->AccessPoint == r.AccessPoint)) {
      d.dropped.push_back(r.AccessPoint);
      continue;
    }
    if (AnyUnstorable(std::vector<std::string_view>{r.VMSUid, r.NodeName, r.DisplayID, r.AccessPoint, r.DisplayName,
                                                    r.Comment, r.Model, r.Vendor, r.Version, r.IpAddress}) ||
        AnyUnstorable(r.GroupsIDs)) {
      d.unstorable.push_back(r.AccessPoint);
      kept_as_stored.insert(r.AccessPoint);
      continue;
    }
    // These point into remote, which must not be sorted again or resized until the merge is done.
    rs.push_back(&r);
  }
  size_t i = 0, j = 0;
  auto remove = [&](CFCamera& c) {
    if (kept_as_stored.count(c.AccessPoint)) return;
    c.HistoryTime = now;
    d.removed.push_back(c);
  };
  // Everything before i and j is already decided. With stored {ab} and remote {a, ab, b}, a is
  // below ab and is added, ab matches, and b is added by the tail loop.
  while (i < stored.size() && j < rs.size()) {
    const std::string& s = stored[i].AccessPoint;
    const std::string& r = rs[j]->AccessPoint;
    if (s < r) {
      remove(stored[i++]);
    } else if (r < s) {
      d.added.push_back(newCameraFromRemote(*rs[j++], now));
    } else {
      // compareCameras writes the new values into the stored row before it is copied, so the copy
      // joins them with the stored ID, domain and Created time.
      if (compareCameras(stored[i], *rs[j], now)) d.changed.push_back(stored[i]);
      i++;
      j++;
    }
  }
  for (; i < stored.size(); i++) remove(stored[i]);
  for (; j < rs.size(); j++) d.added.push_back(newCameraFromRemote(*rs[j], now));
  return d;
}

using ::local_tarvocloud::model::RemoteGroup;
using model::CFGroup;

CFGroup newGroupFromRemote(const RemoteGroup& r, core::Time now) {
  return CFGroup{.ID = core::NewUUID(),
                 .GroupID = r.GroupID,
                 .Name = r.Name,
                 .Description = r.Description,
                 .Parent = r.Parent,
                 .Groups = r.Groups,
                 .Created = now,
                 .Updated = now};
}

bool compareGroups(CFGroup& s, const RemoteGroup& r, core::Time now) {
  bool changed = false;
  auto take = [&](std::string& mine, const std::string& theirs) {
    if (mine != theirs) {
      mine = theirs;
      changed = true;
    }
  };
  take(s.Name, r.Name);
  take(s.Description, r.Description);
  take(s.Parent, r.Parent);
  std::vector<std::string> remote = r.Groups;
  std::vector<std::string> mine = s.Groups.value_or(std::vector<std::string>{});
  // The sorting happens on the two copies, so a differing list is taken from r in its reported
  // order, while an equal one is kept sorted and not reported.
  if (!slicesEqual(mine, remote)) {
    s.Groups = r.Groups;
    changed = true;
  } else if (s.Groups) {
    s.Groups = std::move(mine);
  }
  s.Updated = now;
  return changed;
}

GroupDiff domainGroupsDiff(core::Time now, std::vector<CFGroup>& stored, std::vector<RemoteGroup>& remote) {
  GroupDiff d;
  std::sort(stored.begin(), stored.end(), [](const CFGroup& a, const CFGroup& b) { return a.GroupID < b.GroupID; });
  std::stable_sort(remote.begin(), remote.end(),
                   [](const RemoteGroup& a, const RemoteGroup& b) { return a.GroupID < b.GroupID; });
  std::vector<const RemoteGroup*> rs;
  std::set<std::string> kept_as_stored;
  for (const auto& r : remote) {
    if (r.GroupID.empty() || (!rs.empty() && rs.back()->GroupID == r.GroupID)) {
      d.dropped.push_back(r.GroupID);
      continue;
    }
    if (AnyUnstorable(std::vector<std::string_view>{r.GroupID, r.Name, r.Description, r.Parent}) ||
        AnyUnstorable(r.Groups)) {
      d.unstorable.push_back(r.GroupID);
      kept_as_stored.insert(r.GroupID);
      continue;
    }
    rs.push_back(&r);
  }
  size_t i = 0, j = 0;
  auto remove = [&](const CFGroup& g) {
    if (!kept_as_stored.count(g.GroupID)) d.removed.push_back(g);
  };
  // Both lists must be in the same byte order here; with differing orders one group could come out
  // as both removed and added.
  while (i < stored.size() && j < rs.size()) {
    if (stored[i].GroupID < rs[j]->GroupID) {
      remove(stored[i++]);
    } else if (rs[j]->GroupID < stored[i].GroupID) {
      d.added.push_back(newGroupFromRemote(*rs[j++], now));
    } else {
      if (compareGroups(stored[i], *rs[j], now)) d.changed.push_back(stored[i]);
      i++;
      j++;
    }
  }
  for (; i < stored.size(); i++) remove(stored[i]);
  for (; j < rs.size(); j++) d.added.push_back(newGroupFromRemote(*rs[j], now));
  return d;
}

namespace {

using ::local_tarvocloud::model::RemoteArchive;
using ::local_tarvocloud::model::RemoteDetector;
using ::local_tarvocloud::model::RemoteUnit;
using model::CFUnit;

bool IsDetectorType(std::string_view t) { return t == model::kAVDetector || t == model::kAppDataDetector; }

// The stored unit with the pushed values, or nothing when the two are not of one kind.
std::optional<CFUnit> updateUnit(core::Time now, const RemoteUnit& pushed, const CFUnit& stored, bool removal) {
  // The type string picks the branch and the cast then confirms the object's class; a push where
  // the two disagree gives nothing.
  if (IsDetectorType(pushed.GetType())) {
    const auto* d = dynamic_cast<const RemoteDetector*>(&pushed);
    if (d == nullptr || !stored.detector) return std::nullopt;
    // Starting from a copy keeps the ID, DomainID, NodeName and stored Type, and leaves the
    // caller's unit unchanged.
    CFUnit out{.detector = *stored.detector};
    // A removal stamps the time and ignores the pushed values, so the row keeps its last stored
    // state, Updated included.
    if (removal) {
      out.detector->HistoryTime = now;
    } else {
      out.detector->DetectorType = d->DetectorType;
      out.detector->Updated = now;
    }
    return out;
  }
  if (pushed.GetType() == model::kMultimediaStorage) {
    const auto* a = dynamic_cast<const RemoteArchive*>(&pushed);
    if (a == nullptr || !stored.archive) return std::nullopt;
    CFUnit out{.archive = *stored.archive};
    if (removal) {
      out.archive->HistoryTime = now;
    } else {
      out.archive->Size = a->Size;
      out.archive->DisplayID = a->DisplayID;
      out.archive->Updated = now;
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace

UnitDiff domainUnitsDiff(core::Time now, const std::vector<CFUnit>& stored,
                         const ::local_tarvocloud::model::RemoteUnitDiff& diff, int64_t domain_id) {
  std::map<std::string, const CFUnit*> index;
  for (const auto& u : stored) index[u.GetUid()] = &u;  // a later entry wins
  UnitDiff d;
  std::vector<CFUnit> already;
  std::set<std::string> added_uids;
  // A unit with text the database cannot hold is left out and named, never failing the rest.
  auto unstorable = [&](const RemoteUnit& u) {
    std::string_view more;
    if (const auto* r = dynamic_cast<const RemoteDetector*>(&u)) more = r->DetectorType;
    if (const auto* r = dynamic_cast<const RemoteArchive*>(&u)) more = r->DisplayID;
    // The node name belongs to the whole push, so a NUL in it makes each unit checked here
    // unstorable.
    if (!AnyUnstorable(std::vector<std::string_view>{u.GetUid(), u.GetType(), more, diff.NodeName})) return false;
    d.unstorable.push_back(u.GetUid());
    return true;
  };
  for (const auto& p : diff.Added) {
    // The order matters: null is tested before p is used, and an empty uid before the insert. The
    // uid is recorded even if the entry is refused further down, so a later entry with the same
    // uid is skipped too.
    if (!p || p->GetUid().empty() || !added_uids.insert(p->GetUid()).second) continue;
    if (unstorable(*p)) continue;
    // A unit pushed as added but already stored becomes a change, which avoids a second row for
    // one uid.
    if (auto it = index.find(p->GetUid()); it != index.end()) {
      if (auto u = updateUnit(now, *p, *it->second, false)) already.push_back(std::move(*u));
      continue;
    }
    if (IsDetectorType(p->GetType())) {
      const auto* r = dynamic_cast<const RemoteDetector*>(p.get());
      if (r == nullptr) continue;
      d.added.push_back(CFUnit{.detector = model::CFDetector{.ID = core::NewUUID(),
                                                             .DomainID = domain_id,
                                                             .VmsUid = r->GetUid(),
                                                             .NodeName = diff.NodeName,
                                                             .Type = r->GetType(),
                                                             .DetectorType = r->DetectorType,
                                                             .Created = now,
                                                             .Updated = now}});
    } else if (p->GetType() == model::kMultimediaStorage) {
      const auto* r = dynamic_cast<const RemoteArchive*>(p.get());
      if (r == nullptr) continue;
      d.added.push_back(CFUnit{.archive = model::CFArchive{.ID = core::NewUUID(),
                                                           .DomainID = domain_id,
                                                           .DisplayID = r->DisplayID,
                                                           .VmsUid = r->GetUid(),
                                                           .NodeName = diff.NodeName,
                                                           .Size = r->Size,
                                                           .Created = now,
                                                           .Updated = now}});
    }
  }
  d.changed = std::move(already);
  auto matched = [&](const ::local_tarvocloud::model::RemoteUnitArray& list, bool removal, std::vector<CFUnit>& out) {
    for (const auto& p : list) {
      // Removals skip the text check because updateUnit copies no pushed text for them, so a NUL
      // in the pushed unit does not prevent its removal.
      if (!p || (!removal && unstorable(*p))) continue;
      auto it = index.find(p->GetUid());
      // A uid that is not stored is passed over; a pushed change does not create a unit.
      if (it == index.end()) continue;
      if (auto u = updateUnit(now, *p, *it->second, removal)) out.push_back(std::move(*u));
    }
  };
  matched(diff.Changed, false, d.changed);
  matched(diff.Removed, true, d.removed);
  return d;
}

}  // namespace local_tarvocloud::configsync::service
