// The site service on a real database, with recording doubles of the queue, the domain
// version reset and the domain token.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/service/customer/customer.h"
#include "local-tarvocloud/service/customer/machine.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/json/json.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::customer {
namespace {

using model::Site;
using model::SiteModifyMessage;

// Keeps each command with the status its site had, as another connection saw it, when
// it went out; fails for the sites named (or for all).
class RecordingQueue : public model::testsupport::QueueServiceStub {
 public:
  // Takes the pool by reference, so the pool must outlive the queue. The fixture keeps the same
  // pool in s_.db.
  explicit RecordingQueue(db::Pool& pool) : pool_(pool) {}
  // Reads the status through the pool and not through the caller's transaction, so it sees
  // committed data. A command sent before its commit would show the former status, or for a new
  // site no row at all, which fails the expectation on Scan.
  core::Error PublishSiteModify(const ctx::Context&, const SiteModifyMessage& m) override {
    std::string status;
    EXPECT_FALSE(pool_.QueryRow("SELECT status FROM site WHERE id = $1", m.SiteID).Scan(status));
    std::lock_guard l(mu);
    // Recorded before the failure is decided, so a refused command is counted too: with two sites
    // and one of them in fail_for, sent still holds two entries.
    sent.push_back(m);
    status_at_publish.push_back(status);
    if (fail_all || fail_for.count(m.SiteID)) return core::errors::New("stan: connection closed");
    return nullptr;
  }
  // Held while the two vectors grow, because ConcurrentCreationsGiveOneSite may publish from
  // several threads. The tests read the vectors without it, after the calls have returned.
  std::mutex mu;
  std::vector<SiteModifyMessage> sent;
  // Grows in step with sent: entry i is the status of the site in sent[i] at the moment of the
  // call.
  std::vector<std::string> status_at_publish;
  bool fail_all = false;
  std::set<int64_t> fail_for;

 private:
  db::Pool& pool_;
};

// Notes the domains whose version was emptied. An empty list after a deletion tells a test that
// the service still counted a remaining site in that domain.
class RecordingSync : public model::testsupport::SynchronizationServiceStub {
 public:
  core::Error EmptyDomainVersion(model::DBContext&, int64_t domain_id) override {
    std::lock_guard l(mu);
    emptied.push_back(domain_id);
    return nullptr;
  }
  std::mutex mu;
  std::vector<int64_t> emptied;
};

class TokenAuth : public helper::testsupport::FakeAuthService {
 public:
  // The token is built from the domain's id, so "token-of-7" in a command also proves that the
  // right domain was passed in.
  std::string GenerateDomainToken(const model::Domain& d) override { return "token-of-" + std::to_string(d.ID); }
};

// The reply's status and key (and values), or "plain <text>", or "ok".
std::string Describe(const core::Error& err) {
  // An empty error is success. Tests rely on this to compare refusals and successes as one string.
  if (!err) return "ok";
  // Tried before the other application errors, because this kind also carries Values. A refusal
  // with siteId 12 reads "400 the operation is ... siteId=12", while one without values ends after
  // the key.
  if (const auto* h = core::errors::As<util::HTTPError>(err)) {
    std::string out = std::to_string(h->Code) + " " + h->Key;
    for (const auto& [k, v] : h->Values) out += " " + k + "=" + v;
    return out;
  }
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  // The "plain" prefix marks an error with no HTTP status of its own, such as a queue failure that
  // the service hands on as it came.
  return "plain " + err.Message();
}

// These must match the ids written as literals in SetUpDatabase: 7 and 8 are managed domains, 9 is
// an on-site one, which the service refuses as not virtual.
constexpr int64_t kManaged = 7, kOther = 8, kOnSite = 9;

// Runs the service against the test database. Rows are made either through the service or straight
// in the table with Put, service calls go through In, and Report plays the answer that ends a
// pending operation.
class SitesTest : public tctest::pg::DatabaseTest {
 protected:
  // The queue double needs the pool, so it is made here and not in its member initializer. The
  // domain rows name user 1 as their creator, so that user is inserted first.
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    queue_ = std::make_shared<RecordingQueue>(**p);
    s_.slots.QueueService = queue_;
    s_.slots.SynchronizationService = sync_;
    s_.slots.AuthService = std::make_shared<TokenAuth>();
    svc_ = NewCustomerService();
    Run("INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
        "VALUES (1, 't', 'u@x', 'en', 'p', 's', now(), 'x', now())");
    Run("INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
        "(7, 'm', 'k7', 'vms/managed', now(), 1, 0), (8, 'm2', 'k8', 'vms/managed', now(), 1, 0), "
        "(9, 'o', 'k9', 'vms/on-site', now(), 1, 0)");
  }
  // The ASSERT ends this helper and not the calling test, which goes on with its next statement.
  // The SQL is printed to show which step failed.
  void Run(const std::string& sql) {
    auto r = s_.db->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  // Starts at -1 so that a failed query can't pass for a count of zero. It reads any single
  // integer, so it also fetches ids, including those from INSERT ... RETURNING id.
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    core::Error e = s_.db->QueryRow(sql).Scan(n);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return n;
  }
  // Reads one text value. Queries on nullable columns wrap them in coalesce, which gives null a
  // visible form such as "<null>" to compare.
  std::string Text(const std::string& sql) {
    std::string t;
    core::Error e = s_.db->QueryRow(sql).Scan(t);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return t;
  }
  // The whole row, to tell that nothing of it moved.
  std::string Row(int64_t id) {
    // Comparing the JSON text covers each column at once, timestamps and error fields included, so
    // a restore that misses one column shows up.
    return Text(core::Sprintf("SELECT row_to_json(s)::text FROM site s WHERE id = %d", id));
  }
  // Has no filter on history_time, so it also reads the status of a site that is already deleted.
  std::string Status(int64_t id) { return Text(core::Sprintf("SELECT status FROM site WHERE id = %d", id)); }
  // A site put straight into the table.
  int64_t Put(int64_t domain, const std::string& name, const std::string& status, int64_t face = 1) {
    // Goes around the service: no checks run and no command is sent. The node name is "Node-" plus
    // the site's name, which later expectations rely on, and history_time is left unset, so the
    // site counts as live whatever its status.
    return Count(
        core::Sprintf("INSERT INTO site (domain_id, name, status, vms_node_name, archive_depth, count_cams_with_face, "
                      "count_cams_with_tracker, count_cams_with_const_rec, count_cams_with_emd_detector) "
                      "VALUES (%d, '%s', '%s', 'Node-%s', 7, %d, 0, 0, 0) RETURNING id",
                      domain, name, status, name, face));
  }
  template <class F>
  auto In(F fn) {
    // Each call gets a fresh context that lives until fn has returned. The result comes back by
    // value, so it may be used after the context is gone.
    auto c = s_.CreateContext();
    return fn(*c);
  }
  static model::CreateSiteParams Counts(int64_t domain, const std::string& name, int64_t face, int64_t tracker,
                                        int64_t depth) {
    // Face and tracker counts are enough to tell the sizes apart; the other four kinds are set to
    // zero. CamerasCount is optional, and one test resets it to try a request without counts.
    model::CreateSiteParams p;
    p.DomainID = domain;
    p.Name = name;
    p.ArchiveDepth = depth;
    p.CamerasCount = model::SiteCamerasCount{.WithConstRecord = 0,
                                             .WithEmbeddedDetector = 0,
                                             .WithFaceDetector = face,
                                             .WithLPRDetector = 0,
                                             .WithPeopleCounter = 0,
                                             .WithTracker = tracker};
    return p;
  }
  core::Result<Site> Create(const model::CreateSiteParams& p) {
    return In([&](model::TVCContext& c) { return svc_->CreateSite(c, p); });
  }
  core::Error Delete(int64_t id) {
    return In([&](model::TVCContext& c) { return svc_->DeleteSite(c, id); });
  }
  // Plays the node manager's report on a site. The site changed is the one in id; the optional
  // current record may name another, which ReportedRecordNeverMovesAnotherRow makes use of.
  core::Error Report(int64_t id, const std::string& event, const std::string& key = "", const std::string& desc = "",
                     std::optional<Site> current = std::nullopt) {
    model::VSSASManagerSiteNodeStatusEvent e{
        .SiteID = id, .Event = event, .ErrorKey = key, .ErrorDescription = desc, .CurrentSite = current};
    return In([&](model::TVCContext& c) { return svc_->HandleSiteStatus(c, e); });
  }

