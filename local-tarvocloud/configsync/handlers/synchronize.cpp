// The on-site server's synchronization: configuration and groups started, units pushed, the
// domain's cameras and groups read back.
#include "local-tarvocloud/configsync/handlers/internal.h"
#include "local-tarvocloud/util/logs.h"

namespace local_tarvocloud::configsync::handlers {

void bindSynchronize(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc) {
  using namespace api;
  a.SynchronizeStartSyncByDomainIDHandler = std::make_shared<synchronize::StartSyncByDomainIDHandlerFunc>(
      [svc](synchronize::StartSyncByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        if (core::Error e = svc->SyncConfigForDomain(c, *domain)) return Fail(c, e);
        if (core::Error e = svc->SyncGroupsForDomain(c, *domain)) return Fail(c, e);
        return synchronize::NewStartSyncByDomainIDCreated();
      });
  a.SynchronizeStartGroupSyncByDomainIDHandler = std::make_shared<synchronize::StartGroupSyncByDomainIDHandlerFunc>(
      [svc](synchronize::StartGroupSyncByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        if (core::Error e = svc->SyncGroupsForDomain(c, *domain)) return Fail(c, e);
        return synchronize::NewStartGroupSyncByDomainIDCreated();
      });
  a.SynchronizeSaveUnitSyncByDomainIDHandler = std::make_shared<synchronize::SaveUnitSyncByDomainIDHandlerFunc>(
      [svc](synchronize::SaveUnitSyncByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        std::vector<std::string> skipped;
        cm::RemoteUnitDiff diff = convertUnitsFromSwagger(p.Body.value_or(models::UnitDiffs{}), &skipped);
        for (const auto& uid : skipped)
          util::LoggerWithCtxData(&c)
              .WithFields({{"domainId", *domain}, {"uid", uid}})
              .Warn("pushed unit that is neither detector nor archive skipped");
        if (core::Error e = svc->SaveUnitsForDomain(c, *domain, diff)) return Fail(c, e);
        return synchronize::NewSaveUnitSyncByDomainIDCreated();
      });
  a.SynchronizeGetCamerasByDomainIDHandler = std::make_shared<synchronize::GetCamerasByDomainIDHandlerFunc>(
      [svc](synchronize::GetCamerasByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        auto cams = svc->store().ListCameras(*domain);
        if (!cams.ok()) return Fail(c, cams.error());
        return CameraListReply(synchronize::NewGetCamerasByDomainIDOK(), *cams);
      });
  a.SynchronizeGetCamerasByDomainIDInternalHandler =
      std::make_shared<synchronize::GetCamerasByDomainIDInternalHandlerFunc>(
          [svc](synchronize::GetCamerasByDomainIDInternalParams p) -> Reply {
            const ctx::Context& c = ContextOf(p.HTTPRequest);
            auto cams = svc->store().ListCameras(p.DomainID);
            if (!cams.ok()) return Fail(c, cams.error());
            return CameraListReply(synchronize::NewGetCamerasByDomainIDInternalOK(), *cams);
          });
  a.SynchronizeGetCamerasWithGroupsByDomainIDHandler =
      std::make_shared<synchronize::GetCamerasWithGroupsByDomainIDHandlerFunc>(
          [svc](synchronize::GetCamerasWithGroupsByDomainIDParams p, const std::any& principal) -> Reply {
            const ctx::Context& c = ContextOf(p.HTTPRequest);
            auto domain = svc->ValidateDomain(c, principal);
            if (!domain.ok()) return Fail(c, domain.error());
            auto cams = svc->GetCamerasGroupFirstLevel(*domain);
            if (!cams.ok()) return Fail(c, cams.error());
            auto ok = synchronize::NewGetCamerasWithGroupsByDomainIDOK();
            ok->Payload = models::DomainCameraList{convertCameraGroupFirstLevelList(*cams)};
            return ok;
          });
  a.SynchronizeGetGroupsByDomainIDHandler = std::make_shared<synchronize::GetGroupsByDomainIDHandlerFunc>(
      [svc](synchronize::GetGroupsByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        auto groups = svc->store().ListGroups(*domain);
        if (!groups.ok()) return Fail(c, groups.error());
        auto ok = synchronize::NewGetGroupsByDomainIDOK();
        ok->Payload = models::GroupList{convertGroupList(*groups)};
        return ok;
      });
}

}  // namespace local_tarvocloud::configsync::handlers
