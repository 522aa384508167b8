/*
 * Each record type of the tunnel gets an overload of FieldTable that returns a tuple of entries,
 * each pairing a key text with a pointer to member and, in a few places, a flag. The overload is
 * picked by the type of the pointer argument alone: the parameter has no name and is not read, so
 * a null pointer of the right type is enough. A table holds no record data; code that walks the
 * tuple applies the member pointers to the object it has at hand.
 */
#pragma once
// The field tables of tunnel.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/model/tunnel.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

// The key text stands beside the member and is not derived from it. Renaming a member leaves the
// key as it was, while editing the text changes the key under which the value is written and
// looked up.
constexpr auto FieldTable(const VMSVersionInfo*) {
  return std::make_tuple(F("product_name", &VMSVersionInfo::ProductName), F("version", &VMSVersionInfo::Version),
                         F("revision_number", &VMSVersionInfo::RevisionNumber));
}

constexpr auto FieldTable(const VMSCurrentNode*) { return std::make_tuple(F("name", &VMSCurrentNode::Name)); }

constexpr auto FieldTable(const VMSInfo*) {
  // The keys mix two spellings, version and currentNode. The compiler checks the member pointers
  // but not the texts, so a key must be kept letter for letter.
  return std::make_tuple(F("version", &VMSInfo::Version), F("currentNode", &VMSInfo::CurrentNode));
}

constexpr auto FieldTable(const AgentVersionInfo*) {
  using A = AgentVersionInfo;
  return std::make_tuple(F("plan_key", &A::PlanKey), F("build_number", &A::BuildNumber),
                         F("branch_name", &A::BranchName), F("revision_number", &A::RevisionNumber));
}

constexpr auto FieldTable(const AgentCapabilities*) {
  // The key is shorter than the member's name: VMSCapabilities goes under vms_caps.
  return std::make_tuple(F("vms_caps", &AgentCapabilities::VMSCapabilities));
}

constexpr auto FieldTable(const DomainInfoMsg*) {
  using D = DomainInfoMsg;
  // Of these entries just the two tokens carry kOmitEmpty. Taking the flag away, or adding it to
  // another entry, changes how an empty value is encoded and so what the reader on the other side
  // gets.
  return std::make_tuple(F("domain_id", &D::DomainID), F("version", &D::Version),
                         F("sign_token", &D::SignToken, kOmitEmpty), F("auth_token", &D::AuthToken, kOmitEmpty),
                         F("vms_info", &D::VMSInfo), F("private_url_prefixes", &D::PrivateURLPrefixes),
                         F("version_protocol", &D::VersionProtocol), F("device_type", &D::DeviceType),
                         F("agent_version", &D::AgentVersion), F("capabilities", &D::Capabilities));
}

constexpr auto FieldTable(const ConnectionInfo*) {
  using C = ConnectionInfo;
  // ID goes under domain_id, not id. Underscored and camel-case keys stand side by side in this
  // one record, so a new key cannot be guessed from its neighbours.
  return std::make_tuple(F("domain_id", &C::ID), F("conn_key", &C::ConnKey), F("publicHost", &C::PublicHost),
                         F("pathPrefix", &C::PathPrefix), F("publicAddr", &C::PublicAddr),
                         F("private_url_prefixes", &C::PrivateURLPrefixes),
                         F("tvr_instance_s2s_address", &C::TVRInstanceS2SAddress),
                         F("tvr_instance_address", &C::TVRInstanceAddress), F("domainInfoMsg", &C::DomainInfoMsg),
                         F("name_tvr_server", &C::NameTvrServer), F("httpErrTimestamp", &C::HTTPErrTimestamp));
}

constexpr auto FieldTable(const DomainConnectionInfo*) {
  return std::make_tuple(F("domain_id", &DomainConnectionInfo::ID),
                         F("connections", &DomainConnectionInfo::Connections));
}

constexpr auto FieldTable(const TVRDomainConnectionParam*) {
  return std::make_tuple(F("domain_ids", &TVRDomainConnectionParam::DomainIDs),
                         F("needSort", &TVRDomainConnectionParam::NeedSort));
}

constexpr auto FieldTable(const TVRDomainConnectionResponse*) {
  // FullConnectionResponse uses the same key domain_connections for its own list, so a rename here
  // has to be weighed against that table too.
  return std::make_tuple(F("domain_connections", &TVRDomainConnectionResponse::DomainConnections));
}

constexpr auto FieldTable(const FullConnectionResponse*) {
  return std::make_tuple(F("domain_connections", &FullConnectionResponse::DomainConnections),
                         F("owned_ids", &FullConnectionResponse::OwnedIDs));
}

constexpr auto FieldTable(const TVRADDRsResult*) {
  // The domain's key is domainId here, where the connection records above spell it domain_id.
  return std::make_tuple(F("domainId", &TVRADDRsResult::DomainID),
                         F("tvrServerS2sAddr", &TVRADDRsResult::TVRServerS2sADDR),
                         F("tvrServerPublicAddr", &TVRADDRsResult::TVRServerPublicADDR));
}

constexpr auto FieldTable(const AgentMsg*) { return std::make_tuple(F("message", &AgentMsg::Message)); }

constexpr auto FieldTable(const TvrDomainToken*) {
  // Token is stored under signToken, which is a different key from the sign_token of
  // DomainInfoMsg.
  return std::make_tuple(F("signToken", &TvrDomainToken::Token), F("isJWT", &TvrDomainToken::IsJWT),
                         F("nodeName", &TvrDomainToken::NodeName));
}

constexpr auto FieldTable(const TVRValidationResult*) {
  return std::make_tuple(F("key", &TVRValidationResult::Key), F("auth_error", &TVRValidationResult::AuthError));
}

constexpr auto FieldTable(const DomainTvrNonce*) { return std::make_tuple(F("nonce", &DomainTvrNonce::Nonce)); }

constexpr auto FieldTable(const DomainMasterNode*) {
  return std::make_tuple(F("masterToken", &DomainMasterNode::MasterToken));
}

constexpr auto FieldTable(const TunnelDevice*) {
  using D = TunnelDevice;
  // These keys begin with a capital, while TunnelDeviceDescription below has model and firmware in
  // lower case. The two tables cannot stand in for each other.
  return std::make_tuple(F("DeviceID", &D::DeviceID), F("DeviceURL", &D::DeviceURL), F("DisplayName", &D::DisplayName),
                         F("Model", &D::Model), F("Vendor", &D::Vendor), F("Firmware", &D::Firmware));
}

constexpr auto FieldTable(const TunnelDeviceDescription*) {
  return std::make_tuple(F("brand", &TunnelDeviceDescription::Brand), F("model", &TunnelDeviceDescription::Model),
                         F("firmware", &TunnelDeviceDescription::Firmware));
}

constexpr auto FieldTable(const DomainCamera*) {
  // Camera has an empty key and the flag kInline: it gets no name of its own in the record, unlike
  // DeviceDomainID, which is a named entry beside it.
  return std::make_tuple(F("", &DomainCamera::Camera, kInline), F("DeviceDomainID", &DomainCamera::DeviceDomainID));
}

constexpr auto FieldTable(const DomainCameras*) { return std::make_tuple(F("Cameras", &DomainCameras::Cameras)); }

}  // namespace local_tarvocloud::model
