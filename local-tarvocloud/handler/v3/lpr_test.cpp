// Licence-plate lists over the real plate, domain and synchronization services; the
// installations are reached through the tunnel's stand-in.
#include "local-tarvocloud/service/lpr/lpr.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/lpr/lpr_internal.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "local-tarvocloud/util/excel.h"
#include "local-tarvocloud/util/tvr/tvr.h"
#include "platform/io/io.h"
#include "testing/faketvr/faketvr.h"

namespace local_tarvocloud::handler::v3 {
namespace {

using testing::EngineTest;

// The content type sent with every import, and one of the two types the export can be asked for.
constexpr std::string_view kXLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// The reference points into v, so the value has to be kept in a variable when the element is used
// in more than one statement.
const json::Value& Elem(const json::Value& v, size_t i) { return v.AsArray()[i]; }
// The message key of a failure reply. A reply without one gives "", so a wrong reply shows as a
// failed comparison and not as a null dereference.
std::string Key(const testing::Reply& r) {
  json::Value v = r.JSON();
  const json::Value* k = v.Find("key");
  return k ? k->AsString() : "";
}
// One string for a whole value, so that a comparison also catches extra fields and the difference
// between null and an empty array.
std::string Compact(const json::Value& v) { return json::Marshal(v); }

// Replaces three services of the engine with real ones and gives each test an owner with a token.
// Tests speak to the API over requests only, so they cover routing, token checks and validation
// along with the handlers.
class Plates : public EngineTest {
 protected:
  void SetUpDatabase() override {
    EngineTest::SetUpDatabase();
    // Without an engine there is nothing to replace, and undo_ stays empty, so TearDown has
    // nothing to put back.
    if (!engine_) return;
    // Replace returns a function that restores the former service. Each one is kept, because the
    // slots would otherwise still hold this test's services afterwards.
    undo_.push_back(E().Replace(&model::ServiceSlots::LPRService, service::lpr::NewLPRService()));
    undo_.push_back(E().Replace(&model::ServiceSlots::SynchronizationService,
                                std::shared_ptr<model::SynchronizationService>(
                                    std::make_shared<service::synchronization::Service>(E().Services()))));
    undo_.push_back(E().Replace(
        &model::ServiceSlots::TVRServerClient,
        std::shared_ptr<model::TVRServerClient>(std::make_shared<util::tvr::Client>(tvr_.Addr(), logging::Logger()))));
    // Every test gets a new user, so lists and audit records can be counted without those of other
    // tests.
    owner_ = E().CreateUser();
    owner_token_ = E().AccessToken(owner_);
  }
  void TearDown() override {
    // The services are put back before the base class tears down, while the engine is still there
    // to take them.
    for (auto& u : undo_) u();
    EngineTest::TearDown();
  }
  testing::Reply As(const std::string& token, const std::string& method, const std::string& path,
                    const std::string& body = "", std::map<std::string, std::string> headers = {}) {
    // Overwrites an Authorization header passed by the caller. The token is the whole header
    // value.
    headers["Authorization"] = token;
    return E().Do(method, path, body, headers);
  }
  testing::Reply Owner(const std::string& method, const std::string& path, const std::string& body = "") {
    return As(owner_token_, method, path, body);
  }
  // Creates a list of the owner with the description "d", which the diff test looks for, and
  // returns its id. The name goes into the JSON unescaped, so it must hold no quotes.
  int64_t NewList(const std::string& name) {
    auto r = Owner("POST", "/lpr/list", R"({"name":")" + name + R"(","description":"d"})");
    // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. After a failure
    // the helper still goes on to read the id.
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON()["id"].AsInt();
  }
  // Shares a list in the owner's name, by the other user's e-mail. The ASSERT leaves only this
  // helper: the test itself goes on after a failure here.
  void Share(int64_t list, const model::User& to, const std::string& role) {
    auto r = Owner("POST", "/lpr/share",
                   R"({"lprListIds":[)" + std::to_string(list) + R"(],"users":[{"email":")" + to.Email +
                       R"(","role":")" + role + R"("}]})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Builds the upload with the service's own writer, the counterpart of the import under test. An
  // empty comment is left unset.
  std::string Workbook(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<model::LPRNumber> numbers;
    for (const auto& [n, c] : rows) {
      model::LPRNumber x;
      x.Number = n;
      if (!c.empty()) x.Comment = c;
      numbers.push_back(x);
    }
    auto book = service::lpr::internal::WriteNumbersWorkbook(numbers);
    EXPECT_TRUE(book.ok()) << book.error().Message();
    return book.ok() ? *book : "";
  }
  // The event types recorded for the owner's e-mail, oldest first. What other users do is not
  // among them, so a test counts only the owner's requests.
  std::vector<json::Value> AuditKinds(size_t count) {
    std::vector<json::Value> out;
    for (auto m : E().AuditOf(owner_.Email, count)) out.push_back(m["event_type"]);
    return out;
  }

  tctest::faketvr::Server tvr_;
  std::vector<std::function<void()>> undo_;
  model::User owner_;
  std::string owner_token_;
};

