#pragma once
// Managed sites of hosted customers and the messages to and from the VSaaS manager.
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
  static constexpr auto fields() {
    using S = SiteCameraGroupStream;
    return std::make_tuple(F("id", &S::ID, 0, "id"), F("cameraGroupId", &S::CameraGroupID, 0, "camera_group_id"),
                           F("resolution", &S::Resolution, 0, "resolution"), F("fps", &S::FPS, 0, "fps"),
                           F("codec", &S::Codec, 0, "codec"), F("bitrate", &S::Bitrate, 0, "bitrate"),
                           F("detectors", &S::Detectors, 0, "detectors"));
  }
};

struct SiteCameraGroup {
  int64_t ID = 0;
  int64_t SiteID = 0;
  int64_t CamerasCount = 0;
  int64_t PercentRecordsPerDay = 0;
  std::optional<std::vector<SiteCameraGroupStream>> Streams;

  core::Error CheckCamerasCount(std::optional<int64_t> count) const;
  core::Error CheckPercentRecordsPerDay(std::optional<int64_t> percent) const;
  static constexpr auto fields() {
    using G = SiteCameraGroup;
    return std::make_tuple(F("id", &G::ID, 0, "id"), F("siteId", &G::SiteID, 0, "site_id"),
                           F("camerasCount", &G::CamerasCount, 0, "cameras_count"),
                           F("percentRecordsPerDay", &G::PercentRecordsPerDay, 0, "percent_records_per_day"),
                           F("streams", &G::Streams));
  }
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
  static constexpr auto fields() {
    using S = Site;
    return std::make_tuple(
        F("id", &S::ID, 0, "id"), F("status", &S::Status, 0, "status"), F("domainId", &S::DomainID, 0, "domain_id"),
        F("archiveDepth", &S::ArchiveDepth, 0, "archive_depth"), F("name", &S::Name, 0, "name"),
        F("description", &S::Description, 0, "description"), F("contacts", &S::Contacts, 0, "contacts"),
        F("address", &S::Address, 0, "address"), F("errorKey", &S::ErrorKey, 0, "error_key"),
        F("errorDescription", &S::ErrorDescription, 0, "error_description"),
        F("vmsNodeName", &S::VMSNodeName, 0, "vms_node_name"),
        F("countCamerasWithFace", &S::CountCamerasWithFace, 0, "count_cams_with_face"),
        F("countCamerasWithTracker", &S::CountCamerasWithTracker, 0, "count_cams_with_tracker"),
        F("countCamerasWithConstRec", &S::CountCamerasWithConstRec, 0, "count_cams_with_const_rec"),
        F("countCamerasWithEmbeddedDetector", &S::CountCamerasWithEmbeddedDetector, 0, "count_cams_with_emd_detector"),
        F("countCamerasWithPeopleCounter", &S::CountCamerasWithPeopleCounter, 0, "count_cams_with_people_counter"),
        F("countCamerasWithLpr", &S::CountCamerasWithLPR, 0, "count_cams_with_lpr"),
        F("cameraGroups", &S::CameraGroups), F("createTime", &S::Created, 0, "create_time"),
        F("", &S::HistoryTime, kNoJSON, "history_time"),
        F("objectsLimitExceededTime", &S::ObjectsLimitExceededTime, 0, "objects_limit_exceeded_time"));
  }
};

