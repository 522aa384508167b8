/*
 * Turns a Signature or KeyInfo element into plain records, and a KeyInfo record back into XML.
 * Reading starts at Root, which checks the element's name, and goes down through Child and
 * Children, which match by resolved namespace instead of by prefix. The namespace scope travels
 * along in each Node. Text and algorithm names are copied as found; decoding and judging them is
 * left to the caller.
 */
#include "local-tarvocloud/lib/xmldsig/types/types.h"

#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"
#include "platform/core/fmt.h"

namespace local_tarvocloud::lib::xmldsig::types {
namespace {

using etreeutils::NSContext;

// Pairs an element with the scope inside it, its own declarations included. The element is
// borrowed, so the tree must outlive the Node.
struct Node {
  NSContext scope;
  const xml::Element* el;
};

// Looks at direct children only. A child with an undeclared prefix makes the whole call fail, even
// if its tag isn't the one wanted.
core::Result<std::vector<Node>> Children(const Node& n, std::string_view ns, std::string_view tag) {
  std::vector<Node> out;
  for (const xml::Element* c : n.el->ChildElements()) {
    auto scope = TC_TRY(n.scope.SubContext(*c));
    auto cns = TC_TRY(scope.LookupPrefix(c->space));
    if (cns == ns && c->tag == tag) out.push_back(Node{scope, c});
  }
  return out;
}

// Having no match is a normal result, an empty optional; errors come only from resolving
// namespaces. With several matches the first is taken.
core::Result<std::optional<Node>> Child(const Node& n, std::string_view tag,
                                        std::string_view ns = kSignatureNamespace) {
  auto all = TC_TRY(Children(n, ns, tag));
  if (all.empty()) return std::optional<Node>();
  return std::optional<Node>(all.front());
}

// Attributes are matched by their unqualified name, as the signature records declare them.
std::string Attr(const Node& n, std::string_view name) {
  for (const xml::Attr& a : n.el->attrs)
    if (a.space.empty() && a.key == name) return a.value;
  // A missing attribute and an empty one look the same to the caller.
  return "";
}

// Resolves names from the base scope, so a prefix declared only on an ancestor of e is unknown
// here and gives an error.
core::Result<Node> Root(const xml::Element& e, std::string_view tag) {
  auto scope = TC_TRY(etreeutils::BaseNSContext().SubContext(e));
  auto ns = TC_TRY(scope.LookupPrefix(e.space));
  if (ns != kSignatureNamespace || e.tag != tag)
    return core::Errorf("expected element type <%s> but have <%s>", tag, e.tag);
  return Node{scope, &e};
}

// A KeyInfo without X509Data yields an empty certificate list, not an error.
core::Result<KeyInfo> ReadKeyInfo(const Node& n) {
  KeyInfo k;
  if (auto x = TC_TRY(Child(n, "X509Data")))
    for (const Node& c : TC_TRY(Children(*x, kSignatureNamespace, "X509Certificate")))
      k.X509Data.X509Certificates.push_back(X509Certificate{c.el->Text()});
  return k;
}

}  // namespace

// Absent SignedInfo, SignatureValue or KeyInfo leave their optionals empty, so callers can tell a
// missing element from an empty one and must check before use. The underlying element is not set
// here.
core::Result<Signature> DecodeSignature(const xml::Element& e) {
  Node root = TC_TRY(Root(e, "Signature"));
  Signature s;
  if (auto si = TC_TRY(Child(root, "SignedInfo"))) {
    SignedInfo info;
    if (auto c = TC_TRY(Child(*si, "CanonicalizationMethod")))
      info.CanonicalizationMethod.Algorithm = Attr(*c, "Algorithm");
    if (auto c = TC_TRY(Child(*si, "SignatureMethod"))) info.SignatureMethod.Algorithm = Attr(*c, "Algorithm");
    for (const Node& r : TC_TRY(Children(*si, kSignatureNamespace, "Reference"))) {
      Reference ref;
      ref.URI = Attr(r, "URI");
      if (auto d = TC_TRY(Child(r, "DigestValue"))) ref.DigestValue = d->el->Text();
      if (auto d = TC_TRY(Child(r, "DigestMethod"))) ref.DigestAlgo.Algorithm = Attr(*d, "Algorithm");
      if (auto ts = TC_TRY(Child(r, "Transforms")))
        for (const Node& t : TC_TRY(Children(*ts, kSignatureNamespace, "Transform"))) {
          Transform tr;
          tr.Algorithm = Attr(t, "Algorithm");
          // This child belongs to the exclusive canonicalisation namespace, not the signature one,
          // so the default of Child would miss it.
          if (auto inc = TC_TRY(Child(t, "InclusiveNamespaces", kExcC14NNamespace)))
            tr.InclusiveNamespaces = InclusiveNamespaces{Attr(*inc, "PrefixList")};
          ref.Transforms.Transforms.push_back(std::move(tr));
        }
      info.References.push_back(std::move(ref));
    }
    s.SignedInfo = std::move(info);
  }
  if (auto sv = TC_TRY(Child(root, "SignatureValue"))) s.SignatureValue = SignatureValue{sv->el->Text()};
  if (auto ki = TC_TRY(Child(root, "KeyInfo"))) s.KeyInfo = TC_TRY(ReadKeyInfo(*ki));
  return s;
}

core::Result<KeyInfo> DecodeKeyInfo(const xml::Element& e) { return ReadKeyInfo(TC_TRY(Root(e, "KeyInfo"))); }

std::unique_ptr<xml::Element> EncodeKeyInfo(const KeyInfo& k, std::string_view prefix) {
  // Prefix "ds" gives "ds:KeyInfo" declared by xmlns:ds; an empty prefix gives "KeyInfo" with a
  // default declaration.
  std::string p = prefix.empty() ? "" : std::string(prefix) + ":";
  auto ki = std::make_unique<xml::Element>(p + "KeyInfo");
  ki->CreateAttr(prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix), kSignatureNamespace);
  xml::Element* xd = ki->CreateElement(p + "X509Data");
  for (const auto& c : k.X509Data.X509Certificates) xd->CreateElement(p + "X509Certificate")->SetText(c.Data);
  return ki;
}

}  // namespace local_tarvocloud::lib::xmldsig::types
