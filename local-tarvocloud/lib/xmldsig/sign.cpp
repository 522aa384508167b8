/*
 * Builds XML signatures over an element with an RSA key, and loads or generates the keys for it.
 * ConstructSignature first has constructSignedInfo digest the element and describe that digest in
 * a SignedInfo, then digests the SignedInfo itself and signs the result. SignEnveloped places the
 * finished Signature in a copy of the element. The two digests share the context's Hash and
 * Canonicalizer, so these must be set before signing starts.
 */
#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"
#include "platform/core/fmt.h"
#include "platform/core/panic.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::lib::xmldsig {

const core::Error ErrKeyNotRSA = core::errors::New("Private key was not RSA");
const core::Error ErrNoCertificates = core::errors::New("No public certificates provided");

// Hands out the first certificate only, which therefore has to be the one belonging to the key.
core::Result<X509KeyPair> TLSCertKeyStore::GetKeyPair() const {
  if (PrivateKey.Type() != crypto::KeyType::kRSA) return ErrKeyNotRSA;
  if (Certificate.empty()) return ErrNoCertificates;
  return X509KeyPair{PrivateKey, Certificate[0]};
}

// Checks the key before looking at the certificates, and fills the store only after every check
// has passed. The certificate for the key must come first in cert_pem, since just that one is
// parsed and compared.
core::Result<std::shared_ptr<TLSCertKeyStore>> LoadKeyStorePEM(std::string_view key_pem, std::string_view cert_pem) {
  auto key = crypto::ParsePrivateKeyPEM(key_pem);
  if (!key.ok()) return core::Errorf("invalid private key: %v", key.error());
  if (key->Type() != crypto::KeyType::kRSA) return ErrKeyNotRSA;
  if (key->Bits() < kMinRSABits)
    return core::Errorf("RSA key of %d bits is too short, at least %d are needed", key->Bits(), kMinRSABits);
  auto chain = crypto::DecodeCertificatesPEM(cert_pem);
  if (!chain.ok()) return core::Errorf("invalid certificate: %v", chain.error());
  auto leaf = crypto::ParseCertificate(chain->front());
  if (!leaf.ok()) return core::Errorf("invalid certificate: %v", leaf.error());
  // With a mismatched pair, signing would still work but the embedded certificate could not verify
  // the result.
  if (!leaf->Key().Equal(key->Public())) return core::errors::New("certificate does not match the private key");
  auto store = std::make_shared<TLSCertKeyStore>();
  store->Certificate = std::move(*chain);
  store->PrivateKey = std::move(*key);
  store->Leaf = std::move(*leaf);
  return store;
}

// Makes a self-signed certificate: the key that signs it is the one it certifies. Failures panic
// instead of returning an error.
std::shared_ptr<X509KeyStore> RandomKeyStoreForTest(int bits) {
  auto key = crypto::GenerateRSAKey(bits);
  if (!key.ok()) core::Panic(key.error().Message());
  core::Time now = core::Now();
  crypto::CertificateTemplate t;
  t.serial = 0;
  // Starting five minutes back keeps the certificate valid for a clock that runs slightly behind.
  t.not_before = now.Add(-5 * core::Minute);
  t.not_after = now.Add(365 * 24 * core::Hour);
  t.key_usage = static_cast<unsigned>(crypto::KeyUsage::kDigitalSignature);
  t.basic_constraints_valid = true;
  auto der = crypto::CreateCertificate(t, key->Public(), *key);
  if (!der.ok()) core::Panic(der.error().Message());
  return std::make_shared<MemoryX509KeyStore>(*key, *der);
}

SigningContext NewDefaultSigningContext(std::shared_ptr<const X509KeyStore> store) {
  SigningContext c;
  c.Hash = crypto::Hash::kSHA256;
  c.KeyStore = std::move(store);
  c.IdAttribute = "ID";
  c.Prefix = "ds";
  c.Canonicalizer = MakeC14N11Canonicalizer();
  return c;
}

// An unknown identifier leaves Hash unchanged. The digest method follows along, because
// constructSignedInfo derives both identifiers from Hash.
core::Error SigningContext::SetSignatureMethod(std::string_view id) {
  auto h = hashBySignatureIdentifier(id);
  if (!h) return core::Errorf("Unknown SignatureMethod: %s", id);
  Hash = *h;
  return nullptr;
}

// Uses Canonicalizer without a null check; constructSignedInfo makes that check before its first
// call.
core::Result<std::string> SigningContext::digest(xml::Element& el) const {
  std::string canonical = TC_TRY(Canonicalizer->Canonicalize(el));
  return crypto::Digest(Hash, canonical);
}

// With Prefix "ds" and tag "Reference" the name is "ds:Reference"; an empty Prefix gives the bare
// tag.
xml::Element* SigningContext::createNamespacedElement(xml::Element& parent, std::string_view tag) const {
  return parent.CreateElement(Prefix.empty() ? std::string(tag) : Prefix + ":" + std::string(tag));
}

