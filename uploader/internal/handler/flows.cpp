#include "uploader/internal/handler/flows.h"

#include <mutex>
#include <unordered_set>

#include "platform/core/mutex.h"
#include "uploader/internal/storage/storage.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::handler {

namespace {

using model::File;
using model::FilePart;
using model::Quota;
using utils::NewHTTPError;

constexpr int32_t kPartial = 2, kComplete = 3;
// The object store's answer for an upload already completed or aborted.
constexpr std::string_view kNoSuchUpload = "The specified multipart upload does not exist.";

class FileRequestsHandler : public RequestsHandler {
 public:
  FileRequestsHandler(Uploader& u, int64_t ttl_hours, int64_t mmexport_days)
      : u_(u), ttl_(ttl_hours * core::Hour), expire_(mmexport_days * 24 * core::Hour) {}

  core::Result<File> HandleFileUpload(const std::string& name, const std::string& type, const std::string& mime,
                                      int64_t size, io::Reader& body, const std::optional<Quota>& allowed,
                                      const std::optional<ConvertationParams>& conv,
                                      const std::optional<core::Time>& expire) override {
    logging::Logger log = u_.Log().With("original_name", name);
    auto key = utils::GenerateFileKey();
    if (!key.ok()) {
      log.WithError(key.error()).Error("file key generation error");
      return key.error();
    }
    if (size <= 0) {
      log.Errorf("invalid file size %d", size);
      return NewHTTPError(400, core::Sprintf("File size must be greater than 0, got %d", size));
    }
    // A conversion reads the image whole: past the bound it is refused before anything is
    // charged or read.
    int64_t bound = u_.GetThumbnailer().GetMaxSourceBytes();
    if (conv && size > bound) {
      log.Errorf("image of %d bytes is too large to convert", size);
      return NewHTTPError(413, core::Sprintf("image of %d bytes is too large to convert (at most %d)", size, bound));
    }
    auto& repo = u_.GetRepository();
    auto charge = TC_TRY(repo.CheckAndUpdateQuota(size, allowed));
    File f;
    f.key = *key;
    f.type = type;
    f.mime_type = mime;
    f.original_name = name;
    f.size = size;
    storage::ExactReader exact(body, size);
    io::Reader* src = &exact;
    std::optional<io::ViewReader> converted_reader;
    std::string converted;
    if (conv) {
      auto r = ResizeBeforeUpload(*conv, exact);
      if (!r.ok()) {
        log.WithError(r.error()).Error("file conversion failed");
        (void)repo.RollbackQuota(charge);
        return r.error();
      }
      converted = std::move(*r);
      converted_reader.emplace(converted);
      src = &*converted_reader;
      f.size = static_cast<int64_t>(converted.size());
      f.mime_type = conv->MimeType;
      // The declared size let the upload in; what is stored, kept and later refunded is
      // the converted size, so the charge follows it.
      if (core::Error e = Recharge(charge, f.size, allowed)) {
        log.WithError(e).Error("quota settlement of the converted file failed");
        return e;
      }
    }
    if (expire)
      f.expire_time = *expire;
    else if (type == "mmexport")
      f.expire_time = core::Now().Add(expire_);
    if (core::Error e = u_.GetStorage().WriteFileFromStream(f, *src)) {
      log.WithError(e).Error("file upload failed");
      (void)repo.RollbackQuota(charge);
      return exact.Mismatch() ? exact.Mismatch() : e;
    }
    f.state = kComplete;
    if (charge) f.parent_entity_type = charge->entity_type, f.parent_entity_id = charge->entity_id;
    if (core::Error e = repo.CreateFileMetadata(f)) {
      log.WithError(e).Error("file metadata creation in the database failed");
      (void)u_.GetStorage().RemoveFile(f.key);
      (void)repo.RollbackQuota(charge);
      return e;
    }
    if (core::Error e = u_.GetThumbnailer().Thumbnail(f.id)) {
      log.WithError(e).Error("file thumbnail generation failed");
      (void)u_.GetStorage().RemoveFile(f.key);
      (void)repo.DeleteFileMetadata(f);
      return e;
    }
    return f;
  }

