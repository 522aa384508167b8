// Tunnel devices: binding a device as a domain of its own, and the links that attach such
// devices as cameras to installations.
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::domain {

namespace {

core::Error NotFound() { return internal::AppError("not.found", "not found", 404); }

// The installation a device is attached to; 0 when none.
core::Result<int64_t> getDomainByTunnelDevice(db::Queryer& q, int64_t device_domain_id) {
  auto id = TC_TRY(store::findDomainOfTunnelDevice(q, device_domain_id));
  // Callers compare with 0 to learn whether the device is free, so 0 must not be used as the id of
  // an installation.
  return id.value_or(0);
}

}  // namespace

// Creating the domain and announcing it are separate steps. If the first fails, its error is
// returned and nothing is announced; after that the caller gets the same info whether or not the
// announcement worked.
core::Result<model::DomainAddInfoJWT> Service::ConnectTunnelDevice(model::TVCContext& c, const std::string& code,
                                                                   const std::string& name,
                                                                   const model::TunnelDeviceDescription& desc) {
  model::DomainAddInfoJWT info;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    info = TC_TRY(AddDomainWithJWTByUserToken(c, std::string(model::kDomainTypeTunnelDevice), code, name));
    return nullptr;
  }));
  // The device is bound once the domain is committed; a lost announcement must not make the
  // device try again with a code that is used up.
  if (core::Error err = services_.QueueService()->PublishTunnelDeviceCreated(c, info.ID, desc)) {
    util::LogWithError(c.Log().With("where", "domain::Service::ConnectTunnelDevice"), err,
                       "failed publishing event tunnel device created");
    return info;
  }
  c.Log().With("where", "domain::Service::ConnectTunnelDevice").Debug("publish event tunnel device created");
  return info;
}

// Any existing link refuses the new one, even a link to the same installation, so repeating a
// successful call gives the 400 error. With device 9 linked to installation 3, a request for
// installation 4 reads 3, sets taken and inserts nothing.
core::Error Service::SaveTunnelDevice(model::DBContext& c, const model::DomainTunnel& t) {
  bool taken = false;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    // Two attaching requests may both have found the device free: the second to get here
    // finds the first one's link and is refused, so a device is never attached twice.
    TC_CHECK(store::lockTunnelDevice(c.GetTx(), t.DeviceDomainID));
    // This look-up belongs after the lock and in the same transaction as the insert. Done earlier,
    // it could return 0 from before the other request's link was there.
    taken = TC_TRY(getDomainByTunnelDevice(c.GetTx(), t.DeviceDomainID)) != 0;
    // An occupied device is not a database failure, so the callback ends without an error and the
    // refusal is built after the scope has closed.
    if (taken) return nullptr;
    return store::insertTunnelDevice(c.GetTx(), t);
  });
  util::LogWithError(c.Log(), err, "saving tunnel device info in database");
  if (err) return err;
  if (taken)
    return internal::HTTPErr(c, 400, "tunnel.device.connected.domain.already",
                             "tunnel device is connected with domain already");
  return nullptr;
}

// The uid is looked up by both ids, so a device attached to another installation counts as not
// found. That case comes back as db::ErrNoRows, not as an empty uid.
core::Result<std::string> Service::GetTunnelDeviceUID(model::DBContext& c, int64_t domain_id,
                                                      int64_t device_domain_id) {
  std::string uid;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    auto found = TC_TRY(store::findTunnelDeviceUID(c.GetTx(), domain_id, device_domain_id));
    if (!found) return db::ErrNoRows;
    uid = std::move(*found);
    return nullptr;
  });
  util::LogWithError(c.Log(), err, "getting tunnel device UID from database");
  if (err) return err;
  return uid;
}

// Removes the link in the database only; the tunnel server is not told from here, so a caller that
// wants the camera gone there has to ask for that separately.
core::Error Service::DeleteTunnelDevice(model::DBContext& c, int64_t domain_id, int64_t device_domain_id) {
  core::Error err = c.DoInCurrentContext(
      [&]() -> core::Error { return store::deleteTunnelDevice(c.GetTx(), domain_id, device_domain_id); });
  util::LogWithError(c.Log(), err, "deleting tunnel device record from database");
  return err;
}

// Has three outcomes: the installation's id, a 404 for a device without a link, and a server error
// for a failed look-up. Use IsDomainWithTunnelDeviceConnected where a free device is a normal
// answer.
core::Result<int64_t> Service::GetDomainByTunnelDevice(model::DBContext& c, int64_t device_domain_id) {
  int64_t id = 0;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    id = TC_TRY(getDomainByTunnelDevice(c.GetTx(), device_domain_id));
    return nullptr;
  });
  util::LogWithError(c.Log(), err, "getting domain id by connected device from database");
  // A failed look-up is the server's fault, not a device that is not attached.
  if (err) return util::NewServerError(err);
  if (id == 0) return NotFound();
  return id;
}

// Here a device without a link gives false and no error, and a failed look-up returns its error
// unwrapped.
core::Result<bool> Service::IsDomainWithTunnelDeviceConnected(model::DBContext& c, int64_t device_domain_id) {
  int64_t id = 0;
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    id = TC_TRY(getDomainByTunnelDevice(c.GetTx(), device_domain_id));
    return nullptr;
  });
  util::LogWithError(c.Log(), err, "getting domain id by connected device id");
  if (err) return err;
  return id != 0;
}

// The type passed in chooses the source, and it is not checked against the stored domain. For
// on-site domains the synchronization service supplies the cameras; for tunnel devices each entry
// carries just DeviceDomainID. Another type gives an empty list without an error.
core::Result<model::DomainCameras> Service::GetDomainCameras(model::DBContext& c, int64_t domain_id,
                                                             const std::string& domain_type) {
  model::DomainCameras out;
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    if (domain_type == model::kDomainTypeOnSite) {
      for (auto& cam : TC_TRY(services_.SynchronizationService()->GetDomainCameras(c, domain_id)))
        out.Cameras.push_back(model::DomainCamera{std::move(cam), 0});
    } else if (domain_type == model::kDomainTypeTunnelDevice) {
      for (int64_t device : TC_TRY(store::listTunnelDevices(c.GetTx(), domain_id))) {
        model::DomainCamera cam;
        cam.DeviceDomainID = device;
        out.Cameras.push_back(std::move(cam));
      }
    }
    c.GetTx();
    return nullptr;
  }));
  return out;
}

// Works on the page in place with one look-up per tunnel device, so the cost grows with the page.
// An error stops the loop, and entries before it stay filled.
core::Error Service::FillCameraProperties(model::DBContext& c, model::DomainPage& page) {
  for (auto& d : page.Domains) {
    // Domains of other types keep CameraProperties as they were, which lets a reader tell "not a
    // device" from "device not attached".
    if (d.DomainWithRole.Domain.Type != model::kDomainTypeTunnelDevice) continue;
    int64_t id = TC_TRY(getDomainByTunnelDevice(c.GetTx(), d.DomainWithRole.Domain.ID));
    // The value says only whether a link exists: installation 3 gives true, 0 gives false, and the
    // id itself is not passed on.
    d.CameraProperties = model::CameraDomainProperties{id != 0};
  }
  return nullptr;
}

}  // namespace local_tarvocloud::service::domain
