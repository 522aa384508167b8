/*
 * Runs the plate-list service against a real database, with a fake clock, a recording queue and a
 * user look-up over SQL. The fixture creates five users and one list shared in three roles, then
 * clears the recorded events so that each test sees just its own. Tests call the service through
 * small helpers that open a new context per call, and compare errors as short strings and list
 * contents as sorted lines read straight from the table. The spreadsheet tests add a helper that
 * writes and reads workbooks with Python, so the service's own reader and writer are checked
 * against another implementation. Later steps in a test often rely on rows left by earlier ones,
 * so their order matters.
 */
#include "local-tarvocloud/service/lpr/lpr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/errors.h"
#include "testing/clock/fake_clock.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::lpr {
namespace {

using model::LPRNumber;

// Records every plate-list event with what another connection could see of the lists at
// that moment, so a test can tell an event sent before the commit from one sent after.
class RecordingQueue : public model::testsupport::QueueServiceStub {
 public:
  // The pool must outlive the queue, which keeps a reference to it. The fixture passes the pool
  // that the service contexts use too.
  explicit RecordingQueue(db::Pool& pool) : pool_(pool) {}
  // The count runs on a pool connection outside the caller's transaction, so uncommitted rows stay
  // invisible to it. It covers the live numbers of all lists, not just those the event concerns.
  core::Error PublishUserNeedLPRSynchronization(const ctx::Context&, const std::vector<int64_t>& ids) override {
    std::lock_guard l(mu_);
    events.push_back(ids);
    // Starts at -1, which no count can yield, so a failed query cannot pass for an empty table.
    int64_t live = -1;
    core::Error err = pool_.QueryRow("SELECT count(*) FROM lpr_number WHERE history_time IS NULL").Scan(live);
    EXPECT_FALSE(err) << err.Message();
    liveAtPublish.push_back(live);
    // The event is recorded before this error goes back, so a test can still see a publication
    // that failed.
    return fail;
  }
  std::mutex mu_;
  std::vector<std::vector<int64_t>> events;
  // Runs parallel to events, one entry per publication; tests that clear one and then read the
  // other by index must clear both.
  std::vector<int64_t> liveAtPublish;
  // Null lets publications succeed; once set, each one fails with this error until it is reset.
  core::Error fail;

 private:
  db::Pool& pool_;
};

// The user look-up by address the sharing needs, over the users table.
class SQLUsers : public model::testsupport::UserServiceStub {
 public:
  // Reads through the caller's transaction and ignores letter case. An unknown or removed user is
  // an empty optional rather than an error, which leaves the service to choose its reply. Email
  // holds the address as it was asked for, not as stored.
  core::Result<std::optional<model::User>> GetUserByEmail(model::DBContext& c, const std::string& email) override {
    int64_t id = 0;
    auto rows =
        TC_TRY(c.GetTx().Query("SELECT id FROM users WHERE lower(email) = lower($1) AND history_time IS NULL", email));
    if (!rows.Next()) return std::optional<model::User>();
    TC_CHECK(rows.Scan(id));
    model::User u;
    u.ID = id;
    u.Email = email;
    return std::optional<model::User>(u);
  }
};

// Only the id is filled in, which is enough for the service calls made here to tell who acts.
model::User U(int64_t id) {
  model::User u;
  u.ID = id;
  return u;
}

// These match the ids 1 to 5 that SetUpDatabase inserts. kStranger has no share at the start of a
// test.
constexpr int64_t kOwner = 1, kViewer = 2, kAdder = 3, kEditor = 4, kStranger = 5;

// The reply's status and key, and its values as "name=value" joined by ";".
std::string Describe(const core::Error& err) {
  // The error types are tried in turn, HTTPError first, and anything that is neither type becomes
  // "plain " plus its message. Tests use that prefix to tell an internal failure from a reply with
  // a status.
  if (!err) return "ok";
  if (const auto* h = core::errors::As<util::HTTPError>(err)) {
    // Each value follows after a space, as in "400 error.numbers.already.exists listName=Cars
    // numbers=[ABC]".
    std::string out = std::to_string(h->Code) + " " + h->Key;
    for (const auto& [k, v] : h->Values) out += " " + k + "=" + v;
    return out;
  }
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  return "plain " + err.Message();
}

// Fixture with the list "Cars" owned by kOwner, where kViewer, kAdder and kEditor hold the shares
// "view", "add" and "edit". Time stands still unless a test advances clock_.
class LPRTest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    queue_ = std::make_shared<RecordingQueue>(**p);
    s_.slots.QueueService = queue_;
    s_.slots.UserService = std::make_shared<SQLUsers>();
    // The bounds are passed by value, so a test that changes bounds_ afterwards has to build a new
    // service. The clock stays shared: advancing clock_ moves the times the service writes.
    svc_ = NewLPRService(clock_, bounds_);
    std::string users;
    // Builds one VALUES list with a comma before every row but the first; the id also makes each
    // address distinct.
    for (int64_t id = 1; id <= 5; id++)
      users += (id > 1 ? "," : "") + core::Sprintf("(%d, 't', 'u%d@x', 'en', 'p', 's', now(), 'x', now())", id, id);
    Run("INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
        "VALUES " +
        users);
    // Create goes through the service and needs user 1 to exist, so the users are inserted first.
    list_ = Create(kOwner, "Cars");
    Share(list_, kViewer, "view");
    Share(list_, kAdder, "add");
    Share(list_, kEditor, "edit");
    // Creating "Cars" published an event; without this reset, tests that count events or read the
    // first one would find it.
    queue_->events.clear();
    queue_->liveAtPublish.clear();
  }
  // ASSERT leaves only this helper, so the calling test goes on after a failed statement, with the
  // failure recorded.
  void Run(const std::string& sql) {
    auto r = s_.db->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // Every call gets its own context, which ends with the call; fn must not keep a reference to it.
  core::Error Do(const std::function<core::Error(model::TVCContext&)>& fn) {
    auto c = s_.CreateContext();
    return fn(*c);
  }
  // Do passes back just an error, so the new list leaves the lambda through l. If creation fails,
  // the test is marked failed but continues with the id of a default record.
  int64_t Create(int64_t owner, const std::string& name) {
    model::CreateLPRListParams p;
    p.Name = name;
    model::LPRList l;
    core::Error err = Do([&](model::TVCContext& c) -> core::Error {
      auto r = svc_->CreateLPRList(c, U(owner), p);
      if (!r.ok()) return r.error();
      l = *r;
      return nullptr;
    });
    EXPECT_FALSE(err) << err.Message();
    return l.ID;
  }
  // Writes the row directly, bypassing the service's checks and its event. The owner is taken as
  // the sharer, because a share from anyone else grants nothing. The start time is the database's
  // now(), not clock_.
  void Share(int64_t list, int64_t user, const std::string& role) {
    Run(
        core::Sprintf("INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) "
                      "SELECT %d, '%s', %d, owner_id, now() FROM lpr_list WHERE id = %d",
                      list, role, user, list));
  }
  // The operations open their own scopes: they get a context outside any.
  template <class F>
  auto In(F fn) {
    auto c = s_.CreateContext();
    return fn(*c);
  }
  // Sends the numbers without comments, so they are stored with a null comment and Live shows them
  // as "ABC|<null>".
  core::Result<std::vector<LPRNumber>> Add(int64_t user, int64_t list, std::vector<std::string> numbers) {
    std::vector<model::NewLPRNumber> items;
    for (auto& n : numbers) items.push_back({n, std::nullopt});
    return In([&](model::TVCContext& c) { return svc_->AddNumbersToList(c, U(user), list, items); });
  }
  // The live numbers of a list as "NUMBER|comment" lines, sorted.
  std::vector<std::string> Live(int64_t list) {
    std::vector<std::string> out;
    // A null comment is printed as "<null>" to tell it from an empty one, which leaves nothing
    // after the bar. COLLATE "C" sorts by bytes whatever the database's locale, so "T10|" comes
    // before "T1|": '0' is a smaller byte than '|'.
    auto rows = s_.db->Query(
        "SELECT s FROM (SELECT number || '|' || coalesce(comment, '<null>') AS s FROM lpr_number "
        "WHERE lpr_list_id = $1 AND history_time IS NULL) t ORDER BY s COLLATE \"C\"",
        list);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok()) return out;
    while (rows->Next()) EXPECT_FALSE(rows->Scan(out.emplace_back()));
    return out;
  }

  tctest::clock::FakeClock clock_{core::Time::Date(2026, 3, 1)};
  ExcelBounds bounds_;
  helper::testsupport::FakeServices s_;
  std::shared_ptr<RecordingQueue> queue_;
  std::shared_ptr<model::LPRService> svc_;
  int64_t list_ = 0;
};

