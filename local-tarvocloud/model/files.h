#pragma once
// File rows, face metadata and configuration backups.
//
// Plain records, and views of them that belong to the caller that made them: nothing here
// looks a record up; a record goes to other threads as a copy.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/file_time.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/sync.h"
#include "platform/io/io.h"

namespace local_tarvocloud::model {

// The MIME types of a file kind ("pdf", "image", "video"); nullptr for any other kind.
const std::vector<std::string>* BelongsToFileType(std::string_view kind);

// The row of an uploaded file, table "file_info".
struct FileInfo {
  int64_t ID = 0;
  std::string Key;
  core::Time CreationTime;
  std::optional<int64_t> CreateUserID;
  std::optional<int64_t> DomainID;
  int64_t OwnerID = 0;
  int64_t Size = 0;
  std::optional<core::Time> HistoryTime;
  std::optional<int64_t> HistoryUserID;
  std::optional<std::string> HistoryReason;
  std::string Salt;
  std::string MimeType;
  std::string OriginalName;
  std::string PreviewLink;  // made for a reply
  std::string ShareLink;    // made for a reply
  int64_t PartIndex = 0;
  bool Ready = false;
  std::optional<std::string> DataState;

  const FileInfo& GetFileInfo() const { return *this; }
  // A file row is its own file row: nothing to link.
  void SetFileInfo(const FileInfo&) {}
  void IncrementSize(int64_t n) { Size += n; }
  void SetCreateUser(const User& u) { CreateUserID = u.ID; }
  void SetHistoryUser(const User& u) { HistoryUserID = u.ID; }
  void SetHistoryReason(std::string r) { HistoryReason = std::move(r); }
  // Whether MimeType is exactly one of the kind's.
  bool IsVideo() const;
  bool IsImage() const;
  bool IsPdf() const;
  using FieldsApart = void;
};

// The columns an insert of a file row writes, and the only ones an update may set.
inline constexpr std::string_view FileInfoColumns[] = {
    "key",          "create_time",     "create_user_id", "owner_id",  "size",
    "history_time", "history_user_id", "history_reason", "domain_id", "salt",
    "mime_type",    "original_name",   "part_index",     "ready"};
// "f.id \"file_info.id\",\nf.key \"file_info.key\",..." for the "{FILE_INFO_COLUMNS}" mark.
const std::string& FileInfoColumnsText();

// The link of an owner row (a face, an export) to its file row. A join names the file
// row's columns "file_info.<column>" (FileInfoColumnsText), so the embedded row takes that
// prefix.
struct File {
  int64_t FileInfoID = 0;
  model::FileInfo FileInfo;

  const model::FileInfo& GetFileInfo() const { return FileInfo; }
  model::FileInfo& GetFileInfo() { return FileInfo; }
  const File& GetFile() const { return *this; }
  // An absent row changes nothing.
  void SetFileInfo(const std::optional<model::FileInfo>& f) {
    if (!f) return;
    FileInfoID = f->ID;
    FileInfo = *f;
  }
  using FieldsApart = void;
};

// One face of a list with its photo, table "face". In JSON the face's own "name" wins over
// the one of its photo's file row, being nearer the top.
struct FaceDescription {
  int64_t ID = 0;
  int64_t FaceListID = 0;
  std::string FaceListVmsID;
  core::Time ChangeTime;
  std::string Name;
  std::string Comment;
  std::optional<std::string> AdditionalComment;
  std::optional<int64_t> Age;
  std::optional<std::string> Gender;
  std::optional<std::string> Title;
  std::optional<std::string> Surname;
  std::optional<std::string> Department;
  std::optional<std::string> Meta;
  std::string VmsID;
  model::File File;

  const model::FileInfo& GetFileInfo() const { return File.FileInfo; }
  void SetFileInfo(const std::optional<model::FileInfo>& f) { File.SetFileInfo(f); }
  using FieldsApart = void;
};

// A video or image an on-site server exported to the cloud, table "mm_export_file".
struct MmExportFile {
  int64_t ID = 0;
  std::string Reason;
  NullAsZeroTime RecordingStart;  // the zero time when unknown, still written in JSON
  NullAsZeroTime RecordingEnd;
  model::File File;

