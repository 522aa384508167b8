/*
 * Checks the identity and sign-in records at the edges where they meet other systems: JSON to and
 * from login providers, the binder's validation, the downloader that fetches avatars, and columns
 * scanned from Postgres. Expected JSON and messages are mostly compared as whole strings, so key
 * order, null handling and wording are part of what is pinned. The downloader tests run a real
 * downloader over two fakes, a table of images and a local HTTP server playing the VK API. The
 * database tests insert rows, run a join and inspect how its column names are split between the
 * parts of a composite record.
 */
#include "local-tarvocloud/model/identity.h"

#include <gtest/gtest.h>

#include <atomic>

#include "local-tarvocloud/client/service/lists/downloader.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/signin_fields.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "platform/json/json.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::model {
namespace {

// A class stays abstract while at least one pure virtual function is left, so giving one of these
// interfaces a full set of bodies stops the build here, before a test runs.
static_assert(std::is_abstract_v<UserService> && std::is_abstract_v<AuthService> &&
              std::is_abstract_v<OTPAuthenticator> && std::is_abstract_v<CaptchaVerifier> &&
              std::is_abstract_v<UserInfoReader> && std::is_abstract_v<TokenIDVerifier> &&
              std::is_abstract_v<ImageDownloader> && std::is_abstract_v<SocialNetworkImageDownloader>);

TEST(IdentityRecords, ProviderIdentitiesReadTheProvidersKeys) {
  // Google's user-information answer decodes straight into the common form; its "id" is the Google id.
  AuthUserInfo g;
  // Unmarshal returns an error that tests true on failure, so ASSERT_FALSE means the decode
  // succeeded. The input carries keys such as "given_name" that do not appear in the marshalled
  // form below, and they must not make it fail.
  ASSERT_FALSE(json::Unmarshal(
      R"({"id":"g-1","email":"a@b.c","verified_email":true,"name":"A B","given_name":"A","gender":"f","locale":"de"})",
      g));
  EXPECT_EQ(g.GoogleID, std::optional<std::string>("g-1"));
  EXPECT_EQ(g.Email, "a@b.c");
  EXPECT_EQ(g.Name, "A B");
  EXPECT_EQ(g.Gender, "f");
  EXPECT_EQ(g.Locale, "de");
  EXPECT_FALSE(g.VkID.has_value());

  AuthUserInfo vk;
  vk.Email = "v@b.c";
  vk.VkID = "42";
  // Absent optional ids are written as null instead of being dropped. GoogleID travels under "id",
  // while the other providers' ids keep their member names as keys.
  EXPECT_EQ(json::Marshal(vk),
            R"({"id":null,"email":"v@b.c","LocalUserInfo":null,"name":"","gender":"","locale":"","VkID":"42",)"
            R"("FacebookID":null,"VSAASCustomerID":null,"AppleID":null})");

  AuthAzureUserInfo az;
  ASSERT_FALSE(json::Unmarshal(R"({"email":"e","name":"n","family_name":"f","given_name":"g","unique_name":"u"})", az));
  EXPECT_EQ(az.FamilyName, "f");
  EXPECT_EQ(az.GivenName, "g");
  EXPECT_EQ(az.UniqueName, "u");

  VkProfile p;
  // The empty second object still counts as an element, so the list has size 2 and its entry
  // simply has no link.
  ASSERT_FALSE(json::Unmarshal(R"({"response":[{"id":1,"photo_max_orig":"https://vk/p.jpg"},{}]})", p));
  ASSERT_EQ(p.Response.size(), 2u);
  EXPECT_EQ(p.Response[0].PhotoLink, "https://vk/p.jpg");

  GoogleTokenInfo t;
  ASSERT_FALSE(json::Unmarshal(
      R"({"issued_to":"i","audience":"app.ios","user_id":"g-2","scope":"s","expires_in":3599,"email":"x@y","verified_email":true,"access_type":"online"})",
      t));
  EXPECT_EQ(t.Audience, "app.ios");
  EXPECT_EQ(t.UserID, "g-2");
  EXPECT_EQ(t.ExpiresIn, 3599);
  EXPECT_TRUE(t.VerifiedEmail);
}

TEST(IdentityRecords, GoldenForms) {
  struct Case {
    std::string name, got, want;
  };
  // The two ids differ, 4 for the user and 9 for the subscription, so either one leaking out as
  // "id" would be recognisable. The 4 that does appear in the expected text is the subscription's
  // userId.
  UserWithDomainSubscription sub;
  sub.User.ID = 4;
  sub.User.Email = "a@b.c";
  sub.User.Created = core::Time::Date(2021, 1, 1, 0, 0, 0, 0, 0);
  sub.DomainSubscription = DomainSubscription{.ID = 9, .UserID = 4, .DomainID = 2, .Type = "sms"};
  // Whether an empty member is written depends on the record: the user keeps its empty title and
  // locale, while the token info with two members set yields exactly two keys, leaving out its
  // zero ExpiresIn and false VerifiedEmail.
  const Case cases[] = {
      // Both embedded records carry "id": the tie hides it, as promoted keys of one depth do.
      {"user with subscription", json::Marshal(sub),
       R"({"created":"2021-01-01T00:00:00Z","title":"","email":"a@b.c","locale":"",)"
       R"("phone_number":{"String":"","Valid":false},"userSpecifiedPassword":false,"userId":4,"domainId":2,)"
       R"("type":"sms"})"},
      {"user and domain claims", json::Marshal(UserDomainClaims{.DomainID = 5, .UserID = 7}),
       R"({"DomainID":5,"UserID":7})"},
      {"token info", json::Marshal(GoogleTokenInfo{.Audience = "a", .UserID = "u"}),
       R"({"audience":"a","user_id":"u"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Claims with both ids at zero do not count as valid.
  EXPECT_FALSE(UserDomainClaims{}.Valid());
}

TEST(IdentityRecords, PopulatedUsersAndRoles) {
  User full;
  full.Title = "t";
  full.Password = "p";
  full.Salt = "s";
  full.Email = "e";
  full.Locale = "en";
  EXPECT_TRUE(full.IsPopulated());
  // Walks pointers to the five string members and blanks one per pass on a fresh copy. Since the
  // other four stay filled, a false result can come only from the blanked member, which shows that
  // each of them is required.
  for (std::string User::*f : {&User::Title, &User::Password, &User::Salt, &User::Email, &User::Locale}) {
    User u = full;
    u.*f = "";
    EXPECT_FALSE(u.IsPopulated());
  }

  Role r;
  r.Created = core::Time::Date(2020, 1, 1, 0, 0, 0, 0, 0);
  r.CreateUserID = 0;  // set, even to 0
  r.Name = "viewer";
  r.DomainID = 3;
  EXPECT_TRUE(r.IsPopulated());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each edits the
    // role it is handed.
    void (*spoil)(Role&);
    bool want;
  };
  const Case cases[] = {
      {"zero creation time", [](Role& x) { x.Created = core::Time(); }, false},
      {"creator unset", [](Role& x) { x.CreateUserID.reset(); }, false},
      {"creator non-zero", [](Role& x) { x.CreateUserID = 5; }, true},
      {"no name", [](Role& x) { x.Name.clear(); }, false},
      {"no domain", [](Role& x) { x.DomainID = 0; }, false},
  };
  for (const auto& c : cases) {
    // Copying r for every case keeps the damage from adding up. With a shared role, the zero
    // creation time of the first case would make the later ones false whatever they changed.
    Role x = r;
    c.spoil(x);
    EXPECT_EQ(x.IsPopulated(), c.want) << c.name;
  }
}

TEST(IdentityRecords, OTPStatuses) {
  // A new status is neither successful nor tied to a reason, so a caller cannot read a failure
  // cause before one is set.
  OTPVerifyStatus v;
  EXPECT_FALSE(v.IsSuccess());
  EXPECT_FALSE(v.IsWrongOTP());
  EXPECT_FALSE(v.IsExpired());
  v.SetWrongOTPReason();
  EXPECT_TRUE(v.IsWrongOTP());
  EXPECT_FALSE(v.IsExpired());
  // One reason at a time: the later one replaces the earlier.
  v.SetExpiredReason();
  EXPECT_TRUE(v.IsExpired());
  EXPECT_FALSE(v.IsWrongOTP());
  v.SetSuccess(true);
  // The comment is free text returned as given; the reason is set through its own setters.
  v.SetComment("code expired");
  EXPECT_TRUE(v.IsSuccess());
  EXPECT_EQ(v.GetComment(), "code expired");

  OTPResendStatus r;
  EXPECT_FALSE(r.IsSuccess());
  EXPECT_FALSE(r.IsLimitReachedReason());
  r.SetLimitReachedReason();
  EXPECT_TRUE(r.IsLimitReachedReason());
  r.SetSuccess(true);
  EXPECT_TRUE(r.IsSuccess());
}

// The binder's checks over the bound bodies: required fields and the VK address's length.
template <class T>
std::string Bound(const std::string& body) {
  T rec;
  // The "decode: " prefix keeps a malformed body from passing for a validation message. An empty
  // result means that both decoding and validation succeeded.
  if (core::Error err = json::Unmarshal(body, rec)) return "decode: " + err.Message();
  core::Error err = service::helper::bind_detail::Validate(rec);
  return err ? err.Message() : "";
}

// Builds the binder's message for a missing field, with the key in both places: Required("email")
// gives "Key: 'email' Error:Field validation for 'email' failed on the 'required' tag".
std::string Required(const char* key) {
  return core::Sprintf("Key: '%s' Error:Field validation for '%s' failed on the 'required' tag", key, key);
}

TEST(SignInRecords, BindingRefusesMissingRequiredFields) {
  // The cases place the limit at three characters: "ab" is refused and "a@b" passes. An empty
  // address is reported as 'required' instead, so that check takes precedence over the length.
  const std::string short_email = "Key: 'email' Error:Field validation for 'email' failed on the 'min' tag";
  struct Case {
    std::string name, got, want;
  };
  // Messages name the bare JSON key, without a "Body" prefix, so validating the body type alone
  // gives the same text as validating the whole record. The recovery case passes with neither
  // confirmToken nor clientId, which leaves newPassword as the one field it insists on.
  const Case cases[] = {
      {"vk complete", Bound<VkMobileLoginParams>(R"({"Body":{"accessToken":"t","email":"a@b"}})"), ""},
      {"vk no token", Bound<VkMobileLoginParams>(R"({"Body":{"email":"a@b"}})"), Required("accessToken")},
      {"vk empty email", Bound<VkMobileLoginParams>(R"({"Body":{"accessToken":"t","email":""}})"), Required("email")},
      {"vk two letters", Bound<VkMobileLoginParams>(R"({"Body":{"accessToken":"t","email":"ab"}})"), short_email},
      // Characters count, not bytes: two Cyrillic letters are four bytes and still too short.
      {"vk two wide letters", Bound<VkMobileLoginParams>(R"({"Body":{"accessToken":"t","email":"яя"}})"), short_email},
      {"vk three wide letters", Bound<VkMobileLoginParams>(R"({"Body":{"accessToken":"t","email":"я@я"}})"), ""},
      {"vk body alone", Bound<VkMobileLoginParams::BodyT>(R"({"accessToken":"t","email":"ab"})"), short_email},
      {"fb complete", Bound<FbMobileLoginParams>(R"({"Body":{"accessToken":"t"}})"), ""},
      {"fb no token", Bound<FbMobileLoginParams>(R"({"Body":{"clientId":"c"}})"), Required("accessToken")},
      {"google needs nothing", Bound<GoogleMobileLoginParams>(R"({"Body":{}})"), ""},
      {"confirm", Bound<ConfirmTokenInput>(R"({"Body":{"confirmToken":"x","clientId":"web"}})"), ""},
      {"confirm without token", Bound<ConfirmTokenInput>(R"({"Body":{"clientId":"web"}})"), Required("confirmToken")},
      {"recovery", Bound<TokenRecoveryConfirmParam>(R"({"Body":{"newPassword":"pw"}})"), ""},
      {"recovery without password", Bound<TokenRecoveryConfirmParam>(R"({"Body":{"confirmToken":"x"}})"),
       Required("newPassword")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  TokenRecoveryConfirmParam p;
  ASSERT_FALSE(json::Unmarshal(R"({"Body":{"confirmToken":"x","newPassword":"pw","clientId":"ios"}})", p));
  EXPECT_EQ(p.Body.ConfirmToken, "x");
  EXPECT_EQ(p.Body.NewPassword, "pw");
  // In JSON clientId sits beside the other body keys, but in C++ it lives in the nested
  // WithClientID. The marshal check that follows confirms the same flattening on the way out.
  EXPECT_EQ(p.Body.WithClientID.ClientID, "ios");
  EXPECT_EQ(json::Marshal(ConfirmTokenInput{.Body = {.ConfirmToken = "t", .WithClientID = {"web"}}}),
            R"({"Body":{"confirmToken":"t","clientId":"web"}})");
}

// Answers from a fixed table and records what it was asked.
class TableDownloader : public ImageDownloader {
 public:
  // Image bytes by URL; a URL missing here is treated as not fetched.
  std::map<std::string, std::string> images;
  // While set, Download returns this error even for URLs that the table holds. Assigning nullptr
  // clears it.
  core::Error fail;
  // One entry per Download call, holding the full URL list of that call, so tests can check both
  // how often and with what it was asked.
  std::vector<std::vector<std::string>> asked;
  core::Result<std::map<std::string, std::string>> Download(const std::vector<std::string>& urls) override {
    // Recorded before the failure check, so calls that end in an error are counted too.
    asked.push_back(urls);
    if (fail) return fail;
    std::map<std::string, std::string> out;
    // Unknown URLs are left out of the result without an error, which is how the real downloader
    // is led into its "nothing fetched" branch.
    for (const auto& u : urls)
      if (auto it = images.find(u); it != images.end()) out[u] = it->second;
    return out;
  }
  // Fails on purpose: if the social-network downloader switched to this single-URL method, the
  // tests that expect image bytes would break.
  core::Result<std::string> SimpleDownloadImage(const std::string&) override {
    return core::errors::New("the social-network downloader fetches through Download");
  }
};

class SocialDownloader : public ::testing::Test {
 protected:
  // Must be declared before d_, because members are initialised in declaration order and d_'s
  // initialiser reads this pointer. The tests keep the same object, so changes to its table or
  // error take effect in d_ at once. The same ordering holds for services_ and c_.
  std::shared_ptr<TableDownloader> images_ = std::make_shared<TableDownloader>();
  std::shared_ptr<SocialNetworkImageDownloader> d_ = NewDownloaderFromSocialNetwork(images_);
  service::helper::testsupport::FakeServices services_;
  std::unique_ptr<TVCContext> c_ = services_.CreateContext();
  tctest::fakehttp::Server vk_;
};

TEST_F(SocialDownloader, SimpleDownloadTakesTheEntryOfItsURL) {
  images_->images = {{"http://img/a.jpg", "JPEG-A"}, {"http://img/b.jpg", "JPEG-B"}};
  auto a = d_->SimpleDownloadImage(*c_, "http://img/a.jpg");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(*a, "JPEG-A");
  // A single image is still requested through Download, as one call with a one-element list.
  ASSERT_EQ(images_->asked.size(), 1u);
  EXPECT_EQ(images_->asked[0], std::vector<std::string>{"http://img/a.jpg"});
  // Nothing fetched for the URL: empty bytes, no error.
  auto none = d_->SimpleDownloadImage(*c_, "http://img/none.jpg");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  // The URL used next is in the table, so the failure can come only from this error, whose message
  // must reach the caller unchanged.
  images_->fail = core::errors::New("fetch failed");
  auto failed = d_->SimpleDownloadImage(*c_, "http://img/a.jpg");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "fetch failed");

  // Without a downloader the call fails instead of crashing; SetDownloader puts one in.
  auto bare = NewDownloaderFromSocialNetwork(nullptr);
  EXPECT_FALSE(bare->SimpleDownloadImage(*c_, "http://img/a.jpg").ok());
  // bare is about to share this same object, so the error set above has to be cleared first or the
  // last download would fail with it.
  images_->fail = nullptr;
  bare->SetDownloader(images_);
  EXPECT_EQ(*bare->SimpleDownloadImage(*c_, "http://img/b.jpg"), "JPEG-B");
}

TEST_F(SocialDownloader, VKAvatarIsTheFirstPhotoOfTheProfile) {
  // Both photos are available, so picking the wrong one would show up as "SECOND" and not as a
  // missing image.
  images_->images = {{"http://vk/max1.jpg", "FIRST"}, {"http://vk/max2.jpg", "SECOND"}};
  vk_.Answer(
      {.body = R"({"response":[{"photo_max_orig":"http://vk/max1.jpg"},{"photo_max_orig":"http://vk/max2.jpg"}]})"});
  // Two sources are involved: the profile JSON comes over HTTP from the fake server, then the link
  // found in it is looked up in images_. The caller's URL has to arrive with its path and query
  // intact.
  auto got = d_->DownloadAvatarFromVK(*c_, vk_.URL() + "/method/users.get?user_ids=42&fields=photo_max_orig");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "FIRST");
  EXPECT_EQ(vk_.Last().method, "GET");
  EXPECT_EQ(vk_.Last().path, "/method/users.get");
  EXPECT_EQ(vk_.Last().raw_query, "user_ids=42&fields=photo_max_orig");
}

TEST_F(SocialDownloader, VKAvatarFailures) {
  struct Case {
    std::string name;
    tctest::fakehttp::Reply reply;
    // Matched as a prefix because the text after "error: " for the body that is not JSON is left
    // open.
    std::string want_prefix;
  };
  // A reply without "response" ends in the same message as an empty list, so an error object sent
  // with a normal status is reported as a profile with no photos.
  const Case cases[] = {
      {"no photos", {.body = R"({"response":[]})"}, "vk profile has no photos"},
      {"no response at all", {.body = R"({"error":{"error_code":5}})"}, "vk profile has no photos"},
      {"refused", {.status = 401, .body = "denied"}, "error: '', status: 401. errorBody: 'denied'"},
      {"not JSON", {.body = "<html>"}, "error: "},
  };
  for (const auto& c : cases) {
    vk_.Answer(c.reply);
    // The table is shared by the whole loop, so the record is emptied to make the check below
    // speak for this case alone.
    images_->asked.clear();
    auto got = d_->DownloadAvatarFromVK(*c_, vk_.URL() + "/p");
    ASSERT_FALSE(got.ok()) << c.name;
    // rfind with position 0 can match only at the start, so it returns 0 when the message begins
    // with the prefix and npos otherwise.
    EXPECT_EQ(got.error().Message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << got.error().Message();
    // When the profile yields no link, no image may be requested.
    EXPECT_TRUE(images_->asked.empty()) << c.name;
  }
}

// The subscribers' query puts the user's columns first and the subscription's type after them.
class IdentityRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(IdentityRecordsPg, UserWithDomainSubscriptionScansUserThenSubscription) {
  db::Pool& pool = db_->Pool();
  // Rows go in by dependency: the domain names user 21 as its creator, and the subscription refers
  // to both.
  for (const char* q : {
           "INSERT INTO users (id, title, email, locale, password, salt, phone_number, create_time, tvn_password, "
           "tvn_change_time) VALUES (21, 't', 's@x', 'de', 'p', 's', '+49', now(), 'x', now())",
           "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) "
           "VALUES (31, 'd', 'k', 'vms/on-site', now(), 21, 0)",
           "INSERT INTO domain_subscriptions (id, domain_id, user_id, type) VALUES (41, 31, 21, 'sms')",
       }) {
    auto r = pool.Exec(q);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // Columns are matched by name, not by table: "id", "email" and the like go to the user, and
  // "type", which the user lacks, reaches the subscription.
  auto rows = db::Select<UserWithDomainSubscription>(
      pool,
      "SELECT u.id, u.email, u.locale, u.phone_number, ds.type FROM users u "
      "JOIN domain_subscriptions ds ON ds.user_id = u.id WHERE ds.domain_id = $1",
      int64_t{31});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  // The user's 21, not the subscription's row id 41, which the query does not select.
  EXPECT_EQ(r.User.ID, 21);
  EXPECT_EQ(r.User.Email, "s@x");
  EXPECT_EQ(r.User.Locale, "de");
  EXPECT_EQ(r.User.PhoneNumber, NullString::Of("+49"));
  EXPECT_EQ(r.DomainSubscription.Type, std::optional<std::string>("sms"));
  // The subscription's own id column is the user's: a bare "id" fills the user.
  EXPECT_EQ(r.DomainSubscription.ID, 0);
}

// A domain's user list joins each user's subscription and role under the tables' names; a
// user with neither keeps both absent.
TEST_F(IdentityRecordsPg, UserWithRelationshipsScansAJoin) {
  db::Pool& pool = Pool();
  // User 22 gets no subscription and no role, which provides the unmatched side of the join. The
  // role's creation time is a fixed literal, not now(), so it can be compared exactly later.
  for (const char* q : {
           "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
           "VALUES (21, 't', 'a@x', 'de', 'p', 's', now(), 'x', now()), "
           "(22, 'u', 'b@x', 'en', 'p', 's', now(), 'x', now())",
           "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) "
           "VALUES (31, 'd', 'k', 'vms/on-site', now(), 21, 0)",
           "INSERT INTO domain_subscriptions (id, domain_id, user_id, type) VALUES (41, 31, 21, 'sms')",
           "INSERT INTO role (id, create_time, create_user_id, name, domain_id, tvn_change_time) "
           "VALUES (51, '2020-01-02T03:04:05Z', 21, 'viewer', 31, now())",
           "INSERT INTO user_role (id, user_id, role_id, from_time, from_user_id) VALUES (61, 21, 51, now(), NULL)",
       }) {
    auto r = pool.Exec(q);
    ASSERT_TRUE(r.ok()) << q << ": " << r.error().Message();
  }
  // Dotted aliases such as "role.id" direct a column to the nested record of that name, while the
  // plain columns of u.* fill the user. The domain conditions sit in the ON clauses: moved to
  // WHERE, they would discard user 22, whose joined columns are NULL. ORDER BY fixes which row
  // comes first for the indexing below.
  auto rows = db::Select<UserWithRelationships>(
      pool,
      "SELECT u.*, ds.id AS \"domain_subscriptions.id\", ds.user_id AS \"domain_subscriptions.user_id\", "
      "ds.domain_id AS \"domain_subscriptions.domain_id\", ds.type AS \"domain_subscriptions.type\", "
      "r.id AS \"role.id\", r.create_time AS \"role.create_time\", r.create_user_id AS \"role.create_user_id\", "
      "r.name AS \"role.name\", r.domain_id AS \"role.domain_id\", r.tvn_change_time AS \"role.tvn_change_time\", "
      "r.delete_time AS \"role.delete_time\" "
      "FROM users u "
      "LEFT JOIN domain_subscriptions ds ON ds.user_id = u.id AND ds.domain_id = $1 "
      "LEFT JOIN user_role ur ON ur.user_id = u.id AND ur.to_time IS NULL "
      "LEFT JOIN role r ON r.id = ur.role_id AND r.domain_id = $1 "
      "WHERE u.id IN (21, 22) ORDER BY u.id",
      int64_t{31});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& with = (*rows)[0];
  EXPECT_EQ(with.User.ID, 21);
  EXPECT_EQ(with.User.Email, "a@x");
  // Checked with ASSERT because the lines after it dereference the optional; the test stops here
  // if it is empty.
  ASSERT_TRUE(with.DomainSubscription.has_value());
  EXPECT_EQ(with.DomainSubscription->ID, 41);
  EXPECT_EQ(with.DomainSubscription->UserID, 21);
  EXPECT_EQ(with.DomainSubscription->DomainID, 31);
  EXPECT_EQ(with.DomainSubscription->Type, std::optional<std::string>("sms"));
  ASSERT_TRUE(with.Role.has_value());
  EXPECT_EQ(with.Role->ID, 51);
  EXPECT_EQ(with.Role->Name, "viewer");
  EXPECT_EQ(with.Role->DomainID, 31);
  EXPECT_EQ(with.Role->CreateUserID, std::optional<int64_t>(21));
  EXPECT_TRUE(with.Role->Created.Equal(core::Time::Date(2020, 1, 2, 3, 4, 5, 0, 0)));
  // One NULL column inside a matched role leaves just that member empty; the role itself is still
  // present.
  EXPECT_FALSE(with.Role->DeleteTime.has_value());
  const auto& without = (*rows)[1];
  EXPECT_EQ(without.User.ID, 22);
  EXPECT_EQ(without.User.Email, "b@x");
  // Every joined column is NULL for this user, so the records are absent, not present with zero
  // ids.
  EXPECT_FALSE(without.DomainSubscription.has_value());
  EXPECT_FALSE(without.Role.has_value());
}

}  // namespace
}  // namespace local_tarvocloud::model
