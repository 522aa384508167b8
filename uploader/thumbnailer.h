#pragma once
// Thumbnails of stored images, now or through the queue, and conversion of uploads.
#include <optional>
#include <string>

#include "platform/core/core.h"

namespace uploader {

// The largest image read whole, for a thumbnail or a conversion.
inline constexpr int64_t kMaxImageSourceBytes = int64_t{64} << 20;

class Thumbnailer {
 public:
  virtual ~Thumbnailer() = default;
  virtual core::Error CloseThumbnailer() = 0;
  virtual core::Result<std::string> Convert(std::string_view image, const std::string& mime_type,
                                            std::optional<int64_t> scale_to) = 0;
  virtual int GetThumbnailWidth() const = 0;
  virtual int GetThumbnailHeight() const = 0;
  virtual int64_t GetMaxSourceBytes() const { return kMaxImageSourceBytes; }
  virtual core::Error Thumbnail(uint32_t file_id) = 0;
  virtual core::Error ThumbnailAsync(uint32_t file_id) = 0;
};

}  // namespace uploader
