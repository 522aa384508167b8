// Recoveries on a database of their own and through the supplier's API over loopback HTTP:
// the migration, the time text, every refusal in the order the routes check, the team
// boundary and what the uncompleted list holds as progress moves.
#include "tarvodata/internal/app/supplier/recovery/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/http/client.h"
#include "platform/http/httptest/httptest.h"
#include "platform/io/io.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/internal/app/supplier/rest/rest.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::supplier::recovery {
namespace {

// A row's third text is what the parsed time is written back as, so accepted rows also show how a
// fraction is reduced. Digits past the millisecond are cut, not rounded (.000999 becomes no
// fraction, not .001), and trailing zeros go (.500 becomes .5). Dates are checked against the
// calendar: 29 February passes for 2020, a leap year, and is refused for 2021.
TEST(TimeText, ReadAndWritten) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;  // written back
  } cases[] = {
      {"20210315T134500", true, "20210315T134500"},
      {"20210315T134500.25", true, "20210315T134500.25"},
      {"20210315T134500.1", true, "20210315T134500.1"},
      {"20210315T134500.123456789", true, "20210315T134500.123"},
      {"20210315T134500.000999", true, "20210315T134500"},  // below a millisecond: no fraction
      {"20210315T134500.500", true, "20210315T134500.5"},
      {"20200229T235959", true, "20200229T235959"},
      {"", false, ""},
      {"20210315T134500.", false, ""},
      {"20210315T134500.1234567890", false, ""},
      {"20210315T134500Z", false, ""},
      {"20210315 134500", false, ""},
      {"2021-03-15T13:45:00", false, ""},
      {"20210315T13450", false, ""},
      {"20210230T000000", false, ""},
      {"20210229T000000", false, ""},
      {"20211301T000000", false, ""},
      {"20210315T240000", false, ""},
      {"20210315T126000", false, ""},
      {"20210315T134560", false, ""},
      {"2021031xT134500", false, ""},
      {"20210315T134500.2x", false, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTimeText(c.in);
    // ASSERT and not EXPECT, since the write-back below dereferences the result: an input refused
    // by mistake has to end the test here.
    ASSERT_EQ(t.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(FormatTimeText(*t), c.out) << c.in;
    }
  }
  // Written in UTC whatever zone the time is shown in.
  auto t = core::Time::Date(2021, 3, 15, 15, 45, 0, 0, 2 * 3600);
  // 15:45 in a zone two hours east of UTC (the last argument is in seconds) is 13:45 UTC. In()
  // moves the same instant to five hours west, which changes the shown clock and not the moment,
  // so both lines expect one text.
  EXPECT_EQ(FormatTimeText(t), "20210315T134500");
  EXPECT_EQ(FormatTimeText(t.In(-5 * 3600)), "20210315T134500");
}

// Code stays 0 and the body empty when a request could not be built or sent, so a failed exchange
// matches no HTTP status a test expects.
struct Got {
  int code = 0;
  std::string body;
};

// Both ids are lower-case UUID text: team_id is a uuid column, and CreateReplyAndRow compares its
// text form with this string. The migration test repeats team A's value inside its SQL, so the two
// have to change together.
const std::string kTeamA = "6f1c1d3e-9a56-4f3b-8d1a-1b2c3d4e5f60";
const std::string kTeamB = "0a1b2c3d-4e5f-4a6b-9c7d-8e9f00112233";

