#include "uploader/internal/server/api.h"

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/openapi/document.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "sharedutil/sharedutil.h"
#include "uploader/internal/server/restapi/operations.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::server {

namespace {

namespace ops = restapi;
namespace models = ::uploader::internal::server::models;
using core::strings::TrimSpace;
using model::Quota;
using openapi::Responder;
using utils::NewHTTPError;
using Reply = std::unique_ptr<Responder>;

constexpr std::string_view kOctet = "application/octet-stream";

// An operation's failure: the error's status; on byte-stream replies the bare text, else
// the JSON error body. A fault of the service (status 500 and up) is logged where it
// happened and answered with a fixed text: store and storage errors are not for clients.
// A client gone before its reply is an ordinary end of the connection, logged as such.
class ErrorReply : public Responder {
 public:
  ErrorReply(core::Error e, logging::Logger log) : e_(std::move(e)), log_(std::move(log)) {}
  void WriteResponse(openapi::ResponseSink& w, std::string_view media_type) override {
    int status = utils::StatusOf(e_);
    core::Error shown = status >= 500 ? NewHTTPError(status, "internal server error") : e_;
    w.WriteHeader(status);
    auto n = w.Write(media_type == kOctet ? shown.Message() : utils::ErrorBodyJSON(shown));
    if (!n.ok())
      log_.WithFields({{"status", status}, {"error", n.error()}})
          .Info("connection closed by the client before the error reply");
  }

 private:
  core::Error e_;
  logging::Logger log_;
};

// The API is served only through the HTTP adapter, so every request has one underneath.
http::Request& HTTPOf(openapi::ServerRequest* r) {
  http::Request* h = r->Underlying();
  if (!h) core::Panic("the upload API runs over the HTTP adapter only");
  return *h;
}

// The metrics route answers with the registry's own handler, whatever was negotiated.
class MetricsReply : public Responder {
 public:
  MetricsReply(Uploader& u, http::Request& r) : u_(u), r_(r) {}
  void WriteResponse(openapi::ResponseSink& w, std::string_view) override {
    w.DelHeader("Content-Type");
    openapi::httpapi::SinkWriter out(w);
    u_.GetMetrics().MetricsHandler()->ServeHTTP(out, r_);
  }

 private:
  Uploader& u_;
  http::Request& r_;
};

models::FileID FileIDOf(const model::File& f) {
  models::FileID id;
  id.ID = static_cast<int64_t>(f.id);
  id.Key = f.key;
  return id;
}

// The operation functions over the service object.
class Operations {
 public:
  explicit Operations(Uploader& u) : u_(u) {}

  // The operations' failures, logged through the service logger when they cannot be sent.
  Reply Fail(core::Error e) { return std::make_unique<ErrorReply>(std::move(e), u_.Log()); }
  Reply Fail(int status, std::string message) { return Fail(NewHTTPError(status, std::move(message))); }

  Reply UploadFile(ops::upload::UploadFileParams p) {
    if (auto m = ValidateUploadRequest(p.Name, p.Type, p.MimeType, p.FileSize, p.File != nullptr); !m.empty())
      return Fail(400, m);
    std::string name = utils::CleanUTF8(p.Name);
    u_.Log().With("original_name", name).Debug("new file upload request");
    auto allowed = AuthorizeUpload(p.HTTPRequest, Sign(p), p.EntityType, p.EntityID, p.DailySize, p.MonthlySize);
    if (!allowed.ok()) {
      u_.Log().WithError(allowed.error()).Error("upload authorization failed");
      return Fail(allowed.error());
    }
    std::optional<ConvertationParams> conv;
    if (p.Convert || p.ScaleTo) conv = ConvertationParams{p.Convert.value_or("image/jpeg"), p.ScaleTo};
    std::optional<core::Time> expire;
    if (p.ExpireTime) expire = p.ExpireTime->Time();
    auto f = u_.Flows().HandleFileUpload(name, p.Type, p.MimeType, p.FileSize, *p.File, *allowed, conv, expire);
    if (!f.ok()) {
      u_.Log().WithError(f.error()).Error("file upload failed");
      return Fail(f.error());
    }
    u_.Log().With("original_name", name).Debug("file successfully uploaded");
    u_.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("uploaded", p.FileSize, p.Type);
    u_.GetMetrics().GetFileMetrics().CountFile("uploaded", p.Type);
    auto ok = ops::upload::NewUploadFileOK();
    ok->SetPayload(FileIDOf(*f));
    return ok;
  }

