#pragma once
// What callers hand the site services: plain records, so the services never see an API's
// own types and the handlers adapt between the two. Optional fields are the ones a caller
// may leave out; the API layer has validated what arrives.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace local_tarvocloud::model {

// Cameras of a site by detector kind; an absent count is neither set nor checked.
struct SiteCamerasCount {
  std::optional<int64_t> WithConstRecord;
  std::optional<int64_t> WithEmbeddedDetector;
  std::optional<int64_t> WithFaceDetector;
  std::optional<int64_t> WithLPRDetector;
  std::optional<int64_t> WithPeopleCounter;
  std::optional<int64_t> WithTracker;
  using FieldsApart = void;
};

// A site described by camera counts.
struct CreateSiteParams {
  std::optional<std::string> Address;
  std::optional<int64_t> ArchiveDepth;
  std::optional<SiteCamerasCount> CamerasCount;
  std::optional<std::string> Contacts;
  std::optional<std::string> Description;
  std::optional<int64_t> DomainID;
  std::optional<std::string> Name;
  using FieldsApart = void;
};

// One video stream of a camera group; ID names a stored stream, absent for a new one.
struct SiteStreamParams {
  std::optional<double> Bitrate;
  std::optional<std::string> CodecName;
  std::optional<std::vector<std::string>> Detectors;
  std::optional<int64_t> Fps;
  std::optional<int64_t> ID;
  std::optional<std::string> Resolution;
};

// One camera group; ID names a stored group, absent for a new one.
struct SiteCamerasParams {
  std::optional<int64_t> CameraCount;
  std::optional<int64_t> ID;
  std::optional<int64_t> PercentRecordsPerDay;
  std::vector<SiteStreamParams> Streams;
};

// A site described by camera groups, sized by the platform calculator.
struct CalcSiteParams {
  std::optional<std::string> Address;
  int64_t ArchiveDepth = 0;
  std::optional<std::string> Contacts;
  std::optional<std::string> Description;
  std::optional<int64_t> DomainID;
  std::optional<std::string> Name;
  std::vector<SiteCamerasParams> Cameras;
};

// A change of a site described by camera counts; only what is given changes.
struct UpdateSiteParams {
  std::optional<std::string> Address;
  std::optional<int64_t> ArchiveDepth;
  std::optional<SiteCamerasCount> CamerasCount;
  std::optional<std::string> Contacts;
  std::optional<std::string> Description;
  std::optional<std::string> Name;
};

}  // namespace local_tarvocloud::model
