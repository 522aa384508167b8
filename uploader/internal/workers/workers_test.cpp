// The cleaners over a real service object: S3 store, PostgreSQL, no queue.
#include "uploader/internal/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testing/pg/pg.h"
#include "uploader/internal/service/service.h"

namespace uploader::internal::workers {
namespace {

// Runs a query that gives one number. If it fails, n stays -1, which no expected count here
// equals, so the caller's check fails too.
int64_t Count(db::Pool& db, const std::string& sql) {
  int64_t n = -1;
  EXPECT_FALSE(db.QueryRow(sql).Scan(n));
  return n;
}

// The one service object of the process (Init works once), with its database.
struct Service {
  // Owned here and dropped by DropDatabase after the last test, while u is a plain pointer to the
  // object that service::Get returns and is not deleted here.
  std::unique_ptr<tctest::pg::Database> db;
  Uploader* u = nullptr;
};

// The service outlives every test; its database goes when the tests are over, before the
// process's static objects do.
Service& TheInstance() {
  // Allocated once and never deleted, so no destructor of it runs among the static ones at process
  // exit.
  static Service* s = new Service();
  return *s;
}
// GoogleTest runs an environment's TearDown once, after all tests, which makes it the place to
// drop a database that the tests share.
class DropDatabase : public ::testing::Environment {
 public:
  void TearDown() override { TheInstance().db.reset(); }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object, so it must not be deleted here; the variable exists just to make the call happen.
[[maybe_unused]] ::testing::Environment* const g_drop = ::testing::AddGlobalTestEnvironment(new DropDatabase());

// Starts the service on first use and hands out the same one afterwards. On a failed start u stays
// null, so each test checks it with ASSERT_TRUE before going on, and the next test tries the start
// again.
Service& TheService() {
  Service& s = TheInstance();
  if (s.u) return s;
  const char* ep = std::getenv("TC_S3_ENDPOINT");
  if (!ep) {
    ADD_FAILURE() << "TC_S3_ENDPOINT not set";
    return s;
  }
  auto d = tctest::pg::CloudDatabase();
  if (!d.ok()) {
    ADD_FAILURE() << d.error().Message();
    return s;
  }
  // Stored before the configuration is built, since that needs its URL, and kept in the static
  // object so that the database outlives this function.
  s.db = std::move(*d);
  auto cfg = config::LoadConfig(::config::MapEnv({
      {"UPLOADER_DB_URL", s.db->URL()},
      {"UPLOADER_LOG_LEVEL", "error"},
      {"UPLOADER_MINIO_ENDPOINT", ep},
      {"UPLOADER_MINIO_ACCESS_KEY", std::getenv("TC_S3_ACCESS_KEY")},
      {"UPLOADER_MINIO_SECRET_KEY", std::getenv("TC_S3_SECRET_KEY")},
      {"UPLOADER_MINIO_BUCKET", "clean-" + core::NewUUID().substr(0, 8)},
      {"UPLOADER_AUTHORIZER_TYPE", "noop"},
      {"UPLOADER_NATS_THUMBS_WORKERS_COUNT", "0"},
      {"UPLOADER_PARTIAL_FILES_TTL_HOURS", "0"},  // partial uploads expire at once
      {"UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS", "0"},
  }));
  // Init returns an error, so a true value means the start failed.
  if (!cfg.ok() || service::Init(*cfg)) {
    ADD_FAILURE() << "service start failed";
    return s;
  }
  EXPECT_TRUE(service::Init(*cfg)) << "a second Init must fail";
  s.u = service::Get();
  return s;
}

// Bytes charged to the entity today. A failed query or a missing quota row gives -1, which keeps
// "no row" apart from a row that was refunded down to 0.
int64_t DailyUsed(Uploader& u, const std::string& entity) {
  auto q = u.GetRepository().GetEntityQuota("domain", entity);
  return q.ok() && *q ? (*q)->daily_used : -1;
}

// A quota generous enough that no upload here reaches it: 1 << 30 is 1,073,741,824 bytes. It is
// passed along with uploads, while the use recorded in the database is read back through
// DailyUsed.
model::Quota Allowance(const std::string& entity) {
  model::Quota allow;
  allow.entity_type = "domain";
  allow.entity_id = entity;
  allow.daily_used = allow.monthly_used = 1 << 30;
  return allow;
}

// Runs both cleaners over a mix of partial, expired and permanent files, then checks the rows, the
// quota and the stored objects. Each test uses its own entity id, so charges of other tests do not
// disturb the sums.
TEST(Cleaners, RemoveExpiredUploadsAndFilesAndRefund) {
  TC_REQUIRE_PG();
  Service& svc = TheService();
  ASSERT_TRUE(svc.u);
  Uploader& u = *svc.u;
  db::Pool& db = svc.db->Pool();

  model::Quota allow;
  allow.entity_type = "domain";
  allow.entity_id = "c1";
  allow.daily_used = allow.monthly_used = 1 << 30;
  // More expired partial uploads than one fetch returns.
  for (int i = 0; i < 55; ++i) {
    // A fresh reader for each upload, because reading consumes it.
    io::ViewReader part("abc");
    // The part has 3 bytes but the upload declares 10, and it is the declared 10 that are charged.
    auto f = u.Flows().HandlePartialFileUploadInit("p", "mmexport", "application/octet-stream", 3, 10, part, allow);
    ASSERT_TRUE(f.ok()) << f.error().Message();
  }
  // One expired complete file, one that never expires.
  io::ViewReader b1("0123456789"), b2("xyz");
  // The expiry lies an hour in the past, so the file is already due when it is stored.
  auto expired = u.Flows().HandleFileUpload("e", "report", "text/plain", 10, b1, allow, std::nullopt,
                                            core::Now().Add(-core::Hour));
  ASSERT_TRUE(expired.ok()) << expired.error().Message();
  auto kept = u.Flows().HandleFileUpload("k", "report", "text/plain", 3, b2, allow, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept.ok());
  auto q = u.GetRepository().GetEntityQuota("domain", "c1");
  ASSERT_TRUE(q.ok() && *q);
  // 550 for the partial uploads, 10 for the expired file and 3 for the kept one: 563.
  EXPECT_EQ((*q)->daily_used, 55 * 10 + 10 + 3);

  // With a lifetime of 0 hours an upload expires at the moment it is made; the short sleep puts
  // the cleaner's time clearly after it.
  core::SleepFor(20 * core::Millisecond);
  RunExpiredPartialFilesCleaner(u);
  // Rows are deleted softly, by setting deleted_at, so the live ones must be selected explicitly.
  // The parts are checked separately below, as they have a deleted_at of their own.
  EXPECT_EQ(Count(db, "SELECT count(*) FROM files WHERE state = 2 AND deleted_at IS NULL AND parent_entity_id = 'c1'"),
            0);
  EXPECT_EQ(Count(db,
                  "SELECT count(*) FROM file_parts p JOIN files f ON f.id = p.file_id WHERE p.deleted_at IS NULL "
                  "AND f.parent_entity_id = 'c1'"),
            0);
  RunExpiredFilesCleaner(u);
  // The one row left is the file without an expiry time.
  EXPECT_EQ(Count(db, "SELECT count(*) FROM files WHERE deleted_at IS NULL AND parent_entity_id = 'c1'"), 1);
  q = u.GetRepository().GetEntityQuota("domain", "c1");
  // 563 - 550 - 10 = 3, the bytes of the kept file.
  EXPECT_EQ((*q)->daily_used, 3);
  EXPECT_EQ((*q)->monthly_used, 3);
  // The object must be gone from the storage too, not just its row.
  EXPECT_FALSE(u.GetStorage().GetFile(expired->key).ok());
  auto still = u.GetStorage().GetFile(kept->key);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, "xyz");
}

// The service with flows whose deletion fails for keys beginning with "bad-".
class FailingDeletes : public Uploader, public RequestsHandler {
 public:
  // Keeps a reference and not a copy, so the wrapped service must outlive this object.
  explicit FailingDeletes(Uploader& u) : u_(u) {}
  // Returning itself is what puts the two deletion overrides in the cleaner's path; the remaining
  // calls go on to the real service.
  RequestsHandler& Flows() override { return *this; }
  Storage& GetStorage() override { return u_.GetStorage(); }
  Repository& GetRepository() override { return u_.GetRepository(); }
  Thumbnailer& GetThumbnailer() override { return u_.GetThumbnailer(); }
  Authorizer& GetAuthorizer() override { return u_.GetAuthorizer(); }
  MetricsRegistry& GetMetrics() override { return u_.GetMetrics(); }
  const std::string& GetHostName() const override { return u_.GetHostName(); }
  logging::Logger Log() const override { return u_.Log(); }
  // Does nothing, since the wrapped service is shared with the other tests and must keep running.
  core::Error Shutdown() override { return nullptr; }

