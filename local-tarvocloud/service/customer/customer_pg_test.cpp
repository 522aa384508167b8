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
  explicit RecordingQueue(db::Pool& pool) : pool_(pool) {}
  core::Error PublishSiteModify(const ctx::Context&, const SiteModifyMessage& m) override {
    std::string status;
    EXPECT_FALSE(pool_.QueryRow("SELECT status FROM site WHERE id = $1", m.SiteID).Scan(status));
    std::lock_guard l(mu);
    sent.push_back(m);
    status_at_publish.push_back(status);
    if (fail_all || fail_for.count(m.SiteID)) return core::errors::New("stan: connection closed");
    return nullptr;
  }
  std::mutex mu;
  std::vector<SiteModifyMessage> sent;
  std::vector<std::string> status_at_publish;
  bool fail_all = false;
  std::set<int64_t> fail_for;

 private:
  db::Pool& pool_;
};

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
  std::string GenerateDomainToken(const model::Domain& d) override { return "token-of-" + std::to_string(d.ID); }
};

// The reply's status and key (and values), or "plain <text>", or "ok".
std::string Describe(const core::Error& err) {
  if (!err) return "ok";
  if (const auto* h = core::errors::As<util::HTTPError>(err)) {
    std::string out = std::to_string(h->Code) + " " + h->Key;
    for (const auto& [k, v] : h->Values) out += " " + k + "=" + v;
    return out;
  }
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  return "plain " + err.Message();
}

constexpr int64_t kManaged = 7, kOther = 8, kOnSite = 9;

class SitesTest : public tctest::pg::DatabaseTest {
 protected:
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
  void Run(const std::string& sql) {
    auto r = s_.db->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    core::Error e = s_.db->QueryRow(sql).Scan(n);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string t;
    core::Error e = s_.db->QueryRow(sql).Scan(t);
    EXPECT_FALSE(e) << sql << ": " << e.Message();
    return t;
  }
  // The whole row, to tell that nothing of it moved.
  std::string Row(int64_t id) {
    return Text(core::Sprintf("SELECT row_to_json(s)::text FROM site s WHERE id = %d", id));
  }
  std::string Status(int64_t id) { return Text(core::Sprintf("SELECT status FROM site WHERE id = %d", id)); }
  // A site put straight into the table.
  int64_t Put(int64_t domain, const std::string& name, const std::string& status, int64_t face = 1) {
    return Count(
        core::Sprintf("INSERT INTO site (domain_id, name, status, vms_node_name, archive_depth, count_cams_with_face, "
                      "count_cams_with_tracker, count_cams_with_const_rec, count_cams_with_emd_detector) "
                      "VALUES (%d, '%s', '%s', 'Node-%s', 7, %d, 0, 0, 0) RETURNING id",
                      domain, name, status, name, face));
  }
  template <class F>
  auto In(F fn) {
    auto c = s_.CreateContext();
    return fn(*c);
  }
  static model::CreateSiteParams Counts(int64_t domain, const std::string& name, int64_t face, int64_t tracker,
                                        int64_t depth) {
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
  core::Error Report(int64_t id, const std::string& event, const std::string& key = "", const std::string& desc = "",
                     std::optional<Site> current = std::nullopt) {
    model::VSSASManagerSiteNodeStatusEvent e{
        .SiteID = id, .Event = event, .ErrorKey = key, .ErrorDescription = desc, .CurrentSite = current};
    return In([&](model::TVCContext& c) { return svc_->HandleSiteStatus(c, e); });
  }

  helper::testsupport::FakeServices s_;
  std::shared_ptr<RecordingQueue> queue_;
  std::shared_ptr<RecordingSync> sync_ = std::make_shared<RecordingSync>();
  std::shared_ptr<model::CustomerService> svc_;
};

TEST_F(SitesTest, CreateStoresCreatingAndCommandsAfterCommit) {
  auto r = Create(Counts(kManaged, "North", 10, 5, 14));
  ASSERT_TRUE(r.ok()) << Describe(r.error());
  EXPECT_EQ(r->Status, "creating");
  EXPECT_EQ(Status(r->ID), "creating");
  EXPECT_EQ(Text(core::Sprintf("SELECT vms_node_name FROM site WHERE id = %d", r->ID)), r->VMSNodeName);
  EXPECT_TRUE(r->VMSNodeName.ends_with("-7-" + std::to_string(r->ID))) << r->VMSNodeName;
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->status_at_publish[0], "creating");  // committed before it went out
  const SiteModifyMessage& m = queue_->sent[0];
  std::string j = json::Marshal(m);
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
    Run("UPDATE site SET history_time = now(), status = 'deleted' WHERE domain_id = 8");
    int64_t existing = Put(kOther, std::string("old-") + status, status);
    queue_->sent.clear();
    auto second = Create(Counts(kOther, std::string("new-") + status, 1, 0, 7));
    ASSERT_TRUE(second.ok()) << Describe(second.error());
    ASSERT_EQ(queue_->sent.size(), 1u);
    EXPECT_EQ(queue_->sent[0].VMSExistNodeName, std::string("Node-old-") + status);
    EXPECT_EQ(queue_->sent[0].CloudDomainToken, "");
    EXPECT_NE(json::Marshal(queue_->sent[0]).find(R"("wmsExistNodeName":"Node-old-)"), std::string::npos);
    Run(core::Sprintf("UPDATE site SET status = 'active' WHERE id = %d", second->ID));
    (void)existing;
  }
}