TEST_F(Plates, NumbersAreNormalisedAndKeptUnique) {
  auto created = Owner("POST", "/lpr/list", R"({"name":"Guests"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json::Value l = created.JSON();
  // The request gave no score, so this is the service's default.
  EXPECT_EQ(l["score"].AsFloat(), 0.85);
  EXPECT_EQ(l["ownerId"].AsInt(), owner_.ID);
  EXPECT_EQ(l.Find("vmsId"), nullptr) << created.body;
  const std::string numbers = "/lpr/list/" + std::to_string(l["id"].AsInt()) + "/number";

  struct Case {
    std::string name, body;
    int status;
    std::string reply_or_key;  // the numbers added, or the refusal's key
  };
  // The order matters, as every case works on the same list. The second needs the plate stored by
  // the first. The last one adds X1 on its own, which succeeds only if the refused body with "X1"
  // and "x1" stored nothing.
  std::vector<Case> cases{
      {"Cyrillic look-alikes read as Latin", R"([{"number":"а123вс77"}])", 201, "A123BC77"},
      {"already in the list", R"([{"number":"A123BC77","comment":"again"}])", 400, "error.numbers.already.exists"},
      {"a letter with no Latin twin", R"([{"number":"б12"}])", 400, "incorrect.symbol.in.plate.number"},
      {"twice in one body", R"([{"number":"X1"},{"number":"x1"}])", 400, "error.numbers.not.unique"},
      {"with a comment", R"([{"number":"X1","comment":"van"}])", 201, "X1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Owner("POST", numbers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      json::Value v = r.JSON();
      ASSERT_EQ(v.size(), 1u) << r.body;
      // Compared with the normalised plate, so the first case proves that Cyrillic letters were
      // turned into Latin capitals.
      EXPECT_EQ(Elem(v, 0).Find("number")->AsString(), c.reply_or_key);
      EXPECT_GT(Elem(v, 0).Find("id")->AsInt(), 0);
    } else if (!c.reply_or_key.empty()) {
      EXPECT_EQ(Key(r), c.reply_or_key);
    }
  }
  auto refused = Owner("POST", numbers, R"([{"number":"б12"}])");
  // The refusal names the plate as it was typed, so the client can point to the entry at fault.
  EXPECT_EQ(refused.JSON()["values"]["number"].AsString(), "б12");

  // The filter reads like the numbers do; the count is of the whole list.
  auto found = Owner("GET", numbers + "?filter%5Bany%5D=" + "%D0%B0123");  // "а123"
  ASSERT_EQ(found.status, 200) << found.body;
  // Both A123BC77 and X1 are counted although the filter matches only the first.
  EXPECT_EQ(found.JSON()["totalCount"].AsInt(), 2);
  ASSERT_EQ(found.JSON()["lprNumber"].size(), 1u) << found.body;
  auto odd = Owner("GET", numbers + "?filter%5Bany%5D=" + "%D0%B1");  // "б"
  EXPECT_EQ(odd.status, 500) << odd.body;
  EXPECT_EQ(Key(odd), "incorrect.symbol.in.plate.number");
  auto none = Owner("GET", numbers + "?filter%5Bany%5D=ZZZ");
  // Compared as raw text, to make sure that no match is written as an empty array and not as null.
  EXPECT_EQ(none.body, "{\"lprNumber\":[],\"totalCount\":2}\n");

  // Seven requests of the owner were audited: the new list, the five cases and the extra refused
  // "б12". Index 5 is thus the fifth case, the X1 with a comment. The GET requests in between
  // leave no record.
  auto kinds = AuditKinds(7);
  ASSERT_GE(kinds.size(), 7u);
  EXPECT_EQ(kinds[0].AsString(), "audit.lpr.list.create.success");
  EXPECT_EQ(kinds[1].AsString(), "audit.lpr.list.number.add.success");
  EXPECT_EQ(kinds[2].AsString(), "audit.lpr.list.number.add.failed");
  EXPECT_EQ(kinds[5].AsString(), "audit.lpr.list.number.add.success");
}

TEST_F(Plates, ListsComeInPagesAndBodiesOutsideTheLimitsAreRefused) {
  // One more than the default page of 20, so the second request has something left to return.
  for (int i = 0; i < 21; i++) NewList("List " + std::to_string(i));
  auto first = Owner("GET", "/lpr/list");
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value page = first.JSON();
  EXPECT_EQ(page.size(), 20u);
  const json::Value& item = Elem(page, 0);
  EXPECT_EQ(item.Find("lprList")->Find("ownerId")->AsInt(), owner_.ID);
  EXPECT_EQ(item.Find("role"), nullptr) << "an own list has no role";
  // Skipping 20 of 21 lists leaves one. A limit of 1000 is still accepted, while the cases below
  // show that 1001 is not.
  auto rest = Owner("GET", "/lpr/list?page%5Blimit%5D=1000&page%5Boffset%5D=20");
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.JSON().size(), 1u);

  // The status request is made by an on-site server, so one of the cases needs a domain's token
  // and not a user's.
  auto d = E().CreateDomain(owner_);
  std::string domain_token = E().DomainToken(d);
  struct Case {
    std::string name, token, method, path, body;
  };
  // Every value lies just outside its limit, such as 51 characters for a plate or 0.05 for a
  // score. The fixed list id 1 need not belong to the owner: the answer is 422 for the request
  // itself, not 403 or 404 for the list.
  std::vector<Case> cases{
      {"page over the limit", owner_token_, "GET", "/lpr/list?page%5Blimit%5D=1001", ""},
      {"score over 1", owner_token_, "POST", "/lpr/list", R"({"name":"n","score":1.5})"},
      {"no name", owner_token_, "POST", "/lpr/list", R"({"description":"d"})"},
      {"score under 0.1", owner_token_, "PATCH", "/lpr/list/1", R"({"score":0.05})"},
      {"number too long", owner_token_, "POST", "/lpr/list/1/number",
       R"([{"number":")" + std::string(51, 'A') + R"("}])"},
      {"status without a version", domain_token, "POST", "/lpr/status", R"({"serverName":"n"})"},
      {"share without users", owner_token_, "POST", "/lpr/share", R"({"lprListIds":[1],"users":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = As(c.token, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
  }
}

TEST_F(Plates, AWorkbookReplacesTheNumbersItRepeatsAndTheExportReadsBack) {
  int64_t list = NewList("Staff");
  const std::string path = "/lpr/list/" + std::to_string(list);
  // One plate the workbook will repeat and one it will not mention.
  ASSERT_EQ(Owner("POST", path + "/number", R"([{"number":"A123BC77","comment":"old"},{"number":"X1"}])").status, 201);

  // A123BC77 is in the list already, so it is replaced along with its comment. B777OP is new.
  auto imported = As(owner_token_, "POST", path + "/excel", Workbook({{"A123BC77", "note"}, {"B777OP", ""}}),
                     {{"Content-Type", std::string(kXLSX)}});
  ASSERT_EQ(imported.status, 201) << imported.body;
  std::vector<std::string> got;
  json::Value numbers = imported.JSON();
  for (const auto& n : numbers.AsArray()) got.push_back(n.Find("number")->AsString());
  // Sorted, because the test makes no claim about the order in the reply. X1 is missing from it:
  // only the plates of the workbook are returned.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"A123BC77", "B777OP"}));

  // The same export is asked for under both media types. The reply has to carry the type that was
  // requested, and the content must be readable in both cases.
  for (std::string accept : {std::string(kXLSX), std::string("application/vnd.ms-excel")}) {
    SCOPED_TRACE(accept);
    auto exported = As(owner_token_, "GET", path + "/excel", "", {{"Accept", accept}});
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.header.Get("Content-Type"), accept);
    io::StringReader book(exported.body);
    auto rows = util::ParseExcel(book);
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    // Three rows show what the import did: the comment "old" became "note", B777OP was added, and
    // X1 stayed although the workbook does not name it.
    EXPECT_EQ(*rows, (std::map<std::string, std::string>{{"A123BC77", "note"}, {"B777OP", ""}, {"X1", ""}}));
  }

  auto broken = As(owner_token_, "POST", path + "/excel", "not a workbook", {{"Content-Type", std::string(kXLSX)}});
  EXPECT_EQ(broken.status, 500) << broken.body;
  // No list was created with this id, so the export meets a missing list and not a refused one.
  auto missing = As(owner_token_, "GET", "/lpr/list/" + std::to_string(list + 1000) + "/excel");
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(Key(missing), "not.found");

  // Viewing a list is not enough to take it away.
  auto viewer = E().CreateUser();
  Share(list, viewer, "view");
  auto refused = As(E().AccessToken(viewer), "GET", path + "/excel");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Key(refused), "error.no.permission.export");
  auto adder = E().CreateUser();
  Share(list, adder, "add");
  std::string adder_token = E().AccessToken(adder);
  // The "add" role is enough for the export that the "view" role was refused.
  EXPECT_EQ(As(adder_token, "GET", path + "/excel").status, 200);
  // Adding may not replace what is there.
  auto replace = As(adder_token, "POST", path + "/excel", Workbook({{"X1", "mine now"}, {"N2", ""}}),
                    {{"Content-Type", std::string(kXLSX)}});
  // The workbook mixes the stored X1 with the new N2, and the whole import is refused.
  EXPECT_EQ(replace.status, 403) << replace.body;
  EXPECT_EQ(Key(replace), "error.no.permission.remove");
  // N2 alone is accepted. Had the refused import stored it, this would be a replacement and would
  // get 403 too.
  auto fresh = As(adder_token, "POST", path + "/excel", Workbook({{"N2", ""}}), {{"Content-Type", std::string(kXLSX)}});
  EXPECT_EQ(fresh.status, 201) << fresh.body;
}

