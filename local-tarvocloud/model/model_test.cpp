/*
 * Pins the behaviour of the model records with fixed examples: the exact JSON they write and read,
 * the rules their methods apply, the paths the URL builder gives, and the fit between record
 * fields and database columns. The JSON tests compare whole strings, so key order, null against a
 * left-out key, and escaping are part of the contract. The tests whose suite name ends in Pg use a
 * PostgreSQL database through the pool of their fixture and the rest work in memory. The blocks
 * share one unnamed namespace, so the helpers T and PhotoRow serve tests further down.
 */
#include <gtest/gtest.h>

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/testing/columns.h"
#include "local-tarvocloud/model/urls.h"
#include "platform/json/json.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::model {
namespace {

// Builds a time from its parts. ns is in nanoseconds, so 500000000 prints as .5, and off is the
// zone offset in seconds east of UTC, so 3 * 3600 prints as +03:00. With both left at zero the
// text ends in Z.
core::Time T(int64_t y, int mo, int d, int h, int mi, int s, int ns = 0, int off = 0) {
  return core::Time::Date(y, mo, d, h, mi, s, ns, off);
}

// Fills fields that must stay private next to the public ones, so a key added by mistake changes
// the compared string.
TEST(Records, UserJSONKeepsOnlyItsPublicKeys) {
  User u;
  u.ID = 7;
  u.Created = T(2021, 3, 4, 5, 6, 7, 500000000);
  u.Title = "T <x>";
  u.Password = "hash";
  u.Salt = "salt";
  u.Email = "a@b.c";
  u.Locale = "en";
  u.PhoneNumber = NullString::Of("+100");
  u.TVNPassword = "tvn";
  u.UserSpecifiedPassword = true;
  u.IsAdmin = true;
  const std::string want =
      R"({"id":7,"created":"2021-03-04T05:06:07.5Z","title":"T \u003cx\u003e","email":"a@b.c","locale":"en",)"
      R"("phone_number":{"String":"+100","Valid":true},"userSpecifiedPassword":true})";
  EXPECT_EQ(json::Marshal(u), want);

  // Reading the same text back shows the other direction. The text has no keys for the hash, the
  // salt or the admin flag, so these keep their defaults even though the source record had them
  // set.
  User back;
  ASSERT_FALSE(json::Unmarshal(want, back));
  EXPECT_EQ(back.ID, 7);
  EXPECT_EQ(back.Email, "a@b.c");
  EXPECT_EQ(back.PhoneNumber, NullString::Of("+100"));
  EXPECT_TRUE(back.Created.Equal(u.Created));
  EXPECT_EQ(back.Password, "");
  EXPECT_EQ(back.Salt, "");
  EXPECT_FALSE(back.IsAdmin);
}

TEST(Records, GoldenForms) {
  struct Case {
    std::string name, got, want;
  };
  Domain d;
  d.ID = 3;
  d.UserID = 9;
  d.Created = T(2020, 1, 2, 3, 4, 5);
  d.Name = "shop";
  // Secret and PrivateKey are set only to show that they do not reach the JSON. The description is
  // left unset and must appear as null rather than vanish.
  d.Secret = {1, 2, 3};
  d.MmSize = 100;
  d.EmailLimitPerDay = 10;
  d.EventLimit = 10000;
  d.Type = "vms/on-site";
  d.PrivateKey = "PEM";
  d.VMSVersion = "{}";
  Role r;
  r.ID = 1;
  // A non-zero offset is kept in the output: the role prints 03:04:05+03:00 and is not converted
  // to UTC.
  r.Created = T(2020, 1, 2, 3, 4, 5, 0, 3 * 3600);
  r.Name = "admin";
  r.DomainID = 3;
  OTP o;
  o.Code = "012345";
  // Trailing zeros of the fraction are dropped, so 120000000 nanoseconds print as .12.
  o.ExpiresAt = T(2021, 1, 1, 0, 0, 0, 120000000, 3600);
  o.SendCount = 2;
  o.ExpireIntervalSec = 300;
  // An empty warning drops its key altogether, while the second result, which has a text, writes
  // it after the tokens.
  AuthTokensResult tokens{{"a", "r"}, ""};
  AuthTokensResult warned{{"a", "r"}, "suspicious.activity.detected"};
  TarvoCloudClaims claims;
  claims.DomainID = 5;
  claims.Type = "domainToken";
  claims.Version = "v2";
  // The expiry sits in a nested record but is written as exp at the top level, as a plain number
  // of seconds.
  claims.Registered.ExpiresAt = 1600000000;
  // Count is the size of this page and Total the size of the whole set, here 1 of 4. The node's
  // second value, 3, and its absent last one do not show in the JSON.
  DomainNodePage page{{1, 4}, {DomainNode{2, 3, "n1", "online", std::nullopt}}};
  UserRole ur{1, 2, 3, T(2020, 1, 1, 0, 0, 0), std::nullopt, std::nullopt, std::nullopt};
  // The two list kinds spell their keys differently: owner_id and vms_id for faces, ownerId and
  // vmsId for LPR lists. Neither writes its creation time, so one form cannot replace the other.
  FaceListDescription fl{1, 2, "f", "", 0.5, "v", T(2020, 1, 1, 0, 0, 0), std::nullopt};
  LPRList lpr{1, 2, "l", "d", 0.5, "v", T(2020, 1, 1, 0, 0, 0), std::nullopt};
  // Only the address, the client and the expiry are written. The ids, the "secret" and the "old"
  // value given here must stay out of the JSON.
  UserSession s{1, "1.2.3.4", "web", "secret", 5, T(2020, 1, 1, 0, 0, 0), "old"};

  const Case cases[] = {
      {"domain", json::Marshal(d),
       R"({"id":3,"userId":9,"createTime":"2020-01-02T03:04:05Z","name":"shop","description":null,"mmSize":100,)"
       R"("emailLimit":10,"eventLimit":10000,"type":"vms/on-site","vms_version":"{}"})"},
      {"role", json::Marshal(r),
       R"({"id":1,"created":"2020-01-02T03:04:05+03:00","userId":null,"name":"admin","domainId":3})"},
      {"otp", json::Marshal(o),
       R"({"Code":"012345","ExpiresAt":"2021-01-01T00:00:00.12+01:00","SendCount":2,"ExpireIntervalSec":300})"},
      {"tokens", json::Marshal(tokens), R"({"accessToken":"a","refreshToken":"r"})"},
      {"tokens with warning", json::Marshal(warned),
       R"({"accessToken":"a","refreshToken":"r","warning":"suspicious.activity.detected"})"},
      {"claims", json::Marshal(claims), R"({"DomainID":5,"Type":"domainToken","Version":"v2","exp":1600000000})"},
      {"node page", json::Marshal(page), R"({"Count":1,"Total":4,"Nodes":[{"id":2,"name":"n1","status":"online"}]})"},
      {"user role", json::Marshal(ur),
       R"({"id":1,"user_id":2,"role_id":3,"fromTime":"2020-01-01T00:00:00Z","fromUserId":null,)"
       R"("toTime":null,"toUserId":null})"},
      {"face list", json::Marshal(fl), R"({"id":1,"owner_id":2,"name":"f","description":"","score":0.5,"vms_id":"v"})"},
      {"lpr list", json::Marshal(lpr), R"({"id":1,"ownerId":2,"name":"l","description":"d","score":0.5,"vmsId":"v"})"},
      {"session", json::Marshal(s), R"({"ip":"1.2.3.4","client_id":"web","expires_at":"2020-01-01T00:00:00Z"})"},
  };
  // The case name is printed on a mismatch because the loop compares them all on one line of code.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Who created a role and who assigned it are plain nullable numbers both ways.
TEST(Records, RoleCreatorAndAssignerAreNullableNumbers) {
  Role r;
  r.ID = 1;
  r.Created = T(2020, 1, 2, 3, 4, 5);
  r.CreateUserID = 7;
  r.Name = "viewer";
  r.DomainID = 3;
  const std::string role = R"({"id":1,"created":"2020-01-02T03:04:05Z","userId":7,"name":"viewer","domainId":3})";
  EXPECT_EQ(json::Marshal(r), role);
  // A zero id is a value and not an absence: it must be written as 0, while the two nullopt fields
  // become null.
  UserRole ur{1, 2, 3, T(2020, 1, 1, 0, 0, 0), 0, std::nullopt, std::nullopt};
  EXPECT_EQ(json::Marshal(ur), R"({"id":1,"user_id":2,"role_id":3,"fromTime":"2020-01-01T00:00:00Z","fromUserId":0,)"
                               R"("toTime":null,"toUserId":null})");

  struct Case {
    std::string doc;
    std::optional<int64_t> want;
  };
  // One document carries the keys of both records. Each reads its own key and ignores the other's,
  // so the same text tests both. A null and a missing key both give an absent value, and 0 stays
  // 0.
  for (const Case& c : {Case{R"({"userId":7,"fromUserId":7})", 7}, Case{R"({"userId":0,"fromUserId":0})", 0},
                        Case{R"({"userId":null,"fromUserId":null})", std::nullopt}, Case{"{}", std::nullopt}}) {
    Role rb;
    UserRole ub;
    ASSERT_FALSE(json::Unmarshal(c.doc, rb)) << c.doc;
    ASSERT_FALSE(json::Unmarshal(c.doc, ub)) << c.doc;
    EXPECT_EQ(rb.CreateUserID, c.want) << c.doc;
    EXPECT_EQ(ub.FromUserID, c.want) << c.doc;
  }
  // The flagged object form is not a number.
  Role bad;
  // Unmarshal returns an error that tests true on failure, so this expects the object form to be
  // refused instead of being read as 7.
  EXPECT_TRUE(json::Unmarshal(R"({"userId":{"Int64":7,"Valid":true}})", bad));
}

TEST(Records, UserRules) {
  User u;
  // An address made only of blanks counts as none, but blanks around a letter do not make it
  // empty.
  u.Email = " \t ";
  EXPECT_FALSE(u.HasEmail());
  u.Email = " a ";
  EXPECT_TRUE(u.HasEmail());

  // The first password added to an absent history creates eight slots: the new hash goes to the
  // front and the others stay empty strings.
  u.AddOldPassword("h0");
  ASSERT_EQ(u.OldPasswords->size(), 8u);
  EXPECT_EQ((*u.OldPasswords)[0], "h0");
  EXPECT_EQ((*u.OldPasswords)[7], "");
  // Each add shifts the history by one and drops the last entry. After h0, the eight adds h1 to h8
  // fill the slots from h8 at the front to h1 at the back, so h0 has fallen out and may be used
  // again.
  for (int i = 1; i <= 8; i++) u.AddOldPassword("h" + std::to_string(i));
  EXPECT_EQ(u.OldPasswords->front(), "h8");
  EXPECT_EQ(u.OldPasswords->back(), "h1");
  EXPECT_FALSE(u.IsPasswordUsed("h0"));
  EXPECT_TRUE(u.IsPasswordUsed("h5"));
  // Hashes are compared exactly, with letter case counting.
  EXPECT_FALSE(u.IsPasswordUsed("H5"));
  // A history of another length read from storage keeps its length.
  u.OldPasswords = {"a", "b", "c"};
  // With three entries the shift keeps three: d goes in front and c drops off. The size of eight
  // applies only when the history is created.
  u.AddOldPassword("d");
  EXPECT_EQ(*u.OldPasswords, (std::vector<std::string>{"d", "a", "b"}));

  Role r;
  r.Name = "Admin";
  EXPECT_FALSE(r.IsAdmin());
  r.Name = "admin";
  EXPECT_TRUE(r.IsAdmin());
}

// The code is random, so the test checks its form and how it ages, not its value. The argument 60
// is the lifetime in seconds, which leaves ample time for the first expiry check.
TEST(Records, OTPCodes) {
  auto o = NewOTP(60);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Code.size(), 6u);
  for (char c : o->Code) EXPECT_TRUE(c >= '0' && c <= '9');
  EXPECT_FALSE(o->IsExpired());
  EXPECT_TRUE(o->EqualTo(o->Code));
  o->SendCount = 3;
  // Moves the expiry one second into the past so that the code is expired without the test having
  // to wait.
  o->ExpiresAt = core::Now().Add(core::Duration(-core::Second.Nanoseconds()));
  EXPECT_TRUE(o->IsExpired());
  // A new code also renews the expiry from the stored interval, but leaves SendCount at 3.
  // Resending therefore does not reset the count of messages already sent.
  ASSERT_FALSE(o->GenAndSetNewCode());
  EXPECT_FALSE(o->IsExpired());
  EXPECT_EQ(o->SendCount, 3);
}

TEST(Records, NotFoundError) {
  EXPECT_EQ(NewNotFoundError("redisOTPStore:12").Message(), "redisOTPStore:12: not found");
}

// Every column of the tables maps onto a field: scanning SELECT * fails on any column
// that the record does not name.
class RecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(RecordsPg, ColumnsMatchTheSchema) {
  db::Pool& pool = db_->Pool();
  // The record is passed only for its type, which decltype hands to the template; its values play
  // no part. A generic lambda lets one helper serve records of unrelated types.
  auto check = [&](const char* table, auto rec) { ExpectColumnsHaveFields<decltype(rec)>(pool, table); };
  check("users", User{});
  check("domain", Domain{});
  check("domain_node", DomainNode{});
  check("role", Role{});
  check("user_role", UserRole{});
  check("user_session", UserSession{});
  check("user_data", UserData{});
  check("domain_subscriptions", DomainSubscription{});
  check("domain_tunnels", DomainTunnel{});
  check("face_list", FaceListDescription{});
  check("lpr_list", LPRList{});

