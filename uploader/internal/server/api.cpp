#include "uploader/internal/server/api.h"

#include <functional>
#include <map>

#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/openapi/datetime.h"
#include "platform/openapi/errorbody.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/negotiate.h"
#include "platform/openapi/params.h"
#include "platform/openapi/router.h"
#include "uploader/internal/storage/storage.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::server {

namespace {

using core::strings::TrimSpace;
using model::Quota;
using utils::NewHTTPError;

constexpr std::string_view kOctet = "application/octet-stream", kJSON = "application/json";

// The HTTP server's reply writer as the runtime's sink.
class Sink : public openapi::ResponseSink {
 public:
  explicit Sink(http::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view n, std::string_view v) override { w_.Header().Set(n, std::string(v)); }
  void DelHeader(std::string_view n) override { w_.Header().Del(n); }
  void WriteHeader(int s) override { w_.WriteHeader(s); }
  core::Result<size_t> Write(std::string_view b) override { return w_.Write(b); }

 private:
  http::ResponseWriter& w_;
};

// A request body as the flows read it, with the byte peeked for body detection in front.
class BodyReader : public io::Reader {
 public:
  BodyReader(io::Reader& r, std::string peeked) : r_(r), peeked_(std::move(peeked)) {}
  core::Result<size_t> Read(char* p, size_t size) override {
    if (size == 0) return size_t{0};
    if (!peeked_.empty()) {
      size_t n = std::min(size, peeked_.size());
      std::copy_n(peeked_.data(), n, p);
      peeked_.erase(0, n);
      return n;
    }
    return r_.Read(p, size);
  }

 private:
  io::Reader& r_;
  std::string peeked_;
};

// What one operation sees: the request, its bound values and the negotiated reply type.
struct Call {
  http::Request& req;
  http::ResponseWriter& w;
  openapi::RouteMatch match;
  url::Values query;
  std::string reply_type;
  bool has_body = false;
  std::unique_ptr<BodyReader> body;
  std::vector<core::Error> errs;

