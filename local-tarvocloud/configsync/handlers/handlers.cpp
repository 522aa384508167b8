#include "local-tarvocloud/configsync/handlers/handlers.h"

#include <algorithm>

#include "local-tarvocloud/configsync/handlers/convert.h"
#include "local-tarvocloud/configsync/rest/restapi/configure_api.h"
#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "local-tarvocloud/util/apireply/apireply.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::configsync::handlers {

namespace api = ::local_tarvocloud::configsync::rest::restapi;
namespace cm = ::local_tarvocloud::model;
namespace util = ::local_tarvocloud::util;
using Reply = std::unique_ptr<::openapi::Responder>;

namespace {

// The cloud's conversion: an HTTPError as it is, no rows 404, anything else 500.
Reply Fail(const ctx::Context& c, const core::Error& err) {
  return util::apireply::NewHTTPErrorResponder(util::ConvertHTTPErrorToResponse(&c, err));
}

template <class T>
std::optional<T> Set(const T& v) {
  return std::optional<T>(v);
}

models::Camera convertCamera(const model::CFCamera& c) {
  models::Camera m;
  m.AccessPoint = c.AccessPoint;
  m.Comment = c.Comment;
  m.CreatedTime = c.Created;
  m.DisplayID = c.DisplayID;
  m.DisplayName = c.DisplayName;
  m.GeoAzimuth = c.GeoAzimuth;
  m.GeoLatitude = c.GeoLatitude;
  m.GeoLongitude = c.GeoLongitude;
  m.GroupIds = c.GroupsIDs;
  m.IPAddress = c.IpAddress;
  m.Model = c.Model;
  m.NodeName = c.NodeName;
  m.Vendor = c.Vendor;
  m.Version = c.Version;
  m.VmsUID = c.VmsUid;
  return m;
}

// A reply without body when the list is empty, as the on-site servers expect.
template <class R>
Reply CameraListReply(std::unique_ptr<R> ok, const std::vector<model::CFCamera>& cams) {
  if (!cams.empty()) ok->Payload = models::CameraList{convertCamerasToResponse(cams)};
  return ok;
}

}  // namespace

std::optional<std::vector<std::optional<models::Camera>>> convertCamerasToResponse(
    const std::vector<model::CFCamera>& cams) {
  std::vector<std::optional<models::Camera>> out;
  out.reserve(cams.size());
  for (const auto& c : cams) out.emplace_back(convertCamera(c));
  return out;
}

std::optional<std::vector<std::optional<models::Group>>> convertGroupList(const std::vector<model::CFGroup>& groups) {
  if (groups.empty()) return std::nullopt;
  std::vector<std::optional<models::Group>> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    models::Group m;
    m.Description = g.Description;
    m.GroupID = g.GroupID;
    m.Groups = g.Groups;
    m.Name = g.Name;
    m.Parent = g.Parent;
    out.emplace_back(std::move(m));
  }
  return out;
}

std::optional<std::vector<std::optional<models::DomainCamera>>> convertCameraGroupFirstLevelList(
    const std::vector<model::CFCameraGroupFirstLevel>& cams) {
  std::vector<std::optional<models::DomainCamera>> out;
  out.reserve(cams.size());
  for (const auto& c : cams) {
    models::DomainCamera m;
    m.AccessPoint = c.AccessPoint;
    m.DisplayID = c.DisplayID;
    m.DisplayName = c.DisplayName;
    models::ShortGroup g;
    g.GroupID = c.GroupID;
    g.GroupName = c.GroupName;
    m.Groups = std::vector<std::optional<models::ShortGroup>>{std::move(g)};
    out.emplace_back(std::move(m));
  }
  return out;
}

models::DomainObjectsAmount convertObjectsAmountMapToResponse(const service::AmountMap& m) {
  models::DomainObjectsAmount out;
  out.reserve(m.size());
  for (const auto& [domain, nodes] : m) {
    models::DomainObjectsAmountItems0 item;
    item.DomainID = domain;
    std::vector<std::optional<models::DomainObjectsAmountItems0NodesItems0>> list;
    list.reserve(nodes.size());
    for (const auto& [name, amount] : nodes) {
      models::DomainObjectsAmountItems0NodesItems0 n;
      n.Name = name;
      models::DomainObjectsAmountItems0NodesItems0Amount a;
      a.Cameras = amount.Cameras;
      a.Archives = amount.Archives;
      if (amount.Detectors) {
        models::DomainObjectsAmountItems0NodesItems0AmountDetectors d;
        d.Total = amount.Detectors->Total;
        std::vector<std::optional<models::DomainObjectsAmountItems0NodesItems0AmountDetectorsTypesItems0>> types;
        types.reserve(amount.Detectors->Types.size());
        for (const auto& t : amount.Detectors->Types) {
          models::DomainObjectsAmountItems0NodesItems0AmountDetectorsTypesItems0 ti;
          ti.Amount = t.Amount;
          ti.DetectorType = t.DetectorType;
          types.emplace_back(std::move(ti));
        }
        d.Types = std::move(types);
        a.Detectors = std::move(d);
      }
      n.Amount = std::move(a);
      list.emplace_back(std::move(n));
    }
    item.Nodes = std::move(list);
    out.emplace_back(std::move(item));
  }
  return out;
}