// Plates are upper-cased and Cyrillic letters that look like Latin ones become those, so different
// spellings of a plate count as the same number. Б is refused, while Я is kept as it stands.
TEST_F(LPRTest, NumbersAreNormalisedAndRepeatsRefused) {
  // Gives the last case something to collide with: "abc" becomes ABC, which the list then already
  // holds.
  ASSERT_TRUE(Add(kOwner, list_, {"ABC"}).ok());
  struct Case {
    // One call's input. A repeated number is reported once however often it occurs: q1, Q1, q1, w
    // and W yield [Q1, W].
    std::vector<std::string> numbers;
    std::string want;
  } cases[] = {
      {{"а123вс"}, "ok"},  // Cyrillic а, в, с
      {{"Б123"}, "400 incorrect.symbol.in.plate.number number=Б123"},
      {{"Я123"}, "ok"},
      {{"xyz", "XYZ"}, "400 error.numbers.not.unique numbers=[XYZ]"},
      {{"q1", "Q1", "q1", "w", "W"}, "400 error.numbers.not.unique numbers=[Q1, W]"},
      {{"new", "abc"}, "400 error.numbers.already.exists listName=Cars numbers=[ABC]"},
  };
  // The cases share one list and accepted numbers stay in it. The check of Live after the loop
  // then shows that refused calls stored nothing, not even "new", which was fine by itself.
  for (const auto& c : cases) EXPECT_EQ(Describe(Add(kOwner, list_, c.numbers).error()), c.want) << c.numbers[0];
  EXPECT_EQ(Live(list_), (std::vector<std::string>{"A123BC|<null>", "ABC|<null>", "Я123|<null>"}));
  // Another list takes the same number; a removed number may come back.
  int64_t other = Create(kOwner, "Other");
  EXPECT_TRUE(Add(kOwner, other, {"abc"}).ok());
  // "ab" matches ABC but not A123BC, where A and B are apart, so the page holds exactly the number
  // to remove.
  auto abc = In([&](model::TVCContext& c) {
    return svc_->GetLPRListNumbers(c, U(kOwner), {.LPRListID = list_, .FilterAny = std::string("ab")});
  });
  ASSERT_TRUE(abc.ok());
  ASSERT_EQ(abc->Numbers.size(), 1u);
  EXPECT_FALSE(Do([&](model::TVCContext& c) { return svc_->DeleteLPRNumber(c, U(kOwner), abc->Numbers[0].ID); }));
  EXPECT_TRUE(Add(kOwner, list_, {"abc"}).ok());
}