// The API with the real service on the given store; token "a" is team A, "b" team B.
class API {
 public:
  // Routes and the token check are put on the API before the handler is made from it, and the
  // server starts last, so no request meets a half-built API. The store is shared: a caller that
  // keeps its own pointer can still change the store's behaviour between requests.
  explicit API(std::shared_ptr<Repository> repo) {
    auto registry = std::make_shared<::metrics::Registry>();
    auto requests = pkg::prometheus::NewMetricsRegistry(registry, "supplier");
    EXPECT_TRUE(requests.ok());
    auto api = std::make_shared<rest::restapi::TarvoDataSupplierAPI>(std::string(rest::Description()));
    bindApi(*api, std::make_shared<Service>(std::move(repo)));
    // A token counts as applied whatever it is, but only "a" and "b" get a principal; any other
    // leaves the principal empty. No path or body in these tests names a team, so the team
    // boundary rests on the TeamID set here.
    api->AuthTokenAuth = [](std::string_view token) {
      openapi::AuthResult<std::any> r;
      r.applied = true;
      if (token == "a" || token == "b") {
        auto c = std::make_shared<pkg::auth::claims::TarvoDataClaims>();
        c->TeamID = token == "a" ? kTeamA : kTeamB;
        r.principal = std::any(pkg::auth::claims::Principal(c));
      }
      return r;
    };
    auto handler = rest::NewHandler(*requests, (*requests)->Handler(), api);
    server_ = std::make_unique<httptest::Server>(handler);
  }
  // Sends one request and reads the whole reply before it returns, so a test can look at the table
  // straight afterwards. The token goes into the Authorization header bare, with no scheme word
  // before it.
  Got Do(std::string method, std::string path, std::string body = "", std::string token = "a") {
    auto req = http::Request::New(method, server_->URL() + std::string(rest::kBasePath) + path, body);
    EXPECT_TRUE(req.ok());
    if (!req.ok()) return {};
    req->header.Set("Authorization", token);
    if (!body.empty()) req->header.Set("Content-Type", "application/json");
    auto resp = client_.Do(*req);
    EXPECT_TRUE(resp.ok()) << resp.error().Message();
    if (!resp.ok()) return {};
    std::string text = *io::ReadAll(*(*resp)->body);
    // Cutting the line end lets tests compare a body whole with the expected JSON. The empty()
    // test comes first because back() on an empty string is undefined, and a 204 has no body.
    if (!text.empty() && text.back() == '\n') text.pop_back();  // the encoder's line end
    return {(*resp)->status_code, text};
  }
  // A create that must succeed; its id.
  std::string Create(std::string body, std::string token = "a") {
    auto g = Do("POST", "/recovery", body, token);
    // EXPECT is used because gtest's ASSERT returns without a value and so cannot stand in a
    // function that returns one. After a failed create the helper records the failure and still
    // goes on to the parse.
    EXPECT_EQ(g.code, 200) << g.body;
    rest::models::Recovery r;
    EXPECT_FALSE(r.UnmarshalBinary(g.body)) << g.body;
    return r.ID;
  }
  // The ids of the uncompleted list, in the reply's order.
  std::vector<std::string> Uncompleted(std::string query, std::string token = "a") {
    // The query is appended as it is, so the caller has to pass it already in URL form, as in
    // "server_id=srv&event_type=face".
    auto g = Do("GET", "/recovery/uncompleted?" + query, "", token);
    EXPECT_EQ(g.code, 200) << g.body;
    std::vector<std::string> ids;
    rest::models::RecoveryList list;
    EXPECT_FALSE(list.UnmarshalBinary(g.body)) << g.body;
    // A null entry becomes a visible "<null>" in the comparison instead of a dereferenced null
    // pointer.
    for (const auto& r : list) ids.push_back(r ? r->ID : "<null>");
    // Ids differ from run to run, so sorting by their text takes the order out of the comparison.
    // An expected list of two or more ids has to go through Sorted to match.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

 private:
  // Declared before the client, so it is destroyed after it: the client and any connection it
  // still holds go first.
  std::unique_ptr<httptest::Server> server_;
  http::Client client_;
};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every test gets a new database, migrated before the API is made, which is why the tests can
// count rows of the whole table without a filter.
class Recoveries : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    repo = std::make_shared<PostgresRepository>(db);
    // The migrations are run through the database object here, so that the call of repo->Migrate()
    // in the migration test is already a second run.
    auto err = db->Migrate(kMigrationsTable, Migrations());
    ASSERT_FALSE(err) << err.Message();
    api = std::make_unique<API>(repo);
  }
  // Starts at -1, which count(*) cannot return, so a failed query is not taken for an empty table.
  int64_t Count(std::string_view sql) {
    int64_t n = -1;
    EXPECT_FALSE(db->GetConnection().QueryRow(sql).Scan(n));
    return n;
  }
  // Reads one text value. Callers join several columns or rows into it in SQL, so that a single
  // comparison checks them all.
  std::string Text(std::string_view sql) {
    std::string s;
    EXPECT_FALSE(db->GetConnection().QueryRow(sql).Scan(s));
    return s;
  }
  // The order of these members matters: they are destroyed from last to first, so the API with its
  // server goes first and the database last, after the connection made from its URL.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<PostgresRepository> repo;
  std::unique_ptr<API> api;
};