  core::Result<File> HandlePartialFileUploadInit(const std::string& name, const std::string& type,
                                                 const std::string& mime, int64_t part_size, int64_t full_size,
                                                 io::Reader& body, const std::optional<Quota>& allowed) override {
    logging::Logger log = u_.Log().With("original_name", name);
    auto key = utils::GenerateFileKey();
    if (!key.ok()) {
      log.WithError(key.error()).Error("file key generation error");
      return key.error();
    }
    if (part_size <= 0 || full_size < 0) {
      log.Errorf("invalid sizes: part %d, file %d", part_size, full_size);
      return NewHTTPError(
          400, core::Sprintf("%s must be greater than 0, got %d", part_size <= 0 ? "File part size" : "File size",
                             part_size <= 0 ? part_size : full_size));
    }
    if (full_size != 0 && part_size > full_size) {
      log.Errorf("first part of %d bytes is larger than the file of %d bytes", part_size, full_size);
      return NewHTTPError(400,
                          core::Sprintf("File part size %d is larger than the file size %d", part_size, full_size));
    }
    auto& repo = u_.GetRepository();
    auto charge = TC_TRY(repo.CheckAndUpdateQuota(full_size != 0 ? full_size : part_size, allowed));
    File f;
    f.key = *key;
    f.type = type;
    f.mime_type = mime;
    f.original_name = name;
    f.size = full_size;
    f.expire_time = core::Now().Add(ttl_);
    auto upload = u_.GetStorage().InitMultipartFileWrite(f);
    if (!upload.ok()) {
      log.WithError(upload.error()).Error("multipart file write operation initialization failed");
      (void)repo.RollbackQuota(charge);
      return upload.error();
    }
    f.multipart_write_id = *upload;
    storage::ExactReader exact(body, part_size);
    auto part = u_.GetStorage().WriteMultipartFile(f.key, *upload, 1, exact, part_size);
    if (!part.ok()) {
      log.WithError(part.error()).Error("first file part upload failed");
      (void)u_.GetStorage().AbortMultipartFile(f);
      (void)repo.RollbackQuota(charge);
      return exact.Mismatch() ? exact.Mismatch() : part.error();
    }
    f.parts = {*part};
    f.state = kPartial;
    if (charge) {
      f.parent_entity_type = charge->entity_type, f.parent_entity_id = charge->entity_id;
      // Without a declared size every part pays for itself, this one too.
      if (full_size == 0)
        f.parts[0].parent_entity_type = charge->entity_type, f.parts[0].parent_entity_id = charge->entity_id;
    }
    if (core::Error e = repo.CreateFileMetadata(f)) {
      log.WithError(e).Error("file metadata creation in the database failed");
      (void)u_.GetStorage().AbortMultipartFile(f);
      (void)repo.RollbackQuota(charge);
      return e;
    }
    return f;
  }

