/*
 * Exercises the upload client against a scripted HTTP server and a PostgreSQL database:
 * signatures, request shape, error translation, time limits, quota rows and the authorization
 * callback. A wire test sets the server's reply, which stays in force until replaced, calls the
 * client and then inspects the request the server recorded. Quota tests add one user and two
 * domains to the schema and put fakes, filled by each test, in the domain and token slots. Errors
 * are compared as text through Describe, so a single string covers status, key and description.
 * Expected signatures are fixed strings, so a change in what is signed shows up as a mismatch.
 */
#include "local-tarvocloud/service/uploader/uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/list_params.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/uploader/models/models.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/core/clock.h"
#include "platform/core/go.h"
#include "platform/net/net.h"
#include "platform/url/url.h"
#include "testing/fakehttp/fakehttp.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::uploader {
namespace {

using tctest::fakehttp::Reply;

// The expected signatures in these tests hold for this secret alone; changing it means computing
// each of them again.
constexpr std::string_view kSecret = "s3cret";
constexpr std::string_view kKey = "0b9a6c2e-1d2f-4e5a-9b8c-7d6e5f4a3b2c";
// HMAC-SHA256 under "s3cret" in the padded URL alphabet, made by Python's hmac.
constexpr std::string_view kKeySign = "zxL758eQJHXZLFqbUB2zKBI-8BQxUF1Qw9SMOFt0p_c=";

// Turns an error into one comparable string, trying the cloud's own error type first, then the
// HTTP error, then any other. A 403 with a description reads "403 key / description", and without
// one the slash is left out. The prefix "unchanged" marks an error of neither type, which is how
// the tests see that the client passed it on untranslated.
std::string Describe(const core::Error& err) {
  if (!err) return "ok";
  if (const auto* e = util::AsAppError(err))
    return std::to_string(e->HTTPStatus) + " " + e->ErrorStr + (e->Description.empty() ? "" : " / " + e->Description);
  if (const auto* h = core::errors::As<util::HTTPError>(err)) return std::to_string(h->Code) + " " + h->Key;
  return "unchanged " + err.Message();
}

// Builds a client whose base path carries a port and a path, so that link tests can show which
// parts survive. A failed construction is recorded as a test failure and yields null.
std::shared_ptr<model::Uploader> New(const std::string& addr) {
  auto u = NewDefaultUploader(Settings{
      .BasePath = "https://web.example:8443/app", .UploaderAddress = addr, .SignSecret = std::string(kSecret)});
  EXPECT_TRUE(u.ok());
  return u.ok() ? *u : nullptr;
}

// No fake server is started here, because signing and building links need no request.
TEST(UploaderSigns, KeysQuotasAndLinks) {
  EXPECT_EQ(CalculateQuotaSign(kSecret, "user", 7, 1073741824, 32212254720),
            "8ZQxwxH4kPkNQOAkFkC7RuS_5NzpQEEzDV2qIRqnoBQ=");
  auto u = New("127.0.0.1:1");
  auto links = u->CreateLinks({.ID = 3, .Key = std::string(kKey)});
  ASSERT_TRUE(links.ok());
  // The signature is a query value here, so its padding sign appears escaped as %3D; in the
  // request header it stays as it is.
  const std::string q = "?uploaderSign=zxL758eQJHXZLFqbUB2zKBI-8BQxUF1Qw9SMOFt0p_c%3D";
  // Links keep the scheme, host and port of the base path but not its path: "/app" is gone from
  // the result.
  EXPECT_EQ(links->DownloadLink, "https://web.example:8443/api/v1/uploader/file/" + std::string(kKey) + q);
  EXPECT_EQ(links->ThumbnailLink,
            "https://web.example:8443/api/v1/uploader/file/" + std::string(kKey) + "/thumbnail" + q);
  // "%zz" is not a valid percent escape, so the base path does not parse and construction fails.
  EXPECT_FALSE(NewDefaultUploader(Settings{.BasePath = "http://web.example/%zz"}).ok());
}

// Pairs a fresh fake server with a client pointed at it for each test.
class UploaderWire : public ::testing::Test {
 protected:
  // Must stay declared before the client: members are initialised in declaration order, and the
  // client's initialiser asks this one for its address.
  tctest::fakehttp::Server fake;
  std::shared_ptr<model::Uploader> up = New(fake.Addr());
  // Returns a marker for a missing parameter, so a test can tell a parameter that was not sent
  // from one sent empty.
  std::string Query(const tctest::fakehttp::Seen& s, const std::string& name) {
    auto [v, err] = url::ParseQuery(s.raw_query);
    return v.Has(name) ? v.Get(name) : "<absent>";
  }
};

TEST_F(UploaderWire, UploadsCarryTheHolderOfTheirQuota) {
  fake.Answer(Reply{.body = R"({"id":5,"key":"k5"})"});
  // Carries both holders. The user's daily quota of 1 differs from the domain's, so taking the
  // wrong holder's numbers would show in dailySize. The domain's monthly quota is left unset and
  // must go out as 0.
  model::StorageQuota both;
  both.DomainID = 17;
  both.UserID = 7;
  both.DomainDailyQuota = 1073741824;
  both.UserDailyQuota = 1;
  model::StorageQuota user;
  user.UserID = 7;
  user.UserDailyQuota = 1073741824;
  user.UserMonthlyQuota = 32212254720;
  struct Case {
    const char* name;
    std::optional<model::StorageQuota> quota;
    std::string type, id, daily, monthly, sign;
  } cases[] = {
      {"domain wins, a null month is 0", both, "domain", "17", "1073741824", "0",
       "zywStDCXfc-SydYtpd0WbGjg-tHGbDRoQwZZ0eohTzg="},
      {"user", user, "user", "7", "1073741824", "32212254720", "8ZQxwxH4kPkNQOAkFkC7RuS_5NzpQEEzDV2qIRqnoBQ="},
      {"neither", model::StorageQuota{}, "<absent>", "<absent>", "<absent>", "<absent>", ""},
  };
  for (const auto& c : cases) {
    // A new reader for each case, since an upload consumes its body. The text is 17 bytes long,
    // matching the Size given below.
    io::StringReader body("bytes of the file");
    auto id = up->UploadFile({.Name = "a.jpg",
                              .FileType = "image",
                              .MimeType = "image/jpeg",
                              .Size = 17,
                              .Body = &body,
                              .ScaleTo = 300,
                              .Quota = c.quota});
    ASSERT_TRUE(id.ok()) << c.name << ": " << id.error().Message();
    EXPECT_EQ(id->Key, "k5");
    auto s = fake.Last();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/api/v1/uploader/file");
    EXPECT_EQ(s.body, "bytes of the file");
    EXPECT_EQ(Query(s, "entityType"), c.type) << c.name;
    EXPECT_EQ(Query(s, "entityId"), c.id) << c.name;
    EXPECT_EQ(Query(s, "dailySize"), c.daily) << c.name;
    EXPECT_EQ(Query(s, "monthlySize"), c.monthly) << c.name;
    EXPECT_EQ(Query(s, "scaleTo"), "300");
    // With no holder the expected signature is empty: the quota parameters are absent, so there is
    // nothing of theirs to sign.
    EXPECT_EQ(s.header.Get("X-Uploader-Sign"), c.sign) << c.name;
  }
  // Key operations sign the key.
  fake.Answer(Reply{.status = 204, .content_type = ""});
  // A core::Error tests true when it holds an error, so EXPECT_FALSE here means that the call
  // succeeded. The reply set above has no body, and it also serves the delete that follows.
  EXPECT_FALSE(up->CommitPartialFileUpload(std::string(kKey)));
  EXPECT_EQ(fake.Last().path, "/api/v1/uploader/partial_file/" + std::string(kKey) + "/commit");
  EXPECT_EQ(fake.Last().header.Get("X-Uploader-Sign"), kKeySign);
  EXPECT_FALSE(up->DeleteFile(std::string(kKey)));
  EXPECT_EQ(fake.Last().method, "DELETE");
  EXPECT_EQ(fake.Last().header.Get("X-Uploader-Sign"), kKeySign);
}

// Checks, operation by operation, which error replies are translated. Uploads turn the declared
// statuses into the cloud's errors, with or without an error model in the body. Delete and commit
// pass their listed failures on, and a partial upload translates 403 but passes on 413. A 200
// upload reply lacking the id or the key becomes a 500, since the file could not be addressed
// later.
TEST_F(UploaderWire, ErrorRepliesBecomeTheCloudsOwn) {
  using Op = std::function<core::Error(model::Uploader&)>;
  // Each operation reduces its call to the resulting error, so the table can treat calls with
  // different result types alike. The readers are local to the lambda and live until the call has
  // returned.
  Op upload = [](model::Uploader& u) {
    io::StringReader b("x");
    return u.UploadFile({.Name = "n", .Size = 1, .Body = &b, .Quota = model::StorageQuota{}}).error();
  };
  Op partial = [](model::Uploader& u) {
    io::StringReader b("x");
    return u.PartialFileUpload("k", 1, 1, b, model::StorageQuota{});
  };
  Op download = [](model::Uploader& u) { return u.DownloadFile("k").error(); };
  Op del = [](model::Uploader& u) { return u.DeleteFile("k"); };
  Op commit = [](model::Uploader& u) { return u.CommitPartialFileUpload("k"); };
  const std::string model = R"({"code":7,"description":"daily quota exceeded"})";
  struct Case {
    const char* name;
    Op op;
    Reply reply;
    std::string want;  // "unchanged ..." names the start of the passed-on text
  } cases[] = {
      {"400 upload", upload, {.status = 400, .body = model}, "400 daily quota exceeded"},
      {"403 upload", upload, {.status = 403, .body = model}, "403 daily quota exceeded / client activity is forbidden"},
      {"413 upload", upload, {.status = 413, .body = model}, "413 daily quota exceeded"},
      {"413 upload, no model",
       upload,
       {.status = 413, .body = ""},
       "413 error.request.body.too.large / request body is too large"},
      {"500 upload", upload, {.status = 500, .body = model}, "500 daily quota exceeded"},
      {"500 upload, no model",
       upload,
       {.status = 500, .body = ""},
       "500 [POST /file][500] uploadFileInternalServerError"},
      {"400 upload, no model", upload, {.status = 400, .body = ""}, "400 [POST /file][400] uploadFileBadRequest"},
      {"400 upload, a text body",
       upload,
       {.status = 400, .content_type = "text/plain", .body = "bad gateway"},
       "400 bad gateway"},
      {"422 upload, undeclared", upload, {.status = 422, .body = model}, "unchanged unknown error (status 422)"},
      {"200 upload without key",
       upload,
       {.status = 200, .body = R"({"id":3})"},
       "500 no file key received from uploader"},
      {"200 upload without id",
       upload,
       {.status = 200, .body = R"({"key":"k"})"},
       "500 no file id received from uploader"},
      {"404 download", download, {.status = 404, .body = model}, "404 not.found / not found"},
      {"404 delete", del, {.status = 404, .body = model}, "unchanged [DELETE /file/{key}][404]"},
      {"400 delete", del, {.status = 400, .body = model}, "unchanged [DELETE /file/{key}][400]"},
      {"404 commit", commit, {.status = 404, .body = model}, "unchanged [PUT /partial_file/{key}/commit][404]"},
      {"413 partial", partial, {.status = 413, .body = model}, "unchanged [PUT /partial_file/{key}][413]"},
      {"403 partial",
       partial,
       {.status = 403, .body = model},
       "403 daily quota exceeded / client activity is forbidden"},
  };
  for (const auto& c : cases) {
    fake.Answer(c.reply);
    std::string got = Describe(c.op(*up));
    // Expectations that start with "unchanged" or contain a bracketed route are compared as
    // prefixes, because the generated text may go on after them. The other expectations must match
    // in full, so an extra description would fail the case.
    if (c.want.starts_with("unchanged ") || c.want.find("[") != std::string::npos)
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(UploaderWire, DownloadsCopyTheBodyOfAnyType) {
  std::string bytes;
  // Multiplying by 7 modulo 256 runs through all 256 byte values before repeating, because 7 is
  // odd. The body therefore holds zero bytes, at i = 0 and i = 256 for instance, along with line
  // ends and bytes above 127. A copy that stopped at a zero or treated the body as text would
  // differ.
  for (int i = 0; i < 70000; i++) bytes.push_back(static_cast<char>(i * 7));
  fake.Answer(Reply{.content_type = "application/octet-stream", .body = bytes});
  auto got = up->DownloadFile(std::string(kKey));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, bytes);
  EXPECT_EQ(fake.Last().header.Get("X-Uploader-Sign"), kKeySign);
}

// A peer that answers every request with the head of a 10-byte body and then sends the
// bytes at the pace given, or stops after the first two and holds the connection.
class SlowPeer {
 public:
  // Listens on port 0, so the system picks a free port, and stores the resulting address before
  // the thread starts. The thread then serves one connection at a time until it is stopped or
  // Accept fails.
  SlowPeer(core::Duration pace, bool stall) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    l_ = std::move(*l);
    addr_ = l_->Addr();
    t_ = core::Spawn("slow peer", [this, pace, stall](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto c = l_->Accept();
        if (!c.ok()) return;
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends the request head; one read may return just part of
        // it. A read error or a closed connection ends the loop as well.
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf, sizeof buf);
          if (!n.ok() || *n == 0) break;
          req.append(buf, *n);
        }
        (void)(*c)->Write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n\r\n");
        // Each digit goes out in a write of its own, so the client sees ten separate arrivals
        // rather than one complete body.
        for (int i = 0; i < 10 && !stop.stop_requested(); i++) {
          if (stall && i == 2) {
            // Holds the connection open until the test ends: only the idle limit ends the call.
            while (!stop.stop_requested()) core::SleepFor(20 * core::Millisecond);
            break;
          }
          (void)(*c)->Write(std::string(1, static_cast<char>('0' + i)));
          core::SleepFor(pace);
        }
        (void)(*c)->Close();
      }
    });
  }
  // Asks the thread to stop and closes the listener, so that a thread waiting in Accept gets an
  // error and returns. The join comes afterwards, when the jthread member is destroyed.
  ~SlowPeer() {
    t_.request_stop();
    (void)l_->Close();
  }
  const std::string& Addr() const { return addr_; }

 private:
  std::unique_ptr<net::Listener> l_;
  std::string addr_;
  // Declared last and so destroyed first: its destructor joins the thread while the listener that
  // the thread uses still exists.
  std::jthread t_;
};

