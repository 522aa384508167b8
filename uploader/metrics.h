/*
 * Declares the abstract interfaces through which the service counts its files and requests. A
 * registry hands out the file and HTTP groups and an HTTP handler, so callers depend on no
 * particular metrics library.
 */
#pragma once
// The service's own metrics registry.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"

namespace uploader {

class FileMetrics {
 public:
  virtual ~FileMetrics() = default;
  virtual void CountFile(const std::string& mode, const std::string& label) = 0;
  virtual void MeasureTotalProcessedFilesBytes(const std::string& mode, int64_t bytes, const std::string& label) = 0;
  virtual void RecordThumbnailTime(core::Duration d, const std::string& label) = 0;
};

class HTTPMetrics {
 public:
  virtual ~HTTPMetrics() = default;
  virtual void CountRequest(int status) = 0;
  virtual void MeasureBytesSentTotal(int64_t bytes) = 0;
  virtual void MeasureRequestDuration(const std::string& method, int status, core::Duration d) = 0;
};

class MetricsRegistry {
 public:
  virtual ~MetricsRegistry() = default;
  // Returned by reference: the caller does not own the object and must not delete it.
  virtual FileMetrics& GetFileMetrics() = 0;
  virtual HTTPMetrics& GetHTTPMetrics() = 0;
  virtual std::shared_ptr<http::Handler> MetricsHandler() = 0;
};

}  // namespace uploader