  core::Error HandleFilePartUpload(const std::string& key, int part_number, int64_t part_size, io::Reader& body,
                                   const std::optional<Quota>& allowed) override {
    logging::Logger log = u_.Log().With("key", key);
    if (part_size <= 0) {
      log.Errorf("invalid part size %d", part_size);
      return NewHTTPError(400, core::Sprintf("File part size must be greater than 0, got %d", part_size));
    }
    auto& repo = u_.GetRepository();
    File f = TC_TRY(FileInState(log, key, kPartial, "file is not partial"));
    // A part sent again replaces the earlier one of its number. Sums past the largest size are
    // too big for any file.
    int64_t stored = 0, with_part = 0;
    bool overflow = false;
    for (const auto& p : f.parts)
      if (p.part_number != part_number) overflow |= __builtin_add_overflow(stored, p.size, &stored);
    overflow |= __builtin_add_overflow(stored, part_size, &with_part);
    std::optional<Quota> charge;
    if (f.size != 0) {
      if (overflow || with_part > f.size) {
        log.Error("attempt to upload too big file part");
        return NewHTTPError(400, "File part is too big");
      }
    } else {
      charge = TC_TRY(repo.CheckAndUpdateQuota(part_size, allowed));
    }
    storage::ExactReader exact(body, part_size);
    auto part = u_.GetStorage().WriteMultipartFile(key, f.multipart_write_id, part_number, exact, part_size);
    if (!part.ok()) {
      log.WithError(part.error()).Error("write file part to storage failed");
      (void)repo.RollbackQuota(charge);
      return exact.Mismatch() ? exact.Mismatch() : part.error();
    }
    std::erase_if(f.parts, [&](const FilePart& p) { return p.part_number == part_number; });
    f.parts.push_back(*part);
    if (charge)
      f.parts.back().parent_entity_type = charge->entity_type, f.parts.back().parent_entity_id = charge->entity_id;
    if (core::Error e = repo.UpdateFileMetadata(f)) {
      log.WithError(e).Error("file metadata update in the database failed");
      (void)repo.RollbackQuota(charge);
      // Committed or deleted while the part was on its way: the part is not taken.
      int status = utils::StatusOf(e);
      if (status == 404 || status == 409) return NewHTTPError(409, "Invalid file state: file is not partial");
      return e;
    }
    // The part it replaced, if any, was given back by the update itself: once, whoever else
    // sent that part at the same time.
    return nullptr;
  }

  core::Error HandlePartialFileCommit(const std::string& key) override {
    logging::Logger log = u_.Log().With("key", key);
    auto& repo = u_.GetRepository();
    File f = TC_TRY(FileInState(log, key, kPartial, "file is not partial"));
    if (f.parts.empty()) {
      log.Error("file doesn't contain any parts");
      return NewHTTPError(400, "Invalid file state: file doesn't contain any parts");
    }
    int64_t sum = 0;
    bool overflow = false;
    for (const auto& p : f.parts) overflow |= __builtin_add_overflow(sum, p.size, &sum);
    if (f.size == 0 && !overflow) f.size = sum;
    if (overflow || f.size != sum) {
      log.Errorf("attempt to commit invalid partial file: expected size: %d, current size: %d", f.size, sum);
      return NewHTTPError(400, "Invalid file state: not all file parts loaded");
    }
    if (core::Error e = u_.GetStorage().CommitMultipartFile(f)) {
      log.WithError(e).Error("partial file commit error");
      return e;
    }
    f.state = kComplete;
    f.expire_time.reset();
    if (f.type == "mmexport") f.expire_time = core::Now().Add(expire_);
    if (core::Error e = repo.UpdateFileMetadata(f)) {
      log.WithError(e).Error("file metadata update in the database failed");
      (void)u_.GetStorage().RemoveFile(f.key);
      (void)repo.DeleteFileMetadata(f);
      return e;
    }
    // The finished upload is kept even when its thumbnail cannot be queued (no worker, a
    // failed publish): the file is whole and paid for, and removing it over an image derived
    // from it would make the client send every part again. The thumbnail is then made when it
    // is first asked for.
    if (core::Error e = u_.GetThumbnailer().ThumbnailAsync(f.id))
      log.WithError(e).Error("file thumbnail generation failed");
    return nullptr;
  }

  core::Result<FileDownload> HandleFileGet(const std::string& key) override {
    logging::Logger log = u_.Log().With("key", key);
    auto fr = FileInState(log, key, kComplete, "file not ready for download");
    if (!fr.ok()) return fr.error();
    auto s = u_.GetStorage().GetFileStream(key);
    if (!s.ok()) {
      log.WithError(s.error()).Error("fetch file from storage failed");
      return s.error();
    }
    return FileDownload{fr->original_name, fr->mime_type, std::move(*s), fr->size};
  }

