/*
 * Turns an XML element into the byte string that a signature digests. Both canonicalizer classes
 * first bring the namespace declarations into shape and then share one serializer, which does no
 * sorting or pruning itself. The exclusive path transforms the caller's element, while the
 * inclusive path works on a temporary copy.
 */
#include "local-tarvocloud/lib/xmldsig/canonicalize.h"

#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"

namespace local_tarvocloud::lib::xmldsig {
namespace {

class Exclusive : public Canonicalizer {
 public:
  explicit Exclusive(std::string list) : prefix_list_(std::move(list)) {}
  AlgorithmID Algorithm() const override { return std::string(kCanonicalXML10ExclusiveAlgorithmId); }
  core::Result<std::string> Canonicalize(xml::Element& el) const override {
    TC_CHECK(etreeutils::TransformExcC14n(el, prefix_list_));
    return canonicalSerialize(el);
  }

 private:
  std::string prefix_list_;
};

class Inclusive : public Canonicalizer {
 public:
  explicit Inclusive(std::string_view id) : id_(id) {}
  AlgorithmID Algorithm() const override { return id_; }
  core::Result<std::string> Canonicalize(xml::Element& el) const override {
    return canonicalSerialize(*canonicalPrep(el));
  }

 private:
  std::string id_;
};

// The map is passed by value, so what one child declares never reaches its siblings. With a bound
// to u1 on the root, a child repeating a=u1 loses that attribute, while a=u2 is kept and becomes
// the binding its own descendants are compared with.
void Prep(xml::Element& e, std::map<std::string, std::string> written) {
  etreeutils::SortAttrs(e.attrs);
  std::vector<xml::Attr> kept;
  kept.reserve(e.attrs.size());
  for (xml::Attr& a : e.attrs) {
    if (a.space == "xmlns") {
      auto it = written.find(a.key);
      // Only a redeclaration to the same namespace is redundant; one that rebinds the
      // prefix changes what the names below mean and must stay in the digest.
      if (it != written.end() && it->second == a.value) continue;
      written[a.key] = a.value;
    }
    kept.push_back(std::move(a));
  }
  // Kept attributes were moved out of the old list, so it must be replaced before the element is
  // used again.
  e.attrs = std::move(kept);
  for (xml::Element* c : e.ChildElements()) Prep(*c, written);
}

}  // namespace

std::shared_ptr<Canonicalizer> MakeC14N10ExclusiveCanonicalizerWithPrefixList(std::string prefix_list) {
  return std::make_shared<Exclusive>(std::move(prefix_list));
}
std::shared_ptr<Canonicalizer> MakeC14N11Canonicalizer() {
  return std::make_shared<Inclusive>(kCanonicalXML11AlgorithmId);
}
std::shared_ptr<Canonicalizer> MakeC14N10RecCanonicalizer() {
  return std::make_shared<Inclusive>(kCanonicalXML10RecAlgorithmId);
}
std::shared_ptr<Canonicalizer> MakeC14N10CommentCanonicalizer() {
  return std::make_shared<Inclusive>(kCanonicalXML10CommentAlgorithmId);
}

// Bindings passed in written count as already declared, so even the top element drops a matching
// prefix declaration.
std::unique_ptr<xml::Element> canonicalPrep(const xml::Element& el, const std::map<std::string, std::string>& written) {
  auto copy = el.Copy();
  Prep(*copy, written);
  return copy;
}

std::string canonicalSerialize(const xml::Element& el) {
  return xml::WriteElement(el, {.canonical_end_tags = true, .canonical_text = true, .canonical_attr_val = true});
}

}  // namespace local_tarvocloud::lib::xmldsig
