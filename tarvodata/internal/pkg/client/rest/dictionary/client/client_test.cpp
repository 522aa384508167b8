// The dictionary's API client against a stand-in dictionary: what it sends, how each status
// reads, and the texts of its results.
#include "tarvodata/internal/pkg/client/rest/dictionary/client/client.h"
#include "tarvodata/internal/pkg/client/rest/dictionary/client/client_common.h"
#include "tarvodata/internal/pkg/client/rest/dictionary/client/client_metadata.h"
#include "tarvodata/internal/pkg/client/rest/dictionary/client/client_schema.h"

#include <gtest/gtest.h>

#include "platform/openapi/client.h"
#include "testing/fakehttp/fakehttp.h"

namespace tarvodata::internal::pkg::client::rest::dictionary::client {
namespace {

// The client is built from the address of the fake, so fake has to be declared before root.
class DictionaryClient : public ::testing::Test {
 protected:
  DictionaryClient()
      : root(NewHTTPClientWithConfig(
            nullptr,
            TransportConfig{}.WithHost(fake.Addr()).WithBasePath(std::string(DefaultBasePath)).WithSchemes({"http"}))) {
  }
  tctest::fakehttp::Server fake;
  TarvoDataDictionary root;
};

TEST_F(DictionaryClient, LanguageOnlyWhenSet) {
  // This one answer serves the four calls that follow, the one below and the three of the loop.
  fake.Answer({.body = "[]"});
  ASSERT_TRUE(root.Metadata->GetEventsTablesSecured(std::nullopt).ok());
  EXPECT_EQ(fake.Last().path, "/api/v1/tvd-dictionary/secured/events/tables");
  // An unset language and an empty one both leave the query empty; only "ru" gives a parameter.
  for (auto [lang, query] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, ""}, {"", ""}, {"ru", "lang=ru"}}) {
    auto r = root.Metadata->GetTimePeriods(Metadata::NewGetTimePeriodsParams().WithLang(lang), nullptr);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(fake.Last().raw_query, query);
    EXPECT_FALSE(fake.Last().header.Has("Authorization"));
  }
  fake.Answer({.body = R"({"branch":"b","build":"1"})"});
  auto v = root.Common->GetVersionInfo(std::nullopt);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  // The version route is the base path itself.
  EXPECT_EQ(fake.Last().path, "/api/v1/tvd-dictionary");
  // A successful result has a text through Error() too, and fields missing from the reply print as
  // empty, here PlanKey and Revision.
  EXPECT_EQ((*v)->Error(), "[GET /][200] getVersionInfoOK  {Branch:b Build:1 PlanKey: Revision:}");
}

TEST_F(DictionaryClient, Statuses) {
  fake.Answer({.status = 500, .body = R"({"message":"internal server error"})"});
  auto r = root.Schema->GetColumns(std::nullopt);
  ASSERT_FALSE(r.ok());
  // The failure is found by its type, so a caller can reach the payload without parsing the
  // message.
  const auto* typed = core::errors::As<Schema::GetColumnsInternalServerError>(r.error());
  ASSERT_NE(typed, nullptr) << r.error().Message();
  ASSERT_TRUE(typed->Payload);
  EXPECT_EQ(typed->Payload->Message.value_or("<unset>"), "internal server error");
  EXPECT_EQ(r.error().Message(),
            "[GET /secured/schema/columns][500] getColumnsInternalServerError  {Message:internal server error}");

  fake.Answer({.status = 500, .body = ""});
  auto empty = root.Metadata->GetEventsTables(std::nullopt, nullptr);
  ASSERT_FALSE(empty.ok());
  const auto* e = core::errors::As<Metadata::GetEventsTablesInternalServerError>(empty.error());
  ASSERT_NE(e, nullptr) << empty.error().Message();
  // An empty 500 body still gives the typed failure. The test accepts either no payload or one
  // without a message.
  EXPECT_FALSE(e->Payload && e->Payload->Message);

  // Neither status is declared for this operation, so both become the general API error. In the
  // second round the body says 401 while the reply is 404, which shows that Code() is the HTTP
  // status and not the body's "code".
  for (int status : {401, 404}) {
    fake.Answer({.status = status, .body = R"({"code":401,"message":"unauthenticated for invalid credentials"})"});
    auto u = root.Metadata->GetEventsFields(std::nullopt, nullptr);
    ASSERT_FALSE(u.ok());
    const auto* api = core::errors::As<openapi::ClientAPIError>(u.error());
    ASSERT_NE(api, nullptr) << u.error().Message();
    EXPECT_EQ(api->Code(), status);
  }

  fake.Answer({.content_type = "application/json", .body = ""});
  auto beat = root.Common->Healthcheck(std::nullopt);
  ASSERT_TRUE(beat.ok());
  // A result without payload ends with the blank after its name.
  EXPECT_EQ((*beat)->Error(), "[GET /heartbeat][200] healthcheckOK ");
  fake.Answer({.status = 500, .content_type = "text/plain", .body = "whatever"});
  auto m = root.Common->GetMetrics(std::nullopt);
  ASSERT_FALSE(m.ok());
  // The text "whatever" is not in the message: this failure is declared without a payload.
  EXPECT_EQ(m.error().Message(), "[GET /metrics][500] getMetricsInternalServerError ");
}

// An empty 200 body is not a decoding error here, neither for the translations nor for the list of
// fields.
TEST_F(DictionaryClient, EmptyBodiesGiveEmptyPayloads) {
  fake.Answer({.body = ""});
  auto t = root.Metadata->GetTranslations(std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  auto f = root.Metadata->GetEventsFieldsSecured(std::nullopt);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_TRUE((*f)->Payload.empty());
}

TEST_F(DictionaryClient, TranslationsReadAsOneMap) {
  fake.Answer({.body = R"({"b;en;2;default":"Two","a;ru;1;vendor":"Один"})"});
  auto t = root.Metadata->GetTranslations(std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  ASSERT_TRUE((*t)->Payload);
  // The comparison of the maps ignores order, but the text below does not: it lists "a;ru" before
  // "b;en" although the reply has them the other way round.
  EXPECT_EQ(*(*t)->Payload, (models::Translation{{"a;ru;1;vendor", "Один"}, {"b;en;2;default", "Two"}}));
  EXPECT_EQ((*t)->Error(),
            "[GET /secured/translations][200] getTranslationsOK  map[a;ru;1;vendor:Один b;en;2;default:Two]");
  // A value that is no text is no translation: the reply is refused whole.
  fake.Answer({.body = R"({"a;ru;1;vendor":1})"});
  EXPECT_FALSE(root.Metadata->GetTranslations(std::nullopt).ok());
}

}  // namespace
}  // namespace tarvodata::internal::pkg::client::rest::dictionary::client