// Runs each operation as each user and compares the replies. The operations really change the
// list, so the numbers they touch are chosen to keep one user's success from spoiling another's
// check.
TEST_F(LPRTest, EachRoleMayDoWhatItsOperationsPermit) {
  // R1 is used for updates, R6 for bulk removal, and single removal takes the number at the index
  // equal to the user id.
  auto ids = Add(kOwner, list_, {"R1", "R2", "R3", "R4", "R5", "R6"});
  ASSERT_TRUE(ids.ok());
  std::vector<int64_t> id;
  for (const auto& n : *ids) id.push_back(n.ID);
  // The number carries the user id (N2, N3 and so on), so two permitted users do not collide on a
  // duplicate.
  auto add = [&](int64_t u) -> core::Error { return Add(u, list_, {"N" + std::to_string(u)}).error(); };
  auto page = [&](int64_t u) -> core::Error {
    return In([&](model::TVCContext& c) { return svc_->GetLPRListNumbers(c, U(u), {.LPRListID = list_}); }).error();
  };
  auto update_list = [&](int64_t u) -> core::Error {
    return Do([&](model::TVCContext& c) { return svc_->UpdateLPRList(c, U(u), list_, {.Description = "d"}); });
  };
  auto update_number = [&](int64_t u) -> core::Error {
    return Do(
        [&](model::TVCContext& c) { return svc_->UpdateLPRNumber(c, U(u), id[0], std::nullopt, std::string("c")); });
  };
  // User 4 removes id[4], which is R5, and the owner removes id[1], which is R2. R3 and R4 belong
  // to refused users and stay live, which the rename to "r3" further down relies on.
  auto remove = [&](int64_t u) -> core::Error {
    return Do([&](model::TVCContext& c) { return svc_->DeleteLPRNumber(c, U(u), id[static_cast<size_t>(u)]); });
  };
  // Everyone aims at R6, and the editor, who runs last, removes it.
  auto bulk = [&](int64_t u) -> core::Error {
    return Do([&](model::TVCContext& c) { return svc_->BulkDeleteLPRNumbers(c, U(u), {id[5]}); });
  };
  auto exportFile = [&](int64_t u) -> core::Error {
    return In([&](model::TVCContext& c) { return svc_->ExportNumbersToExcelList(c, U(u), list_); }).error();
  };
  const std::string no = "403 error.no.permission.";
  struct Case {
    const char* op;
    std::function<core::Error(int64_t)> fn;
    std::string viewer, adder, stranger;  // the owner and an "edit" share pass every one
  } cases[] = {
      {"page", page, "ok", "ok", no + "get"},
      {"add", add, no + "add", "ok", no + "add"},
      {"export", exportFile, no + "export", "ok", no + "export"},
      {"update list", update_list, no + "update.list", no + "update.list", no + "update.list"},
      {"update number", update_number, no + "update", no + "update", no + "update"},
      {"remove", remove, no + "remove", no + "remove", no + "remove"},
      {"bulk remove", bulk, no + "remove", no + "remove", no + "remove"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.fn(kViewer)), c.viewer) << c.op;
    EXPECT_EQ(Describe(c.fn(kAdder)), c.adder) << c.op;
    EXPECT_EQ(Describe(c.fn(kStranger)), c.stranger) << c.op;
    EXPECT_EQ(Describe(c.fn(kEditor)), "ok") << c.op;
  }
  // The owner's turn comes after the editor's. Bulk removal is left out because R6 is already gone
  // and the reply would be about a missing number, not about permission.
  for (const auto& c : cases)
    if (std::string(c.op) != "bulk remove") {
      EXPECT_EQ(Describe(c.fn(kOwner)), "ok") << c.op;
    }
  // A share made by someone other than the owner gives nothing.
  Run(core::Sprintf(
      "INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) VALUES (%d, 'edit', %d, %d, "
      "now())",
      list_, kStranger, kEditor));
  EXPECT_EQ(Describe(add(kStranger)), no + "add");
  // Unknown things.
  EXPECT_EQ(Describe(Add(kOwner, 999, {"X"}).error()), "404 not.found");
  // An unknown number is answered with 400, unlike the unknown list above with its 404: the
  // service looks for the list through the number and finds none.
  EXPECT_EQ(Describe(Do([&](model::TVCContext& c) { return svc_->DeleteLPRNumber(c, U(kOwner), 999); })),
            "400 not found lpt list for number");
  EXPECT_EQ(Describe(Do([&](model::TVCContext& c) {
              return svc_->BulkDeleteLPRNumbers(c, U(kOwner), {998, 999});
            })),
            "400 not found lpt lists for numbers");
  // id[1] was removed by the owner above, yet the reply is about the parameters: having nothing to
  // change is noticed before the missing number.
  EXPECT_EQ(Describe(Do([&](model::TVCContext& c) {
              return svc_->UpdateLPRNumber(c, U(kOwner), id[1], std::nullopt, std::nullopt);
            })),
            "400 parameters not set for update");
  // The new number is normalised before the duplicate check, so "r3" meets the live R3.
  EXPECT_EQ(Describe(Do([&](model::TVCContext& c) {
              return svc_->UpdateLPRNumber(c, U(kOwner), id[0], std::string("r3"), std::nullopt);
            })),
            core::Sprintf("400 number R3 already exist in list %d", list_));
  // R1 may be renamed to its own value, since a number does not count as its own duplicate. The
  // empty comment is a real value to store, unlike nullopt, which leaves the comment alone.
  EXPECT_EQ(Describe(Do([&](model::TVCContext& c) {
              return svc_->UpdateLPRNumber(c, U(kOwner), id[0], std::string("r1"), std::string(""));
            })),
            "ok");
  EXPECT_EQ(Describe(Do([&](model::TVCContext& c) {
              return svc_->UpdateLPRNumber(c, U(kOwner), id[0], std::string("р9"), std::nullopt);  // Cyrillic р
            })),
            "ok");
  // The rename to P9 passed no comment, so the empty one from the update before it must still be
  // there.
  auto changed = In([&](model::TVCContext& c) { return svc_->GetLPRNumberByID(c, id[0]); });
  ASSERT_TRUE(changed.ok());
  ASSERT_TRUE(changed->has_value());
  EXPECT_EQ((*changed)->Number, "P9");
  EXPECT_EQ((*changed)->Comment, std::optional<std::string>(""));
}

// One forbidden number must stop the whole bulk call, including the number in a list the user
// owns.
TEST_F(LPRTest, BulkRemovalOverAListTheUserMayNotEditRemovesNothing) {
  int64_t mine = Create(kEditor, "Mine");
  auto a = Add(kEditor, mine, {"M1"});
  auto b = Add(kOwner, list_, {"O1"});
  ASSERT_TRUE(a.ok() && b.ok());
  // Lowers the editor's share on "Cars" to "add", which does not permit removal. The user's own
  // list "Mine" is unaffected, as ownership needs no share.
  Run(core::Sprintf("UPDATE lpr_list_share SET role = 'add' WHERE user_id = %d", kEditor));
  EXPECT_EQ(Describe(Do([&](model::TVCContext& c) {
              return svc_->BulkDeleteLPRNumbers(c, U(kEditor), {(*a)[0].ID, (*b)[0].ID});
            })),
            "403 error.no.permission.remove");
  EXPECT_EQ(Live(mine).size(), 1u);
  EXPECT_EQ(Live(list_).size(), 1u);
}