TEST(UploaderLimits, AMovingBodyPassesAndAStalledPeerFails) {
  // Both limits are one second, which keeps the stalled case short.
  auto with = [](const std::string& addr) {
    return *NewDefaultUploader(Settings{.BasePath = "http://web.example",
                                        .UploaderAddress = addr,
                                        .SignSecret = "s",
                                        .ConnectTimeout = core::Second,
                                        .IdleTimeout = core::Second});
  };
  // Longer than the limit in all, never a second without a byte.
  SlowPeer trickle(150 * core::Millisecond, false);
  // Ten digits at 150 ms each take about 1.5 s, past the one-second limit, yet no single gap comes
  // near it. A limit on the whole call would fail here.
  auto got = with(trickle.Addr())->DownloadFile("k");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "0123456789");
  // Two of the ten announced bytes arrive and then nothing more. The call has to end with an error
  // instead of returning the short body.
  SlowPeer stalled(10 * core::Millisecond, true);
  auto stuck = with(stalled.Addr())->DownloadFile("k");
  EXPECT_FALSE(stuck.ok());
}

// ---- quotas and the authorization callback ----

class Domains : public helper::testsupport::SQLDomainService {
 public:
  // The list handed out for whichever user is asked about; its order matters to the quota report.
  std::vector<model::Domain> mine;
  core::Result<std::vector<model::Domain>> ListDomainsByUser(model::DBContext&, const model::User&) override {
    return mine;
  }
};

