#pragma once
// Where the bytes of files and thumbnails live. The back end only moves bytes; which
// object belongs to which file is the flows' business.
//
// A missing key: GetFile and GetFileStream fail at the call, in either store (the object
// store's error carries status 404 and code "NoSuchKey", the local one the open's error).
// RemoveFile of a missing key succeeds on the object store and fails on the local store.
// Nothing here looks a key up before a download link is made.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/io/io.h"
#include "uploader/internal/model/model.h"

namespace uploader {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual core::Error WriteFile(const internal::model::File& file, std::string_view data) = 0;
  // Stores exactly file.size bytes of the stream; a stream shorter or longer than that
  // is refused and nothing stays stored.
  virtual core::Error WriteFileFromStream(const internal::model::File& file, io::Reader& stream) = 0;
  // A missing key: an error, never an empty file.
  virtual core::Result<std::string> GetFile(const std::string& key) = 0;
  // A missing key: an error from this call, not from the first read.
  virtual core::Result<std::unique_ptr<io::Reader>> GetFileStream(const std::string& key) = 0;
  // A missing key: no error on the object store (already gone), an error on the local store.
  virtual core::Error RemoveFile(const std::string& key) = 0;
  virtual core::Result<std::string> InitMultipartFileWrite(const internal::model::File& file) = 0;
  virtual core::Result<internal::model::FilePart> WriteMultipartFile(const std::string& key,
                                                                     const std::string& upload_id, int part_number,
                                                                     io::Reader& stream, int64_t size) = 0;
  virtual core::Error CommitMultipartFile(const internal::model::File& file) = 0;
  virtual core::Error AbortMultipartFile(const internal::model::File& file) = 0;
  virtual core::Result<std::string> GenerateDownloadLink(const std::string& key) = 0;
};

}  // namespace uploader