  core::Result<File> HandleFileUpload(const std::string& n, const std::string& t, const std::string& m, int64_t s,
                                      io::Reader& b, const std::optional<Quota>& a,
                                      const std::optional<ConvertationParams>& c,
                                      const std::optional<core::Time>& e) override {
    return u_.Flows().HandleFileUpload(n, t, m, s, b, a, c, e);
  }
  core::Result<File> HandlePartialFileUploadInit(const std::string& n, const std::string& t, const std::string& m,
                                                 int64_t p, int64_t f, io::Reader& b,
                                                 const std::optional<Quota>& a) override {
    return u_.Flows().HandlePartialFileUploadInit(n, t, m, p, f, b, a);
  }
  core::Error HandleFilePartUpload(const std::string& k, int n, int64_t s, io::Reader& b,
                                   const std::optional<Quota>& a) override {
    return u_.Flows().HandleFilePartUpload(k, n, s, b, a);
  }
  core::Error HandlePartialFileCommit(const std::string& k) override { return u_.Flows().HandlePartialFileCommit(k); }
  core::Result<FileDownload> HandleFileGet(const std::string& k) override { return u_.Flows().HandleFileGet(k); }
  core::Result<FileDownload> HandleFileThumbnailGet(const std::string& k) override {
    return u_.Flows().HandleFileThumbnailGet(k);
  }
  core::Error HandleFileRemove(const std::string& k) override { return u_.Flows().HandleFileRemove(k); }
  core::Error HandleFileDelete(const std::string& k) override {
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    if (k.rfind("bad-", 0) == 0) return core::errors::New("deletion refused");
    return u_.Flows().HandleFileDelete(k);
  }
  core::Result<bool> HandleExpiredPartialFileDelete(const File& f, core::Time now) override {
    // An error and not false: false would tell the cleaner that the upload was committed or
    // deleted meanwhile, and it would be counted as left alone.
    if (f.key.rfind("bad-", 0) == 0) return core::errors::New("deletion refused");
    return u_.Flows().HandleExpiredPartialFileDelete(f, now);
  }