  // An empty value counts as absent; a repeated name takes its last value.
  std::optional<std::string> Query(std::string_view name) const {
    const auto* v = query.Find(name);
    const std::string* last = v ? openapi::LastValue(*v) : nullptr;
    if (!last || last->empty()) return std::nullopt;
    return *last;
  }
  std::optional<std::string> Header(std::string_view name) const {
    const auto* v = req.header.Values(name);
    if (!v || v->empty() || v->back().empty()) return std::nullopt;
    return v->back();
  }
  std::optional<std::string> OptString(std::string_view name) { return Query(name); }
  std::string ReqString(std::string_view name) {
    auto v = Query(name);
    if (!v) errs.push_back(openapi::Required(name, "query"));
    return v.value_or("");
  }
  std::optional<int64_t> OptInt(std::string_view name) {
    auto v = Query(name);
    if (!v) return std::nullopt;
    auto n = openapi::ReadInt64(name, "query", *v);
    if (!n.ok()) {
      errs.push_back(n.error());
      return std::nullopt;
    }
    return *n;
  }
  int64_t ReqInt(std::string_view name) {
    if (!Query(name)) {
      errs.push_back(openapi::Required(name, "query"));
      return 0;
    }
    return OptInt(name).value_or(0);
  }
  std::optional<core::Time> OptTime(std::string_view name) {
    auto v = Query(name);
    if (!v) return std::nullopt;
    auto t = openapi::DateTime::Parse(*v);
    if (!t.ok()) {
      auto nozone = core::Time::ParseRFC3339(*v + "Z");
      if (nozone.ok()) return *nozone;
      errs.push_back(openapi::InvalidType(name, "query", "date-time", *v));
      return std::nullopt;
    }
    return t->Time();
  }
  void Body(std::string_view name) {
    if (!has_body) errs.push_back(openapi::Required(name, "body"));
  }
  std::string Key() { return match.Param("key"); }
  // Header sign first, then the query's.
  std::optional<std::string> Sign() {
    if (auto h = Header("X-Uploader-Sign")) return h;
    return Query("uploaderSign");
  }
};

class API : public http::Handler {
 public:
  API(Uploader& u, logging::Logger reqlog, std::string description)
      : u_(u), reqlog_(std::move(reqlog)), description_(std::move(description)) {
    Add("POST", "/file", {std::string(kOctet)}, {std::string(kJSON)}, &API::UploadFile);
    Add("POST", "/partial_file", {std::string(kOctet)}, {std::string(kJSON)}, &API::InitPartialFileUpload);
    Add("PUT", "/partial_file/{key}", {std::string(kOctet)}, {}, &API::UploadFilePart);
    Add("PUT", "/partial_file/{key}/commit", {}, {}, &API::CommitPartialFile);
    Add("GET", "/quota", {std::string(kJSON)}, {std::string(kJSON)}, &API::GetQuota);
    Add("GET", "/file/{key}", {}, {std::string(kOctet)}, &API::DownloadFile);
    Add("GET", "/file/{key}/thumbnail", {}, {std::string(kOctet)}, &API::DownloadFileThumbnail);
    Add("DELETE", "/file/{key}", {}, {}, &API::DeleteFile);
    Add("DELETE", "/file/{key}/thumbnail", {}, {}, &API::RemoveFile);
    Add("GET", "/heartbeat", {}, {}, &API::GetHeartbeat);
    Add("GET", "/metrics", {}, {}, &API::GetMetrics);
    Add("GET", "/swagger", {}, {}, &API::GetAPI);
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    std::string rid = r.header.Get("X-Request-Id");
    if (rid.empty()) rid = core::NewUUID();
    w.Header().Set("X-Request-Id", rid);
    r.SetContext(r.Context().WithValue(logging::kRequestIDKey, rid));
    logging::Logger l = reqlog_.WithFields({{"requestID", rid}, {"method", r.method}, {"uri", r.request_uri}});
    l.Debug("started handling request");
    core::Time start = core::Now();
    StatusWriter sw(w);
    try {
      Route(sw, r);
    } catch (const std::exception& e) {
      l.With("error", std::string(e.what())).Error("request handling failed");
      if (!sw.wrote) {
        sw.Header().Set("Content-Type", "text/plain; charset=utf-8");
        sw.WriteHeader(500);
      }
    }
    l.WithFields({{"status", sw.status}, {"duration", core::Now().Sub(start)}}).Debug("completed handling request");
  }

 private:
  using Op = void (API::*)(Call&);
  struct RouteDef {
    std::string method;
    std::vector<std::string> consumes, produces;
    Op op;
  };

  class StatusWriter : public http::ResponseWriter {
   public:
    explicit StatusWriter(http::ResponseWriter& w) : w_(w) {}
    ::http::Header& Header() override { return w_.Header(); }
    core::Result<size_t> Write(std::string_view p) override {
      if (!wrote) WriteHeader(200);
      return w_.Write(p);
    }
    void WriteHeader(int s) override {
      if (wrote) return;
      wrote = true;
      status = s;
      w_.WriteHeader(s);
    }
    void Flush() override { w_.Flush(); }
    bool CanFlush() const override { return w_.CanFlush(); }
    int status = 200;
    bool wrote = false;

   private:
    http::ResponseWriter& w_;
  };

  void Add(std::string method, std::string_view pattern, std::vector<std::string> consumes,
           std::vector<std::string> produces, Op op) {
    router_.Add(method, pattern);
    routes_.push_back({std::move(method), std::move(consumes), std::move(produces), op});
  }