TEST_F(LPRTest, PagesHoldTwentyByDefaultAThousandAtMostAndCountTheWholeList) {
  std::vector<std::string> numbers;
  // 1200 numbers exceed the largest page of 1000. The padding makes text order equal numeric
  // order, so the expected first row of each page can be read off the index.
  for (int i = 0; i < 1200; i++) numbers.push_back(core::Sprintf("P%04d", i));
  ASSERT_TRUE(Add(kOwner, list_, numbers).ok());
  // Offset 1195 leaves 1200 - 1195 = 5 rows, P1195 to P1199. "p11" matches P1100 to P1199, which
  // is 100 rows. "_" matches every number although none contains it, so it acts as a pattern for
  // one character; the limit then cuts the page to 1000.
  struct Case {
    std::optional<std::string> filter;
    std::optional<int64_t> limit, offset;
    size_t rows;
    std::string first;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, 20, "P0000"},
      {std::nullopt, 5000, std::nullopt, 1000, "P0000"},
      {std::nullopt, 10, 1195, 5, "P1195"},
      {std::string("_"), 1000, std::nullopt, 1000, "P0000"},
      {std::string("p11"), 1000, std::nullopt, 100, "P1100"},
      {std::string("р11"), 1000, std::nullopt, 100, "P1100"},  // a Cyrillic р reads as P
  };
  for (const auto& c : cases) {
    auto p = In([&](model::TVCContext& ctx) {
      return svc_->GetLPRListNumbers(
          ctx, U(kViewer), {.LPRListID = list_, .FilterAny = c.filter, .PageLimit = c.limit, .PageOffset = c.offset});
    });
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->Numbers.size(), c.rows);
    // The total counts the whole list whatever the filter: the "p11" page has 100 rows and still
    // reports 1200.
    EXPECT_EQ(p->Total, 1200);
    // EXPECT does not stop the test, so an unexpectedly empty page must not reach front().
    if (!p->Numbers.empty()) {
      EXPECT_EQ(p->Numbers.front().Number, c.first);
    }
  }
  // A filter goes through the same letter rules as a new number, but here the refusal is a plain
  // error with no status.
  EXPECT_EQ(Describe(In([&](model::TVCContext& ctx) {
                       return svc_->GetLPRListNumbers(ctx, U(kViewer),
                                                      {.LPRListID = list_, .FilterAny = std::string("Ж")});
                     }).error()),
            "plain incorrect.symbol.in.plate.number");
}