  helper::testsupport::FakeServices s_;
  std::shared_ptr<RecordingQueue> queue_;
  // Needs nothing from the database, so it exists before SetUpDatabase puts it in its slot.
  std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
  std::shared_ptr<model::CustomerService> svc_;
};

TEST_F(SitesTest, CreateStoresCreatingAndCommandsAfterCommit) {
  auto r = Create(Counts(kManaged, "North", 10, 5, 14));
  ASSERT_TRUE(r.ok()) << Describe(r.error());
  EXPECT_EQ(r->Status, "creating");
  EXPECT_EQ(Status(r->ID), "creating");
  EXPECT_EQ(Text(core::Sprintf("SELECT vms_node_name FROM site WHERE id = %d", r->ID)), r->VMSNodeName);
  // The node name ends in the domain id and the site's own id, for instance "-7-12" for site 12.
  // The stored row must hold the same finished name as the reply.
  EXPECT_TRUE(r->VMSNodeName.ends_with("-7-" + std::to_string(r->ID))) << r->VMSNodeName;
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->status_at_publish[0], "creating");  // committed before it went out
  const SiteModifyMessage& m = queue_->sent[0];
  std::string j = json::Marshal(m);
  // The whole text is spelled out, so field order, empty fields and nulls are all held fast. With
  // 10 face and 5 tracker cameras the CPU is 10 * 1265 + 5 * 726 = 16280, and the archive is 14
  // days * 15 cameras * 35 = 7350.
  std::string want = R"({"command":"create","siteID":)" + std::to_string(r->ID) + R"(,"vmsNodeName":")" +
                     r->VMSNodeName +
                     R"(","vmsNodeFriendlyName":"North","vmsNodeFriendlyNewName":"","vmsDomainName":"D-7",)"
                     R"("vmsGroupName":"North","vmsGroupNewName":"","switchStatus":"","currentSite":null,)"
                     R"("resources":{"CPUMHZ":16280,"CPUPercent":0,"ArchiveSize":7350,"MemorySize":0,"PortSpan":65},)"
                     R"("cloudDomainToken":"token-of-7","archiveDepth":14})";
  EXPECT_EQ(j, want);

  // With an active site, or only one in error, that site's node goes instead of a token.
  for (const char* status : {"active", "error"}) {
    SCOPED_TRACE(status);
    // Retires what the previous round left in domain 8, so the site put next is the only live one
    // whose node could be named.
    Run("UPDATE site SET history_time = now(), status = 'deleted' WHERE domain_id = 8");
    int64_t existing = Put(kOther, std::string("old-") + status, status);
    queue_->sent.clear();
    auto second = Create(Counts(kOther, std::string("new-") + status, 1, 0, 7));
    ASSERT_TRUE(second.ok()) << Describe(second.error());
    ASSERT_EQ(queue_->sent.size(), 1u);
    // A domain that already has a usable node sends the node's name, and the token stays empty.
    // The status "error" is as good as "active" for this.
    EXPECT_EQ(queue_->sent[0].VMSExistNodeName, std::string("Node-old-") + status);
    EXPECT_EQ(queue_->sent[0].CloudDomainToken, "");
    // The JSON key is spelled differently from the member, and this spelling is what the receiver
    // gets. With no such node the key is left out altogether, as the full text above shows.
    EXPECT_NE(json::Marshal(queue_->sent[0]).find(R"("wmsExistNodeName":"Node-old-)"), std::string::npos);
    Run(core::Sprintf("UPDATE site SET status = 'active' WHERE id = %d", second->ID));
    (void)existing;
  }
}

TEST_F(SitesTest, CreateRefusals) {
  // The site being created sits in domain 8, so its guard does not hide the refusals tried on
  // domain 7.
  Put(kOther, "busy", "creating");
  int64_t busy = Count("SELECT id FROM site WHERE name = 'busy'");
  // Put as "active" and not in a modifying status, because the guard on domain 7 would otherwise
  // apply as well and the name check could not be told apart.
  Put(kManaged, "Taken", "active");
  // Written by hand because Put leaves history_time unset, and a deleted site needs it.
  Run("INSERT INTO site (domain_id, name, status, vms_node_name, archive_depth, count_cams_with_face, "
      "count_cams_with_tracker, count_cams_with_const_rec, count_cams_with_emd_detector, history_time) "
      "VALUES (7, 'Gone', 'deleted', 'Node-gone', 7, 1, 0, 0, 0, now())");
  struct Case {
    model::CreateSiteParams p;
    std::string want;
  } cases[] = {
      {Counts(kManaged, "Zero", 0, 0, 14), "400 all cameras count params can`t be zero"},
      {Counts(kOnSite, "S", 1, 0, 14), "400 domain with id: 9 is not virtual"},
      {Counts(404, "S", 1, 0, 14), "400 domain with id: 404 not exist"},
      {Counts(kOther, "S", 1, 0, 14), "400 sites with ids: [" + std::to_string(busy) + "] is modify now"},
      {Counts(kManaged, "Taken", 1, 0, 14), "400 site with name: [Taken] already exist for domain [7]"},
  };
  // Counts deleted rows too. A refusal must leave no row behind, unlike a failed command, which
  // leaves a row marked deleted.
  int64_t before = Count("SELECT count(*) FROM site");
  for (const auto& k : cases) {
    auto r = Create(k.p);
    // A success becomes an empty error here, so a case that wrongly passes is reported as "ok"
    // against the expected refusal.
    EXPECT_EQ(Describe(r.ok() ? nullptr : r.error()), k.want);
  }
  model::CreateSiteParams absent = Counts(kManaged, "Absent", 0, 0, 14);
  // Leaving the counts out gets the same answer as giving zero for each of them.
  absent.CamerasCount.reset();
  auto r = Create(absent);
  EXPECT_EQ(Describe(r.ok() ? nullptr : r.error()), "400 all cameras count params can`t be zero");
  EXPECT_EQ(Count("SELECT count(*) FROM site"), before);
  EXPECT_TRUE(queue_->sent.empty());

  // A deleted site's name is free again; one count of 1 is enough.
  r = Create(Counts(kManaged, "Gone", 0, 1, 14));
  EXPECT_TRUE(r.ok()) << Describe(r.error());
}

// Eight threads create a site in one domain at once, and exactly one may win. Checking and
// inserting must therefore act as one step per domain, or two threads could both find the domain
// free.
TEST_F(SitesTest, ConcurrentCreationsGiveOneSite) {
  for (int round = 0; round < 6; ++round)
    for (const char* names : {"same", "differ"}) {
      SCOPED_TRACE(std::string(names) + " " + std::to_string(round));
      // Leaves no live site, so neither the guard nor the name check has anything to find when the
      // threads start.
      Run("UPDATE site SET history_time = now(), status = 'deleted'");
      // The counter ready is the starting gate, and ok counts the creations that succeeded.
      std::atomic<int> ok{0}, ready{0};
      std::vector<std::thread> ts;
      // The index is captured by value because the loop changes it while threads start. The rest
      // may be captured by reference, since the threads are joined before this round's variables
      // go.
      for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
          // With one shared name the name check alone could turn the losers away. With eight
          // different names it can't, so the guard on a domain that has a site in "creating" has
          // to do it.
          std::string name = std::string(names) == "same" ? "Twin" : "Twin" + std::to_string(i);
          auto c = s_.CreateContext();
          ++ready;
          while (ready.load() < 8) std::this_thread::yield();  // all start together
          if (svc_->CreateSite(*c, Counts(kManaged, name, 1, 0, 7)).ok()) ++ok;
        });
      for (auto& t : ts) t.join();
      EXPECT_EQ(ok.load(), 1);
      // Checks the table as well as the replies: a loser that was refused but left a live row
      // would raise this count.
      EXPECT_EQ(Count("SELECT count(*) FROM site WHERE history_time IS NULL"), 1);
    }
}