// What one camera of each detector kind needs, table "site_resources"; no JSON form.
struct SiteResources {
  int64_t ID = 0;
  int64_t CamWithFaceCpuMhz = 0, CamWithTrackerCpuMhz = 0, CamWithConstRecCpuMhz = 0, CamWithEmdDetectorCpuMhz = 0,
          CamWithPeopleCounterCpuMhz = 0, CamWithLPRDetectorCpuMhz = 0;
  int64_t CamWithFaceArchOneDayGB = 0, CamWithConstRecArchOneDayGB = 0, CamWithEmdDetectorArchOneDayGB = 0,
          CamWithTrackerArchOneDayGB = 0, CamWithPeopleCounterArchOneDayGB = 0, CamWithLPRDetectorArchOneDayGB = 0;
  static constexpr auto fields() {
    using R = SiteResources;
    return std::make_tuple(
        F("", &R::ID, kNoJSON, "id"), F("", &R::CamWithFaceCpuMhz, kNoJSON, "cam_with_face_cpu_mhz"),
        F("", &R::CamWithTrackerCpuMhz, kNoJSON, "cam_with_tracker_cpu_mhz"),
        F("", &R::CamWithConstRecCpuMhz, kNoJSON, "cam_with_const_rec_cpu_mhz"),
        F("", &R::CamWithEmdDetectorCpuMhz, kNoJSON, "cam_with_emd_detector_cpu_mhz"),
        F("", &R::CamWithPeopleCounterCpuMhz, kNoJSON, "cam_with_people_counter_cpu_mhz"),
        F("", &R::CamWithLPRDetectorCpuMhz, kNoJSON, "cam_with_lpr_detector_cpu_mhz"),
        F("", &R::CamWithFaceArchOneDayGB, kNoJSON, "cam_with_face_archive_day_gb"),
        F("", &R::CamWithConstRecArchOneDayGB, kNoJSON, "cam_with_const_rec_archive_day_gb"),
        F("", &R::CamWithEmdDetectorArchOneDayGB, kNoJSON, "cam_with_emd_detector_archive_day_gb"),
        F("", &R::CamWithTrackerArchOneDayGB, kNoJSON, "cam_with_tracker_archive_day_gb"),
        F("", &R::CamWithPeopleCounterArchOneDayGB, kNoJSON, "cam_with_people_counter_archive_day_gb"),
        F("", &R::CamWithLPRDetectorArchOneDayGB, kNoJSON, "cam_with_lpr_detector_archive_day_gb"));
  }
};

struct SiteResourcesSupervisor {
  int64_t CPUMHZ = 0, CPUPercent = 0, ArchiveSize = 0, MemorySize = 0, PortSpan = 0;
  static constexpr auto fields() {
    using R = SiteResourcesSupervisor;
    return std::make_tuple(F("CPUMHZ", &R::CPUMHZ), F("CPUPercent", &R::CPUPercent), F("ArchiveSize", &R::ArchiveSize),
                           F("MemorySize", &R::MemorySize), F("PortSpan", &R::PortSpan));
  }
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
  static constexpr auto fields() {
    using M = SiteModifyMessage;
    return std::make_tuple(
        F("command", &M::Command), F("siteID", &M::SiteID), F("vmsNodeName", &M::VMSNodeName),
        F("vmsNodeFriendlyName", &M::VMSNodeFriendlyName), F("vmsNodeFriendlyNewName", &M::VMSNodeFriendlyNewName),
        F("vmsDomainName", &M::VMSDomainName, kOmitEmpty), F("wmsExistNodeName", &M::VMSExistNodeName, kOmitEmpty),
        F("vmsGroupName", &M::VMSGroupName), F("vmsGroupNewName", &M::VMSGroupNewName),
        F("switchStatus", &M::SwitchStatus), F("currentSite", &M::CurrentSite), F("resources", &M::Resources),
        F("cloudDomainToken", &M::CloudDomainToken), F("archiveDepth", &M::ArchiveDepth));
  }
};

// The VSaaS manager's answer ("vsaasmanager.site.status").
struct VSSASManagerSiteNodeStatusEvent {
  int64_t SiteID = 0;
  std::string Event;  // "success", "failed", "error"
  std::string ErrorKey, ErrorDescription;
  std::optional<Site> CurrentSite;
  static constexpr auto fields() {
    using E = VSSASManagerSiteNodeStatusEvent;
    return std::make_tuple(F("siteId", &E::SiteID), F("event", &E::Event), F("error_key", &E::ErrorKey),
                           F("error_description", &E::ErrorDescription), F("currentSite", &E::CurrentSite));
  }
};

// The platform calculator's catalogues; they travel under their field names.
struct Resolution {
  int64_t ID = 0;
  std::string Definition;
  double Multiplication = 0;
  std::string Resolution;
  int64_t Width = 0, Height = 0;
  static constexpr auto fields() {
    using R = model::Resolution;
    return std::make_tuple(F("ID", &R::ID), F("Definition", &R::Definition), F("Multiplication", &R::Multiplication),
                           F("Resolution", &R::Resolution), F("Width", &R::Width), F("Height", &R::Height));
  }
};
struct Detector {
  int64_t ID = 0;
  std::string Definition;
  bool Experimental = false, NoneDetector = false, X32Available = false, X64Available = false;
  static constexpr auto fields() {
    using D = Detector;
    return std::make_tuple(F("ID", &D::ID), F("Definition", &D::Definition), F("Experimental", &D::Experimental),
                           F("NoneDetector", &D::NoneDetector), F("X32Available", &D::X32Available),
                           F("X64Available", &D::X64Available));
  }
};

}  // namespace local_tarvocloud::model
