// Managed sites and the calculator's catalogues through the mounted API, on the real
// customer service, the real queue and a stand-in platform calculator.
#include <gtest/gtest.h>

#include "local-tarvocloud/handler/v3/testing/engine.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/calculator/calculator.h"
#include "local-tarvocloud/service/customer/customer.h"
#include "local-tarvocloud/service/synchronization/synchronization.h"
#include "testing/calcfake/calcfake.h"

namespace local_tarvocloud::handler::v3 {
namespace {

// Gives an empty string for a missing key and for a value that is not a string, so it cannot prove
// that a key is absent. Tests that care about absence call Find themselves.
std::string Str(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->IsString() ? f->AsString() : "";
}
// Gives -1 for a missing key or a value that is not a number. No id used in these tests is
// negative, so a lost field fails the comparison and does not pass for a zero.
int64_t Int(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->IsNumber() ? f->AsInt() : -1;
}

// The first record of the list under key; null when there is none.
json::Value First(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  // The emptiness check has to come before front(), which is undefined on an empty array.
  if (!f || !f->IsArray() || f->AsArray().empty()) return json::Value();
  return f->AsArray().front();
}

// Writes all six counts, with the keys in alphabetical order, because the same text is sent in
// requests and then expected inside the audit parameters, which are compared as strings. Counts(2,
// 1) means two cameras with faces, one with a tracker and zeros elsewhere.
std::string Counts(int face, int tracker = 0) {
  return core::Sprintf(R"({"withConstRecord":0,"withEmbeddedDetector":0,"withFaceDetector":%d,"withLPRDetector":0,)"
                       R"("withPeopleCounter":0,"withTracker":%d})",
                       face, tracker);
}

// Fixture that swaps the customer, calculator and synchronization services into the engine, then
// prepares an administrator and one managed domain. Requests go through As, rows that the API
// could not easily produce come from Put, and results are read back through Status, Commands and
// Audit.
class Sites : public testing::EngineTest {
 protected:
  void SetUpDatabase() override {
    testing::EngineTest::SetUpDatabase();
    // Without an engine there are no slots to replace and no database to fill, so the rest of the
    // setup is left out.
    if (!engine_) return;
    // Replace hands back a function that restores the former service; each one is kept for
    // TearDown.
    undo_.push_back(E().Replace(&model::ServiceSlots::CustomerService, service::customer::NewCustomerService()));
    // The real calculator service is pointed at the fake's own address over plain http, so its
    // requests and its decoding of replies are part of what the tests run.
    undo_.push_back(E().Replace(&model::ServiceSlots::CalculatorService,
                                service::calculator::NewCalculatorService(
                                    service::calculator::Options{.addr = calc_.Addr(), .scheme = "http"})));
    // Built on the engine's own services and cast to the interface type, which is what the slot
    // holds.
    auto sync = std::make_shared<service::synchronization::Service>(E().Services());
    undo_.push_back(E().Replace(&model::ServiceSlots::SynchronizationService,
                                std::static_pointer_cast<model::SynchronizationService>(sync)));
    // Subscribed during setup, ahead of the first request, so that a command sent early in a test
    // is not missed.
    modify_ = testing::Recorder::Subscribe("cloud.site.modify");
    ASSERT_NE(modify_, nullptr);
    // The order matters from here on: the token is issued for the administrator, and Managed
    // creates its domain on that administrator's behalf.
    admin_ = E().CreateAdmin();
    token_ = E().AccessToken(admin_);
    managed_ = Managed();
  }
  void TearDown() override {
    // Undone in reverse order, so that each slot goes back through its earlier states, and before
    // the base class tears down the engine that owns the slots.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    testing::EngineTest::TearDown();
  }
  // Sends the request as the fixture's administrator, which also makes that user the one named in
  // the audit records.
  testing::Reply As(const std::string& method, const std::string& path, const std::string& body = "") {
    return E().Do(method, path, body, {{"Authorization", token_}});
  }
  int64_t Managed() {
    auto d = E().CreateDomain(admin_);
    // A domain fresh from CreateDomain is refused by the customer service as not virtual, so its
    // type is switched directly in the table. Tests that want the refusal use CreateDomain without
    // this step.
    EXPECT_FALSE(E().DB().Exec("UPDATE domain SET type = 'vms/managed' WHERE id = $1", d.ID).error());
    return d.ID;
  }
  // A site put straight into the table, in the given status.
  int64_t Put(int64_t domain, const std::string& name, const std::string& status, int64_t depth = 7) {
    // Going around the service means that no check is made and no command is sent, so any status
    // can be set up. The row counts one camera with a face detector and zeros in the other counts
    // it names.
    int64_t id = 0;
    // The placeholders are not in column order: the node name is $5 and the depth $4. With the
    // name "busy" and the default depth the row gets the node Node-busy and a depth of 7.
    core::Error err = E().DB()
                          .QueryRow(
                              "INSERT INTO site (domain_id, name, status, vms_node_name, archive_depth, "
                              "count_cams_with_face, count_cams_with_tracker, count_cams_with_const_rec, "
                              "count_cams_with_emd_detector) VALUES ($1, $2, $3, $5, $4, 1, 0, 0, 0) "
                              "RETURNING id",
                              domain, name, status, depth, "Node-" + name)
                          .Scan(id);
    EXPECT_FALSE(err) << err.Message();
    return id;
  }
  // Reads the row itself and not an API answer, so it shows what was really stored after a
  // request, deleted sites included.
  std::string Status(int64_t id) {
    std::string s;
    EXPECT_FALSE(E().DB().QueryRow("SELECT status FROM site WHERE id = $1", id).Scan(s));
    return s;
  }
  // The commands for the hosting manager that carry the (unique) text.
  std::vector<json::Value> Commands(const std::string& text, size_t count = 1) {
    // A plain substring search over the raw message, which is why the callers pass text containing
    // a name of their own, with the JSON quotes around it.
    auto of = [&](const std::string& m) { return m.find(text) != m.npos; };
    std::vector<json::Value> out;
    for (const auto& m : modify_->WaitFor(of, count)) {
      json::Value v;
      EXPECT_FALSE(json::Unmarshal(m, v));
      // Only the payload is kept; the envelope around it is not checked by these tests.
      out.push_back(v["payload"]);
    }
    return out;
  }
  // Looks records up by the administrator's email. The tests index the result in the order of
  // their requests, so count has to cover every audited request made so far.
  std::vector<json::Value> Audit(size_t count) { return E().AuditOf(admin_.Email, count); }

