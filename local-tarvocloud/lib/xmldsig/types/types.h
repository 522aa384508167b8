#pragma once
// Records of the XML Signature element, read from a detached Signature element.
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::lib::xmldsig::types {

inline constexpr std::string_view kSignatureNamespace = "http://www.w3.org/2000/09/xmldsig#";
inline constexpr std::string_view kExcC14NNamespace = "http://www.w3.org/2001/10/xml-exc-c14n#";

struct CanonicalizationMethod {
  std::string Algorithm;
};
struct SignatureMethod {
  std::string Algorithm;
};
struct DigestMethod {
  std::string Algorithm;
};
struct InclusiveNamespaces {
  std::string PrefixList;
};
struct Transform {
  std::string Algorithm;
  std::optional<types::InclusiveNamespaces> InclusiveNamespaces;
};
struct Transforms {
  std::vector<Transform> Transforms;
};
struct Reference {
  std::string URI;
  std::string DigestValue;
  types::DigestMethod DigestAlgo;
  types::Transforms Transforms;
};
struct SignedInfo {
  types::CanonicalizationMethod CanonicalizationMethod;
  types::SignatureMethod SignatureMethod;
  std::vector<Reference> References;
};
struct SignatureValue {
  std::string Data;
};
struct X509Certificate {
  std::string Data;
};
struct X509Data {
  std::vector<X509Certificate> X509Certificates;
};
struct KeyInfo {
  types::X509Data X509Data;
};

struct Signature {
  std::optional<types::SignedInfo> SignedInfo;
  std::optional<types::SignatureValue> SignatureValue;
  std::optional<types::KeyInfo> KeyInfo;

  // The element this record was read from.
  void SetUnderlyingElement(xml::Element* e) { element_ = e; }
  xml::Element* UnderlyingElement() const { return element_; }

 private:
  xml::Element* element_ = nullptr;
};

// Reads a detached Signature element (one that carries every namespace in force).
core::Result<Signature> DecodeSignature(const xml::Element& detached);
core::Result<KeyInfo> DecodeKeyInfo(const xml::Element& detached);
// Writes a KeyInfo with X509Data, each certificate's text as given.
std::unique_ptr<xml::Element> EncodeKeyInfo(const KeyInfo& k, std::string_view prefix = "ds");

}  // namespace local_tarvocloud::lib::xmldsig::types
