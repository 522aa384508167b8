#pragma once
// How the cloud's services reach an installation: the tunnel's internal API lists a
// domain's agent connections, and each cloud-client call goes to the relay of the tunnel
// instance that holds the chosen connection, naming the connection by its key.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/tunnel.h"
#include "platform/log/log.h"

namespace local_tarvocloud::client::cloudclient::client {
struct TarvoNetClient;
}

namespace local_tarvocloud::util::tvr {

extern const core::Error ErrNotConnected;  // "not connected"

inline constexpr std::string_view kCapListCameras = "agent.cap.list.cameras";
inline constexpr std::string_view kCapListGroups = "agent.cap.list.groups";

class Client : public model::TVRServerClient {
 public:
  // tvrInternalAddr: host and port of the tunnel's internal API.
  Client(std::string tvrInternalAddr, logging::Logger log);
  ~Client() override;

  core::Error ChangeDomainDataLoaderState(const model::Domain& d, bool enabled) override;
  core::Result<std::string> CreateTunnelDevice(const model::Domain& d, const model::TunnelDevice& dev) override;
  core::Result<bool> GetCameraEmbeddedStorage(const model::Domain& d, const std::string& device_id) override;
  core::Result<model::RemoteCameras> GetCamerasByDomain(const model::Domain& d) override;
  core::Result<model::RemoteGroups> GetGroupsByDomain(const model::Domain& d) override;
  core::Result<std::vector<model::LPRListWithNumbers>> GetLPRLists(const model::Domain& d) override;
  core::Result<std::map<std::string, std::vector<model::ConnectionInfo>>> ListTvrDomainConnections(
      const model::DomainList& domains, std::optional<bool> sort = std::nullopt) override;
  core::Error RemoveTunnelDevice(const model::Domain& d, const std::string& device_id) override;
  core::Error SyncFaces(const model::Domain& d) override;
  core::Error SyncLPR(const model::Domain& d) override;
  core::Error UnbindVMS(const model::Domain& d) override;
  core::Error UpdateCameraEmbeddedStorage(const model::Domain& d, const std::string& device_id, bool enabled) override;
  core::Error UpdateDomainSecurity(const model::Domain& d, const model::Sync& s) override;

  core::Result<model::ConnectionInfo> GetAnyTvrDomainConnection(const model::Domain& d);

  // One call on one connection: the cloud-client API of its tunnel instance and its key.
  using ConnOp = std::function<core::Error(client::cloudclient::client::TarvoNetClient& cc, const std::string& key)>;
  // The first connection with every capability named.
  core::Error DoWithAnyCloudClientConnection(const model::Domain& d, const ConnOp& op,
                                             const std::vector<std::string_view>& caps = {});
  // Every connection in turn; the first error ends the run.
  core::Error DoWithAllCloudClientConnections(const model::Domain& d, const ConnOp& op);
  // Every connection, at most five at once; all run, the first error to happen is returned.
  core::Error DoWithAllCloudClientConnectionsParallel(const model::Domain& d, const ConnOp& op);

 private:
  struct CC;
  client::cloudclient::client::TarvoNetClient& GetCloudClient(const std::string& s2sAddress);
  core::Result<std::vector<model::ConnectionInfo>> DomainConns(const model::Domain& d);

  std::string tvrInternalAddr_;
  logging::Logger log_;
  std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<CC>> tvrClients_;
};

// Connections whose agents announce every capability named, in order.
std::vector<model::ConnectionInfo> FilterConnMatchingCapabilities(const std::vector<model::ConnectionInfo>& conns,
                                                                  const std::vector<std::string_view>& caps);

}  // namespace local_tarvocloud::util::tvr