cm::RemoteUnitDiff convertUnitsFromSwagger(const models::UnitDiffs& body, std::vector<std::string>* skipped) {
  cm::RemoteUnitDiff d;
  d.NodeName = body.NodeName.value_or("");
  auto convert = [&](const auto& list, cm::RemoteUnitArray& into) {
    if (!list) return;
    into.reserve(list->size());
    for (const auto& u : *list) {
      std::string uid = u && u->UID ? *u->UID : "";
      std::string type = u && u->Type ? *u->Type : "";
      if (u && u->Detector && type != model::kMultimediaStorage) {
        auto det = std::make_shared<cm::RemoteDetector>();
        det->Data = {uid, type};
        det->DetectorType = u->Detector->DetectorType;
        into.push_back(std::move(det));
      } else if (u && !u->Detector && u->Archive) {
        auto arc = std::make_shared<cm::RemoteArchive>();
        arc->Data = {uid, std::string(model::kMultimediaStorage)};
        arc->Size = u->Archive->Size;
        arc->DisplayID = u->Archive->DisplayID;
        into.push_back(std::move(arc));
      } else if (skipped) {
        skipped->push_back(u ? uid : "null");
      }
    }
  };
  convert(body.Added, d.Added);
  convert(body.Changed, d.Changed);
  convert(body.Removed, d.Removed);
  return d;
}