// The commands go out after the commit, so a failed one can't be rolled back and has to be undone
// by a second write. Creation, recreation and deletion are each tried.
TEST_F(SitesTest, FailedPublishIsUndone) {
  queue_->fail_all = true;
  auto r = Create(Counts(kManaged, "North", 1, 0, 7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stan: connection closed");
  // A new site has no earlier state to return to, so it is marked deleted and stays in the table
  // as history.
  EXPECT_EQ(Count("SELECT count(*) FROM site WHERE status = 'deleted' AND history_time IS NOT NULL"), 1);

  int64_t nc = Put(kManaged, "nc", "not_created");
  // Recreation clears the error fields, so they are filled here to see that undoing it brings them
  // back.
  Run(core::Sprintf("UPDATE site SET error_key = 'k', error_description = 'd' WHERE id = %d", nc));
  std::string row = Row(nc);
  model::CreateSiteParams p = Counts(kManaged, "ignored", 3, 3, 28);
  core::Error e = In([&](model::TVCContext& c) { return svc_->RecreateSite(c, nc, p); });
  EXPECT_EQ(Describe(e), "plain stan: connection closed");
  // The queue saw "creating", so the change really was committed and the equal row below is the
  // result of writing it back.
  EXPECT_EQ(queue_->status_at_publish.back(), "creating");
  EXPECT_EQ(Row(nc), row);

  // The same row is used again, now active, for the deletion. Its new text is taken first because
  // the status has changed.
  Run(core::Sprintf("UPDATE site SET status = 'active' WHERE id = %d", nc));
  row = Row(nc);
  EXPECT_EQ(Describe(Delete(nc)), "plain stan: connection closed");
  EXPECT_EQ(queue_->status_at_publish.back(), "deleting");
  EXPECT_EQ(Row(nc), row);
}

// In an operation on a whole domain each site stands alone once its command goes out: a failed
// command undoes that site, the others go on, and the caller still gets success.
TEST_F(SitesTest, DomainWideWritesBackOnlyTheFailingSite) {
  int64_t a = Put(kManaged, "a", "active"), b = Put(kManaged, "b", "error"), c = Put(kManaged, "c", "not_created");
  queue_->fail_for = {a};
  std::string row_a = Row(a);
  EXPECT_EQ(Describe(In([&](model::TVCContext& x) { return svc_->DeleteDomainSites(x, kManaged); })), "ok");
  // Site a was already committed as "deleting" when its command failed, so its whole former row
  // has to come back.
  EXPECT_EQ(Row(a), row_a);
  EXPECT_EQ(Status(b), "deleting");
  // A site that was not created has no node to remove, so it goes to "deleted" at once.
  EXPECT_EQ(Status(c), "deleted");
  ASSERT_EQ(queue_->sent.size(), 2u);  // none for the site never created
  // Entry 0 is the failed command for a, so the one for b is entry 1.
  EXPECT_EQ(queue_->sent[1].Command, "delete");
  EXPECT_EQ(queue_->sent[1].SiteID, b);
  // Emptied once for the whole call and not once per site, even though a is back to "active".
  EXPECT_EQ(sync_->emptied, std::vector<int64_t>{kManaged});

  // The switch runs in the other domain, where the sites left over from the deletion can't take
  // part.
  int64_t x = Put(kOther, "x", "active"), y = Put(kOther, "y", "active");
  queue_->fail_for = {y};
  queue_->sent.clear();
  EXPECT_EQ(Describe(In([&](model::TVCContext& t) { return svc_->SwitchDomainSites(t, kOther, "deactivate"); })), "ok");
  EXPECT_EQ(Status(x), "deactivating");
  EXPECT_EQ(Status(y), "active");
  ASSERT_EQ(queue_->sent.size(), 2u);
  EXPECT_EQ(queue_->sent[0].Command, "deactivate");
  // The event goes out twice, as the command and as the switch status. Other commands, such as the
  // creation in the first test, leave the switch status empty.
  EXPECT_EQ(queue_->sent[0].SwitchStatus, "deactivate");
}

// One site in a status that can't be deleted refuses the call for the whole domain. The active
// site a must be untouched even though it has the lower id and could be deleted by itself.
TEST_F(SitesTest, DeleteDomainSitesRefusalChangesNothing) {
  int64_t a = Put(kManaged, "a", "active"), n = Put(kManaged, "n", "not_active");
  std::string ra = Row(a), rn = Row(n);
  // The reply names the site that stood in the way. DeleteSite gives the same key without a
  // siteId, as its caller already knows the site.
  EXPECT_EQ(Describe(In([&](model::TVCContext& x) { return svc_->DeleteDomainSites(x, kManaged); })),
            "400 the operation is not available for the current site status siteId=" + std::to_string(n));
  EXPECT_EQ(Row(a), ra);
  EXPECT_EQ(Row(n), rn);
  EXPECT_TRUE(queue_->sent.empty());
  EXPECT_TRUE(sync_->emptied.empty());
  // Without live sites nothing at all happens.
  EXPECT_EQ(Describe(In([&](model::TVCContext& x) { return svc_->DeleteDomainSites(x, kOther); })), "ok");
  EXPECT_TRUE(sync_->emptied.empty());
}

TEST_F(SitesTest, DeleteSite) {
  // One site for each way a deletion can go: at once without a command, with a command, or
  // refused.
  int64_t nc = Put(kManaged, "nc", "not_created"), act = Put(kManaged, "act", "active"),
          err = Put(kManaged, "err", "error"), off = Put(kManaged, "off", "not_active");

  EXPECT_EQ(Describe(Delete(nc)), "ok");
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM site WHERE id = %d AND status = 'deleted' AND history_time "
                                "IS NOT NULL",
                                nc)),
            1);
  EXPECT_TRUE(queue_->sent.empty());
  EXPECT_TRUE(sync_->emptied.empty());  // active and error sites remain

  // "not_active" does not allow deletion, and the row stays as it was.
  EXPECT_EQ(Describe(Delete(off)), "400 the operation is not available for the current site status");
  EXPECT_EQ(Status(off), "not_active");
  EXPECT_EQ(Describe(Delete(404)), "400 site with id [404] not exist");

  EXPECT_EQ(Describe(Delete(act)), "ok");
  EXPECT_EQ(Status(act), "deleting");
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Command, "delete");
  // The command names the node of another usable site in the domain. That is the one in error,
  // since "off" is not active.
  EXPECT_EQ(queue_->sent[0].VMSExistNodeName, "Node-err");
  EXPECT_TRUE(sync_->emptied.empty());
  // The guard holds while one site of the domain is deleting.
  EXPECT_EQ(Describe(Delete(err)), "400 sites with ids: [" + std::to_string(act) + "] is modify now");

  // Stands in for the node's report that the deletion is done, which lifts the guard from the
  // domain.
  Run(core::Sprintf("UPDATE site SET status = 'deleted', history_time = now() WHERE id = %d", act));
  EXPECT_EQ(Describe(Delete(err)), "ok");
  EXPECT_EQ(Status(err), "deleting");
  // The site "off" is still live, but the reset looks at active and error sites, and err was the
  // last of these.
  EXPECT_EQ(sync_->emptied, std::vector<int64_t>{kManaged});
  // For the same reason no other node can be named: the node of a site that is not active is not
  // used.
  EXPECT_EQ(queue_->sent.back().VMSExistNodeName, "");
}

