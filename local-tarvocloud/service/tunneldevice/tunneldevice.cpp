/*
 * Ties a tunnel device, which has a domain of its own, to one installation as a camera there. The
 * camera lives with the installation's agent, reached through TVRServerClient, and the link
 * between the two lives in the database, so attaching and removing touch both places in turn.
 * CreateDevice writes the link last, and the other three methods start from it: the device's
 * domain id leads to the installation and then to the camera's uid. The service keeps no state of
 * its own between calls.
 */
#include "local-tarvocloud/service/tunneldevice/tunneldevice.h"

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::tunneldevice {

namespace {

core::Error HTTPErr(model::DBContext& c, int code, std::string key, std::string description) {
  return core::Error(util::NewHTTPError(&c.GetContext(), code, std::move(key), std::move(description)));
}

// The live domain in a transaction of its own; a missing one is 404 "domain.not.found".
core::Result<model::Domain> getDomainByID(model::TVCContext& c, int64_t id) {
  // Kept outside the lambda, because TC_TRY returns from the lambda alone: a failed query arrives
  // as err and a missing row as an empty optional, and the two get different answers.
  std::optional<model::Domain> d;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    d = TC_TRY(c.Services().DomainService()->FindByID(c, id));
    return nullptr;
  });
  util::LogWithError(c.Log(), err, "getting domain info from database");
  if (err) return err;
  if (!d) return HTTPErr(c, 404, "domain.not.found", core::Sprintf("domain with id [%d] not found", id));
  return std::move(*d);
}

struct Attached {
  model::Domain domain;
  std::string uid;
};

// The first query gives the installation id that the other two need. A device that is not attached
// ends there, with that query's own error, 404 not.found.
core::Result<Attached> getDomainAndDeviceUID(model::TVCContext& c, int64_t device_domain_id) {
  auto domains = c.Services().DomainService();
  int64_t id = TC_TRY(domains->GetDomainByTunnelDevice(c, device_domain_id));
  Attached out;
  out.domain = TC_TRY(getDomainByID(c, id));
  out.uid = TC_TRY(domains->GetTunnelDeviceUID(c, id, device_domain_id));
  c.Log().With("deviceUID", out.uid).Debug("Got deviceUID from database");
  return out;
}

}  // namespace

// Checks come first, then the camera, then the link: the link holds the uid the agent returns, so
// it cannot be saved earlier. A refusal before CreateTunnelDevice leaves nothing to undo.
core::Result<std::string> Service::CreateDevice(model::TVCContext& c, const model::CreateDeviceParams& p) {
  logging::Logger log = c.Log().With("where", "tunneldevice::CreateDevice");
  auto& s = c.Services();
  if (!p.User) return HTTPErr(c, 403, "user.has.no.role.in.domain", "user.has.no.role.in.domain");
  bool member = false;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    // Only the ID is filled in here; the installation's full row is loaded further down, after the
    // checks.
    model::Domain installation;
    installation.ID = p.DomainID;
    member = TC_TRY(s.RoleService()->IsUserHasRoleInDomain(c, installation, *p.User));
    return nullptr;
  }));
  if (!member) return HTTPErr(c, 403, "user.has.no.role.in.domain", "user.has.no.role.in.domain");
  auto domains = s.DomainService();
  // An early refusal only. Two requests can both get false here before either has saved, so
  // SaveTunnelDevice has the final say and the branch after it deals with the loser.
  if (TC_TRY(domains->IsDomainWithTunnelDeviceConnected(c, p.DeviceDomainID)))
    return HTTPErr(c, 400, "tunnel.device.connected.domain.already", "tunnel device is connected with domain already");
  model::Domain device_domain = TC_TRY(getDomainByID(c, p.DeviceDomainID));
  log.With("deviceDomainID", p.DeviceDomainID).Debug("Device domain found successfully");
  model::TunnelDevice device = TC_TRY(s.DeviceRegistryService()->GetTunnelDevice(p.DeviceDomainID, *p.User));
  log.Debug("Tunnel device params obtained");
  // The name of the device's domain replaces the registry's: a device called "from registry" there
  // is created as "Gate camera".
  device.DisplayName = device_domain.Name;
  model::Domain installation = TC_TRY(getDomainByID(c, p.DomainID));
  log.With("domainID", p.DomainID).Debug("Domain found successfully");
  std::string uid = TC_TRY(s.TVRServerClient()->CreateTunnelDevice(installation, device));
  // Without a uid the link would name no camera, and later calls could neither remove nor switch
  // it.
  if (uid.empty()) return core::errors::New("empty device UUID");
  log.With("deviceUID", uid).Debug("Camera was created via RezezoVI");
  model::DomainTunnel link;
  link.DomainID = p.DomainID;
  link.DeviceDomainID = p.DeviceDomainID;
  link.DeviceUID = uid;
  if (core::Error err = domains->SaveTunnelDevice(c, link)) {
    // Another request attached the device meanwhile: the camera made for this one goes again.
    const auto* h = dynamic_cast<const util::HTTPError*>(err.get());
    // The cast gives null for another type of error, so that test has to come before the key is
    // read.
    if (h == nullptr || h->Key != "tunnel.device.connected.domain.already")
      return core::errors::New("error saving tunnel device info in database");
    // A failed removal is only logged: the caller still gets the 400 saying the device is attached
    // already.
    if (core::Error undo = s.TVRServerClient()->RemoveTunnelDevice(installation, uid))
      log.With("error", undo.Message())
          .With("deviceUID", uid)
          .Error("failed removing the camera of a device attached meanwhile");
    return err;
  }
  log.With("deviceUID", uid).Debug("Tunnel device created successfully");
  return uid;
}

