/*
 * Turns an EntityDescriptor record into a SAML metadata document, building the element tree top
 * down. The root declares the three namespace prefixes that the descendants' names use, then each
 * role descriptor that is present is written with its keys, endpoints and name formats. AddKeys
 * serves both roles, so key output has the same shape in each. Input strings are copied into the
 * tree without validation, and no step reports an error.
 */
#include "local-tarvocloud/lib/saml2/types/metadata.h"

namespace local_tarvocloud::lib::saml2::types {
namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

// Appends one md:KeyDescriptor to parent for each key, in input order. An empty Use, Algorithm or
// digest algorithm leaves out its attribute or element instead of writing an empty one. The "ds"
// passed to EncodeKeyInfo matches the prefix declared on the root, which must be there for the
// output to resolve.
void AddKeys(xml::Element& parent, const std::vector<KeyDescriptor>& keys) {
  for (const auto& k : keys) {
    xml::Element* kd = parent.CreateElement("md:KeyDescriptor");
    if (!k.Use.empty()) kd->CreateAttr("use", k.Use);
    kd->AddChild(xmldsig::types::EncodeKeyInfo(k.KeyInfo, "ds"));
    for (const auto& m : k.EncryptionMethods) {
      xml::Element* em = kd->CreateElement("md:EncryptionMethod");
      if (!m.Algorithm.empty()) em->CreateAttr("Algorithm", m.Algorithm);
      if (!m.DigestMethod.Algorithm.empty())
        em->CreateElement("ds:DigestMethod")->CreateAttr("Algorithm", m.DigestMethod.Algorithm);
    }
  }
}

}  // namespace

xml::Document MarshalEntityDescriptor(const EntityDescriptor& e) {
  auto root = std::make_unique<xml::Element>("md:EntityDescriptor");
  root->CreateAttr("xmlns:md", kMetadataNamespace);
  root->CreateAttr("xmlns:ds", xmldsig::types::kSignatureNamespace);
  root->CreateAttr("xmlns:saml", kAssertionNamespace);
  root->CreateAttr("validUntil", e.ValidUntil.FormatRFC3339Nano());
  root->CreateAttr("entityID", e.EntityID);
  // A role that is not set produces no element at all, so an entity may carry either role, both or
  // neither.
  if (e.SPSSODescriptor) {
    const auto& s = *e.SPSSODescriptor;
    xml::Element* d = root->CreateElement("md:SPSSODescriptor");
    d->CreateAttr("AuthnRequestsSigned", Bool(s.AuthnRequestsSigned));
    d->CreateAttr("WantAssertionsSigned", Bool(s.WantAssertionsSigned));
    d->CreateAttr("protocolSupportEnumeration", s.ProtocolSupportEnumeration);
    // Child order matters here: the SAML metadata schema defines a sequence with keys first, then
    // logout services, name formats and assertion consumer services. Moving these blocks would
    // make the output invalid against it.
    AddKeys(*d, s.KeyDescriptors);
    for (const auto& ep : s.SingleLogoutServices) {
      xml::Element* x = d->CreateElement("md:SingleLogoutService");
      x->CreateAttr("Binding", ep.Binding);
      x->CreateAttr("Location", ep.Location);
      if (!ep.ResponseLocation.empty()) x->CreateAttr("ResponseLocation", ep.ResponseLocation);
    }
    for (const auto& f : s.NameIDFormats) d->CreateElement("md:NameIDFormat")->SetText(f);
    for (const auto& ep : s.AssertionConsumerServices) {
      xml::Element* x = d->CreateElement("md:AssertionConsumerService");
      x->CreateAttr("Binding", ep.Binding);
      x->CreateAttr("Location", ep.Location);
      // Written for each endpoint, including index 0, since the schema requires the attribute on
      // this element.
      x->CreateAttr("index", std::to_string(ep.Index));
    }
  }
  if (e.IDPSSODescriptor) {
    const auto& s = *e.IDPSSODescriptor;
    xml::Element* d = root->CreateElement("md:IDPSSODescriptor");
    d->CreateAttr("WantAuthnRequestsSigned", Bool(s.WantAuthnRequestsSigned));
    AddKeys(*d, s.KeyDescriptors);
    for (const auto& f : s.NameIDFormats) d->CreateElement("md:NameIDFormat")->SetText(f.Value);
    for (const auto& sso : s.SingleSignOnServices) {
      xml::Element* x = d->CreateElement("md:SingleSignOnService");
      x->CreateAttr("Binding", sso.Binding);
      x->CreateAttr("Location", sso.Location);
    }
    for (const auto& a : s.Attributes) {
      xml::Element* x = d->CreateElement("saml:Attribute");
      if (!a.FriendlyName.empty()) x->CreateAttr("FriendlyName", a.FriendlyName);
      x->CreateAttr("Name", a.Name);
      if (!a.NameFormat.empty()) x->CreateAttr("NameFormat", a.NameFormat);
      for (const auto& v : a.Values) x->CreateElement("saml:AttributeValue")->SetText(v.Value);
    }
  }
  xml::Document doc;
  // Ownership of the whole tree passes to the document here. The raw element pointers used above
  // are only borrowed from that tree, and root is null after the move.
  doc.SetRoot(std::move(root));
  return doc;
}

}  // namespace local_tarvocloud::lib::saml2::types
