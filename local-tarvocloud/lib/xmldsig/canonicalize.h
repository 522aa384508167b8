#pragma once
// The four canonicalizers and the canonical serialisation that signatures digest.
#include <map>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::lib::xmldsig {

using AlgorithmID = std::string;

inline constexpr std::string_view kCanonicalXML10ExclusiveAlgorithmId = "http://www.w3.org/2001/10/xml-exc-c14n#";
inline constexpr std::string_view kCanonicalXML11AlgorithmId = "http://www.w3.org/2006/12/xml-c14n11";
inline constexpr std::string_view kCanonicalXML10RecAlgorithmId = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
inline constexpr std::string_view kCanonicalXML10CommentAlgorithmId =
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";

class Canonicalizer {
 public:
  virtual ~Canonicalizer() = default;
  virtual AlgorithmID Algorithm() const = 0;
  // The exclusive canonicalizer rewrites el in place; the inclusive ones leave it as it is.
  virtual core::Result<std::string> Canonicalize(xml::Element& el) const = 0;
};

std::shared_ptr<Canonicalizer> MakeC14N10ExclusiveCanonicalizerWithPrefixList(std::string prefix_list);
std::shared_ptr<Canonicalizer> MakeC14N11Canonicalizer();
std::shared_ptr<Canonicalizer> MakeC14N10RecCanonicalizer();
std::shared_ptr<Canonicalizer> MakeC14N10CommentCanonicalizer();

// The inclusive preparation: a sorted copy in which a prefix redeclaration is dropped when
// the nearest written ancestor binds that prefix to the same namespace. written maps the
// prefixes declared so far to their namespaces.
std::unique_ptr<xml::Element> canonicalPrep(const xml::Element& el,
                                            const std::map<std::string, std::string>& written = {});
// The canonical bytes of el as it stands.
std::string canonicalSerialize(const xml::Element& el);

}  // namespace local_tarvocloud::lib::xmldsig