core::Result<std::unique_ptr<xml::Element>> SigningContext::constructSignedInfo(xml::Element& el,
                                                                                bool enveloped) const {
  std::string digest_id = digestIdentifierByHash(Hash), sig_id = signatureIdentifierByHash(Hash);
  if (digest_id.empty() || sig_id.empty()) return core::errors::New("unsupported hash mechanism");
  if (!Canonicalizer) return core::errors::New("no canonicalizer");
  std::string d = TC_TRY(digest(el));
  std::string id = el.SelectAttrValue(IdAttribute);
  // The Reference finds its target by this value: an ID of "abc" becomes the URI "#abc".
  if (id.empty()) return core::errors::New("Missing data ID");

  // Elements are created through a parent, so a scratch holder serves as one; RemoveChild at the
  // end hands the finished SignedInfo over to the caller.
  xml::Element holder;
  xml::Element* si = createNamespacedElement(holder, "SignedInfo");
  createNamespacedElement(*si, "CanonicalizationMethod")->CreateAttr("Algorithm", Canonicalizer->Algorithm());
  createNamespacedElement(*si, "SignatureMethod")->CreateAttr("Algorithm", sig_id);
  xml::Element* ref = createNamespacedElement(*si, "Reference");
  ref->CreateAttr("URI", "#" + id);
  xml::Element* transforms = createNamespacedElement(*ref, "Transforms");
  // An enveloped Signature will sit inside the element it signs, so the verifier must be told to
  // take it out before digesting. The digest above was made without it.
  if (enveloped)
    createNamespacedElement(*transforms, "Transform")->CreateAttr("Algorithm", kEnvelopedSignatureAlgorithmId);
  createNamespacedElement(*transforms, "Transform")->CreateAttr("Algorithm", Canonicalizer->Algorithm());
  createNamespacedElement(*ref, "DigestMethod")->CreateAttr("Algorithm", digest_id);
  createNamespacedElement(*ref, "DigestValue")->SetText(crypto::Base64Encode(d));
  return holder.RemoveChild(si);
}

// Leaves the placing of the Signature to the caller, but it must end up as a child of el: the
// SignedInfo is digested with the namespaces in force there, and inclusive canonicalisation writes
// those into the signed bytes.
core::Result<std::unique_ptr<xml::Element>> SigningContext::ConstructSignature(xml::Element& el, bool enveloped) const {
  auto signed_info = TC_TRY(constructSignedInfo(el, enveloped));
  auto sig = std::make_unique<xml::Element>(Prefix.empty() ? "Signature" : Prefix + ":Signature");
  sig->CreateAttr(Prefix.empty() ? "xmlns" : "xmlns:" + Prefix, kSignatureNamespace);
  xml::Element* si = sig->AddChild(std::move(signed_info));

  // The scope the SignedInfo will have once the Signature sits inside el.
  auto ctx = TC_TRY(etreeutils::NSBuildParentContext(el));
  ctx = TC_TRY(ctx.SubContext(el));
  ctx = TC_TRY(ctx.SubContext(*sig));
  // Works on a detached copy, so the inherited declarations are digested but not added to the
  // SignedInfo that is sent.
  auto detached = TC_TRY(etreeutils::NSDetatch(ctx, *si));
  std::string si_digest = TC_TRY(digest(*detached));

  if (!KeyStore) return core::errors::New("no key store");
  X509KeyPair kp = TC_TRY(KeyStore->GetKeyPair());
  std::vector<std::string> certs{kp.Certificate};
  // A store that can supply a chain has all of it embedded; otherwise just the key's own
  // certificate goes in.
  if (auto* chain = dynamic_cast<const X509ChainStore*>(KeyStore.get())) certs = TC_TRY(chain->GetChain());
  std::string raw = TC_TRY(kp.PrivateKey.SignPKCS1v15(Hash, si_digest));

  // Added after signing, which is fine because the signature covers the SignedInfo alone.
  createNamespacedElement(*sig, "SignatureValue")->SetText(crypto::Base64Encode(raw));
  xml::Element* x509 = createNamespacedElement(*createNamespacedElement(*sig, "KeyInfo"), "X509Data");
  for (const auto& c : certs) createNamespacedElement(*x509, "X509Certificate")->SetText(crypto::Base64Encode(c));
  return sig;
}

// Returns a signed copy with the Signature as its last child; el doesn't receive it.
core::Result<std::unique_ptr<xml::Element>> SigningContext::SignEnveloped(xml::Element& el) const {
  auto sig = TC_TRY(ConstructSignature(el, true));
  auto copy = el.Copy();
  copy->AddChild(std::move(sig));
  return copy;
}

// Signs the text's digest without any XML around it and returns the raw signature bytes, not
// Base64. Empty text is refused before the key store is asked for a key.
core::Result<std::string> SigningContext::SignString(std::string_view text) const {
  auto h = crypto::Digest(Hash, text);
  if (!h.ok()) return core::Errorf("error calculating hash: %v", h.error());
  if (text.empty()) return core::errors::New("zero length hash");
  if (!KeyStore) return core::errors::New("unable to fetch key for signing: no key store");
  auto kp = KeyStore->GetKeyPair();
  if (!kp.ok()) return core::Errorf("unable to fetch key for signing: %v", kp.error());
  auto sig = kp->PrivateKey.SignPKCS1v15(Hash, *h);
  if (!sig.ok()) return core::Errorf("error signing: %v", sig.error());
  return *sig;
}

}  // namespace local_tarvocloud::lib::xmldsig
