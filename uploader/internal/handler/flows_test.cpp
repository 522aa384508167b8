// The flows over PostgreSQL and the object store, with a second actor (a commit, the
// partial cleaner, another instance's thumbnailer, a deletion) made to act at an exact point
// of a flow through hooks around the store's and the repository's operations.
#include "uploader/internal/handler/flows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "uploader/internal/repository/repository.h"
#include "uploader/internal/storage/storage.h"
#include "uploader/internal/testing/hooks.h"
#include "uploader/internal/testing/images.h"
#include "uploader/internal/thumbnailer/thumbnailer.h"
#include "uploader/internal/utils/utils.h"
#include "uploader/internal/workers/workers.h"

namespace uploader::internal::handler {
namespace {

using model::File;
using model::Quota;
using testsupport::Bitmap;
using testsupport::Facade;
using testsupport::HookedRepository;
using testsupport::HookedStorage;

class NullMetrics : public FileMetrics {
 public:
  void CountFile(const std::string&, const std::string&) override {}
  void MeasureTotalProcessedFilesBytes(const std::string&, int64_t, const std::string&) override {}
  void RecordThumbnailTime(core::Duration, const std::string&) override {}
};

// A hook that acts once, at the first call of one operation (on one key, when given).
class Once {
 public:
  Once(std::string op, std::function<void()> act, std::string key = "")
      : op_(std::move(op)), key_(std::move(key)), act_(std::move(act)) {}
  void operator()(std::string_view op, const std::string& key) {
    if (op != op_ || (!key_.empty() && key != key_) || done_.exchange(true)) return;
    act_();
  }
  bool Done() const { return done_; }

 private:
  std::string op_, key_;
  std::function<void()> act_;
  std::atomic<bool> done_{false};
};

class Flows : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    const std::string endpoint = tctest::require::Env("TC_S3_ENDPOINT");
    TC_REQUIRE(!endpoint.empty(), "TC_S3_ENDPOINT not set");
    auto pool = DB().NewPool();
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    repo_ = repository::NewPostgresRepositoryOnPool(*pool);
    ASSERT_FALSE(repo_->InitModel(false));
    auto store = storage::NewS3Storage({endpoint, tctest::require::Env("TC_S3_ACCESS_KEY"),
                                        tctest::require::Env("TC_S3_SECRET_KEY"),
                                        "flows-" + core::NewUUID().substr(0, 8), "", "", false});
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = std::move(*store);
    hrepo_ = std::make_unique<HookedRepository>(*repo_);
    hstore_ = std::make_unique<HookedStorage>(*store_);
    thumbnailer::Settings ts;
    ts.workers = 0;
    auto t = thumbnailer::NewThumbnailer(logging::Logger(), ts, *hrepo_, *hstore_, metrics_);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    thumbs_ = std::move(*t);
    // Partial uploads expire at once, so that the cleaner finds them.
    u_ = std::make_unique<Facade>(hstore_.get(), hrepo_.get(), thumbs_.get(), nullptr, nullptr, logging::Logger(), 0);
  }

  static Quota Allow(const std::string& entity, int64_t bytes = 1 << 30) {
    Quota q;
    q.entity_type = "domain";
    q.entity_id = entity;
    q.daily_used = q.monthly_used = bytes;
    return q;
  }
  int64_t DailyUsed(const std::string& entity) {
    auto q = repo_->GetEntityQuota("domain", entity);
    EXPECT_TRUE(q.ok());
    return q.ok() && *q ? (*q)->daily_used : 0;
  }
  int64_t Count(const std::string& sql, uint32_t id) {
    int64_t n = -1;
    EXPECT_FALSE(Pool().QueryRow(sql, id).Scan(n));
    return n;
  }
  // A complete image without a thumbnail, stored and recorded directly.
  File StoredImage() {
    File f;
    f.key = core::NewUUID();
    f.type = "photo";
    f.mime_type = "image/bmp";
    std::string bmp = Bitmap(64, 48);
    f.size = static_cast<int64_t>(bmp.size());
    io::ViewReader r(bmp);
    EXPECT_FALSE(store_->WriteFileFromStream(f, r));
    f.state = 3;
    EXPECT_FALSE(repo_->CreateFileMetadata(f));
    return f;
  }

