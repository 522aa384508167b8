/*
 * Runs the file services on a real test database with a fake uploader in place of the storage. The
 * fixture creates two users and two domains, and each test uploads through the service and then
 * checks the returned records, the rows and the keys the fake was asked to delete. IDs and keys
 * count up from 1 within a test, which is why the tests can name file 1 or "key2" outright. An
 * Error converts to true when something failed, so EXPECT_FALSE on a call expects success.
 */
#include "local-tarvocloud/service/files/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/util/errors.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::files {
namespace {

// The upload service as the file services use it: keys handed out in turn, every call
// recorded, parts slow enough to overlap when nothing keeps them apart.
class FakeUploader : public model::testsupport::UploaderStub {
 public:
  // Guards the fields below, which two threads change at once in the partial upload test.
  std::mutex mu;
  std::vector<std::string> deleted, committed;
  // Errors DeleteFile is to return, by key. The key is put in deleted all the same, so that list
  // holds the attempts, not the successes.
  std::map<std::string, core::Error> delete_fails;
  // The last number handed out, the parts being sent at this moment, and the most ever seen at
  // once.
  int next = 0, in_part = 0, max_in_part = 0;
  core::Result<model::StorageQuota> GetQuotaForDomain(model::TVCContext&, int64_t id) override {
    model::StorageQuota q;
    q.DomainID = id;
    return q;
  }
  core::Result<model::FileID> UploadFile(const model::UploadFileParams& p) override {
    (void)io::ReadAll(*p.Body);
    std::lock_guard l(mu);
    // Initializers in braces are evaluated from left to right, so the number is raised before the
    // key is built: the first file gets ID 1 and "key1".
    return model::FileID{++next, "key" + std::to_string(next)};
  }
  core::Result<model::FileID> InitPartialFileUpload(const std::string&, const std::string&, const std::string&, int64_t,
                                                    int64_t, const model::StorageQuota&, io::Reader&) override {
    std::lock_guard l(mu);
    return model::FileID{++next, "key" + std::to_string(next)};
  }
  core::Error PartialFileUpload(const std::string&, int64_t, int64_t, io::Reader&,
                                const model::StorageQuota&) override {
    {
      // The lock covers the counting but not the sleep. Held throughout, it would itself keep the
      // parts apart, and max_in_part would be 1 whatever the service did.
      std::lock_guard l(mu);
      max_in_part = std::max(max_in_part, ++in_part);
    }
    // Keeps the part open long enough for the other thread to arrive and be counted if the service
    // lets it through.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard l(mu);
    --in_part;
    return nullptr;
  }
  core::Error CommitPartialFileUpload(const std::string& key) override {
    std::lock_guard l(mu);
    committed.push_back(key);
    return nullptr;
  }
  core::Error DeleteFile(const std::string& key) override {
    std::lock_guard l(mu);
    deleted.push_back(key);
    auto it = delete_fails.find(key);
    return it == delete_fails.end() ? nullptr : it->second;
  }
  // Built from the key alone, so a test can tell which object a link belongs to.
  core::Result<model::FileLinks> CreateLinks(const model::FileID& f) override {
    return model::FileLinks{"dl/" + f.Key, "th/" + f.Key};
  }
};

// List parameters a test sets field by field. Left alone they filter and sort nothing, and the
// domain is fixed at 5.
class Params : public model::ListFilesParams {
 public:
  std::vector<std::string> types, sort;
  std::string name;
  std::optional<core::Time> start, end;
  int limit = 20;
  int64_t offset = 0;
  std::optional<core::Time> CreateTimeEnd() const override { return end; }
  std::optional<core::Time> CreateTimeStart() const override { return start; }
  model::Domain GetDomain() const override {
    model::Domain d;
    d.ID = 5;
    return d;
  }
  int Limit() const override { return limit; }
  std::vector<std::string> MimeTypesFilter() const override { return types; }
  std::string NameFilter() const override { return name; }
  int64_t Offset() const override { return offset; }
  void SetLimit(int l) override { limit = l; }
  void SetOffset(int64_t o) override { offset = o; }
  std::vector<std::string> SortBy() const override { return sort; }
};

// Makes errors comparable as text: "ok" for none, status and key for an application error such as
// "404 not.found", and "plain" with the message for others. "plain" in an expectation therefore
// says that the service passed the error on unwrapped.
std::string Describe(const core::Error& err) {
  if (!err) return "ok";
  if (const auto* e = util::AsAppError(err)) return std::to_string(e->HTTPStatus) + " " + e->ErrorStr;
  return "plain " + err.Message();
}

class FilesTest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    s_.slots.UploaderService = up_;
    // The real service, not a fake: rows are written and marked in the database as in normal use.
    // Only the uploader is replaced.
    s_.slots.FileInfoService = NewFileInfoService();
    // Domain 5 is created by user 7 and domain 6 by user 8; the bulk deletion test relies on this
    // to have a file its user may not delete.
    for (const char* q : {
             "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, "
             "tvn_change_time) VALUES (7, 't', 'u@x', 'en', 'p', 's', now(), 'x', now()), "
             "(8, 't', 'v@x', 'en', 'p', 's', now(), 'x', now())",
             "INSERT INTO domain (id, name, secret, type, create_time, create_user_id, mm_size) VALUES "
             "(5, 'd5', 'k5', 'vms/on-site', now(), 7, 100), (6, 'd6', 'k6', 'vms/on-site', now(), 8, 100)",
         }) {
      auto r = s_.db->Exec(q);
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  // The default domain is 5; passing another one makes a file the lists must leave out, or one the
  // database refuses.
  model::MmExportFile Record(const std::string& name, const std::string& mime, core::Time created, int64_t domain = 5) {
    model::MmExportFile f;
    f.Reason = "alarm";
    f.File.FileInfo.OriginalName = name;
    f.File.FileInfo.MimeType = mime;
    f.File.FileInfo.CreationTime = created;
    f.File.FileInfo.DomainID = domain;
    f.File.FileInfo.OwnerID = 7;
    // The length of "data" and of "1234", the bodies the tests send.
    f.File.FileInfo.Size = 4;
    return f;
  }
  // Calls the service without opening a transaction around it, so the rows are committed by the
  // scope the service opens itself.
  core::Result<model::MmExportFile> Upload(const model::MmExportFile& f) {
    io::StringReader body("data");
    auto c = s_.CreateContext();
    return svc_->UploadMMExportFile(*c, f.File.FileInfo.DomainID.value_or(0), f, body);
  }
  // Runs fn in a transaction of its own and hands back its result, for the service methods that
  // work in the caller's transaction.
  template <class F>
  auto InTx(F fn) {
    // Starts as an error, so if fn never runs the caller does not see a success.
    decltype(fn(std::declval<model::TVCContext&>())) out = core::errors::New("not run");
    core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      out = fn(c);
      // Passing the error on makes the transaction fail along with the call.
      return out.ok() ? nullptr : out.error();
    });
    // Covers the case where fn succeeded but the transaction did not; an error from fn itself is
    // kept as it is.
    if (err && out.ok()) out = err;
    return out;
  }
  // Returns the names in list order. If the list fails the result is empty, total keeps its old
  // value and err, if given, describes the failure.
  std::vector<std::string> Names(const Params& p, int64_t* total = nullptr, std::string* err = nullptr) {
    auto page = InTx([&](model::TVCContext& c) { return svc_->ListFiles(c, p); });
    std::vector<std::string> out;
    if (!page.ok()) {
      if (err) *err = Describe(page.error());
      return out;
    }
    if (total) *total = page->Total;
    for (const auto& f : page->Files) out.push_back(f.File.FileInfo.OriginalName);
    return out;
  }

  // Shared with the service slots, so the tests read what the services did through the same
  // object.
  std::shared_ptr<FakeUploader> up_ = std::make_shared<FakeUploader>();
  helper::testsupport::FakeServices s_;
  std::shared_ptr<model::FileService> svc_ = NewFileService();
};

