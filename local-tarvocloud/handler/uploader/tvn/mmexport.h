#pragma once
// Exported media that on-site servers upload, whole or in parts, on both route families.
#include <cstdint>

#include "local-tarvocloud/handler/shared/shared.h"

namespace http {
class Engine;
}
namespace local_tarvocloud::util::config {
class Config;
}

namespace local_tarvocloud::handler::uploader::tvn {

using shared::Handler;

// The upload routes of "/tvn/api/v2" and "/domain/:domainId/", on the engine itself.
void MountRoutes(http::Engine& e, model::Services& s, util::config::Config& cfg);

// Each takes the cap of raw bodies.
Handler MmexportPostV2(int64_t body_limit);
Handler MmexportPost(int64_t body_limit);
Handler PartialUploadV2(int64_t body_limit);
Handler PartialUpload(int64_t body_limit);
void PartialUploadCommitV2(service::helper::TVCContext& c);
void PartialUploadCommit(service::helper::TVCContext& c);

}  // namespace local_tarvocloud::handler::uploader::tvn
