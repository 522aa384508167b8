// Validate of the backend records: each check kind in field order, nullable against plain
// fields, nested and list failures, exact texts and codes.
#include <gtest/gtest.h>

#include <functional>

#include "local-tarvocloud/handler/backend/models/models.h"
#include "platform/openapi/errors.h"

namespace local_tarvocloud::handler::backend::models {
namespace {

using openapi::CodeOf;
using openapi::Flatten;

// The texts of the flattened failures, in order.
std::vector<std::string> Texts(const core::Error& err) {
  // Validate can nest one composite failure inside another. Flatten unfolds them into single
  // failures, so tests can compare plain texts without the repeated "validation failure list"
  // headings.
  std::vector<std::string> out;
  for (const auto& e : Flatten(err)) out.push_back(e.Message());
  return out;
}

// What the API reports: the first single failure and its own code.
std::pair<int, std::string> First(const core::Error& err) {
  // The code is taken from the single failure, because the composite around it carries its own
  // 422. With no failures the pair is 0 and an empty text, so a wrong expectation fails cleanly
  // instead of indexing an empty list.
  auto flat = Flatten(err);
  if (flat.empty()) return {0, ""};
  return {CodeOf(flat[0]), flat[0].Message()};
}

// Takes a text and not a char, since a multi-byte letter cannot be repeated with the std::string
// fill constructor.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Validate, MissingRequiredTextsInKeyOrder) {
  AppleMobileLoginParams p;
  core::Error err = p.Validate();
  ASSERT_TRUE(err);
  // The composite has code 422, while each failure inside it keeps its own, such as 602 for a
  // missing field. BundleID is empty too but not required, so it is not listed.
  EXPECT_EQ(CodeOf(err), 422);
  EXPECT_EQ(
      err.Message(),
      "validation failure list:\nclientID in body is required\ncode in body is required\nlocale in body is required");
  EXPECT_EQ(First(err), std::make_pair(602, std::string("clientID in body is required")));
}

TEST(Validate, LengthsCountCodePoints) {
  AppleMobileLoginParams p{.ClientID = "c", .Code = "ab", .Locale = "en"};
  EXPECT_EQ(First(p.Validate()), std::make_pair(604, std::string("code in body should be at least 3 chars long")));
  p.Code = "\xD0\x96\xD0\x96\xD0\x96";  // three two-byte letters
  EXPECT_FALSE(p.Validate());
  // One hundred three-byte letters make 300 bytes and still pass the limit of 100, which shows
  // that bytes are not what is counted. The extra x makes 101 characters and fails.
  p.ClientID = Repeat("\xE6\x97\xA5", 100);
  EXPECT_FALSE(p.Validate());
  p.ClientID += "x";
  EXPECT_EQ(First(p.Validate()), std::make_pair(603, std::string("clientID in body should be at most 100 chars long")));

  VkMobileLoginParams vk{.AccessToken = "t", .ClientID = "c", .Email = "ab", .Locale = "en"};
  EXPECT_EQ(Texts(vk.Validate()), std::vector<std::string>{"email in body should be at least 3 chars long"});
}

TEST(Validate, RequiredThenLengthOnOneField) {
  // An empty plain text fails required and nothing else.
  SocialCodeLoginParams s{.ClientID = "", .Code = "x"};
  EXPECT_EQ(Texts(s.Validate()), std::vector<std::string>{"clientId in body is required"});
  // Now that the text is not empty, the required check passes and the length check gets its turn:
  // 101 characters against a limit of 100.
  s.ClientID = std::string(101, 'a');
  EXPECT_EQ(Texts(s.Validate()), std::vector<std::string>{"clientId in body should be at most 100 chars long"});
}

TEST(Validate, NullableFieldsPassOverAbsence) {
  SignupByEmailParams p{.ClientID = "c", .Email = "e", .Password = "p"};
  EXPECT_FALSE(p.Validate());
  // Being present is enough for the pattern to run, even on an empty text. An absent phone number
  // is not checked at all, as the lines above show.
  p.PhoneNumber = "";  // present and empty: the pattern needs a digit
  EXPECT_EQ(First(p.Validate()), std::make_pair(605, std::string("phoneNumber in body should match "
                                                                 "'^[+]*[(]{0,1}[0-9]{1,4}[)]{0,1}[-\\s\\./0-9]*$'")));
  // How the pattern matches: no plus, one opening bracket, the digits 555, one closing bracket,
  // then spaces, digits and a dash from the final class.
  p.PhoneNumber = "(555) 010-0199";
  EXPECT_FALSE(p.Validate());

  // Required nullable texts fail only when absent.
  CreateUserParams c{.Login = "", .Password = ""};
  // For nullable texts the required check looks at presence only, so an empty login passes. A
  // plain text field, such as ClientID above, fails it when empty.
  EXPECT_FALSE(c.Validate());
  c.Login.reset();
  EXPECT_EQ(Texts(c.Validate()), std::vector<std::string>{"login in body is required"});
}

TEST(Validate, EnumIsExact) {
  // The comparison is case-sensitive, so "View" does not count as "view".
  ShareUserItem s{.Email = "a@b", .Role = "View"};
  EXPECT_EQ(First(s.Validate()), std::make_pair(606, std::string("role in body should be one of [view add edit]")));
  s.Role = "edit";
  EXPECT_FALSE(s.Validate());
  // The empty email is present, so it fails with 604 for its length and not with 602. An absent
  // email gives the required text instead, without a second failure for length.
  s.Email = "";
  EXPECT_EQ(First(s.Validate()), std::make_pair(604, std::string("email in body should be at least 1 chars long")));
  // An absent role reports only that it is required: the list of allowed values is not tried on a
  // missing field.
  ShareUserItem none;
  EXPECT_EQ(Texts(none.Validate()),
            (std::vector<std::string>{"email in body is required", "role in body is required"}));
  DeleteShareUserItem d;
  EXPECT_EQ(Texts(d.Validate()), std::vector<std::string>{"email in body is required"});
}

TEST(Validate, RequiredListAndCounts) {
  // Zero counts and an empty list are present values, so they satisfy the required checks.
  // Resetting the fields is what makes them fail.
  UsersWithRelations u{.CountInPage = 0, .TotalCount = 0, .Users = std::vector<std::optional<PresentedUser>>{}};
  EXPECT_FALSE(u.Validate());
  u.Users.reset();
  EXPECT_EQ(Texts(u.Validate()), std::vector<std::string>{"users in body is required"});
  u.CountInPage.reset();
  EXPECT_EQ(Texts(u.Validate()),
            (std::vector<std::string>{"countInPage in body is required", "users in body is required"}));
}

TEST(Validate, NestedCompositePassesUnchanged) {
  // The parent wraps the child's composite as it is, so the heading appears twice. The field name
  // gets no cameraProperties prefix, so the text alone does not tell which nested record failed.
  PresentDomain d{.CameraProperties = CameraProperties{}};
  core::Error err = d.Validate();
  EXPECT_EQ(err.Message(), "validation failure list:\nvalidation failure list:\nisConnected in body is required");
  EXPECT_EQ(First(err), std::make_pair(602, std::string("isConnected in body is required")));
  // A present false satisfies the required check, because presence is tested and not truth.
  d.CameraProperties->IsConnected = false;
  EXPECT_FALSE(d.Validate());
}

TEST(Validate, ArrayRecordReportsItsOwnFailure) {
  // The record is itself a list, so its own failure has no field name and the message starts with
  // a space. The cast would give null for a composite.
  DomainManagedUpdateFields f;
  core::Error err = f.Validate();
  ASSERT_TRUE(err);
  auto* v = dynamic_cast<const openapi::ValidationError*>(err.get());
  ASSERT_NE(v, nullptr);  // a single failure, not a composite
  EXPECT_EQ(v->Code(), 612);
  EXPECT_EQ(v->Name(), "");
  EXPECT_EQ(err.Message(), " in body should have at least 1 items");

  // Items 0 and 2 fail; only item 0 is reported, with the item's own names.
  f = {DomainManagedUpdateFieldsItems0{.ID = 5}, DomainManagedUpdateFieldsItems0{.ID = 6, .Value = ""},
       DomainManagedUpdateFieldsItems0{.Value = "x"}};
  EXPECT_EQ(Texts(f.Validate()), std::vector<std::string>{"value in body is required"});
  // A null item is refused as an item without its keys.
  f = {std::nullopt, DomainManagedUpdateFieldsItems0{.ID = 5, .Value = ""}};
  EXPECT_EQ(Texts(f.Validate()), (std::vector<std::string>{"id in body is required", "value in body is required"}));
  f = {DomainManagedUpdateFieldsItems0{.ID = 5, .Value = ""}};
  EXPECT_FALSE(f.Validate());
}

// Sets just what is needed to pass, so each test can break one thing. The -1 is deliberate data:
// counts must be present, but no lower bound applies to them.
CreateSiteParams GoodSite() {
  CreateSiteParams p;
  p.ArchiveDepth = 0;
  p.CamerasCount = CreateSiteParamsCamerasCount{.WithConstRecord = 0,
                                                .WithEmbeddedDetector = -1,
                                                .WithFaceDetector = 0,
                                                .WithLPRDetector = 0,
                                                .WithPeopleCounter = 0,
                                                .WithTracker = 0};
  p.DomainID = 1;
  p.Name = "n";
  return p;
}

TEST(Validate, CreateSiteParams) {
  CreateSiteParams p = GoodSite();
  EXPECT_FALSE(p.Validate());
  // The allowed depths differ by record: 31 is refused here, yet CalcSiteParams accepts it.
  p.ArchiveDepth = 31;
  EXPECT_EQ(First(p.Validate()), std::make_pair(606, std::string("archiveDepth in body should be one of [0 7 14 28]")));
  // Depth is nullable in this record, so a missing value fails as required, while the 0 set by
  // GoodSite passes as one of the listed values.
  p.ArchiveDepth.reset();
  EXPECT_EQ(First(p.Validate()), std::make_pair(602, std::string("archiveDepth in body is required")));

  p = GoodSite();
  // Address, contacts and description may be empty when present. The description has only an upper
  // limit, and 2049 characters is one above it.
  p.Address = p.Contacts = p.Description = "";
  EXPECT_FALSE(p.Validate());
  p.Description = std::string(2049, 'd');
  EXPECT_EQ(First(p.Validate()),
            std::make_pair(603, std::string("description in body should be at most 2048 chars long")));

  p = GoodSite();
  // Name is nullable and present here, so the empty text fails on length with 604, not as missing
  // with 602.
  p.Name = "";
  EXPECT_EQ(First(p.Validate()), std::make_pair(604, std::string("name in body should be at least 1 chars long")));

  p = GoodSite();
  // Missing counts carry the dotted prefix camerasCount, unlike the nested records above that keep
  // the bare inner name. They are also reported together, without stopping at the first.
  p.CamerasCount = CreateSiteParamsCamerasCount{};
  EXPECT_EQ(
      Texts(p.Validate()),
      (std::vector<std::string>{
          "camerasCount.withConstRecord in body is required", "camerasCount.withEmbeddedDetector in body is required",
          "camerasCount.withFaceDetector in body is required", "camerasCount.withLPRDetector in body is required",
          "camerasCount.withPeopleCounter in body is required", "camerasCount.withTracker in body is required"}));
}

// Sits on the lower edge of what passes: bitrate 0 and fps 1 are the smallest allowed values, and
// the detector list must be present but may be empty.
StreamParams GoodStream() {
  return StreamParams{
      .Bitrate = 0.0, .CodecName = "H264", .Detectors = std::vector<std::string>{}, .Fps = 1, .Resolution = "1080p"};
}

// Uses the smallest passing numbers, one camera and 0 percent, with one stream so that the streams
// list meets its minimum of one item.
CamerasParams GoodGroup() {
  return CamerasParams{
      .CameraCount = 1, .PercentRecordsPerDay = 0, .Streams = std::vector<std::optional<StreamParams>>{GoodStream()}};
}

// Holds exactly one group with one stream, and the edits in the deep test index item 0 of both
// lists. ArchiveDepth is left at its default of 0.
CalcSiteParams GoodCalc() {
  CalcSiteParams p;
  p.DomainID = 1;
  p.Name = "n";
  p.Platform = PlatformParams{.Cameras = std::vector<std::optional<CamerasParams>>{GoodGroup()}};
  return p;
}

TEST(Validate, CalcSiteParamsEnumSkipsZero) {
  CalcSiteParams p = GoodCalc();
  EXPECT_FALSE(p.Validate());  // archiveDepth 0 is never checked
  for (int64_t d : {7, 14, 28, 31, 90}) {
    p.ArchiveDepth = d;
    EXPECT_FALSE(p.Validate()) << d;
  }
  // The message lists 0 among the allowed values although 0 itself never reaches this check, so a
  // missing depth and an explicit 0 look the same to Validate.
  p.ArchiveDepth = 5;
  EXPECT_EQ(First(p.Validate()),
            std::make_pair(606, std::string("archiveDepth in body should be one of [0 7 14 28 31 90]")));
}

TEST(Validate, CalcSiteParamsFourLevelsDeep) {
  // Each case makes one edit to a valid record, then names the code and text expected for the
  // first failure.
  struct Case {
    std::function<void(CalcSiteParams&)> edit;
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](CalcSiteParams& p) { p.Platform->Cameras->clear(); }, 612, "cameras in body should have at least 1 items"},
      {[](CalcSiteParams& p) { p.Platform->Cameras.reset(); }, 602, "cameras in body is required"},
      {[](CalcSiteParams& p) { p.Platform.reset(); }, 602, "platform in body is required"},
      {[](CalcSiteParams& p) { (*p.Platform->Cameras)[0]->PercentRecordsPerDay = -1; }, 609,
       "percentRecordsPerDay in body should be greater than or equal to 0"},
      {[](CalcSiteParams& p) { (*p.Platform->Cameras)[0]->PercentRecordsPerDay = 101; }, 608,
       "percentRecordsPerDay in body should be less than or equal to 100"},
      {[](CalcSiteParams& p) { (*p.Platform->Cameras)[0]->CameraCount = 0; }, 609,
       "cameraCount in body should be greater than or equal to 1"},
      {[](CalcSiteParams& p) { (*(*p.Platform->Cameras)[0]->Streams)[0]->Bitrate = -0.5; }, 609,
       "bitrate in body should be greater than or equal to 0"},
      {[](CalcSiteParams& p) { (*(*p.Platform->Cameras)[0]->Streams)[0]->Fps = 0; }, 609,
       "fps in body should be greater than or equal to 1"},
      {[](CalcSiteParams& p) { (*(*p.Platform->Cameras)[0]->Streams)[0]->Detectors.reset(); }, 602,
       "detectors in body is required"},
      {[](CalcSiteParams& p) { (*(*p.Platform->Cameras)[0]->Streams)[0]->Resolution = ""; }, 604,
       "resolution in body should be at least 1 chars long"},
      {[](CalcSiteParams& p) { (*(*p.Platform->Cameras)[0]->Streams)[0]->CodecName = "h264"; }, 606,
       "codecName in body should be one of [H264 H265 MJPEG]"},
      {[](CalcSiteParams& p) { (*p.Platform->Cameras)[0]->Streams->clear(); }, 612,
       "streams in body should have at least 1 items"},
  };
  for (const auto& c : cases) {
    // A fresh record is built for every case because the edits are destructive: after the first
    // one clears the cameras, later edits that index item 0 would read past the end.
    CalcSiteParams p = GoodCalc();
    c.edit(p);
    EXPECT_EQ(First(p.Validate()), std::make_pair(c.code, c.text));
  }

  // Only the first failing group is reported, and its failure keeps the innermost name.
  CalcSiteParams p = GoodCalc();
  // The groups end up as good, absent, bad, worse. Checking stops at the bad one, so the camera
  // count of 0 in the last group does not show in the result.
  CamerasParams bad = GoodGroup();
  (*bad.Streams)[0]->Fps = 0;
  CamerasParams worse = GoodGroup();
  worse.CameraCount = 0;
  p.Platform->Cameras->push_back(std::nullopt);
  p.Platform->Cameras->push_back(bad);
  p.Platform->Cameras->push_back(worse);
  core::Error err = p.Validate();
  EXPECT_EQ(Texts(err), std::vector<std::string>{"fps in body should be greater than or equal to 1"});
  // One heading is added by each level on the way out: stream, camera group, platform and the
  // request itself, which makes four before the text.
  EXPECT_EQ(err.Message(),
            "validation failure list:\nvalidation failure list:\nvalidation failure list:\nvalidation failure list:\n"
            "fps in body should be greater than or equal to 1");

  // A list holding only an absent group passes.
  p = GoodCalc();
  // An absent group still counts towards the minimum of one item, but its content is not checked.
  p.Platform->Cameras = std::vector<std::optional<CamerasParams>>{std::nullopt};
  EXPECT_FALSE(p.Validate());
}

