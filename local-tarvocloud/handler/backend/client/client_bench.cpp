// Calls per second of the generated client (ListUserDomains) beside libcurl alone with one
// reused handle, both against the same fake answering a fixed list of about 2 KiB.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "local-tarvocloud/handler/backend/client/client.h"
#include "local-tarvocloud/handler/backend/client/client_audit.h"
#include "local-tarvocloud/handler/backend/client/client_auth.h"
#include "local-tarvocloud/handler/backend/client/client_calculator.h"
#include "local-tarvocloud/handler/backend/client/client_description.h"
#include "local-tarvocloud/handler/backend/client/client_diagnostics.h"
#include "local-tarvocloud/handler/backend/client/client_domains.h"
#include "local-tarvocloud/handler/backend/client/client_faces.h"
#include "local-tarvocloud/handler/backend/client/client_lpr.h"
#include "local-tarvocloud/handler/backend/client/client_mmexport_files.h"
#include "local-tarvocloud/handler/backend/client/client_notifications.h"
#include "local-tarvocloud/handler/backend/client/client_plenzor.h"
#include "local-tarvocloud/handler/backend/client/client_role.h"
#include "local-tarvocloud/handler/backend/client/client_site.h"
#include "local-tarvocloud/handler/backend/client/client_synchronization.h"
#include "local-tarvocloud/handler/backend/client/client_uploader.h"
#include "local-tarvocloud/handler/backend/client/client_user.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace {

namespace be = local_tarvocloud::handler::backend::client;

std::string DomainList() {
  std::string body = "{\"countInPage\":8,\"domains\":[";
  for (int i = 0; i < 8; ++i) {
    if (i) body += ",";
    body += core::Sprintf(
        "{\"domain\":{\"cloudConnKey\":\"key-%d-0123456789abcdef\",\"createTime\":\"2024-01-02T03:04:05.000Z\","
        "\"description\":\"a domain of the benchmark\",\"domainId\":%d,\"emailLimit\":100,\"isVisible\":true,"
        "\"mmSize\":1048576,\"name\":\"domain number %d\",\"publicURL\":\"https://example.invalid/%d\","
        "\"status\":\"active\"}}",
        i, 1000 + i, i, i);
  }
  return body + "],\"total\":8}";
}

tctest::fakehttp::Server& Fake() {
  static tctest::fakehttp::Server* fake = [] {
    auto* f = new tctest::fakehttp::Server();
    f->Answer(tctest::fakehttp::Reply{.status = 200, .body = DomainList()});
    return f;
  }();
  return *fake;
}

class Bearer : public openapi::AuthInfoWriter {
 public:
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer token"});
  }
};

void BM_GeneratedClient(benchmark::State& state) {
  auto& fake = Fake();
  http::Client client;
  auto transport =
      openapi::httpapi::NewTransport({.host = fake.Addr(), .base_path = std::string(be::DefaultBasePath)}, &client);
  be::Backend root = be::New(transport.get());
  Bearer auth;
  int64_t n = 0;
  for (auto _ : state) {
    auto r = root.Domains->ListUserDomains(std::nullopt, &auth);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize((*r)->Payload->Domains);
    if (++n % 1000 == 0) fake.Clear();  // the fake keeps every request it saw
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The HTTP client under the transport alone, to tell its share from the generated code's.
void BM_HTTPClientOnly(benchmark::State& state) {
  auto& fake = Fake();
  http::Client client;
  std::string url = fake.URL() + std::string(be::DefaultBasePath) + "/domains?page%5Blimit%5D=20&page%5Boffset%5D=0";
  int64_t n = 0;
  for (auto _ : state) {
    auto req = http::Request::New("GET", url);
    req->header.Set("Accept", "application/json");
    req->header.Set("Authorization", "Bearer token");
    auto resp = client.Do(*req);
    if (!resp.ok()) {
      state.SkipWithError(resp.error().Message().c_str());
      break;
    }
    auto body = io::ReadAll(*(*resp)->body);
    benchmark::DoNotOptimize(body);
    if (++n % 1000 == 0) fake.Clear();
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

size_t Drop(char*, size_t size, size_t n, void*) { return size * n; }

void BM_RawCurl(benchmark::State& state) {
  auto& fake = Fake();
  CURL* e = curl_easy_init();
  std::string url = fake.URL() + std::string(be::DefaultBasePath) + "/domains?page%5Blimit%5D=20&page%5Boffset%5D=0";
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer token");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Drop);
  int64_t n = 0;
  for (auto _ : state) {
    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    if (++n % 1000 == 0) fake.Clear();
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
}

// Interleaved, so both see the same machine load.
BENCHMARK(BM_GeneratedClient)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_HTTPClientOnly)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawCurl)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
