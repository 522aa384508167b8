/*
 * Times parsing, two canonicalizers and signature validation on one generated response. The parse
 * benchmark works on the text itself, while the others share a fixture holding the parsed tree, a
 * signed copy and a validation context. That context trusts the certificate the copy was signed
 * with, so validation can run its full course.
 */
#include <benchmark/benchmark.h>

#include "local-tarvocloud/lib/xmldsig/dsig.h"

namespace dsig = local_tarvocloud::lib::xmldsig;

namespace {

// A response of about 6 KB with 40 attributes, as identity providers send.
std::string Response() {
  std::string s =
      "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"r1\" Version=\"2.0\">\n"
      "  <saml:Issuer>https://idp.example</saml:Issuer>\n  <saml:Assertion ID=\"a1\">\n"
      "    <saml:AttributeStatement>\n";
  for (int i = 0; i < 40; i++)
    s += "      <saml:Attribute Name=\"attr" + std::to_string(i) + "\"><saml:AttributeValue>value &amp; text " +
         std::to_string(i) + "</saml:AttributeValue></saml:Attribute>\n";
  return s + "    </saml:AttributeStatement>\n  </saml:Assertion>\n</samlp:Response>";
}

struct Fixture {
  std::shared_ptr<dsig::X509KeyStore> keys = dsig::RandomKeyStoreForTest();
  // Members initialise in declaration order before the constructor body, which needs both keys and
  // plain.
  std::unique_ptr<xml::Element> plain = xml::Parse(Response())->TakeRoot();
  std::unique_ptr<xml::Element> signed_el;
  dsig::ValidationContext ctx;
  Fixture() {
    auto sc = dsig::NewDefaultSigningContext(keys);
    sc.Canonicalizer = dsig::MakeC14N10ExclusiveCanonicalizerWithPrefixList("");
    // Signing gets its own copy, so plain stays unsigned for the canonicalization benchmarks.
    auto copy = plain->Copy();
    signed_el = std::move(*sc.SignEnveloped(*copy));
    auto store = std::make_shared<dsig::MemoryX509CertificateStore>();
    store->Roots = {*crypto::ParseCertificate(keys->GetKeyPair()->Certificate)};
    ctx = dsig::NewDefaultValidationContext(store);
  }
};

Fixture& F() {
  // Built on the first call and then shared by later calls.
  static Fixture f;
  return f;
}

void BM_Parse(benchmark::State& st) {
  std::string text = Response();
  for (auto _ : st) benchmark::DoNotOptimize(xml::Parse(text));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
void BM_C14N11(benchmark::State& st) {
  auto c = dsig::MakeC14N11Canonicalizer();
  for (auto _ : st) benchmark::DoNotOptimize(c->Canonicalize(*F().plain));
}
void BM_ExcC14N(benchmark::State& st) {
  auto c = dsig::MakeC14N10ExclusiveCanonicalizerWithPrefixList("");
  for (auto _ : st) {
    // A fresh copy gives each iteration the same input tree; the time reported includes the
    // copying.
    auto copy = F().plain->Copy();
    benchmark::DoNotOptimize(c->Canonicalize(*copy));
  }
}
void BM_Validate(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(F().ctx.Validate(*F().signed_el));
}

}  // namespace

BENCHMARK(BM_Parse);
BENCHMARK(BM_C14N11);
BENCHMARK(BM_ExcC14N);
BENCHMARK(BM_Validate);
BENCHMARK_MAIN();