  tctest::calcfake::Calculator calc_;
  std::unique_ptr<testing::Recorder> modify_;
  std::vector<std::function<void()>> undo_;
  model::User admin_;
  std::string token_;
  int64_t managed_ = 0;
};

// Follows one create all the way: the HTTP answer, the command for the node and the audit record.
TEST_F(Sites, CreateAnswersTheStoredSiteAndCommandsItsNode) {
  // Part of a UUID makes the name unique, so that the search for commands below cannot hit the
  // message of another site.
  std::string name = "s-" + core::NewUUID().substr(0, 8);
  std::string body = core::Sprintf(R"({"domainId":%d,"name":%q,"archiveDepth":14,"camerasCount":%s,)"
                                   R"("description":"d","address":"street 1"})",
                                   managed_, name, Counts(2, 1));
  auto r = As("POST", "/site", body);
  ASSERT_EQ(r.status, 201) << r.body;
  int64_t id = Int(r.JSON(), "id");
  // The whole body is compared as text, which fixes the order of the keys, the explicit null for
  // the camera groups, the left-out contacts and the newline at the end.
  EXPECT_EQ(r.body, core::Sprintf(R"({"address":"street 1","archiveDepth":14,"camerasCount":{"withConstRecord":0,)"
                                  R"("withEmbeddedDetector":0,"withFaceDetector":2,"withLPRDetector":0,)"
                                  R"("withPeopleCounter":0,"withTracker":1},"camerasParams":null,)"
                                  R"("description":"d","id":%d,"name":%q,"status":"creating"})",
                                  id, name) +
                        "\n");
  auto sent = Commands("\"vmsNodeFriendlyName\":\"" + name + "\"");
  // Exactly one command may go out; a second would mean the node is told twice to create the site.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Str(sent[0], "command"), "create");
  EXPECT_EQ(Int(sent[0], "siteID"), id);

  auto audit = Audit(1);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(Str(audit[0], "event_type"), "audit.site.create.success");
  EXPECT_EQ(Int(audit[0], "domain_id"), managed_);
  EXPECT_EQ(Int(audit[0], "user_id"), admin_.ID);
  // The body again, in the request model's order, the absent optional keys left out.
  EXPECT_EQ(Str(audit[0], "parameters"),
            core::Sprintf(R"({"address":"street 1","archiveDepth":14,"camerasCount":%s,"description":"d",)"
                          R"("domainId":%d,"name":%q})",
                          Counts(2, 1), managed_, name));
}

// Runs one refusal after another and checks the error key, the stored rows and the audit trail.
// The rows are set up so that each request meets only the refusal it is meant for.
TEST_F(Sites, RefusalsOfTheCustomerService) {
  auto d = E().CreateDomain(admin_);  // on site
  // A site in creation blocks further creates in its domain, so it gets a domain of its own and
  // leaves the other create cases on managed_ undisturbed.
  int64_t busy = Managed();
  int64_t creating = Put(busy, "busy", "creating");
  // Stored with a depth of 14 so that the later request for 7 is a shallower one; its name also
  // serves the case of the taken name.
  int64_t active = Put(managed_, "taken", "active", 14);
  int64_t not_created = Put(Managed(), "never", "not_created");
  auto create = [&](int64_t domain, const std::string& name, const std::string& counts) {
    return core::Sprintf(R"({"domainId":%d,"name":%q,"archiveDepth":7,"camerasCount":%s})", domain, name, counts);
  };
  // An empty description means that it is not compared. The key is expected both in the answer and
  // as the error text of the audit record.
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string key, description, audit;
  } cases[] = {
      {"all counts zero", "POST", "/site", create(managed_, "z", Counts(0)), 400,
       "all cameras count params can`t be zero", "all cameras count params can`t be zero", "audit.site.create.failed"},
      {"no such domain", "POST", "/site", create(999999, "z", Counts(1)), 400, "domain with id: 999999 not exist", "",
       "audit.site.create.failed"},
      {"domain on site", "POST", "/site", create(d.ID, "z", Counts(1)), 400,
       core::Sprintf("domain with id: %d is not virtual", d.ID), "", "audit.site.create.failed"},
      {"a site being made", "POST", "/site", create(busy, "z", Counts(1)), 400,
       core::Sprintf("sites with ids: [%d] is modify now", creating), "", "audit.site.create.failed"},
      {"name taken", "POST", "/site", create(managed_, "taken", Counts(1)), 400,
       core::Sprintf("site with name: [taken] already exist for domain [%d]", managed_), "",
       "audit.site.create.failed"},
      {"update of no site", "PATCH", "/site/999999", R"({"name":"x"})", 400, "site with id: [999999] not exist", "",
       "audit.site.update.failed"},
      {"shallower archive", "PATCH", "/site/" + std::to_string(active), R"({"archiveDepth":7})", 400,
       "error.field.value.must.be.greater.than", "param [archive_depth] with value [7] must be more that actual [14]",
       "audit.site.update.failed"},
      {"update while never made", "PATCH", "/site/" + std::to_string(not_created), R"({"name":"x"})", 400,
       "the operation is not available for the current site status", "", "audit.site.update.failed"},
      {"recreate of no site", "PUT", "/site/999999", create(managed_, "z", Counts(1)), 400,
       "site with id: [999999] not exist", "", "audit.site.recreate.failed"},
      {"recreate of an active site", "PUT", "/site/" + std::to_string(active), create(managed_, "taken", Counts(1)),
       400, "the operation is not available for the current site status", "", "audit.site.recreate.failed"},
      {"delete of no site", "DELETE", "/site/999999", "", 400, "site with id [999999] not exist", "",
       "audit.site.delete.failed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = As(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(Str(r.JSON(), "key"), k.key) << r.body;
    // Only some refusals define a description in the table, and the others are left open on
    // purpose of the empty string alone.
    if (!k.description.empty()) {
      EXPECT_EQ(Str(r.JSON(), "description"), k.description) << r.body;
    }
  }
  // A refused request must leave the site as it was, so both statuses are read again after all the
  // cases have run.
  EXPECT_EQ(Status(active), "active");
  EXPECT_EQ(Status(creating), "creating");
  // Every case is audited although every one fails, so there are as many records as rows in the
  // table.
  auto audit = Audit(std::size(cases));
  ASSERT_EQ(audit.size(), std::size(cases));
  // Record i belongs to case i because the requests are sent one after another.
  for (size_t i = 0; i < audit.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Str(audit[i], "event_type"), cases[i].audit);
    EXPECT_EQ(Str(audit[i], "error"), cases[i].key);
    // A failed change names no site and no domain it did not reach.
    if (cases[i].method != "POST" && cases[i].method != "PUT") {
      // Create and recreate are left out of this check, since they take the domain from the
      // request body and carry it even when they fail.
      EXPECT_EQ(audit[i].Find("domain_id"), nullptr);
      EXPECT_EQ(audit[i].Find("site"), nullptr);
    }
  }
  // The refused body is recorded in full, and the zero counts that caused the refusal are still
  // written out.
  EXPECT_EQ(Str(audit[0], "parameters"), core::Sprintf(R"({"archiveDepth":7,"camerasCount":%s,"domainId":%d,)"
                                                       R"("name":"z"})",
                                                       Counts(0), managed_));
  // These indices follow the table above: 5 is the update of no site and 10 the delete of no site.
  // A case added earlier in the table shifts them.
  EXPECT_EQ(Str(audit[5], "parameters"), R"({"name":"x"})");
  EXPECT_EQ(Int(audit[5], "site_id"), 999999);
  EXPECT_EQ(Str(audit[10], "parameters"), R"({"SiteID":999999})");
}

// Takes three different sites through an update, a recreate and a delete that succeed, then checks
// the three audit records together.
TEST_F(Sites, UpdateRecreateAndDelete) {
  std::string name = "u-" + core::NewUUID().substr(0, 8);
  int64_t id = Put(managed_, name, "active", 14);
  // The same depth passes: only a shallower one is refused.
  auto r = As("PATCH", "/site/" + std::to_string(id), R"({"archiveDepth":14,"description":"new"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(r.JSON(), "description"), "new");
  // The answer already shows the new status, so a client does not have to read the site again to
  // see that the update has begun.
  EXPECT_EQ(Str(r.JSON(), "status"), "updating");
  // Searches for the node name that Put derived from the site's name, which shows that the command
  // is addressed to the node of this site.
  auto sent = Commands("\"Node-" + name + "\"");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Str(sent[0], "command"), "update");
  EXPECT_EQ(Int(sent[0], "siteID"), id);

  // Recreating a site that was never made on a node answers no body.
  std::string again = "r-" + core::NewUUID().substr(0, 8);
  // A domain of its own keeps the recreate apart from the site that was just left in the updating
  // status.
  int64_t second = Managed();
  int64_t never = Put(second, again, "not_created");
  r = As("PUT", "/site/" + std::to_string(never),
         core::Sprintf(R"({"domainId":%d,"name":%q,"archiveDepth":28,"camerasCount":%s})", second, again, Counts(3)));
  EXPECT_EQ(r.status, 200) << r.body;
  // No payload is set for this answer, so there must be neither a body nor a content type.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header.Get("Content-Type"), "");
  EXPECT_EQ(Status(never), "creating");

  // A site never made is deleted at once; no command goes out for it.
  int64_t other = Managed();
  int64_t gone = Put(other, "gone", "not_created");
  r = As("DELETE", "/site/" + std::to_string(gone));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  // The row is still there after the delete and only its status has changed, which is why it can
  // be read back here.
  EXPECT_EQ(Status(gone), "deleted");

  auto audit = Audit(3);
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(Str(audit[0], "event_type"), "audit.site.update.success");
  EXPECT_EQ(Str(audit[0], "site"), name);
  EXPECT_EQ(Int(audit[0], "domain_id"), managed_);
  EXPECT_EQ(Int(audit[0], "site_id"), id);
  EXPECT_EQ(Str(audit[0], "parameters"), R"({"archiveDepth":14,"description":"new"})");
  EXPECT_EQ(Str(audit[1], "event_type"), "audit.site.recreate.success");
  EXPECT_EQ(Int(audit[1], "site_id"), never);
  EXPECT_EQ(Str(audit[2], "event_type"), "audit.site.delete.success");
  // The request names only the site id; the domain in the record shows that the handler looked the
  // site up before deleting it.
  EXPECT_EQ(Int(audit[2], "domain_id"), other);
  EXPECT_EQ(Str(audit[2], "parameters"), core::Sprintf(R"({"SiteID":%d})", gone));
}

// Builds a request with one camera group holding one stream. The ids are optional: a create goes
// without them, an update passes those it got back.
std::string CalcBody(int64_t domain, const std::string& name, int cameras, int fps, const std::string& group_id = "",
                     const std::string& stream_id = "") {
  return core::Sprintf(R"({"domainId":%d,"name":%q,"archiveDepth":31,"platform":{"cameras":[{"cameraCount":%d,%s)"
                       R"("percentRecordsPerDay":50,"streams":[{"bitrate":2.5,"codecName":"H264",)"
                       R"("detectors":["detector.embedded"],"fps":%d,%s"resolution":"1920x1080"}]}]}})",
                       domain, name, cameras, group_id.empty() ? "" : "\"id\":" + group_id + ",", fps,
                       stream_id.empty() ? "" : "\"id\":" + stream_id + ",");
}

// Takes one site through create, a refused update and an accepted one, then covers a recreate and
// a failing calculator. The steps build on each other, so their order has to stay.
TEST_F(Sites, CalculatedSitesThroughThePlatformCalculator) {
  std::string name = "c-" + core::NewUUID().substr(0, 8);
  std::string body = CalcBody(managed_, name, 2, 25);
  auto r = As("POST", "/site/calc", body);
  ASSERT_EQ(r.status, 201) << r.body;
  json::Value site = r.JSON();
  int64_t id = Int(site, "id");
  EXPECT_EQ(Str(site, "status"), "creating");
  EXPECT_EQ(Int(site, "archiveDepth"), 31);
  // Held by value, because r is overwritten by the later requests while the ids are still needed.
  const json::Value group = First(site, "camerasParams");
  const json::Value stream = First(group, "streams");
  EXPECT_EQ(Int(group, "cameraCount"), 2);
  EXPECT_EQ(Int(group, "percentRecordsPerDay"), 50);
  // The request sent no ids, so positive ones must have been given on storing. A missing id would
  // read as -1 and fail here too.
  EXPECT_GT(Int(group, "id"), 0) << r.body;
  EXPECT_GT(Int(stream, "id"), 0) << r.body;
  EXPECT_EQ(Str(stream, "codecName"), "H264");
  EXPECT_EQ(Int(stream, "fps"), 25);
  EXPECT_EQ(Str(stream, "resolution"), "1920x1080");
  // One create asks the calculator once.
  EXPECT_EQ(calc_.CalcBodies().size(), 1u);
  auto sent = Commands("\"vmsNodeFriendlyName\":\"" + name + "\"");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Str(sent[0], "command"), "create");

