/*
 * Plain value records describe one entity and the roles it plays, and MarshalEntityDescriptor
 * reads a filled record to build an XML document. The records hold no behaviour and enforce no
 * rules of their own. Attribute and EncryptionMethod are shared with the records of decoded
 * assertions.
 */
#pragma once
// SAML 2.0 metadata records and their XML form.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/lib/saml2/types/types.h"
#include "local-tarvocloud/lib/xmldsig/types/types.h"
#include "platform/core/time.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::lib::saml2::types {

inline constexpr std::string_view kMetadataNamespace = "urn:oasis:names:tc:SAML:2.0:metadata";

struct Endpoint {
  // An empty ResponseLocation is left out of the XML, while Binding and Location are written even
  // when empty.
  std::string Binding, Location, ResponseLocation;
};
struct IndexedEndpoint {
  std::string Binding, Location;
  int64_t Index = 0;
};
struct KeyDescriptor {
  // Empty means the key is not tied to one purpose: the use attribute is then omitted, which SAML
  // reads as fit for both signing and encryption.
  std::string Use;
  xmldsig::types::KeyInfo KeyInfo;
  std::vector<types::EncryptionMethod> EncryptionMethods;
};
struct SPSSODescriptor {
  bool AuthnRequestsSigned = false, WantAssertionsSigned = false;
  std::string ProtocolSupportEnumeration;
  std::vector<KeyDescriptor> KeyDescriptors;
  std::vector<Endpoint> SingleLogoutServices;
  std::vector<std::string> NameIDFormats;
  std::vector<IndexedEndpoint> AssertionConsumerServices;
};
struct NameIDFormat {
  std::string Value;
};
struct SingleSignOnService {
  std::string Binding, Location;
};
struct IDPSSODescriptor {
  bool WantAuthnRequestsSigned = false;
  std::vector<KeyDescriptor> KeyDescriptors;
  std::vector<NameIDFormat> NameIDFormats;
  std::vector<SingleSignOnService> SingleSignOnServices;
  std::vector<Attribute> Attributes;
};
struct EntityDescriptor {
  core::Time ValidUntil;
  std::string EntityID;
  // Presence decides whether the role's element is written, so an engaged but default record still
  // yields an element.
  std::optional<types::SPSSODescriptor> SPSSODescriptor;
  std::optional<types::IDPSSODescriptor> IDPSSODescriptor;
};

xml::Document MarshalEntityDescriptor(const EntityDescriptor& e);

}  // namespace local_tarvocloud::lib::saml2::types
