/*
 * Makes SAML login requests, the addresses that carry them and the provider's own metadata. A
 * request is built as an XML tree, signed inside the tree when signing is on, then deflated,
 * Base64-encoded and put into the query of the identity provider's address. The redirect binding
 * signs the query text instead, in buildAuthURL. Both kinds of signature share one signing
 * context, built on first use and kept under signingContextMu_.
 */
#include <algorithm>

#include "local-tarvocloud/lib/saml2/saml2.h"
#include "local-tarvocloud/lib/saml2/uuid/uuid.h"
#include "platform/core/fmt.h"
#include "platform/core/mutex.h"
#include "platform/crypto/hash.h"
#include "platform/flate/flate.h"
#include "platform/url/url.h"

namespace local_tarvocloud::lib::saml2 {

// Lookups after the first take just the reader lock. The key store, algorithm and canonicalizer
// are read once, when the context is built, so changing those fields later has no effect on a
// provider that has already signed.
std::shared_ptr<const xmldsig::SigningContext> SAMLServiceProvider::SigningContext() const {
  {
    core::ReaderLock lock(signingContextMu_);
    if (signingContext_) return signingContext_;
  }
  core::WriterLock lock(signingContextMu_);
  // Another thread may have built the context between the release of the reader lock and the grant
  // of the writer lock; without this second look it would be replaced.
  if (signingContext_) return signingContext_;
  auto ctx = std::make_shared<xmldsig::SigningContext>(xmldsig::NewDefaultSigningContext(GetSigningKey()));
  (void)ctx->SetSignatureMethod(SignAuthnRequestsAlgorithm);  // an unknown one leaves RSA-SHA256
  if (SignAuthnRequestsCanonicalizer) ctx->Canonicalizer = SignAuthnRequestsCanonicalizer;
  // Stored only once fully configured, since readers use it after dropping the lock.
  signingContext_ = ctx;
  return signingContext_;
}

// Returns a signed copy and leaves el as it was. The signature is computed over a tree that does
// not hold it yet, and then inserted, which matches an enveloped signature: the verifier takes the
// signature out before digesting.
core::Result<std::unique_ptr<xml::Element>> SAMLServiceProvider::SignAuthnRequest(const xml::Element& el) const {
  auto ctx = SigningContext();
  auto work = el.Copy();
  auto sig = TC_TRY(ctx->ConstructSignature(*work, true));
  auto copy = work->Copy();
  auto kids = copy->ChildElements();
  // The SAML schema wants Signature right after Issuer, which buildAuthnRequest makes the first
  // child element. ChildIndex counts among all children, so with Issuer at index 0 the signature
  // goes in at 1; with no child elements it goes at the end.
  size_t pos = kids.empty() ? copy->Children().size() : static_cast<size_t>(copy->ChildIndex(kids[0])) + 1;
  copy->InsertChild(pos, std::move(sig));
  return copy;
}

// allow_sign false leaves the tree unsigned even when SignAuthnRequests is set; true signs only if
// that setting is on.
core::Result<xml::Document> SAMLServiceProvider::buildAuthnRequest(bool allow_sign) const {
  auto id = uuid::NewV4();
  if (!id.ok()) return core::Errorf("unable to make a request identifier: %v", id.error());
  auto req = std::make_unique<xml::Element>("samlp:AuthnRequest");
  req->CreateAttr("xmlns:samlp", types::kProtocolNamespace);
  req->CreateAttr("xmlns:saml", types::kAssertionNamespace);
  // An XML ID may not begin with a digit, and a UUID may, hence the underscore.
  req->CreateAttr("ID", "_" + id->String());
  req->CreateAttr("Version", "2.0");
  req->CreateAttr("ProtocolBinding", kBindingHTTPPost);
  req->CreateAttr("AssertionConsumerServiceURL", AssertionConsumerServiceURL);
  // Fields are taken in UTC because the text below ends in a literal Z; fractions of a second are
  // dropped.
  core::Civil c = Now().UTC().Fields();
  req->CreateAttr("IssueInstant",
                  core::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second));
  req->CreateAttr("Destination", IdentityProviderSSOURL);
  req->CreateElement("saml:Issuer")
      ->SetText(ServiceProviderIssuer.empty() ? IdentityProviderIssuer : ServiceProviderIssuer);
  xml::Element* policy = req->CreateElement("samlp:NameIDPolicy");
  policy->CreateAttr("AllowCreate", "true");
  policy->CreateAttr("Format", NameIdFormat);
  if (RequestedAuthnContext) {
    xml::Element* rac = req->CreateElement("samlp:RequestedAuthnContext");
    rac->CreateAttr("Comparison", RequestedAuthnContext->Comparison);
    for (const auto& ctx : RequestedAuthnContext->Contexts)
      rac->CreateElement("saml:AuthnContextClassRef")->SetText(ctx);
  }
  xml::Document doc;
  if (SignAuthnRequests && allow_sign)
    doc.SetRoot(TC_TRY(SignAuthnRequest(*req)));
  else
    doc.SetRoot(std::move(req));
  return doc;
}

core::Result<xml::Document> SAMLServiceProvider::BuildAuthRequestDocument() const { return buildAuthnRequest(true); }
core::Result<xml::Document> SAMLServiceProvider::BuildAuthRequestDocumentNoSig() const {
  return buildAuthnRequest(false);
}
core::Result<std::string> SAMLServiceProvider::BuildAuthRequest() const {
  return xml::Write(TC_TRY(BuildAuthRequestDocument()));
}