  core::Result<FileDownload> HandleFileThumbnailGet(const std::string& key) override {
    logging::Logger log = u_.Log().With("key", key);
    auto& repo = u_.GetRepository();
    auto fr = FileInState(log, key, kComplete, "file not ready for download or preview");
    if (!fr.ok()) return fr.error();
    // A thumbnail that the queue never made is made on first demand, and tried once: an
    // image that failed is not read again on every request.
    if (fr->thumbnail_id == 0 && fr->mime_type.rfind("image/", 0) == 0 && !ThumbnailFailed(fr->id)) {
      core::Error e = u_.GetThumbnailer().Thumbnail(fr->id);
      // Whoever made it (this request, a queue worker, another instance), the row names it now.
      if (auto again = repo.GetFileMetadataByKey(key); again.ok()) fr = std::move(again);
      if (e && fr->thumbnail_id == 0) {
        log.WithError(e).Error("file thumbnail generation failed");
        // Too busy now says nothing about the image: it is tried again on a later request.
        if (utils::StatusOf(e) == 503) return e;
        RememberThumbnailFailure(fr->id);
      }
    }
    auto t = repo.GetThumbnail(fr->thumbnail_id);
    if (!t.ok()) {
      log.WithError(t.error()).Error("file thumbnail metadata read error");
      return t.error();
    }
    auto s = u_.GetStorage().GetFileStream(t->key);
    if (!s.ok()) {
      log.WithError(s.error()).Error("fetch file thumbnail from storage failed");
      return s.error();
    }
    return FileDownload{"", t->mime_type, std::move(*s), fr->size};
  }

  core::Error HandleFileRemove(const std::string& key) override {
    auto& repo = u_.GetRepository();
    auto fr = repo.GetFileMetadataByKey(key);
    if (!fr.ok()) return core::Errorf("failed read file metadata with error: %v", fr.error().Message());
    if (fr->state == kPartial)
      if (core::Error e = u_.GetStorage().AbortMultipartFile(*fr))
        return core::Errorf("multipart file upload abort with error: %v", e.Message());
    if (core::Error e = u_.GetStorage().RemoveFile(key))
      return core::Errorf("failed file deletion from storage with error: %v", e.Message());
    if (core::Error e = repo.DeleteFileMetadata(*fr))
      return core::Errorf("failed file metadata deletion with error: %v", e.Message());
    return nullptr;
  }

  core::Error HandleFileDelete(const std::string& key) override {
    logging::Logger log = u_.Log().With("key", key);
    auto& repo = u_.GetRepository();
    auto fr = repo.GetFileMetadataByKey(key);
    if (!fr.ok()) return core::Errorf("failed read file metadata with error: %v", fr.error().Message());
    File& f = *fr;
    bool partial = f.state == kPartial;
    if (partial) {
      if (core::Error e = u_.GetStorage().AbortMultipartFile(f)) {
        if (e.Message() == kNoSuchUpload) {
          log.With("error", e).Debug(e.Message());
        } else {
          log.WithError(e).Error("multipart file upload abort failed");
          return e;
        }
      }
    }
    // A partial upload has no object yet; the object store treats that as done, the
    // local store has no partial uploads.
    if (core::Error e = u_.GetStorage().RemoveFile(key); e && !partial)
      return core::Errorf("failed file deletion from storage with error: %v", e.Message());
    if (core::Error e = repo.DeleteFileMetadata(f))
      return core::Errorf("failed file metadata deletion with error: %v", e.Message());
    return FinishDeletion(log, f);
  }

  core::Result<bool> HandleExpiredPartialFileDelete(const File& expired, core::Time now) override {
    logging::Logger log = u_.Log().With("key", expired.key);
    File f = expired;
    // Claimed by one conditional statement first: an upload committed since it was found is
    // left alone, and one claimed here can no longer be committed.
    if (!TC_TRY(u_.GetRepository().DeleteExpiredPartialFileMetadata(f, now))) return false;
    if (core::Error e = u_.GetStorage().AbortMultipartFile(f); e && e.Message() != kNoSuchUpload)
      log.WithError(e).Errorf("multipart file upload abort failed for expired file id=%d", f.id);
    // A commit that completed the upload in the store just before the claim left an object;
    // otherwise there is none.
    (void)u_.GetStorage().RemoveFile(f.key);
    TC_CHECK(FinishDeletion(log, f));
    return true;
  }

