#pragma once
// Wire records of the tunnel: the connection record kept in Redis, the agent's
// self-description and the requests and replies of the tunnel routes.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/records.h"

namespace local_tarvocloud::model {

struct VMSVersionInfo {
  std::string ProductName, Version, RevisionNumber;
  static constexpr auto fields() {
    return std::make_tuple(F("product_name", &VMSVersionInfo::ProductName), F("version", &VMSVersionInfo::Version),
                           F("revision_number", &VMSVersionInfo::RevisionNumber));
  }
};
struct VMSCurrentNode {
  std::string Name;
  static constexpr auto fields() { return std::make_tuple(F("name", &VMSCurrentNode::Name)); }
};
struct VMSInfo {
  VMSVersionInfo Version;
  VMSCurrentNode CurrentNode;
  static constexpr auto fields() {
    return std::make_tuple(F("version", &VMSInfo::Version), F("currentNode", &VMSInfo::CurrentNode));
  }
};
struct AgentVersionInfo {
  std::string PlanKey, BuildNumber, BranchName, RevisionNumber;
  static constexpr auto fields() {
    using A = AgentVersionInfo;
    return std::make_tuple(F("plan_key", &A::PlanKey), F("build_number", &A::BuildNumber),
                           F("branch_name", &A::BranchName), F("revision_number", &A::RevisionNumber));
  }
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
  static constexpr auto fields() { return std::make_tuple(F("vms_caps", &AgentCapabilities::VMSCapabilities)); }
};

// What a tunnel agent tells about itself.
struct DomainInfoMsg {
  std::string DomainID, Version, SignToken, AuthToken;
  std::optional<model::VMSInfo> VMSInfo;
  std::optional<std::vector<std::string>> PrivateURLPrefixes;
  std::string VersionProtocol, DeviceType;
  std::optional<AgentVersionInfo> AgentVersion;
  std::optional<AgentCapabilities> Capabilities;
  static constexpr auto fields() {
    using D = DomainInfoMsg;
    return std::make_tuple(F("domain_id", &D::DomainID), F("version", &D::Version),
                           F("sign_token", &D::SignToken, kOmitEmpty), F("auth_token", &D::AuthToken, kOmitEmpty),
                           F("vms_info", &D::VMSInfo), F("private_url_prefixes", &D::PrivateURLPrefixes),
                           F("version_protocol", &D::VersionProtocol), F("device_type", &D::DeviceType),
                           F("agent_version", &D::AgentVersion), F("capabilities", &D::Capabilities));
  }
};

// One tunnel connection of a domain, kept under "tvrDomain:" + domain id + ":" + key.
struct ConnectionInfo {
  std::string ID, ConnKey, PublicHost, PathPrefix, PublicAddr;
  std::optional<std::vector<std::string>> PrivateURLPrefixes;
  std::string TVRInstanceS2SAddress, TVRInstanceAddress;
  std::optional<model::DomainInfoMsg> DomainInfoMsg;
  std::string NameTvrServer;
  int64_t HTTPErrTimestamp = 0;
  static constexpr auto fields() {
    using C = ConnectionInfo;
    return std::make_tuple(F("domain_id", &C::ID), F("conn_key", &C::ConnKey), F("publicHost", &C::PublicHost),
                           F("pathPrefix", &C::PathPrefix), F("publicAddr", &C::PublicAddr),
                           F("private_url_prefixes", &C::PrivateURLPrefixes),
                           F("tvr_instance_s2s_address", &C::TVRInstanceS2SAddress),
                           F("tvr_instance_address", &C::TVRInstanceAddress), F("domainInfoMsg", &C::DomainInfoMsg),
                           F("name_tvr_server", &C::NameTvrServer), F("httpErrTimestamp", &C::HTTPErrTimestamp));
  }
};
struct DomainConnectionInfo {
  std::string ID;
  std::optional<std::vector<ConnectionInfo>> Connections;
  static constexpr auto fields() {
    return std::make_tuple(F("domain_id", &DomainConnectionInfo::ID),
                           F("connections", &DomainConnectionInfo::Connections));
  }
};
struct TVRDomainConnectionParam {
  std::optional<std::vector<int64_t>> DomainIDs;
  bool NeedSort = false;
  static constexpr auto fields() {
    return std::make_tuple(F("domain_ids", &TVRDomainConnectionParam::DomainIDs),
                           F("needSort", &TVRDomainConnectionParam::NeedSort));
  }
};
struct TVRDomainConnectionResponse {
  std::optional<std::vector<DomainConnectionInfo>> DomainConnections;
  static constexpr auto fields() {
    return std::make_tuple(F("domain_connections", &TVRDomainConnectionResponse::DomainConnections));
  }
};
struct FullConnectionResponse {
  std::optional<std::vector<DomainConnectionInfo>> DomainConnections;
  std::optional<std::vector<std::string>> OwnedIDs;
  static constexpr auto fields() {
    return std::make_tuple(F("domain_connections", &FullConnectionResponse::DomainConnections),
                           F("owned_ids", &FullConnectionResponse::OwnedIDs));
  }
};
struct TVRADDRsResult {
  int64_t DomainID = 0;
  std::string TVRServerS2sADDR, TVRServerPublicADDR;
  static constexpr auto fields() {
    return std::make_tuple(F("domainId", &TVRADDRsResult::DomainID),
                           F("tvrServerS2sAddr", &TVRADDRsResult::TVRServerS2sADDR),
                           F("tvrServerPublicAddr", &TVRADDRsResult::TVRServerPublicADDR));
  }
};
struct AgentMsg {
  std::string Message;
  static constexpr auto fields() { return std::make_tuple(F("message", &AgentMsg::Message)); }
};
struct TvrDomainToken {
  std::string Token;
  bool IsJWT = false;
  std::string NodeName;
  static constexpr auto fields() {
    return std::make_tuple(F("signToken", &TvrDomainToken::Token), F("isJWT", &TvrDomainToken::IsJWT),
                           F("nodeName", &TvrDomainToken::NodeName));
  }
};
struct TVRValidationResult {
  std::string Key, AuthError;
  static constexpr auto fields() {
    return std::make_tuple(F("key", &TVRValidationResult::Key), F("auth_error", &TVRValidationResult::AuthError));
  }
};
struct DomainTvrNonce {
  std::string Nonce;
  static constexpr auto fields() { return std::make_tuple(F("nonce", &DomainTvrNonce::Nonce)); }
};
struct DomainMasterNode {
  std::string MasterToken;
  static constexpr auto fields() { return std::make_tuple(F("masterToken", &DomainMasterNode::MasterToken)); }
};

// A domain with the token with which a user reaches its on-site server through the tunnel.
struct TvrDomainWithToken {
  model::Domain Domain;
  std::string Token;
  int64_t GetID() const { return Domain.ID; }
  bool IsNil() const { return false; }
  static constexpr auto fields() {
    return std::make_tuple(F("", &TvrDomainWithToken::Domain, kInline), F("token", &TvrDomainWithToken::Token));
  }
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

// A device as the outside device registry describes it; it travels under its field names.
struct TunnelDevice {
  std::string DeviceID, DeviceURL, DisplayName, Model, Vendor, Firmware;
  static constexpr auto fields() {
    using D = TunnelDevice;
    return std::make_tuple(F("DeviceID", &D::DeviceID), F("DeviceURL", &D::DeviceURL),
                           F("DisplayName", &D::DisplayName), F("Model", &D::Model), F("Vendor", &D::Vendor),
                           F("Firmware", &D::Firmware));
  }
};

// What a tunnel camera tells of itself when it is connected.
struct TunnelDeviceDescription {
  std::string Brand, Model, Firmware;
  static constexpr auto fields() {
    return std::make_tuple(F("brand", &TunnelDeviceDescription::Brand), F("model", &TunnelDeviceDescription::Model),
                           F("firmware", &TunnelDeviceDescription::Firmware));
  }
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

}  // namespace local_tarvocloud::model
