// The synchronizer's wire records: what each writes always, what it leaves out when empty,
// how it reads loose input, and which failures validation reports in which order.
#include "local-tarvocloud/configsync/rest/models/models.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/openapi/errors.h"

namespace local_tarvocloud::configsync::rest::models {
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

std::string Msg(const core::Error& e) { return e ? e.Message() : "valid"; }

TEST(Records, EmptyFormsWriteRequiredAndListFieldsAsNull) {
  struct Case {
    std::string name, got, want;
  };
  const std::string zero = R"("0001-01-01T00:00:00.000Z")";
  std::vector<Case> cases = {
      {"Camera", J(Camera{}),
       R"({"accessPoint":null,"createdTime":)" + zero +
           R"(,"displayId":null,"groupIds":null,"model":null,"vendor":null,"version":null})"},
      {"CameraList", J(CameraList{}), R"({"cameras":null})"},
      {"CameraList empty", J(CameraList{.Cameras = std::vector<std::optional<Camera>>{}}), R"({"cameras":[]})"},
      {"DomainCamera", J(DomainCamera{}),
       R"({"accessPoint":null,"createdTime":)" + zero + R"(,"displayId":null,"displayName":null,"groups":null})"},
      {"Group", J(Group{}), R"({"description":null,"groupId":null,"groups":null,"name":null,"parent":null})"},
      {"GroupList", J(GroupList{}), R"({"groups":null})"},
      {"Archive", J(Archive{}), R"({"createdTime":)" + zero + "}"},
      {"Detector", J(Detector{}), R"({"createdTime":)" + zero + "}"},
      {"DomainObjects", J(DomainObjects{}), R"({"archives":null,"cameras":null,"detectors":null})"},
      {"UnitDiffs", J(UnitDiffs{}), R"({"added":null,"changed":null,"nodeName":null,"removed":null})"},
      {"Unit", J(Unit{}), R"({"type":null,"uid":null})"},
      {"Error", J(Error{}), "{}"},
      {"ShortGroup", J(ShortGroup{}), R"({"groupId":null,"groupName":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Records, FullCameraKeepsKeyOrderAndOptionalValues) {
  Camera c{.AccessPoint = "hosts/N1/DeviceIpint.1/SourceEndpoint.video:0:0",
           .Comment = "door",
           .CreatedTime = core::Time::Unix(1600000000, 123000000),
           .DisplayID = "",
           .GeoLatitude = 55.5,
           .GroupIds = std::vector<std::string>{"g1", "g2"},
           .Model = "M",
           .NodeName = "N1",
           .Vendor = "V",
           .Version = "1",
           .VmsUID = "hosts/N1/DeviceIpint.1"};
  EXPECT_EQ(J(c),
            R"({"accessPoint":"hosts/N1/DeviceIpint.1/SourceEndpoint.video:0:0","comment":"door",)"
            R"("createdTime":"2020-09-13T12:26:40.123Z","displayId":"","geoLatitude":55.5,"groupIds":["g1","g2"],)"
            R"("model":"M","nodeName":"N1","vendor":"V","version":"1","vmsUid":"hosts/N1/DeviceIpint.1"})");
  auto back = Read<Camera>(J(c));
  EXPECT_EQ(J(back), J(c));
}

TEST(Records, ReadingIsLooseAboutCaseAndUnknownKeysButStrictAboutTypes) {
  auto a = Read<Archive>(R"({"DISPLAYID":"a1","sizegb":12,"other":[1,2],"createdTime":null})");
  EXPECT_EQ(a.DisplayID, "a1");
  EXPECT_EQ(a.SizeGB, 12);
  EXPECT_TRUE(a.CreatedTime.IsZero());
  EXPECT_EQ(Read<Detector>(R"({"createdTime":""})").CreatedTime.Time(), core::Time::Unix(0, 0));
  EXPECT_EQ(J(Read<Detector>(R"({"createdTime":"2021-03-04T05:06Z"})")),
            R"({"createdTime":"2021-03-04T05:06:00.000Z"})");

  Archive keep{.DisplayID = "kept"};
  for (std::string bad : {R"({"sizeGB":1.5})", R"({"sizeGB":"1"})", R"({"createdTime":"yesterday"})",
                          R"({"displayID":3})", R"({"sizeGB":1)"}) {
    EXPECT_TRUE(keep.UnmarshalBinary(bad)) << bad;
    EXPECT_EQ(keep.DisplayID, "kept") << bad;
  }
}

TEST(Records, NullSlotsInListsAreKeptAndSkippedByValidation) {
  auto l = Read<CameraList>(
      R"({"cameras":[null,{"accessPoint":"a","displayId":"d","model":"m","vendor":"v","version":"1"}]})");
  ASSERT_TRUE(l.Cameras.has_value());
  ASSERT_EQ(l.Cameras->size(), 2u);
  EXPECT_FALSE((*l.Cameras)[0].has_value());
  EXPECT_FALSE(l.Validate()) << Msg(l.Validate());
  EXPECT_EQ(J(l).substr(0, 17), R"({"cameras":[null,)");
}

TEST(Records, ValidationTable) {
  struct Case {
    std::string name;
    core::Error err;
    std::string want;
  };
  std::vector<Case> cases = {
      {"camera empty", Read<Camera>("{}").Validate(),
       "validation failure list:\naccessPoint in body is required\ndisplayId in body is required\n"
       "model in body is required\nvendor in body is required\nversion in body is required"},
      {"camera empty texts pass",
       Read<Camera>(R"({"accessPoint":"","displayId":"","model":"","vendor":"","version":""})").Validate(), "valid"},
      {"group nulls", Read<Group>(R"({"description":"","groupId":null,"groups":[],"name":"n"})").Validate(),
       "validation failure list:\ngroupId in body is required\nparent in body is required"},
      {"domain camera nested",
       Read<DomainCamera>(R"({"accessPoint":"a","displayId":"d","displayName":"n","groups":[null,{"groupId":"g"},{}]})")
           .Validate(),
       "validation failure list:\nvalidation failure list:\ngroupName in body is required"},
      {"unit diffs first failing element only",
       Read<UnitDiffs>(R"({"added":[{"type":"t"},{}],"changed":[],"nodeName":"","removed":null})").Validate(),
       "validation failure list:\nvalidation failure list:\nuid in body is required\nremoved in body is required"},
      {"unit diffs empty lists pass",
       Read<UnitDiffs>(R"({"added":[],"changed":[],"nodeName":"","removed":[]})").Validate(), "valid"},
      {"created time out of range",
       Camera{.AccessPoint = "",
              .CreatedTime = core::Time::Date(10000, 1, 1, 0, 0, 0, 0),
              .DisplayID = "",
              .Model = "",
              .Vendor = "",
              .Version = ""}
           .Validate(),
       "validation failure list:\ncreatedTime in body must be of type date-time: \"10000-01-01T00:00:00.000Z\""},
      {"error has nothing to check", Error{}.Validate(), "valid"},
      {"amount tree always valid",
       Read<DomainObjectsAmount>(R"([null,{"nodes":[{"amount":{"detectors":{"types":[{}]}}}]}])").Validate(), "valid"},
  };
  for (const auto& c : cases) EXPECT_EQ(Msg(c.err), c.want) << c.name;
}

TEST(Records, ErrorReadsBothServerErrorForms) {
  auto e = Read<Error>(R"({"key":"k","description":"d","inner":"x","values":{"b":"2","a":"1"}})");
  EXPECT_EQ(e.Key, "k");
  EXPECT_EQ(e.Description, "d");
  EXPECT_EQ(J(e), R"({"description":"d","key":"k","values":{"a":"1","b":"2"}})");
  auto r = Read<Error>(R"({"code":422,"message":"m"})");
  EXPECT_EQ(r.Code, 422);
  EXPECT_EQ(r.Message, "m");
}

}  // namespace
}  // namespace local_tarvocloud::configsync::rest::models