// Follows one on-site server through a full round: pull everything, confirm the version, pull
// nothing, then pull one removal. The steps build on each other, so their order is part of the
// test.
TEST_F(Plates, AServerPullsTheCreatorsListsThenOnlyChangesAfterItsVersion) {
  auto d = E().CreateDomain(owner_);
  std::string domain_token = E().DomainToken(d);
  int64_t kept = NewList("Kept"), dropped = NewList("Dropped");
  auto added = Owner("POST", "/lpr/list/" + std::to_string(kept) + "/number", R"([{"number":"K1"}])");
  ASSERT_EQ(added.status, 201);
  ASSERT_EQ(Owner("POST", "/lpr/list/" + std::to_string(dropped) + "/number", R"([{"number":"D1"}])").status, 201);
  // A list of another user. It must show up in none of the counts below, since the domain was
  // created by the owner.
  auto other = E().CreateUser();
  ASSERT_EQ(As(E().AccessToken(other), "POST", "/lpr/list", R"({"name":"Theirs"})").status, 201);
  // A pull re-sends the seconds before its version (late commits), so the lists are older.
  for (const char* table : {"lpr_list", "lpr_number"})
    ASSERT_FALSE(
        E().DB().Exec(std::string("UPDATE ") + table + " SET change_time = change_time - interval '1 hour'").error());

  auto vms = As(domain_token, "GET", "/lpr/list/vms");
  ASSERT_EQ(vms.status, 200) << vms.body;
  // Kept and Dropped, and not the other user's list.
  EXPECT_EQ(vms.JSON().size(), 2u) << vms.body;

  // No version is stored for node-1 yet, so everything counts as changed.
  auto first = As(domain_token, "GET", "/lpr/diff?serverName=node-1");
  ASSERT_EQ(first.status, 200) << first.body;
  json::Value f = first.JSON();
  ASSERT_EQ(f["lists"]["changed"].size(), 2u) << first.body;
  for (const auto& l : f["lists"]["changed"].AsArray()) {
    EXPECT_EQ(l.Find("description")->AsString(), "d");
    // The on-site id is set by now, while the reply to creating a list leaves it out.
    EXPECT_FALSE(l.Find("vmsId")->AsString().empty());
  }
  ASSERT_EQ(f["numbers"]["changed"].size(), 2u) << first.body;
  EXPECT_EQ(Compact(f["lists"]["removed"]), "[]");
  EXPECT_EQ(Compact(f["numbers"]["removed"]), "[]");
  // Handed back word for word below. The server has no need to understand it.
  std::string version = f["version"].AsString();

  auto saved = As(domain_token, "POST", "/lpr/status", R"({"serverName":"node-1","version":")" + version + R"("})");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "");
  // Quiet only because the rows were dated back an hour. Fresh rows would fall into the seconds
  // that a pull sends again.
  auto quiet = As(domain_token, "GET", "/lpr/diff?serverName=node-1");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  // Comparing the text shows that both halves are still written, as empty arrays, when nothing
  // changed.
  EXPECT_EQ(Compact(quiet.JSON()["lists"]), R"({"changed":[],"removed":[]})") << quiet.body;
  EXPECT_EQ(Compact(quiet.JSON()["numbers"]), R"({"changed":[],"removed":[]})") << quiet.body;

  // Deleting the list takes its plate D1 along, which is why the diff below also names one removed
  // number.
  ASSERT_EQ(Owner("DELETE", "/lpr/list/" + std::to_string(dropped)).status, 200);
  auto after = As(domain_token, "GET", "/lpr/diff?serverName=node-1");
  ASSERT_EQ(after.status, 200) << after.body;
  json::Value removed = after.JSON()["lists"]["removed"];
  ASSERT_EQ(removed.size(), 1u) << after.body;
  // A removed list is named by its id; the rest is written empty.
  EXPECT_EQ(Elem(removed, 0).Find("name")->AsString(), "");
  EXPECT_EQ(Elem(removed, 0).Find("description")->AsString(), "");
  EXPECT_EQ(Elem(removed, 0).Find("score")->AsFloat(), 0);
  EXPECT_FALSE(Elem(removed, 0).Find("vmsId")->AsString().empty());
  json::Value gone_numbers = after.JSON()["numbers"]["removed"];
  ASSERT_EQ(gone_numbers.size(), 1u) << after.body;
  // A removed number has no "number" field at all, unlike a removed list, whose name is written as
  // "".
  EXPECT_EQ(Elem(gone_numbers, 0).Find("number"), nullptr);

  // A node never seen gets everything there is; it holds nothing to remove, so no deleted
  // list or number is named to it.
  auto fresh = As(domain_token, "GET", "/lpr/diff?serverName=node-2");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // Only Kept is left. Dropped was deleted before node-2 asked for the first time.
  EXPECT_EQ(fresh.JSON()["lists"]["changed"].size(), 1u) << fresh.body;
  EXPECT_EQ(fresh.JSON()["lists"]["removed"].size(), 0u) << fresh.body;
  EXPECT_EQ(fresh.JSON()["numbers"]["removed"].size(), 0u) << fresh.body;

  auto no_body = As(domain_token, "POST", "/lpr/status", "");
  EXPECT_EQ(no_body.status, 422) << no_body.body;

  // A domain nobody is recorded to have created holds nothing.
  auto orphan = E().CreateDomain(owner_);
  // Clears the creator in the database, as the domain was created with one.
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET create_user_id = NULL WHERE id = $1", orphan.ID).error());
  std::string orphan_token = E().DomainToken(orphan);
  // An empty array and not null: the handler replies with a set but empty vector.
  EXPECT_EQ(As(orphan_token, "GET", "/lpr/list/vms").body, "[]\n");
  // The diff also has to cope with a missing creator and answer 200 with nothing in it.
  auto nothing = As(orphan_token, "GET", "/lpr/diff?serverName=node-1");
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(Compact(nothing.JSON()["lists"]), R"({"changed":[],"removed":[]})") << nothing.body;
}

