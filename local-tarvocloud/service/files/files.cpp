/*
 * Keeps the rows of stored files in step with the objects the uploader service holds. An upload
 * asks for the domain's quota, hands the bytes to the uploader and only then writes its rows
 * through Store, which removes the object again if the rows fail. A partial upload is a row with
 * Ready false: parts grow it under a row lock, and a commit or an abort ends it. The services hold
 * no state of their own; the transaction, the other services and the logger come with the context
 * passed to each call.
 */
#include "local-tarvocloud/service/files/files.h"

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/files/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::files {

namespace {

using model::DBContext;
using model::FileInfo;
using model::MmExportFile;
using model::TVCContext;

// Makes an error a caller can tell apart by key and status: the tests read the one built from
// "not.found" and 404 back as "404 not.found".
core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

// The same answer serves a file that does not exist, belongs to another domain, is marked deleted
// or is already finished, because the locking query returns no row in each of these cases.
core::Error NotPartial() { return AppError("not a partial file", "", 400); }

// A scope whose transaction begins at once, so one that only calls out still commits.
core::Error InScope(DBContext& c, const std::function<core::Error()>& fn) {
  return c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    return fn();
  });
}

// Works in the transaction of the context it is given, so its writes stand or fall with the
// caller's. Errors from the store are turned into server errors here.
class FileInfoSvc final : public model::FileInfoService {
 public:
  // Returns the record as stored. The ID, the salt and the ready flag of the argument are
  // replaced, so the caller has to go on with the result and not with what it passed in.
  core::Result<FileInfo> CreateFileInfo(DBContext& c, const model::WithFileInfo& rec, bool ready) override {
    FileInfo f = rec.GetFileInfo();
    f.Salt = util::randString(32);
    f.Ready = ready;
    auto id = store::insertFileInfo(c.GetTx(), f);
    if (!id.ok()) return util::NewServerError(id.error());
    f.ID = *id;
    return f;
  }

  // Writes every column of the row, not just changed ones, so f has to be a complete, current
  // record. A record filled only in part would overwrite the rest of the row.
  core::Error UpdateFileInfo(DBContext& c, const FileInfo& f) override {
    core::Error err = store::updateFileInfo(c.GetTx(), f);
    return err ? util::NewServerError(err) : nullptr;
  }

  // Only marks the rows; removing the stored objects is left to the caller, which decides whether
  // that happens before or after the mark.
  core::Error DeleteFileInfo(DBContext& c, const std::string& reason, const std::vector<FileInfo>& files) override {
    // With no files the call ends before it asks for a transaction.
    if (files.empty()) return nullptr;
    std::vector<int64_t> ids;
    for (const auto& f : files) ids.push_back(f.ID);
    core::Error err = store::markFileInfosDeleted(c.GetTx(), ids, reason);
    return err ? util::NewServerError(err) : nullptr;
  }

  // The links are put on a copy: neither the argument nor the database row changes. An uploader
  // error is passed on as it is.
  core::Result<FileInfo> LoadShareAndPreviewLinks(TVCContext& c, const FileInfo& row) override {
    auto links = TC_TRY(c.Services().UploaderService()->CreateLinks({row.ID, row.Key}));
    FileInfo f = row;
    f.ShareLink = links.DownloadLink;
    f.PreviewLink = links.ThumbnailLink;
    return f;
  }

  // Takes the ID of the file_info row, not of the export row. A file still being uploaded counts
  // as not found, as does one marked deleted.
  core::Result<std::string> GetDownloadLinkByFileID(TVCContext& c, int64_t file_info_id) override {
    auto row = store::findReadyFileInfo(c.GetTx(), file_info_id);
    if (!row.ok()) return util::NewServerError(row.error());
    // A row that is gone has no link to give.
    if (!*row) return AppError("not.found", "not found", 404);
    return TC_TRY(LoadShareAndPreviewLinks(c, **row)).ShareLink;
  }
};

