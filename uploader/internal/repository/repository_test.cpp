#include "uploader/internal/repository/repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/pg/pg.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::repository {
namespace {

using model::Quota;

class Repo : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto pool = db_->NewPool();
    ASSERT_TRUE(pool.ok());
    repo_ = NewPostgresRepositoryOnPool(*pool);
    ASSERT_FALSE(repo_->InitModel(false));
    ASSERT_FALSE(repo_->InitModel(false)) << "the schema set-up runs again unchanged";
  }
  static std::optional<Quota> Allow(int64_t daily, int64_t monthly, std::string id = "1") {
    Quota q;
    q.entity_type = "domain";
    q.entity_id = std::move(id);
    q.daily_used = daily;
    q.monthly_used = monthly;
    return q;
  }
  Quota Stored(std::string id = "1") {
    auto q = repo_->GetEntityQuota("domain", id);
    EXPECT_TRUE(q.ok() && *q);
    return q.ok() && *q ? **q : Quota{};
  }
  void Age(const char* column, double hours) {
    ASSERT_FALSE(
        db_->Pool()
            .Exec(std::string("UPDATE quota SET ") + column + " = now() - make_interval(secs => $1)", hours * 3600)
            .error());
  }
  std::unique_ptr<Repository> repo_;
};

TEST_F(Repo, ChargesUpToTheAllowanceAndRefusesBeyond) {
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(8, Allow(10, 100)).ok());
  auto ok = repo_->CheckAndUpdateQuota(2, Allow(10, 100));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(*ok);
  EXPECT_EQ((*ok)->daily_used, 2);
  auto over = repo_->CheckAndUpdateQuota(1, Allow(10, 100));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(utils::StatusOf(over.error()), 413);
  EXPECT_EQ(over.error().Message(), "request violates daily quota. allowed: 10, used: 10, need: 1 bytes");
  EXPECT_EQ(Stored().daily_used, 10);
  EXPECT_EQ(Stored().monthly_used, 10);
  // No allowance: nothing is checked or charged.
  auto none = repo_->CheckAndUpdateQuota(1 << 20, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST_F(Repo, PeriodsRenewAfterTheirLengthOnly) {
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(10, Allow(10, 100)).ok());
  Age("daily_started", 23.9);
  EXPECT_FALSE(repo_->CheckAndUpdateQuota(1, Allow(10, 100)).ok());
  Age("daily_started", 24.0);
  EXPECT_TRUE(repo_->CheckAndUpdateQuota(3, Allow(10, 100)).ok());
  EXPECT_EQ(Stored().daily_used, 3);
  EXPECT_EQ(Stored().monthly_used, 13);
  // A monthly refusal keeps no renewal of the daily period.
  Age("daily_started", 30);
  auto over = repo_->CheckAndUpdateQuota(95, Allow(1000, 100));
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Message().find("monthly quota. allowed: 100, used: 13, need: 95"), std::string::npos);
  EXPECT_EQ(Stored().daily_used, 3);
}

TEST_F(Repo, RefundsNeverGoNegative) {
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(3, Allow(10, 100)).ok());
  ASSERT_FALSE(db_->Pool().Exec("UPDATE quota SET monthly_used = 9").error());
  ASSERT_FALSE(repo_->RollbackQuota(Allow(5, 5)));
  EXPECT_EQ(Stored().daily_used, 3);
  EXPECT_EQ(Stored().monthly_used, 4);
  EXPECT_FALSE(repo_->RollbackQuota(Allow(1, 1, "nobody")));
}

TEST_F(Repo, ConcurrentChargesNeverOverspend) {
  std::atomic<int> accepted{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 5; ++k)
        if (repo_->CheckAndUpdateQuota(1, Allow(20, 1000, "race")).ok()) accepted++;
    });
  ts.clear();
  EXPECT_EQ(accepted.load(), 20);
  EXPECT_EQ(Stored("race").daily_used, 20);
}

TEST_F(Repo, FilesPartsThumbnailsAndTheCloudMark) {
  model::File f;
  f.key = core::NewUUID();
  f.state = 2;
  f.size = 10;
  f.parent_entity_type = "domain";
  f.parent_entity_id = "1";
  f.parts = {{.part_number = 1, .info = "e1", .size = 4}};
  ASSERT_TRUE(repo_->CheckAndUpdateQuota(10, Allow(100, 100)).ok());
  ASSERT_FALSE(repo_->CreateFileMetadata(f));
  ASSERT_NE(f.id, 0u);
  f.parts.push_back({.part_number = 2, .info = "e2", .size = 6});
  f.parts.push_back({.part_number = 2, .info = "e2b", .size = 6});
  ASSERT_FALSE(repo_->UpdateFileMetadata(f));
  auto got = repo_->GetFileMetadataByKey(f.key);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->parts.size(), 2u) << "a part sent again replaces the earlier one";
  EXPECT_EQ(got->parts[1].info, "e2b");

  model::Thumbnail t;
  t.key = core::NewUUID();
  t.file_id = f.id;
  t.mime_type = "image/jpeg";
  ASSERT_FALSE(repo_->CreateThumbnail(t));
  EXPECT_EQ(repo_->GetFileMetadataByID(f.id)->thumbnail_id, t.id);
  EXPECT_EQ(repo_->GetThumbnail(0).error().Message(), "thumbnail not found by id=0");

  ASSERT_FALSE(repo_->DeleteFileMetadata(*got));
  EXPECT_EQ(Stored().daily_used, 0);
  auto gone = repo_->GetFileMetadataByKey(f.key);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(utils::StatusOf(gone.error()), 404);
  EXPECT_EQ(gone.error().Message(), "file metadata not found by key=" + f.key);

  auto mark = repo_->UpdateFileInfoAsDeleted(f.key, core::Now());
  EXPECT_EQ(utils::StatusOf(mark), 404);
  EXPECT_EQ(mark.Message(), "file info not found by key=" + f.key);
}

TEST_F(Repo, ExpiryQueries) {
  for (int i = 0; i < 60; ++i) {
    model::File f;
    f.key = core::NewUUID();
    f.state = i < 55 ? 2 : 3;
    f.expire_time = core::Now().Add(-core::Minute);
    ASSERT_FALSE(repo_->CreateFileMetadata(f));
  }
  auto partial = repo_->GetExpiredPartialFilesMetadata(core::Now(), 0);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->size(), 50u);
  auto complete = repo_->GetExpiredFilesMetadata(core::Now());
  ASSERT_TRUE(complete.ok());
  EXPECT_EQ(complete->size(), 5u);
  EXPECT_EQ(repo_->GetExpiredFilesMetadata(core::Now().Add(-core::Hour))->size(), 0u);
}

}  // namespace
}  // namespace uploader::internal::repository