// Maps token strings to claims. A token not in the map is refused, and the text of that refusal is
// expected again inside the 403 that Authorize returns.
class Tokens : public helper::testsupport::FakeAuthService {
 public:
  std::map<std::string, model::CommonClaims> claims;
  core::Result<model::CommonClaims> IntrospectJWT(model::DBContext&, const std::string& token) override {
    auto it = claims.find(token);
    if (it == claims.end()) return core::errors::New("token is expired");
    return it->second;
  }
};

// Adds a seeded database and the fake services to the client, which still talks to a fake upload
// server for usage figures.
class QuotaTest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    s_.slots.DomainService = domains_;
    s_.slots.AuthService = tokens_;
    // The last domain column, 100 for domain 5 and 900 for domain 9, is where the daily domain
    // quota comes from. The tests rely on these numbers.
    for (const char* q : {
             "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, "
             "tvn_change_time) VALUES (7, 't', 'u@x', 'en', 'p', 's', now(), 'x', now())",
             "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
             "(5, 'd5', 'k5', 'vms/on-site', now(), 7, 100), (9, 'd9', 'k9', 'vms/on-site', now(), 7, 900)",
         }) {
      auto r = s_.db->Exec(q);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
    up_ = New(fake_.Addr());
  }
  // Runs the function on a new context that lives until the function returns. The result comes
  // back by value, so it does not depend on that context.
  template <class F>
  auto In(F fn) {
    auto c = s_.CreateContext();
    return fn(*c);
  }
  tctest::fakehttp::Server fake_;
  std::shared_ptr<Domains> domains_ = std::make_shared<Domains>();
  std::shared_ptr<Tokens> tokens_ = std::make_shared<Tokens>();
  helper::testsupport::FakeServices s_;
  std::shared_ptr<model::Uploader> up_;
};