  NullMetrics metrics_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Storage> store_;
  std::unique_ptr<HookedRepository> hrepo_;
  std::unique_ptr<HookedStorage> hstore_;
  std::unique_ptr<Thumbnailer> thumbs_;
  std::unique_ptr<Facade> u_;
};

// A part whose record is written after the upload was committed (the commit runs between the
// part's write to the store and its record) is refused 409 and its charge goes back; the
// committed file stays complete, keeps no partial expiry and is never cleaned as partial.
TEST_F(Flows, PartRacingACommitNeverReopensTheFile) {
  auto allow = Allow("commit");
  io::ViewReader first("12345");
  auto f = u_->Flows().HandlePartialFileUploadInit("a.bin", "report", "application/octet-stream", 5, 0, first, allow);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  core::Error committed = core::errors::New("never ran");
  Once commit(
      "WriteMultipartFile", [&] { committed = u_->Flows().HandlePartialFileCommit(f->key); }, f->key);
  hstore_->after = std::ref(commit);
  io::ViewReader late("abcdefg");
  core::Error part = u_->Flows().HandleFilePartUpload(f->key, 2, 7, late, allow);
  hstore_->after = nullptr;
  ASSERT_TRUE(commit.Done());
  ASSERT_FALSE(committed) << committed.Message();
  ASSERT_TRUE(part) << "the late part was taken";
  EXPECT_EQ(utils::StatusOf(part), 409);
  EXPECT_EQ(part.Message(), "Invalid file state: file is not partial");

  auto got = repo_->GetFileMetadataByKey(f->key);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->state, 3);
  EXPECT_FALSE(got->expire_time.has_value()) << "a committed report keeps no expiry";
  EXPECT_EQ(got->size, 5);
  EXPECT_EQ(DailyUsed("commit"), 5) << "the refused part is refunded";
  core::SleepFor(20 * core::Millisecond);
  workers::RunExpiredPartialFilesCleaner(*u_);
  auto bytes = store_->GetFile(f->key);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, "12345");
  EXPECT_EQ(repo_->GetFileMetadataByKey(f->key)->state, 3);
}

// An upload committed after the partial cleaner found it expired, and before it reached it,
// stays: its client was told 204.
TEST_F(Flows, CleanerLeavesAnUploadCommittedDuringItsPass) {
  auto allow = Allow("cleaner");
  io::ViewReader body("12345");
  auto f = u_->Flows().HandlePartialFileUploadInit("a.bin", "mmexport", "application/octet-stream", 5, 5, body, allow);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  core::SleepFor(20 * core::Millisecond);
  core::Error committed = core::errors::New("never ran");
  Once commit("GetExpiredPartialFilesMetadataAfter", [&] { committed = u_->Flows().HandlePartialFileCommit(f->key); });
  hrepo_->after = std::ref(commit);
  workers::RunExpiredPartialFilesCleaner(*u_);
  hrepo_->after = nullptr;
  ASSERT_TRUE(commit.Done());
  ASSERT_FALSE(committed) << committed.Message();
  auto got = repo_->GetFileMetadataByKey(f->key);
  ASSERT_TRUE(got.ok()) << "the committed upload was deleted: " << got.error().Message();
  EXPECT_EQ(got->state, 3);
  auto bytes = store_->GetFile(f->key);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, "12345");
  EXPECT_EQ(DailyUsed("cleaner"), 5);

  // One still partial is cleaned, and what it was charged goes back.
  io::ViewReader other("123");
  auto g = u_->Flows().HandlePartialFileUploadInit("b.bin", "mmexport", "application/octet-stream", 3, 3, other, allow);
  ASSERT_TRUE(g.ok());
  core::SleepFor(20 * core::Millisecond);
  workers::RunExpiredPartialFilesCleaner(*u_);
  EXPECT_FALSE(repo_->GetFileMetadataByKey(g->key).ok());
  EXPECT_EQ(DailyUsed("cleaner"), 5);
}

