// The writer app: its metrics, its events store, its queue client on "tarvodata.events", the
// batching service, then its API (the four common routes) on its port.
#include <limits>

#include "platform/core/uuid.h"
#include "platform/metrics/metrics.h"
#include "tarvodata/cmd/tarvodata/server.h"
#include "tarvodata/internal/app/writer/event/event.h"
#include "tarvodata/internal/app/writer/metrics/metrics.h"
#include "tarvodata/internal/app/writer/rest/rest.h"
#include "tarvodata/internal/app/writer/rest/restapi/server.h"
#include "tarvodata/internal/pkg/logger/logger.h"
#include "tarvodata/internal/pkg/nats/client.h"
#include "tarvodata/internal/pkg/prometheus/prometheus.h"
#include "tarvodata/internal/pkg/storage/factory/factory.h"
#include "tarvodata/internal/pkg/test/client/client.h"

namespace tarvodata::cmd::tarvodata {

namespace {

namespace wr = internal::app::writer;
namespace logger = internal::pkg::logger;

// Owns the built store, so the client that both calls are passed on to lives as long as the
// service holds this writer.
class storageWriter final : public wr::event::StorageBatchWriter {
 public:
  explicit storageWriter(internal::pkg::storage::factory::Built b) : b_(std::move(b)) {}
  core::Error BulkInsert(const std::vector<internal::pkg::storage::bulk::Item>& items) override {
    return b_.Client().BulkInsert(items);
  }
  std::unique_ptr<internal::pkg::storage::bulk::Stream> BeginBulkInsert() override {
    return b_.Client().BeginBulkInsert();
  }

 private:
  internal::pkg::storage::factory::Built b_;
};

// Passes the service's counts on to the writer's own registry. StartWriter also gives that
// registry to the queue client's connection-loss callback, so both report into one place.
class writerMetrics final : public wr::event::MetricsRegisterer {
 public:
  explicit writerMetrics(std::shared_ptr<wr::metrics::Registry> r) : r_(std::move(r)) {}
  void RegisterBatchProcessingDuration(const core::Error& err, core::Duration d) override {
    r_->RegisterBatchProcessingDuration(err, d);
  }
  void RegisterError() override { r_->RegisterError(); }
  void RegisterEvent() override { r_->RegisterEvent(); }
  void RegisterMessageAckError() override { r_->RegisterMessageAckError(); }

 private:
  std::shared_ptr<wr::metrics::Registry> r_;
};

// Asks the shared dictionary on each call and keeps no copy of the column types here.
class columns final : public wr::event::DictionaryClient {
 public:
  explicit columns(std::shared_ptr<internal::pkg::test::client::DictionaryClient> d) : d_(std::move(d)) {}
  core::Result<internal::pkg::storage::datatype::StorageColumnsTypes> GetSchemaColumns() override {
    return d_->GetSchemaColumns();
  }