 private:
  Uploader& u_;
};

// Expired uploads that cannot be deleted, more than a page of them, come first; the ones
// behind them are still cleaned.
TEST(Cleaners, FailingUploadsDoNotHideTheOthers) {
  TC_REQUIRE_PG();
  Service& svc = TheService();
  ASSERT_TRUE(svc.u);
  FailingDeletes u(*svc.u);
  db::Pool& db = svc.db->Pool();
  // Written straight into the table, as no real upload stands behind these rows. They go in before
  // the real uploads, so that paging by id meets them first, and their expiry an hour ago makes
  // them due at once.
  ASSERT_FALSE(db.Exec("INSERT INTO files (created_at, updated_at, key, type, parent_entity_type, parent_entity_id, "
                       "mime_type, original_name, size, state, multipart_write_id, thumbnail_id, download_link, "
                       "preview_link, share_link, expire_time) SELECT now(), now(), 'bad-' || g, 'mmexport', '', '', "
                       "'video/mp4', 'v', 10, 2, 'none', 0, '', '', '', now() - interval '1 hour' "
                       "FROM generate_series(1, 120) g")
                   .error());
  auto allow = Allowance("c3");
  std::vector<std::string> keys;
  // Three real uploads behind the 120 rows; a cleaner that kept fetching the same failing page
  // would never reach them.
  for (int i = 0; i < 3; ++i) {
    io::ViewReader part("abc");
    auto f = u.Flows().HandlePartialFileUploadInit("p", "mmexport", "application/octet-stream", 3, 3, part, allow);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    keys.push_back(f->key);
  }
  core::SleepFor(20 * core::Millisecond);
  // Given the wrapper, so the cleaner's deletions pass through the overrides above.
  RunExpiredPartialFilesCleaner(u);
  for (const auto& k : keys) EXPECT_FALSE(u.GetRepository().GetFileMetadataByKey(k).ok()) << k;
  EXPECT_EQ(DailyUsed(u, "c3"), 0);
  // All 120 rows must still be live: a refused deletion may not mark its row as deleted.
  EXPECT_EQ(Count(db, "SELECT count(*) FROM files WHERE key LIKE 'bad-%' AND deleted_at IS NULL"), 120);
}

// What an upload was charged is what its expiry gives back: a partial upload without a
// declared size, and a converted upload.
TEST(Cleaners, ExpiryRefundsWhatWasCharged) {
  TC_REQUIRE_PG();
  Service& svc = TheService();
  ASSERT_TRUE(svc.u);
  Uploader& u = *svc.u;
  auto allow = Allowance("c2");
  io::ViewReader first("12345");
  // A declared size of 0 means unknown, so the charge grows with the parts: 5 bytes now and 7 with
  // the second part, 12 in all.
  auto f = u.Flows().HandlePartialFileUploadInit("p", "mmexport", "application/octet-stream", 5, 0, first, allow);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  io::ViewReader second("1234567");
  ASSERT_FALSE(u.Flows().HandleFilePartUpload(f->key, 2, 7, second, allow));
  EXPECT_EQ(DailyUsed(u, "c2"), 12);
  core::SleepFor(20 * core::Millisecond);
  RunExpiredPartialFilesCleaner(u);
  EXPECT_FALSE(u.GetRepository().GetFileMetadataByKey(f->key).ok());
  // The refund must be the 12 bytes charged and not the declared 0.
  EXPECT_EQ(DailyUsed(u, "c2"), 0);

  std::string dir = "/tmp/upl-clean-" + core::NewUUID().substr(0, 8);
  // Needs the vips command line tool. It draws a 300 by 200 image from pixel coordinates, casts it
  // to 8 bits and saves it as PNG, so no image file has to be kept with the test.
  ASSERT_EQ(std::system(("mkdir -p " + dir + " && vips xyz " + dir + "/a.v 300 200 && vips cast " + dir + "/a.v " +
                         dir + "/b.v uchar && vips copy " + dir + "/b.v " + dir + "/img.png")
                            .c_str()),
            0);
  std::ifstream in(dir + "/img.png", std::ios::binary);
  // Read fully into memory, so the directory can be removed before the upload starts.
  std::string png((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove_all(dir);
  io::ViewReader body(png);
  // Converted from PNG to JPEG on upload, so the size stored differs from the size sent.
  auto conv = u.Flows().HandleFileUpload("c.png", "report", "image/png", static_cast<int64_t>(png.size()), body, allow,
                                         ConvertationParams{"image/jpeg", 50}, core::Now().Add(-core::Hour));
  ASSERT_TRUE(conv.ok()) << conv.error().Message();
  // Without this difference the next check could not tell which of the two sizes was charged.
  EXPECT_NE(conv->size, static_cast<int64_t>(png.size()));
  EXPECT_EQ(DailyUsed(u, "c2"), conv->size);
  RunExpiredFilesCleaner(u);
  EXPECT_FALSE(u.GetRepository().GetFileMetadataByKey(conv->key).ok());
  EXPECT_EQ(DailyUsed(u, "c2"), 0);
}

// Runs each function on its own thread, all released at once.
void AllAtOnce(const std::vector<std::function<void()>>& fns) {
  // A starting gate: each thread reports in ready and spins on go, so that thread start-up time
  // does not spread the calls out and hide a race.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (const auto& fn : fns)
    ts.emplace_back([&, fn] {
      // The locals are captured by reference, which is sound because the joins below finish before
      // the function returns; fn is copied.
      ready++;
      while (!go) std::this_thread::yield();
      fn();
    });
  while (ready < static_cast<int>(fns.size())) std::this_thread::yield();
  // Set once all threads have reported, which releases them together.
  go = true;
  for (auto& t : ts) t.join();
}

// Deletions of one partial upload at the same time, and a deletion racing the partial
// cleaner, give its bytes back once: the entity's other file stays charged.
TEST(Cleaners, ConcurrentDeletionsRefundOnce) {
  TC_REQUIRE_PG();
  Service& svc = TheService();
  ASSERT_TRUE(svc.u);
  Uploader& u = *svc.u;
  auto allow = Allowance("race1");
  io::ViewReader keep("0123456789");
  ASSERT_TRUE(
      u.Flows().HandleFileUpload("k", "report", "text/plain", 10, keep, allow, std::nullopt, std::nullopt).ok());
  // Even rounds race six deletions with one another; odd rounds race one deletion with the partial
  // cleaner. Repeating them gives the threads more chances to interleave differently.
  for (int round = 0; round < 6; ++round) {
    io::ViewReader part("abc");
    auto f = u.Flows().HandlePartialFileUploadInit("p", "mmexport", "application/octet-stream", 3, 10, part, allow);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    // 10 for the file that stays and 10 declared for the new upload; the round must end at 10
    // again.
    ASSERT_EQ(DailyUsed(u, "race1"), 20);
    std::atomic<int> ok{0};
    std::vector<std::function<void()>> fns;
    if (round % 2 == 0) {
      for (int i = 0; i < 6; ++i)
        fns.push_back([&] {
          // A null error means success, so ok counts the calls that report having deleted the
          // upload.
          if (!u.Flows().HandleFileDelete(f->key)) ok++;
        });
    } else {
      fns.push_back([&] {
        if (!u.Flows().HandleFileDelete(f->key)) ok++;
      });
      fns.push_back([&] { RunExpiredPartialFilesCleaner(u); });
    }
    AllAtOnce(fns);
    EXPECT_FALSE(u.GetRepository().GetFileMetadataByKey(f->key).ok());
    // A second refund would take off 10 more and eat into the charge of the kept file.
    EXPECT_EQ(DailyUsed(u, "race1"), 10) << "round " << round;
    auto q = u.GetRepository().GetEntityQuota("domain", "race1");
    ASSERT_TRUE(q.ok() && *q);
    EXPECT_EQ((*q)->monthly_used, 10) << "round " << round;
    // Checked in even rounds alone: in odd ones the cleaner may be the one that deleted the
    // upload, and it reports no result.
    if (round % 2 == 0) {
      EXPECT_LE(ok.load(), 1) << "only one deletion can have done it";
    }
  }
}

// One part sent several times at once, to an upload without a declared size, stays once
// and is charged once.
TEST(Cleaners, PartSentTwiceAtOnceIsKeptAndChargedOnce) {
  TC_REQUIRE_PG();
  Service& svc = TheService();
  ASSERT_TRUE(svc.u);
  Uploader& u = *svc.u;
  db::Pool& db = svc.db->Pool();
  auto allow = Allowance("race2");
  io::ViewReader first("12345");
  auto f = u.Flows().HandlePartialFileUploadInit("p", "mmexport", "application/octet-stream", 5, 0, first, allow);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  std::vector<std::function<void()>> fns;
  for (int i = 0; i < 5; ++i)
    fns.push_back([&] {
      // Each thread has its own reader, as a shared one would be consumed by several uploads at
      // once.
      io::ViewReader body("1234567");
      // Each of the five calls must succeed, so repeating a part is not an error for the client.
      EXPECT_FALSE(u.Flows().HandleFilePartUpload(f->key, 2, 7, body, allow));
    });
  AllAtOnce(fns);
  // Two live parts: the one sent with the start of the upload, and number 2 once, however often it
  // was sent.
  EXPECT_EQ(
      Count(db, "SELECT count(*) FROM file_parts WHERE deleted_at IS NULL AND file_id = " + std::to_string(f->id)), 2);
  // 5 + 7 = 12; charging each of the five copies would give 5 + 35 = 40.
  EXPECT_EQ(DailyUsed(u, "race2"), 12);
  ASSERT_FALSE(u.Flows().HandleFileDelete(f->key));
  // The deletion gives back exactly the 12 bytes, which shows that charge and refund agree after
  // the race.
  EXPECT_EQ(DailyUsed(u, "race2"), 0);
}

}  // namespace
}  // namespace uploader::internal::workers
