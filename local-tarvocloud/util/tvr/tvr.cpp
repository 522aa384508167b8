#include "local-tarvocloud/util/tvr/tvr.h"

#include <semaphore>
#include <thread>

#include "local-tarvocloud/client/cloudclient/client/client.h"
#include "local-tarvocloud/client/cloudclient/client/client_description.h"
#include "local-tarvocloud/client/cloudclient/client/client_domain.h"
#include "local-tarvocloud/client/cloudclient/client/client_faces.h"
#include "local-tarvocloud/client/cloudclient/client/client_lpr.h"
#include "local-tarvocloud/client/cloudclient/client/client_security.h"
#include "local-tarvocloud/client/cloudclient/client/client_tvd.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/util/http_util.h"
#include "platform/core/mutex.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/openapi/httpapi/httpapi.h"

namespace local_tarvocloud::util::tvr {

namespace cc = ::local_tarvocloud::client::cloudclient::client;
namespace ccm = ::local_tarvocloud::client::cloudclient::models;

const core::Error ErrNotConnected = core::errors::New("not connected");

namespace {

constexpr core::Duration kLong = 1200 * core::Second;
constexpr core::Duration kShort = 30 * core::Second;
constexpr int kParallel = 5;

core::Error NotConnected(const model::Domain& d) {
  return core::Errorf("domain with id %d isn't connected to tvrserver", d.ID);
}

template <class R>
core::Error ErrorOf(const core::Result<R>& r) {
  return r.ok() ? nullptr : r.error();
}

}  // namespace

struct Client::CC {
  std::shared_ptr<http::Client> http;
  std::unique_ptr<openapi::ClientTransport> transport;
  cc::TarvoNetClient client;
};

Client::Client(std::string tvrInternalAddr, logging::Logger log)
    : tvrInternalAddr_(std::move(tvrInternalAddr)), log_(std::move(log)) {}

Client::~Client() = default;

cc::TarvoNetClient& Client::GetCloudClient(const std::string& addr) {
  {
    core::ReaderLock l(mu_);
    if (auto it = tvrClients_.find(addr); it != tvrClients_.end()) return it->second->client;
  }
  core::WriterLock l(mu_);
  if (auto it = tvrClients_.find(addr); it != tvrClients_.end()) return it->second->client;
  auto made = std::make_unique<CC>();
  made->http = GetHTTPClientWithTimeOut(kLong);
  made->transport = openapi::httpapi::NewTransport(
      {.host = addr, .base_path = std::string(cc::DefaultBasePath), .schemes = {"http"}}, made->http.get());
  made->client = cc::New(made->transport.get());
  auto& ref = made->client;
  tvrClients_[addr] = std::move(made);
  return ref;
}

core::Result<std::map<std::string, std::vector<model::ConnectionInfo>>> Client::ListTvrDomainConnections(
    const model::DomainList& domains, std::optional<bool> sort) {
  model::TVRDomainConnectionParam p;
  p.DomainIDs = model::GetIDs(domains);
  p.NeedSort = sort.value_or(false);
  auto req = http::Request::New("GET", core::Sprintf("http://%s/tvr/api/v1/tvrDomainConnections", tvrInternalAddr_),
                                json::Marshal(p));
  if (!req.ok()) return core::Errorf("failed list tvr connections: %v", req.error());
  model::TVRDomainConnectionResponse resp;
  if (auto e = DoHTTPJsonWithClient(NoRedirectHTTPClient(), *req, &resp))
    return core::Errorf("failed list tvr connections: %v", e);
  std::map<std::string, std::vector<model::ConnectionInfo>> out;
  if (resp.DomainConnections)
    for (auto& d : *resp.DomainConnections)
      out[d.ID] = std::move(d.Connections).value_or(std::vector<model::ConnectionInfo>{});
  // Every domain list asks this: the counts are written out only where they are read.
  if (log_.Enabled(logging::Level::kDebug)) {
    std::vector<logging::Field> fields;
    if (resp.DomainConnections)
      for (const auto& d : *resp.DomainConnections)
        fields.push_back({core::Sprintf("domainId:%s", d.ID),
                          logging::RawJSON{core::Sprintf(R"({"tvr connections count":%d})", out[d.ID].size())}});
    log_.WithFields(std::span<const logging::Field>(fields)).Debug("got TVR domain connection response");
  }
  return out;
}

core::Result<std::vector<model::ConnectionInfo>> Client::DomainConns(const model::Domain& d) {
  auto all = TC_TRY(ListTvrDomainConnections(model::DomainList{d}));
  auto it = all.find(std::to_string(d.ID));
  if (it == all.end()) return std::vector<model::ConnectionInfo>{};
  return std::move(it->second);
}

core::Result<model::ConnectionInfo> Client::GetAnyTvrDomainConnection(const model::Domain& d) {
  auto conns = TC_TRY(DomainConns(d));
  if (conns.empty()) return ErrNotConnected;
  return conns.front();
}

std::vector<model::ConnectionInfo> FilterConnMatchingCapabilities(const std::vector<model::ConnectionInfo>& conns,
                                                                  const std::vector<std::string_view>& caps) {
  if (caps.empty()) return conns;
  std::vector<model::ConnectionInfo> out;
  for (const auto& c : conns) {
    if (!c.DomainInfoMsg || !c.DomainInfoMsg->Capabilities || !c.DomainInfoMsg->Capabilities->VMSCapabilities ||
        c.DomainInfoMsg->Capabilities->VMSCapabilities->empty())
      continue;
    bool all = true;
    for (auto cap : caps) all = all && c.DomainInfoMsg->Capabilities->Has(cap);
    if (all) out.push_back(c);
  }
  return out;
}

core::Error Client::DoWithAnyCloudClientConnection(const model::Domain& d, const ConnOp& op,
                                                   const std::vector<std::string_view>& caps) {
  auto conns = TC_TRY(DomainConns(d));
  auto usable = FilterConnMatchingCapabilities(conns, caps);
  if (usable.empty()) return NotConnected(d);
  const auto& c = usable.front();
  return op(GetCloudClient(c.TVRInstanceS2SAddress), c.ConnKey);
}

core::Error Client::DoWithAllCloudClientConnections(const model::Domain& d, const ConnOp& op) {
  log_.With("domainId", std::to_string(d.ID)).Debug("Domain in doWithAllCloudClientConnections");
  auto conns = TC_TRY(DomainConns(d));
  if (conns.empty()) return NotConnected(d);
  for (const auto& c : conns) TC_CHECK(op(GetCloudClient(c.TVRInstanceS2SAddress), c.ConnKey));
  return nullptr;
}

core::Error Client::DoWithAllCloudClientConnectionsParallel(const model::Domain& d, const ConnOp& op) {
  log_.With("domainId", std::to_string(d.ID)).Debug("domain in doWithAllCloudClientConnections");
  auto conns = TC_TRY(DomainConns(d));
  if (conns.empty()) return NotConnected(d);
  std::counting_semaphore<kParallel> slots(kParallel);
  struct {
    core::Mutex mu;
    core::Error first TC_GUARDED_BY(mu);
  } out;
  std::vector<std::jthread> tasks;
  for (const auto& c : conns) {
    slots.acquire();
    tasks.emplace_back([&, c] {
      core::Error e = op(GetCloudClient(c.TVRInstanceS2SAddress), c.ConnKey);
      if (e) {
        core::MutexLock l(out.mu);
        if (!out.first) out.first = e;
      }
      slots.release();
    });
  }
  tasks.clear();
  core::MutexLock l(out.mu);
  return out.first;
}

core::Error Client::UpdateDomainSecurity(const model::Domain& d, const model::Sync& s) {
  ccm::SecurityChangeset cs;
  if (s.Diffs.Users && !s.Diffs.Users->empty()) {
    cs.Users.emplace();
    for (const auto& u : *s.Diffs.Users)
      cs.Users->push_back(ccm::UserDiff{.Email = u.Email,
                                        .ID = u.ID,
                                        .IsActive = u.IsActive,
                                        .Login = u.Login,
                                        .Name = u.Name,
                                        .Password = u.Password});
  }
  if (s.Diffs.Roles && !s.Diffs.Roles->empty()) {
    cs.Roles.emplace();
    for (const auto& r : *s.Diffs.Roles)
      cs.Roles->push_back(ccm::RoleDiff{.ID = r.ID, .IsActive = r.IsActive, .Name = r.Name});
  }
  if (s.Diffs.UserRoles && !s.Diffs.UserRoles->empty()) {
    cs.UserRoles.emplace();
    for (const auto& ur : *s.Diffs.UserRoles)
      cs.UserRoles->push_back(ccm::UserRoleDiff{.RoleID = ur.RoleID, .UserID = ur.UserID, .IsActive = ur.IsActive});
  }
  ccm::SecurityChangeset logged = cs;
  if (logged.Users)
    for (auto& u : *logged.Users)
      if (u) u->Password.clear();
  log_.WithFields({{"domainId", std::to_string(d.ID)}, {"changeset", logging::RawJSON{json::Marshal(logged)}}})
      .Debug("generated security changeset");
  return DoWithAnyCloudClientConnection(d, [&](cc::TarvoNetClient& c, const std::string& key) {
    return ErrorOf(c.Security->ApplyDomainSecurityConfig(
        cc::security::NewApplyDomainSecurityConfigParams().WithXCloudClientConnKey(key).WithChangeset(cs).WithTimeout(
            kLong)));
  });
}

core::Result<std::string> Client::CreateTunnelDevice(const model::Domain& d, const model::TunnelDevice& dev) {
  log_.WithFields({{"domainId", std::to_string(d.ID)}, {"params", logging::RawJSON{json::Marshal(dev)}}})
      .Debug("create new tunnel camera");
  std::string uid;
  ccm::TunnelDeviceParams p{.DeviceURL = dev.DeviceURL,
                            .DisplayName = dev.DisplayName,
                            .Firmware = dev.Firmware,
                            .Model = dev.Model,
                            .Vendor = dev.Vendor};
  TC_CHECK(DoWithAnyCloudClientConnection(d, [&](cc::TarvoNetClient& c, const std::string& key) -> core::Error {
    auto r = c.Domain->CreateTunnelDevice(
        cc::domain::NewCreateTunnelDeviceParams().WithXCloudClientConnKey(key).WithBody(p).WithTimeout(kLong));
    if (!r.ok()) {
      log_.WithFields({{"where", "tvr::Client::CreateTunnelDevice"}, {"domainId", std::to_string(d.ID)}})
          .Error(r.error().Message());
      return r.error();
    }
    if ((*r)->Payload) uid = (*r)->Payload->DeviceUID;
    return nullptr;
  }));
  return uid;
}

core::Error Client::RemoveTunnelDevice(const model::Domain& d, const std::string& device_id) {
  log_.WithFields({{"domainId", std::to_string(d.ID)}, {"deviceUID", device_id}}).Debug("remove tunnel camera");
  ccm::DeviceUIDParams p{.DeviceUID = device_id};
  return DoWithAnyCloudClientConnection(d, [&](cc::TarvoNetClient& c, const std::string& key) -> core::Error {
    auto r = c.Domain->RemoveTunnelDevice(
        cc::domain::NewRemoveTunnelDeviceParams().WithXCloudClientConnKey(key).WithBody(p).WithTimeout(kLong));
    if (!r.ok()) {
      log_.WithFields({{"where", "tvr::Client::RemoveTunnelDevice"}, {"params", json::Marshal(p)}})
          .Error(r.error().Message());
      return r.error();
    }
    return nullptr;
  });
}

core::Error Client::UpdateCameraEmbeddedStorage(const model::Domain& d, const std::string& device_id, bool enabled) {
  log_.WithFields({{"domainId", std::to_string(d.ID)}, {"deviceUID", device_id}, {"state", enabled}})
      .Debug("update camera embedded storage");
  ccm::EmbeddedStorageParams p{.DeviceUID = device_id, .State = enabled};
  return DoWithAnyCloudClientConnection(d, [&](cc::TarvoNetClient& c, const std::string& key) -> core::Error {
    auto r = c.Domain->UpdateCameraEmbeddedStorage(
        cc::domain::NewUpdateCameraEmbeddedStorageParams().WithXCloudClientConnKey(key).WithBody(p).WithTimeout(kLong));
    if (!r.ok()) {
      log_.WithFields({{"where", "tvr::Client::UpdateCameraEmbeddedStorage"}, {"params", json::Marshal(p)}})
          .Error(r.error().Message());
      return r.error();
    }
    return nullptr;
  });
}

core::Result<bool> Client::GetCameraEmbeddedStorage(const model::Domain& d, const std::string& device_id) {
  log_.WithFields({{"domainId", std::to_string(d.ID)}, {"deviceUID", device_id}})
      .Debug("get camera embedded storage state");
  ccm::DeviceUIDParams p{.DeviceUID = device_id};
  bool state = false;
  TC_CHECK(DoWithAnyCloudClientConnection(d, [&](cc::TarvoNetClient& c, const std::string& key) -> core::Error {
    auto r = c.Domain->GetCameraEmbeddedStorage(
        cc::domain::NewGetCameraEmbeddedStorageParams().WithXCloudClientConnKey(key).WithBody(p).WithTimeout(kLong));
    if (!r.ok()) {
      log_.WithFields({{"where", "tvr::Client::GetCameraEmbeddedStorage"}, {"params", json::Marshal(p)}})
          .Error(r.error().Message());
      return r.error();
    }
    state = (*r)->Payload && (*r)->Payload->State;
    return nullptr;
  }));
  return state;
}

core::Error Client::SyncFaces(const model::Domain& d) {
  return DoWithAllCloudClientConnectionsParallel(d, [](cc::TarvoNetClient& c, const std::string& key) {
    return ErrorOf(c.Faces->ApplyFacesChanges(
        cc::faces::NewApplyFacesChangesParams().WithXCloudClientConnKey(key).WithTimeout(kLong)));
  });
}

core::Error Client::SyncLPR(const model::Domain& d) {
  return DoWithAllCloudClientConnectionsParallel(d, [](cc::TarvoNetClient& c, const std::string& key) {
    return ErrorOf(c.Lpr->SyncLPR(cc::lpr::NewSyncLPRParams().WithXCloudClientConnKey(key).WithTimeout(kLong)));
  });
}

core::Error Client::ChangeDomainDataLoaderState(const model::Domain& d, bool enabled) {
  return DoWithAllCloudClientConnections(d, [enabled](cc::TarvoNetClient& c, const std::string& key) {
    return ErrorOf(c.Tvd->ChangeDataLoaderState(
        cc::tvd::NewChangeDataLoaderStateParams().WithXCloudClientConnKey(key).WithEnabled(enabled).WithTimeout(
            kShort)));
  });
}

core::Result<std::vector<model::LPRListWithNumbers>> Client::GetLPRLists(const model::Domain& d) {
  std::map<std::string, model::LPRListWithNumbers> lists;
  TC_CHECK(DoWithAllCloudClientConnections(d, [&](cc::TarvoNetClient& c, const std::string& key) -> core::Error {
    auto r = c.Lpr->GetLprLists(cc::lpr::NewGetLprListsParams().WithXCloudClientConnKey(key).WithTimeout(kShort));
    if (!r.ok()) return r.error();
    for (const auto& l : (*r)->Payload) {
      if (!l) continue;
      lists[l->ID] = model::LPRListWithNumbers{.ID = l->ID,
                                               .Name = l->Name,
                                               .Description = l->Description,
                                               .Score = l->Score,
                                               .ItemIds = l->Items.value_or(std::vector<std::string>{})};
    }
    return nullptr;
  }));
  std::vector<model::LPRListWithNumbers> out;
  for (auto& [id, l] : lists) out.push_back(std::move(l));
  return out;
}

core::Result<model::RemoteCameras> Client::GetCamerasByDomain(const model::Domain& d) {
  model::RemoteCameras out;
  TC_CHECK(DoWithAnyCloudClientConnection(
      d,
      [&](cc::TarvoNetClient& c, const std::string& key) -> core::Error {
        auto r = c.Domain->GetDomainCameras(
            cc::domain::NewGetDomainCamerasParams().WithXCloudClientConnKey(key).WithTimeout(kShort));
        if (!r.ok()) return r.error();
        if (!(*r)->Payload || !(*r)->Payload->Cameras) return nullptr;
        for (const auto& cam : *(*r)->Payload->Cameras) {
          if (!cam) continue;
          model::RemoteCamera rc;
          rc.VMSUid = cam->VmsUID;
          rc.NodeName = cam->NodeName;
          rc.DisplayID = cam->DisplayID.value_or("");
          rc.AccessPoint = cam->AccessPoint.value_or("");
          rc.DisplayName = cam->DisplayName.value_or("");
          rc.Comment = cam->Comment.value_or("");
          rc.GroupsIDs = cam->GroupIds.value_or(std::vector<std::string>{});
          rc.GeoLatitude = cam->GeoLatitude.value_or(0);
          rc.GeoLongitude = cam->GeoLongitude.value_or(0);
          rc.GeoAzimuth = cam->GeoAzimuth.value_or(0);
          rc.Model = cam->Model.value_or("");
          rc.Vendor = cam->Vendor.value_or("");
          rc.Version = cam->Version.value_or("");
          rc.IpAddress = cam->IPAddress.value_or("");
          out.Cameras.push_back(std::move(rc));
        }
        return nullptr;
      },
      {kCapListCameras}));
  return out;
}

core::Result<model::RemoteGroups> Client::GetGroupsByDomain(const model::Domain& d) {
  model::RemoteGroups out;
  TC_CHECK(DoWithAnyCloudClientConnection(
      d,
      [&](cc::TarvoNetClient& c, const std::string& key) -> core::Error {
        auto r = c.Domain->GetDomainGroups(
            cc::domain::NewGetDomainGroupsParams().WithXCloudClientConnKey(key).WithTimeout(kShort));
        if (!r.ok()) return r.error();
        if (!(*r)->Payload || !(*r)->Payload->Groups) return nullptr;
        for (const auto& g : *(*r)->Payload->Groups) {
          if (!g) continue;
          out.Groups.push_back(model::RemoteGroup{.GroupID = g->GroupID.value_or(""),
                                                  .Name = g->Name.value_or(""),
                                                  .Description = g->Description.value_or(""),
                                                  .Parent = g->Parent.value_or(""),
                                                  .Groups = g->Groups.value_or(std::vector<std::string>{})});
        }
        return nullptr;
      },
      {kCapListGroups}));
  return out;
}

core::Error Client::UnbindVMS(const model::Domain& d) {
  return DoWithAnyCloudClientConnection(d, [](cc::TarvoNetClient& c, const std::string& key) {
    return ErrorOf(
        c.Domain->UnbindVMS(cc::domain::NewUnbindVMSParams().WithXCloudClientConnKey(key).WithTimeout(kShort)));
  });
}

}  // namespace local_tarvocloud::util::tvr
