#pragma once
// Recognition lists, uploaded files, exports and the upload service.
#include "local-tarvocloud/model/context_fwd.h"

namespace local_tarvocloud::model {

// The rows of uploaded files.
class FileInfoService {
 public:
  virtual ~FileInfoService() = default;
  // Stores the record's file row and links the record to it.
  virtual core::Error CreateFileInfo(DBContext& c, WithFileInfo& rec, bool flag) = 0;
  // Marks the rows deleted with the reason.
  virtual core::Error DeleteFileInfo(DBContext& c, const std::string& reason, const std::vector<FileInfo>& files) = 0;
  virtual core::Result<std::string> GetDownloadLinkByFileID(TVCContext& c, int64_t file_info_id) = 0;
  virtual core::Error LoadShareAndPreviewLinks(TVCContext& c, FileInfo& f) = 0;
  virtual core::Error UpdateFileInfo(DBContext& c, const FileInfo& f) = 0;
};

// What listing export files takes.
class ListFilesParams {
 public:
  virtual ~ListFilesParams() = default;
  virtual std::optional<core::Time> CreateTimeEnd() const = 0;
  virtual std::optional<core::Time> CreateTimeStart() const = 0;
  virtual Domain GetDomain() const = 0;
  virtual int Limit() const = 0;
  virtual std::vector<std::string> MimeTypesFilter() const = 0;  // empty: all
  virtual std::string NameFilter() const = 0;                    // empty: all
  virtual int64_t Offset() const = 0;
  virtual void SetLimit(int limit) = 0;
  virtual void SetOffset(int64_t offset) = 0;
  virtual std::vector<std::string> SortBy() const = 0;
};

// Media files that on-site servers export to the cloud.
class FileService {
 public:
  virtual ~FileService() = default;
  virtual core::Error AbortMMExportPartialFileUpload(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  virtual core::Error BulkDeleteMMExportFiles(TVCContext& c, const User& u, const std::vector<int64_t>& file_ids) = 0;
  virtual core::Result<MmExportFile> CommitMMExportPartialFileUpload(TVCContext& c, int64_t domain_id,
                                                                     int64_t file_id) = 0;
  virtual core::Result<MmExportFile> DeleteMMExportFile(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  virtual core::Result<MmExportFile> FindFileByDomainAndID(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  virtual core::Result<MmExportFile> FindFileByID(TVCContext& c, int64_t file_id) = 0;
  virtual core::Result<MmExportFilePage> ListFiles(TVCContext& c, const ListFilesParams& p) = 0;
  virtual core::Result<MmExportFilePage> ListFilesByDomain(TVCContext& c, const Domain& d,
                                                           const util::ListPageParams& page) = 0;
};

// Face lists.
class FaceService {
 public:
  virtual ~FaceService() = default;
};

// Licence-plate lists.
class LPRService {
 public:
  virtual ~LPRService() = default;
};

// The upload service.
class Uploader {
 public:
  virtual ~Uploader() = default;
};

}  // namespace local_tarvocloud::model