  Reply InitPartialFileUpload(ops::upload::InitPartialFileUploadParams p) {
    if (auto m = ValidateUploadRequest(p.Name, p.Type, p.MimeType, p.PartSize, p.InitialFilePart != nullptr);
        !m.empty())
      return Fail(400, m);
    std::string name = utils::CleanUTF8(p.Name);
    if (p.FileSize == 0 && !p.XUploaderSign) {
      u_.Log().Error("full file size not specified for partial file upload initialization");
      return Fail(400, "full file size not specified");
    }
    u_.Log().With("original_name", name).Debug("new partial file upload request");
    auto allowed = AuthorizeUpload(p.HTTPRequest, Sign(p), p.EntityType, p.EntityID, p.DailySize, p.MonthlySize);
    if (!allowed.ok()) return Fail(allowed.error());
    auto f = u_.Flows().HandlePartialFileUploadInit(name, p.Type, p.MimeType, p.PartSize, p.FileSize,
                                                    *p.InitialFilePart, *allowed);
    if (!f.ok()) {
      u_.Log().WithError(f.error()).Error("partial file upload initialization failed");
      return Fail(f.error());
    }
    u_.Log().With("key", f->key).Debug("file multipart upload successfully initialized");
    u_.GetMetrics().GetFileMetrics().CountFile("uploaded_by_parts", p.Type);
    auto ok = ops::upload::NewInitPartialFileUploadOK();
    ok->SetPayload(FileIDOf(*f));
    return ok;
  }

  Reply UploadFilePart(ops::upload::PartialFileUploadParams p) {
    std::string key(TrimSpace(p.Key));
    logging::Logger l = u_.Log().With("key", key);
    if (key.empty()) {
      l.Error("file key not specified for part upload");
      return Fail(400, "File key parameter is not specified");
    }
    if (p.Index < 1) {
      l.Errorf("file part index=%d is out of range", p.Index);
      return Fail(400, "Invalid file part index");
    }
    if (p.PartSize == 0) {
      l.Error("File part size not specified");
      return Fail(400, "File part size parameter is not specified");
    }
    if (!p.FilePart) {
      l.Error("File part body is nil");
      return Fail(400, "File part not specified");
    }
    auto allowed = AuthorizeUpload(p.HTTPRequest, Sign(p), p.EntityType, p.EntityID, p.DailySize, p.MonthlySize);
    if (!allowed.ok()) return Fail(allowed.error());
    if (p.Index > 9999) return Fail(400, "Invalid file part index");
    if (core::Error e =
            u_.Flows().HandleFilePartUpload(key, static_cast<int>(p.Index + 1), p.PartSize, *p.FilePart, *allowed)) {
      l.WithError(e).Error("file part upload failed");
      return Fail(e);
    }
    l.Debug("file part successfully uploaded");
    u_.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("uploaded_by_parts", p.PartSize,
                                                                     p.EntityType.value_or(""));
    return ops::upload::NewPartialFileUploadNoContent();
  }

  Reply CommitPartialFile(ops::upload::CommitPartialFileUploadParams p) {
    std::string key(TrimSpace(p.Key));
    logging::Logger l = u_.Log().With("key", key);
    if (key.empty()) {
      l.Error("file key not specified partial file commit");
      return Fail(400, "File key not specified partial file commit");
    }
    if (core::Error e = AuthorizeRequest(p.HTTPRequest, Sign(p), key)) return Fail(e);
    if (core::Error e = u_.Flows().HandlePartialFileCommit(key)) {
      l.WithError(e).Error("commit partial file failed");
      return Fail(e);
    }
    l.Debug("partial file successfully committed");
    return ops::upload::NewCommitPartialFileUploadNoContent();
  }

