// Customer events applied to accounts on a database of their own: the ten types, the key
// spellings, unreadable payloads, repeated events, and what is acknowledged when.
#include "tarvodata/internal/app/backend/vsaas/vsaas.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/db/db.h"
#include "tarvodata/internal/app/backend/client/client.h"
#include "tarvodata/internal/app/backend/report/report.h"
#include "testing/pg/pg.h"

namespace tarvodata::internal::app::backend::vsaas {
namespace {

// Stands in for one delivery. Acks are counted rather than flagged, so a test can tell a message
// left for later (0) from one acknowledged exactly once (1).
class Message final : public pkg::queue::MessageReader {
 public:
  explicit Message(std::string p, bool ack_fails = false) : p_(std::move(p)), ack_fails_(ack_fails) {}
  core::Error Ack() override {
    // Counted before the failure is returned, so an acknowledgement that fails still shows as
    // attempted.
    acked++;
    return ack_fails_ ? core::errors::New("ack failed") : nullptr;
  }
  // The view points into p_, so it is valid only while this message lives.
  std::string_view Payload() const override { return p_; }
  std::unique_ptr<pkg::queue::MessageReader> Keep() const override { return nullptr; }  // never batched
  int acked = 0;

 private:
  std::string p_;
  bool ack_fails_;
};

// Reading a type with operator[] also inserts it at zero, so checks on the size or emptiness of a
// map must come before such a read, or after a clear.
class Counters final : public MetricsRegisterer {
 public:
  void RegisterEvent(const std::string& t) override { events[t]++; }
  void RegisterError(const std::string& t) override { errors[t]++; }
  void RegisterMessageAckError() override { ackErrors++; }
  std::map<std::string, int> events, errors;
  int ackErrors = 0;
};

// Records the order of the calls in place of the report service and succeeds on each of them. The
// tables of reports are therefore not needed unless a test swaps in the real service.
class Reports final : public ReportsService {
 public:
  core::Error AddPresetToRole(const ctx::Context&, const std::string& preset, const std::string&,
                              const std::string& role, const std::string&, bool full) override {
    calls.push_back("add " + preset + (full ? " full" : " read"));
    // Holds the role of the latest grant only; the calls list does not name roles.
    lastRole = role;
    return nullptr;
  }
  core::Error DeleteTeamReportByPresetID(const ctx::Context&, const std::string& preset, const std::string&,
                                         const std::string&) override {
    calls.push_back("unbind " + preset);
    return nullptr;
  }
  core::Error DeleteUserReports(const ctx::Context&, const std::string&, const std::string&) override {
    calls.push_back("delete reports");
    return nullptr;
  }
  std::vector<std::string> calls;
  std::string lastRole;
};

// The account service, failing as a database that went away would while `down` is set.
class Flaky final : public AccountService {
 public:
  explicit Flaky(std::shared_ptr<AccountService> a) : a_(std::move(a)) {}
  core::Error CreateSharedUserDomains(const ctx::Context& c, const std::vector<account::Domain>& d) override {
    return down ? Down() : a_->CreateSharedUserDomains(c, d);
  }
  core::Error CreateUser(const ctx::Context& c, account::User& u, account::Team& t, bool a, bool r) override {
    return down ? Down() : a_->CreateUser(c, u, t, a, r);
  }
  core::Error DeleteSharedDomains(const ctx::Context& c, int64_t o, std::optional<int64_t> s,
                                  const std::vector<int64_t>& d) override {
    return down ? Down() : a_->DeleteSharedDomains(c, o, s, d);
  }
  core::Error DeleteUser(const ctx::Context& c, int64_t id) override { return down ? Down() : a_->DeleteUser(c, id); }
  core::Result<account::Service::UserRoleTeam> GetUserRoleAndTeam(const ctx::Context& c, int64_t id) override {
    if (down) return Down();
    return a_->GetUserRoleAndTeam(c, id);
  }
  core::Error SetRoleRights(const ctx::Context& c, const std::string& r, bool a, bool cr) override {
    return down ? Down() : a_->SetRoleRights(c, r, a, cr);
  }
  // The switch for all six operations: while it is set nothing reaches the wrapped service, so a
  // failed step leaves no half-made rows.
  bool down = false;
  // Fails as a database would for no reason of the data nor of the connection.
  void Broken() { down_error = core::errors::New("relation \"users\" has no column \"x\""); }

