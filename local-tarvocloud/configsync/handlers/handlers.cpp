/*
 * Converts between the service's records and the API's models, and connects the API object to one
 * shared service. bindApi runs once, storing the two token checks and then letting each group's
 * bind function fill its own slots. At request time those handlers take their context from
 * ContextOf, pass results through the converters and send errors through Fail. The converters hold
 * no state and work on copies, but they differ in how they show an empty list, and callers depend
 * on that difference.
 */
#include "local-tarvocloud/configsync/handlers/handlers.h"

#include <algorithm>

#include "local-tarvocloud/configsync/handlers/internal.h"
#include "local-tarvocloud/configsync/rest/restapi/configure_api.h"
#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "local-tarvocloud/util/apireply/apireply.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::configsync::handlers {

// The fallback is static because callers receive a reference and keep using it after this function
// has returned; a local one would dangle.
const ctx::Context& ContextOf(::openapi::ServerRequest* r) {
  static const ctx::Context background;
  return r ? r->Context() : background;
}

Reply Fail(const ctx::Context& c, const core::Error& err) {
  return util::apireply::NewHTTPErrorResponder(util::ConvertHTTPErrorToResponse(&c, err));
}

namespace {

template <class T>
std::optional<T> Set(const T& v) {
  return std::optional<T>(v);
}

// Copies field by field. The record's own ID, DomainID and HistoryTime are not passed on, so a
// field added to the record stays out of replies until it is added here.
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

}  // namespace

// Returns a set but empty list for no cameras, which is written as []. A caller that wants no body
// or null must test for emptiness first, as CameraListReply and bindObjects do.
std::optional<std::vector<std::optional<models::Camera>>> convertCamerasToResponse(
    const std::vector<model::CFCamera>& cams) {
  std::vector<std::optional<models::Camera>> out;
  out.reserve(cams.size());
  for (const auto& c : cams) out.emplace_back(convertCamera(c));
  return out;
}

std::optional<std::vector<std::optional<models::Group>>> convertGroupList(const std::vector<model::CFGroup>& groups) {
  // Unlike the camera converters, no groups means no list at all, which callers see as
  // {"groups":null}.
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
    // Each record names one group, so the list holds exactly one entry. A camera in no group still
    // gets one, with empty groupId and groupName.
    m.Groups = std::vector<std::optional<models::ShortGroup>>{std::move(g)};
    out.emplace_back(std::move(m));
  }
  return out;
}

models::DomainObjectsAmount convertObjectsAmountMapToResponse(const service::AmountMap& m) {
  models::DomainObjectsAmount out;
  out.reserve(m.size());
  // The output follows the iteration order of both map levels, domain and then node, not the order
  // in which a request named the domains.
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
      // Detectors is set only when the service counted them, so a reply about cameras alone
      // carries no detector part.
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

// Sorts each reported unit by which part it carries, more than by its type. Units that fit neither
// kind are left out of the diff, and their uids go to skipped if the caller gave one.
cm::RemoteUnitDiff convertUnitsFromSwagger(const models::UnitDiffs& body, std::vector<std::string>* skipped) {
  cm::RemoteUnitDiff d;
  d.NodeName = body.NodeName.value_or("");
  auto convert = [&](const auto& list, cm::RemoteUnitArray& into) {
    if (!list) return;
    into.reserve(list->size());
    for (const auto& u : *list) {
      // The condition covers both the entry and its field, so a null entry or a missing uid gives
      // an empty string and nothing unset is dereferenced.
      std::string uid = u && u->UID ? *u->UID : "";
      std::string type = u && u->Type ? *u->Type : "";
      // A detector part wins over an archive part, except under the storage type. That type with a
      // detector part fits neither branch and is skipped.
      if (u && u->Detector && type != model::kMultimediaStorage) {
        auto det = std::make_shared<cm::RemoteDetector>();
        det->Data = {uid, type};
        det->DetectorType = u->Detector->DetectorType;
        into.push_back(std::move(det));
      } else if (u && !u->Detector && u->Archive) {
        auto arc = std::make_shared<cm::RemoteArchive>();
        // The reported type is replaced here: a unit sent as AVDetector with only an archive part
        // is stored as an archive of the storage type.
        arc->Data = {uid, std::string(model::kMultimediaStorage)};
        arc->Size = u->Archive->Size;
        arc->DisplayID = u->Archive->DisplayID;
        into.push_back(std::move(arc));
      } else if (skipped) {
        // A null entry is noted as "null", a unit without a uid as an empty string.
        skipped->push_back(u ? uid : "null");
      }
    }
  };
  convert(body.Added, d.Added);
  convert(body.Changed, d.Changed);
  convert(body.Removed, d.Removed);
  return d;
}

void bindApi(api::ConfigurationSynchronizerAPI& a, std::shared_ptr<service::Service> services) {
  auto svc = std::move(services);
  // Adapts a service check to the API's form: the token view is copied into an owned string, and
  // the result carries either the principal or the error, not both.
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
  // Each stored function copies svc, so the service lives as long as the API object keeps its
  // handlers.
  a.DomainTokenAuth = check([svc](const std::string& t) { return svc->AuthDomainFunc(t); });
  a.AuthTokenAuth = check([svc](const std::string& t) { return svc->AuthUserFunc(t); });

  bindSynchronize(a, svc);
  bindObjects(a, svc);
  bindAmount(a, svc);
  bindCameras(a, svc);
  bindDescription(a, svc);
}

}  // namespace local_tarvocloud::configsync::handlers