TEST_F(QuotaTest, RowsAreMadeWithTheirDefaultsOnFirstRead) {
  auto u = In([&](model::TVCContext& c) { return up_->GetQuotaForUser(c, 7); });
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // The daily default is the one in Settings, 1073741824, and the month is thirty times that:
  // 32212254720.
  EXPECT_EQ(u->UserDailyQuota, 1073741824);
  EXPECT_EQ(u->UserMonthlyQuota, 32212254720);
  auto again = In([&](model::TVCContext& c) { return up_->GetQuotaForUser(c, 7); });
  // The same row id shows that the second read found the stored row and did not make another.
  EXPECT_EQ(again->ID, u->ID);
  auto d = In([&](model::TVCContext& c) { return up_->GetQuotaForDomain(c, 9); });
  ASSERT_TRUE(d.ok()) << d.error().Message();
  // The day equals the domain's size of 900 and the month is 30 * 900 = 27000.
  EXPECT_EQ(d->DomainDailyQuota, 900);
  EXPECT_EQ(d->DomainMonthlyQuota, 27000);
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return up_->GetQuotaForDomain(c, 404); }).error()),
            "unchanged domain not found");
  // A changed size: the domain's row when it has one, else the user's, else nothing.
  model::Domain d9, d5;
  d9.ID = 9;
  d5.ID = 5;
  model::User user;
  user.ID = 7;
  // Applies a new size of 10 for the given domain and the user. If no row was changed the result
  // is an empty quota, whose fields then fail the comparisons.
  auto changed = [&](const model::Domain& d) {
    std::optional<model::StorageQuota> out;
    EXPECT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      out = TC_TRY(up_->UpdateQuotaForDomainAndUser(c, d, user, 10));
      return nullptr;
    }));
    return out.value_or(model::StorageQuota{});
  };
  // Domain 9 got its row from the read above, so that row changes, and its month becomes 30 * 10.
  // Domain 5 was never read and has none, so the next line expects the user's row to change
  // instead.
  EXPECT_EQ(changed(d9).DomainMonthlyQuota, 300);
  EXPECT_EQ(changed(d5).UserMonthlyQuota, 300);
  EXPECT_EQ(In([&](model::TVCContext& c) { return up_->GetQuotaForUser(c, 7); })->UserDailyQuota, 10);
}