  // Updates go by the stored ids; a stream may not slow down.
  std::string group_id = std::to_string(Int(group, "id")), stream_id = std::to_string(Int(stream, "id"));
  // The new site is still in creation, and updates need an active one, so the status is set by
  // hand.
  ASSERT_FALSE(E().DB().Exec("UPDATE site SET status = 'active' WHERE id = $1", id).error());
  // Lowers the stream from 25 to 12 frames and keeps the rest, so the frame rate is the only
  // reason for a refusal.
  r = As("PATCH", "/site/calc/" + std::to_string(id), CalcBody(managed_, name, 2, 12, group_id, stream_id));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(Str(r.JSON(), "key"), "param [fps] with value [12] must be more that actual [25]") << r.body;
  // The refusal must not leave the site half updated, and the next request relies on it still
  // being active.
  EXPECT_EQ(Status(id), "active");
  // Same ids and frame rate, with the cameras raised from 2 to 4; the changed count must show in
  // the answer's group.
  r = As("PATCH", "/site/calc/" + std::to_string(id), CalcBody(managed_, name, 4, 25, group_id, stream_id));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Str(r.JSON(), "status"), "updating");
  EXPECT_EQ(Int(First(r.JSON(), "camerasParams"), "cameraCount"), 4);

  // Recreating a site never made on a node answers the site.
  int64_t second = Managed();
  int64_t never = Put(second, "again", "not_created");
  r = As("PUT", "/site/calc/" + std::to_string(never), CalcBody(second, "again", 1, 10));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Int(r.JSON(), "id"), never);
  EXPECT_EQ(Int(First(r.JSON(), "camerasParams"), "cameraCount"), 1);

  // A calculator that fails is a plain failure, and the new site goes again.
  calc_.Calc({.status = 500, .body = "{}"});
  // A fresh domain, so that the empty list expected below can only mean that the failed site did
  // not stay.
  int64_t third = Managed();
  r = As("POST", "/site/calc", CalcBody(third, "lost", 1, 10));
  EXPECT_EQ(r.status, 500) << r.body;
  // Only the presence of a key is checked, since the wording of the failure is not part of this
  // test.
  EXPECT_FALSE(Str(r.JSON(), "key").empty()) << r.body;
  r = As("GET", "/domains/" + std::to_string(third) + "/sites");
  EXPECT_EQ(r.body, "[]\n");

  // Five changing requests have been sent, two of which failed. The list request in between is a
  // read and adds no record.
  auto audit = Audit(5);
  ASSERT_EQ(audit.size(), 5u);
  const char* events[] = {"audit.site.create.success", "audit.site.update.failed", "audit.site.update.success",
                          "audit.site.recreate.success", "audit.site.create.failed"};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(Str(audit[i], "event_type"), events[i]) << i;
  EXPECT_EQ(Int(audit[0], "domain_id"), managed_);
  EXPECT_EQ(Str(audit[0], "parameters"),
            core::Sprintf(R"({"archiveDepth":31,"domainId":%d,"name":%q,"platform":{"cameras":[{"cameraCount":2,)"
                          R"("percentRecordsPerDay":50,"streams":[{"bitrate":2.5,"codecName":"H264",)"
                          R"("detectors":["detector.embedded"],"fps":25,"resolution":"1920x1080"}]}]}})",
                          managed_, name));
  // The handler takes the site's name from the updated record, so the refused update has none to
  // give while the accepted one does.
  EXPECT_EQ(audit[1].Find("site"), nullptr);
  EXPECT_EQ(Str(audit[2], "site"), name);
  EXPECT_EQ(Int(audit[2], "site_id"), id);
  EXPECT_EQ(Int(audit[3], "site_id"), never);
}

