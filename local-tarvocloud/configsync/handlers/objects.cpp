// A domain's objects as a member of the domain sees them.
#include "local-tarvocloud/configsync/handlers/internal.h"
#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::configsync::handlers {

// The handler checks in a fixed order: the kind of principal, then the role, then the read. Each
// failure returns at once, so a refused user causes no query for objects.
void bindObjects(api::ConfigurationSynchronizerAPI& a, const std::shared_ptr<service::Service>& svc) {
  using namespace api;
  a.ObjectsGetObjectsHandler = std::make_shared<objects::GetObjectsHandlerFunc>(
      [svc](objects::GetObjectsParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = ContextOf(p.HTTPRequest);
        // The user must hold a role in the domain asked for, as the cloud's own check says;
        // nothing is read otherwise.
        const auto* who = std::any_cast<model::IntrospectResult>(&principal);
        // The pointer form of any_cast gives null for another principal type instead of throwing.
        // The reply is then the error ValidateDomain gives for that principal.
        if (!who) return Fail(c, svc->ValidateDomain(c, principal).error());
        auto member = svc->store().UserHasRoleInDomain(who->UserID, p.DomainID);
        // A lookup that failed is kept apart from a lookup that found no role: the first is
        // converted like other errors, the second becomes the 403 below.
        if (!member.ok()) return Fail(c, member.error());
        if (!*member) {
          // Built as an HTTPError so that Fail keeps its 403; a plain error would come out as 500.
          std::shared_ptr<const core::ErrorBase> e =
              util::NewHTTPError(&c, 403, "user.has.no.role.in.domain", "user.has.no.role.in.domain");
          return Fail(c, core::Error(std::move(e)));
        }
        auto objs = svc->GetObjects(c, p.DomainID, p.Include);
        if (!objs.ok()) return Fail(c, objs.error());
        models::DomainObjects out;
        // A list is set only when it has entries. A kind that was not asked for and one that was
        // asked for but is empty therefore look the same to the caller: null.
        if (!objs->cameras.empty()) out.Cameras = convertCamerasToResponse(objs->cameras);
        if (!objs->archives.empty()) {
          std::vector<std::optional<models::Archive>> list;
          list.reserve(objs->archives.size());
          for (const auto& x : objs->archives) {
            models::Archive m;
            m.CreatedTime = x.Created;
            m.DisplayID = x.DisplayID;
            m.NodeName = x.NodeName;
            m.SizeGB = x.Size;
            m.VmsUID = x.VmsUid;
            list.emplace_back(std::move(m));
          }
          out.Archives = std::move(list);
        }
        if (!objs->detectors.empty()) {
          std::vector<std::optional<models::Detector>> list;
          list.reserve(objs->detectors.size());
          for (const auto& x : objs->detectors) {
            models::Detector m;
            m.CreatedTime = x.Created;
            m.NodeName = x.NodeName;
            m.Type = x.DetectorType;
            m.VmsUID = x.VmsUid;
            list.emplace_back(std::move(m));
          }
          out.Detectors = std::move(list);
        }
        auto ok = objects::NewGetObjectsOK();
        ok->Payload = std::move(out);
        return ok;
      });
}

}  // namespace local_tarvocloud::configsync::handlers