TEST_F(SitesTest, CreateRefusals) {
  Put(kOther, "busy", "creating");
  int64_t busy = Count("SELECT id FROM site WHERE name = 'busy'");
  Put(kManaged, "Taken", "active");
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
  int64_t before = Count("SELECT count(*) FROM site");
  for (const auto& k : cases) {
    auto r = Create(k.p);
    EXPECT_EQ(Describe(r.ok() ? nullptr : r.error()), k.want);
  }
  model::CreateSiteParams absent = Counts(kManaged, "Absent", 0, 0, 14);
  absent.CamerasCount.reset();
  auto r = Create(absent);
  EXPECT_EQ(Describe(r.ok() ? nullptr : r.error()), "400 all cameras count params can`t be zero");
  EXPECT_EQ(Count("SELECT count(*) FROM site"), before);
  EXPECT_TRUE(queue_->sent.empty());

  // A deleted site's name is free again; one count of 1 is enough.
  r = Create(Counts(kManaged, "Gone", 0, 1, 14));
  EXPECT_TRUE(r.ok()) << Describe(r.error());
}

TEST_F(SitesTest, ConcurrentCreationsGiveOneSite) {
  for (int round = 0; round < 6; ++round)
    for (const char* names : {"same", "differ"}) {
      SCOPED_TRACE(std::string(names) + " " + std::to_string(round));
      Run("UPDATE site SET history_time = now(), status = 'deleted'");
      std::atomic<int> ok{0}, ready{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
          std::string name = std::string(names) == "same" ? "Twin" : "Twin" + std::to_string(i);
          auto c = s_.CreateContext();
          ++ready;
          while (ready.load() < 8) std::this_thread::yield();  // all start together
          if (svc_->CreateSite(*c, Counts(kManaged, name, 1, 0, 7)).ok()) ++ok;
        });
      for (auto& t : ts) t.join();
      EXPECT_EQ(ok.load(), 1);
      EXPECT_EQ(Count("SELECT count(*) FROM site WHERE history_time IS NULL"), 1);
    }
}

