#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_fields.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::model {
namespace {

// "more that" is the wording the portal shows and matches on.
core::Error Shrinks(std::string_view param, int64_t requested, int64_t present) {
  return core::Errorf("param [%s] with value [%d] must be more that actual [%d]", param, requested, present);
}

struct Size {
  int64_t width = 0, height = 0;
};

// "1920x1080" in any case; exactly two decimal parts.
core::Result<Size> ParseResolution(const std::string& text) {
  std::string s = core::strings::ToLower(text);
  size_t x = s.find('x');
  if (x == std::string::npos || s.find('x', x + 1) != std::string::npos) {
    return core::Errorf("param [resolution] with value [%s] is not of the form <width>x<height>", text);
  }
  Size r;
  r.width = TC_TRY(core::strconv::Atoi(std::string_view(s).substr(0, x)));
  r.height = TC_TRY(core::strconv::Atoi(std::string_view(s).substr(x + 1)));
  return r;
}

}  // namespace

core::Error Site::CheckArchiveDepth(int64_t depth) const {
  if (depth < ArchiveDepth) return Shrinks("archive_depth", depth, ArchiveDepth);
  return nullptr;
}

core::Error SiteCameraGroup::CheckCamerasCount(std::optional<int64_t> count) const {
  if (count && *count < CamerasCount) return Shrinks("cameras_count", *count, CamerasCount);
  return nullptr;
}

core::Error SiteCameraGroup::CheckPercentRecordsPerDay(std::optional<int64_t> percent) const {
  if (percent && *percent < PercentRecordsPerDay) {
    return Shrinks("percent_records_per_day", *percent, PercentRecordsPerDay);
  }
  return nullptr;
}

core::Error SiteCameraGroupStream::CheckFPS(std::optional<int64_t> fps) const {
  if (fps && *fps < FPS) return Shrinks("fps", *fps, FPS);
  return nullptr;
}

core::Error SiteCameraGroupStream::CheckBitrate(std::optional<double> bitrate) const {
  // Stored in single precision: 1.1 comes back as 1.100000023841858 and must still pass.
  if (bitrate && static_cast<float>(*bitrate) < static_cast<float>(Bitrate)) {
    return core::Errorf("param [bitrate] with value [%f] must be more that actual [%f]", *bitrate, Bitrate);
  }
  return nullptr;
}

core::Error SiteCameraGroupStream::CheckResolution(const std::optional<std::string>& resolution) const {
  if (!resolution) return nullptr;
  Size want = TC_TRY(ParseResolution(*resolution));
  Size have = TC_TRY(ParseResolution(Resolution));
  if (want.width < have.width || want.height < have.height) {
    return core::Errorf("param [resolution] with value [%s] must be more that actual [%s]", *resolution, Resolution);
  }
  return nullptr;
}

core::Error SiteCameraGroupStream::CheckCodec(const std::optional<std::string>& codec) const {
  if (!codec) return nullptr;
  // The present codec is compared as stored: only the request is normalised.
  std::string want = core::strings::ToUpper(*codec);
  bool shrinks = (want == "H264" && Codec == "MJPEG") || (want == "H265" && (Codec == "H264" || Codec == "MJPEG"));
  if (shrinks) return core::Errorf("param [codec] with value [%s] must be more that actual [%s]", *codec, Codec);
  return nullptr;
}

}  // namespace local_tarvocloud::model