// Two first reads of one user's quota at once: the second waits for the first's row to
// commit and reads it, rather than inserting a second one. A slow insert holds the first
// read's row uncommitted while the second one starts.
TEST_F(QuotaTest, TwoFirstReadsAtOnceLeaveOneRow) {
  // The trigger makes each insert into the quota table sleep for half a second inside its
  // transaction, which widens the window in which the two reads overlap.
  for (const char* q : {"CREATE FUNCTION slow_quota_insert() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.5); "
                        "RETURN NEW; END $$ LANGUAGE plpgsql",
                        "CREATE TRIGGER slow_quota_insert BEFORE INSERT ON storage_quota FOR EACH ROW EXECUTE "
                        "FUNCTION slow_quota_insert()"}) {
    auto r = s_.db->Exec(q);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::optional<int64_t> first_id;
  std::atomic<bool> started{false};
  std::jthread first([&] {
    started = true;
    auto q = In([&](model::TVCContext& c) { return up_->GetQuotaForUser(c, 7); });
    EXPECT_TRUE(q.ok()) << q.error().Message();
    if (q.ok()) first_id = q->ID;
  });
  while (!started) (void)core::SleepFor(core::Millisecond);
  (void)core::SleepFor(150 * core::Millisecond);
  // Starts some 150 ms after the first thread reported itself running, well within the 500 ms its
  // insert takes.
  auto second = In([&](model::TVCContext& c) { return up_->GetQuotaForUser(c, 7); });
  // The join must come before first_id is read, because the other thread writes it without a lock.
  first.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  int64_t rows = 0;
  ASSERT_FALSE(s_.db->QueryRow("SELECT count(*) FROM storage_quota WHERE owner_id = 7").Scan(rows));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(first_id, std::optional<int64_t>(second->ID));
}

TEST_F(QuotaTest, TheReportTakesEachOwnDomainOnceInListOrder) {
  model::Domain a, b;
  a.ID = 9;
  b.ID = 5;
  // The caller's own list gives the order 9, 5. The request below names 5 twice and adds 77, which
  // is not in the list. The expected report is therefore 9, 5 and then the user, with the repeat
  // and the foreign domain left out.
  domains_->mine = {a, b};
  // Each reply names its entity type "x", yet the report must say "user" for the last entry: the
  // type comes from the cloud's side, and the usage numbers from the reply.
  fake_.AnswerWith([](const tctest::fakehttp::Seen& s) {
    return Reply{.body = R"({"entityType":"x","dailyUsed":3,"dailyStarted":"2026-03-01T00:00:00Z"})"};
  });
  model::User u;
  u.ID = 7;
  auto r = In([&](model::TVCContext& c) {
    return up_->GetQuotaForAllDomainAndUser(c, u, {.DomainsID = {5, 5, 9, 77}, .UserID = 7});
  });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].EntityID, "9");
  EXPECT_EQ((*r)[0].DailySize, 900);
  EXPECT_EQ((*r)[0].DailyUsed, 3);
  EXPECT_EQ((*r)[1].EntityID, "5");
  EXPECT_EQ((*r)[2].EntityType, "user");
  EXPECT_EQ((*r)[2].MonthlySize, 32212254720);
  // One usage request for each entry, so the repeated and the foreign domain cost none.
  EXPECT_EQ(fake_.Count(), 3u);
  EXPECT_EQ(fake_.Requests()[0].raw_query, "entityId=9&entityType=domain");
  // Nothing to report is an empty list; asking for a user without a caller is refused.
  auto none = In([&](model::TVCContext& c) { return up_->GetQuotaForAllDomainAndUser(c, u, {.UserID = 8}); });
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) {
                       return up_->GetQuotaForAllDomainAndUser(c, model::User{}, {.UserID = 8});
                     }).error()),
            "403 user.and.domain");
}