 private:
  // The default text is one that Unreachable recognises, so such a message is waited for without a
  // limit. The error set by Broken is not, and its message is given up after kMaxDeliveries.
  core::Error Down() const {
    return down_error ? down_error : core::errors::New("dial tcp 127.0.0.1:5432: connect: connection refused");
  }
  core::Error down_error;
  std::shared_ptr<AccountService> a_;
};

// Gives each test an empty database with the account tables, the real account service behind
// Flaky, and a recording report service. Events are fed straight to ProcessEvents, which is why
// the service can do with a null queue; Start would need a real one.
class Consumer : public ::testing::Test {
 protected:
  void SetUp() override {
    TC_REQUIRE_PG();
    auto d = tctest::pg::Database::Empty();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with the service
    // unset.
    ASSERT_TRUE(d.ok()) << d.error().Message();
    database = std::move(*d);
    auto pg = pkg::postgres::Postgres::Connect(database->URL(), false);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    db = *pg;
    auto repo = std::make_shared<account::PostgresRepository>(db);
    auto err = repo->Migrate();
    ASSERT_FALSE(err) << err.Message();
    accounts = std::make_shared<account::Service>(repo);
    // The same account service sits behind flaky and in accounts, so tests can still look at the
    // data directly while flaky is down.
    flaky = std::make_shared<Flaky>(Accounts(accounts));
    service = std::make_unique<Service>(flaky, reports, nullptr, counters);
  }
  // Returns the acknowledgements of this delivery alone, as the message is made anew each time.
  // Handling an equal payload again plays a redelivery, because the service counts its deliveries
  // by payload.
  int Handle(const std::string& payload) {
    Message m(payload);
    service->ProcessEvents(m);
    return m.acked;
  }
  int64_t Count(std::string_view sql) {
    auto rows = db->GetConnection().Query(sql);
    // Stays -1 when the query fails or gives no row, which no count can equal.
    int64_t n = -1;
    if (rows.ok() && rows->Next()) {
      EXPECT_FALSE(rows->Scan(n));
    }
    return n;
  }
  // A failed look-up gives an empty list, the same value as for a user with nothing shared.
  std::vector<int64_t> Shared(int64_t user) { return accounts->GetSharedUserDomains(ctx, user).value_or({}); }

  ctx::Context ctx;
  // Members are destroyed in reverse order, so the service, the accounts and the connection are
  // let go before the database they work on. Keep the database declared ahead of them.
  std::unique_ptr<tctest::pg::Database> database;
  std::shared_ptr<pkg::postgres::Postgres> db;
  std::shared_ptr<account::Service> accounts;
  std::shared_ptr<Flaky> flaky;
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::shared_ptr<Counters> counters = std::make_shared<Counters>();
  std::unique_ptr<Service> service;
};

TEST_F(Consumer, CustomersCreatedDeletedAndCreatedAgain) {
  EXPECT_EQ(Handle(R"({"type":"tvdEventCreateCustomer","userID":42,"userName":"Ann","orgID":42,"orgName":"Ann"})"), 1);
  auto user = accounts->GetUserByCloudID(ctx, 42);
  ASSERT_TRUE(user.ok());
  auto roles = accounts->GetUserRoles(ctx, user->ID);
  ASSERT_EQ(roles->size(), 1u);
  // The plain event grants no report rights; the event with presets does, as checked at the end of
  // this test.
  EXPECT_FALSE((*roles)[0].CanCreateReports);
  EXPECT_EQ(Handle(R"({"type":"tvdEventDeleteCustomer","orgID":42})"), 1);
  EXPECT_EQ(reports->calls, (std::vector<std::string>{"delete reports"}));
  EXPECT_EQ(accounts->GetUserByCloudID(ctx, 42).error(), account::ErrUserNotFound);
  // Deleted, the customer can come back, with its presets this time, and twice.
  for (int round = 0; round < 2; round++) {
    // Round 0 creates the customer anew after the deletion, round 1 repeats the event on a live
    // customer. Both must succeed.
    SCOPED_TRACE(round);
    reports->calls.clear();
    EXPECT_EQ(
        Handle(
            R"({"type":"tvdEventCreateCustomerWithPresets","userID":42,"userName":"Ann","orgID":42,"orgName":"Ann"})"),
        1);
    // The calls are cleared each round, so ten here means that a repeated event grants all the
    // presets again. The first and last identifiers then pin the order of kCustomerPresets.
    ASSERT_EQ(reports->calls.size(), 10u);
    EXPECT_EQ(reports->calls.front(), "add 42b20f41-81e2-429d-bc3a-699b04f22e03 full");
    EXPECT_EQ(reports->calls.back(), "add 4aeba262-c61b-4aa0-aa29-6e7e305cc2b4 full");
  }
  // Three creations and one deletion leave one live user: the repeat in round 1 made no second
  // one. Rows marked as deleted are left out of the count.
  EXPECT_EQ(Count("SELECT count(*) FROM users WHERE deleted_at IS NULL"), 1);
  auto again = accounts->GetUserByCloudID(ctx, 42);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*accounts->GetUserRoles(ctx, again->ID))[0].CanCreateReports);
  EXPECT_EQ(counters->events["tvdEventCreateCustomerWithPresets"], 2);
  EXPECT_TRUE(counters->errors.empty());
}