 private:
  // After the metadata of a file went: the cloud's row of it is marked, and its thumbnail
  // (the one the deleted row named) goes too.
  core::Error FinishDeletion(const logging::Logger& log, const File& f) {
    auto& repo = u_.GetRepository();
    // Files the cloud keeps no row for (the analytics program's) are deleted all the same.
    if (core::Error e = repo.UpdateFileInfoAsDeleted(f.key, core::Now())) {
      if (utils::StatusOf(e) == 404)
        log.WithError(e).Debug("file info row not found, nothing to mark");
      else
        return core::Errorf("failed update file info as deleted file, with error: %s", e.Message());
    }
    auto t = repo.GetThumbnail(f.thumbnail_id);
    if (!t.ok()) {
      log.With("fileKey", f.key).Debug("file thumbnail does not exist");
      return nullptr;
    }
    if (core::Error e = u_.GetStorage().RemoveFile(t->key))
      return core::Errorf("failed thumbnail deletion from storage with error: %v", e.Message());
    if (core::Error e = repo.DeleteThumbnail(*t))
      return core::Errorf("failed mark thumbnail as deleted in Postgres with error: %v", e.Message());
    return nullptr;
  }

  // The file of the key when it is in the wanted state; refusal is logged and answered 400.
  core::Result<File> FileInState(const logging::Logger& log, const std::string& key, int32_t want,
                                 std::string_view refusal) {
    auto fr = u_.GetRepository().GetFileMetadataByKey(key);
    if (!fr.ok()) {
      log.WithError(fr.error()).Error("file metadata read error");
      return fr.error();
    }
    if (fr->state != want) {
      log.Error(refusal);
      return NewHTTPError(400, "Invalid file state: " + std::string(refusal));
    }
    return fr;
  }

  // Conversions read the whole body; the caller's exact reader holds it to the declared size,
  // which the caller has held to the bound.
  core::Result<std::string> ResizeBeforeUpload(const ConvertationParams& conv, storage::ExactReader& body) {
    std::string data = TC_TRY(io::ReadAll(body));
    return u_.GetThumbnailer().Convert(data, conv.MimeType, conv.ScaleTo);
  }

  // Moves a charge to `size` bytes: the difference is refunded or charged. A refused extra
  // charge gives the whole charge back.
  core::Error Recharge(std::optional<Quota>& charge, int64_t size, const std::optional<Quota>& allowed) {
    if (!charge || charge->daily_used == size) return nullptr;
    auto& repo = u_.GetRepository();
    int64_t diff = size - charge->daily_used;
    if (diff < 0) {
      Quota back = *charge;
      back.daily_used = back.monthly_used = -diff;
      if (core::Error e = repo.RollbackQuota(back)) {
        (void)repo.RollbackQuota(charge);
        return e;
      }
    } else if (auto extra = repo.CheckAndUpdateQuota(diff, allowed); !extra.ok()) {
      (void)repo.RollbackQuota(charge);
      return extra.error();
    }
    charge->daily_used = charge->monthly_used = size;
    return nullptr;
  }

  bool ThumbnailFailed(uint32_t id) {
    core::MutexLock lk(failed_mu_);
    return failed_thumbnails_.count(id) > 0;
  }
  void RememberThumbnailFailure(uint32_t id) {
    core::MutexLock lk(failed_mu_);
    // Bounded: past the bound it starts afresh, and those images are tried once more.
    if (failed_thumbnails_.size() >= kMaxRememberedFailures) failed_thumbnails_.clear();
    failed_thumbnails_.insert(id);
  }

  static constexpr size_t kMaxRememberedFailures = 100000;
  Uploader& u_;
  core::Duration ttl_, expire_;
  core::Mutex failed_mu_;
  std::unordered_set<uint32_t> failed_thumbnails_ TC_GUARDED_BY(failed_mu_);
};

}  // namespace

std::unique_ptr<RequestsHandler> NewFileRequestsHandler(Uploader& u, int64_t partial_ttl_hours, int64_t mmexport_days) {
  return std::make_unique<FileRequestsHandler>(u, partial_ttl_hours, mmexport_days);
}

}  // namespace uploader::internal::handler
