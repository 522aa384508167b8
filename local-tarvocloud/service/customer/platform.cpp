/*
 * Sorts a request's camera groups into updates and additions against the stored groups, and
 * converts between request parameters, groups and a site's plain camera counts. A PlatformDiff is
 * built from the stored groups, then Update checks the request as a whole and hands each entry to
 * updateGroup or addGroup, which fill the result lists. Those lists are meaningful only after
 * Update returns no error, because a later entry can fail when earlier ones are already recorded.
 * NewStream is the common step that turns stream parameters into a stored stream.
 */
#include "local-tarvocloud/service/customer/platform.h"

#include <string>

#include "local-tarvocloud/service/customer/customer.h"

namespace local_tarvocloud::service::customer {
namespace {

// Absent values become an empty string or 0, and the stream's own ID is left for the caller to
// set.
model::SiteCameraGroupStream NewStream(int64_t group_id, const model::SiteStreamParams& e) {
  model::SiteCameraGroupStream s;
  s.CameraGroupID = group_id;
  s.Resolution = e.Resolution.value_or("");
  s.FPS = e.Fps.value_or(0);
  s.Codec = e.CodecName.value_or("");
  s.Bitrate = e.Bitrate.value_or(0);
  s.Detectors = e.Detectors;
  return s;
}

struct DefaultStream {
  const char* detector;
  // A pointer to member, so one loop can read a different camera count of the site for each row.
  int64_t model::Site::*count;
  double bitrate;
  const char* codec;
  int64_t fps;
  const char* resolution;
  int64_t percent;
};

// In the order the migration makes the groups.
constexpr DefaultStream kDefaultDetectorStreams[] = {
    {"None", &model::Site::CountCamerasWithConstRec, 2.0, "H264", 25, "1920x1080", 100},
    {"detector.facial.recognition", &model::Site::CountCamerasWithFace, 2.0, "H264", 25, "1920x1080", 100},
    {"detector.license.plate.recognition.next.vt", &model::Site::CountCamerasWithLPR, 2.0, "H264", 25, "1920x1080", 50},
    {"detector.tracker.vmda", &model::Site::CountCamerasWithTracker, 1.1, "H264", 25, "640x480", 50},
    {"detector.people.counter", &model::Site::CountCamerasWithPeopleCounter, 1.1, "H264", 25, "640x480", 50},
    {"detector.embedded", &model::Site::CountCamerasWithEmbeddedDetector, 2.0, "H264", 25, "1920x1080", 50},
};

}  // namespace

PlatformDiff::PlatformDiff(const std::vector<model::SiteCameraGroup>& existing) : existingCount_(existing.size()) {
  for (const auto& g : existing) existingGroups_.emplace(g.ID, g);
}

core::Error PlatformDiff::Update(int64_t site_id, const std::vector<model::SiteCamerasParams>& cameras) {
  // Compares sizes only: with three stored groups, a request with two is refused before any entry
  // is looked at.
  if (cameras.size() < existingCount_) return ErrCameraGroupsNumberLess;
  if (!existingGroups_.empty()) {
    bool named = false;
    // One entry naming a stored group is enough to pass.
    for (const auto& e : cameras) named = named || (e.ID && existingGroups_.contains(*e.ID));
    if (!named) return ErrCameraGroupDeleted;
  }
  for (const auto& e : cameras) {
    // An ID that matches no stored group is handled like an absent one, and the entry becomes a
    // new group.
    auto stored = e.ID ? existingGroups_.find(*e.ID) : existingGroups_.end();
    if (stored != existingGroups_.end()) {
      TC_CHECK(updateGroup(stored->second, e));
    } else {
      addGroup(site_id, e);
    }
  }
  return nullptr;
}

core::Error PlatformDiff::updateGroup(const model::SiteCameraGroup& stored, const model::SiteCamerasParams& entry) {
  TC_CHECK(stored.CheckCamerasCount(entry.CameraCount));
  TC_CHECK(stored.CheckPercentRecordsPerDay(entry.PercentRecordsPerDay));
  // One arm is a temporary, so the stored streams are copied too and the reference keeps that copy
  // alive to the end of the method. The pointer h below points into it.
  const auto& have = stored.Streams ? *stored.Streams : std::vector<model::SiteCameraGroupStream>{};
  if (entry.Streams.size() < have.size()) return ErrStreamsNumberLess;
  if (!have.empty()) {
    bool named = false;
    for (const auto& e : entry.Streams)
      for (const auto& h : have) named = named || (e.ID && *e.ID == h.ID);
    if (!named) return ErrStreamDeleted;
  }
  std::vector<model::SiteCameraGroupStream> updated;
  for (const auto& e : entry.Streams) {
    if (!e.ID) {
      // New streams of a stored group go to their own list with the group's ID; g.Streams carries
      // only the updated ones.
      addedStreams_.push_back(NewStream(stored.ID, e));
      continue;
    }
    const model::SiteCameraGroupStream* h = nullptr;
    for (const auto& s : have)
      if (s.ID == *e.ID) h = &s;
    if (!h) continue;  // names no stream of this group
    TC_CHECK(h->CheckFPS(e.Fps));
    TC_CHECK(h->CheckBitrate(e.Bitrate));
    TC_CHECK(h->CheckResolution(e.Resolution));
    TC_CHECK(h->CheckCodec(e.CodecName));
    model::SiteCameraGroupStream s = NewStream(h->CameraGroupID, e);
    // Keeps the stored identity, so the entry stands for a change to that stream and not for a new
    // one.
    s.ID = h->ID;
    updated.push_back(std::move(s));
  }
  model::SiteCameraGroup g;
  g.ID = stored.ID;
  g.SiteID = stored.SiteID;
  g.CamerasCount = entry.CameraCount.value_or(stored.CamerasCount);
  // An absent share keeps the stored one: an update never shrinks a group.
  g.PercentRecordsPerDay = entry.PercentRecordsPerDay.value_or(stored.PercentRecordsPerDay);
  // Left unset, not empty, when no stored stream was updated.
  if (!updated.empty()) g.Streams = std::move(updated);
  updatedGroups_.push_back(std::move(g));
  return nullptr;
}

void PlatformDiff::addGroup(int64_t site_id, const model::SiteCamerasParams& entry) {
  // The conversion yields one group per entry, so front() is valid for this one-element list.
  auto g = MakeSiteCameraGroupsFromParams({entry}).front();
  g.SiteID = site_id;
  addedGroups_.push_back(std::move(g));
}

std::vector<model::SiteCameraGroup> MakeSiteCameraGroupsFromParams(
    const std::vector<model::SiteCamerasParams>& cameras) {
  std::vector<model::SiteCameraGroup> out;
  for (const auto& e : cameras) {
    auto& g = out.emplace_back();
    g.CamerasCount = e.CameraCount.value_or(0);
    g.PercentRecordsPerDay = e.PercentRecordsPerDay.value_or(0);
    // Set even when the entry has no streams, so a new group has a list, possibly empty. Its
    // streams get group ID 0, as the group has no ID yet.
    g.Streams.emplace();
    for (const auto& st : e.Streams) g.Streams->push_back(NewStream(0, st));
  }
  return out;
}

model::CalcSiteParams CalculatePlatformParamsFromSite(const model::Site& s) {
  model::CalcSiteParams p;
  p.Address = s.Address.value_or("");
  p.Contacts = s.Contacts.value_or("");
  p.Description = s.Description.value_or("");
  p.ArchiveDepth = s.ArchiveDepth;
  p.DomainID = s.DomainID;
  p.Name = s.Name;
  for (const auto& d : kDefaultDetectorStreams) {
    // The member pointer picks the count this row stands for. A site with 10 face and 5 tracker
    // cameras and no others gets two groups: 10 cameras at 1920x1080 and 100 percent, then 5 at
    // 640x480 and 50 percent.
    int64_t n = s.*d.count;
    if (n <= 0) continue;
    auto& g = p.Cameras.emplace_back();
    g.CameraCount = n;
    g.PercentRecordsPerDay = d.percent;
    auto& st = g.Streams.emplace_back();
    st.Bitrate = d.bitrate;
    st.CodecName = d.codec;
    st.Fps = d.fps;
    st.Resolution = d.resolution;
    st.Detectors = std::vector<std::string>{d.detector};
  }
  return p;
}

}  // namespace local_tarvocloud::service::customer