  // The insert names only some columns, leaving the others to their defaults or NULL. The read
  // below then shows how a NULL arrives in the record: a NullString with Valid false, or an absent
  // optional.
  auto id = pool.QueryRow(
      "INSERT INTO users (title, email, locale, password, salt, phone_number, create_time, tvn_password, "
      "tvn_change_time) "
      "VALUES ('t', 'e@x', 'en', 'p', 's', '+1', now(), 'x', now()) RETURNING id");
  int64_t uid = 0;
  core::Error ierr = id.Scan(uid);
  ASSERT_FALSE(ierr) << ierr.Message();
  auto u = db::Get<User>(pool, "SELECT * FROM users WHERE id = $1", uid);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Email, "e@x");
  EXPECT_EQ(u->PhoneNumber, NullString::Of("+1"));
  EXPECT_FALSE(u->AvatarKey.Valid);
  EXPECT_FALSE(u->OldPasswords.has_value());
  // A user without a stored history has used no password, so even the empty string is not found.
  // The absent history must be handled before any entry is read.
  EXPECT_FALSE(u->IsPasswordUsed(""));
}

TEST(Urls, Examples) {
  // UrlsOnly gives bare paths with no host or prefix, which keeps the expected texts short.
  Urls u = UrlsOnly();
  User seven;
  seven.ID = 7;
  struct Case {
    std::string got, want;
  };
  // A missing argument leaves the :name placeholder in the path, as a router pattern needs. With
  // too many arguments the builders differ: RestDomainsWithID takes the first of {5, 6}, while
  // FaceListsByID and FaceSync fall back to the form without a value. The since parameter keeps
  // the clock of the given offset, so 05:06:07.5 at +03:00 stays 050607.5, and a zero fraction is
  // left out.
  const Case cases[] = {
      {u.UserPath(), "/users/:userId"},
      {u.UserPath({seven}), "/users/7"},
      {u.RestDomainsWithID({5, 6}), "/domains/5"},
      {u.FaceListsByID({5, 6}), "/faceLists/:faceListId"},
      {u.FaceListsByID({5}), "/faceLists/5"},
      {u.DeleteDomainDevice(""), "/deviceTokens/:tokenId"},
      {u.DeleteDomainDevice("tok"), "/deviceTokens/tok"},
      {u.RolesByDomainIds({}), "/roles?filter[domainId]=&filter[type]=union"},
      {u.RolesByDomainIds({3, 4}), "/roles?filter[domainId]=3,4&filter[type]=union"},
      {u.UserRole(2, 9), "/users/9/roles/2"},
      {u.DomainEventsByDomain(20, 40, 3), "/domains/3/events?page[limit]=20&page[offset]=40"},
      {u.TvnUserRolesSync({T(2021, 3, 4, 5, 6, 7, 500000000, 3 * 3600)}), "/sync?since=20210304T050607.5"},
      {u.TvnUserRolesSync({T(2021, 3, 4, 5, 6, 7)}), "/sync?since=20210304T050607"},
      {u.TvnUserRolesSync(), "/sync"},
      {u.ListUsersByDomain(3, {}), "/domains/3/users"},
      {u.ListUsersByDomain(3, {"roles"}), "/domains/3/users?include=roles"},
      {u.SaveDomainDevice(), "/deviceTokens"},
      {u.BackupDeleteWithParams(1, 2), "/domains/1/backups/files/2"},
      {u.FaceSync({"v1"}), "/face/sync?version=v1"},
      {u.FaceSync({"v1", "v2"}), "/face/sync"},
      {u.DomainUsers(), "/domains/:domainId/users?include=roles"},
      {u.S2sGetDomainCameras({"12"}), "/cameras/12"},
      {u.AddDomainRequestObsolete("AA", "n", "u"), "/domain/add?A=AA&domainName=n&uuid=u"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Full addresses put the host and a prefix before the path. The default prefix is /tvn/api/v2,
  // but the obsolete path goes without one and the VSAAS path has its own, /tvc/v1. Without an id
  // the VSAAS builder still gives the bare pattern, even in this mode.
  Urls full(true, "https://cloud:443");
  EXPECT_EQ(full.SaveDomainDevice(), "https://cloud:443/tvn/api/v2/deviceTokens");
  EXPECT_EQ(full.DomainDropObsolete(4), "https://cloud:443/domain/4/drop");
  EXPECT_EQ(full.S2sVSAASDeleteUser(), "/vsaas/user/:userId");
  EXPECT_EQ(full.S2sVSAASDeleteUser({8}), "https://cloud:443/tvc/v1/vsaas/user/8");
  // An explicit prefix replaces the default and now also applies to the obsolete path, which had
  // none before. The order matters: the lines above must run first to see the defaults.
  full.SetPrefix("/x");
  EXPECT_EQ(full.Login(), "https://cloud:443/x/users/login");
  EXPECT_EQ(full.DomainDropObsolete(4), "https://cloud:443/x/domain/4/drop");
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/sync.h"

namespace local_tarvocloud::model {
namespace {

TEST(SyncRecords, Golden) {
  // Diffs.Roles is never set and must be written as null, which differs from an empty list.
  Sync s;
  s.Diffs.Users = std::vector<UserDiff>{{1, "n", "l", "e", "p", true}};
  s.Diffs.UserRoles = std::vector<UserRoleDiff>{{1, std::nullopt, false}};
  // This timestamp is converted to UTC and written in the compact form: 05:06:07.5 at one hour
  // east becomes 20210304T040607.5.
  s.Timestamp.T = core::Time::Date(2021, 3, 4, 5, 6, 7, 500000000, 3600);
  EXPECT_EQ(
      json::Marshal(s),
      R"({"diffs":{"users":[{"id":1,"name":"n","login":"l","email":"e","password":"p","isActive":true}],)"
      R"("roles":null,"userRoles":[{"userId":1,"roleId":null,"isActive":false}]},"timestamp":"20210304T040607.5"})");
  // The empty last text is left out of the armed mode status. In the face status below, the values
  // 1 and "a" are not written at all, although they are set.
  EXPECT_EQ(json::Marshal(ArmedModeStatus{true, 3, ""}), R"({"armed_mode":true,"userId":3})");
  EXPECT_EQ(json::Marshal(DomainFaceSynchronizationStatus{1, "a", "b", "srv"}),
            R"({"version":"b","serverName":"srv"})");
  // Both final outcomes, done and failed, count as after synchronization. A pending status and an
  // empty one do not.
  EXPECT_TRUE(AfterSynchronization(kSyncDone));
  EXPECT_TRUE(AfterSynchronization(kSyncFailed));
  EXPECT_FALSE(AfterSynchronization(kSyncPending));
  EXPECT_FALSE(AfterSynchronization(""));
}

// An empty fixture that takes db_ from its base. It needs a suite name of its own because
// GoogleTest does not let TEST and TEST_F share one suite.
class SyncRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(SyncRecordsPg, ColumnsMatchTheSchema) {
  db::Pool& pool = db_->Pool();
  auto check = [&](const char* table, auto rec) { ExpectColumnsHaveFields<decltype(rec)>(pool, table); };
  check("tvn_sync_armed_mode", TvnSyncArmedMode{});
  check("tvn_sync_security", DomainSecurityConfigurationStatus{});
  check("tvn_sync_faces", DomainFaceSynchronizationStatus{});
  check("tvn_sync_lpr", DomainLPRSyncStatus{});
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::model {
namespace {

TEST(NotifyRecords, AuditMessages) {
  // A null error means success. The constructor appends .success or .failed to the given event
  // name, so callers pass the name without an ending.
  AuditMessage ok = NewAuditMessage("audit.user.login", nullptr);
  // Sets a fixed time so that the whole JSON text can be compared.
  ok.Timestamp = core::Time::Date(2022, 1, 2, 3, 4, 5);
  // The address given as Email is written under user_name. Parameters that are not given leave no
  // key behind.
  ok.WithParams({.UserID = 5, .Email = "a@b"});
  EXPECT_EQ(
      json::Marshal(ok),
      R"({"timestamp":"2022-01-02T03:04:05Z","event_type":"audit.user.login.success","user_id":5,"user_name":"a@b"})");
  AuditMessage bad = NewAuditMessage("audit.user.login", core::errors::New("wrong password"));
  EXPECT_EQ(bad.Key, "audit.user.login.failed");
  EXPECT_EQ(bad.Error, "wrong password");
  EXPECT_NE(json::Marshal(bad).find(R"("error":"wrong password")"), std::string::npos);
}

TEST(NotifyRecords, SMSEmailAndEvents) {
  // The description shows at most the first ten characters of the body: these 25 characters are
  // cut to 0123456789. That keeps the full message text out of whatever prints the description.
  SMS s{"0123456789abcdefghijklmno", std::vector<std::string>{"+1", "+2"}};
  EXPECT_EQ(s.ShortDescription(), "sms to 2 phone number(s), short description: \"0123456789\"...");
  // A body shorter than ten characters is taken whole, though the dots still follow it. Absent
  // recipients count as 0 in the description and are written as null in the JSON.
  SMS short_body{"abcd", std::nullopt};
  EXPECT_EQ(short_body.ShortDescription(), "sms to 0 phone number(s), short description: \"abcd\"...");
  EXPECT_EQ(json::Marshal(short_body), R"({"body":"abcd","to":null})");

  Email e;
  // An empty payload gives no map at all, so a caller must check the result before looking up a
  // variable.
  EXPECT_FALSE(e.ParseVarsPayload().has_value());
  e.VarsPayload = R"({"otp":"123","confirm_link":"x"})";
  EXPECT_EQ((*e.ParseVarsPayload())["otp"], "123");

  DomainEvent ev;
  // The event type is matched with letter case: only the lower-case form leads to a notification.
  ev.Type = "Alert";
  EXPECT_FALSE(ev.MustBeSentAsNotification());
  ev.Type = "alert";
  EXPECT_TRUE(ev.MustBeSentAsNotification());
  // Without a camera the getter returns an empty string, so callers need not deal with an absent
  // value.
  EXPECT_EQ(ev.GetCameraID(), "");
  ev.VideoSourceID = "cam1";
  EXPECT_EQ(ev.GetVideoSourceID(), "cam1");

  EXPECT_EQ(json::Marshal(ClassifierUserEvent{"clCreateUser", 1, "u", 3, true, false}),
            R"({"type":"clCreateUser","userID":1,"userName":"u","indicesLimit":3,"isAdmin":true,"locked":false})");
  EXPECT_EQ(json::Marshal(ShareDomainsEvent{1, 2, std::vector<int64_t>{3}, "tvdEventShareDomain"}),
            R"({"userId":1,"sharedUserId":2,"domainIds":[3],"type":"tvdEventShareDomain"})");
}

}  // namespace
}  // namespace local_tarvocloud::model

namespace local_tarvocloud::model {
namespace {

class NotifyRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(NotifyRecordsPg, ColumnsMatchTheSchema) {
  db::Pool& pool = db_->Pool();
  // The same column check as for the other records: a column added to one of these tables without
  // a matching field fails here, before a SELECT * fails in use.
  auto check = [&](const char* table, auto rec) { ExpectColumnsHaveFields<decltype(rec)>(pool, table); };
  check("domain_event", DomainEvent{});
  check("blocked_email", BlockedEmail{});
  check("user_device", UserDevice{});
  check("token_confirm", TokenConfirm{});
  check("domain_add_token", DomainAddToken{});
  check("lpr_number", LPRNumber{});
  check("lpr_list_share", LPRListShare{});
  check("face_list_share", FaceListShare{});
  check("storage_quota", StorageQuota{});
}

}  // namespace
}  // namespace local_tarvocloud::model

namespace local_tarvocloud::model {
namespace {

TEST(MoreRecords, Golden) {
  // Claims that are not set leave no key, so a token carries only what was granted. A value of
  // false that was set is still written, which keeps "denied" apart from "not stated".
  EXPECT_EQ(json::Marshal(CommonClaims{}), "{}");
  EXPECT_EQ(json::Marshal(CommonClaims{.UserID = 3, .CanViewFullAudit = false}),
            R"({"UserID":3,"CanViewFullAudit":false})");
  EXPECT_EQ(json::Marshal(UpdateDomainParams{"n", std::nullopt}), R"({"newName":"n"})");
  // The zero in the third place is left out, so a reader cannot tell it from a missing value.
  EXPECT_EQ(json::Marshal(DomainUserInfo{1, 2, 0}), R"({"domainOwnerId":1,"domainId":2})");
  UserDevice d;
  // Both getters work on a device with nothing set: the server id for notifications is absent and
  // the name is empty. Once a domain is set, its id serves as that server id, here 4.
  EXPECT_FALSE(d.GetFCMServerIDForDomainNotification().has_value());
  EXPECT_EQ(d.GetServerName(), "");
  d.DomainID = 4;
  d.ServerName = "srv";
  EXPECT_EQ(*d.GetFCMServerIDForDomainNotification(), 4);
  EXPECT_EQ(d.GetServerName(), "srv");
}

}  // namespace
}  // namespace local_tarvocloud::model

namespace local_tarvocloud::model {
namespace {

TEST(TunnelRecords, ConnectionRoundTrip) {
  // The text mixes null, zero and empty-looking fields on purpose: private_url_prefixes is a list
  // in one place and null in the other, and agent_version is null.
  const std::string doc =
      R"({"domain_id":"5","conn_key":"k","publicHost":"h","pathPrefix":"/t1/k","publicAddr":"h/t1/k",)"
      R"("private_url_prefixes":["/a"],"tvr_instance_s2s_address":"s2s","tvr_instance_address":"addr",)"
      R"("domainInfoMsg":{"domain_id":"5","version":"1","vms_info":{"version":{"product_name":"p","version":"1.2.3.4",)"
      R"("revision_number":"r"},"currentNode":{"name":"n"}},"private_url_prefixes":null,"version_protocol":"2",)"
      R"("device_type":"vms","agent_version":null,"capabilities":{"vms_caps":["agent.cap.nbl.proxy"]}},)"
      R"("name_tvr_server":"t1","httpErrTimestamp":0})";
  ConnectionInfo c;
  ASSERT_FALSE(json::Unmarshal(doc, c));
  EXPECT_EQ(c.DomainInfoMsg->VMSInfo->Version.Version, "1.2.3.4");
  // A capability is present when its text stands in the vms_caps list. The configurator's is not
  // listed, so the answer for it is no.
  EXPECT_TRUE(c.DomainInfoMsg->Capabilities->Has(kAgentCapNBLProxy));
  EXPECT_FALSE(c.DomainInfoMsg->Capabilities->Has(kAgentCapWebConfigurator));
  // Writing the record must give the same text byte for byte. This fails if a null becomes an
  // empty list, if the zero httpErrTimestamp is dropped, or if two keys change places.
  EXPECT_EQ(json::Marshal(c), doc);
}

}  // namespace
}  // namespace local_tarvocloud::model

namespace local_tarvocloud::model {
namespace {

// An interval holds the current period in Record and, when there is one, the period before it in
// Previous. Each half of a period, turning on and turning off, has its own status, user and times.
TEST(ArmedMode, TurningOnAndOff) {
  User u;
  u.ID = 7;
  ArmedModeInterval fresh;
  fresh.Record.DomainID = 1;
  EXPECT_FALSE(fresh.InArmedMode());
  // Asking for the mode that already holds is an error with HTTP status 400. The record must stay
  // unmarked, so that nothing is saved after a refused request.
  auto same = fresh.SetArmedMode(false, u);
  ASSERT_TRUE(same);
  EXPECT_EQ(util::AsAppError(same)->HTTPStatus, 400);
  EXPECT_EQ(same.Message(), "invalid.armed.mode");
  EXPECT_FALSE(fresh.Record.Changed);

  // Turning on starts the period with status "expect", meaning that the change still waits to be
  // synchronized. The user is remembered and Changed is set.
  ASSERT_FALSE(fresh.SetArmedMode(true, u));
  EXPECT_TRUE(fresh.InArmedMode());
  EXPECT_EQ(fresh.Record.TurnedOnStatus, "expect");
  EXPECT_EQ(fresh.GetLastUpdatedUserID(), 7);
  EXPECT_TRUE(fresh.Record.Changed);

  // Off while the turn-on still waits: the turn-on is withdrawn and the period closes at once.
  ArmedModeInterval armed = fresh;
  // The copy still has its turn-on in "expect", which is the state the next call depends on.
  armed.Record.ID = 10;
  ASSERT_FALSE(armed.SetArmedMode(false, u));
  EXPECT_EQ(armed.Record.TurnedOnStatus, "cancelled");
  EXPECT_EQ(armed.Record.TurnedOffStatus, "done");
  // The sync time is set at once because a withdrawn turn-on leaves nothing to wait for.
  EXPECT_TRUE(armed.Record.TurnedOffSyncTime.has_value());
  EXPECT_FALSE(armed.InArmedMode());

  // On again while the last turn-off still waits.
  ArmedModeInterval again;
  // Builds a finished turn-on, followed by a turn-off that has not been synchronized. Record stays
  // empty, so the current status has to come from the turn-off half of Previous.
  again.Previous = TvnSyncArmedMode{};
  again.Previous->ID = 10;
  again.Previous->TurnedOnUserID = 7;
  again.Previous->TurnedOnStatus = "done";
  again.Previous->TurnedOffTime = core::Now();
  again.Previous->TurnedOffUserID = 7;
  again.Previous->TurnedOffStatus = "expect";
  EXPECT_EQ(again.GetCurrentSyncStatus(), "expect");
  // The waiting turn-off and the new turn-on cancel out. The old half becomes "cancelled" and the
  // new period starts as "done" with a sync time. Both periods have changed, so a caller has to
  // save Previous as well as Record.
  ASSERT_FALSE(again.SetArmedMode(true, u));
  EXPECT_EQ(again.Previous->TurnedOffStatus, "cancelled");
  EXPECT_TRUE(again.IsPreviousChanged());
  EXPECT_EQ(again.Record.TurnedOnStatus, "done");
  EXPECT_TRUE(again.Record.TurnedOnSyncTime.has_value());
}

TEST(ArmedMode, PendingTransitions) {
  ArmedModeInterval i;
  i.Record.ID = 3;
  i.Record.TurnedOnUserID = 7;
  i.Record.TurnedOnStatus = "done";
  // Even a half that was already "done" goes back to "pending" when a transition is reported.
  ASSERT_FALSE(i.TransitToPending());
  EXPECT_EQ(i.Record.TurnedOnStatus, "pending");
  // Clears the mark by hand so that the next call can show whether it sets the mark again.
  i.Record.Changed = false;
  ASSERT_FALSE(i.TransitToPending());
  EXPECT_FALSE(i.Record.Changed) << "a second report changes nothing";

  i.Record.TurnedOffStatus = "expect";  // the turned-on half is the pending one
  // The turned-off half is the later one, but it is still in "expect", so the final status goes to
  // the pending half and leaves the other alone.
  ASSERT_FALSE(i.TransitFromPendingTo("done"));
  EXPECT_EQ(i.Record.TurnedOnStatus, "done");
  EXPECT_EQ(i.Record.TurnedOffStatus, "expect");

  // A final status on a half that is neither without status nor pending is refused.
  auto err = i.TransitFromPendingTo("failed");
  ASSERT_TRUE(err);
  // No half is pending any more, so the call now falls on the turned-off half. Its "expect" cannot
  // go straight to "failed": the error names both statuses and the record stays as it was.
  EXPECT_EQ(util::AsAppError(err)->ErrorStr, "Could not transit from expect to failed");
  EXPECT_EQ(i.Record.TurnedOffStatus, "expect");
}

TEST(RemoteUnits, Differ) {
  auto a1 = std::make_shared<RemoteArchive>();
  a1->Size = 5;
  a1->DisplayID = "x";
  RemoteArchive a2;
  a2.Size = 5;
  a2.DisplayID = "y";
  // A difference in DisplayID alone does not count, while a change of Size does.
  EXPECT_FALSE(a1->DiffersFrom(a2));
  a2.Size = 6;
  EXPECT_TRUE(a1->DiffersFrom(a2));
  RemoteDetector d;
  // Units of different kinds differ whatever their values, and the answer must be the same from
  // either side.
  EXPECT_TRUE(a1->DiffersFrom(d));
  EXPECT_TRUE(d.DiffersFrom(*a1));
  RemoteUnitDiff diff;
  EXPECT_TRUE(diff.IsEmpty());
  // One entry in the removed list is enough to make the diff count as not empty. The list shares
  // ownership of the unit.
  diff.Removed.push_back(a1);
  EXPECT_FALSE(diff.IsEmpty());
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/files.h"

namespace local_tarvocloud::model {
namespace {

TEST(FileRecords, RulesAndForms) {
  FaceMetaParams p;
  // 255 is the longest title allowed, so this one must pass and the next, one byte longer, must
  // fail.
  p.Title = std::string(255, 'x');
  EXPECT_FALSE(p.Validate());
  p.Title = std::string(128, '\xd0') + std::string(128, '\x96');  // 256 bytes of two-byte letters
  EXPECT_EQ(p.Validate().Message(), "len of field [title] must be <= 255");
  // Clears the title so that only the gender can be at fault. The gender is matched with letter
  // case, so "Male" is refused while "unknown" passes.
  p.Title.reset();
  p.Gender = "Male";
  EXPECT_EQ(p.Validate().Message(), "bad gender value, must be in [female, male, unknown]");
  p.Gender = "unknown";
  EXPECT_FALSE(p.Validate());

  FileInfo f;
  f.MimeType = "image/png";
  // The image/ prefix alone is not enough: image/png is not taken as an image.
  EXPECT_FALSE(f.IsImage());
  f.MimeType = "video/mp4";
  EXPECT_TRUE(f.IsVideo());
  EXPECT_FALSE(f.IsPdf());
  f.CreationTime = core::Time::Date(2020, 1, 1, 0, 0, 0);
  // Key and Salt are set only to show that they never reach the JSON. OriginalName is written as
  // name.
  f.Key = "secret-key";
  f.Salt = "salt";
  f.OriginalName = "a.mp4";
  EXPECT_EQ(
      json::Marshal(f),
      R"({"createTime":"2020-01-01T00:00:00Z","domainId":null,"ownerID":0,"size":0,"mimeType":"video/mp4","name":"a.mp4"})");

  const std::string& cols = FileInfoColumnsText();
  // The text joins the columns with a comma and a line break, and names each one
  // "file_info.<column>" for the table alias f. Fourteen line breaks and none at the end mean
  // fifteen columns, so adding a column to the file row changes this number.
  EXPECT_EQ(cols.substr(0, 42), "f.id \"file_info.id\",\nf.key \"file_info.key\"");
  EXPECT_EQ(cols.substr(cols.size() - 25), "f.ready \"file_info.ready\"");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), '\n'), 14);

  DomainSynchronizationStatus st;
  EXPECT_EQ(json::Marshal(st), R"({"security":null,"backup":null,"arm":null})");
  // The empty text and the absent value are left out, but the three flags are written even when
  // false.
  BackupCommandStatus b{"n1", "backup", "", std::nullopt, true, false, false};
  EXPECT_EQ(json::Marshal(b), R"({"nodeName":"n1","command":"backup","local":true,"shared":false,"tickets":false})");
}

class FileRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(FileRecordsPg, ColumnsMatchTheSchema) {
  db::Pool& pool = db_->Pool();
  auto check = [&](const char* table, auto rec) { ExpectColumnsHaveFields<decltype(rec)>(pool, table); };
  check("file_info", FileInfo{});
  check("tvn_sync_backup", BackupCommand{});
  // The insert column list names real columns.
  for (std::string_view c : FileInfoColumns) {
    // LIMIT 0 makes PostgreSQL resolve the column name without reading a row, so an unknown name
    // fails here even when the table is empty.
    auto r = pool.Query("SELECT " + std::string(c) + " FROM file_info LIMIT 0");
    EXPECT_TRUE(r.ok()) << c;
  }
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/site.h"

namespace local_tarvocloud::model {
namespace {

TEST(SiteRecords, FormsAndRules) {
  Site s;
  s.CountCamerasWithFace = 1;
  s.CountCamerasWithLPR = 2;
  s.CountCamerasWithPeopleCounter = 3;
  // The full amount is the sum of the three camera counts: 1 + 2 + 3.
  EXPECT_EQ(s.FullCamerasAmount(), 6);
  EXPECT_FALSE(s.IsObjectsLimitExceeded());
  // The mark is set with a time and cleared without one, and a site that was never marked is not
  // over its limit.
  s.MarkObjectsLimitExceeded(core::Now());
  EXPECT_TRUE(s.IsObjectsLimitExceeded());
  s.UnMarkObjectsLimitExceeded();
  EXPECT_FALSE(s.IsObjectsLimitExceeded());

  SiteModifyMessage m;
  m.Command = "activate";
  EXPECT_TRUE(m.IsSwitchStatusCommand());
  EXPECT_FALSE(m.IsCreateCommand());
  m.VMSExistNodeName = "n";
  // The JSON key starts with wms although the field starts with VMS. Whoever reads the message
  // depends on this spelling, so it must not be brought into line with the field.
  EXPECT_NE(json::Marshal(m).find(R"("wmsExistNodeName":"n")"), std::string::npos);
}

class SiteRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(SiteRecordsPg, ColumnsMatchTheSchema) {
  db::Pool& pool = db_->Pool();
  auto check = [&](const char* table, auto rec) { ExpectColumnsHaveFields<decltype(rec)>(pool, table); };
  check("site", Site{});
  check("site_camera_groups", SiteCameraGroup{});
  check("site_camera_group_streams", SiteCameraGroupStream{});
  check("site_resources", SiteResources{});
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/files.h"

namespace local_tarvocloud::model {
namespace {

// A file row with a known id and name for the tests of records that own a file. Ready, Salt and
// the domain are left at their defaults, which is why domainId prints as null.
FileInfo PhotoRow() {
  FileInfo f;
  f.ID = 9;
  f.Key = "k";
  f.OriginalName = "photo.jpg";
  f.MimeType = "image/jpeg";
  f.CreationTime = T(2020, 1, 2, 3, 4, 5);
  f.Size = 10;
  return f;
}

TEST(FileRecords, OwnerRowsWriteTheirFileRowAfterTheirOwnKeys) {
  FaceDescription face;
  face.ID = 1;
  face.Name = "Ann";
  // Setting the row also copies its id into the link, so the two cannot drift apart: FileInfoID
  // becomes 9.
  face.SetFileInfo(PhotoRow());
  EXPECT_EQ(face.File.FileInfoID, 9);
  // The face's own "name", not the file's; key and salt of the file stay out.
  EXPECT_EQ(json::Marshal(face),
            R"({"id":1,"faceListId":0,"faceListVmsId":"","name":"Ann","comment":"","additionalComment":null,)"
            R"("age":null,"gender":null,"title":null,"surname":null,"department":null,"meta":null,"vms_id":"",)"
            R"("createTime":"2020-01-02T03:04:05Z","domainId":null,"ownerID":0,"size":10,"mimeType":"image/jpeg"})");
  face.SetFileInfo(std::nullopt);  // no row: nothing changes
  EXPECT_EQ(face.GetFileInfo().OriginalName, "photo.jpg");

  MmExportFile mm;
  // This record has no name of its own, so the file's name key is written here, unlike for the
  // face. Times that were never set print as the year 1.
  mm.ID = 2;
  mm.Reason = "alarm";
  EXPECT_EQ(json::Marshal(mm),
            R"({"id":2,"reason":"alarm","recordingStart":"0001-01-01T00:00:00Z",)"
            R"("recordingEnd":"0001-01-01T00:00:00Z","createTime":"0001-01-01T00:00:00Z","domainId":null,)"
            R"("ownerID":0,"size":0,"mimeType":"","name":""})");

  BackupDescription b;
  b.ID = 3;
  b.BackupMetadata.Tickets = true;
  // A backup writes the link itself as fileInfoId, while the face keeps it out of the JSON. Its
  // flags stand at the top level, not under a key of their own.
  b.SetFileInfo(PhotoRow());
  EXPECT_EQ(b.FileInfoID, 9);
  EXPECT_EQ(json::Marshal(b),
            R"({"id":3,"fileInfoId":9,"local":false,"shared":false,"tickets":true,)"
            R"("createTime":"2020-01-02T03:04:05Z","domainId":null,"ownerID":0,"size":10,"mimeType":"image/jpeg",)"
            R"("name":"photo.jpg"})");
  // A page without rows writes an empty list and not null, so a client can loop over it without a
  // check.
  EXPECT_EQ(json::Marshal(MmExportFilePage{}), R"({"Files":[]})");
  EXPECT_EQ(json::Marshal(BackupDescriptionPage{.Backups = {BackupDescription{}}}).substr(0, 22),
            R"({"Backups":[{"id":0,"f)");
}

// The owner rows scan from the joins that name the file row's columns "file_info.<column>".
TEST_F(FileRecordsPg, OwnerRowsScanFromAJoinWithTheirFileRow) {
  db::Pool& pool = db_->Pool();
  // One transaction carries the whole test. SET LOCAL ends with it, and the uncommitted rows can
  // be read only through it, so the queries below use tx and not the pool. The test never commits
  // it.
  auto tx = pool.Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // ASSERT_TRUE returns without a value, so the lambda has to return void. The statement is
  // printed on failure.
  auto run = [&](std::string_view sql) {
    auto r = (*tx)->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  };
  // Only the rows under test: the owners they point at are not what is checked here.
  run("SET LOCAL session_replication_role = replica");
  // The replica role set above keeps PostgreSQL from firing its foreign key triggers, so rows can
  // point at owners that do not exist. The three owner rows that follow all link to this one file
  // row, 9.
  run("INSERT INTO file_info (id, key, create_time, owner_id, size, domain_id, salt, mime_type, original_name, "
      "part_index, ready) VALUES (9, 'k', '2020-01-02T03:04:05Z', 4, 10, 5, 's', 'image/jpeg', 'photo.jpg', 1, true)");
  run("INSERT INTO face (id, face_list_id, file_info_id, name, comment, age) VALUES (1, 2, 9, 'Ann', 'c', 30)");
  run("INSERT INTO mm_export_file (id, reason, recording_start, recording_end, file_info_id) VALUES "
      "(2, 'alarm', '2020-01-01T00:00:00Z', '2020-01-01T00:01:00Z', 9)");
  run("INSERT INTO backup (id, file_info_id, local, shared, tickets) VALUES (3, 9, true, false, true)");
  // Builds the select from the owner's columns, then the file's. The aliases t and f are fixed:
  // callers write t. in the owner part, and the file column text refers to f.
  auto query = [](std::string_view owner, std::string_view table) {
    return core::Sprintf("SELECT %s, %s FROM %s t JOIN file_info f ON f.id = t.file_info_id", owner,
                         FileInfoColumnsText(), table);
  };
  // The same file row must arrive through each of the three owners, including key and domain,
  // which come from the prefixed columns.
  auto check_file = [](const FileInfo& f) {
    EXPECT_EQ(f.ID, 9);
    EXPECT_EQ(f.Key, "k");
    EXPECT_EQ(f.OriginalName, "photo.jpg");
    EXPECT_EQ(f.DomainID, 5);
    EXPECT_TRUE(f.Ready);
    EXPECT_TRUE(f.CreationTime.Equal(T(2020, 1, 2, 3, 4, 5)));
  };
  // The first star opens the result and the second the transaction behind it.
  auto face = db::Get<FaceDescription>(**tx, query("t.*", "face"));
  ASSERT_TRUE(face.ok()) << face.error().Message();
  EXPECT_EQ(face->ID, 1);
  EXPECT_EQ(face->Name, "Ann");
  EXPECT_EQ(face->Age, 30);
  EXPECT_EQ(face->File.FileInfoID, 9);
  check_file(face->GetFileInfo());

  // The columns are listed by name here instead of t.*, and file_info_id is among them.
  auto mm = db::Get<MmExportFile>(
      **tx, query("t.id, t.reason, t.recording_start, t.recording_end, t.file_info_id", "mm_export_file"));
  ASSERT_TRUE(mm.ok()) << mm.error().Message();
  EXPECT_EQ(mm->Reason, "alarm");
  EXPECT_TRUE(mm->RecordingEnd.Equal(T(2020, 1, 1, 0, 1, 0)));
  check_file(mm->GetFileInfo());

  auto b = db::Get<BackupDescription>(**tx, query("t.*", "backup"));
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->FileInfoID, 9);
  // The flags of the table are read into the nested metadata: the column local arrives as
  // LocalConfiguration.
  EXPECT_TRUE(b->BackupMetadata.LocalConfiguration);
  EXPECT_TRUE(b->BackupMetadata.Tickets);
  check_file(b->GetFileInfo());
  // Unprefixed file columns belong to no field of the owner.
  EXPECT_FALSE(db::Get<BackupDescription>(**tx, "SELECT f.key FROM file_info f").ok());
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/services.h"

namespace local_tarvocloud::model {
namespace {

// Checked by the compiler: each of these services must keep at least one pure virtual method, so
// that it can only be used through an implementation.
static_assert(std::is_abstract_v<SessionService> && std::is_abstract_v<RoleService> &&
              std::is_abstract_v<ConfirmTokenService> && std::is_abstract_v<ClassifierService> &&
              std::is_abstract_v<FileInfoService> && std::is_abstract_v<FileService>);

TEST(FileRecords, EveryOwnerOfAFileRowServesTheFileRowView) {
  FileInfo row = PhotoRow();
  FaceDescription face;
  MmExportFile mm;
  BackupDescription b;
  File link;
  FileInfo self;
  self.OriginalName = "mine";
  // One interface covers owners of unrelated types. Each FileRowOf works on the record it was
  // given and not on a copy, so the records are declared first and have to outlive the views.
  std::vector<std::unique_ptr<WithFileInfo>> views;
  views.push_back(std::make_unique<FileRowOf<FaceDescription>>(face));
  views.push_back(std::make_unique<FileRowOf<MmExportFile>>(mm));
  views.push_back(std::make_unique<FileRowOf<BackupDescription>>(b));
  views.push_back(std::make_unique<FileRowOf<File>>(link));
  for (auto& v : views) {
    v->SetFileInfo(row);
    EXPECT_EQ(v->GetFileInfo().OriginalName, "photo.jpg");
  }
  // Checks the records themselves after writing through the views. The link sits in File for the
  // face and the export, and directly in the record for the backup and the plain link.
  EXPECT_EQ(face.File.FileInfoID, 9);
  EXPECT_EQ(mm.File.FileInfoID, 9);
  EXPECT_EQ(b.FileInfoID, 9);
  EXPECT_EQ(link.FileInfoID, 9);
  // A file row is its own row: setting another one leaves it as it is.
  FileRowOf<FileInfo> own(self);
  own.SetFileInfo(row);
  EXPECT_EQ(own.GetFileInfo().OriginalName, "mine");
}

TEST(IdentityRecords, UserWithRelationshipsPutsTheUserFirst) {
  UserWithRelationships u;
  u.User.ID = 4;
  u.User.Email = "a@b.c";
  u.User.Created = T(2021, 1, 1, 0, 0, 0);
  // The user's part is shared by both expected texts. It stands at the top level in front of the
  // relations, not under a key of its own.
  const std::string user = R"("id":4,"created":"2021-01-01T00:00:00Z","title":"","email":"a@b.c","locale":"",)"
                           R"("phone_number":{"String":"","Valid":false},"userSpecifiedPassword":false)";
  EXPECT_EQ(json::Marshal(u), "{" + user + R"(,"DomainSubscription":null,"Role":null})");
  // With a subscription present its object replaces the null. The missing type is still written as
  // null, and the role stays null because the two are independent.
  u.DomainSubscription = DomainSubscription{.ID = 1, .UserID = 4, .DomainID = 2};
  EXPECT_EQ(
      json::Marshal(UsersWithRelationshipsPage{.Users = {u}}),
      R"({"Users":[{)" + user + R"(,"DomainSubscription":{"id":1,"userId":4,"domainId":2,"type":null},"Role":null}]})");
  EXPECT_EQ(json::Marshal(UsersWithRelationshipsPage{}), R"({"Users":[]})");
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/signin.h"
#include "local-tarvocloud/model/tunnel.h"

namespace local_tarvocloud::model {
namespace {

TEST(SignInRecords, BodiesPromoteTheirClientAndLocale) {
  SignupByEmailParams p;
  // The client and the locale are nested records in the code but flat keys in the body. Reading
  // must fill them at their depth, and writing must give the same flat order back.
  ASSERT_FALSE(json::Unmarshal(R"({"Body":{"email":"a@b.c","password":"pw","clientId":"web","locale":"de"}})", p));
  EXPECT_EQ(p.Body.EmailPasswordBody.Email, "a@b.c");
  EXPECT_EQ(p.Body.EmailPasswordBody.Password, "pw");
  EXPECT_EQ(p.Body.EmailPasswordBody.WithClientID.ClientID, "web");
  EXPECT_EQ(p.Body.WithLocale.Locale, "de");
  EXPECT_EQ(json::Marshal(p.Body), R"({"email":"a@b.c","password":"pw","clientId":"web","locale":"de"})");
  // Fields that are not set are written as empty strings here, not left out.
  EXPECT_EQ(json::Marshal(VkMobileLoginParams::BodyT{.AccessToken = "t", .Email = "e"}),
            R"({"accessToken":"t","email":"e","clientId":"","locale":""})");
  EXPECT_EQ(json::Marshal(GoogleMobileLoginParams::BodyT{.IDToken = "i"}),
            R"({"idToken":"i","accessToken":"","clientId":"","locale":""})");
  EXPECT_EQ(json::Marshal(FbMobileLoginParams::BodyT{}), R"({"accessToken":"","clientId":"","locale":""})");
  // The bundle id comes from the handler, never from the request.
  AppleMobileLoginIOSParams a;
  // The request carries a BundleID on purpose. It must be ignored, so that a client cannot choose
  // the bundle its code is checked against.
  ASSERT_FALSE(json::Unmarshal(R"({"code":"c","BundleID":"x","clientId":"ios"})", a));
  EXPECT_EQ(a.Code, "c");
  EXPECT_EQ(a.BundleID, "");
  EXPECT_EQ(a.WithClientID.ClientID, "ios");
  // Only the locale is given, so it is the only key in the body: an update must not touch what the
  // caller did not name.
  EXPECT_EQ(json::Marshal(UpdateUserParams{.UserID = 3, .Body = {.WithLocale = {"en"}}}),
            R"({"userId":3,"Body":{"locale":"en"}})");
  EXPECT_EQ(json::Marshal(EmailParam{"a@b.c"}), R"({"email":"a@b.c"})");
  // The SAML response has no JSON form and is left out even when set.
  EXPECT_EQ(json::Marshal(SAMLLoginParams{"r"}), "{}");
}

TEST(EventRecords, EventParamKeys) {
  EventParam e;
  ASSERT_FALSE(json::Unmarshal(
      R"({"Body":{"type":"alert","data":{"timestamp":"2021-01-01T00:00:00Z","type":"motion","objectId":"o",)"
      R"("videoSourceId":"v","videoSourceName":"cam","state":"on","alertId":"a","detectorEventId":"d",)"
      R"("detectorEventType":"t","listName":"l"}}})",
      e));
  // The word type appears twice: the outer one is the kind of event, the inner one is read into
  // DetectorType. Likewise state becomes DeviceState, and the timestamp stays text and is not
  // parsed.
  EXPECT_EQ(e.Body.Type, "alert");
  EXPECT_EQ(e.Body.Data.TimestampStr, "2021-01-01T00:00:00Z");
  EXPECT_EQ(e.Body.Data.DetectorType, "motion");
  EXPECT_EQ(e.Body.Data.DeviceState, "on");
  EXPECT_EQ(e.Body.Data.ListName, "l");
  EXPECT_EQ(json::Marshal(EventParam::BodyT{.Type = "x"}),
            R"({"type":"x","data":{"timestamp":"","type":"","objectId":"","videoSourceId":"","videoSourceName":"",)"
            R"("state":"","alertId":"","detectorEventId":"","detectorEventType":"","listName":""}})");
  DomainTvrConnectAddrInfo deleted{.Reason = "domain.deleted.in.cloud"};
  // A message that gives only a reason must not start a configuration sync, so the flag has to
  // default to false.
  EXPECT_FALSE(deleted.RunConfigSync);
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/domains.h"

namespace local_tarvocloud::model {
namespace {

// A domain list reads each domain with the caller's role, absent where the caller has none.
class DomainRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(DomainRecordsPg, DomainWithRoleScansFromALeftJoin) {
  // VALUES stands in for the joined tables, so no rows are needed. The casts in the first line fix
  // the column types, which the second line's NULLs then take on. ORDER BY makes the positions
  // used below certain.
  const char* q =
      "SELECT v.id, v.name, v.armed_mode, v.rid \"role.id\", v.rname \"role.name\" FROM (VALUES "
      "(1::bigint, 'a', true, 5::bigint, 'admin'), (2, 'b', false, NULL, NULL)) v(id, name, armed_mode, rid, rname) "
      "ORDER BY v.id";
  auto rows = db::Select<DomainWithAdditionalData>(db_->Pool(), q);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.DomainWithRole.Domain.Name, "a");
  EXPECT_TRUE(a.ArmedMode);
  ASSERT_TRUE(a.DomainWithRole.Role.has_value());
  EXPECT_EQ(a.DomainWithRole.Role->ID, 5);
  EXPECT_EQ(a.DomainWithRole.Role->Name, "admin");
  // The role columns of the second row are all NULL, which must give an absent role and not an
  // empty one with id 0.
  EXPECT_FALSE((*rows)[1].DomainWithRole.Role.has_value());
  // No JSON form of its own beyond the domain and its role.
  EXPECT_EQ(json::Marshal(DomainWithAdditionalData{}).find("armed"), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/tunnel.h"

namespace local_tarvocloud::model {
namespace {

TEST(Records, GoldenTunnelAndInstallationRecords) {
  // The id of this form is text, "7", unlike the numeric id of the stored list.
  LPRListWithNumbers l{"7", "vip", "cars", 0.5, {"a", "b"}};
  // Groups travel as a flat list in which each one names its parent and its children by id, so the
  // tree is not nested in the JSON.
  RemoteGroups g{{RemoteGroup{"g1", "hall", "", "root", {"g2"}}}};
  // Absent detectors are written as null, which keeps "not reported" apart from a total of 0.
  VMSObjectsAmount none{3, 1, std::nullopt};
  VMSObjectsAmount some{3, 1, VMSDetectorsAmount{2, {{"motion", 2}}}};
  TunnelDevice dev{"d1", "rtsp://x", "door", "M", "V", "1.0"};
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"lpr list", json::Marshal(l), R"({"id":"7","name":"vip","description":"cars","score":0.5,"itemIds":["a","b"]})"},
      {"groups", json::Marshal(g),
       R"({"Groups":[{"group_id":"g1","name":"hall","description":"","parent":"root","groups":["g2"]}]})"},
      {"amount without detectors", json::Marshal(none), R"({"Cameras":3,"Archives":1,"Detectors":null})"},
      {"amount with detectors", json::Marshal(some),
       R"({"Cameras":3,"Archives":1,"Detectors":{"Total":2,"Types":[{"DetectorType":"motion","Amount":2}]}})"},
      {"tunnel device", json::Marshal(dev),
       R"({"DeviceID":"d1","DeviceURL":"rtsp://x","DisplayName":"door","Model":"M","Vendor":"V","Firmware":"1.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The installation's counts come back in: a missing detector block stays absent.
  VMSObjectsAmount back;
  ASSERT_FALSE(json::Unmarshal(R"({"Cameras":4,"Archives":2,"Detectors":null})", back));
  EXPECT_EQ(back.Cameras, 4);
  EXPECT_EQ(back.Archives, 2);
  EXPECT_FALSE(back.Detectors.has_value());
  RemoteGroups gb;
  // Reads the groups back from their own output, checking that the parent and the child ids
  // survive both ways.
  ASSERT_FALSE(json::Unmarshal(json::Marshal(g), gb));
  ASSERT_EQ(gb.Groups.size(), 1u);
  EXPECT_EQ(gb.Groups[0].Parent, "root");
  EXPECT_EQ(gb.Groups[0].Groups, std::vector<std::string>{"g2"});
}

}  // namespace
}  // namespace local_tarvocloud::model

#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/identity_fields.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/signin_fields.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/model/tunnel_fields.h"

namespace local_tarvocloud::model {
namespace {

TEST(Records, GoldenCalculatorCataloguesAndDeviceDescription) {
  Resolution r{2, "Full HD", 1.5, "1920x1080", 1920, 1080};
  // The flags alternate between true and false, so swapping two neighbouring fields changes the
  // JSON and fails the test.
  Detector d{4, "motion", true, false, true, false};
  // The device description uses lower-case keys such as brand and model, while the two catalogue
  // records write their field names as they are.
  TunnelDeviceDescription desc{"acme", "cam1", "2.1"};
  EXPECT_EQ(
      json::Marshal(r),
      R"({"ID":2,"Definition":"Full HD","Multiplication":1.5,"Resolution":"1920x1080","Width":1920,"Height":1080})");
  EXPECT_EQ(
      json::Marshal(d),
      R"({"ID":4,"Definition":"motion","Experimental":true,"NoneDetector":false,"X32Available":true,"X64Available":false})");
  EXPECT_EQ(json::Marshal(desc), R"({"brand":"acme","model":"cam1","firmware":"2.1"})");
  // The calculator's answers are read back by the same names.
  Resolution back;
  // Height is the last key written, so checking it together with the text shows that reading
  // reaches the end of the record.
  ASSERT_FALSE(json::Unmarshal(json::Marshal(r), back));
  EXPECT_EQ(back.Resolution, "1920x1080");
  EXPECT_EQ(back.Height, 1080);
}

}  // namespace
}  // namespace local_tarvocloud::model