TEST_F(FilesTest, ListsFilterSortAndPage) {
  core::Time t0 = core::Time::Date(2026, 1, 1);
  struct Row {
    const char* name;
    const char* mime;
    int day;
  } rows[] = {{"cam_a.mp4", "video/mp4", 1},
              {"camXb.mp4", "video/mp4", 2},
              {"door.jpg", "image/jpeg", 3},
              {"Cam c.pdf", "application/pdf", 4},
              {"cam_d.mp4", "video/mp4", 5}};
  // Uploaded in order of day, so cam_a.mp4 is file 1 with "key1", which the link checks below rely
  // on.
  for (const auto& r : rows) ASSERT_TRUE(Upload(Record(r.name, r.mime, t0.Add(r.day * 24 * core::Hour))).ok());
  // A file of domain 6: it must neither show up in the list nor count in the total of 5.
  ASSERT_TRUE(Upload(Record("other.mp4", "video/mp4", t0, 6)).ok());
  Params p;
  p.sort = {"createTime"};
  int64_t total = 0;
  EXPECT_EQ(Names(p, &total),
            (std::vector<std::string>{"cam_a.mp4", "camXb.mp4", "door.jpg", "Cam c.pdf", "cam_d.mp4"}));
  EXPECT_EQ(total, 5);
  // One type, a name and only an end: $2 to $4, then limit and offset as $5 and $6.
  p.types = {"video/mp4"};
  // The match ignores case, so "CAM_" also finds names written in small letters.
  p.name = "CAM_";
  // The end is day 3. Of the three mp4 files, cam_d.mp4 from day 5 is cut off; door.jpg and "Cam
  // c.pdf" are already dropped by their type.
  p.end = t0.Add(3 * 24 * core::Hour);
  EXPECT_EQ(Names(p), (std::vector<std::string>{"cam_a.mp4", "camXb.mp4"}));  // "_" is any one character
  p = Params{};
  // Newest first the order is cam_d, Cam c, door, camXb, cam_a. Skipping one and taking two leaves
  // Cam c and door, while the total still counts all five.
  p.sort = {"-createTime", "name"};
  p.limit = 2;
  p.offset = 1;
  EXPECT_EQ(Names(p, &total), (std::vector<std::string>{"Cam c.pdf", "door.jpg"}));
  EXPECT_EQ(total, 5);
  // Later than every file. A page without rows has to set the total to 0, not leave the 5 from
  // before.
  p.start = t0.Add(100 * 24 * core::Hour);
  EXPECT_TRUE(Names(p, &total).empty());
  EXPECT_EQ(total, 0);
  std::string err;
  // A real column of the row, but not one of the sort words the store accepts.
  p.sort = {"size"};
  Names(p, nullptr, &err);
  EXPECT_EQ(err, "400 unknown.field");
  // Links come with each file.
  auto first = InTx([&](model::TVCContext& c) { return svc_->FindFileByDomainAndID(c, 5, 1); });
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->File.FileInfo.ShareLink, "dl/key1");
  EXPECT_EQ((*first)->File.FileInfo.PreviewLink, "th/key1");
  // File 1 belongs to domain 5, so asking for it through domain 6 finds nothing.
  EXPECT_FALSE(InTx([&](model::TVCContext& c) { return svc_->FindFileByDomainAndID(c, 6, 1); })->has_value());
}