// The camera goes before the link, because the link is what yields its uid. If the agent's call
// fails the link stays, and the same request can be made again.
core::Error Service::RemoveDevice(model::TVCContext& c, const model::RemoveDeviceParams& p) {
  logging::Logger log = c.Log().With("where", "tunneldevice::RemoveDevice");
  auto found = getDomainAndDeviceUID(c, p.DeviceDomainID);
  if (!found.ok()) {
    log.With("error", found.error().Message()).Error("failed getting domain or device info");
    return found.error();
  }
  if (core::Error err = c.Services().TVRServerClient()->RemoveTunnelDevice(found->domain, found->uid)) {
    log.With("error", err.Message()).Error("failed calling TarvoNext");
    return err;
  }
  log.With("deviceUID", found->uid).Debug("Camera removed via RezezoVI");
  TC_CHECK(c.Services().DomainService()->DeleteTunnelDevice(c, found->domain.ID, p.DeviceDomainID));
  log.Debug("Tunnel device removed successfully");
  return nullptr;
}

// Changes the setting at the agent alone; no row is written here, so GetCameraEmbeddedStorage asks
// the agent too.
core::Error Service::UpdateCameraEmbeddedStorage(model::TVCContext& c, int64_t device_domain_id, bool enabled) {
  logging::Logger log = c.Log().With("where", "tunneldevice::UpdateCameraEmbeddedStorage");
  auto found = getDomainAndDeviceUID(c, device_domain_id);
  if (!found.ok()) {
    log.With("error", found.error().Message()).Error("failed getting domain or device info");
    return found.error();
  }
  if (core::Error err =
          c.Services().TVRServerClient()->UpdateCameraEmbeddedStorage(found->domain, found->uid, enabled)) {
    log.With("error", err.Message()).Error("failed updating camera's embedded storage state");
    return err;
  }
  log.With("deviceUID", found->uid)
      .With("state", enabled)
      .Debug("Camera's embedded storage state changed via RezezoVI");
  return nullptr;
}

core::Result<bool> Service::GetCameraEmbeddedStorage(model::TVCContext& c, int64_t device_domain_id) {
  logging::Logger log = c.Log().With("where", "tunneldevice::GetCameraEmbeddedStorage");
  auto found = getDomainAndDeviceUID(c, device_domain_id);
  if (!found.ok()) {
    log.With("error", found.error().Message()).Error("failed getting domain or device info");
    return found.error();
  }
  auto state = c.Services().TVRServerClient()->GetCameraEmbeddedStorage(found->domain, found->uid);
  if (!state.ok()) {
    log.With("error", state.error().Message()).Error("failed getting camera's embedded storage state");
    return state.error();
  }
  log.With("deviceUID", found->uid)
      .With("state", *state)
      .Debug("Received camera's embedded storage state from RezezoVI");
  return *state;
}

}  // namespace local_tarvocloud::service::tunneldevice