  void Route(http::ResponseWriter& w, http::Request& r) {
    Sink sink(w);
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
    std::string escaped = r.url.EscapedPath();
    std::string method = core::strings::ToUpper(r.method);
    std::string rel;
    if (path.rfind(std::string(kBasePath), 0) == 0)
      rel = path.substr(kBasePath.size());
    else {
      openapi::ServeError(sink, method, openapi::NewAPIError(404, core::Sprintf("path %s was not found", escaped)));
      return;
    }
    auto m = router_.Match(method, rel.empty() ? "/" : rel, escaped);
    if (!m.ok()) {
      openapi::ServeError(sink, method, m.error());
      return;
    }
    const RouteDef& def = routes_[m->route];
    Call c{r, w, std::move(*m), r.url.Query()};
    // Body detection: a length above 0, or one byte arriving on a body of unknown length.
    std::string peeked;
    if (r.content_length > 0)
      c.has_body = true;
    else if (r.content_length < 0 && r.body) {
      char b;
      auto n = r.body->Read(&b, 1);
      if (n.ok() && *n == 1) c.has_body = true, peeked.assign(1, b);
    }
    if (r.body) c.body = std::make_unique<BodyReader>(*r.body, std::move(peeked));
    std::string ct = r.header.Get("Content-Type"), accept = r.header.Get("Accept");
    openapi::RequestShape shape{c.has_body, ct, r.header.Has("Content-Type"), accept, r.header.Has("Accept")};
    std::vector<std::string> readers;
    if (!def.consumes.empty()) readers = {std::string(kJSON), std::string(kOctet)};
    if (c.has_body) {
      if (core::Error e = openapi::CheckMediaTypes(shape, def.consumes, def.produces, readers, &c.reply_type)) {
        openapi::ServeError(sink, method, e);
        return;
      }
    }
    // The reply type: produced types other than JSON first, then JSON.
    std::vector<std::string> offers;
    for (const auto& p : def.produces)
      if (p != kJSON) offers.push_back(p);
    offers.push_back(std::string(kJSON));
    c.reply_type = openapi::NegotiateContentType(accept, offers);
    if (c.reply_type.empty()) c.reply_type = offers.front();
    (this->*def.op)(c);
  }

  // ---- replies ----
  bool Bound(Call& c) {
    if (c.errs.empty()) return true;
    Sink sink(c.w);
    openapi::ServeError(sink, c.req.method, openapi::NewComposite(std::move(c.errs)));
    return false;
  }
  void WriteError(Call& c, const core::Error& err) {
    c.w.Header().Set("Content-Type", c.reply_type);
    c.w.WriteHeader(utils::StatusOf(err));
    if (c.reply_type == kOctet)
      (void)c.w.Write(err.Message());
    else
      (void)c.w.Write(utils::ErrorBodyJSON(err));
  }
  void WriteJSON(Call& c, int status, const std::string& body) {
    c.w.Header().Set("Content-Type", std::string(kJSON));
    c.w.WriteHeader(status);
    (void)c.w.Write(body + "\n");
  }
  void NoContent(Call& c) {
    c.w.Header().Del("Content-Type");
    c.w.WriteHeader(204);
  }
  void Stream(Call& c, FileDownload& d) {
    c.w.WriteHeader(200);
    std::string buf(256 * 1024, '\0');
    for (;;) {
      auto n = d.stream->Read(buf.data(), buf.size());
      if (!n.ok()) core::Panic(core::Sprintf("copying the reply failed: %v", n.error().Message()));
      if (*n == 0) break;
      auto wr = c.w.Write(std::string_view(buf.data(), *n));
      if (!wr.ok()) core::Panic(core::Sprintf("writing the reply failed: %v", wr.error().Message()));
    }
  }