// Follows one partial upload from opening to commit, with two parts sent at the same time in
// between.
TEST_F(FilesTest, PartsOfOneFileGoOneAtATimeAndEndWithTheCommit) {
  auto c = s_.CreateContext();
  io::StringReader first("1234");
  auto f = svc_->InitMMExportPartialFileUpload(*c, 5, Record("p.mp4", "video/mp4", core::Time::Date(2026, 1, 1)), 12, 4,
                                               first);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_FALSE(f->File.FileInfo.Ready);
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int i = 0; i < 2; i++)
    ts.emplace_back([&, i] {
      // Each thread has its own context and so its own transaction. The two then compete for the
      // row lock as separate requests would.
      auto cc = s_.CreateContext();
      io::StringReader part("5678");
      // The first part went with the opening call, so the threads send parts 1 and 2.
      if (!svc_->MMExportFilePartUpload(*cc, 5, f->ID, i + 1, 4, part).ok()) failed++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  // Together with no failures this shows that the second part waits for the first and is not
  // turned away.
  EXPECT_EQ(up_->max_in_part, 1);
  io::StringReader other("x");
  // Another domain gets the same answer as for a file that is not open at all.
  EXPECT_EQ(Describe(svc_->MMExportFilePartUpload(*c, 6, f->ID, 3, 1, other).error()), "400 not a partial file");
  auto done = svc_->CommitMMExportPartialFileUpload(*c, 5, f->ID);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // Opening the upload does not count as a part, so two parts make 2. The size starts at 4 and
  // grows by 4 twice.
  EXPECT_EQ(done->File.FileInfo.PartIndex, 2);
  EXPECT_EQ(done->File.FileInfo.Size, 12);
  int64_t size = 0, index = 0;
  bool ready = false;
  // Reads the row itself, as the service adds up the returned record in memory and the two could
  // differ.
  ASSERT_FALSE(s_.db->QueryRow("SELECT size, part_index, ready FROM file_info WHERE id = $1", done->File.FileInfoID)
                   .Scan(size, index, ready));
  EXPECT_EQ(size, 12);
  EXPECT_EQ(index, 2);
  EXPECT_TRUE(ready);
  io::StringReader late("x");
  // Once committed the file is no longer open, so a late part and an abort are both refused.
  EXPECT_EQ(Describe(svc_->MMExportFilePartUpload(*c, 5, f->ID, 3, 1, late).error()), "400 not a partial file");
  EXPECT_EQ(Describe(svc_->AbortMMExportPartialFileUpload(*c, 5, f->ID)), "400 not a partial file");
}

TEST_F(FilesTest, AnAbortedUploadAndAFailedRowLeaveNoObject) {
  auto c = s_.CreateContext();
  io::StringReader first("1234");
  auto f = svc_->InitMMExportPartialFileUpload(*c, 5, Record("p.mp4", "video/mp4", core::Time::Date(2026, 1, 1)), 8, 4,
                                               first);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(svc_->AbortMMExportPartialFileUpload(*c, 5, f->ID));
  EXPECT_EQ(up_->deleted, std::vector<std::string>{f->File.FileInfo.Key});
  // A row the database refuses (no such domain): the stored object is deleted again.
  auto bad = Upload(Record("x.mp4", "video/mp4", core::Time::Date(2026, 1, 1), 404));
  EXPECT_FALSE(bad.ok());
  // The aborted upload had key1, so the refused one has key2. Both its object and its row must be
  // gone.
  EXPECT_EQ(up_->deleted.back(), "key2");
  int64_t rows = -1;
  ASSERT_FALSE(s_.db->QueryRow("SELECT count(*) FROM file_info WHERE key = 'key2'").Scan(rows));
  EXPECT_EQ(rows, 0);
}

TEST_F(FilesTest, DeletingAFileMarksItsRowAndThenDeletesTheObject) {
  auto f = Upload(Record("d.mp4", "video/mp4", core::Time::Date(2026, 1, 1)));
  ASSERT_TRUE(f.ok());
  // Each call has its own transaction, and the object is deleted only after that transaction has
  // committed.
  auto del = [&] { return InTx([&](model::TVCContext& c) { return svc_->DeleteMMExportFile(c, 5, f->ID); }); };
  ASSERT_TRUE(del().ok());
  EXPECT_EQ(up_->deleted, std::vector<std::string>{"key1"});
  // The first deletion marked the row, so the second finds nothing and must not reach the uploader
  // again.
  EXPECT_EQ(Describe(del().error()), "404 not.found");
  EXPECT_EQ(up_->deleted.size(), 1u);
  EXPECT_FALSE(InTx([&](model::TVCContext& c) { return svc_->FindFileByID(c, f->ID); })->has_value());
  // A failed transaction deletes nothing.
  auto g = Upload(Record("e.mp4", "video/mp4", core::Time::Date(2026, 1, 1)));
  // The deletion itself succeeds here and the transaction fails afterwards, so the object of this
  // second file must be left alone.
  core::Error err = s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    TC_TRY(svc_->DeleteMMExportFile(c, 5, g->ID));
    return core::errors::New("later step failed");
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(up_->deleted.size(), 1u);
}

TEST_F(FilesTest, BulkDeletionStopsAtTheFirstFailure) {
  // These get IDs 1 to 3 and keys key1 to key3; the file of domain 6 that follows gets ID 4.
  for (const char* n : {"1", "2", "3"}) ASSERT_TRUE(Upload(Record(n, "video/mp4", core::Time::Date(2026, 1, 1))).ok());
  ASSERT_TRUE(Upload(Record("theirs", "video/mp4", core::Time::Date(2026, 1, 1), 6)).ok());
  up_->delete_fails["key2"] = core::errors::New("uploader down");
  model::User owner;
  owner.ID = 7;
  auto bulk = [&](std::vector<int64_t> ids) {
    // The service method returns only an error, so a dummy int gives InTx a result to carry.
    return Describe(InTx([&](model::TVCContext& c) -> core::Result<int> {
                      TC_CHECK(svc_->BulkDeleteMMExportFiles(c, owner, ids));
                      return 0;
                    }).error());
  };
  EXPECT_EQ(bulk({1, 2, 3}), "plain uploader down");
  // key2 is listed because the fake records the failed attempt too; key3 is missing because the
  // run stopped there.
  EXPECT_EQ(up_->deleted, (std::vector<std::string>{"key1", "key2"}));
  // File 4 is in the domain of user 8, so user 7 is refused.
  EXPECT_EQ(bulk({4}), "403 not.authorized");
  EXPECT_EQ(bulk({99}), "plain MMexportFile not found by provided ID: 99");
}

TEST_F(FilesTest, FileRowsKeepWhatTheyAreGiven) {
  model::FileInfo f;
  f.Key = "k";
  f.OwnerID = 7;
  f.CreationTime = core::Time::Date(2026, 1, 1);
  model::FileRowOf<model::FileInfo> row(f);
  auto svc = NewFileInfoService();
  model::FileInfo stored;
  ASSERT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    model::File file;
    file.FileInfo = f;
    // The same steps as in an upload: create the row, then put the created record, with its ID and
    // salt, back into the file.
    file.SetFileInfo(TC_TRY(svc->CreateFileInfo(c, model::FileRowOf<model::File>(file), true)));
    stored = file.FileInfo;
    return nullptr;
  }));
  EXPECT_GT(stored.ID, 0);
  EXPECT_EQ(stored.Salt.size(), 32u);
  EXPECT_TRUE(stored.Ready);
  ASSERT_FALSE(s_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
    // Renames and marks in one transaction. DeleteFileInfo writes only the mark, so the new name
    // has to survive it.
    stored.OriginalName = "renamed";
    TC_CHECK(svc->UpdateFileInfo(c, stored));
    return svc->DeleteFileInfo(c, "", {stored});
  }));
  std::string name, reason;
  // Finds the row by its mark as well, which shows that deletion keeps the row and sets
  // history_time.
  ASSERT_FALSE(s_.db
                   ->QueryRow("SELECT original_name, history_reason FROM file_info WHERE id = $1 "
                              "AND history_time IS NOT NULL",
                              stored.ID)
                   .Scan(name, reason));
  EXPECT_EQ(name, "renamed");
  EXPECT_EQ(reason, "");
}

}  // namespace
}  // namespace local_tarvocloud::service::files