TEST_F(SitesTest, FailedPublishIsUndone) {
  queue_->fail_all = true;
  auto r = Create(Counts(kManaged, "North", 1, 0, 7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "stan: connection closed");
  EXPECT_EQ(Count("SELECT count(*) FROM site WHERE status = 'deleted' AND history_time IS NOT NULL"), 1);

  int64_t nc = Put(kManaged, "nc", "not_created");
  Run(core::Sprintf("UPDATE site SET error_key = 'k', error_description = 'd' WHERE id = %d", nc));
  std::string row = Row(nc);
  model::CreateSiteParams p = Counts(kManaged, "ignored", 3, 3, 28);
  core::Error e = In([&](model::TVCContext& c) { return svc_->RecreateSite(c, nc, p); });
  EXPECT_EQ(Describe(e), "plain stan: connection closed");
  EXPECT_EQ(queue_->status_at_publish.back(), "creating");
  EXPECT_EQ(Row(nc), row);

  Run(core::Sprintf("UPDATE site SET status = 'active' WHERE id = %d", nc));
  row = Row(nc);
  EXPECT_EQ(Describe(Delete(nc)), "plain stan: connection closed");
  EXPECT_EQ(queue_->status_at_publish.back(), "deleting");
  EXPECT_EQ(Row(nc), row);
}

TEST_F(SitesTest, DomainWideWritesBackOnlyTheFailingSite) {
  int64_t a = Put(kManaged, "a", "active"), b = Put(kManaged, "b", "error"), c = Put(kManaged, "c", "not_created");
  queue_->fail_for = {a};
  std::string row_a = Row(a);
  EXPECT_EQ(Describe(In([&](model::TVCContext& x) { return svc_->DeleteDomainSites(x, kManaged); })), "ok");
  EXPECT_EQ(Row(a), row_a);
  EXPECT_EQ(Status(b), "deleting");
  EXPECT_EQ(Status(c), "deleted");
  ASSERT_EQ(queue_->sent.size(), 2u);  // none for the site never created
  EXPECT_EQ(queue_->sent[1].Command, "delete");
  EXPECT_EQ(queue_->sent[1].SiteID, b);
  EXPECT_EQ(sync_->emptied, std::vector<int64_t>{kManaged});

  int64_t x = Put(kOther, "x", "active"), y = Put(kOther, "y", "active");
  queue_->fail_for = {y};
  queue_->sent.clear();
  EXPECT_EQ(Describe(In([&](model::TVCContext& t) { return svc_->SwitchDomainSites(t, kOther, "deactivate"); })), "ok");
  EXPECT_EQ(Status(x), "deactivating");
  EXPECT_EQ(Status(y), "active");
  ASSERT_EQ(queue_->sent.size(), 2u);
  EXPECT_EQ(queue_->sent[0].Command, "deactivate");
  EXPECT_EQ(queue_->sent[0].SwitchStatus, "deactivate");
}

TEST_F(SitesTest, DeleteDomainSitesRefusalChangesNothing) {
  int64_t a = Put(kManaged, "a", "active"), n = Put(kManaged, "n", "not_active");
  std::string ra = Row(a), rn = Row(n);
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
  int64_t nc = Put(kManaged, "nc", "not_created"), act = Put(kManaged, "act", "active"),
          err = Put(kManaged, "err", "error"), off = Put(kManaged, "off", "not_active");

  EXPECT_EQ(Describe(Delete(nc)), "ok");
  EXPECT_EQ(Count(core::Sprintf("SELECT count(*) FROM site WHERE id = %d AND status = 'deleted' AND history_time "
                                "IS NOT NULL",
                                nc)),
            1);
  EXPECT_TRUE(queue_->sent.empty());
  EXPECT_TRUE(sync_->emptied.empty());  // active and error sites remain

  EXPECT_EQ(Describe(Delete(off)), "400 the operation is not available for the current site status");
  EXPECT_EQ(Status(off), "not_active");
  EXPECT_EQ(Describe(Delete(404)), "400 site with id [404] not exist");

  EXPECT_EQ(Describe(Delete(act)), "ok");
  EXPECT_EQ(Status(act), "deleting");
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Command, "delete");
  EXPECT_EQ(queue_->sent[0].VMSExistNodeName, "Node-err");
  EXPECT_TRUE(sync_->emptied.empty());
  // The guard holds while one site of the domain is deleting.
  EXPECT_EQ(Describe(Delete(err)), "400 sites with ids: [" + std::to_string(act) + "] is modify now");

  Run(core::Sprintf("UPDATE site SET status = 'deleted', history_time = now() WHERE id = %d", act));
  EXPECT_EQ(Describe(Delete(err)), "ok");
  EXPECT_EQ(Status(err), "deleting");
  EXPECT_EQ(sync_->emptied, std::vector<int64_t>{kManaged});
  EXPECT_EQ(queue_->sent.back().VMSExistNodeName, "");
}