  const model::FileInfo& GetFileInfo() const { return File.FileInfo; }
  void SetFileInfo(const std::optional<model::FileInfo>& f) { File.SetFileInfo(f); }
  using FieldsApart = void;
};

// The columns an insert of an export file writes, in this order.
inline constexpr std::string_view MmExportFileColumns[] = {"reason", "recording_start", "recording_end",
                                                           "file_info_id"};

struct MmExportFilePage {
  long long Count = 0;  // rows in the page
  int64_t Total = 0;    // rows matching
  std::vector<MmExportFile> Files;
  const std::vector<MmExportFile>& Content() const { return Files; }
  using FieldsApart = void;
};

// The metadata of a face that a request sets.
struct FaceMetaParams {
  std::optional<std::string> Name, Surname, Comment, AdditionalComment;
  std::optional<long long> Age;
  std::optional<std::string> Gender, Department, Title;
  core::Error Validate() const;
  using FieldsApart = void;
};

// What the upload service gives back for a stored object.
struct FileID {
  int64_t ID = 0;
  std::string Key;
};

// The links of a stored object and of its thumbnail.
struct FileLinks {
  std::string DownloadLink;
  std::string ThumbnailLink;
};

// What uploading a file in one piece takes. Body is the caller's and must outlive the call.
struct UploadFileParams {
  std::string Name;
  std::string FileType;
  std::string MimeType;
  int64_t Size = 0;
  io::Reader* Body = nullptr;
  std::optional<std::string> Convert;  // the MIME type to convert an image to
  std::optional<int64_t> ScaleTo;      // the size to scale an image to
  std::optional<StorageQuota> Quota;   // checked when given
};

// What the file-row service sees of any record that has a file row.
class WithFileInfo {
 public:
  virtual ~WithFileInfo() = default;
  virtual FileInfo GetFileInfo() const = 0;
  // Sets the record's file row and the record's reference to it.
  virtual void SetFileInfo(const FileInfo& f) = 0;
};

// A record with a file row (FileInfo, File, FaceDescription, MmExportFile, BackupDescription)
// seen as WithFileInfo; the record outlives the view.
template <class R>
class FileRowOf : public WithFileInfo {
 public:
  explicit FileRowOf(R& rec) : rec_(rec) {}
  FileInfo GetFileInfo() const override { return rec_.GetFileInfo(); }
  void SetFileInfo(const FileInfo& f) override { rec_.SetFileInfo(f); }

 private:
  R& rec_;
};

// Which parts of an on-site configuration a backup holds.
struct BackupMetadata {
  bool LocalConfiguration = false, SharedConfiguration = false, Tickets = false;
  using FieldsApart = void;
};

// A stored backup file of a domain node, table "backup"; its file row comes joined with
// the prefix "file_info".
struct BackupDescription {
  int64_t ID = 0;
  int64_t FileInfoID = 0;
  core::Time ChangeTime;
  model::BackupMetadata BackupMetadata;
  model::FileInfo FileInfo;

  const model::FileInfo& GetFileInfo() const { return FileInfo; }
  void SetFileInfo(const model::FileInfo& f) {
    FileInfo = f;
    FileInfoID = f.ID;
  }
  using FieldsApart = void;
};

struct BackupDescriptionPage {
  std::vector<BackupDescription> Backups;
  // The backups in this page and all of the domain; in memory only.
  long long Count = 0;
  int64_t Total = 0;
  const std::vector<BackupDescription>& Content() const { return Backups; }
  using FieldsApart = void;
};

// A backup or restore command for one node, table "tvn_sync_backup".
struct BackupCommand {
  int64_t ID = 0;
  int64_t NodeID = 0;
  std::string Command;  // "backup", "restore" or "cancelled"
  SyncCommandStatus Status;
  std::optional<int64_t> BackupFileIDToRestore;
  bool LocalConfiguration = false, SharedConfiguration = false, Tickets = false;
  core::Time ChangeTime;
  using FieldsApart = void;
};

// A node's command as the on-site server reports it.
struct BackupCommandStatus {
  std::string NodeName;
  std::string Command;
  SyncCommandStatus Status;
  std::optional<int64_t> BackupFileIDToRestore;
  bool LocalConfiguration = false, SharedConfiguration = false, Tickets = false;
  using FieldsApart = void;
};

// The body with which an on-site server reports its synchronization state.
struct DomainSynchronizationStatus {
  std::optional<DomainSecurityConfigurationStatus> Security;
  std::optional<std::vector<BackupCommandStatus>> Backup;
  std::optional<std::vector<DomainNode>> DomainNodeStatus;
  std::optional<ArmedModeStatus> Arm;
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
