// Uploads: whole files, files in parts and their commit, and the quota of a holder.
#include "platform/core/fmt.h"
#include "uploader/internal/server/internal.h"
#include "uploader/internal/server/models/models.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::server {

namespace {

namespace models = ::uploader::internal::server::models;
using core::strings::TrimSpace;
using model::Quota;
using utils::NewHTTPError;

// The reply carries the key by which later requests, such as part uploads and the commit, name the
// file.
models::FileID FileIDOf(const model::File& f) {
  models::FileID id;
  id.ID = static_cast<int64_t>(f.id);
  id.Key = f.key;
  return id;
}

// Returns the message for the client, or an empty string when nothing is missing; the first
// missing item decides. The size is the whole file's for UploadFile but the first part's for
// InitPartialFileUpload. The body flag tells whether the stream pointer is set, so callers may
// dereference it after an empty result.
std::string ValidateUploadRequest(Uploader& u, const std::string& name, const std::string& type,
                                  const std::string& mime, int64_t size, bool body) {
  logging::Logger l = u.Log();
  // The comma operator logs first and then yields the text on its right as the return value, so
  // the log and the client can get different wording.
  if (name.empty()) return l.Error("Attempt to upload file without name"), "File name parameter is not specified";
  if (type.empty()) return l.Error("Attempt to upload file without type"), "File type parameter is not specified";
  if (mime.empty()) return l.Error("Mime type parameter not specified"), "Mime type parameter is not specified";
  if (size == 0) return l.Error("File size parameter not specified"), "File size parameter is not specified";
  if (!body) return l.Error("File body is null"), "Invalid request";
  return "";
}

// A quota holder's signature over "type,id,daily,monthly" admits with that allowance; a
// request without one asks the authorizer.
core::Result<std::optional<Quota>> AuthorizeUpload(Uploader& u, openapi::ServerRequest* r,
                                                   const std::optional<std::string>& sign,
                                                   const std::optional<std::string>& type,
                                                   const std::optional<std::string>& id, std::optional<int64_t> daily,
                                                   std::optional<int64_t> monthly) {
  auto& a = u.GetAuthorizer();
  // All three must be present; if one is missing, the sizes are ignored and the authorizer
  // decides. A sign that is present but does not match ends in 403 and does not fall back to the
  // authorizer.
  if (type && id && sign) {
    Quota q;
    q.entity_type = *type;
    q.entity_id = *id;
    // A missing size enters the signed text as 0, so the signer has to write it that way too: type
    // "user", id "42", daily 100 and no monthly give "user,42,100,0".
    q.daily_used = daily.value_or(0);
    q.monthly_used = monthly.value_or(0);
    std::string text = core::Sprintf("%s,%s,%d,%d", *type, *id, q.daily_used, q.monthly_used);
    if (!a.ValidateSign(*sign, text)) return NewHTTPError(403, "invalid request sign");
    return std::optional<Quota>(q);
  }
  return a.Authorize(HTTPOf(r));
}

Reply UploadFile(Uploader& u, ops::upload::UploadFileParams p) {
  // Must come before the upload call below, which dereferences p.File.
  if (auto m = ValidateUploadRequest(u, p.Name, p.Type, p.MimeType, p.FileSize, p.File != nullptr); !m.empty())
    return Fail(u, 400, m);
  // From here on the cleaned name is used, both in the log and in the upload flow; the check above
  // saw the name as it was sent.
  std::string name = utils::CleanUTF8(p.Name);
  u.Log().With("original_name", name).Debug("new file upload request");
  auto allowed = AuthorizeUpload(u, p.HTTPRequest, Sign(p), p.EntityType, p.EntityID, p.DailySize, p.MonthlySize);
  if (!allowed.ok()) {
    u.Log().WithError(allowed.error()).Error("upload authorization failed");
    return Fail(u, allowed.error());
  }
  std::optional<ConvertationParams> conv;
  // Either parameter alone asks for a conversion: ScaleTo without Convert gives "image/jpeg",
  // while Convert set to "image/png" is kept and ScaleTo passed on unset. With neither, conv stays
  // empty.
  if (p.Convert || p.ScaleTo) conv = ConvertationParams{p.Convert.value_or("image/jpeg"), p.ScaleTo};
  std::optional<core::Time> expire;
  if (p.ExpireTime) expire = p.ExpireTime->Time();
  // After the check above, *allowed is still an optional quota and is handed on as it is, so the
  // flow has to cope with an empty one.
  auto f = u.Flows().HandleFileUpload(name, p.Type, p.MimeType, p.FileSize, *p.File, *allowed, conv, expire);
  if (!f.ok()) {
    u.Log().WithError(f.error()).Error("file upload failed");
    return Fail(u, f.error());
  }
  u.Log().With("original_name", name).Debug("file successfully uploaded");
  // Reached after a successful upload, so failed ones leave the totals alone. The bytes added are
  // the size the client declared.
  u.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("uploaded", p.FileSize, p.Type);
  u.GetMetrics().GetFileMetrics().CountFile("uploaded", p.Type);
  auto ok = ops::upload::NewUploadFileOK();
  ok->SetPayload(FileIDOf(*f));
  return ok;
}

Reply InitPartialFileUpload(Uploader& u, ops::upload::InitPartialFileUploadParams p) {
  if (auto m = ValidateUploadRequest(u, p.Name, p.Type, p.MimeType, p.PartSize, p.InitialFilePart != nullptr);
      !m.empty())
    return Fail(u, 400, m);
  std::string name = utils::CleanUTF8(p.Name);
  if (p.FileSize == 0 && !p.XUploaderSign) {
    u.Log().Error("full file size not specified for partial file upload initialization");
    return Fail(u, 400, "full file size not specified");
  }
  u.Log().With("original_name", name).Debug("new partial file upload request");
  auto allowed = AuthorizeUpload(u, p.HTTPRequest, Sign(p), p.EntityType, p.EntityID, p.DailySize, p.MonthlySize);
  if (!allowed.ok()) return Fail(u, allowed.error());
  // The first part travels with the initialization. PartSize describes the bytes in this request,
  // FileSize the whole file.
  auto f = u.Flows().HandlePartialFileUploadInit(name, p.Type, p.MimeType, p.PartSize, p.FileSize, *p.InitialFilePart,
                                                 *allowed);
  if (!f.ok()) {
    u.Log().WithError(f.error()).Error("partial file upload initialization failed");
    return Fail(u, f.error());
  }
  u.Log().With("key", f->key).Debug("file multipart upload successfully initialized");
  // The file is counted once, here; UploadFilePart adds bytes for the parts that follow but counts
  // no file, or one upload would appear as many.
  u.GetMetrics().GetFileMetrics().CountFile("uploaded_by_parts", p.Type);
  auto ok = ops::upload::NewInitPartialFileUploadOK();
  ok->SetPayload(FileIDOf(*f));
  return ok;
}

Reply UploadFilePart(Uploader& u, ops::upload::PartialFileUploadParams p) {
  std::string key(TrimSpace(p.Key));
  logging::Logger l = u.Log().With("key", key);
  if (key.empty()) {
    l.Error("file key not specified for part upload");
    return Fail(u, 400, "File key parameter is not specified");
  }
  if (p.Index < 1) {
    l.Errorf("file part index=%d is out of range", p.Index);
    return Fail(u, 400, "Invalid file part index");
  }
  if (p.PartSize == 0) {
    l.Error("File part size not specified");
    return Fail(u, 400, "File part size parameter is not specified");
  }
  if (!p.FilePart) {
    l.Error("File part body is nil");
    return Fail(u, 400, "File part not specified");
  }
  auto allowed = AuthorizeUpload(u, p.HTTPRequest, Sign(p), p.EntityType, p.EntityID, p.DailySize, p.MonthlySize);
  if (!allowed.ok()) return Fail(u, allowed.error());
  // With the lower bound above, Index is now within 1 to 9999. The call below adds one because the
  // initial part was already sent: Index 1 becomes part 2 and 9999 becomes part 10000, which also
  // fits the int it is cast to.
  if (p.Index > 9999) return Fail(u, 400, "Invalid file part index");
  if (core::Error e =
          u.Flows().HandleFilePartUpload(key, static_cast<int>(p.Index + 1), p.PartSize, *p.FilePart, *allowed)) {
    l.WithError(e).Error("file part upload failed");
    return Fail(u, e);
  }
  l.Debug("file part successfully uploaded");
  u.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("uploaded_by_parts", p.PartSize,
                                                                  p.EntityType.value_or(""));
  return ops::upload::NewPartialFileUploadNoContent();
}

// Takes the same steps as KeyOp, trimming, refusing an empty key and then authorizing, but with
// its own wording for the empty key.
Reply CommitPartialFile(Uploader& u, ops::upload::CommitPartialFileUploadParams p) {
  std::string key(TrimSpace(p.Key));
  logging::Logger l = u.Log().With("key", key);
  if (key.empty()) {
    l.Error("file key not specified partial file commit");
    return Fail(u, 400, "File key not specified partial file commit");
  }
  // The sign is checked against the trimmed key, the same string the commit uses, so spaces around
  // the parameter do not affect it. A refusal returns before the commit is tried.
  if (core::Error e = AuthorizeRequest(u, p.HTTPRequest, Sign(p), key)) return Fail(u, e);
  if (core::Error e = u.Flows().HandlePartialFileCommit(key)) {
    l.WithError(e).Error("commit partial file failed");
    return Fail(u, e);
  }
  l.Debug("partial file successfully committed");
  return ops::upload::NewCommitPartialFileUploadNoContent();
}

Reply GetQuota(Uploader& u, ops::upload::GetQuotaParams p) {
  std::string id(TrimSpace(p.EntityID)), type(TrimSpace(p.EntityType));
  logging::Logger l = u.Log().WithFields({{"EntityID", id}, {"EntityType", type}});
  auto q = u.GetRepository().GetEntityQuota(type, id);
  if (!q.ok()) {
    l.WithError(q.error()).Error("getting quota is failed");
    return Fail(u, q.error());
  }
  l.Debug("getting quota is successfully found");
  // An absent record is not a failure: the reply is then filled from a default Quota. The entity
  // id and type in it also come from that value, not from the request.
  Quota v = q->value_or(Quota{});
  models::Quota out;
  out.DailyStarted = v.daily_started;
  out.DailyUsed = v.daily_used;
  out.EntityID = v.entity_id;
  out.EntityType = v.entity_type;
  out.MonthlyStarted = v.monthly_started;
  out.MonthlyUsed = v.monthly_used;
  auto ok = ops::upload::NewGetQuotaOK();
  ok->SetPayload(std::move(out));
  return ok;
}

}  // namespace

// Each lambda takes its parameters by value and moves them into the handler, which therefore owns
// them for the whole call; u is just referenced.
void bindUpload(ops::UploaderFilesStorageAPI& api, Uploader& u) {
  api.UploadUploadFileHandler =
      std::make_shared<ops::upload::UploadFileHandlerFunc>([&u](auto p) { return UploadFile(u, std::move(p)); });
  api.UploadInitPartialFileUploadHandler = std::make_shared<ops::upload::InitPartialFileUploadHandlerFunc>(
      [&u](auto p) { return InitPartialFileUpload(u, std::move(p)); });
  api.UploadPartialFileUploadHandler = std::make_shared<ops::upload::PartialFileUploadHandlerFunc>(
      [&u](auto p) { return UploadFilePart(u, std::move(p)); });
  api.UploadCommitPartialFileUploadHandler = std::make_shared<ops::upload::CommitPartialFileUploadHandlerFunc>(
      [&u](auto p) { return CommitPartialFile(u, std::move(p)); });
  api.UploadGetQuotaHandler =
      std::make_shared<ops::upload::GetQuotaHandlerFunc>([&u](auto p) { return GetQuota(u, std::move(p)); });
}

}  // namespace uploader::internal::server