  // ---- authorization ----
  core::Result<std::optional<Quota>> AuthorizeUpload(Call& c, const std::optional<std::string>& type,
                                                     const std::optional<std::string>& id, std::optional<int64_t> daily,
                                                     std::optional<int64_t> monthly) {
    auto sign = c.Sign();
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
    return a.Authorize(c.req);
  }
  core::Error AuthorizeRequest(Call& c, const std::string& key) {
    if (auto sign = c.Sign()) {
      if (!u_.GetAuthorizer().ValidateSign(*sign, key)) return NewHTTPError(403, "invalid request sign");
      return nullptr;
    }
    return u_.GetAuthorizer().Authorize(c.req).error();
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

  // ---- operations ----
  void UploadFile(Call& c) {
    auto convert = c.OptString("convert");
    auto daily = c.OptInt("dailySize");
    auto eid = c.OptString("entityId");
    auto etype = c.OptString("entityType");
    auto expire = c.OptTime("expireTime");
    c.Body("file");
    int64_t size = c.ReqInt("fileSize");
    std::string mime = c.ReqString("mimeType");
    auto monthly = c.OptInt("monthlySize");
    std::string name = c.ReqString("name");
    auto scale = c.OptInt("scaleTo");
    std::string type = c.ReqString("type");
    if (!Bound(c)) return;
    if (auto p = ValidateUploadRequest(name, type, mime, size, c.has_body); !p.empty())
      return WriteError(c, NewHTTPError(400, p));
    name = utils::CleanUTF8(name);
    u_.Log().With("original_name", name).Debug("new file upload request");
    auto allowed = AuthorizeUpload(c, etype, eid, daily, monthly);
    if (!allowed.ok()) {
      u_.Log().WithError(allowed.error()).Error("upload authorization failed");
      return WriteError(c, allowed.error());
    }
    std::optional<ConvertationParams> conv;
    if (convert || scale) conv = ConvertationParams{convert.value_or("image/jpeg"), scale};
    auto f = u_.Flows().HandleFileUpload(name, type, mime, size, *c.body, *allowed, conv, expire);
    if (!f.ok()) {
      u_.Log().WithError(f.error()).Error("file upload failed");
      return WriteError(c, f.error());
    }
    u_.Log().With("original_name", name).Debug("file successfully uploaded");
    u_.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("uploaded", size, type);
    u_.GetMetrics().GetFileMetrics().CountFile("uploaded", type);
    WriteJSON(c, 200, core::Sprintf("{\"id\":%d,\"key\":%s}", f->id, json::Marshal(f->key)));
  }

  void InitPartialFileUpload(Call& c) {
    auto daily = c.OptInt("dailySize");
    auto eid = c.OptString("entityId");
    auto etype = c.OptString("entityType");
    int64_t full = c.ReqInt("fileSize");
    c.Body("initialFilePart");
    std::string mime = c.ReqString("mimeType");
    auto monthly = c.OptInt("monthlySize");
    std::string name = c.ReqString("name");
    int64_t part = c.ReqInt("partSize");
    std::string type = c.ReqString("type");
    if (!Bound(c)) return;
    if (auto p = ValidateUploadRequest(name, type, mime, part, c.has_body); !p.empty())
      return WriteError(c, NewHTTPError(400, p));
    name = utils::CleanUTF8(name);
    if (full == 0 && !c.Header("X-Uploader-Sign")) {
      u_.Log().Error("full file size not specified for partial file upload initialization");
      return WriteError(c, NewHTTPError(400, "full file size not specified"));
    }
    u_.Log().With("original_name", name).Debug("new partial file upload request");
    auto allowed = AuthorizeUpload(c, etype, eid, daily, monthly);
    if (!allowed.ok()) return WriteError(c, allowed.error());
    auto f = u_.Flows().HandlePartialFileUploadInit(name, type, mime, part, full, *c.body, *allowed);
    if (!f.ok()) {
      u_.Log().WithError(f.error()).Error("partial file upload initialization failed");
      return WriteError(c, f.error());
    }
    u_.Log().With("key", f->key).Debug("file multipart upload successfully initialized");
    u_.GetMetrics().GetFileMetrics().CountFile("uploaded_by_parts", type);
    WriteJSON(c, 200, core::Sprintf("{\"id\":%d,\"key\":%s}", f->id, json::Marshal(f->key)));
  }

  void UploadFilePart(Call& c) {
    auto daily = c.OptInt("dailySize");
    auto eid = c.OptString("entityId");
    auto etype = c.OptString("entityType");
    c.Body("filePart");
    int64_t index = c.ReqInt("index");
    if (c.Query("index") && c.errs.empty() && index < 1)
      c.errs.push_back(openapi::NewValidationError(openapi::kMinFailCode, "index", "query", std::to_string(index),
                                                   "index in query should be greater than or equal to 1"));
    std::string key = TrimSpace(c.Key());
    auto monthly = c.OptInt("monthlySize");
    int64_t part = c.ReqInt("partSize");
    if (!Bound(c)) return;
    logging::Logger l = u_.Log().With("key", key);
    if (key.empty()) {
      l.Error("file key not specified for part upload");
      return WriteError(c, NewHTTPError(400, "File key parameter is not specified"));
    }
    if (index < 1) {
      l.Errorf("file part index=%d is out of range", index);
      return WriteError(c, NewHTTPError(400, "Invalid file part index"));
    }
    if (part == 0) {
      l.Error("File part size not specified");
      return WriteError(c, NewHTTPError(400, "File part size parameter is not specified"));
    }
    if (!c.has_body) {
      l.Error("File part body is nil");
      return WriteError(c, NewHTTPError(400, "File part not specified"));
    }
    auto allowed = AuthorizeUpload(c, etype, eid, daily, monthly);
    if (!allowed.ok()) return WriteError(c, allowed.error());
    if (index > 9999) return WriteError(c, NewHTTPError(400, "Invalid file part index"));
    if (core::Error e = u_.Flows().HandleFilePartUpload(key, static_cast<int>(index + 1), part, *c.body, *allowed)) {
      l.WithError(e).Error("file part upload failed");
      return WriteError(c, e);
    }
    l.Debug("file part successfully uploaded");
    u_.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("uploaded_by_parts", part, etype.value_or(""));
    NoContent(c);
  }

  void CommitPartialFile(Call& c) {
    std::string key = TrimSpace(c.Key());
    logging::Logger l = u_.Log().With("key", key);
    if (key.empty()) {
      l.Error("file key not specified partial file commit");
      return WriteError(c, NewHTTPError(400, "File key not specified partial file commit"));
    }
    if (core::Error e = AuthorizeRequest(c, key)) return WriteError(c, e);
    if (core::Error e = u_.Flows().HandlePartialFileCommit(key)) {
      l.WithError(e).Error("commit partial file failed");
      return WriteError(c, e);
    }
    l.Debug("partial file successfully committed");
    NoContent(c);
  }

  void GetQuota(Call& c) {
    std::string id = TrimSpace(c.ReqString("entityId"));
    std::string type = TrimSpace(c.ReqString("entityType"));
    if (!Bound(c)) return;
    logging::Logger l = u_.Log().WithFields({{"EntityID", id}, {"EntityType", type}});
    auto q = u_.GetRepository().GetEntityQuota(type, id);
    if (!q.ok()) {
      l.WithError(q.error()).Error("getting quota is failed");
      return WriteError(c, q.error());
    }
    l.Debug("getting quota is successfully found");
    Quota v = q->value_or(Quota{});
    std::string out = "{\"dailyStarted\":" + json::Marshal(openapi::DateTime(v.daily_started).String());
    if (v.daily_used) out += ",\"dailyUsed\":" + std::to_string(v.daily_used);
    if (!v.entity_id.empty()) out += ",\"entityID\":" + json::Marshal(v.entity_id);
    if (!v.entity_type.empty()) out += ",\"entityType\":" + json::Marshal(v.entity_type);
    out += ",\"monthlyStarted\":" + json::Marshal(openapi::DateTime(v.monthly_started).String());
    if (v.monthly_used) out += ",\"monthlyUsed\":" + std::to_string(v.monthly_used);
    WriteJSON(c, 200, out + "}");
  }

  bool KeyOp(Call& c, const char* empty_msg, std::string& key) {
    key = TrimSpace(c.Key());
    if (key.empty()) {
      u_.Log().Error(empty_msg);
      WriteError(c, NewHTTPError(400, "File key parameter is not specified"));
      return false;
    }
    if (core::Error e = AuthorizeRequest(c, key)) {
      WriteError(c, e);
      return false;
    }
    return true;
  }

  void DownloadFile(Call& c) {
    std::string key;
    if (!KeyOp(c, "file key not specified for download", key)) return;
    logging::Logger l = u_.Log().With("key", key);
    auto d = u_.Flows().HandleFileGet(key);
    if (!d.ok()) {
      l.WithError(d.error()).Error("download file request failed");
      return WriteError(c, d.error());
    }
    l.Info("file download request successfully served");
    u_.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("downloaded", d->size, "any");
    u_.GetMetrics().GetFileMetrics().CountFile("downloaded", "any");
    if (!d->mime_type.empty()) c.w.Header().Set("Content-Type", d->mime_type);
    // The stored name is quoted, and nothing in it can end the quotes or the header.
    std::string name;
    for (unsigned char ch : d->original_name)
      if (ch >= 0x20 && ch != 0x7F && ch != '"' && ch != '\\') name += static_cast<char>(ch);
    c.w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    c.w.Header().Set("Content-Length", std::to_string(d->size));
    Stream(c, *d);
  }

  void DownloadFileThumbnail(Call& c) {
    std::string key;
    if (!KeyOp(c, "file key not specified for thumbnail download", key)) return;
    logging::Logger l = u_.Log().With("key", key);
    auto d = u_.Flows().HandleFileThumbnailGet(key);
    if (!d.ok()) {
      l.WithError(d.error()).Error("file thumbnail download request failed");
      return WriteError(c, d.error());
    }
    l.Info("file thumbnail download request successfully served");
    u_.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("downloaded", d->size, "any");
    u_.GetMetrics().GetFileMetrics().CountFile("downloaded", "any");
    c.w.Header().Set("Cache-Control", "public, max-age=31536000");
    if (!d->mime_type.empty()) c.w.Header().Set("Content-Type", d->mime_type);
    Stream(c, *d);
  }

  void DeleteFile(Call& c) { Delete(c, true); }
  void RemoveFile(Call& c) { Delete(c, false); }
  void Delete(Call& c, bool full) {
    std::string key;
    if (!KeyOp(c, "file key not specified for delete", key)) return;
    logging::Logger l = u_.Log().With("key", key);
    core::Error e = full ? u_.Flows().HandleFileDelete(key) : u_.Flows().HandleFileRemove(key);
    if (e) {
      l.WithError(e).Error("delete file failed");
      return WriteError(c, e);
    }
    l.Debug("file successfully deleted");
    NoContent(c);
  }

  void GetHeartbeat(Call& c) {
    std::string host = c.ReqString("hostname");
    if (!Bound(c)) return;
    if (!u_.GetHostName().empty() && host == u_.GetHostName()) return WriteJSON(c, 200, "null");
    c.w.Header().Del("Content-Type");
    c.w.WriteHeader(400);
  }

  void GetMetrics(Call& c) { u_.GetMetrics().MetricsHandler()->ServeHTTP(c.w, c.req); }

  void GetAPI(Call& c) {
    auto v = json::Compact(description_);
    WriteJSON(c, 200, v.ok() ? *v : description_);
  }

  Uploader& u_;
  logging::Logger reqlog_;
  std::string description_;
  openapi::Router router_;
  std::vector<RouteDef> routes_;
};

}  // namespace

std::shared_ptr<http::Handler> BindAPI(Uploader& u, logging::Logger request_log, std::string description) {
  return std::make_shared<API>(u, std::move(request_log), std::move(description));
}

}  // namespace uploader::internal::server
