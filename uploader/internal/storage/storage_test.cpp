/*
 * Pins down the naming helpers as plain functions, the directory store in a temporary folder, and
 * the S3 store against a running server. Both store fixtures work through the Storage interface
 * and look at what remains after a failure, not just at the returned error. An Error converts to
 * true when it holds a failure, so ASSERT_FALSE on a write or removal means that it succeeded.
 */
#include "uploader/internal/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "uploader/internal/utils/utils.h"

namespace uploader::internal::storage {
namespace {

using model::File;

TEST(ObjectName, ThreeFoldersByCharacters) {
  EXPECT_EQ(ObjectName("0123456789abcdef"), "01/23/45/0123456789abcdef");
  // Five characters are one short of the three folders, so the key is its own object name.
  EXPECT_EQ(ObjectName("abc12"), "abc12");
  EXPECT_EQ(ObjectName("3f2a9c00-0000-4000-8000-000000000000"), "3f/2a/9c/3f2a9c00-0000-4000-8000-000000000000");
  // two characters per folder, not two bytes
  EXPECT_EQ(ObjectName("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz"),
            "\xc3\xa9\xc3\xa9/\xc3\xa9\xc3\xa9/xy/\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xyz");
}

TEST(ContentDisposition, QuotedAndClean) {
  EXPECT_EQ(ContentDisposition("report.zip"), "inline; filename=\"report.zip\"");
  // Quote, CR and LF vanish and the rest closes up, so the would-be header stays part of the
  // quoted name.
  EXPECT_EQ(ContentDisposition("a\"b\r\nSet-Cookie: x"), "inline; filename=\"abSet-Cookie: x\"");
  EXPECT_EQ(ContentDisposition(""), "inline; filename=\"\"");
}

// The size is the declared one; several tests make it differ from the stream on purpose.
File Rec(const std::string& key, int64_t size) {
  File f;
  f.key = key;
  f.size = size;
  f.mime_type = "application/zip";
  f.original_name = "report.zip";
  return f;
}

// Each test gets its own directory under a fresh UUID, so tests running side by side cannot see
// each other's files.
class Local : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("store-" + core::NewUUID());
    std::filesystem::create_directories(dir_);
    store_ = NewLocalFileStore(dir_.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::unique_ptr<Storage> store_;
};

TEST_F(Local, RoundTripAndPermissions) {
  io::ViewReader in("hello world");
  ASSERT_FALSE(store_->WriteFileFromStream(Rec("k1", 11), in));
  EXPECT_EQ(*store_->GetFile("k1"), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "k1").c_str(), &st), 0);
  // The store creates files with mode 0640, and a umask can only take bits away, so this holds
  // under any umask.
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
  ASSERT_FALSE(store_->RemoveFile("k1"));
  EXPECT_TRUE(store_->RemoveFile("k1"));  // missing file: the local store fails
  EXPECT_FALSE(store_->GetFileStream("k1").ok());
}

// For the short body, three bytes arrive and the next read returns 0 with two still due. For the
// long one, five pass and the sixth is the error.
TEST_F(Local, WrongLengthLeavesNothing) {
  io::ViewReader shorter("abc"), longer("abcdef");
  EXPECT_EQ(store_->WriteFileFromStream(Rec("s", 5), shorter).Message(),
            "the body is shorter than the declared size 5");
  EXPECT_EQ(store_->WriteFileFromStream(Rec("l", 5), longer).Message(), "the body is longer than the declared size 5");
  // The file is created before the body is read, so its absence shows that the failed write
  // cleaned up.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "l"));
  // A client's mistake, answered 400, not a fault of the store.
  io::ViewReader again("abc");
  EXPECT_EQ(utils::StatusOf(store_->WriteFileFromStream(Rec("s", 5), again)), 400);
}

// The key is checked before anything is opened, so write, read and removal fail in the same way.
TEST_F(Local, KeysCannotLeaveTheDirectory) {
  io::ViewReader in("x");
  EXPECT_TRUE(store_->WriteFileFromStream(Rec("../escape", 1), in));
  EXPECT_FALSE(store_->GetFile("../../etc/passwd").ok());
  EXPECT_TRUE(store_->RemoveFile(".."));
}

