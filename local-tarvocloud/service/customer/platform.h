#pragma once
// Sites described by camera groups and their streams: what a platform update changes, and
// the groups that stand for the camera counts of an older site.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_params.h"
#include "platform/core/error.h"

namespace local_tarvocloud::service::customer {

// One platform update of a site: the stored groups the request names (changed, never
// shrunk), the groups and streams it adds. Stored groups and streams it leaves out stay.
class PlatformDiff {
 public:
  explicit PlatformDiff(const std::vector<model::SiteCameraGroup>& existing);
  // The first refusal ends the diff: a shrinking value, fewer groups or streams than
  // stored, or none of the stored ones named.
  core::Error Update(int64_t site_id, const std::vector<model::SiteCamerasParams>& cameras);
  const std::vector<model::SiteCameraGroup>& GetUpdatedGroups() const { return updatedGroups_; }
  std::vector<model::SiteCameraGroup>& GetAddedGroups() { return addedGroups_; }
  std::vector<model::SiteCameraGroupStream>& GetAddedStreams() { return addedStreams_; }

 private:
  core::Error updateGroup(const model::SiteCameraGroup& stored, const model::SiteCamerasParams& entry);
  void addGroup(int64_t site_id, const model::SiteCamerasParams& entry);

  std::unordered_map<int64_t, model::SiteCameraGroup> existingGroups_;
  size_t existingCount_ = 0;
  std::vector<model::SiteCameraGroup> updatedGroups_;
  std::vector<model::SiteCameraGroup> addedGroups_;
  std::vector<model::SiteCameraGroupStream> addedStreams_;
};

// New groups (ids 0) in the request's order; the request's ids are ignored.
std::vector<model::SiteCameraGroup> MakeSiteCameraGroupsFromParams(
    const std::vector<model::SiteCamerasParams>& cameras);

// One group per detector kind the site counts cameras for, with the default stream of the
// kind: constant recording, face, licence plate, tracker, people counter, embedded.
model::CalcSiteParams CalculatePlatformParamsFromSite(const model::Site& s);

}  // namespace local_tarvocloud::service::customer