TEST_F(Recoveries, MigrationMakesTheTableOnceAndDropsAnOldForeignKey) {
  ASSERT_FALSE(repo->Migrate());  // recorded: not applied again
  EXPECT_EQ(Count("SELECT count(*) FROM recoveries_migrations WHERE id = 'initial'"), 1);
  // All columns are folded into one string in table order, so a column that is added, dropped,
  // retyped, moved or changed in nullability breaks the comparison.
  EXPECT_EQ(Text("SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable, ',' ORDER BY "
                 "ordinal_position) FROM information_schema.columns WHERE table_name = 'recoveries'"),
            "created_at:timestamp with time zone:YES,updated_at:timestamp with time zone:YES,"
            "deleted_at:timestamp with time zone:YES,id:uuid:NO,team_id:uuid:NO,from:timestamp with time zone:YES,"
            "to:timestamp with time zone:YES,count:bigint:YES,events_offset:bigint:YES,server_id:text:YES,"
            "event_type:text:YES");
  // The pattern ends in "(team_id)", so it finds an index on that column alone; the primary key's
  // definition ends in "(id)" and is not counted.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_indexes WHERE tablename = 'recoveries' AND indexdef LIKE '%(team_id)'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_constraint WHERE conrelid = 'recoveries'::regclass AND contype = 'p'"), 1);
  // createRecovery writes the id itself, so no create through the API would show that this default
  // had been lost.
  EXPECT_EQ(Text("SELECT column_default FROM information_schema.columns WHERE table_name = 'recoveries' AND "
                 "column_name = 'id'"),
            "uuid_generate_v4()");

  // An older table whose team_id still points at a teams table: kept, its rows too, the key gone.
  auto& q = db->GetConnection();
  // The order is fixed by the foreign key: teams has to exist before the table that refers to it,
  // and the team's row before the recovery's. Deleting the migration record is what makes the next
  // Migrate apply the migration again, this time over a table that already exists.
  for (const char* s :
       {"DROP TABLE recoveries", "DELETE FROM recoveries_migrations", "CREATE TABLE teams (id uuid PRIMARY KEY)",
        "INSERT INTO teams VALUES ('6f1c1d3e-9a56-4f3b-8d1a-1b2c3d4e5f60')",
        R"(CREATE TABLE recoveries (created_at timestamptz, updated_at timestamptz,
                             deleted_at timestamptz, id uuid DEFAULT uuid_generate_v4() PRIMARY KEY,
                             team_id uuid NOT NULL CONSTRAINT recoveries_team_id_fkey REFERENCES teams (id),
                             "from" timestamptz, "to" timestamptz, count bigint, events_offset bigint,
                             server_id text, event_type text))",
        "INSERT INTO recoveries (team_id, count, events_offset, server_id) VALUES "
        "('6f1c1d3e-9a56-4f3b-8d1a-1b2c3d4e5f60', 3, 1, 'old')"}) {
    auto r = q.Exec(s);
    ASSERT_TRUE(r.ok()) << s << ": " << r.error().Message();
  }
  ASSERT_FALSE(repo->Migrate());
  EXPECT_EQ(Count("SELECT count(*) FROM pg_constraint WHERE conrelid = 'recoveries'::regclass AND contype = 'f'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM recoveries"), 1);
  // The old row has offset 1 of count 3, so it is still uncompleted. Its "from" and "to" were left
  // null by the insert, so listing it also shows that a row without a period can be read.
  EXPECT_EQ(api->Uncompleted("server_id=old").size(), 1u);
  // Another team's id is no longer refused by the old key.
  api->Create(R"({"from":"20210101T000000","to":"20210101T000000","count":1,"serverID":"old"})", "b");
}

