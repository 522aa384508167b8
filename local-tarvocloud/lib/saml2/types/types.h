/*
 * The records mirror the nesting of the SAML elements they are read from. An optional field tells
 * an absent element from one that is present but empty, and strings are empty when their source is
 * missing. The decoders declared at the end build whole records by value, so a result does not
 * depend on the tree afterwards. Checking times, audiences and signatures is left to the code that
 * uses the records.
 */
#pragma once
// Records of SAML responses, assertions and encrypted assertions, read from the tree.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::lib::saml2::types {

inline constexpr std::string_view kProtocolNamespace = "urn:oasis:names:tc:SAML:2.0:protocol";
inline constexpr std::string_view kAssertionNamespace = "urn:oasis:names:tc:SAML:2.0:assertion";

struct Issuer {
  std::string Value;
};
struct StatusCode {
  std::string Value;
};
struct Status {
  // The types:: qualifier is needed wherever a field shares its type's name, because the field
  // would otherwise change what that name means inside the struct.
  std::optional<types::StatusCode> StatusCode;
};
struct NameID {
  std::string Value;
};
struct SubjectConfirmationData {
  // NotOnOrAfter is the raw attribute text, so a malformed time is not caught while decoding.
  std::string NotOnOrAfter, Recipient, InResponseTo;
};
struct SubjectConfirmation {
  std::string Method;
  std::optional<types::SubjectConfirmationData> SubjectConfirmationData;
};
struct Subject {
  std::optional<types::NameID> NameID;
  std::optional<types::SubjectConfirmation> SubjectConfirmation;
};
struct Audience {
  std::string Value;
};
struct AudienceRestriction {
  std::vector<Audience> Audiences;
};
// Carries no data: the engaged optional in Conditions is what records that the element was there.
struct OneTimeUse {};
struct ProxyRestriction {
  // Stays 0 when the attribute is absent, so a missing Count and an explicit "0" look the same.
  int64_t Count = 0;
  std::vector<types::Audience> Audience;
};
struct Conditions {
  // Both bounds are unparsed text, unlike Assertion::IssueInstant, and empty means that no bound
  // was given.
  std::string NotBefore, NotOnOrAfter;
  std::vector<AudienceRestriction> AudienceRestrictions;
  std::optional<types::OneTimeUse> OneTimeUse;
  std::optional<types::ProxyRestriction> ProxyRestriction;
};
struct AttributeValue {
  std::string Type, Value;
};
struct Attribute {
  std::string FriendlyName, Name, NameFormat;
  std::vector<AttributeValue> Values;
};
struct AttributeStatement {
  std::vector<Attribute> Attributes;
};
struct AuthnContextClassRef {
  std::string Value;
};
struct AuthnContext {
  std::optional<types::AuthnContextClassRef> AuthnContextClassRef;
};
struct AuthnStatement {
  // Absent times stay nullopt, so a missing session end is not mistaken for a default time.
  std::optional<core::Time> AuthnInstant, SessionNotOnOrAfter;
  types::AuthnContext AuthnContext;
};
struct Assertion {
  std::string Version, ID;
  core::Time IssueInstant;
  std::optional<types::Issuer> Issuer;
  std::string Signature;  // raw inner XML, not interpreted
  std::optional<types::Subject> Subject;
  std::optional<types::Conditions> Conditions;
  std::optional<types::AttributeStatement> AttributeStatement;
  std::optional<types::AuthnStatement> AuthnStatement;
  // Decoding leaves this false. It has to be set separately once a signature has been verified,
  // and must not be inferred from a non-empty Signature.
  bool SignatureValidated = false;
};

struct DigestMethod {
  std::string Algorithm;
};
struct EncryptionMethod {
  std::string Algorithm;
  types::DigestMethod DigestMethod;
};
struct EncryptedKey {
  std::string X509Data;
  std::string CipherValue;
  types::EncryptionMethod EncryptionMethod;
};
struct EncryptedAssertion {
  types::EncryptionMethod EncryptionMethod;
  // Read from the KeyInfo inside EncryptedData, while DetEncryptedKey comes from an EncryptedKey
  // placed next to EncryptedData. Either is a record of empty strings when its element is missing.
  types::EncryptedKey EncryptedKey;
  types::EncryptedKey DetEncryptedKey;
  std::string CipherValue;
};

struct Response {
  std::string ID, InResponseTo, Destination, Version;
  core::Time IssueInstant;
  std::optional<types::Status> Status;
  std::optional<types::Issuer> Issuer;
  // After DecodeResponse, this list and EncryptedAssertions hold at most one entry between them,
  // and possibly none, so check before taking the first.
  std::vector<Assertion> Assertions;
  std::vector<types::EncryptedAssertion> EncryptedAssertions;
  bool SignatureValidated = false;
};

// The fixed name of the time form that parsing errors carry.
inline constexpr std::string_view kTimeFormatName = "RFC3339";

// Each reads a detached element. Elements a record holds once (Issuer, Status, Subject,
// NameID, Conditions, ...) and a response's assertions are refused when repeated: which of
// two would count is exactly what a forged document plays with.
core::Result<Response> DecodeResponse(const xml::Element& el);
core::Result<Assertion> DecodeAssertion(const xml::Element& el);
core::Result<EncryptedAssertion> DecodeEncryptedAssertion(const xml::Element& el);

}  // namespace local_tarvocloud::lib::saml2::types
