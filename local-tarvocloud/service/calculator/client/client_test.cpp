// The platform calculator's operation group against a stand-in calculator.
#include "local-tarvocloud/service/calculator/client/client.h"
#include "local-tarvocloud/service/calculator/client/client_calc_controller.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "testing/fakehttp/fakehttp.h"

namespace local_tarvocloud::service::calculator::client::calc_controller {
namespace {

namespace m = ::local_tarvocloud::service::calculator::models;
using tctest::fakehttp::Reply;

class CalcTest : public ::testing::Test {
 protected:
  CalcTest() {
    transport =
        openapi::httpapi::NewTransport({.host = fake.Addr(), .base_path = "/calc", .schemes = {"http"}}, &http_client);
    calc = New(transport.get(), nullptr);
  }
  tctest::fakehttp::Server fake;
  http::Client http_client;
  std::unique_ptr<openapi::ClientTransport> transport;
  std::unique_ptr<ClientService> calc;
};

TEST_F(CalcTest, RequestsOnTheWire) {
  fake.Answer(Reply{});
  auto u = calc->GetUpdateInfoUsingGET(std::nullopt);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  auto s = fake.Last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/calc/api/v1/calc");
  EXPECT_FALSE(s.has_body);
  EXPECT_EQ(s.header.Get("Accept"), "application/json");
  // The empty reply gives an empty, present calculation.
  ASSERT_TRUE((*u)->Payload.has_value());
  EXPECT_FALSE((*u)->Payload->Platforms.has_value());
  EXPECT_EQ((*u)->Error(),
            "[GET /api/v1/calc][200] getUpdateInfoUsingGETOK  {ArchiveGigabytes:0 ClientMemory:<nil> Platforms:<nil> "
            "ServerMemory:<nil>}");

  m::APIPlatformRequest pr{.ArchiveDays = 14, .MaxCPULoadPerServer = 70, .Product = "TARVO_NEXT"};
  m::APICameraRequest cam{.CameraCount = 3, .PercentRecordsPerDay = 0};
  cam.Streams =
      std::vector<std::optional<m::StreamRequest>>{m::StreamRequest{.Bitrate = 2.5, .CodecName = "H264", .Fps = 25}};
  pr.CameraRequests = std::vector<std::optional<m::APICameraRequest>>{cam};
  u = calc->GetUpdateInfoUsingGET(
      NewGetUpdateInfoUsingGETParams().WithCalcRequest(m::CalcRequest{.PlatformRequest = pr}));
  ASSERT_TRUE(u.ok());
  s = fake.Last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.body,
            R"({"platformRequest":{"archiveDays":14,"cameraRequests":[{"cameraCount":3,"percentRecordsPerDay":0,)"
            R"("streams":[{"bitrate":2.5,"codecName":"H264","detectors":null,"fps":25}]}],"cpuBenchmarks":null,)"
            R"("maxCpuLoadPerServer":70,"product":"TARVO_NEXT"}})");

  fake.Answer(Reply{.body = "[]"});
  ASSERT_TRUE(calc->GetBenchmarksByGenerationUsingGET(std::nullopt).ok());
  EXPECT_EQ(fake.Last().raw_query, "");
  EXPECT_EQ(fake.Last().path, "/calc/api/v1/benchmarks");
  EXPECT_EQ(fake.Last().header.Get("Accept"), "*/*");
  ASSERT_TRUE(
      calc->GetBenchmarksByGenerationUsingGET(NewGetBenchmarksByGenerationUsingGETParams().WithGeneration("g 9")).ok());
  EXPECT_EQ(fake.Last().raw_query, "generation=g+9");
  ASSERT_TRUE(calc->GetDetectorsUsingGET(std::nullopt).ok());
  EXPECT_EQ(fake.Last().path, "/calc/api/v1/detectors");
  ASSERT_TRUE(calc->GetResolutionsUsingGET(std::nullopt).ok());
  EXPECT_EQ(fake.Last().path, "/calc/api/v1/resolutions");
}

TEST_F(CalcTest, Replies) {
  fake.Answer(Reply{.body = R"([{"id":1,"definition":"face"},null,{"id":2}])"});
  auto d = calc->GetDetectorsUsingGET(std::nullopt);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_EQ((*d)->Payload.size(), 3u);
  EXPECT_EQ((*d)->Payload[0]->Definition, "face");
  EXPECT_FALSE((*d)->Payload[1].has_value());  // a null stays an absent entry in its place
  fake.Answer(Reply{.body = ""});
  auto r = calc->GetResolutionsUsingGET(std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)->Payload.empty());

