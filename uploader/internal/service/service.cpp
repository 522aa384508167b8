/*
 * Builds the uploader's components from one configuration into a local object, then publishes that
 * object for the whole process. Init holds g_mu for its entire run, so concurrent calls build one
 * after the other, while Get reads an atomic pointer without the lock. Build order follows the
 * references: storage, repository and metrics exist before the thumbnailer that takes them, and
 * the flows come last because they receive the whole object. A failing step returns its error
 * before anything is published.
 */
#include "uploader/internal/service/service.h"

#include <atomic>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/log/rotate.h"
#include "uploader/internal/authorizer/authorizer.h"
#include "uploader/internal/handler/flows.h"
#include "uploader/internal/metrics/metrics.h"
#include "uploader/internal/repository/repository.h"
#include "uploader/internal/scheduler/scheduler.h"
#include "uploader/internal/storage/storage.h"
#include "uploader/internal/thumbnailer/thumbnailer.h"
#include "uploader/internal/workers/workers.h"

namespace uploader::internal::service {

namespace {

// The getters dereference their pointers unchecked, so each may be called only after Init has
// filled that member.
class DefaultUploader : public Uploader {
 public:
  RequestsHandler& Flows() override { return *flows; }
  Storage& GetStorage() override { return *storage; }
  Repository& GetRepository() override { return *repository; }
  Thumbnailer& GetThumbnailer() override { return *thumbnailer; }
  Authorizer& GetAuthorizer() override { return *authorizer; }
  MetricsRegistry& GetMetrics() override { return *metrics; }
  const std::string& GetHostName() const override { return hostname; }
  logging::Logger Log() const override { return log; }
  // The queue first, then the store: no consumer is left to reach the store.
  core::Error Shutdown() override {
    // Only closing the thumbnailer can report an error here; the repository is closed whatever
    // that call returned.
    core::Error err = thumbnailer ? thumbnailer->CloseThumbnailer() : nullptr;
    if (repository) repository->Close();
    return err;
  }

  std::unique_ptr<Storage> storage;
  std::unique_ptr<Repository> repository;
  std::unique_ptr<MetricsRegistry> metrics;
  std::unique_ptr<Thumbnailer> thumbnailer;
  std::unique_ptr<Authorizer> authorizer;
  std::unique_ptr<RequestsHandler> flows;
  // Declared after the components, so it is destroyed before them; its jobs hold a raw pointer to
  // this object.
  scheduler::Scheduler cleaners;
  logging::Logger log;
  std::string hostname;
};

core::Mutex g_mu;
std::atomic<Uploader*> g_uploader{nullptr};
// The object lives as long as the process; it is never replaced.
std::unique_ptr<DefaultUploader>* g_holder TC_PT_GUARDED_BY(g_mu) = new std::unique_ptr<DefaultUploader>();

}  // namespace

// The logger has one output. A configured directory replaces stdout rather than adding to it: with
// LogDir "/var/log" the lines go to "/var/log/uploader.log".
logging::Logger InitLogger(const config::Config& cfg) {
  logging::Options o;
  o.level = logging::ParseLevelOr(cfg.LogLevel);
  std::shared_ptr<logging::Sink> sink = logging::Stdout();
  if (!cfg.LogDir.empty()) {
    logging::RotateOptions r;
    r.path = cfg.LogDir + "/uploader.log";
    r.max_bytes = logging::MiB(1);
    r.max_backups = 20;
    r.max_age = 28 * 24 * core::Hour;
    sink = std::make_shared<logging::RotatingFile>(r);
  }
  o.outputs.push_back({sink, logging::NewJSONFormatter(logging::TimeFormat::kMillis)});
  return logging::Logger(o);
}

core::Error Init(const config::Config& cfg) {
  core::MutexLock lk(g_mu);
  auto u = std::make_unique<DefaultUploader>();
  u->log = InitLogger(cfg);
  u->hostname = cfg.HostName;
  // The configuration carries storage keys and a signing secret, so only its redacted form may
  // reach the log.
  u->log.With("cfg", logging::RawJSON{config::RedactedJSON(cfg)}).Debug("Init in progress");

  // The comparison is exact: "AWS" or an empty type ends in the error below.
  if (cfg.StorageType == "aws") {
    storage::S3Settings s{cfg.MinioEndpoint, cfg.MinioAccessKey, cfg.MinioSecretKey, cfg.MinioBucket,
                          cfg.MinioRegion,   cfg.MinioUserName,  cfg.MinioSecured};
    u->storage = TC_TRY(storage::NewS3Storage(s));
  } else if (cfg.StorageType == "local") {
    u->storage = storage::NewLocalFileStore(cfg.LocalStorageDir);
  } else {
    return core::Errorf("unknown storage type %q (aws or local)", cfg.StorageType);
  }

  u->repository = TC_TRY(repository::NewPostgresRepository(cfg.DBURL));
  // The argument is the repository's with_file_info flag, so only a test configuration asks for
  // the file info model.
  TC_CHECK(u->repository->InitModel(cfg.IsTest));

  u->metrics = TC_TRY(metrics::InitUploaderMetrics());

  thumbnailer::Settings ts;
  ts.width = static_cast<int>(cfg.MediaThumbnailWidth);
  ts.height = static_cast<int>(cfg.MediaThumbnailHeight);
  ts.workers = static_cast<int>(cfg.NatsThumbsWorkersCount);
  ts.max_fails = static_cast<int>(cfg.MaxAsyncThumbnailFails);
  ts.queue = {cfg.NatsClusterID,   cfg.NatsClientID,           cfg.NatsURL, cfg.NatsThumbsQueue,
              cfg.NatsThumbsGroup, cfg.NatsThumbsGroupDurable, nullptr};
  // Tested after the narrowing to int, so a value that becomes zero or negative in the cast is
  // refused too.
  if (ts.width <= 0 || ts.height <= 0) return core::errors::New("the thumbnail size must be positive");
  u->thumbnailer =
      TC_TRY(thumbnailer::NewThumbnailer(u->log, ts, *u->repository, *u->storage, u->metrics->GetFileMetrics()));

  // Moving the unique_ptr later changes the owner, not the address, so the jobs' pointer stays
  // valid after the install.
  DefaultUploader* raw = u.get();
  core::Duration period = cfg.ExpiredFilesCleanPeriodHours * core::Hour;
  u->cleaners.RunPeriodically(
      "partial-cleaner", [raw] { workers::RunExpiredPartialFilesCleaner(*raw); }, period);
  u->cleaners.RunPeriodically(
      "files-cleaner", [raw] { workers::RunExpiredFilesCleaner(*raw); }, period);

  u->authorizer = TC_TRY(authorizer::NewAuthorizer({cfg.AuthorizerType, cfg.AuthorizerURL, cfg.RequestsSignSecret}));
  u->flows = handler::NewFileRequestsHandler(*u, cfg.PartialFilesTTLHours, cfg.KeepMMexportFilePeriod);

  // An object already installed is kept, so pointers handed out by Get stay valid.
  if (*g_holder) return core::errors::New("uploader service already initialized");
  *g_holder = std::move(u);
  // Stored last, so Get returns either null or a completely built object.
  g_uploader = g_holder->get();
  return nullptr;
}

Uploader* Get() { return g_uploader.load(); }

}  // namespace uploader::internal::service