TEST_F(SitesTest, Switch) {
  int64_t a = Put(kManaged, "a", "active"), n = Put(kManaged, "n", "not_active");
  // Drops what was logged during the setup, so the text searched below comes from this one call.
  s_.sink->Clear();
  // A site that can't take the event is skipped and logged and does not refuse the call. This
  // differs from DeleteDomainSites, where one such site stops everything.
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SwitchDomainSites(c, kManaged, "deactivate"); })),
            "ok");
  EXPECT_EQ(Status(a), "deactivating");
  EXPECT_EQ(Status(n), "not_active");
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].SiteID, a);
  std::string log = s_.sink->Text();
  EXPECT_NE(log.find("failed switch site: forbidden event"), std::string::npos) << log;
  EXPECT_NE(log.find("\"currentStatus\":\"not_active\""), std::string::npos) << log;

  // An unknown event is refused by its name, whatever statuses the sites have.
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SwitchDomainSites(c, kManaged, "pause"); })),
            "400 bad.switch.event");
  // Switching a domain without sites is an error, while deleting the sites of such a domain
  // succeeds and does nothing.
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SwitchDomainSites(c, kOther, "activate"); })),
            "400 domain.has.no.sites");
}

// Each case puts one site in the status from, reports event for it and checks the resulting
// status, the error fields and history_time. For example, "creating" with "failed" gives
// "not_created", still live.
TEST_F(SitesTest, StatusReports) {
  struct Case {
    std::string from, event, key, desc;
    std::string want_status, want_err;
  } cases[] = {
      {"creating", "success", "", "", "active", "ok"},
      {"creating", "error", "vm.failed", "no capacity", "error", "ok"},
      {"active", "success", "", "", "active", "400 the operation is not available for the current site status"},
      {"deleting", "success", "", "", "deleted", "ok"},
      {"creating", "failed", "", "", "not_created", "ok"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from + " " + k.event);
    // Retires the previous case's site. Each case reuses the name "r" and needs a domain with no
    // other live site.
    Run("UPDATE site SET status = 'deleted', history_time = now() WHERE history_time IS NULL");
    int64_t id = Put(kManaged, "r", k.from);
    // An old error key must not outlive an accepted report: success clears it, and an error report
    // replaces it with its own.
    Run(core::Sprintf("UPDATE site SET error_key = 'old' WHERE id = %d", id));
    std::string before = Row(id);
    core::Error e = Report(id, k.event, k.key, k.desc);
    std::string got = Describe(e);
    // The refusal is the machine's own value, passed on unchanged.
    if (k.want_err != "ok") {
      EXPECT_TRUE(e == ErrOperationNotAvailable);
      // A refused report leaves the whole row alone, the old error key included.
      EXPECT_EQ(Row(id), before);
      continue;
    }
    EXPECT_EQ(got, "ok");
    EXPECT_EQ(Status(id), k.want_status);
    // Both fields are joined into one string, such as "vm.failed|no capacity", or "<null>|<null>"
    // when the report carried no error.
    EXPECT_EQ(Text(core::Sprintf("SELECT coalesce(error_key, '<null>') || '|' || coalesce(error_description, "
                                 "'<null>') FROM site WHERE id = %d",
                                 id)),
              k.key.empty() ? "<null>|<null>" : k.key + "|" + k.desc);
    // Reaching "deleted" is what sets history_time; the other end statuses leave the site live.
    EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM site WHERE id = %d AND history_time IS NOT NULL", id)),
              k.want_status == "deleted" ? 1 : 0);
  }
  EXPECT_EQ(Describe(Report(404, "success")), "400 site with id: [404] not exist");
}

TEST_F(SitesTest, ReportedRecordNeverMovesAnotherRow) {
  int64_t five = Put(kManaged, "five", "creating");
  int64_t nine = Put(kOther, "nine", "active");
  std::string nine_row = Row(nine);
  std::string five_node = Text(core::Sprintf("SELECT vms_node_name FROM site WHERE id = %d", five));
  // The record carries the id, domain and node of another site, while the event itself is about
  // five. The event's id has to decide which row is written.
  Site current;
  current.ID = nine;
  current.DomainID = kOther;
  current.Name = "renamed";
  current.VMSNodeName = "Node-elsewhere";
  current.ArchiveDepth = 28;
  current.CountCamerasWithFace = 4;
  current.Status = "active";
  EXPECT_EQ(Describe(Report(five, "success", "", "", current)), "ok");
  EXPECT_EQ(Row(nine), nine_row);
  // Name, depth and face count come from the record. The domain and the node name stay those of
  // the stored row, so 7 and Node-five remain although the record says 8 and Node-elsewhere.
  EXPECT_EQ(Text(core::Sprintf("SELECT name || '|' || domain_id || '|' || vms_node_name || '|' || archive_depth || "
                               "'|' || count_cams_with_face || '|' || status FROM site WHERE id = %d",
                               five)),
            "renamed|7|" + five_node + "|28|4|active");
}

TEST_F(SitesTest, RecreateAndSmallReads) {
  int64_t nc = Put(kManaged, "nc", "not_created");
  // A creation time far in the past makes the rewrite visible: recreation must move it beyond
  // 2021, and it must clear the error key too.
  Run(core::Sprintf("UPDATE site SET error_key = 'k', create_time = '2020-01-01Z' WHERE id = %d", nc));
  // The name in the request is not taken over; the row stays "nc" while the depth 28 and the two
  // face cameras are stored.
  model::CreateSiteParams p = Counts(kManaged, "ignored", 2, 0, 28);
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->RecreateSite(c, nc, p); })), "ok");
  EXPECT_EQ(Text(core::Sprintf("SELECT status || '|' || coalesce(error_key, '<null>') || '|' || name || '|' || "
                               "archive_depth || '|' || count_cams_with_face || '|' || (create_time > '2021-01-01Z') "
                               "FROM site WHERE id = %d",
                               nc)),
            "creating|<null>|nc|28|2|true");
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Command, "create");
  // The node keeps the name it was first given, so the second attempt is for the same node.
  EXPECT_EQ(queue_->sent[0].VMSNodeName, "Node-nc");

  // An active site can't be recreated, which is allowed after a creation that did not succeed.
  int64_t act = Put(kOther, "act", "active");
  EXPECT_EQ(
      Describe(In([&](model::TVCContext& c) { return svc_->RecreateSite(c, act, Counts(kOther, "x", 1, 0, 7)); })),
      "400 the operation is not available for the current site status");
  EXPECT_EQ(
      Describe(In([&](model::TVCContext& c) { return svc_->RecreateSite(c, 404, Counts(kOther, "x", 1, 0, 7)); })),
      "400 site with id: [404] not exist");

  auto found = In([&](model::TVCContext& c) { return svc_->FindSiteByID(c, act); });
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->Name, "act");
  EXPECT_EQ((*found)->Status, "active");
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SetSiteStatus(c, act, "creating"); })), "ok");
  EXPECT_EQ(Status(act), "creating");  // no machine asked
  // An id that matches no site is an error here and not a silent update of zero rows.
  EXPECT_NE(Describe(In([&](model::TVCContext& c) { return svc_->SetSiteStatus(c, 404, "x"); })), "ok");
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->DeleteSiteByID(c, act); })), "ok");
  found = In([&](model::TVCContext& c) { return svc_->FindSiteByID(c, act); });
  ASSERT_TRUE(found.ok());
  // A site that is not found is a success without a value. Callers must test both levels before
  // reading it.
  EXPECT_FALSE(found->has_value());

  auto list = In([&](model::TVCContext& c) { return svc_->ListSitesByDomainID(c, kOnSite); });
  EXPECT_EQ(Describe(list.ok() ? nullptr : list.error()), "400 domain with id: 9 is not virtual");
  // Inserted in reverse order of name, so that "a2" coming first shows that the list is sorted by
  // name and not by id.
  Put(kOther, "b2", "active");
  Put(kOther, "a2", "active");
  // Count runs the insert and returns the id of the new group, which the streams need as their
  // parent.
  int64_t g = Count(core::Sprintf(
      "INSERT INTO site_camera_groups (site_id, cameras_count, percent_records_per_day) SELECT id, 3, 40 FROM site "
      "WHERE name = 'a2' RETURNING id"));
  Run(
      core::Sprintf("INSERT INTO site_camera_group_streams (camera_group_id, resolution, fps, codec, bitrate, "
                    "detectors) VALUES (%d, '1920x1080', 25, 'H264', 2.5, '{detector.embedded}'), "
                    "(%d, '640x480', 12, 'MJPEG', 1.1, NULL)",
                    g, g));
  list = In([&](model::TVCContext& c) { return svc_->ListSitesByDomainID(c, kOther); });
  ASSERT_TRUE(list.ok()) << Describe(list.error());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "a2");
  ASSERT_TRUE((*list)[0].CameraGroups.has_value());
  ASSERT_EQ((*list)[0].CameraGroups->size(), 1u);
  const auto& grp = (*list)[0].CameraGroups->front();
  EXPECT_EQ(grp.CamerasCount, 3);
  EXPECT_EQ(grp.PercentRecordsPerDay, 40);
  ASSERT_TRUE(grp.Streams.has_value());
  ASSERT_EQ(grp.Streams->size(), 2u);
  // A detector array comes back as a list, while NULL in the second stream comes back as no value
  // and not as an empty list.
  EXPECT_EQ((*grp.Streams)[0].Detectors, std::optional<std::vector<std::string>>({"detector.embedded"}));
  EXPECT_EQ((*grp.Streams)[1].Codec, "MJPEG");
  EXPECT_FALSE((*grp.Streams)[1].Detectors.has_value());
  // A site without groups has an empty list of groups, which differs from the groups not having
  // been loaded.
  ASSERT_TRUE((*list)[1].CameraGroups.has_value());
  EXPECT_TRUE((*list)[1].CameraGroups->empty());
  auto with = In([&](model::TVCContext& c) { return svc_->FindSiteWithPlatformByID(c, grp.SiteID); });
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(with->has_value());
  ASSERT_TRUE((*with)->CameraGroups.has_value());
  EXPECT_EQ((*with)->CameraGroups->front().Streams->size(), 2u);
}