// Here file_id means the ID of the mm_export_file row; the file_info row it points to has its own,
// FileInfoID.
class FileSvc final : public model::FileService {
 public:
  // Looks across all domains. The variant below also ties the file to a domain.
  core::Result<std::optional<MmExportFile>> FindFileByID(TVCContext& c, int64_t file_id) override {
    return Found(c, store::findExport(c.GetTx(), file_id));
  }

  // A file of another domain gives an empty result, just like an ID that does not exist.
  core::Result<std::optional<MmExportFile>> FindFileByDomainAndID(TVCContext& c, int64_t domain_id,
                                                                  int64_t file_id) override {
    return Found(c, store::findDomainExport(c.GetTx(), domain_id, file_id));
  }

  // The domain_id argument only selects the quota. The domain written to the row is the one inside
  // f, so the caller has to set both to the same value.
  core::Result<MmExportFile> UploadMMExportFile(TVCContext& c, int64_t domain_id, const MmExportFile& f,
                                                io::Reader& content) override {
    auto& up = *c.Services().UploaderService();
    // Asked for first, so a failure here leaves nothing stored that would need removing.
    auto quota = TC_TRY(up.GetQuotaForDomain(c, domain_id));
    model::UploadFileParams p;
    p.Name = f.File.FileInfo.OriginalName;
    p.FileType = "mmexport";
    p.MimeType = f.File.FileInfo.MimeType;
    p.Size = f.File.FileInfo.Size;
    // The reader is borrowed, not copied: it has to stay alive until UploadFile returns.
    p.Body = &content;
    p.Quota = quota;
    auto id = TC_TRY(up.UploadFile(p));
    return Store(c, f, id, true);
  }

  // The total file_size goes to the uploader only; the row starts with the size found in f. That
  // has to be the size of the first part for the later additions to come out right: 4 in f and two
  // more parts of 4 give 12.
  core::Result<MmExportFile> InitMMExportPartialFileUpload(TVCContext& c, int64_t domain_id, const MmExportFile& f,
                                                           int64_t file_size, int64_t part_size,
                                                           io::Reader& first_part) override {
    auto& up = *c.Services().UploaderService();
    auto quota = TC_TRY(up.GetQuotaForDomain(c, domain_id));
    auto id = TC_TRY(up.InitPartialFileUpload(f.File.FileInfo.OriginalName, "mmexport", f.File.FileInfo.MimeType,
                                              file_size, part_size, quota, first_part));
    return Store(c, f, id, false);
  }

