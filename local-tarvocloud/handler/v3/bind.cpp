#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/v3.h"

namespace local_tarvocloud::handler::v3 {

restapi::BackendAPI& bindApi(restapi::BackendAPI& api, model::Services& services) {
  api.AuthTokenAuth = BoundCheck{&services, CheckAuthToken};
  api.AdminTokenAuth = BoundCheck{&services, CheckAdminToken};
  api.DomainTokenAuth = BoundCheck{&services, CheckDomainToken};
  // The spreadsheet replies are byte streams written as they are.
  api.ApplicationVndMsExcelProducer = std::make_shared<::openapi::MediaCodec>("ApplicationVndMsExcelProducer");

  bindAuth(api, services);
  bindSocial(api, services);
  bindDescription(api, services);
  bindUsers(api, services);
  bindRoles(api, services);
  bindSites(api, services);
  bindDomains(api, services);
  bindCameras(api, services);
  bindNotifications(api, services);
  bindFaces(api, services);
  bindLpr(api, services);
  return api;
}

}  // namespace local_tarvocloud::handler::v3
