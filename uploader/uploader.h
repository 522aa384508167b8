/*
 * Declares abstract interfaces only, so callers depend on neither the store nor the database
 * behind them. An Uploader hands out its collaborators by reference and a RequestsHandler through
 * Flows(); callers own none of these and must not use them after the Uploader is gone. A large
 * file passes through three flows in order: init, part uploads, then commit, the last two finding
 * it by key.
 */
#pragma once
// The service facade: every flow, cleaner and queue consumer reaches storage, metadata,
// thumbnails, authorization and metrics through the one object of the process.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/core.h"
#include "platform/log/log.h"
#include "uploader/authorizer.h"
#include "uploader/metrics.h"
#include "uploader/repository.h"
#include "uploader/storage.h"
#include "uploader/thumbnailer.h"

namespace uploader {

// Its two fields have the types of the mime_type and scale_to arguments of Thumbnailer::Convert.
struct ConvertationParams {
  std::string MimeType;
  std::optional<int64_t> ScaleTo;
};

// Move-only because of the unique_ptr: whoever receives it owns the stream. A default-constructed
// one has a null stream and size 0.
struct FileDownload {
  std::string original_name, mime_type;
  std::unique_ptr<io::Reader> stream;
  int64_t size = 0;
};

// The request flows.
class RequestsHandler {
 public:
  using File = internal::model::File;
  using Quota = internal::model::Quota;
  virtual ~RequestsHandler() = default;
  virtual core::Result<File> HandleFileUpload(const std::string& name, const std::string& type,
                                              const std::string& mime_type, int64_t size, io::Reader& body,
                                              const std::optional<Quota>& allowed,
                                              const std::optional<ConvertationParams>& conv,
                                              const std::optional<core::Time>& expire) = 0;
  // Takes the first bytes along with the sizes: part_size is for this body, full_size for the
  // whole file.
  virtual core::Result<File> HandlePartialFileUploadInit(const std::string& name, const std::string& type,
                                                         const std::string& mime_type, int64_t part_size,
                                                         int64_t full_size, io::Reader& body,
                                                         const std::optional<Quota>& allowed) = 0;
  // Each part brings its own allowance, since parts may be charged to different entities and a
  // deletion refunds each part's own.
  virtual core::Error HandleFilePartUpload(const std::string& key, int part_number, int64_t part_size, io::Reader& body,
                                           const std::optional<Quota>& allowed) = 0;
  virtual core::Error HandlePartialFileCommit(const std::string& key) = 0;
  virtual core::Result<FileDownload> HandleFileGet(const std::string& key) = 0;
  virtual core::Result<FileDownload> HandleFileThumbnailGet(const std::string& key) = 0;
  virtual core::Error HandleFileRemove(const std::string& key) = 0;
  virtual core::Error HandleFileDelete(const std::string& key) = 0;
  // The deletion of an expired partial upload found at now, only while it still is one:
  // false when it was committed or deleted since.
  virtual core::Result<bool> HandleExpiredPartialFileDelete(const File& expired, core::Time now) = 0;
};

class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual RequestsHandler& Flows() = 0;
  virtual Storage& GetStorage() = 0;
  virtual Repository& GetRepository() = 0;
  virtual Thumbnailer& GetThumbnailer() = 0;
  virtual Authorizer& GetAuthorizer() = 0;
  virtual MetricsRegistry& GetMetrics() = 0;
  virtual const std::string& GetHostName() const = 0;
  // Returned by value, unlike the references above, so the caller holds its own Logger object.
  virtual logging::Logger Log() const = 0;
  virtual core::Error Shutdown() = 0;
};

}  // namespace uploader