// A thumbnail whose making throws ends its flight: the next request for that file makes it,
// instead of meeting a promise nobody keeps.
TEST_F(Flows, ThrowingThumbnailLeavesNoBrokenFlight) {
  File f = StoredImage();
  Once fail(
      "GetFileStream", [] { throw std::runtime_error("store broke"); }, f.key);
  hstore_->before = std::ref(fail);
  EXPECT_THROW((void)thumbs_->Thumbnail(f.id), std::runtime_error);
  hstore_->before = nullptr;
  ASSERT_TRUE(fail.Done());
  core::Error again = core::errors::New("never ran");
  EXPECT_NO_THROW(again = thumbs_->Thumbnail(f.id));
  EXPECT_FALSE(again) << again.Message();
  auto d = u_->Flows().HandleFileThumbnailGet(f.key);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->mime_type, "image/jpeg");
}

// Another instance makes the thumbnail of a file while this one makes it too: the one made
// first serves, this request included, and the file keeps one thumbnail.
TEST_F(Flows, ThumbnailMadeByAnotherInstanceIsUsed) {
  File f = StoredImage();
  NullMetrics metrics;
  thumbnailer::Settings ts;
  ts.workers = 0;
  auto other = thumbnailer::NewThumbnailer(logging::Logger(), ts, *repo_, *store_, metrics);
  ASSERT_TRUE(other.ok());
  core::Error made = core::errors::New("never ran");
  // Just before this instance stores its thumbnail object, the other one completes its own.
  Once race("WriteFileFromStream", [&] { made = (*other)->Thumbnail(f.id); });
  hstore_->before = std::ref(race);
  auto d = u_->Flows().HandleFileThumbnailGet(f.key);
  hstore_->before = nullptr;
  ASSERT_TRUE(race.Done());
  ASSERT_FALSE(made) << made.Message();
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->mime_type, "image/jpeg");
  EXPECT_EQ(Count("SELECT count(*) FROM thumbnails WHERE file_id = $1", f.id), 1);
  // Nor is the file remembered as one whose thumbnail fails.
  EXPECT_TRUE(u_->Flows().HandleFileThumbnailGet(f.key).ok());
}

// A thumbnail made after a deletion read the file, and before the deletion removed its
// record, goes with the file.
TEST_F(Flows, DeletionRemovesAThumbnailMadeDuringIt) {
  File f = StoredImage();
  core::Error made = core::errors::New("never ran");
  Once thumb(
      "RemoveFile", [&] { made = thumbs_->Thumbnail(f.id); }, f.key);
  hstore_->before = std::ref(thumb);
  core::Error deleted = u_->Flows().HandleFileDelete(f.key);
  hstore_->before = nullptr;
  ASSERT_TRUE(thumb.Done());
  ASSERT_FALSE(made) << made.Message();
  ASSERT_FALSE(deleted) << deleted.Message();
  EXPECT_EQ(Count("SELECT count(*) FROM thumbnails WHERE file_id = $1 AND deleted_at IS NULL", f.id), 0);
  std::string key;
  ASSERT_FALSE(Pool().QueryRow("SELECT key FROM thumbnails WHERE file_id = $1", f.id).Scan(key));
  EXPECT_FALSE(store_->GetFile(key).ok()) << "the thumbnail object stays";
  // And one whose file is gone is refused, its object removed.
  EXPECT_EQ(utils::StatusOf(thumbs_->Thumbnail(f.id)), 404);
}