 private:
  std::shared_ptr<internal::pkg::test::client::DictionaryClient> d_;
};

}  // namespace

// Turns the two batch settings into the types the service takes, refusing values that would not
// fit. Only the size of the numbers is checked: zero and negative values inside the bounds pass
// through unchanged.
core::Result<WriterBatching> WriterBatchingOf(const Config& cfg) {
  // This has to come before the cast to int below, which would change a larger number without an
  // error. With a 32-bit int, 2147483647 passes and 2147483648 is refused.
  if (cfg.EventsStorageBatchSize > std::numeric_limits<int>::max() ||
      cfg.EventsStorageBatchSize < std::numeric_limits<int>::min())
    return core::Errorf("TARVODATA_EVENTS_STORAGE_BATCH_SIZE %d is beyond %d", cfg.EventsStorageBatchSize,
                        std::numeric_limits<int>::max());
  // Two periods must fit in a duration: the acknowledgement wait takes both.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 / 2 - 1;
  // The limit works out as 9223372036854775807 / 1000000000 = 9223372036, halved to 4611686018,
  // less one: 4611686017 seconds. Twice that is 9223372034 seconds, which still fits in 64 bits of
  // nanoseconds.
  if (cfg.EventsStorageBatchTimeoutSec > kMaxSeconds || cfg.EventsStorageBatchTimeoutSec < -kMaxSeconds)
    return core::Errorf("TARVODATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC %d is beyond %d seconds",
                        cfg.EventsStorageBatchTimeoutSec, kMaxSeconds);
  // Both conversions rely on the range checks above.
  return WriterBatching{static_cast<int>(cfg.EventsStorageBatchSize), cfg.EventsStorageBatchTimeoutSec * core::Second};
}

// Builds the app from the bottom up: settings, metrics, store, queue, service, then the API. Each
// failed step goes to FatalPlain, and the lines after it use the result without another check, so
// they count on FatalPlain not returning.
StartedApp StartWriter(const Shared& s, std::shared_ptr<metrics::Registry> registry, const std::string& address) {
  const Config& cfg = *s.cfg;
  // Checked first, so a bad setting stops the start before the store or the queue client is made.
  auto batching = WriterBatchingOf(cfg);
  if (!batching.ok()) logger::FatalPlain("writer service start error:", batching.error());
  auto own = wr::metrics::NewPrometheusMetricsRegistry(registry);
  if (!own.ok()) logger::FatalPlain("writer metrics registry creation failed:", own.error());
  auto store = internal::pkg::storage::factory::NewForApp(internal::pkg::storage::factory::App::kWriter, cfg);
  if (!store.ok()) logger::FatalPlain("", store.error());
  // The new UUID gives each start its own client id, as NATS Streaming refuses a second client
  // under an id that is still connected. The callback holds its own reference to the metrics
  // registry, so it can still run after this function has returned.
  auto queue = internal::pkg::nats::NewNatsStreamingClient(cfg.NatsClusterID, "tarvodata-writer-" + core::NewUUID(),
                                                           cfg.NatsURL, "tarvodata.events", "tarvodata.events.writer",
                                                           true, [m = *own] { m->RegisterQueueConnectionLoss(); });
  if (!queue.ok()) logger::FatalPlain("broker creation error:", queue.error());
  // Longer than a batch may wait and its flush may take, so a slow flush is not delivered again.
  (*queue)->SetAckWait(wr::event::AckWait(batching->period, store->Client().InsertTimeLimit()));
  wr::event::Service::Options o;
  // The store is moved away here, so whatever needs it, like the insert time limit above, must be
  // read before this line.
  o.batchWriter = std::make_shared<storageWriter>(std::move(*store));
  o.queueClient = std::shared_ptr<internal::pkg::nats::Client>(std::move(*queue));
  o.dictClient = std::make_shared<columns>(s.dictionary);
  o.metrics = std::make_shared<writerMetrics>(*own);
  o.batchSize = batching->size;
  o.batchFlushPeriod = batching->period;
  auto events = std::make_shared<wr::event::Service>(std::move(o));
  // The service has to start without error before any of the API is built.
  if (auto err = events->Start()) logger::FatalPlain("writer service start error:", err);

  auto api = std::make_shared<wr::rest::restapi::TarvoDataWriterAPI>(std::string(wr::rest::Description()));
  // Request metrics go into the same Prometheus registry as the writer's own metrics, under the
  // name "writer".
  auto requests = internal::pkg::prometheus::NewMetricsRegistry(registry, "writer");
  if (!requests.ok()) logger::FatalPlain("writer metrics registry creation failed:", requests.error());
  auto handler = wr::rest::NewHandler(*requests, (*requests)->Handler(), api);
  StartedApp started;
  started.server =
      NewAppServer("writer", std::make_unique<wr::rest::restapi::Server>(api), std::move(handler), address);
  // The closure shares ownership of the service, which keeps it alive after this function returns.
  // Stop has no result to pass on, so stopping always answers no error.
  started.stopService = [events]() -> core::Error {
    events->Stop();
    return nullptr;
  };
  // The server and the handler were given this same api object; the started app holds a reference
  // of its own.
  started.keep = api;
  return started;
}

}  // namespace tarvodata::cmd::tarvodata
