/*
 * Turns a posted SAML response into a name, attributes and warnings, and builds the requests,
 * redirect URLs and metadata that a provider hands out. The caller fills the public fields of
 * SAMLServiceProvider first, then passes the encoded form value to RetrieveAssertionInfo. A failed
 * check comes back as one of the error types, while conditions left to the caller's judgement
 * arrive in WarningInfo. The request side signs with the key that GetSigningKey picks, and
 * decryption uses SPKeyStore. The methods are const, and the one thing they cache, the signing
 * context, has its own lock.
 */
#pragma once
// The SAML 2.0 service provider: reading posted responses, encrypted assertions,
// authentication requests and metadata.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "local-tarvocloud/lib/saml2/types/metadata.h"
#include "local-tarvocloud/lib/saml2/types/types.h"
#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "platform/core/error.h"
#include "platform/core/mutex.h"
#include "platform/core/result.h"
#include "platform/crypto/aes.h"
#include "platform/xml/xml.h"

namespace http {
// Declared only, because AuthRedirect takes them by reference; code that includes this header need
// not pull in the HTTP library.
class ResponseWriter;
class Request;
}  // namespace http

namespace local_tarvocloud::lib::saml2 {

inline constexpr std::string_view kStatusCodeSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
inline constexpr std::string_view kMethodBearer = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
inline constexpr std::string_view kBindingHTTPPost = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";
inline constexpr std::string_view kBindingHTTPRedirect = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";

// These name the cipher, not the key length: the tests decrypt data marked aes128-gcm or
// aes128-cbc with a 32-byte key.
inline constexpr std::string_view kMethodAES128GCM = "http://www.w3.org/2009/xmlenc11#aes128-gcm";
inline constexpr std::string_view kMethodAES128CBC = "http://www.w3.org/2001/04/xmlenc#aes128-cbc";
inline constexpr std::string_view kMethodAES256CBC = "http://www.w3.org/2001/04/xmlenc#aes256-cbc";
inline constexpr std::string_view kMethodRSAOAEP = "http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p";
inline constexpr std::string_view kMethodRSAOAEP2 = "http://www.w3.org/2009/xmlenc11#rsa-oaep";

// Bounds on what a browser may post: the encoded form value and the XML after inflating.
inline constexpr size_t kMaxEncodedResponseSize = 1 << 20;
// 2 << 20 is 2097152 bytes. It needs its own limit because deflated XML can be tiny when posted
// and huge once inflated.
inline constexpr size_t kMaxResponseSize = 2 << 20;
// The drift allowed between our clock and the identity provider's on validity times.
inline constexpr core::Duration kMaxClockSkew = 3 * core::Minute;

// An empty Attribute means that the element itself is absent: "missing Conditions element" against
// "missing NotBefore attribute on Conditions element".
struct ErrMissingElement : core::ErrorBase {
  std::string Tag, Attribute;
  ErrMissingElement(std::string t, std::string a = "") : Tag(std::move(t)), Attribute(std::move(a)) {}
  std::string Message() const override;
};
struct ErrInvalidValue : core::ErrorBase {
  std::string Key, Expected, Actual, Reason;
  ErrInvalidValue(std::string k, std::string e, std::string a, std::string r = "")
      : Key(std::move(k)), Expected(std::move(e)), Actual(std::move(a)), Reason(std::move(r)) {}
  std::string Message() const override;
};
// For time values only, since Type is set to the time format's name. The message names the tag and
// the type, not the text that failed to parse.
struct ErrParsing : core::ErrorBase {
  std::string Tag, Value, Type;
  ErrParsing(std::string t, std::string v) : Tag(std::move(t)), Value(std::move(v)), Type(types::kTimeFormatName) {}
  std::string Message() const override;
};
// Puts a prefix on the cause's text. Callers that need the kind of failure must go through Unwrap.
struct ErrVerification : core::ErrorBase {
  core::Error Cause;
  explicit ErrVerification(core::Error c) : Cause(std::move(c)) {}
  std::string Message() const override { return "error validating response: " + Cause.Message(); }
  core::Error Unwrap() const override { return Cause; }
};
// Message gives only Msg, so System has to be read from the field to be logged.
struct ErrSaml : core::ErrorBase {
  std::string Msg;
  core::Error System;
  explicit ErrSaml(std::string m, core::Error s = nullptr) : Msg(std::move(m)), System(std::move(s)) {}
  std::string Message() const override { return Msg.empty() ? "SAML error" : Msg; }
};

struct ProxyRestriction {
  int64_t Count = 0;
  std::vector<std::string> Audience;
};

// Findings that do not fail VerifyAssertionConditions. A caller that cares about the audience must
// test NotInAudience itself, as the result is still ok.
struct WarningInfo {
  bool OneTimeUse = false;
  std::optional<saml2::ProxyRestriction> ProxyRestriction;
  bool NotInAudience = false;
  // Set outside the stated validity window even when the clock skew lets the assertion pass.
  bool InvalidTime = false;
};

// Keyed by attribute name. Get returns empty text both for a missing name and for an attribute
// without values; use find to tell them apart.
class Values : public std::map<std::string, types::Attribute> {
 public:
  // The first value of the named attribute, or empty text.
  std::string Get(const std::string& name) const;
};

struct AssertionInfo {
  std::string NameID;
  saml2::Values Values;
  saml2::WarningInfo WarningInfo;
  std::optional<core::Time> AuthnInstant, SessionNotOnOrAfter;
  std::vector<types::Assertion> Assertions;
  // Speaks for the response's own signature. It stays false when only the assertion was signed,
  // which Assertions[i].SignatureValidated reports.
  bool ResponseSignatureValidated = false;
};

struct RequestedAuthnContext {
  std::string Comparison;
  std::vector<std::string> Contexts;
};

// The key pair that decrypts assertions: a certificate chain (own first) and its key.
struct DecryptionKeyPair {
  std::vector<std::string> Certificate;
  crypto::PrivateKey PrivateKey;
};

// The cipher of one encrypted assertion.
core::Result<std::string> DecryptBytes(const types::EncryptedAssertion& ea, const DecryptionKeyPair& kp);
core::Result<types::Assertion> Decrypt(const types::EncryptedAssertion& ea, const DecryptionKeyPair& kp);
// The content key travels RSA-encrypted inside the message; the private key of kp recovers it, and
// it then opens the assertion's data.
core::Result<crypto::AESKey> DecryptSymmetricKey(const types::EncryptedKey& ek, const DecryptionKeyPair& kp);
std::string debugKeyFp(std::string_view der);

// Set the fields before sharing an object between threads, because only signingContext_ is
// guarded.
class SAMLServiceProvider {
 public:
  // May carry a query of its own, which is kept in the built URLs.
  std::string IdentityProviderSSOURL;
  std::string IdentityProviderIssuer;
  // Compared with the response's Destination, when it has one, and with the Recipient of the
  // subject confirmation.
  std::string AssertionConsumerServiceURL;
  std::string ServiceProviderIssuer;
  bool SignAuthnRequests = false;
  std::string SignAuthnRequestsAlgorithm;
  std::shared_ptr<const xmldsig::Canonicalizer> SignAuthnRequestsCanonicalizer;
  std::optional<saml2::RequestedAuthnContext> RequestedAuthnContext;
  // When empty it matches no audience, so an assertion that restricts its audience gets
  // NotInAudience.
  std::string AudienceURI;
  std::shared_ptr<const xmldsig::X509CertificateStore> IDPCertificateStore;
  // This provider's persistent key pair (from settings): decrypts assertions, and signs
  // when SPSigningKeyStore is not set.
  std::shared_ptr<const xmldsig::X509KeyStore> SPKeyStore;
  std::shared_ptr<const xmldsig::X509KeyStore> SPSigningKeyStore;
  std::string NameIdFormat;
  bool ValidateEncryptionCert = false;
  // When true, unsigned responses are accepted and the other checks still run.
  bool SkipSignatureValidation = false;
  bool AllowMissingAttributes = false;
  std::shared_ptr<const xmldsig::Clock> Clock;

