#pragma once
// The mirror of an installation: cameras, camera groups, archives and detectors, one record
// per synchronization that changed something, the count rows of the store, and the group tree
// that finds a camera's top-level group.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"

namespace local_tarvocloud::configsync::model {

inline constexpr std::string_view kAVDetector = "AVDetector";
inline constexpr std::string_view kAppDataDetector = "AppDataDetector";
inline constexpr std::string_view kMultimediaStorage = "MultimediaStorage";

struct CFCamera {
  std::string ID;  // uuid
  std::string VmsUid;
  std::string NodeName;
  int64_t DomainID = 0;
  std::string AccessPoint;
  std::string DisplayID;
  std::string DisplayName;
  std::string Comment;
  std::optional<std::vector<std::string>> GroupsIDs;
  double GeoLatitude = 0;
  double GeoLongitude = 0;
  double GeoAzimuth = 0;
  std::string Model;
  std::string Vendor;
  std::string Version;
  std::string IpAddress;
  core::Time Created;
  core::Time Updated;
  core::Time HistoryTime;
  bool operator==(const CFCamera&) const = default;
};

struct CFGroup {
  std::string ID;
  int64_t DomainID = 0;
  std::string GroupID;
  std::string Name;
  std::string Description;
  std::string Parent;
  std::optional<std::vector<std::string>> Groups;
  core::Time Created;
  core::Time Updated;
  bool operator==(const CFGroup&) const = default;
};

struct CFArchive {
  std::string ID;
  int64_t DomainID = 0;
  std::string DisplayID;
  std::string VmsUid;
  std::string NodeName;
  int64_t Size = 0;  // gigabytes
  core::Time Created;
  core::Time Updated;
  core::Time HistoryTime;
  std::string GetType() const { return std::string(kMultimediaStorage); }
  const std::string& GetUid() const { return VmsUid; }
  bool operator==(const CFArchive&) const = default;
};

struct CFDetector {
  std::string ID;
  int64_t DomainID = 0;
  std::string VmsUid;
  std::string NodeName;
  std::string Type;
  std::string DetectorType;
  core::Time Created;
  core::Time Updated;
  core::Time HistoryTime;
  std::string GetType() const { return Type; }
  const std::string& GetUid() const { return VmsUid; }
  bool operator==(const CFDetector&) const = default;
};

// An archive or a detector, held by value; an empty entry holds neither.
struct CFUnit {
  std::optional<CFArchive> archive;
  std::optional<CFDetector> detector;
  std::string GetType() const;
  std::string GetUid() const;
};

struct CFSync {
  std::string ID;
  int64_t DomainID = 0;
  core::Time Started;
  core::Time Finished;
  int64_t Added = 0;
  int64_t Changed = 0;
  int64_t Removed = 0;
};

struct CFCameraGroupFirstLevel {
  std::string AccessPoint, DisplayID, DisplayName, GroupID, GroupName;
};

struct CFObjectsAmountDB {
  int64_t DomainID = 0;
  std::string NodeName;
  int64_t Count = 0;
};

struct CFDetectorTypesAmountDB {
  int64_t DomainID = 0;
  std::string DetectorType;
  int64_t Amount = 0;
};

struct CFDetectorsAmountDB : CFObjectsAmountDB {
  std::vector<CFDetectorTypesAmountDB> Types;
};

struct IntrospectResult {
  bool Active = false;
  int64_t DomainID = 0;
  int64_t UserID = 0;
};

struct GroupNode {
  std::string GroupID;
  std::string Name;
  std::vector<GroupNode*> children;  // owned by the tree

  // True when this node or one below it has the id. Each node is visited once, so parent
  // links that loop end the walk.
  bool HasChild(std::string_view group_id) const;
};

class CFGroupTree {
 public:
  void Add(const CFGroup& g);
  // The top-level node that holds the first of the ids found below the root; the root when
  // none is; a fresh empty node when there is no root.
  GroupNode FindFirstLevel(const std::vector<std::string>& group_ids) const;
  const GroupNode* Root() const { return root_; }

 private:
  GroupNode* Node(const std::string& id);
  std::map<std::string, std::unique_ptr<GroupNode>> nodes_;
  GroupNode* root_ = nullptr;
};

}  // namespace local_tarvocloud::configsync::model