TEST_F(LPRTest, ChangesNameOwnerAndShareHoldersOnceAscendingAfterTheCommit) {
  // kOwner and kEditor now have access to both lists, which lets the bulk removal below show that
  // nobody is named twice.
  int64_t other = Create(kEditor, "Other");
  Share(other, kOwner, "view");
  queue_->events.clear();
  queue_->liveAtPublish.clear();
  auto n = Add(kOwner, list_, {"E1"});
  ASSERT_TRUE(n.ok());
  std::vector<int64_t> all = {kOwner, kViewer, kAdder, kEditor};
  ASSERT_EQ(queue_->events.size(), 1u);
  EXPECT_EQ(queue_->events[0], all);
  EXPECT_EQ(queue_->liveAtPublish[0], 1);  // the number was committed when the event went out
  auto m = Add(kEditor, other, {"E2"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(queue_->events.back(), (std::vector<int64_t>{kOwner, kEditor}));
  // The removal spans both lists but is announced with one set of users: {1, 2, 3, 4} from "Cars"
  // joined with {1, 4} from "Other" gives each id once, ascending.
  ASSERT_FALSE(Do([&](model::TVCContext& c) {
    return svc_->BulkDeleteLPRNumbers(c, U(kEditor), {(*n)[0].ID, (*m)[0].ID});
  }));
  EXPECT_EQ(queue_->events.back(), all);
  // Zero live numbers at publication: both removals were visible to another connection by then.
  EXPECT_EQ(queue_->liveAtPublish.back(), 0);
  // A refused change tells nobody.
  size_t before = queue_->events.size();
  EXPECT_TRUE(Add(kViewer, list_, {"E3"}).error());
  EXPECT_EQ(queue_->events.size(), before);
  // A failed publication comes after the commit: the change stays, and the caller learns
  // that the servers were not told.
  queue_->fail = core::errors::New("queue down");
  // Add returns the queue's error although E4 is stored. A caller that retries after such an error
  // would meet a duplicate.
  auto e4 = Add(kOwner, list_, {"E4"});
  ASSERT_FALSE(e4.ok());
  EXPECT_EQ(e4.error().Message(), "queue down");
  EXPECT_EQ(queue_->events.back(), all);
  // E1 and E2 are already removed, so the single live number is E4 itself.
  EXPECT_EQ(queue_->liveAtPublish.back(), 1) << "published after the commit";
  EXPECT_EQ(Live(list_), (std::vector<std::string>{"E4|<null>"}));
  // The failed call returned no numbers, so the id has to come from the table.
  int64_t e4_id = 0;
  ASSERT_FALSE(s_.db->QueryRow("SELECT id FROM lpr_number WHERE number = 'E4' AND history_time IS NULL").Scan(e4_id));
  // Each change runs with the queue still failing. The order matters: E4 must get its comment
  // before the last entry removes it.
  struct Change {
    std::string name;
    std::function<core::Error(model::TVCContext&)> run;
  } changes[] = {
      {"update list",
       [&](model::TVCContext& c) {
         model::UpdateLPRListParams b;
         b.Name = std::string("Renamed");
         return svc_->UpdateLPRList(c, U(kOwner), list_, b);
       }},
      {"update number",
       [&](model::TVCContext& c) {
         return svc_->UpdateLPRNumber(c, U(kOwner), e4_id, std::nullopt, std::string("note"));
       }},
      {"create list",
       [&](model::TVCContext& c) {
         model::CreateLPRListParams p;
         p.Name = "Unannounced";
         return svc_->CreateLPRList(c, U(kOwner), p).error();
       }},
      {"delete number", [&](model::TVCContext& c) { return svc_->DeleteLPRNumber(c, U(kOwner), e4_id); }},
  };
  for (const auto& ch : changes) {
    // Counting from here shows that every change attempts exactly one publication, even though
    // that attempt fails.
    size_t sent = queue_->events.size();
    core::Error err = Do(ch.run);
    ASSERT_TRUE(err) << ch.name;
    EXPECT_EQ(err.Message(), "queue down") << ch.name;
    EXPECT_EQ(queue_->events.size(), sent + 1) << ch.name;
  }
  auto count = [&](const std::string& sql) {
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow(sql).Scan(n)) << sql;
    return n;
  };
  EXPECT_EQ(count("SELECT count(*) FROM lpr_list WHERE name IN ('Renamed', 'Unannounced')"), 2) << "both stand";
  // This query does not filter on history_time: removal marks the row and keeps it, so E4 is still
  // found with the comment written before.
  EXPECT_EQ(count("SELECT count(*) FROM lpr_number WHERE number = 'E4' AND comment = 'note'"), 1);
  EXPECT_TRUE(Live(list_).empty()) << "the removal stands";
  // A new list is told to its creator alone; its record has an id and no vms id yet.
  queue_->fail = nullptr;
  model::CreateLPRListParams p;
  p.Name = "Fresh";
  auto l = In([&](model::TVCContext& c) { return svc_->CreateLPRList(c, U(kAdder), p); });
  ASSERT_TRUE(l.ok());
  EXPECT_GT(l->ID, 0);
  EXPECT_EQ(l->VmsID, "");
  EXPECT_DOUBLE_EQ(l->Score, 0.85);
  EXPECT_EQ(queue_->events.back(), std::vector<int64_t>{kAdder});
}

// A request whose every item was null reaches the service as no numbers at all: the list and
// the access are still checked, and since nothing changes no server is told to pull.
TEST_F(LPRTest, AddingNoNumbersChangesNothingAndTellsNobody) {
  // Access is judged before the empty input is accepted: the viewer gets 403 and the unknown list
  // 404, although there is nothing to add.
  struct {
    std::string name;
    int64_t user, list;
    std::string want;
  } cases[] = {
      {"the owner", kOwner, list_, "ok"},
      {"an add share", kAdder, list_, "ok"},
      {"a view share", kViewer, list_, "403 error.no.permission.add"},
      {"an unknown list", kOwner, 999, "404 not.found"},
  };
  for (const auto& t : cases) {
    queue_->events.clear();
    // The result is empty on success; error() is read just for the calls that failed.
    auto r = Add(t.user, t.list, {});
    EXPECT_EQ(Describe(r.ok() ? core::Error() : r.error()), t.want) << t.name;
    if (r.ok()) {
      EXPECT_TRUE(r->empty()) << t.name;
    }
    EXPECT_TRUE(queue_->events.empty()) << t.name << ": " << queue_->events.size() << " events";
    EXPECT_TRUE(Live(list_).empty()) << t.name;
  }
}

// For kViewer the order is Abe, Cars, Zed, so the shared list stands between the owned ones and is
// not appended after them. Role and sharer's address are set on the shared list; an owned list has
// no role.
TEST_F(LPRTest, ListsOfAUserComeOwnedAndSharedSortedByName) {
  int64_t zed = Create(kViewer, "Zed");
  int64_t abe = Create(kViewer, "Abe");
  auto lists = In([&](model::TVCContext& c) { return svc_->GetLPRLists(c, kViewer, {}); });
  ASSERT_TRUE(lists.ok()) << lists.error().Message();
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ((*lists)[0].LPRList.ID, abe);
  EXPECT_EQ((*lists)[1].LPRList.ID, list_);
  EXPECT_EQ((*lists)[1].Role, std::optional<std::string>("view"));
  EXPECT_EQ((*lists)[1].FromEmail, std::optional<std::string>("u1@x"));
  EXPECT_EQ((*lists)[2].LPRList.ID, zed);
  EXPECT_FALSE((*lists)[2].Role);
  auto vms = In([&](model::TVCContext& c) { return svc_->GetLPRListsVMSIDsByUserID(c, kViewer); });
  // kViewer sees three lists but gets two ids, which matches the number of lists that user owns.
  EXPECT_EQ(vms->size(), 2u);
  // Removing a list removes its numbers; the shares stay.
  ASSERT_TRUE(Add(kOwner, list_, {"D1"}).ok());
  // An "edit" share is enough to remove the whole list, not just its numbers.
  EXPECT_FALSE(Do([&](model::TVCContext& c) { return svc_->DeleteLPRList(c, U(kEditor), list_); }));
  EXPECT_TRUE(Live(list_).empty());
  EXPECT_FALSE(In([&](model::TVCContext& c) { return svc_->GetLPRListByID(c, list_); })->has_value());
  // The three shares made in the set-up are still returned although the list itself can no longer
  // be found.
  EXPECT_EQ(In([&](model::TVCContext& c) { return svc_->GetLPRListShares(c, list_); })->size(), 3u);
}

// ---- spreadsheets ----

class LPRExcelTest : public LPRTest {
 protected:
  // Removes the scripts and workbooks of the test together with their directory.
  ~LPRExcelTest() override { std::filesystem::remove_all(dir_); }
  // Runs a Python program with openpyxl; the workbook is at the path in sys.argv[1].
  std::string Python(const std::string& program, const std::string& input = "") {
    // Works in two directions. Without input, the program must save a workbook to sys.argv[1], and
    // its bytes are returned. With input, those bytes are placed there first and the program's
    // printed output is returned.
    const std::string& dir = dir_;
    std::string script = dir + "/lpr_book.py", book = dir + "/lpr_book.xlsx", out = dir + "/lpr_book.out";
    if (!input.empty()) std::ofstream(book, std::ios::binary) << input;
    std::ofstream(script) << "import sys, openpyxl\n" << program;
    // Standard error goes to the same file, so a Python traceback appears in the failure message
    // below.
    std::string cmd = "/usr/bin/python3 " + script + " " + book + " > " + out + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream o(out);
    std::string text((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    if (input.empty()) {
      std::ifstream b(book, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    }
    return text;
  }
  // A workbook whose sheets hold the given rows (row number, A, B); an empty A is skipped.
  std::string Book(const std::vector<std::vector<std::tuple<int, std::string, std::string>>>& sheets) {
    // A new openpyxl workbook already has one sheet, so create_sheet is called from the second
    // entry on. An empty inner vector therefore gives an empty sheet.
    std::string prog = "wb = openpyxl.Workbook()\nws = wb.active\n";
    for (size_t i = 0; i < sheets.size(); i++) {
      if (i) prog += "ws = wb.create_sheet()\n";
      for (const auto& [row, a, b] : sheets[i]) {
        // %q writes the text as a quoted literal that the Python script can read. The explicit row
        // number allows gaps between rows.
        prog += core::Sprintf("ws.cell(row=%d, column=1, value=%q)\n", row, a);
        // No cell is written for an empty comment, so the import meets a missing cell, not an
        // empty text.
        if (!b.empty()) prog += core::Sprintf("ws.cell(row=%d, column=2, value=%q)\n", row, b);
      }
    }
    return Python(prog + "wb.save(sys.argv[1])\n");
  }
  core::Result<std::vector<LPRNumber>> Import(int64_t user, const std::string& book, int64_t list = 0) {
    // The reader refers to a body that lives until the call returns. List 0 stands for the
    // fixture's list, so most tests leave it out.
    io::StringReader r(book);
    return In([&](model::TVCContext& c) { return svc_->CreateNumbersExcel(c, U(user), r, list ? list : list_); });
  }

  // Its own directory: test runs of other worktrees share the temporary directory.
  std::string dir_ = [] {
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of t, and d
    // points into it.
    std::string t = ::testing::TempDir() + "/lpr_book_XXXXXX";
    const char* d = mkdtemp(t.data());
    EXPECT_NE(d, nullptr) << t;
    // A string cannot be built from a null pointer, so a failed mkdtemp falls back to a fixed
    // path; the test is already marked failed by then.
    return d ? std::string(d) : ::testing::TempDir() + "/lpr_book";
  }();
};

TEST_F(LPRExcelTest, RowsAreReadAsTheyStand) {
  using Rows = std::vector<std::tuple<int, std::string, std::string>>;
  // Rows 1 to 10 are filled, then 11 to 160 are empty, which makes 160 - 10 = 150 empty rows.
  // Reading stops there, so LATE in row 161 must not turn up.
  Rows ten;
  for (int i = 1; i <= 10; i++) ten.emplace_back(i, "T" + std::to_string(i), "");
  ten.emplace_back(161, "LATE", "");
  struct Case {
    const char* name;
    std::vector<Rows> sheets;
    // The bar with nothing after it shows that a missing comment is imported as an empty one, not
    // as null. The same spelling twice gives one number with the last comment, here "A123BC|c2".
    std::vector<std::string> want;
  } cases[] = {
      {"a later row's comment wins", {{{1, "a123bc", "c1"}, {2, "a123bc", "c2"}}}, {"A123BC|c2"}},
      {"no header row", {{{1, "Number", "Comment"}, {2, "x1", ""}}}, {"NUMBER|Comment", "X1|"}},
      {"150 empty rows end a sheet", {ten}, {"T10|", "T1|", "T2|", "T3|", "T4|", "T5|", "T6|", "T7|", "T8|", "T9|"}},
      {"every sheet", {{{1, "s1", ""}}, {{1, "s2", "two"}}}, {"S1|", "S2|two"}},
      {"an empty second sheet", {{{1, "only", ""}}, {}}, {"ONLY|"}},
  };
  for (const auto& c : cases) {
    // Clears the list between cases, so that Live shows just the rows of the current workbook and
    // none of them replaces an older number.
    Run(core::Sprintf("UPDATE lpr_number SET history_time = now() WHERE lpr_list_id = %d", list_));
    auto got = Import(kOwner, Book(c.sheets));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->size(), c.want.size()) << c.name;
    EXPECT_EQ(Live(list_), c.want) << c.name;
  }
}

TEST_F(LPRExcelTest, ARefusedImportLeavesTheListAsItWas) {
  // Gives the list two numbers, one with a comment, which the refused workbooks below must leave
  // untouched.
  ASSERT_TRUE(Import(kOwner, Book({{{1, "keep1", "k"}, {2, "keep2", ""}}})).ok());
  auto before = Live(list_);
  // Long enough that storing it fails. Its case also replaces the comment of keep1, so the
  // unchanged list shows that this replacement was undone as well.
  std::string sixty(60, '9');
  struct Case {
    const char* name;
    int64_t user;
    std::vector<std::tuple<int, std::string, std::string>> rows;
    // Empty means that the exact text is not compared and the error just has to be one without a
    // status. In the "add" share case the refusal is about removal, since bringing in a number the
    // list already holds replaces it. The case with abc and ABC differs from an exact repeat,
    // which is accepted.
    std::string want;
  } cases[] = {
      {"refused letter", kOwner, {{1, "ok1", ""}, {2, "Б777", ""}}, "400 incorrect.symbol.in.plate.number number=Б777"},
      {"an add share replacing a number",
       kAdder,
       {{1, "new1", ""}, {2, "keep1", "x"}},
       "403 error.no.permission.remove"},
      {"a view share", kViewer, {{1, "new1", ""}}, "403 error.no.permission.add"},
      {"equal after normalisation",
       kOwner,
       {{1, "abc", ""}, {2, "ABC", ""}},
       "400 error.numbers.not.unique numbers=[ABC]"},
      {"too long among replacements", kOwner, {{1, "keep1", "new"}, {2, sixty, ""}}, ""},
  };
  for (const auto& c : cases) {
    auto got = Import(c.user, Book({c.rows}));
    ASSERT_FALSE(got.ok()) << c.name;
    if (!c.want.empty())
      EXPECT_EQ(Describe(got.error()), c.want) << c.name;
    else
      EXPECT_TRUE(Describe(got.error()).starts_with("plain ")) << Describe(got.error());
    // Most workbooks here begin with a row that would be accepted alone, so any partial import
    // would show.
    EXPECT_EQ(Live(list_), before) << c.name;
  }
  EXPECT_EQ(Describe(Import(kOwner, "not a zip").error()), "plain zip: not a valid zip file");
  // The workbook itself is valid here, so the reply is about the unknown list.
  EXPECT_EQ(Describe(Import(kOwner, Book({{{1, "x", ""}}}), 999).error()), "404 not.found");
  // An "add" share may bring numbers the list does not hold yet.
  EXPECT_TRUE(Import(kAdder, Book({{{1, "fresh", ""}}})).ok());
}

TEST_F(LPRExcelTest, AnOversizedWorkbookIsRefusedAsTooLarge) {
  // Small limits keep the test quick: 64 << 10 is 65536 bytes for an inflated part and 256 << 10
  // is 262144 for the body. The service has to be built again because it received the earlier
  // bounds by value.
  bounds_.MaxPartBytes = 64 << 10;
  bounds_.MaxBodyBytes = 256 << 10;
  svc_ = NewLPRService(clock_, bounds_);
  // A highly compressible sheet: small on the wire, large once inflated.
  std::string inflating = Python(
      "wb = openpyxl.Workbook()\nws = wb.active\n"
      "for i in range(1, 4000): ws.cell(row=i, column=1, value='N%d' % i); ws.cell(row=i, column=2, value='x' * 50)\n"
      "wb.save(sys.argv[1])\n");
  // Makes sure the body limit is not what refuses this workbook. Its 3999 rows pass 65536 bytes of
  // sheet XML as soon as each takes 17 bytes, so the refusal comes from the inflated size.
  ASSERT_LT(inflating.size(), bounds_.MaxBodyBytes);
  EXPECT_EQ(Describe(Import(kOwner, inflating).error()), "413 error.request.body.too.large");
  // One byte over the body limit. The content is no zip file at all, yet the reply is 413, so the
  // size is judged before the format.
  EXPECT_EQ(Describe(Import(kOwner, std::string(bounds_.MaxBodyBytes + 1, 'x')).error()),
            "413 error.request.body.too.large");
  EXPECT_TRUE(Live(list_).empty());
}

// The list holds the three kinds of comment: a text, an empty one from the import and a null from
// AddNumbersToList. The exporting user has just an "add" share.
TEST_F(LPRExcelTest, TheExportReadsBackAndImportsAgain) {
  ASSERT_TRUE(Import(kOwner, Book({{{1, "e1", "first"}, {2, "e2", ""}}})).ok());
  std::vector<model::NewLPRNumber> extra = {{"e3", std::nullopt}};
  ASSERT_TRUE(In([&](model::TVCContext& c) { return svc_->AddNumbersToList(c, U(kOwner), list_, extra); }).ok());
  auto ids_before = Live(list_);
  auto r = In([&](model::TVCContext& c) { return svc_->ExportNumbersToExcelList(c, U(kAdder), list_); });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto file = io::ReadAll(**r);
  ASSERT_TRUE(file.ok());
  // Prints the sheet names, the rows in order of number, the distinct row heights and the distinct
  // cell types. Sorting the rows makes the check independent of the order in which the export
  // writes them.
  std::string seen = Python(
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "print(wb.sheetnames)\nws = wb.active\n"
      "for row in sorted(ws.iter_rows(values_only=True), key=lambda r: r[0]): print(row)\n"
      "print(sorted({ws.row_dimensions[i].height for i in range(1, ws.max_row + 1)}))\n"
      "print(sorted({c.data_type for row in ws.iter_rows() for c in row if c.value is not None}))\n",
      *file);
  // Empty and null comments both read back as None, every row is 14 points high and every filled
  // cell is text ("s").
  EXPECT_EQ(seen, "['Sheet1']\n('E1', 'first')\n('E2', None)\n('E3', None)\n[14.0]\n['s']\n");
  // All three numbers are already in the list, so this import replaces them. E3 comes back with an
  // empty comment in place of null, since the file cannot tell the two apart.
  auto again = Import(kOwner, *file);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->size(), 3u);
  EXPECT_EQ(Live(list_), (std::vector<std::string>{"E1|first", "E2|", "E3|"}));
  // An empty list exports one empty sheet.
  int64_t empty = Create(kOwner, "Empty");
  auto e = In([&](model::TVCContext& c) { return svc_->ExportNumbersToExcelList(c, U(kOwner), empty); });
  ASSERT_TRUE(e.ok());
  // openpyxl reports one row even for a sheet without cells, so the empty A1 is what shows that
  // nothing was written.
  EXPECT_EQ(Python("wb = openpyxl.load_workbook(sys.argv[1])\nprint(wb.sheetnames, wb.active.max_row, "
                   "wb.active['A1'].value)\n",
                   *io::ReadAll(**e)),
            "['Sheet1'] 1 None\n");
}

// ---- sharing and changes ----

TEST_F(LPRTest, SharingChecksEveryListAndUserBeforeAnythingStays) {
  int64_t second = Create(kOwner, "Second");
  auto share = [&](int64_t actor, std::vector<int64_t> ids, std::vector<model::ShareUserItem> items) {
    return Describe(Do([&](model::TVCContext& c) { return svc_->CreateLPRListShare(c, U(actor), ids, items); }));
  };
  auto unshare = [&](int64_t actor, std::vector<int64_t> ids, std::vector<model::DeleteShareUserItem> items) {
    return Describe(Do([&](model::TVCContext& c) { return svc_->DeleteLPRListShare(c, U(actor), ids, items); }));
  };
  // Counts the shares still in force; closed ones stay in the table but are not returned.
  auto active = [&](int64_t list) {
    return In([&](model::TVCContext& c) { return svc_->GetLPRListShares(c, list); })->size();
  };
  // Naming one list twice is refused with the same reply as naming an unknown list.
  EXPECT_EQ(share(kOwner, {list_, list_}, {{"u5@x", "view"}}), "400 some lpr lists not exist");
  EXPECT_EQ(share(kOwner, {list_, 999}, {{"u5@x", "view"}}), "400 some lpr lists not exist");
  // An "edit" share lets a user change the list but not pass it on to others.
  EXPECT_EQ(share(kEditor, {list_}, {{"u5@x", "view"}}),
            core::Sprintf("403 user %d has not access to list %d", kEditor, list_));
  // The first address belongs to a user and the second to nobody. The count below must still be 3,
  // the shares from the set-up, so the valid half was not kept.
  EXPECT_EQ(share(kOwner, {list_}, {{"U5@X", "view"}, {"nobody@x", "view"}}), "400 error.share.user.not.found");
  EXPECT_EQ(share(kOwner, {list_}, {{"u1@x", "view"}}), "400 can not share list to owner");
  EXPECT_EQ(active(list_), 3u);
  // The later role of one address stays; the sharer and start stay.
  queue_->events.clear();
  EXPECT_EQ(share(kOwner, {list_, second}, {{"U5@x", "view"}, {"u5@x", "edit"}}), "ok");
  EXPECT_EQ(active(second), 1u);
  std::string role;
  EXPECT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    // A missing share yields an empty role, so the comparison below fails with a readable value.
    auto s = TC_TRY(svc_->GetLPRListShareByLPRListAndUsers(c, second, kOwner, kStranger));
    role = s.value_or(model::LPRListShare{}).Role;
    return nullptr;
  }));
  EXPECT_EQ(role, "edit");
  // One event covers both lists: the holders on "Cars" joined with kOwner and kStranger from
  // "Second".
  EXPECT_EQ(queue_->events.back(), (std::vector<int64_t>{kOwner, kViewer, kAdder, kEditor, kStranger}));
  // Unsharing needs a share on every list; then it closes only active rows.
  EXPECT_EQ(unshare(kOwner, {list_, second}, {{"u2@x"}}),
            core::Sprintf("400 user with name u2@x has not share from user %d for face list %d", kOwner, second));
  EXPECT_EQ(unshare(kOwner, {list_}, {{"ghost@x"}}), "400 user with name ghost@x for del share not found");
  EXPECT_EQ(active(list_), 4u);
  // Moves the clock so that the end of the share differs from its start.
  clock_.Advance(core::Hour);
  EXPECT_EQ(unshare(kOwner, {list_, second}, {{"u5@x"}}), "ok");
  // Just the user who lost access is told; the owner and the remaining holders are not named.
  EXPECT_EQ(queue_->events.back(), std::vector<int64_t>{kStranger});
  // Sharing again after the end adds a second row beside the closed one, which the last checks
  // depend on.
  EXPECT_EQ(share(kOwner, {list_}, {{"u5@x", "add"}}), "ok");
  core::Time first_end;
  // At this point one row for this user is closed, so the query has a single answer to remember.
  ASSERT_FALSE(s_.db
                   ->QueryRow("SELECT to_time FROM lpr_list_share WHERE lpr_list_id = $1 AND user_id = $2 "
                              "AND to_time IS NOT NULL",
                              list_, kStranger)
                   .Scan(first_end));
  // Without this step both closings would carry the same time, and an overwritten first end could
  // not be noticed.
  clock_.Advance(core::Hour);
  EXPECT_EQ(unshare(kOwner, {list_}, {{"u5@x"}}), "ok");
  int64_t rows = 0, same_end = 0;
  ASSERT_FALSE(s_.db
                   ->QueryRow("SELECT count(*), count(*) FILTER (WHERE to_time = $3) FROM lpr_list_share "
                              "WHERE lpr_list_id = $1 AND user_id = $2",
                              list_, kStranger, first_end)
                   .Scan(rows, same_end));
  // Two rows, one per period of sharing, and both are closed by now.
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(same_end, 1);  // the earlier closed row keeps its own end
}

