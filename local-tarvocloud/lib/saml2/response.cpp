/*
 * Turns an encoded SAML response into checked data. ValidateEncodedResponse decodes and parses the
 * text, checks the signature on the whole response, decrypts assertions in place, checks the
 * assertions' own signatures, and only then decodes the tree and has Validate check its fields.
 * RetrieveAssertionInfo runs all that and adds the conditions, name and attributes of the first
 * assertion. The steps work on one XML tree, in which verified or decrypted elements replace those
 * that arrived, so their order matters.
 */
#include "local-tarvocloud/lib/saml2/saml2.h"
#include "local-tarvocloud/lib/xmldsig/etreeutils/etreeutils.h"
#include "platform/core/fmt.h"
#include "platform/crypto/hash.h"
#include "platform/flate/flate.h"

namespace local_tarvocloud::lib::saml2 {

namespace eu = xmldsig::etreeutils;

// With an attribute set, Tag is the element that should carry it: "missing NotOnOrAfter attribute
// on SubjectConfirmationData element".
std::string ErrMissingElement::Message() const {
  if (!Attribute.empty()) return core::Sprintf("missing %s attribute on %s element", Attribute, Tag);
  return core::Sprintf("missing %s element", Tag);
}
// An empty Reason reads as "Unrecognized". For time checks Expected holds the current time and
// Actual the time in the message.
std::string ErrInvalidValue::Message() const {
  return core::Sprintf("%s %s value, Expected: %s, Actual: %s", Reason.empty() ? "Unrecognized" : Reason, Key, Expected,
                       Actual);
}
std::string ErrParsing::Message() const { return core::Sprintf("Error parsing %s tag value as type %s", Tag, Type); }

// Gives the first value only. An absent attribute and one with no values both give "", so callers
// can't tell them apart here; use find for that.
std::string Values::Get(const std::string& name) const {
  auto it = find(name);
  if (it == end() || it->second.Values.empty()) return "";
  return it->second.Values[0].Value;
}

namespace {

xml::ParseLimits Limits() { return xml::ParseLimits{.max_bytes = kMaxResponseSize}; }

}  // namespace

// Takes plain or deflated XML: the data is tried as XML first and inflated only if that fails. On
// success the document has a root, which callers rely on when they take it. Decrypted assertions
// come through here too.
core::Result<xml::Document> parseResponse(std::string_view data) {
  auto doc = xml::Parse(data, Limits());
  // A DOCTYPE is XML that is refused, not text that may be compressed.
  if (!doc.ok() && doc.error() == xml::ErrDoctypeNotAllowed) return doc.error();
  if (!doc.ok()) {
    // The cap applies to the inflated size, so a small compressed input can't grow without bound
    // in memory.
    auto inflated = flate::Inflate(data, kMaxResponseSize);
    if (!inflated.ok()) return inflated.error();
    doc = xml::Parse(*inflated, Limits());
    if (!doc.ok()) return doc.error();
  }
  if (!doc->Root()) return core::errors::New("unable to parse response");
  return std::move(*doc);
}

// Made afresh for each check, with the provider's own Clock handed on.
xmldsig::ValidationContext SAMLServiceProvider::validationContext() const {
  auto ctx = xmldsig::NewDefaultValidationContext(IDPCertificateStore);
  ctx.Clock = Clock;
  return ctx;
}

// Replaces each signed assertion in top by the element its signature check returned. Returns null
// if at least one is signed and none is unsigned, and ErrSignatureMissing if none is signed, which
// includes having no assertions. An error part way leaves top partly changed, so the caller must
// drop it.
core::Error SAMLServiceProvider::validateAssertionSignatures(xml::Element& top) const {
  // Collected before any change: the loop below removes and appends children, and a walk going on
  // meanwhile could meet its own replacements.
  std::vector<xml::Element*> found;
  TC_CHECK(eu::NSFindIterate(top, types::kAssertionNamespace, "Assertion", [&](const eu::NSContext&, xml::Element& e) {
    found.push_back(&e);
    return core::Error();
  }));
  int signed_count = 0, unsigned_count = 0;
  std::vector<std::unique_ptr<xml::Element>> removed;  // keeps pointers into them valid
  for (xml::Element* a : found) {
    // An assertion anywhere but directly under the response is refused, so one can't be tucked
    // inside another element. This also catches an assertion nested in one already removed.
    if (a->Parent() != &top)
      return core::Errorf("found assertion with unexpected parent element: %s", a->Parent() ? a->Parent()->tag : "");
    // The namespace declarations of the ancestors are gathered and carried into the detached copy;
    // prefixes declared only on the response would otherwise be unbound when the copy is checked
    // alone.
    auto ctx = eu::NSBuildParentContext(*a);
    if (!ctx.ok()) return core::Errorf("unable to detach unverified assertion: %v", ctx.error());
    auto detached = eu::NSDetatch(*ctx, *a);
    if (!detached.ok()) return core::Errorf("unable to detach unverified assertion: %v", detached.error());
    auto validated = validationContext().Validate(**detached);
    if (!validated.ok()) {
      if (validated.error() == xmldsig::ErrSignatureMissing) {
        // Only counted for now, because whether an unsigned assertion is acceptable depends on the
        // others and on the response's signature.
        unsigned_count++;
        continue;
      }
      return validated.error();
    }
    signed_count++;
    // From here on the tree holds what the validation returned, and later decoding reads that.
    // Replacements go to the end, yet order holds when all are signed: A, B becomes B, A' and then
    // A', B'.
    removed.push_back(top.RemoveChild(a));
    top.AddChild(std::move(*validated));
  }
  if (signed_count > 0 && unsigned_count > 0)
    return core::errors::New("invalid to have both signed and unsigned assertions");
  if (signed_count > 0) return nullptr;
  return xmldsig::ErrSignatureMissing;
}

// Replaces each EncryptedAssertion under top by the root of its decrypted XML. Results are
// appended, so an encrypted E before a plain P ends as P, then E's content, and P becomes the
// first assertion.
core::Error SAMLServiceProvider::decryptAssertions(xml::Element& top) const {
  std::vector<xml::Element*> found;
  TC_CHECK(eu::NSFindIterate(top, types::kAssertionNamespace, "EncryptedAssertion",
                             [&](const eu::NSContext&, xml::Element& e) {
                               found.push_back(&e);
                               return core::Error();
                             }));
  std::optional<DecryptionKeyPair> kp;
  std::vector<std::unique_ptr<xml::Element>> removed;
  for (xml::Element* ea : found) {
    if (ea->Parent() != &top)
      return core::Errorf("found encrypted assertion with unexpected parent element: %s",
                          ea->Parent() ? ea->Parent()->tag : "");
    auto ctx = eu::NSBuildParentContext(*ea);
    if (!ctx.ok()) return core::Errorf("unable to detach encrypted assertion: %v", ctx.error());
    auto detached = eu::NSDetatch(*ctx, *ea);
    if (!detached.ok()) return core::Errorf("unable to detach encrypted assertion: %v", detached.error());
    auto record = types::DecodeEncryptedAssertion(**detached);
    if (!record.ok()) return core::Errorf("unable to unmarshal encrypted assertion: %v", record.error());
    // The key pair is fetched at the first encrypted assertion and reused for the rest. A response
    // with none therefore needs no SPKeyStore.
    if (!kp) {
      auto got = getDecryptCert();
      if (!got.ok()) return core::Errorf("unable to get decryption certificate: %v", got.error());
      kp = std::move(*got);
    }
    auto plain = DecryptBytes(*record, *kp);
    if (!plain.ok()) return core::Errorf("unable to decrypt encrypted assertion: %v", plain.error());
    auto doc = parseResponse(*plain);
    if (!doc.ok()) return core::Errorf("unable to create element from decrypted assertion bytes: %v", doc.error());
    removed.push_back(top.RemoveChild(ea));
    top.AddChild(doc->TakeRoot());
  }
  return nullptr;
}

// A TLSCertKeyStore gives its whole certificate list, any other store a list of one; the first
// entry is the one checked here and compared in DecryptSymmetricKey.
core::Result<DecryptionKeyPair> SAMLServiceProvider::getDecryptCert() const {
  if (!SPKeyStore) return core::errors::New("no decryption certs available");
  DecryptionKeyPair kp;
  if (auto* tls = dynamic_cast<const xmldsig::TLSCertKeyStore*>(SPKeyStore.get())) {
    kp.Certificate = tls->Certificate;
    kp.PrivateKey = tls->PrivateKey;
  } else {
    auto got = SPKeyStore->GetKeyPair();
    if (!got.ok()) return core::Errorf("error getting keypair: %v", got.error());
    kp.Certificate = {got->Certificate};
    kp.PrivateKey = got->PrivateKey;
  }
  // The checks below are optional. Without them an expired or unparsable certificate still
  // decrypts, as only the private key does the work.
  if (!ValidateEncryptionCert) return kp;
  if (kp.Certificate.empty() || kp.Certificate[0].empty()) return core::errors::New("empty decryption cert");
  auto cert = crypto::ParseCertificate(kp.Certificate[0]);
  if (!cert.ok()) return core::Errorf("invalid x509 decryption cert: %v", cert.error());
  core::Time now = Now();
  // Both ends count as valid: a time equal to NotBefore or NotAfter passes.
  if (now.Before(cert->NotBefore()) || now.After(cert->NotAfter()))
    return core::errors::New("decryption cert is not valid at this time");
  return kp;
}

// At least one signature is required, on the response or on its assertions, unless
// SkipSignatureValidation is set. In that case decryption and the checks in Validate still run,
// and both SignatureValidated flags stay false.
core::Result<types::Response> SAMLServiceProvider::ValidateEncodedResponse(std::string_view encoded) const {
  // Measured before decoding, so oversized input is turned away before memory is spent on it.
  if (encoded.size() > kMaxEncodedResponseSize)
    return core::Errorf("encoded response larger than %d bytes", static_cast<int64_t>(kMaxEncodedResponseSize));
  std::string raw = TC_TRY(crypto::Base64Decode(encoded));
  xml::Document doc = TC_TRY(parseResponse(raw));
  std::unique_ptr<xml::Element> el = doc.TakeRoot();
  bool response_signed = false, assertions_signed = false;
  if (!SkipSignatureValidation) {
    // Must come before decryption: the response's signature covers the assertions in their
    // encrypted form, and replacing them would break its digest.
    auto v = validationContext().Validate(*el);
    if (v.ok()) {
      if (!*v) return core::errors::New("missing transformed response");
      // Goes on with the tree the validation returned, not the one that was parsed.
      el = std::move(*v);
      response_signed = true;
    } else if (v.error() != xmldsig::ErrSignatureMissing) {
      return v.error();
    }
  }
  TC_CHECK(decryptAssertions(*el));
  if (!SkipSignatureValidation) {
    // Runs after decryption because an encrypted assertion's own signature lies inside the
    // encrypted part.
    core::Error err = validateAssertionSignatures(*el);
    if (err == xmldsig::ErrSignatureMissing) {
      if (!response_signed) return core::errors::New("response and/or assertions must be signed");
    } else if (err) {
      return err;
    } else {
      assertions_signed = true;
    }
  }
  auto resp = types::DecodeResponse(*el);
  if (!resp.ok()) return core::Errorf("unable to unmarshal response: %v", resp.error());
  resp->SignatureValidated = response_signed;
  // One flag fits all, as a mix of signed and unsigned assertions was refused above.
  for (auto& a : resp->Assertions) a.SignatureValidated = assertions_signed;
  TC_CHECK(Validate(*resp));
  return std::move(*resp);
}

// Destination may be absent, but if present it must equal our consumer address exactly. Recipient,
// checked in Validate, has no such leeway.
core::Error SAMLServiceProvider::validateResponseAttributes(const types::Response& r) const {
  if (!r.Destination.empty() && r.Destination != AssertionConsumerServiceURL)
    return core::MakeError<ErrInvalidValue>("Destination", AssertionConsumerServiceURL, r.Destination);
  if (r.Version != "2.0") return core::MakeError<ErrInvalidValue>("SAML version", "2.0", r.Version, "Unsupported");
  return nullptr;
}

// Checks decoded fields and no signatures. The first failure ends it, and every assertion must
// pass, not just the first.
core::Error SAMLServiceProvider::Validate(const types::Response& r) const {
  TC_CHECK(validateResponseAttributes(r));
  if (r.Assertions.empty()) return core::MakeError<ErrMissingElement>("Assertion");
  if (!r.Issuer) return core::MakeError<ErrMissingElement>("Issuer");
  // With no IdentityProviderIssuer configured any issuer value passes, though the element itself
  // must be there; the same holds for each assertion below.
  if (!IdentityProviderIssuer.empty() && r.Issuer->Value != IdentityProviderIssuer)
    return core::MakeError<ErrInvalidValue>("Issuer", IdentityProviderIssuer, r.Issuer->Value);
  if (!r.Status) return core::MakeError<ErrMissingElement>("Status");
  if (!r.Status->StatusCode) return core::MakeError<ErrMissingElement>("StatusCode");
  if (r.Status->StatusCode->Value != kStatusCodeSuccess)
    return core::MakeError<ErrInvalidValue>("StatusCode", std::string(kStatusCodeSuccess), r.Status->StatusCode->Value);
  // Read once, so that all assertions are judged at the same moment.
  core::Time now = Now();
  for (const auto& a : r.Assertions) {
    if (!a.Issuer) return core::MakeError<ErrMissingElement>("Issuer");
    if (!IdentityProviderIssuer.empty() && a.Issuer->Value != IdentityProviderIssuer)
      return core::MakeError<ErrInvalidValue>("Issuer", IdentityProviderIssuer, a.Issuer->Value);
    if (!a.Subject) return core::MakeError<ErrMissingElement>("Subject");
    if (!a.Subject->SubjectConfirmation) return core::MakeError<ErrMissingElement>("SubjectConfirmation");
    const auto& sc = *a.Subject->SubjectConfirmation;
    if (sc.Method != kMethodBearer)
      return core::MakeError<ErrInvalidValue>("SubjectConfirmation", std::string(kMethodBearer), sc.Method,
                                              "Unsupported");
    if (!sc.SubjectConfirmationData) return core::MakeError<ErrMissingElement>("SubjectConfirmationData");
    const auto& d = *sc.SubjectConfirmationData;
    if (d.Recipient != AssertionConsumerServiceURL)
      return core::MakeError<ErrInvalidValue>("Recipient", AssertionConsumerServiceURL, d.Recipient);
    if (d.NotOnOrAfter.empty()) return core::MakeError<ErrMissingElement>("SubjectConfirmationData", "NotOnOrAfter");
    auto t = core::Time::ParseRFC3339(d.NotOnOrAfter);
    if (!t.ok()) return core::MakeError<ErrParsing>("NotOnOrAfter", d.NotOnOrAfter);
    // The deadline is stretched by the permitted clock skew. A time exactly at deadline plus skew
    // still passes; anything later is expired.
    if (now.After(t->Add(kMaxClockSkew)))
      return core::MakeError<ErrInvalidValue>("NotOnOrAfter", now.FormatRFC3339(), d.NotOnOrAfter, "Expired");
  }
  return nullptr;
}

// Has two outcomes besides success: an error refuses the assertion, while the flags in WarningInfo
// leave the decision to the caller. A wrong audience and a time within the skew only set flags, so
// callers must read them.
core::Result<WarningInfo> SAMLServiceProvider::VerifyAssertionConditions(const types::Assertion& a) const {
  WarningInfo w;
  core::Time now = Now();
  if (!a.Conditions) return core::MakeError<ErrMissingElement>("Conditions");
  const auto& c = *a.Conditions;
  if (c.NotBefore.empty()) return core::MakeError<ErrMissingElement>("Conditions", "NotBefore");
  auto nb = core::Time::ParseRFC3339(c.NotBefore);
  if (!nb.ok()) return core::MakeError<ErrParsing>("NotBefore", c.NotBefore);
  // Inside the skew a time is only flagged; beyond it the assertion is refused.
  if (now.Before(*nb)) w.InvalidTime = true;
  if (now.Before(nb->Add(-kMaxClockSkew)))
    return core::MakeError<ErrInvalidValue>("NotBefore", now.FormatRFC3339(), c.NotBefore, "Premature");
  // NotOnOrAfter may be left out, and then there is no upper limit; NotBefore is required.
  if (!c.NotOnOrAfter.empty()) {
    auto na = core::Time::ParseRFC3339(c.NotOnOrAfter);
    if (!na.ok()) return core::MakeError<ErrParsing>("NotOnOrAfter", c.NotOnOrAfter);
    // The end is exclusive: at exactly NotOnOrAfter the time is flagged, and at exactly
    // NotOnOrAfter plus the skew it is refused.
    if (!now.Before(*na)) w.InvalidTime = true;
    if (!now.Before(na->Add(kMaxClockSkew)))
      return core::MakeError<ErrInvalidValue>("NotOnOrAfter", now.FormatRFC3339(), c.NotOnOrAfter, "Expired");
  }
  // Every restriction must name us, though one matching audience within each is enough. With
  // AudienceURI A, the restrictions {A, B} and {B} set NotInAudience because of the second. No
  // restrictions set nothing, and one with an empty list always sets it.
  for (const auto& r : c.AudienceRestrictions) {
    bool ok = false;
    for (const auto& au : r.Audiences) ok = ok || au.Value == AudienceURI;
    if (!ok) {
      w.NotInAudience = true;
      break;
    }
  }
  w.OneTimeUse = c.OneTimeUse.has_value();
  if (c.ProxyRestriction) {
    saml2::ProxyRestriction p;
    p.Count = c.ProxyRestriction->Count;
    for (const auto& au : c.ProxyRestriction->Audience) p.Audience.push_back(au.Value);
    w.ProxyRestriction = std::move(p);
  }
  return w;
}

// Failures of ValidateEncodedResponse come back wrapped in ErrVerification; those found afterwards
// are returned as they are. Conditions, name, attributes and session times come from the first
// assertion, while info.Assertions carries all of them.
core::Result<AssertionInfo> SAMLServiceProvider::RetrieveAssertionInfo(std::string_view encoded) const {
  auto resp = ValidateEncodedResponse(encoded);
  if (!resp.ok()) return core::MakeError<ErrVerification>(resp.error());
  if (resp->Assertions.empty()) return core::MakeError<ErrMissingElement>("Assertion");
  AssertionInfo info;
  info.Assertions = resp->Assertions;
  info.ResponseSignatureValidated = resp->SignatureValidated;
  const types::Assertion& a = resp->Assertions[0];
  info.WarningInfo = TC_TRY(VerifyAssertionConditions(a));
  if (!a.Subject) return core::MakeError<ErrMissingElement>("Subject");
  if (!a.Subject->NameID) return core::MakeError<ErrMissingElement>("NameID");
  info.NameID = a.Subject->NameID->Value;
  if (!a.AttributeStatement) {
    if (!AllowMissingAttributes) return core::MakeError<ErrMissingElement>("AttributeStatement");
  } else {
    // Keyed by name, so of two attributes with the same name the later one replaces the earlier,
    // values and all.
    for (const auto& attr : a.AttributeStatement->Attributes) info.Values[attr.Name] = attr;
  }
  // Optional: without an AuthnStatement the session fields keep their defaults and the call still
  // succeeds.
  if (a.AuthnStatement) {
    info.AuthnInstant = a.AuthnStatement->AuthnInstant;
    info.SessionNotOnOrAfter = a.AuthnStatement->SessionNotOnOrAfter;
  }
  return info;
}

}  // namespace local_tarvocloud::lib::saml2