TEST_F(Plates, ListsOfTheUsersInstallationsSkipTheOnesOffline) {
  // Both belong to the owner, but only the first is connected below. The second is the one that
  // has to be skipped without failing the request.
  auto online = E().CreateDomain(owner_), offline = E().CreateDomain(owner_);
  // This one is connected too and would give the same answer, so asking it by mistake would show
  // in the number of lists.
  auto stranger = E().CreateDomain(E().CreateUser());
  tvr_.Connect(online.ID, {});
  tvr_.Connect(stranger.ID, {});
  // The second list lacks a description and items, to show how the reply writes what an
  // installation leaves out.
  tvr_.Answer("/api/v1/cc/lpr/lists",
              {.body = R"([{"id":"l1","name":"Gate","description":"main","score":0.9,"items":["n1","n2"]},)"
                       R"({"id":"l2","name":"Empty","score":0.5}])"});
  auto r = Owner("GET", "/lists/lpr");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = r.JSON();
  // Two lists from the one installation that is online, and a status of 200 in spite of the one
  // that is not.
  ASSERT_EQ(v.size(), 2u) << r.body;
  std::vector<std::string> lists{Compact(Elem(v, 0)), Compact(Elem(v, 1))};
  std::sort(lists.begin(), lists.end());
  // A missing description is dropped from the reply, whereas missing items are written as null.
  EXPECT_EQ(lists, (std::vector<std::string>{
                       R"({"description":"main","id":"l1","items":["n1","n2"],"name":"Gate","score":0.9})",
                       R"({"id":"l2","items":null,"name":"Empty","score":0.5})"}));
  // Only the user's own installations were asked.
  for (const auto& listed : tvr_.Listed())
    for (int64_t id : listed) EXPECT_NE(id, stranger.ID);
  (void)offline;

  // A user without installations: no call is made to any, and the reply is an empty array.
  auto nobody = E().CreateUser();
  auto empty = As(E().AccessToken(nobody), "GET", "/lists/lpr");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, "[]\n");
}

