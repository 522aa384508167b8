// Every operation of the API and its three token checks are bound: none answers 501.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/backend/restapi/operations_audit.h"
#include "local-tarvocloud/handler/backend/restapi/operations_auth.h"
#include "local-tarvocloud/handler/backend/restapi/operations_calculator.h"
#include "local-tarvocloud/handler/backend/restapi/operations_description.h"
#include "local-tarvocloud/handler/backend/restapi/operations_diagnostics.h"
#include "local-tarvocloud/handler/backend/restapi/operations_domains.h"
#include "local-tarvocloud/handler/backend/restapi/operations_faces.h"
#include "local-tarvocloud/handler/backend/restapi/operations_lpr.h"
#include "local-tarvocloud/handler/backend/restapi/operations_mmexport_files.h"
#include "local-tarvocloud/handler/backend/restapi/operations_notifications.h"
#include "local-tarvocloud/handler/backend/restapi/operations_plenzor.h"
#include "local-tarvocloud/handler/backend/restapi/operations_role.h"
#include "local-tarvocloud/handler/backend/restapi/operations_site.h"
#include "local-tarvocloud/handler/backend/restapi/operations_synchronization.h"
#include "local-tarvocloud/handler/backend/restapi/operations_uploader.h"
#include "local-tarvocloud/handler/backend/restapi/operations_user.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/v3.h"
#include "local-tarvocloud/service/container/container.h"

