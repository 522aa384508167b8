#pragma once
// The only way the service reaches its tables (and the cloud's "file_info").
//
// A row of the service's own tables marked deleted counts as missing. What a missing key gives:
// - a file looked up, changed or deleted, a thumbnail looked up or made for a missing file:
//   an HTTP error 404 (`internal::utils::HTTPError`, "file metadata not found by id=<id>",
//   "... by key=<key>", "thumbnail not found by id=<id>"), so a second deletion of one file
//   fails; "file_info" marked deleted by key: 404 "file info not found by key=<key>";
// - a quota: no value, no error; the latest file: the database's no-rows error;
// - a list: empty; a count: 0; the other marks and counters that find no row: nothing
//   changes, no error (DeleteThumbnail, UpdateQuota, RollbackQuota, RemoveThumbnailsFromFileInfo).
//
// Safe for concurrent use: each call takes its own connection or transaction from the pool.
// It stays a class behind this interface, not free functions on a db::Queryer: the flows reach
// it through Uploader::GetRepository and the thumbnailer is handed a Repository&, so that the
// race tests put a hooked store in its place (a second actor acting between a flow's read and
// its write, internal/testing/hooks.h) and the thumbnailer's bench one held in memory; each
// operation opens the transaction of its own statements on the pool the store holds.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/core.h"
#include "uploader/internal/model/model.h"

namespace uploader {

class Repository {
 public:
  using File = internal::model::File;
  using Thumbnail = internal::model::Thumbnail;
  using Quota = internal::model::Quota;
  virtual ~Repository() = default;

  // Creates missing tables, columns and indexes of the service (and "file_info" in test mode).
  virtual core::Error InitModel(bool with_file_info) = 0;
  virtual core::Error CreateFileMetadata(File& f) = 0;
  // A missing file: 404. A complete file is never made partial again: 409 "Invalid file
  // state: file is not partial", decided by the statement that writes the row.
  virtual core::Error UpdateFileMetadata(File& f) = 0;
  // A missing or already deleted file: 404, and nothing is refunded. What was charged goes
  // back to whom it was charged to (the file's entity, or each part's own). f's thumbnail id
  // becomes the deleted row's: a thumbnail made since f was read is then known.
  virtual core::Error DeleteFileMetadata(File& f) = 0;
  // The same, only while the file is still partial and expired at now, decided by one
  // statement; false (and nothing changed) when it no longer is: committed, deleted, or missing.
  virtual core::Result<bool> DeleteExpiredPartialFileMetadata(File& f, core::Time now) = 0;
  // A missing file: 404 "file metadata not found by id=<id>" / "... by key=<key>".
  virtual core::Result<File> GetFileMetadataByID(uint32_t id) = 0;
  virtual core::Result<File> GetFileMetadataByKey(const std::string& key) = 0;
  // No expired file: an empty list.
  virtual core::Result<std::vector<File>> GetExpiredPartialFilesMetadata(core::Time now, int limit) = 0;
  // The same, by increasing id and only above after_id: one page after another.
  virtual core::Result<std::vector<File>> GetExpiredPartialFilesMetadataAfter(core::Time now, uint32_t after_id,
                                                                              int limit) = 0;
  virtual core::Result<std::vector<File>> GetExpiredFilesMetadata(core::Time now) = 0;
  // The thumbnail's file missing or deleted, also by a deletion racing this one: 404.
  virtual core::Error CreateThumbnail(Thumbnail& t) = 0;
  // A missing thumbnail: no error, nothing changes.
  virtual core::Error DeleteThumbnail(const Thumbnail& t) = 0;
  // A missing thumbnail: 404 "thumbnail not found by id=<id>".
  virtual core::Result<Thumbnail> GetThumbnail(uint32_t id) = 0;
  // An entity without a counter row: no value, no error.
  virtual core::Result<std::optional<Quota>> GetEntityQuota(const std::string& type, const std::string& id) = 0;
  // Charges size bytes against an allowance; no allowance, no charge.
  virtual core::Result<std::optional<Quota>> CheckAndUpdateQuota(int64_t size,
                                                                 const std::optional<Quota>& allowance) = 0;
  virtual core::Error RollbackQuota(const std::optional<Quota>& charge) = 0;
  // No "file_info" row with the key: 404 "file info not found by key=<key>".
  virtual core::Error UpdateFileInfoAsDeleted(const std::string& key, core::Time t) = 0;

  // The live file with the highest id, parts not filled; none gives the database's no-rows error.
  virtual core::Result<File> GetLastFileMetadata() = 0;
  // Writes the four counters of a counter row, found by its id; no such row, no error.
  virtual core::Error UpdateQuota(const Quota& q) = 0;
  // Inserts a row into "file_info" (the columns that table has); without the table, an error.
  virtual core::Error AddFileInfo(internal::model::FileInfo& info) = 0;
  // Ready "file_info" rows above an id, counted, and read by increasing id in packs of 20 as file records
  // charged to their domain or organization (with the highest id of the pack).
  virtual core::Result<int64_t> CountTotalFilesToProcess(int64_t start_id) = 0;
  virtual core::Result<std::pair<std::vector<File>, int64_t>> GetFilesToProcess(int64_t start_id) = 0;
  // Keys of live "file_info" rows that another row names as its thumbnail, and their deletion mark
  // (none: an empty list, and no error).
  virtual core::Result<std::vector<std::string>> GetThumbnailsKeysFromFileInfo() = 0;
  virtual core::Error RemoveThumbnailsFromFileInfo() = 0;
  // Lets go of the database at the end of the process; later calls fail.
  virtual void Close() {}
};

}  // namespace uploader
