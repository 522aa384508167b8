#pragma once
// The differences between a domain's stored cameras and what its installation reports, found
// by one merge of both lists sorted by access point.
#include <string>
#include <vector>

#include "local-tarvocloud/configsync/model/model.h"
#include "local-tarvocloud/model/sync.h"
#include "platform/core/core.h"

namespace local_tarvocloud::configsync::service {

struct CameraDiff {
  std::vector<model::CFCamera> added, changed, removed;
  // Remote entries left out: an empty access point, or an access point listed again.
  std::vector<std::string> dropped;
  // Remote entries with a NUL byte in a text, which the database cannot hold: left out, and
  // their stored rows left as they are.
  std::vector<std::string> unstorable;
};

// Sorts both lists in place. Removed rows carry `now` as their delete time; added rows have
// fresh ids, `now` as created and updated time, and no domain yet.
CameraDiff domainCamerasDiff(core::Time now, std::vector<model::CFCamera>& stored,
                             std::vector<::local_tarvocloud::model::RemoteCamera>& remote);

struct GroupDiff {
  std::vector<model::CFGroup> added, changed, removed;
  std::vector<std::string> dropped;     // remote entries with an empty or repeated group id
  std::vector<std::string> unstorable;  // entries with a NUL byte in a text, as for cameras
};

// As for cameras, keyed by group id; removed groups are deleted, so they carry no time.
GroupDiff domainGroupsDiff(core::Time now, std::vector<model::CFGroup>& stored,
                           std::vector<::local_tarvocloud::model::RemoteGroup>& remote);
model::CFGroup newGroupFromRemote(const ::local_tarvocloud::model::RemoteGroup& r, core::Time now);
bool compareGroups(model::CFGroup& stored, const ::local_tarvocloud::model::RemoteGroup& r, core::Time now);

struct UnitDiff {
  std::vector<model::CFUnit> added, changed, removed;
  std::vector<std::string> unstorable;  // uids of pushed units with a NUL byte in a text
};

// Matches pushed units with stored ones by uid; entries of no known kind, of the other kind
// than the stored unit, without uid, or added twice in one push are left out.
UnitDiff domainUnitsDiff(core::Time now, const std::vector<model::CFUnit>& stored,
                         const ::local_tarvocloud::model::RemoteUnitDiff& diff, int64_t domain_id);

model::CFCamera newCameraFromRemote(const ::local_tarvocloud::model::RemoteCamera& r, core::Time now);
// Takes every compared field that differs from the remote camera; true when one did.
bool compareCameras(model::CFCamera& stored, const ::local_tarvocloud::model::RemoteCamera& r, core::Time now);
// Same elements in any order; sorts both in place when their lengths agree.
bool slicesEqual(std::vector<std::string>& a, std::vector<std::string>& b);

}  // namespace local_tarvocloud::configsync::service