// Each part of an upload without a declared size is charged to the entity its request
// named, and given back to that one: when it is replaced, when the upload is deleted
// partial, and when it is deleted committed.
TEST_F(Flows, PartsAreRefundedToTheEntityTheyWereChargedTo) {
  // The store takes parts but the last of at least 5 MiB.
  const std::string one(5 << 20, '1'), two((5 << 20) + 7, '2'), three = "3333", again = "abcd";
  const int64_t n1 = static_cast<int64_t>(one.size()), n2 = static_cast<int64_t>(two.size());
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "partial");
    const std::string p = commit ? "c-" : "p-";
    io::ViewReader r1(one), r2(two), r3(three), r4(again);
    auto f = u_->Flows().HandlePartialFileUploadInit("a.bin", "report", "application/octet-stream", n1, 0, r1,
                                                     Allow(p + "a"));
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_FALSE(u_->Flows().HandleFilePartUpload(f->key, 2, n2, r2, Allow(p + "b")));
    ASSERT_FALSE(u_->Flows().HandleFilePartUpload(f->key, 3, 4, r3, Allow(p + "c")));
    // Sent again by another: the first sender is refunded, the second charged.
    ASSERT_FALSE(u_->Flows().HandleFilePartUpload(f->key, 3, 4, r4, Allow(p + "d")));
    EXPECT_EQ(DailyUsed(p + "a"), n1);
    EXPECT_EQ(DailyUsed(p + "b"), n2);
    EXPECT_EQ(DailyUsed(p + "c"), 0);
    EXPECT_EQ(DailyUsed(p + "d"), 4);
    if (commit) {
      core::Error e = u_->Flows().HandlePartialFileCommit(f->key);
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(repo_->GetFileMetadataByKey(f->key)->size, n1 + n2 + 4);
    }
    ASSERT_FALSE(u_->Flows().HandleFileDelete(f->key));
    for (const char* e : {"a", "b", "c", "d"}) EXPECT_EQ(DailyUsed(p + e), 0) << e;
  }
}

// A committed upload whose thumbnail cannot be queued (here no worker is configured) is kept:
// the client is told 204, the file downloads and stays charged, and its thumbnail is made when
// it is first asked for.
TEST_F(Flows, ACommitWhoseThumbnailCannotBeQueuedKeepsTheFile) {
  const std::string bmp = Bitmap(64, 48);
  const int64_t n = static_cast<int64_t>(bmp.size());
  io::ViewReader body(bmp);
  auto f = u_->Flows().HandlePartialFileUploadInit("a.bmp", "photo", "image/bmp", n, n, body, Allow("kept"));
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_TRUE(thumbs_->ThumbnailAsync(f->id)) << "the queue took it";
  core::Error e = u_->Flows().HandlePartialFileCommit(f->key);
  ASSERT_FALSE(e) << e.Message();
  auto got = repo_->GetFileMetadataByKey(f->key);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->state, 3);
  EXPECT_EQ(got->thumbnail_id, 0u);
  EXPECT_EQ(DailyUsed("kept"), n);
  auto d = u_->Flows().HandleFileGet(f->key);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto bytes = store_->GetFile(f->key);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
  EXPECT_EQ(*bytes, bmp);
  auto t = u_->Flows().HandleFileThumbnailGet(f->key);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->mime_type, "image/jpeg");
}

// Sizes near the largest count are refused as over the quota or too big, never wrapped.
TEST_F(Flows, SizesNearTheLargestCountAreRefused) {
  auto allow = Allow("huge", INT64_MAX);
  io::ViewReader ten("0123456789");
  ASSERT_TRUE(
      u_->Flows().HandleFileUpload("t", "report", "text/plain", 10, ten, allow, std::nullopt, std::nullopt).ok());
  for (int64_t size : {INT64_MAX - 5, INT64_MAX}) {
    auto charge = repo_->CheckAndUpdateQuota(size, allow);
    ASSERT_FALSE(charge.ok()) << size;
    EXPECT_EQ(utils::StatusOf(charge.error()), 413) << charge.error().Message();
    EXPECT_EQ(charge.error().Message(),
              core::Sprintf("request violates daily quota. allowed: %d, used: 10, need: %d bytes", INT64_MAX, size));
  }
  EXPECT_EQ(DailyUsed("huge"), 10);

  io::ViewReader first("12345");
  auto f = u_->Flows().HandlePartialFileUploadInit("b", "report", "application/octet-stream", 5, INT64_MAX, first,
                                                   std::nullopt);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  io::ViewReader part("x");
  core::Error e = u_->Flows().HandleFilePartUpload(f->key, 2, INT64_MAX - 2, part, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(utils::StatusOf(e), 400);
  EXPECT_EQ(e.Message(), "File part is too big");
}

}  // namespace
}  // namespace uploader::internal::handler
