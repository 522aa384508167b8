/*
 * Decodes SAML responses, assertions and encrypted assertions from an XML tree into plain records.
 * Each public decoder first checks the root's namespace and tag with Top, then walks down through
 * Node, which carries the namespace scope along with the element. Assertions and responses are
 * matched by resolved namespace, while the contents of an encrypted assertion are matched by local
 * name alone. The first error ends the decoding and no partial record is returned. Signatures are
 * not verified and nothing is decrypted here.
 */
#include "local-tarvocloud/lib/saml2/types/types.h"

#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"
#include "local-tarvocloud/lib/xmldsig/types/types.h"
#include "platform/core/fmt.h"

namespace local_tarvocloud::lib::saml2::types {
namespace {

using xmldsig::etreeutils::NSContext;

// An element paired with the namespace declarations in force at it. The element is borrowed, so
// the tree must outlive the Node.
struct Node {
  NSContext scope;
  const xml::Element* el;

  // Collects the direct children with this namespace and local name, in document order; deeper
  // descendants are not searched.
  core::Result<std::vector<Node>> All(std::string_view ns, std::string_view tag) const {
    std::vector<Node> out;
    for (const xml::Element* c : el->ChildElements()) {
      // The child's own declarations must be added before its prefix is looked up, because an
      // element may declare the prefix it uses itself. Matching on the resolved namespace makes
      // the choice of prefix irrelevant. An error on a child fails the whole call, even if that
      // child has another name.
      auto s = TC_TRY(scope.SubContext(*c));
      auto cns = TC_TRY(s.LookupPrefix(c->space));
      if (cns == ns && c->tag == tag) out.push_back(Node{s, c});
    }
    return out;
  }
  // The one child of that name; repeated ones are refused.
  core::Result<std::optional<Node>> One(std::string_view ns, std::string_view tag) const {
    auto all = TC_TRY(All(ns, tag));
    if (all.size() > 1) return core::Errorf("repeated element %s in %s", tag, el->tag);
    if (all.empty()) return std::optional<Node>();
    return std::optional<Node>(all[0]);
  }
  // First child of that local name, in any namespace.
  const xml::Element* Local(std::string_view tag) const {
    for (const xml::Element* c : el->ChildElements())
      if (c->tag == tag) return c;
    return nullptr;
  }
  // Matches unprefixed attributes only, except that "type" is accepted under any prefix, as in
  // xsi:type. A missing attribute and an empty one both give "", so callers cannot tell them
  // apart.
  std::string Attr(std::string_view name) const {
    for (const xml::Attr& a : el->attrs)
      if (a.key == name && (a.space.empty() || name == "type")) return a.value;
    return "";
  }
  std::string Text() const { return el->Text(); }
};

// Builds the starting scope from the base context and the declarations on e itself. Ancestors are
// not consulted, so a prefix declared only further up must be copied onto e before decoding.
core::Result<Node> Top(const xml::Element& e, std::string_view ns, std::string_view tag) {
  auto scope = TC_TRY(xmldsig::etreeutils::BaseNSContext().SubContext(e));
  auto ens = TC_TRY(scope.LookupPrefix(e.space));
  if (ens != ns || e.tag != tag) return core::Errorf("expected element type <%s> but have <%s>", tag, e.tag);
  return Node{scope, &e};
}

// A missing or empty attribute yields a default Time and no error; only text that is present but
// does not parse is refused.
core::Result<core::Time> TimeAttr(const Node& n, std::string_view name) {
  std::string v = n.Attr(name);
  if (v.empty()) return core::Time();
  auto t = core::Time::ParseRFC3339(v);
  if (!t.ok()) return core::Errorf("parsing time %q as %q: %v", v, kTimeFormatName, t.error());
  return *t;
}

// Keeps absence visible as nullopt, where TimeAttr would return a default Time.
core::Result<std::optional<core::Time>> OptTimeAttr(const Node& n, std::string_view name) {
  if (n.Attr(name).empty()) return std::optional<core::Time>();
  return std::optional<core::Time>(TC_TRY(TimeAttr(n, name)));
}

constexpr std::string_view A = kAssertionNamespace;

// Fills one assertion from a node whose name the caller has already matched. SignatureValidated
// keeps its default of false, since reading says nothing about the signature.
core::Result<Assertion> ReadAssertion(const Node& n) {
  Assertion a;
  a.Version = n.Attr("Version");
  a.ID = n.Attr("ID");
  a.IssueInstant = TC_TRY(TimeAttr(n, "IssueInstant"));
  if (auto i = TC_TRY(n.One(A, "Issuer"))) a.Issuer = Issuer{i->Text()};
  if (auto s = TC_TRY(n.One(xmldsig::types::kSignatureNamespace, "Signature"))) {
    // Joins the serialised child elements and the text between them. The Signature tag itself and
    // other kinds of token, such as comments, do not enter the string.
    for (const auto& t : s->el->Children()) {
      xml::Document d;
      if (t.kind == xml::Token::kElement) a.Signature += xml::WriteElement(*t.element);
      if (t.kind == xml::Token::kCharData) a.Signature += t.text;
    }
  }
  if (auto s = TC_TRY(n.One(A, "Subject"))) {
    Subject sub;
    if (auto id = TC_TRY(s->One(A, "NameID"))) sub.NameID = NameID{id->Text()};
    auto confs = TC_TRY(s->All(A, "SubjectConfirmation"));
    // The record has room for one confirmation, so the first in document order is kept.
    if (!confs.empty()) {
      SubjectConfirmation sc;
      sc.Method = confs[0].Attr("Method");
      if (auto d = TC_TRY(confs[0].One(A, "SubjectConfirmationData")))
        sc.SubjectConfirmationData =
            SubjectConfirmationData{d->Attr("NotOnOrAfter"), d->Attr("Recipient"), d->Attr("InResponseTo")};
      sub.SubjectConfirmation = std::move(sc);
    }
    a.Subject = std::move(sub);
  }
  if (auto c = TC_TRY(n.One(A, "Conditions"))) {
    Conditions cond;
    cond.NotBefore = c->Attr("NotBefore");
    cond.NotOnOrAfter = c->Attr("NotOnOrAfter");
    // Each restriction keeps its own audience list instead of being merged: one naming a and b
    // followed by one naming c gives two entries, {a, b} and {c}. SAML requires every restriction
    // to be met, while one matching audience satisfies a single restriction, and merging would
    // lose that difference.
    for (const Node& r : TC_TRY(c->All(A, "AudienceRestriction"))) {
      AudienceRestriction ar;
      for (const Node& au : TC_TRY(r.All(A, "Audience"))) ar.Audiences.push_back(Audience{au.Text()});
      cond.AudienceRestrictions.push_back(std::move(ar));
    }
    if (TC_TRY(c->One(A, "OneTimeUse"))) cond.OneTimeUse = OneTimeUse{};
    if (auto p = TC_TRY(c->One(A, "ProxyRestriction"))) {
      ProxyRestriction pr;
      std::string count = p->Attr("Count");
      if (!count.empty()) {
        char* end = nullptr;
        // strtoll reports overflow only through errno and never clears it, so a stale value would
        // look like a failure. With "12" end reaches the terminator and 12 is stored; with "12x"
        // end stops at x and the count is refused.
        errno = 0;
        long long v = std::strtoll(count.c_str(), &end, 10);
        if (errno || *end || end == count.c_str())
          return core::Errorf("strconv.ParseInt: parsing %q: invalid syntax", count);
        pr.Count = v;
      }
      for (const Node& au : TC_TRY(p->All(A, "Audience"))) pr.Audience.push_back(Audience{au.Text()});
      cond.ProxyRestriction = std::move(pr);
    }
    a.Conditions = std::move(cond);
  }
  auto statements = TC_TRY(n.All(A, "AttributeStatement"));
  // Only the first statement is read, and it is recorded even when it holds no attributes.
  if (!statements.empty()) {
    AttributeStatement st;
    for (const Node& at : TC_TRY(statements[0].All(A, "Attribute"))) {
      Attribute attr{at.Attr("FriendlyName"), at.Attr("Name"), at.Attr("NameFormat"), {}};
      for (const Node& v : TC_TRY(at.All(A, "AttributeValue"))) attr.Values.push_back({v.Attr("type"), v.Text()});
      st.Attributes.push_back(std::move(attr));
    }
    a.AttributeStatement = std::move(st);
  }
  auto authn = TC_TRY(n.All(A, "AuthnStatement"));
  if (!authn.empty()) {
    AuthnStatement as;
    as.AuthnInstant = TC_TRY(OptTimeAttr(authn[0], "AuthnInstant"));
    as.SessionNotOnOrAfter = TC_TRY(OptTimeAttr(authn[0], "SessionNotOnOrAfter"));
    if (auto ctx = TC_TRY(authn[0].One(A, "AuthnContext")))
      if (auto ref = TC_TRY(ctx->One(A, "AuthnContextClassRef")))
        as.AuthnContext.AuthnContextClassRef = AuthnContextClassRef{ref->Text()};
    a.AuthnStatement = std::move(as);
  }
  return a;
}

// Follows one chain of local names and returns the text at its end, or "" as soon as a step is
// missing or e is null. For {"CipherData", "CipherValue"} it takes the first CipherData, then the
// first CipherValue inside it, without trying a later CipherData. The empty NSContext suffices
// because Local never uses the scope.
std::string Path(const xml::Element* e, std::initializer_list<std::string_view> tags) {
  for (std::string_view t : tags) {
    if (!e) return "";
    Node n{NSContext(), e};
    e = n.Local(t);
  }
  return e ? e->Text() : "";
}

// Accepts null and then returns an empty record, so callers can pass the result of Local
// unchecked.
EncryptionMethod ReadMethod(const xml::Element* e) {
  EncryptionMethod m;
  if (!e) return m;
  m.Algorithm = e->SelectAttrValue("Algorithm");
  Node n{NSContext(), e};
  if (const xml::Element* d = n.Local("DigestMethod")) m.DigestMethod.Algorithm = d->SelectAttrValue("Algorithm");
  return m;
}

// Null gives an empty key, as in ReadMethod. Certificate and cipher value are kept as the text
// found, not decoded.
EncryptedKey ReadKey(const xml::Element* e) {
  EncryptedKey k;
  if (!e) return k;
  k.X509Data = Path(e, {"KeyInfo", "X509Data", "X509Certificate"});
  k.CipherValue = Path(e, {"CipherData", "CipherValue"});
  k.EncryptionMethod = ReadMethod(Node{NSContext(), e}.Local("EncryptionMethod"));
  return k;
}

// The key may sit in two places, and each has its own field: inside EncryptedData under KeyInfo it
// fills EncryptedKey, and beside EncryptedData it fills DetEncryptedKey. Missing parts leave empty
// strings and raise no error.
core::Result<EncryptedAssertion> ReadEncrypted(const Node& n) {
  EncryptedAssertion ea;
  const xml::Element* data = n.Local("EncryptedData");
  if (data) {
    Node d{NSContext(), data};
    ea.EncryptionMethod = ReadMethod(d.Local("EncryptionMethod"));
    if (const xml::Element* ki = d.Local("KeyInfo"))
      ea.EncryptedKey = ReadKey(Node{NSContext(), ki}.Local("EncryptedKey"));
    ea.CipherValue = Path(data, {"CipherData", "CipherValue"});
  }
  ea.DetEncryptedKey = ReadKey(n.Local("EncryptedKey"));
  return ea;
}

}  // namespace

core::Result<Response> DecodeResponse(const xml::Element& el) {
  Node n = TC_TRY(Top(el, kProtocolNamespace, "Response"));
  Response r;
  r.ID = n.Attr("ID");
  r.InResponseTo = n.Attr("InResponseTo");
  r.Destination = n.Attr("Destination");
  r.Version = n.Attr("Version");
  r.IssueInstant = TC_TRY(TimeAttr(n, "IssueInstant"));
  if (auto s = TC_TRY(n.One(kProtocolNamespace, "Status"))) {
    Status st;
    if (auto c = TC_TRY(s->One(kProtocolNamespace, "StatusCode"))) st.StatusCode = StatusCode{c->Attr("Value")};
    r.Status = std::move(st);
  }
  if (auto i = TC_TRY(n.One(A, "Issuer"))) r.Issuer = Issuer{i->Text()};
  auto assertions = TC_TRY(n.All(A, "Assertion"));
  auto encrypted = TC_TRY(n.All(A, "EncryptedAssertion"));
  // Plain and encrypted assertions count together, so one of each makes 2 and is refused, while a
  // response with none passes. The check runs before any of them is read.
  if (assertions.size() + encrypted.size() > 1) return core::errors::New("repeated element Assertion in Response");
  for (const Node& a : assertions) r.Assertions.push_back(TC_TRY(ReadAssertion(a)));
  for (const Node& e : encrypted) r.EncryptedAssertions.push_back(TC_TRY(ReadEncrypted(e)));
  return r;
}

core::Result<Assertion> DecodeAssertion(const xml::Element& el) {
  return ReadAssertion(TC_TRY(Top(el, A, "Assertion")));
}

core::Result<EncryptedAssertion> DecodeEncryptedAssertion(const xml::Element& el) {
  return ReadEncrypted(TC_TRY(Top(el, A, "EncryptedAssertion")));
}

}  // namespace local_tarvocloud::lib::saml2::types