TEST_F(SitesTest, UpdateByCounts) {
  // Starts with 4 face cameras, and the next statement adds 3 trackers and sets the depth to 14.
  // The expected growth below is worked out from these 7 cameras.
  int64_t id = Put(kManaged, "grow", "active", 4);
  Run(core::Sprintf("UPDATE site SET count_cams_with_tracker = 3, archive_depth = 14 WHERE id = %d", id));
  auto update = [&](const model::UpdateSiteParams& b) {
    return In([&](model::TVCContext& c) { return svc_->UpdateSite(c, id, b); });
  };
  // Stands in for the node's success report. Without it the site would stay "updating" and refuse
  // the next update.
  auto active = [&] { Run(core::Sprintf("UPDATE site SET status = 'active' WHERE id = %d", id)); };

  // Shrinking is refused with nothing written.
  std::string row = Row(id);
  model::UpdateSiteParams b;
  // Two face cameras against the stored four: the capacity of a site may grow or stay the same but
  // not shrink.
  b.CamerasCount = model::SiteCamerasCount{.WithFaceDetector = 2};
  auto r = update(b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Describe(r.error()), "400 error.field.value.must.be.greater.than");
  EXPECT_EQ(core::errors::As<util::HTTPError>(r.error())->Description,
            "param [count_cams_with_face] with value [2] must be more that actual [4]");
  EXPECT_EQ(Row(id), row);
  EXPECT_TRUE(queue_->sent.empty());

  // Nothing to set: the stored site, no write, no command.
  r = update(model::UpdateSiteParams{.Name = std::string("grow")});
  ASSERT_TRUE(r.ok()) << Describe(r.error());
  EXPECT_EQ(r->Status, "active");
  EXPECT_EQ(Row(id), row);
  EXPECT_TRUE(queue_->sent.empty());

  // Growth: the whole new CPU, the archive's growth, the new span; equal counts are written.
  b.CamerasCount = model::SiteCamerasCount{.WithFaceDetector = 4, .WithTracker = 5};
  r = update(b);
  ASSERT_TRUE(r.ok()) << Describe(r.error());
  EXPECT_EQ(r->Status, "updating");
  EXPECT_EQ(r->CountCamerasWithTracker, 5);
  EXPECT_EQ(Status(id), "updating");
  ASSERT_EQ(queue_->sent.size(), 1u);
  const auto& m = queue_->sent[0];
  EXPECT_EQ(m.Command, "update");
  ASSERT_TRUE(m.Resources.has_value());
  // CPU is sent as the new total and not as the difference: 5060 + 3630 = 8690.
  EXPECT_EQ(m.Resources->CPUMHZ, 4 * 1265 + 5 * 726);
  // The archive is sent as growth: the cameras go from 7 to 9, so 14 days * 2 more cameras * 35 =
  // 980.
  EXPECT_EQ(m.Resources->ArchiveSize, 14 * 2 * 35);
  EXPECT_EQ(m.Resources->PortSpan, 30 + 2 + 18 + 3);
  EXPECT_EQ(m.ArchiveDepth, 0);  // unchanged depth
  ASSERT_TRUE(m.CurrentSite.has_value());
  // The command carries the site as it was before the update, with its former status and its 3
  // trackers.
  EXPECT_EQ(m.CurrentSite->Status, "active");
  EXPECT_EQ(m.CurrentSite->CountCamerasWithTracker, 3);
  // The group and new names are filled for a rename, and this update has none.
  EXPECT_EQ(m.VMSGroupName, "");
  EXPECT_EQ(m.VMSNodeFriendlyNewName, "");
  EXPECT_EQ(queue_->status_at_publish[0], "updating");

  // A modifying status refuses further updates.
  EXPECT_EQ(Describe(update(b).error()), "400 the operation is not available for the current site status");

  // A deeper archive and a new name travel; a failed command puts the row back.
  active();
  row = Row(id);
  model::UpdateSiteParams deeper;
  deeper.ArchiveDepth = 28;
  deeper.Name = "grown";
  r = update(deeper);
  ASSERT_TRUE(r.ok()) << Describe(r.error());
  // The depth goes out as the new value 28, while the archive size below covers the growth: 14
  // more days * 9 cameras * 35 = 4410.
  EXPECT_EQ(queue_->sent.back().ArchiveDepth, 28);
  EXPECT_EQ(queue_->sent.back().VMSGroupName, "grow");
  EXPECT_EQ(queue_->sent.back().VMSGroupNewName, "grown");
  EXPECT_EQ(queue_->sent.back().VMSNodeFriendlyNewName, "grown");
  EXPECT_EQ(queue_->sent.back().Resources->ArchiveSize, 14 * (4 + 5) * 35);

  active();
  row = Row(id);
  queue_->fail_all = true;
  // A new description alone is enough to move the status and send a command, so it can also fail
  // and has to be undone.
  EXPECT_EQ(Describe(update(model::UpdateSiteParams{.Description = std::string("x")}).error()),
            "plain stan: connection closed");
  EXPECT_EQ(Row(id), row);
  queue_->fail_all = false;

  Put(kManaged, "other", "active");
  EXPECT_EQ(Describe(update(model::UpdateSiteParams{.Name = std::string("other")}).error()),
            "400 site with name: [other] already exist for [7] domain");
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->UpdateSite(c, 404, b); }).error()),
            "400 site with id: [404] not exist");
}

// Object counts per domain and node, as the synchronizer answers them.
class ScriptedSync : public model::testsupport::ConfigSyncServiceStub {
 public:
  core::Result<std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>>> GetVMSObjectsAmount(
      const ctx::Context&, const std::vector<int64_t>& ids, const std::vector<std::string>& include) override {
    // The arguments are kept even when the call is told to fail, so a test can check what was
    // asked in either case.
    asked_ids = ids;
    asked_include = include;
    if (fail) return core::errors::New("synchronizer unreachable");
    return answer;
  }
  std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>> answer;
  std::vector<int64_t> asked_ids;
  std::vector<std::string> asked_include;
  bool fail = false;
};