  core::Result<AssertionInfo> RetrieveAssertionInfo(std::string_view encoded) const;
  core::Result<types::Response> ValidateEncodedResponse(std::string_view encoded) const;
  core::Error Validate(const types::Response& r) const;
  core::Result<WarningInfo> VerifyAssertionConditions(const types::Assertion& a) const;

  core::Result<xml::Document> BuildAuthRequestDocument() const;
  core::Result<xml::Document> BuildAuthRequestDocumentNoSig() const;
  core::Result<std::string> BuildAuthRequest() const;
  core::Result<std::string> BuildAuthURLFromDocument(std::string_view relay_state, const xml::Document& doc) const;
  // Signs the query rather than the XML, so pass a document from BuildAuthRequestDocumentNoSig.
  core::Result<std::string> BuildAuthURLRedirect(std::string_view relay_state, const xml::Document& doc) const;
  core::Result<std::string> BuildAuthURL(std::string_view relay_state) const;
  // Sends the browser to the sign-in address with a 302; on failure nothing is written.
  // Defined in local_tarvocloud_lib_saml2_http.
  core::Error AuthRedirect(http::ResponseWriter& w, http::Request& r, std::string_view relay_state) const;
  core::Result<std::unique_ptr<xml::Element>> SignAuthnRequest(const xml::Element& el) const;
  std::shared_ptr<const xmldsig::SigningContext> SigningContext() const;
  // Null when neither store is set; Metadata then fails with "no SP signing certificate".
  std::shared_ptr<const xmldsig::X509KeyStore> GetSigningKey() const {
    return SPSigningKeyStore ? SPSigningKeyStore : SPKeyStore;
  }
  // Does not look at SPSigningKeyStore, so identity providers must encrypt to the SPKeyStore
  // certificate.
  std::shared_ptr<const xmldsig::X509KeyStore> GetEncryptionKey() const { return SPKeyStore; }
  core::Result<types::EntityDescriptor> Metadata() const;
  core::Result<std::string> GetSigningCertBytes() const;
  core::Result<std::string> GetEncryptionCertBytes() const;

 private:
  core::Time Now() const { return Clock ? Clock->Now() : core::Now(); }
  xmldsig::ValidationContext validationContext() const;
  core::Result<DecryptionKeyPair> getDecryptCert() const;
  // An assertion's own signature may lie inside the cipher, so it can be checked only after
  // decryption.
  core::Error decryptAssertions(xml::Element& top) const;
  core::Error validateAssertionSignatures(xml::Element& top) const;
  core::Error validateResponseAttributes(const types::Response& r) const;
  core::Result<xml::Document> buildAuthnRequest(bool allow_sign) const;
  core::Result<std::string> buildAuthURL(std::string_view relay, std::string_view binding,
                                         const xml::Document& doc) const;

  // Mutable so that the const SigningContext() can lock it and store the context.
  mutable core::SharedMutex signingContextMu_;
  mutable std::shared_ptr<const xmldsig::SigningContext> signingContext_ TC_GUARDED_BY(signingContextMu_);
};

// Reads XML bytes, inflating them first when they are not XML.
core::Result<xml::Document> parseResponse(std::string_view data);

}  // namespace local_tarvocloud::lib::saml2