TEST_F(QuotaTest, AuthorizeGivesTheQuotaOfTheTokensHolder) {
  model::CommonClaims both, user, empty;
  both.UserID = 7;
  both.DomainID = 5;
  user.UserID = 7;
  tokens_->claims = {{"both", both}, {"user", user}, {"empty", empty}};
  using H = std::map<std::string, std::vector<std::string>>;
  // Covers the places a token may stand in. A "Bearer " prefix is optional, and header names are
  // matched exactly, so a lower-case "authorization" counts as absent. No headers at all give a
  // 400, while headers without a token give a 403.
  struct Case {
    const char* name;
    H headers;
    std::string want;  // "domain N" or "user N" or the error
  } cases[] = {
      {"nothing", {}, "400 outer.request.parameters.not.provided / outer request parameters not provided"},
      {"only a content type",
       {{"Content-Type", {"application/json"}}},
       "403 auth token not provided / client activity is forbidden"},
      {"bearer with both claims", {{"Authorization", {"Bearer both"}}}, "domain 5"},
      {"the second header", {{"authToken", {"user"}}}, "user 7"},
      {"name not canonical",
       {{"authorization", {"Bearer both"}}},
       "403 auth token not provided / client activity is forbidden"},
      {"refused token", {{"Authorization", {"Bearer nope"}}}, "403 token is expired / client activity is forbidden"},
      {"claims naming nobody", {{"Authorization", {"empty"}}}, "403 auth token invalid / client activity is forbidden"},
  };
  for (const auto& c : cases) {
    auto q = In([&](model::TVCContext& ctx) { return up_->Authorize(ctx, c.headers); });
    // The domain is looked at first, so a quota naming both holders would read as the domain's.
    std::string got = !q.ok()       ? Describe(q.error())
                      : q->DomainID ? "domain " + std::to_string(*q->DomainID)
                                    : "user " + std::to_string(q->UserID.value_or(0));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace local_tarvocloud::service::uploader
