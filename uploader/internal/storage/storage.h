#pragma once
#include <memory>
#include <string>

#include "platform/s3/s3.h"
#include "uploader/storage.h"

namespace uploader::internal::storage {

struct S3Settings {
  std::string endpoint, access_key, secret_key, bucket, region, user_name;
  bool secured = false;
};

// The object-store back end; creates (or confirms) its bucket.
core::Result<std::unique_ptr<Storage>> NewS3Storage(const S3Settings& s);
// The directory back end: one file per key directly under dir.
std::unique_ptr<Storage> NewLocalFileStore(std::string dir);

// The object name of a key: three folders from its first six characters, then the key.
std::string ObjectName(const std::string& key);
// "inline; filename=" and the quoted name, control characters and quotes removed.
std::string ContentDisposition(const std::string& original_name);

// Passes exactly `size` bytes of a stream through; a shorter or longer stream fails with a
// 400 error, which Mismatch() keeps for callers whose store wraps the failure in its own.
class ExactReader : public io::Reader {
 public:
  ExactReader(io::Reader& r, int64_t size) : r_(r), left_(size), size_(size) {}
  core::Result<size_t> Read(char* p, size_t size) override;
  const core::Error& Mismatch() const { return mismatch_; }

 private:
  io::Reader& r_;
  int64_t left_, size_;
  core::Error mismatch_;
};

}  // namespace uploader::internal::storage
