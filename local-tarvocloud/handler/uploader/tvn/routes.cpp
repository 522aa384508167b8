// The upload rows of the on-site server API.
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
  Handler domain = t::DomainAuthorization(cap);
  auto route = [&](std::string_view method, std::string_view path, std::vector<Handler> chain) {
    e.Handle(method, path, shared::ConvertContext(s, chain));
  };

  route("POST", "/tvn/api/v2/mmexport", {length, domain, limits.Domain("domain:%d:upload"), MmexportPostV2(cap)});
  route("PUT", "/tvn/api/v2/mmexport/partial_upload",
        {length, domain, limits.Domain("domain:%d:partialUpload"), PartialUploadV2(cap)});
  route("POST", "/tvn/api/v2/mmexport/partial_upload_commit",
        {domain, limits.Domain("domain:%d:partialUpload"), PartialUploadCommitV2});

  route("POST", "/domain/:domainId/mmexport",
        {length, t::CheckHmac, t::CheckContentSign, limits.Domain("domain:%d:upload"), MmexportPost(cap)});
  route("PUT", "/domain/:domainId/mmexport/partial_upload",
        {length, t::CheckHmac, t::CheckContentSign, limits.Domain("domain:%d:partialUpload"), PartialUpload(cap)});
  route("POST", "/domain/:domainId/mmexport/partial_upload_commit",
        {t::CheckHmac, limits.Domain("domain:%d:partialUpload"), PartialUploadCommit});
}

}  // namespace local_tarvocloud::handler::uploader::tvn