  fake.Answer(Reply{.body = R"({"platforms":[{"platform":"i7","cpuLoadPerServer":70.9,"nServers":1},null],
      "serverMemory":{"memorySize":2,"memoryUnit":"GIGABYTE"},"archiveGigabytes":10.5})"});
  auto u = calc->GetUpdateInfoUsingGET(std::nullopt);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ((*u)->Payload->Platforms->size(), 2u);
  EXPECT_EQ((*(*u)->Payload->Platforms)[0]->NServers, 1);
  EXPECT_EQ((*u)->Payload->ServerMemory->MemoryUnit, "GIGABYTE");

  // A number outside its 32-bit field is refused, not cut.
  fake.Answer(Reply{.body = R"({"platforms":[{"nServers":3000000000}]})"});
  u = calc->GetUpdateInfoUsingGET(std::nullopt);
  ASSERT_FALSE(u.ok());
  EXPECT_NE(u.error().Message().find("3000000000"), std::string::npos) << u.error().Message();

  // Declared failures carry no payload and leave the body unread.
  for (auto [code, text] : {std::pair{401, "[GET /api/v1/calc][401] getUpdateInfoUsingGETUnauthorized "},
                            {403, "[GET /api/v1/calc][403] getUpdateInfoUsingGETForbidden "},
                            {404, "[GET /api/v1/calc][404] getUpdateInfoUsingGETNotFound "}}) {
    fake.Answer(Reply{.status = code, .body = "{oops"});
    u = calc->GetUpdateInfoUsingGET(std::nullopt);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Message(), text);
  }
  fake.Answer(Reply{.status = 404});
  EXPECT_EQ(calc->GetDetectorsUsingGET(std::nullopt).error().Message(),
            "[GET /api/v1/detectors][404] getDetectorsUsingGETNotFound ");
  fake.Answer(Reply{.status = 500, .body = "boom"});
  u = calc->GetUpdateInfoUsingGET(std::nullopt);
  auto* api = core::errors::As<openapi::ClientAPIError>(u.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code(), 500);
}

TEST_F(CalcTest, SchemesAndTimeLimits) {
  // A scheme of https to a plain server fails; the configured scheme wins over the declared one.
  auto tls =
      openapi::httpapi::NewTransport({.host = fake.Addr(), .base_path = "/calc", .schemes = {"https"}}, &http_client);
  EXPECT_FALSE(New(tls.get(), nullptr)->GetDetectorsUsingGET(std::nullopt).ok());
  EXPECT_EQ(fake.Count(), 0u);

  fake.Answer(Reply{.body = "[]", .delay = 1500 * core::Millisecond});
  auto [c, cancel] = ctx::Context::Background().WithTimeout(200 * core::Millisecond);
  core::Time start = core::Now();
  auto d = calc->GetDetectorsUsingGET(NewGetDetectorsUsingGETParams().WithContext(c));
  ASSERT_FALSE(d.ok());
  EXPECT_LT(core::Now().Sub(start), 1200 * core::Millisecond);
  cancel();
}

