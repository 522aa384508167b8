#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/v3.h"

namespace local_tarvocloud::handler::v3 {

restapi::BackendAPI& bindApi(restapi::BackendAPI& api) {
  api.AuthTokenAuth = CheckAuthToken;
  api.AdminTokenAuth = CheckAdminToken;
  api.DomainTokenAuth = CheckDomainToken;
  // The spreadsheet replies are byte streams written as they are.
  api.ApplicationVndMsExcelProducer = std::make_shared<::openapi::MediaCodec>("ApplicationVndMsExcelProducer");

  bindAuth(api);
  bindSocial(api);
  bindDescription(api);
  bindUsers(api);
  bindRoles(api);
  bindSites(api);
  bindDomains(api);
  bindCameras(api);
  bindNotifications(api);
  bindFaces(api);
  bindLpr(api);
  return api;
}

}  // namespace local_tarvocloud::handler::v3
