/*
 * Checks the service provider from both sides against xmlsec1 and openssl, and its single rules
 * without those tools. String helpers build a response with empty signature templates,
 * SAMLTest::Sign has xmlsec1 fill them in, and the tests then alter, encrypt or re-time the text
 * before giving it to RetrieveAssertionInfo. The other way round, xmlsec1 verifies a request that
 * the provider signed. The ResponseChecks tests turn signature checks off, which lets them edit
 * the XML freely and compare whole error texts.
 */
#include "local-tarvocloud/lib/saml2/saml2.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/lib/saml2/uuid/uuid.h"
#include "local-tarvocloud/lib/xmldsig/oracle_test.h"
#include "platform/crypto/aes.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/flate/flate.h"
#include "platform/http/httptest/httptest.h"
#include "platform/url/url.h"
#include "testing/require/require.h"

namespace local_tarvocloud::lib::saml2 {
namespace {

namespace dsig = xmldsig;
// Used as the provider's own address and as both Destination and Recipient in the built XML, so
// the unedited responses match.
constexpr char kACS[] = "https://cloud.example/api/v1/users/loginBySAML";

// A signature template: DigestValue, SignatureValue and X509Data are left empty for xmlsec1 to
// fill in. The reference points at the element whose ID is ref, and the enveloped-signature
// transform leaves the signature itself out of the digest, without which it could not sit inside
// the element it signs.
std::string Sig(const std::string& ref) {
  return "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
         "<ds:Reference URI=\"#" +
         ref +
         "\"><ds:Transforms>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms>"
         "<ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference>"
         "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature>";
}

// The two times go to different places: not_before to Conditions, and not_after to the subject
// confirmation. Conditions gets no end time here, so a test that needs one has to edit it in. The
// element declares its own saml prefix, which lets it be cut out and placed elsewhere.
std::string Assertion(const std::string& id, const std::string& user, bool sig, const std::string& not_before,
                      const std::string& not_after = "2099-01-01T00:00:00Z") {
  return "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" + id +
         "\" Version=\"2.0\" IssueInstant=\"2024-01-01T00:00:00Z\"><saml:Issuer>https://idp.example</saml:Issuer>" +
         (sig ? Sig(id) : "") + "<saml:Subject><saml:NameID>" + user +
         "</saml:NameID><saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
         "<saml:SubjectConfirmationData NotOnOrAfter=\"" +
         not_after + "\" Recipient=\"" + kACS +
         "\"/></saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore=\"" + not_before +
         "\"/><saml:AttributeStatement><saml:Attribute Name=\"name\"><saml:AttributeValue>Ann</saml:AttributeValue>"
         "</saml:Attribute><saml:Attribute Name=\"DODE_CUSTOMER_ID\"><saml:AttributeValue>42</saml:AttributeValue>"
         "</saml:Attribute></saml:AttributeStatement></saml:Assertion>";
}

// The inner text goes in unchanged after the status, so it can be one assertion, several, an
// encrypted one or some other element. The response ID is "resp1", which is what its signature
// refers to.
std::string Response(const std::string& inner, bool sig) {
  return std::string(
             "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"resp1\" "
             "Version=\"2.0\" IssueInstant=\"2024-01-01T00:00:00Z\" Destination=\"") +
         kACS +
         "\"><saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://idp.example</saml:Issuer>" +
         (sig ? Sig("resp1") : "") +
         "<samlp:Status><samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></samlp:Status>" +
         inner + "</samlp:Response>";
}

// Holds a provider that accepts one identity provider certificate, made anew for each test in a
// temporary directory. Tests may change sp freely, as each one gets its own.
class SAMLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE(oracle::Have("xmlsec1") && oracle::Have("openssl"), "xmlsec1 or openssl missing");
    auto r = dir.Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=idp");
    ASSERT_EQ(r.status, 0) << r.out;
    auto store = dsig::LoadKeyStorePEM(dir.Read("key.pem"), dir.Read("cert.pem"));
    ASSERT_TRUE(store.ok());
    auto trust = std::make_shared<dsig::MemoryX509CertificateStore>();
    // The self-signed certificate just made is the only root, so a signature verifies only if it
    // was made with key.pem.
    trust->Roots = {*(*store)->Leaf};
    sp.IDPCertificateStore = trust;
    sp.IdentityProviderIssuer = "https://idp.example";
    sp.AssertionConsumerServiceURL = kACS;
    // A key pair unrelated to the identity provider's, used for decrypting assertions and signing
    // requests.
    sp.SPKeyStore = dsig::RandomKeyStoreForTest();
  }
  // Signs every template Signature with xmlsec1, innermost (assertion) first.
  std::string Sign(std::string xml, bool assertion, bool response) {
    dir.Write("t.xml", xml);
    // The response's digest covers the assertion with its signature filled in. Signing the
    // assertion second would change those bytes and break the response signature.
    if (assertion) {
      // Without a DTD xmlsec1 does not know that ID is an identifier, so --id-attr has to say so
      // before a reference such as "#a1" can be resolved. The path selects only a Signature that
      // is a direct child of an Assertion.
      auto r = dir.Run(
          "xmlsec1 --sign --privkey-pem key.pem,cert.pem --id-attr:ID "
          "urn:oasis:names:tc:SAML:2.0:assertion:Assertion --node-xpath "
          "\"//*[local-name()='Assertion']/*[local-name()='Signature']\" --output t.xml t.xml");
      EXPECT_EQ(r.status, 0) << r.out;
    }
    if (response) {
      auto r = dir.Run(
          "xmlsec1 --sign --privkey-pem key.pem,cert.pem --id-attr:ID "
          "urn:oasis:names:tc:SAML:2.0:protocol:Response --node-xpath "
          "\"/*/*[local-name()='Signature']\" --output t.xml t.xml");
      EXPECT_EQ(r.status, 0) << r.out;
    }
    return dir.Read("t.xml");
  }
  static std::string B64(const std::string& s) { return crypto::Base64Encode(s); }
  // Gives "ok" for an accepted response, so a forgery that gets through shows up as text without
  // the wanted error.
  static std::string Err(const core::Result<AssertionInfo>& r) { return r.ok() ? "ok" : r.error().Message(); }
  static std::string Cut(std::string s, const std::string& from, const std::string& to, const std::string& with) {
    auto a = s.find(from), b = s.find(to, a);
    return s.replace(a, b + to.size() - a, with);
  }