// Checks the list for an empty domain, for two sites that differ in every optional part, and for
// domains it refuses.
TEST_F(Sites, ListOfADomainsSites) {
  auto r = As("GET", "/domains/" + std::to_string(managed_) + "/sites");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[]\n");

  // The site b is stored before a, yet a is expected first, so the answer does not follow the
  // order of insertion.
  int64_t b = Put(managed_, "b", "active");
  int64_t a = Put(managed_, "a", "error");
  // Sets the error key without a description, so the answer has to show an error object whose
  // description is empty.
  ASSERT_FALSE(E().DB()
                   .Exec("UPDATE site SET error_key = 'node.down', objects_limit_exceeded_time = "
                         "'2026-03-01T10:00:00Z' WHERE id = $1",
                         a)
                   .error());
  int64_t g = 0;
  // Only a gets a camera group; b has none and must show null in its place.
  ASSERT_FALSE(E().DB()
                   .QueryRow("INSERT INTO site_camera_groups (site_id, cameras_count, percent_records_per_day) "
                             "VALUES ($1, 3, 40) RETURNING id",
                             a)
                   .Scan(g));
  int64_t s = 0;
  ASSERT_FALSE(E().DB()
                   .QueryRow("INSERT INTO site_camera_group_streams (camera_group_id, resolution, fps, codec, bitrate, "
                             "detectors) VALUES ($1, '1920x1080', 25, 'H264', 2.5, '{detector.embedded}') RETURNING id",
                             g)
                   .Scan(s));
  r = As("GET", "/domains/" + std::to_string(managed_) + "/sites");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string counts = R"({"withConstRecord":0,"withEmbeddedDetector":0,"withFaceDetector":1,"withLPRDetector":0,)"
                       R"("withPeopleCounter":0,"withTracker":0})";
  // Pins how empty values are written: the empty description stays, while address and contacts are
  // left out. The time gains milliseconds, and b has neither an error nor a limit time.
  EXPECT_EQ(r.body,
            core::Sprintf(R"([{"archiveDepth":7,"camerasCount":%s,"camerasParams":[{"cameraCount":3,"id":%d,)"
                          R"("percentRecordsPerDay":40,"streams":[{"bitrate":2.5,"codecName":"H264",)"
                          R"("detectors":["detector.embedded"],"fps":25,"id":%d,"resolution":"1920x1080"}]}],)"
                          R"("description":"","error":{"description":"","key":"node.down"},"id":%d,"name":"a",)"
                          R"("objectsLimitExceededTime":"2026-03-01T10:00:00.000Z","status":"error"},)"
                          R"({"archiveDepth":7,"camerasCount":%s,"camerasParams":null,"description":"","id":%d,)"
                          R"("name":"b","status":"active"}])",
                          counts, g, s, a, counts, b) +
                "\n");

  // Left as CreateDomain made it, so the list must refuse it as not virtual, while 999999 is
  // refused as unknown.
  auto d = E().CreateDomain(admin_);
  struct Case {
    int64_t domain;
    std::string key;
  } cases[] = {{999999, "domain with id: 999999 not exist"},
               {d.ID, core::Sprintf("domain with id: %d is not virtual", d.ID)}};
  for (const auto& k : cases) {
    r = As("GET", "/domains/" + std::to_string(k.domain) + "/sites");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Str(r.JSON(), "key"), k.key);
  }
}

