// The JSON form of the backend records, one family at a time: omission, null against absent,
// lists absent against empty, date-times, and reading with case-insensitive keys.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/backend/models/models.h"
#include "platform/openapi/binary.h"

namespace local_tarvocloud::handler::backend::models {
namespace {

// On failure the empty text is returned as well, so the caller's comparison fails too instead of
// reading a result that holds no value. The error message is only built when the check fails.
template <class T>
std::string J(const T& m) {
  auto r = m.MarshalBinary();
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

// The record starts from its defaults, so keys missing from the text keep them. EXPECT is used
// because a gtest ASSERT cannot return from a function that yields a value.
template <class T>
T Read(std::string_view s) {
  T m;
  core::Error e = m.UnmarshalBinary(s);
  EXPECT_FALSE(e) << s << ": " << e.Message();
  return m;
}

TEST(JSON, SignIn) {
  EXPECT_EQ(J(AuthTokensResponse{}), "{}");
  EXPECT_EQ(J(AuthTokensResponse{.AccessToken = "a", .RefreshToken = "r"}),
            R"({"accessToken":"a","refreshToken":"r"})");
  // Here the flag is nullable: absent drops the key, while a present false is written. In
  // AuthTokensResponse above, a false flag is dropped.
  EXPECT_EQ(J(ChangePhoneNumberResponse{}), "{}");
  EXPECT_EQ(J(ChangePhoneNumberResponse{.NeedOTPCheck = false}), R"({"needOTPCheck":false})");
  // Absent login and password are still written, as null, whereas absent indicesLimit and
  // phoneNumber lose their keys. A change to the omission rule of one field shows up here.
  EXPECT_EQ(J(CreateUserParams{}), R"({"isAdmin":false,"login":null,"password":null})");
  EXPECT_EQ(J(AppleMobileLoginParams{}), R"({"clientID":"","code":"","locale":""})");
  EXPECT_EQ(J(SignupResponse{.Description = "confirm.email.required"}), R"({"description":"confirm.email.required"})");

  // Keys match exactly first, then without regard to case; unknown keys are ignored.
  auto s = Read<SocialCodeLoginParams>(R"({"clientID":"c1","CODE":"x","other":1})");
  // This record writes the key as clientId, so the clientID in the input matches only through the
  // case-insensitive step, as CODE does.
  EXPECT_EQ(s.ClientID, "c1");
  EXPECT_EQ(s.Code, "x");
  EXPECT_FALSE(s.Validate());
  EXPECT_EQ(Read<SocialCodeLoginParams>(R"({"code":"first","code":"second"})").Code, "second");  // the later wins
  auto a = Read<AppleMobileLoginParams>(R"({"clientid":"c2"})");
  EXPECT_EQ(a.ClientID, "c2");
  // Null and empty differ on reading: a null login becomes absent, while an empty password is
  // present and empty. A null for the plain isAdmin leaves it at false.
  auto c = Read<CreateUserParams>(R"({"login":null,"password":"","phoneNumber":null,"isAdmin":null})");
  EXPECT_FALSE(c.Login.has_value());
  EXPECT_EQ(c.Password, std::optional<std::string>(""));
  EXPECT_FALSE(c.PhoneNumber.has_value());
  EXPECT_FALSE(c.IsAdmin);
}

// The same record is reused for each bad input, so a reader that wrote fields before failing would
// lose the login "keep" and break the later rounds.
TEST(JSON, WrongTypesFailAndLeaveTheRecord) {
  CreateUserParams c{.Login = "keep"};
  // Integers must be written as plain whole numbers: 1e3 is refused although it equals 1000, and
  // 9223372036854775808 is one above the int64 maximum. The last two inputs are a cut-off object
  // and a top level of the wrong kind.
  for (const char* bad : {R"({"indicesLimit":"5"})", R"({"indicesLimit":1.5})", R"({"indicesLimit":1e3})",
                          R"({"indicesLimit":9223372036854775808})", R"({"login":5})", "{", "[]"}) {
    EXPECT_TRUE(c.UnmarshalBinary(bad)) << bad;
    EXPECT_EQ(c.Login, std::optional<std::string>("keep"));
  }
  // The largest int64 must survive both ways exactly. Passing it through a double would round it
  // to 9223372036854775808.
  auto big = Read<CreateUserParams>(R"({"indicesLimit":9223372036854775807})");
  EXPECT_EQ(big.IndicesLimit, std::optional<int64_t>(INT64_MAX));
  EXPECT_EQ(J(big), R"({"indicesLimit":9223372036854775807,"isAdmin":false,"login":null,"password":null})");
}

TEST(JSON, BinaryFormTrimsZeroBytes) {
  // The length has to be given, because building from the bare literal would stop at the first
  // zero byte. The 31 bytes are two leading zeros, 27 of JSON, the written trailing zero and the
  // literal's own terminator.
  std::string padded("\0\0{\"key\":\"audit.role.revoke\"}\0", 31);
  AuditParams p;
  ASSERT_FALSE(p.UnmarshalBinary(padded));
  EXPECT_EQ(p.Key, std::optional<std::string>("audit.role.revoke"));
  // A null record pointer is not an error: it marshals to an empty text, not to the JSON word
  // null.
  const AuditParams* none = nullptr;
  auto r = openapi::MarshalBinary(none);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

TEST(JSON, Users) {
  EXPECT_EQ(J(AllUsersItem{}), R"({"indicesLimit":0,"isAdmin":false})");
  // A date-time that was never set is not omitted. It is written as the zero instant, in year 1,
  // as the created, fromTime and version keys below also show.
  EXPECT_EQ(J(User{}), R"({"createdTime":"0001-01-01T00:00:00.000Z","userSpecifiedPassword":false})");
  EXPECT_EQ(J(PresentedUser{.Email = "e"}), R"({"email":"e"})");
  EXPECT_EQ(J(Role{.Name = "r"}), R"({"created":"0001-01-01T00:00:00.000Z","name":"r"})");
  // List items are optional, so an absent item is written as null and keeps its place. For the
  // list itself, absent gives null here and empty gives [], as the users case below shows.
  EXPECT_EQ(J(Roles{.RolesList = std::vector<std::optional<Role>>{std::nullopt, Role{.ID = 1}}}),
            R"({"rolesList":[null,{"created":"0001-01-01T00:00:00.000Z","id":1}]})");
  EXPECT_EQ(J(Roles{}), R"({"rolesList":null})");
  EXPECT_EQ(
      J(UsersWithRelations{.CountInPage = 0, .TotalCount = 0, .Users = std::vector<std::optional<PresentedUser>>{}}),
      R"({"countInPage":0,"totalCount":0,"users":[]})");
  EXPECT_EQ(J(DomainSubscription{}), R"({"can":null})");
  // Permission flags are written even when false, so a reader gets the full set and need not treat
  // a missing key as a refusal.
  EXPECT_EQ(J(UserPermission{.CanLPR = true}),
            R"({"canAdmin":false,"canBindOnSite":false,"canChangePassword":false,"canClassifier":false,)"
            R"("canDashboards":false,"canDiagnostics":false,"canFace":false,"canLPR":true,)"
            R"("canPlatformCalculator":false,"canReports":false,"canRunManaged":false,)"
            R"("canRunManagedWithNode":false,"canUseCamerasPage":false,"canUseMiniconf":false})");
  EXPECT_EQ(J(RoleNames{"a", "b"}), R"(["a","b"])");
}

TEST(JSON, Domains) {
  EXPECT_EQ(J(Permission{}), "{}");
  // Both fields are nullable and present, so the empty text and the zero are written. Left absent,
  // their keys would be dropped, as in the Domain case of NamingExceptions.
  EXPECT_EQ(
      J(Domain{.CloudAuthority = "", .UserID = 0}),
      R"({"cloudAuthority":"","createTime":"0001-01-01T00:00:00.000Z","isService":false,"isVisible":false,"userId":0})");
  EXPECT_EQ(J(ListAllDomains{.Domains = std::vector<std::optional<ListAllDomainsDomainsItems0>>{}}),
            R"({"domains":[]})");
  EXPECT_EQ(J(QuotaResponse{.EntityID = "5"}), R"({"entityId":"5"})");
  EXPECT_EQ(J(DomainManagedFieldsItems0{}), R"({"id":0,"name":"","required":false,"type":""})");
  // An empty but present field list writes [], while the absent one in the next check drops its
  // key instead of writing null.
  EXPECT_EQ(J(PresentDomain{.DomainManagedFields = DomainManagedFields{}}), R"({"domainManagedFields":[]})");
  EXPECT_EQ(J(PresentDomain{}), "{}");
  EXPECT_EQ(J(CameraInfo{.DeviceDomainID = 0}), R"({"deviceDomainId":0,"groupIds":null})");
  // The offset from the input is kept: the value is written back with +03:00 and is not converted
  // to UTC, which would give 05:06:07.089Z.
  auto q = Read<QuotaResponse>(R"({"dailyStarted":"2021-03-04T08:06:07.089+03:00","dailyUsed":0})");
  ASSERT_TRUE(q.DailyStarted.has_value());
  EXPECT_EQ(q.DailyStarted->String(), "2021-03-04T08:06:07.089+03:00");
  EXPECT_EQ(J(q), R"({"dailyStarted":"2021-03-04T08:06:07.089+03:00","dailyUsed":0})");
  // An empty date-time text is accepted and gives the 1970 epoch, which is not the year 1 value of
  // an unset field. A bare date without a time is refused.
  auto d = Read<Domain>(R"({"createTime":""})");
  EXPECT_EQ(d.CreateTime.String(), "1970-01-01T00:00:00.000Z");
  Domain keep;
  EXPECT_TRUE(keep.UnmarshalBinary(R"({"createTime":"2021-03-04"})"));
}

TEST(JSON, Sites) {
  EXPECT_EQ(
      J(Site{}),
      R"({"archiveDepth":0,"camerasCount":null,"camerasParams":null,"description":"","id":0,"name":"","status":""})");
  // A present camerasCount writes its zero counts as numbers. The request record
  // CreateSiteParamsCamerasCount below has nullable counts, so the same empty state comes out as
  // nulls there.
  EXPECT_EQ(J(Site{.CamerasCount = SiteCamerasCount{},
                   .CamerasParams = std::vector<std::optional<CamerasParams>>{},
                   .Error = SiteError{.Key = "k"}}),
            R"({"archiveDepth":0,"camerasCount":{"withConstRecord":0,"withEmbeddedDetector":0,"withFaceDetector":0,)"
            R"("withLPRDetector":0,"withPeopleCounter":0,"withTracker":0},"camerasParams":[],"description":"",)"
            R"("error":{"key":"k"},"id":0,"name":"","status":""})");
  EXPECT_EQ(J(CreateSiteParamsCamerasCount{}),
            R"({"withConstRecord":null,"withEmbeddedDetector":null,"withFaceDetector":null,"withLPRDetector":null,)"
            R"("withPeopleCounter":null,"withTracker":null})");
  EXPECT_EQ(J(CalcSiteParams{}), R"({"domainId":null,"name":null,"platform":null})");
  EXPECT_EQ(J(StreamParams{.Bitrate = 1.5}),
            R"({"bitrate":1.5,"codecName":null,"detectors":null,"fps":null,"resolution":null})");
  // A whole floating-point value is written without a fraction, so 0.0 becomes 0, and being
  // present it does not turn into null.
  EXPECT_EQ(J(Resolution{.Multiplication = 0.0}),
            R"({"definition":null,"height":null,"id":null,"multiplication":0,"resolution":null,"width":null})");
  // The null camera is kept as an absent item, so the list has size 1 and meets its minimum
  // length, and Validate then passes over the item. The missing archiveDepth stays 0.
  auto p = Read<CalcSiteParams>(R"({"domainId":1,"name":"n","platform":{"cameras":[null]}})");
  EXPECT_EQ(p.ArchiveDepth, 0);
  ASSERT_TRUE(p.Platform.has_value());
  ASSERT_TRUE(p.Platform->Cameras.has_value());
  EXPECT_EQ(p.Platform->Cameras->size(), 1u);
  EXPECT_FALSE(p.Validate());
}

TEST(JSON, LicencePlates) {
  EXPECT_EQ(J(LPRList{}), "{}");
  EXPECT_EQ(J(LprListForVMS{.VmsID = "v"}), R"({"description":"","name":"","score":0,"vmsId":"v"})");
  // An absent list of numbers is null and an empty one is [], while totalCount is written in both
  // cases.
  EXPECT_EQ(J(LprNumbersWithTotalCount{}), R"({"lprNumber":null,"totalCount":0})");
  EXPECT_EQ(
      J(LprNumbersWithTotalCount{.LprNumber = std::vector<std::optional<LprNumbersWithTotalCountLprNumberItems0>>{}}),
      R"({"lprNumber":[],"totalCount":0})");
  EXPECT_EQ(J(LPRListWithNumbers{}), R"({"items":null})");
  EXPECT_EQ(J(LprListShare{}), R"({"fromTime":"0001-01-01T00:00:00.000Z"})");
  EXPECT_EQ(J(LprChangeset{}), R"({"version":"0001-01-01T00:00:00.000Z"})");
  EXPECT_EQ(J(LprNumberForVMS{.LprListVmsID = "l", .VmsID = "n"}), R"({"lprListVmsId":"l","vmsId":"n"})");
}

TEST(JSON, Faces) {
  EXPECT_EQ(J(FacesChangeset{}), "{}");
  EXPECT_EQ(J(FaceDescription{.Comment = "c", .FaceListID = "l", .ID = "i", .ImageURL = "u"}),
            R"({"comment":"c","faceListId":"l","id":"i","imageURL":"u"})");
  // Age is nullable: the record above without it has no age key, while a present 0 is written.
  EXPECT_EQ(J(FaceDescription{.Age = 0}), R"({"age":0,"comment":"","faceListId":"","id":"","imageURL":""})");
  EXPECT_EQ(J(FaceListDescription{}), R"({"description":"","id":"","name":"","score":0})");
  EXPECT_EQ(J(FaceListShare{}), R"({"fromTime":"0001-01-01T00:00:00.000Z"})");
  // Changed and removed keep null apart from [], each on its own: setting one to an empty list
  // leaves the other null.
  EXPECT_EQ(J(FaceDescriptionChangeset{}), R"({"changed":null,"removed":null})");
  EXPECT_EQ(J(FaceDescriptionChangeset{.Changed = std::vector<std::optional<FaceDescription>>{}}),
            R"({"changed":[],"removed":null})");
}

TEST(JSON, SharedRecords) {
  EXPECT_EQ(J(Error{}), "{}");
  EXPECT_EQ(J(Error{.Key = "k", .Values = {{"b", "2"}, {"a", "<&>"}}}),
            R"({"key":"k","values":{"a":"\u003c\u0026\u003e","b":"2"}})");
  EXPECT_EQ(J(RequestError{.Code = 602, .Message = "m"}), R"({"code":602,"message":"m"})");
  EXPECT_EQ(J(Ok{}), "{}");
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::models

namespace local_tarvocloud::handler::backend::models {
namespace {

// Keys and type names as the description spells them, odd ones included.
TEST(JSON, NamingExceptions) {
  EXPECT_EQ(J(Unsibscribed{.Description = "device is not subscribed for pushes"}),
            R"({"description":"device is not subscribed for pushes"})");
  // The spelling differs by record: clientId here, but clientID in the Google and Apple records.
  // Making the keys uniform would change what is sent.
  EXPECT_EQ(J(SocialCodeLoginParams{.ClientID = "c", .Code = "x"}), R"({"clientId":"c","code":"x"})");
  // This nested domain uses create_time, while the Domain record writes createTime for its own
  // field.
  EXPECT_EQ(J(ListAllDomainsDomainsItems0Domain{.ID = 1}), R"({"create_time":"0001-01-01T00:00:00.000Z","id":1})");
  EXPECT_EQ(J(Detector{.Definition = "d", .ID = 1, .X32Available = true, .X64Available = false}),
            R"({"definition":"d","id":1,"x32Available":true,"x64Available":false})");
  EXPECT_EQ(J(GoogleMobileLoginParams{.IDToken = "t"}), R"({"clientID":"","idToken":"t","locale":""})");
  EXPECT_EQ(J(FaceDescription{.ImageURL = "u"}), R"({"comment":"","faceListId":"","id":"","imageURL":"u"})");
  EXPECT_EQ(J(Domain{.FailoverURL = "f", .MmSize = 5, .WebClientURL = "w"}),
            R"({"createTime":"0001-01-01T00:00:00.000Z","failoverURL":"f","isService":false,"isVisible":false,)"
            R"("mmSize":5,"webClientURL":"w"})");
  EXPECT_EQ(
      J(DomainObjectsAmount{DomainObjectsAmountItems0{
          .DomainID = 3,
          .Nodes =
              std::vector<std::optional<DomainObjectsAmountItems0NodesItems0>>{DomainObjectsAmountItems0NodesItems0{
                  .Amount =
                      DomainObjectsAmountItems0NodesItems0Amount{
                          .Detectors = DomainObjectsAmountItems0NodesItems0AmountDetectors{.Total = 2}},
                  .Name = "n"}}}}),
      R"([{"domainId":3,"nodes":[{"amount":{"detectors":{"total":2,"types":null}},"name":"n"}]}])");
  // The record is a bare JSON array, and a null element reads as an absent item instead of being
  // skipped. The size is asserted first because the next lines index into the list.
  auto r = Read<DomainObjectsAmount>(R"([null,{"domainId":4,"nodes":[]}])");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].has_value());
  EXPECT_EQ(r[1]->DomainID, 4);
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::models
