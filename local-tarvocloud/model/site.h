#pragma once
// Managed sites of hosted customers and the messages to and from the VSaaS manager.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

struct SiteCameraGroupStream {
  int64_t ID = 0;
  int64_t CameraGroupID = 0;
  std::string Resolution;  // "1920x1080"
  int64_t FPS = 0;
  std::string Codec;
  double Bitrate = 0;
  std::optional<std::vector<std::string>> Detectors;

  // A stream's parameters may only grow: each check fails when the requested value is
  // below the present one; an absent request passes.
  core::Error CheckFPS(std::optional<int64_t> fps) const;
  core::Error CheckBitrate(std::optional<double> bitrate) const;
  // Width and height each must not shrink; "x" or "X" separates them.
  core::Error CheckResolution(const std::optional<std::string>& resolution) const;
  // Codecs rank "MJPEG" over "H264" over "H265"; the request is compared upper-cased.
  core::Error CheckCodec(const std::optional<std::string>& codec) const;
  using FieldsApart = void;
};

struct SiteCameraGroup {
  int64_t ID = 0;
  int64_t SiteID = 0;
  int64_t CamerasCount = 0;
  int64_t PercentRecordsPerDay = 0;
  std::optional<std::vector<SiteCameraGroupStream>> Streams;

  core::Error CheckCamerasCount(std::optional<int64_t> count) const;
  core::Error CheckPercentRecordsPerDay(std::optional<int64_t> percent) const;
  using FieldsApart = void;
};

// A managed site, table "site".
struct Site {
  int64_t ID = 0;
  std::string Status;
  int64_t DomainID = 0;
  int64_t ArchiveDepth = 0;
  std::string Name;
  std::optional<std::string> Description, Contacts, Address, ErrorKey, ErrorDescription;
  std::string VMSNodeName;
  int64_t CountCamerasWithFace = 0, CountCamerasWithTracker = 0, CountCamerasWithConstRec = 0,
          CountCamerasWithEmbeddedDetector = 0, CountCamerasWithPeopleCounter = 0, CountCamerasWithLPR = 0;
  std::optional<std::vector<SiteCameraGroup>> CameraGroups;
  core::Time Created;
  std::optional<core::Time> HistoryTime;
  std::optional<core::Time> ObjectsLimitExceededTime;

  int64_t FullCamerasAmount() const {
    return CountCamerasWithFace + CountCamerasWithTracker + CountCamerasWithConstRec +
           CountCamerasWithEmbeddedDetector + CountCamerasWithPeopleCounter + CountCamerasWithLPR;
  }
  bool IsObjectsLimitExceeded() const { return ObjectsLimitExceededTime.has_value(); }
  void MarkObjectsLimitExceeded(core::Time t) { ObjectsLimitExceededTime = t; }
  void UnMarkObjectsLimitExceeded() { ObjectsLimitExceededTime.reset(); }
  // The archive may only grow deeper.
  core::Error CheckArchiveDepth(int64_t depth) const;
  using FieldsApart = void;
};

// What one camera of each detector kind needs, table "site_resources"; no JSON form.
struct SiteResources {
  int64_t ID = 0;
  int64_t CamWithFaceCpuMhz = 0, CamWithTrackerCpuMhz = 0, CamWithConstRecCpuMhz = 0, CamWithEmdDetectorCpuMhz = 0,
          CamWithPeopleCounterCpuMhz = 0, CamWithLPRDetectorCpuMhz = 0;
  int64_t CamWithFaceArchOneDayGB = 0, CamWithConstRecArchOneDayGB = 0, CamWithEmdDetectorArchOneDayGB = 0,
          CamWithTrackerArchOneDayGB = 0, CamWithPeopleCounterArchOneDayGB = 0, CamWithLPRDetectorArchOneDayGB = 0;
  using FieldsApart = void;
};

struct SiteResourcesSupervisor {
  int64_t CPUMHZ = 0, CPUPercent = 0, ArchiveSize = 0, MemorySize = 0, PortSpan = 0;
  using FieldsApart = void;
};

// The command to the VSaaS manager ("cloud.site.modify").
struct SiteModifyMessage {
  std::string Command;  // "create", "update", "delete", "activate", "deactivate"
  int64_t SiteID = 0;
  std::string VMSNodeName, VMSNodeFriendlyName, VMSNodeFriendlyNewName, VMSDomainName, VMSExistNodeName, VMSGroupName,
      VMSGroupNewName, SwitchStatus;
  std::optional<Site> CurrentSite;
  std::optional<SiteResourcesSupervisor> Resources;
  std::string CloudDomainToken;
  long long ArchiveDepth = 0;

  bool IsCreateCommand() const { return Command == "create"; }
  bool IsUpdateCommand() const { return Command == "update"; }
  bool IsDeleteCommand() const { return Command == "delete"; }
  bool IsSwitchStatusCommand() const { return Command == "activate" || Command == "deactivate"; }
  using FieldsApart = void;
};

// The VSaaS manager's answer ("vsaasmanager.site.status").
struct VSSASManagerSiteNodeStatusEvent {
  int64_t SiteID = 0;
  std::string Event;  // "success", "failed", "error"
  std::string ErrorKey, ErrorDescription;
  std::optional<Site> CurrentSite;
  using FieldsApart = void;
};

// The platform calculator's catalogues; they travel under their field names.
struct Resolution {
  int64_t ID = 0;
  std::string Definition;
  double Multiplication = 0;
  std::string Resolution;
  int64_t Width = 0, Height = 0;
  using FieldsApart = void;
};
struct Detector {
  int64_t ID = 0;
  std::string Definition;
  bool Experimental = false, NoneDetector = false, X32Available = false, X64Available = false;
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
