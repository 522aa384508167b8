// SAML sign-in with the replay cache (in memory, and in Redis when TC_REDIS_ADDR is set)
// against the library's RetrieveAssertionInfo alone, on the same responses signed once by
// xmlsec1 with an openssl key, side by side in one run:
//   build/local-tarvocloud/service/auth/local_tarvocloud_service_auth_saml_bench
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "local-tarvocloud/lib/saml2/saml2.h"
#include "local-tarvocloud/lib/xmldsig/dsig.h"
#include "local-tarvocloud/service/auth/saml.h"
#include "local-tarvocloud/util/config/config.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/keys.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"

namespace {

namespace lt = local_tarvocloud;

// Ends the whole process, since a benchmark without its tools or responses has nothing to measure.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Enough responses that every measured call sees a fresh assertion.
constexpr int kPerBenchmark = 300;
// Must match the number of benchmarks that call Fresh: 3 times 300 gives the 900 responses World
// signs.
constexpr int kBenchmarks = 3;

// Runs cmd inside dir and returns its output. Standard error is folded in so that, when the
// command exits with a non-zero status, Fail can print what the tool said.
std::string Run(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && (" + cmd + ") 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) Fail("popen");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) Fail(cmd + ": " + out);
  return out;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Must equal the base path given to ReadConfig plus the path New appends, because the responses
// carry it as Destination and Recipient.
const std::string kACS = "https://cloud.example/api/v1/users/loginBySAML";

// An unsigned response with empty DigestValue, SignatureValue and X509Data elements for xmlsec1 to
// fill. The Reference URI repeats the assertion's ID, so the signature covers the assertion and
// not the response around it. Validity ends an hour after the call, so signing and measuring have
// to fit in that time.
std::string Response(const std::string& id) {
  std::string now = core::Now().FormatRFC3339(), later = core::Now().Add(core::Hour).FormatRFC3339();
  return "<samlp:Response xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"r-" + id +
         "\" Version=\"2.0\" IssueInstant=\"" + now + "\" Destination=\"" + kACS +
         "\"><saml:Issuer xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">https://idp.example</saml:Issuer>"
         "<samlp:Status><samlp:StatusCode Value=\"urn:oasis:names:tc:SAML:2.0:status:Success\"/></samlp:Status>"
         "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"" +
         id + "\" Version=\"2.0\" IssueInstant=\"" + now +
         "\"><saml:Issuer>https://idp.example</saml:Issuer><ds:Signature "
         "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:SignedInfo><ds:CanonicalizationMethod "
         "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/><ds:SignatureMethod "
         "Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/><ds:Reference URI=\"#" +
         id +
         "\"><ds:Transforms><ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>"
         "<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:Transforms><ds:DigestMethod "
         "Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/><ds:DigestValue/></ds:Reference></ds:SignedInfo>"
         "<ds:SignatureValue/><ds:KeyInfo><ds:X509Data/></ds:KeyInfo></ds:Signature><saml:Subject><saml:NameID>ann"
         "</saml:NameID><saml:SubjectConfirmation Method=\"urn:oasis:names:tc:SAML:2.0:cm:bearer\">"
         "<saml:SubjectConfirmationData NotOnOrAfter=\"" +
         later + "\" Recipient=\"" + kACS +
         "\"/></saml:SubjectConfirmation></saml:Subject><saml:Conditions NotBefore=\"" + now + "\" NotOnOrAfter=\"" +
         later +
         "\"/><saml:AttributeStatement><saml:Attribute Name=\"name\"><saml:AttributeValue>Ann</saml:AttributeValue>"
         "</saml:Attribute><saml:Attribute Name=\"DODE_CUSTOMER_ID\"><saml:AttributeValue>42</saml:AttributeValue>"
         "</saml:Attribute></saml:AttributeStatement></saml:Assertion></samlp:Response>";
}

// The inputs shared by all benchmarks: signed responses, the provider's certificate and a
// configuration that trusts it. Everything slow happens once, in the constructor.
struct World {
  std::string dir, cert_b64;
  std::vector<std::string> posted;
  std::atomic<size_t> next{0};
  std::shared_ptr<lt::util::config::Config> cfg;

