#pragma once
// What the upload API's operation groups share: the failure reply, the HTTP request under the
// runtime's, the request signs and the key routes' authorization, and one bind function per
// group source. Every operation reaches the service object, which outlives the API.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/strings.h"
#include "platform/http/request.h"
#include "platform/openapi/server.h"
#include "uploader/internal/server/restapi/operations.h"
#include "uploader/uploader.h"

namespace uploader::internal::server {

namespace ops = restapi;
using Reply = std::unique_ptr<openapi::Responder>;

// The operations' failures, logged through the service logger when they cannot be sent.
Reply Fail(Uploader& u, core::Error e);
Reply Fail(Uploader& u, int status, std::string message);

// The API is served only through the HTTP adapter, so its requests are that adapter's.
http::Request& HTTPOf(openapi::ServerRequest* r);

// The header's sign first, then the query's.
template <class P>
std::optional<std::string> Sign(const P& p) {
  return p.XUploaderSign ? p.XUploaderSign : p.UploaderSign;
}

// A key route's sign over the key, else the authorizer's verdict on the request.
core::Error AuthorizeRequest(Uploader& u, openapi::ServerRequest* r, const std::optional<std::string>& sign,
                             const std::string& key);

// The key of a key route, authorized; a reply when refused.
template <class P>
Reply KeyOp(Uploader& u, const P& p, const char* empty_msg, std::string& key) {
  key = core::strings::TrimSpace(p.Key);
  if (key.empty()) {
    u.Log().Error(empty_msg);
    return Fail(u, 400, "File key parameter is not specified");
  }
  if (core::Error e = AuthorizeRequest(u, p.HTTPRequest, Sign(p), key)) return Fail(u, e);
  return nullptr;
}

// ---- one bind function per group source ----

void bindUpload(ops::UploaderFilesStorageAPI& api, Uploader& u);
void bindDownload(ops::UploaderFilesStorageAPI& api, Uploader& u);
// The "delete" and "remove" tags: the file gone with or without its stored bytes.
void bindRemove(ops::UploaderFilesStorageAPI& api, Uploader& u);
void bindMisc(ops::UploaderFilesStorageAPI& api, Uploader& u);

// Fills every operation slot over u; the description route answers the API's own
// description, compacted.
void bindApi(ops::UploaderFilesStorageAPI& api, Uploader& u);

}  // namespace uploader::internal::server
