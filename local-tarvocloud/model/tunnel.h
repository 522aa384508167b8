#pragma once
// Wire records of the tunnel: the connection record kept in Redis, the agent's
// self-description and the requests and replies of the tunnel routes.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-tarvocloud/model/domain_ids.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/sync.h"

namespace local_tarvocloud::model {

// The on-site server's product and version; its JSON text is the domain's "vms_version".
struct VMSVersionInfo {
  std::string ProductName, Version, RevisionNumber;
  // An absent version is written as an empty record: value_or({}).ToJSON().
  std::string ToJSON() const;
  using FieldsApart = void;
};
struct VMSCurrentNode {
  std::string Name;
  using FieldsApart = void;
};
struct VMSInfo {
  VMSVersionInfo Version;
  VMSCurrentNode CurrentNode;
  using FieldsApart = void;
};
struct AgentVersionInfo {
  std::string PlanKey, BuildNumber, BranchName, RevisionNumber;
  using FieldsApart = void;
};
inline constexpr std::string_view kAgentCapWebConfigurator = "agent.cap.web.configurator";
inline constexpr std::string_view kAgentCapNBLProxy = "agent.cap.nbl.proxy";
struct AgentCapabilities {
  std::optional<std::vector<std::string>> VMSCapabilities;
  bool Has(std::string_view cap) const {
    if (!VMSCapabilities) return false;
    for (const auto& c : *VMSCapabilities)
      if (c == cap) return true;
    return false;
  }
  bool HasWebConfiguratorCap() const { return Has(kAgentCapWebConfigurator); }
  bool HasNblProxyCap() const { return Has(kAgentCapNBLProxy); }
  using FieldsApart = void;
};

// What a tunnel agent tells about itself.
struct DomainInfoMsg {
  std::string DomainID, Version, SignToken, AuthToken;
  std::optional<model::VMSInfo> VMSInfo;
  std::optional<std::vector<std::string>> PrivateURLPrefixes;
  std::string VersionProtocol, DeviceType;
  std::optional<AgentVersionInfo> AgentVersion;
  std::optional<AgentCapabilities> Capabilities;

  const std::string& GetID() const { return DomainID; }
  const std::string& GetVersion() const { return Version; }
  const std::optional<std::vector<std::string>>& GetPrivateURLPrefixes() const { return PrivateURLPrefixes; }
  // The sign token; an absent message has none: AuthTokenOf.
  const std::string& GetAuthToken() const { return SignToken; }
  static std::string AuthTokenOf(const std::optional<DomainInfoMsg>& m) { return m ? m->SignToken : ""; }
  using FieldsApart = void;
};

// One tunnel connection of a domain, kept under "tvrDomain:" + domain id + ":" + key.
struct ConnectionInfo {
  std::string ID, ConnKey, PublicHost, PathPrefix, PublicAddr;
  std::optional<std::vector<std::string>> PrivateURLPrefixes;
  std::string TVRInstanceS2SAddress, TVRInstanceAddress;
  std::optional<model::DomainInfoMsg> DomainInfoMsg;
  std::string NameTvrServer;
  int64_t HTTPErrTimestamp = 0;  // nanoseconds since 1970 of the last failed request, 0 for none

