/*
 * Verifies an XML signature and returns the element it covers. Validate works on a copy and runs
 * three steps in a fixed order: findSignature picks the Signature that refers to the top element
 * and prepares its SignedInfo, verifyCertificate settles which certificate to use, and
 * validateSignature checks the element's digest and then the RSA signature over the SignedInfo.
 * The steps share the working copy, because the Signature found in the first is a pointer into it.
 * The table of hash identifiers at the top also serves the signing side.
 */
#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"
#include "platform/core/fmt.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::lib::xmldsig {

using etreeutils::NSContext;

const core::Error ErrSignatureMissing = core::errors::New("Missing signature referencing the top-level element");

namespace {

// Ties a hash to its digest and signature identifiers. The four lookup functions below read the
// same rows, so a new hash needs one row to work in both directions.
struct Row {
  crypto::Hash hash;
  std::string_view digest, signature;
};
constexpr Row kRows[] = {
    {crypto::Hash::kSHA1, kSHA1DigestMethod, kRSASHA1SignatureMethod},
    {crypto::Hash::kSHA256, kSHA256DigestMethod, kRSASHA256SignatureMethod},
    {crypto::Hash::kSHA512, kSHA512DigestMethod, kRSASHA512SignatureMethod},
};

bool IsInclusive(std::string_view id) {
  return id == kCanonicalXML11AlgorithmId || id == kCanonicalXML10RecAlgorithmId ||
         id == kCanonicalXML10CommentAlgorithmId;
}

// For the ID "abc" both "#abc" and the empty URI match; an empty URI means the whole document.
bool References(const types::Reference& r, const std::string& id) { return r.URI.empty() || r.URI == "#" + id; }

// Base64 text in XML is often wrapped over several lines, so the breaks are removed before
// decoding.
std::string StripNewlines(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\n' && c != '\r') out += c;
  return out;
}

// The element points into the working copy, which must stay alive and keep that node for as long
// as this is used.
struct Found {
  types::Signature record;
  xml::Element* element = nullptr;
};

// Finds the Signature that references the element, and leaves its SignedInfo prepared
// for canonical serialisation in the working copy. Signatures passed over stay as they
// were, so they are digested as written.
core::Result<Found> findSignature(xml::Element& working, const std::string& id_attr) {
  std::string id = working.SelectAttrValue(id_attr);
  if (id.empty()) return core::errors::New("Missing ID attribute");
  Found found;
  core::Error err = etreeutils::NSFindIterate(
      working, kSignatureNamespace, "Signature", [&](const NSContext& ctx, xml::Element& sig) -> core::Error {
        // All SignedInfo children are collected, not just the first, so that a second one can be
        // refused.
        std::vector<xml::Element*> infos;
        TC_CHECK(etreeutils::NSFindChildrenIterateCtx(ctx, sig, kSignatureNamespace, "SignedInfo",
                                                      [&](const NSContext&, xml::Element& si) {
                                                        infos.push_back(&si);
                                                        return core::Error();
                                                      }));
        if (infos.empty()) return core::errors::New("Missing SignedInfo");
        // Later steps look the SignedInfo up again by name; with exactly one, the record and the
        // signed bytes come from the same element.
        if (infos.size() > 1) return core::errors::New("Signature has more than one SignedInfo");
        auto scope = TC_TRY(ctx.SubContext(sig));
        // Detaching brings in declarations from the surroundings, which the canonical bytes may
        // have to contain.
        auto detached = TC_TRY(etreeutils::NSDetatch(scope, *infos[0]));
        auto c14n =
            TC_TRY(etreeutils::NSFindOneChildCtx(scope, *detached, kSignatureNamespace, "CanonicalizationMethod"));
        if (!c14n) return core::errors::New("missing CanonicalizationMethod on Signature");
        std::string alg = c14n->SelectAttrValue("Algorithm");
        // Exclusive form keeps only the declarations in use, whereas the inclusive preparation
        // starts from everything detaching brought in. Any other algorithm ends the search with an
        // error.
        if (alg == kCanonicalXML10ExclusiveAlgorithmId) {
          TC_CHECK(etreeutils::TransformExcC14n(*detached, ""));
        } else if (IsInclusive(alg)) {
          detached = canonicalPrep(*detached);
        } else {
          return core::Errorf("invalid CanonicalizationMethod on Signature: %s", alg);
        }
        // Read the record from a copy first: only the chosen Signature is touched.
        auto trial = sig.Copy();
        // One position serves the trial copy and, later, the real Signature, so the prepared
        // SignedInfo lands exactly where the old one stood.
        int pos = sig.ChildIndex(infos[0]);
        trial->RemoveChild(trial->Children()[static_cast<size_t>(pos)].element.get());
        trial->InsertChild(static_cast<size_t>(pos), detached->Copy());
        auto detached_sig = TC_TRY(etreeutils::NSDetatch(ctx, *trial));
        auto record = TC_TRY(types::DecodeSignature(*detached_sig));
        bool match = false;
        if (record.SignedInfo)
          for (const auto& r : record.SignedInfo->References) match = match || References(r, id);
        // Not a match: a null result lets the walk go on to further Signatures, including nested
        // ones.
        if (!match) return nullptr;
        // From here on infos[0] must not be used, since dropping the removed child destroys it.
        sig.RemoveChild(infos[0]);
        sig.InsertChild(static_cast<size_t>(pos), std::move(detached));
        record.SetUnderlyingElement(&sig);
        found.record = std::move(record);
        found.element = &sig;
        // Ends the walk at the first match; NSFindIterate turns this into success, so err below
        // holds real failures only.
        return etreeutils::ErrTraversalStopped;
      });
  TC_CHECK(err);
  if (!found.element) return ErrSignatureMissing;
  return found;
}

// Picks the certificate to verify with, from KeyInfo if present and otherwise from the store. It
// must equal a stored certificate and be within its validity period.
core::Result<crypto::Certificate> verifyCertificate(const ValidationContext& vc, const types::Signature& sig) {
  // Without a Clock the current time decides.
  core::Time now = vc.Clock ? vc.Clock->Now() : core::Now();
  if (!vc.CertificateStore) return core::errors::New("Could not verify certificate against trusted certs");
  auto roots = TC_TRY(vc.CertificateStore->Certificates());
  crypto::Certificate cert;
  if (sig.KeyInfo) {
    const auto& certs = sig.KeyInfo->X509Data.X509Certificates;
    // Only the first embedded certificate is considered, so the signer's has to come first.
    if (certs.empty() || certs[0].Data.empty()) return core::errors::New("missing X509Certificate within KeyInfo");
    std::string text;
    for (char c : certs[0].Data)
      if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') text += c;
    auto der = crypto::Base64Decode(text);
    if (!der.ok()) return core::errors::New("Failed to parse certificate");
    cert = TC_TRY(crypto::ParseCertificate(*der));
  } else {
    // Without KeyInfo nothing tells several stored certificates apart, so the store must hold
    // exactly one.
    if (roots.size() != 1) return core::errors::New("Missing x509 Element");
    cert = roots[0];
  }
  bool trusted = false;
  // Compares the raw encoded bytes. No chain is built: a certificate merely issued by a stored one
  // is refused.
  for (const auto& r : roots) trusted = trusted || r.Raw() == cert.Raw();
  if (!trusted) return core::errors::New("Could not verify certificate against trusted certs");
  if (now.Before(cert.NotBefore()) || now.After(cert.NotAfter()))
    return core::errors::New("Cert is not valid at this time");
  return cert;
}

// Returns the copy with its transforms applied, so with the enveloped transform the Signature is
// gone from the result. The caller receives the tree that was digested.
core::Result<std::unique_ptr<xml::Element>> validateSignature(xml::Element& working, const Found& f,
                                                              const crypto::Certificate& cert, const std::string& id) {
  // Can't stay null: findSignature returns only a record with a SignedInfo and a Reference
  // matching this same ID.
  const types::Reference* ref = nullptr;
  for (const auto& r : f.record.SignedInfo->References)
    if (References(r, id)) ref = &r;
  // The path from the working copy to the Signature, as child positions.
  std::vector<size_t> path;
  // Positions are needed because f.element points into working, while the transforms act on a
  // fresh copy. If the Signature is the third child token of the root's second, the path is 1, 2.
  // Text tokens count too, hence the kind check when the path is followed.
  for (const xml::Element* e = f.element; e != &working && e->Parent(); e = e->Parent())
    path.insert(path.begin(), static_cast<size_t>(e->Parent()->ChildIndex(e)));
  if (f.element == &working) path.clear();
  auto copy = working.Copy();
  std::shared_ptr<Canonicalizer> c14n;
  for (const auto& t : ref->Transforms.Transforms) {
    if (t.Algorithm == kEnvelopedSignatureAlgorithmId) {
      xml::Element* at = copy.get();
      xml::Element* parent = nullptr;
      for (size_t p : path) {
        if (p >= at->Children().size() || at->Children()[p].kind != xml::Token::kElement) {
          at = nullptr;
          break;
        }
        parent = at;
        at = at->Children()[p].element.get();
      }
      // An empty path means the Signature is the top element itself, which has no parent to be
      // removed from.
      if (path.empty() || !at || !parent)
        return core::errors::New("Error applying canonicalization transform: Signature not found");
      parent->RemoveChild(at);
    } else if (t.Algorithm == kCanonicalXML10ExclusiveAlgorithmId) {
      c14n = MakeC14N10ExclusiveCanonicalizerWithPrefixList(t.InclusiveNamespaces ? t.InclusiveNamespaces->PrefixList
                                                                                  : "");
    } else if (t.Algorithm == kCanonicalXML11AlgorithmId) {
      c14n = MakeC14N11Canonicalizer();
    } else if (t.Algorithm == kCanonicalXML10RecAlgorithmId) {
      c14n = MakeC14N10RecCanonicalizer();
    } else if (t.Algorithm == kCanonicalXML10CommentAlgorithmId) {
      c14n = MakeC14N10CommentCanonicalizer();
    } else {
      return core::errors::New("Unknown Transform Algorithm: " + t.Algorithm);
    }
  }
  // The loop only chooses the canonicaliser; it runs once here, after the Signature has been taken
  // out. A Reference listing just the enveloped transform gets the inclusive 1.1 form.
  if (!c14n) c14n = MakeC14N11Canonicalizer();
  std::string canonical = TC_TRY(c14n->Canonicalize(*copy));
  auto hash = hashByDigestIdentifier(ref->DigestAlgo.Algorithm);
  if (!hash) return core::errors::New("Unknown digest algorithm: " + ref->DigestAlgo.Algorithm);
  std::string digest = TC_TRY(crypto::Digest(*hash, canonical));
  std::string want = TC_TRY(crypto::Base64Decode(StripNewlines(ref->DigestValue)));
  // A mismatch here means the element's content differs from what the SignedInfo describes, so the
  // RSA check isn't reached.
  if (!crypto::ConstantTimeEqual(want, digest)) return core::errors::New("Signature could not be verified");
  if (!f.record.SignatureValue) return core::errors::New("Missing SignatureValue");
  auto sigbytes = crypto::Base64Decode(StripNewlines(f.record.SignatureValue->Data));
  if (!sigbytes.ok()) return core::errors::New("Could not decode signature");

  // verifySignedInfo: the prepared SignedInfo as it now stands in the working copy.
  auto parent_ctx = TC_TRY(etreeutils::NSBuildParentContext(*f.element));
  // Searched in working, not in copy, where the enveloped transform may have removed the
  // Signature.
  auto si = TC_TRY(etreeutils::NSFindOneChildCtx(parent_ctx, *f.element, kSignatureNamespace, "SignedInfo"));
  if (!si) return core::errors::New("Missing SignedInfo");
  // findSignature already prepared this SignedInfo, so it is only written out. Changing it between
  // the two steps would change the signed bytes.
  std::string signed_bytes = canonicalSerialize(*si);
  // The signature's hash is looked up separately from the digest's, so a SHA-512 digest may go
  // with an RSA-SHA256 signature.
  auto sig_hash = hashBySignatureIdentifier(f.record.SignedInfo->SignatureMethod.Algorithm);
  if (!sig_hash)
    return core::errors::New("Unknown signature method: " + f.record.SignedInfo->SignatureMethod.Algorithm);
  std::string si_digest = TC_TRY(crypto::Digest(*sig_hash, signed_bytes));
  crypto::PublicKey pub = cert.Key();
  if (pub.Type() != crypto::KeyType::kRSA) return core::errors::New("Invalid public key");
  TC_CHECK(pub.VerifyPKCS1v15(*sig_hash, si_digest, *sigbytes));
  return copy;
}

}  // namespace