TEST_F(SitesTest, Switch) {
  int64_t a = Put(kManaged, "a", "active"), n = Put(kManaged, "n", "not_active");
  s_.sink->Clear();
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SwitchDomainSites(c, kManaged, "deactivate"); })),
            "ok");
  EXPECT_EQ(Status(a), "deactivating");
  EXPECT_EQ(Status(n), "not_active");
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].SiteID, a);
  std::string log = s_.sink->Text();
  EXPECT_NE(log.find("failed switch site: forbidden event"), std::string::npos) << log;
  EXPECT_NE(log.find("\"currentStatus\":\"not_active\""), std::string::npos) << log;

  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SwitchDomainSites(c, kManaged, "pause"); })),
            "400 bad.switch.event");
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SwitchDomainSites(c, kOther, "activate"); })),
            "400 domain.has.no.sites");
}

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
    Run("UPDATE site SET status = 'deleted', history_time = now() WHERE history_time IS NULL");
    int64_t id = Put(kManaged, "r", k.from);
    Run(core::Sprintf("UPDATE site SET error_key = 'old' WHERE id = %d", id));
    std::string before = Row(id);
    core::Error e = Report(id, k.event, k.key, k.desc);
    std::string got = Describe(e);
    // The refusal is the machine's own value, passed on unchanged.
    if (k.want_err != "ok") {
      EXPECT_TRUE(e == ErrOperationNotAvailable);
      EXPECT_EQ(Row(id), before);
      continue;
    }
    EXPECT_EQ(got, "ok");
    EXPECT_EQ(Status(id), k.want_status);
    EXPECT_EQ(Text(core::Sprintf("SELECT coalesce(error_key, '<null>') || '|' || coalesce(error_description, "
                                 "'<null>') FROM site WHERE id = %d",
                                 id)),
              k.key.empty() ? "<null>|<null>" : k.key + "|" + k.desc);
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
  EXPECT_EQ(Text(core::Sprintf("SELECT name || '|' || domain_id || '|' || vms_node_name || '|' || archive_depth || "
                               "'|' || count_cams_with_face || '|' || status FROM site WHERE id = %d",
                               five)),
            "renamed|7|" + five_node + "|28|4|active");
}

TEST_F(SitesTest, RecreateAndSmallReads) {
  int64_t nc = Put(kManaged, "nc", "not_created");
  Run(core::Sprintf("UPDATE site SET error_key = 'k', create_time = '2020-01-01Z' WHERE id = %d", nc));
  model::CreateSiteParams p = Counts(kManaged, "ignored", 2, 0, 28);
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->RecreateSite(c, nc, p); })), "ok");
  EXPECT_EQ(Text(core::Sprintf("SELECT status || '|' || coalesce(error_key, '<null>') || '|' || name || '|' || "
                               "archive_depth || '|' || count_cams_with_face || '|' || (create_time > '2021-01-01Z') "
                               "FROM site WHERE id = %d",
                               nc)),
            "creating|<null>|nc|28|2|true");
  ASSERT_EQ(queue_->sent.size(), 1u);
  EXPECT_EQ(queue_->sent[0].Command, "create");
  EXPECT_EQ(queue_->sent[0].VMSNodeName, "Node-nc");

  int64_t act = Put(kOther, "act", "active");
  EXPECT_EQ(
      Describe(In([&](model::TVCContext& c) { return svc_->RecreateSite(c, act, Counts(kOther, "x", 1, 0, 7)); })),
      "400 the operation is not available for the current site status");
  EXPECT_EQ(
      Describe(In([&](model::TVCContext& c) { return svc_->RecreateSite(c, 404, Counts(kOther, "x", 1, 0, 7)); })),
      "400 site with id: [404] not exist");

  auto found = In([&](model::TVCContext& c) { return svc_->FindSiteByID(c, act); });
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Name, "act");
  EXPECT_EQ(found->Status, "active");
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->SetSiteStatus(c, act, "creating"); })), "ok");
  EXPECT_EQ(Status(act), "creating");  // no machine asked
  EXPECT_NE(Describe(In([&](model::TVCContext& c) { return svc_->SetSiteStatus(c, 404, "x"); })), "ok");
  EXPECT_EQ(Describe(In([&](model::TVCContext& c) { return svc_->DeleteSiteByID(c, act); })), "ok");
  found = In([&](model::TVCContext& c) { return svc_->FindSiteByID(c, act); });
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->ID, 0);

  auto list = In([&](model::TVCContext& c) { return svc_->ListSitesByDomainID(c, kOnSite); });
  EXPECT_EQ(Describe(list.ok() ? nullptr : list.error()), "400 domain with id: 9 is not virtual");
  Put(kOther, "b2", "active");
  Put(kOther, "a2", "active");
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
  EXPECT_EQ((*grp.Streams)[0].Detectors, std::optional<std::vector<std::string>>({"detector.embedded"}));
  EXPECT_EQ((*grp.Streams)[1].Codec, "MJPEG");
  EXPECT_FALSE((*grp.Streams)[1].Detectors.has_value());
  ASSERT_TRUE((*list)[1].CameraGroups.has_value());
  EXPECT_TRUE((*list)[1].CameraGroups->empty());
  auto with = In([&](model::TVCContext& c) { return svc_->FindSiteWithPlatformByID(c, grp.SiteID); });
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(with->CameraGroups.has_value());
  EXPECT_EQ(with->CameraGroups->front().Streams->size(), 2u);
}

