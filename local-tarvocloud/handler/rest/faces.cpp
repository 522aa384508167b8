/*
 * Binds the face and face-list paths of two route groups to handlers that are mostly shared.
 * Client routes that name a face or a list in the path put an access check ahead of the handler.
 * The server-to-server routes go through mw.Route and carry no such check.
 */
#include "local-tarvocloud/handler/shared/faces.h"

#include "local-tarvocloud/handler/rest/routes.h"

namespace local_tarvocloud::handler::rest {

// The client API's own two face-list handlers; the others are shared with other groups.
void CreateFaceList(TVCContext& c) { shared::CreateFaceList(c); }
void GetFaceLists(TVCContext& c) { shared::GetFaceLists(c); }

void addFaceRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)s, (void)cfg;
  g.PATCH("/faces/:faceId", mw.User({mw.CheckUserHasEditAccessToFaceInPath, shared::UpdateFace}));
  g.DELETE("/faces/:faceId", mw.User({mw.CheckUserHasEditAccessToFaceInPath, shared::DeleteFace}));
  // This path and the next name no list, so there is no per-list access to check before the
  // handler.
  g.POST("/faceLists", mw.User({CreateFaceList}));
  g.GET("/faceLists", mw.User({GetFaceLists}));
  g.GET("/faceLists/:faceListId/faces", mw.User({mw.CheckUserHasViewAccessToFaceListInPath, shared::ListFaces}));
  g.PATCH("/faceLists/:faceListId", mw.User({mw.CheckUserHasEditAccessToFaceListInPath, shared::UpdateFaceList}));
  g.DELETE("/faceLists/:faceListId", mw.User({mw.CheckUserHasEditAccessToFaceListInPath, shared::DeleteFaceList}));
}

void addS2SFaceRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)s, (void)cfg;
  tvc.POST("/faces/previews", mw.Route({shared::GetFacesPreviews}));
  tvc.GET("/faceLists", mw.Route({shared::GetFaceListsInternal}));
}

}  // namespace local_tarvocloud::handler::rest