// The checks run in the order start, end, period, count, server ID. Bodies in the upper rows are
// wrong in later checks too, so a check moved out of its place would answer with another message;
// the status alone, 400 in all rows, would not show it. The period case ends one millisecond
// before it starts, while CreateReplyAndRow shows that equal ends pass.
TEST_F(Recoveries, CreateRefusalsInCheckOrder) {
  struct Case {
    std::string body;
    int code;
    std::string message;
  } cases[] = {
      // Every value wrong: the first check wins, and so on down the list.
      {R"({"from":"x","to":"y","count":0})", 400, "failed to parse recovery period start"},
      {R"({"to":"20210101T000000","count":1,"serverID":"s"})", 400, "failed to parse recovery period start"},
      {R"({"from":"2021-01-01T00:00:00Z","to":"20210101T000000","count":1,"serverID":"s"})", 400,
       "failed to parse recovery period start"},
      {R"({"from":"20210101T000000","to":"y","count":0})", 400, "failed to parse recovery period end"},
      {R"({"from":"20210101T000000","count":1,"serverID":"s"})", 400, "failed to parse recovery period end"},
      {R"({"from":"20210102T000000","to":"20210101T235959.999","count":0})", 400, "invalid period"},
      {R"({"from":"20210101T000000","to":"20210102T000000","count":0})", 400,
       "events count for recovery must be positive: invalid recovery data"},
      {R"({"from":"20210101T000000","to":"20210102T000000","count":-4,"serverID":"s"})", 400,
       "events count for recovery must be positive: invalid recovery data"},
      {R"({"from":"20210101T000000","to":"20210102T000000","serverID":"s"})", 400,
       "events count for recovery must be positive: invalid recovery data"},
      {R"({"from":"20210101T000000","to":"20210102T000000","count":1})", 400,
       "server ID must be specified for recovery: invalid recovery data"},
      {R"({"from":"20210101T000000","to":"20210102T000000","count":1,"serverID":""})", 400,
       "server ID must be specified for recovery: invalid recovery data"},
  };
  for (const auto& c : cases) {
    auto g = api->Do("POST", "/recovery", c.body);
    EXPECT_EQ(g.code, c.code) << c.body;
    // The message is pasted into the JSON without escaping, so a case's message must hold no quote
    // or backslash.
    EXPECT_EQ(g.body, R"({"message":")" + c.message + "\"}") << c.body;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM recoveries"), 0);  // nothing refused was stored
}

TEST_F(Recoveries, CreateReplyAndRow) {
  // Equal ends, a nine-digit fraction, no event type: no "offset" nor "eventType" key.
  auto g = api->Do("POST", "/recovery",
                   R"({"from":"20210315T134500.123456789","to":"20210315T134500.123456789","count":7,)"
                   R"("serverID":"srv"})");
  // ASSERT, because the id from this reply is indexed a few lines down.
  ASSERT_EQ(g.code, 200) << g.body;
  rest::models::Recovery made;
  ASSERT_FALSE(made.UnmarshalBinary(g.body)) << g.body;
  std::string id = made.ID;
  EXPECT_EQ(id.size(), 36u);
  // UUID text has groups of 8, 4, 4, 4 and 12 digits with hyphens at 8 and 13, so index 14 is the
  // first digit of the third group, where the version stands.
  EXPECT_EQ(id[14], '4');  // version 4
  // Only the id is unknown beforehand; it is taken from the reply and everything else is compared
  // as exact text, which also fixes the order of the keys.
  EXPECT_EQ(g.body, R"({"count":7,"from":"20210315T134500.123","id":")" + id +
                        R"(","serverID":"srv","to":"20210315T134500.123"})");
  // Has no WHERE, so it must run while the first create's row is the only one. Reply and row
  // differ in the fraction: the reply cuts .123456789 to .123, while the column rounds it to
  // .123457.
  EXPECT_EQ(Text("SELECT team_id::text || ' ' || (events_offset = 0)::text || ' ' || (event_type IS NULL)::text || "
                 "' ' || (created_at IS NOT NULL AND updated_at IS NOT NULL AND deleted_at IS NULL)::text || ' ' || "
                 "to_char(\"from\" AT TIME ZONE 'UTC', 'YYYYMMDD HH24MISS.US') FROM recoveries"),
            kTeamA + " true true true 20210315 134500.123457");  // the server keeps rounded microseconds

  // An event type present but empty is kept as empty text, not null.
  auto e = api->Do("POST", "/recovery",
                   R"({"from":"20210101T000000","to":"20210102T000000","count":2,"serverID":"srv","eventType":""})");
  ASSERT_EQ(e.code, 200) << e.body;
  // In SQL a null is not equal to '', so the first create's row, whose type is null, is not
  // counted here.
  EXPECT_EQ(Count("SELECT count(*) FROM recoveries WHERE event_type = ''"), 1);
  auto t =
      api->Do("POST", "/recovery",
              R"({"from":"20210101T000000","to":"20210102T000000","count":2,"serverID":"srv","eventType":"face"})");
  ASSERT_EQ(t.code, 200) << t.body;
  EXPECT_NE(t.body.find(R"("eventType":"face")"), std::string::npos) << t.body;
}