  core::Result<MmExportFile> MMExportFilePartUpload(TVCContext& c, int64_t domain_id, int64_t file_id,
                                                    int64_t part_index, int64_t part_size, io::Reader& part) override {
    auto& up = *c.Services().UploaderService();
    // Fetched before the scope opens, so the row is not locked while the quota is looked up.
    auto quota = TC_TRY(up.GetQuotaForDomain(c, domain_id));
    MmExportFile out;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      // Has to come before the upload: the row lock taken here makes a second part of the same
      // file wait until this one has been sent and counted.
      out = TC_TRY(Partial(c, domain_id, file_id));
      TC_CHECK(up.PartialFileUpload(out.File.FileInfo.Key, part_index, part_size, part, quota));
      // Counted only after the uploader has accepted the part, so a refused part leaves the size
      // and the index of the row alone.
      TC_CHECK(store::addExportPart(c.GetTx(), out.File.FileInfoID, part_size));
      // Repeats on the returned record what the UPDATE did to the row, which saves reading it
      // again: index 0 and size 4 become 1 and 8 after a part of 4.
      out.File.FileInfo.PartIndex++;
      out.File.FileInfo.Size += part_size;
      return nullptr;
    }));
    return out;
  }

  core::Result<MmExportFile> CommitMMExportPartialFileUpload(TVCContext& c, int64_t domain_id,
                                                             int64_t file_id) override {
    MmExportFile out;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      out = TC_TRY(Partial(c, domain_id, file_id));
      // The uploader finishes the object first. If that fails the row is not made ready, and the
      // finders and lists go on leaving it out.
      TC_CHECK(c.Services().UploaderService()->CommitPartialFileUpload(out.File.FileInfo.Key));
      out.File.FileInfo.Ready = true;
      // This writes back the whole row as read by Partial. The lock held since then is what stops
      // it from overwriting a part counted in between.
      return c.Services().FileInfoService()->UpdateFileInfo(c, out.File.FileInfo);
    }));
    return out;
  }

  // Ends an open upload only; a finished file is answered with "not a partial file".
  core::Error AbortMMExportPartialFileUpload(TVCContext& c, int64_t domain_id, int64_t file_id) override {
    return InScope(c, [&]() -> core::Error {
      auto f = TC_TRY(Partial(c, domain_id, file_id));
      // The object goes before the row is marked, so after a failed deletion the row still is an
      // open upload that can be aborted again.
      TC_CHECK(c.Services().UploaderService()->DeleteFile(f.File.FileInfo.Key));
      return c.Services().FileInfoService()->DeleteFileInfo(c, "", {f.File.FileInfo});
    });
  }

  // Uses the finder for ready files, so an open partial upload or a second deletion of the same
  // file gets a 404. The finder also loads the links, which means that an uploader unable to make
  // them stops the deletion too.
  core::Result<MmExportFile> DeleteMMExportFile(TVCContext& c, int64_t domain_id, int64_t file_id) override {
    auto found = TC_TRY(FindFileByDomainAndID(c, domain_id, file_id));
    if (!found) return AppError("not.found", "not found", 404);
    MmExportFile f = std::move(*found);
    TC_CHECK(c.Services().FileInfoService()->DeleteFileInfo(c, "", {f.File.FileInfo}));
    // The stored object goes once the row's mark is committed; a failure there leaves an
    // object no row holds, which is logged.
    std::string key = f.File.FileInfo.Key;
    // The hook runs after this function has returned, so it takes pointers to the services and the
    // logger and its own copy of the key, nothing that lives in this call.
    model::Services* services = &c.Services();
    const logging::Logger* log = &c.Log();
    c.AfterCommit("delete mmexport file " + key, [services, log, key] {
      if (core::Error err = services->UploaderService()->DeleteFile(key))
        log->With("error", err.Message())
            .Error(core::Sprintf("delete mmexportFIle with key %s failed with error %s", key, err.Message()));
    });
    return f;
  }

  // Takes the IDs in order and stops at the first error. With 1, 2 and 3, and a failure on 2, the
  // object of 1 is already gone and 3 is never reached.
  core::Error BulkDeleteMMExportFiles(TVCContext& c, const model::User& u, const std::vector<int64_t>& ids) override {
    for (int64_t id : ids) {
      // Unlike the finders above, this also returns uploads that are still open.
      auto f = TC_TRY(store::findLiveExport(c.GetTx(), id));
      if (!f) return core::Errorf("MMexportFile not found by provided ID: %d", id);
      auto d = TC_TRY(c.Services().DomainService()->FindByID(c, f->File.FileInfo.DomainID.value_or(0)));
      // A file of a missing domain has nobody who may delete it.
      if (!d || d->UserID.value_or(0) != u.ID) return AppError("not.authorized", "authorization failed", 403);
      if (core::Error err = c.Services().UploaderService()->DeleteFile(f->File.FileInfo.Key)) {
        c.Log()
            .With("error", err.Message())
            .Error(core::Sprintf("delete mmexportFIle with key %s failed with error %s", f->File.FileInfo.Key,
                                 err.Message()));
        return err;
      }
    }
    return nullptr;
  }

  core::Result<model::MmExportFilePage> ListFilesByDomain(TVCContext& c, const model::Domain& d,
                                                          const util::ListPageParams& page) override {
    // Turns a domain and a page into list parameters without filters or sorting. It keeps its own
    // limit and offset because the interface lets them be changed.
    class Params : public model::ListFilesParams {
     public:
      Params(const model::Domain& d, const util::ListPageParams& p) : d_(d), limit_(p.Limit()), offset_(p.Offset()) {}
      std::optional<core::Time> CreateTimeEnd() const override { return std::nullopt; }
      std::optional<core::Time> CreateTimeStart() const override { return std::nullopt; }
      model::Domain GetDomain() const override { return d_; }
      int Limit() const override { return limit_; }
      std::vector<std::string> MimeTypesFilter() const override { return {}; }
      std::string NameFilter() const override { return ""; }
      int64_t Offset() const override { return offset_; }
      void SetLimit(int limit) override { limit_ = limit; }
      void SetOffset(int64_t offset) override { offset_ = offset; }
      std::vector<std::string> SortBy() const override { return {}; }

     private:
      model::Domain d_;
      int limit_;
      int64_t offset_;
    } p(d, page);
    return ListFiles(c, p);
  }

  core::Result<model::MmExportFilePage> ListFiles(TVCContext& c, const model::ListFilesParams& p) override {
    c.Log().Debug("ListFiles");
    auto listed = store::listExports(c.GetTx(), p);
    if (!listed.ok()) {
      // An unknown sort word is the caller's mistake and becomes a 400; it has to be singled out
      // before the general case turns it into a server error.
      if (core::errors::Is(listed.error(), util::ErrUnknownField)) return AppError("unknown.field", "", 400);
      return util::NewServerError(listed.error());
    }
    model::MmExportFilePage page = std::move(*listed);
    // One link call for each file of the page; if one fails, the whole list fails.
    for (auto& f : page.Files)
      f.File.FileInfo = TC_TRY(c.Services().FileInfoService()->LoadShareAndPreviewLinks(c, f.File.FileInfo));
    return page;
  }

 private:
  // The common end of both finders: a database error becomes a server error, an empty result stays
  // empty, and a row gets its links.
  core::Result<std::optional<MmExportFile>> Found(TVCContext& c, core::Result<std::optional<MmExportFile>> r) {
    if (!r.ok()) return util::NewServerError(r.error());
    if (!*r) return r;
    MmExportFile f = **r;
    f.File.FileInfo = TC_TRY(c.Services().FileInfoService()->LoadShareAndPreviewLinks(c, f.File.FileInfo));
    return std::optional<MmExportFile>(std::move(f));
  }

  // The open partial upload, locked until the scope ends: parts of one file go one at a time.
  core::Result<MmExportFile> Partial(TVCContext& c, int64_t domain_id, int64_t file_id) {
    // Has to run inside InScope, since the lock lasts only as long as the transaction. It loads no
    // links, so files returned by part uploads and commits carry none from here.
    auto r = store::lockPartialExport(c.GetTx(), domain_id, file_id);
    if (!r.ok()) return util::NewServerError(r.error());
    if (!*r) return NotPartial();
    return **r;
  }

  // The row and the file record of an object just stored; a failure deletes the object again.
  core::Result<MmExportFile> Store(TVCContext& c, MmExportFile f, const model::FileID& id, bool ready) {
    core::Error err = InScope(c, [&]() -> core::Error {
      f.File.FileInfo.Key = id.Key;
      // The file row comes first because the export row refers to it: the created record, with its
      // new ID, has to be in f.File before insertExport runs.
      f.File.SetFileInfo(
          TC_TRY(c.Services().FileInfoService()->CreateFileInfo(c, model::FileRowOf<model::File>(f.File), ready)));
      f.ID = TC_TRY(store::insertExport(c.GetTx(), f));
      return nullptr;
    });
    if (!err) return f;
    // A failed deletion is only logged; the caller gets the error that stopped the rows from being
    // written.
    if (core::Error del = c.Services().UploaderService()->DeleteFile(id.Key))
      c.Log()
          .With("error", err.Message())
          .Error(core::Sprintf("rollback UploadFile with key %s failed with error %s", id.Key, del.Message()));
    return err;
  }
};

}  // namespace

std::shared_ptr<model::FileInfoService> NewFileInfoService() { return std::make_shared<FileInfoSvc>(); }
std::shared_ptr<model::FileService> NewFileService() { return std::make_shared<FileSvc>(); }

}  // namespace local_tarvocloud::service::files
