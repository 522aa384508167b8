// The back-office records as the client reads, writes and checks them: required fields held
// apart from empty values, free-form fields, list records and the binary forms.
#include "tarvodata/internal/pkg/client/rest/tvdbackend/models/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/openapi/binary.h"
#include "platform/openapi/errors.h"

namespace tarvodata::internal::pkg::client::rest::tvdbackend::models {
namespace {

template <class T>
std::string J(const T& m) {
  auto r = m.MarshalBinary();
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

template <class T>
T Read(std::string_view s) {
  T m;
  core::Error e = m.UnmarshalBinary(s);
  EXPECT_FALSE(e) << s << ": " << e.Message();
  return m;
}

// The names of the failures of a "validation failure list", in order.
std::vector<std::string> Failed(const core::Error& e) {
  std::vector<std::string> out;
  const auto* c = core::errors::As<openapi::CompositeError>(e);
  if (c == nullptr) return out;
  for (const auto& f : c->Errors()) {
    const auto* v = dynamic_cast<const openapi::ValidationError*>(f.get());
    out.push_back(v ? v->Name() + "/" + v->In() : f.Message());
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(AuthClaims, DecodesMissingKeysAsEmptyValues) {
  auto c = Read<AuthClaims>(R"({"teamId":"t-1"})");
  EXPECT_EQ(c.TeamID, "t-1");
  EXPECT_EQ(c.UserID, "");
  EXPECT_EQ(c.UserCloudID, 0);
  EXPECT_EQ(c.TeamCloudID, 0);
  EXPECT_EQ(c.DomainID, 0);
  EXPECT_FALSE(c.Domains.has_value());
  EXPECT_FALSE(c.CanViewFullAudit);
  EXPECT_FALSE(c.Validate());

  auto full = Read<AuthClaims>(
      R"({"userId":"u","userCloudId":7,"canViewFullAudit":true,"teamId":"t","teamName":"n","teamCloudId":9,)"
      R"("domainId":3,"domains":[4,5],"unknown":{"x":1}})");
  EXPECT_EQ(full.UserID, "u");
  EXPECT_EQ(full.UserCloudID, 7);
  EXPECT_TRUE(full.CanViewFullAudit);
  EXPECT_EQ(full.TeamName, "n");
  EXPECT_EQ(full.TeamCloudID, 9);
  EXPECT_EQ(full.DomainID, 3);
  EXPECT_EQ(full.Domains, (std::vector<int64_t>{4, 5}));
}

TEST(AuthClaims, TeamIDIsTheOnlyRequiredField) {
  core::Error e = Read<AuthClaims>("{}").Validate();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "validation failure list:\nteamId in body is required");
  EXPECT_EQ(Failed(e), (Names{"teamId/body"}));
  EXPECT_TRUE(Read<AuthClaims>(R"({"teamId":null})").Validate());
  // The empty text is a value.
  EXPECT_FALSE(Read<AuthClaims>(R"({"teamId":""})").Validate());
}

TEST(AuthClaims, WritesTeamAndDomainsAlways) {
  EXPECT_EQ(J(AuthClaims{.TeamID = "t"}), R"({"domains":null,"teamId":"t"})");
  EXPECT_EQ(J(AuthClaims{}), R"({"domains":null,"teamId":null})");
  EXPECT_EQ(J(AuthClaims{.Domains = std::vector<int64_t>{}, .TeamID = ""}), R"({"domains":[],"teamId":""})");
  EXPECT_EQ(J(AuthClaims{.CanViewFullAudit = true, .TeamID = "t", .UserCloudID = 5}),
            R"({"canViewFullAudit":true,"domains":null,"teamId":"t","userCloudId":5})");
}

TEST(FreeForm, RequiredContentFailsOnAbsentAndZeroValues) {
  struct Case {
    const char* content;
    bool fails;
  };
  const Case cases[] = {
      {"null", true},  {"false", true},   {R"("")", true},       {"{}", false}, {"[]", false},
      {"true", false}, {R"("x")", false}, {R"({"a":1})", false}, {"1", false},
  };
  for (const auto& c : cases) {
    std::string doc = std::string(R"({"canBeDeleted":false,"canBeUpdated":false,"id":"","name":"","template":"")") +
                      R"(,"content":)" + c.content + "}";
    core::Error e = Read<Report>(doc).Validate();
    EXPECT_EQ(Failed(e), c.fails ? Names{"content/body"} : Names{}) << c.content;
  }
  // A report without the key fails the same way.
  EXPECT_EQ(
      Failed(
          Read<Report>(R"({"canBeDeleted":true,"canBeUpdated":true,"id":"i","name":"n","template":"t"})").Validate()),
      (Names{"content/body"}));
  // A numeric zero built by code is the zero value of its kind.
  Widget w{.Description = "", .ID = "", .Name = "", .Properties = json::Value(0), .Type = ""};
  EXPECT_EQ(Failed(w.Validate()), (Names{"properties/body"}));
  w.Properties = json::Value(json::Number("0"));
  EXPECT_FALSE(w.Validate());
}

TEST(FreeForm, KeptAsReadAndLeftOutWhenAbsent) {
  auto r = Read<CommonResponse>(R"({"result":{"b":[1,"x",null],"a":true},"status":2})");
  EXPECT_TRUE(r.Result.IsObject());
  EXPECT_EQ(J(r), R"({"result":{"a":true,"b":[1,"x",null]},"status":2})");
  EXPECT_EQ(core::Sprintf("%+v", r), "{Error: Result:map[a:true b:[1 x <nil>]] Status:2}");
  EXPECT_EQ(J(CommonResponse{}), "{}");
  EXPECT_FALSE(CommonResponse{}.Validate());
  // Required free-form fields are written as null when unset.
  EXPECT_EQ(J(WidgetParams{.Name = "n"}), R"({"description":null,"name":"n","properties":null,"type":null})");
}

TEST(Dashboard, FailuresInKeyOrder) {
  auto d = Read<Dashboard>(R"({"id":"1","lang":"en","revision":"r","tags":"","title":"t","layout":[]})");
  EXPECT_EQ(Failed(d.Validate()), (Names{"description/body", "owner/body", "version/body"}));
  d.Description = "";
  d.Owner = false;
  d.Version = 0;
  EXPECT_FALSE(d.Validate());
  EXPECT_EQ(Failed(DashboardParams{}.Validate()),
            (Names{"description/body", "lang/body", "revision/body", "tags/body", "title/body", "version/body"}));
}

TEST(Lists, SkipNullsAndStopAtTheFirstFailingElement) {
  Widget ok{.Description = "d", .ID = "i", .Name = "n", .Properties = json::Value::Object{}, .Type = "t"};
  EXPECT_FALSE((WidgetsList{std::nullopt, ok}.Validate()));
  EXPECT_FALSE(WidgetsList{}.Validate());
  Widget no_name = ok, no_type = ok;
  no_name.Name.reset();
  no_type.Type.reset();
  core::Error e = WidgetsList{ok, no_name, no_type}.Validate();
  EXPECT_EQ(e.Message(), "validation failure list:\nname in body is required");
  EXPECT_EQ(Failed(e), (Names{"name/body"}));

  auto list = Read<ReportsSummaryList>(R"([null,{"canBeDeleted":true,"canBeUpdated":true,"id":"i","name":"n"}])");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].has_value());
  EXPECT_EQ(Failed(list.Validate()), (Names{"needUpdate/body"}));
}

TEST(Reports, IdsWrittenAsNullWhenUnset) {
  EXPECT_EQ(J(Reports{}), R"({"ids":null})");
  EXPECT_EQ(J(Reports{.Ids = std::vector<std::string>{"a"}}), R"({"ids":["a"]})");
  EXPECT_FALSE(Reports{}.Validate());
}

TEST(Binary, NullRecordAndFailedDecoding) {
  const UserInfo* none = nullptr;
  auto b = openapi::MarshalBinary(none);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, "");

  auto u = Read<UserInfo>(R"({"canCreateReports":true,"localMode":false,"userId":"u"})");
  EXPECT_TRUE(u.UnmarshalBinary(R"({"userId":)"));
  EXPECT_TRUE(u.UnmarshalBinary(R"({"userId":5})"));
  EXPECT_EQ(u.UserID, "u");
  EXPECT_EQ(u.CanCreateReports, true);
  EXPECT_FALSE(u.UnmarshalBinary("{}"));
  EXPECT_FALSE(u.UserID.has_value());
}

TEST(GoFormat, ErrorText) {
  EXPECT_EQ(core::Sprintf("%+v", Error{.Message = "boom"}), "{Message:boom}");
  EXPECT_EQ(core::Sprintf("%+v", Error{}), "{Message:<nil>}");
}

}  // namespace
}  // namespace tarvodata::internal::pkg::client::rest::tvdbackend::models