// Follows the pulls of one on-site server whose domain belongs to kViewer, first from the zero
// time, which stands for a server that has not synchronised, and then from a known version.
TEST_F(LPRTest, DiffsNameWhatChangedSinceTheVersion) {
  model::Domain d;
  d.UserID = kViewer;
  auto diff = [&](core::Time since) {
    auto r = In([&](model::TVCContext& c) { return svc_->GetLPRDiffsWithVersion(c, d, since); });
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : model::LPRSyncStatus{};
  };
  // kViewer can now see two lists, this one and the shared "Cars"; the two numbers go into the
  // latter.
  int64_t own = Create(kViewer, "Own");
  auto n = Add(kOwner, list_, {"S1", "S2"});
  ASSERT_TRUE(n.ok());
  // Never synchronised: everything live is changed, nothing removed.
  auto all = diff(core::Time());
  EXPECT_EQ(all.Lists->Changed.size(), 2u);
  EXPECT_EQ(all.Numbers->Changed.size(), 2u);
  EXPECT_TRUE(all.Numbers->Removed.empty());
  EXPECT_TRUE(all.Lists->Removed.empty());
  // The version handed out lies five seconds before the clock, so the next pull from it covers
  // those seconds again.
  EXPECT_EQ(all.Version, clock_.Now().Add(-5 * core::Second));

  core::Time v = clock_.Now();
  // Moves all change times far before v, so that what the next pull names comes from the steps
  // below and not from the set-up at v itself.
  Run("UPDATE lpr_number SET change_time = '2020-01-01' ");
  Run("UPDATE lpr_list SET change_time = '2020-01-01' ");
  // The steps that follow get times later than v.
  clock_.Advance(core::Minute);
  ASSERT_FALSE(Do([&](model::TVCContext& c) { return svc_->DeleteLPRNumber(c, U(kOwner), (*n)[0].ID); }));
  ASSERT_FALSE(Do([&](model::TVCContext& c) {
    return svc_->UpdateLPRNumber(c, U(kOwner), (*n)[1].ID, std::nullopt, std::string("c"));
  }));
  ASSERT_FALSE(Do([&](model::TVCContext& c) { return svc_->DeleteLPRList(c, U(kViewer), own); }));
  // Seen from v, S2 changed through its comment and S1 was removed, each in its own group.
  // Changing or removing numbers does not mark "Cars" as changed.
  auto later = diff(v);
  ASSERT_EQ(later.Numbers->Changed.size(), 1u);
  EXPECT_EQ(later.Numbers->Changed[0].ID, (*n)[1].ID);
  ASSERT_EQ(later.Numbers->Removed.size(), 1u);
  EXPECT_EQ(later.Numbers->Removed[0].ID, (*n)[0].ID);
  EXPECT_TRUE(later.Lists->Changed.empty());
  ASSERT_EQ(later.Lists->Removed.size(), 1u);
  EXPECT_EQ(later.Lists->Removed[0].ID, own);
  // A server that never synchronised holds nothing to remove: deleted lists and numbers
  // are not named to it.
  auto fresh = diff(core::Time());
  EXPECT_TRUE(fresh.Lists->Removed.empty());
  EXPECT_TRUE(fresh.Numbers->Removed.empty());
  // An unshared list comes removed, to a fresh server too (each list once); a domain
  // without a creator sees nothing.
  Run(core::Sprintf("UPDATE lpr_list_share SET to_user_id = 1, to_time = '%s' WHERE user_id = %d",
                    "2026-03-01T00:10:00Z", kViewer));
  // The share's end written above lies after v. Two lists are now removed: the deleted "Own", as
  // before, followed by "Cars", which is no longer shared.
  auto un = diff(v);
  ASSERT_EQ(un.Lists->Removed.size(), 2u);
  EXPECT_EQ(un.Lists->Removed[1].ID, list_);
  // S2 did change after v, but it belongs to a list this user can no longer see, so it is not
  // sent.
  EXPECT_TRUE(un.Numbers->Changed.empty());
  auto fresh_unshared = diff(core::Time());
  // The deleted "Own" is left out for a fresh server while the unshared "Cars" is named.
  ASSERT_EQ(fresh_unshared.Lists->Removed.size(), 1u);
  EXPECT_EQ(fresh_unshared.Lists->Removed[0].ID, list_);
  EXPECT_TRUE(fresh_unshared.Numbers->Removed.empty());
  // Without a user there is nobody whose lists could be looked up, and the reply is empty, not an
  // error.
  d.UserID.reset();
  auto none = diff(core::Time());
  EXPECT_TRUE(none.Lists->Changed.empty() && none.Lists->Removed.empty() && none.Numbers->Changed.empty());
}

}  // namespace
}  // namespace local_tarvocloud::service::lpr