  World() {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it can change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "samlbench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    Run(dir,
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=idp && "
        "openssl x509 -in cert.pem -outform DER -out cert.der");
    cert_b64 = crypto::Base64Encode(Read(dir + "/cert.der"));
    // Process id and time make the IDs differ from run to run. Redis keeps used IDs beyond the end
    // of a run, and a repeated one would be refused as a replay.
    std::string nonce = std::to_string(getpid()) + "-" + std::to_string(core::Now().UnixNano());
    for (int i = 0; i < kPerBenchmark * kBenchmarks; i++) {
      // The leading letter matters: an XML ID may not begin with a digit.
      std::string id = "a" + std::to_string(i) + "-" + nonce;
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before xmlsec1 reads it.
      std::ofstream(dir + "/t.xml") << Response(id);
      // The id-attr option declares ID as an identifier on Assertion; without it the "#id"
      // reference would not resolve. The signed result replaces the input file.
      Run(dir,
          "xmlsec1 --sign --privkey-pem key.pem,cert.pem --id-attr:ID "
          "urn:oasis:names:tc:SAML:2.0:assertion:Assertion --node-xpath "
          "\"//*[local-name()='Assertion']/*[local-name()='Signature']\" --output t.xml t.xml");
      posted.push_back(crypto::Base64Encode(Read(dir + "/t.xml")));
    }
    // The certificate and the responses are in memory by now, so the directory and its private key
    // can go.
    std::filesystem::remove_all(dir);
    std::vector<lt::service::auth::SAMLIdentityProvider> providers{{"https://idp.example", cert_b64}};
    auto c = lt::util::config::ReadConfig(
        ::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                          {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                          {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                          {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"},
                          {"TARVOCLOUD_BASE_PATH", "https://cloud.example"},
                          {"TARVOCLOUD_AUTH_SAML_TEST_PROVIDERS", json::Marshal(providers)},
                          {"TARVOCLOUD_AUTH_CUSTOMER_MAIL_DOMAIN", "mail.example"}}));
    if (!c.ok()) Fail(c.error().Message());
    cfg = *c;
  }
  // Each call takes a response nobody has used.
  const std::string& Fresh() {
    // The atomic increment gives every caller its own index. Index 899 is the last that works; the
    // next call ends the run.
    size_t i = next++;
    if (i >= posted.size()) Fail("out of pre-signed responses");
    return posted[i];
  }
};

// Built on first use, which falls before a timed loop starts, so the signing is not measured.
World& W() {
  static World w;
  return w;
}

void Process(benchmark::State& state, std::shared_ptr<redis::Pool> pool) {
  auto& w = W();
  // Setup stays outside the loop, as New may generate an RSA key. The default system clock is
  // needed because the responses are stamped with real time.
  auto a = lt::service::auth::SAMLAuthenticator::New(*w.cfg, std::move(pool));
  if (!a.ok()) Fail(a.error().Message());
  for (auto _ : state) {
    // In memory, each call also sweeps the entries of the calls before it. None expires within the
    // run, so the map grows from 0 to 300 entries.
    auto info = (*a)->ProcessSAMLResponse(w.Fresh());
    if (!info.ok()) state.SkipWithError(info.error().Message().c_str());
    benchmark::DoNotOptimize(info);
  }
}

void BM_ProcessSAMLResponse(benchmark::State& state) { Process(state, nullptr); }
// A fixed count keeps the library from choosing its own, which could use more responses than were
// signed.
BENCHMARK(BM_ProcessSAMLResponse)->Iterations(kPerBenchmark)->Unit(benchmark::kMicrosecond);

void BM_ProcessSAMLResponseRedis(benchmark::State& state) {
  const char* addr = std::getenv("TC_REDIS_ADDR");
  if (!addr || !*addr) {
    state.SkipWithError("TC_REDIS_ADDR not set");
    // The loop is entered even when skipping, as the library expects; after SkipWithError it runs
    // no iterations.
    for (auto _ : state) {
    }
    return;
  }
  redis::Options o;
  o.addr = addr;
  auto pool = redis::NewPool(o);
  if (!pool.ok()) Fail(pool.error().Message());
  Process(state, *pool);
}
BENCHMARK(BM_ProcessSAMLResponseRedis)->Iterations(kPerBenchmark)->Unit(benchmark::kMicrosecond);

// The floor: the library's check of the same kind of response on an equal record.
void BM_RetrieveAssertionInfo(benchmark::State& state) {
  auto& w = W();
  auto store = std::make_shared<lt::lib::xmldsig::MemoryX509CertificateStore>();
  store->Roots = {*crypto::ParseCertificate(*crypto::Base64Decode(w.cert_b64))};
  lt::lib::saml2::SAMLServiceProvider sp;
  sp.IdentityProviderIssuer = "https://idp.example";
  sp.AssertionConsumerServiceURL = kACS;
  sp.AudienceURI = kACS;
  sp.IDPCertificateStore = store;
  for (auto _ : state) {
    // Nothing here remembers assertions, but fresh ones keep the input the same in kind as in the
    // other benchmarks.
    auto info = sp.RetrieveAssertionInfo(w.Fresh());
    if (!info.ok()) state.SkipWithError(info.error().Message().c_str());
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(BM_RetrieveAssertionInfo)->Iterations(kPerBenchmark)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