TEST_F(Plates, SharesAreReadOnlyByTheOwnerAndItsSharees) {
  int64_t list = NewList("Staff");
  auto sharee = E().CreateUser(), stranger = E().CreateUser();
  const std::string path = "/lpr/share?lprListId=" + std::to_string(list);
  // The list exists but is not shared, so the owner gets an empty array and not a refusal.
  EXPECT_EQ(Owner("GET", path).body, "[]\n");
  Share(list, sharee, "edit");

  // Owner and sharee have to get the same record, the sender's and the receiver's e-mail included.
  for (const std::string& token : {owner_token_, E().AccessToken(sharee)}) {
    auto r = As(token, "GET", path);
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = r.JSON();
    ASSERT_EQ(v.size(), 1u) << r.body;
    const json::Value& s = Elem(v, 0);
    EXPECT_EQ(s.Find("email")->AsString(), sharee.Email);
    EXPECT_EQ(s.Find("fromEmail")->AsString(), owner_.Email);
    EXPECT_EQ(s.Find("fromUserId")->AsInt(), owner_.ID);
    EXPECT_EQ(s.Find("userId")->AsInt(), sharee.ID);
    EXPECT_EQ(s.Find("lprListId")->AsInt(), list);
    EXPECT_EQ(s.Find("role")->AsString(), "edit");
    EXPECT_NE(s.Find("fromTime"), nullptr);
  }
  struct Refused {
    const model::User* who;
    int64_t list;
  };
  // An existing list asked for by a stranger and a list id that was not created, asked for by the
  // owner. Both get the same 403, so the reply does not tell whether a list exists.
  for (const auto& c : {Refused{&stranger, list}, Refused{&owner_, list + 1000}}) {
    auto r = As(E().AccessToken(*c.who), "GET", "/lpr/share?lprListId=" + std::to_string(c.list));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Key(r), core::Sprintf("user %d has not access to list %d", c.who->ID, c.list));
  }

  // The owner has full rights already, so a share to the owner's own e-mail is refused with 400.
  auto to_self = Owner("POST", "/lpr/share",
                       R"({"lprListIds":[)" + std::to_string(list) + R"(],"users":[{"email":")" + owner_.Email +
                           R"(","role":"view"}]})");
  EXPECT_EQ(to_self.status, 400) << to_self.body;
  EXPECT_EQ(Key(to_self), "can not share list to owner");
  // Needs the e-mail only. No role is given, unlike when sharing.
  auto unshared =
      Owner("DELETE", "/lpr/share",
            R"({"lprListIds":[)" + std::to_string(list) + R"(],"users":[{"email":")" + sharee.Email + R"("}]})");
  EXPECT_EQ(unshared.status, 200) << unshared.body;
  EXPECT_EQ(Owner("GET", path).body, "[]\n");
  // The right to see the shares ends with the share itself, although the same request succeeded
  // above.
  EXPECT_EQ(As(E().AccessToken(sharee), "GET", path).status, 403);
}