// An unknown hash gives an empty string, which constructSignedInfo reports as an unsupported
// mechanism.
std::string digestIdentifierByHash(crypto::Hash h) {
  for (const Row& r : kRows)
    if (r.hash == h) return std::string(r.digest);
  return "";
}
std::string signatureIdentifierByHash(crypto::Hash h) {
  for (const Row& r : kRows)
    if (r.hash == h) return std::string(r.signature);
  return "";
}
// Identifiers must match a row exactly; callers turn an empty result into their own error.
std::optional<crypto::Hash> hashByDigestIdentifier(std::string_view id) {
  for (const Row& r : kRows)
    if (r.digest == id) return r.hash;
  return std::nullopt;
}
std::optional<crypto::Hash> hashBySignatureIdentifier(std::string_view id) {
  for (const Row& r : kRows)
    if (r.signature == id) return r.hash;
  return std::nullopt;
}

// Uses the same "ID" attribute as the default signing context, so the two defaults fit together.
ValidationContext NewDefaultValidationContext(std::shared_ptr<const X509CertificateStore> store) {
  return ValidationContext{std::move(store), "ID", nullptr};
}

// The caller's element stays untouched, as findSignature rewrites part of the tree it is given.
// The certificate is settled before any digest is computed, so an unacceptable one ends the call
// early.
core::Result<std::unique_ptr<xml::Element>> ValidationContext::Validate(const xml::Element& el) const {
  auto working = el.Copy();
  Found f = TC_TRY(findSignature(*working, IdAttribute));
  crypto::Certificate cert = TC_TRY(verifyCertificate(*this, f.record));
  return validateSignature(*working, f, cert, working->SelectAttrValue(IdAttribute));
}

}  // namespace local_tarvocloud::lib::xmldsig