void ConfigSyncHandlers::BindRoutes(api::ConfigurationSynchronizerAPI& a) {
  auto svc = service_;
  auto check = [](auto fn) {
    return [fn](std::string_view token) {
      ::openapi::AuthResult<std::any> r;
      auto p = fn(std::string(token));
      if (p.ok())
        r.principal = std::move(*p);
      else
        r.err = p.error();
      return r;
    };
  };
  a.context.authenticators["DomainToken"] = ::openapi::APIKeyAuthenticator<std::any>(
      "Authorization", "header", check([svc](const std::string& t) { return svc->AuthDomainFunc(t); }));
  a.context.authenticators["AuthToken"] = ::openapi::APIKeyAuthenticator<std::any>(
      "Authorization", "header", check([svc](const std::string& t) { return svc->AuthUserFunc(t); }));

  using namespace api;
  a.SynchronizeStartSyncByDomainIDHandler = std::make_shared<synchronize::StartSyncByDomainIDHandlerFunc>(
      [svc](synchronize::StartSyncByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = p.HTTPRequest->Context();
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        if (core::Error e = svc->SyncConfigForDomain(c, *domain)) return Fail(c, e);
        if (core::Error e = svc->SyncGroupsForDomain(c, *domain)) return Fail(c, e);
        return synchronize::NewStartSyncByDomainIDCreated();
      });
  a.SynchronizeStartGroupSyncByDomainIDHandler = std::make_shared<synchronize::StartGroupSyncByDomainIDHandlerFunc>(
      [svc](synchronize::StartGroupSyncByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = p.HTTPRequest->Context();
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        if (core::Error e = svc->SyncGroupsForDomain(c, *domain)) return Fail(c, e);
        return synchronize::NewStartGroupSyncByDomainIDCreated();
      });
  a.SynchronizeSaveUnitSyncByDomainIDHandler = std::make_shared<synchronize::SaveUnitSyncByDomainIDHandlerFunc>(
      [svc](synchronize::SaveUnitSyncByDomainIDParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = p.HTTPRequest->Context();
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
        const ctx::Context& c = p.HTTPRequest->Context();
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        auto cams = svc->store().ListCameras(*domain);
        if (!cams.ok()) return Fail(c, cams.error());
        return CameraListReply(synchronize::NewGetCamerasByDomainIDOK(), *cams);
      });
  a.SynchronizeGetCamerasByDomainIDInternalHandler =
      std::make_shared<synchronize::GetCamerasByDomainIDInternalHandlerFunc>(
          [svc](synchronize::GetCamerasByDomainIDInternalParams p) -> Reply {
            const ctx::Context& c = p.HTTPRequest->Context();
            auto cams = svc->store().ListCameras(p.DomainID);
            if (!cams.ok()) return Fail(c, cams.error());
            return CameraListReply(synchronize::NewGetCamerasByDomainIDInternalOK(), *cams);
          });
  a.SynchronizeGetCamerasWithGroupsByDomainIDHandler =
      std::make_shared<synchronize::GetCamerasWithGroupsByDomainIDHandlerFunc>(
          [svc](synchronize::GetCamerasWithGroupsByDomainIDParams p, const std::any& principal) -> Reply {
            const ctx::Context& c = p.HTTPRequest->Context();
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
        const ctx::Context& c = p.HTTPRequest->Context();
        auto domain = svc->ValidateDomain(c, principal);
        if (!domain.ok()) return Fail(c, domain.error());
        auto groups = svc->store().ListGroups(*domain);
        if (!groups.ok()) return Fail(c, groups.error());
        auto ok = synchronize::NewGetGroupsByDomainIDOK();
        ok->Payload = models::GroupList{convertGroupList(*groups)};
        return ok;
      });
  a.ObjectsGetObjectsHandler = std::make_shared<objects::GetObjectsHandlerFunc>(
      [svc](objects::GetObjectsParams p, const std::any& principal) -> Reply {
        const ctx::Context& c = p.HTTPRequest->Context();
        // The user must hold a role in the domain asked for, as the cloud's own check says;
        // nothing is read otherwise.
        const auto* who = std::any_cast<model::IntrospectResult>(&principal);
        if (!who) return Fail(c, svc->ValidateDomain(c, principal).error());
        auto member = svc->store().UserHasRoleInDomain(who->UserID, p.DomainID);
        if (!member.ok()) return Fail(c, member.error());
        if (!*member) {
          std::shared_ptr<const core::ErrorBase> e =
              util::NewHTTPError(&c, 403, "user.has.no.role.in.domain", "user.has.no.role.in.domain");
          return Fail(c, core::Error(std::move(e)));
        }
        auto objs = svc->GetObjects(c, p.DomainID, p.Include);
        if (!objs.ok()) return Fail(c, objs.error());
        models::DomainObjects out;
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
  a.AmountGetObjectsAmountHandler =
      std::make_shared<amount::GetObjectsAmountHandlerFunc>([svc](amount::GetObjectsAmountParams p) -> Reply {
        const ctx::Context& c = p.HTTPRequest->Context();
        auto m = svc->GetObjectsAmount(c, p.DomainIds, p.Include);
        if (!m.ok()) return Fail(c, m.error());
        auto ok = amount::NewGetObjectsAmountOK();
        ok->Payload = convertObjectsAmountMapToResponse(*m);
        return ok;
      });
  a.CamerasGetCamerasByParamsHandler =
      std::make_shared<cameras::GetCamerasByParamsHandlerFunc>([svc](cameras::GetCamerasByParamsParams p) -> Reply {
        const ctx::Context& c = p.HTTPRequest->Context();
        auto cams = svc->store().GetCamerasByParams(p.FilterDisplayID);
        if (!cams.ok()) return Fail(c, cams.error());
        return CameraListReply(cameras::NewGetCamerasByParamsOK(), *cams);
      });
  a.CamerasGetCameraUIDByDeviceIDHandler = std::make_shared<cameras::GetCameraUIDByDeviceIDHandlerFunc>(
      [svc](cameras::GetCameraUIDByDeviceIDParams p) -> Reply {
        const ctx::Context& c = p.HTTPRequest->Context();
        auto uid = svc->store().GetCameraUIDByDeviceID(p.DeviceID);
        if (!uid.ok()) return Fail(c, uid.error());
        json::EncodeOptions plain;
        plain.escape_html = false;
        auto text = json::Encode(std::map<std::string, std::string>{{"uid", *uid}}, plain);
        if (!text.ok()) return Fail(c, text.error());
        std::string compact = *text;
        if (!compact.empty() && compact.back() == '\n') compact.pop_back();
        auto ok = cameras::NewGetCameraUIDByDeviceIDOK();
        ok->Payload = std::move(compact);
        return ok;
      });
  std::string description(api::SwaggerJSON());
  if (auto compact = json::Compact(description); compact.ok()) description = *compact;
  a.DescriptionGetAPIHandler =
      std::make_shared<description::GetAPIHandlerFunc>([description](description::GetAPIParams) -> Reply {
        auto ok = description::NewGetAPIOK();
        ok->Payload = description;
        return ok;
      });
  a.DescriptionHeartbeatHandler =
      std::make_shared<description::HeartbeatHandlerFunc>([svc](description::HeartbeatParams p) -> Reply {
        if (p.Hostname && !core::strings::EqualFold(*p.Hostname, svc->GetHostName()))
          return description::NewHeartbeatBadRequest();
        return description::NewHeartbeatOK();
      });
}

}  // namespace local_tarvocloud::configsync::handlers