// The second event finds the account already there. It must raise the rights of the existing role
// instead of being refused as a duplicate.
TEST_F(Consumer, ACustomerCreatedPlainThenWithPresetsGetsItsRights) {
  ASSERT_EQ(Handle(R"({"type":"tvdEventCreateCustomer","userID":7,"userName":"B","orgID":7,"orgName":"B"})"), 1);
  ASSERT_EQ(Handle(R"({"type":"tvdEventCreateCustomerWithPresets","userID":7,"userName":"B","orgID":7,"orgName":"B"})"),
            1);
  auto user = accounts->GetUserByCloudID(ctx, 7);
  ASSERT_TRUE(user.ok());
  auto role = (*accounts->GetUserRoles(ctx, user->ID))[0];
  EXPECT_TRUE(role.CanCreateReports);
  EXPECT_TRUE(role.IsAdmin);
  // The presets went to the role the user already had, not to a new one.
  EXPECT_EQ(reports->lastRole, role.ID);
  EXPECT_TRUE(counters->errors.empty());
}

TEST_F(Consumer, PresetsGrantedThroughTheReportServiceTwiceMakeOneCopyEach) {
  auto reportRepo = std::make_shared<report::PostgresRepository>(db);
  // The fixture makes only the account tables, so the report tables are made here, before the real
  // service is used.
  ASSERT_FALSE(reportRepo->Migrate("default"));
  auto real = std::make_shared<report::Service>(reportRepo, std::make_shared<client::AccountClient>(accounts));
  // The qualifier is needed: plain Reports names the recording class of the unnamed namespace,
  // while vsaas::Reports finds the function that wraps the report service.
  service = std::make_unique<Service>(flaky, vsaas::Reports(real), nullptr, counters);
  const std::string create =
      R"({"type":"tvdEventCreateCustomerWithPresets","userID":5,"userName":"C","orgID":5,"orgName":"C"})";
  ASSERT_EQ(Handle(create), 1);
  ASSERT_EQ(Handle(create), 1);
  EXPECT_TRUE(counters->errors.empty());
  // Two events of ten presets each give 10 team copies, not 20, since the second grant finds the
  // copy the team has.
  EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE team_id IS NOT NULL"), 10);
  // Presets that come with the customer are granted in full: read, update and delete. The single
  // grant below gives read alone, which is how the two counts tell them apart.
  EXPECT_EQ(Count("SELECT count(*) FROM reports_roles WHERE \"read\" AND \"update\" AND \"delete\""), 10);
  // A grant of one more preset reads it; an unknown preset is the data's refusal: acknowledged.
  ASSERT_EQ(
      Handle(R"({"type":"tvdEventBindRoleToPreset","orgID":5,"presetID":"6661af42-39e6-4266-9744-e50c5c1e0c5a"})"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM reports_roles WHERE \"read\" AND NOT \"update\" AND NOT \"delete\""), 1);
  // Apply is called directly because Handle shows only the acknowledgement, and the error itself
  // is checked here.
  auto unknown = service->Apply(
      {.Type = "tvdEventBindRoleToPreset", .OrgID = 5, .PresetID = "11111111-2222-3333-4444-555555555555"});
  ASSERT_TRUE(unknown);
  // The added text must wrap the cause, not replace it, or Redeliver could not recognise the
  // refusal.
  EXPECT_TRUE(core::errors::Is(unknown, report::ErrReportNotFound));
  EXPECT_EQ(unknown.Message(), "failed to get report by id: report not found");
  EXPECT_FALSE(Redeliver(unknown));
  // Taken back, then the customer deleted: the copies stay, no binding lives.
  ASSERT_EQ(
      Handle(R"({"type":"tvdEventUnbindRoleFromPreset","orgID":5,"presetID":"6661af42-39e6-4266-9744-e50c5c1e0c5a"})"),
      1);
  ASSERT_EQ(Handle(R"({"type":"tvdEventDeleteCustomer","orgID":5})"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM reports_roles WHERE deleted_at IS NULL"), 0);
  // Ten copies from the creation and one from the later grant make 11; neither the unbinding nor
  // the deletion takes one away.
  EXPECT_EQ(Count("SELECT count(*) FROM reports WHERE team_id IS NOT NULL"), 11);
}

TEST_F(Consumer, DomainsByEitherKeySpellingAndPolicies) {
  struct Case {
    const char* name;
    const char* payload;
    int64_t user;
    std::vector<int64_t> want;
  };
  // The order matters, as each case builds on the rows left by those before it. User 2 gets 10 and
  // 11 first, so unsharing 10 leaves 11. The deleted domain names no shared user, so 12 is taken
  // from user 3, who had nothing else. The policy gives 1, 2 and 3, and removing 1 and 3 leaves 2.
  std::vector<Case> cases = {
      {"share", R"({"type":"tvdEventShareDomain","userID":1,"sharedUserID":2,"domainIDs":[10,11]})", 2, {10, 11}},
      {"share, other spelling",
       R"({"type":"tvdEventShareDomain","userId":1,"sharedUserId":3,"domainIds":[12]})",
       3,
       {12}},
      {"unshare one user",
       R"({"type":"tvdEventDeleteShareDomain","userId":1,"sharedUserId":2,"domainIds":[10]})",
       2,
       {11}},
      {"domain deleted", R"({"type":"tvdEventDeleteDomain","userId":1,"domainIds":[12]})", 3, {}},
      {"policy 2 by 3",
       R"({"type":"tvdEventCreatePolicy","editorID":5,"userIDs":[6,7],"domainIDs":[1,2,3]})",
       7,
       {1, 2, 3}},
      {"policy gone", R"({"type":"tvdEventDeletePolicy","editorID":5,"userIDs":[6,7],"domainIDs":[1,3]})", 6, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Handle(c.payload), 1);
    // Vectors are compared in order, so the look-up is expected to give the domains in ascending
    // order.
    EXPECT_EQ(Shared(c.user), c.want);
    if (std::string(c.name) == "policy 2 by 3") {
      // Two users by three domains make 6 rows, with the editor as their owner.
      EXPECT_EQ(Count("SELECT count(*) FROM shared_domains WHERE owner_id = 5"), 6);
    }
  }
  EXPECT_TRUE(counters->errors.empty());
}

TEST_F(Consumer, UnreadableUnknownAndRefusedMessages) {
  struct Case {
    const char* name;
    const char* payload;
    // Whether the event is registered by its type, and whether an error is. Unreadable payloads
    // register neither, and an unknown type registers the event only.
    bool counted, failed;
  };
  // A number given as text makes the whole payload unreadable, even though its type could be read.
  // Types are matched by exact case, so the upper-case creation is an unknown type and not a
  // failure.
  for (const Case& c :
       {Case{"not JSON", "{", false, false}, Case{"user id a text", R"({"type":"x","userID":"1"})", false, false},
        Case{"other case", R"({"type":"TVDEVENTCREATECUSTOMER","userID":9,"orgID":9})", true, false},
        Case{"unknown customer", R"({"type":"tvdEventDeleteCustomer","orgID":404})", true, true},
        Case{"empty policy", R"({"type":"tvdEventCreatePolicy","editorID":5,"userIDs":[]})", true, true}}) {
    SCOPED_TRACE(c.name);
    // Both maps start empty for each case, so a size of 0 or 1 speaks of this payload alone.
    counters->events.clear();
    counters->errors.clear();
    EXPECT_EQ(Handle(c.payload), 1);
    EXPECT_EQ(counters->events.size(), c.counted ? 1u : 0u);
    EXPECT_EQ(counters->errors.size(), c.failed ? 1u : 0u);
  }
  // The upper-case creation carried usable identifiers, so zero users shows that it was not
  // applied.
  EXPECT_EQ(Count("SELECT count(*) FROM users"), 0);
  // A repeated plain create is a refusal by the data: acknowledged, counted as failed.
  ASSERT_EQ(Handle(R"({"type":"tvdEventCreateCustomer","userID":8,"userName":"C","orgID":8,"orgName":"C"})"), 1);
  counters->errors.clear();
  EXPECT_EQ(Handle(R"({"type":"tvdEventCreateCustomer","userID":8,"userName":"C","orgID":8,"orgName":"C"})"), 1);
  EXPECT_EQ(counters->errors["tvdEventCreateCustomer"], 1);
  // The type is unknown and so no step can fail; the only thing that goes wrong is the
  // acknowledgement, which has a counter of its own.
  Message failing(R"({"type":"nothing"})", true);
  service->ProcessEvents(failing);
  EXPECT_EQ(counters->ackErrors, 1);
}

TEST_F(Consumer, ADatabaseThatIsGoneLeavesTheMessageForLater) {
  const std::string create = R"({"type":"tvdEventCreateCustomer","userID":11,"userName":"D","orgID":11,"orgName":"D"})";
  flaky->down = true;
  EXPECT_EQ(Handle(create), 0);
  // The error is counted at each failed delivery, also when the message is left to come again.
  EXPECT_EQ(counters->errors["tvdEventCreateCustomer"], 1);
  flaky->down = false;
  // The same payload succeeds once the database is back, so the failed delivery left nothing in
  // its way.
  EXPECT_EQ(Handle(create), 1);
  EXPECT_TRUE(accounts->GetUserByCloudID(ctx, 11).ok());
  // What the server reports of a lost connection or a cut statement is the database's too.
  db::PgError cut;
  // PostgreSQL's code for a cancelled query: the statement may succeed next time. The 23505 below
  // is a unique violation, which would fail the same way at every delivery.
  cut.code = "57014";
  db::PgError unique;
  unique.code = "23505";
  EXPECT_TRUE(Redeliver(core::Error(std::make_shared<db::PgError>(cut))));
  EXPECT_FALSE(Redeliver(core::Error(std::make_shared<db::PgError>(unique))));
  // The cause is wrapped by %w, so Redeliver has to look through the chain and not at the outer
  // error alone.
  EXPECT_FALSE(Redeliver(core::Errorf("failed to get user role and team: %w", account::ErrUserNotFound)));
}

TEST_F(Consumer, AStepFailingForAnotherReasonIsAcknowledgedAtItsFifthDelivery) {
  flaky->down = true;
  flaky->Broken();
  // Ten such messages, more than the in-flight window holds: each comes five times, then goes.
  std::vector<std::string> msgs;
  // Users 20 to 29 make ten different payloads. Equal ones would share one count and reach the
  // limit early.
  for (int i = 0; i < 10; i++)
    msgs.push_back(R"({"type":"tvdEventCreateCustomer","userID":)" + std::to_string(20 + i) +
                   R"(,"userName":"E","orgID":)" + std::to_string(20 + i) + R"(,"orgName":"E"})");
  // Each round delivers all ten messages before any comes again, so the counts of several messages
  // must be kept side by side. Deliveries 1 to 4 give 0 acknowledgements, the fifth gives 1.
  for (int delivery = 1; delivery <= kMaxDeliveries; delivery++)
    for (const auto& m : msgs) EXPECT_EQ(Handle(m), delivery == kMaxDeliveries ? 1 : 0) << delivery;
  // 10 messages by 5 deliveries make 50 errors: the delivery that is acknowledged at the limit
  // counts as failed too.
  EXPECT_EQ(counters->errors["tvdEventCreateCustomer"], 10 * kMaxDeliveries);
  // An unreachable database is waited for without a limit.
  Flaky plain(Accounts(accounts));
  plain.down = true;
  // The service gets a copy of plain, so down must be set before this line. A new service also
  // starts with no deliveries counted, though msgs[0] has used up its five in the other one.
  Service waiting(std::make_shared<Flaky>(plain), reports, nullptr, counters);
  // Ten deliveries, twice the limit, and still none is acknowledged.
  for (int delivery = 0; delivery < 2 * kMaxDeliveries; delivery++) {
    Message m(msgs[0]);
    waiting.ProcessEvents(m);
    EXPECT_EQ(m.acked, 0);
  }
  EXPECT_TRUE(Unreachable(core::errors::New("dial tcp 127.0.0.1:5432: connect: connection refused")));
  EXPECT_FALSE(Unreachable(core::errors::New("relation has no column")));
}

}  // namespace
}  // namespace tarvodata::internal::app::backend::vsaas