  oracle::TempDir dir;
  SAMLServiceProvider sp;
};

TEST_F(SAMLTest, XmlsecSignedResponsesValidate) {
  struct Case {
    bool assertion_sig, response_sig;
  };
  // Signature on the response, on the assertion, and on both; any of the three is enough for
  // acceptance.
  for (Case c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
    std::string xml =
        Sign(Response(Assertion("a1", "ann@example.com", c.assertion_sig, "2020-01-01T00:00:00Z"), c.response_sig),
             c.assertion_sig, c.response_sig);
    // The same XML is posted plain and deflated, as the reader has to take either form.
    for (std::string posted : {B64(xml), B64(*flate::Deflate(xml))}) {
      auto info = sp.RetrieveAssertionInfo(posted);
      ASSERT_TRUE(info.ok()) << info.error().Message();
      EXPECT_EQ(info->NameID, "ann@example.com");
      EXPECT_EQ(info->Values.Get("name"), "Ann");
      EXPECT_EQ(info->Values.Get("DODE_CUSTOMER_ID"), "42");
      // The two flags are independent: each tells whether that element's own signature was
      // checked, not whether the content was covered by some other one.
      EXPECT_EQ(info->ResponseSignatureValidated, c.response_sig);
      EXPECT_EQ(info->Assertions[0].SignatureValidated, c.assertion_sig);
    }
  }
}