TEST_F(SitesTest, CameraCountWatch) {
  auto sync = std::make_shared<ScriptedSync>();
  // The service already exists by now. It takes its collaborators from the context that In makes
  // for each call, so a slot may still be changed here.
  s_.slots.ConfigSyncService = sync;
  int64_t id = Put(kManaged, "w", "active", 6);
  Run(core::Sprintf("UPDATE site SET count_cams_with_tracker = 4 WHERE id = %d", id));  // 10 in all
  // The call names the domain and not the site; the service finds the sites and matches their
  // nodes in the answer.
  auto watch = [&] {
    return Describe(In([&](model::TVCContext& c) { return svc_->HandleDomainsVMSObjectsChange(c, kManaged); }));
  };
  auto limit = [&] {
    return Text(
        core::Sprintf("SELECT coalesce(objects_limit_exceeded_time::text, '<null>') FROM site WHERE id = %d", id));
  };
  auto cams = [&](std::optional<int64_t> n) {
    // The key has to equal the node name that Put gave the site "w", or the site counts as missing
    // from the answer.
    sync->answer.clear();
    if (n) sync->answer[kManaged]["Node-w"] = model::VMSObjectsAmount{.Cameras = *n};
  };
  // Eleven cameras against the ten the site was sized for: one too many, so the time is set.
  cams(11);
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(sync->asked_ids, std::vector<int64_t>{kManaged});
  EXPECT_EQ(sync->asked_include, std::vector<std::string>{"cameras"});
  std::string first = limit();
  EXPECT_NE(first, "<null>");
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(limit(), first);  // set once, kept
  // Exactly at the limit is not over it, so the mark is cleared.
  cams(10);
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(limit(), "<null>");
  cams(12);
  EXPECT_EQ(watch(), "ok");
  EXPECT_NE(limit(), "<null>");
  // An answer without the node clears a mark that is set, just as a low count does. The 12 cameras
  // above make sure there is one to clear.
  cams(std::nullopt);  // the node is not in the answer
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(limit(), "<null>");
  sync->fail = true;
  EXPECT_EQ(watch(), "plain synchronizer unreachable");
}

}  // namespace
}  // namespace local_tarvocloud::service::customer

namespace local_tarvocloud::service::customer {
namespace {

// Sizes a site by what it has: the percent from its groups' cameras, the archive from its
// depth; fails when told to. Keeps every site it was asked about.
class RecordingCalculator : public model::testsupport::CalculatorServiceStub {
 public:
  core::Result<model::SiteResourcesSupervisor> CalculateResources(const ctx::Context&, const Site& s) override {
    // Kept before the failure is decided, so an empty list means that sizing was not reached at
    // all.
    asked.push_back(s);
    if (fail) return core::errors::New("max CPU load per server exceeded");
    model::SiteResourcesSupervisor r;
    // A site without groups adds nothing. The sum of cameras makes a group that was lost or
    // counted twice visible in the command.
    for (const auto& g : s.CameraGroups.value_or(std::vector<model::SiteCameraGroup>{})) r.CPUPercent += g.CamerasCount;
    // A depth of 14 gives 1400 and a depth of 7 gives 700, so the growth between them is easy to
    // recognise.
    r.ArchiveSize = s.ArchiveDepth * 100;
    r.CPUMHZ = r.MemorySize = r.PortSpan = 1;  // never passed on by an update
    return r;
  }
  std::vector<Site> asked;
  bool fail = false;
};

// An empty id asks for a new stream, and a given one names a stored stream. All streams get the
// same detector, since these tests do not vary it.
model::SiteStreamParams Stream(std::optional<int64_t> id, const std::string& res, int64_t fps, const std::string& codec,
                               double bitrate) {
  return {.Bitrate = bitrate,
          .CodecName = codec,
          .Detectors = std::vector<std::string>{"detector.embedded"},
          .Fps = fps,
          .ID = id,
          .Resolution = res};
}

// Adds the calculator to the base fixture, for sites that are described by camera groups and
// streams and not by plain counts.
class PlatformSitesTest : public SitesTest {
 protected:
  void SetUpDatabase() override {
    SitesTest::SetUpDatabase();
    s_.slots.CalculatorService = calc_;
  }
  // Two groups of one stream each, created through the service and reported active.
  Site Created() {
    model::CalcSiteParams p;
    p.DomainID = kManaged;
    p.Name = "plat";
    p.ArchiveDepth = 7;
    p.Cameras = {{.CameraCount = 3, .PercentRecordsPerDay = 50, .Streams = {Stream({}, "1920x1080", 25, "H265", 1.1)}},
                 {.CameraCount = 2, .PercentRecordsPerDay = 100, .Streams = {Stream({}, "640x480", 12, "MJPEG", 2)}}};
    auto s = In([&](model::TVCContext& c) { return svc_->CreateSiteWithPlatform(c, p); });
    EXPECT_TRUE(s.ok()) << Describe(s.error());
    // On failure the caller gets a site with id 0, which the tests check before they use its
    // groups.
    if (!s.ok()) return {};
    // Moves the stored site from "creating" to "active", so that it can be updated. The site
    // returned is still the reply to the creation and shows the earlier status.
    EXPECT_FALSE(Report(s->ID, "success"));
    // Forgets what the creation itself sent and asked, so that a test counts its own calls from
    // zero.
    queue_->sent.clear();
    queue_->status_at_publish.clear();
    calc_->asked.clear();
    return *s;
  }
  // The site's groups and streams, to tell that none moved.
  std::string Groups(int64_t site) {
    // Gives "group:cameras:share/stream,resolution,fps,codec,bitrate", with ";" between streams
    // and a space between groups, both in order of id. The inner coalesce matters: without it a
    // group with no streams would turn to NULL and string_agg would drop it from the text.
    return Text(core::Sprintf(
        "SELECT coalesce(string_agg(g.id || ':' || g.cameras_count || ':' || g.percent_records_per_day || '/' || "
        "coalesce((SELECT string_agg(s.id || ',' || s.resolution || ',' || s.fps || ',' || s.codec || ',' || "
        "s.bitrate, "
        "';' ORDER BY s.id) FROM site_camera_group_streams s WHERE s.camera_group_id = g.id), ''), ' ' ORDER BY g.id), "
        "'') FROM site_camera_groups g WHERE g.site_id = %d",
        site));
  }
  core::Result<Site> Update(int64_t id, const model::CalcSiteParams& p) {
    return In([&](model::TVCContext& c) { return svc_->UpdateSiteWithPlatform(c, id, p); });
  }
  std::shared_ptr<RecordingCalculator> calc_ = std::make_shared<RecordingCalculator>();
};

TEST_F(PlatformSitesTest, CreateStoresGroupsAndStreamsAndCommandsTheCalculatedResources) {
  model::CalcSiteParams p;
  p.DomainID = kManaged;
  p.Name = "plat";
  p.ArchiveDepth = 14;
  // The share is left out, and a new group then stores 0, as the text "%d:3:0/" below expects.
  p.Cameras = {{.CameraCount = 3, .ID = 99, .Streams = {Stream({}, "1920x1080", 25, "H264", 2)}}};
  auto s = In([&](model::TVCContext& c) { return svc_->CreateSiteWithPlatform(c, p); });
  ASSERT_TRUE(s.ok()) << Describe(s.error());
  EXPECT_EQ(s->Status, "creating");
  ASSERT_TRUE(s->CameraGroups.has_value());
  ASSERT_EQ(s->CameraGroups->size(), 1u);
  const auto& g = s->CameraGroups->front();
  EXPECT_NE(g.ID, 99);  // the request's id is not the group's
  EXPECT_EQ(g.SiteID, s->ID);
  ASSERT_EQ(g.Streams->size(), 1u);
  EXPECT_EQ(g.Streams->front().CameraGroupID, g.ID);
  EXPECT_EQ(Groups(s->ID), core::Sprintf("%d:3:0/%d,1920x1080,25,H264,2", g.ID, g.Streams->front().ID));
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Command, "create");
  EXPECT_EQ(queue_->sent[0].ArchiveDepth, 14);
  EXPECT_EQ(queue_->sent[0].CloudDomainToken, "token-of-7");
  // The calculator's figures are passed on in full for a new site: 3 for its three cameras and 14
  // * 100 = 1400 for the archive.
  EXPECT_EQ(queue_->sent[0].Resources->CPUPercent, 3);
  EXPECT_EQ(queue_->sent[0].Resources->ArchiveSize, 1400);
  EXPECT_EQ(queue_->status_at_publish[0], "creating");  // sent after the commit

