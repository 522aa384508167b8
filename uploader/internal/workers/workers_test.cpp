// The cleaners over a real service object: S3 store, PostgreSQL, no queue.
#include "uploader/internal/workers/workers.h"

#include <gtest/gtest.h>

#include "testing/pg/pg.h"
#include "uploader/internal/service/service.h"

namespace uploader::internal::workers {
namespace {

int64_t Count(db::Pool& db, const std::string& sql) {
  int64_t n = -1;
  EXPECT_FALSE(db.QueryRow(sql).Scan(n));
  return n;
}

TEST(Cleaners, RemoveExpiredUploadsAndFilesAndRefund) {
  TC_REQUIRE_PG();
  const char* ep = std::getenv("TC_S3_ENDPOINT");
  if (!ep) GTEST_SKIP() << "TC_S3_ENDPOINT not set";
  auto d = tctest::pg::CloudDatabase();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto cfg = config::LoadConfig(::config::MapEnv({
      {"UPLOADER_DB_URL", (*d)->URL()},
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
  ASSERT_TRUE(cfg.ok());
  ASSERT_FALSE(service::Init(*cfg));
  EXPECT_TRUE(service::Init(*cfg)) << "a second Init must fail";
  Uploader& u = *service::Get();
  db::Pool& db = (*d)->Pool();

  model::Quota allow;
  allow.entity_type = "domain";
  allow.entity_id = "c1";
  allow.daily_used = allow.monthly_used = 1 << 30;
  // More expired partial uploads than one fetch returns.
  for (int i = 0; i < 55; ++i) {
    core::StringReader part("abc");
    auto f = u.Flows().HandlePartialFileUploadInit("p", "mmexport", "application/octet-stream", 3, 10, part, allow);
    ASSERT_TRUE(f.ok()) << f.error().Message();
  }
  // One expired complete file, one that never expires.
  core::StringReader b1("0123456789"), b2("xyz");
  auto expired = u.Flows().HandleFileUpload("e", "report", "text/plain", 10, b1, allow, std::nullopt,
                                            core::Now().Add(-core::Hour));
  ASSERT_TRUE(expired.ok()) << expired.error().Message();
  auto kept = u.Flows().HandleFileUpload("k", "report", "text/plain", 3, b2, allow, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept.ok());
  auto q = u.GetRepository().GetEntityQuota("domain", "c1");
  ASSERT_TRUE(q.ok() && *q);
  EXPECT_EQ((*q)->daily_used, 55 * 10 + 10 + 3);

  core::SleepFor(20 * core::Millisecond);
  RunExpiredPartialFilesCleaner(u);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM files WHERE state = 2 AND deleted_at IS NULL"), 0);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM file_parts WHERE deleted_at IS NULL"), 0);
  RunExpiredFilesCleaner(u);
  EXPECT_EQ(Count(db, "SELECT count(*) FROM files WHERE deleted_at IS NULL"), 1);
  q = u.GetRepository().GetEntityQuota("domain", "c1");
  EXPECT_EQ((*q)->daily_used, 3);
  EXPECT_EQ((*q)->monthly_used, 3);
  EXPECT_FALSE(u.GetStorage().GetFile(expired->key).ok());
  auto still = u.GetStorage().GetFile(kept->key);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, "xyz");
}

}  // namespace
}  // namespace uploader::internal::workers