// The binding decides only whether the query gets a signature of its own; doc is sent as it is,
// with any signature it already holds. The message is deflated first and Base64-encoded after.
core::Result<std::string> SAMLServiceProvider::buildAuthURL(std::string_view relay, std::string_view binding,
                                                            const xml::Document& doc) const {
  url::URL u = TC_TRY(url::Parse(IdentityProviderSSOURL));
  auto packed = flate::Deflate(xml::Write(doc));
  if (!packed.ok()) return core::Errorf("unable to compress authentication request: %v", packed.error());
  std::string request = crypto::Base64Encode(*packed);
  // Starts from the parameters already in the configured address, so an address ending in
  // ?tenant=7 keeps that one beside those added here.
  url::Values params = u.Query();
  params.Add("SAMLRequest", request);
  if (!relay.empty()) params.Add("RelayState", std::string(relay));
  if (SignAuthnRequests && binding == kBindingHTTPRedirect) {
    auto ctx = SigningContext();
    std::string alg = xmldsig::signatureIdentifierByHash(ctx->Hash);
    params.Add("SigAlg", alg);
    // Only these three, in this order, are signed; the address's own parameters are not.
    std::string text = "SAMLRequest=" + url::QueryEscape(request);
    // An empty relay is left out of the signed text just as it is left out of the parameters; the
    // two must agree or the receiver's check fails. Values are escaped here because the signature
    // covers the escaped form: a + from Base64 is signed as %2B.
    if (!relay.empty()) text += "&RelayState=" + url::QueryEscape(relay);
    text += "&SigAlg=" + url::QueryEscape(alg);
    auto sig = ctx->SignString(text);
    if (!sig.ok()) return core::Errorf("unable to sign query string of redirect URL: %v", sig.error());
    params.Add("Signature", crypto::Base64Encode(*sig));
  }
  u.raw_query = params.Encode();
  return u.String();
}

// Adds no SigAlg or Signature to the query, whatever the signing settings.
core::Result<std::string> SAMLServiceProvider::BuildAuthURLFromDocument(std::string_view relay,
                                                                        const xml::Document& doc) const {
  return buildAuthURL(relay, kBindingHTTPPost, doc);
}
core::Result<std::string> SAMLServiceProvider::BuildAuthURLRedirect(std::string_view relay,
                                                                    const xml::Document& doc) const {
  return buildAuthURL(relay, kBindingHTTPRedirect, doc);
}
// The document comes from BuildAuthRequestDocument, so when signing is on the signature travels
// inside the XML and not in the query.
core::Result<std::string> SAMLServiceProvider::BuildAuthURL(std::string_view relay) const {
  return BuildAuthURLFromDocument(relay, TC_TRY(BuildAuthRequestDocument()));
}

// Needs both certificates: if either the signing or the encryption one can't be had, there is no
// metadata at all. The validity set below is 168 hours, that is seven days from the call.
core::Result<types::EntityDescriptor> SAMLServiceProvider::Metadata() const {
  std::string signing = TC_TRY(GetSigningCertBytes());
  std::string encryption = TC_TRY(GetEncryptionCertBytes());
  types::EntityDescriptor e;
  // Metadata validity follows the wall clock, not the provider's clock.
  e.ValidUntil = core::Now().UTC().Add(168 * core::Hour);
  e.EntityID = ServiceProviderIssuer;
  types::SPSSODescriptor d;
  d.AuthnRequestsSigned = SignAuthnRequests;
  // Tells the identity provider what ValidateEncodedResponse will do, as both follow
  // SkipSignatureValidation.
  d.WantAssertionsSigned = !SkipSignatureValidation;
  d.ProtocolSupportEnumeration = std::string(types::kProtocolNamespace);
  types::KeyDescriptor sign_key;
  sign_key.Use = "signing";
  sign_key.KeyInfo.X509Data.X509Certificates.push_back({crypto::Base64Encode(signing)});
  types::KeyDescriptor enc_key;
  enc_key.Use = "encryption";
  enc_key.KeyInfo.X509Data.X509Certificates.push_back({crypto::Base64Encode(encryption)});
  // These are the methods DecryptBytes can open. Keep the two in step, or identity providers may
  // pick one that fails on arrival.
  for (auto alg : {kMethodAES128GCM, kMethodAES128CBC, kMethodAES256CBC})
    enc_key.EncryptionMethods.push_back(types::EncryptionMethod{std::string(alg), {}});
  d.KeyDescriptors = {sign_key, enc_key};
  d.AssertionConsumerServices.push_back(
      types::IndexedEndpoint{std::string(kBindingHTTPPost), AssertionConsumerServiceURL, 1});
  e.SPSSODescriptor = std::move(d);
  return e;
}

// Reads from the store GetSigningKey picks, while GetEncryptionCertBytes reads SPKeyStore
// directly, so the two may return different certificates. No store, a failing store and an empty
// certificate each give an ErrSaml.
core::Result<std::string> SAMLServiceProvider::GetSigningCertBytes() const {
  auto store = GetSigningKey();
  if (!store) return core::MakeError<ErrSaml>("no SP signing certificate");
  auto kp = store->GetKeyPair();
  if (!kp.ok()) return core::MakeError<ErrSaml>("no SP signing certificate", kp.error());
  if (kp->Certificate.empty()) return core::MakeError<ErrSaml>("empty SP signing certificate");
  return kp->Certificate;
}

core::Result<std::string> SAMLServiceProvider::GetEncryptionCertBytes() const {
  if (!SPKeyStore) return core::MakeError<ErrSaml>("no SP encryption certificate");
  auto kp = SPKeyStore->GetKeyPair();
  if (!kp.ok()) return core::MakeError<ErrSaml>("no SP encryption certificate", kp.error());
  if (kp->Certificate.empty()) return core::MakeError<ErrSaml>("empty SP encryption certificate");
  return kp->Certificate;
}

}  // namespace local_tarvocloud::lib::saml2