  // A second one by the same name is refused; a refused calculation removes the new site.
  auto again = In([&](model::TVCContext& c) { return svc_->CreateSiteWithPlatform(c, p); });
  EXPECT_EQ(Describe(again.ok() ? nullptr : again.error()),
            "400 sites with ids: [" + std::to_string(s->ID) + "] is modify now");
  // Lifts the guard, so that the next creations get as far as sizing and sending.
  ASSERT_FALSE(Report(s->ID, "success"));
  p.Name = "plat2";
  calc_->fail = true;
  auto refused = In([&](model::TVCContext& c) { return svc_->CreateSiteWithPlatform(c, p); });
  EXPECT_EQ(Describe(refused.ok() ? nullptr : refused.error()), "plain max CPU load per server exceeded");
  // Sizing runs after the site is stored, so a refused one leaves a row marked deleted, as a
  // failed command does.
  EXPECT_EQ(Count("SELECT count(*) FROM site WHERE name = 'plat2' AND status = 'deleted' AND history_time IS NOT NULL"),
            1);
  calc_->fail = false;
  queue_->fail_all = true;
  p.Name = "plat3";
  auto unsent = In([&](model::TVCContext& c) { return svc_->CreateSiteWithPlatform(c, p); });
  EXPECT_EQ(Describe(unsent.ok() ? nullptr : unsent.error()), "plain stan: connection closed");
  EXPECT_EQ(Count("SELECT count(*) FROM site WHERE name = 'plat3' AND status = 'deleted'"), 1);
}

TEST_F(PlatformSitesTest, RefusedUpdatesStoreNothing) {
  Site s = Created();
  ASSERT_NE(s.ID, 0);
  const auto& g1 = s.CameraGroups->at(0);
  const auto& g2 = s.CameraGroups->at(1);
  int64_t st1 = g1.Streams->front().ID, st2 = g2.Streams->front().ID;
  // Repeats exactly what is stored, ids included, and would be accepted as it is. Each case below
  // changes one thing, so the refusal can come from nothing else.
  auto base = [&] {
    model::CalcSiteParams p;
    p.DomainID = kManaged;
    p.Name = "plat";
    p.ArchiveDepth = 7;
    p.Cameras = {{.CameraCount = 3,
                  .ID = g1.ID,
                  .PercentRecordsPerDay = 50,
                  .Streams = {Stream(st1, "1920x1080", 25, "H265", 1.1)}},
                 {.CameraCount = 2,
                  .ID = g2.ID,
                  .PercentRecordsPerDay = 100,
                  .Streams = {Stream(st2, "640x480", 12, "MJPEG", 2)}}};
    return p;
  };
  // The field change alters a fresh copy of the base request, and want is the whole refusal, with
  // the offered and the stored value where the check compares two.
  struct Case {
    const char* name;
    std::function<void(model::CalcSiteParams&)> change;
    std::string want;
  } cases[] = {
      {"depth left out", [](auto& p) { p.ArchiveDepth = 0; },
       "400 param [archive_depth] with value [0] must be more that actual [7]"},
      {"fewer groups", [](auto& p) { p.Cameras.pop_back(); },
       "400 new camera groups number is less than existing groups"},
      {"no stored group named",
       [](auto& p) {
         // The number of groups still matches, so the count check passes. Without ids both groups
         // would be new ones, and the stored ones would have no successor.
         for (auto& c : p.Cameras) c.ID.reset();
       },
       "400 existing camera group was deleted"},
      {"fewer cameras", [](auto& p) { p.Cameras[0].CameraCount = 2; },
       "400 param [cameras_count] with value [2] must be more that actual [3]"},
      {"lower share", [](auto& p) { p.Cameras[1].PercentRecordsPerDay = 99; },
       "400 param [percent_records_per_day] with value [99] must be more that actual [100]"},
      {"fewer streams", [](auto& p) { p.Cameras[0].Streams.clear(); },
       "400 new streams number is less than existing streams"},
      {"no stored stream named", [](auto& p) { p.Cameras[0].Streams[0].ID.reset(); },
       "400 existing stream was deleted"},
      {"lower fps", [](auto& p) { p.Cameras[0].Streams[0].Fps = 24; },
       "400 param [fps] with value [24] must be more that actual [25]"},
      {"lower bitrate", [](auto& p) { p.Cameras[1].Streams[0].Bitrate = 1.999999; },
       "400 param [bitrate] with value [1.999999] must be more that actual [2.000000]"},
      {"smaller resolution", [](auto& p) { p.Cameras[0].Streams[0].Resolution = "1280x720"; },
       "400 param [resolution] with value [1280x720] must be more that actual [1920x1080]"},
      {"H264 over MJPEG", [](auto& p) { p.Cameras[1].Streams[0].CodecName = "H264"; },
       "400 param [codec] with value [H264] must be more that actual [MJPEG]"},
  };
  // Taken once before the loop, so a change that slipped through in one case also fails the cases
  // after it.
  std::string row = Row(s.ID), groups = Groups(s.ID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = base();
    c.change(p);
    auto r = Update(s.ID, p);
    EXPECT_EQ(Describe(r.ok() ? nullptr : r.error()), c.want);
    EXPECT_EQ(Row(s.ID), row);
    EXPECT_EQ(Groups(s.ID), groups);
  }
  // The refusal is still the check's own error underneath.
  auto p = base();
  p.Cameras.pop_back();
  auto r = Update(s.ID, p);
  ASSERT_FALSE(r.ok());
  // The reply has a status and a text for the client, but callers can still recognise the cause by
  // its error value.
  EXPECT_TRUE(core::errors::Is(r.error(), ErrCameraGroupsNumberLess));
  EXPECT_TRUE(queue_->sent.empty());
  // The checks come before sizing, so a refused request does not reach the calculator.
  EXPECT_TRUE(calc_->asked.empty());
}

TEST_F(PlatformSitesTest, UpdateChangesNamedGroupsAddsNewOnesAndKeepsTheRest) {
  Site s = Created();
  ASSERT_NE(s.ID, 0);
  const auto& g1 = s.CameraGroups->at(0);
  const auto& g2 = s.CameraGroups->at(1);
  int64_t st1 = g1.Streams->front().ID;
  // Cuts off the first group at the space that separates groups. What is left is the text of group
  // 2, which has to turn up again unchanged after the update.
  std::string g2_before = Groups(s.ID).substr(Groups(s.ID).find(' ') + 1);
  model::CalcSiteParams p;
  p.DomainID = kManaged;
  p.Name = "renamed";
  p.ArchiveDepth = 14;
  // Group 1 by id: its stream grows (MJPEG over H265 and a capital X pass, the stored
  // single-precision 1.1 equals 1.1), a stream of another group is skipped, one is added;
  // an id the site has not is a new group; group 2 is left out and stays.
  p.Cameras = {
      {.CameraCount = 4,
       .ID = g1.ID,
       .Streams = {Stream(st1, "1920X1080", 30, "MJPEG", 1.1), Stream(g2.Streams->front().ID, "1x1", 1, "H264", 0),
                   Stream({}, "800x600", 5, "H264", 0.5)}},
      {.CameraCount = 6, .ID = 123456, .PercentRecordsPerDay = 10, .Streams = {Stream({}, "640x480", 5, "H264", 1)}}};
  auto r = Update(s.ID, p);
  ASSERT_TRUE(r.ok()) << Describe(r.error());
  EXPECT_EQ(r->Status, "updating");
  EXPECT_EQ(r->Name, "renamed");
  // Two stored groups and one new one: leaving group 2 out of the request does not remove it.
  ASSERT_EQ(r->CameraGroups->size(), 3u);
  std::string groups = Groups(s.ID);
  EXPECT_NE(groups.find(core::Sprintf("%d:4:50/%d,1920X1080,30,MJPEG,1.1;", g1.ID, st1)), std::string::npos)
      << groups;  // an absent share keeps the stored one
  EXPECT_NE(groups.find(",800x600,5,H264,0.5"), std::string::npos) << groups;
  EXPECT_NE(groups.find(g2_before), std::string::npos) << groups;
  // The group that came with the unknown id 123456 is stored with its 6 cameras and its share of
  // 10.
  EXPECT_NE(groups.find(":6:10/"), std::string::npos) << groups;
  // Sized before and after; the command carries the site as it was and the growth only.
  ASSERT_EQ(calc_->asked.size(), 2u);
  // The first question is about the site as stored and the second about the site as it will be.
  // The difference between the two answers gives the archive's growth.
  EXPECT_EQ(calc_->asked[0].CameraGroups->size(), 2u);
  EXPECT_EQ(calc_->asked[1].CameraGroups->size(), 3u);
  ASSERT_EQ(queue_->sent.size(), 1u);
  const auto& m = queue_->sent[0];
  EXPECT_EQ(m.Command, "update");
  EXPECT_EQ(queue_->status_at_publish[0], "updating");
  ASSERT_TRUE(m.CurrentSite.has_value());
  EXPECT_EQ(m.CurrentSite->Name, "plat");
  EXPECT_EQ(m.CurrentSite->CameraGroups->size(), 2u);
  EXPECT_EQ(m.VMSGroupName, "plat");
  EXPECT_EQ(m.VMSNodeFriendlyNewName, "renamed");
  EXPECT_EQ(m.ArchiveDepth, 14);
  // CPU is the whole new figure of 12 cameras, with the untouched group 2 included, and not the
  // difference from the former 5.
  EXPECT_EQ(m.Resources->CPUPercent, 4 + 2 + 6);
  // The archive is the difference alone: 1400 for the new depth less 700 for the old one.
  EXPECT_EQ(m.Resources->ArchiveSize, 700);
  // The calculator answers 1 for each of these, so a sum of zero shows that an update leaves them
  // out.
  EXPECT_EQ(m.Resources->CPUMHZ + m.Resources->MemorySize + m.Resources->PortSpan, 0);
}

TEST_F(PlatformSitesTest, AFailedSizingOrCommandPutsTheRowBack) {
  Site s = Created();
  ASSERT_NE(s.ID, 0);
  std::string row = Row(s.ID);
  model::CalcSiteParams p;
  p.DomainID = kManaged;
  p.Name = "plat";
  p.ArchiveDepth = 7;
  // The shares are left out, which keeps the stored 50 and 100 and so is not refused as a lower
  // share.
  p.Cameras = {{.CameraCount = 3, .ID = s.CameraGroups->at(0).ID, .Streams = {}},
               {.CameraCount = 2, .ID = s.CameraGroups->at(1).ID, .Streams = {}}};
  // Streams left out of a group are refused; with them given back the update passes.
  p.Cameras[0].Streams = {Stream(s.CameraGroups->at(0).Streams->front().ID, "1920x1080", 25, "H265", 1.1)};
  p.Cameras[1].Streams = {Stream(s.CameraGroups->at(1).Streams->front().ID, "640x480", 12, "MJPEG", 2)};
  calc_->fail = true;
  auto r = Update(s.ID, p);
  EXPECT_EQ(Describe(r.ok() ? nullptr : r.error()), "plain max CPU load per server exceeded");
  EXPECT_EQ(Row(s.ID), row);
  EXPECT_TRUE(queue_->sent.empty());
  calc_->fail = false;
  queue_->fail_all = true;
  // The same request gets as far as the queue this time. That also shows the status was put back,
  // since a site left in "updating" would refuse it.
  r = Update(s.ID, p);
  EXPECT_EQ(Describe(r.ok() ? nullptr : r.error()), "plain stan: connection closed");
  EXPECT_EQ(Row(s.ID), row);
}

TEST_F(PlatformSitesTest, MigrationMakesOneDefaultGroupPerDetectorKind) {
  // Three face cameras, and two with constant recording from the next statement, but no groups: a
  // site described by counts alone.
  int64_t id = Put(kManaged, "old", "active", 3);
  Run(core::Sprintf("UPDATE site SET count_cams_with_const_rec = 2 WHERE id = %d", id));
  ASSERT_FALSE(In([&](model::TVCContext& c) { return svc_->MigrateOldSiteResources(c, id); }));
  auto groups = Text(core::Sprintf(
      "SELECT string_agg(g.cameras_count || ':' || g.percent_records_per_day || '/' || s.resolution || ',' || s.fps || "
      "',' || s.codec || ',' || s.bitrate || ',' || array_to_string(s.detectors, '|'), ' ' ORDER BY g.id) FROM "
      "site_camera_groups g JOIN site_camera_group_streams s ON s.camera_group_id = g.id WHERE g.site_id = %d",
      id));
  // One group per kind that has cameras, each with a full share and one stream of the same default
  // shape. The kind with constant recording comes first and has the detector "None".
  EXPECT_EQ(groups, "2:100/1920x1080,25,H264,2,None 3:100/1920x1080,25,H264,2,detector.facial.recognition");
  EXPECT_EQ(Status(id), "updating");
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Command, "update");
  EXPECT_EQ(queue_->sent[0].ArchiveDepth, 0);  // the depth did not grow