TEST_F(SAMLTest, ForgeriesAreRefused) {
  // Two genuine starting points. In a_signed only the assertion is covered, so text around it can
  // change unnoticed by the signature; in r_signed the whole response is covered, so any insertion
  // must break it.
  std::string a_signed =
      Sign(Response(Assertion("a1", "ann@example.com", true, "2020-01-01T00:00:00Z"), false), true, false);
  std::string r_signed =
      Sign(Response(Assertion("a1", "ann@example.com", false, "2020-01-01T00:00:00Z"), true), false, true);
  std::string evil = Assertion("evil", "root@example.com", false, "2020-01-01T00:00:00Z");
  // Shares the ID "a1" with the signed assertion, so a signature moved onto it still has a
  // reference that resolves.
  std::string evil_same_id = Assertion("a1", "root@example.com", false, "2020-01-01T00:00:00Z");
  // The closing tag is 17 characters long, hence the + 17 to include it. The piece carries its own
  // namespace declarations, and exclusive canonicalisation ignores unused ones from outside, so
  // its signature still holds inside another parent.
  auto signed_assertion = [&] {
    auto a = a_signed.find("<saml:Assertion"), b = a_signed.find("</saml:Assertion>") + 17;
    return a_signed.substr(a, b - a);
  }();
  // The closing tag here is 15 characters. This is the bare signature, for attaching to an
  // assertion it was not made for.
  auto original_sig = [&] {
    auto a = signed_assertion.find("<ds:Signature"), b = signed_assertion.find("</ds:Signature>") + 15;
    return signed_assertion.substr(a, b - a);
  }();
  struct Case {
    const char* name;
    std::string xml;
    std::string want;  // a part of the error text
  };
  // The cases change signed bytes, put unsigned content beside signed content, or keep a genuine
  // signed assertion in a place where it is not the one being read. The last kind matters most:
  // the signature is real there, so the refusal has to rest on the position, as in "unexpected
  // parent element: Extensions". In the DOCTYPE cases the XML declaration is cut where the DOCTYPE
  // goes in front, since a declaration may stand only at the very start.
  Case cases[] = {
      {"signatures stripped", Cut(a_signed, "<ds:Signature", "</ds:Signature>", ""),
       "response and/or assertions must be signed"},
      {"tampered name", Cut(a_signed, "ann@", "@", "root@"), "Signature could not be verified"},
      {"comment in NameID", Cut(a_signed, "ann@", "@", "ann<!---->@"), "Signature could not be verified"},
      {"evil assertion beside a signed one",
       Cut(a_signed, "<samlp:Status>", "</samlp:Status>",
           "<samlp:Status><samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:"
           "2.0:status:Success\"/></samlp:Status>" +
               evil),
       "invalid to have both signed and unsigned assertions"},
      {"signed assertion wrapped in an extension",
       Response("<samlp:Extensions>" + signed_assertion + "</samlp:Extensions>" + evil, false),
       "unexpected parent element: Extensions"},
      {"signed assertion inside the evil one",
       Response(Cut(evil, "<saml:Subject>", "<saml:Subject>",
                    "<saml:Advice>" + signed_assertion + "</saml:Advice><saml:Subject>"),
                false),
       "unexpected parent element"},
      {"signature moved onto an assertion with the same ID",
       Response(Cut(evil_same_id, "<saml:Subject>", "<saml:Subject>", original_sig + "<saml:Subject>"), false),
       "Signature could not be verified"},
      {"two signed assertions",
       Cut(a_signed, "</samlp:Status>", "</samlp:Status>", "</samlp:Status>" + signed_assertion),
       "repeated element Assertion"},
      {"evil assertion added to a signed response",
       Cut(r_signed, "</samlp:Status>", "</samlp:Status>", "</samlp:Status>" + evil),
       "Signature could not be verified"},
      {"signed response, repeated issuer",
       Cut(r_signed, "<samlp:Status>", "<samlp:Status>",
           "<saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">x</saml:Issuer><samlp:Status>"),
       "Signature could not be verified"},
      {"doctype", "<!DOCTYPE r [<!ENTITY x \"y\">]>" + Cut(a_signed, "<?xml", "?>", ""),
       "error validating response: XML syntax error: DOCTYPE is not allowed"},
      {"doctype after the declaration", Cut(a_signed, "?>", "?>", "?><!DOCTYPE r [<!ENTITY x \"y\">]>"),
       "error validating response: XML syntax error: DOCTYPE is not allowed"},
      {"doctype, compressed", *flate::Deflate("<!DOCTYPE r>" + Cut(a_signed, "<?xml", "?>", "")),
       "error validating response: XML syntax error: DOCTYPE is not allowed"},
      {"top element is a signed assertion", signed_assertion, "found assertion with unexpected parent element: "},
  };
  for (const auto& c : cases) {
    // Only a part of the error is compared. An accepted forgery yields "ok", which contains none
    // of the wanted texts, so it fails too.
    std::string got = Err(sp.RetrieveAssertionInfo(B64(c.xml)));
    EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(SAMLTest, ValidityTimesAllowASmallSkew) {
  // Makes a clock that stands still at the given Unix time, so the results do not depend on how
  // long the test runs.
  auto fixed = [](int64_t unix) {
    struct C : core::Clock {
      core::Time t;
      core::Time Now() const override { return t; }
      bool Sleep(core::Duration, std::stop_token) const override { return true; }
    };
    auto c = std::make_shared<C>();
    c->t = core::Time::Unix(unix);
    return std::make_shared<dsig::Clock>(c);
  };
  // An hour ahead of real time. If the code read the system clock instead of sp.Clock, it would
  // find the assertion 3600 seconds early, far past the skew of 180, and the "ok" cases would
  // fail. Every clock value used below also falls within the certificate's two days.
  const int64_t t0 = core::Now().Unix() + 3600;
  auto T = [](int64_t u) { return core::Time::Unix(u).FormatRFC3339(); };
  std::string tmpl = Response(Assertion("a1", "ann", false, T(t0)), true);
  // Gives Conditions a ten-minute window, t0 to t0 + 600. This has to happen before signing, or
  // the signature would no longer match.
  tmpl = Cut(tmpl, "<saml:Conditions NotBefore=\"", "\"/>",
             "<saml:Conditions NotBefore=\"" + T(t0) + "\" NotOnOrAfter=\"" + T(t0 + 600) + "\"/>");
  std::string xml = Sign(tmpl, false, true);
  struct Case {
    int64_t now;
    std::string want;
  };
  // With a skew of 180 seconds, 60 seconds outside either end passes, while 600 seconds early and
  // 3600 seconds late do not. The subject confirmation runs to 2099 and so never decides the
  // outcome here.
  Case cases[] = {
      {t0 - 60, "ok"},  // a minute early: within the skew
      {t0 - 600, "Premature NotBefore value"},
      {t0 + 600 + 60, "ok"},
      {t0 + 600 + 3600, "Expired NotOnOrAfter value"},
  };
  for (const auto& c : cases) {
    sp.Clock = fixed(c.now);
    auto r = sp.RetrieveAssertionInfo(B64(xml));
    std::string got = Err(r);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.now - t0 << ": " << got;
    // Both accepted cases lie outside the strict window, at t0 - 60 and t0 + 660, so InvalidTime
    // must be true in each: the skew admits the assertion but does not hide that its time was off.
    if (r.ok()) {
      EXPECT_EQ(r->WarningInfo.InvalidTime, c.now < t0 || c.now >= t0 + 600);
    }
  }
}

// Encrypts by hand with the provider's own public key, which allows combinations of method, key
// length and key position picked by the test.
TEST_F(SAMLTest, EncryptedAssertionsDecrypt) {
  auto kp = *sp.SPKeyStore->GetKeyPair();
  // The assertion is signed on its own and then encrypted, so its signature can be found only
  // after decryption.
  std::string plain = Sign(Assertion("a1", "enc@example.com", true, "2020-01-01T00:00:00Z"), true, false);
  plain = Cut(plain, "<?xml", "?>", "");
  // Returns an EncryptedAssertion around the current value of plain. The key length is chosen
  // apart from the method, and beside puts the EncryptedKey after the EncryptedData instead of
  // inside its KeyInfo.
  auto encrypt = [&](const std::string& method, size_t key_len, bool beside) {
    std::string key = *crypto::RandomBytes(key_len), iv, body;
    auto aes = *crypto::AESKey::New(key);
    if (method == kMethodAES128GCM) {
      // XML Encryption puts the IV in front of the cipher text, in the same base64 value; 12 bytes
      // is the size for GCM and 16 for CBC.
      iv = *crypto::RandomBytes(12);
      body = iv + *aes.SealGCM(iv, plain);
    } else {
      iv = *crypto::RandomBytes(16);
      std::string padded = plain;
      // Gives 1 to 16, never 0, so the last byte can be read as the padding length. A text of 30
      // bytes gets 2 bytes of value 2, and one of 32 bytes gets a whole block of 16.
      size_t pad = 16 - padded.size() % 16;
      padded.append(pad, static_cast<char>(pad));
      body = iv + *aes.EncryptCBC(iv, padded);
    }
    // OAEP runs with SHA-1, the digest this method implies when no DigestMethod is given. The
    // recipient's certificate goes along, and the wrong-key case further down is refused because
    // of it.
    std::string ek = "<xenc:EncryptedKey><xenc:EncryptionMethod Algorithm=\"" + std::string(kMethodRSAOAEP) +
                     "\"/><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + B64(kp.Certificate) +
                     "</ds:X509Certificate></ds:X509Data></ds:KeyInfo><xenc:CipherData><xenc:CipherValue>" +
                     B64(*kp.PrivateKey.Public().EncryptOAEP(crypto::Hash::kSHA1, key)) +
                     "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedKey>";
    // The xenc and ds prefixes are declared on the outer element, so the EncryptedKey text is
    // valid in both positions.
    return "<saml:EncryptedAssertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" "
           "xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">"
           "<xenc:EncryptedData><xenc:EncryptionMethod Algorithm=\"" +
           method + "\"/><ds:KeyInfo>" + (beside ? "" : ek) + "</ds:KeyInfo><xenc:CipherData><xenc:CipherValue>" +
           B64(body) + "</xenc:CipherValue></xenc:CipherData></xenc:EncryptedData>" + (beside ? ek : "") +
           "</saml:EncryptedAssertion>";
  };
  // Both key positions are covered, and two rows pair an aes128 name with a 32-byte key. Those
  // must decrypt as well, so the length has to come from the unwrapped key and not from the name.
  for (auto [method, len, beside] : {std::tuple{std::string(kMethodAES128GCM), 16, false},
                                     {std::string(kMethodAES128GCM), 32, true},
                                     {std::string(kMethodAES128CBC), 32, false},
                                     {std::string(kMethodAES256CBC), 32, true}}) {
    // The response has no signature of its own; the one inside the cipher is enough.
    auto info = sp.RetrieveAssertionInfo(B64(Response(encrypt(method, len, beside), false)));
    ASSERT_TRUE(info.ok()) << method << ": " << info.error().Message();
    EXPECT_EQ(info->NameID, "enc@example.com");
  }
  // Valid as built. Cut takes its text by value, so bad stays unchanged for the two key tests
  // after this one.
  std::string bad = encrypt(std::string(kMethodAES128GCM), 16, false);
  EXPECT_NE(Err(sp.RetrieveAssertionInfo(B64(Response(Cut(bad, "aes128-gcm", "gcm", "aes192-gcm"), false))))
                .find("unknown symmetric encryption method \"http://www.w3.org/2009/xmlenc11#aes192-gcm\""),
            std::string::npos);
  auto own = sp.SPKeyStore;
  // First no key pair at all, then a different one. A wrong pair is reported as a certificate
  // mismatch and not as a failed decryption.
  sp.SPKeyStore = nullptr;
  EXPECT_NE(Err(sp.RetrieveAssertionInfo(B64(Response(bad, false)))).find("no decryption certs available"),
            std::string::npos);
  sp.SPKeyStore = dsig::RandomKeyStoreForTest();
  EXPECT_NE(Err(sp.RetrieveAssertionInfo(B64(Response(bad, false)))).find("mismatched cert, SP cert("),
            std::string::npos);
  // Brings back the pair that encrypt uses, or the next case would stop at the certificate check.
  sp.SPKeyStore = own;
  // A DOCTYPE inside the cipher is refused for what it is, not as a failed inflation.
  plain = "<!DOCTYPE r [<!ENTITY x \"y\">]>" + plain;
  // The lambda holds plain by reference, so this call seals the text with the DOCTYPE in front.
  // The whole error is compared, to make sure that the parser's reason comes through.
  EXPECT_EQ(Err(sp.RetrieveAssertionInfo(B64(Response(encrypt(std::string(kMethodAES128GCM), 16, false), false)))),
            "error validating response: unable to create element from decrypted assertion bytes: XML syntax error: "
            "DOCTYPE is not allowed");
}

// The same path with xmlsec1 doing the encryption, so the reader is checked against another
// implementation's layout and not just the one written by hand above.
TEST_F(SAMLTest, XmlsecEncryptedAssertionsDecrypt) {
  auto r = dir.Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout spkey.pem -out spcert.pem -days 2 -subj /CN=sp");
  ASSERT_EQ(r.status, 0) << r.out;
  auto store = dsig::LoadKeyStorePEM(dir.Read("spkey.pem"), dir.Read("spcert.pem"));
  ASSERT_TRUE(store.ok());
  // Replaces the random pair with the one from openssl, because xmlsec1 needs the certificate as a
  // file to encrypt to.
  sp.SPKeyStore = *store;
  sp.ValidateEncryptionCert = true;
  std::string signed_assertion = Sign(Assertion("a1", "enc@example.com", true, "2020-01-01T00:00:00Z"), true, false);
  signed_assertion = Cut(signed_assertion, "<?xml", "?>", "");
  auto encrypt = [&](const std::string& data_alg, const std::string& session, const std::string& digest) {
    // The signed assertion already sits inside an EncryptedAssertion when xmlsec1 gets it.
    // Encryption then swaps the Assertion element for an EncryptedData one, which leaves the
    // nesting the reader expects.
    dir.Write("plain.xml", Response("<saml:EncryptedAssertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">" +
                                        signed_assertion + "</saml:EncryptedAssertion>",
                                    false));
    // Both CipherValue elements and the X509Data are empty, for xmlsec1 to fill with the wrapped
    // key, the data and the certificate.
    dir.Write("enc-tmpl.xml",
              "<xenc:EncryptedData xmlns:xenc=\"http://www.w3.org/2001/04/xmlenc#\" "
              "Type=\"http://www.w3.org/2001/04/xmlenc#Element\"><xenc:EncryptionMethod Algorithm=\"" +
                  data_alg +
                  "\"/><ds:KeyInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><xenc:EncryptedKey>"
                  "<xenc:EncryptionMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p\">"
                  "<ds:DigestMethod Algorithm=\"" +
                  digest +
                  "\"/></xenc:EncryptionMethod><ds:KeyInfo><ds:X509Data/>"
                  "</ds:KeyInfo><xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedKey>"
                  "</ds:KeyInfo><xenc:CipherData><xenc:CipherValue/></xenc:CipherData></xenc:EncryptedData>");
    // The path compares the whole local name, so it picks the Assertion and not the
    // EncryptedAssertion around it. The session key is newly made on each run and has to fit the
    // cipher: aes-128 for the two 128-bit methods, aes-256 for the other.
    auto e = dir.Run("xmlsec1 --encrypt --pubkey-cert-pem spcert.pem --session-key " + session +
                     " --xml-data plain.xml --node-xpath \"//*[local-name()='Assertion']\" --output enc.xml "
                     "enc-tmpl.xml");
    EXPECT_EQ(e.status, 0) << e.out;
    return dir.Read("enc.xml");
  };
  const std::string sha1 = "http://www.w3.org/2000/09/xmldsig#sha1";
  struct Case {
    std::string alg, session;
  };
  for (const Case& c : {Case{std::string(kMethodAES128GCM), "aes-128"}, Case{std::string(kMethodAES128CBC), "aes-128"},
                        Case{std::string(kMethodAES256CBC), "aes-256"}}) {
    std::string xml = encrypt(c.alg, c.session, sha1);
    auto info = sp.RetrieveAssertionInfo(B64(xml));
    ASSERT_TRUE(info.ok()) << c.alg << ": " << info.error().Message();
    EXPECT_EQ(info->NameID, "enc@example.com");
    // Shows that the signed bytes came through encryption and decryption unchanged.
    EXPECT_TRUE(info->Assertions[0].SignatureValidated);
  }
  // The digest named in the XML Encryption namespace is not accepted for key transport.
  std::string xml = encrypt(std::string(kMethodAES128GCM), "aes-128", sha1);
  // Only the name of the digest changes; the wrapped key stays as it was. The first match is the
  // one in the key's EncryptionMethod, as the signature's digest is hidden in the cipher.
  xml = Cut(xml, sha1, "sha1", "http://www.w3.org/2001/04/xmlenc#sha256");
  EXPECT_NE(Err(sp.RetrieveAssertionInfo(B64(xml))).find("unsupported digest algorithm: "), std::string::npos);
  // A flipped bit in the sealed data.
  xml = encrypt(std::string(kMethodAES128GCM), "aes-128", sha1);
  // The wrapped key's CipherValue comes earlier, so rfind finds the one holding the data. The
  // opening tag is 18 characters, so + 30 points 12 characters past its end.
  auto last = xml.rfind("<xenc:CipherValue>") + 30;
  // Picks a letter that differs from the present one, so the value always changes and stays valid
  // base64. The failure then comes from GCM's authentication and not from decoding.
  xml[last] = xml[last] == 'A' ? 'B' : 'A';
  EXPECT_NE(Err(sp.RetrieveAssertionInfo(B64(xml))).find("cannot open AES-GCM: "), std::string::npos);
}

TEST_F(SAMLTest, AuthnRequestsAreSignedForXmlsec) {
  sp.SignAuthnRequests = true;
  // The address has a query of its own, to check below that the built URLs keep it.
  sp.IdentityProviderSSOURL = "https://idp.example/sso?tenant=7";
  auto a = sp.BuildAuthRequestDocument();
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = sp.BuildAuthRequestDocumentNoSig();
  std::string id = a->Root()->SelectAttrValue("ID");
  // An underscore and a 36-character UUID make 37. An XML ID may not start with a digit, which a
  // bare UUID can. The underscore moves every UUID position up by one: the version digit from 14
  // to 15, the variant digit from 19 to 20.
  ASSERT_EQ(id.size(), 37u);
  EXPECT_EQ(id[0], '_');
  EXPECT_EQ(id[15], '4');
  EXPECT_NE(std::string("89ab").find(id[20]), std::string::npos);
  EXPECT_NE(id, b->Root()->SelectAttrValue("ID"));
  auto kids = a->Root()->ChildElements();
  // The signed request has three children with the signature second. In the unsigned one, position
  // 1 holds the element with Format, which is present but empty because NameIdFormat is not set;
  // the default "absent" tells the two apart.
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[1]->tag, "Signature");
  EXPECT_EQ(b->Root()->ChildElements()[1]->SelectAttrValue("Format", "absent"), "");

  dir.Write("req.xml", xml::Write(*a));
  // xmlsec1 gets only the provider's certificate, so a pass means that the signature can be
  // verified with what the provider publishes.
  dir.Write("sp.pem", crypto::EncodeCertificatePEM(*sp.GetSigningCertBytes()));
  auto r = dir.Run(
      "xmlsec1 --verify --pubkey-cert-pem sp.pem --id-attr:ID "
      "urn:oasis:names:tc:SAML:2.0:protocol:AuthnRequest req.xml");
  EXPECT_EQ(r.status, 0) << r.out;

  // Even with SignAuthnRequests on, this URL has no signature parameter; the redirect form below
  // has one. Both keep the tenant parameter from the address.
  auto post = sp.BuildAuthURL("state");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post->find("Signature="), std::string::npos);
  EXPECT_NE(post->find("tenant=7"), std::string::npos);
  // Takes the unsigned document, because in this binding the signature travels in the query.
  auto redirect = sp.BuildAuthURLRedirect("state", *b);
  ASSERT_TRUE(redirect.ok());
  EXPECT_NE(redirect->find("SigAlg=http%3A%2F%2Fwww.w3.org%2F2001%2F04%2Fxmldsig-more%23rsa-sha256"),
            std::string::npos);
  EXPECT_NE(redirect->find("&Signature="), std::string::npos);

  // The query signature covers SAMLRequest, RelayState and SigAlg only, and verifies.
  auto u = *url::Parse(*redirect);
  auto q = u.Query();
  EXPECT_EQ(q.Get("tenant"), "7");
  // Rebuilds the signed text from the decoded parameters. Order and escaping must match what was
  // signed byte for byte, so a change to either in the URL builder breaks verification. The tenant
  // parameter is not part of it.
  std::string text = "SAMLRequest=" + url::QueryEscape(q.Get("SAMLRequest")) +
                     "&RelayState=" + url::QueryEscape(q.Get("RelayState")) +
                     "&SigAlg=" + url::QueryEscape(q.Get("SigAlg"));
  auto kp = *sp.GetSigningKey()->GetKeyPair();
  // An empty error converts to false, so EXPECT_FALSE here means that the signature verified.
  EXPECT_FALSE(kp.PrivateKey.Public().VerifyPKCS1v15(
      crypto::Hash::kSHA256, *crypto::Digest(crypto::Hash::kSHA256, text), *crypto::Base64Decode(q.Get("Signature"))));
  // The request must be raw deflate under base64, the encoding of the redirect binding. The second
  // argument caps the output at 1 MiB.
  auto inflated = flate::Inflate(*crypto::Base64Decode(q.Get("SAMLRequest")), 1 << 20);
  ASSERT_TRUE(inflated.ok());
  EXPECT_NE(inflated->find("samlp:AuthnRequest"), std::string::npos);

  httptest::Recorder w;
  auto req = http::Request::New("GET", "http://cloud.example/login");
  ASSERT_FALSE(sp.AuthRedirect(w, *req, "s"));
  EXPECT_EQ(w.code, 302);
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // URL varies with each request's ID.
  EXPECT_EQ(w.sent_header.Get("Location").rfind("https://idp.example/sso?", 0), 0u);
}

}  // namespace
}  // namespace local_tarvocloud::lib::saml2

