#pragma once
// The field tables of site.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_params.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

// The site inputs as the back end's API writes them, for the lines that log them.
constexpr auto FieldTable(const SiteCamerasCount*) {
  using C = SiteCamerasCount;
  return std::make_tuple(F("withConstRecord", &C::WithConstRecord), F("withEmbeddedDetector", &C::WithEmbeddedDetector),
                         F("withFaceDetector", &C::WithFaceDetector), F("withLPRDetector", &C::WithLPRDetector),
                         F("withPeopleCounter", &C::WithPeopleCounter), F("withTracker", &C::WithTracker));
}

constexpr auto FieldTable(const CreateSiteParams*) {
  using P = CreateSiteParams;
  return std::make_tuple(F("address", &P::Address), F("archiveDepth", &P::ArchiveDepth),
                         F("camerasCount", &P::CamerasCount), F("contacts", &P::Contacts),
                         F("description", &P::Description), F("domainId", &P::DomainID), F("name", &P::Name));
}

constexpr auto FieldTable(const SiteCameraGroupStream*) {
  using S = SiteCameraGroupStream;
  return std::make_tuple(F("id", &S::ID, 0, "id"), F("cameraGroupId", &S::CameraGroupID, 0, "camera_group_id"),
                         F("resolution", &S::Resolution, 0, "resolution"), F("fps", &S::FPS, 0, "fps"),
                         F("codec", &S::Codec, 0, "codec"), F("bitrate", &S::Bitrate, 0, "bitrate"),
                         F("detectors", &S::Detectors, 0, "detectors"));
}

constexpr auto FieldTable(const SiteCameraGroup*) {
  using G = SiteCameraGroup;
  return std::make_tuple(F("id", &G::ID, 0, "id"), F("siteId", &G::SiteID, 0, "site_id"),
                         F("camerasCount", &G::CamerasCount, 0, "cameras_count"),
                         F("percentRecordsPerDay", &G::PercentRecordsPerDay, 0, "percent_records_per_day"),
                         F("streams", &G::Streams));
}

constexpr auto FieldTable(const Site*) {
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
      F("countCamerasWithLpr", &S::CountCamerasWithLPR, 0, "count_cams_with_lpr"), F("cameraGroups", &S::CameraGroups),
      F("createTime", &S::Created, 0, "create_time"), F("", &S::HistoryTime, kNoJSON, "history_time"),
      F("objectsLimitExceededTime", &S::ObjectsLimitExceededTime, 0, "objects_limit_exceeded_time"));
}

constexpr auto FieldTable(const SiteResources*) {
  using R = SiteResources;
  return std::make_tuple(F("", &R::ID, kNoJSON, "id"), F("", &R::CamWithFaceCpuMhz, kNoJSON, "cam_with_face_cpu_mhz"),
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

constexpr auto FieldTable(const SiteResourcesSupervisor*) {
  using R = SiteResourcesSupervisor;
  return std::make_tuple(F("CPUMHZ", &R::CPUMHZ), F("CPUPercent", &R::CPUPercent), F("ArchiveSize", &R::ArchiveSize),
                         F("MemorySize", &R::MemorySize), F("PortSpan", &R::PortSpan));
}

constexpr auto FieldTable(const SiteModifyMessage*) {
  using M = SiteModifyMessage;
  return std::make_tuple(
      F("command", &M::Command), F("siteID", &M::SiteID), F("vmsNodeName", &M::VMSNodeName),
      F("vmsNodeFriendlyName", &M::VMSNodeFriendlyName), F("vmsNodeFriendlyNewName", &M::VMSNodeFriendlyNewName),
      F("vmsDomainName", &M::VMSDomainName, kOmitEmpty), F("wmsExistNodeName", &M::VMSExistNodeName, kOmitEmpty),
      F("vmsGroupName", &M::VMSGroupName), F("vmsGroupNewName", &M::VMSGroupNewName),
      F("switchStatus", &M::SwitchStatus), F("currentSite", &M::CurrentSite), F("resources", &M::Resources),
      F("cloudDomainToken", &M::CloudDomainToken), F("archiveDepth", &M::ArchiveDepth));
}

constexpr auto FieldTable(const VSSASManagerSiteNodeStatusEvent*) {
  using E = VSSASManagerSiteNodeStatusEvent;
  return std::make_tuple(F("siteId", &E::SiteID), F("event", &E::Event), F("error_key", &E::ErrorKey),
                         F("error_description", &E::ErrorDescription), F("currentSite", &E::CurrentSite));
}

constexpr auto FieldTable(const Resolution*) {
  using R = model::Resolution;
  return std::make_tuple(F("ID", &R::ID), F("Definition", &R::Definition), F("Multiplication", &R::Multiplication),
                         F("Resolution", &R::Resolution), F("Width", &R::Width), F("Height", &R::Height));
}

constexpr auto FieldTable(const Detector*) {
  using D = Detector;
  return std::make_tuple(F("ID", &D::ID), F("Definition", &D::Definition), F("Experimental", &D::Experimental),
                         F("NoneDetector", &D::NoneDetector), F("X32Available", &D::X32Available),
                         F("X64Available", &D::X64Available));
}

}  // namespace local_tarvocloud::model
