// An alert of an on-site server to the 200 devices of its domain (the device query, one
// payload per device, one envelope published per device) beside the same 200 envelopes
// published directly through platform/queue, in one run (PostgreSQL and the NATS
// Streaming stand-in of scripts/services: TC_PG_URL, TC_NATS_URL, TC_STAN_CLUSTER):
//   build/local-tarvocloud/service/notification/local_tarvocloud_service_notification_bench
// The ratio is the direct run's time per alert over the service's.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/notification/internal.h"
#include "local-tarvocloud/service/notification/notification.h"
#include "local-tarvocloud/service/notification/store.h"
#include "local-tarvocloud/service/queue/queue.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/queue/queue.h"
#include "local-tarvocloud/util/tvn_time.h"
#include "platform/core/uuid.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/queue/queue.h"
#include "testing/pg/pg.h"

namespace {

namespace lt = local_tarvocloud;
namespace model = lt::model;
namespace notification = lt::service::notification;

// Sets the number of inserted rows, the expected envelope count and the items counted per
// iteration, so both benchmarks stay comparable when it changes. The tokens number devices with
// three digits, enough for 0 to 999.
constexpr int kDevices = 200;

// Ends the whole process with status 1, so a broken set-up or a failed call never leaves a timing
// behind that looks like a result.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// An empty variable counts as unset, so the run stops with the variable's name in the message
// instead of failing later on an empty address or cluster.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) Fail(std::string(name) + " not set");
  return v;
}

// Both sides of the comparison: the service with its database and queue, and a second queue
// connection with ready-made envelopes. The connections are separate, so the direct run does not
// go through the service's queue object.
struct World {
  std::unique_ptr<tctest::pg::Database> db;
  lt::service::helper::testsupport::FakeServices s;
  std::shared_ptr<model::NotificationService> svc;
  std::unique_ptr<::queue::Connection> direct;
  std::vector<std::string> envelopes;  // what the service publishes for one alert
  model::Domain domain;
  model::EventParam alert;