  Reply GetQuota(ops::upload::GetQuotaParams p) {
    std::string id(TrimSpace(p.EntityID)), type(TrimSpace(p.EntityType));
    logging::Logger l = u_.Log().WithFields({{"EntityID", id}, {"EntityType", type}});
    auto q = u_.GetRepository().GetEntityQuota(type, id);
    if (!q.ok()) {
      l.WithError(q.error()).Error("getting quota is failed");
      return Fail(q.error());
    }
    l.Debug("getting quota is successfully found");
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

  template <class P>
  Reply DownloadFile(P p) {
    std::string key;
    if (auto refused = KeyOp(p, "file key not specified for download", key)) return refused;
    logging::Logger l = u_.Log().With("key", key);
    auto d = u_.Flows().HandleFileGet(key);
    if (!d.ok()) {
      l.WithError(d.error()).Error("download file request failed");
      return Fail(d.error());
    }
    l.Info("file download request successfully served");
    CountDownload(d->size);
    auto ok = ops::download::NewDownloadFileOK();
    ok->ContentType = d->mime_type;
    // The stored name is quoted, and nothing in it can end the quotes or the header.
    std::string name;
    for (unsigned char ch : d->original_name)
      if (ch >= 0x20 && ch != 0x7F && ch != '"' && ch != '\\') name += static_cast<char>(ch);
    ok->ContentDisposition = "attachment; filename=\"" + name + "\"";
    ok->SetPayload(openapi::Stream{std::move(d->stream), d->size});
    return ok;
  }

  Reply DownloadFileThumbnail(ops::download::DownloadFileThumbnailParams p) {
    std::string key;
    if (auto refused = KeyOp(p, "file key not specified for thumbnail download", key)) return refused;
    logging::Logger l = u_.Log().With("key", key);
    auto d = u_.Flows().HandleFileThumbnailGet(key);
    if (!d.ok()) {
      l.WithError(d.error()).Error("file thumbnail download request failed");
      return Fail(d.error());
    }
    l.Info("file thumbnail download request successfully served");
    CountDownload(d->size);
    auto ok = ops::download::NewDownloadFileThumbnailOK();
    ok->CacheControl = "public, max-age=31536000";
    ok->ContentType = d->mime_type;
    ok->SetPayload(openapi::Stream{std::move(d->stream), -1});
    return ok;
  }

  template <class P>
  Reply Delete(P p, bool full) {
    std::string key;
    if (auto refused = KeyOp(p, "file key not specified for delete", key)) return refused;
    logging::Logger l = u_.Log().With("key", key);
    core::Error e = full ? u_.Flows().HandleFileDelete(key) : u_.Flows().HandleFileRemove(key);
    if (e) {
      l.WithError(e).Error("delete file failed");
      return Fail(e);
    }
    l.Debug("file successfully deleted");
    return ops::remove::NewRemoveFileNoContent();
  }

  Reply GetHeartbeat(ops::misc::GetHeartbeatParams p) {
    if (u_.GetHostName().empty() || p.Hostname != u_.GetHostName()) return ops::misc::NewGetHeartbeatBadRequest();
    auto ok = ops::misc::NewGetHeartbeatOK();
    ok->SetPayload("null");
    return ok;
  }

  Reply GetMetrics(ops::misc::GetMetricsParams p) { return std::make_unique<MetricsReply>(u_, HTTPOf(p.HTTPRequest)); }

 private:
  // The header's sign first, then the query's.
  template <class P>
  static std::optional<std::string> Sign(const P& p) {
    return p.XUploaderSign ? p.XUploaderSign : p.UploaderSign;
  }

  // A quota holder's signature over "type,id,daily,monthly" admits with that allowance; a
  // request without one asks the authorizer.
  core::Result<std::optional<Quota>> AuthorizeUpload(openapi::ServerRequest* r, const std::optional<std::string>& sign,
                                                     const std::optional<std::string>& type,
                                                     const std::optional<std::string>& id, std::optional<int64_t> daily,
                                                     std::optional<int64_t> monthly) {
    auto& a = u_.GetAuthorizer();
    if (type && id && sign) {
      Quota q;
      q.entity_type = *type;
      q.entity_id = *id;
      q.daily_used = daily.value_or(0);
      q.monthly_used = monthly.value_or(0);
      std::string text = core::Sprintf("%s,%s,%d,%d", *type, *id, q.daily_used, q.monthly_used);
      if (!a.ValidateSign(*sign, text)) return NewHTTPError(403, "invalid request sign");
      return std::optional<Quota>(q);
    }
    return a.Authorize(HTTPOf(r));
  }

  core::Error AuthorizeRequest(openapi::ServerRequest* r, const std::optional<std::string>& sign,
                               const std::string& key) {
    if (sign) {
      if (!u_.GetAuthorizer().ValidateSign(*sign, key)) return NewHTTPError(403, "invalid request sign");
      return nullptr;
    }
    return u_.GetAuthorizer().Authorize(HTTPOf(r)).error();
  }

  // The key of a key route, authorized; a reply when refused.
  template <class P>
  Reply KeyOp(const P& p, const char* empty_msg, std::string& key) {
    key = TrimSpace(p.Key);
    if (key.empty()) {
      u_.Log().Error(empty_msg);
      return Fail(400, "File key parameter is not specified");
    }
    if (core::Error e = AuthorizeRequest(p.HTTPRequest, Sign(p), key)) return Fail(e);
    return nullptr;
  }

  void CountDownload(int64_t size) {
    u_.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("downloaded", size, "any");
    u_.GetMetrics().GetFileMetrics().CountFile("downloaded", "any");
  }

  std::string ValidateUploadRequest(const std::string& name, const std::string& type, const std::string& mime,
                                    int64_t size, bool body) {
    logging::Logger l = u_.Log();
    if (name.empty()) return l.Error("Attempt to upload file without name"), "File name parameter is not specified";
    if (type.empty()) return l.Error("Attempt to upload file without type"), "File type parameter is not specified";
    if (mime.empty()) return l.Error("Mime type parameter not specified"), "Mime type parameter is not specified";
    if (size == 0) return l.Error("File size parameter not specified"), "File size parameter is not specified";
    if (!body) return l.Error("File body is null"), "Invalid request";
    return "";
  }

  Uploader& u_;
};

// The pages the upload API answers besides its operations, then the generated routes.
class API : public http::Handler {
 public:
  API(Uploader& u, std::string description)
      : ops_(std::make_shared<Operations>(u)), description_(std::move(description)), api_(description_) {
    auto o = ops_;
    api_.context.media.check_accept_without_body = false;
    api_.context.media.offer_json_last = true;
    api_.UploadUploadFileHandler =
        std::make_shared<ops::upload::UploadFileHandlerFunc>([o](auto p) { return o->UploadFile(std::move(p)); });
    api_.UploadInitPartialFileUploadHandler = std::make_shared<ops::upload::InitPartialFileUploadHandlerFunc>(
        [o](auto p) { return o->InitPartialFileUpload(std::move(p)); });
    api_.UploadPartialFileUploadHandler = std::make_shared<ops::upload::PartialFileUploadHandlerFunc>(
        [o](auto p) { return o->UploadFilePart(std::move(p)); });
    api_.UploadCommitPartialFileUploadHandler = std::make_shared<ops::upload::CommitPartialFileUploadHandlerFunc>(
        [o](auto p) { return o->CommitPartialFile(std::move(p)); });
    api_.UploadGetQuotaHandler =
        std::make_shared<ops::upload::GetQuotaHandlerFunc>([o](auto p) { return o->GetQuota(std::move(p)); });
    api_.DownloadDownloadFileHandler =
        std::make_shared<ops::download::DownloadFileHandlerFunc>([o](auto p) { return o->DownloadFile(std::move(p)); });
    api_.DownloadDownloadFileThumbnailHandler = std::make_shared<ops::download::DownloadFileThumbnailHandlerFunc>(
        [o](auto p) { return o->DownloadFileThumbnail(std::move(p)); });
    api_.DeleteDeleteFileHandler =
        std::make_shared<ops::delete_::DeleteFileHandlerFunc>([o](auto p) { return o->Delete(std::move(p), true); });
    api_.RemoveRemoveFileHandler =
        std::make_shared<ops::remove::RemoveFileHandlerFunc>([o](auto p) { return o->Delete(std::move(p), false); });
    api_.MiscGetHeartbeatHandler =
        std::make_shared<ops::misc::GetHeartbeatHandlerFunc>([o](auto p) { return o->GetHeartbeat(std::move(p)); });
    api_.MiscGetMetricsHandler =
        std::make_shared<ops::misc::GetMetricsHandlerFunc>([o](auto p) { return o->GetMetrics(std::move(p)); });
    auto compact = json::Compact(description_);
    std::string body = compact.ok() ? *compact : description_;
    api_.DescriptionGetAPIHandler = std::make_shared<ops::description::GetAPIHandlerFunc>([body](auto) {
      auto ok = ops::description::NewGetAPIOK();
      ok->SetPayload(body);
      return ok;
    });
    api_.Init();
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const std::string& path = r.url.path;
    if (path == "/swagger.json") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(description_);
      return;
    }
    if (path == std::string(kBasePath) + "/docs") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(
          "<!DOCTYPE html><html><head><title>Uploader files storage</title></head><body>"
          "<redoc spec-url='/swagger.json'></redoc>"
          "<script src=\"https://cdn.jsdelivr.net/npm/redoc/bundles/redoc.standalone.js\"></script></body></html>");
      return;
    }
    openapi::httpapi::Response sink(w);
    if (path.rfind(std::string(kBasePath), 0) != 0) {
      openapi::ServeError(sink, r.method,
                          openapi::NewAPIError(404, core::Sprintf("path %s was not found", r.url.EscapedPath())));
      return;
    }
    openapi::httpapi::Request req(r, kBasePath);
    api_.ServeHTTP(sink, req);
  }

 private:
  std::shared_ptr<Operations> ops_;
  std::string description_;
  ops::UploaderFilesStorageAPI api_;
};

}  // namespace

core::Result<std::shared_ptr<http::Handler>> BindAPI(Uploader& u, logging::Logger request_log,
                                                     std::string description) {
  auto doc = openapi::LoadDocument(description);
  if (!doc.ok()) return doc.error();
  if (doc->BasePath() != kBasePath)
    return core::Errorf("the API description serves %q, not %q", doc->BasePath(), kBasePath);
  return sharedutil::NewDefaultMiddleware(std::move(request_log),
                                          "requestID")(std::make_shared<API>(u, std::move(description)));
}

}  // namespace uploader::internal::server
