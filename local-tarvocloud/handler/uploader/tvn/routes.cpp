// The upload rows of the on-site server API.
#include <algorithm>

#include "local-tarvocloud/handler/shared/files.h"
#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/handler/uploader/tvn/mmexport.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::uploader::tvn {

namespace t = handler::tvn;

void MountRoutes(http::Engine& e, model::Services& s, util::config::Config& cfg) {
  t::Limits limits(s, cfg);
  const int64_t cap = t::MaxUploadBodySize(cfg);
  Handler length = t::NewContentLengthLimit(cap);
  Handler domain = t::DomainAuthorization(t::kDecodedBodyLimit);
  Handler raw_domain = t::RawUploadDomain();
  Handler raw_signature = t::RawUploadSignature(cap);
  auto route = [&](std::string_view method, std::string_view path, std::vector<Handler> chain) {
    e.Handle(method, path, shared::ConvertContext(s, chain));
  };

  route("POST", "/tvn/api/v2/mmexport",
        {length, raw_domain, limits.Domain("domain:%d:upload"), raw_signature, MmexportPostV2(cap)});
  route("PUT", "/tvn/api/v2/mmexport/partial_upload",
        {length, raw_domain, limits.Domain("domain:%d:partialUpload"), raw_signature, PartialUploadV2(cap)});
  route("POST", "/tvn/api/v2/mmexport/partial_upload_commit",
        {domain, limits.Domain("domain:%d:partialUpload"), PartialUploadCommitV2});
  route("GET", "/tvn/api/v2/download/files/:fileId",
        {domain, limits.Domain("domain:%d:downloadFiles"), shared::DownloadFileData});

  route("POST", "/domain/:domainId/mmexport",
        {length, t::CheckHmac, limits.Domain("domain:%d:upload"), t::CheckContentSign, MmexportPost(cap)});
  route("PUT", "/domain/:domainId/mmexport/partial_upload",
        {length, t::CheckHmac, limits.Domain("domain:%d:partialUpload"), t::CheckContentSign, PartialUpload(cap)});
  // Its form is read by the signature check, within the engine's bound on every body: stated
  // from the head, a longer declared one is refused unread instead of read on a pool thread as it
  // comes.
  route("POST", "/domain/:domainId/mmexport/partial_upload_commit",
        {t::NewContentLengthLimit(std::max(cap, t::kDecodedBodyLimit)), t::CheckHmac,
         limits.Domain("domain:%d:partialUpload"), PartialUploadCommit});
}

}  // namespace local_tarvocloud::handler::uploader::tvn