  World() {
    auto d = tctest::pg::CloudDatabase();
    if (!d.ok()) Fail(d.error().Message());
    db = std::move(*d);
    auto p = db->NewPool();
    if (!p.ok()) Fail(p.error().Message());
    s.db = *p;
    s.logs.Set("backendLogs", logging::Logger());
    // The settings come from this map and not from the process's environment; just the four token
    // secrets are supplied.
    auto cfg = lt::util::config::ReadConfig(::config::MapEnv({{"TARVOCLOUD_AUTH_ACCESS_TOKEN_SECRET", "a"},
                                                              {"TARVOCLOUD_AUTH_REFRESH_TOKEN_SECRET", "r"},
                                                              {"TARVOCLOUD_AUTH_DEVICE_TOKEN_SECRET", "d"},
                                                              {"TARVOCLOUD_AUTH_DOMAIN_TOKEN_SECRET", "m"}}));
    if (!cfg.ok()) Fail(cfg.error().Message());
    s.config = *cfg;
    std::string url = Env("TC_NATS_URL"), cluster = Env("TC_STAN_CLUSTER");
    // A NATS Streaming cluster accepts a client ID once at a time. The eight random characters
    // keep a new run from clashing with an ID still registered from an earlier one; the direct
    // connection below does the same under its own prefix.
    auto q = lt::util::queue::ConnectQueue(logging::Logger(), "push-bench", core::NewUUID().substr(0, 8), url, cluster);
    if (!q.ok()) Fail(q.error().Message());
    s.slots.QueueService = lt::service::queue::NewServiceOver(std::move(*q), logging::Logger(), nullptr);
    ::queue::ConnectOptions o;
    o.url = url;
    o.cluster_id = cluster;
    o.client_id = "push-bench-direct-" + core::NewUUID().substr(0, 8);
    auto c = ::queue::Connect(o);
    if (!c.ok()) Fail(c.error().Message());
    direct = std::move(*c);
    // The domain row names user 1 as its creator, and the device rows name both user 1 and domain
    // 7, so the inserts go in this order.
    Exec(
        "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
        "VALUES (1, 'a', 'a@x.test', 'en', 'p', 's', now(), 'x', now())");
    Exec(
        "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
        "(7, 'd7', 'k7', 'vms/on-site', now(), 1, 0)");
    // Even numbers become Apple devices and odd ones Android, 100 of each. Multiples of three get
    // the locale "ru" (67 devices, 0 to 198) and the other 133 get "en", so both payload builders
    // and both languages are exercised.
    for (int i = 0; i < kDevices; i++)
      Exec(
          core::Sprintf("INSERT INTO user_device (user_id, domain_id, device_type, device_token, create_time, "
                        "server_name, locale, mobile_app_server_id, sandbox, bundle_id) VALUES "
                        "(1, 7, '%s', 'token-%03d-of-a-realistic-length-0123456789abcdef', now(), 'N1', '%s', "
                        "'42', 0, 'com.example.app')",
                        i % 2 ? "android_gcm" : "apple_push", i, i % 3 ? "en" : "ru"));
    domain.ID = 7;
    alert.Body.Type = "alert";
    alert.Body.Data.TimestampStr = "20240501T102030";
    alert.Body.Data.DetectorEventType = "motionDetected";
    alert.Body.Data.DetectorEventID = "e1";
    alert.Body.Data.VideoSourceID = "cam1";
    alert.Body.Data.VideoSourceName = "Entrance";
    svc = notification::NewService(s, logging::Logger());

    // The same messages, built once and enveloped as the queue service does.
    auto devices = notification::store::listDevicesByDomain(*s.db, 7);
    if (!devices.ok()) Fail(devices.error().Message());
    // Has to match the alert above field by field, or the two runs would publish different text.
    // The time is the same 10:20:30, given here as a Time in the local zone instead of as a
    // string.
    model::DomainEvent ev;
    ev.DomainID = 7;
    ev.Type = "alert";
    ev.Timestamp = lt::util::InLocal(core::Time::Date(2024, 5, 1, 10, 20, 30));
    ev.DetectorEventType = "motionDetected";
    ev.DetectorEventID = "e1";
    ev.VideoSourceID = "cam1";
    ev.VideoSourceName = "Entrance";
    // The builders of domain events read just the logger and the clock, so the two empty strings
    // do not reach the payloads.
    notification::Builders b{logging::Logger(), core::SystemClock(), "", ""};
    for (const auto& n : b.createTvnDomainEventNotifications(*devices, ev))
      envelopes.push_back(json::Marshal(lt::util::queue::QueueEvent{"", json::RawMessage(json::Marshal(n))}));
    // The builder skips a device of unknown type or one whose message cannot be encoded, so a
    // shorter list is possible without an error. With fewer than 200 envelopes the direct run
    // would look faster than it is.
    if (envelopes.size() != kDevices) Fail("not every device got a message");
  }
  void Exec(const std::string& sql) {
    auto r = s.db->Exec(sql);
    if (!r.ok()) Fail(sql + ": " + r.error().Message());
  }
};

// Built on the first call and shared by both benchmarks, which call it before their timed loops,
// so connecting and inserting are not measured. The object is never deleted.
World& TheWorld() {
  static World* w = new World();
  return *w;
}

void BM_AlertTo200Devices(benchmark::State& state) {
  World& w = TheWorld();
  auto c = w.s.CreateContext();
  for (auto _ : state) {
    auto r = w.svc->HandleTvnDomainEvent(*c, w.domain, w.alert);
    if (!r.ok()) Fail(r.error().Message());
  }
  state.SetItemsProcessed(state.iterations() * kDevices);
}

// Publishes one envelope after another and stops at the first error. Neither the database nor the
// payload builders are touched here; the envelopes were made in the constructor.
void BM_Direct200Publishes(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state)
    for (const auto& e : w.envelopes)
      if (core::Error err = w.direct->Publish("cloud.notification.push", e)) Fail(err.Message());
  state.SetItemsProcessed(state.iterations() * kDevices);
}

// Real time, because much of an iteration is spent waiting for the database and the queue, which
// the thread's CPU time would leave out.
BENCHMARK(BM_AlertTo200Devices)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Direct200Publishes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