namespace local_tarvocloud::handler::v3 {
namespace {

namespace restapi = backend::restapi;

#define TC_BACKEND_SLOTS(X)                         \
  X(AuthFBLoginMobileHandler)                       \
  X(AuthVKLoginHandler)                             \
  X(AuthVKLoginMobileHandler)                       \
  X(LprAddNumberToLPRListHandler)                   \
  X(LprAddNumberToLPRListFromExcelHandler)          \
  X(AuthAppleLoginIOSMobileHandler)                 \
  X(AuthAzureLoginHandler)                          \
  X(RoleBulkAssignRolesForUserHandler)              \
  X(FacesBulkDeleteFacesHandler)                    \
  X(MmexportFilesBulkDeleteMMExportHandler)         \
  X(LprBulkDeletePlateNumbersHandler)               \
  X(FacesBulkMoveFacesHandler)                      \
  X(SiteCalcSiteCreateHandler)                      \
  X(DomainsChangeDomainDataLoaderStateHandler)      \
  X(AuthChangePasswordHandler)                      \
  X(AuthChangePhoneNumberHandler)                   \
  X(NotificationsClearHandler)                      \
  X(AuthConfirmEmailHandler)                        \
  X(AuthConfirmRecoveryHandler)                     \
  X(DomainsConnectDomainHandler)                    \
  X(PlenzorConnectTunnelDeviceHandler)              \
  X(DomainsCreateDomainCameraHandler)               \
  X(DomainsCreateDomainSubscriptionsHandler)        \
  X(LprCreateLPRListHandler)                        \
  X(DomainsCreateManagedDomainHandler)              \
  X(RoleCreateRoleHandler)                          \
  X(DomainsCreateSingleNodeManagedDomainHandler)    \
  X(UserCreateUserHandler)                          \
  X(NotificationsCreateUserDeviceHandler)           \
  X(AuthCurrentUserHandler)                         \
  X(DomainsDeleteDomainHandler)                     \
  X(DomainsDeleteDomainSubscriptionsHandler)        \
  X(FacesDeleteFaceListShareHandler)                \
  X(LprDeleteLPRListHandler)                        \
  X(LprDeleteLPRListShareHandler)                   \
  X(DomainsDeleteManagedDomainHandler)              \
  X(LprDeletePlateNumberHandler)                    \
  X(SiteDeleteSiteHandler)                          \
  X(UserDeleteUserHandler)                          \
  X(NotificationsDeleteUserDeviceHandler)           \
  X(AuthFacebookLoginHandler)                       \
  X(DomainsGenerateDomainTokensByDomainHandler)     \
  X(FacesGetFaceListSharesHandler)                  \
  X(DescriptionGetAboutHandler)                     \
  X(UserGetAllUsersHandler)                         \
  X(DescriptionGetAPIHandler)                       \
  X(CalculatorGetCalcDetectorsHandler)              \
  X(CalculatorGetCalcResolutionsHandler)            \
  X(DomainsGetCameraEmbeddedStorageStateHandler)    \
  X(DomainsGetCameraUIDByDeviceIDHandler)           \
  X(DiagnosticsGetDiagnosticsSummaryHandler)        \
  X(DomainsGetDomainHandler)                        \
  X(DomainsGetDomainByCameraHandler)                \
  X(DomainsGetDomainCameraListHandler)              \
  X(DomainsGetDomainIDByFieldHandler)               \
  X(DomainsGetDomainPublicKeyHandler)               \
  X(FacesGetFaceDiffHandler)                        \
  X(FacesGetFaceListsVMSHandler)                    \
  X(LprGetLPRDiffHandler)                           \
  X(LprGetLPRListNumbersHandler)                    \
  X(LprGetLPRListNumbersInExcelFileHandler)         \
  X(LprGetLPRListSharesHandler)                     \
  X(LprGetLPRListsByUserHandler)                    \
  X(LprGetLPRListsVMSHandler)                       \
  X(LprGetLprListsHandler)                          \
  X(DomainsGetOrGenerateDomainAddTokenHandler)      \
  X(DomainsGetTVRConnectAddrHandler)                \
  X(AuthGoogleLoginHandler)                         \
  X(AuthGoogleLoginMobileHandler)                   \
  X(DomainsListAllDomainsHandler)                   \
  X(DomainsListDomainSitesHandler)                  \
  X(RoleListUniqueRoleNamesByDomainIdsHandler)      \
  X(DomainsListUserDomainsHandler)                  \
  X(UserListUsersWithRolesByDomainHandler)          \
  X(AuthLoginByEmailHandler)                        \
  X(NotificationsNotificationEventHandler)          \
  X(NotificationsNotificationTestHandler)           \
  X(AuthOtpSendHandler)                             \
  X(AuthOtpSendSignupHandler)                       \
  X(AuthOtpVerifyHandler)                           \
  X(AuthOtpVerifySignUpHandler)                     \
  X(AuthPassRecoveryRequestHandler)                 \
  X(UploaderQuotaRequestHandler)                    \
  X(AuthReactivationConfirmHandler)                 \
  X(SiteRecreateCalcSiteHandler)                    \
  X(SiteRecreateSiteHandler)                        \
  X(AuthRefreshAccessTokenHandler)                  \
  X(DomainsRemoveDomainCameraHandler)               \
  X(SynchronizationRolesAndUserRolesHandler)        \
  X(FacesSaveFaceSyncStatusHandler)                 \
  X(LprSaveLPRSyncStatusHandler)                    \
  X(AuditSendAuditMessageHandler)                   \
  X(NotificationsSendMessageHandler)                \
  X(AuthSetPasswordSocialNetworkHandler)            \
  X(DescriptionSettingsHandler)                     \
  X(FacesShareFaceListHandler)                      \
  X(LprShareLPRListHandler)                         \
  X(AuthSignUpRequestHandler)                       \
  X(SiteSiteCreateHandler)                          \
  X(NotificationsSnoozeHandler)                     \
  X(DomainsSwitchManagedDomainHandler)              \
  X(RoleUnassignRoleHandler)                        \
  X(SiteUpdateCalcSiteHandler)                      \
  X(DomainsUpdateCameraEmbeddedStorageStateHandler) \
  X(DomainsUpdateDomainHandler)                     \
  X(DomainsUpdateDomainFieldsHandler)               \
  X(LprUpdateLPRListHandler)                        \
  X(LprUpdatePlateNumberHandler)                    \
  X(DomainsUpdateQuotaForDomainHandler)             \
  X(SiteUpdateSiteHandler)                          \
  X(UserUpdateUserHandler)                          \
  X(AuthUploadAvatarHandler)                        \
  X(AuthUserLogoutHandler)                          \
  X(AuthVerifyPhoneNumberHandler)

TEST(BindApi, EverySlotIsBound) {
  restapi::BackendAPI api{std::string(restapi::DescriptionJSON)};
  std::map<std::string, const void*> stubs;
#define X(slot) stubs[#slot] = api.slot.get();
  TC_BACKEND_SLOTS(X)
#undef X
  EXPECT_EQ(stubs.size(), 114u);
  service::container::ServicesContainer services;
  bindApi(api, services);
  std::vector<std::string> unbound;
#define X(slot) \
  if (api.slot.get() == stubs[#slot] || !api.slot) unbound.push_back(#slot);
  TC_BACKEND_SLOTS(X)
#undef X
  EXPECT_TRUE(unbound.empty()) << unbound.size() << " unbound, the first " << (unbound.empty() ? "" : unbound[0]);
  using Check = ::openapi::AuthResult<std::any> (*)(model::Services&, std::string_view);
  struct {
    const char* name;
    const ::openapi::TokenCheck<std::any>& slot;
    Check want;
  } checks[] = {{"AuthToken", api.AuthTokenAuth, &CheckAuthToken},
                {"AdminToken", api.AdminTokenAuth, &CheckAdminToken},
                {"DomainToken", api.DomainTokenAuth, &CheckDomainToken}};
  for (const auto& c : checks) {
    const BoundCheck* bound = c.slot.target<BoundCheck>();
    ASSERT_NE(bound, nullptr) << c.name;
    EXPECT_EQ(bound->check, c.want) << c.name;
    EXPECT_EQ(bound->services, &services) << c.name;
  }
  EXPECT_FALSE(api.ApplicationVndMsExcelProducer->Refusal()) << "the spreadsheet producer writes its bytes";
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
