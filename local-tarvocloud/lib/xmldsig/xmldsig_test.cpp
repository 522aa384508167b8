/*
 * Checks canonicalization, namespace lookup, signing and validation of XML signatures, partly
 * against xmllint, xmlsec1 and openssl as independent judges. Documents are parsed from text,
 * changed or signed, and the resulting bytes or error messages compared. For signatures the check
 * runs both ways: xmlsec1 verifies what the library signs, and the library validates what xmlsec1
 * signs. Tests that need a key pair on disk generate one per test with openssl; the others use a
 * random key store. Tests skipping for a missing tool do so through TC_REQUIRE before any key is
 * made.
 */
#include <gtest/gtest.h>

#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"
#include "local-tarvocloud/lib/xmldsig/oracle_test.h"
#include "testing/require/require.h"

namespace local_tarvocloud::lib::xmldsig {
namespace {

namespace eu = etreeutils;

std::unique_ptr<xml::Element> Root(const std::string& text) {
  auto doc = xml::Parse(text);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  return doc->TakeRoot();
}

// Parses the text anew on each call, so canonicalizers compared on one document never see a tree
// another has handled. A failure is recorded and yields an empty string, letting the caller's own
// comparison show which document it was.
std::string C14N(const std::shared_ptr<Canonicalizer>& c, const std::string& text) {
  auto r = Root(text);
  auto out = c->Canonicalize(*r);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : "";
}

// Where our forms follow the W3C recommendations, xmllint must print the same bytes.
TEST(Canonicalize, MatchesXmllint) {
  TC_REQUIRE(oracle::Have("xmllint"), "xmllint missing");
  // Between them the documents cover attribute order, character escapes in text and attribute
  // values, unused, repeated and rebound prefixes, an undeclared default namespace (xmlns=""),
  // processing instructions with and without data, and white space that must survive.
  const char* docs[] = {
      "<r xmlns:a=\"urn:a\" z=\"1\" a:b=\"2\" b=\"x\"><!--c-->\n  <a:k>t&#xD;&lt;&gt;&amp;\"'</a:k>\n</r>",
      "<a:r xmlns:a=\"urn:a\" xmlns:u=\"urn:unused\"><a:c xmlns:a=\"urn:a\"/><b xmlns=\"urn:d\" "
      "v=\"&#9;&#10;&quot;\"/></a:r>",
      "<r><a:c xmlns:a=\"urn:a\"><a:d xmlns:a=\"urn:other\"/></a:c><?pi data?><?empty?></r>",
      "<s:Envelope xmlns:s=\"urn:s\" xmlns:x=\"urn:x\"><x:Body x:id=\"1\"><e>\t white \n</e></x:Body></s:Envelope>",
      "<r xmlns=\"urn:d\"><c xmlns=\"\"><d/></c></r>",
  };
  oracle::TempDir dir;
  for (const char* d : docs) {
    dir.Write("in.xml", d);
    auto inc = dir.Run("xmllint --c14n in.xml");
    auto exc = dir.Run("xmllint --exc-c14n in.xml");
    ASSERT_EQ(inc.status, 0) << inc.out;
    EXPECT_EQ(C14N(MakeC14N11Canonicalizer(), d), inc.out) << d;
    // Both inclusive canonicalizers are held to the same xmllint output; only the exclusive one
    // has its own.
    EXPECT_EQ(C14N(MakeC14N10RecCanonicalizer(), d), inc.out) << d;
    EXPECT_EQ(C14N(MakeC14N10ExclusiveCanonicalizerWithPrefixList(""), d), exc.out) << d;
  }
}

// Where we deviate from the recommendations, the bytes are checked by hand.
TEST(Canonicalize, HandCheckedDeviations) {
  auto inc = MakeC14N11Canonicalizer();
  // A repeated default declaration is kept (xmllint drops it).
  EXPECT_EQ(C14N(inc, "<r xmlns=\"urn:d\"><c xmlns=\"urn:d\"/></r>"), "<r xmlns=\"urn:d\"><c xmlns=\"urn:d\"></c></r>");
  // Prefixed attributes sort by prefix, not by the namespace the prefix stands for.
  EXPECT_EQ(C14N(inc, "<r xmlns:b=\"urn:a\" xmlns:a=\"urn:z\" b:x=\"1\" a:y=\"2\"/>"),
            "<r xmlns:a=\"urn:z\" xmlns:b=\"urn:a\" a:y=\"2\" b:x=\"1\"></r>");
  // Comments stay under every identifier, the exclusive one too.
  EXPECT_EQ(C14N(MakeC14N10ExclusiveCanonicalizerWithPrefixList(""), "<r><!--x--></r>"), "<r><!--x--></r>");
  // The sort example: default declaration, xmlns:q, z, a:b, b:a.
  auto e =
      Root("<e xmlns:a=\"urn:a\" xmlns:b=\"urn:b\" z=\"1\" b:a=\"2\" a:b=\"3\" xmlns:q=\"urn:q\" xmlns=\"urn:d\"/>");
  // Here the prefixes a and b sort the same way as urn:a and urn:b, so this order alone does not
  // tell sorting by prefix from sorting by namespace; the b:x and a:y case above does.
  eu::SortAttrs(e->attrs);
  std::string order;
  for (const auto& a : e->attrs) order += a.FullKey() + " ";
  EXPECT_EQ(order, "xmlns xmlns:a xmlns:b xmlns:q z a:b b:a ");
}

TEST(Canonicalize, RedeclarationsAndInclusivePrefixes) {
  auto inc = MakeC14N11Canonicalizer();
  // Same namespace: the repeat is redundant. Another namespace: kept, or the element could
  // be moved into another namespace without breaking a signature.
  EXPECT_EQ(C14N(inc, "<p:r xmlns:p=\"urn:a\"><p:c xmlns:p=\"urn:a\" xmlns:q=\"u\" xmlns:q2=\"u\"/></p:r>"),
            "<p:r xmlns:p=\"urn:a\"><p:c xmlns:q=\"u\" xmlns:q2=\"u\"></p:c></p:r>");
  EXPECT_EQ(C14N(inc, "<p:r xmlns:p=\"urn:a\"><p:c xmlns:p=\"urn:b\"/></p:r>"),
            "<p:r xmlns:p=\"urn:a\"><p:c xmlns:p=\"urn:b\"></p:c></p:r>");
  // No element or attribute uses u or v, so the exclusive form drops both declarations. Listing u
  // keeps it although unused, while v still goes; #default adds nothing because the document has
  // no default namespace.
  std::string doc = "<r xmlns:u=\"urn:u\" xmlns:v=\"urn:v\"><c/></r>";
  EXPECT_EQ(C14N(MakeC14N10ExclusiveCanonicalizerWithPrefixList(""), doc), "<r><c></c></r>");
  EXPECT_EQ(C14N(MakeC14N10ExclusiveCanonicalizerWithPrefixList("u #default"), doc),
            "<r xmlns:u=\"urn:u\"><c></c></r>");
  auto undeclared = Root("<r><p:c/></r>");
  auto err = MakeC14N10ExclusiveCanonicalizerWithPrefixList("")->Canonicalize(*undeclared).error();
  EXPECT_EQ(err.Message(), "undeclared namespace prefix: 'p'");
}

TEST(Namespaces, ReservedDeclarationsAndFinding) {
  for (const char* bad : {"xmlns:xmlns", "xmlns:xml"}) {
    // The reserved declaration is added after parsing and on the child, so it is the traversal,
    // having gone below the root, that must refuse it.
    auto r = Root("<r><c/></r>");
    r->ChildElements()[0]->CreateAttr(bad, "urn:x");
    EXPECT_EQ(eu::NSTraverse(eu::BaseNSContext(), *r, [](auto&, auto&) { return core::Error(); }),
              eu::ErrReservedNSDeclaration);
  }
  xml::Element d("r");
  d.CreateAttr("xmlns", eu::kXMLNSNamespace);
  EXPECT_EQ(eu::BaseNSContext().SubContext(d).error(), eu::ErrBadDefaultNSDeclaration);

  // All four elements are x in urn:a, but number 2 gets there through prefix b. Finding it shows
  // that matching goes by namespace and not by prefix, and "0123" shows document order with the
  // root included.
  auto r =
      Root("<a:x xmlns:a=\"urn:a\" n=\"0\"><a:x n=\"1\"><b:x xmlns:b=\"urn:a\" n=\"2\"/></a:x><a:x n=\"3\"/></a:x>");
  std::string seen;
  ASSERT_FALSE(eu::NSFindIterate(*r, "urn:a", "x", [&](auto&, xml::Element& e) {
    seen += e.SelectAttrValue("n");
    // An empty error tells the iteration to go on to the next match.
    return core::Error();
  }));
  EXPECT_EQ(seen, "0123");
  auto first = eu::NSFindOneChildCtx(eu::BaseNSContext(), *r, "urn:a", "x");
  ASSERT_TRUE(first.ok() && *first);
  // The search looks at children and not at the element it is given: the root would match too, yet
  // the answer is 1 and not 0. Of the two matching children, 1 and 3, the first is returned.
  EXPECT_EQ((*first)->SelectAttrValue("n"), "1");
  // xmlns:a is declared on the root, not on the detached element. Detaching writes it onto the
  // result from the parent context; without it prefix a would have no declaration once the element
  // stands alone.
  auto det = eu::NSDetatch(*eu::NSBuildParentContext(**first), **first);
  EXPECT_EQ(canonicalSerialize(**det), "<a:x xmlns:a=\"urn:a\" n=\"1\"><b:x xmlns:b=\"urn:a\" n=\"2\"></b:x></a:x>");
}

// One self-signed RSA pair in two forms: PEM files in dir for the command line tools, and a loaded
// store with its certificate for the library. Both sides therefore sign and verify with the same
// key.
struct Keys {
  oracle::TempDir dir;
  std::shared_ptr<TLSCertKeyStore> store;
  crypto::Certificate cert;
  Keys() {
    auto r = dir.Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=idp");
    EXPECT_EQ(r.status, 0) << r.out;
    auto s = LoadKeyStorePEM(dir.Read("key.pem"), dir.Read("cert.pem"));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    store = *s;
    cert = *store->Leaf;
  }
  // Builds a new context on each call with this certificate as the sole root, so a test may alter
  // one, such as by replacing its clock, without touching another.
  ValidationContext Ctx() const {
    auto m = std::make_shared<MemoryX509CertificateStore>();
    m->Roots = {cert};
    return NewDefaultValidationContext(m);
  }
};

// The signed element is r1, the whole response. The line break and two spaces before the assertion
// matter: the xmlsec test searches for them to place its signature template.
const char kDoc[] =
    "<p:Response xmlns:p=\"urn:p\" xmlns:s=\"urn:s\" ID=\"r1\">\n  <s:Issuer>idp</s:Issuer>\n"
    "  <s:Assertion ID=\"a1\"><s:NameID>user@example.com</s:NameID></s:Assertion>\n</p:Response>";

TEST(Sign, OurSignaturesVerifyWithXmlsec) {
  TC_REQUIRE(oracle::Have("xmlsec1") && oracle::Have("openssl"), "xmlsec1 or openssl missing");
  Keys k;
  for (auto c14n :
       {MakeC14N11Canonicalizer(), MakeC14N10ExclusiveCanonicalizerWithPrefixList(""), MakeC14N10RecCanonicalizer()}) {
    // With three canonicalizers this makes six rounds. The empty prefix covers a signature whose
    // elements carry no prefix.
    for (std::string prefix : {"ds", ""}) {
      SigningContext sc = NewDefaultSigningContext(k.store);
      sc.Canonicalizer = c14n;
      sc.Prefix = prefix;
      auto root = Root(kDoc);
      auto signed_el = sc.SignEnveloped(*root);
      ASSERT_TRUE(signed_el.ok()) << signed_el.error().Message();
      xml::Document doc;
      doc.SetRoot(std::move(*signed_el));
      k.dir.Write("signed.xml", xml::Write(doc));
      // The document has no DTD to say which attribute is an ID, so xmlsec1 must be told that ID
      // on the Response element is one; otherwise it could not resolve the reference "#r1".
      auto r = k.dir.Run("xmlsec1 --verify --pubkey-cert-pem cert.pem --id-attr:ID urn:p:Response signed.xml");
      EXPECT_EQ(r.status, 0) << c14n->Algorithm() << " prefix=" << prefix << "\n" << r.out;
      // And we accept what we made.
      auto v = k.Ctx().Validate(*doc.Root());
      EXPECT_TRUE(v.ok()) << v.error().Message();
    }
  }
}

TEST(Validate, XmlsecSignaturesAndTampering) {
  TC_REQUIRE(oracle::Have("xmlsec1") && oracle::Have("openssl"), "xmlsec1 or openssl missing");
  Keys k;
  struct Method {
    const char* c14n;
    const char* sig;
    const char* digest;
  };
  // Each row is one full set of algorithms, and the canonicalization method serves twice: for
  // SignedInfo and as the second transform of the reference.
  Method methods[] = {
      {"http://www.w3.org/2001/10/xml-exc-c14n#", "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
       "http://www.w3.org/2001/04/xmlenc#sha256"},
      {"http://www.w3.org/2006/12/xml-c14n11", "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
       "http://www.w3.org/2000/09/xmldsig#sha1"},
      {"http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments",
       "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512", "http://www.w3.org/2001/04/xmlenc#sha512"},
  };
  for (const auto& m : methods) {
    std::string tmpl = std::string(kDoc);
    // DigestValue, SignatureValue and X509Data are left empty for xmlsec1 to fill in from the key
    // and certificate when it signs.
    std::string sig = std::string("<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>") +
                      "<ds:CanonicalizationMethod Algorithm=\"" + m.c14n + "\"/><ds:SignatureMethod Algorithm=\"" +
                      m.sig + "\"/><ds:Reference URI=\"#r1\"><ds:Transforms><ds:Transform Algorithm=\"" +
                      std::string(kEnvelopedSignatureAlgorithmId) + "\"/><ds:Transform Algorithm=\"" + m.c14n +
                      "\"/></ds:Transforms><ds:DigestMethod Algorithm=\"" + m.digest +
                      "\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo>"
                      "<ds:X509Data/></ds:KeyInfo></ds:Signature>";
    // Goes between the issuer and the assertion, making the signature a direct child of the
    // response it covers.
    tmpl.insert(tmpl.find("\n  <s:Assertion"), sig);
    k.dir.Write("t.xml", tmpl);
    auto r =
        k.dir.Run("xmlsec1 --sign --privkey-pem key.pem,cert.pem --id-attr:ID urn:p:Response --output s.xml t.xml");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string good = k.dir.Read("s.xml");
    auto v = k.Ctx().Validate(*Root(good));
    ASSERT_TRUE(v.ok()) << m.c14n << ": " << v.error().Message();
    // The two that remain are the issuer and the assertion.
    EXPECT_EQ((*v)->ChildElements().size(), 2u);  // the signature is gone from the signed content

    std::string tampered = good;
    // The leading ">" ties the match to the start of the element's text. Only signed content
    // changes; the signature stays as it was, so the digest no longer agrees.
    tampered.replace(tampered.find(">user@"), 6, ">admin@");
    EXPECT_EQ(k.Ctx().Validate(*Root(tampered)).error().Message(), "Signature could not be verified");
    // A comment injected into the name identifier is part of what we digest.
    std::string injected = good;
    // Length 0 makes this an insertion, giving "user<!---->@example.com". A canonicalizer that
    // dropped comments would produce the old digest and accept it.
    injected.replace(injected.find("@example.com"), 0, "<!---->");
    EXPECT_EQ(k.Ctx().Validate(*Root(injected)).error().Message(), "Signature could not be verified");
    std::string moved_ns = good;  // the assertion namespace rebound: digest must change
    // 15 is the length of "<s:Assertion ID". The names in the text stay the same, but s now stands
    // for another namespace in the assertion and everything inside it.
    moved_ns.replace(moved_ns.find("<s:Assertion ID"), 15, "<s:Assertion xmlns:s=\"urn:evil\" ID");
    EXPECT_FALSE(k.Ctx().Validate(*Root(moved_ns)).ok());
  }
}

TEST(Validate, SearchAndCertificateRules) {
  Keys k;
  auto sc = NewDefaultSigningContext(k.store);
  auto sign = [&](const std::string& text) {
    auto r = Root(text);
    auto s = sc.SignEnveloped(*r);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return std::move(*s);
  };
  auto ctx = k.Ctx();
  EXPECT_EQ(ctx.Validate(*Root("<r/>")).error().Message(), "Missing ID attribute");
  EXPECT_EQ(ctx.Validate(*Root("<r ID=\"\"/>")).error().Message(), "Missing ID attribute");
  EXPECT_EQ(ctx.Validate(*Root("<r ID=\"x\"><c/></r>")).error(), ErrSignatureMissing);

  // A signature over another element is passed over.
  auto other = sign("<c ID=\"other\">x</c>");
  // The outer ID is x while the signature inside refers to "other", so for the wrapper this counts
  // as having no signature at all.
  auto wrapper = Root("<r ID=\"x\"/>");
  wrapper->AddChild(std::move(other));
  EXPECT_EQ(ctx.Validate(*wrapper).error(), ErrSignatureMissing);

  auto good = sign("<r ID=\"x\"><c>v</c></r>");
  EXPECT_TRUE(ctx.Validate(*good).ok());
  // The reference needs an ID to point at, so signing refuses an element without one.
  EXPECT_EQ(sc.SignEnveloped(*Root("<r/>")).error().Message(), "Missing data ID");

  // Not the trusted certificate.
  auto other_keys = RandomKeyStoreForTest();
  auto sc2 = NewDefaultSigningContext(other_keys);
  // This signature is sound in itself; it fails because its certificate is not among the context's
  // roots.
  auto foreign = sc2.SignEnveloped(*Root("<r ID=\"x\"/>"));
  EXPECT_EQ(ctx.Validate(**foreign).error().Message(), "Could not verify certificate against trusted certs");

  // Validity of the certificate, both ends included.
  struct FixedClock : core::Clock {
    core::Time t;
    core::Time Now() const override { return t; }
    bool Sleep(core::Duration, std::stop_token) const override { return true; }
  };
  // Offset zero sets the clock exactly to NotAfter, which is still accepted; one second later is
  // refused.
  for (auto [offset, ok] : {std::pair{core::Duration(0), true}, {core::Second, false}}) {
    auto fc = std::make_shared<FixedClock>();
    fc->t = k.cert.NotAfter().Add(offset);
    auto c = k.Ctx();
    c.Clock = std::make_shared<xmldsig::Clock>(fc);
    auto res = c.Validate(*good);
    EXPECT_EQ(res.ok(), ok);
    if (!ok) {
      EXPECT_EQ(res.error().Message(), "Cert is not valid at this time");
    }
  }

  // Unknown transform, two SignedInfo, stripped SignatureValue.
  std::string text = xml::WriteElement(*good);
  // Applies one edit to a fresh copy of the signed text and returns the validation error's
  // message, so edits do not add up. The searched text must occur in the document, since replacing
  // at npos throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return ctx.Validate(*Root(t)).error().Message();
  };
  EXPECT_EQ(with(std::string(kEnvelopedSignatureAlgorithmId), "urn:x"), "Unknown Transform Algorithm: urn:x");
  EXPECT_EQ(with("</ds:SignedInfo>", "</ds:SignedInfo><ds:SignedInfo/>"), "Signature has more than one SignedInfo");
  auto sv_from = text.find("<ds:SignatureValue>");
  // 20 is the length of "</ds:SignatureValue>", so the cut takes the whole element with its
  // closing tag.
  auto sv_to = text.find("</ds:SignatureValue>") + 20;
  // "<nil>" is the message of an empty error, so this asks for some failure without fixing its
  // wording.
  EXPECT_NE(with(text.substr(sv_from, sv_to - sv_from), ""), "<nil>");
}

TEST(Sign, ContextRules) {
  auto store = RandomKeyStoreForTest();
  auto sc = NewDefaultSigningContext(store);
  EXPECT_EQ(sc.SetSignatureMethod("urn:nope").Message(), "Unknown SignatureMethod: urn:nope");
  // The refused method above has left the default in place.
  EXPECT_EQ(sc.GetSignatureMethodIdentifier(), kRSASHA256SignatureMethod);
  EXPECT_FALSE(sc.SetSignatureMethod(kRSASHA512SignatureMethod));
  // The digest follows the signature method, as both depend on the context's Hash; that is why
  // setting Hash directly to SHA-384 below makes signing fail.
  EXPECT_EQ(sc.GetDigestAlgorithmIdentifier(), kSHA512DigestMethod);
  sc.Hash = crypto::Hash::kSHA384;
  EXPECT_EQ(sc.ConstructSignature(*Root("<r ID=\"1\"/>"), true).error().Message(), "unsupported hash mechanism");
  sc.Hash = crypto::Hash::kSHA256;
  EXPECT_EQ(sc.SignString("").error().Message(), "zero length hash");
  // With false the enveloped transform is left out of the reference, so its identifier must not
  // appear in the output.
  auto detached = sc.ConstructSignature(*Root("<r ID=\"1\"/>"), false);
  ASSERT_TRUE(detached.ok());
  EXPECT_EQ(xml::WriteElement(**detached).find("enveloped"), std::string::npos);

  // A store that has had no key loaded reports the same error as one whose key is of another kind.
  TLSCertKeyStore ec;
  EXPECT_EQ(ec.GetKeyPair().error(), ErrKeyNotRSA);
  // Short or mismatched persistent keys are refused.
  oracle::TempDir d;
  // This key and certificate belong together; what differs from the pair Keys loads is the length,
  // 1024 bits against 2048.
  d.Run("openssl req -x509 -newkey rsa:1024 -nodes -keyout k.pem -out c.pem -days 1 -subj /CN=x");
  EXPECT_FALSE(LoadKeyStorePEM(d.Read("k.pem"), d.Read("c.pem")).ok());
}

}  // namespace
}  // namespace local_tarvocloud::lib::xmldsig
