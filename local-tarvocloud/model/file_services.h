#pragma once
// Recognition lists, uploaded files, exports and the upload service.
//
// Missing records: a look-up of one record gives nullopt, and no error, when there is none;
// only the operations whose comment names a refusal for it give that error instead. A list
// gives an empty list.
// Concurrency: each service, and the upload service's client, is one instance that every
// thread of the process calls at once; an operation keeps no state between calls but what
// it stores, and its context belongs to the calling thread. The parameter objects here belong
// to the caller that made them. Calls of the upload service wait for it on that thread.
#include <map>

#include "local-tarvocloud/model/api_fwd_files.h"
#include "local-tarvocloud/model/context_fwd.h"
#include "local-tarvocloud/model/list_params.h"

namespace io {
class Reader;
class Writer;
}  // namespace io
namespace http {
class MultipartReader;
}
namespace local_tarvocloud::util {
struct ListPageParamsImpl;
}

namespace local_tarvocloud::model {

// What listing the faces of a list takes.
class FacesListParams {
 public:
  virtual ~FacesListParams() = default;
  virtual int Limit() const = 0;
  virtual std::string MetaFilter() const = 0;  // empty: all
  virtual int64_t Offset() const = 0;
  virtual util::ListPageParamsImpl PageParams() const = 0;
  virtual void SetLimit(int limit) = 0;
  virtual void SetOffset(int64_t offset) = 0;
  virtual std::vector<std::string> SortBy() const = 0;
};

// A page of a list's faces with the count of all of them.
struct FaceDescriptionsPage {
  std::vector<FaceDescription> Faces;
  int Total = 0;
};

// Face lists, their faces and images.
class FaceService {
 public:
  virtual ~FaceService() = default;
  // Within the list owner's storage quota. Own scope.
  virtual core::Result<std::vector<FaceDescription>> BulkCreateFaces(TVCContext& c, http::MultipartReader& images,
                                                                     const FaceListDescription& list,
                                                                     int64_t uploader_id) = 0;
  virtual core::Result<FaceDescription> CreateFaceDescription(TVCContext& c, const FaceDescription& f) = 0;
  // Gives the list a new unique id for on-site servers and marks the owner's faces unsynchronized.
  virtual core::Result<FaceListDescription> CreateFaceListDescription(DBContext& c, const User& owner,
                                                                      const std::string& name,
                                                                      const std::string& description, double score) = 0;
  // With the face's image row; "not.found" when the face is not in the list.
  virtual core::Error DeleteFaceDescription(TVCContext& c, const FaceListDescription& list, int64_t face_id) = 0;
  // With all its faces and their image rows.
  virtual core::Error DeleteFaceListDescription(TVCContext& c, const FaceListDescription& list) = 0;
  // Only from lists the user may change.
  virtual core::Error DeleteManyFaces(DBContext& c, const User& u, const std::vector<int64_t>& face_ids) = 0;
  // Own scope.
  virtual core::Error DeleteShareFaceList(DBContext& c, const std::vector<int64_t>& face_list_ids, const User& u,
                                          const std::vector<DeleteShareUserItem>& items) = 0;
  // A face that is gone is refused as "not.found" (404).
  virtual core::Result<FaceDescription> GetFaceDescriptionByFaceID(TVCContext& c, int64_t face_id) = 0;
  // The live list, and the live list of a live face.
  virtual core::Result<std::optional<FaceListDescription>> GetFaceListDescription(DBContext& c,
                                                                                  int64_t face_list_id) = 0;
  virtual core::Result<std::optional<FaceListDescription>> GetFaceListDescriptionByFaceID(DBContext& c,
                                                                                          int64_t face_id) = 0;
  // Owned and shared lists, with the user's role in each.
  virtual core::Result<std::vector<FaceListDescriptionWithUserRole>> GetFaceListDescriptions(DBContext& c,
                                                                                             const User& u) = 0;
  virtual core::Result<std::vector<FaceListDescription>> GetFaceListDescriptionsByFaceIDs(
      DBContext& c, const std::vector<int64_t>& face_ids) = 0;
  // The active share of the owner's list with the user.
  virtual core::Result<std::optional<FaceListShare>> GetFaceListShareByFaceListAndUsers(DBContext& c,
                                                                                        int64_t face_list_id,
                                                                                        int64_t owner_id,
                                                                                        int64_t user_id) = 0;
  virtual core::Result<std::vector<FaceListShareWithEmail>> GetFaceListShares(DBContext& c, int64_t face_list_id) = 0;
  // The on-site ids of the face lists the user sees.
  virtual core::Result<std::vector<std::string>> GetFaceListsWMSIdsByUser(DBContext& c, int64_t user_id) = 0;
  virtual core::Result<FaceSynchronizationStatus> GetFacesDiff(DBContext& c, int64_t user_id, core::Time since) = 0;
  virtual core::Result<std::vector<FacePreview>> GetFacesPreviewLinks(TVCContext& c,
                                                                      const std::vector<std::string>& vms_ids) = 0;
  // The user must own the list or have it shared.
  virtual core::Result<FaceDescriptionsPage> ListFaceDescriptions(TVCContext& c, const User& u, int64_t face_list_id,
                                                                  const FacesListParams& p) = 0;
  virtual core::Error MoveFaces(DBContext& c, const User& u, int64_t target_face_list_id,
                                const std::vector<int64_t>& face_ids) = 0;
  virtual core::Error ShareFaceList(DBContext& c, const std::vector<int64_t>& face_list_ids, const User& u,
                                    const std::vector<ShareUserItem>& items) = 0;
  virtual core::Error SyncFaceListsForAllViewUsersByFaceID(DBContext& c, int64_t face_id) = 0;
  // What an on-site server of the domain needs since its last synchronization.
  virtual core::Result<FaceSynchronizationStatus> SyncFacesStatus(TVCContext& c, const Domain& d, core::Time since) = 0;
  virtual core::Error UpdateFaceDescription(TVCContext& c, const FaceListDescription& list, int64_t face_id,
                                            const FaceMetaParams& meta) = 0;
  virtual core::Error UpdateFaceListDescription(TVCContext& c, const FaceListDescription& list) = 0;
};

// A page of a list's numbers with the count of all of them.
struct LPRNumbersPage {
  std::vector<LPRNumber> Numbers;
  int64_t Total = 0;
};

// Licence-plate lists and their numbers.
class LPRService {
 public:
  virtual ~LPRService() = default;
  // Own scope.
  virtual core::Result<std::vector<LPRNumber>> AddNumbersToList(DBContext& c, const User& u, int64_t lpr_list_id,
                                                                const std::vector<NewLPRNumber>& numbers) = 0;
  // Own scope.
  virtual core::Error BulkDeleteLPRNumbers(DBContext& c, const User& u, const std::vector<int64_t>& number_ids) = 0;
  // Own scope.
  virtual core::Result<LPRList> CreateLPRList(DBContext& c, const User& u, const CreateLPRListParams& body) = 0;
  // Own scope.
  virtual core::Error CreateLPRListShare(DBContext& c, const User& u, const std::vector<int64_t>& lpr_list_ids,
                                         const std::vector<ShareUserItem>& items) = 0;
  // The numbers of an XLSX workbook.
  virtual core::Result<std::vector<LPRNumber>> CreateNumbersExcel(DBContext& c, const User& u, io::Reader& workbook,
                                                                  int64_t lpr_list_id) = 0;
  // Own scope.
  virtual core::Error DeleteLPRList(DBContext& c, const User& u, int64_t lpr_list_id) = 0;
  // Own scope.
  virtual core::Error DeleteLPRListShare(DBContext& c, const User& u, const std::vector<int64_t>& lpr_list_ids,
                                         const std::vector<DeleteShareUserItem>& items) = 0;
  // Own scope.
  virtual core::Error DeleteLPRNumber(DBContext& c, const User& u, int64_t number_id) = 0;
  // An XLSX workbook. Own scope.
  virtual core::Result<std::unique_ptr<io::Reader>> ExportNumbersToExcelList(DBContext& c, const User& u,
                                                                             int64_t lpr_list_id) = 0;
  // What an on-site server of the domain needs since the version it holds. Own scope.
  virtual core::Result<LPRSyncStatus> GetLPRDiffsWithVersion(DBContext& c, const Domain& d, core::Time version) = 0;
  // Own scope.
  virtual core::Result<std::optional<LPRList>> GetLPRListByID(DBContext& c, int64_t lpr_list_id) = 0;
  // A number filter matches in upper case, Cyrillic look-alikes read as Latin. Own scope.
  virtual core::Result<LPRNumbersPage> GetLPRListNumbers(DBContext& c, const User& u,
                                                         const LPRListNumbersParams& p) = 0;
  virtual core::Result<std::optional<LPRListShare>> GetLPRListShareByLPRListAndUsers(DBContext& c, int64_t lpr_list_id,
                                                                                     int64_t owner_id,
                                                                                     int64_t user_id) = 0;
  // Own scope.
  virtual core::Result<std::vector<LPRListShareWithEmail>> GetLPRListShares(DBContext& c, int64_t lpr_list_id) = 0;
  // Owned and shared lists, with the user's role. Own scope.
  virtual core::Result<std::vector<LPRListWithRole>> GetLPRLists(DBContext& c, int64_t user_id,
                                                                 const LPRListsPageParams& p) = 0;
  // Own scope.
  virtual core::Result<std::vector<std::string>> GetLPRListsVMSIDsByUserID(DBContext& c, int64_t user_id) = 0;
  // Own scope.
  virtual core::Result<std::optional<LPRNumber>> GetLPRNumberByID(DBContext& c, int64_t number_id) = 0;
  // Own scope.
  virtual core::Result<std::vector<LPRNumber>> GetNumbersByLPRList(DBContext& c, int64_t lpr_list_id) = 0;
  // Own scope.
  virtual core::Error UpdateLPRList(DBContext& c, const User& u, int64_t lpr_list_id,
                                    const UpdateLPRListParams& body) = 0;
  // Neither number nor comment given is an error. Own scope.
  virtual core::Error UpdateLPRNumber(DBContext& c, const User& u, int64_t number_id,
                                      const std::optional<std::string>& number,
                                      const std::optional<std::string>& comment) = 0;
};

// The rows of uploaded files.
class FileInfoService {
 public:
  virtual ~FileInfoService() = default;
  // Stores the record's file row (its salt made here) and gives the stored row with its id,
  // which the caller links its record to.
  virtual core::Result<FileInfo> CreateFileInfo(DBContext& c, const WithFileInfo& rec, bool ready = true) = 0;
  // Marks the rows deleted with the reason.
  virtual core::Error DeleteFileInfo(DBContext& c, const std::string& reason, const std::vector<FileInfo>& files) = 0;
  // Of a file that is not deleted; a row that is gone is refused as "not.found" (404).
  virtual core::Result<std::string> GetDownloadLinkByFileID(TVCContext& c, int64_t file_info_id) = 0;
  // The row with its share and preview links.
  virtual core::Result<FileInfo> LoadShareAndPreviewLinks(TVCContext& c, const FileInfo& f) = 0;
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
  // Own scope.
  virtual core::Error AbortMMExportPartialFileUpload(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  // Only files of domains the user administers.
  virtual core::Error BulkDeleteMMExportFiles(TVCContext& c, const User& u, const std::vector<int64_t>& file_ids) = 0;
  // Own scope.
  virtual core::Result<MmExportFile> CommitMMExportPartialFileUpload(TVCContext& c, int64_t domain_id,
                                                                     int64_t file_id) = 0;
  // With its file row; "not.found" for a file of another domain.
  virtual core::Result<MmExportFile> DeleteMMExportFile(TVCContext& c, int64_t domain_id, int64_t file_id) = 0;
  // A live, ready file with its links, of the domain or of any.
  virtual core::Result<std::optional<MmExportFile>> FindFileByDomainAndID(TVCContext& c, int64_t domain_id,
                                                                          int64_t file_id) = 0;
  virtual core::Result<std::optional<MmExportFile>> FindFileByID(TVCContext& c, int64_t file_id) = 0;
  // Within the domain's quota; a failure after the upload removes the uploaded file. Own scope.
  virtual core::Result<MmExportFile> InitMMExportPartialFileUpload(TVCContext& c, int64_t domain_id,
                                                                   const MmExportFile& f, int64_t file_size,
                                                                   int64_t part_size, io::Reader& first_part) = 0;
  virtual core::Result<MmExportFilePage> ListFiles(TVCContext& c, const ListFilesParams& p) = 0;
  virtual core::Result<MmExportFilePage> ListFilesByDomain(TVCContext& c, const Domain& d,
                                                           const util::ListPageParams& page) = 0;
  // Within the domain's quota. Own scope.
  virtual core::Result<MmExportFile> MMExportFilePartUpload(TVCContext& c, int64_t domain_id, int64_t file_id,
                                                            int64_t part_index, int64_t part_size,
                                                            io::Reader& part) = 0;
  // A failure after the upload removes the uploaded file. Own scope.
  virtual core::Result<MmExportFile> UploadMMExportFile(TVCContext& c, int64_t domain_id, const MmExportFile& f,
                                                        io::Reader& content) = 0;
};

// The operation groups of the upload service's generated client.
class UploadClient {
 public:
  virtual ~UploadClient() = default;
  virtual core::Result<std::shared_ptr<service::uploader::client::upload::CommitPartialFileUploadNoContent>>
  CommitPartialFileUpload(const service::uploader::client::upload::CommitPartialFileUploadParams& p) = 0;
  virtual core::Result<std::shared_ptr<service::uploader::client::upload::InitPartialFileUploadOK>>
  InitPartialFileUpload(const service::uploader::client::upload::InitPartialFileUploadParams& p) = 0;
  virtual core::Result<std::shared_ptr<service::uploader::client::upload::PartialFileUploadNoContent>>
  PartialFileUpload(const service::uploader::client::upload::PartialFileUploadParams& p) = 0;
  virtual core::Result<std::shared_ptr<service::uploader::client::upload::UploadFileOK>> UploadFile(
      const service::uploader::client::upload::UploadFileParams& p) = 0;
};

class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  // The content goes to w.
  virtual core::Result<std::shared_ptr<service::uploader::client::download::DownloadFileOK>> DownloadFile(
      const service::uploader::client::download::DownloadFileParams& p, io::Writer& w) = 0;
  virtual core::Result<std::shared_ptr<service::uploader::client::download::DownloadFileThumbnailOK>>
  DownloadFileThumbnail(const service::uploader::client::download::DownloadFileThumbnailParams& p, io::Writer& w) = 0;
};

class DeleteClient {
 public:
  virtual ~DeleteClient() = default;
  virtual core::Result<std::shared_ptr<service::uploader::client::delete_::DeleteFileNoContent>> DeleteFile(
      const service::uploader::client::delete_::DeleteFileParams& p) = 0;
};

class RemoveClient {
 public:
  virtual ~RemoveClient() = default;
  virtual core::Result<std::shared_ptr<service::uploader::client::remove::RemoveFileNoContent>> RemoveFile(
      const service::uploader::client::remove::RemoveFileParams& p) = 0;
};

class GetQuotaClient {
 public:
  virtual ~GetQuotaClient() = default;
  virtual core::Result<std::shared_ptr<service::uploader::client::upload::GetQuotaOK>> GetQuota(
      const service::uploader::client::upload::GetQuotaParams& p) = 0;
};

// Every operation of the upload service's API.
class UploaderClient : public UploadClient,
                       public DownloadClient,
                       public DeleteClient,
                       public RemoveClient,
                       public GetQuotaClient {};

// The client of the upload service with its quotas. The operations without a context are
// single calls of the service's API, signed over the file key (or the quota text) with the
// secret shared with it.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // The upload service's authorization callback: the access token of the forwarded headers
  // decides whose quota applies.
  virtual core::Result<StorageQuota> Authorize(TVCContext& c,
                                               const std::map<std::string, std::vector<std::string>>& headers) = 0;
  virtual core::Error CommitPartialFileUpload(const std::string& key) = 0;
  // Signed links under "/api/v1/uploader", the signature in "uploaderSign".
  virtual core::Result<FileLinks> CreateLinks(const FileID& f) = 0;
  // Metadata and object.
  virtual core::Error DeleteFile(const std::string& key) = 0;
  virtual core::Result<std::string> DownloadFile(const std::string& key) = 0;
  // Planned and used quotas of the user and of each of the user's domains.
  virtual core::Result<std::vector<QuotaReport>> GetQuotaForAllDomainAndUser(TVCContext& c, const User& u,
                                                                             const QuotaRequestParams& p) = 0;
  // Made on first use from the domain's size; a missing domain is "domain not found" (own scope).
  virtual core::Result<StorageQuota> GetQuotaForDomain(TVCContext& c, int64_t domain_id) = 0;
  // Made on first use from the configured size (own scope).
  virtual core::Result<StorageQuota> GetQuotaForUser(TVCContext& c, int64_t user_id) = 0;
  // As the upload service counts it.
  virtual core::Result<std::shared_ptr<service::uploader::models::Quota>> GetUsedQuotaForUser(TVCContext& c,
                                                                                              int64_t user_id) = 0;
  // For the domain of the quota.
  virtual core::Result<FileID> InitPartialFileUpload(const std::string& name, const std::string& file_type,
                                                     const std::string& mime_type, int64_t file_size, int64_t part_size,
                                                     const StorageQuota& quota, io::Reader& first_part) = 0;
  virtual core::Error PartialFileUpload(const std::string& key, int64_t part_index, int64_t part_size, io::Reader& part,
                                        const StorageQuota& quota) = 0;
  // Returns what puts the previous client back.
  virtual std::function<void()> ReplaceUploaderClient(std::shared_ptr<UploaderClient> client) = 0;
  // In "storage_quota", for the domain or else the user; nullopt when neither has a row.
  virtual core::Result<std::optional<StorageQuota>> UpdateQuotaForDomainAndUser(TVCContext& c,
                                                                                const std::optional<Domain>& d,
                                                                                const std::optional<User>& u,
                                                                                int64_t size) = 0;
  // In one piece, within the quota when one is given.
  virtual core::Result<FileID> UploadFile(const UploadFileParams& p) = 0;
};

}  // namespace local_tarvocloud::model