TEST_F(CalcTest, WhatGoesOutAndWhatComesBackIsBounded) {
  // The body keeps "<", ">" and "&" as they are.
  fake.Answer(Reply{});
  m::APIPlatformRequest pr{.Product = "A&B <next>"};
  ASSERT_TRUE(calc->GetUpdateInfoUsingGET(
                      NewGetUpdateInfoUsingGETParams().WithCalcRequest(m::CalcRequest{.PlatformRequest = pr}))
                  .ok());
  EXPECT_NE(fake.Last().body.find(R"("product":"A&B <next>")"), std::string::npos) << fake.Last().body;

  // An undeclared status keeps at most 1 KiB of the remote body in its text.
  fake.Answer(Reply{.status = 418, .content_type = "text/plain", .body = std::string(5000, 'x')});
  auto d = calc->GetDetectorsUsingGET(std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "unknown error (status 418): " + std::string(1024, 'x') + " ");
  fake.Answer(Reply{.status = 418, .content_type = "text/plain", .body = std::string(1023, 'x') + "\xc3\xa9"});
  EXPECT_EQ(calc->GetDetectorsUsingGET(std::nullopt).error().Message(),
            "unknown error (status 418): " + std::string(1023, 'x') + " ");

  // A reply body larger than the transport's bound fails the call.
  auto small = openapi::httpapi::NewTransport(
      {.host = fake.Addr(), .base_path = "/calc", .schemes = {"http"}, .max_reply_bytes = 100}, &http_client);
  fake.Answer(Reply{.body = "[" + std::string(200, ' ') + "]"});
  d = New(small.get(), nullptr)->GetDetectorsUsingGET(std::nullopt);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().Message().find("larger than 100 bytes"), std::string::npos) << d.error().Message();
  fake.Answer(Reply{.body = "[" + std::string(98, ' ') + "]"});
  EXPECT_TRUE(New(small.get(), nullptr)->GetDetectorsUsingGET(std::nullopt).ok());
}

TEST_F(CalcTest, PerCallHTTPClientInEveryForm) {
  // The transport's own client follows the redirect; the per-call one does not, so the
  // undeclared 302 shows which client sent the call.
  fake.AnswerWith([](const tctest::fakehttp::Seen& s) {
    if (s.path == "/calc/api/v1/detectors") return Reply{.status = 302, .location = "/calc/moved"};
    return Reply{.body = "[]"};
  });
  ASSERT_TRUE(calc->GetDetectorsUsingGET(std::nullopt).ok());
  http::Client own({.follow_redirects = false});
  auto shared = std::make_shared<http::Client>(http::ClientOptions{.follow_redirects = false});
  for (std::any form : {std::any(&own), std::any(shared)}) {
    SCOPED_TRACE(form.type().name());
    auto r = calc->GetDetectorsUsingGET(NewGetDetectorsUsingGETParams().WithHTTPClient(form));
    ASSERT_FALSE(r.ok());
    auto* api = core::errors::As<openapi::ClientAPIError>(r.error());
    ASSERT_NE(api, nullptr) << r.error().Message();
    EXPECT_EQ(api->Code(), 302);
  }
  // A value that is no client is refused, not passed over for the transport's own.
  size_t before = fake.Count();
  for (std::any form : {std::any(std::string("client")), std::any(static_cast<http::Client*>(nullptr))}) {
    auto r = calc->GetDetectorsUsingGET(NewGetDetectorsUsingGETParams().WithHTTPClient(form));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find("unsupported per-call HTTP client"), std::string::npos) << r.error().Message();
  }
  EXPECT_EQ(fake.Count(), before);
}

TEST(CalcModels, Validation) {
  m::APICameraRequest c;
  EXPECT_EQ(json::Marshal(c), R"({"streams":null})");
  c.PercentRecordsPerDay = 0;
  EXPECT_FALSE(c.Validate());
  for (int v : {-1, 101}) {
    c.PercentRecordsPerDay = v;
    EXPECT_TRUE(c.Validate()) << v;
  }
  m::APIPlatformRequest p;
  EXPECT_FALSE(p.Validate());
  EXPECT_EQ(json::Marshal(p).find("maxCpuLoadPerServer"), std::string::npos);
  for (auto [v, ok] : {std::pair{9, false}, {10, true}, {90, true}, {91, false}}) {
    p.MaxCPULoadPerServer = v;
    EXPECT_EQ(!p.Validate(), ok) << v;
  }
  m::StreamRequest s{.StreamTypes = {"VIEW", "OTHER"}};
  core::Error e = s.Validate();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "validation failure list:\nstreamTypes.1 in body should be one of [BLIND VIEW CLIENT]");
  EXPECT_EQ(json::Marshal(m::StreamRequest{}), R"({"detectors":null})");
}

}  // namespace
}  // namespace local_tarvocloud::service::calculator::client::calc_controller