namespace local_tarvocloud::lib::saml2 {
namespace {

// The response checks, on unsigned responses read with signature checks off.
TEST(ResponseChecks, EachRuleRefusesItsCase) {
  SAMLServiceProvider sp;
  sp.AssertionConsumerServiceURL = kACS;
  sp.IdentityProviderIssuer = "https://idp.example";
  sp.SkipSignatureValidation = true;
  const std::string good = Response(Assertion("a1", "ann", false, "2020-01-01T00:00:00Z"), false);
  // Changes only the first occurrence, so from must be long enough to name the right place: the
  // version case includes the response's ID, because the assertion has a Version too. A text that
  // is not found fails the test instead of quietly checking the good response.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string xml;
    std::string want;  // "ok" or the whole error text
  };
  const std::string wrapped = "error validating response: ";
  // Failures while decoding and validating the response carry the "error validating response"
  // prefix; a missing Conditions, NotBefore or AttributeStatement is reported without it. A
  // missing Destination passes, but one that is present must match exactly. Repeated elements are
  // refused outright, even when the copies agree, so there is never a question of which copy was
  // checked and which was read.
  Case cases[] = {
      {"good", good, "ok"},
      {"no destination", edit(std::string(" Destination=\"") + kACS + "\"", ""), "ok"},
      {"other destination", edit(std::string("Destination=\"") + kACS, "Destination=\"https://evil"),
       wrapped + "Unrecognized Destination value, Expected: " + kACS + ", Actual: https://evil"},
      {"version", edit("ID=\"resp1\" Version=\"2.0\"", "ID=\"resp1\" Version=\"2.1\""),
       wrapped + "Unsupported SAML version value, Expected: 2.0, Actual: 2.1"},
      {"status", edit("status:Success", "status:Requester"),
       wrapped + "Unrecognized StatusCode value, Expected: urn:oasis:names:tc:SAML:2.0:status:Success, Actual: "
                 "urn:oasis:names:tc:SAML:2.0:status:Requester"},
      {"response issuer", edit(">https://idp.example</saml:Issuer><samlp:Status>", ">x</saml:Issuer><samlp:Status>"),
       wrapped + "Unrecognized Issuer value, Expected: https://idp.example, Actual: x"},
      {"method", edit("cm:bearer", "cm:holder-of-key"),
       wrapped + "Unsupported SubjectConfirmation value, Expected: urn:oasis:names:tc:SAML:2.0:cm:bearer, Actual: "
                 "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key"},
      {"recipient", edit(std::string("Recipient=\"") + kACS, "Recipient=\"https://evil"),
       wrapped + "Unrecognized Recipient value, Expected: " + kACS + ", Actual: https://evil"},
      {"confirmation expiry missing", edit("NotOnOrAfter=\"2099-01-01T00:00:00Z\"", ""),
       wrapped + "missing NotOnOrAfter attribute on SubjectConfirmationData element"},
      {"confirmation expiry unparsable", edit("NotOnOrAfter=\"2099-01-01T00:00:00Z\"", "NotOnOrAfter=\"tomorrow\""),
       wrapped + "Error parsing NotOnOrAfter tag value as type RFC3339"},
      {"no conditions", edit("<saml:Conditions NotBefore=\"2020-01-01T00:00:00Z\"/>", ""),
       "missing Conditions element"},
      {"no NotBefore", edit("<saml:Conditions NotBefore=\"2020-01-01T00:00:00Z\"/>", "<saml:Conditions/>"),
       "missing NotBefore attribute on Conditions element"},
      {"no attributes",
       good.substr(0, good.find("<saml:AttributeStatement>")) +
           good.substr(good.find("</saml:AttributeStatement>") + std::string("</saml:AttributeStatement>").size()),
       "missing AttributeStatement element"},
      {"repeated subject",
       edit("<saml:Subject>", "<saml:Subject><saml:NameID>x</saml:NameID></saml:Subject><saml:Subject>"),
       wrapped + "unable to unmarshal response: repeated element Subject in Assertion"},
      {"repeated conditions",
       edit("<saml:AttributeStatement>",
            "<saml:Conditions NotBefore=\"2020-01-01T00:00:00Z\"/>"
            "<saml:AttributeStatement>"),
       wrapped + "unable to unmarshal response: repeated element Conditions in Assertion"},
      {"repeated response issuer",
       edit("<samlp:Status>",
            "<saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://idp.example</saml:Issuer>"
            "<samlp:Status>"),
       wrapped + "unable to unmarshal response: repeated element Issuer in Response"},
      {"repeated assertion issuer, the second one foreign",
       edit("</saml:Issuer><saml:Subject>", "</saml:Issuer><saml:Issuer>https://evil</saml:Issuer><saml:Subject>"),
       wrapped + "unable to unmarshal response: repeated element Issuer in Assertion"},
      {"unsigned and checked", good, "x"},
  };
  for (auto& c : cases) {
    // This case changes sp for good, so it has to stay last in the table. The good response,
    // accepted at the top with checks off, must be refused now just for lacking a signature.
    if (std::string(c.name) == "unsigned and checked") {
      sp.SkipSignatureValidation = false;
      sp.IDPCertificateStore = std::make_shared<xmldsig::MemoryX509CertificateStore>();
      c.want = wrapped + "response and/or assertions must be signed";
    }
    auto r = sp.RetrieveAssertionInfo(crypto::Base64Encode(c.xml));
    EXPECT_EQ(r.ok() ? "ok" : r.error().Message(), c.want) << c.name;
    if (r.ok()) {
      // Skipping the check must not be reported as having passed it.
      EXPECT_FALSE(r->ResponseSignatureValidated);
      EXPECT_EQ(r->NameID, "ann");
    }
  }
}

// A clock that gives t on each call. Sleep returns at once, so nothing ever waits on it.
std::shared_ptr<xmldsig::Clock> FixedClock(core::Time t) {
  struct C : core::Clock {
    core::Time t;
    core::Time Now() const override { return t; }
    bool Sleep(core::Duration, std::stop_token) const override { return true; }
  };
  auto c = std::make_shared<C>();
  c->t = t;
  return std::make_shared<xmldsig::Clock>(c);
}

// The bearer confirmation's NotOnOrAfter holds up to the skew past it, and not a second more.
TEST(ResponseChecks, BearerConfirmationExpiresAfterTheSkew) {
  SAMLServiceProvider sp;
  sp.AssertionConsumerServiceURL = kACS;
  sp.SkipSignatureValidation = true;
  const core::Time expiry = core::Time::Unix(1900000000);
  const std::string posted = crypto::Base64Encode(
      Response(Assertion("a1", "ann", false, "2020-01-01T00:00:00Z", expiry.FormatRFC3339()), false));
  struct Case {
    int64_t after;  // seconds past NotOnOrAfter
    bool expired;
  };
  // Derived from the constant, so the edge cases move along with it: 3 minutes are 180000
  // milliseconds, which gives 180.
  const int64_t skew = kMaxClockSkew.Milliseconds() / 1000;
  // The last accepted second is expiry + 180 and the first refused one is expiry + 181. The limit
  // itself is inclusive, so a change from > to >= in the check would fail here.
  for (Case c : {Case{-3600, false}, Case{-1, false}, Case{0, false}, Case{60, false}, Case{skew, false},
                 Case{skew + 1, true}, Case{3600, true}}) {
    core::Time now = core::Time::Unix(expiry.Unix() + c.after);
    sp.Clock = FixedClock(now);
    auto r = sp.RetrieveAssertionInfo(posted);
    if (!c.expired) {
      EXPECT_TRUE(r.ok()) << c.after << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.after;
    // In this error "Expected" holds the current time and "Actual" the expiry, not the moment the
    // skew runs out.
    EXPECT_EQ(r.error().Message(), "error validating response: Expired NotOnOrAfter value, Expected: " +
                                       now.FormatRFC3339() + ", Actual: " + expiry.FormatRFC3339())
        << c.after;
  }
}

// What a browser may post: 1 MiB of base64, and 2 MiB of XML once inflated.
TEST(ResponseChecks, PostedAndInflatedSizesAreBounded) {
  SAMLServiceProvider sp;
  sp.AssertionConsumerServiceURL = kACS;
  sp.SkipSignatureValidation = true;
  const std::string good = Response(Assertion("a1", "ann", false, "2020-01-01T00:00:00Z"), false);
  // The response followed by a comment that brings it to n bytes.
  auto padded = [&](size_t n) { return good + "<!--" + std::string(n - good.size() - 7, 'x') + "-->"; };
  // Checks the helper first, since the limits below are exact to the byte. The comment's markers
  // take 7 characters, 4 to open and 3 to close. n must be at least good.size() + 7, or the
  // unsigned subtraction wraps round.
  ASSERT_EQ(padded(8000).size(), 8000u);
  const std::string wrapped = "error validating response: ";
  struct Case {
    const char* name;
    std::string posted;
    std::string want;  // "ok" or the whole error text
  };
  // 3 bytes of XML are 4 of base64: 786432 bytes post as exactly 1 MiB.
  Case cases[] = {
      {"1 MiB posted", crypto::Base64Encode(padded(786432)), "ok"},
      {"over 1 MiB posted", crypto::Base64Encode(padded(786433)),
       wrapped + "encoded response larger than 1048576 bytes"},
      {"2 MiB inflated", crypto::Base64Encode(*flate::Deflate(padded(2 << 20))), "ok"},
      {"over 2 MiB inflated", crypto::Base64Encode(*flate::Deflate(padded((2 << 20) + 1))),
       wrapped + "flate: inflated data exceeds 2097152 bytes"},
      {"a deflate bomb", crypto::Base64Encode(*flate::Deflate(padded(64 << 20))),
       wrapped + "flate: inflated data exceeds 2097152 bytes"},
  };
  // 786432 / 3 * 4 is 1048576, just at the limit. One byte more starts a new group of four,
  // 1048580 characters, and is refused. The deflated cases are long runs of one letter that shrink
  // to far less than the posted limit, so only the inflated size decides them.
  ASSERT_EQ(cases[0].posted.size(), 1u << 20);
  for (const auto& c : cases) {
    auto r = sp.RetrieveAssertionInfo(c.posted);
    EXPECT_EQ(r.ok() ? "ok" : r.error().Message(), c.want) << c.name;
  }
}

// Calls VerifyAssertionConditions directly on assertions built in code, with no XML and no clock
// set; the system time is well past the NotBefore of 2020.
TEST(ResponseChecks, AudienceAndWarnings) {
  SAMLServiceProvider sp;
  types::Assertion a;
  a.Conditions = types::Conditions{};
  // The one field that has to be set, as a missing NotBefore is an error. With no audience
  // restriction there is nothing to match, so no warning follows.
  a.Conditions->NotBefore = "2020-01-01T00:00:00Z";
  auto w = sp.VerifyAssertionConditions(a);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->NotInAudience);
  a.Conditions->AudienceRestrictions = {{{{"https://sp"}}}, {{{"https://other"}}}};
  EXPECT_TRUE(sp.VerifyAssertionConditions(a)->NotInAudience);  // an empty AudienceURI matches none
  sp.AudienceURI = "https://sp";
  EXPECT_TRUE(sp.VerifyAssertionConditions(a)->NotInAudience);  // the second restriction fails
  a.Conditions->AudienceRestrictions.pop_back();
  EXPECT_FALSE(sp.VerifyAssertionConditions(a)->NotInAudience);
  a.Conditions->OneTimeUse = types::OneTimeUse{};
  // Two audience entries come out as one flat list of strings, in the same order.
  a.Conditions->ProxyRestriction = types::ProxyRestriction{2, {{"a"}, {"b"}}};
  auto w2 = *sp.VerifyAssertionConditions(a);
  EXPECT_TRUE(w2.OneTimeUse);
  ASSERT_TRUE(w2.ProxyRestriction);
  EXPECT_EQ(w2.ProxyRestriction->Count, 2);
  EXPECT_EQ(w2.ProxyRestriction->Audience, (std::vector<std::string>{"a", "b"}));

  // An attribute without values and a name that is not there give the same empty text.
  Values v;
  v["x"] = types::Attribute{"", "x", "", {}};
  EXPECT_EQ(v.Get("x"), "");
  EXPECT_EQ(v.Get("missing"), "");
}

TEST(Metadata, CertificatesAndValidity) {
  SAMLServiceProvider sp;
  // With no key store the metadata cannot be built, and the error says which certificate is
  // lacking.
  EXPECT_EQ(sp.Metadata().error().Message(), "no SP signing certificate");
  sp.SPKeyStore = xmldsig::RandomKeyStoreForTest();
  sp.ServiceProviderIssuer = "https://sp.example";
  sp.AssertionConsumerServiceURL = kACS;
  core::Time before = core::Now();
  auto md = sp.Metadata();
  ASSERT_TRUE(md.ok()) << md.error().Message();
  auto d = *md->SPSSODescriptor;
  // The first descriptor is for signing and the second for encryption, which is the one that lists
  // encryption methods.
  ASSERT_EQ(d.KeyDescriptors.size(), 2u);
  // Without a signing store the one key pair serves both uses.
  EXPECT_EQ(d.KeyDescriptors[0].KeyInfo.X509Data.X509Certificates[0].Data,
            d.KeyDescriptors[1].KeyInfo.X509Data.X509Certificates[0].Data);
  EXPECT_EQ(d.KeyDescriptors[1].EncryptionMethods.size(), 3u);
  EXPECT_TRUE(d.WantAssertionsSigned);
  // before was taken ahead of the call, so the difference is at least the full 168 hours, or 7
  // days. The extra minute allows for the time the call itself takes.
  auto until = md->ValidUntil.Sub(before);
  EXPECT_GE(until, 168 * core::Hour);
  EXPECT_LT(until, 168 * core::Hour + core::Minute);
  std::string text = xml::Write(types::MarshalEntityDescriptor(*md));
  EXPECT_NE(text.find("<md:AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
                      "Location=\"" +
                      std::string(kACS) + "\" index=\"1\"/>"),
            std::string::npos);
  // The written text has to be well-formed XML that our own parser reads back.
  EXPECT_TRUE(xml::Parse(text).ok());
}

// The text form is 8-4-4-4-12 hex digits, which puts dashes at 8, 13, 18 and 23 and the version
// digit, 4, at position 14. Two values in a row must differ; with random bits an accidental match
// is practically impossible.
TEST(Uuid, Version4Layout) {
  auto a = *uuid::NewV4(), b = *uuid::NewV4();
  std::string s = a.String();
  ASSERT_EQ(s.size(), 36u);
  EXPECT_EQ(s[8], '-');
  EXPECT_EQ(s[23], '-');
  EXPECT_EQ(s[14], '4');
  EXPECT_NE(s, b.String());
}

}  // namespace
}  // namespace local_tarvocloud::lib::saml2