  // Refusals: no live site; a status without the update.
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->MigrateOldSiteResources(c, 424242); })),
            "400 site with id: [424242] not exist");
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->MigrateOldSiteResources(c, id); })),
            "400 the operation is not available for the current site status");
  // A site without cameras gets no group.
  int64_t none = Put(kOther, "empty", "active", 0);
  ASSERT_FALSE(In([&](model::TVCContext& c) { return svc_->MigrateOldSiteResources(c, none); }));
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM site_camera_groups WHERE site_id = %d", none)), 0);
}

TEST_F(PlatformSitesTest, RecreateRewritesAFailedCreation) {
  model::CalcSiteParams p;
  p.DomainID = kManaged;
  p.Name = "again";
  p.ArchiveDepth = 7;
  p.Cameras = {{.CameraCount = 1, .Streams = {Stream({}, "640x480", 10, "H264", 1)}}};
  auto s = In([&](model::TVCContext& c) { return svc_->CreateSiteWithPlatform(c, p); });
  ASSERT_TRUE(s.ok()) << Describe(s.error());
  // Puts the site in the state a failed creation leaves, with an error key that the recreation
  // must clear.
  Run(core::Sprintf("UPDATE site SET status = 'not_created', error_key = 'node.failed' WHERE id = %d", s->ID));
  queue_->sent.clear();
  // Names the stored group and stream by id and raises the cameras from 1 to 2, so the group is
  // changed in place and not added a second time.
  p.Cameras = {{.CameraCount = 2,
                .ID = s->CameraGroups->front().ID,
                .Streams = {Stream(s->CameraGroups->front().Streams->front().ID, "640x480", 10, "H264", 1)}}};
  auto r = In([&](model::TVCContext& c) { return svc_->RecreateSiteWithPlatform(c, s->ID, p); });
  ASSERT_TRUE(r.ok()) << Describe(r.error());
  EXPECT_EQ(r->Status, "creating");
  EXPECT_FALSE(r->ErrorKey.has_value());
  EXPECT_EQ(r->CameraGroups->front().CamerasCount, 2);
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Command, "create");
  // Not from "creating".
  auto twice = In([&](model::TVCContext& c) { return svc_->RecreateSiteWithPlatform(c, s->ID, p); });
  EXPECT_EQ(Describe(twice.ok() ? nullptr : twice.error()),
            "400 sites with ids: [" + std::to_string(s->ID) + "] is modify now");
}

}  // namespace
}  // namespace local_tarvocloud::service::customer