TEST_F(SitesTest, UpdateByCounts) {
  int64_t id = Put(kManaged, "grow", "active", 4);
  Run(core::Sprintf("UPDATE site SET count_cams_with_tracker = 3, archive_depth = 14 WHERE id = %d", id));
  auto update = [&](const model::UpdateSiteParams& b) {
    return In([&](model::TVCContext& c) { return svc_->UpdateSite(c, id, b); });
  };
  auto active = [&] { Run(core::Sprintf("UPDATE site SET status = 'active' WHERE id = %d", id)); };

  // Shrinking is refused with nothing written.
  std::string row = Row(id);
  model::UpdateSiteParams b;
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
  EXPECT_EQ(m.Resources->CPUMHZ, 4 * 1265 + 5 * 726);
  EXPECT_EQ(m.Resources->ArchiveSize, 14 * 2 * 35);
  EXPECT_EQ(m.Resources->PortSpan, 30 + 2 + 18 + 3);
  EXPECT_EQ(m.ArchiveDepth, 0);  // unchanged depth
  ASSERT_TRUE(m.CurrentSite.has_value());
  EXPECT_EQ(m.CurrentSite->Status, "active");
  EXPECT_EQ(m.CurrentSite->CountCamerasWithTracker, 3);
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
  EXPECT_EQ(queue_->sent.back().ArchiveDepth, 28);
  EXPECT_EQ(queue_->sent.back().VMSGroupName, "grow");
  EXPECT_EQ(queue_->sent.back().VMSGroupNewName, "grown");
  EXPECT_EQ(queue_->sent.back().VMSNodeFriendlyNewName, "grown");
  EXPECT_EQ(queue_->sent.back().Resources->ArchiveSize, 14 * (4 + 5) * 35);

  active();
  row = Row(id);
  queue_->fail_all = true;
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
      const std::vector<int64_t>& ids, const std::vector<std::string>& include) override {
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
  s_.slots.ConfigSyncService = sync;
  int64_t id = Put(kManaged, "w", "active", 6);
  Run(core::Sprintf("UPDATE site SET count_cams_with_tracker = 4 WHERE id = %d", id));  // 10 in all
  auto watch = [&] {
    return Describe(In([&](model::TVCContext& c) { return svc_->HandleDomainsVMSObjectsChange(c, kManaged); }));
  };
  auto limit = [&] {
    return Text(
        core::Sprintf("SELECT coalesce(objects_limit_exceeded_time::text, '<null>') FROM site WHERE id = %d", id));
  };
  auto cams = [&](std::optional<int64_t> n) {
    sync->answer.clear();
    if (n) sync->answer[kManaged]["Node-w"] = model::VMSObjectsAmount{.Cameras = *n};
  };
  cams(11);
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(sync->asked_ids, std::vector<int64_t>{kManaged});
  EXPECT_EQ(sync->asked_include, std::vector<std::string>{"cameras"});
  std::string first = limit();
  EXPECT_NE(first, "<null>");
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(limit(), first);  // set once, kept
  cams(10);
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(limit(), "<null>");
  cams(12);
  EXPECT_EQ(watch(), "ok");
  EXPECT_NE(limit(), "<null>");
  cams(std::nullopt);  // the node is not in the answer
  EXPECT_EQ(watch(), "ok");
  EXPECT_EQ(limit(), "<null>");
  sync->fail = true;
  EXPECT_EQ(watch(), "plain synchronizer unreachable");
}

}  // namespace
}  // namespace local_tarvocloud::service::customer