// The steps build on each other. Recovery a1, with a count of 5, goes through the offsets 0, 9, 5
// and 4, while a2 and team B's b1 stay at 0 as the controls.
TEST_F(Recoveries, ProgressAndTheUncompletedList) {
  const std::string body = R"({"from":"20210101T000000","to":"20210102T000000","count":5,"serverID":"srv"})";
  std::string a1 = api->Create(body), a2 = api->Create(body);  // identical creates: two recoveries
  ASSERT_NE(a1, a2);
  std::string b1 = api->Create(body, "b");
  EXPECT_EQ(api->Uncompleted("server_id=srv"), Sorted({a1, a2}));  // team B's of the same server not listed
  EXPECT_EQ(api->Uncompleted("server_id=srv", "b"), std::vector<std::string>{b1});
  EXPECT_TRUE(api->Uncompleted("server_id=other").empty());
  // The raw body is checked so that an empty list is seen to be sent as [] and not as null.
  EXPECT_EQ(api->Do("GET", "/recovery/uncompleted?server_id=other").body, "[]");

  // Another team's recovery and an unknown id get the same 404, so the reply does not tell that
  // the id exists elsewhere. The unknown id is sent with offset 0 and still gets 404, not 400,
  // which shows that the look-up comes before the offset check.
  struct Case {
    std::string id;
    std::string offset;
    std::string token;
    int code;
    std::string body;
  } cases[] = {
      {b1, "3", "a", 404, R"({"message":"recovery with specified id not found: recovery not found"})"},
      {"7d6c1d3e-9a56-4f3b-8d1a-1b2c3d4e5f60", "0", "a", 404,
       R"({"message":"recovery with specified id not found: recovery not found"})"},
      {a1, "0", "a", 400, R"({"message":"events offset for recovery must be positive: invalid recovery data"})"},
      {a1, "-2", "a", 400, R"({"message":"events offset for recovery must be positive: invalid recovery data"})"},
      {"not-a-uuid", "3", "a", 500, R"({"message":"internal server error"})"},
      {a1, "9", "a", 204, ""},  // beyond the count: accepted, still uncompleted
  };
  for (const auto& c : cases) {
    auto g = api->Do("PUT", "/recovery/" + c.id + "/events/" + c.offset, "", c.token);
    EXPECT_EQ(g.code, c.code) << c.id << " " << c.offset;
    EXPECT_EQ(g.body, c.body) << c.id << " " << c.offset;
  }
  // Of three rows only a1 has moved, to 9, which leaves a2 and b1 at 0.
  EXPECT_EQ(Count("SELECT count(*) FROM recoveries WHERE events_offset = 0"), 2);  // refusals changed nothing
  EXPECT_EQ(api->Uncompleted("server_id=srv"), Sorted({a1, a2}));
  auto listed = api->Do("GET", "/recovery/uncompleted?server_id=srv");
  // The offset key appears now that the value is not zero; a new recovery's reply leaves it out.
  EXPECT_NE(listed.body.find(R"("offset":9)"), std::string::npos) << listed.body;

  EXPECT_EQ(api->Do("PUT", "/recovery/" + a1 + "/events/5").code, 204);  // equal: completed
  EXPECT_EQ(api->Uncompleted("server_id=srv"), std::vector<std::string>{a2});
  EXPECT_EQ(Count("SELECT count(*) FROM recoveries"), 3);                // completed ones stay in the table
  // Completion is not stored as a state: the list compares offset with count at each query, so 4
  // of 5 brings a1 back.
  EXPECT_EQ(api->Do("PUT", "/recovery/" + a1 + "/events/4").code, 204);  // and can move back
  EXPECT_EQ(api->Uncompleted("server_id=srv"), Sorted({a1, a2}));
  EXPECT_EQ(api->Uncompleted("server_id=srv", "b"), std::vector<std::string>{b1});  // untouched
}