TEST_F(Local, NoMultipart) {
  EXPECT_FALSE(store_->InitMultipartFileWrite(Rec("m", 0)).ok());
  EXPECT_FALSE(store_->CommitMultipartFile(Rec("m", 0)));
  EXPECT_EQ(*store_->GenerateDownloadLink("m"), "");
  // The calls above must leave no trace on disk, whether they failed or succeeded.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// Needs a live server, described by environment variables. A fatal failure in SetUp keeps the test
// body from running, so a missing endpoint gives one clear message instead of a crash. The random
// bucket name separates the tests from each other.
class ObjectStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* ep = std::getenv("TC_S3_ENDPOINT");
    ASSERT_NE(ep, nullptr) << "no S3 server: start it with scripts/services start";
    settings_ = {ep,
                 std::getenv("TC_S3_ACCESS_KEY"),
                 std::getenv("TC_S3_SECRET_KEY"),
                 "up-" + core::NewUUID().substr(0, 8),
                 "",
                 "user"};
    auto s = NewS3Storage(settings_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
  }
  S3Settings settings_;
  std::unique_ptr<Storage> store_;
};

// SetUp has already created this bucket, so the second construction must accept one that exists.
TEST_F(ObjectStore, BucketOfOurOwnAgainIsFine) { EXPECT_TRUE(NewS3Storage(settings_).ok()); }

TEST_F(ObjectStore, StreamedFileRoundTrip) {
  std::string data(3 * 1024 * 1024, 'z');
  io::ViewReader in(data);
  std::string key = core::NewUUID();
  ASSERT_FALSE(store_->WriteFileFromStream(Rec(key, static_cast<int64_t>(data.size())), in));
  auto r = store_->GetFileStream(key);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(io::ReadAll(**r)->size(), data.size());
  ASSERT_FALSE(store_->RemoveFile(key));
  EXPECT_FALSE(store_->RemoveFile(key));  // the object store treats a missing object as removed
  EXPECT_FALSE(store_->GetFile(key).ok());
}

// Three bytes match the declared size; the fourth must turn the write into an error and leave no
// readable object.
TEST_F(ObjectStore, LongerStreamIsRefusedAndRemoved) {
  io::ViewReader in("abcdef");
  std::string key = core::NewUUID();
  EXPECT_TRUE(store_->WriteFileFromStream(Rec(key, 3), in));
  EXPECT_FALSE(store_->GetFile(key).ok());
}

TEST_F(ObjectStore, MultipartCommitsInPartOrder) {
  std::string key = core::NewUUID();
  File f = Rec(key, 0);
  auto id = store_->InitMultipartFileWrite(f);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  f.multipart_write_id = *id;
  // S3 demands at least 5 MiB for every part but the last, so only the third may be tiny.
  std::string p1(5 * 1024 * 1024, '1'), p2(5 * 1024 * 1024, '2'), p3 = "333";
  // Parts are sent and recorded as 3, 1, 2. The content check below then passes only if the commit
  // puts them in order.
  for (auto [n, s] : {std::pair{3, &p3}, std::pair{1, &p1}, std::pair{2, &p2}}) {
    io::ViewReader r(*s);
    auto part = store_->WriteMultipartFile(key, *id, n, r, static_cast<int64_t>(s->size()));
    ASSERT_TRUE(part.ok()) << part.error().Message();
    EXPECT_EQ(part->part_number, n);
    f.parts.push_back(*part);
  }
  ASSERT_FALSE(store_->CommitMultipartFile(f));
  auto all = store_->GetFile(key);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, p1 + p2 + p3);
  // An id the server never issued leads to the 404 branch, whose exact text the deletion flow
  // depends on.
  f.multipart_write_id = "no-such-upload";
  EXPECT_EQ(store_->AbortMultipartFile(f).Message(), "The specified multipart upload does not exist.");
}

}  // namespace
}  // namespace uploader::internal::storage
