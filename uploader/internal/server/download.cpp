// Downloads of a stored file and of its thumbnail.
#include "uploader/internal/server/internal.h"

namespace uploader::internal::server {

namespace {

// Stored bytes go out under the type their uploader named; a browser must not take them
// for another (a page, a script), whatever they look like.
class NoSniff : public openapi::Responder {
 public:
  explicit NoSniff(Reply inner) : inner_(std::move(inner)) {}
  void WriteResponse(openapi::ResponseSink& w, std::string_view media_type) override {
    // Set before the inner reply writes, since headers can no longer change once the body has
    // begun. The wrapper goes around whatever the handler returns, so refusals and failures carry
    // the header too.
    w.SetHeader("X-Content-Type-Options", "nosniff");
    inner_->WriteResponse(w, media_type);
  }

 private:
  Reply inner_;
};

Reply NoSniffing(Reply r) { return std::make_unique<NoSniff>(std::move(r)); }

// Both download routes feed the same counters, so a thumbnail adds to the totals just as a whole
// file does. The type label stays "any" because callers pass only a size.
void CountDownload(Uploader& u, int64_t size) {
  u.GetMetrics().GetFileMetrics().MeasureTotalProcessedFilesBytes("downloaded", size, "any");
  u.GetMetrics().GetFileMetrics().CountFile("downloaded", "any");
}

template <class P>
Reply DownloadFile(Uploader& u, P p) {
  std::string key;
  // KeyOp returns null on success and leaves the trimmed key in key; otherwise its reply goes out
  // and nothing is fetched.
  if (auto refused = KeyOp(u, p, "file key not specified for download", key)) return refused;
  logging::Logger l = u.Log().With("key", key);
  auto d = u.Flows().HandleFileGet(key);
  if (!d.ok()) {
    l.WithError(d.error()).Error("download file request failed");
    return Fail(u, d.error());
  }
  l.Info("file download request successfully served");
  // Counted when the reply is built, before the body is streamed, so a transfer broken off midway
  // still counts with its full size.
  CountDownload(u, d->size);
  auto ok = ops::download::NewDownloadFileOK();
  ok->ContentType = d->mime_type;
  // The stored name is quoted, and nothing in it can end the quotes or the header.
  std::string name;
  // The byte is read as unsigned because a signed char from 0x80 up would be negative and fail the
  // first test, losing UTF-8 letters. A name made of a"b, CR, LF and .txt comes out as ab.txt.
  for (unsigned char ch : d->original_name)
    if (ch >= 0x20 && ch != 0x7F && ch != '"' && ch != '\\') name += static_cast<char>(ch);
  ok->ContentDisposition = "attachment; filename=\"" + name + "\"";
  ok->SetPayload(openapi::Stream{std::move(d->stream), d->size});
  return ok;
}

Reply DownloadFileThumbnail(Uploader& u, ops::download::DownloadFileThumbnailParams p) {
  std::string key;
  if (auto refused = KeyOp(u, p, "file key not specified for thumbnail download", key)) return refused;
  logging::Logger l = u.Log().With("key", key);
  auto d = u.Flows().HandleFileThumbnailGet(key);
  if (!d.ok()) {
    l.WithError(d.error()).Error("file thumbnail download request failed");
    return Fail(u, d.error());
  }
  l.Info("file thumbnail download request successfully served");
  CountDownload(u, d->size);
  auto ok = ops::download::NewDownloadFileThumbnailOK();
  // Caches may reuse the thumbnail for 31536000 seconds, which is 365 days, so a client may not
  // notice a change under the same key until then.
  ok->CacheControl = "public, max-age=31536000";
  ok->ContentType = d->mime_type;
  ok->SetPayload(openapi::Stream{std::move(d->stream), -1});
  return ok;
}

}  // namespace

void bindDownload(ops::UploaderFilesStorageAPI& api, Uploader& u) {
  api.DownloadDownloadFileHandler = std::make_shared<ops::download::DownloadFileHandlerFunc>(
      [&u](auto p) { return NoSniffing(DownloadFile(u, std::move(p))); });
  api.DownloadDownloadFileThumbnailHandler = std::make_shared<ops::download::DownloadFileThumbnailHandlerFunc>(
      [&u](auto p) { return NoSniffing(DownloadFileThumbnail(u, std::move(p))); });
}

}  // namespace uploader::internal::server