TEST_F(Plates, ListsAndNumbersChangeOnlyByTheirRightsHolders) {
  int64_t list = NewList("Staff");
  auto added = Owner("POST", "/lpr/list/" + std::to_string(list) + "/number", R"([{"number":"A1"},{"number":"B2"}])");
  ASSERT_EQ(added.status, 201);
  // Takes the reply to be in the order of the request, A1 before B2.
  int64_t a1 = Elem(added.JSON(), 0).Find("id")->AsInt(), b2 = Elem(added.JSON(), 1).Find("id")->AsInt();
  auto viewer = E().CreateUser();
  Share(list, viewer, "view");
  std::string viewer_token = E().AccessToken(viewer);
  const std::string l = "/lpr/list/" + std::to_string(list);

  struct Case {
    std::string name, token, method, path, body;
    int status;
    std::string key;
  };
  // One list goes through all cases in turn, so they can't be reordered. The viewer's refusals
  // come first, while everything still exists. B2 is deleted in bulk, so the same ids fail with
  // 400 the second time. The list is deleted last but one, so that deleting it again gives 404.
  std::vector<Case> cases{
      {"viewer renames", viewer_token, "PATCH", l, R"({"name":"N"})", 403, "error.no.permission.update.list"},
      {"viewer edits a number", viewer_token, "PATCH", "/lpr/number/" + std::to_string(a1), R"({"number":"C3"})", 403,
       "error.no.permission.update"},
      {"viewer deletes a number", viewer_token, "DELETE", "/lpr/number/" + std::to_string(a1), "", 403,
       "error.no.permission.remove"},
      {"nothing to update", owner_token_, "PATCH", "/lpr/number/" + std::to_string(a1), "{}", 400,
       "parameters not set for update"},
      {"owner renames", owner_token_, "PATCH", l, R"({"name":"Renamed","score":0.5})", 200, ""},
      {"owner edits a number", owner_token_, "PATCH", "/lpr/number/" + std::to_string(a1),
       R"({"number":"с3","comment":"c"})", 200, ""},
      {"owner deletes in bulk", owner_token_, "DELETE", "/lpr/number/bulk", "[" + std::to_string(b2) + "]", 200, ""},
      {"bulk of no numbers", owner_token_, "DELETE", "/lpr/number/bulk", "[" + std::to_string(b2) + "]", 400,
       "not found lpt lists for numbers"},
      {"owner deletes a number", owner_token_, "DELETE", "/lpr/number/" + std::to_string(a1), "", 200, ""},
      {"owner deletes the list", owner_token_, "DELETE", l, "", 200, ""},
      {"the list is gone", owner_token_, "DELETE", l, "", 404, "not.found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = As(c.token, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      // Changes answer with an empty body, which is why the key is compared only for refusals.
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(Key(r), c.key);
    }
  }
  // Deleting the list also took it from the user it was shared with.
  auto lists = As(viewer_token, "GET", "/lpr/list");
  ASSERT_EQ(lists.status, 200) << lists.body;
  EXPECT_EQ(lists.body, "[]\n");
  // Eleven audited requests of the owner: create, add and share from the set-up, then the eight
  // cases sent with the owner's token. The viewer's three refusals are recorded under the viewer's
  // e-mail and do not count here.
  auto kinds = AuditKinds(11);
  std::vector<std::string> got;
  for (const auto& k : kinds) got.push_back(k.AsString());
  // Leaves out the last three, the deletions of the number and of the list. Should fewer than
  // eight have arrived, the missing ones become "" and the comparison below fails.
  got.resize(8);
  EXPECT_EQ(
      got, (std::vector<std::string>{"audit.lpr.list.create.success", "audit.lpr.list.number.add.success",
                                     "audit.lpr.list.share.success", "audit.lpr.list.number.update.failed",
                                     "audit.lpr.list.update.success", "audit.lpr.list.number.update.success",
                                     "audit.lpr.numbers.bulk.delete.success", "audit.lpr.numbers.bulk.delete.failed"}));
}

// The same fixture with the audit mode off, an option the engine has to know before it is set up.
class PlatesWithoutAudit : public Plates {
 protected:
  testing::EngineOptions Options() override { return {.audit_mode = false}; }
};

TEST_F(PlatesWithoutAudit, NothingIsPublished) {
  int64_t list = NewList("Staff");
  const std::string numbers = "/lpr/list/" + std::to_string(list) + "/number";
  EXPECT_EQ(Owner("POST", numbers, R"([{"number":"A1"}])").status, 201);
  // The same plate again, so that the test has a refused operation next to the successful ones.
  // Neither outcome may leave a record.
  EXPECT_EQ(Owner("POST", numbers, R"([{"number":"A1"}])").status, 400);
  EXPECT_TRUE(E().AuditOf(owner_.Email, 1, core::Second).empty());
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