  // "//<publicAddr>/webclient/" when the agent serves that prefix; with no prefixes at all
  // the public address itself, "//<publicAddr>/".
  std::string GetWebClientURL() const;
  // "//<publicAddr>/failover/" when the agent serves that prefix, else empty.
  std::string GetFailoverURL() const;
  void SetHTTpErrTime(int64_t unix_nanos) { HTTPErrTimestamp = unix_nanos; }
  using FieldsApart = void;
};
struct DomainConnectionInfo {
  std::string ID;
  std::optional<std::vector<ConnectionInfo>> Connections;
  using FieldsApart = void;
};
struct TVRDomainConnectionParam {
  std::optional<std::vector<int64_t>> DomainIDs;
  bool NeedSort = false;
  using FieldsApart = void;
};
struct TVRDomainConnectionResponse {
  std::optional<std::vector<DomainConnectionInfo>> DomainConnections;
  using FieldsApart = void;
};
struct FullConnectionResponse {
  std::optional<std::vector<DomainConnectionInfo>> DomainConnections;
  std::optional<std::vector<std::string>> OwnedIDs;
  using FieldsApart = void;
};
struct TVRADDRsResult {
  int64_t DomainID = 0;
  std::string TVRServerS2sADDR, TVRServerPublicADDR;
  using FieldsApart = void;
};
struct AgentMsg {
  std::string Message;
  using FieldsApart = void;
};
struct TvrDomainToken {
  std::string Token;
  bool IsJWT = false;
  std::string NodeName;
  using FieldsApart = void;
};
struct TVRValidationResult {
  std::string Key, AuthError;
  using FieldsApart = void;
};
struct DomainTvrNonce {
  std::string Nonce;
  using FieldsApart = void;
};
// A domain with a token for it. The domain's keys sit beside "token" and are left out
// without a domain.
struct TvrDomainWithToken : IDGetter {
  std::optional<model::Domain> Domain;
  std::string Token;
  int64_t GetID() const override { return Domain ? Domain->ID : 0; }
  bool IsNil() const override { return !Domain; }
  std::string MarshalJSON() const;
  // The domain is present when the document holds any of its keys.
  core::Error UnmarshalJSON(std::string_view data);
};

struct DomainMasterNode {
  std::string MasterToken;
  using FieldsApart = void;
};

// Where a tunnel agent is to connect; for a missing or deleted domain only Reason is set.
struct DomainTvrConnectAddrInfo {
  std::string TvrConnectAddr;
  bool TvrConnectSecured = false;
  std::string Reason;
  bool RunProxy = false;
  bool RunDataLoader = false;
  bool RunConfigSync = false;
  std::string GetAllUnitsInterval;
};

// Whether an on-site server of that version (the JSON text of a VMSVersionInfo) may receive
// the cloud's RSA-signed token: from 4.5.0.0 on. A version that does not read as four
// integers never may.
bool IsTVNTokenAllowed(std::string_view vms_version_json);

// The addresses of one on-site node; no JSON form.
struct NodeAddr {
  std::string Name, Address;
  std::string BLAddr;  // the video server's gRPC API
  std::string EndpointsFullURL, WebServerAddr;
  int CorbaPort = 0;
  const std::string& GetBlAddress() const { return BLAddr; }
  const std::string& GetWebServerAddress() const { return WebServerAddr; }
  const std::string& GetName() const { return Name; }
};

// A device as the outside device registry describes it; it travels under its field names.
struct TunnelDevice {
  std::string DeviceID, DeviceURL, DisplayName, Model, Vendor, Firmware;
  using FieldsApart = void;
};

// What a tunnel camera tells of itself when it is connected.
struct TunnelDeviceDescription {
  std::string Brand, Model, Firmware;
  using FieldsApart = void;
};

// A camera behind another domain's tunnel being attached to or removed from it.
struct CreateDeviceParams {
  int64_t DomainID = 0;             // the tunnel domain
  int64_t DeviceDomainID = 0;       // the device's own domain
  std::optional<model::User> User;  // who connects it
};
struct RemoveDeviceParams {
  int64_t DomainID = 0;
  int64_t DeviceDomainID = 0;
  std::string DeviceUID;
};

// A camera of a domain: a mirrored camera of an installation (DeviceDomainID 0), or a
// tunnel device attached to it (only DeviceDomainID set). Field names are the JSON keys.
struct DomainCamera {
  RemoteCamera Camera;
  int64_t DeviceDomainID = 0;
  using FieldsApart = void;
};
struct DomainCameras {
  std::vector<DomainCamera> Cameras;
  using FieldsApart = void;
};

}  // namespace local_tarvocloud::model