TEST_F(Recoveries, EventTypeFilter) {
  // The type is pasted in just before the closing brace, so it must be empty or start with a
  // comma.
  auto make = [&](std::string type) {
    return api->Create(R"({"from":"20210101T000000","to":"20210102T000000","count":5,"serverID":"srv")" + type + "}");
  };
  std::string none = make(""), face = make(R"(,"eventType":"face")"), plate = make(R"(,"eventType":"plate")");
  // An empty event_type counts as no filter: taken as a value it would match none of the three
  // rows, whose types are null, face and plate. A given type has to match in full and in case, so
  // "fac" and "Face" find nothing.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"server_id=srv", Sorted({none, face, plate})}, {"server_id=srv&event_type=", Sorted({none, face, plate})},
      {"server_id=srv&event_type=face", {face}},      {"server_id=srv&event_type=Face", {}},
      {"server_id=srv&event_type=fac", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(api->Uncompleted(c.query), c.ids) << c.query;
  EXPECT_EQ(api->Do("GET", "/recovery/uncompleted").code, 422);  // server_id is required
}

// A store whose every statement fails: 500 without the database's text.
class Broken final : public Repository {
 public:
  core::Error CreateRecovery(const ctx::Context&, const Recovery&) override { return Fail(); }
  core::Result<std::optional<Recovery>> GetRecoveryByIDAndTeamID(const ctx::Context&, const std::string&,
                                                                 const std::string&) override {
    // With found set the look-up succeeds, so a PUT with a positive offset gets as far as
    // UpdateRecovery and fails there instead.
    if (found) return std::optional<Recovery>(Recovery{.ID = "x", .Count = 2});
    return Fail();
  }
  core::Result<std::vector<Recovery>> GetUncompletedRecoveries(const ctx::Context&, const std::string&,
                                                               const std::string&,
                                                               const std::optional<std::string>&) override {
    return Fail();
  }
  core::Error UpdateRecovery(const ctx::Context&, const Recovery&) override { return Fail(); }
  // The text shares nothing with the expected reply, so if any of it reached a client the
  // comparison of whole bodies would fail.
  static core::Error Fail() { return core::errors::New("connection refused by secret-host"); }
  bool found = false;
};

TEST(RecoveriesStoreDown, AnswersInternalError) {
  auto repo = std::make_shared<Broken>();
  API api(repo);
  const std::string internal = R"({"message":"internal server error"})";
  // The body passes every check of the create route, so the 500 can come only from the store; a
  // refused body would have given 400.
  auto c = api.Do("POST", "/recovery", R"({"from":"20210101T000000","to":"20210102T000000","count":1,"serverID":"s"})");
  EXPECT_EQ(c.code, 500);
  EXPECT_EQ(c.body, internal);
  auto g = api.Do("GET", "/recovery/uncompleted?server_id=s");
  EXPECT_EQ(g.code, 500);
  EXPECT_EQ(g.body, internal);
  auto lookup = api.Do("PUT", "/recovery/x/events/1");
  EXPECT_EQ(lookup.code, 500);
  EXPECT_EQ(lookup.body, internal);
  // The same PUT is sent again with the same expected reply. What changes is the store call that
  // fails: before, the look-up; now, the write after it.
  repo->found = true;  // found, then the update fails
  auto update = api.Do("PUT", "/recovery/x/events/1");
  EXPECT_EQ(update.code, 500);
  EXPECT_EQ(update.body, internal);
}

}  // namespace
}  // namespace tarvodata::internal::app::supplier::recovery
