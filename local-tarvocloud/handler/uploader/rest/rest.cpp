/*
 * Mounts the single and bulk face upload routes on the client API group, each behind the raw-body
 * user middleware and a check of access to the face list in the path.
 */
#include "local-tarvocloud/handler/uploader/rest/rest.h"

#include "local-tarvocloud/handler/rest/middleware.h"
#include "local-tarvocloud/handler/shared/faces.h"

namespace local_tarvocloud::handler::uploader::rest {

void AddClientRoutes(http::RouterGroup& group, model::Services& services, util::config::Config& cfg) {
  // Limiters of its own, over the same windows when the Redis store is configured.
  const auto mw = handler::rest::NewMiddleware(services, cfg);
  // Copied out so that the handlers capture a plain number and not mw, which ends with this call.
  const int64_t cap = mw.RawBodyLimit;
  group.POST("/faceLists/:faceListId/faces",
             mw.RawUser({mw.CheckUserHasAddAccessToFaceListInPath,
                         [cap](shared::TVCContext& c) { shared::FaceUploadV1(c, cap); }}));
  group.POST("/faceLists/:faceListId/faces/bulk",
             mw.RawUser({mw.CheckUserHasAddAccessToFaceListInPath,
                         [cap](shared::TVCContext& c) { shared::BulkFaceUploadV1(c, cap); }}));
}

}  // namespace local_tarvocloud::handler::uploader::rest
