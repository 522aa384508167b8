// Sites created and reported "success" per second through the site service, beside the
// same statements and one publish of the same command issued directly on the same pool
// and the same streaming server. Compare the sites/s counters.
//
//   TC_PG_URL=... TC_NATS_URL=... TC_STAN_CLUSTER=...
//   build/local-tarvocloud/service/customer/local_tarvocloud_service_customer_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/service/customer/customer.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "platform/json/json.h"
#include "platform/queue/queue.h"
#include "testing/pg/pg.h"

namespace {

namespace model = local_tarvocloud::model;
namespace customer = local_tarvocloud::service::customer;

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// The command as the queue sends it: in its envelope, on "cloud.site.modify".
std::string Envelope(const model::SiteModifyMessage& m) {
  return R"({"requestId":"bench","payload":)" + json::Marshal(m) + "}";
}

class StanQueue : public model::testsupport::QueueServiceStub {
 public:
  explicit StanQueue(queue::Connection& c) : c_(c) {}
  core::Error PublishSiteModify(const ctx::Context&, const model::SiteModifyMessage& m) override {
    return c_.Publish("cloud.site.modify", Envelope(m));
  }

 private:
  queue::Connection& c_;
};

class TokenAuth : public local_tarvocloud::service::helper::testsupport::FakeAuthService {
 public:
  std::string GenerateDomainToken(const model::Domain&) override { return "token"; }
};

struct World {
  std::unique_ptr<tctest::pg::Database> db;
  std::unique_ptr<queue::Connection> conn;
  local_tarvocloud::service::helper::testsupport::FakeServices s;
  std::shared_ptr<model::CustomerService> svc = customer::NewCustomerService();
  core::Error Open(const char* id) {
    auto d = TC_TRY(tctest::pg::CloudDatabase());
    db = std::move(d);
    s.db = TC_TRY(db->NewPool());
    queue::ConnectOptions o;
    o.url = Env("TC_NATS_URL");
    o.cluster_id = Env("TC_STAN_CLUSTER");
    o.client_id = id;
    conn = TC_TRY(queue::Connect(o));
    s.slots.QueueService = std::make_shared<StanQueue>(*conn);
    s.slots.AuthService = std::make_shared<TokenAuth>();
    for (const char* q :
         {"INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
          "VALUES (1, 't', 'u@x', 'en', 'p', 's', now(), 'x', now())",
          "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) "
          "VALUES (7, 'm', 'k7', 'vms/managed', now(), 1, 0)"}) {
      auto r = s.db->Exec(q);
      if (!r.ok()) return r.error();
    }
    return nullptr;
  }
};

constexpr const char* kCols =
    "SELECT id, status, domain_id, archive_depth, name, description, contacts, address, error_key, "
    "error_description, vms_node_name, count_cams_with_face, count_cams_with_tracker, count_cams_with_const_rec, "
    "count_cams_with_emd_detector, count_cams_with_people_counter, count_cams_with_lpr, create_time, history_time, "
    "objects_limit_exceeded_time FROM site ";

model::CreateSiteParams Params(int64_t i) {
  model::CreateSiteParams p;
  p.DomainID = 7;
  p.Name = "site " + std::to_string(i);
  p.ArchiveDepth = 14;
  p.CamerasCount = model::SiteCamerasCount{.WithFaceDetector = 10, .WithTracker = 5};
  return p;
}

void BM_CreateSiteAndReport(benchmark::State& state) {
  World w;
  if (core::Error e = w.Open("bench-sites-service")) return state.SkipWithError(e.Message().c_str());
  int64_t i = 0;
  for (auto _ : state) {
    auto c = w.s.CreateContext();
    auto site = w.svc->CreateSite(*c, Params(++i));
    if (!site.ok()) return state.SkipWithError(site.error().Message().c_str());
    model::VSSASManagerSiteNodeStatusEvent e{.SiteID = site->ID, .Event = "success"};
    if (core::Error err = w.svc->HandleSiteStatus(*c, e)) return state.SkipWithError(err.Message().c_str());
  }
  state.counters["sites/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The statements the service issues, one by one on the pool, and the same publish.
void BM_SameStatementsDirect(benchmark::State& state) {
  World w;
  if (core::Error e = w.Open("bench-sites-direct")) return state.SkipWithError(e.Message().c_str());
  db::Pool& pool = *w.s.db;
  int64_t i = 0;
  auto fail = [&](const core::Error& e) { state.SkipWithError(e.Message().c_str()); };
  for (auto _ : state) {
    model::Site s;
    s.Name = "site " + std::to_string(++i);
    s.DomainID = 7;
    s.Status = "creating";
    s.ArchiveDepth = 14;
    s.CountCamerasWithFace = 10;
    s.CountCamerasWithTracker = 5;
    auto tx = pool.Begin();
    if (!tx.ok()) return fail(tx.error());
    db::Tx& t = **tx;
    auto must = [&](core::Result<db::Rows> r) -> bool {
      if (!r.ok()) fail(r.error());
      return r.ok();
    };
    if (!must(t.Query("SELECT * FROM domain WHERE id = $1 AND history_time IS NULL", s.DomainID))) return;
    if (!must(t.Query("SELECT pg_advisory_xact_lock($1)", s.DomainID))) return;
    if (!must(t.Query(std::string(kCols) + "WHERE domain_id = $1 AND history_time IS NULL AND status IN "
                                           "('creating','updating','deleting','activating','deactivating') LIMIT 1",
                      s.DomainID)))
      return;
    if (!must(t.Query(std::string(kCols) + "WHERE name = $1 AND domain_id = $2 AND history_time IS NULL", s.Name,
                      s.DomainID)))
      return;
    if (!must(t.Query(std::string(kCols) + "WHERE domain_id = $1 AND history_time IS NULL AND status = "
                                           "'active' LIMIT 1",
                      s.DomainID)))
      return;
    if (core::Error e =
            t.QueryRow("INSERT INTO site (name, status, domain_id, vms_node_name, archive_depth, "
                       "count_cams_with_face, count_cams_with_tracker, count_cams_with_const_rec, "
                       "count_cams_with_emd_detector) VALUES ($1, $2, $3, '', $4, $5, $6, 0, 0) "
                       "RETURNING id, create_time",
                       s.Name, s.Status, s.DomainID, s.ArchiveDepth, s.CountCamerasWithFace, s.CountCamerasWithTracker)
                .Scan(s.ID, s.Created))
      return fail(e);
    if (core::Error e = t.QueryRow("UPDATE site SET vms_node_name = $2 WHERE id = $1 RETURNING vms_node_name", s.ID,
                                   "Node-abcdefghij-7-" + std::to_string(s.ID))
                            .Scan(s.VMSNodeName))
      return fail(e);
    if (!must(t.Query("SELECT * FROM site_resources LIMIT 1"))) return;
    if (core::Error e = t.Commit()) return fail(e);
    model::SiteModifyMessage m;
    m.Command = "create";
    m.SiteID = s.ID;
    m.VMSNodeName = s.VMSNodeName;
    m.VMSNodeFriendlyName = m.VMSGroupName = s.Name;
    m.VMSDomainName = "D-7";
    m.Resources = model::SiteResourcesSupervisor{.CPUMHZ = 16280, .ArchiveSize = 7350, .PortSpan = 65};
    m.ArchiveDepth = 14;
    if (core::Error e = w.conn->Publish("cloud.site.modify", Envelope(m))) return fail(e);
    auto tx2 = pool.Begin();
    if (!tx2.ok()) return fail(tx2.error());
    if (!must((*tx2)->Query(std::string(kCols) + "WHERE id = $1 AND history_time IS NULL FOR UPDATE", s.ID))) return;
    auto u = (*tx2)->Exec(
        "UPDATE site SET status = $2, domain_id = $3, archive_depth = $4, name = $5, description = $6, contacts = $7, "
        "address = $8, error_key = $9, error_description = $10, vms_node_name = $11, count_cams_with_face = $12, "
        "count_cams_with_tracker = $13, count_cams_with_const_rec = $14, count_cams_with_emd_detector = $15, "
        "count_cams_with_people_counter = $16, count_cams_with_lpr = $17, create_time = $18, history_time = $19, "
        "objects_limit_exceeded_time = $20 WHERE id = $1",
        s.ID, std::string("active"), s.DomainID, s.ArchiveDepth, s.Name, s.Description, s.Contacts, s.Address,
        s.ErrorKey, s.ErrorDescription, s.VMSNodeName, s.CountCamerasWithFace, s.CountCamerasWithTracker,
        s.CountCamerasWithConstRec, s.CountCamerasWithEmbeddedDetector, s.CountCamerasWithPeopleCounter,
        s.CountCamerasWithLPR, s.Created, s.HistoryTime, s.ObjectsLimitExceededTime);
    if (!u.ok()) return fail(u.error());
    if (core::Error e = (*tx2)->Commit()) return fail(e);
  }
  state.counters["sites/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_CreateSiteAndReport)->UseRealTime();
BENCHMARK(BM_SameStatementsDirect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
