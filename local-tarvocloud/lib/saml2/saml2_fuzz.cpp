/*
 * Feeds each input to the reader in two forms: base64-encoded through RetrieveAssertionInfo, and
 * raw through parseResponse, the canonicalizers and the signature validation. Results are dropped,
 * since only a crash or sanitizer report counts.
 */
#include <cstddef>
#include <cstdint>

#include "local-tarvocloud/lib/saml2/saml2.h"
#include "platform/crypto/hash.h"

namespace saml2 = local_tarvocloud::lib::saml2;
namespace dsig = local_tarvocloud::lib::xmldsig;

// Feeds arbitrary bytes through the response reader (base64, inflate, parse, signature
// search, canonicalisation, decoding) and through every canonicalizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole run, so later inputs pay no setup.
  static const saml2::SAMLServiceProvider* sp = [] {
    auto* p = new saml2::SAMLServiceProvider();
    p->IDPCertificateStore = std::make_shared<dsig::MemoryX509CertificateStore>();
    p->AssertionConsumerServiceURL = "https://sp.example/acs";
    return p;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)sp->RetrieveAssertionInfo(crypto::Base64Encode(in));
  auto doc = saml2::parseResponse(in);
  if (doc.ok()) {
    for (auto c :
         {dsig::MakeC14N11Canonicalizer(), dsig::MakeC14N10ExclusiveCanonicalizerWithPrefixList("#default a")}) {
      // Each canonicalizer gets its own copy, so the next one and the validation below still see
      // the tree as parsed.
      auto copy = doc->Root()->Copy();
      (void)c->Canonicalize(*copy);
    }
    (void)dsig::NewDefaultValidationContext(sp->IDPCertificateStore).Validate(*doc->Root());
  }
  return 0;
}