TEST(Validate, DateTimeChecks) {
  // The year 12000 can be held as a time, but it prints with five year digits, and that text is
  // not accepted as a date-time.
  openapi::DateTime unwritable(core::Time::Date(12000, 1, 1));
  Role r;
  EXPECT_FALSE(r.Validate());  // the zero instant is passed over
  r.Created = unwritable;
  EXPECT_EQ(First(r.Validate()).first, 601);
  EXPECT_EQ(First(r.Validate()).second, "created in body must be of type date-time: \"12000-01-01T00:00:00.000Z\"");

  // The prefix comes from the domain object inside the item. The list adds neither its own name
  // nor an index, so the text does not say which item failed.
  ListAllDomains l{.Domains = std::vector<std::optional<ListAllDomainsDomainsItems0>>{ListAllDomainsDomainsItems0{
                       .Domain = ListAllDomainsDomainsItems0Domain{.CreateTime = unwritable}}}};
  EXPECT_EQ(First(l.Validate()).second,
            "domain.create_time in body must be of type date-time: \"12000-01-01T00:00:00.000Z\"");

  QuotaResponse q;
  EXPECT_FALSE(q.Validate());
  // Only the monthly value can fail here: the daily one is present but holds the zero instant, and
  // other date fields are absent. That is why a single text is expected.
  q.MonthlyStarted = unwritable;
  q.DailyStarted = openapi::DateTime();  // present but zero: passed over
  EXPECT_EQ(Texts(q.Validate()).size(), 1u);
  EXPECT_EQ(First(q.Validate()).second.substr(0, 14), "monthlyStarted");

  // The failure inside the nested user keeps the bare name createdTime, without a user prefix.
  UserWithPermissions u{.User = User{.CreatedTime = unwritable}};
  EXPECT_EQ(First(u.Validate()).second.substr(0, 11), "createdTime");
  LprChangeset c{.Version = unwritable};
  EXPECT_EQ(First(c.Validate()).second.substr(0, 7), "version");
  FaceListShare f{.FromTime = unwritable};
  EXPECT_EQ(First(f.Validate()).second.substr(0, 8), "fromTime");
}