// Covers both catalogues in three states: as the fake starts out, with sparse entries, and with a
// failing calculator.
TEST_F(Sites, CalculatorCataloguesKeepEveryKeyAndTheOrder) {
  auto r = As("GET", "/calc/detectors");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "[]\n");
  // Id 7 comes before 3 and definition b before a, so sorting by either would change the expected
  // text. The second entry leaves out its flags, which must come back as false and not go missing.
  calc_.Detectors({.body = R"([{"id":7,"definition":"b","experimental":true,"x64Available":true},)"
                           R"({"id":3,"definition":"a"}])"});
  r = As("GET", "/calc/detectors");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"([{"definition":"b","experimental":true,"id":7,"noneDetector":false,"x32Available":false,)"
                    R"("x64Available":true},{"definition":"a","experimental":false,"id":3,"noneDetector":false,)"
                    R"("x32Available":false,"x64Available":false}])"
                    "\n");

  // The second entry has only an id and a resolution; the answer still carries every key, with an
  // empty definition and zeros for the numbers.
  calc_.Resolutions({.body = R"([{"id":2,"definition":"HD","multiplication":1.5,"resolution":"1280x720",)"
                             R"("width":1280,"height":720},{"id":1,"resolution":"640x480"}])"});
  r = As("GET", "/calc/resolutions");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"([{"definition":"HD","height":720,"id":2,"multiplication":1.5,"resolution":"1280x720","width":1280},)"
            R"({"definition":"","height":0,"id":1,"multiplication":0,"resolution":"640x480","width":0}])"
            "\n");

  // A calculator failure is a plain failure: 500 with its text.
  calc_.Detectors({.status = 503, .body = "{}"});
  calc_.Resolutions({.status = 500, .body = "{}"});
  // The two paths get different failure codes from the calculator, 503 and 500, and both must
  // reach the client as 500.
  for (const char* path : {"/calc/detectors", "/calc/resolutions"}) {
    SCOPED_TRACE(path);
    r = As("GET", path);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_FALSE(Str(r.JSON(), "key").empty()) << r.body;
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::v3