TEST(Validate, ListsSkipAbsentItems) {
  openapi::DateTime unwritable(core::Time::Date(12000, 1, 1));
  // Of the four items, the absent one is skipped and the two default roles pass on their zero
  // instant, so exactly one failure is left.
  Roles r{.RolesList = std::vector<std::optional<Role>>{std::nullopt, Role{}, Role{.Created = unwritable}, Role{}}};
  EXPECT_EQ(Texts(r.Validate()).size(), 1u);
  r.RolesList = std::vector<std::optional<Role>>{std::nullopt, Role{}};
  EXPECT_FALSE(r.Validate());
}

TEST(Validate, RecordsWithoutRulesAlwaysPass) {
  EXPECT_FALSE(Error{}.Validate());
  // The extra parentheses are needed because the macro would split its argument at the comma
  // inside the braces.
  EXPECT_FALSE((RoleNames{"a", "a"}.Validate()));
  EXPECT_FALSE((DomainObjectsAmount{std::nullopt, DomainObjectsAmountItems0{}}.Validate()));
  EXPECT_FALSE(FacesChangeset{.Faces = FaceDescriptionChangeset{}}.Validate());
  // Definition and ID only have to be present, so an empty text and a 0 pass, while the default
  // detector in the next check fails.
  EXPECT_FALSE((Detector{.Definition = "", .ID = 0}.Validate()));
  EXPECT_TRUE(Detector{}.Validate());
}

}  // namespace
}  // namespace local_tarvocloud::handler::backend::models
